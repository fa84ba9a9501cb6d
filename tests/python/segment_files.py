"""What a database directory holds (its files, its segments), for the
flush, compaction and GQL tests."""

import json
import os
import time


def directory_state(path):
    """Every file under `path` by its relative path, with its bytes."""
    state = {}
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                state[os.path.relpath(full, path)] = f.read()
    return state


def segment_dirs(path):
    seg = os.path.join(str(path), "segments")
    return sorted(os.listdir(seg)) if os.path.isdir(seg) else []


def listed_segments(path):
    with open(os.path.join(str(path), "manifest.current")) as f:
        return sorted(s["id"] for s in json.load(f)["segments"])


def flip(file, offset, mask=0xFF):
    """Inverts the bits of `mask` in the byte at `offset` of `file`."""
    with open(file, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ mask]))


def wait_until(predicate, what, limit_s=60):
    deadline = time.monotonic() + limit_s
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


# Component kinds by their ordinal, as the segment manifest's kind tag
# (ordinal + 1) names them.
KIND_NAMES = [
    "NodeRecords", "EdgeRecords", "NodeMetadata", "EdgeMetadata", "Tombstones", "KeyIndex",
    "NodeLabelIndex", "EdgeLabelIndex", "EdgeTripleIndex", "AdjOutIndex", "AdjOutPostings", "AdjInIndex",
    "AdjInPostings", "TimestampIndex", "LegacyNodePropertyIndex", "NodePropertyHashMetadata",
    "NodePropertyEqualityIndex", "NodePropertyRangeIndex", "EdgeWeightIndex", "EdgeUpdatedAtIndex",
    "EdgeValidFromIndex", "EdgeValidToIndex", "DegreeDelta", "PlannerStats", "NodeVectorMetadata",
    "NodeDenseVectorBlob", "NodeSparseVectorBlob", "DenseHnswMetadata", "DenseHnswGraph",
    "SparsePostingIndex", "SparsePostings", "EdgePropertyEqualityIndex", "EdgePropertyRangeIndex",
    "PackedSegmentContainer", "NodeCompoundEqualityIndex", "NodeCompoundRangeIndex",
    "EdgeCompoundEqualityIndex", "EdgeCompoundRangeIndex",
]

CORE_HEADER = 192  # the identity header in front of segment.core's payload


def _unpack(data, at):
    """One MessagePack value of the kinds segment_manifest.dat holds (ints,
    nil, booleans, texts, arrays) at `at`: (value, next offset)."""
    b = data[at]
    at += 1
    if b <= 0x7F:
        return b, at
    if b >= 0xE0:
        return b - 0x100, at
    if 0x90 <= b <= 0x9F or b in (0xDC, 0xDD):
        if b <= 0x9F:
            n = b & 0x0F
        else:
            width = 2 if b == 0xDC else 4
            n = int.from_bytes(data[at:at + width], "big")
            at += width
        out = []
        for _ in range(n):
            v, at = _unpack(data, at)
            out.append(v)
        return out, at
    if 0xA0 <= b <= 0xBF or b in (0xD9, 0xDA, 0xDB):
        if b <= 0xBF:
            n = b & 0x1F
        else:
            width = {0xD9: 1, 0xDA: 2, 0xDB: 4}[b]
            n = int.from_bytes(data[at:at + width], "big")
            at += width
        return data[at:at + n].decode(), at + n
    if b == 0xC0:
        return None, at
    if b in (0xC2, 0xC3):
        return b == 0xC3, at
    widths = {0xCC: (1, False), 0xCD: (2, False), 0xCE: (4, False), 0xCF: (8, False),
              0xD0: (1, True), 0xD1: (2, True), 0xD2: (4, True), 0xD3: (8, True)}
    width, signed = widths[b]
    return int.from_bytes(data[at:at + width], "big", signed=signed), at + width


def packed_ranges(segment_dir):
    """The components packed into the segment's segment.core: kind name ->
    (file offset, length), read from its segment_manifest.dat."""
    with open(os.path.join(segment_dir, "segment_manifest.dat"), "rb") as f:
        data = f.read()
    manifest, _ = _unpack(data, 28)
    out = {}
    for record in manifest[9]:
        handle = record[8]
        if handle[0] == 2:  # a packed range
            out[KIND_NAMES[record[1] - 1]] = (CORE_HEADER + handle[5], handle[6])
    return out
