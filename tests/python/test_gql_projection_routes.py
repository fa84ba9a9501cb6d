"""GQL projections answer alike on the graph-row route (MATCH ... RETURN) and
the pipeline route (through WITH, DISTINCT or aggregates): returned paths carry
their elements, ORDER BY sees what the RETURN sees, RETURN * returns elements
and repeated column names stay apart. Each case runs in every storage state."""

import pytest

import velstrand
from conftest import open_in_state

SETUP = ["CREATE (:A {elementKey: 'a', v: 1})-[:T]->(:B {elementKey: 'b', v: 2})"]

# Two rows, one per direction of the one edge: (x=a, y=b) and (x=b, y=a).
BOTH = "MATCH (x)-[:T]-(y)"

ONLY_COLUMNS = "ORDER BY after DISTINCT or an aggregate can use only the projected columns"

PATH_AB = {"nodes": ["node a", "node b"], "edges": ["edge T a->b"]}


class Error:
    def __init__(self, text):
        self.text = text


class Ids:
    """The raw ids of the elements named by key ("a") or by their ends ("a->b")."""

    def __init__(self, *names):
        self.names = names

    def __repr__(self):
        return f"Ids{self.names}"


CASES = [
    # A returned path has its elements on both routes; nodes() and
    # relationships() give an entry per id.
    ("MATCH p = (:A)-[:T]->(:B) RETURN p", [[PATH_AB]]),
    ("MATCH p = (:A)-[:T]->(:B) WITH p RETURN p", [[PATH_AB]]),
    ("MATCH p = (:A)-[:T*1..2]->(:B) RETURN p", [[PATH_AB]]),
    ("MATCH p = (:A)-[:T]->(:B) RETURN size(nodes(p)) AS n, size(relationships(p)) AS r", [[2, 1]]),
    ("MATCH p = (:A)-[:T]->(:B) WITH p RETURN size(nodes(p)) AS n, size(relationships(p)) AS r", [[2, 1]]),
    ("MATCH p = (:A)-[:T]->(:B) RETURN nodes(p) AS n, relationships(p) AS r", [[Ids("a", "b"), Ids("a->b")]]),
    ("MATCH p = (:A)-[:T]->(:B) WITH p RETURN nodes(p) AS n, relationships(p) AS r",
     [[Ids("a", "b"), Ids("a->b")]]),
    # ORDER BY after WITH sees the incoming scope, as without WITH.
    ("MATCH (n:A) WITH n RETURN n.v AS v ORDER BY n.v", [[1]]),
    ("MATCH (n:A) RETURN n.v AS v ORDER BY n.v", [[1]]),
    ("MATCH (c:A) WITH c, 0 AS relevance RETURN c.v AS v ORDER BY relevance, c.v", [[1]]),
    (BOTH + " WITH x, y RETURN x.v AS v ORDER BY y.v DESC", [[1], [2]]),
    (BOTH + " WITH x, y RETURN x.v AS v ORDER BY y.v", [[2], [1]]),
    (BOTH + " WITH x, y RETURN x.v AS v ORDER BY y.v DESC SKIP 1", [[2]]),
    (BOTH + " WITH x, y RETURN x ORDER BY y.v DESC LIMIT 1", [["node a"]]),
    (BOTH + " WITH x.v AS v, y ORDER BY y.v LIMIT 1 RETURN v", [[2]]),
    (BOTH + " RETURN x.v AS v ORDER BY y.v DESC", [[1], [2]]),
    # With DISTINCT or an aggregate ORDER BY reads only what is returned.
    ("MATCH (n:A) WITH n RETURN DISTINCT n.v AS v ORDER BY n.v", [[1]]),
    ("MATCH (n:A) RETURN DISTINCT n.v AS v ORDER BY n.v", [[1]]),
    (BOTH + " RETURN DISTINCT x.v AS v ORDER BY 0 - v", [[2], [1]]),
    ("MATCH (n:A) WITH n RETURN DISTINCT n.v AS v ORDER BY n.elementKey", Error(ONLY_COLUMNS)),
    ("MATCH (n:A) RETURN n.v AS v, count(*) AS c ORDER BY n.elementKey", Error(ONLY_COLUMNS)),
    (BOTH + " WITH x, y RETURN DISTINCT x.v AS v ORDER BY y.v", Error(ONLY_COLUMNS)),
    # ORDER BY expressions over projected aliases, aggregates included.
    ("MATCH (n:A) RETURN n.v AS v, count(*) AS c ORDER BY v + 1", [[1, 1]]),
    ("MATCH (n:A) RETURN n.v AS v, count(*) AS c ORDER BY v, v + count(*)", [[1, 1]]),
    (BOTH + " RETURN x.v AS v, count(*) AS c ORDER BY 0 - v", [[2, 1], [1, 1]]),
    (BOTH + " RETURN x.v AS v, count(*) AS c ORDER BY c + v DESC", [[2, 1], [1, 1]]),
    (BOTH + " RETURN x.v AS v, count(*) AS c ORDER BY count(*), v DESC", [[2, 1], [1, 1]]),
    # A WITH's ORDER BY reads a part written as an item from its column,
    # aggregates included; other names it does not project stay unknown.
    ("MATCH (n:A) WITH n.v AS v, count(*) AS c ORDER BY v, v + count(*) RETURN v, c", [[1, 1]]),
    (BOTH + " WITH x.v AS v, count(y.v) AS c ORDER BY count(y.v) + x.v DESC LIMIT 1 RETURN v, c", [[2, 1]]),
    (BOTH + " WITH x.v AS v, sum(y.v) AS s ORDER BY sum(y.v) LIMIT 1 RETURN v, s", [[2, 1]]),
    (BOTH + " WITH x.v AS v ORDER BY 0 - x.v LIMIT 1 RETURN v", [[2]]),
    (BOTH + " WITH DISTINCT x.v AS v ORDER BY x.v DESC LIMIT 1 RETURN v", [[2]]),
    (BOTH + " WITH y AS x ORDER BY y.v LIMIT 1 RETURN x.v AS v", [[1]]),
    (BOTH + " WITH x.v AS v ORDER BY y.v RETURN v", Error("unknown variable 'y'")),
    (BOTH + " WITH x.v AS v, count(*) AS c ORDER BY sum(y.v) RETURN v", Error("unknown variable 'y'")),
    (BOTH + " WITH x.v AS v ORDER BY x.v + y.v RETURN v", Error("unknown variable 'y'")),
    ("MATCH (n:A) RETURN n.v AS n ORDER BY n + 2", [[1]]),
    ("MATCH (n:A) WITH n RETURN n.v AS n ORDER BY n + 2", [[1]]),
    (BOTH + " RETURN x.v AS x ORDER BY 0 - x", [[2], [1]]),
    (BOTH + " WITH x RETURN x.v AS x ORDER BY 0 - x", [[2], [1]]),
    # RETURN * after WITH returns elements, as bare variables do.
    ("MATCH (a:A) WITH a MATCH (a)-->(b) RETURN *", [["node a", "node b"]]),
    ("MATCH (a:A) WITH a MATCH (a)-->(b) RETURN a, b", [["node a", "node b"]]),
    ("MATCH (a:A) WITH a, a.v AS v MATCH (a)-->(b) RETURN * ORDER BY v", [["node a", 1, "node b"]]),
    # Two derived columns of one name stay apart.
    ("MATCH (n:A) WITH n RETURN n.v + 1, n.v + 2", [[2, 3]]),
    ("MATCH (n:A) RETURN n.v + 1, n.v + 2", [[2, 3]]),
    ("MATCH (n:A) WITH n RETURN n.v + 1, n.v + 2 ORDER BY n.v", [[2, 3]]),
    ("MATCH (n:A) RETURN n.v + 1, count(*) + 1, n.v + 2", [[2, 2, 3]]),
]


def shape(value, keys):
    """A value with its elements named by their keys rather than raw ids."""
    if isinstance(value, list):
        return [shape(v, keys) for v in value]
    if isinstance(value, dict):
        if "node_ids" in value:
            return {"nodes": shape(value["nodes"], keys), "edges": shape(value["edges"], keys)}
        if "from_id" in value:
            return f"edge {value['label']} {keys[value['from_id']]}->{keys[value['to_id']]}"
        if "labels" in value:
            return f"node {value['key']}"
    return value


def element_keys(db):
    keys = {}
    for label in ("A", "B"):
        for (node,) in db.execute_gql(f"MATCH (n:{label}) RETURN n", compact_rows=True)["rows"]:
            keys[node["id"]] = node["key"]
    return keys


def resolve(expected, keys, db):
    if isinstance(expected, list):
        return [resolve(e, keys, db) for e in expected]
    if isinstance(expected, Ids):
        ids = {name: i for i, name in keys.items()}
        for (edge,) in db.execute_gql("MATCH (:A)-[r:T]->(:B) RETURN r", compact_rows=True)["rows"]:
            ids[f"{keys[edge['from_id']]}->{keys[edge['to_id']]}"] = edge["id"]
        return [ids[n] for n in expected.names]
    return expected


@pytest.fixture
def db(tmp_path, storage_state):
    handle = open_in_state(tmp_path / "db", storage_state, SETUP)
    yield handle
    handle.close()


def test_projection_routes(db):
    keys = element_keys(db)
    failures = []
    for statement, expected in CASES:
        try:
            got = shape(db.execute_gql(statement, compact_rows=True)["rows"], keys)
        except velstrand.VelstrandError as e:
            if not isinstance(expected, Error) or expected.text not in str(e):
                failures.append((statement, f"raised {e}"))
            continue
        if isinstance(expected, Error):
            failures.append((statement, f"returned {got}, expected the error {expected.text!r}"))
        elif got != resolve(expected, keys, db):
            failures.append((statement, f"returned {got}, expected {expected}"))
    assert not failures, "\n".join(f"{s}: {why}" for s, why in failures)


def test_repeated_column_names_are_kept(db):
    for statement in ("MATCH (n:A) WITH n RETURN n.v + 1, n.v + 2", "MATCH (n:A) RETURN n.v + 1, n.v + 2"):
        assert db.execute_gql(statement, compact_rows=True)["columns"] == ["expr", "expr"]
    plan = db.explain_gql("MATCH (n:A) WITH n RETURN n.v + 1, n.v + 2", compact_rows=True)
    assert plan["columns"] == ["expr", "expr"]


def test_distinct_compares_every_repeated_column(db):
    rows = db.execute_gql(BOTH + " WITH x RETURN DISTINCT x.v - x.v, x.v + 0", compact_rows=True)["rows"]
    assert sorted(rows) == [[0, 1], [0, 2]]


def test_hidden_sort_keys_are_not_returned(db):
    statement = BOTH + " WITH x, y RETURN x.v AS v ORDER BY y.v"
    result = db.execute_gql(statement)
    assert result["columns"] == ["v"]
    assert result["rows"] == [{"v": 2}, {"v": 1}]
    assert db.explain_gql(statement)["columns"] == ["v"]
    # Page by page, the order holds across the cursor.
    rows, cursor = [], None
    for _ in range(3):
        page = db.execute_gql(statement, compact_rows=True, max_rows=1, cursor=cursor)
        rows += page["rows"]
        cursor = page["next_cursor"]
        if cursor is None:
            break
    assert rows == [[2], [1]]


# Five A nodes (v 0..4), each with edges to the B nodes whose w it divides
# into; counted and summed per a.v by brute force.
GROUPS_SETUP = ["CREATE (:A {elementKey: 'a0', v: 0})"] + [
    f"CREATE (:A {{elementKey: 'a{i}', v: {i}}})" for i in range(1, 5)] + [
    f"CREATE (:B {{elementKey: 'b{w}', w: {w}}})" for w in range(1, 7)] + [
    f"MATCH (a:A {{elementKey: 'a{i}'}}) MATCH (b:B {{elementKey: 'b{w}'}}) CREATE (a)-[:T]->(b)"
    for i in range(1, 5) for w in range(1, 7) if w % i == 0]


def test_with_order_by_reads_items_as_columns(tmp_path, storage_state):
    db = open_in_state(tmp_path / "db", storage_state, GROUPS_SETUP)
    groups = {}
    for i in range(1, 5):
        ws = [w for w in range(1, 7) if w % i == 0]
        groups[i] = (len(ws), sum(ws))
    rows = [[v, c, s] for v, (c, s) in groups.items()]
    for order, key, limit in (
            ("v + count(b.w) DESC, sum(b.w), v", lambda r: (-(r[0] + r[1]), r[2], r[0]), 3),
            ("count(b.w) * 10 - v, v", lambda r: (r[1] * 10 - r[0], r[0]), 2),
            ("sum(b.w) DESC, cnt", lambda r: (-r[2], r[1]), 4)):
        statement = (f"MATCH (a:A)-->(b) WITH a.v AS v, count(b.w) AS cnt, sum(b.w) AS s ORDER BY {order} "
                     f"LIMIT {limit} RETURN v, cnt, s")
        got = db.execute_gql(statement, compact_rows=True)["rows"]
        assert sorted(got) == sorted(sorted(rows, key=key)[:limit]), statement
    db.close()
