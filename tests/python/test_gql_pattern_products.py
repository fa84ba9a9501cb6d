"""A GQL read whose patterns fall into parts that share no node answers as the
product of the parts' rows, on both routes (MATCH ... RETURN as graph rows;
DISTINCT, aggregates and WITH as a pipeline), beside variable-length pieces
and OPTIONAL MATCH too, and in every storage state:
comma-separated patterns of one clause still bind distinct edges, separate
clauses may bind the same edge, every row of the product counts against the
row caps, and a part with no rows leaves none. Each answer is compared with a
brute-force evaluation over the same graph. Requests from dicts keep their
refusal of such patterns."""
import itertools
from collections import Counter

import pytest

import velstrand
from conftest import open_in_state

# key -> (label, v)
NODES = {
    "a": ("A", 1), "b": ("B", 2), "c": ("C", 3), "d": ("D", 4),
    "b2": ("B", 5), "c2": ("C", 6), "a2": ("A", 7), "e": ("E", 8),
}
# (from, to, type); c -> d twice, so that products carry duplicates.
EDGES = [("a", "b", "T"), ("c", "d", "T"), ("a", "b2", "U"), ("c", "d", "T"), ("c2", "a2", "U"),
         ("a2", "a", "T")]


def statements():
    # The issue's graph first (flushed apart from the rest in the mixed state).
    out = ["CREATE (:A {elementKey: 'a', v: 1})-[:T]->(:B {elementKey: 'b', v: 2})",
           "CREATE (:C {elementKey: 'c', v: 3})-[:T]->(:D {elementKey: 'd', v: 4})"]
    for key in ("b2", "c2", "a2", "e"):
        label, v = NODES[key]
        out.append(f"CREATE (:{label} {{elementKey: '{key}', v: {v}}})")
    for f, t, typ in EDGES[2:]:
        out.append(f"MATCH (x:{NODES[f][0]} {{elementKey: '{f}'}}) MATCH (y:{NODES[t][0]} {{elementKey: '{t}'}}) "
                   f"CREATE (x)-[:{typ}]->(y)")
    return out


def edge_matches(pattern):
    """(from key, to key, edge indexes) of each way to match one pattern: a
    fixed edge (of the type, when one is named) or a trail of one or two
    edges for "*1..2"."""
    _, typ, _ = pattern
    for i, (src, dst, et) in enumerate(EDGES):
        if typ == "*1..2":
            yield src, dst, (i,)
            for j, (src2, dst2, _) in enumerate(EDGES):
                if j != i and src2 == dst:
                    yield src, dst2, (i, j)
        elif typ in (None, et):
            yield src, dst, (i,)


def clause_bindings(row, clause, labels):
    for combo in itertools.product(*(list(edge_matches(p)) for p in clause)):
        used = [e for _, _, edges in combo for e in edges]
        if len(used) != len(set(used)):
            continue
        r = dict(row)
        ok = True
        for (f, _, t), (src, dst, _) in zip(clause, combo):
            for var, key in ((f, src), (t, dst)):
                ok = ok and r.setdefault(var, key) == key and NODES[key][0] == labels.get(var, NODES[key][0])
        if ok:
            yield r


def bindings(clauses, labels):
    """Every binding of the clauses, each clause a list of (from, type or None
    or "*1..2", to) patterns whose edges differ within the clause, or
    ("optional", patterns), which keeps a row it cannot extend with its new
    variables null; node variables named in `labels` carry that label."""
    rows = [{}]
    for clause in clauses:
        optional = clause[0] == "optional"
        patterns = clause[1] if optional else clause
        grown = []
        for row in rows:
            found = list(clause_bindings(row, patterns, labels))
            if optional and not found:
                found = [dict(row, **{var: None for f, _, t in patterns for var in (f, t) if var not in row})]
            grown += found
        rows = grown
    return rows


def v(key):
    return NODES[key][1]


# (statement, clauses, labels, filter over a binding or None, row of a binding,
# "bag" | "set" | "ordered" | "count", options). The bag keeps duplicates;
# "set" is for DISTINCT; "ordered" rows are put in the statement's order by
# `order` and cut by `limit`; "count" is the number of bindings.
CASES = [
    # The issue's four forms, comma-separated and as two clauses.
    ("MATCH (a:A)-->(b), (c:C)-->(d) RETURN elementKey(a) AS a, elementKey(d) AS d",
     [[("a", None, "b"), ("c", None, "d")]], {"a": "A", "c": "C"}, None, lambda r: [r["a"], r["d"]], "bag", {}),
    ("MATCH (a:A)-->(b) MATCH (c:C)-->(d) RETURN elementKey(a) AS a, elementKey(d) AS d",
     [[("a", None, "b")], [("c", None, "d")]], {"a": "A", "c": "C"}, None, lambda r: [r["a"], r["d"]], "bag", {}),
    ("MATCH (a:A)-->(b), (c:C)-->(d) RETURN DISTINCT elementKey(a) AS a, elementKey(d) AS d",
     [[("a", None, "b"), ("c", None, "d")]], {"a": "A", "c": "C"}, None, lambda r: [r["a"], r["d"]], "set", {}),
    ("MATCH (a:A)-->(b) MATCH (c:C)-->(d) RETURN DISTINCT elementKey(a) AS a, elementKey(d) AS d",
     [[("a", None, "b")], [("c", None, "d")]], {"a": "A", "c": "C"}, None, lambda r: [r["a"], r["d"]], "set", {}),
    # Three parts, typed edges, a filter across parts.
    ("MATCH (a:A)-[:T]->(b), (c:C)-->(d), (x:A)-[:U]->(y) "
     "RETURN elementKey(b) AS b, elementKey(d) AS d, elementKey(y) AS y",
     [[("a", "T", "b"), ("c", None, "d"), ("x", "U", "y")]], {"a": "A", "c": "C", "x": "A"}, None,
     lambda r: [r["b"], r["d"], r["y"]], "bag", {}),
    ("MATCH (a:A)-->(b), (c:C)-->(d) WHERE a.v + 2 < c.v RETURN elementKey(a) AS a, elementKey(c) AS c",
     [[("a", None, "b"), ("c", None, "d")]], {"a": "A", "c": "C"}, lambda r: v(r["a"]) + 2 < v(r["c"]),
     lambda r: [r["a"], r["c"]], "bag", {}),
    # A part with no rows leaves the product empty.
    ("MATCH (a:A)-->(b), (e:E)-->(f) RETURN elementKey(a) AS a", [[("a", None, "b"), ("e", None, "f")]],
     {"a": "A", "e": "E"}, None, lambda r: [r["a"]], "bag", {}),
    ("MATCH (a:A)-->(b) MATCH (e:E)-->(f) RETURN DISTINCT elementKey(a) AS a",
     [[("a", None, "b")], [("e", None, "f")]], {"a": "A", "e": "E"}, None, lambda r: [r["a"]], "set", {}),
    # One clause binds two edges apart (the one A -[:T]-> edge that both
    # patterns could take is dropped); two clauses may bind it twice.
    ("MATCH (x:A)-[r:T]->(y), (z:A)-[s:T]->(w) RETURN elementKey(x) AS x, elementKey(z) AS z",
     [[("x", "T", "y"), ("z", "T", "w")]], {"x": "A", "z": "A"}, None, lambda r: [r["x"], r["z"]], "bag", {}),
    ("MATCH (x:A)-[r:T]->(y) MATCH (z:A)-[s:T]->(w) RETURN elementKey(x) AS x, elementKey(z) AS z",
     [[("x", "T", "y")], [("z", "T", "w")]], {"x": "A", "z": "A"}, None, lambda r: [r["x"], r["z"]], "bag", {}),
    ("MATCH (x)-->(y), (z)-->(w) RETURN elementKey(x) AS x, elementKey(y) AS y, elementKey(z) AS z, "
     "elementKey(w) AS w", [[("x", None, "y"), ("z", None, "w")]], {}, None,
     lambda r: [r["x"], r["y"], r["z"], r["w"]], "bag", {"allow_full_scan": True}),
    # Aggregates, ORDER BY and LIMIT over a product.
    ("MATCH (a:A)-->(b), (c:C)-->(d) RETURN count(*) AS n", [[("a", None, "b"), ("c", None, "d")]],
     {"a": "A", "c": "C"}, None, None, "count", {}),
    ("MATCH (a:A)-->(b), (c:C)-->(d) RETURN elementKey(b) AS b, elementKey(c) AS c ORDER BY b DESC, c LIMIT 3",
     [[("a", None, "b"), ("c", None, "d")]], {"a": "A", "c": "C"}, None, lambda r: [r["b"], r["c"]], "ordered",
     {"limit": 3, "order": lambda rows: sorted(sorted(rows, key=lambda r: r[1]), key=lambda r: r[0], reverse=True)}),
    ("MATCH (a:A)-->(b) MATCH (c:C)-->(d) WITH b, c ORDER BY b.v, c.v LIMIT 2 RETURN b.v AS b, c.v AS c",
     [[("a", None, "b")], [("c", None, "d")]], {"a": "A", "c": "C"}, None, lambda r: [v(r["b"]), v(r["c"])],
     "ordered", {"limit": 2, "order": sorted}),
    # Beside a variable-length piece or an OPTIONAL MATCH, on both routes.
    ("MATCH (a:A)-[*1..2]->(b), (c:C)-->(d), (e:A)-->(f) "
     "RETURN elementKey(b) AS b, elementKey(d) AS d, elementKey(f) AS f",
     [[("a", "*1..2", "b"), ("c", None, "d"), ("e", None, "f")]], {"a": "A", "c": "C", "e": "A"}, None,
     lambda r: [r["b"], r["d"], r["f"]], "bag", {}),
    ("MATCH (a:A)-[*1..2]->(b), (c:C)-->(d), (e:A)-->(f) RETURN count(*) AS n",
     [[("a", "*1..2", "b"), ("c", None, "d"), ("e", None, "f")]], {"a": "A", "c": "C", "e": "A"}, None, None,
     "count", {}),
    ("MATCH (a:A)-->(b), (c:C)-->(d) OPTIONAL MATCH (d)-->(e) RETURN elementKey(b) AS b, elementKey(e) AS e",
     [[("a", None, "b"), ("c", None, "d")], ("optional", [("d", None, "e")])], {"a": "A", "c": "C"}, None,
     lambda r: [r["b"], r["e"]], "bag", {}),
    ("MATCH (a:A)-->(b) MATCH (c:C)-->(d) OPTIONAL MATCH (d)-->(e) RETURN DISTINCT elementKey(a) AS a, "
     "elementKey(e) AS e", [[("a", None, "b")], [("c", None, "d")], ("optional", [("d", None, "e")])],
     {"a": "A", "c": "C"}, None, lambda r: [r["a"], r["e"]], "set", {}),
    # Rows bound before the clause: the product is per incoming row.
    ("MATCH (a:A) WITH a MATCH (a)-->(b), (c:C)-->(d) RETURN elementKey(b) AS b, elementKey(d) AS d",
     [[("a", None, "b"), ("c", None, "d")]], {"a": "A", "c": "C"}, None, lambda r: [r["b"], r["d"]], "bag", {}),
]


def expected(clauses, labels, keep, row, mode, extra):
    found = [r for r in bindings(clauses, labels) if keep is None or keep(r)]
    if mode == "count":
        return [[len(found)]]
    rows = [row(r) for r in found]
    if mode == "set":
        return sorted(map(list, {tuple(r) for r in rows}), key=repr)
    if mode == "ordered":
        return extra["order"](rows)[:extra["limit"]]
    return sorted(rows, key=repr)


@pytest.fixture
def db(tmp_path, storage_state):
    handle = open_in_state(tmp_path / "db", storage_state, statements())
    yield handle
    handle.close()


def test_disconnected_patterns_answer_as_their_product(db):
    failures = []
    for statement, clauses, labels, keep, row, mode, extra in CASES:
        options = {k: val for k, val in extra.items() if k not in ("limit", "order")}
        want = expected(clauses, labels, keep, row, mode, extra)
        try:
            got = db.execute_gql(statement, compact_rows=True, **options)["rows"]
        except velstrand.VelstrandError as e:
            failures.append(f"{statement}: raised {e}")
            continue
        if mode not in ("ordered", "count"):
            got = sorted(got, key=repr)
        if got != want:
            failures.append(f"{statement}: returned {got}, expected {want}")
    assert not failures, "\n".join(failures)


def test_a_product_counts_every_row_against_the_cap(db):
    # Each form passes a cap of the product's size and fails one row below
    # it, as the two-clause DISTINCT form always did.
    size = len(bindings([[("a", None, "b"), ("c", None, "d")]], {"a": "A", "c": "C"}))
    for statement in ("MATCH (a:A)-->(b), (c:C)-->(d) RETURN elementKey(b) AS b, elementKey(c) AS c",
                      "MATCH (a:A)-->(b) MATCH (c:C)-->(d) RETURN elementKey(b) AS b, elementKey(c) AS c",
                      "MATCH (a:A)-->(b), (c:C)-->(d) RETURN DISTINCT elementKey(b) AS b, elementKey(c) AS c",
                      "MATCH (a:A)-->(b) MATCH (c:C)-->(d) RETURN DISTINCT elementKey(b) AS b, elementKey(c) AS c",
                      "MATCH (a:A)-->(b), (c:C)-->(d) RETURN count(*) AS n"):
        db.execute_gql(statement, compact_rows=True, max_intermediate_bindings=size)
        with pytest.raises(velstrand.VelstrandError, match="max_intermediate_bindings"):
            db.execute_gql(statement, compact_rows=True, max_intermediate_bindings=size - 1)


def test_requests_keep_refusing_unconnected_patterns(db):
    nodes = [{"alias": "a", "label_filter": {"labels": ["A"]}}, {"alias": "b"},
             {"alias": "c", "label_filter": {"labels": ["C"]}}, {"alias": "d"}]
    pieces = [{"kind": "edge", "from": "a", "to": "b"}, {"kind": "edge", "from": "c", "to": "d"}]
    refusal = "graph row required fixed patterns must be connected"
    # The same patterns read through GQL first leave nothing a request reuses.
    db.execute_gql("MATCH (a:A)-->(b), (c:C)-->(d) RETURN DISTINCT a", compact_rows=True)
    db.execute_gql("MATCH (a:A)-->(b), (c:C)-->(d) RETURN a", compact_rows=True)
    with pytest.raises(velstrand.VelstrandError, match=refusal):
        db.query_graph_rows({"nodes": nodes, "pieces": pieces})
    ret = {"kind": "return", "items": [{"expr": {"binding": "a"}, "as": "a"}]}
    for stages in ([{"kind": "match", "nodes": nodes, "pieces": pieces}, ret],
                   [{"kind": "match", "nodes": nodes, "pieces": pieces}, dict(ret, distinct=True)]):
        with pytest.raises(velstrand.VelstrandError, match=refusal):
            db.query_graph_pipeline({"stages": stages})
