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
