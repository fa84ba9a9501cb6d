"""vector_search with a scope: the hits are the unscoped brute-force answer
filtered to the breadth-first neighbourhood of the start node (direction,
depth, edge labels, epoch), over memtable and segments; the neighbourhood's
edge cases and the scope's argument checks."""
import random

import pytest

from velstrand import Velstrand, VelstrandError

H = 3_600_000
T0 = 1_700_000_000_000
DIM = 4


def open_db(path):
    return Velstrand.open(str(path), wal_sync_mode="immediate", dense_vector_dimension=DIM,
                          dense_vector_metric="dot_product")


class Model:
    def __init__(self):
        self.nodes = {}  # id -> (label, dense or None, sparse dict or None)
        self.edges = {}  # id -> (src, dst, label, valid_from, valid_to)

    def reach(self, start, depth, direction, labels, epoch):
        if start not in self.nodes:
            return set()
        adj = {}
        for s, d, lab, vf, vt in self.edges.values():
            if s not in self.nodes or d not in self.nodes or not vf <= epoch < vt:
                continue
            if labels and lab not in labels:
                continue
            if direction in ("outgoing", "both"):
                adj.setdefault(s, set()).add(d)
            if direction in ("incoming", "both"):
                adj.setdefault(d, set()).add(s)
        seen, frontier = {start}, {start}
        for _ in range(depth):
            frontier = {n for f in frontier for n in adj.get(f, ())} - seen
            seen |= frontier
        return seen

    def dense(self, q, k, only, label=None):
        scored = [(sum(a * b for a, b in zip(q, v)), n) for n, (lab, v, _) in self.nodes.items()
                  if v is not None and n in only and (label is None or lab == label)]
        return [n for _, n in sorted(scored, key=lambda t: (-t[0], t[1]))[:k]]

    def sparse(self, q, k, only):
        qd = {}
        for d, w in q:
            qd[d] = qd.get(d, 0.0) + w
        scored = [(sum(w * qd.get(d, 0.0) for d, w in v.items()), n) for n, (_, _, v) in self.nodes.items()
                  if v is not None and n in only]
        return [n for _, n in sorted((t for t in scored if t[0] > 0), key=lambda t: (-t[0], t[1]))[:k]]


def build(db, rng):
    m = Model()

    def add_nodes(count, start):
        for i in range(start, start + count):
            label = "B" if i % 3 == 0 else "A"
            dense = [rng.gauss(0, 1) for _ in range(DIM)] if i % 7 != 3 else None
            sparse = {rng.randrange(12): rng.uniform(0.1, 2.0) for _ in range(3)} if i % 5 != 1 else None
            node = db.upsert_node([label], f"n{i}", dense_vector=dense,
                                  sparse_vector=list(sparse.items()) if sparse else None)
            m.nodes[node] = (label, dense, sparse)

    def add_edges(count):
        ids = list(m.nodes)
        for _ in range(count):
            s, d = rng.choice(ids), rng.choice(ids)
            lab = rng.choice(["K", "L"])
            vf = T0 - rng.randrange(0, 4) * H
            vt = rng.choice([None, None, T0 + 2 * H])
            eid = db.upsert_edge(s, d, lab, valid_from=vf, valid_to=vt)
            m.edges[eid] = (s, d, lab, vf, vt if vt is not None else 2**63 - 1)

    add_nodes(40, 0)
    add_edges(130)
    db.flush()
    add_nodes(30, 40)
    add_edges(100)
    db.flush()
    for node in rng.sample(list(m.nodes), 4):
        db.delete_node(node)
        del m.nodes[node]
    for eid in rng.sample(list(m.edges), 8):
        db.delete_edge(eid)
        del m.edges[eid]
    add_nodes(10, 70)
    add_edges(60)
    return m


def test_scope_equals_the_filtered_brute_force_answer(tmp_path):
    rng = random.Random(5)
    db = open_db(tmp_path / "db")
    m = build(db, rng)
    starts = sorted(m.nodes)[::9] + [10**12]

    def check():
        for start in starts:
            for depth, direction, labels, epoch in [
                (0, "outgoing", None, None), (1, "outgoing", None, None), (2, "incoming", ["K"], None),
                (2, "both", ["K", "zzz"], T0 + 3 * H), (3, "outgoing", [], T0 - 2 * H),
                (2, "both", ["zzz"], None),
            ]:
                scope = dict(scope_start_node_id=start, scope_max_depth=depth, scope_direction=direction,
                             scope_edge_label_filter=labels, scope_at_epoch=epoch)
                hood = m.reach(start, depth, direction, labels, epoch if epoch is not None else T0 + 10**9)
                q = [rng.gauss(0, 1) for _ in range(DIM)]
                got = db.vector_search("dense", 6, dense_query=q, **scope)
                assert [h.node_id for h in got] == m.dense(q, 6, hood), (start, depth, direction)
                got = db.vector_search("dense", 6, dense_query=q, label_filter={"labels": ["B"]}, **scope)
                assert [h.node_id for h in got] == m.dense(q, 6, hood, "B")
                sq = [(rng.randrange(12), rng.uniform(0.1, 1.0)) for _ in range(4)]
                got = db.vector_search("sparse", 6, sparse_query=sq, **scope)
                assert [h.node_id for h in got] == m.sparse(sq, 6, hood)
                # Hybrid fuses the two scoped lists of 2k candidates each.
                d2 = db.vector_search("dense", 6, dense_query=q, **scope)
                s2 = db.vector_search("sparse", 6, sparse_query=sq, **scope)
                fused = {}
                for hits in (d2, s2):
                    for rank, h in enumerate(hits, 1):
                        fused[h.node_id] = fused.get(h.node_id, 0.0) + 1.0 / (rank + 60)
                want = sorted(fused, key=lambda n: (-fused[n], n))[:3]
                got = db.vector_search("hybrid", 3, dense_query=q, sparse_query=sq, **scope)
                assert [h.node_id for h in got] == want

    check()
    db.close()
    db = open_db(tmp_path / "db")
    check()
    db.compact()
    check()
    db.close()


def test_neighbourhood_edge_cases(tmp_path):
    db = open_db(tmp_path / "db")
    v = lambda x: [x, 0.0, 0.0, 0.0]  # noqa: E731
    a = db.upsert_node(["A"], "a", dense_vector=v(1.0))
    b = db.upsert_node(["A"], "b", dense_vector=v(2.0))
    c = db.upsert_node(["A"], "c", dense_vector=v(3.0), weight=0.1)
    d = db.upsert_node(["A"], "d", dense_vector=v(4.0))
    e = db.upsert_node(["A"], "e", dense_vector=v(5.0))
    db.upsert_edge(a, b, "K")
    db.upsert_edge(a, c, "K")
    db.upsert_edge(c, d, "K")
    db.upsert_edge(b, e, "L")
    q = v(1.0)

    def ids(**scope):
        return [h.node_id for h in db.vector_search("dense", 10, dense_query=q, scope_start_node_id=a, **scope)]

    assert ids(scope_max_depth=0) == [a]
    assert ids(scope_max_depth=5) == [e, d, c, b, a]
    assert ids(scope_max_depth=5, scope_edge_label_filter=["zzz"]) == [a]
    assert ids(scope_max_depth=5, scope_edge_label_filter=[]) == [e, d, c, b, a]
    assert ids(scope_max_depth=5, scope_edge_label_filter=["L", "zzz"]) == [a]
    assert ids(scope_max_depth=1, scope_direction="incoming") == [a]
    # A node a prune policy hides is neither a hit nor walked through.
    db.set_prune_policy("light", max_weight=0.2)
    assert ids(scope_max_depth=5) == [e, b, a]
    assert [h.node_id for h in db.vector_search("dense", 10, dense_query=q, scope_start_node_id=c,
                                                scope_max_depth=3)] == []
    db.remove_prune_policy("light")
    # A start that does not exist or is deleted gives nothing, though the
    # query is still checked.
    assert db.vector_search("dense", 10, dense_query=q, scope_start_node_id=10**9, scope_max_depth=2) == []
    with pytest.raises(VelstrandError, match="does not match configured dimension"):
        db.vector_search("dense", 10, dense_query=[1.0], scope_start_node_id=10**9, scope_max_depth=2)
    db.delete_node(a)
    assert ids(scope_max_depth=3) == []
    db.close()


def test_scope_argument_checks(tmp_path):
    db = open_db(tmp_path / "db")
    a = db.upsert_node(["A"], "a", dense_vector=[1.0, 0.0, 0.0, 0.0])
    base = dict(mode="dense", k=3, dense_query=[1.0, 0.0, 0.0, 0.0], scope_start_node_id=a, scope_max_depth=1)
    cases = [
        (dict(scope_edge_label_filter="K"), TypeError, "scope_edge_label_filter"),
        (dict(scope_edge_label_filter=["K", 1]), TypeError, "scope_edge_label_filter"),
        (dict(scope_max_depth=-1), OverflowError, None),
        (dict(scope_max_depth=2**32), OverflowError, None),
        (dict(scope_start_node_id=-1), OverflowError, None),
        (dict(scope_at_epoch="now"), TypeError, "scope_at_epoch"),
        (dict(scope_direction=1), TypeError, "scope_direction"),
        (dict(scope_max_depth=None), ValueError,
         "scope_max_depth is required when scope_start_node_id is provided"),
        (dict(scope_direction="out"), ValueError,
         "Invalid direction 'out'. Must be 'outgoing', 'incoming', or 'both'."),
        # The scope's edge labels are resolved before a filter that matches
        # nothing ends the call, and before the query is looked at.
        (dict(scope_edge_label_filter=[""], label_filter={"labels": ["Nope"]}), VelstrandError,
         "label token name must not be empty"),
        (dict(scope_edge_label_filter=[""], dense_query=None), VelstrandError,
         "label token name must not be empty"),
        (dict(dense_query=None), VelstrandError, 'vector_search(mode="dense") requires dense_query'),
        (dict(mode="hybrid", dense_query=None), VelstrandError,
         'vector_search(mode="hybrid") requires at least one of dense_query or sparse_query'),
    ]
    for overrides, exc, text in cases:
        args = dict(base)
        args.update(overrides)
        with pytest.raises(exc) as info:
            db.vector_search(args.pop("mode"), args.pop("k"), **args)
        if text is not None:
            assert text in str(info.value), overrides
    # k of 0 with both hybrid queries ends the call before the scope.
    assert db.vector_search("hybrid", 0, dense_query=[1.0], sparse_query=[(1, -1.0)],
                            scope_start_node_id=a, scope_max_depth=1) == []
    assert db.vector_search("dense", 3, dense_query=[1.0, 0.0, 0.0, 0.0], label_filter={"labels": ["Nope"]},
                            scope_start_node_id=a, scope_max_depth=1) == []
    db.close()
