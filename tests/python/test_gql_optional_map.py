"""The entries of an OPTIONAL MATCH clause's node and relationship maps that
do not become native filters (a non-text key, a null or computed value, a
node weight, an inexact relationship weight) are checks of the optional
group, like its WHERE: a row without a match keeps its nulls. The graph-row
route (MATCH ... RETURN) and the pipeline route (the same through WITH)
answer alike, and like a brute force over the same graph, in every storage
state."""
import pytest

from conftest import STORAGE_STATES, open_in_state

# p1's x is rewritten and p5 deleted after the first statement, so that in
# the mixed states a map check reads a version shadowed by the memtable or
# by a tombstone.
NODES = {"p0": {"name": "Ann", "x": 2, "age": 30}, "p1": {"name": "Bob", "x": 2},
         "p2": {"name": "Cy", "x": 3, "age": 40}, "p3": {"name": "Dee", "age": 50},
         "p4": {"name": "Eve", "x": 2, "age": 20}, "p5": {"name": "Fay", "x": 2, "age": 60}}
K = [("p0", "p1", {"w": 2}), ("p0", "p2", {"w": 1}), ("p1", "p2", {"w": 2}), ("p2", "p3", {}),
     ("p3", "p0", {"w": 2}), ("p0", "p5", {"w": 2}), ("p5", "p2", {})]


def gql_map(props):
    return ", ".join(f"{k}: {v!r}" for k, v in props.items())


def statements():
    nodes = ", ".join(f"(:P {{elementKey: '{k}', {gql_map(p)}}})" for k, p in NODES.items())
    out = [f"CREATE {nodes}"]
    out += [f"MATCH (a:P {{elementKey: '{s}'}}) MATCH (b:P {{elementKey: '{d}'}}) "
            f"CREATE (a)-[:K{f' {{{gql_map(p)}}}' if p else ''}]->(b)" for s, d, p in K]
    out += ["MATCH (n:P {elementKey: 'p1'}) SET n.x = 5", "MATCH (n:P {elementKey: 'p5'}) DETACH DELETE n"]
    return out


def live():
    nodes = {k: dict(p) for k, p in NODES.items() if k != "p5"}
    nodes["p1"]["x"] = 5
    return nodes, [(s, d, p) for s, d, p in K if s in nodes and d in nodes]


def brute(required, *optionals):
    """Rows of names: `required(node)` picks the first clause's nodes; each
    optional extends a row by the list of keys it binds (edge tests get
    (src, dst, props)), or by None when it binds nothing."""
    nodes, edges = live()
    rows = [[k] for k in nodes if required(nodes[k])]
    for extend in optionals:
        grown = []
        for row in rows:
            found = extend(nodes, edges, row)
            grown += [row + [k] for k in found] if found else [row + [None]]
        rows = grown
    return [tuple(None if k is None else nodes[k]["name"] for k in row) for row in rows]


def out_to(test):
    """b with a -[:K]-> b, where test(b's props, the edge's props)."""
    return lambda nodes, edges, row: [d for s, d, p in edges if row[-1] is not None and s == row[-1]
                                      and test(nodes[d], p)]


def into_from(test):
    """c with c -[:K]-> a (a the row's first key), where test(c's props)."""
    return lambda nodes, edges, row: [s for s, d, p in edges if d == row[0] and test(nodes[s])]


def everyone(_):
    return True


def never(*_):
    return False


# (MATCH part, the aliases it binds in order, brute-force rows).
CASES = [
    # A non-text key, a null value: the check never holds, every a keeps a null b.
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P {elementKey: 7})", "a, b", brute(everyone, out_to(never))),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P {age: null})", "a, b", brute(everyone, out_to(never))),
    # A computed value; a node's weight (1.0 for every node).
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P {x: 1 + 1})", "a, b",
     brute(everyone, out_to(lambda b, r: b.get("x") == 2))),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b {weight: 1})", "a, b", brute(everyone, out_to(lambda b, r: True))),
    # Several entries, a native one among them.
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P {age: 40, x: 4 - 1})", "a, b",
     brute(everyone, out_to(lambda b, r: b.get("age") == 40 and b.get("x") == 3))),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P {name: 'Bob', elementKey: 7})", "a, b",
     brute(everyone, out_to(never))),
    # On the near node: first bound here, or bound before.
    ("MATCH (a:P) OPTIONAL MATCH (c:P {x: 1 + 1})-[:K]->(a)", "a, c",
     brute(everyone, into_from(lambda c: c.get("x") == 2))),
    ("MATCH (a:P) OPTIONAL MATCH (a {x: 1 + 1})-[:K]->(b)", "a, b",
     brute(everyone, lambda nodes, edges, row: [d for s, d, p in edges if s == row[0] and nodes[s].get("x") == 2])),
    # On the relationship: a computed property, a weight no float32 holds.
    ("MATCH (a:P) OPTIONAL MATCH (a)-[r:K {w: 1 + 1}]->(b)", "a, b",
     brute(everyone, out_to(lambda b, r: r.get("w") == 2))),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[r:K {weight: 0.1}]->(b)", "a, b", brute(everyone, out_to(never))),
    # A required clause's own check still filters the rows; a second
    # optional clause extends the first one's nulls with nulls.
    ("MATCH (a:P {x: 1 + 1}) OPTIONAL MATCH (a)-[:K]->(b {age: null})", "a, b",
     brute(lambda a: a.get("x") == 2, out_to(never))),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P {x: $two}) OPTIONAL MATCH (b)-[:K]->(c {age: 10 * 4})", "a, b, c",
     brute(everyone, out_to(lambda b, r: b.get("x") == 2), out_to(lambda c, r: c.get("age") == 40))),
]


@pytest.fixture(scope="module", params=STORAGE_STATES)
def db(request, tmp_path_factory):
    handle = open_in_state(tmp_path_factory.mktemp(request.param) / "db", request.param, statements())
    yield handle
    handle.close()


def by_repr(rows):
    return sorted(map(tuple, rows), key=repr)


@pytest.mark.parametrize("match, aliases, expected", CASES, ids=[c[0] for c in CASES])
def test_optional_map_checks_keep_null_rows(db, match, aliases, expected):
    items = ", ".join(f"{a}.name" for a in aliases.split(", "))
    answers = {}
    for target, tail in (("graph_row_query", f"RETURN {items}"),
                         ("graph_pipeline_query", f"WITH {aliases} RETURN {items}")):
        statement = f"{match} {tail}"
        assert db.explain_gql(statement, {"two": 2})["read"]["target"] == target
        answers[target] = by_repr(db.execute_gql(statement, {"two": 2}, compact_rows=True)["rows"])
    assert answers == {"graph_row_query": by_repr(expected), "graph_pipeline_query": by_repr(expected)}
