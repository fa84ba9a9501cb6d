"""Opening and closing a database, the engine slot and the call frame."""
import re
import threading
import time

import pytest

import velstrand
from velstrand import Velstrand, VelstrandError

OPTION_NAMES = ("create_if_missing, edge_uniqueness, memtable_flush_threshold, "
                "compact_after_n_flushes, wal_sync_mode, group_commit_interval_ms, "
                "memtable_hard_cap_bytes, max_immutable_memtables, dense_vector_dimension, "
                "dense_vector_metric")


def test_open_close_and_context_manager(tmp_path):
    db = Velstrand.open(path=str(tmp_path / "db"))
    with db as same:
        assert same is db
    assert db.close() is None and db.close() is None
    assert db.__enter__() is db
    assert db.__exit__(None, None, None) is False
    with pytest.raises(VelstrandError, match="^Database is closed$"):
        db.begin_write_txn()
    # Argument errors are reported before the closed slot is looked at.
    with pytest.raises(TypeError, match="argument 'force'"):
        db.close(None)


@pytest.mark.parametrize("kwargs,exc,text", [
    (dict(bogus=1, create_if_missing=5), ValueError,
     f"Unknown option 'bogus'. Valid options: {OPTION_NAMES}"),
    (dict(wal_sync_mode="Immediate"), ValueError,
     "Invalid wal_sync_mode 'Immediate': expected 'immediate' or 'group_commit'"),
    (dict(wal_sync_mode=1), TypeError, None),
    (dict(create_if_missing=1), TypeError, None),
    (dict(create_if_missing=None), TypeError, None),
    (dict(compact_after_n_flushes=-1), OverflowError,
     "argument 'compact_after_n_flushes': out of range integral type conversion attempted"),
    (dict(compact_after_n_flushes=2**32), OverflowError,
     "argument 'compact_after_n_flushes': out of range integral type conversion attempted"),
    (dict(memtable_flush_threshold=-1), OverflowError, None),
    (dict(memtable_flush_threshold="1"), TypeError, None),
    (dict(memtable_flush_threshold=2**64), OverflowError, None),
    (dict(memtable_hard_cap_bytes=-1), OverflowError, None),
    (dict(max_immutable_memtables=1.0), TypeError, None),
    (dict(edge_uniqueness=0), TypeError, None),
    (dict(dense_vector_dimension=-1), OverflowError,
     "argument 'dense_vector_dimension': out of range integral type conversion attempted"),
    (dict(dense_vector_dimension=2**32), OverflowError,
     "argument 'dense_vector_dimension': out of range integral type conversion attempted"),
    (dict(dense_vector_dimension=4.0), TypeError, None),
    # None is a value, not an absent option.
    (dict(wal_sync_mode=None), TypeError, None),
    (dict(wal_sync_mode="group_commit", group_commit_interval_ms=None), TypeError, None),
    (dict(dense_vector_dimension=4, dense_vector_metric=None), TypeError, None),
    (dict(compact_after_n_flushes=None), TypeError, None),
    (dict(wal_sync_mode="group-commit"), ValueError,
     "Invalid wal_sync_mode 'group-commit': expected 'immediate' or 'group_commit'"),
    # Keys are checked before any value, and match exactly.
    (dict(wal_sync_mode=5, Create_if_missing=True), ValueError,
     f"Unknown option 'Create_if_missing'. Valid options: {OPTION_NAMES}"),
])
def test_open_option_errors(tmp_path, kwargs, exc, text):
    with pytest.raises(exc) as e:
        Velstrand.open(str(tmp_path / "db"), **kwargs)
    if text:
        assert str(e.value) == text
    assert not (tmp_path / "db").exists()


@pytest.mark.parametrize("kwargs", [
    # Read only together with an explicit group_commit mode.
    dict(group_commit_interval_ms=None),
    dict(group_commit_interval_ms=0),
    dict(wal_sync_mode="immediate", group_commit_interval_ms="x"),
    dict(wal_sync_mode="group_commit", group_commit_interval_ms=10),
    # Read only together with a dimension.
    dict(dense_vector_metric=None),
    dict(dense_vector_metric=5),
    # An integer option takes any integer index, bool included.
    dict(compact_after_n_flushes=True, max_immutable_memtables=0, memtable_hard_cap_bytes=0),
    # No relation between the size options is checked.
    dict(memtable_hard_cap_bytes=1, memtable_flush_threshold=2**64 - 1),
    dict(edge_uniqueness=True, create_if_missing=True, memtable_flush_threshold=0),
])
def test_open_accepts(tmp_path, kwargs):
    Velstrand.open(str(tmp_path / "db"), **kwargs).close()


def test_dense_vector_options_meet_the_stored_configuration(tmp_path):
    path = str(tmp_path / "db")
    with pytest.raises(VelstrandError, match="^invalid operation: dense vector dimension must be > 0$"):
        Velstrand.open(path, dense_vector_dimension=0)
    Velstrand.open(path, dense_vector_dimension=8, dense_vector_metric="cosine").close()
    Velstrand.open(path, dense_vector_dimension=8).close()  # cosine is the default
    Velstrand.open(path).close()  # the stored configuration stays in force
    for kwargs, requested in [
        (dict(dense_vector_dimension=8, dense_vector_metric="euclidean"), "dense_vector_metric='euclidean'"),
        (dict(dense_vector_dimension=8, dense_vector_metric="dot_product"), "dense_vector_metric='dot_product'"),
        (dict(dense_vector_dimension=4), "dense_vector_dimension=4"),
    ]:
        with pytest.raises(VelstrandError) as err:
            Velstrand.open(path, **kwargs)
        text = str(err.value)
        assert text.startswith("invalid operation: dense vector configuration mismatch: the database stores "
                               "dense_vector_dimension=8, dense_vector_metric='cosine'; ")
        assert requested in text.split("open requested")[1]


def test_open_path_and_engine_errors(tmp_path):
    with pytest.raises(TypeError, match="argument 'path'"):
        Velstrand.open(tmp_path / "db")
    missing = str(tmp_path / "missing" / "deeper")
    with pytest.raises(VelstrandError, match=f"^database not found: {missing}$"):
        Velstrand.open(missing, create_if_missing=False)
    assert not (tmp_path / "missing").exists()
    # Missing parents are created.
    Velstrand.open(str(tmp_path / "a" / "b" / "c")).close()
    with pytest.raises(VelstrandError, match="GroupCommit interval_ms must be > 0"):
        Velstrand.open(str(tmp_path / "g"), wal_sync_mode="group_commit", group_commit_interval_ms=0)
    Velstrand.open(str(tmp_path / "i"), wal_sync_mode="immediate", group_commit_interval_ms=0).close()
    Velstrand.open(str(tmp_path / "m"), dense_vector_metric="euclidean").close()


@pytest.mark.parametrize("name", ["stray\0tail", "stray\0", "\0"])
@pytest.mark.parametrize("entry", [
    lambda path: Velstrand.open(path),
    lambda path: Velstrand.open(path=path, create_if_missing=False),
    lambda path: velstrand.scrub_path(path),
])
def test_path_with_nul_is_refused_before_the_file_system(tmp_path, monkeypatch, entry, name):
    # The system call would see only the text before the NUL and create or
    # read that directory instead.
    monkeypatch.chdir(tmp_path)
    for path in (name, str(tmp_path / name)):
        with pytest.raises(ValueError, match="^argument 'path': embedded null character$"):
            entry(path)
    assert list(tmp_path.iterdir()) == []


def test_with_block_closes_and_lets_the_exception_through(tmp_path):
    db = Velstrand.open(str(tmp_path / "db"))
    with pytest.raises(KeyError, match="inside"):
        with db as same:
            assert same is db
            raise KeyError("inside")
    with pytest.raises(VelstrandError, match="^Database is closed$"):
        db.stats()
    with db:  # a closed object still enters and exits
        pass
    assert db.__exit__(_exc_type=KeyError, _exc_val=None, _exc_tb=None) is False


def test_concurrent_closes_close_once(tmp_path):
    path = str(tmp_path / "db")
    db = Velstrand.open(path)
    for i in range(50):
        db.upsert_node("P", f"k{i}")
    results, errors = [], []
    barrier = threading.Barrier(4)

    def close():
        barrier.wait()
        try:
            results.append(db.close())
        except Exception as e:  # noqa: BLE001 - collected for the assertion
            errors.append(e)

    threads = [threading.Thread(target=close) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == [None] * 4
    db = Velstrand.open(path)  # the directory is free again
    assert db.begin_write_txn().get_node_by_key("P", "k49") is not None
    db.close()


def test_close_waits_for_reads_in_flight(tmp_path):
    """Reads racing a close either finish on the open engine or see it closed;
    the ones that keep the interpreter lock (a point read, a neighbour list)
    and the ones that release it (a list read) alike."""
    db = Velstrand.open(str(tmp_path / "db"))
    ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"k{i}"} for i in range(200)])
    db.batch_upsert_edges([{"from_id": ids[i], "to_id": ids[(i + 1) % 200], "label": "E"}
                           for i in range(200)])
    reads = [lambda i: db.get_node(ids[i]), lambda i: db.get_node_by_key("P", f"k{i}"),
             lambda i: db.neighbors(ids[i]), lambda i: db.get_nodes(ids)]
    outcomes, unexpected = [], []
    started = threading.Barrier(len(reads) + 1)

    def reader(read):
        started.wait()
        i = 0
        while True:
            try:
                read(i % 200)
                outcomes.append("read")
            except VelstrandError as e:
                if "Database is closed" not in str(e):
                    unexpected.append(e)
                outcomes.append("closed")
                return
            except Exception as e:  # noqa: BLE001 - collected for the assertion
                unexpected.append(e)
                return
            i += 1

    threads = [threading.Thread(target=reader, args=(r,)) for r in reads]
    for t in threads:
        t.start()
    started.wait()
    time.sleep(0.05)
    assert db.close() is None
    for t in threads:
        t.join()
    assert unexpected == []
    assert outcomes.count("closed") == len(reads) and "read" in outcomes
    for read in reads:
        with pytest.raises(VelstrandError, match="Database is closed"):
            read(0)


def test_close_arguments(tmp_path):
    db = Velstrand.open(str(tmp_path / "db"))
    with pytest.raises(TypeError, match="argument 'force'"):
        db.close(None)
    with pytest.raises(TypeError, match="argument 'force'"):
        db.close(1)
    with pytest.raises(TypeError):
        db.begin_write_txn(1)
    db.close(force=True)


def test_a_close_after_a_failed_close_fails_too(tmp_path):
    path = tmp_path / "db"
    db = Velstrand.open(str(path))
    node_id = db.upsert_node(["A"], "a")
    # The close's flush cannot make its build directory.
    (path / "segments").mkdir(exist_ok=True)
    (path / "segments" / "seg_0001.tmp").write_text("in the way")
    with pytest.raises(VelstrandError, match="bg flush Build failed") as first:
        db.close()
    # Neither a forced close nor leaving a with block says it closed cleanly.
    earlier = "^Database close failed earlier: " + re.escape(str(first.value)) + "$"
    with pytest.raises(VelstrandError, match=earlier):
        db.close(force=True)
    with pytest.raises(VelstrandError, match=earlier):
        db.__exit__(None, None, None)
    with pytest.raises(VelstrandError, match="^Database is closed$"):
        db.get_node(node_id)
    # The write stayed in the log.
    (path / "segments" / "seg_0001.tmp").unlink()
    with Velstrand.open(str(path)) as db:
        assert db.get_node(node_id).key == "a"
        db.close()
        db.close(force=True)


def test_forced_close_keeps_committed_writes(tmp_path):
    path = str(tmp_path / "db")
    db = Velstrand.open(path)
    txn = db.begin_write_txn()
    txn.upsert_node_as("a", "Person", "k")
    node_id = txn.commit().node_aliases["a"]
    db.close(True)
    db = Velstrand.open(path)
    assert db.begin_write_txn().get_node({"id": node_id})["key"] == "k"
    del db  # dropped without close: the forced path
    db = Velstrand.open(path)
    assert db.begin_write_txn().get_node({"id": node_id}) is not None
    db.close()


def test_two_threads_make_progress_at_once(tmp_path):
    """With the interpreter's thread switching effectively off, a thread only
    gets to run while another one is inside an engine call that released
    the interpreter lock; the commits of two threads then interleave."""
    import sys

    db = Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    order = []
    stop = time.monotonic() + 0.5

    def work(i):
        n = 0
        while time.monotonic() < stop:
            txn = db.begin_write_txn()
            txn.upsert_node("Person", f"t{i}-{n}")
            txn.commit()
            order.append(i)
            n += 1

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
        db.close()
    switches = sum(1 for a, b in zip(order, order[1:]) if a != b)
    assert order.count(0) > 0 and order.count(1) > 0
    assert switches >= 2
