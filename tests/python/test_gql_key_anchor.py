"""The two ways of writing a key anchor, `(a:L {elementKey: k})` and
`(a:L) WHERE elementKey(a) = k`, plan alike (the same key lookup, so the
same explain) and answer alike: equal to each other and to a brute-force
answer over the same graph in every storage state."""
import pytest
from velstrand import VelstrandError

from conftest import open_in_state

# Person pk: (name, age); p5 is deleted and p3's age rewritten after the
# first statement, so that in the mixed states a key names a flushed
# version shadowed by the memtable or by a tombstone.
PEOPLE = {"p0": ("Ann", 50), "p1": ("Bob", 30), "p2": ("Cy", 45), "p3": ("Dee", 20), "p4": ("Eve", 60),
          "p5": ("Fay", 70)}
KNOWS = [("p0", "p1"), ("p0", "p2"), ("p0", "p5"), ("p1", "p2"), ("p1", "p3"), ("p2", "p0"), ("p2", "p4"),
         ("p3", "p4"), ("p5", "p0")]


def statements():
    nodes = ", ".join(f"(:Person {{elementKey: '{k}', name: '{n}', age: {a}}})" for k, (n, a) in PEOPLE.items())
    # A node of another label under a Person's key: a key lookup stays
    # within its label.
    out = [f"CREATE {nodes}, (:City {{elementKey: 'p1', name: 'Oslo'}})"]
    out += [f"MATCH (a:Person {{elementKey: '{s}'}}) MATCH (b:Person {{elementKey: '{d}'}}) CREATE (a)-[:KNOWS]->(b)"
            for s, d in KNOWS]
    out += ["MATCH (n:Person {elementKey: 'p3'}) SET n.age = 41", "MATCH (n:Person {elementKey: 'p5'}) DETACH DELETE n"]
    return out


def live():
    people = {k: (n, 41 if k == "p3" else a) for k, (n, a) in PEOPLE.items() if k != "p5"}
    return people, [(s, d) for s, d in KNOWS if s in people and d in people]


def out_of(k):
    people, knows = live()
    return [d for s, d in knows if s == k]


def into(k):
    people, knows = live()
    return [s for s, d in knows if d == k]


def name(k):
    return live()[0][k][0]


def age(k):
    return live()[0][k][1]


def one_hop(k):
    return [[name(b)] for b in out_of(k) if age(b) > 40]


def two_hops_ordered(k):
    return sorted([name(c)] for b in out_of(k) for c in out_of(b))[:3]


def union_of_both_ways(k):
    return [[n] for n in sorted({name(b) for b in out_of(k) + into(k)})]


def optional_to(k):
    return [[name(a), name(k) if k in out_of(a) else None] for a in live()[0]]


# (map form, WHERE form, params, brute-force rows, whether the rows are
# ordered). Each form's text is written so that everything but the anchor
# lowers the same.
CASES = [
    ("MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person) WHERE b.age > 40 RETURN b.name",
     "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE elementKey(a) = $k AND b.age > 40 RETURN b.name",
     {"k": "p0"}, one_hop("p0"), False),
    ("MATCH (a:Person {elementKey: 'p1'})-[:KNOWS]->(b:Person) WHERE b.age > 40 RETURN b.name",
     "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE elementKey(a) = 'p1' AND b.age > 40 RETURN b.name",
     {}, one_hop("p1"), False),
    # The anchor on the far node, in a map with another entry.
    ("MATCH (a:Person)-[:KNOWS]->(b:Person {name: 'Eve', elementKey: 'p4'}) RETURN a.name",
     "MATCH (a:Person)-[:KNOWS]->(b:Person {name: 'Eve'}) WHERE elementKey(b) = 'p4' RETURN a.name",
     {}, [[name(a)] for a in into("p4")], False),
    ("MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN c.name "
     "ORDER BY c.name LIMIT 3",
     "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE elementKey(a) = $k RETURN c.name "
     "ORDER BY c.name LIMIT 3",
     {"k": "p0"}, two_hops_ordered("p0"), True),
    ("MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b) RETURN b.name AS n "
     "UNION MATCH (a:Person {elementKey: $k})<-[:KNOWS]-(b) RETURN b.name AS n",
     "MATCH (a:Person)-[:KNOWS]->(b) WHERE elementKey(a) = $k RETURN b.name AS n "
     "UNION MATCH (a:Person)<-[:KNOWS]-(b) WHERE elementKey(a) = $k RETURN b.name AS n",
     {"k": "p2"}, union_of_both_ways("p2"), False),
    # OPTIONAL MATCH through a pipeline (WITH), where both forms push the
    # key into the optional stage.
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person {elementKey: 'p2'}) WITH a, b RETURN a.name, b.name",
     "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WHERE elementKey(b) = 'p2' WITH a, b "
     "RETURN a.name, b.name",
     {}, optional_to("p2"), False),
    ("MATCH (a:Person {elementKey: $k}) WITH a MATCH (a)-[:KNOWS]->(b) RETURN b.name",
     "MATCH (a:Person) WHERE elementKey(a) = $k WITH a MATCH (a)-[:KNOWS]->(b) RETURN b.name",
     {"k": "p1"}, [[name(b)] for b in out_of("p1")], False),
    # Keys that name nothing: none at all, a deleted node, another label's.
    ("MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b) RETURN b.name",
     "MATCH (a:Person)-[:KNOWS]->(b) WHERE elementKey(a) = $k RETURN b.name",
     {"k": "nobody"}, [], False),
    ("MATCH (a:Person {elementKey: 'p5'}) RETURN a.name",
     "MATCH (a:Person) WHERE elementKey(a) = 'p5' RETURN a.name", {}, [], False),
    ("MATCH (a:City {elementKey: 'p1'}) RETURN a.name",
     "MATCH (a:City) WHERE elementKey(a) = 'p1' RETURN a.name", {}, [["Oslo"]], False),
    # A key no node can have stays a row test in both forms.
    ("MATCH (a:Person {elementKey: 7}) RETURN a.name",
     "MATCH (a:Person) WHERE elementKey(a) = 7 RETURN a.name", {}, [], False),
]

IDS = ["one hop param", "one hop literal", "far node", "two hops ordered", "union", "optional", "with",
       "missing", "deleted", "other label", "not a text"]

# A graph-row OPTIONAL MATCH keeps its WHERE for the optional group's rows,
# so there the map form's key lookup plans apart from the WHERE form: only
# the answers are the same.
ANSWERS_ONLY = [
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person {elementKey: 'p2'}) RETURN a.name, b.name",
     "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WHERE elementKey(b) = 'p2' RETURN a.name, b.name",
     {}, optional_to("p2"), False),
    ("MATCH (a:Person {elementKey: $k}) OPTIONAL MATCH (b:Person {elementKey: $j}) RETURN a.name, b.name",
     "MATCH (a:Person) WHERE elementKey(a) = $k OPTIONAL MATCH (b:Person) WHERE elementKey(b) = $j "
     "RETURN a.name, b.name",
     {"k": "p0", "j": "p5"}, [["Ann", None]], False),
]


def rows_of(db, text, params):
    return [list(r) for r in db.execute_gql(text, params=params, compact_rows=True)["rows"]]


@pytest.mark.parametrize("map_form,where_form,params,want,ordered", CASES + ANSWERS_ONLY,
                         ids=IDS + ["optional group", "optional anchor deleted"])
def test_both_forms_answer_as_brute_force(tmp_path, storage_state, map_form, where_form, params, want, ordered):
    db = open_in_state(tmp_path / "db", storage_state, statements())
    try:
        for text in (map_form, where_form):
            got = rows_of(db, text, params)
            assert (got if ordered else sorted(got, key=repr)) == (want if ordered else sorted(want, key=repr)), text
    finally:
        db.close()


@pytest.mark.parametrize("map_form,where_form,params,want,ordered", CASES, ids=IDS)
def test_both_forms_explain_alike(tmp_path, map_form, where_form, params, want, ordered):
    db = open_in_state(tmp_path / "db", "segment", statements())
    try:
        assert db.explain_gql(map_form, params=params) == db.explain_gql(where_form, params=params)
    finally:
        db.close()


# The statements of CASES that take their key as $k, with their brute force.
BY_PARAM = [(CASES[0], one_hop), (CASES[3], two_hops_ordered), (CASES[4], union_of_both_ways)]


def test_one_text_over_many_keys_answers_for_each(tmp_path, storage_state):
    # A text sent again with another key reuses what the first call
    # compiled (the key is no part of it): each call must still answer for
    # its own key, a missing and a deleted one included.
    db = open_in_state(tmp_path / "db", storage_state, statements())
    try:
        for _ in range(2):
            for k in [*PEOPLE, "nobody"]:
                for (map_form, where_form, _p, _w, ordered), brute in BY_PARAM:
                    want = brute(k)
                    for text in (map_form, where_form):
                        got = rows_of(db, text, {"k": k})
                        assert (got if ordered else sorted(got, key=repr)) == (
                            want if ordered else sorted(want, key=repr)), (text, k)
    finally:
        db.close()


def test_the_map_form_anchors_by_key_lookup(tmp_path):
    # What the equality above stands on: the anchor's candidates are the one
    # id its key names, not a scan of its label, in a read and in a write.
    db = open_in_state(tmp_path / "db", "segment", statements())
    try:
        read = db.explain_gql(CASES[0][0], params={"k": "p0"})["read"]
        assert read["pushed_down"][0] == 'a: elementKey(a) = "p0"'
        chosen = [line for line in read["projection"] if "GraphRowPlanAlternative: chosen" in line]
        assert len(chosen) == 1 and "alias=a;" in chosen[0] and "source=ExplicitIds" in chosen[0], chosen
        write = "MATCH (n:Person {elementKey: $k}) SET n.age = $x"
        assert db.explain_gql(write, params={"k": "p1", "x": 33}) == db.explain_gql(
            "MATCH (n:Person) WHERE elementKey(n) = $k SET n.age = $x", params={"k": "p1", "x": 33})
    finally:
        db.close()


def test_a_key_and_an_id_on_one_node_both_hold(tmp_path, storage_state):
    # The engine takes a node's ids and keys as alternatives; a second
    # identity on an anchored node must still narrow the rows, whichever
    # way and in whichever order the two are written.
    db = open_in_state(tmp_path / "db", storage_state, statements())
    try:
        ids = dict(rows_of(db, "MATCH (n:Person) RETURN elementKey(n), id(n)", {}))
        texts = ["MATCH (a:Person {elementKey: 'p0'}) WHERE id(a) = $i RETURN a.name",
                 "MATCH (a:Person) WHERE elementKey(a) = 'p0' AND id(a) = $i RETURN a.name",
                 "MATCH (a:Person) WHERE id(a) = $i AND elementKey(a) = 'p0' RETURN a.name",
                 "MATCH (b:Person)-[r:KNOWS]->(a:Person {elementKey: 'p0'}) WHERE id(endNode(r)) = $i RETURN a.name",
                 "MATCH (b:Person)-[r:KNOWS]->(a:Person) WHERE id(endNode(r)) = $i AND elementKey(a) = 'p0' "
                 "RETURN a.name"]
        for i, want in ((ids["p1"], []), (ids["p0"], [[name("p0")]] * len(into("p0")))):
            for text in texts:
                assert rows_of(db, text, {"i": i}) == want, (text, i)
    finally:
        db.close()


def test_an_empty_key_in_the_map_is_still_refused(db):
    # It names no node, so it keeps the key filter that refuses it, under a
    # label as without one.
    db.execute_gql("CREATE (:Person {elementKey: 'p0'})")
    for text in ("MATCH (a:Person {elementKey: $k}) RETURN a", "MATCH (a {elementKey: $k}) RETURN a"):
        with pytest.raises(VelstrandError, match="^invalid operation: node key equals filters require a non-empty key$"):
            db.execute_gql(text, params={"k": ""})
