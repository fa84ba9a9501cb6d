"""Reads whose edges have no label, filter or ids of their own start from
the nodes of an anchored end: a one-hop path (written with a path variable
or as *1..1, in GQL and as a query_graph_rows piece) and the second pattern
of one OPTIONAL MATCH clause that shares nothing with the first. Rows equal
a brute-force evaluation over the same graph in every storage state; what
has no anchor at all still asks for allow_full_scan."""
import re

import pytest

import velstrand
from conftest import STORAGE_STATES, open_in_state

# key: (label, v). 'e' and the X edge are written first and deleted last,
# so in the mixed and reopened states the deletes are tombstones over a
# segment's versions.
NODES = {"a": ("A", 1), "b": ("B", 2), "c": ("C", 3), "d": ("D", 4), "a2": ("A", 5), "c2": ("C", 6),
         "e": ("E", 9)}
EDGES = [("a", "e", "T"), ("a", "b", "T"), ("a2", "b", "X"), ("c", "d", "T"), ("a", "d", "U"), ("a", "a", "V"),
         ("c", "a", "W"), ("a2", "b", "T"), ("b", "a2", "U"), ("d", "c", "U"), ("c2", "c2", "V")]
DELETED_EDGES = {("a2", "b", "X")}
DELETED_NODES = {"e"}


def node(key):
    label, v = NODES[key]
    return f"(:{label} {{elementKey: '{key}', v: {v}}})"


def match_two(f, t):
    return f"MATCH (f:{NODES[f][0]} {{elementKey: '{f}'}}) MATCH (t:{NODES[t][0]} {{elementKey: '{t}'}})"


STATEMENTS = [
    # The report's first write, within the first three edges.
    f"CREATE {node('e')}<-[:T]-{node('a')}-[:T]->{node('b')}<-[:X]-{node('a2')}",
    f"CREATE {node('c')}-[:T]->{node('d')}",
    f"CREATE {node('c2')}",
    *(f"{match_two(f, t)} CREATE (f)-[:{label}]->(t)" for f, t, label in EDGES[4:] if f != t),
    *(f"MATCH (n:{NODES[f][0]} {{elementKey: '{f}'}}) CREATE (n)-[:{label}]->(n)"
      for f, t, label in EDGES[4:] if f == t),
    "MATCH (:A {elementKey: 'a2'})-[r:X]->() DELETE r",
    "MATCH (n:E) DETACH DELETE n",
]

LIVE_NODES = {k: v for k, v in NODES.items() if k not in DELETED_NODES}
LIVE_EDGES = [e for e in EDGES if e not in DELETED_EDGES and e[0] in LIVE_NODES and e[1] in LIVE_NODES]


def hops(direction):
    """(near, far, label) of every visible edge read in `direction` from the
    near end: an undirected read sees each edge both ways, a loop once."""
    out = []
    for f, t, label in LIVE_EDGES:
        if direction in ("out", "both"):
            out.append((f, t, label))
        if direction == "in" or (direction == "both" and f != t):
            out.append((t, f, label))
    return out


def label_of(key):
    return LIVE_NODES[key][0]


ARROWS = {"out": ("-", "->"), "in": ("<-", "-"), "both": ("-", "-")}


def one_hop_cases():
    """(statement, rows) of one-hop paths from an anchored end."""
    cases = []
    for direction, (left, right) in ARROWS.items():
        rows = [[far, label, 1] for near, far, label in hops(direction) if near == "a"]
        cases.append((f"MATCH p = (a:A {{elementKey: 'a'}}){left}[r]{right}(b) "
                      "RETURN elementKey(b) AS b, type(r) AS t, length(p) AS l", rows))
        rows = [[near, far] for near, far, _ in hops(direction) if label_of(near) == "A"]
        cases.append((f"MATCH (a:A){left}[*1..1]{right}(b) RETURN elementKey(a) AS a, elementKey(b) AS b", rows))
    # Anchored at the far end only; a loop at an anchored node.
    cases.append(("MATCH p = (a)-[r]->(b:B) RETURN elementKey(a) AS a, type(r) AS t",
                  [[f, label] for f, t, label in hops("out") if label_of(t) == "B"]))
    cases.append(("MATCH p = (a:A)-[r]->(a) RETURN elementKey(a) AS a, type(r) AS t",
                  [[f, label] for f, t, label in hops("out") if f == t and label_of(f) == "A"]))
    # The path of a pipeline's Match stage, and an optional group's.
    cases.append(("MATCH p = (a:A {elementKey: 'a'})-[r]->(b) WITH b, r, p "
                  "RETURN elementKey(b) AS b, type(r) AS t, length(p) AS l",
                  [[t, label, 1] for f, t, label in hops("out") if f == "a"]))
    cases.append(("MATCH (x:C {elementKey: 'c2'}) OPTIONAL MATCH p = (a:A)-[r]->(b) "
                  "RETURN elementKey(a) AS a, elementKey(b) AS b, type(r) AS t",
                  [[f, t, label] for f, t, label in hops("out") if label_of(f) == "A"]))
    return cases


def test_a_labelled_hop_reads_the_anchors_edges_not_its_labels(db):
    # Three visible T edges; the anchor has one. Read from the anchor, the
    # hop stays within a frontier of two.
    for statement in ["MATCH p = (a:A {elementKey: 'a'})-[r:T]->(b) RETURN elementKey(b) AS b, length(p) AS l",
                      "MATCH (a:A {elementKey: 'a'})-[:T*1..1]->(b) RETURN elementKey(b) AS b, 1 AS l"]:
        assert rows(db, statement, max_frontier=2) == [[t, 1] for f, t, label in hops("out")
                                                       if f == "a" and label == "T"]


def optional_rows(first, second):
    """The rows of MATCH (a:A) OPTIONAL MATCH <first>, <second> as one
    clause: both patterns match, with two different edges, or the clause
    binds nothing. `first` and `second` give (near, far, edge) matches."""
    out = []
    for a in sorted(k for k in LIVE_NODES if label_of(k) == "A"):
        matches = [[a, b, c, d] for b, e1 in first(a) for c, d, e2 in second() if e1 != e2]
        out.extend(matches or [[a, None, None, None]])
    return out


def out_of(a):
    return [(t, (f, t, label)) for f, t, label in LIVE_EDGES if f == a]


def from_label(near_label, far_label=None):
    return lambda: [(f, t, (f, t, label)) for f, t, label in LIVE_EDGES
                    if (near_label is None or label_of(f) == near_label)
                    and (far_label is None or label_of(t) == far_label)]


OPTIONAL_RETURN = "RETURN elementKey(a) AS a, elementKey(b) AS b, elementKey(c) AS c, elementKey(d) AS d"


def optional_cases():
    """(statement, rows) of one OPTIONAL MATCH with a second pattern that
    shares no alias with the first."""
    cases = [
        ("(a)-->(b), (c:C)-->(d)", optional_rows(out_of, from_label("C"))),
        # Anchored at the far end; a second pattern that can take the
        # first one's edge; one that matches nothing.
        ("(a)-->(b), (c)-->(d:D)", optional_rows(out_of, from_label(None, "D"))),
        ("(a)-->(b), (c:A)-->(d)", optional_rows(out_of, from_label("A"))),
        ("(a)-->(b), (c:B)-->(d:D)", optional_rows(out_of, from_label("B", "D"))),
    ]
    out = [(f"MATCH (a:A) OPTIONAL MATCH {m} {OPTIONAL_RETURN}", rows) for m, rows in cases]
    out += [(f"MATCH (a:A) OPTIONAL MATCH {m} WITH a, b, c, d {OPTIONAL_RETURN}", rows) for m, rows in cases]
    return out


@pytest.fixture(scope="module", params=STORAGE_STATES)
def db(request, tmp_path_factory):
    handle = open_in_state(tmp_path_factory.mktemp(request.param) / "db", request.param, STATEMENTS)
    yield handle
    handle.close()


def rows(db, statement, **kw):
    return sorted(db.execute_gql(statement, compact_rows=True, **kw)["rows"], key=repr)


def test_the_model_is_the_stored_graph(db):
    got = rows(db, "MATCH (x)-[r]->(y) RETURN elementKey(x) AS x, elementKey(y) AS y, type(r) AS t",
               allow_full_scan=True)
    assert got == sorted([list(e) for e in LIVE_EDGES], key=repr)


@pytest.mark.parametrize("statement, want", one_hop_cases())
def test_one_hop_paths_start_from_the_anchored_end(db, statement, want):
    assert rows(db, statement) == sorted(want, key=repr)


@pytest.mark.parametrize("statement, want", optional_cases())
def test_a_second_optional_pattern_starts_from_its_anchored_end(db, statement, want):
    assert rows(db, statement) == sorted(want, key=repr)


REPORTED = ["CREATE (:A {elementKey: 'a', v: 1})-[:T]->(:B {elementKey: 'b', v: 2})",
            "CREATE (:C {elementKey: 'c', v: 3})-[:T]->(:D {elementKey: 'd', v: 4})"]


def test_the_reported_reads(tmp_path, storage_state):
    # On the two-edge graph, one OPTIONAL MATCH with two patterns answers as
    # two OPTIONAL MATCH clauses do.
    small = open_in_state(tmp_path / "db", storage_state, REPORTED)
    try:
        assert rows(small, "MATCH p = (a:A {elementKey: 'a'})-[r]->(b) RETURN length(p) AS l") == [[1]]
        assert rows(small, "MATCH (a:A)-[*1..1]->(b) RETURN b.v AS v") == [[2]]
        one = rows(small, "MATCH (a:A) OPTIONAL MATCH (a)-->(b), (c:C)-->(d) RETURN elementKey(d) AS d")
        two = rows(small, "MATCH (a:A) OPTIONAL MATCH (a)-->(b) OPTIONAL MATCH (c:C)-->(d) RETURN elementKey(d) AS d")
        assert one == two == [["d"]]
    finally:
        small.close()


def graph_row_request(db, nodes, direction):
    return {"nodes": nodes + [{"alias": "b"}],
            "pieces": [{"kind": "variable_length", "from": "a", "to": "b", "min_hops": 1, "max_hops": 1,
                        "direction": direction, "edge_alias": "r", "path_alias": "p"}],
            "return": [{"expr": {"binding": x}} for x in ("a", "b", "r", "p")]}


DIRECTIONS = {"outgoing": "out", "incoming": "in", "both": "both"}


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_a_one_hop_piece_from_a_keyed_node(db, direction):
    keyed = [{"alias": "a", "label_filter": {"labels": ["A"]}, "keys": ["a"]}]
    got = []
    for r in db.query_graph_rows(graph_row_request(db, keyed, direction))["rows"]:
        edge = db.get_edge(r["r"])
        assert r["p"] == {"node_ids": [r["a"], r["b"]], "edge_ids": [r["r"]]}
        got.append((db.get_node(r["a"]).key, db.get_node(r["b"]).key, edge.label))
    want = [("a", far, label) for near, far, label in hops(DIRECTIONS[direction]) if near == "a"]
    assert sorted(got) == sorted(want)


UNANCHORED = "graph row variable-length pattern requires an anchor or allow_full_scan=true"


def test_what_has_no_anchor_still_asks_for_a_full_scan(db):
    for statement, message in [
        ("MATCH p = (a)-[r]->(b) RETURN length(p) AS l", UNANCHORED),
        ("MATCH (a)-[*1..1]->(b) RETURN elementKey(b) AS b", UNANCHORED),
        ("MATCH (a:A) OPTIONAL MATCH (a)-->(b), (c)-->(d) RETURN elementKey(d) AS d",
         "graph row required edge pattern requires an anchor or allow_full_scan=true"),
    ]:
        with pytest.raises(velstrand.VelstrandError, match="FullScanNotAllowed") as caught:
            db.execute_gql(statement)
        assert message in str(caught.value)
        assert rows(db, statement, allow_full_scan=True)
    with pytest.raises(velstrand.VelstrandError, match=re.escape(UNANCHORED)):
        db.query_graph_rows(graph_row_request(db, [{"alias": "a"}], "outgoing"))


def test_explain_names_the_hop_and_its_anchor(db):
    statement = "MATCH p = (a:A {elementKey: 'a'})-[r]->(b) RETURN length(p) AS l"
    explained = db.explain_gql(statement)["read"]["projection"]
    assert any("VariableLengthPath: piece_index=0; path=p; from=a; to=b; min_hops=1; max_hops=1" in line
               for line in explained)
    run = db.execute_gql(statement, include_plan=True)["plan"]["read"]["projection"]
    (read,) = [line for line in run if "GraphRowSourceRead:" in line]
    assert "edge=alias:r; choice=EndpointAdjacency" in read
    assert any("one_hop_fixed_equivalent=true; output_rows=3" in line for line in run)
