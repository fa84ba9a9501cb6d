"""vector_search: dense mode exact k nearest and sparse mode equal to a
brute-force dot product over the memtable and segments (flushed, reopened,
compacted), hybrid fusion, the label filter, the argument checks in their
order, and the hit class."""
import math
import random
import struct

import pytest

from velstrand import Velstrand, VelstrandError, VectorHit


def open_db(path, **options):
    options.setdefault("wal_sync_mode", "immediate")
    return Velstrand.open(str(path), **options)


def score(metric, q, v):
    dot = sum(a * b for a, b in zip(q, v))
    if metric == "dot_product":
        return dot
    if metric == "euclidean":
        return -sum((a - b) ** 2 for a, b in zip(q, v))
    n = math.sqrt(sum(a * a for a in q)) * math.sqrt(sum(b * b for b in v))
    return 0.0 if n == 0 else dot / n


@pytest.mark.parametrize("metric", ["cosine", "euclidean", "dot_product"])
def test_dense_search_is_exact_across_sources(tmp_path, metric):
    rng = random.Random(7)
    db = open_db(tmp_path / "db", dense_vector_dimension=8, dense_vector_metric=metric)
    vectors = {}
    for round_ in range(3):
        for i in range(300):
            v = [rng.gauss(0, 1) for _ in range(8)]
            label = "B" if i % 4 == 0 else "A"
            node = db.upsert_node([label], f"{round_}-{i}", dense_vector=v)
            vectors[node] = (v, label)
        if round_ < 2:
            db.flush()
    for node in list(vectors)[::41]:
        db.delete_node(node)
        del vectors[node]

    def check():
        for _ in range(4):
            q = [rng.gauss(0, 1) for _ in range(8)]
            for only_b in (False, True):
                want = sorted(((score(metric, q, v), n) for n, (v, label) in vectors.items()
                               if not only_b or label == "B"), key=lambda t: (-t[0], t[1]))[:10]
                got = db.vector_search("dense", 10, dense_query=q,
                                       label_filter={"labels": ["B"]} if only_b else None)
                assert [h.node_id for h in got] == [n for _, n in want]
                assert [h.score for h in got] == pytest.approx([s for s, _ in want], rel=1e-4, abs=1e-5)

    check()
    db.compact()
    check()
    db.close()


def test_argument_checks_and_hits(tmp_path):
    db = open_db(tmp_path / "db", dense_vector_dimension=2, dense_vector_metric="euclidean")
    a = db.upsert_node(["A"], "a", dense_vector=[1.0, 0.0])
    db.upsert_node(["A"], "b", dense_vector=[5.0, 0.0])
    hits = db.vector_search("dense", 5, dense_query=[1.0, 0.0])
    assert [h.node_id for h in hits] == [a, a + 1]
    assert isinstance(hits[0], VectorHit)
    assert repr(hits[1]) == f"VectorHit(node_id={a + 1}, score=-16.0000)"
    assert db.vector_search("dense", 0, dense_query=[1.0]) == []

    cases = [
        (dict(mode="Dense"), ValueError, "Invalid mode 'Dense'. Must be 'dense', 'sparse', or 'hybrid'."),
        (dict(fusion_mode="rrf"), ValueError,
         "Invalid fusion_mode 'rrf'. Must be 'weighted_rank', 'reciprocal_rank', or 'weighted_score'."),
        (dict(scope_start_node_id=1), ValueError,
         "scope_max_depth is required when scope_start_node_id is provided"),
        (dict(scope_start_node_id=1, scope_max_depth=1, scope_direction="up"), ValueError,
         "Invalid direction 'up'. Must be 'outgoing', 'incoming', or 'both'."),
        (dict(dense_query=None), VelstrandError, 'vector_search(mode="dense") requires dense_query'),
        (dict(ef_search=0), VelstrandError, "vector_search ef_search must be > 0"),
        (dict(dense_query=[1.0]), VelstrandError, "dense vector length 1 does not match configured dimension 2"),
        (dict(dense_query=[1.0], label_filter={"labels": ["Nope"]}), VelstrandError,
         "dense vector length 1 does not match configured dimension 2"),
        (dict(dense_query="ab"), TypeError, "dense_query"),
        (dict(k=-1), OverflowError, None),
        (dict(mode="hybrid", dense_query=None), VelstrandError,
         'vector_search(mode="hybrid") requires at least one of dense_query or sparse_query'),
    ]
    for overrides, exc, text in cases:
        args = dict(mode="dense", k=3, dense_query=[1.0, 0.0])
        args.update(overrides)
        with pytest.raises(exc) as info:
            db.vector_search(args.pop("mode"), args.pop("k"), **args)
        if text is not None:
            assert text in str(info.value), overrides
    # A filter that matches nothing returns nothing once the query passes;
    # a scope direction without a start is ignored.
    assert db.vector_search("dense", 3, dense_query=[1.0, 0.0], label_filter={"labels": ["Nope"]}) == []
    assert len(db.vector_search("dense", 3, dense_query=[1.0, 0.0], scope_direction="up")) == 2
    db.close()
    with pytest.raises(VelstrandError, match="Database is closed"):
        db.vector_search("dense", 3, dense_query=[1.0, 0.0])

    plain = open_db(tmp_path / "plain")
    with pytest.raises(VelstrandError, match="dense vector search is not configured"):
        plain.vector_search("dense", 3, dense_query=[1.0, 0.0])
    assert plain.vector_search("dense", 3, dense_query=[1.0], label_filter={"labels": ["Nope"]}) == []
    plain.close()


class _Truth:
    """What the database should hold: one row per node, numpy brute force."""

    def __init__(self, np, metric, dim):
        self.np, self.metric, self.dim = np, metric, dim
        self.rows, self.alive, self.is_b, self.ids, self.key = [], [], [], [], {}
        self.row_of = {}

    def put(self, node, key, label, vector):
        if node not in self.row_of:
            self.row_of[node] = len(self.ids)
            self.ids.append(node)
            self.rows.append(None)
            self.alive.append(False)
            self.is_b.append(False)
        r = self.row_of[node]
        self.key[node] = (label, key)
        self.rows[r] = vector
        self.alive[r] = vector is not None
        self.is_b[r] = label == "B"

    def drop(self, node):
        self.alive[self.row_of[node]] = False

    def arrays(self):
        np = self.np
        zero = np.zeros(self.dim, dtype=np.float32)
        data = np.stack([zero if v is None else v for v in self.rows]).astype(np.float64)
        return data, np.asarray(self.alive), np.asarray(self.is_b), np.asarray(self.ids, dtype=np.uint64)

    def scores(self, data, q):
        np = self.np
        q = q.astype(np.float64)
        dots = data @ q
        if self.metric == "dot_product":
            return dots
        if self.metric == "euclidean":
            return -((data - q) ** 2).sum(axis=1)
        norms = np.sqrt((data * data).sum(axis=1)) * np.sqrt(q @ q)
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(norms == 0, 0.0, dots / norms)


@pytest.mark.parametrize("metric, data", [("cosine", "gaussian"), ("euclidean", "gaussian"),
                                          ("dot_product", "gaussian"), ("euclidean", "clustered"),
                                          ("dot_product", "clustered")])
def test_dense_search_equals_exhaustive_numpy_search(tmp_path, metric, data):
    """Several segments and a memtable of 128-dimensional vectors (the size
    from VELSTRAND_VECTOR_EXACT_POINTS, 100000 for the full check): every
    result is the exhaustive top k, through updates, versions without a
    vector, deletes, flush, reopen and compaction. Clustered vectors, in
    segments large enough for the exact scans' block balls, have most
    blocks skipped by them."""
    np = pytest.importorskip("numpy")
    import os
    total = int(os.environ.get("VELSTRAND_VECTOR_EXACT_POINTS", "6000" if data == "gaussian" else "17000"))
    dim, k, parts = 128, 10, 4
    rng = np.random.default_rng({"cosine": 1, "euclidean": 2, "dot_product": 3}[metric])
    centres = 4.0 * rng.standard_normal((30, dim), dtype=np.float32)

    def draw(count):
        if data == "gaussian":
            return rng.standard_normal((count, dim), dtype=np.float32)
        at = rng.integers(0, len(centres), count)
        return (centres[at] + rng.standard_normal((count, dim), dtype=np.float32)).astype(np.float32)
    path = tmp_path / "db"
    opts = dict(dense_vector_dimension=dim, dense_vector_metric=metric, memtable_flush_threshold=0,
                memtable_hard_cap_bytes=0)
    db = open_db(path, **opts)
    truth = _Truth(np, metric, dim)
    per = total // parts
    for part in range(parts):
        vs = draw(per)
        nodes = []
        for i in range(per):
            node = {"labels": ["B" if i % 3 == 0 else "A"], "key": f"{part}-{i}"}
            if i % 13 != 5:
                node["dense_vector"] = vs[i].tolist()
            nodes.append(node)
        for node, spec, i in zip(db.batch_upsert_nodes(nodes), nodes, range(per)):
            truth.put(node, spec["key"], spec["labels"][0], vs[i] if "dense_vector" in spec else None)
        if part < parts - 1:
            db.flush()

    def check(stage):
        data, alive, is_b, ids = truth.arrays()
        for i in range(6):
            q = draw(1)[0]
            only_b = i % 3 == 2
            eligible = alive & is_b if only_b else alive
            s = np.where(eligible, truth.scores(data, q), -np.inf)
            want = np.sort(s)[::-1][:k]
            got = db.vector_search("dense", k, dense_query=q.tolist(), ef_search=8 if i == 1 else None,
                                   label_filter={"labels": ["B"]} if only_b else None)
            assert len(got) == min(k, int(eligible.sum())), stage
            rows = [truth.row_of[h.node_id] for h in got]
            assert len(set(rows)) == len(rows) and all(eligible[r] for r in rows), stage
            # The j-th hit carries the j-th best score (ties may order by id).
            tol = 1e-4 * np.maximum(np.abs(want), 1.0)
            assert np.all(np.abs(s[rows] - want) <= tol), stage
            assert np.all(np.abs(np.asarray([h.score for h in got]) - s[rows]) <= tol), stage

    check("three segments and a memtable")
    # Updates: new vectors, versions without one, deletes, in the memtable
    # over nodes whose old vectors the segment graphs still hold.
    nodes = list(truth.row_of)
    for j, node in enumerate(nodes[::97]):
        label, key = truth.key[node]
        if j % 2 == 0:
            v = draw(1)[0]
            assert db.upsert_node([label], key, dense_vector=v.tolist()) == node
            truth.put(node, key, label, v)
        else:
            db.upsert_node([label], key)
            truth.put(node, key, label, None)
    for node in nodes[31::89]:
        db.delete_node(node)
        truth.drop(node)
    check("after updates and deletes")
    db.flush()
    check("after they were flushed")
    db.close()
    db = open_db(path, **opts)
    check("after reopen")
    db.compact()
    check("after compaction")
    db.close()
    db = open_db(path, **opts)
    check("after compaction and reopen")


def sparse_dot(q, v):
    qd = {}
    for d, w in q:
        qd[d] = qd.get(d, 0.0) + w
    return sum(w * qd[d] for d, w in v.items() if d in qd)


def test_sparse_search_matches_a_brute_force_dot_product(tmp_path):
    rng = random.Random(11)
    db = open_db(tmp_path / "db")
    vectors = {}
    for round_ in range(3):
        for i in range(250):
            v = {}
            for _ in range(6):
                d = rng.randrange(200)
                v[d] = v.get(d, 0.0) + rng.uniform(0.1, 2.0)
            label = "B" if i % 4 == 0 else "A"
            node = db.upsert_node([label], f"{round_}-{i}", sparse_vector=list(v.items()))
            vectors[node] = (v, label)
        if round_ < 2:
            db.flush()
    for node in list(vectors)[::37]:
        db.delete_node(node)
        del vectors[node]
    moved = next(iter(vectors))
    db.upsert_node([vectors[moved][1]], "0-0")  # the newest version has no sparse vector
    del vectors[moved]

    def check():
        for _ in range(4):
            q = [(rng.randrange(200), rng.uniform(0.1, 1.0)) for _ in range(12)]
            for only_b in (False, True):
                scored = [(sparse_dot(q, v), n) for n, (v, label) in vectors.items()
                          if not only_b or label == "B"]
                want = sorted((t for t in scored if t[0] > 0), key=lambda t: (-t[0], t[1]))[:10]
                got = db.vector_search("sparse", 10, sparse_query=q,
                                       label_filter={"labels": ["B"]} if only_b else None)
                assert [h.node_id for h in got] == [n for _, n in want]
                assert [h.score for h in got] == pytest.approx([s for s, _ in want], rel=1e-4)

    check()
    db.close()
    db = open_db(tmp_path / "db")
    check()
    db.compact()
    check()
    db.close()


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def pairs(hits):
    return [(h.node_id, h.score) for h in hits]


def test_sparse_and_hybrid_requests(tmp_path):
    db = open_db(tmp_path / "db", dense_vector_dimension=2, dense_vector_metric="dot_product")
    a = db.upsert_node(["A"], "a", dense_vector=[1.0, 0.0], sparse_vector=[(1, 1.0)])
    b = db.upsert_node(["A"], "b", dense_vector=[0.5, 0.0], sparse_vector=[(1, 3.0)])
    c = db.upsert_node(["A"], "c", dense_vector=[0.1, 0.0])
    assert [h.node_id for h in db.vector_search("sparse", 5, sparse_query=[(1, 1.0)])] == [b, a]
    assert db.vector_search("sparse", 5, sparse_query=[(4, 0.0)]) == []
    assert db.vector_search("sparse", 0, sparse_query=[(1, -1.0)]) == []
    # ef_search is not looked at by a sparse search.
    assert len(db.vector_search("sparse", 5, sparse_query=[(1, 1.0)], ef_search=0)) == 2

    # Hybrid with only a sparse query is the sparse search, weights ignored.
    only_sparse = db.vector_search("hybrid", 5, sparse_query=[(1, 1.0)], dense_weight=0.0)
    assert pairs(only_sparse) == [(b, 3.0), (a, 1.0)]

    # Dense ranks a, b, c; sparse ranks b, a.
    rrf = db.vector_search("hybrid", 5, dense_query=[1.0, 0.0], sparse_query=[(1, 1.0)])
    assert [h.node_id for h in rrf] == [a, b, c]
    assert rrf[0].score == pytest.approx(1 / 61 + 1 / 62, rel=1e-6)
    same = db.vector_search("hybrid", 5, dense_query=[1.0, 0.0], sparse_query=[(1, 1.0)],
                            fusion_mode="reciprocal_rank", dense_weight=5.0, sparse_weight=0.5)
    assert pairs(same) == pairs(rrf)
    zero = db.vector_search("hybrid", 5, dense_query=[1.0, 0.0], sparse_query=[(1, 1.0)],
                            dense_weight=0.0)
    assert [h.node_id for h in zero] == [b, a, c]
    assert zero[2].score == 0.0
    ws = db.vector_search("hybrid", 2, dense_query=[1.0, 0.0], sparse_query=[(1, 1.0)],
                          fusion_mode="weighted_score")
    assert [h.node_id for h in ws] == [b, a]
    assert ws[0].score == pytest.approx(f32((0.5 - 0.1) / 0.9) + 1.0, rel=1e-6)
    assert db.vector_search("hybrid", 0, dense_query=[1.0], sparse_query=[(1, -1.0)]) == []

    cases = [
        (dict(mode="sparse"), VelstrandError, 'vector_search(mode="sparse") requires sparse_query'),
        (dict(mode="sparse", k=0), VelstrandError, 'vector_search(mode="sparse") requires sparse_query'),
        (dict(mode="sparse", sparse_query=[(1, -1.0)]), VelstrandError,
         "sparse vector weights must be non-negative"),
        (dict(mode="sparse", sparse_query=[(1, float("nan"))], label_filter={"labels": ["Nope"]}),
         VelstrandError, "sparse vector contains NaN or infinite value"),
        (dict(mode="sparse", sparse_query=[[1, 1.0]]), TypeError, "sparse_query"),
        (dict(mode="sparse", sparse_query=[(1, 1.0, 2.0)]), ValueError, None),
        (dict(mode="sparse", sparse_query=[(-1, 1.0)]), OverflowError, None),
        (dict(mode="hybrid", dense_query=[1.0, 0.0], sparse_query=[(1, 1.0)], dense_weight=float("nan")),
         ValueError, "vector_search dense_weight must be a finite number"),
        (dict(mode="sparse", sparse_query=[(1, 1.0)], sparse_weight=float("inf")),
         ValueError, "vector_search sparse_weight must be a finite number"),
        (dict(mode="hybrid", dense_query=[1.0], sparse_query=[(1, 1.0)], label_filter={"labels": ["Nope"]}),
         VelstrandError, "dense vector length 1 does not match configured dimension 2"),
        (dict(mode="hybrid", dense_query=[1.0], sparse_query=[(1, 1.0)]),
         VelstrandError, "dense vector length 1 does not match configured dimension 2"),
    ]
    for overrides, exc, text in cases:
        args = dict(k=3)
        args.update(overrides)
        with pytest.raises(exc) as info:
            db.vector_search(args.pop("mode"), args.pop("k"), **args)
        if text is not None:
            assert text in str(info.value), overrides
    assert db.vector_search("sparse", 3, sparse_query=[(1, 1.0)], label_filter={"labels": ["Nope"]}) == []
    # A dense weight of True counts as 1.0.
    assert pairs(db.vector_search("hybrid", 5, dense_query=[1.0, 0.0], sparse_query=[(1, 1.0)],
                                  dense_weight=True)) == pairs(rrf)
    db.close()
