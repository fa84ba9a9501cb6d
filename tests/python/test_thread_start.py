"""A thread that cannot start is an error of the call that needed it, never
the end of the process: the CPU pool's workers start at the first open or
scrub_path(), where a failure fails that call, and no statement starts one;
an index's build worker starts with the first index to build, where a
failure fails the declaration. Each case runs in a child process under
RLIMIT_AS, and must end normally with a Python error while the database
goes on answering."""
import concurrent.futures
import shutil
import textwrap

import pytest

import memory_limit_child
from conftest import skip_under_address_sanitizer


SETUP = textwrap.dedent("""
    import sys, velstrand
    db = velstrand.Velstrand.open(sys.argv[1])
    db.batch_upsert_nodes([{"labels": ["P"], "key": f"p{i}"} for i in range(300)])
    db.flush()
    db.close()
""")

# Every child starts with memory_limit_child's prelude.
CHILD = textwrap.dedent("""

    count = "MATCH (a:P) RETURN count(*) AS c"
    if sys.argv[2] == "query":
        # A fresh process: no worker has started before this open.
        db = velstrand.Velstrand.open(sys.argv[1])
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
        top = 2 ** 63 - 1
        try:
            db.execute_gql("MATCH (a:P) MATCH (b:P) MATCH (c:P) RETURN count(*) AS c", max_frontier=top,
                           max_intermediate_bindings=top, max_pipeline_rows=top)
            print("ran")
        except MemoryError as e:
            print("MemoryError", bool(str(e)))
        print(db.execute_gql(count, compact_rows=True)["rows"])
    else:
        # Room for the interpreter, not for a worker per processor.
        limit_room(4 << 20)
        print(outcome(lambda: velstrand.Velstrand.open(sys.argv[1])))
        lift_limit()
        db = velstrand.Velstrand.open(sys.argv[1])
        print(db.execute_gql(count, compact_rows=True)["rows"])
""")


def run(script, *args):
    return memory_limit_child.run_child(script, *args, timeout=600)


# The lines a child printed, once it ended normally (and, if `quiet`,
# printed nothing on stderr).
def child_lines(script, path, case, quiet=False):
    out = run(script, path, case)
    assert out.returncode == 0, out.stderr
    assert not quiet or out.stderr == "", out.stderr
    return out.stdout.split("\n")


@skip_under_address_sanitizer("its shadow memory takes terabytes of address space, which a "
                              "1 GiB RLIMIT_AS cannot hold")
def test_out_of_memory_starts_no_worker_and_the_database_goes_on(tmp_path):
    path = str(tmp_path / "db")
    assert run(SETUP, path).returncode == 0
    # The pool's workers used to start inside the statement, where a thread
    # that could not start ended the process in most runs.
    for _ in range(3):
        out = run(CHILD, path, "query")
        assert out.returncode == 0, out.stderr
        assert out.stdout.split("\n")[:2] == ["MemoryError True", "[[300]]"], out.stdout


@skip_under_address_sanitizer("its shadow memory takes terabytes of address space, which a "
                              "1 GiB RLIMIT_AS cannot hold")
def test_out_of_memory_in_parallel_work_starts_no_thread_in_any_of_many_runs(tmp_path):
    # The thread library started workers of its own inside a statement, where
    # one that could not start ended the process in a few runs of a hundred:
    # enough runs, each a fresh process on a store of its own, to meet one.
    store = tmp_path / "store"
    assert run(SETUP, str(store)).returncode == 0
    paths = []
    for i in range(100):
        paths.append(str(tmp_path / f"run{i}"))
        shutil.copytree(store, paths[-1])
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outs = list(pool.map(lambda p: run(CHILD, p, "query"), paths))
    for out in outs:
        assert out.returncode == 0, out.stderr
        assert "terminate called" not in out.stderr, out.stderr
        assert out.stdout.split("\n")[1] == "[[300]]", out.stdout


# The open, or a scrub_path() before any open; then the call again, with room.
@pytest.mark.parametrize("case", ["open", "scrub_path"])
def test_workers_that_cannot_start_fail_the_call_that_starts_them(tmp_path, case):
    path = str(tmp_path / "db")
    assert run(SETUP, path).returncode == 0
    lines = child_lines(CHILD if case == "open" else LATER_CHILD, path, case)
    assert lines[0].startswith("VelstrandError: I/O error: cannot start a CPU pool worker thread"), lines
    assert lines[1] == {"open": "[[300]]", "scrub_path": "True"}[case], lines


# Threads that start inside a call other than the open: the CPU pool's
# workers for a scrub_path() made before any open, and an index's build
# worker, which starts with the first index to build. Each under room for
# the interpreter but not for a thread's stack.
LATER_CHILD = textwrap.dedent("""
    import time

    if sys.argv[2] == "scrub_path":
        limit_room(4 << 20)
        print(outcome(lambda: velstrand.scrub_path(sys.argv[1])))
        lift_limit()
        scrubbed = velstrand.scrub_path(sys.argv[1])
        print(scrubbed.total_components_checked > 0 and scrubbed.total_components_failed == 0)
    else:
        db = velstrand.Velstrand.open(sys.argv[1])
        spec = {"kind": "equality", "fields": [{"source": "property", "key": "n"}]}
        limit_room(4 << 20)
        print(outcome(lambda: db.ensure_node_property_index("P", spec)))
        lift_limit()
        [index] = db.list_node_property_indexes()
        print(index.state, index.last_error)
        db.close()
        # The reason outlives the process; declaring the index anew builds it.
        db = velstrand.Velstrand.open(sys.argv[1])
        print(db.list_node_property_indexes()[0].state)
        db.ensure_node_property_index("P", spec)
        deadline = time.monotonic() + 60
        while db.list_node_property_indexes()[0].state == "building" and time.monotonic() < deadline:
            time.sleep(0.01)
        print(db.list_node_property_indexes()[0].state)
""")


def test_an_index_whose_build_cannot_start_fails_its_declaration_and_ends_failed(tmp_path):
    path = str(tmp_path / "db")
    assert run(SETUP, path).returncode == 0
    reason = "I/O error: cannot start the index build worker thread"
    lines = child_lines(LATER_CHILD, path, "index", quiet=True)
    assert lines[0].startswith(f"VelstrandError: {reason}"), lines
    assert lines[1].startswith(f"failed {reason}"), lines
    assert lines[2:4] == ["failed", "ready"], lines
