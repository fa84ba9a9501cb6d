"""Readers of request dictionaries, transaction references and operations,
write inputs and binary buffer readers."""
import math
import re

import pytest

from velstrand import PropertyRangeBound

NODE_ONE = "node ref must be exactly one of {'id'}, {'labels', 'key'}, or {'local'}"
EDGE_ONE = "edge ref must be exactly one of {'id'}, {'from', 'to', 'label'}, or {'local'}"


@pytest.mark.parametrize("ref,out", [
    ({"id": 7}, {"id": 7}),
    ({"id": 7, "other": 1}, {"id": 7}),
    ({"id": True}, {"id": 1}),
    ({"labels": "A", "key": "k"}, {"labels": ["A"], "key": "k"}),
    ({"labels": ("A",), "key": "k"}, {"labels": ["A"], "key": "k"}),
    ({"local": "a1"}, {"local": "a1"}),
])
def test_node_refs(probe, ref, out):
    result = probe.node_ref(ref)
    assert result == out and list(result) == list(out)


@pytest.mark.parametrize("ref,exc,text", [
    ({"id": 1, "local": "a"}, ValueError, NODE_ONE),
    ({"id": 1, "key": None}, ValueError, NODE_ONE),
    ({"id": 1, "labels": "A"}, ValueError, NODE_ONE),
    ({"key": "k", "local": "a"}, ValueError, NODE_ONE),
    ({}, ValueError, NODE_ONE),
    ({"key": "k"}, ValueError, "node key ref requires labels"),
    ({"labels": ["A"]}, ValueError, "node key ref requires key"),
    ({"labels": ["A", "B"], "key": "k"}, ValueError, "node key ref labels must contain exactly one label"),
    ({"labels": 5}, TypeError, "node key ref labels must be str or a sequence of str"),
    ({"id": None}, TypeError, None),
    ({"id": -1}, OverflowError, None),
    ({"local": 3}, TypeError, "'int' object cannot be converted to 'str'"),
])
def test_node_ref_refusals(probe, ref, exc, text):
    with pytest.raises(exc) as e:
        probe.node_ref(ref)
    if text:
        assert str(e.value) == text


def test_edge_refs(probe):
    out = probe.edge_ref({"from": {"local": "a"}, "to": {"id": 7}, "label": "KNOWS"})
    assert out == {"from": {"local": "a"}, "to": {"id": 7}, "label": "KNOWS"}
    assert list(out) == ["from", "to", "label"]
    assert probe.edge_ref({"id": 3}) == {"id": 3}
    assert probe.edge_ref({"local": "e"}) == {"local": "e"}


@pytest.mark.parametrize("ref,exc,text", [
    ({"label": "KNOWS"}, ValueError, "edge ref requires from"),
    ({"to": {"id": 1}}, ValueError, "edge ref requires from"),
    ({"from": {"id": 1}, "label": "KNOWS"}, ValueError, "edge ref requires to"),
    ({"from": {"id": 1}, "to": {"id": 2}}, ValueError, "edge ref requires label"),
    ({"from": {"id": 1}, "to": {}}, ValueError, NODE_ONE),
    ({"from": 1, "to": {"id": 2}}, TypeError, "'int' object cannot be converted to 'dict'"),
    ({"from": {"id": 1}, "local": "x"}, ValueError, EDGE_ONE),
    ({"id": 1, "label": "L"}, ValueError, EDGE_ONE),
    ({"label": "L", "local": "x"}, ValueError, EDGE_ONE),
    ({}, ValueError, EDGE_ONE),
])
def test_edge_ref_refusals(probe, ref, exc, text):
    with pytest.raises(exc) as e:
        probe.edge_ref(ref)
    assert str(e.value) == text


def test_txn_operations(probe):
    ops = probe.txn_ops([
        {"op": "upsert_node", "labels": ["P"], "key": "k", "alias": "a", "props": None, "x": 1},
        {"op": "upsert_edge", "from": {"local": "a"}, "to": {"id": 2}, "label": "L",
         "valid_to": None},
        {"op": "delete_node", "target": {"id": 1}},
        {"op": "delete_edge", "target": {"local": "e"}},
        {"op": "invalidate_edge", "target": {"id": 4}, "valid_to": 10},
    ])
    assert [o["op"] for o in ops] == ["upsert_node", "upsert_edge", "delete_node",
                                      "delete_edge", "invalidate_edge"]
    assert ops[0]["alias"] == "a" and ops[0]["weight"] == 1.0 and ops[0]["props"] == {}
    assert ops[1]["from"] == {"local": "a"} and ops[1]["valid_to"] is None
    assert ops[4]["valid_to"] == 10
    assert probe.txn_ops([]) == []


@pytest.mark.parametrize("op,exc,text", [
    ({}, ValueError, "transaction operation missing 'op'"),
    ({"op": "merge"}, ValueError, "invalid transaction op 'merge'"),
    ({"op": "UPSERT_NODE"}, ValueError, "invalid transaction op 'UPSERT_NODE'"),
    ({"op": "add_node_label"}, ValueError, "invalid transaction op 'add_node_label'"),
    ({"op": "upsert_node", "labels": "Person", "key": "k"}, TypeError,
     "upsert_node labels must be a sequence of str, not str"),
    ({"op": "upsert_node", "labels": [1], "key": "k"}, TypeError,
     "upsert_node labels must be a sequence of str"),
    ({"op": "upsert_node", "key": "k"}, ValueError, "upsert_node requires labels"),
    ({"op": "upsert_node", "labels": None, "key": "k"}, ValueError, "upsert_node requires labels"),
    ({"op": "upsert_node", "labels": ["P"]}, ValueError, "upsert_node requires key"),
    ({"op": "upsert_node", "labels": ["P"], "key": "k", "alias": None}, TypeError,
     "'NoneType' object cannot be converted to 'str'"),
    ({"op": "upsert_node", "labels": ["P"], "key": "k", "weight": None}, TypeError, None),
    ({"op": "upsert_node", "labels": ["P"], "key": "k", "weight": math.nan}, ValueError,
     "weight must be a finite f32 number"),
    ({"op": "upsert_node", "labels": ["P"], "key": "k", "weight": 1e39}, ValueError,
     "weight must be a finite f32 number"),
    ({"op": "upsert_node", "labels": ["P"], "key": "k", "dense_vector": None}, TypeError, None),
    ({"op": "upsert_edge", "to": {"id": 1}, "label": "L"}, ValueError, "upsert_edge requires from"),
    ({"op": "upsert_edge", "from": {"id": 1}, "label": "L"}, ValueError, "upsert_edge requires to"),
    ({"op": "upsert_edge", "from": {"id": 1}, "to": {"id": 2}}, ValueError,
     "upsert_edge requires label"),
    ({"op": "delete_node"}, ValueError, "delete_node requires target"),
    ({"op": "delete_edge"}, ValueError, "delete_edge requires target"),
    ({"op": "invalidate_edge", "valid_to": 1}, ValueError, "invalidate_edge requires target"),
    ({"op": "invalidate_edge", "target": {"id": 1}}, ValueError, "invalidate_edge requires valid_to"),
    ({"op": "invalidate_edge", "target": {"id": 1}, "valid_to": None}, TypeError, None),
])
def test_txn_operation_refusals(probe, op, exc, text):
    with pytest.raises(exc) as e:
        probe.txn_ops([{"op": "delete_node", "target": {"id": 1}}, op])
    if text:
        assert str(e.value) == "operations[1]: " + text


def test_node_inputs(probe):
    assert probe.node_inputs([]) == []
    [n] = probe.node_inputs([{"labels": ("A", "B"), "key": "k", "props": None, "id": 9,
                              "weight": 2.5, "sparse_vector": [(3, 0.5)], "dense_vector": (1, 2)}])
    assert n["labels"] == ["A", "B"] and n["props"] == {} and n["weight"] == 2.5
    assert n["sparse_vector"] == [(3, 0.5)] and n["dense_vector"] == [1.0, 2.0]
    [n] = probe.node_inputs([{"labels": [], "key": "k", "weight": 0.1}])
    assert n["labels"] == [] and n["weight"] == 0.10000000149011612 and n["dense_vector"] is None


@pytest.mark.parametrize("node,exc,text", [
    ({"labels": "A", "key": "k"}, TypeError, "Node input labels must be a sequence of str, not str"),
    ({"key": "k"}, ValueError, "Node input requires labels"),
    ({"labels": ["A"]}, ValueError, "Node input missing 'key'"),
    ({"labels": ["A"], "key": "k", "weight": None}, TypeError, None),
    ({"labels": ["A"], "key": "k", "weight": 1e40}, ValueError, "weight must be a finite f32 number"),
    ({"labels": ["A"], "key": "k", "weight": math.nan}, ValueError, "weight must be a finite f32 number"),
    ({"labels": ["A"], "key": "k", "dense_vector": None}, TypeError, "'NoneType'"),
    ({"labels": ["A"], "key": "k", "dense_vector": "abc"}, TypeError, "'str'"),
    ({"labels": ["A"], "key": "k", "sparse_vector": [[3, 0.5]]}, TypeError, "'list'"),
    ({"labels": ["A"], "key": "k", "sparse_vector": [(3, 0.5, 1)]}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ({"labels": ["A"], "key": "k", "sparse_vector": [(-1, 0.5)]}, OverflowError, None),
    ({"labels": ["A"], "key": "k", "sparse_vector": [(2**32, 0.5)]}, OverflowError, None),
    ({"labels": ["A"], "key": "k", "props": [1]}, TypeError, "'list' object cannot be converted to 'dict'"),
    ({"labels": ["A"], "key": "k", "props": {"x": (1,)}}, TypeError, "Unsupported property value type: tuple"),
    ("node", TypeError, "'str' object cannot be converted to 'dict'"),
])
def test_node_input_refusals(probe, node, exc, text):
    with pytest.raises(exc) as e:
        probe.node_inputs([node])
    if text:
        assert text in str(e.value)


def test_edge_inputs(probe):
    [e] = probe.edge_inputs([{"from_id": True, "to_id": 2, "label": "L", "valid_to": None,
                              "valid_from": 5, "created_at": 1}])
    assert (e["from_id"], e["to_id"], e["valid_from"], e["valid_to"]) == (1, 2, 5, None)
    for edge, text in [({"to_id": 2, "label": "L"}, "Edge input missing 'from_id'"),
                       ({"from_id": 1, "label": "L"}, "Edge input missing 'to_id'"),
                       ({"from_id": 1, "to_id": 2}, "Edge input missing 'label'")]:
        with pytest.raises(ValueError, match=text):
            probe.edge_inputs([edge])
    with pytest.raises(OverflowError):
        probe.edge_inputs([{"from_id": -1, "to_id": 2, "label": "L"}])


@pytest.mark.parametrize("label,text", [
    ("", "node label must not be empty"),
    ("a" * 256, "node label must be at most 255 UTF-8 bytes"),
    (" a", "node label must not contain leading or trailing whitespace"),
    ("a ", "node label must not contain leading or trailing whitespace"),
    ("\t", "node label must not contain leading or trailing whitespace"),
    ("a\u00a0", "node label must not contain leading or trailing whitespace"),
    ("a\tb", "node label must not contain ASCII control characters or NUL"),
    ("a\0b", "node label must not contain ASCII control characters or NUL"),
    ("€" * 85, None),
    ("Person", None),
])
def test_batch_labels(probe, label, text):
    if text is None:
        probe.batch_label(label, "node label")
    else:
        with pytest.raises(ValueError) as e:
            probe.batch_label(label, "node label")
        assert str(e.value) == text


def test_binary_label_length(probe):
    probe.binary_label_length(1)
    probe.binary_label_length(255)
    for n in (0, 256):
        with pytest.raises(ValueError, match="label length must be between 1 and 255 bytes"):
            probe.binary_label_length(n)


@pytest.mark.parametrize("buf,reads,result", [
    (b"\x34\x12", ["u16"], [0x1234]),
    (b"\x00\x00\x80\x7f", ["f32"], [math.inf]),
    (b"\x01\xff\xff\xff\xff\xff\xff\xff\xff", ["u8", "i64"], [1, -1]),
    (b"ab", [("bytes", 2), ("bytes", 0)], [b"ab", b""]),
])
def test_binbuf_reads(probe, buf, reads, result):
    assert probe.binbuf_reads(buf, reads) == result


@pytest.mark.parametrize("buf,reads,text", [
    (b"\x00" * 5, [("bytes", 3), "u32"], "Binary buffer truncated at offset 3 (need 4 bytes, have 2)"),
    (b"", ["u8"], "Binary buffer truncated at offset 0 (need 1 bytes, have 0)"),
    (b"\x00" * 4, [("bytes", 2), ("bytes", 2**64 - 1)],
     "Binary buffer truncated at offset 2 (need 18446744073709551615 bytes, have 2)"),
])
def test_binbuf_truncation(probe, buf, reads, text):
    with pytest.raises(ValueError) as e:
        probe.binbuf_reads(buf, reads)
    assert str(e.value) == text


@pytest.mark.parametrize("kind,d,key,out", [
    ("str", {"cursor": None}, "cursor", None),
    ("str", {}, "cursor", None),
    ("str_list", {"k": ("a", "b")}, "k", ["a", "b"]),
    ("str_list", {"k": []}, "k", []),
    ("bool", {"k": True}, "k", True),
    ("u64", {"k": True}, "k", 1),
    ("i64", {"k": -5}, "k", -5),
    ("has", {"k": None}, "k", True),
    ("has", {}, "k", False),
    ("limit", {"limit": 0}, "", None),
    ("after", {"after": 0}, "", 0),
    ("u64_list", {"ids": None}, "ids", []),
    ("exclusive", {"from": None, "from_alias": "a"}, "", "a"),
    ("label_or_filter", {"labels": ["a"]}, "", ["a"]),
])
def test_dict_readers(probe, kind, d, key, out):
    assert probe.read(kind, d, key) == out


@pytest.mark.parametrize("kind,d,key,exc,text", [
    ("str", {"cursor": 5}, "cursor", TypeError, None),
    ("req_str", {}, "label", ValueError, "label is required"),
    ("req_str", {"label": None}, "label", ValueError, "label is required"),
    ("str_list", {"k": "abc"}, "k", TypeError, None),
    ("str_list", {"k": {"a"}}, "k", TypeError, None),
    ("bool", {"k": 1}, "k", TypeError, None),
    ("u64", {"k": -1}, "k", OverflowError, "field 'k': "),
    ("u64", {"k": 2.5}, "k", TypeError, None),
    ("limit", {"limit": True}, "", TypeError, "node query limit must be an integer, not bool"),
    ("limit", {"limit": -1}, "", OverflowError, "node query limit: "),
    ("u64_list", {"ids": [1, 2**64]}, "ids", OverflowError, "node query ids[1]: "),
    ("u64_list", {"ids": (1,)}, "ids", TypeError, "'tuple'"),
    ("u64_list", {"ids": [1, True]}, "ids", TypeError, "node query ids[1] must be an integer, not bool"),
    ("str_list_field", {"labels": "A"}, "", TypeError, "Node input labels must be a sequence of str, not str"),
    ("exclusive", {"from": "a", "from_alias": "b"}, "", ValueError, "piece accepts only one of from, from_alias"),
    ("exclusive", {}, "", ValueError, "piece requires from or from_alias"),
    ("label_or_filter", {"labels": None, "label_filter": ["a"]}, "", ValueError,
     "piece accepts only one of labels or label_filter"),
    ("unknown", {"a": 1, "x": 2, "y": 3}, "", ValueError, "filter does not accept field 'x'"),
])
def test_dict_reader_refusals(probe, kind, d, key, exc, text):
    with pytest.raises(exc) as e:
        probe.read(kind, d, key)
    if text:
        assert text in str(e.value)


@pytest.mark.parametrize("kind,value,out", [
    ("f32", 3, 3.0), ("f32", 0.1, 0.10000000149011612), ("f32", 3.4028234663852886e38, 3.4028234663852886e38),
    ("u8", 0, 0), ("u8", 255, 255), ("direction", "both", 2), ("schema_type", "map", 8),
    ("request", {"a": 1}, {"a": 1}),
])
def test_value_checks(probe, kind, value, out):
    assert probe.check(kind, value, "x") == out


@pytest.mark.parametrize("kind,value,exc,text", [
    ("f32", 3.4028235e38, ValueError, "x must be a finite f32 number"),
    ("f32", math.inf, ValueError, "x must be a finite f32 number"),
    ("f32", math.nan, ValueError, "x must be a finite f32 number"),
    ("f32", "x", ValueError, "x must be a number"),
    ("f32", False, TypeError, "x must be an integer, not bool"),
    ("u8", 256, OverflowError, "x: out of range integral type conversion attempted"),
    ("u8", -1, OverflowError, "x: out of range integral type conversion attempted"),
    ("u8", True, TypeError, "x must be an integer, not bool"),
    ("direction", "Outgoing", ValueError,
     "Invalid direction 'Outgoing'. Must be 'outgoing', 'incoming', or 'both'."),
    ("direction", "out", ValueError, None),
    ("schema_type", "text", ValueError,
     "schema value type must be one of bool, int, uint, float, number, string, bytes, array, map; got 'text'"),
    ("request", [1], TypeError, "node query request must be a dict or expose to_dict()"),
])
def test_value_check_refusals(probe, kind, value, exc, text):
    with pytest.raises(exc) as e:
        probe.check(kind, value, "x")
    if text:
        assert str(e.value) == text


def test_request_objects(probe):
    class Good:
        def to_dict(self):
            return {"k": 1}

    class ReturnsList:
        def to_dict(self):
            return [1]

    class Raises:
        @property
        def to_dict(self):
            raise KeyError("boom")

    assert probe.check("request", Good(), "x") == {"k": 1}
    with pytest.raises(TypeError):
        probe.check("request", ReturnsList(), "x")
    with pytest.raises(KeyError):
        probe.check("request", Raises(), "x")


def test_labels_and_label_filters(probe):
    assert probe.labels_arg("A") == ["A"]
    assert probe.labels_arg(("A", "B")) == ["A", "B"]
    assert probe.labels_arg([]) == []
    with pytest.raises(TypeError, match="test labels must be str or a sequence of str"):
        probe.labels_arg(5)
    with pytest.raises(TypeError, match="test labels must be str or a sequence of str"):
        probe.labels_arg({"A"})
    assert probe.label_filter({"labels": ["A"]}) == {"labels": ["A"], "mode": "all"}
    assert probe.label_filter({"labels": ["A"], "mode": "any"})["mode"] == "any"
    for value, exc, text in [
        ({"labels": "A"}, TypeError, "test label_filter labels must be a sequence of str, not str"),
        ({"labels": ["A"], "mode": "ANY"}, ValueError, "test label_filter mode must be 'any' or 'all', got 'ANY'"),
        ({"labels": ["A"], "x": 1}, ValueError, "test label_filter does not accept field 'x'"),
        (["A"], TypeError, "test label_filter must be a dict"),
    ]:
        with pytest.raises(exc) as e:
            probe.label_filter(value)
        assert str(e.value) == text


def test_txn_readbacks(probe):
    n = probe.readback_slot_node()
    assert list(n) == ["id", "local", "labels", "key", "props", "created_at", "updated_at",
                       "weight", "dense_vector", "sparse_vector"]
    assert n["id"] is None and n["local"] is None and n["created_at"] is None
    assert list(n["props"]) == ["a", "b"] and n["weight"] == 0.10000000149011612
    e = probe.readback_alias_edge()
    assert list(e) == ["id", "local", "from", "to", "label", "props", "created_at", "updated_at",
                       "weight", "valid_from", "valid_to"]
    assert e["local"] == "e1" and e["from"] == {"local": "a"} and e["to"] == {"id": 7}
    assert e["valid_to"] == 100 and e["valid_from"] is None


# An integer out of range names the argument or the field it was given in.
@pytest.mark.parametrize("call,name", [
    (lambda db, a: db.get_node(2**64), "argument 'id'"),
    (lambda db, a: db.upsert_edge(a, a, "R", valid_to=2**63), "argument 'valid_to'"),
    (lambda db, a: db.neighbors(a, limit=-1), "argument 'limit'"),
    (lambda db, a: db.traverse(a, 2**32), "argument 'max_depth'"),
    (lambda db, a: db.get_nodes([a, 2**64]), "argument 'ids'"),
    (lambda db, a: db.vector_search("dense", 1, dense_query=[1.0], scope_start_node_id=a,
                                    scope_max_depth=2**32), "argument 'scope_max_depth'"),
    (lambda db, a: db.find_nodes_by_time_range("A", 0, 2**62)[2**63], "argument 'index'"),
    (lambda db, a: PropertyRangeBound(-1, domain="uint"), "argument 'value'"),
    (lambda db, a: db.batch_upsert_edges([{"from_id": 2**64, "to_id": a, "label": "R"}]),
     "edges[0]: field 'from_id'"),
    (lambda db, a: db.batch_upsert_edges([{"from_id": a, "to_id": a, "label": "R",
                                           "valid_from": -2**63 - 1}]), "edges[0]: field 'valid_from'"),
    (lambda db, a: db.batch_upsert_nodes([{"labels": ["A"], "key": "k",
                                           "sparse_vector": [(2**32, 1.0)]}]), "nodes[0]: field 'sparse_vector'"),
    (lambda db, a: db.batch_upsert_nodes([{"labels": ["A"], "key": "k", "weight": 2**1024}]),
     "nodes[0]: field 'weight'"),
    (lambda db, a: db.graph_patch({"invalidate_edges": [{"edge_id": -1, "valid_to": 1}]}),
     "invalidate_edges[0]: field 'edge_id'"),
    (lambda db, a: db.graph_patch({"delete_node_ids": [2**64]}), "delete_node_ids[0]"),
    (lambda db, a: db.begin_write_txn().get_node({"id": 2**64}), "field 'id'"),
    (lambda db, a: db.query_node_ids({"label_filter": {"labels": ["A"]}, "limit": 2**64}),
     "node query limit"),
])
def test_integers_out_of_range_name_where_they_were_given(db, call, name):
    a = db.upsert_node(["A"], "a")
    with pytest.raises(OverflowError, match="^" + re.escape(name) + ": ") as e:
        call(db, a)
    # The conversion's own error stays as the cause.
    assert isinstance(e.value.__cause__, OverflowError)
