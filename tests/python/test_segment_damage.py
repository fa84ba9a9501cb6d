"""Damaged bytes in a segment's segment.core: a read answers as the
undamaged database does or fails with a corrupt-record error naming the
segment and the component, and no damage takes the process down. The
payload digests of the segments an open finds are checked in the
background; stats().unverified_component_count says when that is done."""
import glob
import os
import subprocess
import sys
import time

import velstrand
from velstrand import Velstrand, VelstrandError

from segment_files import flip, packed_ranges, segment_dirs, wait_until

HEADER = 192  # the identity header of segment.core, checked at open


def core_file(path):
    (name,) = segment_dirs(path)
    return os.path.join(str(path), "segments", name, "segment.core")


def build_compacted(path):
    """One compacted segment holding every packed kind that reads use:
    labels, keys, properties, edges with weights and properties, deleted
    nodes and edges, dense and sparse vectors."""
    db = Velstrand.open(str(path), compact_after_n_flushes=0, dense_vector_dimension=4)
    ids, edges = [], []
    for s in range(3):
        for i in range(40):
            n = 40 * s + i
            labels = ["Person", "User"] if i % 3 == 0 else ["Person"] if i % 3 == 1 else ["City"]
            ids.append(db.upsert_node(labels, f"k{n}", props={"age": n % 17, "name": f"n{n}"},
                                      weight=1.0 + n % 5, dense_vector=[float(n % 7), 1.0, float(n % 3), 0.5],
                                      sparse_vector=[(n % 11, 1.0), (20 + n % 4, 0.5)]))
        for i in range(39):
            edges.append(db.upsert_edge(ids[-40 + i], ids[-40 + (i * 7 + 3) % 40],
                                        "KNOWS" if i % 2 else "LIKES", props={"since": 2000 + i}, weight=0.5 + i % 4))
        db.flush()
    for n in ids[::9]:
        db.delete_node(n)
    for e in edges[::11]:
        db.delete_edge(e)
    db.flush()
    db.compact()
    db.close()
    return ids, edges


def node_view(v):
    return None if v is None else (v.id, tuple(v.labels), v.key, v.created_at, v.updated_at, v.weight,
                                   v.dense_vector, v.sparse_vector, sorted(v.props.items()))


def edge_view(v):
    return None if v is None else (v.id, v.from_id, v.to_id, v.label, v.updated_at, v.weight,
                                   v.valid_from, v.valid_to, sorted(v.props.items()))


def reads(ids, edges):
    """(name, read) pairs covering what the packed components serve."""
    out = [
        ("nodes", lambda db: [node_view(db.get_node(n)) for n in ids]),
        ("edges", lambda db: [edge_view(db.get_edge(e)) for e in edges]),
        ("keys", lambda db: [node_view(db.get_node_by_key(lab, f"k{n}")) for n in range(0, 120, 5)
                             for lab in ("Person", "City")]),
        ("labels", lambda db: [db.nodes_by_labels(lab).to_list() for lab in ("Person", "User", "City")]),
        ("find", lambda db: db.find_nodes("Person", "age", 3).to_list()),
        ("time", lambda db: db.find_nodes_by_time_range("Person", 0, 2**62).to_list()),
        ("neighbors", lambda db: [[(x.node_id, x.edge_id, x.label, x.weight) for x in
                                   db.neighbors(n, direction=d)] for n in ids for d in ("outgoing", "incoming")]),
        ("degrees", lambda db: sorted(db.degrees(ids, direction="both").items())),
        ("components", lambda db: sorted(db.connected_components().items())),
        ("export", lambda db: (lambda x: (x.node_ids, x.node_labels, x.node_label_indexes, x.edge_labels,
                                          [(e.from_id, e.to_id, e.edge_label_index, e.weight) for e in x.edges]))(
            db.export_adjacency())),
        ("dense", lambda db: [(h.node_id, h.score) for h in db.vector_search("dense", 10, dense_query=[1, 1, 1, 1])]),
        ("sparse", lambda db: [(h.node_id, h.score) for h in
                               db.vector_search("sparse", 10, sparse_query=[(3, 1.0), (21, 1.0)])]),
    ]
    return out


def answer(db, read):
    try:
        return ("ok", read(db))
    except VelstrandError as e:
        return ("error", str(e))


def packed_kind_at(path, core, offset):
    """The packed component a flipped byte at `offset` lies in, as scrub
    names it, or None (padding)."""
    flip(core, offset)
    try:
        report = velstrand.scrub_path(str(path))
    finally:
        flip(core, offset)
    kinds = {f.component_kind for f in report.segments[0].findings
             if f.finding_type == "PayloadDigestMismatch"} - {"PackedSegmentContainer"}
    return min(kinds) if kinds else None


def test_damaged_packed_payloads_are_read_right_or_refused(tmp_path):
    path = tmp_path / "db"
    ids, edges = build_compacted(path)
    core = core_file(path)
    size = os.path.getsize(core)
    checks = reads(ids, edges)
    with Velstrand.open(str(path)) as db:
        pristine = {name: answer(db, r) for name, r in checks}
    assert all(kind == "ok" for kind, _ in pristine.values()), pristine

    # Two bytes (first and middle) of every packed range, found on a coarse
    # map of the payload.
    ranges = {}
    for offset in range(HEADER, size, 256):
        kind = packed_kind_at(path, core, offset)
        if kind is not None:
            ranges.setdefault(kind, []).append(offset)
    assert {"NodeLabelIndex", "EdgeMetadata", "AdjOutPostings", "AdjInPostings", "NodeDenseVectorBlob",
            "NodeMetadata", "KeyIndex"} <= set(ranges), sorted(ranges)
    cases = [(kind, at) for kind, offsets in sorted(ranges.items())
             for at in sorted({offsets[0], offsets[len(offsets) // 2]})]

    refused = 0
    for kind, offset in cases:
        flip(core, offset)
        try:
            db = Velstrand.open(str(path))
        except VelstrandError as e:
            assert "corrupt record" in str(e), (kind, offset, str(e))
            refused += 1
            flip(core, offset)
            continue
        try:
            wait_until(lambda: db.stats().unverified_component_count == 0, "digest check")
            for name, read in checks:
                got = answer(db, read)
                if got != pristine[name]:
                    assert got[0] == "error", (kind, offset, name)
                    assert "corrupt record: segment" in got[1] and f"component {kind}" in got[1], \
                        (kind, offset, name, got[1])
            # Refused once the check has run: the damage is never read as data.
            assert answer(db, checks[0][1])[0] == "error", (kind, offset)
            refused += 1
            # The audit still answers, and names the component.
            assert kind in {f.component_kind for s in db.scrub().segments for f in s.findings}
        finally:
            db.close()
            flip(core, offset)
    assert refused == len(cases)
    with Velstrand.open(str(path)) as db:
        assert {name: answer(db, r) for name, r in checks} == pristine


def test_fresh_segments_need_no_check_and_reopened_ones_are_checked(tmp_path):
    path = tmp_path / "db"
    db = Velstrand.open(str(path), compact_after_n_flushes=0)
    for i in range(20):
        db.upsert_node(["Person"], f"p{i}")
    db.flush()
    # Written by this process: nothing to verify.
    assert db.stats().unverified_component_count == 0
    db.close()
    with Velstrand.open(str(path)) as db:
        wait_until(lambda: db.stats().unverified_component_count == 0, "digest check")
        assert len(db.nodes_by_labels("Person")) == 20


def test_close_does_not_wait_for_the_digest_check(tmp_path):
    """A large payload is checked in pieces: a close right after the open
    stops the check at once instead of waiting for it to finish."""
    path = tmp_path / "db"
    db = Velstrand.open(str(path), compact_after_n_flushes=0)
    db.batch_upsert_nodes([{"labels": ["Doc"], "key": f"d{i}", "props": {"text": "x" * 2000}}
                           for i in range(20000)])
    db.close()
    db = Velstrand.open(str(path))
    assert db.stats().unverified_component_count > 0
    start = time.monotonic()
    db.close()
    assert time.monotonic() - start < 5


CHILD = r"""
import sys
from velstrand import Velstrand, VelstrandError
db = Velstrand.open(sys.argv[1])
for name in ("connected_components", "export_adjacency"):
    try:
        getattr(db, name)()
        print(name, "ok")
    except VelstrandError as e:
        print(name, "error", e)
db.close()
"""


def test_zeroed_node_metadata_of_a_segment_with_deleted_nodes(tmp_path):
    """64 zero bytes inside NodeMetadata of a compacted segment that holds
    deleted nodes: the whole-graph reads, which take dense positions from
    the rows' ids, refuse them (run in a child, so a crash shows as its
    exit status)."""
    path = tmp_path / "db"
    build_compacted(path)
    core = core_file(path)
    size = os.path.getsize(core)
    offsets = [o for o in range(HEADER, size, 128) if packed_kind_at(path, core, o) == "NodeMetadata"]
    assert len(offsets) > 2
    with open(core, "r+b") as f:
        f.seek(offsets[len(offsets) // 2])
        f.write(bytes(64))
    child = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert len(lines) == 2, child.stdout
    for line in lines:
        assert " error corrupt record: segment " in line and "component NodeMetadata" in line, line


def core_reads(ids, edges):
    """reads() and the query side's: a node query, an edge query and GQL
    reads over nodes, edges and their properties."""
    gql = ("MATCH (a:Person)-[e:KNOWS]->(b) WHERE a.age < 9 "
           "RETURN a.name, e.since, e.weight, b.elementKey, b.age ORDER BY a.name, e.since")
    return reads(ids, edges) + [
        ("query_nodes", lambda db: [node_view(v) for v in db.query_nodes(
            {"label_filter": {"labels": ["Person"]}, "filter": {"property": "age", "lt": 6}}).items]),
        ("query_edges", lambda db: [edge_view(v) for v in db.query_edges(
            {"label": "LIKES", "filter": {"property": "since", "gt": 2010}}).items]),
        ("gql", lambda db: db.execute_gql(gql, compact_rows=True)["rows"]),
        ("gql_keys", lambda db: db.execute_gql(
            "MATCH (n:User) RETURN n.elementKey, n.name, labels(n) ORDER BY n.elementKey",
            compact_rows=True)["rows"]),
    ]


def damaged_range(data, start, length, how):
    """The bytes that replace 8 (or fewer) bytes in the middle of a
    component, or None when zeroing would change nothing."""
    at = start + max(0, length // 2 - 4)
    end = min(start + length, at + 8)
    old = data[at:end]
    new = bytes(len(old)) if how == "zeroed" else bytes(b ^ 0xFF for b in old)
    return None if new == old else (at, new)


def test_every_component_of_segment_core_is_read_right_or_refused(tmp_path):
    """Each packed component zeroed or flipped in turn, read at once after
    the open (before the background check could have reached it) by point
    reads, listings, neighbours, queries and GQL: every read answers as the
    undamaged database does or is refused with the component's error."""
    path = tmp_path / "db"
    ids, edges = build_compacted(path)
    core = core_file(path)
    ranges = packed_ranges(os.path.dirname(core))
    assert len(ranges) == 21, sorted(ranges)
    checks = core_reads(ids, edges)
    with Velstrand.open(str(path)) as db:
        pristine = {name: answer(db, r) for name, r in checks}
    assert all(kind == "ok" for kind, _ in pristine.values()), pristine
    with open(core, "rb") as f:
        original = f.read()

    slipped = []
    for kind, (start, length) in sorted(ranges.items()):
        for how in ("zeroed", "flipped"):
            damage = damaged_range(original, start, length, how)
            if damage is None:
                continue
            at, new = damage
            with open(core, "r+b") as f:
                f.seek(at)
                f.write(new)
            try:
                try:
                    db = Velstrand.open(str(path))
                except VelstrandError as e:
                    assert "corrupt record" in str(e), (kind, how, str(e))
                    continue
                with db:
                    for name, read in checks:
                        got = answer(db, read)
                        if got == pristine[name]:
                            continue
                        if got[0] != "error":
                            slipped.append((kind, how, name))
                            continue
                        assert "corrupt record: segment" in got[1] and f"component {kind}" in got[1], \
                            (kind, how, name, got[1])
                    # Whatever the reads reached, the damage is refused once
                    # the background check has been through the segment.
                    wait_until(lambda: db.stats().unverified_component_count == 0, "digest check")
                    assert answer(db, checks[0][1])[0] == "error", (kind, how)
            finally:
                with open(core, "r+b") as f:
                    f.write(original)
    assert slipped == []


def test_a_sidecar_damaged_behind_its_digest_is_never_answered_from(tmp_path):
    """The last value group's hash of an equality sidecar set to the
    highest one: every structural check still passes, only the digest
    tells. Each lookup answers from the records, before and after the
    background check has been through the sidecar."""
    path = tmp_path / "db"
    db = Velstrand.open(str(path), compact_after_n_flushes=0)
    for i in range(60):
        db.upsert_node(["P"], f"k{i}", props={"age": i % 5, "n": i})
    db.flush()
    db.execute_gql("CREATE PROPERTY INDEX FOR (n:P) ON (n.age) KIND EQUALITY")
    wait_until(lambda: db.execute_gql("SHOW PROPERTY INDEXES")["rows"][0]["state"] == "ready", "index build")
    db.close()
    (sidecar,) = glob.glob(str(path / "segments" / "*" / "secondary_indexes" / "node_prop_eq_*"))
    with open(sidecar, "r+b") as f:
        f.seek(HEADER)
        groups = int.from_bytes(f.read(8), "little")
        assert groups == 5
        f.seek(HEADER + 8 + 20 * (groups - 1))
        f.write(b"\xff" * 8)
    want = {age: [i for i in range(60) if i % 5 == age] for age in range(5)}

    def answers(db):
        return {age: sorted(r["n"] for r in db.execute_gql(
            "MATCH (n:P) WHERE n.age = $a RETURN n.n AS n", {"a": age})["rows"]) for age in range(5)}

    with Velstrand.open(str(path)) as db:
        assert answers(db) == want
    with Velstrand.open(str(path)) as db:
        wait_until(lambda: db.stats().unverified_component_count == 0, "digest check")
        assert answers(db) == want
        (row,) = db.execute_gql("SHOW PROPERTY INDEXES")["rows"]
        assert row["state"] == "failed"
        assert "NodePropertyEqualityIndex { index_id: 1 } payload SHA-256 does not match its record" in \
            row["last_error"], row["last_error"]
