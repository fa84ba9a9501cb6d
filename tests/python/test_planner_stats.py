"""Planner statistics seen from Python: every flushed and compacted segment
carries a well-formed planner_stats.dat, label counts (which pick their scan
label from the statistics) equal the listings' lengths through flushes,
deletes, a compaction and a reopen, and a damaged statistics file never
stops the database from opening or counting."""
import os
import struct
import zlib

from segment_files import segment_dirs
from velstrand import Velstrand

HEADER = 192  # component identity header before the image


def open_db(path, **options):
    options.setdefault("wal_sync_mode", "immediate")
    options.setdefault("compact_after_n_flushes", 0)
    return Velstrand.open(str(path), **options)


def stats_files(path):
    root = os.path.join(str(path), "segments")
    return [os.path.join(root, d, "planner_stats.dat") for d in segment_dirs(path)]


def check_image(file):
    with open(file, "rb") as f:
        data = f.read()[HEADER:]
    assert data[:8] == b"VLPST01\0"
    version, length, crc, reserved = struct.unpack_from("<IQII", data, 8)
    assert (version, reserved) == (2, 0)
    assert length == len(data) - 28
    assert crc == zlib.crc32(data[28:])
    assert data[28:31] == b"\xdc\x00\x15"  # the record's 21 fields


LABEL_SETS = ["A", "B", "C", ["A", "B"], ["B", "C"], ["A", "B", "C"], ["C", "A"]]


def check_counts(db):
    for labels in LABEL_SETS:
        assert db.count_nodes_by_labels(labels) == len(db.nodes_by_labels(labels)), labels


def test_segments_carry_statistics_and_counts_match_listings(tmp_path):
    with open_db(tmp_path) as db:
        ids = []
        for round_ in range(3):
            for i in range(200):
                labels = ["A"] if i % 3 == 0 else ["A", "B"] if i % 3 == 1 else ["B", "C"]
                ids.append(db.upsert_node(labels, f"k{round_}-{i}", props={"n": i, "s": str(i % 7)}))
            for a, b in zip(ids[-200:], ids[-199:]):
                db.upsert_edge(a, b, "NEXT")
            db.flush()
            check_counts(db)
        files = stats_files(tmp_path)
        assert len(files) == 3
        for f in files:
            check_image(f)
        for node_id in ids[:50]:
            db.delete_node(node_id)
        db.upsert_node(["A", "C"], "late")
        check_counts(db)
        db.compact()
        files = stats_files(tmp_path)
        assert len(files) == 1
        check_image(files[0])
        check_counts(db)
        expected = {str(labels): db.count_nodes_by_labels(labels) for labels in LABEL_SETS}
        db.flush()
        before = {f: open(f, "rb").read() for f in stats_files(tmp_path)}
    with open_db(tmp_path) as db:
        check_counts(db)
        assert {str(labels): db.count_nodes_by_labels(labels) for labels in LABEL_SETS} == expected
        assert {f: open(f, "rb").read() for f in stats_files(tmp_path)} == before


def test_damaged_statistics_do_not_stop_open_or_counts(tmp_path):
    with open_db(tmp_path) as db:
        for i in range(100):
            db.upsert_node(["A", "B"] if i % 2 else ["A"], f"k{i}")
        db.flush()
        expected = db.count_nodes_by_labels(["A", "B"])
    (file,) = stats_files(tmp_path)
    with open(file, "r+b") as f:
        f.seek(HEADER + 40)
        byte = f.read(1)
        f.seek(HEADER + 40)
        f.write(bytes([byte[0] ^ 0xFF]))
    with open_db(tmp_path) as db:
        assert db.count_nodes_by_labels(["A", "B"]) == expected == 50
        check_counts(db)
    os.remove(file)
    with open_db(tmp_path) as db:
        assert db.count_nodes_by_labels("A") == 100
