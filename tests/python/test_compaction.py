"""Compaction seen from Python: compact, end_ingest and compact_with_progress
(statistics, progress reports, cancellation, callback errors), the automatic
trigger, prune policies applied for good, reads before, during and after a
compaction and across a reopen, and processes killed with SIGKILL while
they compact.

VELSTRAND_COMPACTION_KILL_CYCLES sets the kill cycles (default 6),
VELSTRAND_COMPACTION_KILL_SEED the seed (default: random, printed).
"""
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from segment_files import listed_segments, segment_dirs, wait_until
from velstrand import Velstrand, VelstrandError


def open_db(path, **options):
    options.setdefault("wal_sync_mode", "immediate")
    options.setdefault("compact_after_n_flushes", 0)
    return Velstrand.open(str(path), **options)


def snapshot(db, g):
    """Everything the tests read back, as plain values."""
    out = {}
    for name, nid in g["nodes"].items():
        n = db.get_node(nid)
        out[name] = None if n is None else (sorted(n.labels), n.key, n.props, n.weight)
    for name, eid in g["edges"].items():
        e = db.get_edge(eid)
        out[name] = None if e is None else (e.from_id, e.to_id, e.label, e.props, e.weight,
                                            e.valid_from, e.valid_to)
    out["persons"] = sorted(db.nodes_by_labels("Person"))
    out["knows"] = sorted(db.edges_by_label("KNOWS"))
    out["by_key"] = [getattr(db.get_node_by_key("Person", k), "id", None)
                     for k in ("alice", "bob", "gone", "dave")]
    return out


def write_history(db):
    """Writes, overwrites, deletes and invalidations over three flushes."""
    g = {"nodes": {}, "edges": {}}
    n, e = g["nodes"], g["edges"]
    n["alice"] = db.upsert_node("Person", "alice", props={"v": 1}, weight=1.0)
    n["bob"] = db.upsert_node("Person", "bob", props={"v": 1})
    n["gone"] = db.upsert_node("Person", "gone")
    e["knows"] = db.upsert_edge(n["alice"], n["bob"], "KNOWS", props={"since": 1}, weight=2.0)
    e["to_gone"] = db.upsert_edge(n["bob"], n["gone"], "KNOWS")
    db.flush()
    n["carol"] = db.upsert_node(["Person", "Robot"], "carol", props={"x": [1, 2]})
    db.upsert_node("Person", "alice", props={"v": 2}, weight=1.5)  # overwrite
    db.delete_node(n["gone"])
    e["likes"] = db.upsert_edge(n["carol"], n["alice"], "LIKES", valid_from=5)
    db.flush()
    db.invalidate_edge(e["likes"], 9)
    n["dave"] = db.upsert_node("Person", "dave")
    e["dropped"] = db.upsert_edge(n["dave"], n["bob"], "KNOWS")
    db.delete_edge(e["dropped"])
    db.flush()
    return g


# --- compact and its statistics ----------------------------------------------

def test_compact_keeps_what_reads_see_and_leaves_one_segment(tmp_path):
    path = tmp_path / "db"
    with open_db(path) as db:
        g = write_history(db)
        before = snapshot(db, g)
        assert db.stats().segment_count == 3
        stats = db.compact()
        assert stats.segments_merged == 3
        assert (stats.nodes_kept, stats.edges_kept) == (4, 2)
        assert (stats.nodes_auto_pruned, stats.edges_auto_pruned) == (0, 0)
        assert stats.output_segment_id == 4
        assert snapshot(db, g) == before
        s = db.stats()
        assert s.segment_count == 1 and s.last_compaction_ms is not None
        assert segment_dirs(path) == ["seg_0004"]
        # Nothing more to merge.
        assert db.compact() is None
    assert listed_segments(path) == [4]
    with open_db(path) as db:
        assert snapshot(db, g) == before


def test_a_max_weight_policy_prunes_a_node_and_its_edge_for_good(tmp_path):
    path = tmp_path / "db"
    with open_db(path) as db:
        light = db.upsert_node("Person", "light", weight=0.5)
        heavy = db.upsert_node("Person", "heavy", weight=0.75)
        other = db.upsert_node("Robot", "other", weight=0.25)
        edge = db.upsert_edge(heavy, light, "KNOWS")
        kept = db.upsert_edge(heavy, heavy, "KNOWS")
        db.flush()
        db.upsert_node("Person", "more", weight=1.0)
        db.flush()
        db.set_prune_policy("light", max_weight=0.5, label="Person")
        stats = db.compact()
        assert (stats.nodes_auto_pruned, stats.edges_auto_pruned) == (1, 1)
        assert db.get_node(light) is None and db.get_edge(edge) is None
        assert db.get_node(heavy) is not None and db.get_edge(kept) is not None
        assert db.get_node(other) is not None, "the policy names Person only"
        db.remove_prune_policy("light")
        assert db.get_node(light) is None, "pruned for good, not hidden"
    with open_db(path) as db:
        assert db.get_node(light) is None and db.get_node(heavy) is not None


def test_end_ingest_compacts_and_restores_the_trigger(tmp_path):
    path = tmp_path / "db"
    with open_db(path, compact_after_n_flushes=2) as db:
        db.ingest_mode()
        db.ingest_mode()
        for i in range(4):
            db.upsert_node("N", f"k{i}")
            db.flush()
        assert db.stats().segment_count == 4, "no automatic compaction in ingest mode"
        stats = db.end_ingest()
        assert stats.segments_merged == 4
        assert db.stats().segment_count == 1
        # The restored trigger compacts again after two flushes.
        for i in range(2):
            db.upsert_node("N", f"m{i}")
            db.flush()
        wait_until(lambda: db.stats().segment_count == 1, "background compaction")
        assert db.count_nodes_by_labels("N") == 6


def test_the_trigger_compacts_after_n_flushes_and_zero_never(tmp_path):
    with open_db(tmp_path / "a", compact_after_n_flushes=2) as db:
        for i in range(2):
            db.upsert_node("N", f"k{i}")
            db.flush()
        wait_until(lambda: db.stats().segment_count == 1, "background compaction")
        assert db.stats().last_compaction_ms is not None
        assert db.count_nodes_by_labels("N") == 2
    with open_db(tmp_path / "b", compact_after_n_flushes=0) as db:
        for i in range(5):
            db.upsert_node("N", f"k{i}")
            db.flush()
        time.sleep(0.2)
        assert db.stats().segment_count == 5 and db.stats().last_compaction_ms is None


SESSIONS = 20


def one_write(db, i, expected):
    """Session i's only write: a new node, or every third time a newer
    version of an older session's node."""
    key = f"k{i - 2}" if i % 3 == 2 else f"k{i}"
    db.upsert_node("N", key, props={"v": i})
    expected[key] = i


@pytest.mark.parametrize("compact_after", [0, 1, 4])
def test_short_sessions_keep_the_segments_one_session_with_as_many_flushes_keeps(tmp_path, compact_after):
    """Each open counts its flushes from none: opens of one write each merge
    because of the segments they find. One open with as many flushes holds at
    most the last merge's output and compact_after flushes since; the short
    sessions' last close leaves no more (the merge an open starts is waited
    for by its close)."""
    expected_long, expected_short = {}, {}
    with open_db(tmp_path / "long", compact_after_n_flushes=compact_after) as db:
        for i in range(SESSIONS):
            one_write(db, i, expected_long)
            db.flush()
    for i in range(SESSIONS):
        with open_db(tmp_path / "short", compact_after_n_flushes=compact_after) as db:
            one_write(db, i, expected_short)
    assert expected_short == expected_long
    # compact_after 0 in the reopens: they look and merge nothing.
    with open_db(tmp_path / "long") as db:
        held_by_one = db.stats().segment_count
    with open_db(tmp_path / "short") as db:
        if compact_after == 0:
            assert held_by_one == db.stats().segment_count == SESSIONS
            assert db.stats().last_compaction_ms is None
        else:
            assert db.stats().segment_count <= max(held_by_one, compact_after + 1)
        assert db.count_nodes_by_labels("N") == len(expected_short)
        for key, v in expected_short.items():
            node = db.get_node_by_key("N", key)
            assert node is not None and node.props == {"v": v}, key
    assert segment_dirs(tmp_path / "short") == [f"seg_{i:04}" for i in listed_segments(tmp_path / "short")]


# --- progress and cancellation -----------------------------------------------

def two_segments(db, tombstone=False):
    a = db.upsert_node("N", "a")
    db.upsert_edge(a, a, "E")
    db.flush()
    b = db.upsert_node("N", "b")
    db.upsert_edge(b, a, "E")
    if tombstone:
        db.delete_node(a)
    db.flush()


def report_tuples(reports):
    return [(p.phase, p.segments_processed, p.total_segments, p.records_processed,
             p.total_records) for p in reports]


def test_progress_of_the_fast_merge(tmp_path):
    with open_db(tmp_path / "db") as db:
        two_segments(db)
        reports = []
        stats = db.compact_with_progress(lambda p: reports.append(p) or True)
        assert stats.segments_merged == 2
        assert report_tuples(reports) == [
            ("collecting_tombstones", 2, 2, 0, 0),
            ("merging_nodes", 1, 2, 1, 2), ("merging_nodes", 2, 2, 2, 2),
            ("merging_edges", 1, 2, 1, 2), ("merging_edges", 2, 2, 2, 2),
            ("writing_output", 0, 1, 0, 4),
        ]
        # The objects stay valid after the call.
        assert reports[0].phase == "collecting_tombstones"


def test_progress_of_the_standard_merge(tmp_path):
    with open_db(tmp_path / "db") as db:
        two_segments(db, tombstone=True)
        reports = []
        db.compact_with_progress(lambda p: reports.append(p))  # None goes on
        nt, et = 2, 1  # the deletion took b->a with it
        assert report_tuples(reports) == [
            ("collecting_tombstones", 1, 2, 0, 0), ("collecting_tombstones", 2, 2, 0, 0),
            ("merging_nodes", 0, 2, 0, nt), ("merging_nodes", 2, 2, nt, nt),
            ("merging_edges", 2, 2, et, et), ("writing_output", 0, 1, 0, nt + et),
        ]
        assert db.get_node_by_key("N", "a") is None and db.get_node_by_key("N", "b")


@pytest.mark.parametrize("answer", [None, 0, "no", 1])
def test_answers_other_than_false_go_on(tmp_path, answer):
    with open_db(tmp_path / "db") as db:
        two_segments(db)
        assert db.compact_with_progress(lambda p: answer).segments_merged == 2


def test_false_cancels_and_the_id_is_used_next_time(tmp_path):
    path = tmp_path / "db"
    with open_db(path) as db:
        two_segments(db)
        dirs = segment_dirs(path)
        calls = []
        with pytest.raises(VelstrandError, match="^compaction cancelled by callback$"):
            db.compact_with_progress(lambda p: calls.append(p) or False)
        assert len(calls) == 1
        assert segment_dirs(path) == dirs and listed_segments(path) == [1, 2]
        assert db.compact().output_segment_id == 3


def test_an_exception_of_the_callback_propagates(tmp_path):
    with open_db(tmp_path / "db") as db:
        two_segments(db)

        def boom(progress):
            raise KeyError("from the callback")

        with pytest.raises(KeyError, match="from the callback"):
            db.compact_with_progress(boom)
        with pytest.raises(TypeError):
            db.compact_with_progress(42)
        assert db.stats().segment_count == 2


def test_under_two_segments_the_callback_is_never_called(tmp_path):
    with open_db(tmp_path / "db") as db:
        assert db.compact_with_progress(42) is None
        db.upsert_node("N", "a")
        assert db.compact_with_progress(42) is None
        assert db.compact() is None and db.end_ingest() is None
        assert db.stats().segment_count == 1


def test_a_callback_calling_its_database_gets_an_error(tmp_path):
    with open_db(tmp_path / "db") as db, open_db(tmp_path / "other") as other:
        two_segments(db)
        errors = []

        def reenter(progress):
            for call in (lambda: db.upsert_node("N", "x"), db.flush, db.compact, db.stats,
                         db.close, lambda: db.compact_with_progress(print)):
                try:
                    call()
                    errors.append(None)
                except VelstrandError as e:
                    errors.append(str(e))
            assert db.get_node_by_key("N", "a") is not None
            other.upsert_node("N", "y")  # another database is fine
            return False

        with pytest.raises(VelstrandError, match="cancelled"):
            db.compact_with_progress(reenter)
        assert errors == ["invalid operation: a compaction progress callback cannot call into "
                          "the database it is compacting"] * 6
        assert db.upsert_node("N", "after")


def test_a_closed_database(tmp_path):
    db = open_db(tmp_path / "db")
    db.close()
    for call in (db.compact, db.end_ingest, lambda: db.compact_with_progress(print)):
        with pytest.raises(VelstrandError, match="^Database is closed$"):
            call()


# --- damaged inputs ----------------------------------------------------------

MARKER = "stored-value-to-damage"


def damage_stored_value(path, text):
    """Flips the case of one letter of `text` where a segment stores it (a
    property value lives only in NodeRecords), leaving the component's
    record and its digest as they were; returns that segment's id."""
    for name in segment_dirs(path):
        core = os.path.join(str(path), "segments", name, "segment.core")
        with open(core, "r+b") as f:
            data = f.read()
            at = data.find(text.encode())
            if at < 0:
                continue
            f.seek(at)
            f.write(bytes([data[at] ^ 0x20]))
        return int(name[len("seg_"):])
    raise AssertionError(f"{text} is in no segment")


def digest_findings(db):
    return [(s.segment_id, f.component_kind) for s in db.scrub().segments for f in s.findings
            if f.finding_type == "PayloadDigestMismatch" and f.component_kind != "PackedSegmentContainer"]


def answer_or_refusal(read, damaged):
    """A read's answer, or None where the background check of the open had
    found the damage first and refused every read of the segment."""
    try:
        return read()
    except VelstrandError as e:
        assert f"segment {damaged} component NodeRecords payload SHA-256 does not match its record" in str(e)
        return None


def damaged_segments(path, tombstone):
    """Two segments, the older one holding MARKER; a tombstone in the newer
    one sends compaction to the standard merge, else the fast merge runs."""
    with open_db(path) as db:
        db.upsert_node("N", "a", props={"note": MARKER})
        c = db.upsert_node("N", "c")
        db.flush()
        db.upsert_node("N", "b")
        if tombstone:
            db.delete_node(c)
        db.flush()
    return damage_stored_value(path, MARKER)


@pytest.mark.parametrize("tombstone", [False, True], ids=["fast", "standard"])
def test_compaction_refuses_a_damaged_input_and_keeps_it(tmp_path, tombstone):
    damaged = damaged_segments(tmp_path, tombstone)
    before = (listed_segments(tmp_path), segment_dirs(tmp_path))
    with open_db(tmp_path) as db:
        with pytest.raises(VelstrandError, match=(
                f"corrupt record: segment {damaged} component NodeRecords payload SHA-256 "
                "does not match its record")):
            db.compact()
        assert (listed_segments(tmp_path), segment_dirs(tmp_path)) == before
        assert db.stats().segment_count == 2 and db.stats().last_compaction_ms is None
        assert digest_findings(db) == [(damaged, "NodeRecords")]
        node = answer_or_refusal(lambda: db.get_node_by_key("N", "b"), damaged)
        assert node is None or node.key == "b"
        # Nothing was blessed: the next attempt fails the same way.
        with pytest.raises(VelstrandError, match="payload SHA-256 does not match"):
            db.compact()
    assert listed_segments(tmp_path) == before[0]


def background_failures(db, capfd, err):
    """The background compactions' failures reported so far."""
    db.stats()  # a request lets the coordinator take the finished compaction
    err.append(capfd.readouterr().err)
    return "".join(err).count("Background compaction failed")


def test_background_compaction_refuses_a_damaged_input_once(tmp_path, capfd):
    damaged = damaged_segments(tmp_path, tombstone=False)
    capfd.readouterr()
    failed = f"Background compaction failed: corrupt record: segment {damaged} component NodeRecords"
    with open_db(tmp_path, compact_after_n_flushes=1) as db:
        err = []
        # The two segments make a merge due at the open, the flush's count
        # another one.
        wait_until(lambda: background_failures(db, capfd, err) == 1, "the open's compaction failure")
        db.upsert_node("N", "d")
        db.flush()
        wait_until(lambda: background_failures(db, capfd, err) == 2, "the flush's compaction failure")
        assert failed in "".join(err)
        # The trigger waits for the next flush instead of trying again.
        time.sleep(0.3)
        assert background_failures(db, capfd, err) == 2
        assert db.stats().segment_count == 3 and db.stats().last_compaction_ms is None
        assert digest_findings(db) == [(damaged, "NodeRecords")]
        assert answer_or_refusal(lambda: db.count_nodes_by_labels("N"), damaged) in (4, None)
        before = listed_segments(tmp_path)
    assert listed_segments(tmp_path) == before


def test_a_failed_merge_is_tried_again_on_the_flush_count_alone(tmp_path, capfd):
    """Once a merge that the segments made due has failed, the same segments
    start it no more at each flush: the count does, as before."""
    damaged_segments(tmp_path, tombstone=False)
    capfd.readouterr()
    with open_db(tmp_path, compact_after_n_flushes=2) as db:
        err = []
        db.upsert_node("N", "d")
        db.flush()  # three small segments, more than the count of two
        wait_until(lambda: background_failures(db, capfd, err) == 1, "the first failure")
        db.upsert_node("N", "e")
        db.flush()
        time.sleep(0.3)
        assert background_failures(db, capfd, err) == 1
        db.upsert_node("N", "f")
        db.flush()  # the second flush since the failed start
        wait_until(lambda: background_failures(db, capfd, err) == 2, "the count's retry")
        assert db.stats().segment_count == 5 and db.stats().last_compaction_ms is None


# --- reads during a background compaction, close during one -----------------

def test_reads_stay_correct_while_background_compactions_run(tmp_path):
    rounds = int(os.environ.get("VELSTRAND_COMPACTION_STRESS_ROUNDS", "12"))
    with open_db(tmp_path / "db", compact_after_n_flushes=2) as db:
        expected = {}
        stop = threading.Event()
        failures = []

        def reader():
            while not stop.is_set():
                for key, value in list(expected.items()):
                    n = db.get_node_by_key("N", key)
                    if n is None or n.props["v"] < value:
                        failures.append((key, value, n and n.props))
                        return

        t = threading.Thread(target=reader)
        t.start()
        try:
            for r in range(rounds):
                for i in range(30):
                    key = f"k{(r * 7 + i) % 50}"
                    db.upsert_node("N", key, props={"v": r})
                    expected[key] = r
                db.flush()
        finally:
            stop.set()
            t.join()
        assert not failures
        for key, value in expected.items():
            assert db.get_node_by_key("N", key).props["v"] == value


def os_threads():
    """The process's threads as {tid: name}."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                out[tid] = f.read().strip()
        except FileNotFoundError:  # ended while listed
            pass
    return out


def threads_left_since(before):
    """Names of the threads started since `before` that still run, leaving
    out the shared CPU pool's workers: the pool is process-wide, and a busy
    machine can make it start a worker the warm-up did not need."""
    return sorted(name for tid, name in os_threads().items()
                  if tid not in before and not name.startswith("velstrand-cpu"))


def test_close_during_a_background_compaction_leaves_no_thread(tmp_path):
    path = tmp_path / "db"

    def writes_and_compacts(db, prefix):
        for i in range(2):
            db.batch_upsert_nodes([{"labels": ["N"], "key": f"{prefix}{i}-{j}"} for j in range(2000)])
            db.flush()

    # The same work first in another database, so that the process-wide
    # worker pool has started whatever threads this work asks of it.
    with open_db(tmp_path / "warm", compact_after_n_flushes=2) as db:
        two_segments(db)
        writes_and_compacts(db, "warm")
        db.compact()
    threads = os_threads()
    for cycle, force in enumerate((False, True)):
        db = open_db(path, compact_after_n_flushes=2)
        writes_and_compacts(db, force)
        db.close(force=force)
        assert threads_left_since(threads) == []
        with open_db(path) as again:
            assert again.count_nodes_by_labels("N") == 4000 * (cycle + 1)
        assert segment_dirs(path) == [f"seg_{i:04}" for i in listed_segments(path)]


# --- processes killed while they compact ------------------------------------

KILL_CYCLES = int(os.environ.get("VELSTRAND_COMPACTION_KILL_CYCLES", "6"))

CHILD = textwrap.dedent("""
    import os, sys
    from velstrand import Velstrand
    path, start, manual = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
    db = Velstrand.open(path, wal_sync_mode="immediate",
                        compact_after_n_flushes=0 if manual else 2)
    os.write(1, b"opened\\n")
    i = start
    for round in range(500):
        db.batch_upsert_nodes([{"labels": ["N"], "key": f"k{i + j}", "props": {"i": i + j}}
                               for j in range(1000)])
        os.write(1, f"ack {i + 999}\\n".encode())
        i += 1000
        db.flush()
        if manual and round % 2 == 1:
            db.compact()
""")


def test_kill_during_compaction_loses_nothing_and_leaves_no_unlisted_segment(tmp_path):
    seed = int(os.environ.get("VELSTRAND_COMPACTION_KILL_SEED", random.randrange(2**32)))
    print(f"compaction kill test: seed {seed}, {KILL_CYCLES} cycles")
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    next_key = 0
    acked = -1
    for cycle in range(KILL_CYCLES):
        manual = rng.choice([True, False])
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, str(next_key),
                                  "1" if manual else "0"], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "opened\n", f"seed {seed} cycle {cycle}"
        time.sleep(rng.uniform(0.05, 0.6))
        child.send_signal(signal.SIGKILL)
        out, _ = child.communicate()
        for line in out.splitlines():
            word, _, arg = line.partition(" ")
            if word == "ack":
                acked = max(acked, int(arg))
        with Velstrand.open(path, wal_sync_mode="immediate", compact_after_n_flushes=0) as db:
            missing = [i for i in range(0, acked + 1, 37)
                       if db.get_node_by_key("N", f"k{i}") is None]
            assert not missing, f"seed {seed} cycle {cycle}: lost {missing[:10]}"
            if acked >= 0:
                assert db.get_node_by_key("N", f"k{acked}").props["i"] == acked
        dirs = segment_dirs(path)
        assert dirs == [f"seg_{i:04}" for i in listed_segments(path)], (
            f"seed {seed} cycle {cycle}: {dirs}")
        next_key = acked + 1
