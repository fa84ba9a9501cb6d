"""When memory runs out in a write, the log still keeps its promise: every
acknowledged write is there after a kill and a reopen, and the write that
ran out is either absent (it raised MemoryError) or, when its log records
were written before its change in memory failed, answered as logged and
found at the reopen. Each case runs in a child process under RLIMIT_AS,
which is killed once it has printed what it saw acknowledged.
"""
import os
import signal
import textwrap

import pytest

import memory_limit_child
import velstrand
from conftest import skip_under_address_sanitizer

pytestmark = skip_under_address_sanitizer("RLIMIT_AS cannot bind the sanitizer's shadow memory")

# After the shared start of a limited child (limit_room among it): a line
# printed at once, which a kill must not take back.
PRELUDE = textwrap.dedent("""
    import os, signal

    def say(*words):
        print(*words, flush=True)
""")

# A large write that runs out of memory while its frame is built, then ten
# small ones, each acknowledged ("ack <key>"); killed after the last.
LARGE_THEN_SMALL = PRELUDE + textwrap.dedent("""
    path, mode, how, room = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    db = velstrand.Velstrand.open(path, wal_sync_mode=mode)
    pad = "x" * ((2 if how == "gql" else 4) << 20)
    limit_room(room)
    try:
        if how == "gql":
            db.execute_gql("CREATE (:P {elementKey: 'big', pad: $pad})", params={"pad": pad},
                           max_param_bytes=8 << 20)
        elif how == "txn":
            txn = db.begin_write_txn()
            txn.upsert_node(["P"], "big", props={"pad": pad})
            txn.commit()
        else:
            db.upsert_node("P", "big", props={"pad": pad})
        say("ack big")
    except (MemoryError, velstrand.VelstrandError) as e:
        say("big", type(e).__name__, str(e))
    txn = None
    del pad
    for i in range(10):
        try:
            db.upsert_node("P", f"k{i}")
            say("ack", f"k{i}")
        except (MemoryError, velstrand.VelstrandError) as e:
            say("failed", f"k{i}", type(e).__name__)
    if mode == "group_commit":
        db.sync()
        say("synced")
    os.kill(os.getpid(), signal.SIGKILL)
""")

# Writes batches until memory runs out, going on past each MemoryError,
# until a write is refused; killed then. Each batch's outcome is printed
# with its number; batch n holds the keys "b<n>-0" to "b<n>-99".
WRITE_UNTIL_FULL = PRELUDE + textwrap.dedent("""
    path, room = sys.argv[1], int(sys.argv[2])
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate", memtable_flush_threshold=0)
    db.upsert_node("P", "first")
    limit_room(room)
    out_of_memory = 0
    for n in range(1_000_000):
        batch = [{"labels": ["P"], "key": f"b{n}-{i}", "props": {"i": i, "pad": "y" * 200}}
                 for i in range(100)]
        try:
            db.batch_upsert_nodes(batch)
            say("ack", n)
        except MemoryError:
            say("oom", n)
            out_of_memory += 1
            if out_of_memory > 200:
                break
        except velstrand.VelstrandError as e:
            say("refused", n, str(e).replace("\\n", " "))
            break
    os.kill(os.getpid(), signal.SIGKILL)
""")


def run_child(script, *args):
    return memory_limit_child.run_child(script, *args, timeout=300)


def killed_child_lines(out):
    assert out.returncode == -signal.SIGKILL, (out.returncode, out.stderr[-2000:], out.stdout[-2000:])
    return [line.split(" ", 2) for line in out.stdout.splitlines()]


def keys_with(lines, word):
    return [parts[1] for parts in lines if parts[0] == word]


@pytest.mark.parametrize("mode, how", [("immediate", "upsert"), ("group_commit", "upsert"),
                                       ("immediate", "gql"), ("immediate", "txn")])
def test_a_write_out_of_memory_in_its_frame_loses_no_later_acknowledged_write(tmp_path, mode, how):
    ran_out = 0
    for room_mib in (14, 16, 18, 20):
        path = str(tmp_path / f"db{room_mib}")
        lines = killed_child_lines(run_child(LARGE_THEN_SMALL, path, mode, how, room_mib << 20))
        if mode == "group_commit":
            assert ["synced"] in lines, lines
        big = [parts for parts in lines if parts[0] == "big"]
        ran_out += len(big)
        acked = keys_with(lines, "ack")
        # Out of memory in its change in memory, after its log records:
        # the reopen applies it.
        if big and "after it was written to the log" in big[0][2]:
            acked.append("big")
        db = velstrand.Velstrand.open(path)
        try:
            assert db.count_nodes_by_labels("P") == len(acked), (room_mib, lines)
            assert all(db.get_node_by_key("P", k) is not None for k in acked), (room_mib, lines)
        finally:
            db.close()
        # The reopen found the log whole: nothing was cut away and kept.
        assert [n for n in os.listdir(path) if ".damaged-" in n] == [], room_mib
    # The case happened at all: the large write ran out of memory (named
    # MemoryError, or an encoding error for a GQL parameter).
    assert ran_out > 0


def test_the_write_that_poisons_the_memtable_is_answered_as_logged_and_found_at_reopen(tmp_path):
    poisoned_runs = 0
    for run, room_mib in enumerate((24, 32, 48, 64)):
        path = str(tmp_path / f"db{run}")
        lines = killed_child_lines(run_child(WRITE_UNTIL_FULL, path, room_mib << 20))
        refused = [parts for parts in lines if parts[0] == "refused"]
        acked = keys_with(lines, "ack")
        ran_out = keys_with(lines, "oom")
        logged = []
        if refused:
            text = refused[0][2]
            # Only the write that poisons is refused (the loop stops there),
            # and its answer says where it is.
            assert text.startswith("invalid operation: this write ran out of memory while it was applied in memory, "
                                   "after it was written to the log: it is applied when the database "
                                   "is opened again"), text
            logged = [refused[0][1]]
            poisoned_runs += 1
        db = velstrand.Velstrand.open(path)
        try:
            def batch_present(n):
                found = [db.get_node_by_key("P", f"b{n}-{i}") is not None for i in range(100)]
                assert len(set(found)) == 1, (room_mib, n, found)  # all or nothing
                return found[0]
            assert [n for n in acked + logged if not batch_present(n)] == [], room_mib
            # What raised MemoryError was released, log records included.
            assert [n for n in ran_out if batch_present(n)] == [], room_mib
            assert db.count_nodes_by_labels("P") == 1 + 100 * (len(acked) + len(logged)), room_mib
        finally:
            db.close()
    assert poisoned_runs > 0
