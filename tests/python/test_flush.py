"""Background flushes seen from Python: segment directories, stats, retired
WAL files, reads before, during, after a flush and across a reopen, flush()
itself, a failing build, and writers killed with SIGKILL while they flush.

VELSTRAND_FLUSH_KILL_CYCLES sets the kill cycles (default 6),
VELSTRAND_FLUSH_KILL_SEED the seed (default: random, printed).
"""
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from segment_files import listed_segments, segment_dirs, wait_until
from velstrand import Velstrand, VelstrandError


def open_db(path, **options):
    options.setdefault("wal_sync_mode", "immediate")
    return Velstrand.open(str(path), **options)


def wal_files(path):
    return sorted(f for f in os.listdir(str(path)) if f.startswith("wal_") and f.endswith(".wal"))


def write_graph(db):
    g = {}
    g["alice"] = db.upsert_node(["Person", "Admin"], "alice", props={"age": 30, "tags": ["a"]})
    g["bob"] = db.upsert_node("Person", "bob", props={"name": "Bob"})
    g["carol"] = db.upsert_node("Robot", "carol")
    g["gone"] = db.upsert_node("Person", "gone")
    g["knows"] = db.upsert_edge(g["alice"], g["bob"], "KNOWS", props={"since": 2020}, weight=2.5)
    g["loop"] = db.upsert_edge(g["bob"], g["bob"], "LIKES")
    g["ended"] = db.upsert_edge(g["bob"], g["carol"], "LIKES", valid_from=10)
    g["early"] = db.upsert_edge(g["carol"], g["alice"], "KNOWS", valid_from=-5)
    db.invalidate_edge(g["ended"], 20)
    db.invalidate_edge(g["early"], -1)
    db.delete_node(g["gone"])
    return g


def check_graph(db, g):
    alice = db.get_node(g["alice"])
    assert (alice.labels, alice.key, alice.props) == (["Person", "Admin"], "alice",
                                                      {"age": 30, "tags": ["a"]})
    assert db.get_node_by_key("Admin", "alice").id == g["alice"]
    assert db.get_node_by_key("Person", "alice").id == g["alice"]
    assert db.get_node_by_key("Person", "gone") is None
    assert db.get_node(g["gone"]) is None
    assert db.get_node(g["bob"]).props == {"name": "Bob"}
    knows = db.get_edge(g["knows"])
    assert (knows.from_id, knows.to_id, knows.label, knows.props, knows.weight) == (
        g["alice"], g["bob"], "KNOWS", {"since": 2020}, 2.5)
    assert (db.get_edge(g["ended"]).valid_from, db.get_edge(g["ended"]).valid_to) == (10, 20)
    assert db.get_edge(g["early"]).valid_to == -1
    assert db.get_edge_by_triple(g["bob"], g["bob"], "LIKES").id == g["loop"]
    assert sorted(db.nodes_by_labels("Person")) == sorted([g["alice"], g["bob"]])
    assert db.count_nodes_by_labels("Person") == 2
    assert sorted(db.edges_by_label("LIKES")) == sorted([g["loop"], g["ended"]])
    assert db.count_edges_by_label("KNOWS") == 2


def test_flush_of_a_new_database_and_of_three_nodes(tmp_path):
    with open_db(tmp_path / "db") as db:
        assert db.flush() is None
        assert segment_dirs(tmp_path / "db") == []
        for k in "abc":
            db.upsert_node("P", k)
        info = db.flush()
        assert (info.id, info.node_count, info.edge_count) == (1, 3, 0)
        assert db.flush() is None
        assert db.stats().segment_count == 1
    assert segment_dirs(tmp_path / "db") == ["seg_0001"]


def test_reads_before_after_a_flush_and_across_a_reopen(tmp_path):
    path = tmp_path / "db"
    with open_db(path) as db:
        g = write_graph(db)
        check_graph(db, g)
        db.flush()
        check_graph(db, g)
        # Newer versions and deletions in a second segment hide the first's.
        db.upsert_node("Person", "bob", props={"name": "Robert"})
        db.delete_edge(g["loop"])
        db.flush()
        assert db.get_node(g["bob"]).props == {"name": "Robert"}
        assert db.get_edge(g["loop"]) is None
        db.upsert_node("Person", "bob", props={"name": "Bob"})
        db.upsert_edge(g["bob"], g["bob"], "LIKES")
        g["loop"] = db.get_edge_by_triple(g["bob"], g["bob"], "LIKES").id
    with open_db(path) as db:
        check_graph(db, g)
        s = db.stats()
        # The orderly close flushed the rest: nothing is replayed.
        assert (s.segment_count, s.immutable_memtable_count, s.active_memtable_bytes) == (3, 0, 0)


def test_writes_past_the_threshold_flush_in_the_background(tmp_path):
    path = tmp_path / "db"
    payload = "p" * 200
    keys = []
    with open_db(path, memtable_flush_threshold=64 * 1024) as db:
        g = write_graph(db)
        for batch in range(30):
            nodes = [{"labels": ["N"], "key": f"k{batch}-{i}", "props": {"p": payload}}
                     for i in range(100)]
            db.batch_upsert_nodes(nodes)
            keys += [n["key"] for n in nodes]
            # Reads stay correct while flushes run.
            assert db.get_node_by_key("N", keys[len(keys) // 2]) is not None
        wait_until(lambda: db.stats().segment_count >= 3, "no background flush published")
        wait_until(lambda: db.stats().immutable_memtable_count == 0, "frozen memtables stay")
        s = db.stats()
        assert s.pending_flush_count == 0
        assert s.oldest_retained_wal_generation_id == s.active_wal_generation_id
        # Only the active generation's WAL file is left.
        assert wal_files(path) == [f"wal_{s.active_wal_generation_id}.wal"]
        check_graph(db, g)
        assert all(db.get_node_by_key("N", k) for k in keys[::97])
    # A background compaction may still be building when the checks above
    # run, and a segment it retired stays on disk while anything still held
    # it at the close; the next open removes what the manifest does not list.
    # This one merges nothing, though its segments may make a merge due.
    assert not [d for d in segment_dirs(path) if d.endswith(".tmp")]
    with open_db(path, compact_after_n_flushes=0) as db:
        assert segment_dirs(path) == [f"seg_{i:04}" for i in listed_segments(path)]
        check_graph(db, g)
        assert db.count_nodes_by_labels("N") == len(keys)


def test_a_failed_build_is_reported_and_the_next_flush_takes_the_next_id(tmp_path):
    path = tmp_path / "db"
    with open_db(path) as db:
        g = write_graph(db)
        os.makedirs(path / "segments", exist_ok=True)
        (path / "segments" / "seg_0001.tmp").write_text("in the way")
        with pytest.raises(VelstrandError) as err:
            db.flush()
        text = str(err.value)
        assert "bg flush Build failed for epoch" in text
        assert "segment write failed: I/O error:" in text
        check_graph(db, g)  # the frozen memtable stays readable
        info = db.flush()
        assert info.id == 2
        check_graph(db, g)
    with open_db(path) as db:
        check_graph(db, g)
    assert listed_segments(path) == [2]


def test_ingest_mode_returns_none(tmp_path):
    with open_db(tmp_path / "db") as db:
        assert db.ingest_mode() is None
        assert db.ingest_mode() is None


# --- writers killed while they flush ---

KILL_CYCLES = int(os.environ.get("VELSTRAND_FLUSH_KILL_CYCLES", "6"))

CHILD = textwrap.dedent("""
    import os, sys
    from velstrand import Velstrand
    path, mode, start, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    db = Velstrand.open(path, wal_sync_mode=mode, memtable_flush_threshold=32 * 1024)
    os.write(1, b"opened\\n")
    for i in range(start, start + count):
        db.upsert_node("N", f"k{i}", props={"p": "x" * 100, "i": i})
        if mode == "group_commit" and i % 10 == 9:
            db.sync()
            os.write(1, f"synced {i}\\n".encode())
        elif mode == "immediate":
            os.write(1, f"ack {i}\\n".encode())
        if i % 50 == 49:
            db.flush()
    os.write(1, b"done\\n")
""")


def test_kill_during_flushes_loses_no_acknowledged_write(tmp_path):
    seed = int(os.environ.get("VELSTRAND_FLUSH_KILL_SEED", random.randrange(2**32)))
    print(f"flush kill test: seed {seed}, {KILL_CYCLES} cycles")
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    next_key = 0
    durable = set()
    for cycle in range(KILL_CYCLES):
        mode = rng.choice(["immediate", "group_commit"])
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, mode, str(next_key), "400"],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "opened\n", f"seed {seed} cycle {cycle}"
        time.sleep(rng.uniform(0.0, 0.4))
        child.send_signal(signal.SIGKILL)
        out, _ = child.communicate()
        for line in out.splitlines():
            word, _, arg = line.partition(" ")
            if word == "ack":
                durable.add(int(arg))
            elif word == "synced":
                durable.update(i for i in range(next_key, int(arg) + 1))
        next_key += 400
        # The children's opens merge what the segments make due; this one
        # only checks, so that its close leaves no merged-away directory.
        with Velstrand.open(path, wal_sync_mode="immediate", compact_after_n_flushes=0) as db:
            missing = [i for i in sorted(durable) if db.get_node_by_key("N", f"k{i}") is None]
            assert not missing, f"seed {seed} cycle {cycle} ({mode}): lost {missing[:10]}"
            node = db.get_node_by_key("N", f"k{max(durable)}") if durable else None
            assert node is None or node.props["i"] == max(durable)
        dirs = segment_dirs(path)
        assert not [d for d in dirs if d.endswith(".tmp")], f"seed {seed} cycle {cycle}: {dirs}"
        assert dirs == [f"seg_{i:04}" for i in listed_segments(path)], f"seed {seed} cycle {cycle}"
