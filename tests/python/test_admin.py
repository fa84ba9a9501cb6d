"""sync, stats, prune and prune policies; durability across a process that
exits without closing."""
import math
import os
import subprocess
import sys
import textwrap
import time

import pytest

import velstrand
from velstrand import Velstrand, VelstrandError

# A group-commit interval long enough that the WAL sync thread never runs
# during a test: only an explicit sync makes writes durable.
NEVER_MS = 10**9


def read_node(db, node_id):
    return db.begin_write_txn().get_node({"id": node_id})


def read_edge(db, edge_id):
    return db.begin_write_txn().get_edge({"id": edge_id})


@pytest.fixture
def closed_db(tmp_path):
    db = Velstrand.open(str(tmp_path / "closed"), wal_sync_mode="immediate")
    db.close()
    return db


def now_ms():
    return int(time.time() * 1000)


# --- sync and stats --------------------------------------------------------

def test_stats_of_a_fresh_and_a_written_database(db):
    s = db.stats()
    assert type(s) is velstrand.DbStats
    assert (s.wal_sync_mode, s.pending_wal_bytes, s.segment_count) == ("immediate", 0, 0)
    assert (s.node_tombstone_count, s.edge_tombstone_count) == (0, 0)
    assert (s.immutable_memtable_count, s.immutable_memtable_bytes, s.pending_flush_count) == (0, 0, 0)
    assert s.last_compaction_ms is None
    assert s.oldest_retained_wal_generation_id == s.active_wal_generation_id

    a, b, c = (db.upsert_node("P", k) for k in "abc")
    e1, e2 = db.upsert_edge(a, b, "E"), db.upsert_edge(c, a, "E")
    written = db.stats()
    assert written.active_memtable_bytes > s.active_memtable_bytes
    assert written.pending_wal_bytes == 0  # immediate mode syncs every write

    db.delete_edge(e1)
    assert (db.stats().node_tombstone_count, db.stats().edge_tombstone_count) == (0, 1)
    db.delete_node(c)  # takes its edge e2 with it
    after = db.stats()
    assert (after.node_tombstone_count, after.edge_tombstone_count) == (1, 2)
    assert read_edge(db, e2) is None
    # A delete repeated on a deleted id adds no second tombstone.
    db.delete_node(c)
    assert db.stats().node_tombstone_count == 1
    assert db.sync() is None


def test_group_commit_pending_bytes_cleared_by_sync(tmp_path):
    db = Velstrand.open(str(tmp_path / "db"), wal_sync_mode="group_commit",
                        group_commit_interval_ms=NEVER_MS)
    try:
        assert db.stats().wal_sync_mode == "group-commit"
        assert db.stats().pending_wal_bytes == 0
        db.upsert_node("P", "a")
        pending = db.stats().pending_wal_bytes
        assert pending > 0
        db.upsert_node("P", "b")
        assert db.stats().pending_wal_bytes > pending
        assert db.sync() is None
        assert db.stats().pending_wal_bytes == 0
        db.sync()  # nothing pending: still fine
    finally:
        db.close()


def test_default_open_is_group_commit(tmp_path):
    db = Velstrand.open(str(tmp_path / "db"))
    assert db.stats().wal_sync_mode == "group-commit"
    db.close()


CHILD = textwrap.dedent("""
    import os, sys
    from velstrand import Velstrand
    mode = sys.argv[2]
    if mode == "immediate":
        db = Velstrand.open(sys.argv[1], wal_sync_mode="immediate")
    else:
        db = Velstrand.open(sys.argv[1], wal_sync_mode="group_commit",
                            group_commit_interval_ms=%d)
    a = db.upsert_node("P", "a", props={"n": 1})
    b = db.upsert_node("P", "b")
    e = db.upsert_edge(a, b, "E")
    db.delete_node(b)
    if mode == "group_commit_sync":
        db.sync()
    print(a, b, e, flush=True)
    os._exit(0)  # no close, no flush, no destructor
""" % NEVER_MS)


@pytest.mark.parametrize("mode", ["immediate", "group_commit_sync"])
def test_writes_survive_a_process_that_exits_without_closing(tmp_path, mode):
    path = str(tmp_path / "db")
    # The child imports the very module under test.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (os.path.dirname(velstrand.__file__), env.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, "-c", CHILD, path, mode], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    a, b, e = map(int, out.stdout.split())
    db = Velstrand.open(path)
    try:
        node = read_node(db, a)
        assert node["key"] == "a" and node["props"] == {"n": 1}
        assert read_node(db, b) is None and read_edge(db, e) is None
        assert db.stats().node_tombstone_count == 1
    finally:
        db.close()


# --- argument and closed-database errors -----------------------------------

ARGUMENT_ERRORS = [
    (lambda d: d.prune(max_age_ms=1.5), TypeError, "argument 'max_age_ms'"),
    (lambda d: d.prune(max_age_ms="1"), TypeError, "argument 'max_age_ms'"),
    (lambda d: d.prune(max_age_ms=2**63), OverflowError, None),
    (lambda d: d.prune(max_weight="1"), TypeError, "argument 'max_weight'"),
    (lambda d: d.prune(max_weight=1.0, label=b"P"), TypeError, "argument 'label'"),
    (lambda d: d.prune(1.0), TypeError, None),
    (lambda d: d.set_prune_policy(1, max_weight=1.0), TypeError, "argument 'name'"),
    (lambda d: d.set_prune_policy(max_weight=1.0), TypeError, None),
    (lambda d: d.set_prune_policy("p", max_age_ms=[1]), TypeError, "argument 'max_age_ms'"),
    (lambda d: d.set_prune_policy("p", max_age_ms=None, max_weight=object()), TypeError,
     "argument 'max_weight'"),
    (lambda d: d.remove_prune_policy(None), TypeError, "argument 'name'"),
    (lambda d: d.remove_prune_policy(), TypeError, None),
    (lambda d: d.stats(1), TypeError, None),
    (lambda d: d.sync(None), TypeError, None),
]


@pytest.mark.parametrize("call, exc, text", ARGUMENT_ERRORS)
def test_argument_errors_come_before_the_closed_check(db, closed_db, call, exc, text):
    for target in (db, closed_db):
        with pytest.raises(exc) as err:
            call(target)
        if text:
            assert str(err.value).startswith(text)
    assert db.list_prune_policies() == []


@pytest.mark.parametrize("call", [
    lambda d: d.sync(),
    lambda d: d.stats(),
    lambda d: d.prune(max_weight=1.0),
    lambda d: d.prune(),  # criteria are the engine's to check
    lambda d: d.set_prune_policy("p", max_weight=1.0),
    lambda d: d.remove_prune_policy("p"),
    lambda d: d.list_prune_policies(),
])
def test_methods_of_a_closed_database(closed_db, call):
    with pytest.raises(VelstrandError, match="^Database is closed$"):
        call(closed_db)


# --- criteria ----------------------------------------------------------------

NO_LIMIT = "Prune policy must set at least max_age_ms or max_weight"
CRITERIA_ERRORS = [
    ({}, NO_LIMIT),
    ({"label": "P"}, NO_LIMIT),
    ({"max_age_ms": 0}, "max_age_ms must be positive"),
    ({"max_age_ms": -5, "max_weight": 1.0}, "max_age_ms must be positive"),
    ({"max_weight": -0.5}, "max_weight must be non-negative and not NaN"),
    ({"max_weight": math.nan}, "max_weight must be non-negative and not NaN"),
    # The label is checked first, even when no limit is given.
    ({"label": ""}, "label token name must not be empty"),
    ({"label": " P", "max_weight": 1.0},
     "label token name must not contain leading or trailing whitespace"),
    ({"label": "P\x00", "max_age_ms": 0},
     "label token name must not contain ASCII control characters or NUL"),
    ({"label": "x" * 256, "max_weight": 1.0},
     "label token name must be at most 255 UTF-8 bytes, got 256"),
]


@pytest.mark.parametrize("kwargs, message", CRITERIA_ERRORS)
def test_criteria_refused_by_prune_and_set_prune_policy(db, kwargs, message):
    node = db.upsert_node("P", "a", weight=0.0)
    for call in (lambda: db.prune(**kwargs), lambda: db.set_prune_policy("p", **kwargs)):
        with pytest.raises(VelstrandError) as err:
            call()
        assert str(err.value) == f"invalid operation: {message}"
    assert db.list_prune_policies() == []
    assert read_node(db, node) is not None


# --- prune -------------------------------------------------------------------

def test_prune_by_weight_deletes_nodes_and_their_edges(db):
    light = db.upsert_node("P", "light", weight=0.25)
    unit = db.upsert_node("P", "unit")  # default weight 1.0: the bound is inclusive
    heavy = db.upsert_node("P", "heavy", weight=2.0)
    other = db.upsert_node("Q", "other", weight=0.25)
    out = db.upsert_edge(light, heavy, "E")
    inbound = db.upsert_edge(other, light, "E")
    between = db.upsert_edge(light, unit, "E")  # both ends pruned: counted once
    loop = db.upsert_edge(unit, unit, "E")
    kept = db.upsert_edge(heavy, other, "E")

    result = db.prune(max_weight=1.0, label="P")
    assert type(result) is velstrand.PruneResult
    assert (result.nodes_pruned, result.edges_pruned) == (2, 4)
    assert [read_node(db, n) is None for n in (light, unit, heavy, other)] == [True, True, False, False]
    assert [read_edge(db, e) is None for e in (out, inbound, between, loop, kept)] == \
        [True, True, True, True, False]

    nothing = db.prune(max_weight=1.0, label="P")
    assert (nothing.nodes_pruned, nothing.edges_pruned) == (0, 0)
    # A label no node carries matches nothing.
    assert db.prune(max_weight=100.0, label="Unknown").nodes_pruned == 0


def test_prune_weight_bounds(db):
    zero = db.upsert_node("P", "zero", weight=0.0)
    tiny = db.upsert_node("P", "tiny", weight=1e-30)
    big = db.upsert_node("P", "big", weight=3e38)
    # 0.0 is a valid bound and matches weight 0 only.
    assert db.prune(max_weight=0.0).nodes_pruned == 1
    assert read_node(db, zero) is None and read_node(db, tiny) is not None
    # Beyond the 32-bit range the bound rounds to infinity and matches all.
    assert db.prune(max_weight=1e300).nodes_pruned == 2
    assert read_node(db, big) is None


def test_prune_and_policies_by_age(db):
    old_light = db.upsert_node("P", "old-light", weight=0.5)
    old_heavy = db.upsert_node("P", "old-heavy", weight=5.0)
    old_other = db.upsert_node("Q", "old-other", weight=0.5)
    time.sleep(2.5)
    new_light = db.upsert_node("P", "new-light", weight=0.5)
    new_at = read_node(db, new_light)["updated_at"]

    def age():
        # An age that the old nodes exceed by more than a second and the new
        # one stays under by as much, however slowly the call gets through
        # on a loaded machine: taken again right before each call.
        return now_ms() - new_at + 1250

    db.set_prune_policy("aged", max_age_ms=age(), label="P")
    assert read_node(db, old_light) is None and read_node(db, old_heavy) is None
    assert read_node(db, old_other) is not None and read_node(db, new_light) is not None
    assert db.remove_prune_policy("aged") is True
    assert read_node(db, old_light) is not None  # hidden, never deleted

    both = db.prune(max_age_ms=age(), max_weight=1.0)
    assert both.nodes_pruned == 2
    assert read_node(db, old_light) is None and read_node(db, old_other) is None
    assert read_node(db, old_heavy) is not None and read_node(db, new_light) is not None


# --- prune policies ------------------------------------------------------------

def test_prune_policies_are_listed_replaced_and_removed(tmp_path):
    path = str(tmp_path / "db")
    db = Velstrand.open(path, wal_sync_mode="immediate")
    db.set_prune_policy("b", max_age_ms=1000, label="P")
    db.set_prune_policy("a", max_weight=0.1)
    db.set_prune_policy(name="c", max_weight=3.0)
    db.set_prune_policy("b", max_age_ms=60_000)  # replaces the first "b"
    db.set_prune_policy("", max_weight=1.0)  # any text is a name

    policies = db.list_prune_policies()
    assert type(policies) is list
    assert all(type(p) is velstrand.NamedPrunePolicy for p in policies)
    listed = [(p.name, p.max_age_ms, p.max_weight, p.label) for p in policies]
    # 0.1 comes back as the stored 32-bit value, widened exactly.
    f32_tenth = 0.10000000149011612
    assert listed == [("", None, 1.0, None), ("a", None, f32_tenth, None),
                      ("b", 60_000, None, None), ("c", None, 3.0, None)]
    # The manifest has no text for an infinite bound: it is stored as none.
    db.set_prune_policy("c", max_weight=math.inf)
    db.close()

    db = Velstrand.open(path, wal_sync_mode="immediate")
    listed = [(p.name, p.max_age_ms, p.max_weight, p.label) for p in db.list_prune_policies()]
    assert listed == [("", None, 1.0, None), ("a", None, f32_tenth, None),
                      ("b", 60_000, None, None), ("c", None, None, None)]
    assert db.remove_prune_policy("a") is True
    assert db.remove_prune_policy("a") is False
    assert db.remove_prune_policy(name="missing") is False
    db.set_prune_policy("l", max_weight=1.0, label="Fresh")
    assert db.list_prune_policies()[-1].label == "Fresh"
    assert [p.name for p in db.list_prune_policies()] == ["", "b", "c", "l"]
    db.close()


def test_weight_policy_hides_nodes_of_its_label_until_removed(db):
    light = db.upsert_node("P", "light", weight=0.25)
    heavy = db.upsert_node("P", "heavy", weight=4.0)
    other = db.upsert_node("Q", "other", weight=0.25)
    edge = db.upsert_edge(other, light, "E")
    db.set_prune_policy("p", max_weight=1.0, label="P")
    assert read_node(db, light) is None
    assert read_node(db, heavy) is not None and read_node(db, other) is not None
    assert read_edge(db, edge) is not None  # policies hide nodes only
    # A node written after the policy is hidden as well.
    assert read_node(db, db.upsert_node("P", "later", weight=0.5)) is None
    assert db.remove_prune_policy("p") is True
    assert read_node(db, light)["key"] == "light"
