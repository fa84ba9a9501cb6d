"""Packed node and edge batches: decoding, every refusal of a malformed
buffer, and that a refused buffer writes nothing."""
import json
import math
import re
import struct

import pytest

from velstrand import VelstrandError


def text(value):
    return value if isinstance(value, bytes) else value.encode()


def props_bytes(props):
    if props is None:
        return b""
    return text(props) if isinstance(props, (str, bytes)) else json.dumps(props).encode()


def node_fields(labels=("A",), key="k", props=None, weight=1.0, label_count=None):
    """The fields of one node record, one bytes object per field."""
    out = [struct.pack("<B", len(labels) if label_count is None else label_count)]
    for label in labels:
        raw = text(label)
        out += [struct.pack("<H", len(raw)), raw]
    raw_key, raw_props = text(key), props_bytes(props)
    out += [struct.pack("<f", weight), struct.pack("<H", len(raw_key)), raw_key,
            struct.pack("<I", len(raw_props)), raw_props]
    return out


def edge_fields(from_id, to_id, label="R", props=None, weight=1.0, valid_from=0, valid_to=0):
    raw_label, raw_props = text(label), props_bytes(props)
    return [struct.pack("<Q", from_id), struct.pack("<Q", to_id),
            struct.pack("<H", len(raw_label)), raw_label, struct.pack("<f", weight),
            struct.pack("<q", valid_from), struct.pack("<q", valid_to),
            struct.pack("<I", len(raw_props)), raw_props]


def node_header(count, magic=b"VLNB", version=2):
    return [magic, struct.pack("<H", version), struct.pack("<I", count)]


def node_buffer(*records, count=None):
    fields = node_header(len(records) if count is None else count)
    return b"".join(fields + [f for r in records for f in r])


def edge_buffer(*records, count=None):
    fields = [struct.pack("<I", len(records) if count is None else count)]
    return b"".join(fields + [f for r in records for f in r])


def exactly(message):
    return "^" + re.escape(message) + "$"


def truncated(offset, need, have):
    return f"Binary buffer truncated at offset {offset} (need {need} bytes, have {have})"


def read_node(db, node_id):
    return db.begin_write_txn().get_node({"id": node_id})


def read_edge(db, edge_id):
    return db.begin_write_txn().get_edge({"id": edge_id})


def test_node_records_decode_into_nodes(db):
    ids = db.batch_upsert_nodes_binary(node_buffer(
        node_fields(["Person", "person"], "ada", weight=0.1,
                    props='  {"name": "Ad\\u00e1", "n": 18446744073709551615, "n2": -5,'
                          ' "deep": {"l": [1, 2.5, null, true]}, "dup": 1, "dup": 2}\n'),
        node_fields(["Person"], "", props=None)))
    assert isinstance(ids, list) and len(ids) == 2 and all(isinstance(i, int) for i in ids)
    first, second = read_node(db, ids[0]), read_node(db, ids[1])
    assert first["labels"] == ["Person", "person"] and first["key"] == "ada"
    assert first["weight"] == struct.unpack("<f", struct.pack("<f", 0.1))[0]
    assert first["props"] == {"name": "Adá", "n": 18446744073709551615.0, "n2": -5,
                              "deep": {"l": [1, 2.5, None, True]}, "dup": 2}
    assert isinstance(first["props"]["n"], float)
    assert second["key"] == "" and second["props"] == {} and second["weight"] == 1.0
    # The same label and key again is the same node.
    assert db.batch_upsert_nodes_binary(node_buffer(node_fields(["Person"], "ada"))) == [ids[0]]


def test_edge_records_decode_into_edges(db):
    a, b = db.batch_upsert_nodes_binary(node_buffer(node_fields(key="a"), node_fields(key="b")))
    unbounded = read_edge(db, db.batch_upsert_edges_binary(
        edge_buffer(edge_fields(a, b, "KNOWS", props={"since": 2020})))[0])
    ids = db.batch_upsert_edges_binary(edge_buffer(
        edge_fields(b, a, "LIKES", weight=2.5, valid_from=3, valid_to=5)))
    bounded = read_edge(db, ids[0])
    assert unbounded["from"] == {"id": a} and unbounded["to"] == {"id": b}
    assert unbounded["label"] == "KNOWS" and unbounded["props"] == {"since": 2020}
    assert bounded["label"] == "LIKES" and bounded["weight"] == 2.5 and bounded["props"] == {}
    assert (bounded["valid_from"], bounded["valid_to"]) == (3, 5)
    # 0 means "not given": the edge gets the same bounds as one written
    # without them.
    txn = db.begin_write_txn()
    txn.upsert_edge({"id": a}, {"id": b}, "PLAIN")
    plain = read_edge(db, txn.commit().edge_ids[0])
    assert unbounded["valid_to"] == plain["valid_to"] != 0
    assert unbounded["valid_from"] == unbounded["created_at"]


def test_empty_batches_submit_and_return_nothing(db):
    assert db.batch_upsert_nodes_binary(node_buffer()) == []
    assert db.batch_upsert_edges_binary(struct.pack("<I", 0)) == []


class Bytes(bytes):
    pass


def test_buffer_must_be_bytes(db):
    assert db.batch_upsert_nodes_binary(Bytes(node_buffer(node_fields()))) == [1]
    for method in (db.batch_upsert_nodes_binary, db.batch_upsert_edges_binary):
        for value in (bytearray(node_buffer()), memoryview(node_buffer()), "VLNB", None):
            with pytest.raises(TypeError, match="^argument 'buffer': .*'bytes'"):
                method(value)


def cuts(fields):
    """For each field: the buffer cut at its start, and cut one byte short of
    its end, with the truncation each must report."""
    offset = 0
    for i, field in enumerate(fields):
        head = b"".join(fields[:i])
        if field:
            yield head, truncated(offset, len(field), 0)
        if len(field) > 1:
            yield head + field[:-1], truncated(offset, len(field), len(field) - 1)
        offset += len(field)


NODE_FIELDS = node_header(1) + node_fields(["AB", "C"], "key", props={"a": 1})
EDGE_FIELDS = [struct.pack("<I", 1)] + edge_fields(1, 2, "RE", props={"a": 1})


@pytest.mark.parametrize("buffer,message", list(cuts(NODE_FIELDS)))
def test_node_buffer_truncated_at_every_field(db, buffer, message):
    with pytest.raises(ValueError, match=exactly(message)):
        db.batch_upsert_nodes_binary(buffer)


@pytest.mark.parametrize("buffer,message", list(cuts(EDGE_FIELDS)))
def test_edge_buffer_truncated_at_every_field(db, buffer, message):
    with pytest.raises(ValueError, match=exactly(message)):
        db.batch_upsert_edges_binary(buffer)


def utf8(what, detail):
    return f"Invalid UTF-8 in {what}: {detail}"


def bad_json(what, detail):
    return f"Invalid JSON in {what}: {detail}"


GOOD = node_fields()
DEEP_OK = '{"a":' * 127 + "1" + "}" * 127
DEEP_BAD = '{"a":' * 128 + "1" + "}" * 128

NODE_FAULTS = [
    (b"VLNA" + b"".join(node_header(0)[1:]),
     "Unsupported node binary batch format: expected VLNB version 2 header; old version 1 buffers "
     "are not supported"),
    (b"".join(node_header(0, version=1)), "Unsupported node binary batch version 1; expected version 2"),
    (b"".join(node_header(0, version=3)), "Unsupported node binary batch version 3; expected version 2"),
    (node_buffer(node_fields(label_count=0)), "node binary label_count must be between 1 and 10"),
    (node_buffer(node_fields([f"L{i}" for i in range(11)])),
     "node binary label_count must be between 1 and 10"),
    # The length range is checked before the bytes are looked for.
    (node_buffer(count=1) + b"\x01" + struct.pack("<H", 0),
     "label length must be between 1 and 255 bytes"),
    (node_buffer(count=1) + b"\x01" + struct.pack("<H", 256) + b"abc",
     "label length must be between 1 and 255 bytes"),
    (node_buffer(node_fields([b"A\xff"])), utf8("node label", "invalid utf-8 sequence of 1 bytes from index 1")),
    (node_buffer(node_fields(["A "])), "node label must not contain leading or trailing whitespace"),
    (node_buffer(node_fields(["\u3000A"])), "node label must not contain leading or trailing whitespace"),
    (node_buffer(node_fields(["A\tB"])), "node label must not contain ASCII control characters or NUL"),
    (node_buffer(node_fields(["A\x00B"])), "node label must not contain ASCII control characters or NUL"),
    (node_buffer(node_fields(["A\x7fB"])), "node label must not contain ASCII control characters or NUL"),
    (node_buffer(node_fields(["A", "B", "A"])), "node binary labels contain duplicate label 'A'"),
    (node_buffer(node_fields(key=b"\xc0\x80")), utf8("node key", "invalid utf-8 sequence of 1 bytes from index 0")),
    (node_buffer(node_fields(key=b"ab\xed\xa0\x80")),
     utf8("node key", "invalid utf-8 sequence of 1 bytes from index 2")),
    (node_buffer(node_fields(key=b"ab\xe2\x82x")),
     utf8("node key", "invalid utf-8 sequence of 2 bytes from index 2")),
    (node_buffer(node_fields(key=b"\xf0\x90\x80x")),
     utf8("node key", "invalid utf-8 sequence of 3 bytes from index 0")),
    (node_buffer(node_fields(key=b"a\xf0\x90\x80")), utf8("node key", "incomplete utf-8 byte sequence from index 1")),
    (node_buffer(node_fields(props="[1]")), "Node props must be a JSON object"),
    (node_buffer(node_fields(props='"x"')), "Node props must be a JSON object"),
    (node_buffer(node_fields(props='{"a": 1')), bad_json("node props", "EOF while parsing an object at line 1 column 7")),
    (node_buffer(node_fields(props="{}\n x")), bad_json("node props", "trailing characters at line 2 column 2")),
    (node_buffer(node_fields(props="  ")), bad_json("node props", "EOF while parsing a value at line 1 column 2")),
    (node_buffer(node_fields(props=b'{"a": "\xff"}')),
     bad_json("node props", "invalid unicode code point at line 1 column 8")),
    (node_buffer(node_fields(props=DEEP_BAD)), bad_json("node props", "recursion limit exceeded at line 1 column 636")),
    (node_buffer(node_fields(weight=math.nan)), "weight must be a finite f32 number"),
    (node_buffer(node_fields(weight=-math.inf)), "weight must be a finite f32 number"),
    (node_buffer() + b"\x00", "Binary buffer has 1 trailing bytes after decoding 0 nodes"),
    (node_buffer(GOOD) + b"\x00\x00", "Binary buffer has 2 trailing bytes after decoding 1 nodes"),
    (node_buffer(GOOD, count=2), truncated(10 + len(b"".join(GOOD)), 1, 0)),
    # A count far beyond what the bytes can hold reserves nothing for it.
    (node_buffer(count=2**32 - 1), truncated(10, 1, 0)),
]


@pytest.mark.parametrize("buffer,message", NODE_FAULTS)
def test_node_buffer_faults(db, buffer, message):
    with pytest.raises(ValueError, match=exactly(message)):
        db.batch_upsert_nodes_binary(buffer)


EDGE_FAULTS = [
    (edge_buffer(edge_fields(1, 2, "")), "label length must be between 1 and 255 bytes"),
    (edge_buffer(count=1) + bytes(16) + struct.pack("<H", 256) + b"R",
     "label length must be between 1 and 255 bytes"),
    (edge_buffer(edge_fields(1, 2, b"R\xe2\x82")), utf8("edge label", "incomplete utf-8 byte sequence from index 1")),
    (edge_buffer(edge_fields(1, 2, "R\u2028")), "edge label must not contain leading or trailing whitespace"),
    (edge_buffer(edge_fields(1, 2, "R\nS")), "edge label must not contain ASCII control characters or NUL"),
    (edge_buffer(edge_fields(1, 2, weight=math.inf)), "weight must be a finite f32 number"),
    (edge_buffer(edge_fields(1, 2, props="[]")), "Edge props must be a JSON object"),
    (edge_buffer(edge_fields(1, 2, props="{,}")), bad_json("edge props", "key must be a string at line 1 column 2")),
    (edge_buffer(edge_fields(1, 2, props=DEEP_BAD)), bad_json("edge props", "recursion limit exceeded at line 1 column 636")),
    (edge_buffer(edge_fields(1, 2)) + b"\x00", "Binary buffer has 1 trailing bytes after decoding 1 edges"),
    (edge_buffer(count=2**32 - 1), truncated(4, 8, 0)),
]


@pytest.mark.parametrize("buffer,message", EDGE_FAULTS)
def test_edge_buffer_faults(db, buffer, message):
    with pytest.raises(ValueError, match=exactly(message)):
        db.batch_upsert_edges_binary(buffer)


def test_first_fault_in_buffer_order_wins(db):
    # A bad label count comes before the bad props of the same record.
    buffer = node_buffer(node_fields(label_count=0, props="[1]"))
    with pytest.raises(ValueError, match="label_count"):
        db.batch_upsert_nodes_binary(buffer)
    # The length check of a label comes before its UTF-8 and text rules.
    buffer = node_buffer(count=1) + b"\x01" + struct.pack("<H", 0) + b"\xff"
    with pytest.raises(ValueError, match="label length"):
        db.batch_upsert_nodes_binary(buffer)


# Large batches are decoded in pieces on the worker pool; what they write and
# the error they report must be those of a decode in buffer order.
LARGE = 3000


def large_nodes(faults=()):
    faults = dict(faults)
    return node_buffer(*(faults.get(i, node_fields(key=f"k{i}", props={"i": i}))
                         for i in range(LARGE)))


def test_large_batches_decode_in_buffer_order(db):
    ids = db.batch_upsert_nodes_binary(large_nodes())
    assert ids == list(range(ids[0], ids[0] + LARGE))
    for i in (0, 1234, LARGE - 1):
        node = read_node(db, ids[i])
        assert node["key"] == f"k{i}" and node["props"] == {"i": i}
    edges = db.batch_upsert_edges_binary(edge_buffer(
        *(edge_fields(ids[i], ids[-1 - i], "R", props={"i": i}) for i in range(LARGE))))
    edge = read_edge(db, edges[2000])
    assert edge["from"] == {"id": ids[2000]} and edge["props"] == {"i": 2000}


@pytest.mark.parametrize("faults,message", [
    # The earliest faulty record wins, wherever the pieces are cut.
    ({2999: node_fields(props="[1]"), 1700: node_fields(["A "]), 2500: node_fields(weight=math.nan)},
     "node label must not contain leading or trailing whitespace"),
    ({300: node_fields(key=b"\xc0"), 2900: node_fields(props="[1]")},
     utf8("node key", "invalid utf-8 sequence of 1 bytes from index 0")),
    # A record whose lengths cannot be followed after an earlier bad one.
    ({1000: node_fields(props="[1]"), 2000: node_fields(label_count=0)},
     "Node props must be a JSON object"),
    ({2000: node_fields(label_count=0), 2500: node_fields(props="[1]")},
     "node binary label_count must be between 1 and 10"),
    # Labels that repeat the record before are still compared with each other.
    ({1500: node_fields(["A", "B"]), 1501: node_fields(["A", "A"])},
     "node binary labels contain duplicate label 'A'"),
    ({1500: node_fields(["B", "A"]), 1501: node_fields(["A", "B", "B"])},
     "node binary labels contain duplicate label 'B'"),
])
def test_large_batch_reports_the_first_fault(db, faults, message):
    with pytest.raises(ValueError, match=exactly(message)):
        db.batch_upsert_nodes_binary(large_nodes(faults))
    assert db.begin_write_txn().get_node_by_key("A", "k0") is None


def test_large_batch_trailing_bytes_and_truncation(db):
    buffer = large_nodes()
    with pytest.raises(ValueError, match=exactly(
            f"Binary buffer has 1 trailing bytes after decoding {LARGE} nodes")):
        db.batch_upsert_nodes_binary(buffer + b"\x00")
    props = len(json.dumps({"i": LARGE - 1}))
    with pytest.raises(ValueError, match=exactly(truncated(len(buffer) - props, props, props - 1))):
        db.batch_upsert_nodes_binary(buffer[:-1])


# Props texts of every road a large batch's pieces take: straight into the
# stored form (keys in order or not, headers past one byte, escapes), and
# through the map (a repeated key keeps its later value, numbers the direct
# encoder leaves).
PROPS_TEXTS = [
    b"", b"{}", b'{"age":1,"name":"user 1"}', b'{"name":"user 2","age":2}',
    b'{"b":{"z":[1,{"y":null,"x":true}],"a":-0},"a":[],"\\u00e9":"\\ud83d\\ude00\\n"}',
    ("{" + ",".join(f'"k{i:02d}":{i}' for i in reversed(range(20))) + "}").encode(),
    b'{"s":"' + b"x" * 300 + b'","f":-2.5e-3,"l":[' + b",".join(b"1" for _ in range(20)) + b"]}",
    b'{"k":1,"k":"later"}', b'{"m":{"k":[1],"k":{"x":null}}}', b'{"big":-1234567890123456789}',
]


def test_large_batch_props_read_back_as_their_json(db):
    count = 40 * len(PROPS_TEXTS)
    ids = db.batch_upsert_nodes_binary(node_buffer(
        *(node_fields(key=f"p{i}", props=PROPS_TEXTS[i % len(PROPS_TEXTS)]) for i in range(count))))
    edges = db.batch_upsert_edges_binary(edge_buffer(
        *(edge_fields(ids[i], ids[-1 - i], props=PROPS_TEXTS[i % len(PROPS_TEXTS)])
          for i in range(count))))
    for i, (node_id, edge_id) in enumerate(zip(ids, edges)):
        raw = PROPS_TEXTS[i % len(PROPS_TEXTS)]
        want = json.loads(raw) if raw else {}
        assert read_node(db, node_id)["props"] == want, raw
        assert read_edge(db, edge_id)["props"] == want, raw


def test_props_over_the_log_limit_refuse_the_batch_after_its_decoding(db):
    a, b = db.batch_upsert_nodes_binary(node_buffer(node_fields(key="a"), node_fields(key="b")))
    huge = b'{"s":"' + b"x" * (64 << 20) + b'"}'
    # The engine refuses the record; a later record that does not decode is
    # reported first, as decoding the whole batch comes before the engine.
    for small in (1, 600):
        nodes = [node_fields(key=f"n{i}") for i in range(small)] + [node_fields(key="h", props=huge)]
        edges = [edge_fields(a, b) for _ in range(small)] + [edge_fields(a, b, props=huge)]
        with pytest.raises(VelstrandError):
            db.batch_upsert_nodes_binary(node_buffer(*nodes))
        with pytest.raises(VelstrandError):
            db.batch_upsert_edges_binary(edge_buffer(*edges))
        with pytest.raises(ValueError, match="Node props must be a JSON object"):
            db.batch_upsert_nodes_binary(node_buffer(*nodes, node_fields(props="[1]")))
        with pytest.raises(ValueError, match="Edge props must be a JSON object"):
            db.batch_upsert_edges_binary(edge_buffer(*edges, edge_fields(a, b, props="[1]")))
    assert db.begin_write_txn().get_node_by_key("A", "n0") is None
    assert db.begin_write_txn().get_edge_by_triple({"id": a}, {"id": b}, "R") is None


def test_deepest_accepted_props_nesting(db):
    node = read_node(db, db.batch_upsert_nodes_binary(node_buffer(node_fields(props=DEEP_OK)))[0])
    depth, value = 0, node["props"]
    while isinstance(value, dict):
        depth, value = depth + 1, value["a"]
    assert depth == 127 and value == 1


def test_a_faulty_record_writes_nothing_of_the_batch(db):
    a, b = db.batch_upsert_nodes_binary(node_buffer(node_fields(key="a"), node_fields(key="b")))
    with pytest.raises(ValueError):
        db.batch_upsert_nodes_binary(node_buffer(node_fields(key="new"), node_fields(props="[1]")))
    assert db.begin_write_txn().get_node_by_key("A", "new") is None
    with pytest.raises(ValueError):
        db.batch_upsert_edges_binary(edge_buffer(edge_fields(a, b, "NEW"), edge_fields(a, b, " X")))
    assert db.begin_write_txn().get_edge_by_triple({"id": a}, {"id": b}, "NEW") is None


# A batch that fails part-way, after some of its pieces were encoded: in the
# reader of node dicts, in the decoding of a buffer, or in the engine.
FAILED_PART_WAY = {
    "node dicts": lambda db, ids: db.batch_upsert_nodes(
        [{"labels": ["A"], "key": f"f{i}"} if i != 600 else {"labels": ["A"]}
         for i in range(1001)]),
    "node buffer": lambda db, ids: db.batch_upsert_nodes_binary(node_buffer(
        *(node_fields(key=f"f{i}") if i != 600 else node_fields(["A "]) for i in range(1001)))),
    "edge buffer": lambda db, ids: db.batch_upsert_edges_binary(edge_buffer(
        *(edge_fields(ids[0], ids[1]) if i != 600 else edge_fields(ids[0], ids[1], " R")
          for i in range(1001)))),
    "node key conflict": lambda db, ids: db.batch_upsert_nodes_binary(node_buffer(
        *(node_fields(key=f"f{i}") if i != 600 else node_fields(["A", "B"], "a")
          for i in range(1001)))),
}


@pytest.mark.parametrize("fail", FAILED_PART_WAY.values(), ids=FAILED_PART_WAY.keys())
def test_a_batch_failed_part_way_leaves_nothing_for_the_next(tmp_path, fail):
    import velstrand

    first = velstrand.Velstrand.open(str(tmp_path / "first"))
    ids = first.batch_upsert_nodes_binary(
        node_buffer(node_fields(key="a"), node_fields(key="b"), node_fields(["B"], "a")))
    with pytest.raises((ValueError, VelstrandError)):
        fail(first, ids)
    first.close()
    # The thread's next batches, on another database, write what they hold.
    other = velstrand.Velstrand.open(str(tmp_path / "other"))
    for n in (1001, 3):
        nodes = other.batch_upsert_nodes_binary(
            node_buffer(*(node_fields(key=f"n{n}.{i}") for i in range(n))))
        edges = other.batch_upsert_edges_binary(
            edge_buffer(*(edge_fields(nodes[i], nodes[-1], props={"i": i}) for i in range(n))))
        assert len(nodes) == len(edges) == n
        txn = other.begin_write_txn()
        assert txn.get_node({"id": nodes[-1]})["key"] == f"n{n}.{n - 1}"
        assert txn.get_edge({"id": edges[-1]})["props"] == {"i": n - 1}
        dicts = other.batch_upsert_nodes([{"labels": ["B"], "key": f"d{n}.{i}"} for i in range(n)])
        assert other.begin_write_txn().get_node({"id": dicts[-1]})["key"] == f"d{n}.{n - 1}"
    # Nothing of the failed batch came along.
    assert other.begin_write_txn().get_node_by_key("A", "f0") is None
    other.close()


def test_engine_refusals_arrive_as_velstrand_error(db):
    db.batch_upsert_nodes_binary(node_buffer(node_fields(["A"], "x"), node_fields(["B"], "x")))
    with pytest.raises(VelstrandError, match="node key conflict for key 'x'"):
        db.batch_upsert_nodes_binary(node_buffer(node_fields(["A", "B"], "x")))


def test_decoding_errors_come_before_the_closed_database(db):
    db.close()
    with pytest.raises(ValueError, match="trailing bytes"):
        db.batch_upsert_nodes_binary(node_buffer() + b"\x00")
    with pytest.raises(ValueError, match="truncated"):
        db.batch_upsert_edges_binary(b"")
    with pytest.raises(TypeError, match="argument 'buffer'"):
        db.batch_upsert_edges_binary(bytearray(4))
    for call in (lambda: db.batch_upsert_nodes_binary(node_buffer()),
                 lambda: db.batch_upsert_edges_binary(edge_buffer())):
        with pytest.raises(VelstrandError, match="^Database is closed$"):
            call()


def test_docstrings_describe_the_formats(db):
    assert db.batch_upsert_nodes_binary.__doc__.startswith(
        "Batch upsert nodes from a packed binary buffer.")
    assert "VLNB" in db.batch_upsert_nodes_binary.__doc__
    assert db.batch_upsert_edges_binary.__doc__.startswith(
        "Batch upsert edges from a packed binary buffer.")
