"""The binary node and edge batches of the benches that ingest "Person"
nodes and "KNOWS" edges. Imports no velstrand module, so that a bench's
parent process, which compares builds of it, can use it too."""
import json
import struct

_NODE_HEAD = struct.Struct("<4sHI")
_LABEL = b"Person"
_EDGE_LABEL = b"KNOWS"
_EDGE_FIXED = struct.Struct(f"<QQH{len(_EDGE_LABEL)}sfqqI")


def pack_nodes(start, end):
    """Nodes user{start:08d} to user{end - 1:08d}, with a name and an age."""
    parts = [_NODE_HEAD.pack(b"VLNB", 2, end - start)]
    label = struct.pack("<BH", 1, len(_LABEL)) + _LABEL
    for i in range(start, end):
        key = f"user{i:08d}".encode()
        props = json.dumps({"name": f"user {i}", "age": i % 100}).encode()
        parts.append(label)
        parts.append(struct.pack(f"<fH{len(key)}sI", 1.0, len(key), key, len(props)))
        parts.append(props)
    return b"".join(parts)


def pack_edge_pairs(pairs):
    """A KNOWS edge from a to b for each (a, b) of `pairs`, the i-th one
    since 2000 + i % 25."""
    parts = [struct.pack("<I", len(pairs))]
    for i, (a, b) in enumerate(pairs):
        props = json.dumps({"since": 2000 + i % 25}).encode()
        parts.append(_EDGE_FIXED.pack(a, b, len(_EDGE_LABEL), _EDGE_LABEL, 1.0, 0, 0, len(props)))
        parts.append(props)
    return b"".join(parts)
