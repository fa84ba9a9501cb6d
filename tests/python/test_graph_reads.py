"""Neighbour reads, top-k, traversal and degrees, compared with networkx on the
same visible graph. The fixture graph is spread over two segments and the
active memtable, with parallel edges, self-loops, edges invalidated in a
newer source than the one that wrote them, edges valid only in a window,
deleted edges and a deleted node."""

import math
import os
import random
import time

import networkx as nx
import pytest

import velstrand
from segment_files import segment_dirs

H = 3_600_000
T0 = 1_700_000_000_000
# Read epochs: before most edges start, inside the windows, after them.
EPOCHS = [T0 - 5 * H, T0 + H, T0 + 6 * H]
DIRECTIONS = ["outgoing", "incoming", "both"]


class Model:
    """What the database should show: live nodes and every edge version."""

    def __init__(self):
        self.nodes = set()
        self.edges = {}  # id -> [src, dst, label, weight, valid_from, valid_to]

    def visible(self, epoch, labels=None):
        for eid, (s, d, lab, w, vf, vt) in self.edges.items():
            if s in self.nodes and d in self.nodes and vf <= epoch < vt:
                if labels is None or lab in labels:
                    yield eid, s, d, lab, w, vf, vt

    def graph(self, epoch, labels=None):
        g = nx.MultiDiGraph()
        g.add_nodes_from(self.nodes)
        for eid, s, d, lab, w, vf, vt in self.visible(epoch, labels):
            g.add_edge(s, d, key=eid, label=lab, weight=w, valid_from=vf, valid_to=vt)
        return g


def expected_neighbors(g, node, direction):
    """(neighbour, edge id, label, weight, valid_from, valid_to), a self-loop once."""
    out = set()
    if node not in g:
        return out
    if direction in ("outgoing", "both"):
        for _, nb, eid, a in g.out_edges(node, keys=True, data=True):
            out.add((nb, eid, a["label"], a["weight"], a["valid_from"], a["valid_to"]))
    if direction in ("incoming", "both"):
        for nb, _, eid, a in g.in_edges(node, keys=True, data=True):
            out.add((nb, eid, a["label"], a["weight"], a["valid_from"], a["valid_to"]))
    return out


def expected_degree(g, node, direction, weight=None):
    if node not in g:
        return 0
    if direction == "outgoing":
        return g.out_degree(node, weight=weight)
    if direction == "incoming":
        return g.in_degree(node, weight=weight)
    loops = [a["weight"] if weight else 1 for u, v, a in g.out_edges(node, data=True) if v == node]
    return g.degree(node, weight=weight) - sum(loops)


def entry_tuple(e):
    return (e.node_id, e.edge_id, e.label, e.weight, e.valid_from, e.valid_to)


def f32(x):
    import struct

    return struct.unpack("f", struct.pack("f", x))[0]


def build(db, seed=7, n=24, weights=(0.5, 1.0, 2.0, 3.25, -1.5), counts=(60, 50, 30)):
    rng = random.Random(seed)
    m = Model()
    ids = [db.upsert_node(["P"], f"n{i}") for i in range(n)]
    m.nodes.update(ids)

    def add(count):
        for _ in range(count):
            s, d = rng.choice(ids), rng.choice(ids)
            if rng.random() < 0.08:
                d = s
            lab = rng.choice(["K", "L", "M"])
            w = f32(rng.choice(weights))
            vf = T0 - rng.randrange(0, 10) * H
            vt = rng.choice([None, None, T0 + 5 * H])
            eid = db.upsert_edge(s, d, lab, weight=w, valid_from=vf, valid_to=vt)
            m.edges[eid] = [s, d, lab, w, vf, vt if vt is not None else 2**63 - 1]
            if rng.random() < 0.15:  # a parallel edge
                eid = db.upsert_edge(s, d, lab, weight=w, valid_from=vf)
                m.edges[eid] = [s, d, lab, w, vf, 2**63 - 1]

    add(counts[0])
    db.flush()
    add(counts[1])
    old = list(m.edges)
    db.flush()
    # Changes in a newer source than the versions they change.
    for eid in rng.sample(old, 10):
        db.invalidate_edge(eid, T0 + 2 * H)
        m.edges[eid][5] = T0 + 2 * H
    for eid in rng.sample(old, 6):
        if eid in m.edges:
            db.delete_edge(eid)
            del m.edges[eid]
    gone = ids[3]
    db.delete_node(gone)
    m.nodes.discard(gone)
    add(counts[2])
    return m, ids


@pytest.fixture(scope="module")
def graph_db(tmp_path_factory):
    path = tmp_path_factory.mktemp("graph") / "db"
    db = velstrand.Velstrand.open(str(path), wal_sync_mode="immediate")
    m, ids = build(db)
    assert len(segment_dirs(path)) >= 2
    yield db, m, ids + [10**12], path
    db.close()


def now_ms():
    return int(time.time() * 1000)


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("epoch", EPOCHS + [None])
def test_neighbors_and_batch_match_networkx(graph_db, direction, epoch):
    db, m, ids, _ = graph_db
    g = m.graph(epoch if epoch is not None else now_ms())
    batch = db.neighbors_batch(ids + ids[:3], direction=direction, at_epoch=epoch)
    for node in ids:
        want = expected_neighbors(g, node, direction)
        got = db.neighbors(node, direction=direction, at_epoch=epoch)
        assert len(got) == len(want), node
        assert {entry_tuple(e) for e in got} == want, node
        if want:
            assert [entry_tuple(e) for e in batch[node]] == [entry_tuple(e) for e in got]
        else:
            assert node not in batch
        # Pages of 3 chain through the cursor: each edge once, ascending.
        paged, after = [], None
        while True:
            page = db.neighbors_paged(node, direction=direction, at_epoch=epoch, limit=3, after=after)
            paged += [entry_tuple(e) for e in page.items]
            if page.next_cursor is None:
                break
            after = page.next_cursor
        assert [p[1] for p in paged] == sorted(e[1] for e in want)
        assert set(paged) == want


@pytest.mark.parametrize("labels", [["K"], ["K", "nope"], ["M", "L"]])
def test_label_filters_match_networkx(graph_db, labels):
    db, m, ids, _ = graph_db
    epoch = EPOCHS[1]
    g = m.graph(epoch, set(labels))
    for node in ids:
        for direction in DIRECTIONS:
            got = db.neighbors(node, direction=direction, edge_label_filter=labels, at_epoch=epoch)
            assert {entry_tuple(e) for e in got} == expected_neighbors(g, node, direction)
            assert db.degree(node, direction=direction, edge_label_filter=labels, at_epoch=epoch) == \
                expected_degree(g, node, direction)


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("epoch", EPOCHS + [None])
def test_degrees_match_networkx(graph_db, direction, epoch):
    db, m, ids, _ = graph_db
    g = m.graph(epoch if epoch is not None else now_ms())
    want = {n: expected_degree(g, n, direction) for n in ids}
    got = db.degrees(ids + ids, direction=direction, at_epoch=epoch)
    assert got == {n: d for n, d in want.items() if d}
    for n in ids:
        assert db.degree(n, direction=direction, at_epoch=epoch) == want[n]
        total = expected_degree(g, n, direction, weight="weight")
        assert db.sum_edge_weights(n, direction=direction, at_epoch=epoch) == pytest.approx(total)
        avg = db.avg_edge_weight(n, direction=direction, at_epoch=epoch)
        assert avg == (None if want[n] == 0 else pytest.approx(total / want[n]))


def test_degrees_of_a_large_shuffled_batch_equal_single_reads(graph_db):
    """Batches past the radix-sort threshold, with repeats, in random order;
    ids too large to share a word with their position take the other sort."""
    db, m, ids, _ = graph_db
    rng = random.Random(3)
    for direction in DIRECTIONS:
        want = {n: db.degree(n, direction=direction) for n in ids}
        for extra in ([], [2**64 - 1, 2**63]):
            batch = ids * 25 + extra
            rng.shuffle(batch)
            got = db.degrees(batch, direction=direction)
            expected = {n: want.get(n, 0) for n in dict.fromkeys(batch)}
            assert list(got.items()) == [(n, d) for n, d in expected.items() if d]


def test_degrees_of_many_nodes_across_sources_equal_single_reads(db):
    """More distinct ids than one run of the batched cache read, their deltas
    spread over two segments and the active memtable."""
    rng = random.Random(11)
    ids = [db.upsert_node(["P"], f"n{i}") for i in range(700)]
    for flushes in (True, True, False):
        for _ in range(900):
            db.upsert_edge(rng.choice(ids), rng.choice(ids), "K", weight=1.5)
        if flushes:
            db.flush()
    batch = ids + ids[:50]
    rng.shuffle(batch)
    at = now_ms()
    for direction in DIRECTIONS:
        want = [(n, d) for n in dict.fromkeys(batch) if (d := db.degree(n, direction=direction))]
        assert list(db.degrees(batch, direction=direction).items()) == want
        assert list(db.degrees(batch, direction=direction, at_epoch=at).items()) == want


def test_degree_cache_equals_walk(graph_db):
    """Without at_epoch the cache answers where it can; at the current time the
    walk must give the same numbers."""
    db, m, ids, _ = graph_db
    at = now_ms()
    for direction in DIRECTIONS:
        assert db.degrees(ids, direction=direction) == db.degrees(ids, direction=direction, at_epoch=at)
        for n in ids:
            assert db.sum_edge_weights(n, direction=direction) == pytest.approx(
                db.sum_edge_weights(n, direction=direction, at_epoch=at))


def test_damaged_degree_sidecar_falls_back_to_walking(tmp_path):
    path = tmp_path / "db"
    db = velstrand.Velstrand.open(str(path), wal_sync_mode="immediate")
    a, b, c = (db.upsert_node(["P"], k) for k in "abc")
    for s, d in [(a, b), (a, c), (b, c), (a, a)]:
        db.upsert_edge(s, d, "K", weight=2.0)
    db.flush()
    before = {d: db.degrees([a, b, c], direction=d) for d in DIRECTIONS}
    db.close()
    for seg in segment_dirs(path):
        f = path / "segments" / seg / "degree_delta.dat"
        data = bytearray(f.read_bytes())
        # The low byte of the first node's outgoing count: entries of 64
        # bytes end just before the 4-byte checksum, the count follows the id.
        data[len(data) - 4 - 64 * 3 + 8] ^= 0x04
        f.write_bytes(bytes(data))
    db = velstrand.Velstrand.open(str(path), wal_sync_mode="immediate")
    try:
        assert {d: db.degrees([a, b, c], direction=d) for d in DIRECTIONS} == before
        assert db.degree(a, direction="both") == 3
        assert db.sum_edge_weights(a) == 6.0
    finally:
        db.close()


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "pruned"])
def hub_db(tmp_path_factory, request):
    """A hub whose edges lie in two segments, a frozen memtable and the active
    one, ids interleaving through the sources: self-loops, edges invalidated
    or deleted in newer sources, a neighbour deleted after its edges were
    flushed, and a light neighbour that the "pruned" form's policy hides."""
    path = tmp_path_factory.mktemp("hub") / "db"
    db = velstrand.Velstrand.open(str(path), wal_sync_mode="immediate", compact_after_n_flushes=0)
    if request.param:
        db.set_prune_policy("light", max_weight=0.5)
    rng = random.Random(5)
    hub = db.upsert_node(["P"], "hub")
    others = [db.upsert_node(["P"], f"o{i}") for i in range(6)]
    light = db.upsert_node(["P"], "light", weight=0.1)
    gone = db.upsert_node(["P"], "gone")
    edges = []

    def specs(count, ends):
        out = []
        for _ in range(count):
            other = rng.choice(ends)
            a, b = (hub, other) if rng.random() < 0.5 else (other, hub)
            if rng.random() < 0.3:
                a = b = rng.choice([hub, other])  # a self-loop, of the hub or not
            vt = rng.choice([None, None, T0 + 5 * H])
            out.append({"from_id": a, "to_id": b, "label": rng.choice("KLM"), "weight": f32(rng.random()),
                        "valid_from": T0 - rng.randrange(3) * H, "valid_to": vt})
        return out

    def add(count, ends):
        for e in specs(count, ends):
            edges.append(db.upsert_edge(e.pop("from_id"), e.pop("to_id"), e.pop("label"), **e))

    def rewrite(count):
        for eid in rng.sample(edges, count):
            if rng.random() < 0.5:
                db.invalidate_edge(eid, T0 + 2 * H)
            else:
                db.delete_edge(eid)
                edges.remove(eid)

    ends = others + [hub, light, gone]
    add(40, ends)
    db.flush()
    rewrite(8)
    add(40, ends)
    db.flush()
    rewrite(8)
    db.delete_node(gone)
    ends.remove(gone)
    add(40, ends)
    # The next segment ids are taken: the flush fails and the memtable stays
    # frozen, through the retry that the one write after it starts too.
    segments = path / "segments"
    blockers = [segments / f"seg_{i:04}.tmp" for i in range(3, 6)]
    for b in blockers:
        b.write_text("in the way")
    with pytest.raises(velstrand.VelstrandError):
        db.flush()
    edges += db.batch_upsert_edges(specs(40, ends))
    assert db.stats().immutable_memtable_count == 1
    assert len([d for d in segment_dirs(path) if not d.endswith(".tmp")]) == 2
    yield db, hub, light, edges
    for b in blockers:
        b.unlink()
    try:
        db.close()
    except velstrand.VelstrandError:
        pass  # the failed retry, reported by the close


def all_neighbor_pages(db, node, limit, **kw):
    out, after = [], None
    while True:
        page = db.neighbors_paged(node, limit=limit, after=after, **kw)
        out += [entry_tuple(e) for e in page.items]
        if page.next_cursor is None:
            return out
        assert page.next_cursor == out[-1][1] and len(page.items) == limit
        assert after is None or page.next_cursor > after
        after = page.next_cursor


def test_hub_pages_equal_one_ascending_read(hub_db):
    db, hub, light, edges = hub_db
    for direction in DIRECTIONS:
        for labels in (None, ["K"], ["M", "L", "nope"]):
            for epoch in (T0 + H, T0 + 3 * H, None):
                kw = dict(direction=direction, edge_label_filter=labels, at_epoch=epoch)
                want = sorted((entry_tuple(e) for e in db.neighbors(hub, **kw)), key=lambda t: t[1])
                assert len({t[1] for t in want}) == len(want)
                for limit in (1, 2, 7, len(want) + 1):
                    assert all_neighbor_pages(db, hub, limit, **kw) == want, (kw, limit)
                assert [entry_tuple(e) for e in db.neighbors_paged(hub, **kw).items] == want
                # Cursors that are not edge ids of the hub.
                ids = {t[1] for t in want}
                for after in sorted({0, min(edges) - 1, max(edges) + 5, 2**64 - 1} |
                                    {e + 1 for e in edges if e + 1 not in ids}):
                    page = db.neighbors_paged(hub, limit=5, after=after, **kw)
                    rest = [t for t in want if t[1] > after]
                    assert [entry_tuple(e) for e in page.items] == rest[:5], (kw, after)
                    assert page.next_cursor == (rest[4][1] if len(rest) > 5 else None)
    shown = {e.node_id for e in db.neighbors(hub, direction="both")}
    assert (light in shown) != bool(db.list_prune_policies())


def bfs_expected(m, start, max_depth, direction, epoch, min_depth=1):
    g = m.graph(epoch)
    if start not in g:
        return []
    simple = {"outgoing": g, "incoming": g.reverse(copy=True), "both": g.to_undirected(as_view=False)}[direction]
    depth = nx.single_source_shortest_path_length(simple, start, cutoff=max_depth)
    hits = []
    for node, d in sorted(depth.items(), key=lambda x: (x[1], x[0])):
        if d < min_depth:
            continue
        via = None
        if d > 0:
            cands = []
            for eid, s, t, *_ in m.visible(epoch):
                pairs = {"outgoing": [(s, t)], "incoming": [(t, s)], "both": [(s, t), (t, s)]}[direction]
                for u, v in pairs:
                    if v == node and depth.get(u) == d - 1:
                        cands.append((u, eid))
            via = min(cands)[1]
        hits.append((node, d, via))
    return hits


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("epoch", [EPOCHS[1], EPOCHS[2]])
def test_traverse_matches_networkx(graph_db, direction, epoch):
    db, m, ids, _ = graph_db
    for start in ids[:8]:
        for max_depth, min_depth in [(1, 1), (2, 0), (3, 2)]:
            want = bfs_expected(m, start, max_depth, direction, epoch, min_depth)
            page = db.traverse(start, max_depth, min_depth=min_depth, direction=direction, at_epoch=epoch)
            assert [(h.node_id, h.depth, h.via_edge_id) for h in page.items] == want
            assert page.next_cursor is None
        # Pages of 4 resume without gaps or repeats.
        full = [(h.node_id, h.depth) for h in db.traverse(start, 4, direction=direction, at_epoch=epoch).items]
        got, cursor = [], None
        while True:
            page = db.traverse(start, 4, direction=direction, at_epoch=epoch, limit=4, cursor=cursor)
            got += [(h.node_id, h.depth) for h in page.items]
            assert len(page.items) <= 4
            cursor = page.next_cursor
            if cursor is None:
                break
        assert got == full


def levels_expected(m, start, max_depth, direction, epoch):
    """The traversal's (node, depth, via edge) by levels over an adjacency
    table: for graphs too large for bfs_expected's edge scans."""
    adj = {}
    for eid, s, t, *_ in m.visible(epoch):
        if direction in ("outgoing", "both"):
            adj.setdefault(s, []).append((t, eid))
        if direction in ("incoming", "both") and not (direction == "both" and s == t):
            adj.setdefault(t, []).append((s, eid))
    if start not in m.nodes:
        return []
    depth, via, frontier = {start: 0}, {}, [start]
    for d in range(1, max_depth + 1):
        reached = {}
        for u in frontier:
            for v, eid in adj.get(u, ()):
                if v not in depth and (v not in reached or (u, eid) < reached[v]):
                    reached[v] = (u, eid)
        for v, (u, eid) in reached.items():
            depth[v], via[v] = d, eid
        frontier = list(reached)
    return sorted(((v, d, via[v]) for v, d in depth.items() if d >= 1), key=lambda x: (x[1], x[0]))


@pytest.fixture(scope="module")
def wide_graph_db(tmp_path_factory):
    # Levels of hundreds of nodes and more nodes than one piece of the
    # components' walk: both walks are cut into pieces.
    path = tmp_path_factory.mktemp("wide") / "db"
    db = velstrand.Velstrand.open(str(path), wal_sync_mode="group_commit")
    m, ids = build(db, seed=11, n=2500, counts=(4000, 3500, 2500))
    yield db, m, ids
    db.close()


def checked_levels(db, m, start, max_depth, direction, epoch):
    """levels_expected, once the traversal has given exactly those hits."""
    want = levels_expected(m, start, max_depth, direction, epoch)
    page = db.traverse(start, max_depth, direction=direction, at_epoch=epoch)
    assert [(h.node_id, h.depth, h.via_edge_id) for h in page.items] == want
    return want


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_traverse_of_wide_levels_matches_model(wide_graph_db, direction):
    db, m, ids = wide_graph_db
    epoch = EPOCHS[2]
    widest = 0
    for start in ids[:6]:
        want = checked_levels(db, m, start, 8, direction, epoch)
        widest = max([widest] + [sum(1 for h in want if h[1] == d) for d in range(1, 9)])
    assert widest > 300


@pytest.fixture(scope="module")
def dense_graph_db(tmp_path_factory):
    # Walks that meet more than a few thousand nodes before a level of tens
    # of thousands of edges: that level is entered in groups on the pool.
    # Spread over two segments and the memtable, with deleted edges and
    # nodes; nodes written after the flushes lie past the segments' ids.
    path = tmp_path_factory.mktemp("dense") / "db"
    db = velstrand.Velstrand.open(str(path), wal_sync_mode="group_commit")
    rng = random.Random(13)
    m = Model()
    ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"n{i}"} for i in range(20000)])
    m.nodes.update(ids)

    def add(count, among):
        pairs = [(rng.choice(among), rng.choice(among)) for _ in range(count)]
        pairs += pairs[: count // 10]  # parallel edges
        edges = [{"from_id": s, "to_id": d, "label": rng.choice("KL"), "valid_from": T0 - H} for s, d in pairs]
        for eid, e in zip(db.batch_upsert_edges(edges), edges):
            m.edges[eid] = [e["from_id"], e["to_id"], e["label"], 1.0, T0 - H, 2**63 - 1]

    add(200000, ids)
    db.flush()
    add(150000, ids)
    db.flush()
    for eid in rng.sample(list(m.edges), 2000):
        db.delete_edge(eid)
        del m.edges[eid]
    for v in ids[5:25]:
        db.delete_node(v)
        m.nodes.discard(v)
    late = db.batch_upsert_nodes([{"labels": ["P"], "key": f"late{i}"} for i in range(400)])
    m.nodes.update(late)
    add(3000, ids + late)
    yield db, m, ids
    db.close()


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_traverse_of_levels_entered_on_the_pool_matches_model(dense_graph_db, direction):
    db, m, ids = dense_graph_db
    epoch = EPOCHS[2]
    for start in ids[:2]:
        want = checked_levels(db, m, start, 6, direction, epoch)
        assert len(want) > 5000
        scored = db.traverse(start, 6, direction=direction, at_epoch=epoch, decay_lambda=0.25).items
        assert [(h.node_id, h.score) for h in scored] == [(n, math.exp(-0.25 * d)) for n, d, _ in want]
        # A page limit inside the widest level, and the pages after it.
        got, cursor = [], None
        while True:
            page = db.traverse(start, 6, direction=direction, at_epoch=epoch, limit=2500, cursor=cursor)
            got += [(h.node_id, h.depth, h.via_edge_id) for h in page.items]
            cursor = page.next_cursor
            if cursor is None:
                break
        assert got == want


def test_components_of_a_wide_graph_match_networkx(wide_graph_db):
    db, m, _ = wide_graph_db
    epoch = EPOCHS[2]
    want = {}
    for comp in nx.weakly_connected_components(m.graph(epoch)):
        for n in comp:
            want[n] = min(comp)
    assert db.connected_components(at_epoch=epoch) == want


def test_traverse_edge_cases(db):
    a, b, c, d = (db.upsert_node(["P"], k) for k in "abcd")
    e_ab = db.upsert_edge(a, b, "K")
    db.upsert_edge(b, c, "K")
    db.upsert_edge(c, a, "K")
    db.upsert_edge(a, d, "L")
    hits = db.traverse(a, 5, decay_lambda=0.5).items
    assert [(h.node_id, h.depth) for h in hits] == [(b, 1), (d, 1), (c, 2)]
    assert [h.score for h in hits] == [math.exp(-0.5), math.exp(-0.5), math.exp(-1.0)]
    start = db.traverse(a, 0, min_depth=0, decay_lambda=0.0).items
    assert [(h.node_id, h.depth, h.via_edge_id, h.score) for h in start] == [(a, 0, None, 1.0)]
    assert db.traverse(a, 2).items[0].score is None
    assert [h.node_id for h in db.traverse(a, 3, min_depth=0, edge_label_filter=["zzz"]).items] == [a]
    assert [h.node_id for h in db.traverse(a, 3, edge_label_filter=[]).items] == [b, d, c]
    # Non-matching nodes are still expanded.
    e = db.upsert_node(["Q"], "e")
    db.upsert_edge(d, e, "K")
    emitted = db.traverse(a, 3, emit_node_label_filter={"labels": ["Q"]}).items
    assert [(h.node_id, h.depth) for h in emitted] == [(e, 2)]
    assert db.traverse(a, 3, limit=0).items == []
    assert db.traverse(10**9, 3).items == []
    far = db.traverse(a, 3, cursor=velstrand.TraversalCursor(9, 0))
    assert far.items == [] and far.next_cursor is None
    exact = db.traverse(a, 2, limit=4)
    assert len(exact.items) == 4 and exact.next_cursor is None
    short = db.traverse(a, 2, limit=3)
    assert short.next_cursor is not None
    rest = db.traverse(a, 2, limit=3, cursor=short.next_cursor)
    assert len(rest.items) == 1 and rest.next_cursor is None
    assert e_ab == db.traverse(a, 1).items[0].via_edge_id


def test_top_k_orders_by_score(db):
    a = db.upsert_node(["P"], "a")
    others = [db.upsert_node(["P"], f"o{i}") for i in range(6)]
    weights = [2.0, -1.0, 5.0, 5.0, 0.5, -3.0]
    edges = [db.upsert_edge(a, o, "K", weight=w, valid_from=T0 - i * H)
             for i, (o, w) in enumerate(zip(others, weights))]
    db.flush()
    late = db.upsert_edge(a, a, "K", weight=1.0, valid_from=T0)
    by_weight = db.top_k_neighbors(a, 4, at_epoch=T0)
    assert [e.edge_id for e in by_weight] == [edges[2], edges[3], edges[0], late]
    every = db.top_k_neighbors(a, 100, at_epoch=T0)
    assert [e.weight for e in every] == [5.0, 5.0, 2.0, 1.0, 0.5, -1.0, -3.0]
    assert [e.edge_id for e in db.top_k_neighbors(a, 1, at_epoch=T0)] == [edges[2]]
    recency = db.top_k_neighbors(a, 2, scoring="recency", at_epoch=T0)
    # Equal valid_from: the newer source (the memtable) is met first.
    assert [(e.edge_id, e.weight) for e in recency] == [(late, 1.0), (edges[0], 2.0)]
    decay = db.top_k_neighbors(a, 7, scoring="decay", decay_lambda=1.0, at_epoch=T0)
    scores = {e.edge_id: e.weight for e in decay}
    assert scores[late] == 1.0
    assert scores[edges[2]] == pytest.approx(5.0 * math.exp(-2.0), rel=1e-6)
    assert [e.weight for e in decay] == sorted(scores.values(), reverse=True)
    zero = db.top_k_neighbors(a, 7, scoring="decay", decay_lambda=0.0, at_epoch=T0)
    assert [e.weight for e in zero] == [e.weight for e in every]
    assert db.top_k_neighbors(a, 0) == []
    assert db.top_k_neighbors(a, 3, at_epoch=T0 - 100 * H) == []
    assert db.top_k_neighbors(a, 3, edge_label_filter=["nope"]) == []
    assert len(db.top_k_neighbors(a, 3, scoring="weight", decay_lambda=-1)) == 3


def test_decay_and_validity_bounds(db):
    a, b, c = (db.upsert_node(["P"], k) for k in "abc")
    e_now = db.upsert_edge(a, b, "K", weight=1.0, valid_from=T0)
    e_old = db.upsert_edge(a, c, "K", weight=2.0, valid_from=T0 - 2 * H, valid_to=T0 + H)
    decayed = db.neighbors(a, at_epoch=T0, decay_lambda=1.0)
    assert [e.edge_id for e in decayed] == [e_now, e_old]
    assert decayed[0].weight == 1.0
    assert decayed[1].weight == pytest.approx(2.0 * math.exp(-2.0), rel=1e-6)
    batch = db.neighbors_batch([b, a], at_epoch=T0, decay_lambda=1.0)
    assert list(batch) == [a] and [entry_tuple(e) for e in batch[a]] == [entry_tuple(e) for e in decayed]
    plain = db.neighbors(a, at_epoch=T0)
    for lam in (0.0, None):
        assert [entry_tuple(e) for e in db.neighbors(a, at_epoch=T0, decay_lambda=lam)] == \
            [entry_tuple(e) for e in plain]
    page = db.neighbors_paged(a, at_epoch=T0, decay_lambda=1.0, after=10**9, limit=1)
    assert [e.edge_id for e in page.items] == [e_now] and page.next_cursor is None
    assert [e.edge_id for e in db.neighbors(a, at_epoch=T0 + H)] == [e_now]
    assert [e.edge_id for e in db.neighbors(a, at_epoch=T0 - 2 * H)] == [e_old]
    assert db.neighbors(a, at_epoch=T0 - 2 * H - 1) == []
    assert len(db.neighbors(a, at_epoch=T0, limit=1)) == 1
    assert len(db.neighbors(a, at_epoch=T0, limit=0)) == 2
    last = db.neighbors_paged(a, at_epoch=T0, after=max(e_now, e_old))
    assert last.items == [] and last.next_cursor is None


def test_prune_policies_hide_neighbours(db):
    a, b, c = db.upsert_node(["P"], "a"), db.upsert_node(["P"], "b"), db.upsert_node(["P"], "c", weight=0.1)
    db.upsert_edge(a, b, "K", weight=2.0)
    db.upsert_edge(a, c, "K", weight=3.0)
    db.upsert_edge(c, b, "K")
    db.set_prune_policy("light", max_weight=0.2)
    assert [e.node_id for e in db.neighbors(a)] == [b]
    assert [e.node_id for e in db.neighbors_paged(a, limit=1).items] == [b]
    assert db.degree(a) == 1 and db.sum_edge_weights(a) == 2.0
    assert db.degrees([a, c], direction="both") == {a: 1, c: 2}
    assert [e.node_id for e in db.top_k_neighbors(a, 5)] == [b]
    assert db.neighbors_batch([a], at_epoch=0) == {}
    assert [h.node_id for h in db.traverse(a, 3).items] == [b]
    assert db.traverse(c, 2).items == []
    # A node whose every neighbour is hidden drops out of a batch; the others keep their visible ones.
    db.upsert_edge(b, c, "K")
    batch = db.neighbors_batch([c, b, a, c])
    assert {n: [e.node_id for e in es] for n, es in batch.items()} == {a: [b], c: [b]}


def test_bad_arguments(db):
    a = db.upsert_node(["P"], "a")
    db.upsert_edge(a, a, "K")
    cases = [
        (lambda: db.neighbors(a, direction="OUT"), ValueError, "Invalid direction 'OUT'"),
        (lambda: db.degree(a, direction=None), TypeError, "direction"),
        (lambda: db.neighbors(a, edge_label_filter="K"), TypeError, "edge_label_filter"),
        (lambda: db.degrees("ab"), TypeError, "node_ids"),
        (lambda: db.neighbors(-1), OverflowError, None),
        (lambda: db.neighbors(a, decay_lambda=-1.0), velstrand.VelstrandError, "decay_lambda must be non-negative"),
        (lambda: db.neighbors_batch([a], decay_lambda=float("inf")), ValueError, "decay_lambda must be a finite number"),
        (lambda: db.neighbors_paged(a, decay_lambda=float("nan")), ValueError, "decay_lambda must be a finite number"),
        (lambda: db.neighbors(a, edge_label_filter=[""]), velstrand.VelstrandError, None),
        (lambda: db.traverse(a, 0), velstrand.VelstrandError, "min_depth must be <= max_depth"),
        (lambda: db.traverse(a, 2, decay_lambda=float("nan")), velstrand.VelstrandError,
         "decay_lambda must be finite and non-negative"),
        (lambda: db.traverse(a, 2**32), OverflowError, None),
        (lambda: db.traverse(a, 2, cursor=(1, 2)), TypeError, "cursor"),
        (lambda: db.top_k_neighbors(a, 1, scoring="best"), ValueError, "Invalid scoring mode 'best'"),
        (lambda: db.top_k_neighbors(a, 1, scoring="decay"), ValueError, "requires decay_lambda"),
        (lambda: db.top_k_neighbors(a, 1, scoring="decay", decay_lambda=float("inf")), ValueError,
         "decay_lambda must be a finite non-negative number"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=text):
            call()
    # A negative decay with only unknown labels reads nothing and fails nothing.
    assert db.neighbors(a, edge_label_filter=["nope"], decay_lambda=-1.0) == []
    assert db.neighbors_batch([], decay_lambda=-1.0) == {}
    assert db.degree(a, edge_label_filter=["nope"]) == 0
    assert db.avg_edge_weight(a, edge_label_filter=["nope"]) is None
    assert db.degrees([a], edge_label_filter=["nope"]) == {}
    page = db.neighbors_paged(a, edge_label_filter=["nope"])
    assert page.items == [] and page.next_cursor is None


def test_deleted_node_reads_as_absent_and_can_return(tmp_path):
    """A node deleted in a segment and written again later keeps only the edges
    written after its deletion."""
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    try:
        a, b = db.upsert_node(["P"], "a"), db.upsert_node(["P"], "b")
        db.upsert_edge(a, b, "K")
        db.upsert_edge(b, b, "K")
        db.flush()
        db.delete_node(b)
        db.flush()
        for direction in DIRECTIONS:
            assert db.degree(b, direction=direction) == 0
            assert db.degrees([a, b], direction=direction) == {}
            assert db.neighbors(b, direction=direction) == []
        assert db.neighbors(a) == []
    finally:
        db.close()


def test_neighbors_follow_each_write_between_reads(db):
    """A thread's repeated reads of one node see every write in between: an
    added edge, a deleted edge (a tombstone in the memtable), a flush and an
    edge written after it, each read right after the one before."""
    a, b, c, d = (db.upsert_node(["P"], k) for k in "abcd")
    ab = db.upsert_edge(a, b, "K")
    targets = lambda: sorted(n.node_id for n in db.neighbors(a))  # noqa: E731
    assert targets() == [b]
    db.upsert_edge(a, c, "K")
    assert targets() == sorted([b, c])
    db.delete_edge(ab)
    assert targets() == [c]
    db.flush()
    assert targets() == [c]
    db.upsert_edge(a, d, "K")
    assert targets() == sorted([c, d])
    db.delete_node(d)
    assert targets() == [c]


def test_traverse_follows_each_write_between_reads(db):
    """Traversals and neighbour reads on one thread, each right after a
    write: an added edge, a deleted edge and node (tombstones in the
    memtable), a flush and edges written after it; each traversal equals the
    model's breadth-first answer."""
    m = Model()
    ids = [db.upsert_node(["P"], k) for k in "abcdef"]
    m.nodes.update(ids)
    a, b, c, d, e, f = ids

    def edge(s, t):
        m.edges[db.upsert_edge(s, t, "K")] = [s, t, "K", 1.0, 0, 2**63 - 1]

    def check():
        epoch = now_ms()
        for start in (a, b):
            db.neighbors(start)
            got = [(h.node_id, h.depth, h.via_edge_id) for h in db.traverse(start, 3, at_epoch=epoch).items]
            assert got == bfs_expected(m, start, 3, "outgoing", epoch)

    edge(a, b)
    edge(b, c)
    check()
    edge(a, c)
    edge(c, d)
    check()
    ac = [k for k, v in m.edges.items() if v[:2] == [a, c]][0]
    db.delete_edge(ac)
    del m.edges[ac]
    check()
    db.flush()
    check()
    edge(d, e)
    edge(b, f)
    check()
    db.delete_node(c)
    m.nodes.discard(c)
    check()


def test_degrees_keys_follow_the_ids_given(db):
    class Id(int):
        pass

    a, b, c = (db.upsert_node(["P"], k) for k in "abc")
    db.upsert_edge(a, b, "K")
    db.upsert_edge(a, c, "K")
    db.upsert_edge(c, b, "K")
    want = {a: 2, c: 1}
    for ids in ([c, b, a, c], (a, c, c), [Id(a), Id(c)]):
        got = db.degrees(ids)
        assert got == want
        assert all(type(k) is int for k in got)
    assert list(db.degrees([c, a])) == [c, a]

    # An id whose __index__ empties the list it sits in (and so drops itself).
    ids = [a]

    class Emptying:
        def __index__(self):
            ids.clear()
            return c

    ids.append(Emptying())
    assert db.degrees(ids) == want


def test_edges_among_dense_and_scattered_nodes_across_freezes_and_flushes(tmp_path):
    """Large batches of edges between a run of neighbouring nodes and nodes
    hundreds of ids apart (alone on their pages of list heads and degree
    counters), with deletes, give every node the neighbours and degrees the
    written edges imply: with the memtables freezing on their own as they
    fill, and once everything is flushed and the database reopened."""
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate", memtable_flush_threshold=256 * 1024)
    ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"n{i}"} for i in range(6000)])
    dense, scattered = ids[:300], ids[300::523]
    ends = dense + scattered
    rng = random.Random(5)
    live = {}  # edge id -> (from, to)

    def check(db):
        for n in dense[:40] + dense[-3:] + scattered + ids[301:303]:
            out = sorted(e for e, (s, _) in live.items() if s == n)
            into = sorted(e for e, (_, d) in live.items() if d == n)
            assert sorted(e.edge_id for e in db.neighbors(n, direction="outgoing")) == out, n
            assert sorted(e.edge_id for e in db.neighbors(n, direction="incoming")) == into, n
            assert db.degree(n, direction="outgoing") == len(out), n
            assert db.degree(n, direction="incoming") == len(into), n

    for round in range(4):
        pairs = [(rng.choice(ends), rng.choice(ends)) for _ in range(3000)]
        got = db.batch_upsert_edges([{"from_id": s, "to_id": d, "label": "K"} for s, d in pairs])
        live.update(zip(got, pairs))
        for eid in rng.sample(sorted(live), 150):
            db.delete_edge(eid)
            del live[eid]
        check(db)
    assert db.stats().segment_count >= 1
    db.flush()
    check(db)
    db.close()
    with velstrand.Velstrand.open(path) as db:
        check(db)


# Where an edge written onto a deleted node lives: the deletion and the
# edges in the memtable, flushed to one segment, the deletion flushed and
# the edges in the memtable (mixed), mixed and opened again, and all in the
# memtable opened again (the edges replayed), and mixed merged into one
# segment.
DANGLING_LAYOUTS = ["memtable", "segment", "mixed", "reopened", "replayed", "compacted"]


@pytest.mark.parametrize("layout", DANGLING_LAYOUTS)
def test_edges_onto_a_deleted_node_count_nowhere(tmp_path, layout):
    """An edge upserted onto a deleted node is taken and hidden from reads,
    as its other end is deleted: every degree question, cached or walked,
    answers what neighbors() lists."""
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    a, b, c = (db.upsert_node(["P"], k) for k in "abc")
    db.upsert_edge(a, c, "E", weight=2.0)
    db.upsert_edge(c, a, "F", weight=0.5)
    db.delete_node(b)
    if layout in ("mixed", "reopened", "compacted"):
        db.flush()
    db.upsert_edge(a, b, "E")
    db.batch_upsert_edges([{"from_id": b, "to_id": c, "label": "E", "weight": 4.0},
                           {"from_id": a, "to_id": b, "label": "F"}])
    if layout in ("segment", "compacted"):
        db.flush()
    if layout == "compacted":
        db.compact()
    if layout in ("reopened", "replayed"):
        db.close()
        db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    at = now_ms()
    for node in (a, b, c):
        for direction in DIRECTIONS:
            for labels in (None, ["E"]):
                listed = db.neighbors(node, direction=direction, edge_label_filter=labels)
                count, total = len(listed), sum(e.weight for e in listed)
                where = (layout, "abc"[(a, b, c).index(node)], direction, labels)
                for epoch in (None, at):
                    kw = dict(direction=direction, edge_label_filter=labels, at_epoch=epoch)
                    assert db.degree(node, **kw) == count, where
                    assert db.sum_edge_weights(node, **kw) == pytest.approx(total), where
                    assert db.avg_edge_weight(node, **kw) == (pytest.approx(total / count) if count else None), where
                    assert db.degrees([node], **kw) == ({node: count} if count else {}), where
    # What neighbors() lists, as GQL counts: the edges onto b are hidden
    # wherever b's tombstone sits, in their source or an older one.
    listed = sorted(e.node_id for e in db.neighbors(a, direction="both"))
    assert listed == [c, c], layout
    rows = db.execute_gql("MATCH (x:P {elementKey: 'a'})-[r]-(y) RETURN count(r) AS n", compact_rows=True)["rows"]
    assert rows == [[2]]
    db.close()
