"""Graph-row and pipeline request readers: the parsed request (by its debug
text), the refusals of malformed requests (raised before a closed database
is noticed), nesting past the cap, and requests whose own __index__ or
to_dict() changes them while they are read."""
import math
import os
import subprocess
import sys
import textwrap

import pytest

import velstrand

INT_RANGE = "out of range integral type conversion attempted"


@pytest.fixture
def closed_db(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    db.close()
    return db


def node(alias="a", **kw):
    return {"alias": alias, **kw}


def edge(**kw):
    return {"kind": "edge", "from": "a", "to": "b", **kw}


def where(expr):
    return {"where": expr}


class Key(str):
    pass


# (request, exception type, message or None when only the type is fixed)
MALFORMED = [
    (5, TypeError, "graph row request must be a dict or expose to_dict()"),
    ({"limit": 0}, ValueError, "graph row limit must be > 0"),
    ({"options": {"max_page_limit": 0}}, ValueError, "graph row limit must be > 0"),
    ({"limit": 0, "nodes": [{"label": None}]}, ValueError,
     "node pattern label is no longer supported; use label_filter"),
    ({"options": {"max_path_hops": 300}}, OverflowError, None),
    ({"options": {"max_frontier": True}}, TypeError, "max_frontier must be an integer, not bool"),
    ({"options": []}, TypeError, "'list' object cannot be converted to 'dict'"),
    ({"skip": True}, TypeError, "graph row skip must be an integer, not bool"),
    ({"limit": -1}, OverflowError, None),
    ({"at_epoch": False}, TypeError, "graph row at_epoch must be an integer, not bool"),
    ({"nodes": ({"alias": "a"},)}, TypeError, "'tuple' object cannot be converted to 'list'"),
    ({"nodes": [5]}, TypeError, "'int' object cannot be converted to 'dict'"),
    ({"nodes": [{}]}, ValueError, "alias is required"),
    ({"nodes": [{"alias": 1}]}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"nodes": [node(ids=[1, True])]}, TypeError, "graph row nodes[0] ids[1] must be an integer, not bool"),
    ({"nodes": [node(label_filter={"labels": ["P"], "mode": "any"}, keys=["k"])]}, ValueError,
     "graph row nodes[0] keys[0] string form requires label_filter with exactly one all-mode label"),
    ({"nodes": [node(keys=["k"])]}, ValueError,
     "graph row nodes[0] keys[0] string form requires label_filter with exactly one all-mode label"),
    ({"nodes": [node(label_filter={"labels": ["P", "Q"]}, keys=["k"])]}, ValueError,
     "graph row nodes[0] keys[0] string form requires exactly one label"),
    ({"nodes": [node(keys=[{"label": "P"}])]}, ValueError, "key is required"),
    ({"nodes": [node(where={})]}, ValueError, "graph row nodes[0] where is no longer supported; use filter"),
    ({"nodes": [node(predicates=[])]}, ValueError,
     "graph row nodes[0] predicates are no longer supported; use filter"),
    ({"nodes": [node(filter={})]}, ValueError, "graph row nodes[0] filter must not be an empty object"),
    ({"nodes": [node(), node("b", label_filter=["P"])]}, TypeError, "graph row nodes[1] label_filter must be a dict"),
    ({"pieces": [{}]}, ValueError, "kind is required"),
    ({"pieces": [{"kind": "Edge"}]}, ValueError,
     "graph row pieces[0] kind must be 'edge', 'optional', or 'variable_length', got 'Edge'"),
    ({"pieces": [edge(where={})]}, ValueError, "graph row pieces[0] where is no longer supported; use filter"),
    ({"pieces": [edge(direction="up")]}, ValueError,
     "Invalid direction 'up'. Must be 'outgoing', 'incoming', or 'both'."),
    ({"pieces": [edge(direction=1)]}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"pieces": [edge(from_alias="a")]}, ValueError, "graph row pieces[0] accepts only one of from, from_alias"),
    ({"pieces": [{"kind": "edge", "to": "b"}]}, ValueError, "graph row pieces[0] requires from or from_alias"),
    ({"pieces": [edge(labels=["K"], label_filter=None)]}, ValueError,
     "graph row pieces[0] accepts only one of labels or label_filter"),
    ({"pieces": [edge(labels=[1])]}, TypeError, "graph row pieces[0] labels[0] must be str"),
    ({"pieces": [edge(filter={"weight": 1})]}, TypeError, None),
    ({"pieces": [{"kind": "variable_length", "from": "a", "to": "b", "min_hops": 1}]}, ValueError,
     "graph row pieces[0] requires max_hops"),
    ({"pieces": [{"kind": "variable_length", "from": "a", "to": "b", "max_hops": 1}]}, ValueError,
     "graph row pieces[0] requires min_hops"),
    ({"pieces": [{"kind": "variable_length", "from": "a", "to": "b", "min_hops": -1, "max_hops": 2}]},
     OverflowError, None),
    ({"pieces": [{"kind": "variable_length", "from": "a", "to": "b", "min_hops": True, "max_hops": 2}]},
     TypeError, "graph row pieces[0] min_hops must be an integer, not bool"),
    ({"pieces": [{"kind": "optional", "pieces": None}]}, ValueError, "graph row pieces[0] requires pieces"),
    ({"pieces": [{"kind": "optional", "pieces": [{"kind": "optional", "pieces": [{"kind": "x"}]}]}]}, ValueError,
     "graph row pieces[0] pieces[0] pieces[0] kind must be 'edge', 'optional', or 'variable_length', got 'x'"),
    ({"pieces": [{"kind": "optional", "pieces": [], "where": [1]}]}, TypeError,
     "graph row pieces[0] where must be a graph expression"),
    # expressions
    (where(float("nan")), ValueError, "graph row where must be finite"),
    (where(10 ** 400), TypeError, "graph row where must be a graph expression"),
    (where([1, 2]), TypeError, "graph row where must be a graph expression"),
    (where(bytearray(b"x")), TypeError, "graph row where must be a graph expression"),
    (where({}), ValueError, "graph row where expression object must not be empty"),
    (where({"not": 1}), ValueError, "graph row where expression object must contain exactly one known discriminant"),
    (where({"param": "p", "binding": "a"}), ValueError,
     "graph row where expression object must contain exactly one known discriminant"),
    # keys that are not plain str are looked up, not read as texts
    (where({Key("param"): "p", "binding": "a"}), ValueError,
     "graph row where expression object must contain exactly one known discriminant"),
    (where({"\udc80": 1, "binding": "a"}), UnicodeEncodeError, None),
    (where({1: 1, "binding": "a"}), TypeError, "'int' object cannot be converted to 'str'"),
    (where({"param": None}), TypeError, "'NoneType' object cannot be converted to 'str'"),
    (where({"param": "p", "x": 1}), ValueError, "graph row where does not accept field 'x'"),
    (where({"op": "AND", "left": 1, "right": 2}), ValueError, "graph row where binary op is unsupported: 'AND'"),
    (where({"op": "lt", "left": 1, "right": 2}), ValueError, "graph row where binary op is unsupported: 'lt'"),
    (where({"op": "??", "right": 2}), ValueError, "graph row where binary op requires left"),
    (where({"op": "=", "left": 2}), ValueError, "graph row where binary op requires right"),
    (where({"op": "not"}), ValueError, "graph row where not requires expr"),
    (where({"op": "neg"}), ValueError, "graph row where neg requires expr"),
    (where({"op": "not", "expr": 1, "left": 2}), ValueError, "graph row where does not accept field 'left'"),
    (where({"op": "=", "left": {"op": "??", "left": 1, "right": 1}, "right": 1}), ValueError,
     "graph row where left binary op is unsupported: '??'"),
    (where({"fn": "upper"}), ValueError, "graph row where function requires args"),
    (where({"fn": "nope", "args": [float("inf")]}), ValueError, "graph row where args[0] must be finite"),
    (where({"fn": "nope", "args": []}), ValueError, "graph row where function is unsupported: 'nope'"),
    (where({"fn": "node_ids", "args": []}), ValueError,
     "graph row where node_ids() requires exactly one binding argument"),
    (where({"fn": "edge_ids", "args": [1]}), ValueError,
     "graph row where edge_ids() currently requires a binding argument"),
    (where({"fn": "id", "args": {}}), TypeError, "'dict' object cannot be converted to 'list'"),
    (where({"aggregate": {"function": "median"}}), ValueError,
     "graph row where aggregate function is unsupported: 'median'"),
    (where({"aggregate": {}}), ValueError, "function is required"),
    (where({"aggregate": {"function": "sum", "arg": {}}}), ValueError,
     "graph row where aggregate arg expression object must not be empty"),
    (where({"node_field": {"alias": "a", "field": "label"}}), ValueError,
     "graph row where node_field field is unsupported: 'label'"),
    (where({"edge_field": {"alias": "r", "field": "kind"}}), ValueError,
     "graph row where edge_field field is unsupported: 'kind'"),
    (where({"path_field": {"alias": "p", "field": "nodes"}}), ValueError,
     "graph row where path_field field is unsupported: 'nodes'"),
    (where({"property": {"key": "k"}}), ValueError, "alias is required"),
    (where({"property": {"alias": "a", "key": "k", "x": 1}}), ValueError, "graph row where does not accept field 'x'"),
    (where({"case": {}}), ValueError, "graph row where case requires branches"),
    (where({"case": {"branches": [{"then": 1}]}}), ValueError, "graph row where case branches[0] requires when"),
    (where({"case": {"branches": [{"when": 1}]}}), ValueError, "graph row where case branches[0] requires then"),
    (where({"case": {"branches": [], "else": float("nan")}}), ValueError, "graph row where case else must be finite"),
    (where({"bytes": [0, 256]}), OverflowError, INT_RANGE),
    (where({"bytes": [True]}), TypeError, "graph row where bytes[0] must be an integer, not bool"),
    (where({"bytes": None}), TypeError, "'NoneType' object cannot be converted to 'list'"),
    (where({"bytes": [1.5]}), TypeError, None),
    (where({"map": {"b": 1, "a": {"list": [{}]}}}), ValueError,
     "graph row where map.a list[0] expression object must not be empty"),
    (where({"map": {1: 2}}), TypeError, "'int' object cannot be converted to 'str'"),
    (where({"is_null": {"exists": {}}}), ValueError, "graph row where is_null exists requires query"),
    (where({"exists": {"query": {"stages": 1}}}), TypeError, "'int' object cannot be converted to 'list'"),
    # return, order, output, projections
    ({"return": {}}, TypeError, "'dict' object cannot be converted to 'list'"),
    ({"return": [{"expr": None}]}, ValueError, "graph row return[0] requires expr"),
    ({"return": [{"expr": 1, "as": "x", "alias": "y"}]}, ValueError,
     "graph row return[0] accepts only one of 'as' or 'alias'"),
    ({"return": [{"expr": 1, "as": 5}]}, TypeError, "graph row return[0] as alias must be a string"),
    ({"return": [{"expr": 1, "alias": 5}]}, TypeError, "graph row return[0] alias must be a string"),
    ({"return": [{"expr": 1, "projection": "Full"}]}, ValueError,
     "graph row return[0] projection has unsupported value 'Full'"),
    ({"return": [{"expr": 1, "projection": {"element": "full", "selected": {}}}]}, ValueError,
     "graph row return[0] projection object must contain exactly one of 'element' or 'selected'"),
    ({"return": [{"expr": 1, "projection": {"element": None, "selected": {}}}]}, ValueError,
     "graph row return[0] projection object must contain exactly one of 'element' or 'selected'"),
    ({"return": [{"expr": 1, "projection": {"element": None}}]}, TypeError,
     "'NoneType' object cannot be converted to 'str'"),
    ({"return": [{"expr": 1, "projection": {"element": "element_id"}}]}, ValueError,
     "graph row return[0] element projection has unsupported value 'element_id'"),
    ({"return": [{"expr": 1, "projection": ["id"]}]}, TypeError, "'list' object cannot be converted to 'dict'"),
    ({"return": [{"expr": 1, "projection": {"selected": {}}}]}, ValueError,
     "graph row return[0] selected projection must contain exactly one of 'node', 'edge', or 'path'"),
    ({"return": [{"expr": 1, "projection": {"selected": {"node": None}}}]}, ValueError,
     "graph row return[0] selected projection requires node, edge, or path"),
    ({"return": [{"expr": 1, "projection": {"selected": {"node": {"label": True}}}}]}, ValueError,
     "selected node projection does not accept field 'label'"),
    ({"return": [{"expr": 1, "projection": {"selected": {"edge": {"from_id": True, "from": True}}}}]}, ValueError,
     "selected edge projection accepts only one of 'from_id' or 'from'"),
    ({"return": [{"expr": 1, "projection": {"selected": {"path": {"nodes": 1}}}}]}, TypeError,
     "'int' object cannot be converted to 'dict'"),
    ({"return": [{"expr": 1, "projection": {"selected": {"node": {"props": "name"}}}}]}, ValueError,
     "props selection must be 'all', 'none', bool, or a list of keys, got 'name'"),
    ({"return": [{"expr": 1, "projection": {"selected": {"node": {"props": 3}}}}]}, TypeError,
     "'int' object cannot be converted to 'Sequence'"),
    ({"return": [{"expr": 1, "projection": {"selected": {"node": {"vectors": "Dense"}}}}]}, ValueError,
     "vectors selection must be 'none', 'dense', 'sparse', or 'both', got 'Dense'"),
    ({"order_by": [{"expr": 1, "direction": "DESC"}]}, ValueError,
     "graph row order_by[0] direction must be 'asc' or 'desc', got 'DESC'"),
    ({"order_by": [{"expr": {}, "direction": "up"}]}, ValueError,
     "graph row order_by[0] direction must be 'asc' or 'desc', got 'up'"),
    ({"order_by": [{"direction": "asc"}]}, ValueError, "graph row order_by[0] requires expr"),
    ({"output": {"mode": "json"}}, ValueError,
     "graph row output mode must be 'ids', 'elements', or 'projected', got 'json'"),
    ({"output": {"compact_rows": 1}}, TypeError, None),
    # parameters
    ({"params": []}, TypeError, "'list' object cannot be converted to 'dict'"),
    ({"params": {1: 2}}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"params": {"p": float("nan")}}, ValueError, "graph row param 'p' must be finite"),
    ({"params": {"p": {"x": [1, float("inf")]}}}, ValueError, "graph row param 'x' must be finite"),
    ({"params": {"p": {1, 2}}}, TypeError, "Unsupported graph row param value type: set"),
    ({"params": {"p": {"list": [1], "other": 2}}}, ValueError, "p does not accept field 'other'"),
    ({"params": {"p": {"map": [1]}}}, TypeError, "'list' object cannot be converted to 'dict'"),
    ({"params": {"p": {"bytes": [300]}}}, OverflowError, INT_RANGE),
]


@pytest.mark.parametrize("request_,exc,text", MALFORMED)
def test_malformed_requests_fail_before_the_database_is_asked(closed_db, request_, exc, text):
    for method in (closed_db.query_graph_rows, closed_db.explain_graph_rows):
        with pytest.raises(exc) as e:
            method(request_)
        assert type(e.value) is exc
        if text is not None:
            assert str(e.value) == text


def test_a_well_formed_request_on_a_closed_database(closed_db):
    for method in (closed_db.query_graph_rows, closed_db.explain_graph_rows):
        with pytest.raises(velstrand.VelstrandError, match="^Database is closed$"):
            method({"nodes": [node(ids=[1])]})


class Request:
    def __init__(self, d):
        self.d = d

    def to_dict(self):
        return self.d


def test_request_coercion(probe):
    assert probe.graph_row_request_text(Request({"limit": 3})) == probe.graph_row_request_text({"limit": 3})

    class NotADict:
        def to_dict(self):
            return [1]

    with pytest.raises(TypeError, match="'list' object cannot be converted to 'dict'"):
        probe.graph_row_request_text(NotADict())

    class Failing:
        def to_dict(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        probe.graph_row_request_text(Failing())


def test_defaults_and_limits(probe):
    text = probe.graph_row_request_text({"unknown": 1, "options": {"other": 2}, "output": {"x": 3}})
    assert "page: GraphPageRequest { skip: 0, limit: 1000, cursor: None }" in text
    assert "return_items: Star" in text and "mode: Ids, compact_rows: false" in text
    assert "limit: 50," in probe.graph_row_request_text({"options": {"max_page_limit": 50}})
    assert "limit: 1000," in probe.graph_row_request_text({"options": {"max_page_limit": 5000}})
    text = probe.graph_row_request_text({
        "options": {"allow_full_scan": True, "max_path_hops": 255, "max_frontier": 7, "include_plan": True},
        "skip": 2, "limit": 9, "cursor": "vlr32c1_x", "at_epoch": -5})
    assert "allow_full_scan: true, max_intermediate_bindings: 65536, max_frontier: 7, max_path_hops: 255" in text
    assert "include_plan: true" in text
    assert 'skip: 2, limit: 9, cursor: Some("vlr32c1_x")' in text and "at_epoch: Some(-5)" in text


def test_patterns(probe):
    text = probe.graph_row_request_text({"nodes": [
        node(label_filter={"labels": ["Person"]}, keys=["alice", {"label": "Q", "key": "k", "x": 1}], ids=[3]),
        node("b", filter={"property": "age", "gt": 1}, whatever=1),
    ]})
    assert ('keys: [NodeKeyQuery { label: "Person", key: "alice" }, NodeKeyQuery { label: "Q", key: "k" }]'
            in text)
    assert "ids: [3]" in text and 'alias: "b"' in text
    text = probe.graph_row_request_text({"pieces": [
        edge(alias="r", direction="both", labels=["K"], from_alias=None),
        {"kind": "variable_length", "from_alias": "b", "to": "c", "min_hops": 0, "max_hops": 255,
         "path_alias": "p", "direction": "incoming"},
        {"kind": "optional", "pieces": [{"kind": "optional", "pieces": []}], "where": {"binding": "c"}},
    ]})
    assert ('Edge(GraphEdgePattern { alias: Some("r"), from_alias: "a", to_alias: "b", direction: Both, '
            'label_filter: ["K"]') in text
    assert "min_hops: 0, max_hops: 255" in text and 'path_alias: Some("p")' in text
    assert ('Optional(GraphOptionalGroup { pieces: [Optional(GraphOptionalGroup { pieces: [], where_: None })], '
            'where_: Some(Binding("c")) })') in text


@pytest.mark.parametrize("value,text", [
    (None, "Null"), (True, "Bool(true)"), (0, "UInt(0)"), (7, "UInt(7)"), (2 ** 64 - 1, "UInt(18446744073709551615)"),
    (-1, "Int(-1)"), (2 ** 64, "Float(1.8446744073709552e19)"), (0.25, "Float(0.25)"),
    (b"\x00\xff", "Bytes([0, 255])"), ("s", 'String("s")'),
    ({"bytes": [0, 255]}, "Bytes([0, 255])"),
    ({"list": [1, 2]}, "List([UInt(1), UInt(2)])"),
    ({"map": {"b": 1, "a": 2}}, 'Map({"a": UInt(2), "b": UInt(1)})'),
    ({"op": "-", "expr": 3}, "Unary { op: Neg, expr: UInt(3) }"),
    ({"op": "-", "left": 1, "right": 2}, "Binary { left: UInt(1), op: Sub, right: UInt(2) }"),
    ({"op": "<>", "left": 1, "right": None}, "Binary { left: UInt(1), op: Neq, right: Null }"),
    ({"op": "not", "expr": None}, "Unary { op: Not, expr: Null }"),
    ({"fn": "upper", "args": []}, "Function { name: Upper, args: [] }"),
    ({"fn": "edge_ids", "args": [{"binding": "p"}]}, 'PathField { alias: "p", field: EdgeIds }'),
    ({"fn": "node_ids", "args": [{"binding": "p"}]}, 'PathField { alias: "p", field: NodeIds }'),
    ({"edge_field": {"alias": "r", "field": "type"}}, 'EdgeField { alias: "r", field: Label }'),
    ({"edge_field": {"alias": "r", "field": "from_id"}}, 'EdgeField { alias: "r", field: From }'),
    ({"aggregate": {"function": "count", "x": 1}}, "AggregateCall { function: Count, distinct: false, arg: None }"),
    ({"case": {"branches": [], "x": 1}}, "Case { operand: None, branches: [], else_expr: None }"),
    ({"is_not_null": None}, "IsNotNull(Null)"),
    ({Key("binding"): "a"}, 'Binding("a")'),
])
def test_expressions(probe, value, text):
    assert probe.graph_expr_text(value, "e") == text


def test_exists_reads_a_call_stage(probe):
    text = probe.graph_expr_text(
        {"exists": {"query": {"stages": [{"kind": "return"}]}, "import_aliases": ("a",)}}, "e")
    assert text.startswith("ExistsSubquery(GraphSubqueryStage { query: GraphPipelineQuery { stages: "
                           "[Project(GraphProjectStage { kind: Return, items: Star")
    assert 'import_aliases: ["a"]' in text


def test_params(probe):
    assert probe.graph_params_text({"params": None}) == []
    assert probe.graph_params_text({"params": {
        "b": {"bytes": [1], "other": 2}, "a": {"list": None}, "c": (1, -2), "d": {"param": "x"},
        "e": {"map": {"k": [True]}}}}) == [
        'a=Map({"list": Null})', "b=Bytes([1])", "c=List([UInt(1), Int(-2)])", 'd=Map({"param": String("x")})',
        'e=Map({"k": List([Bool(true)])})']


class Index:
    """An int-like value whose conversion runs code first."""

    def __init__(self, value, action):
        self.value = value
        self.action = action

    def __index__(self):
        self.action()
        return self.value


def test_containers_changed_while_read(probe):
    # Each __index__ empties the list holding it and drops the request's
    # own references: the reader keeps what it walks alive.
    ids = []
    ids.extend([Index(i, ids.clear) for i in range(3)])
    assert "ids: [0, 1, 2]" in probe.graph_row_request_text({"nodes": [node(ids=ids)]})

    items = []
    items.extend([Index(i, items.clear) for i in range(3)])
    assert probe.graph_expr_text({"list": items}, "e") == "List([UInt(0), UInt(1), UInt(2)])"

    params = {}
    params.update({f"p{i}": Index(i, params.clear) for i in range(3)})
    assert probe.graph_params_text({"params": params}) == ["p0=UInt(0)", "p1=UInt(1)", "p2=UInt(2)"]

    byte_list = []
    byte_list.extend([Index(i, byte_list.clear) for i in range(3)])
    assert probe.graph_expr_text({"bytes": byte_list}, "e") == "Bytes([0, 1, 2])"

    request = {}

    class Mutating:
        def to_dict(self):
            return request

    request.update({"nodes": [node(ids=[Index(5, request.clear)])], "limit": Index(4, request.clear)})
    assert "limit: 4" in probe.graph_row_request_text(Mutating())


def test_options_read_as_the_dict_stands_at_each_option(probe):
    # Options are read in their table order: a value whose conversion
    # changes the dict is seen by the options read after it, as are keys
    # other than exact str, and values left unread do not matter.
    options = {}
    options["max_frontier"] = Index(7, lambda: options.update(max_page_limit=50))
    text = probe.graph_row_request_text({"options": options})
    assert "max_frontier: 7," in text and "limit: 50," in text

    class Key(str):
        pass

    text = probe.graph_row_request_text({"options": {Key("max_frontier"): 9, 1: "x", "other": [1]}})
    assert "max_frontier: 9," in text
    many = {f"unknown_{i}": i for i in range(100)}
    text = probe.graph_row_request_text({"options": {**many, "max_frontier": 11, "max_page_limit": 40}})
    assert "max_frontier: 11," in text and "limit: 40," in text
    pipeline_options = {"max_rows": Index(3, lambda: pipeline_options.update(max_groups=True))}
    with pytest.raises(TypeError, match="^max_groups must be an integer, not bool$"):
        probe.graph_pipeline_request_text({"options": pipeline_options, "stages": []})


def test_conversion_errors_that_are_not_type_or_overflow_pass_through(probe):
    class Interrupting:
        def __index__(self):
            raise KeyboardInterrupt

        def __float__(self):
            return 1.0

    class NoMemory:
        def __float__(self):
            raise MemoryError

    with pytest.raises(KeyboardInterrupt):
        probe.graph_expr_text(Interrupting(), "e")
    with pytest.raises(MemoryError):
        probe.graph_params_text({"params": {"p": NoMemory()}})

    class FloatOnly:
        def __float__(self):
            return 2.5

    class Huge:
        def __index__(self):
            return 2 ** 64 - 1

    assert probe.graph_expr_text(FloatOnly(), "e") == "Float(2.5)"
    assert probe.graph_expr_text(Huge(), "e") == "UInt(18446744073709551615)"
    with pytest.raises(ValueError, match="^e must be finite$"):
        probe.graph_expr_text(type("Inf", (), {"__float__": lambda self: math.inf})(), "e")


PIPELINE_MALFORMED = [
    (1, TypeError, "graph pipeline request must be a dict or expose to_dict()"),
    ({}, ValueError, "graph pipeline request requires stages"),
    ({"stages": []}, None, None),
    ({"options": {"max_rows": 0}, "stages": []}, ValueError, "graph pipeline limit must be > 0"),
    ({"options": {"max_rows": True}}, TypeError, "max_rows must be an integer, not bool"),
    ({"options": {"max_path_hops": 256}}, OverflowError, None),
    ({"stages": [{"kind": "Match"}]}, ValueError,
     "graph pipeline stages[0] kind must be 'match', 'project', 'with', 'return', 'shortest_path', 'call', or "
     "'union', got 'Match'"),
    ({"stages": [{"kind": "project", "project_kind": "both"}]}, ValueError,
     "graph pipeline stages[0] project_kind must be 'with' or 'return', got 'both'"),
    ({"stages": [{"kind": "return", "items": "all"}]}, ValueError,
     "graph pipeline stages[0] items string must be 'star' or '*'"),
    ({"stages": [{"kind": "return", "items": [{"expr": None}]}]}, ValueError,
     "graph pipeline stages[0] items[0] requires expr"),
    ({"stages": [{"kind": "return", "order_by": [{}]}]}, ValueError, "graph row order_by[0] requires expr"),
    ({"stages": [{"kind": "union", "branches": [{"stages": []}, 5]}]}, ValueError,
     "graph pipeline stages[0] branches[1]: TypeError: graph pipeline request must be a dict or expose to_dict()"),
    ({"stages": [{"kind": "union", "branches": [{"stages": [{"kind": "x"}]}]}]}, ValueError,
     "graph pipeline stages[0] branches[0]: ValueError: graph pipeline stages[0] kind must be 'match', 'project', "
     "'with', 'return', 'shortest_path', 'call', or 'union', got 'x'"),
    ({"stages": [{"kind": "union"}]}, ValueError, "graph pipeline stages[0] requires branches"),
    ({"stages": [{"kind": "call"}]}, ValueError, "graph pipeline stages[0] requires query"),
    ({"stages": [{"kind": "call", "query": {"stages": [{"kind": "y"}]}}]}, ValueError,
     "graph pipeline stages[0] kind must be 'match', 'project', 'with', 'return', 'shortest_path', 'call', or "
     "'union', got 'y'"),
    ({"stages": [{"kind": "call", "query": {"stages": []}, "import_aliases": "a"}]}, TypeError, None),
]
SP = {"kind": "shortest_path", "output_path_alias": "p", "from": "a", "to": "b", "min_hops": 1, "max_hops": 2}
PIPELINE_MALFORMED += [
    ({"stages": [{**SP, "from": {"alias": "a", "node_id": 1}}]}, ValueError,
     "graph pipeline stages[0] from must contain exactly one of alias, node_id, node_key, or expr"),
    ({"stages": [{**SP, "from": {"alias": None}}]}, ValueError, "graph pipeline stages[0] from requires expr"),
    ({"stages": [{**SP, "to": -1}]}, TypeError, "graph pipeline stages[0] to must be an endpoint"),
    ({"stages": [{**SP, "max_cost": math.inf}]}, ValueError, "graph pipeline stages[0] max_cost must be finite"),
    ({"stages": [{**SP, "mode": "any"}]}, ValueError, "graph pipeline stages[0] mode must be 'one' or 'all', got 'any'"),
    ({"stages": [{**SP, "max_hops": None}]}, ValueError, "graph pipeline stages[0] requires max_hops"),
    ({"stages": [{**SP, "output_path_alias": None}]}, ValueError, "output_path_alias is required"),
    ({"stages": [{**SP, "from": None}]}, ValueError, "graph pipeline stages[0] requires from"),
]


@pytest.mark.parametrize("request_,exc,text", PIPELINE_MALFORMED)
def test_pipeline_requests(probe, request_, exc, text):
    if exc is None:
        probe.graph_pipeline_request_text(request_)
        return
    with pytest.raises(exc) as e:
        probe.graph_pipeline_request_text(request_)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value) == text


def test_pipeline_reads(probe):
    text = probe.graph_pipeline_request_text({"stages": [
        {"kind": "match", "nodes": [node(ids=[1])], "optional": True, "optional_candidate_where": True},
        {"kind": "project"},
        {**SP, "from": 7, "to": {"node_key": {"label": "P", "key": "k"}}, "mode": "all", "max_cost": 2},
    ], "misspelt": 1})
    assert "limit: 10000" in text
    assert "optional: true" in text and "optional_candidate_where: Some(Bool(true))" in text
    assert "Project(GraphProjectStage { kind: Return, items: Star" in text
    assert "from: NodeId(7)" in text and 'NodeKey { label: "P", key: "k" }' in text and "mode: All" in text


def test_union_branch_errors_other_than_value_errors_pass_through(probe):
    class Interrupt:
        def to_dict(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        probe.graph_pipeline_request_text({"stages": [{"kind": "union", "branches": [Interrupt()]}]})

    class BadIndex:
        def __index__(self):
            raise OverflowError("too big")

    with pytest.raises(ValueError, match=r"^graph pipeline stages\[0\] branches\[0\]: OverflowError: "):
        probe.graph_pipeline_request_text(
            {"stages": [{"kind": "union", "branches": [{"skip": BadIndex(), "stages": []}]}]})


# Each builder nests its construct `n` levels deep; the reader refuses the
# level past the cap with the path of the construct at that level.
DEEP = textwrap.dedent("""
    import sys
    sys.path.insert(0, {tests!r})
    import conftest
    probe = conftest._PROBE
    sys.setrecursionlimit(1000000)

    def nest(n, wrap, leaf):
        v = leaf
        for _ in range(n):
            v = wrap(v)
        return v

    builders = {{
        "expr": lambda n: {{"where": nest(n, lambda v: {{"is_null": v}}, 1)}},
        "list": lambda n: {{"where": nest(n, lambda v: {{"list": [v]}}, 1)}},
        "param": lambda n: {{"params": {{"p": nest(n, lambda v: [v], 1)}}}},
        "group": lambda n: {{"pieces": [nest(n, lambda v: {{"kind": "optional", "pieces": [v]}},
                                            {{"kind": "edge", "from": "a", "to": "b"}})]}},
        "filter": lambda n: {{"nodes": [{{"alias": "a", "filter": nest(n, lambda v: {{"not": v}},
                                                                      {{"property": "x", "exists": True}})}}]}},
        "exists": lambda n: {{"where": nest(n, lambda v: {{"exists": {{"query": {{"stages": [
            {{"kind": "match", "where": v}}]}}}}}}, 1)}},
    }}
    for name, build in builders.items():
        for n in (60, 100000):
            try:
                probe.graph_row_request_text(build(n))
                print(name, n, "ok")
            except ValueError as e:
                print(name, n, str(e)[-40:])
""")


def test_nesting_past_the_cap_is_refused(probe):
    # The child finds the probe as the fixture did, which skips the test where none is built.
    tests = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", DEEP.format(tests=tests)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 12, out.stdout
    for line in lines:
        name, n, rest = line.split(" ", 2)
        if n == "60":
            assert rest == "ok", line
        else:
            assert rest.endswith("nests deeper than 64 levels"), line


def test_deep_request_through_the_method_in_a_thread(tmp_path):
    # Threads have smaller stacks than the main thread: the refusal still
    # comes from the cap, not from the stack.
    code = textwrap.dedent(f"""
        import threading, velstrand
        db = velstrand.Velstrand.open({str(tmp_path / "db")!r})
        v = 1
        for _ in range(200000):
            v = {{"op": "not", "expr": v}}
        out = []
        def run():
            try:
                db.query_graph_rows({{"where": v}})
            except ValueError as e:
                out.append(str(e))
        t = threading.Thread(target=run)
        t.start(); t.join()
        print(out[0][-27:])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "nests deeper than 64 levels"
