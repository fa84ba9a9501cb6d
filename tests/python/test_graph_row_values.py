"""Graph values as Python objects, the graph-row explain dict, and the
graph-row methods' argument handling and result shapes."""
import pytest

import velstrand

NODE = ("node", {"id": 7, "labels": ["A", "B"], "key": "k", "props": {"z": 1, "a": ("node_id", 5)},
                 "weight": 0.1, "created_at": -1, "updated_at": 2, "dense_vector": [0.5, 0.1],
                 "sparse_vector": [(3, 0.25)]})
EDGE = ("edge", {"id": 9, "from": 1, "to": 2, "label": "K", "props": {}, "weight": 1.0, "created_at": 3,
                 "updated_at": 4, "valid_from": 5, "valid_to": 2 ** 63 - 1})


@pytest.mark.parametrize("spec,out", [
    (None, None), (True, True), (("int", 5), 5), (("node_id", 5), 5), (("edge_id", 6), 6),
    (("uint", 2 ** 64 - 1), 2 ** 64 - 1), (("int", -2 ** 63), -2 ** 63), (1.5, 1.5), ("s", "s"), (b"\x00", b"\x00"),
    ([("node", {"id": 1}), None], [{"id": 1}, None]),
    ({"z": 1, "a": [2]}, {"a": [2], "z": 1}),
    (("node", {"id": 7}), {"id": 7}),
    (("node", {"id": 7, "labels": ["A"], "key": "k"}), {"id": 7, "labels": ["A"], "key": "k"}),
    (("node", {"weight": 0.1}), {"weight": 0.10000000149011612}),
    (("edge", {"to": 3, "from": 2}), {"from_id": 2, "to_id": 3}),
    (("path", {"node_ids": [4], "edge_ids": []}), {"node_ids": [4], "edge_ids": []}),
    (("path", {"node_ids": [1, 2], "edge_ids": [9], "nodes": [{"id": 1}, {"key": "b"}], "edges": [{"id": 9}]}),
     {"node_ids": [1, 2], "edge_ids": [9], "nodes": [{"id": 1}, {"key": "b"}], "edges": [{"id": 9}]}),
])
def test_graph_values(probe, spec, out):
    got = probe.graph_value_py(spec)
    assert got == out and type(got) is type(out)


def test_element_dicts_keep_their_key_order(probe):
    n = probe.graph_value_py(NODE)
    assert list(n) == ["id", "labels", "key", "props", "weight", "created_at", "updated_at", "dense_vector",
                       "sparse_vector"]
    assert list(n["props"]) == ["a", "z"] and n["props"]["a"] == 5
    assert n["dense_vector"] == [0.5, 0.10000000149011612] and n["sparse_vector"] == [(3, 0.25)]
    e = probe.graph_value_py(EDGE)
    assert list(e) == ["id", "from_id", "to_id", "label", "props", "weight", "created_at", "updated_at",
                       "valid_from", "valid_to"]
    assert e["valid_to"] == 2 ** 63 - 1 and e["props"] == {}
    assert list(probe.graph_value_py({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})) == ["a", "m", "z"]
    assert list(probe.graph_value_py({"m": {"y": 1, "b": 2}})["m"]) == ["b", "y"]


def test_deep_values_convert_without_recursion(probe):
    v = probe.deep_graph_value_py(200000)
    depth = 0
    while isinstance(v, list):
        assert len(v) == 1
        v = v[0]
        depth += 1
    assert depth == 200000 and v == 7


def test_explain_dict_shape(probe):
    e = probe.graph_row_explain_sample()
    assert list(e) == ["columns", "effective_at_epoch", "fingerprint", "plan", "row_ops", "order", "cursor",
                       "projection", "caps", "summaries", "warnings", "notes"]
    assert e["effective_at_epoch"] is None
    assert e["plan"] == [{"kind": "Expand", "detail": "a->b",
                          "children": [{"kind": "NodeScan", "detail": "label=Person", "children": []}]}]
    assert e["row_ops"] == [{"kind": "Where", "detail": "a.x > 1"}]
    assert list(e["order"]) == ["explicit", "items", "stable_logical_row_key"]
    assert list(e["cursor"]) == ["supplied", "codec_implemented", "message"]
    assert e["projection"] == {"columns": ["a", "b"], "output_mode": "projected", "include_vectors": False,
                               "compact_rows": True}
    assert list(e["projection"]) == ["columns", "output_mode", "include_vectors", "compact_rows"]
    assert list(e["summaries"]) == ["validation_only", "rows_planned", "warnings"]
    assert e["caps"] == {"allow_full_scan": False, "max_intermediate_bindings": 65536, "max_frontier": 65536,
                         "max_path_hops": 16, "max_paths_per_start": 4096, "max_page_limit": 10000,
                         "max_order_materialization": 65536, "max_cursor_bytes": 16384, "max_query_bytes": 1048576}
    assert list(e["caps"]) == list(e["caps"].keys()) and e["notes"] == ["n1", "n2"]


def test_pattern_methods_point_to_graph_rows(db):
    for arg in ({}, None, 5):
        with pytest.raises(velstrand.VelstrandError, match=r"^query_pattern is unsupported; use query_graph_rows$"):
            db.query_pattern(arg)
        with pytest.raises(velstrand.VelstrandError,
                           match=r"^explain_pattern_query is unsupported; use explain_graph_rows$"):
            db.explain_pattern_query(arg)
    with pytest.raises(TypeError):
        db.query_pattern()
    db.close()
    with pytest.raises(velstrand.VelstrandError, match="unsupported"):
        db.query_pattern({})


def test_explain_graph_rows(db):
    a = db.upsert_node(["Person"], "a")
    e = db.explain_graph_rows({"nodes": [{"alias": "n", "ids": [a]}],
                               "options": {"max_frontier": 9}, "output": {"mode": "projected"},
                               "return": [{"expr": {"binding": "n"}, "projection": {"selected": {"node": {"id": True}}}}]})
    assert list(e) == ["columns", "effective_at_epoch", "fingerprint", "plan", "row_ops", "order", "cursor",
                       "projection", "caps", "summaries", "warnings", "notes"]
    assert e["columns"] == ["n"] and isinstance(e["effective_at_epoch"], int)
    assert len(e["fingerprint"]) == 32
    assert e["order"]["explicit"] is False and e["cursor"]["supplied"] is False
    assert e["projection"]["output_mode"] == "projected"
    assert e["caps"]["max_frontier"] == 9 and e["caps"]["allow_full_scan"] is False
    for tree in e["plan"]:
        stack = [tree]
        while stack:
            t = stack.pop()
            assert list(t) == ["kind", "detail", "children"]
            stack.extend(t["children"])


def test_repeated_column_names_need_aliases_or_compact_rows(db):
    request = {"nodes": [{"alias": "n", "ids": [1]}],
               "return": [{"expr": {"binding": "n"}}, {"expr": {"binding": "n"}}]}
    with pytest.raises(ValueError, match=r"^graph row return column 'n' appears more than once; "):
        db.query_graph_rows(request)
    with pytest.raises(ValueError, match="'x' appears more than once"):
        db.query_graph_rows({**request, "return": [{"expr": 1, "as": "x"}, {"expr": 2, "alias": "x"}]})
    # Compact rows keep both cells; an alias tells them apart.
    for ok in ({**request, "output": {"compact_rows": True}},
               {**request, "return": [{"expr": {"binding": "n"}}, {"expr": {"binding": "n"}, "as": "m"}]}):
        try:
            db.query_graph_rows(ok)
        except velstrand.VelstrandError:
            pass
