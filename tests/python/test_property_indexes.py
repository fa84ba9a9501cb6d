"""Secondary property indexes from Python: the index dictionary parser, ensure,
drop and the listings, what survives a reopen."""
import pytest

import velstrand
from velstrand import VelstrandError


def prop(key):
    return {"source": "property", "key": key}


def meta(field):
    return {"source": "metadata", "field": field}


def eq(*fields):
    return {"kind": "equality", "fields": list(fields)}


def rng(*fields):
    return {"kind": "range", "fields": list(fields)}


class ToDict:
    def to_dict(self):
        return eq(prop("age"))


@pytest.fixture
def db(tmp_path):
    d = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    yield d
    d.close()


P = "invalid secondary index: "


@pytest.mark.parametrize("spec, exc, message", [
    ([], TypeError, "spec must be a mapping"),
    (ToDict(), TypeError, "spec must be a mapping"),
    ({"name": "x", "kind": 5}, ValueError, "secondary index spec does not accept field 'name'"),
    ({1: "x"}, ValueError, "secondary index spec field names must be strings"),
    ({"fields": []}, ValueError, "kind is required"),
    ({"kind": None, "fields": []}, ValueError, "kind is required"),
    ({"kind": 1, "fields": []}, ValueError, "kind must be a string"),
    ({"kind": "Equality", "fields": []}, ValueError, "kind must be 'equality' or 'range', got 'Equality'"),
    ({"kind": "range"}, ValueError, "fields are required"),
    ({"kind": "range", "fields": (prop("a"),)}, TypeError, "fields must be a list"),
    (eq("age"), TypeError, "field must be a mapping"),
    (eq({"source": "property", "key": "a", "name": "n"}), ValueError,
     "secondary index field does not accept field 'name'"),
    (eq({"key": "a"}), ValueError, "field source is required"),
    (eq({"source": 2}), ValueError, "field source must be a string"),
    (eq({"source": "property"}), ValueError, "property fields require key"),
    (eq({"source": "property", "key": 1}), ValueError, "property key must be a string"),
    (eq({"source": "metadata"}), ValueError, "metadata fields require field"),
    (eq(meta(3)), ValueError, "metadata field must be a string"),
    (eq(meta("valid_from")), ValueError, "unsupported node metadata field 'valid_from'"),
    (eq(meta("Key")), ValueError, "unsupported node metadata field 'Key'"),
    (eq({"source": "other"}), ValueError, "field source must be 'property' or 'metadata', got 'other'"),
])
def test_spec_faults_are_raised_before_the_engine(db, spec, exc, message):
    with pytest.raises(exc) as e:
        db.ensure_node_property_index("Person", spec)
    assert str(e.value) == P + message
    # Nothing reached the engine: no label was created.
    assert db.list_node_labels() == []


def test_edge_vocabulary_differs_from_node(db):
    with pytest.raises(ValueError, match="unsupported edge metadata field 'key'"):
        db.ensure_edge_property_index("KNOWS", eq(meta("key")))
    info = db.ensure_edge_property_index("KNOWS", rng(meta("valid_to")))
    assert info.fields == [{"field": "valid_to", "source": "metadata"}] and not info.compound
    node = db.ensure_node_property_index("Person", eq(meta("key")))
    assert node.fields == [{"field": "key", "source": "metadata"}]
    # An ignored key that belongs to the other source.
    ignored = db.ensure_node_property_index("Person", eq({"source": "property", "key": "a", "field": "id"}))
    assert ignored.fields == [{"key": "a", "source": "property"}]


@pytest.mark.parametrize("fields, message", [
    ([], "field list must contain 1 to 8 fields"),
    ([prop(f"p{i}") for i in range(9)], "compound secondary indexes support at most 8 fields"),
    ([prop("a"), prop("a")], "duplicate field property `a`"),
    ([prop("")], "property key must not be empty"),
])
def test_engine_refuses_bad_field_lists(db, fields, message):
    for method in (db.ensure_node_property_index, db.drop_node_property_index):
        with pytest.raises(VelstrandError, match=message) as e:
            method("Person", eq(*fields))
        assert "invalid secondary index: " in str(e.value)
    assert db.list_node_property_indexes() == []


def test_ensure_is_idempotent_and_ids_are_never_reused(db):
    first = db.ensure_node_property_index("Person", eq(prop("age")))
    assert (first.kind, first.state, first.last_error, first.compound) == ("equality", "building", None, False)
    assert repr(first) == (f"NodePropertyIndexInfo(index_id={first.index_id}, label='Person', "
                           "fields=[{\"key\": \"age\", \"source\": \"property\"}], kind='equality', "
                           "state='building', compound=false)")
    again = db.ensure_node_property_index(label="Person", spec=eq(prop("age")))
    assert again.index_id == first.index_id
    # A one-field field-list request selects the single-property declaration.
    ranged = db.ensure_node_property_index("Person", rng(prop("age")))
    assert ranged.index_id != first.index_id and ranged.kind == "range"
    assert db.drop_node_property_index("Person", rng(prop("age"))) is True
    newer = db.ensure_node_property_index("Person", rng(prop("age")))
    assert newer.index_id > ranged.index_id


def test_drop_answers_whether_it_removed(db):
    assert db.drop_node_property_index("Never", eq(prop("a"))) is False
    assert db.list_node_labels() == []
    db.ensure_node_property_index("Person", eq(prop("age")))
    assert db.drop_node_property_index("Person", eq(prop("name"))) is False
    assert db.drop_edge_property_index("Person", eq(prop("age"))) is False
    assert db.drop_node_property_index("Person", eq(prop("age"))) is True
    assert db.drop_node_property_index("Person", eq(prop("age"))) is False
    assert db.list_node_property_indexes() == []


def test_listing_order_and_sides(db):
    db.ensure_node_label("A")
    db.ensure_node_label("B")
    made = [
        db.ensure_node_property_index("B", eq(prop("x"))),
        db.ensure_node_property_index("A", rng(meta("id"))),
        db.ensure_node_property_index("A", rng(prop("b"), prop("a"))),
        db.ensure_node_property_index("A", rng(prop("b"))),
        db.ensure_node_property_index("A", eq(prop("b"))),
        db.ensure_node_property_index("A", eq(prop("a"))),
    ]
    edge = db.ensure_edge_property_index("E", eq(prop("w"), meta("from")))
    assert edge.compound and edge.label == "E"
    listed = db.list_node_property_indexes()
    assert all(isinstance(i, velstrand.NodePropertyIndexInfo) for i in listed)
    # Label token, then fields (property before metadata, a prefix first),
    # then kind (equality first).
    assert [i.index_id for i in listed] == [made[5].index_id, made[4].index_id, made[3].index_id,
                                            made[2].index_id, made[1].index_id, made[0].index_id]
    edges = db.list_edge_property_indexes()
    assert [i.index_id for i in edges] == [edge.index_id]
    assert isinstance(edges[0], velstrand.EdgePropertyIndexInfo)
    assert edges[0].fields == [{"key": "w", "source": "property"}, {"field": "from", "source": "metadata"}]


def test_new_label_is_allocated_and_declarations_survive_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    info = db.ensure_node_property_index("Fresh", eq(prop("age")))
    assert [l.label for l in db.list_node_labels()] == ["Fresh"]
    db.ensure_edge_property_index("REL", rng(meta("weight")))
    db.close(force=True)
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    assert [(i.index_id, i.label) for i in db.list_node_property_indexes()] == [(info.index_id, "Fresh")]
    assert [i.label for i in db.list_edge_property_indexes()] == ["REL"]
    assert [l.label for l in db.list_node_labels()] == ["Fresh"]
    db.close()


def test_closed_database(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    db.close()
    calls = [lambda: db.ensure_node_property_index("A", eq(prop("a"))),
             lambda: db.drop_node_property_index("A", eq(prop("a"))),
             db.list_node_property_indexes,
             lambda: db.ensure_edge_property_index("A", eq(prop("a"))),
             lambda: db.drop_edge_property_index("A", eq(prop("a"))),
             db.list_edge_property_indexes]
    for call in calls:
        with pytest.raises(VelstrandError, match="Database is closed"):
            call()
    with pytest.raises(TypeError):
        db.ensure_node_property_index(5, eq(prop("a")))


# --- building, readiness and the sidecar files --------------------------------

import glob
import json
import os
import signal
import subprocess
import sys
import textwrap
import time


def wait_states(db, want, edge=False, limit_s=60):
    listing = db.list_edge_property_indexes if edge else db.list_node_property_indexes
    deadline = time.monotonic() + limit_s
    while True:
        states = [i.state for i in listing()]
        if states == want:
            return states
        assert time.monotonic() < deadline, f"index states {states}, wanted {want}"
        time.sleep(0.01)


def sidecars(path, index_id=None):
    """Relative paths of the sidecar files of every segment, sorted."""
    files = glob.glob(os.path.join(str(path), "segments", "seg_*", "secondary_indexes", "*"))
    out = sorted(os.path.relpath(f, os.path.join(str(path), "segments")) for f in files)
    if index_id is not None:
        out = [f for f in out if f"_{index_id}." in f]
    return out


def fill(db, segments=3, per=50):
    for s in range(segments):
        db.batch_upsert_nodes([{"labels": ["P"], "key": f"k{s}_{i}", "props": {"age": i % 7, "w": i / 2}}
                               for i in range(per)])
        db.flush()
    for i in range(10):
        db.upsert_node(["P"], f"mem{i}", props={"age": i % 7})
    a = db.upsert_node(["P"], "a")
    b = db.upsert_node(["P"], "b")
    db.upsert_edge(a, b, "R", props={"since": 3})


def open_db(path, **options):
    options.setdefault("wal_sync_mode", "immediate")
    options.setdefault("compact_after_n_flushes", 0)
    return velstrand.Velstrand.open(str(path), **options)


def test_index_over_memtables_and_segments_becomes_ready_and_survives_reopen(tmp_path):
    db = open_db(tmp_path)
    fill(db)
    e = db.ensure_node_property_index("P", eq(prop("age")))
    r = db.ensure_node_property_index("P", rng(prop("w")))
    x = db.ensure_edge_property_index("R", rng(prop("since")))
    wait_states(db, ["ready", "ready"])
    wait_states(db, ["ready"], edge=True)
    for index_id in (e.index_id, r.index_id):
        # One sidecar per segment, published under a new generation.
        assert len(sidecars(tmp_path, index_id)) == 3
        assert all(".g" in f for f in sidecars(tmp_path, index_id))
    # Segments without an edge of the label still get an (empty) sidecar.
    assert len(sidecars(tmp_path, x.index_id)) == 3
    db.close()

    db = open_db(tmp_path)
    wait_states(db, ["ready", "ready"])
    # The closing flush wrote the fourth segment's sidecars itself.
    assert len(sidecars(tmp_path, e.index_id)) == 4
    assert len(sidecars(tmp_path, x.index_id)) == 4
    assert db.drop_node_property_index("P", eq(prop("age"))) is True
    from segment_files import wait_until
    wait_until(lambda: sidecars(tmp_path, e.index_id) == [], "dropped sidecars removed")
    assert len(sidecars(tmp_path, r.index_id)) == 4
    db.close()
    db = open_db(tmp_path)
    assert [i.index_id for i in db.list_node_property_indexes()] == [r.index_id]
    db.close()


def test_flush_and_compaction_keep_a_ready_index_ready(tmp_path):
    db = open_db(tmp_path)
    fill(db, segments=2)
    info = db.ensure_node_property_index("P", eq(prop("age")))
    wait_states(db, ["ready"])
    db.upsert_node(["P"], "late", props={"age": 1})
    db.flush()
    assert [i.state for i in db.list_node_property_indexes()] == ["ready"]
    db.compact()
    assert [i.state for i in db.list_node_property_indexes()] == ["ready"]
    files = sidecars(tmp_path, info.index_id)
    assert len(files) == 1 and ".g" not in files[0]
    db.close()


def test_a_damaged_sidecar_is_reported_and_a_new_ensure_rebuilds_it(tmp_path):
    db = open_db(tmp_path)
    fill(db, segments=2)
    info = db.ensure_node_property_index("P", eq(prop("age")))
    wait_states(db, ["ready"])
    db.close()
    victim = os.path.join(str(tmp_path), "segments", sidecars(tmp_path, info.index_id)[0])
    with open(victim, "r+b") as f:
        f.seek(192)  # the payload's group count
        f.write(b"\xff\xff\xff\xff\xff\xff\xff\x0f")

    db = open_db(tmp_path)
    [failed] = db.list_node_property_indexes()
    assert failed.state == "failed" and failed.last_error
    again = db.ensure_node_property_index("P", eq(prop("age")))
    assert again.index_id == info.index_id and again.state == "building" and again.last_error is None
    wait_states(db, ["ready"])
    db.close()
    db = open_db(tmp_path)
    assert [i.state for i in db.list_node_property_indexes()] == ["ready"]
    db.close()


def test_the_open_checks_only_sidecar_headers(tmp_path):
    db = open_db(tmp_path)
    fill(db, segments=2)
    info = db.ensure_node_property_index("P", eq(prop("age")))
    wait_states(db, ["ready"])
    db.close()
    victim = os.path.join(str(tmp_path), "segments", sidecars(tmp_path, info.index_id)[0])
    with open(victim, "r+b") as f:
        f.seek(192 + 8)  # the first group's value hash: past the header
        f.write(b"\xff" * 8)
    # Found at the first use of the sidecar instead, which falls back.
    db = open_db(tmp_path)
    assert [i.state for i in db.list_node_property_indexes()] == ["ready"]
    db.close()


def test_a_build_checks_existing_sidecars_in_full_and_rebuilds_damaged_ones(tmp_path):
    db = open_db(tmp_path)
    fill(db, segments=2)
    info = db.ensure_node_property_index("P", eq(prop("age")))
    wait_states(db, ["ready"])
    db.close()
    first, second = sidecars(tmp_path, info.index_id)[:2]
    with open(os.path.join(str(tmp_path), "segments", first), "r+b") as f:
        f.seek(192 + 8)  # past the header: the open does not see it
        f.write(b"\xff" * 8)
    os.remove(os.path.join(str(tmp_path), "segments", second))
    db = open_db(tmp_path)
    wait_states(db, ["ready"])
    files = sidecars(tmp_path, info.index_id)
    assert first not in files and len(files) == 3
    db.close()


def test_a_missing_sidecar_sends_a_ready_index_back_to_building(tmp_path):
    db = open_db(tmp_path)
    fill(db, segments=2)
    info = db.ensure_node_property_index("P", rng(prop("age")))
    wait_states(db, ["ready"])
    db.close()
    os.remove(os.path.join(str(tmp_path), "segments", sidecars(tmp_path, info.index_id)[0]))
    db = open_db(tmp_path)
    wait_states(db, ["ready"])
    assert len(sidecars(tmp_path, info.index_id)) == 3
    db.close()


def test_leftover_refresh_files_are_removed_at_open(tmp_path):
    db = open_db(tmp_path)
    fill(db, segments=1)
    db.close()
    side = os.path.join(str(tmp_path), "segments", "seg_0001", "secondary_indexes")
    os.makedirs(side, exist_ok=True)
    stray = os.path.join(side, ".node_prop_eq_9.refresh_tmp.1.0.g0000000000000002.dat")
    with open(stray, "wb") as f:
        f.write(b"x")
    db = open_db(tmp_path)
    assert not os.path.exists(stray)
    db.close()


KILL_CHILD = textwrap.dedent("""
    import sys, velstrand
    db = velstrand.Velstrand.open(sys.argv[1], wal_sync_mode="immediate", compact_after_n_flushes=0)
    db.ensure_node_property_index("P", {"kind": "equality", "fields": [{"source": "property", "key": "age"}]})
    print("ensured", flush=True)
    sys.stdin.read()
""")


def test_kill_during_a_background_build_then_reopen_reaches_ready(tmp_path):
    db = open_db(tmp_path)
    fill(db, segments=4, per=3000)
    db.close()
    for delay in (0.0, 0.02, 0.1):
        child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, str(tmp_path)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 env=dict(os.environ))
        assert child.stdout.readline().strip() == b"ensured"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        db = open_db(tmp_path)
        wait_states(db, ["ready"])
        assert db.get_node_by_key("P", "k3_5") is not None
        db.close()
