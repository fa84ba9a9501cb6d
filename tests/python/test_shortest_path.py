"""shortest_path against networkx on the graph of test_graph_reads (two
segments and the memtable, parallel edges, self-loops, invalidated and
deleted edges, a deleted node) and on one held in a single segment with
nothing newer and no tombstones: hop counts, costs, hop and cost limits."""

import math
import random

import networkx as nx
import pytest

import velstrand
from test_graph_reads import DIRECTIONS, EPOCHS, H, T0, Model, build, f32

INF = float("inf")


@pytest.fixture(scope="module")
def path_db(tmp_path_factory):
    db = velstrand.Velstrand.open(str(tmp_path_factory.mktemp("paths") / "db"), wal_sync_mode="immediate")
    m, ids = build(db, seed=3, n=30, weights=(0.5, 1.0, 2.0, 3.25, 0.0))
    yield db, m, ids + [10**12]
    db.close()


@pytest.fixture(scope="module")
def one_segment_db(tmp_path_factory):
    """Parallel edges, self-loops, windows and starts from 0 to after the
    read epochs, all flushed into one segment."""
    db = velstrand.Velstrand.open(str(tmp_path_factory.mktemp("one") / "db"), wal_sync_mode="immediate")
    rng = random.Random(5)
    m = Model()
    ids = [db.upsert_node(["P"], f"n{i}") for i in range(30)]
    m.nodes.update(ids)
    for _ in range(90):
        s, d = rng.choice(ids), rng.choice(ids)
        if rng.random() < 0.08:
            d = s
        w = f32(rng.choice((0.5, 1.0, 2.0)))
        vf = rng.choice([0, 1, 200, T0 - 9 * H, T0 + 3 * H])
        vt = rng.choice([None, None, T0 + 5 * H])
        lab = rng.choice(["K", "L"])
        for _ in range(2 if rng.random() < 0.15 else 1):
            eid = db.upsert_edge(s, d, lab, weight=w, valid_from=vf, valid_to=vt)
            m.edges[eid] = [s, d, lab, w, vf, vt if vt is not None else 2**63 - 1]
    db.flush()
    yield db, m, ids + [10**12]
    db.close()


GRAPHS = ["path_db", "one_segment_db"]


def walkable(m, epoch, direction):
    """(from, to, edge id, weight) of every step a path may take."""
    for eid, s, d, lab, w, vf, vt in m.visible(epoch):
        if direction in ("outgoing", "both"):
            yield s, d, eid, w
        if direction in ("incoming", "both") and (direction == "incoming" or s != d):
            yield d, s, eid, w


def check_path(m, path, a, b, epoch, direction):
    steps = {(u, v, e): w for u, v, e, w in walkable(m, epoch, direction)}
    assert path.nodes[0] == a and path.nodes[-1] == b
    assert len(path.edges) == len(path.nodes) - 1
    return sum(steps[(u, v, e)] for u, v, e in zip(path.nodes, path.nodes[1:], path.edges))


def nx_graph(m, epoch, direction):
    g = nx.MultiDiGraph()
    g.add_nodes_from(m.nodes)
    for u, v, e, w in walkable(m, epoch, direction):
        g.add_edge(u, v, key=e, weight=w)
    return g


def hop_bounded_cost(m, epoch, direction, a, b, k):
    best = {a: 0.0}
    steps = list(walkable(m, epoch, direction))
    for _ in range(k):
        nxt = dict(best)
        for u, v, e, w in steps:
            if u in best and best[u] + w < nxt.get(v, INF):
                nxt[v] = best[u] + w
        best = nxt
    return best.get(b)


@pytest.mark.parametrize("graph", GRAPHS)
@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("epoch", [EPOCHS[1], EPOCHS[2]])
def test_paths_match_networkx(request, graph, direction, epoch):
    db, m, ids = request.getfixturevalue(graph)
    g = nx_graph(m, epoch, direction)
    hops = dict(nx.all_pairs_shortest_path_length(g))
    costs = dict(nx.all_pairs_dijkstra_path_length(g))
    for a in ids[:12]:
        for b in ids:
            p = db.shortest_path(a, b, direction=direction, at_epoch=epoch)
            want = hops.get(a, {}).get(b)
            if want is None:
                assert p is None, (a, b)
                continue
            assert len(p.edges) == want and p.total_cost == want
            check_path(m, p, a, b, epoch, direction)
            w = db.shortest_path(a, b, direction=direction, at_epoch=epoch, weight_field="weight")
            assert w.total_cost == pytest.approx(costs[a][b])
            assert check_path(m, w, a, b, epoch, direction) == pytest.approx(w.total_cost)
            for k in (1, 2):
                limited = db.shortest_path(a, b, direction=direction, at_epoch=epoch, max_depth=k)
                assert (limited is not None) == (want <= k)
                wl = db.shortest_path(a, b, direction=direction, at_epoch=epoch, max_depth=k,
                                      weight_field="weight")
                bound = hop_bounded_cost(m, epoch, direction, a, b, k)
                assert (wl.total_cost if wl else None) == (None if bound is None else pytest.approx(bound))
                if wl:
                    assert len(wl.edges) <= k
            capped = db.shortest_path(a, b, direction=direction, at_epoch=epoch, weight_field="weight",
                                      max_cost=costs[a][b])
            assert capped is not None
            if costs[a][b] > 0:
                assert db.shortest_path(a, b, direction=direction, at_epoch=epoch, weight_field="weight",
                                        max_cost=costs[a][b] / 2 - 1e-6) is None


def test_endpoints_filters_and_property_weights(db):
    a, b, c = (db.upsert_node(["P"], k) for k in "abc")
    e1 = db.upsert_edge(a, b, "K", props={"len": 5})
    e2 = db.upsert_edge(b, c, "K", props={"len": 2.5})
    e3 = db.upsert_edge(a, c, "L", props={"len": 10})
    same = db.shortest_path(a, a, max_depth=0, edge_label_filter=["nope"])
    assert (same.nodes, same.edges, same.total_cost) == ([a], [], 0.0)
    assert repr(same) == "ShortestPath(nodes=1, edges=0, cost=0.0000)"
    assert db.shortest_path(a, 10**9) is None
    assert db.shortest_path(a, c).edges == [e3]
    assert db.shortest_path(a, c, edge_label_filter=["K", "nope"]).edges == [e1, e2]
    assert db.shortest_path(a, c, edge_label_filter=["nope"]) is None
    assert db.shortest_path(a, c, edge_label_filter=[]).edges == [e3]
    assert db.shortest_path(c, a) is None
    assert db.shortest_path(c, a, direction="incoming").nodes == [c, a]
    by_len = db.shortest_path(a, c, weight_field="len")
    assert (by_len.edges, by_len.total_cost) == ([e1, e2], 7.5)
    assert db.shortest_path(a, c, weight_field="len", max_depth=1).edges == [e3]
    assert db.shortest_path(a, c, weight_field="len", max_cost=7.0) is None
    with pytest.raises(velstrand.VelstrandError, match="has no property 'nope'"):
        db.shortest_path(a, c, weight_field="nope")
    db.upsert_edge(a, b, "M", props={"len": "far"})
    with pytest.raises(velstrand.VelstrandError, match="weight field 'len' is not numeric on edge"):
        db.shortest_path(a, c, weight_field="len")
    db.upsert_edge(a, c, "N", weight=-1.0)
    with pytest.raises(velstrand.VelstrandError, match="Dijkstra requires finite non-negative weights"):
        db.shortest_path(a, c, weight_field="weight")
    for bad in (float("nan"), -1.0):
        with pytest.raises(ValueError, match="max_cost must be a non-negative number"):
            db.shortest_path(a, c, weight_field="weight", max_cost=bad)
    with pytest.raises(ValueError, match="Invalid direction"):
        db.shortest_path(a, c, direction="up")
    db.set_prune_policy("light", max_weight=0.5)
    hidden = db.upsert_node(["P"], "h", weight=0.1)
    db.upsert_edge(c, hidden, "K")
    assert db.shortest_path(c, hidden) is None
    assert db.shortest_path(hidden, hidden) is None


def test_long_chain_and_huge_depth(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="group_commit")
    try:
        n = 100_000
        ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"n{i}"} for i in range(n)])
        db.batch_upsert_edges([{"from_id": ids[i], "to_id": ids[i + 1], "label": "K"} for i in range(n - 1)])
        db.flush()
        p = db.shortest_path(ids[0], ids[-1], max_depth=2**32 - 1)
        assert len(p.edges) == n - 1 and p.nodes == ids
        w = db.shortest_path(ids[0], ids[-1], weight_field="weight", max_depth=2**32 - 1)
        assert w.total_cost == n - 1
        assert db.shortest_path(ids[0], ids[-1], max_depth=n - 2) is None
        with pytest.raises(OverflowError):
            db.shortest_path(ids[0], ids[-1], max_depth=2**32)
        for kw in ({}, {"weight_field": "weight"}):
            for depth in (None, 2**32 - 1):
                for cap in (0, 1):
                    paths = db.all_shortest_paths(ids[0], ids[-1], max_depth=depth, max_paths=cap, **kw)
                    assert [p.nodes for p in paths] == [ids] and paths[0].total_cost == n - 1
        assert db.all_shortest_paths(ids[0], ids[-1], max_depth=n - 2) == []
        assert db.all_shortest_paths(ids[0], ids[-1], weight_field="weight", max_depth=n - 2) == []
    finally:
        db.close()


def expected_all_paths(m, epoch, direction, a, b, weighted, max_depth=None):
    """Every shortest path as its edge sequence. Without a hop limit:
    networkx's node paths, each expanded over the parallel edges that keep
    it shortest. Weighted with a hop limit: the simple paths of at most that
    many edges whose cost is the least of any walk within the limit."""
    g = nx_graph(m, epoch, direction)
    if a not in g or b not in g or not nx.has_path(g, a, b):
        return set()
    if weighted and max_depth is not None:
        bound = hop_bounded_cost(m, epoch, direction, a, b, max_depth)
        if bound is None:
            return set()
        out = set()
        for path in nx.all_simple_edge_paths(g, a, b, cutoff=max_depth):
            if abs(sum(g.edges[e]["weight"] for e in path) - bound) <= 1e-9:
                out.add(tuple(k for _, _, k in path))
        return out
    if not weighted and max_depth is not None and nx.shortest_path_length(g, a, b) > max_depth:
        return set()
    weight = "weight" if weighted else None
    out = set()
    for nodes in nx.all_shortest_paths(g, a, b, weight=weight):
        options = [[]]
        for u, v in zip(nodes, nodes[1:]):
            data = g.get_edge_data(u, v)
            best = min(d["weight"] for d in data.values()) if weighted else None
            keep = [k for k, d in data.items() if not weighted or d["weight"] == best]
            options = [o + [k] for o in options for k in keep]
        out.update(tuple(o) for o in options)
    return out


@pytest.mark.parametrize("graph", GRAPHS)
@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("epoch,max_depth", [(EPOCHS[2], None), (EPOCHS[1], None), (EPOCHS[2], 3)])
def test_all_shortest_paths_match_networkx(request, graph, direction, weighted, epoch, max_depth):
    db, m, ids = request.getfixturevalue(graph)
    field = "weight" if weighted else None
    for a in ids[:10]:
        for b in ids:
            if a == b:
                continue
            kw = dict(direction=direction, at_epoch=epoch, weight_field=field, max_depth=max_depth)
            got = db.all_shortest_paths(a, b, max_paths=0, **kw)
            want = expected_all_paths(m, epoch, direction, a, b, weighted, max_depth)
            assert {tuple(p.edges) for p in got} == want, (a, b)
            assert len(got) == len(want)
            costs = {check_path(m, p, a, b, epoch, direction) for p in got}
            if got:
                assert len({p.total_cost for p in got}) == 1
                total = got[0].total_cost
                if weighted:
                    assert all(c == pytest.approx(total) for c in costs)
                else:
                    assert {len(p.edges) for p in got} == {total}
            for cap in (1, 2, 5):
                capped = db.all_shortest_paths(a, b, max_paths=cap, **kw)
                assert [p.edges for p in capped] == [p.edges for p in got[:cap]]
            default = db.all_shortest_paths(a, b, **kw)
            assert [p.edges for p in default] == [p.edges for p in got[:100]]


def test_all_shortest_paths_edge_cases(db):
    a, b, c = (db.upsert_node(["P"], k) for k in "abc")
    e1 = db.upsert_edge(a, b, "K")
    e2 = db.upsert_edge(a, b, "K")
    e3 = db.upsert_edge(b, c, "K", weight=2.0)
    e4 = db.upsert_edge(a, c, "L", weight=3.0)
    assert [(p.nodes, p.edges, p.total_cost) for p in db.all_shortest_paths(a, a, max_paths=1, max_depth=0)] == \
        [([a], [], 0.0)]
    assert db.all_shortest_paths(a, 10**9) == []
    assert db.all_shortest_paths(a, c, max_depth=0) == []
    assert db.all_shortest_paths(a, c, weight_field="weight", max_depth=0) == []
    assert [p.edges for p in db.all_shortest_paths(a, c)] == [[e4]]
    assert sorted(p.edges for p in db.all_shortest_paths(a, c, edge_label_filter=["K"])) == [[e1, e3], [e2, e3]]
    assert db.all_shortest_paths(a, c, edge_label_filter=["K"], max_depth=1) == []
    weighted = db.all_shortest_paths(a, c, weight_field="weight")
    assert sorted(p.edges for p in weighted) == [[e1, e3], [e2, e3], [e4]]
    assert {p.total_cost for p in weighted} == {3.0}
    assert [p.edges for p in db.all_shortest_paths(a, c, weight_field="weight", max_depth=1)] == [[e4]]
    assert db.all_shortest_paths(a, c, weight_field="weight", max_cost=2.5) == []
    assert db.all_shortest_paths(a, c, max_cost=0.0) != []  # no weight field: max_cost is not used
    assert db.all_shortest_paths(a, c, edge_label_filter=["nope"]) == []
    for bad in (float("nan"), -1.0):
        with pytest.raises(ValueError, match="max_cost must be a non-negative number"):
            db.all_shortest_paths(a, c, weight_field="weight", max_cost=bad)
    db.upsert_edge(b, a, "K", weight=-2.0)
    for depth in (None, 5):
        with pytest.raises(velstrand.VelstrandError, match="Dijkstra requires finite non-negative weights"):
            db.all_shortest_paths(a, c, weight_field="weight", direction="both", max_depth=depth)


def chain_of_parallel_hops(db, flush):
    """S => M => T with three parallel edges on each hop, written into one
    segment (stored order: ascending edge id) or left in the memtable."""
    S, M, T = (db.upsert_node(["P"], k) for k in "SMT")
    first = [db.upsert_edge(S, M, "K") for _ in range(3)]
    second = [db.upsert_edge(M, T, "K") for _ in range(3)]
    if flush:
        db.flush()
    return S, M, T, first, second


@pytest.mark.parametrize("kw", [{}, {"weight_field": "weight"}, {"weight_field": "weight", "max_depth": 4}])
def test_all_paths_come_depth_first_in_walk_order(db, kw):
    S, M, T, first, second = chain_of_parallel_hops(db, flush=True)
    every = [[x, y] for x in first for y in second]
    assert [p.edges for p in db.all_shortest_paths(S, T, max_paths=0, **kw)] == every
    assert [p.edges for p in db.all_shortest_paths(S, T, max_paths=4, **kw)] == every[:4]
    assert [p.edges for p in db.all_shortest_paths(S, T, max_paths=1, **kw)] == every[:1]
    # A parallel edge still in the memtable comes before the segment's.
    newer = db.upsert_edge(S, M, "K")
    got = [p.edges for p in db.all_shortest_paths(S, T, max_paths=0, **kw)]
    assert got == [[newer, y] for y in second] + every
    assert [p.nodes for p in db.all_shortest_paths(S, T, max_paths=2, **kw)] == [[S, M, T]] * 2
    # Both ways between the two ends: one path per edge.
    back = db.upsert_edge(M, S, "K")
    both = [p.edges for p in db.all_shortest_paths(S, M, direction="both", max_paths=0, **kw)]
    # The memtable's two come first, in the memtable's own order.
    assert sorted(both[:2]) == sorted([[newer], [back]]) and both[2:] == [[e] for e in first]


@pytest.mark.parametrize("depth", [None, 6])
def test_weighted_ties_within_tolerance_and_zero_weight_cycles(db, depth):
    # S-a-T and S-b-T by property weights 5e-11 apart: both best; S-c-T
    # 1e-9 dearer: not. A zero-weight cycle a <-> z on the way: simple paths only.
    S, a, b, c, z, T = (db.upsert_node(["P"], k) for k in ["S", "a", "b", "c", "z", "T"])
    sa = db.upsert_edge(S, a, "K", props={"len": 1.0})
    at = db.upsert_edge(a, T, "K", props={"len": 1.0})
    sb = db.upsert_edge(S, b, "K", props={"len": 1.0 + 5e-11})
    bt = db.upsert_edge(b, T, "K", props={"len": 1})
    db.upsert_edge(S, c, "K", props={"len": 1.0 + 1e-9})
    db.upsert_edge(c, T, "K", props={"len": 1.0})
    az = db.upsert_edge(a, z, "K", props={"len": 0})
    db.upsert_edge(z, a, "K", props={"len": 0.0})
    zt = db.upsert_edge(z, T, "K", props={"len": 1.0})
    db.flush()
    got = db.all_shortest_paths(S, T, weight_field="len", max_depth=depth, max_paths=0)
    assert sorted(p.edges for p in got) == sorted([[sa, at], [sb, bt], [sa, az, zt]])
    assert {p.total_cost for p in got} == {got[0].total_cost} and got[0].total_cost == pytest.approx(2.0)
    for p in got:
        assert len(set(p.nodes)) == len(p.nodes)
    if depth is not None:
        assert sorted(p.edges for p in db.all_shortest_paths(S, T, weight_field="len", max_depth=2,
                                                             max_paths=0)) == sorted([[sa, at], [sb, bt]])


@pytest.mark.parametrize("kw", [{}, {"weight_field": "weight"}, {"weight_field": "weight", "max_depth": 3}])
def test_all_paths_skip_nodes_a_prune_policy_hides(db, kw):
    S, a, b, T = (db.upsert_node(["P"], k, weight=w) for k, w in [("S", 1.0), ("a", 1.0), ("b", 0.1), ("T", 1.0)])
    sa, at = db.upsert_edge(S, a, "K"), db.upsert_edge(a, T, "K")
    db.upsert_edge(S, b, "K")
    db.upsert_edge(b, T, "K")
    db.flush()
    assert len(db.all_shortest_paths(S, T, **kw)) == 2
    db.set_prune_policy("light", max_weight=0.5)
    for cap in (0, 1, 100):
        assert [p.edges for p in db.all_shortest_paths(S, T, max_paths=cap, **kw)] == [[sa, at]]
    db.delete_node(a)
    assert db.all_shortest_paths(S, T, **kw) == []
    assert db.all_shortest_paths(b, b, **kw) == []


def weighted_graph(db, edges):
    """Nodes named by letters; edges (from, to, weight) with the stored weight."""
    names = sorted({n for e in edges for n in e[:2]})
    ids = {n: db.upsert_node(["P"], n) for n in names}
    eids = [db.upsert_edge(ids[a], ids[b], "K", weight=w) for a, b, w in edges]
    return ids, eids


@pytest.mark.parametrize("flush", [False, True])
def test_hop_limits_keep_dearer_routes_that_fit(db, flush):
    # S-v directly at 5, or over three edges at 2; then v-T at 1. A 2-edge
    # route S-x-T at 10 and a 3-edge route S-y-z-T at 3.
    ids, _ = weighted_graph(db, [("S", "v", 5.0), ("S", "a", 0.5), ("a", "b", 0.5), ("b", "v", 1.0),
                                 ("v", "T", 1.0), ("S", "x", 5.0), ("x", "T", 5.0), ("S", "y", 1.0),
                                 ("y", "z", 1.0), ("z", "T", 1.5)])
    if flush:
        db.flush()
    S, T = ids["S"], ids["T"]
    by_depth = {}
    for k in (0, 1, 2, 3, 4, 5, None):
        for direction, a, b in (("outgoing", S, T), ("incoming", T, S)):
            p = db.shortest_path(a, b, direction=direction, weight_field="weight", max_depth=k)
            got = None if p is None else (p.total_cost, len(p.edges))
            if direction == "outgoing":
                by_depth[k] = got
                if p:
                    assert p.nodes[0] == S and p.nodes[-1] == T
            else:
                assert got == by_depth[k], (k, got)
                if p:
                    assert p.nodes[0] == T and p.nodes[-1] == S
    # Depth 3: S-y-z-T at 3.5 beats S-v-T at 6 (the cheap way to v needs 3
    # edges, one too many with v-T); depth 4: S-a-b-v-T at 3.
    assert by_depth == {0: None, 1: None, 2: (6.0, 2), 3: (3.5, 3), 4: (3.0, 4), 5: (3.0, 4),
                        None: (3.0, 4)}


def test_equal_costs_prefer_fewer_edges_within_a_hop_limit(db):
    # Two routes of cost 2: S-p-T and S-q-r-T through a zero-weight edge.
    ids, eids = weighted_graph(db, [("S", "q", 1.0), ("q", "r", 0.0), ("r", "T", 1.0),
                                    ("S", "p", 1.0), ("p", "T", 1.0)])
    S, T = ids["S"], ids["T"]
    for k in (2, 3, 10, 2**32 - 1):
        p = db.shortest_path(S, T, weight_field="weight", max_depth=k)
        assert (p.nodes, p.total_cost) == ([S, ids["p"], T], 2.0)
    unlimited = db.shortest_path(S, T, weight_field="weight")
    assert unlimited.total_cost == 2.0 and unlimited.nodes in ([S, ids["p"], T], [S, ids["q"], ids["r"], T])
    assert len(db.all_shortest_paths(S, T, weight_field="weight")) == 2


@pytest.mark.parametrize("depth", [None, 5])
def test_max_cost_bounds_the_sum_of_both_sides(db, depth):
    # Each half of S-m-T stays within 5, the whole path does not.
    ids, eids = weighted_graph(db, [("S", "m", 3.0), ("m", "T", 3.0)])
    S, T = ids["S"], ids["T"]
    kw = {"weight_field": "weight", "max_depth": depth}
    assert db.shortest_path(S, T, max_cost=5.0, **kw) is None
    assert db.shortest_path(S, T, max_cost=6.0, **kw).edges == eids
    assert db.shortest_path(S, T, max_cost=6.0 - 5e-11, **kw).total_cost == 6.0
    assert db.shortest_path(S, T, max_cost=6.0 - 1e-9, **kw) is None
    assert db.shortest_path(S, T, max_cost=0.0, **kw) is None
    assert db.shortest_path(S, S, max_cost=0.0, **kw).nodes == [S]


def test_weighted_search_meets_in_the_middle_under_both(db):
    # A chain whose edges point either way; only "both" connects the ends.
    ids, eids = weighted_graph(db, [("a", "b", 1.0), ("c", "b", 2.0), ("c", "d", 0.5), ("e", "d", 0.25),
                                    ("a", "e", 9.0)])
    db.flush()
    extra = db.upsert_edge(ids["b"], ids["c"], "K", weight=1.5)  # memtable, cheaper than c-b
    a, e = ids["a"], ids["e"]
    for depth in (None, 4, 10):
        p = db.shortest_path(a, e, direction="both", weight_field="weight", max_depth=depth)
        assert p.nodes == [a, ids["b"], ids["c"], ids["d"], e]
        assert p.edges == [eids[0], extra, eids[2], eids[3]] and p.total_cost == 3.25
    p = db.shortest_path(a, e, direction="both", weight_field="weight", max_depth=3)
    assert (p.edges, p.total_cost) == ([eids[4]], 9.0)
    db.upsert_edge(ids["d"], ids["c"], "K", weight=-0.5)
    # The bad weight sits on an edge that the search expands.
    with pytest.raises(velstrand.VelstrandError, match="Dijkstra requires finite non-negative weights"):
        db.shortest_path(a, e, direction="both", weight_field="weight")


def test_breadth_first_level_walks_newer_sources_first(db):
    # The forward level expands [x, y] (x < y); x's edge to n sits in a
    # segment, y's in the memtable: the memtable's is met first.
    S, x, y, n, T, z1, z2 = (db.upsert_node(["P"], k) for k in ["S", "x", "y", "n", "T", "z1", "z2"])
    assert x < y
    for a, b in [(S, x), (S, y), (x, n), (n, T), (z1, T), (z2, T)]:
        db.upsert_edge(a, b, "K")
    db.flush()
    via_y = db.upsert_edge(y, n, "K")
    p = db.shortest_path(S, T)
    assert p.nodes == [S, y, n, T] and p.edges[1] == via_y
    assert db.shortest_path(T, S, direction="incoming").nodes == [T, n, y, S]


@pytest.mark.parametrize("flush", [False, True])
def test_cycles_under_a_huge_hop_limit(db, flush):
    # A ring of 300 nodes, a zero-weight two-cycle beside it and a node that
    # nothing reaches: states by hop count must not grow up to the limit.
    ring = db.batch_upsert_nodes([{"labels": ["P"], "key": f"r{i}"} for i in range(300)])
    db.batch_upsert_edges([{"from_id": ring[i], "to_id": ring[(i + 1) % 300], "label": "K"} for i in range(300)])
    z, alone = db.upsert_node(["P"], "z"), db.upsert_node(["P"], "alone")
    db.upsert_edge(ring[0], z, "K", weight=0.0)
    db.upsert_edge(z, ring[0], "K", weight=0.0)
    if flush:
        db.flush()
    huge = 2**32 - 1
    for depth in (huge, 400):
        kw = {"weight_field": "weight", "max_depth": depth}
        assert db.shortest_path(ring[0], alone, **kw) is None
        assert db.all_shortest_paths(ring[0], alone, max_paths=0, **kw) == []
        p = db.shortest_path(ring[0], ring[299], **kw)
        assert (p.nodes, p.total_cost) == (ring, 299.0)
        assert [q.nodes for q in db.all_shortest_paths(ring[0], ring[299], max_paths=0, **kw)] == [ring]
        assert [q.nodes for q in db.all_shortest_paths(ring[299], ring[0], direction="incoming", **kw)] == \
            [ring[::-1]]
    assert db.shortest_path(ring[0], ring[299], weight_field="weight", max_depth=298) is None
