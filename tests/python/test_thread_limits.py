"""Under a limit on threads or on address space, every call answers or
raises, and none ends the process: the threads a database needs start at
its open (where a failure fails the open, by name) or are checked where they
start, and no parallel work starts a thread. Each case runs in a child
process; every write the child saw acknowledged is there after a reopen
without limits.

RLIMIT_NPROC binds only an unprivileged user, and counts every thread of that
user, so each child runs under a user id of its own, on a directory it owns.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import velstrand
from conftest import skip_under_address_sanitizer

# One session's calls, each answering or raising: "ack <key>" for every
# write acknowledged, "<step> ok" or "<step> <error type>" for the rest.
SESSION = textwrap.dedent("""
    import os, resource, sys
    import velstrand

    path, uid, kind, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    if uid:
        os.setgid(uid)
        os.setuid(uid)
    if kind == "count":
        db = velstrand.Velstrand.open(path, dense_vector_dimension=4)
        print("threads", len(os.listdir("/proc/self/task")), flush=True)
        db.close()
        sys.exit(0)
    def address_space():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    if kind == "nproc":
        resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
    elif kind == "as":
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    errors = (velstrand.VelstrandError, MemoryError, ValueError)

    def step(name, fn):
        try:
            out = fn()
            print(name, "ok", flush=True)
            return out
        except errors as e:
            print(name, type(e).__name__, str(e)[:200].replace("\\n", " "), flush=True)
            return None

    db = step("open", lambda: velstrand.Velstrand.open(path, dense_vector_dimension=4,
                                                       memtable_flush_threshold=1 << 16,
                                                       compact_after_n_flushes=2))
    if db is None:
        sys.exit(0)
    if kind == "as-after":
        # Room for what the open holds and `limit` more.
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + limit, resource.RLIM_INFINITY))
    for round in range(3):
        for i in range(40):
            key = f"k{round}-{i}"
            if step("write", lambda: db.upsert_node("P", key, props={"i": i, "pad": "x" * 200},
                                                    dense_vector=[float(i), 1.0, 2.0, float(round)])) is not None:
                print("ack", key, flush=True)
        step("statement", lambda: db.execute_gql("MATCH (a:P) MATCH (b:P) RETURN count(*) AS c",
                                                 compact_rows=True))
        # Deeper than a caller's stack is trusted with: a thread of its own.
        step("deep statement", lambda: db.execute_gql("MATCH (n:P) RETURN " + "(" * 60 + "1" + ")" * 60 + " AS x LIMIT 1",
                                                      compact_rows=True))
        step("flush", db.flush)
        step("search", lambda: db.vector_search("dense", 3, dense_query=[1.0, 1.0, 2.0, 0.0]))
    step("compact", db.compact)
    step("close", db.close)
""")


def run_child(script, *args, timeout=120):
    return subprocess.run([sys.executable, "-c", script, *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def user_dir():
    # pytest's own temporary directories are closed to other users.
    made = tempfile.mkdtemp(prefix="velstrand-limits-")
    os.chmod(made, 0o755)
    yield made
    shutil.rmtree(made, ignore_errors=True)


def own_directory(parent, name, uid):
    path = os.path.join(parent, name)
    os.mkdir(path)
    os.chown(path, uid, uid)
    return path


def assert_no_abort(out):
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:], out.stdout[-2000:])
    assert "terminate called" not in out.stderr, out.stderr[-2000:]


def assert_acknowledged_writes_are_there(path, stdout):
    acked = {line.split()[1] for line in stdout.splitlines() if line.startswith("ack ")}
    db = velstrand.Velstrand.open(path)
    try:
        missing = [k for k in sorted(acked) if db.get_node_by_key("P", k) is None]
    finally:
        db.close()
    assert missing == [], missing


def user_id():
    # A user id nothing else on the machine runs as, so that the limit
    # counts this child's threads alone.
    return random.randrange(200_000, 2_000_000)


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="runs the children as another user")


@needs_root
def test_a_thread_limit_around_what_an_open_holds_ends_no_call(user_dir):
    uid = user_id()
    out = run_child(SESSION, own_directory(user_dir, "probe", uid), uid, "count", 0)
    assert_no_abort(out)
    held = int(out.stdout.split()[1])
    for extra in range(-3, 9):
        path = own_directory(user_dir, f"n{extra + 3}", uid)
        out = run_child(SESSION, path, uid, "nproc", held + extra)
        assert_no_abort(out)
        lines = out.stdout.splitlines()
        assert lines and lines[0].split()[0] == "open", out.stdout
        if lines[0] != "open ok":
            assert lines[0].startswith("open VelstrandError I/O error: cannot start "), lines[0]
        assert_acknowledged_writes_are_there(path, out.stdout)


# Limits from before the open (which may fail, by name) and from after it,
# with room for the open's threads and a little more.
@pytest.mark.parametrize("kind,mib", [("as", 200), ("as", 300), ("as", 400), ("as", 600), ("as", 1024),
                                      ("as-after", 8), ("as-after", 64), ("as-after", 256)])
@skip_under_address_sanitizer("its shadow memory cannot be mapped under these limits, and its allocator "
                              "ends the process where an allocation fails instead of throwing")
def test_an_address_space_limit_ends_no_call(tmp_path, kind, mib):
    path = str(tmp_path / "db")
    out = run_child(SESSION, path, 0, kind, mib << 20)
    assert_no_abort(out)
    assert_acknowledged_writes_are_there(path, out.stdout)


# Writes until the memory runs out with room for a few thousand of them: a
# write that runs out halfway through its change in memory leaves the
# database refusing every later call (by name) until it is opened again,
# and nothing it acknowledged is lost.
FILL = textwrap.dedent("""
    import resource, sys
    import velstrand

    path, room = sys.argv[1], int(sys.argv[2])
    def address_space():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
    db = velstrand.Velstrand.open(path)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + room, resource.RLIM_INFINITY))
    errors = (velstrand.VelstrandError, MemoryError)
    for i in range(30000):
        try:
            db.upsert_node("P", f"k{i}", props={"i": i, "pad": "x" * 400})
            print("ack", f"k{i}", flush=True)
        except errors:
            pass
    for name, fn in [("search", lambda: db.get_node_by_key("P", "k0")), ("flush", db.flush),
                     ("compact", db.compact), ("close", db.close)]:
        try:
            fn()
            print(name, "ok", flush=True)
        except errors as e:
            print(name, type(e).__name__, str(e)[:200], flush=True)
""")


@pytest.mark.parametrize("mib", [16, 64])
@skip_under_address_sanitizer("its shadow memory cannot be mapped under these limits, and its allocator "
                              "ends the process where an allocation fails instead of throwing")
def test_writes_that_run_out_of_memory_end_no_call(tmp_path, mib):
    path = str(tmp_path / "db")
    out = run_child(FILL, path, mib << 20)
    assert_no_abort(out)
    assert "close ok" in out.stdout.splitlines(), out.stdout[-2000:]
    assert_acknowledged_writes_are_there(path, out.stdout)
