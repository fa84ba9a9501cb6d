"""A cap error names the option, and the value, that a caller raises to pass
it: raising the named option (every one it names) lifts that cap, and the
statement then answers or meets another cap."""
import re

import pytest
import velstrand

from conftest import open_in_state

N = 30
# P nodes p0..p29 in a ring of E edges, and p0 linked to every other node.
WRITES = [
    "CREATE " + "-[:E]->".join([f"(p{i}:P {{elementKey: 'p{i}', i: {i}, g: {i % 5}}})" for i in range(N)] + ["(p0)"]),
    "MATCH (a:P {elementKey: 'p0'}) MATCH (b:P) WHERE b.i > 1 CREATE (a)-[:E]->(b)",
]
EDGES = N + (N - 2)
BIG = 10 ** 9

HOPS = "MATCH (a:P {elementKey: 'p0'})-[:E*1..3]->(b) RETURN count(*) AS c"
CASES = [
    # (statement, options, the option(s) the error names, the cap's value)
    ("MATCH (p:P)-[:E]->(m) RETURN count(*) AS c", {"max_frontier": 10}, ["max_frontier"], 10),
    ("MATCH (p:P)-[:E]->(m) RETURN count(*) AS c", {"max_intermediate_bindings": 10},
     ["max_intermediate_bindings"], 10),
    # A pipeline's Match stage holds the smaller of the two; raising the
    # other does not lift it.
    ("MATCH (p:P)-[:E]->(m) RETURN count(*) AS c", {"max_pipeline_rows": 10}, ["max_pipeline_rows"], 10),
    ("MATCH (p:P)-[:E]->(m) RETURN count(*) AS c",
     {"max_pipeline_rows": 10, "max_intermediate_bindings": 10},
     ["max_intermediate_bindings", "max_pipeline_rows"], 10),
    ("MATCH (p:P)-[:E]->(m) RETURN p.i AS i", {"max_intermediate_bindings": 10}, ["max_intermediate_bindings"], 10),
    ("MATCH (a:P) WITH a RETURN count(*) AS c", {"max_pipeline_rows": 3}, ["max_pipeline_rows"], 3),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:E]->(b) RETURN count(*) AS c", {"max_pipeline_rows": 10},
     ["max_pipeline_rows"], 10),
    ("MATCH (a:P)-[:E]->(b) WITH a, b SET b.x = 1", {"max_pipeline_rows": 10}, ["max_pipeline_rows"], 10),
    ("MATCH (a:P)-[:E]->(b) SET b.x = 1", {"max_intermediate_bindings": 10}, ["max_intermediate_bindings"], 10),
    # A cartesian product names no variable-length piece: it has none.
    ("MATCH (a:P), (b:P) RETURN count(*) AS c", {"max_pipeline_rows": 100}, ["max_pipeline_rows"], 100),
    ("MATCH (a:P) MATCH (b:P) RETURN count(*) AS c", {"max_intermediate_bindings": 100},
     ["max_intermediate_bindings"], 100),
    ("MATCH (a:P), (b:P) RETURN count(*) AS c", {"max_frontier": 10}, ["max_frontier"], 10),
    (HOPS, {"max_paths_per_start": 3}, ["max_paths_per_start"], 3),
    (HOPS, {"max_frontier": 3}, ["max_frontier"], 3),
    (HOPS, {"max_path_hops": 2}, ["max_path_hops"], 2),
    (HOPS, {"max_pipeline_rows": 10}, ["max_pipeline_rows"], 10),
    ("MATCH (a:P {elementKey: 'p0'})-[:E*1..3]->(b) RETURN b.i AS i", {"max_intermediate_bindings": 10},
     ["max_intermediate_bindings"], 10),
    ("MATCH (a:P) RETURN a.g AS g, count(*) AS c", {"max_groups": 3}, ["max_groups"], 3),
    ("MATCH (a:P) RETURN DISTINCT a.g AS g", {"max_groups": 3}, ["max_groups"], 3),
    ("MATCH (a:P) RETURN collect(a.i) AS c", {"max_collect_items": 3}, ["max_collect_items"], 3),
    ("MATCH (a:P) WITH a ORDER BY a.i RETURN a.i AS i", {"max_order_materialization": 10},
     ["max_order_materialization"], 10),
    ("MATCH (a:P) CALL { WITH a MATCH (a)-[:E]->(b) RETURN count(b) AS n } RETURN sum(n) AS s",
     {"max_subquery_invocations": 3}, ["max_subquery_invocations"], 3),
    ("MATCH (a:P) CALL { WITH a CALL { WITH a MATCH (a)-[:E]->(b) RETURN count(b) AS n } RETURN sum(n) AS m } "
     "RETURN sum(m) AS s", {"max_subquery_depth": 1}, ["max_subquery_depth"], 1),
    ("MATCH (a:P) RETURN a.i AS i UNION MATCH (b:P) RETURN b.i AS i UNION MATCH (c:P) RETURN c.i AS i",
     {"max_union_branches": 2}, ["max_union_branches"], 2),
    ("MATCH (a:P {elementKey: 'p0'}), (b:P) MATCH p = shortestPath((a)-[:E*1..5]->(b)) RETURN count(*) AS c",
     {"max_shortest_path_pairs": 3}, ["max_shortest_path_pairs"], 3),
    ("MATCH (a:P) RETURN a.i AS i SKIP 20", {"max_skip": 10}, ["max_skip"], 10),
    ("MATCH (a:P) WHERE a.i IN [1, 2, 3, 4, 5, 6] RETURN a.i AS i", {"max_literal_items": 5},
     ["max_literal_items"], 5),
    ("MATCH (a:P) WHERE ((((((a.i)))))) > 1 RETURN a.i AS i", {"max_ast_depth": 4}, ["max_ast_depth"], 4),
    ("MATCH (a:P) RETURN a.i AS i", {"max_query_bytes": 10}, ["max_query_bytes"], 10),
    ("MATCH (a:P) SET a.x = 1", {"max_mutation_rows": 5}, ["max_mutation_rows"], 5),
    ("MATCH (a:P) SET a.x = 1, a.y = 2", {"max_mutation_ops": 5}, ["max_mutation_ops"], 5),
]


OPTIONS = {"max_rows", "max_pipeline_rows", "max_groups", "max_collect_items", "max_union_branches",
           "max_subquery_invocations", "max_subquery_depth", "max_shortest_path_pairs", "max_intermediate_bindings",
           "max_frontier", "max_path_hops", "max_paths_per_start", "max_order_materialization", "max_skip",
           "max_cursor_bytes", "max_query_bytes", "max_param_bytes", "max_ast_depth", "max_literal_items",
           "max_mutation_rows", "max_mutation_ops"}


def named_options(message):
    return sorted(set(re.findall(r"\bmax_[a-z_]+\b", message)) & OPTIONS)


def assert_names(err, statement, names, value):
    message = str(err)
    assert named_options(message) == sorted(names), message
    assert re.search(rf"\b{value}\b", message), message
    # A statement with no variable-length edge has no such piece to name.
    if "*" not in statement:
        assert "path=" not in message and "piece_index" not in message, message


def raise_and_run(run, options, names):
    """Runs with every named option raised; the same cap no longer holds."""
    raised = {**options, **{n: 255 if n == "max_path_hops" else BIG for n in names}}
    try:
        run(raised)
    except (velstrand.VelstrandError, ValueError) as err:
        assert not set(named_options(str(err))) & set(names), str(err)


@pytest.fixture(scope="module", params=["memtable", "segment", "mixed", "reopened"])
def db(request, tmp_path_factory):
    handle = open_in_state(tmp_path_factory.mktemp("caps") / "db", request.param, WRITES)
    assert handle.execute_gql("MATCH (:P)-[e:E]->(:P) RETURN count(e) AS c", compact_rows=True)["rows"] == [[EDGES]]
    yield handle
    handle.close()


@pytest.mark.parametrize("statement,options,names,value", CASES, ids=[f"{i}" for i in range(len(CASES))])
def test_cap_error_names_the_option_that_lifts_it(db, statement, options, names, value):
    # The writes set properties no case reads.
    def run(o):
        db.execute_gql(statement, compact_rows=True, **o)

    # A cap of the statement's own work is the engine's refusal; only a
    # parameter's value (test_gql_methods.py) is a ValueError.
    with pytest.raises(velstrand.VelstrandError) as err:
        run(options)
    assert_names(err.value, statement, names, value)
    raise_and_run(run, options, names)


def test_whole_label_aggregate_names_each_cap_in_turn(db):
    """Raising what each error names, in turn, reaches the answer."""
    statement = "MATCH (p:P)-[:E]->(m) RETURN count(*) AS c"
    options = {"max_frontier": 20, "max_intermediate_bindings": 40, "max_pipeline_rows": 40}
    seen = []
    for _ in range(4):
        try:
            rows = db.execute_gql(statement, compact_rows=True, **options)["rows"]
            break
        except velstrand.VelstrandError as err:
            names = named_options(str(err))
            assert names and all(options[n] < BIG for n in names), str(err)
            seen.append(names)
            options.update({n: BIG for n in names})
    assert rows == [[EDGES]]
    assert seen == [["max_frontier"], ["max_intermediate_bindings", "max_pipeline_rows"]]


def test_pipeline_request_names_max_pipeline_rows(db):
    request = {"options": {"allow_full_scan": True, "max_pipeline_rows": 10},
               "stages": [{"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["P"]}}],
                           "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["E"]}]},
                          {"kind": "return", "items": [{"expr": {"binding": "a"}, "as": "a"}]}]}
    request["stages"][0]["nodes"].append({"alias": "b"})
    with pytest.raises(velstrand.VelstrandError) as err:
        db.query_graph_pipeline(request)
    assert_names(err.value, "", ["max_pipeline_rows"], 10)
    request["options"]["max_pipeline_rows"] = BIG
    assert len(db.query_graph_pipeline(request)["rows"]) == EDGES
