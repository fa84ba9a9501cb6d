"""Where a read starts when part of its pattern is already pinned, and that
the rows do not depend on it.

A MATCH or OPTIONAL MATCH after a first clause expands from the node the
incoming rows bind (its ids are in the rows), not from a scan of the far
node's label joined with every row; in every storage state the answer
equals a brute force over the same graph.

A keyed node that is a hub stays the anchor of a three-hop chain of
labelled nodes: the hop that joins a label scan back to the key yields the
hub's own edges, not the label's average share, so the scan is not
costed below the walk from the key."""
import random

import pytest
import velstrand

from conftest import STORAGE_STATES, open_in_state

# Bound-alias graph: a -> b1..b6, each b -> a few c; c ages on both sides
# of 85, and one far node (r) that is no Person.
AGES = {"a": 30, "b1": 90, "b2": 40, "b3": 86, "b4": 20, "b5": 88, "b6": 50,
        "c1": 86, "c2": 99, "c3": 30, "c4": 85, "c5": 87, "c6": 60}
KNOWS = [("a", "b1"), ("a", "b2"), ("a", "b3"), ("a", "b4"), ("a", "b5"), ("a", "b6"),
         ("b1", "c1"), ("b1", "c2"), ("b1", "c3"), ("b2", "c3"), ("b2", "c4"), ("b3", "c5"),
         ("b3", "b5"), ("b5", "c2"), ("b5", "b3"), ("b5", "r"), ("b6", "r"), ("c1", "c2"),
         ("c2", "c5"), ("c5", "c1"), ("c3", "a"), ("b4", "c6"), ("c6", "r")]


def bound_statements():
    people = ", ".join(f"(:Person {{elementKey: '{k}', name: '{k}', age: {v}}})" for k, v in AGES.items())
    out = [f"CREATE {people}, (:Robot {{elementKey: 'r', name: 'r', age: 99}})"]
    for s, d in KNOWS:
        ls, ld = ("Robot" if x == "r" else "Person" for x in (s, d))
        out.append(f"MATCH (x:{ls} {{elementKey: '{s}'}}) MATCH (y:{ld} {{elementKey: '{d}'}}) "
                   f"CREATE (x)-[:KNOWS]->(y)")
    return out


def person(k):
    return k in AGES


def out_of(k):
    return [d for s, d in KNOWS if s == k]


def brute_optional_aged(start):
    """b.name, count(c) for OPTIONAL MATCH (b)-->(c:Person) WHERE c.age > 85."""
    return sorted((b, sum(1 for c in out_of(b) if person(c) and AGES[c] > 85))
                  for b in out_of(start) if person(b))


def brute_required(start):
    """b.name, count(c) for MATCH (b)-->(c:Person): groups of b with a c only."""
    rows = [(b, sum(1 for c in out_of(b) if person(c))) for b in out_of(start) if person(b)]
    return sorted(r for r in rows if r[1] > 0)


def brute_optional_two_hops(start):
    """b.name, count(d) for OPTIONAL MATCH (b)-->(c:Person)-->(d:Person)."""
    return sorted((b, sum(1 for c in out_of(b) if person(c) for d in out_of(c) if person(d)))
                  for b in out_of(start) if person(b))


HEAD = "MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person) "
BOUND_CASES = [
    (HEAD + "OPTIONAL MATCH (b)-[:KNOWS]->(c:Person) WHERE c.age > 85 RETURN b.name AS name, count(c) AS n",
     brute_optional_aged),
    (HEAD + "MATCH (b)-[:KNOWS]->(c:Person) RETURN b.name AS name, count(c) AS n", brute_required),
    (HEAD + "WITH b OPTIONAL MATCH (b)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person) "
            "RETURN b.name AS name, count(d) AS n", brute_optional_two_hops),
]


def later_stage_choices(plan):
    """The chosen anchor alternatives of every stage after the first."""
    return [line for line in plan
            if "GraphRowPlanAlternative: chosen" in line and not line.startswith("nested graph row plan: stage 0:")]


@pytest.mark.parametrize("state", STORAGE_STATES)
def test_a_clause_after_the_first_expands_from_the_bound_node(tmp_path, state):
    db = open_in_state(tmp_path / "db", state, bound_statements())
    try:
        for text, brute in BOUND_CASES:
            for start in ("a", "b1", "b5"):
                rows = db.execute_gql(text, {"k": start}, compact_rows=True)["rows"]
                assert sorted(map(tuple, rows)) == brute(start), (text, start)
            plan = db.explain_gql(text, {"k": "a"})["read"]["native_plan"]
            chosen = later_stage_choices(plan)
            assert chosen, text
            for line in chosen:
                assert "kind=NodeAnchor; segment=0; alias=b; source=SeededBindings" in line, line
                assert "LabelScan" not in line and "NodeLabelIndex" not in line, line
            # A later stage starts from the rows it is given, whether a
            # required segment anchors at b or only an optional group
            # expands from it: never from one empty binding row.
            later = [line for line in plan if line.startswith("nested graph row plan: stage ")
                     and not line.startswith("nested graph row plan: stage 0:")]
            starts = [line.split(": ", 2)[2] for line in later if ": InitialRows: " in line]
            assert starts, text
            for start in starts:
                assert start.startswith(("InitialRows: starts from the incoming rows, which bind b already;",
                                         "InitialRows: segment=0; starts from the incoming rows, which bind b "
                                         "already;")), (text, start)
            drivers = [line for line in later if ": GraphRowPhysicalPlan: " in line]
            assert drivers and all("EmptyBindingRow" not in line for line in drivers), (text, drivers)
            if "OPTIONAL MATCH" in text:
                assert starts == ["InitialRows: starts from the incoming rows, which bind b already; the pieces "
                                  "expand from the ids they hold"], (text, starts)
                assert all("initial_driver=IncomingRows(seeded_node_aliases=b);" in line for line in drivers)
    finally:
        db.close()


# Hub graph: p0 -> 1500 people; every other person -> 5 people at random.
N = 2000
HUB_OUT = 1500
CHAIN = ("MATCH (a:P {elementKey: $k})-[:K]->(b:P)-[:K]->(c:P)-[:K]->(d:P) "
         "RETURN d.city AS city, count(*) AS n ORDER BY n DESC, city LIMIT 5")
CAPS = {"max_frontier": 1 << 30, "max_intermediate_bindings": 1 << 30, "max_pipeline_rows": 1 << 30}


def hub_graph(db):
    rng = random.Random(3)
    ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"p{i}", "props": {"city": f"c{i % 7}"}}
                                 for i in range(N)])
    pairs = {(0, j) for j in rng.sample(range(1, N), HUB_OUT)}
    while len(pairs) < HUB_OUT + 5 * (N - 1):
        s, d = rng.randrange(1, N), rng.randrange(N)
        if s != d:
            pairs.add((s, d))
    db.batch_upsert_edges([{"from_id": ids[s], "to_id": ids[d], "label": "K"} for s, d in sorted(pairs)])
    return sorted(pairs)


def brute_chain(pairs, start):
    """The three-hop trails from `start` (no edge twice), counted by the
    city of their last node: the top five by count, then city."""
    out = {}
    for s, d in pairs:
        out.setdefault(s, []).append(d)
    counts = {}
    for b in out.get(start, []):
        for c in out.get(b, []):
            for d in out.get(c, []):
                if len({(start, b), (b, c), (c, d)}) == 3:
                    city = f"c{d % 7}"
                    counts[city] = counts.get(city, 0) + 1
    return sorted(([c, n] for c, n in counts.items()), key=lambda r: (-r[1], r[0]))[:5]


def chain_driver(db, key):
    for line in db.explain_gql(CHAIN, {"k": key}, **CAPS)["read"]["native_plan"]:
        if "GraphRowRequiredSegment" in line:
            return line.split("initial_driver=")[1].split(";")[0]
    raise AssertionError("no required segment in the plan")


def test_a_keyed_hub_is_not_traded_for_a_label_scan(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path)
    pairs = hub_graph(db)
    db.flush()
    for reopen in (False, True):
        if reopen:
            db.close()
            db = velstrand.Velstrand.open(path)
        for start in (0, 1):
            assert chain_driver(db, f"p{start}") == "NodeAnchor(alias=a, index=0)", (start, reopen)
            rows = db.execute_gql(CHAIN, {"k": f"p{start}"}, compact_rows=True, **CAPS)["rows"]
            assert rows == brute_chain(pairs, start), (start, reopen)
    db.close()
