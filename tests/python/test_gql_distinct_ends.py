"""A variable-length pattern read only through DISTINCT (count(DISTINCT b),
collect(DISTINCT ...), RETURN DISTINCT) binds each end once, found by a
reachability walk, where the walk's ends are the trails' ends; everywhere
else the trails are enumerated. Each statement's answer is checked against
a brute-force enumeration of the trails in Python, in every storage state,
and its plan against the route it must take."""
import itertools

import pytest

from conftest import open_in_state

# p0 -> p1 -> p3 -> p0 closes a cycle of three; p0 -> p2 -> p3 a second road
# to p3; p1 has a self-loop; p2 -> p5 twice (parallel edges); p3 -> x0 -> p4
# crosses a node that is no Person; p5 -> p6 -> p7 reaches past three hops;
# one LIKES edge p0 -> p6.
NODES = ([f"CREATE (:Person {{elementKey: 'p{i}', age: {20 + i % 3}}})" for i in range(8)]
         + ["CREATE (:Thing {elementKey: 'x0'})"])
KNOWS = [("p0", "p1"), ("p0", "p2"), ("p1", "p3"), ("p2", "p3"), ("p3", "p0"), ("p3", "x0"), ("x0", "p4"),
         ("p4", "p5"), ("p1", "p1"), ("p2", "p5"), ("p2", "p5"), ("p5", "p6"), ("p6", "p7")]
LIKES = [("p0", "p6")]
LABEL = lambda key: "Thing" if key.startswith("x") else "Person"  # noqa: E731
EDGES = [f"MATCH (a:{LABEL(f)} {{elementKey: '{f}'}}) MATCH (b:{LABEL(t)} {{elementKey: '{t}'}}) "
         f"CREATE (a)-[:{label}]->(b)"
         for label, pairs in (("KNOWS", KNOWS), ("LIKES", LIKES)) for f, t in pairs]
STATEMENTS = ["\n".join(NODES[:1])] + NODES[1:] + EDGES
PEOPLE = {f"p{i}": 20 + i % 3 for i in range(8)}


def trails(start, labels, direction, lo, hi):
    """Every trail from `start` of lo..hi edges over edges of `labels`
    ("out", "in" or "both"), as (hops, node keys from the start)."""
    edges = [(f, t, label) for label, pairs in (("KNOWS", KNOWS), ("LIKES", LIKES)) if label in labels
             for f, t in pairs]
    out, stack = [], [([start], [])]
    while stack:
        nodes, used = stack.pop()
        if lo <= len(used):
            out.append(nodes)
        if len(used) == hi:
            continue
        for i, (f, t, _) in enumerate(edges):
            if i in used:
                continue
            for a, b in ((f, t), (t, f)) if direction == "both" else ((f, t),) if direction == "out" else ((t, f),):
                if a == nodes[-1]:
                    stack.append((nodes + [b], used + [i]))
    return out


def ordered_ends(paths, ids, reversed_start=False, person=True):
    """The ends of `paths` in the order the trails come (hops, then node ids
    from the pattern's from end), each once."""
    def oriented(p):
        return p[::-1] if reversed_start else p
    key = lambda p: (len(p), [ids[n] for n in oriented(p)])  # noqa: E731
    ends = [p[-1] for p in sorted(paths, key=key) if not person or p[-1] in PEOPLE]
    return list(dict.fromkeys(ends))


def model(name, ids):
    k1 = lambda lo, hi, d="out", labels=("KNOWS",): trails("p0", labels, d, lo, hi)  # noqa: E731
    person_ends = lambda ps: [p for p in ps if p[-1] in PEOPLE]  # noqa: E731
    return {
        "count": [[len(set(ordered_ends(k1(1, 3), ids)))]],
        "collect": [[ordered_ends(k1(1, 3), ids)]],
        "collect_reversed": [[ordered_ends(k1(1, 3, "in"), ids, reversed_start=True)]],
        "collect_incoming": [[ordered_ends(k1(1, 3, "in"), ids)]],
        "from_zero": [[ordered_ends(k1(0, 2), ids)]],
        "any_label_far": [[ordered_ends(k1(1, 3), ids, person=False)]],
        "two_labels": [[ordered_ends(k1(1, 3, labels=("KNOWS", "LIKES")), ids)]],
        "grouped": [[age, len({e for e in ordered_ends(k1(1, 3), ids) if PEOPLE[e] == age})]
                    for age in sorted({PEOPLE[e] for e in ordered_ends(k1(1, 3), ids)})],
        # Rows come in the order of the match's row keys: the ends' ids.
        "distinct_property": [[len({PEOPLE[e] for e in ordered_ends(k1(1, 3), ids)}),
                               sum({PEOPLE[e] for e in ordered_ends(k1(1, 3), ids)})]],
        "return_distinct": [[e] for e in sorted(ordered_ends(k1(1, 3), ids), key=ids.get)],
        "cycle_back": [[1 if "p0" in ordered_ends(k1(1, 3), ids) else 0]],
        "undirected": [[len(set(ordered_ends(k1(1, 3, "both"), ids)))]],
        "from_two": [[len(set(ordered_ends(k1(2, 3), ids)))]],
        "path_variable": [[len(set(ordered_ends(k1(1, 3), ids)))]],
        "not_distinct": [[len(person_ends(k1(1, 3)))]],
        "two_pieces": [[len({p[-1] for p in k1(1, 3) if p[-1] in PEOPLE and any(f == p[-1] for f, _ in KNOWS)})]],
        "one_hop": [[len(set(ordered_ends(k1(1, 1), ids)))]],
        # The starts' ends overlap: each counts once.
        "many_starts": [[len({e for s in PEOPLE if PEOPLE[s] == 20
                              for e in ordered_ends(trails(s, ("KNOWS",), "out", 1, 3), ids)})]],
        "counts_beside": [[len(set(ordered_ends(k1(1, 3), ids))), len(person_ends(k1(1, 3)))]],
    }[name]


A = "MATCH (a:Person)-[:KNOWS*1..3]->(b:Person) WHERE elementKey(a) = $k "
# (name, statement, whether the walk answers it)
CASES = [
    ("count", A + "RETURN count(DISTINCT b) AS n", True),
    ("collect", A + "RETURN collect(DISTINCT elementKey(b)) AS ks", True),
    ("collect_reversed", "MATCH (b:Person)-[:KNOWS*1..3]->(a:Person) WHERE elementKey(a) = $k "
                         "RETURN collect(DISTINCT elementKey(b)) AS ks", True),
    ("collect_incoming", "MATCH (a:Person)<-[:KNOWS*1..3]-(b:Person) WHERE elementKey(a) = $k "
                         "RETURN collect(DISTINCT elementKey(b)) AS ks", True),
    ("from_zero", "MATCH (a:Person)-[:KNOWS*0..2]->(b:Person) WHERE elementKey(a) = $k "
                  "RETURN collect(DISTINCT elementKey(b)) AS ks", True),
    ("any_label_far", "MATCH (a:Person)-[:KNOWS*1..3]->(b) WHERE elementKey(a) = $k "
                      "RETURN collect(DISTINCT elementKey(b)) AS ks", True),
    ("two_labels", "MATCH (a:Person)-[:KNOWS|LIKES*1..3]->(b:Person) WHERE elementKey(a) = $k "
                   "RETURN collect(DISTINCT elementKey(b)) AS ks", True),
    ("grouped", A + "RETURN b.age AS age, count(DISTINCT b) AS n ORDER BY age", True),
    ("distinct_property", A + "RETURN count(DISTINCT b.age) AS n, sum(DISTINCT b.age) AS s", True),
    ("return_distinct", A + "RETURN DISTINCT elementKey(b) AS k", True),
    ("cycle_back", "MATCH (a:Person)-[:KNOWS*1..3]->(a) WHERE elementKey(a) = $k RETURN count(DISTINCT a) AS n",
     True),
    ("undirected", "MATCH (a:Person)-[:KNOWS*1..3]-(b:Person) WHERE elementKey(a) = $k "
                   "RETURN count(DISTINCT b) AS n", False),
    ("from_two", "MATCH (a:Person)-[:KNOWS*2..3]->(b:Person) WHERE elementKey(a) = $k "
                 "RETURN count(DISTINCT b) AS n", False),
    ("path_variable", "MATCH p = (a:Person)-[:KNOWS*1..3]->(b:Person) WHERE elementKey(a) = $k "
                      "RETURN count(DISTINCT b) AS n", False),
    ("not_distinct", A + "RETURN count(b) AS n", False),
    ("two_pieces", A.replace("(b:Person)", "(b:Person)-[:KNOWS]->(c)") + "RETURN count(DISTINCT b) AS n", False),
    ("one_hop", "MATCH (a:Person)-[:KNOWS*1..1]->(b:Person) WHERE elementKey(a) = $k "
                "RETURN count(DISTINCT b) AS n", False),
    ("many_starts", "MATCH (a:Person {age: 20})-[:KNOWS*1..3]->(b:Person) RETURN count(DISTINCT b) AS n", True),
    ("counts_beside", A + "RETURN count(DISTINCT b) AS n, count(b) AS m", False),
]
WALK = "distinct_ends=reachability_walk"


@pytest.fixture(scope="module")
def dbs(tmp_path_factory):
    out = {}
    for state in ("memtable", "segment", "mixed", "reopened"):
        db = open_in_state(tmp_path_factory.mktemp(state), state, STATEMENTS)
        rows = db.execute_gql("MATCH (n) RETURN elementKey(n) AS k, id(n) AS i", allow_full_scan=True)["rows"]
        out[state] = (db, {r["k"]: r["i"] for r in rows})
    yield out
    for db, _ in out.values():
        db.close()


def plan_lines(db, statement):
    return db.explain_gql(statement, {"k": "p0"})["read"]["native_plan"]


@pytest.mark.parametrize("name,statement,walks", CASES, ids=[c[0] for c in CASES])
def test_distinct_ends_match_trails(dbs, storage_state, name, statement, walks):
    db, ids = dbs[storage_state]
    rows = db.execute_gql(statement, {"k": "p0"}, compact_rows=True)["rows"]
    assert [list(r) for r in rows] == model(name, ids)
    assert any(WALK in line for line in plan_lines(db, statement)) == walks


def test_walk_plan_keeps_trail_plans_unchanged(dbs):
    db, _ = dbs["memtable"]
    walk = [line for line in plan_lines(db, CASES[0][1]) if "VariableLengthPath: piece_index" in line]
    trail = [line for line in plan_lines(db, A + "RETURN count(b) AS n") if "VariableLengthPath: piece_index" in line]
    assert walk == [trail[0].replace("relationship_simple=true; ", f"relationship_simple=true; {WALK}; ")
                    .replace("max_paths_per_start:4096 ", "")]
    assert "max_paths_per_start:4096" in trail[0] and WALK not in trail[0]


def test_path_cap_no_longer_refuses_a_walk(dbs):
    # p0 has eight trails of 1..3 hops to Person ends: a path cap of 2
    # refuses the trails, not the walk, whose answer is the same as
    # without a cap.
    db, _ = dbs["segment"]
    want = db.execute_gql(CASES[0][1], {"k": "p0"})["rows"]
    assert db.execute_gql(CASES[0][1], {"k": "p0"}, max_paths_per_start=2)["rows"] == want
    with pytest.raises(Exception, match="max_paths_per_start exceeded configured cap 2"):
        db.execute_gql(A.replace("MATCH ", "MATCH p = ") + "RETURN count(DISTINCT b) AS n", {"k": "p0"},
                       max_paths_per_start=2)
    # The frontier cap still bounds each level of the walk: p0's first level
    # holds two nodes.
    with pytest.raises(Exception, match="max_frontier exceeded configured cap 1"):
        db.execute_gql(CASES[0][1], {"k": "p0"}, max_frontier=1)


@pytest.mark.parametrize("statement", [CASES[0][1], A + "RETURN count(DISTINCT b) AS n, count(b) AS m"])
def test_distinct_count_keeps_the_group_cap(dbs, statement):
    # p0 reaches six Person ends (itself again among them): a DISTINCT count
    # of them passes a cap of six and is refused at five, walked or trailed.
    db, _ = dbs["segment"]
    assert db.execute_gql(statement, {"k": "p0"}, max_groups=6)["rows"][0]["n"] == 6
    with pytest.raises(Exception, match="graph pipeline aggregate DISTINCT exceeded max_groups 5"):
        db.execute_gql(statement, {"k": "p0"}, max_groups=5)


def test_distinct_rows_page_on(dbs):
    db, ids = dbs["mixed"]
    statement = dict((c[0], c[1]) for c in CASES)["return_distinct"]
    got, cursor = [], None
    for _ in itertools.count():
        r = db.execute_gql(statement, {"k": "p0"}, max_rows=2, **({"cursor": cursor} if cursor else {}))
        got += [row["k"] for row in r["rows"]]
        cursor = r["next_cursor"]
        if cursor is None:
            break
    assert got == [row[0] for row in model("return_distinct", ids)]


@pytest.mark.parametrize("flushed", [False, True])
def test_a_walk_over_nodes_far_apart_counts_each_end_once(tmp_path, flushed):
    """The walk's ends lie one to a thousand ids apart, over more id pages
    than a walk of so few nodes keeps a table for, and meet again by other
    roads: each counts once, as the brute force says."""
    from velstrand import Velstrand
    spread, far = 1024, 60
    with Velstrand.open(str(tmp_path / "db")) as db:
        ids = db.batch_upsert_nodes([{"labels": ["Person"], "key": f"s{i}"} for i in range(spread * far)])
        hub = db.upsert_node(["Person"], "hub")
        roads = [(hub, ids[j * spread]) for j in range(far)]
        roads += [(ids[j * spread], ids[((j * 7) % far) * spread + 1]) for j in range(far)]
        roads += [(ids[((j * 7) % far) * spread + 1], ids[((j * 3) % far) * spread]) for j in range(far)]
        db.batch_upsert_edges([{"from_id": f, "to_id": t, "label": "KNOWS"} for f, t in roads])
        if flushed:
            db.flush()
        reached, frontier = set(), {hub}
        for _ in range(3):
            frontier = {t for f, t in roads if f in frontier}
            reached |= frontier
        rows = db.execute_gql(A + "RETURN count(DISTINCT b) AS n", {"k": "hub"})["rows"]
        assert rows == [{"n": len(reached)}]


@pytest.mark.parametrize("flushed", [False, True])
def test_a_walk_over_thousands_of_nodes_counts_what_the_trails_reach(tmp_path, flushed):
    """A walk that reaches more nodes than it keeps hashed, through nodes
    that are no Person and past edges not valid now, asked again and again
    (so that a flushed segment's node map is built): each answer is the
    brute force's, and the frontier cap still bounds each level."""
    import random
    from velstrand import Velstrand
    rng = random.Random(87)
    people, things, fan = 6000, 300, 5
    with Velstrand.open(str(tmp_path / "db")) as db:
        ids = db.batch_upsert_nodes([{"labels": ["Person"], "key": f"s{i}"} for i in range(people)]
                                    + [{"labels": ["Thing"], "key": f"t{i}"} for i in range(things)])
        hub = db.upsert_node(["Person"], "hub")
        nodes = ids + [hub]
        edges = [(hub, t, True) for t in rng.sample(ids, 300)]
        edges += [(f, rng.choice(nodes), rng.random() > 0.1) for f in ids for _ in range(fan)]
        db.batch_upsert_edges([{"from_id": f, "to_id": t, "label": "KNOWS", **({} if valid else {"valid_to": 1})}
                               for f, t, valid in edges])
        if flushed:
            db.flush()
        thing = set(ids[people:])
        reached, frontier, levels = set(), {hub}, []
        for _ in range(3):
            frontier = {t for f, t, valid in edges if valid and f in frontier}
            levels.append(len(frontier - reached - {hub}))
            reached |= frontier
        assert len(reached) > 4096
        want = [{"n": len(reached - thing)}]
        for _ in range(3):
            assert db.execute_gql(A + "RETURN count(DISTINCT b) AS n", {"k": "hub"})["rows"] == want
        with pytest.raises(Exception, match=f"max_frontier exceeded configured cap {max(levels) - 1}"):
            db.execute_gql(A + "RETURN count(DISTINCT b) AS n", {"k": "hub"}, max_frontier=max(levels) - 1)


def test_far_label_check_follows_the_nodes_the_store_holds(tmp_path):
    """A far label that every stored node carries needs no check per end;
    once a node without it is reachable, in the memtable, in a second
    segment or compacted into one, the walk leaves that node out."""
    from velstrand import Velstrand
    with Velstrand.open(str(tmp_path / "db")) as db:
        ids = db.batch_upsert_nodes([{"labels": ["Person"], "key": f"s{i}"} for i in range(40)])
        db.batch_upsert_edges([{"from_id": ids[i], "to_id": ids[(i * 3 + 1) % 40], "label": "KNOWS"}
                               for i in range(40)])
        db.flush()
        db.compact()
        reached, frontier = set(), {ids[0]}
        for _ in range(3):
            frontier = {ids[(ids.index(f) * 3 + 1) % 40] for f in frontier}
            reached |= frontier
        count = A + "RETURN count(DISTINCT b) AS n"
        for _ in range(20):  # until the segment's node map is built
            assert db.execute_gql(count, {"k": "s0"})["rows"] == [{"n": len(reached)}]
        thing = db.upsert_node(["Thing"], "t0")
        db.upsert_edge(ids[0], thing, "KNOWS")
        for step in ("memtable", "flushed", "compacted"):
            if step == "flushed":
                db.flush()
            elif step == "compacted":
                db.compact()
            for _ in range(20):
                assert db.execute_gql(count, {"k": "s0"})["rows"] == [{"n": len(reached)}], step
