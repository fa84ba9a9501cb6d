"""is_connected against networkx on the graph of test_graph_reads (two
segments and the memtable, deleted and invalidated edges, a deleted node),
and its short cuts, limits, prune policies and argument errors."""

import networkx as nx
import pytest

import velstrand
from test_graph_reads import DIRECTIONS, EPOCHS, T0, build


@pytest.fixture(scope="module")
def conn_db(tmp_path_factory):
    db = velstrand.Velstrand.open(str(tmp_path_factory.mktemp("conn") / "db"), wal_sync_mode="immediate")
    m, ids = build(db, seed=11, n=40)
    yield db, m, ids + [10**12]
    db.close()


def reach_graph(m, epoch, direction, labels=None):
    g = nx.DiGraph()
    g.add_nodes_from(m.nodes)
    for _, s, d, _, _, _, _ in m.visible(epoch, labels):
        if direction in ("outgoing", "both"):
            g.add_edge(s, d)
        if direction in ("incoming", "both"):
            g.add_edge(d, s)
    return g


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("epoch", EPOCHS)
@pytest.mark.parametrize("labels", [None, ["K", "M"]])
def test_is_connected_matches_networkx(conn_db, direction, epoch, labels):
    db, m, ids = conn_db
    g = reach_graph(m, epoch, direction, labels)
    hops = dict(nx.all_pairs_shortest_path_length(g))
    for a in ids:
        for b in ids:
            want = hops.get(a, {}).get(b)
            got = db.is_connected(a, b, direction=direction, at_epoch=epoch, edge_label_filter=labels)
            assert got == (want is not None), (a, b)
            for k in (0, 1, 2, 3):
                limited = db.is_connected(a, b, direction=direction, at_epoch=epoch,
                                          edge_label_filter=labels, max_depth=k)
                # A node reaches itself whatever the bound.
                assert limited == (want is not None and (a == b or want <= k)), (a, b, k)


def test_short_cuts_and_edges_that_do_not_connect(db):
    a, b, c, d = (db.upsert_node(["P"], k) for k in "abcd")
    db.upsert_edge(a, b, "K", valid_from=T0 - 10, valid_to=T0)
    db.upsert_edge(b, c, "K")
    gone = db.upsert_edge(c, d, "K")
    db.flush()
    assert db.is_connected(a, a, edge_label_filter=["nope"], max_depth=0)
    assert not db.is_connected(10**9, 10**9)
    assert not db.is_connected(a, 10**9) and not db.is_connected(10**9, a)
    assert not db.is_connected(b, c, edge_label_filter=["nope"])
    assert db.is_connected(b, c, edge_label_filter=["nope", "K"])
    assert db.is_connected(b, c, edge_label_filter=[])
    # valid_to is exclusive.
    assert db.is_connected(a, b, at_epoch=T0 - 1)
    assert not db.is_connected(a, b, at_epoch=T0)
    assert db.is_connected(c, d)
    db.delete_edge(gone)  # a tombstone newer than the segment holding the edge
    assert not db.is_connected(c, d)
    assert not db.is_connected(b, d, direction="both")
    # Both ignores orientation: a <- e -> c.
    e = db.upsert_node(["P"], "e")
    db.upsert_edge(e, a, "K")
    db.upsert_edge(e, c, "K")
    assert not db.is_connected(a, c)
    assert db.is_connected(a, c, direction="both")
    assert db.is_connected(c, e, direction="incoming")
    assert not db.is_connected(e, c, direction="incoming")


def test_prune_policy_hides_the_only_middle_node(db):
    a, c = db.upsert_node(["P"], "a"), db.upsert_node(["P"], "c")
    mid = db.upsert_node(["P"], "mid", weight=0.1)
    db.upsert_edge(a, mid, "K")
    db.upsert_edge(mid, c, "K")
    assert db.is_connected(a, c)
    db.set_prune_policy("light", max_weight=0.2)
    assert not db.is_connected(a, c, direction="both")
    assert not db.is_connected(a, mid) and not db.is_connected(mid, mid)
    db.upsert_edge(a, c, "L")
    assert db.is_connected(a, c)
    db.remove_prune_policy("light")
    assert db.is_connected(a, c, edge_label_filter=["K"])


def test_long_chain_and_huge_depth(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="group_commit")
    try:
        n = 100_000
        ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"n{i}"} for i in range(n)])
        db.batch_upsert_edges([{"from_id": ids[i], "to_id": ids[i + 1], "label": "K"} for i in range(n - 1)])
        db.flush()
        assert db.is_connected(ids[0], ids[-1], max_depth=2**32 - 1)
        assert db.is_connected(ids[0], ids[-1], max_depth=n - 1)
        assert not db.is_connected(ids[0], ids[-1], max_depth=n - 2)
        assert not db.is_connected(ids[-1], ids[0])
    finally:
        db.close()


def test_bad_arguments(db):
    a = db.upsert_node(["P"], "a")
    with pytest.raises(ValueError, match=r"Invalid direction 'up'\. Must be 'outgoing', 'incoming', or 'both'\."):
        db.is_connected(a, a, direction="up")
    with pytest.raises(TypeError):
        db.is_connected(a)
    with pytest.raises(TypeError):
        db.is_connected(a, a, weight_field="weight")
    with pytest.raises(TypeError):
        db.is_connected(a, a, edge_label_filter="K")
    with pytest.raises(TypeError):
        db.is_connected(a, a, direction=None)
    for bad in ({"max_depth": 2**32}, {"max_depth": -1}):
        with pytest.raises(OverflowError):
            db.is_connected(a, a, **bad)
    with pytest.raises(OverflowError):
        db.is_connected(-1, a)
    db.close()
    with pytest.raises(velstrand.VelstrandError, match="Database is closed"):
        db.is_connected(a, a)
