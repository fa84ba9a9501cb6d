"""Whole-graph schemas from Python: set, alter, drop and their dry-run checks,
the request parsers, and the result classes they answer with."""
import pytest

import velstrand
from velstrand import VelstrandError

AGE = {"properties": {"age": {"required": True, "types": ["int"]}}}


def graph(nodes=(), edges=()):
    return {"node_schemas": [{"label": l, "schema": s} for l, s in nodes],
            "edge_schemas": [{"label": l, "schema": s} for l, s in edges]}


def test_set_replaces_everything_and_survives_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    db.set_node_schema("Old", {})
    r = db.set_graph_schema(graph([("b", {}), ("B", {"label_constraints": {"all_of": ["Fresh"]}}), ("a", AGE)],
                                  [("R", {"from": {"any_of": ["a"]}})]))
    assert repr(r) == "GraphSchemaPublishResult(operation='set', targets_published=4, targets_dropped=1)"
    assert (r.node_schemas_dropped, r.edge_schemas_dropped, r.drop_targets) == (1, 0, [])
    assert [i.label for i in r.node_schemas] == ["B", "a", "b"] and [i.label for i in r.edge_schemas] == ["R"]
    v = r.validation
    assert repr(v) == "GraphSchemaCheckReport(operation='set', entries=4, checked_records=0, violation_count=0)"
    assert [(e.target_kind, e.label) for e in v.entries] == [("node", "b"), ("node", "B"), ("node", "a"), ("edge", "R")]
    assert r.validation is not r.validation and v.entries[0].report.checked_records == 0
    assert db.get_node_label_id("Fresh") is not None and db.get_node_schema("Old") is None
    with pytest.raises(VelstrandError, match="^invalid operation: schema violation: node id "):
        db.upsert_node("a", "x")
    db.close()

    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    assert [i.label for i in db.list_node_schemas()] == ["B", "a", "b"]
    assert db.get_edge_schema("R").schema["from"] == {"all_of": [], "any_of": ["a"], "none_of": []}
    assert db.get_node_schema("B").schema["label_constraints"]["all_of"] == ["Fresh"]
    empty = db.set_graph_schema({})
    assert (empty.targets_published, empty.node_schemas_dropped, empty.edge_schemas_dropped) == (0, 3, 1)
    assert empty.validation.entries == [] and empty.node_schemas == []
    db.close()
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    assert db.list_node_schemas() == [] and db.list_edge_schemas() == []
    assert db.get_node_label_id("b") is not None  # labels stay registered
    db.close()


def test_refused_set_changes_nothing(db):
    db.upsert_node("Person", "a")
    db.set_node_schema("Keep", {})
    for options in ({}, {"max_violations": 0}):
        with pytest.raises(VelstrandError, match="^invalid operation: schema publication rejected: "):
            db.set_graph_schema(graph([("Person", AGE), ("New", {"label_constraints": {"all_of": ["Fresh"]}})]), **options)
    with pytest.raises(VelstrandError, match="scan limit exceeded$"):
        db.set_graph_schema(graph([("Person", {})]), scan_limit=0)
    assert db.get_node_label_id("New") is None and db.get_node_label_id("Fresh") is None
    assert [i.label for i in db.list_node_schemas()] == ["Keep"]
    # The schema ids the refused request would have used are handed out again.
    r = db.alter_graph_schema([{"kind": "set_node", "label": "N1", "schema": {}},
                               {"kind": "set_edge", "label": "E1", "schema": {}}])
    assert r.operation == "add" and r.targets_published == 2
    assert [i.label for i in r.node_schemas] == ["Keep", "N1"] and [i.label for i in r.edge_schemas] == ["E1"]


REFUSALS = [
    (lambda db: db.set_graph_schema(graph([("A", {}), ("A", {})]), chunk_size=0),
     "invalid graph schema: duplicate node target 'A' in set_graph_schema"),
    (lambda db: db.set_graph_schema(graph(edges=[("R", {}), ("R", {})])),
     "invalid graph schema: duplicate edge target 'R' in set_graph_schema"),
    (lambda db: db.set_graph_schema(graph([("A", {})]), chunk_size=0),
     "invalid graph schema: options.chunk_size must be positive"),
    (lambda db: db.alter_graph_schema([]),
     "invalid graph schema: alter_graph_schema requires at least one operation"),
    (lambda db: db.alter_graph_schema([{"kind": "set_node", "label": "A", "schema": {}},
                                       {"kind": "drop_node", "label": "B"}]),
     "invalid graph schema: alter_graph_schema cannot mix set and drop operations"),
    (lambda db: db.alter_graph_schema([{"kind": "set_node", "label": "A", "schema": {}},
                                       {"kind": "drop_node", "label": "B"},
                                       {"kind": "set_node", "label": "A", "schema": {}}]),
     "invalid graph schema: duplicate node set target 'A' in alter_graph_schema"),
    (lambda db: db.alter_graph_schema([{"kind": "drop_node", "label": "B"}, {"kind": "drop_node", "label": "B"}]),
     "invalid graph schema: duplicate node drop target 'B' in alter_graph_schema"),
    (lambda db: db.alter_graph_schema([{"kind": "set_edge", "label": "A", "schema": {}}], chunk_size=0),
     "invalid graph schema: options.chunk_size must be positive"),
    (lambda db: db.alter_graph_schema([{"kind": "drop_node", "label": "ok"}, {"kind": "drop_node", "label": ""}]),
     "label token name must not be empty"),
    (lambda db: db.check_graph_schema_add({}),
     "invalid graph schema: check_graph_schema_add requires at least one schema"),
    (lambda db: db.check_graph_schema_set(graph([("A", {}), ("A", {})])),
     "invalid graph schema: duplicate node target 'A' in check_graph_schema_set"),
    (lambda db: db.check_graph_schema_add(graph([("A", {"dense_vector": {"presence": "required"}})])),
     "invalid schema: node dense vector requires DbOptions::dense_vector to be configured"),
]


@pytest.mark.parametrize("call,message", REFUSALS)
def test_refusals(db, call, message):
    with pytest.raises(VelstrandError, match="^invalid operation: " + message + "$"):
        call(db)
    assert db.list_node_schemas() == [] and db.get_node_label_id("A") is None


def test_alter_keeps_others_and_drops_report_each_target(db):
    db.set_graph_schema(graph([("A", {}), ("C", {})], [("R", {})]))
    r = db.alter_graph_schema(({"kind": "set_node", "label": "A", "schema": AGE},
                               {"kind": "set_edge", "label": "A", "schema": {}}))
    assert [i.label for i in r.node_schemas] == ["A", "C"] and [i.label for i in r.edge_schemas] == ["A", "R"]
    assert db.get_node_schema("A").schema["properties"]["age"]["required"] is True
    nothing = db.alter_graph_schema([{"kind": "drop_node", "label": "Never"},
                                     {"kind": "drop_node", "label": "R"}])
    assert [(t.target_kind, t.label, t.action) for t in nothing.drop_targets] == [
        ("node", "Never", "not_found"), ("node", "R", "not_found")]
    assert nothing.targets_dropped == 0 and nothing.operation == "drop"
    dropped = db.alter_graph_schema([{"kind": "drop_node", "label": "C"}, {"kind": "drop_edge", "label": "R"}])
    assert repr(dropped.drop_targets[0]) == "GraphSchemaDropTargetResult(target_kind='node', label='C', action='dropped')"
    assert (dropped.targets_dropped, dropped.node_schemas_dropped, dropped.edge_schemas_dropped) == (2, 1, 1)
    assert [i.label for i in dropped.node_schemas] == ["A"] and [i.label for i in dropped.edge_schemas] == ["A"]
    assert db.get_node_label_id("C") is not None
    everything = db.drop_graph_schema()
    assert (everything.operation, everything.validation.operation) == ("drop_all", "drop_all")
    assert (everything.targets_dropped, everything.node_schemas_dropped, everything.edge_schemas_dropped) == (2, 1, 1)
    assert db.drop_graph_schema().targets_dropped == 0


def test_checks_report_without_writing(db):
    bad = [db.upsert_node("Person", f"p{i}") for i in range(3)]
    db.upsert_node("Person", "ok", props={"age": 1})
    db.flush()
    a, b = bad[0], bad[1]
    db.upsert_edge(a, b, "KNOWS")
    spec = graph([("Person", AGE), ("Ghost", {"label_constraints": {"none_of": ["Unused"]}})],
                 [("KNOWS", {"to": {"all_of": ["Robot"]}})])
    reports = [db.check_graph_schema_set(spec, chunk_size=c, max_violations=2) for c in (1, 2, 4096)]
    for r in reports:
        assert (r.operation, r.checked_records, r.violation_count, r.truncated, r.scan_limit_hit) == (
            "check_set", 5, 4, True, False)
        assert [(e.target_kind, e.label, e.report.checked_records) for e in r.entries] == [
            ("node", "Person", 4), ("node", "Ghost", 0), ("edge", "KNOWS", 1)]
        assert [v.target["id"] for v in r.entries[0].report.violations] == bad[:2]
    limited = db.check_graph_schema_add(spec, scan_limit=2)
    assert limited.operation == "check_add" and limited.scan_limit_hit and limited.checked_records == 3
    assert db.check_graph_schema_set({}).entries == []
    for label in ("Ghost", "Unused", "Robot"):
        assert db.get_node_label_id(label) is None
    assert db.list_node_schemas() == [] and db.list_edge_schemas() == []


PARSE_ERRORS = [
    ({"node_schemas": {}}, TypeError, "^graph schema node_schemas must be a list or tuple$"),
    ({"edge_schemas": "x"}, TypeError, "^graph schema edge_schemas must be a list or tuple$"),
    ({"node_schemas": [{"label": "a", "schema": {}}, {"label": "b", "schema": {}}, []]}, TypeError,
     r"^graph schema node_schemas\[2\] must be a mapping with label and schema$"),
    ({"node_schemas": [{"schema": {}}]}, ValueError, "^label is required$"),
    ({"node_schemas": [{"label": "a", "schema": None}]}, ValueError, r"^graph schema node_schemas\[0\] schema is required$"),
    ({"node_schemas": [{"label": "a", "schema": []}]}, TypeError, r"^graph schema node_schemas\[0\] schema must be a mapping$"),
    ({"node_schemas": [{"label": "a", "schema": {}, "x": 1}]}, ValueError, r"^graph schema node_schemas\[0\] does not accept field 'x'$"),
    ({"node_schemas": [{"label": "a", "schema": {"from": {}}}]}, ValueError, "^node schema does not accept field 'from'$"),
    ({"nodes": []}, ValueError, "^graph schema does not accept field 'nodes'$"),
]


@pytest.mark.parametrize("schema,exc,message", PARSE_ERRORS)
def test_graph_schema_parse_errors(db, schema, exc, message):
    with pytest.raises(exc, match=message):
        db.set_graph_schema(schema)


OPERATION_ERRORS = [
    ({"kind": "drop_node", "label": "a", "schema": {}}, ValueError,
     r"^graph schema operations\[1\] schema is only accepted for set_node and set_edge operations$"),
    ({"kind": "set_edge", "label": "a"}, ValueError, r"^graph schema operations\[1\] schema is required$"),
    ({"kind": "SET_NODE", "label": "a"}, ValueError,
     r"^graph schema operations\[1\] kind must be set_node, set_edge, drop_node, or drop_edge, got 'SET_NODE'$"),
    ({"kind": "bogus"}, ValueError, "^label is required$"),
    ([], TypeError, r"^graph schema operations\[1\] must be a mapping$"),
]


@pytest.mark.parametrize("op,exc,message", OPERATION_ERRORS)
def test_operation_parse_errors(db, op, exc, message):
    with pytest.raises(exc, match=message):
        db.alter_graph_schema([{"kind": "drop_node", "label": "a", "schema": None}, op])


def test_argument_errors_come_first(db):
    with pytest.raises(TypeError, match="^graph schema operations must be a list or tuple$"):
        db.alter_graph_schema({"kind": "drop_node", "label": "a"})
    with pytest.raises(TypeError, match="chunk_size"):
        db.set_graph_schema({"bogus": 1}, chunk_size="x")
    with pytest.raises(TypeError, match="schema"):
        db.check_graph_schema_set([])
    db.close()
    with pytest.raises(VelstrandError, match="^Database is closed$"):
        db.drop_graph_schema()
