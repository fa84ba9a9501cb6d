"""A whole-label aggregate over one expansion, grouped by properties of the
expanded-from node and ordered by its aggregates with SKIP and LIMIT, gives
the groups a brute-force count over the same graph gives, and its window is
the same slice of the whole order; a cap stops it with the same error
whatever the window. A DISTINCT RETURN of the nodes and properties at the
end of a four-hop co-star pattern gives the brute-force set. Names repeat across people (one group for several
nodes), some people have none (a Null key), and deletes of nodes and
edges lie over flushed versions. Each case runs in every storage state."""

import random

import pytest

import velstrand
from conftest import open_in_state

PEOPLE, MOVIES = 40, 12
CAPS = {"max_frontier": 1 << 20, "max_intermediate_bindings": 1 << 20, "max_pipeline_rows": 1 << 20,
        "max_groups": 1 << 20}


def person_name(i):
    return None if i % 9 == 4 else f"n{i % 13}"


def graph():
    """(statements, the ACTED_IN pairs left after them, year of each film)."""
    rng = random.Random(5)
    year = {j: 1990 + j % 5 for j in range(MOVIES)}
    # Heavy-tailed: person i plays in about 12 / (i + 1) films.
    pairs = sorted({(i, rng.randrange(MOVIES)) for i in range(PEOPLE) for _ in range(max(1, 12 // (i + 1)))})
    dropped = next(j for i, j in pairs if i == 0)
    late = next(j for j in range(MOVIES) if j != 3 and (30, j) not in pairs)
    # One CREATE chain makes the whole graph (an alias is reused only within
    # its chain): each person, each of their films and back over a BACK
    # edge, then the next person over a NEXT edge. The mixed layout flushes
    # it; the deletes and a late edge lie over it.
    declared = set()

    def node(name, label, props):
        if name in declared:
            return f"({name})"
        declared.add(name)
        return f"({name}:{label} {{{props}}})"

    chain = []
    for i in range(PEOPLE):
        named = f", name: '{person_name(i)}'" if person_name(i) else ""
        person = node(f"p{i}", "Person", f"elementKey: 'p{i}', born: {1950 + i % 3}{named}")
        chain.append(person if i == 0 else f"-[:NEXT]->{person}")
        for _, j in (pr for pr in pairs if pr[0] == i):
            chain.append(f"-[:ACTED_IN]->{node(f'm{j}', 'Movie', f'elementKey: {chr(39)}m{j}{chr(39)}, year: {year[j]}')}"
                         f"-[:BACK]->(p{i})")
    statements = ["CREATE " + "".join(chain),
                  "MATCH (p:Person {elementKey: 'p1'}) DETACH DELETE p",
                  "MATCH (m:Movie {elementKey: 'm3'}) DETACH DELETE m",
                  f"MATCH (:Person {{elementKey: 'p0'}})-[r:ACTED_IN]->(:Movie {{elementKey: 'm{dropped}'}}) DELETE r",
                  f"MATCH (p:Person {{elementKey: 'p30'}}) MATCH (m:Movie {{elementKey: 'm{late}'}}) "
                  "CREATE (p)-[:ACTED_IN]->(m)"]
    left = [(i, j) for i, j in pairs if i != 1 and j != 3 and (i, j) != (0, dropped)] + [(30, late)]
    return statements, left, year


def brute_force_groups(left, year):
    groups = {}
    for i, j in left:
        key = (person_name(i), 1950 + i % 3)
        films, years = groups.get(key, (0, 0))
        groups[key] = (films + 1, years + year[j])
    return groups


def nulls_last(v):
    return (v is None, v or "")


@pytest.fixture(scope="module", params=("memtable", "segment", "mixed", "reopened"))
def db(request, tmp_path_factory):
    statements, left, year = graph()
    handle = open_in_state(tmp_path_factory.mktemp(request.param) / "db", request.param, statements)
    yield handle, brute_force_groups(left, year), left
    handle.close()


EXPAND = "MATCH (p:Person)-[:ACTED_IN]->(m)"


def rows(handle, text, k=None, **options):
    params = None if k is None else {"k": k}
    return handle.execute_gql(text, params, compact_rows=True, **dict(CAPS, **options))["rows"]


def test_groups_equal_a_brute_force_count(db):
    handle, groups, _ = db
    by_name = {}
    for (name, _born), (films, _years) in groups.items():
        by_name[name] = by_name.get(name, 0) + films
    got = rows(handle, f"{EXPAND} RETURN p.name AS name, count(*) AS films ORDER BY films DESC, name")
    assert got == [[n, f] for n, f in sorted(by_name.items(), key=lambda x: (-x[1], nulls_last(x[0])))]
    two_keys = rows(handle, f"{EXPAND} RETURN p.name AS name, p.born AS born, count(*) AS films, "
                            "sum(m.year) AS years")
    assert sorted(map(tuple, two_keys), key=lambda r: (nulls_last(r[0]), r[1:])) == sorted(
        ((n, b, f, y) for (n, b), (f, y) in groups.items()), key=lambda r: (nulls_last(r[0]), r[1:]))


# (the ORDER BY, the window): the films of a group tie often, so the
# windows cut through runs of equal counts.
WINDOWS = [
    ("films DESC, name", "LIMIT 5"),
    ("films DESC, name", "SKIP 3 LIMIT 4"),
    ("films DESC", "LIMIT 3"),
    ("films", "SKIP 2 LIMIT 6"),
    ("name DESC", "LIMIT 4"),
    ("films DESC", "SKIP 40 LIMIT 2"),
    ("films DESC", "LIMIT 0"),
]


@pytest.mark.parametrize("order,window", WINDOWS)
def test_window_is_the_slice_of_the_whole_order(db, order, window):
    handle, *_ = db
    skip = int(window.split("SKIP ")[1].split()[0]) if "SKIP" in window else 0
    limit = int(window.split("LIMIT ")[1])
    head = f"{EXPAND} RETURN p.name AS name, count(*) AS films ORDER BY {order}"
    part = rows(handle, f"{head} {window}")
    assert part == rows(handle, head)[skip:skip + limit]
    # A WITH cuts the same window (the RETURN after it keeps no order).
    with_part = rows(handle, f"{EXPAND} WITH p.name AS name, count(*) AS films ORDER BY {order} {window} "
                             "RETURN name, films")
    assert sorted(with_part, key=by_name) == sorted(part, key=by_name)


def by_name(row):
    return nulls_last(row[0]), row[1:]


@pytest.mark.parametrize("options,message", [
    ({"max_groups": 3}, "graph pipeline exceeded max_groups 3"),
    ({"max_order_materialization": 2}, "graph row max_order_materialization exceeded configured cap 2"),
])
def test_caps_stop_it_whatever_the_window(db, options, message):
    handle, *_ = db
    for window in ("", " LIMIT 1"):
        with pytest.raises(velstrand.VelstrandError, match=message):
            rows(handle, f"{EXPAND} RETURN p.name AS name, count(*) AS films ORDER BY films DESC{window}", **options)


def co_star_ends(left, anchor):
    """(p3, m2) of every match of (a)-[e1]->(m1)<-[e2]-(p2)-[e3]->(m2)<-[e4]-(p3)
    from `anchor` with four different edges: p2 not a, m2 not m1, p3 not p2."""
    cast, films = {}, {}
    for i, j in left:
        cast.setdefault(j, []).append(i)
        films.setdefault(i, []).append(j)
    return {(p3, m2) for m1 in films.get(anchor, []) for p2 in cast[m1] if p2 != anchor
            for m2 in films[p2] if m2 != m1 for p3 in cast[m2] if p3 != p2}


CO_STARS = ("MATCH (a:Person {elementKey: $k})-[:ACTED_IN]->(m1)<-[:ACTED_IN]-(p2)-[:ACTED_IN]->(m2)"
            "<-[:ACTED_IN]-(p3) RETURN DISTINCT ")


@pytest.mark.parametrize("anchor", [0, 2, 7, 30])
def test_distinct_co_star_ends_equal_a_brute_force_set(db, anchor):
    handle, _, left = db
    ends = co_star_ends(left, anchor)
    born = lambda i: 1950 + i % 3  # noqa: E731
    cases = [
        ("p3.name AS name", {(person_name(p),) for p, _ in ends}),
        ("p3.name AS name, p3.born AS born", {(person_name(p), born(p)) for p, _ in ends}),
        ("p3.born AS born, m2.year AS year", {(born(p), 1990 + m % 5) for p, m in ends}),
        ("elementKey(p3) AS k", {(f"p{p}",) for p, _ in ends}),
    ]
    for items, want in cases:
        got = rows(handle, CO_STARS + items, k=f"p{anchor}")
        assert len(got) == len(want) and set(map(tuple, got)) == want, items
    whole = [r["p3"]["key"] for r in handle.execute_gql(CO_STARS + "p3", {"k": f"p{anchor}"}, **CAPS)["rows"]]
    assert sorted(whole) == sorted(f"p{p}" for p in {p for p, _ in ends})
    names = sorted({person_name(p) for p, _ in ends}, key=nulls_last)
    assert rows(handle, CO_STARS + "p3.name AS name ORDER BY name SKIP 1 LIMIT 3",
                k=f"p{anchor}") == [[n] for n in names[1:4]]


# What a count over one expansion must not see, over flushed versions in
# the mixed layouts: an edge to a node deleted without its edges, the edges
# of a person deleted and written again under the same key, an edge no
# longer valid and one not valid yet, edges of another label, a self-loop,
# and a label without edges. The answers are the general route's
# (include_plan runs the stages one by one) and a brute force over
# neighbors().
EDGE_CASE_NAMES = ["a", "b", "a", "c", "d", "e", "f"]
FUTURE = 4_000_000_000_000


def edge_case_base(db):
    people = [db.upsert_node("Person", f"q{i}", props={"name": n}) for i, n in enumerate(EDGE_CASE_NAMES)]
    films = [db.upsert_node("Movie", f"f{j}", props={"title": f"t{j}"}) for j in range(4)]
    db.upsert_node("Lonely", "z0", props={"name": "z"})
    for i, j in ((0, 0), (0, 1), (0, 2), (1, 0), (1, 3), (2, 1), (3, 0), (3, 1), (4, 0), (5, 2)):
        db.upsert_edge(people[i], films[j], "ACTED_IN")
    db.upsert_edge(people[2], films[1], "DIRECTED")
    db.upsert_edge(people[2], films[2], "DIRECTED")
    db.upsert_edge(people[4], people[4], "ACTED_IN")
    db.upsert_edge(people[5], films[0], "ACTED_IN", valid_from=1000)
    db.upsert_edge(people[5], films[1], "ACTED_IN", valid_from=FUTURE)


def edge_case_changes(db):
    node = lambda label, key: db.get_node_by_key(label, key).id  # noqa: E731
    db.delete_node(node("Movie", "f3"))
    db.delete_node(node("Person", "q3"))
    again = db.upsert_node("Person", "q3", props={"name": "c"})
    db.upsert_edge(again, node("Movie", "f2"), "ACTED_IN")
    past = [n for n in db.neighbors(node("Person", "q5")) if n.node_id == node("Movie", "f0")]
    db.invalidate_edge(past[0].edge_id, 2000)


@pytest.fixture(scope="module", params=("memtable", "segment", "mixed", "reopened"))
def edge_case_db(request, tmp_path_factory):
    handle = open_in_state(tmp_path_factory.mktemp(request.param) / "db", request.param,
                           [edge_case_base, edge_case_changes])
    yield handle
    handle.close()


def neighbor_counts(handle, start_label, key_name, labels, direction="outgoing"):
    """Per value of the start node's `key_name`, the edges neighbors() finds
    from each start node, of the labels (None: any)."""
    counts = {}
    for node_id, value in rows(handle, f"MATCH (p:{start_label}) RETURN id(p) AS i, p.{key_name} AS v"):
        found = handle.neighbors(node_id, direction=direction, edge_label_filter=labels)
        if found:
            counts[value] = counts.get(value, 0) + len(found)
    return sorted([v, n] for v, n in counts.items())


@pytest.mark.parametrize("pattern,start,key,labels,direction", [
    ("(p:Person)-[:ACTED_IN]->(m)", "Person", "name", ["ACTED_IN"], "outgoing"),
    ("(p:Person)-[:ACTED_IN|DIRECTED]->(m)", "Person", "name", ["ACTED_IN", "DIRECTED"], "outgoing"),
    ("(p:Person)-[r]->(m)", "Person", "name", None, "outgoing"),
    ("(p:Movie)<-[:ACTED_IN]-(m)", "Movie", "title", ["ACTED_IN"], "incoming"),
    ("(p:Lonely)-[:ACTED_IN]->(m)", "Lonely", "name", ["ACTED_IN"], "outgoing"),
])
def test_counts_see_what_the_general_route_sees(edge_case_db, pattern, start, key, labels, direction):
    text = f"MATCH {pattern} RETURN p.{key} AS v, count(*) AS n ORDER BY v"
    got = rows(edge_case_db, text)
    assert got == neighbor_counts(edge_case_db, start, key, labels, direction)
    assert got == rows(edge_case_db, text, include_plan=True)


def test_caps_hold_at_their_boundary(edge_case_db):
    text = "MATCH (p:Person)-[:ACTED_IN]->(m) RETURN p.name AS name, count(*) AS films ORDER BY films DESC LIMIT 2"
    bindings = sum(n for _, n in neighbor_counts(edge_case_db, "Person", "name", ["ACTED_IN"]))
    groups = len(neighbor_counts(edge_case_db, "Person", "name", ["ACTED_IN"]))
    for option, passes in (("max_intermediate_bindings", bindings), ("max_pipeline_rows", bindings),
                           ("max_groups", groups), ("max_order_materialization", groups)):
        want = rows(edge_case_db, text)
        assert rows(edge_case_db, text, **{option: passes}) == want, option
        errors = []
        for include_plan in (False, True):
            with pytest.raises(velstrand.VelstrandError) as e:
                rows(edge_case_db, text, include_plan=include_plan, **{option: passes - 1})
            errors.append(str(e.value))
        assert errors[0] == errors[1] and str(passes - 1) in errors[0], option
    # The frontier cap holds on the read of the edges, as the general route reads them.
    for cap in (bindings - 1, 3):
        errors = []
        for include_plan in (False, True):
            with pytest.raises(velstrand.VelstrandError) as e:
                rows(edge_case_db, text, include_plan=include_plan, max_frontier=cap)
            errors.append(str(e.value))
        assert errors[0] == errors[1] and "max_frontier" in errors[0]
