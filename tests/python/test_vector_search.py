"""vector_search in dense mode: exact k nearest over the memtable and
segments (flushed and compacted), the label filter, the argument checks in
their order, and the hit class."""
import math
import random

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
