"""Compound indexes declared from Python get their sidecars (at flush, at
compaction and from the build worker for existing segments) and become
ready, across a reopen."""
import time

import velstrand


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
