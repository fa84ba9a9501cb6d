"""Node and relationship MERGE through execute_gql: for a table of statements
over a small graph spread across a segment and the memtable (with a
deleted node and edge), the graph after the statement and its
mutation_stats equal a Python model; refused statements write nothing; two
threads merging one key or one triple make one element."""
import threading

import pytest

import velstrand

SCAN = {"allow_full_scan": True}

# Person key -> city. a and b live in a segment, d in the memtable; c was
# flushed and then deleted.
PEOPLE = {"a": "Oslo", "b": "Rome", "d": "Oslo"}
CITIES = {"Oslo": {"hits": 0}}
# KNOWS edges by endpoint keys: a->b in the segment, b->a and b->d in the
# memtable; d->b was written and deleted.
KNOWS = [("a", "b"), ("b", "a"), ("b", "d")]

ZERO = dict.fromkeys(
    ["mutation_rows", "mutation_ops", "nodes_created", "nodes_updated", "nodes_deleted", "edges_created",
     "edges_updated", "edges_deleted", "labels_added", "labels_removed", "properties_set", "properties_removed",
     "skipped_null_targets", "duplicate_targets"], 0)


def build(path, edge_uniqueness=True):
    db = velstrand.Velstrand.open(path, edge_uniqueness=edge_uniqueness, wal_sync_mode="immediate")
    ids = {}
    for key in ("a", "b", "c"):
        ids[key] = db.upsert_node("Person", key, props={"city": PEOPLE.get(key, "Oslo")})
    ids["Oslo"] = db.upsert_node("City", "Oslo", props=CITIES["Oslo"])
    db.upsert_edge(ids["a"], ids["b"], "KNOWS")
    db.flush()
    db.delete_node(ids["c"])
    ids["d"] = db.upsert_node("Person", "d", props={"city": PEOPLE["d"]})
    db.upsert_edge(ids["b"], ids["a"], "KNOWS")
    db.upsert_edge(ids["b"], ids["d"], "KNOWS")
    db.delete_edge(db.upsert_edge(ids["d"], ids["b"], "KNOWS"))
    return db


def initial_model():
    nodes = {("Person", k): {"city": c} for k, c in PEOPLE.items()}
    nodes[("City", "Oslo")] = dict(CITIES["Oslo"])
    edges = {(("Person", a), ("Person", b), "KNOWS"): {} for a, b in KNOWS}
    return nodes, edges


def graph_of(db):
    """Every node as (label, key) -> props and every edge between them as
    (from, to, label) -> props."""
    nodes, by_id = {}, {}
    for label in ("Person", "City", "Town"):
        for view in db.get_nodes(list(db.nodes_by_labels([label]))):
            assert view.key and (label, view.key) not in nodes
            nodes[(label, view.key)] = dict(view.props)
            by_id[view.id] = (label, view.key)
    labels = [info.label for info in db.list_edge_labels()]
    edges = {}
    for a in by_id:
        for b in by_id:
            for label in labels:
                e = db.get_edge_by_triple(a, b, label)
                if e is not None:
                    edges[(by_id[a], by_id[b], label)] = dict(e.props)
    return nodes, edges


def merge_cities(nodes, edges):
    # MATCH (p:Person) MERGE (c:City {elementKey: p.city}) ON CREATE SET
    # c.hits = 1 ON MATCH SET c.hits = c.hits + 1
    for city in PEOPLE.values():
        node = nodes.get(("City", city))
        if node is None:
            nodes[("City", city)] = {"hits": 1}
        else:
            node["hits"] += 1


def lives_in(nodes, edges):
    merge_cities(nodes, edges)
    for person, city in PEOPLE.items():
        edges[(("Person", person), ("City", city), "LIVES_IN")] = {}


def reverse_knows(nodes, edges):
    for a, b in KNOWS:
        edges.setdefault((("Person", b), ("Person", a), "KNOWS"), {"new": True})


def two_clauses(nodes, edges):
    nodes[("City", "X")] = {"twice": True}


def matched_oslo(nodes, edges):
    nodes[("City", "Oslo")]["seen"] = True


def created_bergen(nodes, edges):
    nodes[("City", "Bergen")] = {"new": True}


def knows_weight(nodes, edges):
    edges[(("Person", "a"), ("Person", "b"), "KNOWS")]["w"] = 1


def towns(nodes, edges):
    for city in PEOPLE.values():
        nodes[("Town", city)] = {}


def knows_twice(nodes, edges):
    edges[(("Person", "d"), ("Person", "a"), "KNOWS")] = {"again": True}


def unchanged(nodes, edges):
    pass


# (statement, params, model step, the counters that are not zero)
CASES = [
    ("MERGE (n:City {elementKey: 'Oslo'})", {}, unchanged, {}),
    ("MERGE (n:City {elementKey: $k}) ON CREATE SET n.new = true ON MATCH SET n.seen = true", {"k": "Oslo"},
     matched_oslo, {"mutation_rows": 1, "mutation_ops": 1, "nodes_updated": 1, "properties_set": 1}),
    ("MERGE (n:City {elementKey: $k}) ON CREATE SET n.new = true ON MATCH SET n.seen = true", {"k": "Bergen"},
     created_bergen,
     {"mutation_rows": 1, "mutation_ops": 1, "nodes_created": 1, "labels_added": 1, "properties_set": 1}),
    # Oslo is matched by two rows, Rome created by one.
    ("MATCH (p:Person) MERGE (c:City {elementKey: p.city}) ON CREATE SET c.hits = 1 "
     "ON MATCH SET c.hits = c.hits + 1", {}, merge_cities,
     {"mutation_rows": 3, "mutation_ops": 2, "nodes_created": 1, "nodes_updated": 1, "labels_added": 1,
      "properties_set": 2, "duplicate_targets": 1}),
    # The second clause binds to the node the first created.
    ("MERGE (a:City {elementKey: 'X'}) MERGE (b:City {elementKey: 'X'}) ON MATCH SET b.twice = true", {},
     two_clauses, {"mutation_rows": 1, "mutation_ops": 1, "nodes_created": 1, "labels_added": 1,
                   "properties_set": 1}),
    # A stored edge (in the segment) is matched.
    ("MATCH (a:Person {elementKey: 'a'}) MATCH (b:Person {elementKey: 'b'}) MERGE (a)-[r:KNOWS]->(b) "
     "ON MATCH SET r.w = 1", {}, knows_weight,
     {"mutation_rows": 1, "mutation_ops": 1, "edges_updated": 1, "properties_set": 1}),
    # Of the three reversed edges only d->b is missing (it was deleted).
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) MERGE (b)-[r:KNOWS]->(a) ON CREATE SET r.new = true", {},
     reverse_knows, {"mutation_rows": 1, "mutation_ops": 1, "edges_created": 1, "properties_set": 1}),
    # Edges to nodes the statement creates; Oslo is matched twice.
    ("MATCH (p:Person) MERGE (c:City {elementKey: p.city}) ON CREATE SET c.hits = 1 "
     "ON MATCH SET c.hits = c.hits + 1 MERGE (p)-[r:LIVES_IN]->(c)", {}, lives_in,
     {"mutation_rows": 3, "mutation_ops": 5, "nodes_created": 1, "nodes_updated": 1, "edges_created": 3,
      "labels_added": 1, "properties_set": 2, "duplicate_targets": 1}),
    # A label without a token: Oslo is created by the first row naming it
    # and only bound by the second, which therefore has no effect.
    ("MATCH (p:Person) MERGE (t:Town {elementKey: p.city})", {}, towns,
     {"mutation_rows": 2, "mutation_ops": 2, "nodes_created": 2, "labels_added": 2}),
    # The second relationship clause binds to the edge the first created.
    ("MATCH (a:Person {elementKey: 'd'}) MATCH (b:Person {elementKey: 'a'}) MERGE (a)-[r:KNOWS]->(b) "
     "MERGE (a)-[s:KNOWS]->(b) ON MATCH SET s.again = true", {}, knows_twice,
     {"mutation_rows": 1, "mutation_ops": 1, "edges_created": 1, "properties_set": 1}),
    # Null endpoints skip their rows.
    ("MATCH (p:Person) OPTIONAL MATCH (p)-[:NONE]->(q:Person) MERGE (p)-[r:R]->(q)", {}, unchanged,
     {"skipped_null_targets": 3}),
]


@pytest.mark.parametrize("text,params,step,counts", CASES, ids=[c[0][:60] for c in CASES])
def test_merge_statements_match_the_model(tmp_path, text, params, step, counts):
    db = build(str(tmp_path / "db"))
    nodes, edges = initial_model()
    assert graph_of(db) == (nodes, edges)
    result = db.execute_gql(text, params, **SCAN)
    step(nodes, edges)
    assert graph_of(db) == (nodes, edges)
    stats = result["mutation_stats"]
    assert {k: stats[k] for k in ZERO} == {**ZERO, **counts}
    assert stats["rows_matched"] == result["stats"]["rows_matched"]
    # What was committed survives a reopen.
    db.close()
    db = velstrand.Velstrand.open(str(tmp_path / "db"), edge_uniqueness=True)
    assert graph_of(db) == (nodes, edges)
    db.close()


REFUSED = [
    ("MERGE (n:City {elementKey: 42})", {}, {}, "GQL MERGE node key must be a non-empty string"),
    ("MERGE (n:City {elementKey: ''})", {}, {}, "GQL MERGE node key must be a non-empty string"),
    ("CREATE (a:City {elementKey: 'X'}) MERGE (b:City {elementKey: 'X'})", {}, {},
     "duplicate node CREATE target (City, X) in one statement"),
    ("MATCH (a:Person {elementKey: 'd'}) MATCH (b:Person {elementKey: 'b'}) CREATE (a)-[:KNOWS]->(b) "
     "MERGE (a)-[r:KNOWS]->(b)", {}, {}, "duplicate edge CREATE target"),
    ("MATCH (a:Person {elementKey: 'd'}) MATCH (b:Person {elementKey: 'b'}) MERGE (a)-[r:KNOWS]->(b) "
     "CREATE (a)-[:KNOWS]->(b)", {}, {}, "duplicate edge CREATE target"),
    ("MATCH (b:Person {elementKey: 'b'}) CREATE (a:Person {elementKey: 'z'})-[:KNOWS]->(b) "
     "MERGE (a)-[r:KNOWS]->(b)", {}, {}, "duplicate edge CREATE target (Local"),
    ("MATCH (p:Person) MERGE (c:City {elementKey: p.city})", {}, {"max_mutation_ops": 0},
     "GQL mutation max_mutation_ops exceeded: attempted 1, cap 0"),
]


@pytest.mark.parametrize("text,params,options,message", REFUSED, ids=[c[3][:40] for c in REFUSED])
def test_refused_merges_write_nothing(tmp_path, text, params, options, message):
    db = build(str(tmp_path / "db"))
    before = graph_of(db)
    with pytest.raises(velstrand.VelstrandError, match=message.replace("(", r"\(").replace(")", r"\)")):
        db.execute_gql(text, params, **SCAN, **options)
    assert graph_of(db) == before
    db.close()


def test_relationship_merge_requires_edge_uniqueness(tmp_path):
    db = build(str(tmp_path / "db"), edge_uniqueness=False)
    before = graph_of(db)
    with pytest.raises(velstrand.VelstrandError, match="GQL relationship MERGE requires edge_uniqueness=true"):
        db.execute_gql("MATCH (a:Person)-[:KNOWS]->(b:Person) MERGE (b)-[r:KNOWS]->(a)", **SCAN)
    assert graph_of(db) == before
    db.close()


@pytest.mark.parametrize("statement,params", [
    ("MERGE (n:City {elementKey: $k}) ON CREATE SET n.by = $t", {"k": "Race"}),
    ("MATCH (a:Person {elementKey: 'd'}) MATCH (b:Person {elementKey: 'a'}) MERGE (a)-[r:RACE]->(b) "
     "ON CREATE SET r.by = $t", {}),
])
def test_concurrent_merges_make_one_element(tmp_path, statement, params):
    """Both threads may see no element in their snapshots; the commit of the
    second then fails with a conflict instead of making a second element or
    silently updating the first."""
    db = build(str(tmp_path / "db"))
    rounds = 20
    for round_ in range(rounds):
        key = f"{params.get('k', '')}{round_}"
        barrier = threading.Barrier(2)
        outcomes = [None, None]

        def run(t):
            barrier.wait()
            p = {**params, "t": t}
            if "k" in p:
                p["k"] = key
            try:
                outcomes[t] = db.execute_gql(statement.replace("RACE", f"RACE{round_}"), p,
                                             **SCAN)["mutation_stats"]
            except velstrand.VelstrandError as e:
                outcomes[t] = str(e)

        threads = [threading.Thread(target=run, args=(t,)) for t in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        created = [o for o in outcomes if isinstance(o, dict) and (o["nodes_created"] or o["edges_created"])]
        matched = [o for o in outcomes if isinstance(o, dict) and not (o["nodes_created"] or o["edges_created"])]
        failed = [o for o in outcomes if isinstance(o, str)]
        assert len(created) == 1, outcomes
        assert all("conflict" in f for f in failed), outcomes
        assert len(created) + len(matched) + len(failed) == 2
        if failed:
            # Run again, the loser finds the winner's element and creates nothing.
            p = {**params, "t": 9, **({"k": key} if "k" in params else {})}
            again = db.execute_gql(statement.replace("RACE", f"RACE{round_}"), p, **SCAN)["mutation_stats"]
            assert again["nodes_created"] == again["edges_created"] == 0
        nodes, edges = graph_of(db)
        if "k" in params:
            assert nodes[("City", key)]["by"] in (0, 1)
        else:
            found = [k for k in edges if k[2] == f"RACE{round_}"]
            assert len(found) == 1
    db.close()
