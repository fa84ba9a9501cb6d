"""What one statement may cost the host: at most 256 pattern pieces on every
route (GQL, graph-row requests, pipelines), refused before planning; the
largest pattern that limit allows runs within a fixed memory budget at the
default caps; and an allocation that fails is a MemoryError after which the
database keeps serving (both in child processes under RLIMIT_AS)."""
import os
import subprocess
import sys
import textwrap

import pytest

import velstrand
from conftest import skip_under_address_sanitizer

TOO_MANY = "pattern has {} pieces; at most 256 are supported"


def hops(n, start="(a:P)"):
    return start + "-[:E]->()" * n


# (statement, pieces): each counts node and relationship patterns over every
# clause, body and branch of the statement.
REFUSED_GQL = [
    pytest.param("MATCH " + hops(128) + " RETURN count(*) AS c", 257, id="one-pattern"),
    pytest.param("MATCH " + hops(64) + " MATCH " + hops(64, "(a)") + " RETURN count(*) AS c", 258,
                 id="two-clauses"),
    pytest.param("MATCH (a:P)" + " OPTIONAL MATCH (a)-[:E]->()" * 86 + " RETURN count(*) AS c", 259,
                 id="optional-clauses"),
    pytest.param("MATCH (a:P) WHERE EXISTS { MATCH " + hops(128, "(a)") + " RETURN a } RETURN count(*) AS c", 258,
                 id="exists-body"),
    pytest.param("MATCH (a:P) CALL { WITH a MATCH " + hops(128, "(a)") + " RETURN count(*) AS k } RETURN k", 258,
                 id="call-body"),
    pytest.param("MATCH " + hops(65) + " RETURN a UNION MATCH " + hops(65) + " RETURN a", 262, id="union"),
    pytest.param("MATCH " + hops(128) + " SET a.x = 1", 257, id="mutation"),
]


@pytest.mark.parametrize("statement,pieces", REFUSED_GQL)
@pytest.mark.parametrize("method", ["execute_gql", "explain_gql"])
def test_gql_statement_over_the_piece_limit_is_refused(db, method, statement, pieces):
    db.execute_gql("CREATE (:P {elementKey: 'p'})")
    kwargs = {"mode": "read_only"} if "SET" not in statement else {}
    with pytest.raises(velstrand.VelstrandError) as e:
        getattr(db, method)(statement, **kwargs)
    assert "GQL semantic error" in str(e.value)
    assert TOO_MANY.format(pieces) in str(e.value)


def test_gql_statement_at_the_piece_limit_runs(db):
    db.execute_gql("CREATE (:P {elementKey: 'p'})")
    statement = "MATCH " + hops(127) + " MATCH (b:P) RETURN count(*) AS c"  # 256 pieces
    assert db.execute_gql(statement, compact_rows=True)["rows"] == [[0]]
    db.explain_gql(statement)


def chain_request(edges, close=False):
    """A graph-row request of a chain a -> n1 -> ... over `edges` edges;
    `close` adds an edge back from the last node to a."""
    nodes = [{"alias": "a", "label_filter": {"labels": ["P"]}}] + [{"alias": f"n{i}"} for i in range(1, edges + 1)]
    names = [n["alias"] for n in nodes]
    pieces = [{"kind": "edge", "from": names[i], "to": names[i + 1], "labels": ["E"]} for i in range(edges)]
    if close:
        pieces.append({"kind": "edge", "from": names[-1], "to": "a", "labels": ["E"]})
    return nodes, pieces


def graph_row_request(edges, close=False):
    nodes, pieces = chain_request(edges, close)
    return {"nodes": nodes, "pieces": pieces, "return": [{"expr": {"binding": "a"}}]}


def pipeline_request(edges_per_stage, stages):
    out = []
    for s in range(stages):
        nodes, pieces = chain_request(edges_per_stage)
        if s > 0:  # later stages rename their own nodes and start from a
            for n in nodes[1:]:
                n["alias"] = f"s{s}{n['alias']}"
            for p in pieces:
                p["from"] = p["from"] if p["from"] == "a" else f"s{s}{p['from']}"
                p["to"] = f"s{s}{p['to']}"
        out.append({"kind": "match", "nodes": nodes, "pieces": pieces})
    out.append({"kind": "return", "items": [{"expr": {"binding": "a"}, "as": "a"}]})
    return {"stages": out}


@pytest.mark.parametrize("method,request_of,pieces", [
    ("query_graph_rows", lambda: graph_row_request(128), 257),
    ("explain_graph_rows", lambda: graph_row_request(128, close=True), 258),
    ("query_graph_pipeline", lambda: pipeline_request(64, 2), 258),
    ("explain_graph_pipeline", lambda: pipeline_request(43, 3), 261),
])
def test_request_over_the_piece_limit_is_refused(db, method, request_of, pieces):
    db.upsert_node(["P"], "p")
    with pytest.raises(velstrand.VelstrandError) as e:
        getattr(db, method)(request_of())
    assert TOO_MANY.format(pieces) in str(e.value)


def test_request_at_the_piece_limit_runs(db):
    db.upsert_node(["P"], "p")
    request = graph_row_request(127, close=True)  # 128 nodes, 128 edges
    assert db.query_graph_rows(request)["rows"] == []
    db.explain_graph_rows(request)
    assert db.query_graph_pipeline(pipeline_request(63, 2))["rows"] == []  # 127 + 127 pieces


CHILD = textwrap.dedent("""
    import resource, sys, velstrand

    db = velstrand.Velstrand.open(sys.argv[1])
    ids = [db.upsert_node(["P"], f"n{i}") for i in range(64)]
    for i in range(64):
        db.upsert_edge(ids[i], ids[(i + 1) % 64], "E")
        db.upsert_edge(ids[i], ids[(i + 7) % 64], "E")
    small = "MATCH (a:P)" + "-[:E]->()" * 3 + " RETURN count(*) AS c"
    largest = "MATCH (a:P)" + "-[:E]->()" * 127 + " RETURN count(*) AS c"  # 255 pieces
    expected = db.execute_gql(small, compact_rows=True)["rows"]
    assert expected == [[64 * 2 ** 3]], expected

    def address_space():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    budget = int(sys.argv[2]) << 20
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + budget, resource.RLIM_INFINITY))
    try:
        db.execute_gql(largest)
        print("ran")
    except MemoryError:
        print("MemoryError")
    except Exception as e:
        print(type(e).__name__, str(e))
    # Whatever the big statement met, the database serves the next calls.
    assert db.execute_gql(small, compact_rows=True)["rows"] == expected
    db.upsert_node(["P"], "after")
    assert db.get_node_by_key("P", "after") is not None
    print("usable")
""")


def run_child(tmp_path, budget_mib):
    out = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "db"), str(budget_mib)],
                         capture_output=True, text=True, timeout=600,
                         env={**os.environ, "MALLOC_ARENA_MAX": "2"})
    assert out.returncode == 0, out.stderr
    return out.stdout.split("\n")


def test_largest_allowed_pattern_runs_within_512_mib(tmp_path):
    lines = run_child(tmp_path, 512)
    assert lines[0] == "VelstrandError invalid operation: graph row max_intermediate_bindings and " \
                       "max_pipeline_rows exceeded configured cap 65536", lines
    assert lines[1] == "usable"


@skip_under_address_sanitizer("an allocation that fails ends the process (its operator new never "
                              "throws std::bad_alloc), so no MemoryError can come")
def test_running_out_of_memory_is_memory_error_and_the_database_stays_usable(tmp_path):
    lines = run_child(tmp_path, 48)
    assert lines[:2] == ["MemoryError", "usable"], lines
