"""Single-record writes of Velstrand: upserts, deletes, invalidation and labels."""
import struct
import threading
import time

import pytest

import velstrand
from velstrand import VelstrandError

OPEN_ENDED = 2**63 - 1


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def read_node(db, node_id):
    return db.get_node(node_id)


def read_edge(db, edge_id):
    return db.get_edge(edge_id)


def open_db(tmp_path, name="db", **options):
    return velstrand.Velstrand.open(str(tmp_path / name), wal_sync_mode="immediate", **options)


@pytest.fixture
def closed_db(tmp_path):
    db = open_db(tmp_path, "closed")
    db.close()
    return db


def test_upsert_node_resolves_labels_and_key_to_one_node(db):
    a = db.upsert_node("Person", "alice", props={"age": 30}, weight=0.1)
    assert type(a) is int
    first = read_node(db, a)
    assert first.labels == ["Person"] and first.key == "alice"
    assert first.props == {"age": 30} and first.weight == f32(0.1)
    time.sleep(0.005)
    assert db.upsert_node(["Person"], "alice", props={"age": 31}) == a
    second = read_node(db, a)
    assert second.created_at == first.created_at
    assert second.updated_at >= first.updated_at
    assert second.props == {"age": 31} and second.weight == 1.0

    b = db.upsert_node(["Zed", "Alpha"], "bob", dense_vector=None, sparse_vector=None)
    assert b != a
    node = read_node(db, b)
    assert node.labels == ["Zed", "Alpha"]
    assert node.props == {} and node.weight == 1.0
    assert node.dense_vector is None and node.sparse_vector is None


def test_upsert_node_vectors(tmp_path):
    with open_db(tmp_path, dense_vector_dimension=3) as db:
        n = db.upsert_node("Doc", "d", dense_vector=(1, 0.5, 2), sparse_vector=[(9, 0.5), (2, 0.25)])
        node = read_node(db, n)
        assert node.dense_vector == [1.0, 0.5, 2.0]
        assert node.sparse_vector == [(2, 0.25), (9, 0.5)]
        with pytest.raises(VelstrandError, match="dense vector"):
            db.upsert_node("Doc", "e", dense_vector=[1.0])
    with open_db(tmp_path, "plain") as db:
        with pytest.raises(VelstrandError, match="^invalid operation: dense vector writes are not configured"):
            db.upsert_node("Doc", "d", dense_vector=[1.0, 2.0, 3.0])


def test_key_conflict_between_label_memberships(db):
    a = db.upsert_node("A", "k")
    b = db.upsert_node("B", "k")
    with pytest.raises(VelstrandError) as err:
        db.upsert_node(["A", "B"], "k")
    assert str(err.value) == (
        "invalid operation: node key conflict for key 'k': requested label memberships "
        f"resolve to node IDs {a} and {b}")
    assert read_node(db, a).labels == ["A"] and read_node(db, b).labels == ["B"]


@pytest.mark.parametrize("unique", [False, True])
def test_edge_identity_follows_edge_uniqueness(tmp_path, unique):
    with open_db(tmp_path, edge_uniqueness=unique) as db:
        a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
        e1 = db.upsert_edge(a, b, "E", props={"n": 1}, weight=2.0)
        first = read_edge(db, e1)
        time.sleep(0.005)
        e2 = db.upsert_edge(a, b, "E", props={"n": 2}, valid_from=None, valid_to=None)
        assert (e1 == e2) is unique
        second = read_edge(db, e2)
        assert second.props == {"n": 2} and second.weight == 1.0
        assert second.valid_to == OPEN_ENDED
        if unique:
            assert second.created_at == first.created_at
            assert read_edge(db, e1).props == {"n": 2}
        else:
            assert read_edge(db, e1).props == {"n": 1}
        # Another direction or label is another triple either way.
        others = {db.upsert_edge(b, a, "E"), db.upsert_edge(a, b, "F")}
        assert len(others) == 2 and not others & {e1, e2}


def test_upsert_edge_passes_validity(db):
    a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
    e = db.upsert_edge(a, b, "E", valid_from=5, valid_to=10)
    edge = read_edge(db, e)
    assert (edge.valid_from, edge.valid_to) == (5, 10)
    assert (edge.from_id, edge.to_id) == (a, b)


@pytest.mark.parametrize("reopen", [False, True])
def test_delete_node_removes_its_edges_of_every_validity(tmp_path, reopen):
    now = int(time.time() * 1000)
    db = open_db(tmp_path)
    a, b, c = (db.upsert_node("N", k) for k in "abc")
    edges = [
        db.upsert_edge(a, b, "E"),                                               # current
        db.upsert_edge(b, a, "E"),                                               # incoming
        db.upsert_edge(a, c, "E", valid_from=now - 20_000, valid_to=now - 10_000),  # expired
        db.upsert_edge(c, a, "F", valid_from=now + 10**9),                       # future
        db.upsert_edge(a, a, "SELF"),
        db.upsert_edge(a, c, "G"),
    ]
    db.invalidate_edge(edges[5], now - 1)                                        # invalidated
    keep = db.upsert_edge(b, c, "E")
    if reopen:  # the edges then come back from what the close left on disk
        db.close()
        db = open_db(tmp_path)
    with db:
        assert db.delete_node(a) is None
        assert read_node(db, a) is None
        assert [read_edge(db, e) for e in edges] == [None] * len(edges)
        assert read_edge(db, keep).id == keep
        assert read_node(db, b) is not None and read_node(db, c) is not None
        # The key is free again: a new upsert makes a new node.
        assert db.upsert_node("N", "a") not in (a, b, c)


def test_delete_edge(db):
    a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
    e = db.upsert_edge(a, b, "E")
    assert db.delete_edge(e) is None
    assert read_edge(db, e) is None
    assert read_node(db, a) is not None


def test_invalidate_edge(db):
    a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
    e = db.upsert_edge(a, b, "KNOWS", weight=0.5)
    before = read_edge(db, e)
    assert db.invalidate_edge(e + 100, 5) is None
    assert read_edge(db, e + 100) is None
    view = db.invalidate_edge(e, 1234)
    assert isinstance(view, velstrand.EdgeView)
    assert (view.id, view.from_id, view.to_id) == (e, a, b)
    assert view.label == "KNOWS" and view.valid_to == 1234 and view.weight == 0.5
    assert view.created_at == before.created_at
    assert read_edge(db, e).valid_to == 1234


def test_node_label_edits_return_the_changed_flag(db):
    n = db.upsert_node("A", "k")
    assert db.add_node_label(n, "B") is True
    assert db.add_node_label(n, "B") is False
    assert read_node(db, n).labels == ["A", "B"]
    assert db.remove_node_label(n, "A") is True
    assert db.remove_node_label(n, "A") is False
    assert read_node(db, n).labels == ["B"]
    with pytest.raises(VelstrandError, match="^invalid operation: node 999 does not exist$"):
        db.add_node_label(999, "A")


def test_ensure_label_ids(db):
    node_id = db.ensure_node_label("X")
    assert db.ensure_node_label("X") == node_id and type(node_id) is int
    assert db.ensure_node_label("Y") != node_id
    # Node and edge labels are separate token spaces.
    assert db.ensure_edge_label("X") == db.ensure_edge_label("X")
    n = db.upsert_node("Y", "k")
    assert read_node(db, n).labels == ["Y"]


@pytest.mark.parametrize("call, message", [
    (lambda db: db.upsert_node([], "k"), "node label set must contain at least one label"),
    (lambda db: db.upsert_node(["A", "A"], "k"), "node label set contains duplicate label 'A'"),
    (lambda db: db.upsert_node("", "k"), "label token name must not be empty"),
    (lambda db: db.upsert_node("A", "k" * 65536), "node key must be at most 65535 UTF-8 bytes, got 65536"),
    (lambda db: db.upsert_node("A", "k", sparse_vector=[(1, -1.0)]), "sparse vector weights must be non-negative"),
    (lambda db: db.upsert_edge(1, 2, " E"), "label token name must not contain leading or trailing whitespace"),
    (lambda db: db.ensure_node_label(""), "label token name must not be empty"),
    (lambda db: db.ensure_edge_label("a\x01"), "label token name must not contain ASCII control characters or NUL"),
    (lambda db: db.add_node_label(db.upsert_node("A", "k"), ""), "label token name must not be empty"),
])
def test_engine_refusals(db, call, message):
    with pytest.raises(VelstrandError) as err:
        call(db)
    assert str(err.value) == "invalid operation: " + message


ARGUMENT_ERRORS = [
    (lambda db: db.upsert_node(b"A", "k"), TypeError, r"^upsert_node labels must be str or a sequence of str$"),
    (lambda db: db.upsert_node(["A", 1], "k"), TypeError, r"^upsert_node labels must be str or a sequence of str$"),
    (lambda db: db.upsert_node("A", 5), TypeError, r"^argument 'key': "),
    # Labels and the props map are converted after the other arguments.
    (lambda db: db.upsert_node(5, 5), TypeError, r"^argument 'key': "),
    (lambda db: db.upsert_node(5, "k", weight=None), TypeError, r"^argument 'weight': "),
    (lambda db: db.upsert_node(5, "k", props={1: 2}), TypeError, r"^upsert_node labels"),
    (lambda db: db.upsert_node("A", "k", props=[1]), TypeError,
     r"^argument 'props': 'list' object cannot be converted to 'dict'$"),
    (lambda db: db.upsert_node("A", "k", props={1: 2}), TypeError, r"^'int' object cannot be converted to 'str'$"),
    (lambda db: db.upsert_node("A", "k", props={"a": object()}), TypeError,
     r"^property 'a': Unsupported property value type: object$"),
    (lambda db: db.upsert_node("A", "k", weight="x"), TypeError, r"^argument 'weight': "),
    (lambda db: db.upsert_node("A", "k", weight=float("nan")), ValueError, r"^weight must be a finite f32 number$"),
    (lambda db: db.upsert_node("A", "k", weight=1e39), ValueError, r"^weight must be a finite f32 number$"),
    (lambda db: db.upsert_node("A", "k", dense_vector="abc"), TypeError, r"^argument 'dense_vector': "),
    (lambda db: db.upsert_node("A", "k", sparse_vector=[[1, 0.5]]), TypeError, r"^argument 'sparse_vector': "),
    (lambda db: db.upsert_node("A", "k", sparse_vector=[(1, 0.5, 2)]), ValueError, r"length"),
    (lambda db: db.upsert_node("A", "k", sparse_vector=[(2**32, 0.5)]), OverflowError,
     r"^argument 'sparse_vector': out of range integral type conversion attempted$"),
    (lambda db: db.upsert_node("A", "k", {}), TypeError, None),
    (lambda db: db.upsert_node("A"), TypeError, None),
    (lambda db: db.upsert_node("A", "k", colour=1), TypeError, None),
    (lambda db: db.upsert_edge(-1, 2, "E"), OverflowError, None),
    (lambda db: db.upsert_edge(1, 2**64, "E"), OverflowError, None),
    (lambda db: db.upsert_edge(1.0, 2, "E"), TypeError, r"^argument 'from_id': "),
    (lambda db: db.upsert_edge(1, 2, 3), TypeError, r"^argument 'label': "),
    (lambda db: db.upsert_edge(1, 2, "E", props=(1,)), TypeError, r"^argument 'props': "),
    (lambda db: db.upsert_edge(1, 2, "E", weight=None), TypeError, r"^argument 'weight': "),
    (lambda db: db.upsert_edge(1, 2, "E", weight=float("-inf")), ValueError, r"^weight must be a finite f32 number$"),
    (lambda db: db.upsert_edge(1, 2, "E", valid_from="x"), TypeError, r"^argument 'valid_from': "),
    (lambda db: db.upsert_edge(1, 2, "E", valid_to=2**63), OverflowError, None),
    (lambda db: db.upsert_edge(1, 2, "E", props={"a": {1}}), TypeError,
     r"^property 'a': Unsupported property value type: set$"),
    (lambda db: db.delete_node(-1), OverflowError, None),
    (lambda db: db.delete_node(2**64), OverflowError, None),
    (lambda db: db.delete_node(1.5), TypeError, r"^argument 'id': "),
    (lambda db: db.delete_edge("1"), TypeError, r"^argument 'id': "),
    (lambda db: db.invalidate_edge(1, None), TypeError, r"^argument 'valid_to': "),
    (lambda db: db.invalidate_edge(-1, 5), OverflowError, None),
    (lambda db: db.add_node_label(1, 5), TypeError, r"^argument 'label': "),
    (lambda db: db.remove_node_label(-1, "A"), OverflowError, None),
    (lambda db: db.ensure_node_label(None), TypeError, r"^argument 'label': "),
    (lambda db: db.ensure_edge_label(b"E"), TypeError, r"^argument 'label': "),
]


@pytest.mark.parametrize("state", ["open", "closed"])
@pytest.mark.parametrize("call, exc, message", ARGUMENT_ERRORS)
def test_argument_errors_come_before_the_closed_check(db, closed_db, state, call, exc, message):
    with pytest.raises(exc, match=message):
        call(db if state == "open" else closed_db)


def test_every_write_after_close_says_database_is_closed(closed_db):
    calls = [
        lambda: closed_db.upsert_node("A", "k"),
        lambda: closed_db.upsert_edge(1, 2, "E"),
        lambda: closed_db.delete_node(1),
        lambda: closed_db.delete_edge(1),
        lambda: closed_db.invalidate_edge(1, 5),
        lambda: closed_db.add_node_label(1, "A"),
        lambda: closed_db.remove_node_label(1, "A"),
        lambda: closed_db.ensure_node_label("A"),
        lambda: closed_db.ensure_edge_label("E"),
    ]
    for call in calls:
        with pytest.raises(VelstrandError, match="^Database is closed$"):
            call()


def test_writes_from_several_threads(db):
    ids, errors = [], []

    def writer(t):
        try:
            mine = [db.upsert_node("T", f"{t}-{i}") for i in range(50)]
            mine += [db.upsert_node("T", f"{t}-{i}") for i in range(50)]
            ids.append(mine)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert all(mine[:50] == mine[50:] for mine in ids)
    assert len({i for mine in ids for i in mine}) == 200


def test_writes_survive_reopen(tmp_path):
    with open_db(tmp_path) as db:
        a = db.upsert_node("N", "a", props={"x": 1})
        b = db.upsert_node("N", "b")
        e = db.upsert_edge(a, b, "E")
        gone = db.upsert_edge(b, a, "E")
        db.delete_edge(gone)
        db.invalidate_edge(e, 99)
    with open_db(tmp_path) as db:
        assert db.upsert_node("N", "a") == a
        assert read_edge(db, e).valid_to == 99
        assert read_edge(db, gone) is None
