"""A write transaction lives through what its database lives through. A
transaction call that runs out of memory raises MemoryError and leaves the
transaction as it was, so every later call (commit and rollback included)
works; a transaction begun before a write left the memtable half-applied is
refused by name, as the database is. Each case runs in a child process under
an address-space limit."""
import pytest

import velstrand
from conftest import skip_under_address_sanitizer
from memory_limit_child import reported, run_child

# Stages upserts until one runs out of memory, then lifts the limit and goes
# on with the same transaction.
STAGE_UNTIL_FULL = """
    path, room, end = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    db = velstrand.Velstrand.open(path)
    before = db.upsert_node("P", "before")
    txn = db.begin_write_txn()
    txn.upsert_node(["P"], "first")
    keys = [f"t{i}" for i in range(100000)]
    props = {"pad": "x" * 400}
    limit_room(room)
    try:
        for key in keys:
            txn.upsert_node(["P"], key, props=props)
    except MemoryError:
        pass
    lift_limit()
    # What the transaction holds, read back: the keys before the call that
    # ran out, and none after.
    held = [txn.get_node_by_key("P", key) is not None for key in keys]
    staged = held.index(False) if False in held else len(held)
    report("staged", staged)
    report("contiguous", not any(held[staged:]))
    report("stage after", outcome(lambda: txn.upsert_node(["P"], "after")))
    report("delete", outcome(lambda: txn.delete_node({"id": before})))
    if end == "commit":
        report("commit", outcome(txn.commit))
    else:
        report("rollback", outcome(txn.rollback))
        report("again", outcome(txn.commit))
    report("count", db.count_nodes_by_labels("P"))
    report("failed key", db.get_node_by_key("P", keys[staged]))
    db.close()
"""


@pytest.mark.parametrize("end", ["commit", "rollback"])
@pytest.mark.parametrize("mib", [8, 24])
@skip_under_address_sanitizer("its shadow memory cannot be mapped under these limits, and its allocator "
                              "ends the process where an allocation fails instead of throwing")
def test_a_staging_call_that_runs_out_of_memory_leaves_the_transaction_as_it_was(tmp_path, mib, end):
    out = run_child(STAGE_UNTIL_FULL, tmp_path / "db", mib << 20, end)
    got = reported(out)
    staged = int(got["staged"])
    assert 0 < staged < 100000, got
    assert got["contiguous"] == "True", got
    assert got["stage after"] == "ok", got
    assert got["delete"] == "ok", got
    if end == "commit":
        assert got["commit"] == "ok", got
        # "before" deleted; "first", the staged ones and "after" written.
        assert int(got["count"]) == staged + 2, got
    else:
        assert got["rollback"] == "ok", got
        assert got["again"].startswith("VelstrandError: transaction is closed"), got
        assert int(got["count"]) == 1, got
    assert got["failed key"] == "None", got
    assert out.stderr == "", out.stderr[-2000:]


# Fills the database until a write leaves the memtable half-applied, with a
# transaction begun before, then lifts the limit and uses the transaction.
POISON_UNDER_TXN = """
    path, room = sys.argv[1], int(sys.argv[2])
    db = velstrand.Velstrand.open(path)
    a = db.upsert_node("P", "a")
    b = db.upsert_node("P", "b")
    db.upsert_edge(a, b, "E")
    txn = db.begin_write_txn()
    txn.upsert_node(["P"], "staged")
    keys = [f"k{i}" for i in range(60000)]
    props = {"pad": "x" * 400}
    poisoned = False
    limit_room(room)
    for key in keys:
        try:
            db.upsert_node("P", key, props=props)
        except MemoryError:
            pass
        except velstrand.VelstrandError as e:
            if "applied in memory" in str(e):
                poisoned = True
                break
    lift_limit()
    report("poisoned", poisoned)
    report("delete_node", outcome(lambda: txn.delete_node({"id": a})))
    report("upsert_node", outcome(lambda: txn.upsert_node(["P"], "more")))
    report("upsert_edge", outcome(lambda: txn.upsert_edge({"id": a}, {"id": b}, "F")))
    report("delete_edge", outcome(lambda: txn.delete_edge({"from": {"id": a}, "to": {"id": b}, "label": "E"})))
    report("stage", outcome(lambda: txn.stage([{"op": "delete_node", "target": {"id": b}}])))
    report("add_node_label", outcome(lambda: txn.add_node_label({"id": a}, "Q")))
    report("get_node", outcome(lambda: txn.get_node({"id": a})))
    report("get_edge_by_triple", outcome(lambda: txn.get_edge_by_triple({"id": a}, {"id": b}, "E")))
    report("commit", outcome(txn.commit))
    report("close", outcome(db.close))
"""


@skip_under_address_sanitizer("its shadow memory cannot be mapped under these limits, and its allocator "
                              "ends the process where an allocation fails instead of throwing")
def test_a_transaction_on_a_half_applied_memtable_is_refused_by_name(tmp_path):
    for mib in (16, 32, 64):
        path = tmp_path / f"db{mib}"
        got = reported(run_child(POISON_UNDER_TXN, path, mib << 20))
        if got["poisoned"] == "True":
            break
    else:
        pytest.fail("no write left the memtable half-applied")
    refused = "VelstrandError: invalid operation: a write ran out of memory while it was applied in memory"
    for call in ("delete_node", "upsert_node", "upsert_edge", "delete_edge", "stage", "add_node_label",
                 "get_node", "get_edge_by_triple", "commit"):
        assert got[call].startswith(refused), (call, got[call])
    assert got["close"] == "ok" or got["close"].startswith("VelstrandError"), got
    db = velstrand.Velstrand.open(str(path))
    try:
        assert db.get_node_by_key("P", "staged") is None
        assert db.get_node_by_key("P", "a") is not None
    finally:
        db.close()
