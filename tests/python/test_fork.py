"""A database opened before os.fork() in the child: every call fails at once,
dropping it neither hangs nor touches the parent's files, and the child can
still open a database of its own. Each scenario runs in a fresh interpreter
that forks, so that the test process itself never forks with engine threads
running."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import velstrand
from conftest import skip_under_address_sanitizer
from velstrand import Velstrand

# The parent opens the database, writes, opens a transaction and forks; the
# child reports what every call gave, as JSON on a pipe, and exits through
# normal interpreter shutdown with the database object still alive (its
# last reference goes at finalisation). The parent then keeps using the
# database and prints what it saw.
SCRIPT = textwrap.dedent("""
    import gc, json, os, sys, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    from velstrand import Velstrand, VelstrandError
    path, own, mode = sys.argv[1:4]
    db = Velstrand.open(path, wal_sync_mode=mode)
    a = db.upsert_node("P", "a")
    txn = db.begin_write_txn()
    txn.upsert_node("P", "t")
    spare = db.begin_write_txn()

    def outcome(call):
        try:
            call()
            return "returned"
        except VelstrandError as e:
            return str(e)

    def enter_and_exit():
        with db:
            pass

    CALLS = {
        "upsert_node": lambda: db.upsert_node("P", "c"),
        "batch_upsert_nodes": lambda: db.batch_upsert_nodes([{"labels": ["P"], "key": "d"}]),
        "delete_node": lambda: db.delete_node(a),
        "get_node": lambda: db.get_node(a),
        "stats": lambda: db.stats(),
        "sync": lambda: db.sync(),
        "begin_write_txn": lambda: db.begin_write_txn(),
        "txn.upsert_node": lambda: txn.upsert_node("P", "u"),
        "txn.get_node": lambda: txn.get_node({"id": a}),
        "txn.commit": lambda: txn.commit(),
        "txn.rollback": lambda: txn.rollback(),
        "close": lambda: db.close(),
        "close(force)": lambda: db.close(force=True),
        "__exit__": lambda: db.__exit__(None, None, None),
        "with": enter_and_exit,
        # nothing above may have closed or changed it
        "get_node again": lambda: db.get_node(a),
    }

    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        out = {"pid": os.getpid(), "calls": {k: outcome(c) for k, c in CALLS.items()}}
        # The parent still holds the directory: a clean refusal.
        out["reopen"] = outcome(lambda: Velstrand.open(path))
        mine = Velstrand.open(own, wal_sync_mode=mode)
        n = mine.upsert_node("C", "own")
        m = mine.begin_write_txn()
        m.upsert_node("C", "own-txn")
        m.commit()
        mine.sync()
        out["own"] = [mine.get_node(n).key, mine.get_node_by_key("C", "own-txn") is not None]
        mine.close()
        del spare  # a dropped transaction of the parent's database
        gc.collect()
        os.write(w, json.dumps(out).encode())
        os.close(w)
        sys.exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        child = json.loads(f.read() or b"null")
    _, status = os.waitpid(pid, 0)
    # The parent is unaffected: its transaction, writes and close still work.
    b = db.upsert_node("P", "b")
    txn.commit()
    db.sync()
    db.close()
    print(json.dumps({"parent": os.getpid(), "status": status, "child": child}))
""")


# Forks while another thread keeps the engine busy with writes: each child
# refuses the parent's database at once and writes to a database of its own
# (the process-wide state the engine's threads use is free in the child).
BUSY_SCRIPT = textwrap.dedent("""
    import os, sys, threading, warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    from velstrand import Velstrand, VelstrandError
    path, own, mode = sys.argv[1:4]
    db = Velstrand.open(path, wal_sync_mode=mode)
    stop = threading.Event()

    def write():
        i = 0
        while not stop.is_set():
            db.upsert_node("P", f"w{i % 100}")
            i += 1

    writer = threading.Thread(target=write)
    writer.start()
    failures = 0
    for round in range(20):
        pid = os.fork()
        if pid == 0:
            try:
                db.upsert_node("P", "child")
                os._exit(3)
            except VelstrandError:
                pass
            mine = Velstrand.open(f"{own}{round}", wal_sync_mode=mode)
            txn = mine.begin_write_txn()
            txn.upsert_node("C", "c")
            txn.commit()
            ok = mine.get_node_by_key("C", "c") is not None
            mine.close()
            os._exit(0 if ok else 4)
        _, status = os.waitpid(pid, 0)
        failures += status != 0
    stop.set()
    writer.join()
    db.close()
    print(failures)
""")


def start_script(script, *args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (os.path.dirname(velstrand.__file__), env.get("PYTHONPATH")) if p)
    return subprocess.Popen([sys.executable, "-c", script, *args], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)


def script_output(proc):
    # A hang shows as a timeout here, not as a stuck suite; the script and
    # its forked child share a session, which goes as a whole.
    try:
        stdout, stderr = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    assert proc.returncode == 0, stderr
    return stdout


def run_script(*args, script=SCRIPT):
    return json.loads(script_output(start_script(script, *args)))


@pytest.mark.parametrize("mode", ["immediate", "group_commit"])
def test_database_of_the_parent_fails_in_a_forked_child(tmp_path, mode):
    path, own = str(tmp_path / "db"), str(tmp_path / "own")
    seen = run_script(path, own, mode)
    assert seen["status"] == 0
    child = seen["child"]
    refused = (f"invalid operation: database opened in process {seen['parent']} "
               f"cannot be used in process {child['pid']} after fork")
    assert child["calls"] == {name: refused for name in child["calls"]}
    assert child["reopen"] == f"invalid operation: database directory {path} is already open"
    assert child["own"] == ["own", True]
    # Nothing the child did reached the parent's files; the parent's writes
    # after the fork did.
    db = Velstrand.open(path)
    try:
        assert {db.get_node_by_key("P", k) is not None for k in "abt"} == {True}
        assert db.get_node_by_key("P", "c") is None and db.get_node_by_key("P", "u") is None
    finally:
        db.close()


# This compiler's AddressSanitizer holds no lock of its allocator across
# fork(): a child forked while the writer allocates finds an allocator lock
# taken by a thread it does not have, and its first allocation of that size
# waits for good.
@skip_under_address_sanitizer("a child forked while another thread allocates can find the "
                              "sanitizer's allocator locked for good")
def test_children_forked_from_a_busy_process(tmp_path):
    args = (str(tmp_path / "db"), str(tmp_path / "own"), "group_commit")
    assert run_script(*args, script=BUSY_SCRIPT) == 0


# A child forked from a parent whose workers ran opens databases of its own:
# its first open starts a set of workers of its own (the parent's were
# copied without their threads), its parallel steps run on them, and a
# second open starts no more. The child reports, as JSON, the names of its
# worker threads and their CPU time around a flush.
WORKERS_SCRIPT = textwrap.dedent("""
    import json, os, sys, warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    from velstrand import Velstrand
    path, own = sys.argv[1:3]

    def workers():
        ticks = {}  # by thread: names past 15 bytes are cut, so repeat
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as f:
                    name = f.read().strip()
                with open(f"/proc/self/task/{tid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except FileNotFoundError:
                continue
            if name.startswith("velstrand-cpu-"):
                ticks[tid] = (name, int(fields[11]) + int(fields[12]))  # utime + stime
        return ticks

    def names(ticks):
        return sorted(name for name, _ in ticks.values())

    def cpu(ticks):
        return sum(t for _, t in ticks.values())

    def add_nodes(db, n):
        db.batch_upsert_nodes([{"labels": ["P"], "key": f"k{i}", "props": {"v": i, "s": str(i) * 8}}
                               for i in range(n)])

    # Closed before the fork: no engine thread is at work then, only the
    # workers, which outlive every database.
    db = Velstrand.open(path)
    add_nodes(db, 20000)
    db.flush()
    db.close()
    parent = names(workers())
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        out = {"before": names(workers())}
        mine = Velstrand.open(own + "1")
        add_nodes(mine, 200000)
        started = workers()
        mine.flush()
        flushed = workers()
        out["names"] = names(flushed)
        out["ticks"] = cpu(flushed) - cpu(started)
        out["count"] = mine.count_nodes_by_labels("P")
        other = Velstrand.open(own + "2")
        add_nodes(other, 100)
        other.flush()
        out["after_second_open"] = names(workers())
        other.close()
        mine.close()
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        child = json.loads(f.read() or b"null")
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"status": status, "parent": parent, "child": child}))
""")


def test_forked_child_runs_its_parallel_work_on_workers_of_its_own(tmp_path):
    seen = run_script(str(tmp_path / "db"), str(tmp_path / "own"), script=WORKERS_SCRIPT)
    assert seen["status"] == 0
    workers, child = seen["parent"], seen["child"]
    assert workers and all(name.startswith("velstrand-cpu-") for name in workers)
    # No thread survives the fork; the child's open starts as many as the
    # parent has, and its flush runs on them.
    assert child["before"] == []
    assert child["names"] == workers
    assert child["ticks"] > 0
    assert child["count"] == 200000
    assert child["after_second_open"] == workers


# The parent forks a child that lives on, then ends without closing its
# database; the child must not keep the directory locked.
ORPHAN_SCRIPT = textwrap.dedent("""
    import os, sys, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    from velstrand import Velstrand
    path = sys.argv[1]
    db = Velstrand.open(path)
    db.upsert_node("P", "a")
    db.sync()
    pid = os.fork()
    if pid == 0:
        # Printed by the child: its fork handlers have run by now.
        print(os.getpid(), flush=True)
        time.sleep(60)  # killed with the session by the test
        os._exit(0)
    os._exit(0)  # no close
""")


def test_child_outliving_its_parent_does_not_hold_the_directory(tmp_path):
    path = str(tmp_path / "db")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (os.path.dirname(velstrand.__file__), env.get("PYTHONPATH")) if p)
    proc = subprocess.Popen([sys.executable, "-c", ORPHAN_SCRIPT, path], env=env, text=True,
                            stdout=subprocess.PIPE, start_new_session=True)
    try:
        child = int(proc.stdout.readline())
        proc.wait(timeout=60)
        os.kill(child, 0)  # still running
        db = Velstrand.open(path)
        try:
            assert db.get_node_by_key("P", "a") is not None
        finally:
            db.close()
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()


# A thread forks children while the main thread makes the process's first
# open, write and flush; each child opens, writes to and flushes a database
# of its own. A library the engine sets up on first use, with a lock of it
# held by a parent thread at the fork, would leave the child's flush waiting
# for good. Each child has its own deadline; what is printed is the number
# of children and of those that did not finish in time.
FIRST_OPEN_SCRIPT = textwrap.dedent("""
    import os, random, signal, sys, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    from velstrand import Velstrand
    path, own, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rng = random.Random(seed)
    done = threading.Event()
    children = []

    def fork_children():
        while not done.is_set() and len(children) < 8:
            time.sleep(rng.random() * 0.004)
            pid = os.fork()
            if pid == 0:
                mine = Velstrand.open(f"{own}{len(children)}")
                mine.upsert_node("C", "c")
                mine.flush()
                mine.close()
                os._exit(0)
            children.append(pid)

    forker = threading.Thread(target=fork_children)
    forker.start()
    db = Velstrand.open(path)
    db.upsert_node("P", "a", props={"pad": "x" * 1000})
    db.flush()
    done.set()
    forker.join()
    hung = 0
    deadline = time.monotonic() + 30
    for pid in children:
        while True:
            got, status = os.waitpid(pid, os.WNOHANG)
            if got:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                hung += 1
                break
            time.sleep(0.01)
    db.close()
    print(len(children), hung)
""")


@skip_under_address_sanitizer("a child forked while another thread allocates can find the "
                              "sanitizer's allocator locked for good")
def test_children_forked_during_the_first_open_and_flush_finish(tmp_path):
    # Parents four at a time until enough children were forked while their
    # parent worked (how many each gets depends on the disk's speed).
    children = hung = run = 0
    while children < 80 and run < 200:
        procs = []
        for _ in range(4):
            run += 1
            procs.append(start_script(FIRST_OPEN_SCRIPT, str(tmp_path / f"db{run}"),
                                      str(tmp_path / f"own{run}-"), str(run)))
        for proc in procs:
            n, h = map(int, script_output(proc).split())
            children += n
            hung += h
    assert children >= 80
    assert hung == 0, f"{hung} of {children} children did not finish"
