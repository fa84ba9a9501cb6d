"""Components, subgraphs, personalized PageRank and adjacency export against
networkx and a model of the visible graph (two segments and the memtable,
parallel edges, self-loops, invalidated and deleted edges, a deleted node),
then their edge cases, result classes and argument errors."""

import math
import random
import time

import networkx as nx
import pytest

import velstrand
from test_graph_reads import DIRECTIONS, EPOCHS, T0, build

LABEL_SETS = [None, ["K", "M"]]


@pytest.fixture(scope="module")
def graph_db(tmp_path_factory):
    db = velstrand.Velstrand.open(str(tmp_path_factory.mktemp("analytics") / "db"), wal_sync_mode="immediate")
    m, ids = build(db, seed=23, n=60)
    yield db, m, ids
    db.close()


@pytest.fixture(scope="module")
def positive_db(tmp_path_factory):
    """The same kind of graph with positive weights only, for PageRank."""
    db = velstrand.Velstrand.open(str(tmp_path_factory.mktemp("ppr") / "db"), wal_sync_mode="immediate")
    m, ids = build(db, seed=5, n=40, weights=(0.5, 1.0, 2.0, 3.25))
    yield db, m, ids
    db.close()


def now_ms():
    return int(time.time() * 1000)


# --- against networkx and the model ---


@pytest.mark.parametrize("epoch", EPOCHS)
@pytest.mark.parametrize("labels", LABEL_SETS)
def test_components_match_networkx(graph_db, epoch, labels):
    db, m, ids = graph_db
    want = {}
    for comp in nx.weakly_connected_components(m.graph(epoch, labels)):
        for n in comp:
            want[n] = min(comp)
    assert db.connected_components(at_epoch=epoch, edge_label_filter=labels) == want
    for node in ids:
        members = sorted(n for n, c in want.items() if c == want.get(node)) if node in want else []
        assert db.component_of(node, at_epoch=epoch, edge_label_filter=labels) == members


def expected_subgraph(m, epoch, labels, start, depth, direction):
    """(node set, edge id set, {node: level}) of a level-by-level walk."""
    g = m.graph(epoch, labels)
    adj = {n: [] for n in g}
    for s, d, eid in g.edges(keys=True):
        if direction in ("outgoing", "both"):
            adj[s].append((d, eid))
        if direction in ("incoming", "both"):
            adj[d].append((s, eid))
    level = {start: 0}
    frontier = [start]
    for k in range(1, depth + 1):
        nxt = []
        for u in frontier:
            for v, _ in adj[u]:
                if v not in level:
                    level[v] = k
                    nxt.append(v)
        frontier = nxt
    edges = {eid for u in level if level[u] < depth for v, eid in adj[u] if v in level and level[v] <= level[u] + 1}
    return set(level), edges, level


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("epoch", EPOCHS[1:])
@pytest.mark.parametrize("labels", LABEL_SETS)
def test_subgraph_matches_the_model(graph_db, direction, epoch, labels):
    db, m, ids = graph_db
    for start in ids[:12]:
        for depth in (0, 1, 2, 4):
            sub = db.extract_subgraph(start, depth, direction=direction, at_epoch=epoch, edge_label_filter=labels)
            nodes = [n.id for n in sub.nodes]
            edges = [e.id for e in sub.edges]
            if start not in m.nodes:
                assert nodes == [] and edges == []
                continue
            want_nodes, want_edges, level = expected_subgraph(m, epoch, labels, start, depth, direction)
            assert nodes[0] == start and len(nodes) == len(set(nodes)) and set(nodes) == want_nodes
            assert [level[n] for n in nodes] == sorted(level[n] for n in nodes)  # level by level
            assert len(edges) == len(set(edges)) and set(edges) == want_edges
            for e in sub.edges:
                s, d, lab, w, vf, vt = m.edges[e.id]
                assert (e.from_id, e.to_id, e.label, e.weight, e.valid_from, e.valid_to) == (s, d, lab, w, vf, vt)


@pytest.mark.parametrize("labels", LABEL_SETS)
def test_pagerank_matches_networkx(positive_db, labels):
    db, m, ids = positive_db
    g = nx.DiGraph()
    g.add_nodes_from(m.nodes)
    for _, s, d, _, w, _, _ in m.visible(now_ms(), labels):
        g.add_edge(s, d, weight=g.get_edge_data(s, d, {"weight": 0.0})["weight"] + w)
    for seeds in ([ids[0]], [ids[5], ids[9], ids[17]]):
        want = nx.pagerank(g, alpha=0.85, personalization={s: 1.0 for s in seeds}, max_iter=1000, tol=1e-14)
        got = db.personalized_pagerank(seeds, edge_label_filter=labels, max_iterations=1000, epsilon=1e-13)
        assert got.converged and got.algorithm == "exact" and got.approx is None
        scores = dict(zip(got.node_ids, got.scores))
        # networkx starts from a uniform vector: unreachable nodes keep a trace.
        assert set(scores) == {n for n, v in want.items() if v > 1e-10}
        for n, v in scores.items():
            assert v == pytest.approx(want[n], abs=1e-9)
        order = sorted(scores, key=lambda n: (-scores[n], n))
        assert got.node_ids == order
        approx = db.personalized_pagerank(seeds, algorithm="approx", edge_label_filter=labels,
                                          approx_residual_tolerance=1e-9)
        assert approx.algorithm == "approx" and approx.converged and approx.iterations == 0
        assert approx.approx.pushes > 0 and approx.approx.max_remaining_residual < 1e-6
        approx_scores = dict(zip(approx.node_ids, approx.scores))
        for n, v in want.items():
            assert approx_scores.get(n, 0.0) == pytest.approx(v, abs=1e-5)


def test_export_matches_the_visible_edges(graph_db):
    db, m, ids = graph_db
    e = db.export_adjacency()
    assert e.node_ids == sorted(m.nodes)
    assert e.node_labels == ["P"] and e.node_label_indexes == [[0]] * len(m.nodes)
    got = sorted((x.from_id, x.to_id, e.edge_labels[x.edge_label_index], x.weight) for x in e.edges)
    want = sorted((s, d, lab, w) for _, s, d, lab, w, _, _ in m.visible(now_ms()))
    assert got == want
    only = db.export_adjacency(edge_label_filter=["K", "nope"], include_weights=False)
    assert only.edge_labels == ["K"] and {x.weight for x in only.edges} == {None}
    assert len(only.edges) == sum(1 for x in m.visible(now_ms()) if x[3] == "K")


# --- edge cases ---


def chain(db, *keys, labels=("P",)):
    return [db.upsert_node(list(labels), k) for k in keys]


def test_subgraph_cases(db):
    a, b, c = chain(db, "a", "b", "c")
    ab = db.upsert_edge(a, b, "K")
    db.upsert_edge(b, c, "K")
    empty = db.extract_subgraph(10**9, 3)
    assert repr(empty) == "Subgraph(nodes=0, edges=0)" and empty.nodes == [] and empty.edges == []
    only = db.extract_subgraph(a, 0)
    assert [n.id for n in only.nodes] == [a] and only.edges == []
    one = db.extract_subgraph(a, 1)
    assert [n.id for n in one.nodes] == [a, b] and [x.id for x in one.edges] == [ab]
    assert repr(one) == "Subgraph(nodes=2, edges=1)"
    assert [n.id for n in db.extract_subgraph(a, 1, direction="incoming").nodes] == [a]
    assert [n.id for n in db.extract_subgraph(a, 5, edge_label_filter=["nope"]).nodes] == [a]
    # Two reads give distinct lists of distinct, equal objects.
    first, second = one.nodes, one.nodes
    assert first is not second and first[0] is not second[0] and first[0].id == second[0].id
    assert first[0].labels == ["P"] and first[0].key == "a"


def test_subgraph_triangle_and_filters(db):
    a, b, c = chain(db, "a", "b", "c")
    x = db.upsert_node(["Q"], "x")
    e12, e13, e23 = db.upsert_edge(a, b, "K"), db.upsert_edge(a, c, "K"), db.upsert_edge(b, c, "K")
    e1x, ex3 = db.upsert_edge(a, x, "K"), db.upsert_edge(x, c, "K")
    late = db.upsert_edge(c, a, "K", valid_from=T0 - 10, valid_to=T0)
    db.flush()
    one = db.extract_subgraph(a, 1)
    assert {n.id for n in one.nodes} == {a, b, c, x} and {e.id for e in one.edges} == {e12, e13, e1x}
    two = db.extract_subgraph(a, 2)
    assert {e.id for e in two.edges} == {e12, e13, e1x, e23, ex3}
    # A refused node is left out with its edges and never expanded.
    only_p = {"labels": ["P"]}
    sub = db.extract_subgraph(a, 3, node_label_filter=only_p)
    assert [n.id for n in sub.nodes] == [a, b, c] and {e.id for e in sub.edges} == {e12, e13, e23}
    assert db.extract_subgraph(x, 2, node_label_filter=only_p).nodes == []
    assert db.extract_subgraph(a, 2, node_label_filter={"labels": ["nope"], "mode": "any"}).nodes == []
    # Validity: an edge valid only before at_epoch is not crossed.
    assert late in {e.id for e in db.extract_subgraph(c, 1, at_epoch=T0 - 1).edges}
    assert [n.id for n in db.extract_subgraph(c, 1, at_epoch=T0).nodes] == [c]


def test_component_cases(db):
    a, b, c, lone = chain(db, "a", "b", "c", "lone")
    q = db.upsert_node(["Q"], "q")
    db.upsert_edge(a, b, "K")
    db.upsert_edge(c, b, "K")
    db.upsert_edge(c, c, "K")
    db.upsert_edge(b, q, "K")
    db.flush()
    assert db.component_of(lone) == [lone]
    assert db.component_of(a) == [a, b, c, q]
    assert db.component_of(10**9) == []
    assert db.component_of(a, edge_label_filter=["nope"]) == [a]
    assert db.component_of(q, node_label_filter={"labels": ["P"]}) == []
    cc = db.connected_components()
    assert cc == {a: a, b: a, c: a, q: a, lone: lone}
    assert db.connected_components(edge_label_filter=[]) == cc
    assert db.connected_components(edge_label_filter=["nope"]) == {n: n for n in cc}
    assert db.connected_components(node_label_filter={"labels": ["nope"]}) == {}
    assert db.connected_components(node_label_filter={"labels": ["P", "Q"]}) == {}  # mode all
    assert set(db.connected_components(node_label_filter={"labels": ["P", "Q"], "mode": "any"})) == set(cc)
    db.delete_node(b)
    assert db.component_of(a) == [a] and db.component_of(b) == []
    assert db.connected_components() == {a: a, c: c, q: q, lone: lone}


def test_components_validity_bounds_and_prune(db):
    a, b, c = chain(db, "a", "b", "c")
    mid = db.upsert_node(["P"], "mid", weight=0.1)
    db.upsert_edge(a, b, "K", valid_from=T0, valid_to=T0 + 10)
    db.upsert_edge(b, mid, "K")
    db.upsert_edge(mid, c, "K")
    assert db.connected_components(at_epoch=T0)[b] == a
    assert db.connected_components(at_epoch=T0 + 10)[b] == b
    assert db.connected_components(at_epoch=T0 - 1)[c] == c
    assert db.connected_components()[c] == b
    db.set_prune_policy("light", max_weight=0.2)
    cc = db.connected_components()
    assert mid not in cc and cc[c] == c and cc[b] == b
    assert db.component_of(b) == [b] and db.component_of(mid) == []


def test_pagerank_cases(db):
    empty = db.personalized_pagerank([], damping_factor=5.0)
    assert (empty.node_ids, empty.scores, empty.iterations, empty.converged, empty.algorithm, empty.approx) == (
        [], [], 0, True, "exact", None)
    lone = db.upsert_node(["P"], "lone")
    for d in (0.0, 1.0, float("nan")):
        with pytest.raises(velstrand.VelstrandError, match=r"damping_factor must be in \(0\.0, 1\.0\)"):
            db.personalized_pagerank([lone], damping_factor=d)
    assert db.personalized_pagerank([lone], damping_factor=0.5).scores == [1.0]
    assert db.personalized_pagerank([lone], approx_residual_tolerance=0.0).converged
    with pytest.raises(velstrand.VelstrandError, match=r"approx_residual_tolerance must be > 0\.0"):
        db.personalized_pagerank([lone], algorithm="approx", approx_residual_tolerance=0.0)
    exact = db.personalized_pagerank([lone])
    assert (exact.node_ids, exact.scores, exact.iterations, exact.converged) == ([lone], [1.0], 1, True)
    assert repr(exact) == "PprResult(nodes=1, iterations=1, converged=true, algorithm='exact')"
    approx = db.personalized_pagerank([lone], algorithm="approx_forward_push")
    meta = approx.approx
    assert approx.algorithm == "approx" and meta.pushes == 71 and meta.residual_tolerance == 1e-5
    assert meta.max_remaining_residual == pytest.approx(0.85**71, rel=1e-12)
    assert approx.scores[0] == pytest.approx(sum(0.15 * 0.85**k for k in range(71)), rel=1e-12)
    assert repr(meta).startswith("PprApproxMeta(residual_tolerance=0.00001, pushes=71, max_remaining_residual=")
    none = db.personalized_pagerank([], algorithm="approx", approx_residual_tolerance=2.0)
    assert repr(none.approx) == "PprApproxMeta(residual_tolerance=2, pushes=0, max_remaining_residual=0)"


def test_pagerank_seeds_filters_and_cuts(db):
    a, b, c, d, e = chain(db, "a", "b", "c", "d", "e")
    for s, t in ((a, b), (a, c), (b, d), (c, d), (d, e), (e, a)):
        db.upsert_edge(s, t, "K")
    twice = db.personalized_pagerank([e, e, a, 10**9])
    assert twice.node_ids == db.personalized_pagerank([a, e]).node_ids
    assert db.personalized_pagerank([10**9]).node_ids == []
    blocked = db.personalized_pagerank([a, b, c], edge_label_filter=["nope"])
    assert blocked.iterations == 1 and blocked.node_ids == [a, b, c]
    assert blocked.scores == pytest.approx([1 / 3] * 3)
    zero = db.personalized_pagerank([a, b], max_iterations=0)
    assert (zero.scores, zero.iterations, zero.converged) == ([0.5, 0.5], 0, False)
    full = db.personalized_pagerank([a])
    assert len(full.node_ids) == 5
    top = db.personalized_pagerank([a], max_results=2)
    assert top.node_ids == full.node_ids[:2] and top.scores == full.scores[:2]
    assert db.personalized_pagerank([a], max_results=0).node_ids == []
    assert db.personalized_pagerank([a], max_results=10**9).node_ids == full.node_ids
    # A symmetric pair ties: ascending id.
    assert full.node_ids.index(b) < full.node_ids.index(c)
    # Unreachable under the filter: not listed.
    db.upsert_edge(a, db.upsert_node(["P"], "f"), "L")
    assert len(db.personalized_pagerank([a], edge_label_filter=["K"]).node_ids) == 5


def test_approximate_pagerank_stops_on_runaway_mass(db):
    # Negative weights: the cycle a -> b -> a gains mass on every round.
    a, b, c = chain(db, "a", "b", "c")
    db.upsert_edge(a, b, "K", weight=2.0)
    db.upsert_edge(a, c, "K", weight=-1.0)
    db.upsert_edge(b, a, "K")
    r = db.personalized_pagerank([a], algorithm="approx")
    assert r.converged is False and r.approx.pushes > 0


def test_export_cases(db):
    z = db.upsert_node(["Z"], "z")
    a = db.upsert_node(["A", "Z"], "a")
    out = db.upsert_node(["Q"], "out")
    db.upsert_edge(a, z, "L", weight=0.1)
    db.upsert_edge(z, z, "K", weight=2**-16)
    db.upsert_edge(z, a, "L")
    db.upsert_edge(z, out, "K")
    e = db.export_adjacency(node_label_filter={"labels": ["Z"]})
    assert e.node_ids == [z, a] and e.node_labels == ["Z", "A"]  # by label id, not by name
    assert e.node_label_indexes == [[0], [0, 1]]
    edges = e.edges
    names = [e.edge_labels[x.edge_label_index] for x in edges]
    assert e.edge_labels == list(dict.fromkeys(names))  # by first use
    assert [x.from_id for x in edges] == [z, z, a]
    assert sorted(zip([(x.from_id, x.to_id) for x in edges], names)) == sorted(
        [((z, z), "K"), ((z, a), "L"), ((a, z), "L")])
    at = {n: i for i, n in enumerate(e.edge_labels)}
    reprs = {repr(x) for x in edges}
    assert f"ExportEdge(from={a}, to={z}, edge_label_index={at['L']}, weight=Some(0.10000000149011612))" in reprs
    assert f"ExportEdge(from={z}, to={z}, edge_label_index={at['K']}, weight=Some(1.52587890625e-5))" in reprs
    assert f"ExportEdge(from={z}, to={a}, edge_label_index={at['L']}, weight=Some(1.0))" in reprs
    assert repr(e) == "AdjacencyExport(nodes=2, edges=3)"
    bare = db.export_adjacency(include_weights=False)
    assert {x.weight for x in bare.edges} == {None} and len(bare.edges) == 4
    assert "weight=None" in repr(bare.edges[0])
    nothing = db.export_adjacency(node_label_filter={"labels": ["nope"]})
    assert (nothing.node_ids, nothing.node_labels, nothing.node_label_indexes, nothing.edge_labels,
            nothing.edges) == ([], [], [], [], [])
    no_edges = db.export_adjacency(edge_label_filter=["nope"])
    assert no_edges.node_ids == [z, a, out] and no_edges.edges == [] and no_edges.edge_labels == []


def test_across_flushes_deletes_and_tombstones(db):
    a, b, c = chain(db, "a", "b", "c")
    ab = db.upsert_edge(a, b, "K")
    bc = db.upsert_edge(b, c, "K")
    db.flush()
    db.delete_edge(ab)  # a tombstone newer than the segment holding the edge
    db.flush()
    assert db.connected_components() == {a: a, b: b, c: b}
    assert db.component_of(c) == [b, c]
    assert [x.id for x in db.extract_subgraph(b, 2, direction="both").edges] == [bc]
    assert [(x.from_id, x.to_id) for x in db.export_adjacency().edges] == [(b, c)]
    db.delete_node(c)
    db.flush()
    assert db.connected_components() == {a: a, b: b}
    assert db.personalized_pagerank([b]).node_ids == [b]
    assert db.export_adjacency().edges == []


def test_bad_arguments(db):
    a = db.upsert_node(["P"], "a")
    with pytest.raises(ValueError, match=r"Invalid algorithm 'Exact'\. Must be 'exact' or 'approx'\."):
        db.personalized_pagerank([a], algorithm="Exact")
    with pytest.raises(OverflowError):
        db.personalized_pagerank([a], max_iterations=-1)
    with pytest.raises(TypeError):
        db.personalized_pagerank("abc")
    with pytest.raises(TypeError, match="edge_label_filter"):
        db.connected_components(edge_label_filter="K")
    with pytest.raises(TypeError, match="connected_components node_label_filter must be a dict"):
        db.connected_components(node_label_filter=["P"])
    with pytest.raises(TypeError, match="component_of node_label_filter must be a dict"):
        db.component_of(a, node_label_filter="P")
    with pytest.raises(TypeError, match="extract_subgraph node_label_filter must be a dict"):
        db.extract_subgraph(a, 1, node_label_filter=1)
    with pytest.raises(TypeError, match="export_adjacency node_label_filter must be a dict"):
        db.export_adjacency(node_label_filter=1)
    with pytest.raises(TypeError):
        db.export_adjacency(include_weights=None)
    with pytest.raises(ValueError, match="Invalid direction 'up'"):
        db.extract_subgraph(a, 1, direction="up")
    for bad in ((-1, 1), (a, 2**32), (a, -1)):
        with pytest.raises(OverflowError):
            db.extract_subgraph(*bad)
    with pytest.raises(velstrand.VelstrandError):
        db.connected_components(edge_label_filter=[""])
    db.close()
    for call in (lambda: db.connected_components(), lambda: db.component_of(a),
                 lambda: db.extract_subgraph(a, 1), lambda: db.personalized_pagerank([a]),
                 lambda: db.export_adjacency()):
        with pytest.raises(velstrand.VelstrandError, match="Database is closed"):
            call()


def test_large_component_walk(tmp_path):
    """Enough nodes for the walk to run in many parallel pieces into one union-find."""
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="group_commit")
    try:
        n = 20_000
        rng = random.Random(3)
        ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"n{i}"} for i in range(n)])
        pairs = [(rng.choice(ids), rng.choice(ids)) for _ in range(n // 2)]
        db.batch_upsert_edges([{"from_id": s, "to_id": d, "label": "K"} for s, d in pairs[: n // 4]])
        db.flush()
        db.batch_upsert_edges([{"from_id": s, "to_id": d, "label": "K"} for s, d in pairs[n // 4:]])
        g = nx.Graph()
        g.add_nodes_from(ids)
        g.add_edges_from(pairs)
        want = {v: min(c) for c in nx.connected_components(g) for v in c}
        assert db.connected_components() == want
        big = max(nx.connected_components(g), key=len)
        assert db.component_of(min(big)) == sorted(big)
        assert len(db.export_adjacency().edges) == len(pairs)
        assert math.isclose(sum(db.personalized_pagerank([min(big)]).scores), 1.0, rel_tol=1e-9)
    finally:
        db.close()


def test_same_answers_from_the_memtable_and_one_segment(db):
    p = [db.upsert_node(["P"], f"p{i}", weight=0.1 if i == 2 else 1.0) for i in range(4)]
    q = [db.upsert_node(["Q", "P"], f"q{i}") for i in range(3)]
    gone = db.upsert_node(["P"], "gone")
    for s, d in ((p[0], p[1]), (p[1], q[0]), (q[0], q[1]), (p[2], p[3]), (gone, p[3])):
        db.upsert_edge(s, d, "K")
    db.delete_node(gone)
    db.set_prune_policy("light", max_weight=0.2)

    def answers():
        return (db.connected_components(), db.connected_components(node_label_filter={"labels": ["Q"]}),
                [(x.node_ids, x.node_label_indexes, [(e.from_id, e.to_id) for e in x.edges])
                 for x in (db.export_adjacency(), db.export_adjacency(node_label_filter={"labels": ["Q"]}))])

    before = answers()
    assert set(before[0]) == set(p + q) - {p[2]}
    db.flush()
    db.compact()
    assert answers() == before
