"""Property equality, range and time finds and their paged forms: the ids of
every find equal a brute-force filter of all nodes, over data spread across
the active memtable, a frozen memtable and several segments, with updates,
deletes and prune policies, with and without a ready index, and after a
reopen; pages return every id once."""
import math
import os
import time

import pytest

import velstrand
from velstrand import PropertyRangeBound as B, PropertyRangeCursor, VelstrandError

from test_property_indexes import wait_states


def open_db(path, **kw):
    return velstrand.Velstrand.open(str(path), wal_sync_mode="immediate", compact_after_n_flushes=0, **kw)


def node_map(db):
    """id -> node of every visible node carrying label N."""
    return {n.id: n for n in db.get_nodes_by_labels("N")}


def num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and not (
        isinstance(v, float) and not math.isfinite(v))


def brute_eq(db, key, value):
    def equal(a):
        if num(a) and num(value):
            return a == value  # Python compares int and float exactly
        return type(a) is type(value) and a == value
    return sorted(i for i, n in node_map(db).items() if key in n.props and equal(n.props[key]))


def brute_range(db, key, lo, hi):
    def inside(v):
        if not num(v):
            return False
        if lo is not None and (v < lo.value or (v == lo.value and not lo.inclusive)):
            return False
        if hi is not None and (v > hi.value or (v == hi.value and not hi.inclusive)):
            return False
        return True
    hits = [(n.props[key], i) for i, n in node_map(db).items() if key in n.props and inside(n.props[key])]
    return [i for _, i in sorted(hits)]


def brute_time(db, lo, hi):
    return sorted(i for i, n in node_map(db).items() if lo <= n.updated_at <= hi)


def all_pages(fetch, limit):
    out, after, pages = [], None, 0
    while True:
        page = fetch(limit, after)
        out += list(page.items)
        pages += 1
        assert pages < 10000
        if page.next_cursor is None:
            return out
        after = page.next_cursor


def build(db, tmp):
    """Nodes spread over two segments, a frozen memtable and the active one,
    with updates and deletes crossing sources. Returns the blocker path that
    keeps the frozen memtable frozen (unless a later write retried its flush
    under the next id)."""
    values = [1, 1.0, 2, 2.5, -0.0, 0, 7, "7", True, None, float("nan"), -3, 2**63, [1]]
    ids = []
    for i in range(60):
        ids.append(db.upsert_node(["N"], f"k{i}", props={"s": values[i % len(values)], "g": i % 5}))
    db.upsert_node(["M"], "other", props={"s": 1})
    db.flush()
    for i in range(0, 60, 7):
        db.upsert_node(["N"], f"k{i}", props={"s": 5, "g": 9})  # moves the value, older posting stale
    for i in range(3, 60, 11):
        db.delete_node(ids[i])
    db.flush()
    for i in range(1, 60, 6):
        db.upsert_node(["N"], f"k{i}", props={"s": -3.0})
    db.upsert_node(["N", "M"], "both", props={"s": 2})
    blocker = tmp / "db" / "segments" / f"seg_{len(os.listdir(tmp / 'db' / 'segments')) + 1:04}.tmp"
    blocker.write_text("in the way")
    with pytest.raises(VelstrandError):
        db.flush()  # the memtable stays frozen
    for i in range(2, 60, 9):
        db.upsert_node(["N"], f"k{i}", props={"s": 7})
    db.delete_node(ids[5])
    db.upsert_node(["N"], "fresh", props={"s": 1.0})
    return blocker


EQ_VALUES = [1, 1.0, 2, 7, "7", True, None, 5, -3, 0, -0.0, 2**63, [1], float("nan")]
RANGES = [(B(1, domain="int"), B(7, domain="int")), (None, B(0, domain="float")),
          (B(-0.0, domain="float"), B(0, domain="int")), (B(2, inclusive=False, domain="int"), None),
          (B(5, domain="uint"), B(5, domain="float")), (B(7, domain="int"), B(3, domain="int"))]


def check_all(db):
    for v in EQ_VALUES:
        want = brute_eq(db, "s", v)
        assert list(db.find_nodes("N", "s", v)) == want, v
        for limit in (1, 2, 5):
            got = all_pages(lambda l, a: db.find_nodes_paged("N", "s", v, limit=l, after=a), limit)
            assert got == want, (v, limit)
    for lo, hi in RANGES:
        want = brute_range(db, "s", lo, hi)
        assert list(db.find_nodes_range("N", "s", lo, hi)) == want, (lo, hi)
        for limit in (1, 3):
            got = all_pages(lambda l, a: db.find_nodes_range_paged("N", "s", lo, hi, limit=l, after=a), limit)
            assert got == want, (lo, hi, limit)
    times = sorted(n.updated_at for n in node_map(db).values())
    for lo, hi in [(times[0], times[-1]), (times[len(times) // 3], times[2 * len(times) // 3]), (0, -1)]:
        want = brute_time(db, lo, hi)
        assert list(db.find_nodes_by_time_range("N", lo, hi)) == want
        assert all_pages(lambda l, a: db.find_nodes_by_time_range_paged("N", lo, hi, limit=l, after=a), 4) == want


@pytest.mark.parametrize("indexed", [False, True])
def test_finds_equal_a_brute_force_scan(tmp_path, indexed):
    db = open_db(tmp_path / "db")
    if indexed:
        db.ensure_node_property_index("N", {"kind": "equality", "fields": [{"source": "property", "key": "s"}]})
        db.ensure_node_property_index("N", {"kind": "range", "fields": [{"source": "property", "key": "s"}]})
    blocker = build(db, tmp_path)
    if indexed:
        wait_states(db, ["ready", "ready"])
    # A write after a reported flush failure may retry the flush under the
    # next segment id, which the blocker does not hold: the memtable is then
    # a segment by now, and the finds must agree either way.
    assert db.stats().immutable_memtable_count in (0, 1)
    check_all(db)
    # A prune policy hides light nodes from every find.
    db.upsert_node(["N"], "light", props={"s": 1}, weight=0.1)
    db.set_prune_policy("light", max_weight=0.5)
    assert db.get_node_by_key("N", "light") is None
    check_all(db)
    blocker.unlink()
    db.close()
    db = open_db(tmp_path / "db")
    if indexed:
        wait_states(db, ["ready", "ready"])
    check_all(db)
    db.compact()
    check_all(db)
    db.close()


def test_paging_cursors(db):
    a = db.upsert_node(["N"], "a", props={"v": 1})
    b = db.upsert_node(["N"], "b", props={"v": 1.0})
    c = db.upsert_node(["N"], "c", props={"v": 2})
    page = db.find_nodes_range_paged("N", "v", B(0, domain="int"), limit=2)
    assert list(page.items) == [a, b]
    cur = page.next_cursor
    assert isinstance(cur, PropertyRangeCursor) and cur.node_id == b and cur.value == 1.0
    assert cur.domain == "float"
    page = db.find_nodes_range_paged("N", "v", B(0, domain="int"), limit=2, after=cur)
    assert list(page.items) == [c] and page.next_cursor is None
    # Exactly limit matches: no cursor; limit 0: everything.
    page = db.find_nodes_paged("N", "v", 1, limit=2)
    assert list(page.items) == [a, b] and page.next_cursor is None
    page = db.find_nodes_paged("N", "v", 1, limit=1)
    assert list(page.items) == [a] and page.next_cursor == a
    assert list(db.find_nodes_paged("N", "v", 1, limit=1, after=a).items) == [b]
    assert list(db.find_nodes_paged("N", "v", 1, limit=0, after=a).items) == [b]
    t = db.get_node(c).updated_at
    same_ms = [n for n in (a, b, c) if db.get_node(n).updated_at == t]  # writes may share a millisecond
    assert list(db.find_nodes_by_time_range("N", t, t)) == same_ms
    assert list(db.find_nodes_by_time_range("N", t + 1, t)) == []


def test_unknown_labels_and_argument_errors(db):
    db.upsert_node(["N"], "a", props={"v": 1})
    assert list(db.find_nodes("Nope", "v", 1)) == []
    page = db.find_nodes_paged("Nope", "v", 1, limit=3)
    assert list(page.items) == [] and page.next_cursor is None
    assert list(db.find_nodes_range("Nope", "v", B(1, domain="int"))) == []
    assert list(db.find_nodes_by_time_range("Nope", 0, 10)) == []
    for label in ("Nope", "N"):
        with pytest.raises(VelstrandError, match="range query requires at least one finite numeric bound"):
            db.find_nodes_range(label, "v")
    with pytest.raises(VelstrandError, match="invalid operation: "):
        db.find_nodes(" bad", "v", 1)
    with pytest.raises(TypeError, match="Unsupported property value type"):
        db.find_nodes("N", "v", {1, 2})
    with pytest.raises(TypeError, match="lower"):
        db.find_nodes_range("N", "v", 5)
    with pytest.raises(TypeError, match="after"):
        db.find_nodes_range_paged("N", "v", B(1, domain="int"), after=5)
    with pytest.raises(OverflowError):
        db.find_nodes_paged("N", "v", 1, limit=-1)
    with pytest.raises(OverflowError):
        db.find_nodes_by_time_range("N", 2**63, 0)
    db.close()
    with pytest.raises(TypeError, match="Unsupported property value type"):
        db.find_nodes("N", "v", {1})
    with pytest.raises(VelstrandError, match="Database is closed"):
        db.find_nodes("N", "v", 1)


def test_a_missing_sidecar_falls_back_to_the_scan_and_reports(tmp_path):
    path = tmp_path / "db"
    db = open_db(path)
    for i in range(20):
        db.upsert_node(["N"], f"k{i}", props={"v": i % 4})
    db.flush()
    db.ensure_node_property_index("N", {"kind": "range", "fields": [{"source": "property", "key": "v"}]})
    wait_states(db, ["ready"])
    want = brute_range(db, "v", B(1, domain="int"), B(2, domain="int"))
    assert list(db.find_nodes_range("N", "v", B(1, domain="int"), B(2, domain="int"))) == want
    db.close()
    for f in (path / "segments").glob("seg_*/secondary_indexes/node_prop_range_*"):
        f.unlink()
    db = open_db(path)
    assert list(db.find_nodes_range("N", "v", B(1, domain="int"), B(2, domain="int"))) == want
    db.close()


def test_index_cursors_carry_the_stored_value(tmp_path):
    """Matches proven by a segment's range entry bring no value; the next
    cursor still carries the stored one (1.0 stays a float, 1 an int)."""
    db = open_db(tmp_path / "db")
    db.ensure_node_property_index("N", {"kind": "range", "fields": [{"source": "property", "key": "v"}]})
    a = db.upsert_node(["N"], "a", props={"v": 1})
    b = db.upsert_node(["N"], "b", props={"v": 1.0})
    c = db.upsert_node(["N"], "c", props={"v": 2})
    db.flush()
    wait_states(db, ["ready"])
    got, after = [], None
    for want_id, want_domain in ((a, "int"), (b, "float")):
        page = db.find_nodes_range_paged("N", "v", B(0, domain="int"), limit=1, after=after)
        after = page.next_cursor
        got += list(page.items)
        assert after.node_id == want_id and after.value == 1 and after.domain == want_domain
    page = db.find_nodes_range_paged("N", "v", B(0, domain="int"), limit=1, after=after)
    assert got + list(page.items) == [a, b, c] and page.next_cursor is None
    db.close()
