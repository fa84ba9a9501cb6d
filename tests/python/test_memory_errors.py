"""Memory that runs out is named as memory: under an address-space limit,
whatever call fails for want of memory (on the caller's thread, on an
engine thread, or where the system refuses a mapping or a directory read)
raises MemoryError, never a VelstrandError that names memory, and the
library writes nothing to standard error. Each case runs in a child
process."""
import pytest

from conftest import skip_under_address_sanitizer
from memory_limit_child import run_child

# Writes a memtable's worth with room to spare, then lets the calls that
# write it out (a flush, a compaction, the close's flush) run short.
SESSION = """
    path, room = sys.argv[1], int(sys.argv[2])

    def step(name, fn):
        result = outcome(fn)
        try:
            print(name, result, flush=True)
        except MemoryError:
            pass

    db = velstrand.Velstrand.open(path, dense_vector_dimension=4)
    for i in range(20000):
        db.upsert_node("P", f"k{i}", props={"i": i, "pad": "x" * 200}, dense_vector=[float(i), 1.0, 2.0, 3.0])
    limit_room(room)
    for name, call in [("read", lambda: db.get_node_by_key("P", "k1")),
                       ("write", lambda: db.upsert_node("P", "last", props={"pad": "y" * 200})),
                       ("flush", db.flush), ("compact", db.compact), ("close", db.close)]:
        step(name, call)
"""

MEMORY_WORDS = ("memory", "bad_alloc", "Cannot allocate")


@pytest.mark.parametrize("mib", [2, 4, 8, 16, 32])
@skip_under_address_sanitizer("its shadow memory cannot be mapped under these limits, and its allocator "
                              "ends the process where an allocation fails instead of throwing")
def test_memory_that_runs_out_is_named_as_memory(tmp_path, mib):
    out = run_child(SESSION, tmp_path / "db", mib << 20)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:], out.stdout[-2000:])
    misnamed = [line for line in out.stdout.splitlines()
                if "VelstrandError: " in line and any(w in line for w in MEMORY_WORDS)
                # Refusals of a half-applied memtable name the memory that ran out; they
                # are refusals, not the failure itself.
                and "applied in memory" not in line]
    assert misnamed == [], misnamed[:10]
    strays = [line for line in out.stdout.splitlines() if "SystemError: " in line or "RuntimeError: " in line]
    assert strays == [], strays[:10]
    assert out.stderr == "", out.stderr[-2000:]
