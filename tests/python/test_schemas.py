"""Node and edge schemas from Python: parsing, publication with the check of
existing data, the descriptions read back, and the writes they refuse."""
import importlib.util
import os

import pytest

import velstrand
from velstrand import VelstrandError

_spec = importlib.util.spec_from_file_location(
    "binary_batches", os.path.join(os.path.dirname(__file__), "test_binary_batches.py"))
binary = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(binary)

AGE = {"properties": {"age": {"required": True, "types": ["int"]}}}
VIOLATION = "schema violation: node id {} label 'Person' (id {}) path properties.age expected required property; actual missing"


def test_set_get_list_drop_survive_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    assert db.get_node_schema("Person") is None and db.list_node_schemas() == []
    info = db.set_node_schema("Person", {
        "additional_properties": "reject",
        "properties": {"name": {"enum_values": [{"type": "uint", "value": 5}, 5, 0.5, None, "x"]},
                       "Age": {"numeric_min": {"value": 0}, "types": ["number", "int"]}},
        "key": {"max_bytes": 64},
        "label_constraints": {"any_of": ("Y", "X")},
        "dense_vector": {},
    })
    assert repr(info) == "NodeSchemaInfo(label='Person')" and info.label == "Person"
    schema = info.schema
    assert schema is not info.schema and schema == info.schema
    assert list(schema) == ["additional_properties", "properties", "key", "label_constraints",
                            "weight", "dense_vector", "sparse_vector"]
    assert list(schema["properties"]) == ["Age", "name"]
    name = schema["properties"]["name"]
    assert name["enum_values"] == [{"type": "uint", "value": 5}, 5, 0.5, None, "x"]
    assert name["required"] is False and name["nullable"] is True and name["types"] == []
    assert name["numeric_min"] is None and name["string_min_bytes"] is None
    assert schema["properties"]["Age"]["numeric_min"] == {"value": 0, "inclusive": True}
    assert schema["properties"]["Age"]["types"] == ["number", "int"]
    assert schema["key"] == {"min_bytes": None, "max_bytes": 64, "enum_values": []}
    # Label lists describe in ascending token order, once per label.
    assert schema["label_constraints"] == {"all_of": [], "any_of": ["Y", "X"], "none_of": []}
    assert schema["dense_vector"] == {"presence": "optional", "dimension": None}
    assert schema["weight"] is None and schema["sparse_vector"] is None

    edge = db.set_edge_schema("KNOWS", {"validity": {}})
    assert edge.schema == {"additional_properties": "allow", "properties": {}, "from": None,
                           "to": None, "allow_self_loops": True, "weight": None,
                           "validity": {"require_valid_from_before_valid_to": False,
                                        "valid_from_min": None, "valid_from_max": None,
                                        "valid_to_min": None, "valid_to_max": None,
                                        "allow_open_ended_valid_to": True}}
    for label in ("b", "B", "a", "ab"):
        db.set_node_schema(label, {})
    db.close()

    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    assert [i.label for i in db.list_node_schemas()] == ["B", "Person", "a", "ab", "b"]
    assert db.get_node_schema("Person").schema == schema
    assert db.get_edge_schema("KNOWS").label == "KNOWS" and db.get_node_schema("KNOWS") is None
    assert db.drop_node_schema("Person") is True and db.drop_node_schema("Person") is False
    assert db.drop_node_schema("Never") is False
    assert db.drop_edge_schema("KNOWS") is True and db.list_edge_schemas() == []
    with pytest.raises(VelstrandError, match="label token name must not be empty"):
        db.get_node_schema("")
    db.close()


def test_existing_data_refuses_publication(db):
    ok = db.upsert_node("Person", "a", props={"age": 1})
    bad = db.upsert_node("Person", "b")
    person = db.get_node_label_id("Person")
    with pytest.raises(VelstrandError, match="^invalid operation: schema publication rejected: " + VIOLATION.format(bad, person).replace("(", r"\(").replace(")", r"\)") + "$"):
        db.set_node_schema("Person", AGE)
    with pytest.raises(VelstrandError, match="^invalid operation: schema publication rejected: existing data violates schema$"):
        db.set_node_schema("Person", AGE, max_violations=0)
    with pytest.raises(VelstrandError, match="scan limit exceeded$"):
        db.set_node_schema("Person", AGE, scan_limit=1, chunk_size=1)
    with pytest.raises(VelstrandError, match="^invalid operation: invalid schema: options.chunk_size must be positive$"):
        db.set_node_schema("Person", AGE, chunk_size=0)
    with pytest.raises(VelstrandError, match="^invalid operation: invalid schema: options.scan_limit must be positive when set$"):
        db.set_node_schema("Person", AGE, scan_limit=0)
    # A refused set creates no label.
    with pytest.raises(VelstrandError):
        db.set_node_schema("Person", {**AGE, "label_constraints": {"all_of": ["Fresh"]}})
    assert db.get_node_label_id("Fresh") is None
    db.delete_node(bad)
    for chunk in (1, 4096):
        assert db.set_node_schema("Person", AGE, chunk_size=chunk, scan_limit=1).label == "Person"
    assert ok


def test_every_write_road_is_checked_and_writes_nothing(db):
    db.set_node_schema("Person", AGE)
    person = db.get_node_label_id("Person")
    next_id = db.upsert_node("Other", "first") + 1
    refusals = [
        lambda: db.upsert_node("Person", "x"),
        lambda: db.batch_upsert_nodes([{"labels": ["Person"], "key": "y", "props": {"age": 3}},
                                       {"labels": ["Person"], "key": "x"}]),
        lambda: db.batch_upsert_nodes_binary(binary.node_buffer(binary.node_fields(["Person"], "x"))),
        lambda: db.graph_patch({"upsert_nodes": [{"labels": ["Person"], "key": "x"}]}),
    ]
    for call in refusals:
        with pytest.raises(VelstrandError, match="^invalid operation: schema violation: node id "):
            call()
    txn = db.begin_write_txn()
    txn.upsert_node("Person", "x")
    with pytest.raises(VelstrandError, match="^invalid operation: schema violation: node id "):
        txn.commit()
    with pytest.raises(VelstrandError, match=r"expected type in \[Int\]; actual string$"):
        db.upsert_node("Person", "x", props={"age": "old"})
    assert db.count_nodes_by_labels(["Person"]) == 0
    # The refused writes gave their ids back.
    assert db.upsert_node("Person", "z", props={"age": 4}) == next_id
    assert VIOLATION.format(1, person)  # the template the tests above match


def test_edge_schema_endpoint_and_self_loop_rules(db):
    a = db.upsert_node("Person", "a")
    r = db.upsert_node("Robot", "r")
    db.set_edge_schema("KNOWS", {"from": {"all_of": ["Person"]}, "allow_self_loops": False,
                                 "weight": {"max": {"value": 1, "inclusive": False}}})
    with pytest.raises(VelstrandError, match=r"path from.labels.all_of expected label_id \d+ to be present; actual from endpoint node id \d+ labels \[\d+\]$"):
        db.upsert_edge(r, a, "KNOWS", weight=0.5)
    with pytest.raises(VelstrandError, match="path self_loop expected from and to to differ"):
        db.upsert_edge(a, a, "KNOWS", weight=0.5)
    with pytest.raises(VelstrandError, match=r"path weight expected numeric value < Int\(1\); actual 1$"):
        db.upsert_edge(a, r, "KNOWS")
    assert db.upsert_edge(a, r, "KNOWS", weight=0.5)


PARSE_ERRORS = [
    ({"from": {}}, ValueError, "^node schema does not accept field 'from'$"),
    ({"additional_properties": "Reject"}, ValueError, "^additional_properties must be 'allow' or 'reject', got 'Reject'$"),
    ({"additional_properties": 1}, TypeError, None),
    ({"properties": []}, TypeError, "^node schema properties must be a mapping of property schemas$"),
    ({"properties": {"a": 1}}, TypeError, r"^node schema properties\['a'\] must be a mapping$"),
    ({"properties": {"a": {"typ": []}}}, ValueError, r"^node schema properties\['a'\] does not accept field 'typ'$"),
    ({"properties": {"a": {"types": ("int",)}}}, TypeError, r"^node schema properties\['a'\] types must be a list$"),
    ({"properties": {"a": {"types": ["Int"]}}}, ValueError, "^schema value type must be one of bool, int, uint, float, number, string, bytes, array, map; got 'Int'$"),
    ({"properties": {"a": {"enum_values": [2 ** 64]}}}, ValueError, "^schema integer literals must fit signed i64"),
    ({"properties": {"a": {"enum_values": [float("nan")]}}}, ValueError, "^schema numeric literals must be finite$"),
    ({"properties": {"a": {"enum_values": [object()]}}}, TypeError, "^Unsupported schema literal type: object$"),
    ({"properties": {"a": {"enum_values": [{"type": "uint"}]}}}, ValueError, "^schema uint literal value is required$"),
    ({"properties": {"a": {"enum_values": [{"type": "uint", "value": True}]}}}, TypeError, "^schema uint literal value must be int or str, not bool$"),
    ({"properties": {"a": {"enum_values": [{"type": "uint", "value": "-1"}]}}}, ValueError, "^schema uint literal string value must be a valid u64$"),
    ({"properties": {"a": {"numeric_min": 0}}}, TypeError, r"^node schema properties\['a'\] numeric_min must be a mapping$"),
    ({"properties": {"a": {"numeric_min": {}}}}, ValueError, r"^node schema properties\['a'\] numeric_min value is required$"),
    ({"key": []}, TypeError, "^node schema key must be a mapping$"),
    ({"weight": {"min": 0}}, TypeError, "^node schema weight min must be a mapping$"),
    ({"label_constraints": {"all_of": "Person"}}, TypeError, None),
    ({"dense_vector": {"presence": "REQUIRED"}}, ValueError, "^vector presence must be 'optional', 'required', or 'forbidden', got 'REQUIRED'$"),
    ({"sparse_vector": {"max_dimension_id": 2 ** 32}}, OverflowError, None),
]


@pytest.mark.parametrize("schema,exc,message", PARSE_ERRORS)
def test_parse_errors(db, schema, exc, message):
    with pytest.raises(exc, match=message):
        db.set_node_schema("Person", schema)


def test_literal_nesting_is_capped(db):
    deep = 1
    for _ in range(300):
        deep = [deep]
    with pytest.raises(ValueError, match="nests deeper than 256 levels"):
        db.set_node_schema("Person", {"properties": {"a": {"enum_values": [deep]}}})
    shallow = 1
    for _ in range(200):
        shallow = [shallow]
    assert db.set_node_schema("Person", {"properties": {"a": {"enum_values": [shallow]}}})


def test_argument_errors_come_before_the_engine(db):
    with pytest.raises(TypeError, match="max_violations"):
        db.set_node_schema("Person", {}, max_violations=None)
    with pytest.raises(OverflowError):
        db.set_node_schema("Person", {}, chunk_size=-1)
    with pytest.raises(TypeError, match="chunk_size"):
        db.set_node_schema("Person", {"bogus": 1}, chunk_size="x")
    with pytest.raises(TypeError, match="schema"):
        db.set_node_schema("Person", [])
    db.close()
    with pytest.raises(TypeError, match="label"):
        db.get_node_schema(5)


def test_definition_errors_from_the_engine(db):
    with pytest.raises(VelstrandError, match="^invalid operation: invalid schema: node schema key min exceeds max$"):
        db.set_node_schema("Person", {"key": {"min_bytes": 10, "max_bytes": 1}})
    with pytest.raises(VelstrandError, match="^invalid operation: invalid schema: node dense vector requires DbOptions::dense_vector to be configured$"):
        db.set_node_schema("Person", {"dense_vector": {"presence": "required"}})
    assert db.get_node_label_id("Person") is None


def test_check_reports_without_writing(db):
    ids = [db.upsert_node(["Person", "Employee"], f"k{i}", props={} if i % 2 else {"age": i})
           for i in range(9)]
    bad = [i for n, i in enumerate(ids) if n % 2]
    reports = [db.check_node_schema("Person", AGE, max_violations=2, chunk_size=c) for c in (1, 3, 4096)]
    for r in reports:
        assert (r.checked_records, r.violation_count, r.truncated, r.scan_limit_hit) == (9, 4, True, False)
        assert [v.target["id"] for v in r.violations] == bad[:2]
    first = reports[0].violations[0]
    assert first is not reports[0].violations[0]
    assert first.path == "properties.age" and repr(first).startswith("SchemaViolation(path='properties.age', message='schema violation: node id ")
    assert first.target == {"kind": "node", "id": bad[0], "labels": ["Person", "Employee"], "key": "k1"}
    limited = db.check_node_schema("Person", AGE, scan_limit=5, chunk_size=2)
    assert (limited.checked_records, limited.scan_limit_hit) == (5, True)
    assert db.check_node_schema("Person", AGE, scan_limit=9).scan_limit_hit is False
    empty = db.check_node_schema("Never", {"label_constraints": {"all_of": ["Unused"]}})
    assert repr(empty) == "SchemaValidationReport(checked_records=0, violation_count=0, truncated=false, scan_limit_hit=false)"
    assert empty.violations == []
    assert db.get_node_label_id("Never") is None and db.get_node_label_id("Unused") is None
    assert db.get_node_schema("Person") is None
    with pytest.raises(VelstrandError, match="chunk_size must be positive"):
        db.check_node_schema("Never", {}, chunk_size=0)

    a, b = ids[0], ids[2]
    e = db.upsert_edge(a, b, "KNOWS")
    edge_report = db.check_edge_schema("KNOWS", {"allow_self_loops": True, "to": {"none_of": ["Employee"]}})
    assert edge_report.violation_count == 1
    assert edge_report.violations[0].target == {"kind": "edge", "id": e, "label": "KNOWS", "from_id": a, "to_id": b}
    db.close()
    with pytest.raises(VelstrandError, match="^Database is closed$"):
        db.check_edge_schema("KNOWS", {})


def test_changed_endpoints_recheck_stored_edges(db):
    a = db.upsert_node(["Person", "Tag", "X"], "a")
    b = db.upsert_node("Person", "b")
    e = db.upsert_edge(a, b, "KNOWS")
    db.set_edge_schema("KNOWS", {"from": {"all_of": ["Person"]}, "to": {"any_of": ["Person"]}})
    db.flush()  # the edge is now read from a segment
    assert db.remove_node_label(a, "Tag") is True  # not named by any endpoint rule
    with pytest.raises(VelstrandError, match=f"^invalid operation: schema violation: edge id {e} label 'KNOWS' .* path from.labels.all_of "):
        db.remove_node_label(a, "Person")
    # Deleting an endpoint deletes its edges in the same write: nothing is left to break.
    db.delete_node(b)
    assert db.get_edge(e) is None


def test_check_over_sources_counts_current_versions_once(db):
    """Ids listed by several sources, stale label postings and deletions:
    every chunk size gives the same report."""
    ids = [db.upsert_node(["Person", "Tag"], f"k{i}") for i in range(8)]
    edges = [db.upsert_edge(ids[i], ids[i + 1], "KNOWS") for i in range(6)]
    db.flush()
    db.upsert_node(["Person", "Tag"], "k0", props={"age": 1})  # newer version, now conforming
    db.remove_node_label(ids[1], "Person")  # stale posting in the segment
    db.delete_node(ids[2])  # takes edges 1 and 2 with it
    db.flush()
    db.upsert_node(["Person", "Tag"], "k3", props={"age": 3})  # memtable over two segments
    db.delete_edge(edges[4])
    db.upsert_node(["Person"], "new")
    expected_bad = [ids[4], ids[5], ids[6], ids[7]]
    reports = [db.check_node_schema("Person", AGE, chunk_size=c, max_violations=3) for c in (1, 2, 3, 4096)]
    for r in reports:
        assert (r.checked_records, r.violation_count, r.truncated) == (7, 5, True)
        assert [v.target["id"] for v in r.violations] == expected_bad[:3]
    limits = [db.check_node_schema("Person", AGE, chunk_size=c, scan_limit=4) for c in (1, 3, 4096)]
    assert {(r.checked_records, r.violation_count, r.scan_limit_hit) for r in limits} == {(4, 2, True)}
    edge_reports = [db.check_edge_schema("KNOWS", {"properties": {"w": {"required": True}}}, chunk_size=c)
                    for c in (1, 2, 4096)]
    for r in edge_reports:
        assert (r.checked_records, r.violation_count) == (3, 3)
        assert [v.target["id"] for v in r.violations] == [edges[0], edges[3], edges[5]]
