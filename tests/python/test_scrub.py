"""The integrity audit: Velstrand.scrub over an open database's segments and
scrub_path over a whole directory, each damage inflicted on a real database
in a temporary directory."""
import json
import os
import shutil

import pytest

import velstrand
from velstrand import Velstrand, VelstrandError

from segment_files import flip, segment_dirs, wait_until


def build_db(path, segments=3):
    """A database with several flushed segments and a write left in the
    memtable (which a close flushes into one more segment)."""
    db = Velstrand.open(str(path), wal_sync_mode="immediate", compact_after_n_flushes=0)
    n = 0
    for s in range(segments):
        for i in range(20):
            a = db.upsert_node(["Person", "User"] if i % 2 else ["Person"], f"p{s}_{i}",
                               props={"age": i, "name": f"n{i}"})
            b = db.upsert_node(["City"], f"c{s}_{i}", props={"pop": i * 1000})
            db.upsert_edge(a, b, "LIVES_IN", props={"since": 2000 + i})
            n += 1
        db.flush()
    db.upsert_node(["Person"], "in_memtable")
    return db


def seg_path(path, name):
    return os.path.join(str(path), "segments", name)


def findings_of(report):
    return [(f.component_kind, f.finding_type, f.detail) for s in report.segments for f in s.findings]


def test_clean_database_scrubs_clean_open_and_closed(tmp_path):
    db = build_db(tmp_path)
    report = db.scrub()
    assert len(report.segments) == 3
    assert findings_of(report) == []
    assert report.total_components_failed == 0
    assert report.total_components_checked == report.total_components_ok > 0
    assert report.total_bytes_digested > 0
    for s in report.segments:
        assert s.components_ok >= 3 and s.bytes_digested > 0
    assert repr(report).startswith("ScrubReport(segments=3, checked=")
    db.close()

    full = velstrand.scrub_path(str(tmp_path))
    assert [(f.finding_type, f.detail) for f in full.findings] == []
    assert full.manifest.source == "Current"
    assert full.manifest.segment_count == 4  # the close flushed the memtable
    assert findings_of(full) == []
    assert full.total_components_ok == report.total_components_ok * 4 // 3
    assert full.wal_generations and full.wal_generations[0].role == "Active"
    wal = full.wal_generations[0]
    assert wal.trailing_bytes == 0 and wal.durable_len == wal.file_len
    assert full.orphan_segments == []
    assert repr(full).startswith("DatabaseScrubReport(manifest=true, findings=0, segments=4,")


def test_database_without_segments(tmp_path):
    with Velstrand.open(str(tmp_path)) as db:
        report = db.scrub()
        assert report.segments == []
        assert (report.total_components_checked, report.total_components_ok,
                report.total_components_failed, report.total_bytes_digested) == (0, 0, 0, 0)
        assert repr(report).startswith("ScrubReport(segments=0, checked=0, ok=0, failed=0, duration_ms=")
    db.close()
    with pytest.raises(VelstrandError, match="Database is closed"):
        db.scrub()


def test_flipped_byte_in_every_file_of_a_segment(tmp_path):
    build_db(tmp_path, segments=1).close()
    seg = seg_path(tmp_path, segment_dirs(tmp_path)[0])
    shutil.rmtree(seg_path(tmp_path, segment_dirs(tmp_path)[1]))
    files = []
    for root, _, names in os.walk(seg):
        for n in names:
            if n != "segment_manifest.dat":
                files.append(os.path.relpath(os.path.join(root, n), seg))
    assert "segment.core" in files
    pristine = str(tmp_path) + "_pristine"
    shutil.copytree(str(tmp_path), pristine)
    for rel in sorted(files):
        target = os.path.join(seg, rel)
        size = os.path.getsize(target)
        for offset in (100, 192 + (size - 192) // 2):  # the identity header, then the payload
            if offset >= size:
                continue
            flip(target, offset)
            report = velstrand.scrub_path(str(tmp_path))
            found = [(k, t, d) for s in report.segments[:1] for (k, t, d) in
                     [(f.component_kind, f.finding_type, f.detail) for f in s.findings]]
            assert found, (rel, offset)
            assert report.total_components_failed >= 1
            kinds = {k for k, _, _ in found}
            if rel == "segment.core" and offset >= 192:
                # The container and the packed range the byte lies in.
                assert "PackedSegmentContainer" in kinds and len(kinds) >= 2, found
                assert any(t == "PayloadDigestMismatch" for _, t, _ in found)
            shutil.rmtree(str(tmp_path))
            shutil.copytree(pristine, str(tmp_path))


def test_removed_and_damaged_segment_parts(tmp_path):
    db = build_db(tmp_path)
    names = segment_dirs(tmp_path)
    shutil.rmtree(seg_path(tmp_path, names[0]))
    os.remove(os.path.join(seg_path(tmp_path, names[1]), "segment_manifest.dat"))
    report = db.scrub()
    assert report.segments[2].findings == []
    core = os.path.join(seg_path(tmp_path, names[2]), "segment.core")
    flip(core, os.path.getsize(core) - 1)
    damaged = db.scrub().segments[2]
    assert ("PackedSegmentContainer", "PayloadDigestMismatch") in {
        (f.component_kind, f.finding_type) for f in damaged.findings}
    flip(core, os.path.getsize(core) - 1)
    report = db.scrub()
    first, second, third = report.segments
    assert [(f.component_kind, f.finding_type) for f in first.findings] == [("segment", "FileMissing")]
    assert first.findings[0].detail.startswith("segment directory does not exist: ")
    assert first.components_ok == 0
    assert [(f.component_kind, f.finding_type) for f in second.findings] == [
        ("segment_manifest", "FileMissing")]
    assert second.findings[0].detail.startswith("cannot read segment manifest: ")
    assert third.findings == []
    assert report.total_components_failed == 2
    db.close(force=True)


def test_undecodable_segment_manifest(tmp_path):
    build_db(tmp_path, segments=1).close()
    name = segment_dirs(tmp_path)[0]
    flip(os.path.join(seg_path(tmp_path, name), "segment_manifest.dat"), 40)
    report = velstrand.scrub_path(str(tmp_path))
    seg = report.segments[0]
    assert [(f.component_kind, f.finding_type) for f in seg.findings] == [("segment_manifest", "IoError")]
    assert seg.findings[0].detail.startswith("cannot decode segment manifest: ")


def test_truncated_wal_frame(tmp_path):
    db = Velstrand.open(str(tmp_path), wal_sync_mode="immediate")
    for i in range(5):
        db.upsert_node(["Person"], f"k{i}", props={"i": i})
    # A copy of the open directory: a close would flush the WAL away.
    copy = tmp_path / "copy"
    shutil.copytree(str(tmp_path), str(copy), ignore=shutil.ignore_patterns("copy"))
    db.close()
    tmp_path = copy
    wals = [n for n in os.listdir(str(tmp_path)) if n.startswith("wal_")]
    (wal,) = wals
    path = os.path.join(str(tmp_path), wal)
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate(size - 3)
    report = velstrand.scrub_path(str(tmp_path))
    (gen,) = report.wal_generations
    assert gen.file_len == size - 3
    assert 0 < gen.trailing_bytes < size
    assert gen.durable_len + gen.trailing_bytes == gen.file_len
    assert gen.records_checked >= 4
    (f,) = gen.findings
    assert (f.component_kind, f.finding_type, f.severity) == (wal, "WalTrailingBytes", "warning")
    assert f.detail.endswith(": partial WAL frame payload at end of file")
    assert [x.finding_type for x in report.findings] == ["WalTrailingBytes"]

    # Without validate_wal the files are not read.
    quiet = velstrand.scrub_path(str(tmp_path), validate_wal=False)
    assert quiet.wal_generations == [] and quiet.findings == []
    assert quiet.total_wal_bytes_checked == 0

    # A five-byte file is corrupt; an active generation that is missing is a
    # warning when no frozen epoch waits for it.
    with open(path, "wb") as f2:
        f2.write(b"VLSD\x03")
    (f,) = velstrand.scrub_path(str(tmp_path)).wal_generations[0].findings
    assert (f.finding_type, f.severity) == ("WalCorrupt", "error")
    assert f.detail.endswith("is corrupt: WAL file too small for header")
    os.remove(path)
    (f,) = velstrand.scrub_path(str(tmp_path)).findings
    assert (f.finding_type, f.severity) == ("WalMissing", "warning")


def test_damaged_manifest_and_fallback(tmp_path):
    build_db(tmp_path, segments=2).close()
    current = os.path.join(str(tmp_path), "manifest.current")
    with open(current) as f:
        text = f.read()
    with open(os.path.join(str(tmp_path), "manifest.prev"), "w") as f:
        f.write(text)
    with open(current, "w") as f:
        f.write(text + " x")
    report = velstrand.scrub_path(str(tmp_path))
    kinds = [(f.component_kind, f.finding_type, f.severity) for f in report.findings]
    assert kinds == [("manifest.current", "ManifestFileInvalid", "error"),
                     ("manifest", "ManifestFallbackUsed", "warning")]
    assert report.findings[0].detail.startswith(
        "manifest.current is invalid: manifest error: parse: trailing characters at line")
    assert report.manifest.source == "Prev"
    assert len(report.segments) == 3

    os.remove(os.path.join(str(tmp_path), "manifest.prev"))
    report = velstrand.scrub_path(str(tmp_path), include_orphan_segments=True)
    assert report.manifest is None
    assert repr(report).startswith("DatabaseScrubReport(manifest=false,")
    types = [f.finding_type for f in report.findings]
    assert types[:2] == ["ManifestFileInvalid", "ManifestMissing"]
    # Without a manifest every segment directory and WAL file is an orphan.
    assert types.count("OrphanSegment") == 3 and types.count("OrphanSegmentUnpinned") == 3
    assert "OrphanWal" in types
    assert [o.semantic_checks_skipped for o in report.orphan_segments] == [True] * 3
    assert all(o.findings == [] for o in report.orphan_segments)
    assert report.total_components_ok > 0 and report.segments == []


def test_orphans_are_matched_by_canonical_names(tmp_path):
    build_db(tmp_path, segments=1).close()
    listed_id = int(segment_dirs(tmp_path)[0][4:])
    os.makedirs(seg_path(tmp_path, f"seg_{listed_id}"))          # not the listed seg_0001
    os.makedirs(seg_path(tmp_path, f"seg_{listed_id:04}.tmp"))
    os.makedirs(seg_path(tmp_path, "seg_abc"))
    open(seg_path(tmp_path, "seg_0009"), "w").close()          # a file: ignored
    os.makedirs(seg_path(tmp_path, b"seg_\xff".decode("utf-8", "surrogateescape")))
    gen = json.load(open(os.path.join(str(tmp_path), "manifest.current")))["active_wal_generation_id"]
    for stray in (f"wal_0{gen}.wal", "wal_x.wal", "wal_.wal", "data.wal"):
        open(os.path.join(str(tmp_path), stray), "w").close()
    report = velstrand.scrub_path(str(tmp_path), include_orphan_segments=True)
    orphans = [(o.segment_id, os.path.basename(o.path)) for o in report.orphan_segments]
    assert sorted(orphans, key=lambda o: o[1]) == orphans
    assert set(orphans) == {(listed_id, f"seg_{listed_id}"), (listed_id, f"seg_{listed_id:04}.tmp"),
                            (None, "seg_abc"), (None, "seg_\ufffd")}
    skipped = [f for f in report.findings if f.finding_type == "OrphanSegmentScrubSkipped"]
    assert len(skipped) == 4  # none of them has a segment manifest
    for o in report.orphan_segments:
        assert [(f.component_kind, f.finding_type) for f in o.findings] == [("segment_manifest", "FileMissing")]
    wal_orphans = sorted(os.path.basename(f.detail) for f in report.findings if f.finding_type == "OrphanWal")
    assert wal_orphans == sorted([f"wal_0{gen}.wal", "wal_x.wal", "wal_.wal"])
    assert "segment_id=None" in repr([o for o in report.orphan_segments if o.segment_id is None][0])
    assert f"segment_id=Some({listed_id})" in repr(
        [o for o in report.orphan_segments if o.segment_id is not None][0])


def test_symlinked_component_is_not_followed(tmp_path):
    build_db(tmp_path, segments=1).close()
    seg = seg_path(tmp_path, segment_dirs(tmp_path)[0])
    core = os.path.join(seg, "segment.core")
    os.rename(core, core + ".real")
    os.symlink(core + ".real", core)
    report = velstrand.scrub_path(str(tmp_path))
    found = findings_of(report)
    assert ("PackedSegmentContainer", "FileMissing") in {(k, t) for k, t, _ in found}


def test_scrub_path_arguments(tmp_path):
    with pytest.raises(VelstrandError, match=r"^database not found: database path does not exist: "):
        velstrand.scrub_path(str(tmp_path / "missing"))
    file = tmp_path / "file"
    file.write_text("")
    with pytest.raises(VelstrandError, match=r"^invalid operation: database path is not a directory: "):
        velstrand.scrub_path(str(file))
    with pytest.raises(ValueError, match=r"^Unknown option 'verbose'\. Valid options: validate_wal, "
                                         r"include_orphan_segments, check_manifest_stability$"):
        velstrand.scrub_path(str(tmp_path), verbose=True)
    # The unknown key wins over a bad value, whatever the order.
    with pytest.raises(ValueError, match="Unknown option 'nope'"):
        velstrand.scrub_path(str(tmp_path), validate_wal=None, nope=1)
    for bad in (None, 1):
        with pytest.raises(TypeError):
            velstrand.scrub_path(str(tmp_path), validate_wal=bad)
    with pytest.raises(TypeError):
        velstrand.scrub_path(tmp_path)
    with pytest.raises(TypeError):
        velstrand.scrub_path(b"/tmp")
    report = velstrand.scrub_path(path=str(tmp_path))
    ((f),) = [(f.component_kind, f.finding_type, f.severity, f.detail) for f in report.findings]
    assert f == ("manifest", "ManifestMissing", "error",
                 "no valid manifest could be selected from manifest.current, manifest.tmp, or manifest.prev")
    assert report.manifest is None and report.segments == [] and report.wal_generations == []


def test_report_objects_are_snapshots(tmp_path):
    build_db(tmp_path, segments=1).close()
    shutil.rmtree(seg_path(tmp_path, segment_dirs(tmp_path)[0]))
    report = velstrand.scrub_path(str(tmp_path))
    assert report.segments[1].findings == []
    a, b = report.segments, report.segments
    assert a is not b and a[0] is not b[0]
    assert a[0].segment_id == b[0].segment_id
    assert report.manifest is not report.manifest
    finding = a[0].findings[0]
    assert repr(finding) == f"ScrubFinding(kind='segment', type='FileMissing', detail='{finding.detail}')"
    assert repr(a[0]) == f"SegmentScrubResult(segment_id={a[0].segment_id}, ok=0, findings=1)"
    assert repr(report.manifest) == "ManifestScrubSummary(source='Current', segments=2, pending_flushes=0)"
    w = report.wal_generations[0]
    assert repr(w) == f"WalScrubResult(generation_id={w.generation_id}, role='Active', findings={len(w.findings)})"
    with pytest.raises(TypeError):
        velstrand.ScrubReport()


def test_flipped_bytes_across_the_packed_container(tmp_path):
    """Every flipped payload byte names the container and the packed
    component it lies in; spread over the payload they reach many kinds."""
    build_db(tmp_path, segments=1).close()
    seg = seg_path(tmp_path, segment_dirs(tmp_path)[0])
    core = os.path.join(seg, "segment.core")
    size = os.path.getsize(core)
    seen = set()
    for k in range(24):
        offset = 192 + k * (size - 192) // 24
        flip(core, offset)
        report = velstrand.scrub_path(str(tmp_path))
        found = {(f.component_kind, f.finding_type) for f in report.segments[0].findings}
        flip(core, offset)
        assert ("PackedSegmentContainer", "PayloadDigestMismatch") in found, offset
        others = {k for k, t in found if t == "PayloadDigestMismatch"} - {"PackedSegmentContainer"}
        assert len(others) == 1, found
        seen |= others
    assert velstrand.scrub_path(str(tmp_path)).segments[0].findings == []
    assert {"NodeRecords", "EdgeRecords", "NodeMetadata"} <= seen, seen


def edit_manifest(path, change):
    file = os.path.join(str(path), "manifest.current")
    with open(file) as f:
        m = json.load(f)
    change(m)
    with open(file, "w") as f:
        json.dump(m, f)


def test_segment_disagreeing_with_the_manifest(tmp_path):
    build_db(tmp_path, segments=1).close()

    def bump(m):
        m["segments"][0]["node_count"] += 1
    edit_manifest(tmp_path, bump)
    seg = velstrand.scrub_path(str(tmp_path)).segments[0]
    assert (seg.findings[0].component_kind, seg.findings[0].finding_type) == (
        "segment", "SegmentIdentityMismatch")
    # The components are still audited; the semantic pass cannot open it.
    assert seg.components_ok >= 2
    assert seg.findings[-1].component_kind == "NodeSemantic"
    assert seg.findings[-1].detail.startswith("cannot open segment for node semantic scrub: ")


def renumber_segment(path, m):
    m["segments"][0]["id"] = 2
    os.rename(seg_path(path, "seg_0001"), seg_path(path, "seg_0002"))


def flip_data_id(path, m):
    m["segments"][0]["segment_data_id"][0] ^= 1


# Each finding's detail is its own text, not an error's display text: no
# "corrupt record: " or "I/O error: " in front of it.
@pytest.mark.parametrize("damage,finding", [
    (lambda path, m: m["segments"][0].update(node_count=2), (
        "segment", "SegmentIdentityMismatch",
        "segment manifest node_count 1 does not match root node_count 2 for segment 1")),
    (lambda path, m: m["segments"][0].update(edge_count=0), (
        "segment", "SegmentIdentityMismatch",
        "segment manifest edge_count 1 does not match root edge_count 0 for segment 1")),
    (renumber_segment, (
        "segment", "SegmentIdentityMismatch", "segment manifest id 1 does not match root segment 2")),
    (flip_data_id, (
        "segment", "SegmentIdentityMismatch",
        "segment manifest segment_data_id does not match root for segment 1")),
    (lambda path, m: shutil.rmtree(seg_path(path, "seg_0001")), (
        "segment", "FileMissing", "segment directory does not exist: {seg}")),
    (lambda path, m: os.remove(os.path.join(seg_path(path, "seg_0001"), "segment_manifest.dat")), (
        "segment_manifest", "FileMissing",
        "cannot read segment manifest: open {seg}/segment_manifest.dat: "
        "No such file or directory (os error 2)")),
    (lambda path, m: os.remove(os.path.join(seg_path(path, "seg_0001"), "degree_delta.dat")), (
        "DegreeDelta", "FileMissing",
        "cannot open component file degree_delta.dat: open {seg}/degree_delta.dat: "
        "No such file or directory (os error 2)")),
])
def test_finding_details_are_their_own_texts(tmp_path, damage, finding):
    db = Velstrand.open(str(tmp_path), wal_sync_mode="immediate", compact_after_n_flushes=0)
    a = db.upsert_node(["A"], "a")
    db.upsert_edge(a, a, "R")
    db.flush()
    db.close()
    edit_manifest(tmp_path, lambda m: damage(tmp_path, m))
    kind, finding_type, detail = finding
    detail = detail.format(seg=seg_path(tmp_path, "seg_0001"))
    assert findings_of(velstrand.scrub_path(str(tmp_path)))[0] == (kind, finding_type, detail)


def test_label_absent_from_the_catalogue(tmp_path):
    build_db(tmp_path, segments=1).close()

    def drop_user(m):
        del m["node_label_tokens"]["User"]
    edit_manifest(tmp_path, drop_user)
    report = velstrand.scrub_path(str(tmp_path))
    details = [f.detail for f in report.segments[0].findings]
    assert details and all(f.component_kind == "NodeSemantic" and f.finding_type == "SemanticMismatch"
                           for f in report.segments[0].findings)
    assert all(d.endswith("that is absent from the manifest catalog") for d in details)
    assert len(details) == 10  # the odd nodes of the first segment carry User
    assert report.total_components_failed == 1


def test_findings_of_a_large_segment_come_in_row_order(tmp_path):
    # Rows are checked in pieces side by side; their findings still come in
    # row order, none lost or repeated where the pieces meet.
    db = Velstrand.open(str(tmp_path), wal_sync_mode="group_commit", compact_after_n_flushes=0)
    ids = db.batch_upsert_nodes([{"labels": ["P", "U"] if i % 3 == 0 else ["P"], "key": f"k{i}"}
                                 for i in range(13_000)])
    db.flush()
    db.close()

    def drop_u(m):
        del m["node_label_tokens"]["U"]
    edit_manifest(tmp_path, drop_u)
    details = semantic_findings(velstrand.scrub_path(str(tmp_path)))
    want = [ids[i] for i in range(0, 13_000, 3)]
    assert [int(d.split()[1]) for d in details] == want
    assert all(d.endswith("that is absent from the manifest catalog") for d in details)


@pytest.mark.parametrize("labels", [3, 20])
def test_index_orders_against_rows_in_any_order(tmp_path, labels):
    # The core indexes lead with the label; the rows come by id, their keys
    # here descending and their labels interleaved, with few labels and with
    # many. A sound segment scrubs clean either way.
    db = Velstrand.open(str(tmp_path), wal_sync_mode="group_commit", compact_after_n_flushes=0)
    db.batch_upsert_nodes([{"labels": [f"L{i % labels}", f"L{(i * 7 + 1) % labels}"], "key": f"k{9_999 - i:05d}"}
                           for i in range(10_000)])
    db.flush()
    db.close()
    assert findings_of(velstrand.scrub_path(str(tmp_path))) == []


def test_live_scrub_while_compaction_retires_its_segments(tmp_path):
    """The audit keeps the segments it was given until it is done, so a
    background compaction that retires them meanwhile causes no finding."""
    import threading

    db = Velstrand.open(str(tmp_path), wal_sync_mode="group_commit", compact_after_n_flushes=2)
    reports = []
    done = threading.Event()

    def scrub_until_done():
        while not done.is_set():
            reports.append(db.scrub())

    scrubber = threading.Thread(target=scrub_until_done)
    scrubber.start()
    try:
        for s in range(16):
            db.batch_upsert_nodes([{"labels": ["Person"], "key": f"k{s}_{i}",
                                    "props": {"i": i, "t": "x" * 20}} for i in range(3000)])
            db.flush()
    finally:
        done.set()
        scrubber.join()
    db.close()
    assert len(reports) > 1
    assert [f for r in reports for f in findings_of(r)] == []


def sidecar_file(path, index_id):
    """The sidecar file of `index_id` in the first segment."""
    import glob
    first = seg_path(path, segment_dirs(path)[0])
    [file] = glob.glob(os.path.join(first, "secondary_indexes", f"*_{index_id}.*"))
    return file


def patch_u64(file, offset, delta):
    with open(file, "r+b") as f:
        f.seek(offset)
        value = int.from_bytes(f.read(8), "little")
        f.seek(offset)
        f.write((value + delta).to_bytes(8, "little"))


PAYLOAD = 192  # the sidecar payload follows the component identity header


def wrong_range_entry(file):
    # The last entry's node id, raised: still in order, no longer true.
    patch_u64(file, os.path.getsize(file) - 8, 1000)


def wrong_equality_posting(file):
    # The last posting of the last group, raised: still ascending.
    patch_u64(file, os.path.getsize(file) - 8, 1000)


def huge_count(file):
    with open(file, "r+b") as f:
        f.seek(PAYLOAD)
        f.write(b"\xff\xff\xff\xff\xff\xff\xff\x0f")


def truncate(file):
    os.truncate(file, os.path.getsize(file) - 5)


def flip_header(file):
    flip(file, 100)


def indexed_db(path):
    db = Velstrand.open(str(path), wal_sync_mode="immediate", compact_after_n_flushes=0)
    for s in range(2):
        rows = [{"labels": ["P"], "key": f"k{s}_{i}", "props": {"age": i % 7, "w": i / 2}}
                for i in range(40)]
        rows += [{"labels": ["P"], "key": f"odd{s}", "props": {"age": "old", "w": float("nan")}},
                 {"labels": ["P"], "key": f"inf{s}", "props": {"w": float("inf")}},
                 {"labels": ["Q"], "key": f"q{s}", "props": {"age": 3, "w": 1.0}}]
        db.batch_upsert_nodes(rows)
        db.flush()
    eq = db.ensure_node_property_index(
        "P", {"kind": "equality", "fields": [{"source": "property", "key": "age"}]})
    rng = db.ensure_node_property_index(
        "P", {"kind": "range", "fields": [{"source": "property", "key": "w"}]})
    nobody = db.ensure_node_property_index(
        "Nobody", {"kind": "equality", "fields": [{"source": "property", "key": "age"}]})
    wait_until(lambda: [i.state for i in db.list_node_property_indexes()] == ["ready"] * 3,
               "indexes ready")
    return db, {"equality": eq.index_id, "range": rng.index_id, "nobody": nobody.index_id}


def semantic_findings(report):
    return [f.detail for f in report.segments[0].findings if f.component_kind == "NodeSemantic"]


SIDECAR_DAMAGE = [
    ("range", wrong_range_entry, "declared node-property range index {} mismatch: expected "),
    ("equality", wrong_equality_posting, "declared node-property equality index {} mismatch: expected "),
    ("range", huge_count,
     "cannot read declared node-property range index {} for semantic scrub: "),
    ("equality", huge_count,
     "cannot read declared node-property equality index {} for semantic scrub: "),
    ("equality", flip_header,
     "cannot read declared node-property equality index {} for semantic scrub: "),
    ("range", truncate, "cannot read declared node-property range index {} for semantic scrub: "),
    ("nobody", os.remove, "declared node-property equality index {} sidecar is missing"),
]


def test_damaged_declared_sidecars(tmp_path):
    path = tmp_path / "db"
    db, ids = indexed_db(path)
    report = db.scrub()
    assert findings_of(report) == [] and len(report.segments) == 2
    db.close()
    assert findings_of(velstrand.scrub_path(str(path))) == []
    pristine = str(tmp_path / "pristine")
    shutil.copytree(str(path), pristine)

    for which, damage, prefix in SIDECAR_DAMAGE:
        want = prefix.format(ids[which])
        # The closed directory.
        shutil.rmtree(str(path))
        shutil.copytree(pristine, str(path))
        damage(sidecar_file(path, ids[which]))
        found = semantic_findings(velstrand.scrub_path(str(path)))
        assert len(found) == 1 and found[0].startswith(want), (which, damage.__name__, found)
        # An open database, damaged after its indexes were ready (a truncated
        # file would break the database's own mapping, so not that one).
        if damage is truncate:
            continue
        shutil.rmtree(str(path))
        shutil.copytree(pristine, str(path))
        with Velstrand.open(str(path), compact_after_n_flushes=0) as live:
            assert [i.state for i in live.list_node_property_indexes()] == ["ready"] * 3
            # Damaged once the background digest check has passed the
            # sidecars: had it met the damage, it would fail the index.
            wait_until(lambda: live.stats().unverified_component_count == 0, "digest check")
            damage(sidecar_file(path, ids[which]))
            found = semantic_findings(live.scrub())
            assert len(found) == 1 and found[0].startswith(want), (which, damage.__name__, found)
            # The scrub's marks stay on its own reader: the index is still ready.
            assert [i.state for i in live.list_node_property_indexes()] == ["ready"] * 3
