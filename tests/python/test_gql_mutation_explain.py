"""explain_gql of mutation statements: one operation row per elementary write
of every clause kind, the RETURN window, the would-create labels and flags,
and no side effect (no label token, no WAL byte, nothing read back changed)."""
import os

import pytest

import velstrand


@pytest.fixture
def graph(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    a = db.upsert_node(["P"], "a", props={"name": "a"})
    b = db.upsert_node(["P"], "b", props={"name": "b"})
    db.upsert_edge(a, b, "K")
    yield db, tmp_path / "db"
    db.close()


def footprint(db, path):
    wal = sorted((f, os.path.getsize(path / f)) for f in os.listdir(path) if f.endswith(".wal"))
    labels = sorted(str(x) for x in db.list_node_labels()) + sorted(str(x) for x in db.list_edge_labels())
    return wal, labels, db.count_nodes_by_labels(["P"]), db.count_edges_by_label("K")


def ops(plan):
    return [(o["op"], o["target_alias"], o["row_multiplicity"], o["detail"]) for o in plan["mutation"]["operations"]]


ROW = "per mutation input row"
STAGED = "staged through WriteTxn during execution"
BYID = "by-ID replacement adapter required"

CASES = [
    ("CREATE (n:New:Other {elementKey: 'n', b: 1, a: 2})-[:NR {w: 1}]->(m:New {elementKey: 'm'})",
     [("CREATE NODE", "n", ROW, f'labels=["New", "Other"]; properties=["a", "b", "elementKey"]; {STAGED}'),
      ("CREATE NODE", "m", ROW, f'labels=["New"]; properties=["elementKey"]; {STAGED}'),
      ("CREATE EDGE", None, ROW, f'n -[:NR]-> m; properties=["w"]; {STAGED}')],
     ["New", "Other"], ["NR"], False, False),
    ("MATCH (a:P {elementKey: 'a'}) CREATE (a)-[r:R]->(:Q {elementKey: 'q'})",
     [("USE NODE", "a", ROW, f"labels=[]; properties=[]; {STAGED}"),
      ("CREATE NODE", "__gql_create_node_0", ROW, f'labels=["Q"]; properties=["elementKey"]; {STAGED}'),
      ("CREATE EDGE", "r", ROW, f"a -[:R]-> __gql_create_node_0; properties=[]; {STAGED}")],
     ["Q"], ["R"], True, False),
    ('MERGE (m:Q {elementKey: $k}) ON CREATE SET m.v = 1',
     [("MERGE NODE", "m", "per mutation input row with statement-local key overlay",
       f'label="Q"; key expr #0; ON CREATE items=1; ON MATCH items=0; {STAGED}')],
     ['Q'], [], True, True),
    ("MATCH (a:P {elementKey: 'a'}) MATCH (b:P {elementKey: 'b'}) MERGE (a)-[r:M]->(b)",
     [("MERGE EDGE", "r", "per mutation input row with statement-local triple overlay",
       f"a -[:M]-> b; requires edge_uniqueness=true; ON CREATE items=0; ON MATCH items=0; {STAGED}")],
     [], ["M"], True, True),
    ("MATCH (a:P {elementKey: 'a'}) SET a.x = 1, weight(a) = 2, a += {y: 1}, a:Tag",
     [("SET PROPERTY", "a", ROW, f"Node.x = expr #0; {BYID}"),
      ("SET METADATA", "a", ROW, f"Node weight() = expr #1; {BYID}"),
      ("SET MAP MERGE", "a", ROW, f"Node map merge from expr #2; {BYID}"),
      ("SET NODE LABEL", "a", ROW, f'add label "Tag"; {BYID}')],
     [], [], True, True),
    ("MATCH (a:P {elementKey: 'a'})-[r:K]->(b) REMOVE a.name, a:P, r.w",
     [("REMOVE PROPERTY", "a", ROW, f"Node.name; {BYID}"),
      ("REMOVE NODE LABEL", "a", ROW, f'remove label "P"; {BYID}'),
      ("REMOVE PROPERTY", "r", ROW, f"Edge.w; {BYID}")],
     [], [], True, True),
    ("MATCH (a:P {elementKey: 'a'})-[r:K]->(b) DELETE r",
     [("DELETE", "r", ROW, "Edge target; staged through WriteTxn delete intents during execution")],
     [], [], True, False),
    ("MATCH (a:P {elementKey: 'a'}) DETACH DELETE a",
     [("DETACH DELETE", "a", ROW, "Node target; staged through WriteTxn delete intents during execution")],
     [], [], True, False),
]


@pytest.mark.parametrize("query,rows,node_labels,edge_labels,snapshot,adapters", CASES)
def test_every_clause_kind_explains_without_side_effects(graph, query, rows, node_labels, edge_labels, snapshot,
                                                         adapters):
    db, path = graph
    before = footprint(db, path)
    plan = db.explain_gql(query, {"k": "z"})
    assert footprint(db, path) == before
    assert plan["kind"] == "mutation"
    assert ops(plan) == rows
    m = plan["mutation"]
    assert m["would_create_node_labels"] == node_labels
    assert m["would_create_edge_labels"] == edge_labels
    assert m["uses_transaction_snapshot"] is snapshot
    assert m["replacement_adapters"] is adapters
    assert m["uses_write_txn"] is True and m["atomic_commit"] is True
    assert (plan["read"] is None) == ("read_prefix" not in m or m.get("read_prefix") is None)
    assert len(plan["notes"]) == 3 and plan["notes"][0].startswith("Mutation explain is side-effect-free")
    assert plan["warnings"] == sorted(set(plan["warnings"]))
    assert db.get_node_label_id("New") is None and db.get_node_label_id("Q") is None
    assert db.get_edge_label_id("M") is None


def test_read_prefix_and_return_plan(graph):
    db, _ = graph
    plan = db.explain_gql("MATCH (a:P {elementKey: 'a'}) SET a.x = a.name RETURN a.x AS x ORDER BY x SKIP 1 LIMIT $l",
                          {"l": 4})
    m = plan["mutation"]
    assert plan["columns"] == ["x"]
    assert plan["read"]["target"] in ("graph_row_query", "graph_pipeline_query")
    prefix = m["read_prefix"]
    assert prefix["target_aliases"] == ["a"]
    assert prefix["internal_columns"][0] == "target id: a (Node)"
    assert prefix["expression_columns"] == 1
    assert prefix["internal_columns"][1].startswith("expr value #0: ")
    r = m["return_plan"]
    assert (r["columns"], r["order_items"], r["skip"], r["limit"]) == (["x"], 1, 1, 4)
    assert "post-commit" in r["post_commit_hydration"]
    plain = db.explain_gql("CREATE (n:New {elementKey: 'x'}) RETURN n")["mutation"]["return_plan"]
    assert (plain["skip"], plain["limit"]) == (0, None)
    assert db.explain_gql("CREATE (n:New {elementKey: 'x'})")["mutation"].get("return_plan") is None


def test_skip_and_limit_are_checked(graph):
    db, _ = graph
    q = "CREATE (n:New {elementKey: 'x'}) RETURN n SKIP $s"
    assert db.explain_gql(q, {"s": 5}, max_skip=5)["mutation"]["return_plan"]["skip"] == 5
    with pytest.raises(velstrand.VelstrandError, match="SKIP/OFFSET value 6 exceeds max_skip=5"):
        db.explain_gql(q, {"s": 6}, max_skip=5)
    with pytest.raises(velstrand.VelstrandError, match="SKIP must evaluate to a non-negative integer"):
        db.explain_gql(q, {"s": -1})
    with pytest.raises(velstrand.VelstrandError, match="LIMIT must be a row-independent non-negative integer"):
        db.explain_gql("CREATE (n:New {elementKey: 'x', v: 1}) RETURN n.v AS v LIMIT v")


def test_include_plan_explains_the_executed_mutation(graph):
    db, _ = graph
    q = "MATCH (a:P {elementKey: 'a'}) SET a.x = 1 RETURN a.x AS x"
    r = db.execute_gql(q, include_plan=True)
    assert r["rows"] == [{"x": 1}]
    assert r["plan"]["mutation"]["operations"] == db.explain_gql(q)["mutation"]["operations"]
    assert r["plan"]["columns"] == ["x"]
    assert db.execute_gql(q)["plan"] is None
