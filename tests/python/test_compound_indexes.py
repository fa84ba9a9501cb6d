"""Compound indexes declared from Python get their sidecars (at flush, at
compaction and from the build worker for existing segments) and become
ready, across a reopen. Reads through a key index keep each segment's
sidecar mapped while the segment lives and never answer from a damaged one."""
import glob
import os
import time

import pytest

import velstrand
from segment_files import flip, wait_until


def states(db):
    return {i.index_id: i.state for i in db.list_node_property_indexes() + db.list_edge_property_indexes()}


def settle(db, ids, limit=20.0):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        s = states(db)
        if all(s[i] != "building" for i in ids):
            return s
        time.sleep(0.01)
    return states(db)


def test_compound_indexes_become_ready(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    a = db.upsert_node("P", "a", props={"city": "x", "age": 3})
    b = db.upsert_node("P", "b", props={"city": "y"})
    db.upsert_edge(a, b, "E", props={"w": 1})
    db.flush()
    # Declared over an existing segment: the worker builds it.
    by_city_age = db.ensure_node_property_index(
        "P", {"kind": "equality", "fields": [{"source": "property", "key": "city"},
                                             {"source": "property", "key": "age"}]})
    by_key = db.ensure_node_property_index("P", {"kind": "range", "fields": [{"source": "metadata", "field": "key"}]})
    by_to = db.ensure_edge_property_index(
        "E", {"kind": "range", "fields": [{"source": "metadata", "field": "to"}, {"source": "property", "key": "w"}]})
    ids = [by_city_age.index_id, by_key.index_id, by_to.index_id]
    assert by_city_age.compound and not by_key.compound
    assert all(settle(db, ids)[i] == "ready" for i in ids)
    # Flush and compaction write them for new segments.
    db.upsert_node("P", "c", props={"city": "x", "age": 4})
    db.flush()
    db.compact()
    assert all(settle(db, ids)[i] == "ready" for i in ids)
    db.close()
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    assert all(settle(db, ids)[i] == "ready" for i in ids)
    db.close()


KEY_READS = ("MATCH (a:P {elementKey: $k}) RETURN elementKey(a) AS k, a.v AS v",
             "MATCH (a:P) WHERE elementKey(a) = $k RETURN elementKey(a) AS k, a.v AS v")
# Key anchors plan the key lookup; this read goes through each segment's
# sidecar of the (g, key) index.
SIDECAR_READ = "MATCH (a:P) WHERE a.g = $g RETURN elementKey(a) AS k ORDER BY k"


def key_index_db(path, batches):
    """A key index and a (g, key) index on P over `batches` flushed
    segments of 40 nodes each."""
    db = velstrand.Velstrand.open(str(path), wal_sync_mode="immediate", compact_after_n_flushes=0)
    db.execute_gql("CREATE PROPERTY INDEX FOR (n:P) ON (elementKey(n)) KIND EQUALITY")
    db.execute_gql("CREATE PROPERTY INDEX FOR (n:P) ON (n.g, elementKey(n)) KIND EQUALITY")
    for s in range(batches):
        db.batch_upsert_nodes([{"labels": ["P"], "key": f"k{s}_{i}", "props": {"v": 100 * s + i, "g": i % 4}}
                               for i in range(40)])
        db.flush()
    return db


def assert_key_reads(db, batches):
    for q in KEY_READS:
        for s in range(batches):
            assert db.execute_gql(q, {"k": f"k{s}_7"})["rows"] == [{"k": f"k{s}_7", "v": 100 * s + 7}], q
        assert db.execute_gql(q, {"k": "absent"})["rows"] == [], q
    for g in range(4):
        want = sorted(f"k{s}_{i}" for s in range(batches) for i in range(g, 40, 4))
        assert [r["k"] for r in db.execute_gql(SIDECAR_READ, {"g": g})["rows"]] == want, g


def mapped_sidecars(path):
    """The sidecar files of the database at `path` this process has mapped,
    a deleted one with its " (deleted)" mark."""
    with open("/proc/self/maps") as f:
        return sorted({line.split(None, 5)[5].strip() for line in f
                       if str(path) in line and "secondary_indexes" in line})


def test_key_index_sidecars_stay_mapped_while_their_segments_live(tmp_path):
    path = tmp_path / "db"
    db = key_index_db(path, 3)
    assert "CompoundEqualityIndex" in str(db.explain_gql(SIDECAR_READ, {"g": 1}))
    assert_key_reads(db, 3)
    assert_key_reads(db, 3)
    kept = mapped_sidecars(path)
    assert len(kept) == 6 and not any(m.endswith("(deleted)") for m in kept), kept
    db.compact()
    assert_key_reads(db, 3)
    wait_until(lambda: len(os.listdir(path / "segments")) == 1, "compacted inputs removed")
    # The inputs' sidecars went with their segments: not mapped, not even
    # as deleted files holding their disk space.
    now = mapped_sidecars(path)
    assert len(now) == 2 and not set(now) & set(kept) and not any(m.endswith("(deleted)") for m in now), now
    db.close()
    assert mapped_sidecars(path) == []
    db = velstrand.Velstrand.open(str(path))
    assert_key_reads(db, 3)
    db.close()


@pytest.mark.parametrize("read_first", [True, False])
def test_a_damaged_key_index_sidecar_is_never_answered_from(tmp_path, read_first):
    """A posting id changed in one segment's (g, key) sidecar: the
    structure holds, the digest does not. Reads answer from the records
    whether they meet the damage before the background check or after it,
    and the damaged sidecar is let go."""
    path = tmp_path / "db"
    key_index_db(path, 2).close()
    (sidecar,) = glob.glob(str(path / "segments" / "seg_0001" / "secondary_indexes" / "node_compound_eq_2*"))
    flip(sidecar, os.path.getsize(sidecar) - 3)
    db = velstrand.Velstrand.open(str(path))
    if read_first:
        assert_key_reads(db, 2)
    wait_until(lambda: db.stats().unverified_component_count == 0, "digest check")
    assert_key_reads(db, 2)
    # The report of the damage is handled on the write queue, after the
    # check counts the sidecar as checked: its mapping goes soon after.
    wait_until(lambda: sidecar not in mapped_sidecars(path), "damaged sidecar let go")
    db.close()
