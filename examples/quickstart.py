"""A first look at velstrand: open a database directory, write a small graph,
read it back by id, by key and by label, close, reopen and read again."""

import tempfile

import velstrand

with tempfile.TemporaryDirectory() as path:
    with velstrand.Velstrand.open(path) as db:
        ada = db.upsert_node(["Person"], "ada", props={"name": "Ada", "born": 1815})
        charles = db.upsert_node(["Person"], "charles", props={"name": "Charles"})
        engine = db.upsert_node(["Machine"], "analytical-engine")
        db.upsert_edge(ada, charles, "KNOWS", props={"since": 1833})
        db.batch_upsert_edges([
            {"from_id": ada, "to_id": engine, "label": "WROTE_ABOUT", "weight": 0.9},
            {"from_id": charles, "to_id": engine, "label": "DESIGNED"},
        ])
        db.sync()

        print("node", ada, "=", db.get_node(ada))
        print("by key:", db.get_node_by_key("Person", "charles").props)
        print("people:", list(db.nodes_by_labels("Person")))
        print("edges KNOWS:", db.count_edges_by_label("KNOWS"))

    # Everything written is in the write-ahead log; a new open replays it.
    with velstrand.Velstrand.open(path) as db:
        people = db.get_nodes_by_labels(["Person"])
        print("after reopen:", sorted(n.key for n in people))
        edge = db.get_edge_by_triple(ada, charles, "KNOWS")
        print("edge", edge.id, edge.label, edge.props)
