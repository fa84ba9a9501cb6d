"""How GQL reads NOT and how a MATCH clause binds edges, on both routes (a
single MATCH ... RETURN runs as graph rows, the same read with WITH as a
pipeline) and in every storage state.

NOT binds looser than the comparisons, IS [NOT] NULL and the string
operators, tighter than AND. Within one MATCH or OPTIONAL MATCH clause (its
comma-separated patterns included) no two edge bindings of a row are the
same edge, fixed edges and the edges of variable-length paths alike; edges
bound in different clauses may repeat."""
import pytest

import velstrand
from conftest import STORAGE_STATES, open_in_state

# One edge a -[:T]-> b.
SETUP = ["CREATE (:A {elementKey: 'a', v: 1})-[:T]->(:B {elementKey: 'b', v: 2})"]

# (MATCH part, the aliases a WITH carries, RETURN items, rows). Each case
# runs as MATCH ... RETURN and as MATCH ... WITH ... RETURN.
CASES = [
    # NOT over a comparison, IS NULL, a string operator; NOT under AND/OR.
    ("MATCH (n) WHERE NOT n.v = 2", "n", "n.v", [[1]]),
    ("MATCH (n) WHERE NOT n.name IS NULL", "n", "n.v", []),
    ("MATCH (n) WHERE NOT n.v IS NULL AND NOT n.v <> 2", "n", "n.v", [[2]]),
    ("MATCH (n) WHERE NOT elementKey(n) STARTS WITH 'b'", "n", "n.v", [[1]]),
    ("MATCH (n) WHERE n.v = 1 AND NOT n.v = 2 OR n.v = 2 AND NOT NOT n.v = 2", "n", "n.v", [[1], [2]]),
    ("MATCH (n:A)", "n", "NOT true IS NULL AS a, NOT n.v = 2 AS b, NOT NOT n.v > 0 AS c", [[True, True, True]]),
    # One clause: the single edge cannot be bound twice.
    ("MATCH (a:A)-->(b)<--(a)", "b", "b.v", []),
    ("MATCH (a:A)-[r]->(b), (a)-[s]->(b)", "b", "b.v", []),
    ("MATCH (a:A)-[r]->(b), (a)-[s]->(c)", "b, c", "b.v, c.v", []),
    ("MATCH (a:A)-[*1..2]->(b)<-[r]-(a)", "b", "b.v", []),
    ("MATCH (a:A)-[*1..2]->(b), (a)-[r]->(b)", "b", "b.v", []),
    # A pattern without edges beside one with an edge.
    ("MATCH (a:A)-[r]->(b), (x:B)", "b, x", "b.v, x.v", [[2, 2]]),
    # Different clauses may bind the same edge.
    ("MATCH (a:A)-->(b) MATCH (b)<--(a)", "b", "b.v", [[2]]),
    ("MATCH (a:A)-[r]->(b) MATCH (a)-[s]->(b)", "b", "b.v", [[2]]),
    ("MATCH (a:A)-[*1..2]->(b) MATCH (b)<-[r]-(a)", "b", "b.v", [[2]]),
    # Counted and probed: the aggregate and EXISTS runs drop the same rows.
    ("MATCH (a:A)-->(b)<--(a)", "a", "count(*) AS c", [[0]]),
    ("MATCH (a:A) WHERE EXISTS { MATCH (a)-->(b)<--(a) RETURN b }", "a", "a.v", []),
    ("MATCH (a:A) WHERE EXISTS { MATCH (a)-->(b) MATCH (b)<--(a) RETURN b }", "a", "a.v", [[1]]),
    # OPTIONAL MATCH is one clause of its own.
    ("MATCH (a:A) OPTIONAL MATCH (a)-->(b)<--(a)", "a, b", "a.v, b", [[1, None]]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[r]->(b), (a)-[s]->(b)", "a, b", "a.v, b", [[1, None]]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-->(b), (c:C)", "a, b, c", "a.v, b, c", [[1, None, None]]),
    ("MATCH (a:A)-->(b) OPTIONAL MATCH (b)<--(a)", "a, b", "a.v, b.v", [[1, 2]]),
    ("MATCH (a:A)-->(b) OPTIONAL MATCH (b)<-[r]-(a)", "a, b, r", "a.v, type(r)", [[1, "T"]]),
]


@pytest.fixture(scope="module", params=STORAGE_STATES)
def db(request, tmp_path_factory):
    handle = open_in_state(tmp_path_factory.mktemp(request.param) / "db", request.param, SETUP)
    yield handle
    handle.close()


def rows(db, statement):
    return db.execute_gql(statement, compact_rows=True, allow_full_scan=True)["rows"]


@pytest.mark.parametrize("match, carried, items, expected", CASES, ids=[c[0] + " RETURN " + c[2] for c in CASES])
@pytest.mark.parametrize("route", ["graph_rows", "pipeline"])
def test_match_semantics(db, route, match, carried, items, expected):
    tail = f"RETURN {items}" if route == "graph_rows" else f"WITH {carried} RETURN {items}"
    # The second run reuses what the first prepared and resolved.
    for _ in range(2):
        assert sorted(rows(db, f"{match} {tail}")) == expected


@pytest.mark.parametrize("tail", ["RETURN r.n AS r, s.n AS s", "WITH r, s RETURN r.n AS r, s.n AS s",
                                  "RETURN count(*) AS c"])
def test_two_parallel_edges_in_one_clause(tmp_path, tail):
    """Over two parallel edges a clause's two edge patterns bind them apart;
    the rule drops rows after the pieces joined them, so the joined rows
    still count against max_intermediate_bindings."""
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    db.execute_gql(SETUP[0])
    db.execute_gql("MATCH (a:A) MATCH (b:B) CREATE (a)-[:T {n: 2}]->(b)")
    db.execute_gql("MATCH (a:A)-[r]->(b) WHERE r.n IS NULL SET r.n = 1")
    statement = f"MATCH (a:A)-[r]->(b)<-[s]-(a) {tail}"
    expected = [[2]] if "count" in tail else [[1, 2], [2, 1]]
    assert sorted(db.execute_gql(statement, compact_rows=True)["rows"]) == expected
    # Page by page, each page running the pieces again.
    paged, cursor = [], None
    while True:
        page = db.execute_gql(statement, compact_rows=True, max_rows=1, cursor=cursor)
        paged += page["rows"]
        cursor = page["next_cursor"]
        if cursor is None:
            break
    assert sorted(paged) == expected
    with pytest.raises(velstrand.VelstrandError, match="max_intermediate_bindings"):
        db.execute_gql(statement, compact_rows=True, max_intermediate_bindings=3)
    db.close()
