"""shortest_path against networkx on the graph of test_graph_reads (two
segments and the memtable, parallel edges, self-loops, invalidated and
deleted edges, a deleted node): hop counts, costs, hop and cost limits."""

import math

import networkx as nx
import pytest

import velstrand
from test_graph_reads import DIRECTIONS, EPOCHS, build

INF = float("inf")


@pytest.fixture(scope="module")
def path_db(tmp_path_factory):
    db = velstrand.Velstrand.open(str(tmp_path_factory.mktemp("paths") / "db"), wal_sync_mode="immediate")
    m, ids = build(db, seed=3, n=30, weights=(0.5, 1.0, 2.0, 3.25, 0.0))
    yield db, m, ids + [10**12]
    db.close()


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


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("epoch", [EPOCHS[1], EPOCHS[2]])
def test_paths_match_networkx(path_db, direction, epoch):
    db, m, ids = path_db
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
    finally:
        db.close()


def expected_all_paths(m, epoch, direction, a, b, weighted):
    """Every shortest path as its edge sequence: networkx's node paths, each
    expanded over the parallel edges that keep it shortest."""
    g = nx_graph(m, epoch, direction)
    if a not in g or b not in g or not nx.has_path(g, a, b):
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


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("weighted", [False, True])
def test_all_shortest_paths_match_networkx(path_db, direction, weighted):
    db, m, ids = path_db
    epoch = EPOCHS[2]
    field = "weight" if weighted else None
    for a in ids[:10]:
        for b in ids:
            if a == b:
                continue
            got = db.all_shortest_paths(a, b, direction=direction, at_epoch=epoch, weight_field=field,
                                        max_paths=0)
            want = expected_all_paths(m, epoch, direction, a, b, weighted)
            assert {tuple(p.edges) for p in got} == want, (a, b)
            assert len(got) == len(want)
            for p in got:
                check_path(m, p, a, b, epoch, direction)
            capped = db.all_shortest_paths(a, b, direction=direction, at_epoch=epoch, weight_field=field,
                                           max_paths=2)
            assert [p.edges for p in capped] == [p.edges for p in got[:2]]
            default = db.all_shortest_paths(a, b, direction=direction, at_epoch=epoch, weight_field=field)
            assert len(default) == min(len(got), 100)


def test_all_shortest_paths_edge_cases(db):
    a, b, c = (db.upsert_node(["P"], k) for k in "abc")
    e1 = db.upsert_edge(a, b, "K")
    e2 = db.upsert_edge(a, b, "K")
    e3 = db.upsert_edge(b, c, "K", weight=2.0)
    e4 = db.upsert_edge(a, c, "L", weight=3.0)
    assert [(p.nodes, p.edges, p.total_cost) for p in db.all_shortest_paths(a, a, max_paths=1, max_depth=0)] == \
        [([a], [], 0.0)]
    assert db.all_shortest_paths(a, 10**9) == []
    assert [p.edges for p in db.all_shortest_paths(a, c)] == [[e4]]
    assert sorted(p.edges for p in db.all_shortest_paths(a, c, edge_label_filter=["K"])) == [[e1, e3], [e2, e3]]
    weighted = db.all_shortest_paths(a, c, weight_field="weight")
    assert sorted(p.edges for p in weighted) == [[e1, e3], [e2, e3], [e4]]
    assert {p.total_cost for p in weighted} == {3.0}
    assert [p.edges for p in db.all_shortest_paths(a, c, weight_field="weight", max_depth=1)] == [[e4]]
    assert db.all_shortest_paths(a, c, weight_field="weight", max_cost=2.5) == []
    assert db.all_shortest_paths(a, c, edge_label_filter=["nope"]) == []
