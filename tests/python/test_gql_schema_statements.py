"""Schema and property-index statements through execute_gql and explain_gql:
the compile corpus of tests/gql/schema (refusals with code, line and
column; accepted maps as SHOW gives them back), schemas equal to those the
Python schema methods publish, rows and statistics, CHECK and SHOW in
read_only mode, SHOW's max_rows, explain writing nothing, and property
indexes created, used, listed and dropped."""
import glob
import json
import os

import pytest

import velstrand
from velstrand import VelstrandError
from test_gql_corpus import CORPUS, decode_quoted, expected_text

SCHEMA_CORPUS = os.path.join(CORPUS, "schema")


def open_db(path):
    return velstrand.Velstrand.open(str(path), wal_sync_mode="immediate")


def load_schema_cases(path):
    """(line, text, params, outcome, shows) per case; `@ params JSON` sets the
    next case's parameters, a `shows: JSON` line follows an accepted one."""
    cases, text, params = [], None, {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            if not line or line.startswith("#"):
                continue
            if line.startswith("@ params "):
                params = json.loads(line[len("@ params "):])
            elif line.startswith("shows: "):
                cases[-1][4] = json.loads(line[len("shows: "):])
            elif line.startswith("=> "):
                cases.append([number, text, params, line[3:], None])
                text, params = None, {}
            else:
                piece = decode_quoted(line) if line.startswith('"') else line
                text = piece if text is None else text + "\n" + piece
    return cases


def manifest_bytes(path):
    with open(os.path.join(str(path), "manifest.current"), "rb") as f:
        return f.read()


def shown(db):
    return {f"{r['target_kind']}:{r['label']}": r["schema"] for r in db.execute_gql("SHOW CURRENT GRAPH TYPE")["rows"]}


def mismatches(want, got, where=""):
    """The keys of `want` whose values differ in `got` (nested dicts by key)."""
    if isinstance(want, dict) and isinstance(got, dict):
        out = [f"{where}: keys {sorted(set(want) - set(got))} missing"] if set(want) - set(got) else []
        for k in want.keys() & got.keys():
            out += mismatches(want[k], got[k], f"{where}.{k}")
        return out
    return [] if want == got and type(want) is type(got) else [f"{where}: {got!r} != {want!r}"]


@pytest.mark.parametrize("path", sorted(glob.glob(os.path.join(SCHEMA_CORPUS, "*.txt"))), ids=os.path.basename)
def test_compile_corpus(tmp_path, path):
    failures = []
    for number, text, params, expect, shows in load_schema_cases(path):
        where = f"{os.path.basename(path)}:{number}"
        db = open_db(tmp_path / str(number))
        try:
            for method in ("explain_gql", "execute_gql"):
                try:
                    getattr(db, method)(text, params)
                    got = "ok"
                except VelstrandError as e:
                    got = str(e)
                want = "ok" if expect == "ok" else expected_text(expect, method)
                if got != want:
                    failures.append(f"{where} {method}: {got!r} != {want!r}")
            if shows is not None:
                failures += [f"{where} {m}" for m in mismatches(shows, shown(db))]
                if set(shows) != set(shown(db)):
                    failures.append(f"{where}: targets {sorted(shown(db))} != {sorted(shows)}")
        finally:
            db.close()
    assert not failures, "\n".join(failures)


RICH_NODE = {
    "additional_properties": "reject",
    "properties": {"age": {"required": True, "types": ["int", "uint"], "numeric_min": {"value": -1},
                           "numeric_max": {"value": {"type": "uint", "value": "18446744073709551615"},
                                           "inclusive": False}},
                   "tag": {"enum_values": ["a", {"type": "bytes", "value": [0, 255]}], "nullable": False,
                           "string_max_bytes": 9}},
    "key": {"min_bytes": 1, "max_bytes": 64},
    "label_constraints": {"none_of": ["Banned"]},
    "weight": {"min": {"value": 0.5}, "finite": True},
    "dense_vector": {"presence": "forbidden"},
    "sparse_vector": {"presence": "optional", "max_entries": 8, "max_dimension_id": 100},
}
RICH_EDGE = {"properties": {"since": {"types": ["int"]}}, "from": {"any_of": ["Person"]}, "to": {"all_of": ["Person"]},
             "allow_self_loops": False, "weight": None,
             "validity": {"require_valid_from_before_valid_to": True, "valid_to_max": 100}}


def python_form(value):
    """A schema map in the Python methods' dict form: a tagged uint value
    carries an int there (a decimal text in GQL), and bytes are bytes."""
    if isinstance(value, dict):
        if value.get("type") == "uint" and set(value) == {"type", "value"}:
            return {"type": "uint", "value": int(value["value"])}
        if value.get("type") == "bytes" and set(value) == {"type", "value"}:
            return bytes(value["value"])
        return {k: python_form(v) for k, v in value.items()}
    if isinstance(value, list):
        return [python_form(v) for v in value]
    return value


def test_alter_publishes_what_the_python_methods_publish(tmp_path):
    gql_db, py_db = open_db(tmp_path / "gql"), open_db(tmp_path / "py")
    params = {"n": RICH_NODE, "e": RICH_EDGE, "o": {"scan_limit": None, "chunk_size": 2}}
    r = gql_db.execute_gql("ALTER CURRENT GRAPH TYPE ADD { EDGE KNOWS = $e, NODE Person = $n } OPTIONS $o", params)
    py_db.alter_graph_schema([{"kind": "set_node", "label": "Person", "schema": python_form(RICH_NODE)},
                              {"kind": "set_edge", "label": "KNOWS", "schema": RICH_EDGE}], chunk_size=2)
    assert [(row["target_kind"], row["label"], row["action"]) for row in r["rows"]] == [
        ("node", "Person", "published"), ("edge", "KNOWS", "published")]
    assert gql_db.get_node_schema("Person").schema == py_db.get_node_schema("Person").schema
    assert gql_db.get_edge_schema("KNOWS").schema == py_db.get_edge_schema("KNOWS").schema
    # What SHOW gives back is accepted again and publishes the same schema.
    show = shown(gql_db)
    assert gql_db.execute_gql("ALTER CURRENT GRAPH TYPE SET { NODE Person = $n, EDGE KNOWS = $e }",
                              {"n": show["node:Person"], "e": show["edge:KNOWS"]})["schema_stats"]["targets_published"] == 2
    assert shown(gql_db) == show
    gql_db.close()
    gql_db = open_db(tmp_path / "gql")
    assert shown(gql_db) == show and gql_db.get_node_schema("Person").schema == py_db.get_node_schema("Person").schema
    with pytest.raises(VelstrandError, match="schema violation"):
        gql_db.upsert_node("Person", "k")  # age is required
    gql_db.close()
    py_db.close()


def stats(result):
    s = dict(result["schema_stats"])
    assert s.pop("warnings") == [] and s.pop("elapsed_us") is None
    return s


def test_rows_and_stats_of_every_form(tmp_path):
    db = open_db(tmp_path / "db")
    db.upsert_node("Person", "a", props={"age": "x"})
    db.upsert_node("Person", "b", props={"age": 3})
    r = db.execute_gql("CHECK CURRENT GRAPH TYPE ADD { NODE Person = {properties: {age: {types: ['int']}}} } "
                       "OPTIONS {max_violations: 0}")
    assert r["kind"] == "schema" and r["stats"]["rows_returned"] == 1
    assert r["rows"] == [{"operation": "check_graph_type_add", "target_kind": "node", "label": "Person",
                          "checked_records": 2, "violation_count": 1, "truncated": True, "scan_limit_hit": False,
                          "violations": []}]
    r = db.execute_gql("CHECK CURRENT GRAPH TYPE SET { NODE Person = {properties: {age: {types: ['int']}}} }")
    (v,) = r["rows"][0]["violations"]
    assert v["path"] == "properties.age" and v["target"] == {
        "id": {"type": "uint", "value": "1"}, "key": "a", "kind": "node", "labels": ["Person"]}
    assert stats(r) == {"operation": "check_graph_type_set", "targets_checked": 1, "targets_published": 0,
                        "targets_dropped": 0, "checked_records": 2, "violation_count": 1, "truncated": False,
                        "scan_limit_hit": False}
    assert shown(db) == {}  # CHECK publishes nothing

    # A refused ALTER publishes nothing and names the violation.
    before = manifest_bytes(tmp_path / "db")
    with pytest.raises(VelstrandError, match="^invalid operation: schema publication rejected: "):
        db.execute_gql("ALTER CURRENT GRAPH TYPE ADD { NODE Other = {}, NODE Person = {properties: {age: {types: ['int']}}} }")
    with pytest.raises(VelstrandError, match="scan limit exceeded$"):
        db.execute_gql("ALTER CURRENT GRAPH TYPE ADD { NODE Person = {} } OPTIONS {scan_limit: 1}")
    with pytest.raises(VelstrandError, match="must be a map"):
        db.execute_gql("ALTER CURRENT GRAPH TYPE ADD { NODE Other = {}, NODE Person = {weight: 1} }")
    with pytest.raises(VelstrandError, match="ReadOnly"):
        db.execute_gql("DROP CURRENT GRAPH TYPE", mode="read_only")
    assert shown(db) == {} and db.get_node_label_id("Other") is None
    assert manifest_bytes(tmp_path / "db") == before

    r = db.execute_gql("ALTER CURRENT GRAPH TYPE ADD { NODE Person = {}, EDGE KNOWS = {} }")
    assert stats(r) == {"operation": "alter_graph_type_add", "targets_checked": 2, "targets_published": 2,
                        "targets_dropped": 0, "checked_records": 2, "violation_count": 0, "truncated": False,
                        "scan_limit_hit": False}
    r = db.execute_gql("ALTER CURRENT GRAPH TYPE DROP { EDGE KNOWS, NODE Nobody }")
    assert r["columns"] == ["operation", "target_kind", "label", "action"]
    assert [list(row.values()) for row in r["rows"]] == [["alter_graph_type_drop", "edge", "KNOWS", "dropped"],
                                                         ["alter_graph_type_drop", "node", "Nobody", "not_found"]]
    r = db.execute_gql("ALTER CURRENT GRAPH TYPE SET {}", compact_rows=True)
    assert r["rows"] == [["alter_graph_type_set", "graph", None, "published_empty_graph_type", 0, 0, False, False]]
    assert shown(db) == {}
    r = db.execute_gql("DROP CURRENT GRAPH TYPE", compact_rows=True)
    assert r["rows"] == [["drop_current_graph_type", "graph", None, "dropped", 0, 0]]
    r = db.execute_gql("CHECK CURRENT GRAPH TYPE SET {}", compact_rows=True, profile=True)
    assert r["rows"] == [["check_graph_type_set", "graph", None, 0, 0, False, False, []]]
    assert r["stats"]["elapsed_us"] is not None and r["schema_stats"]["elapsed_us"] is not None
    db.close()


def test_show_order_filters_and_max_rows_in_read_only_mode(db):
    db.execute_gql("ALTER CURRENT GRAPH TYPE SET { NODE a = {}, NODE B = {}, EDGE R = {}, NODE Ba = {} }")
    ro = {"mode": "read_only"}
    r = db.execute_gql("SHOW CURRENT GRAPH TYPE", **ro)
    assert [(x["target_kind"], x["label"]) for x in r["rows"]] == [("node", "B"), ("node", "Ba"), ("node", "a"),
                                                                     ("edge", "R")]
    assert r["schema_stats"]["operation"] == "show_current_graph_type"
    assert [x["label"] for x in db.execute_gql("SHOW NODE SCHEMAS", **ro)["rows"]] == ["B", "Ba", "a"]
    assert [x["label"] for x in db.execute_gql("SHOW EDGE SCHEMAS", **ro)["rows"]] == ["R"]
    assert db.execute_gql("SHOW EDGE SCHEMA R", **ro)["rows"][0]["schema"]["allow_self_loops"] is True
    none = db.execute_gql("SHOW NODE SCHEMA R", **ro)
    assert none["rows"] == [] and none["stats"]["rows_returned"] == 0
    assert len(db.execute_gql("SHOW CURRENT GRAPH TYPE", max_rows=4)["rows"]) == 4
    with pytest.raises(VelstrandError, match=r"^invalid operation: GQL schema SHOW result has 4 rows, exceeding "
                                             r"max_rows=3; schema SHOW does not support cursors$"):
        db.execute_gql("SHOW CURRENT GRAPH TYPE", max_rows=3)
    r = db.execute_gql("CHECK CURRENT GRAPH TYPE ADD { NODE a = {} }", **ro)
    assert r["rows"][0]["operation"] == "check_graph_type_add"
    with pytest.raises(VelstrandError, match="not allowed in ReadOnly mode"):
        db.execute_gql("ALTER CURRENT GRAPH TYPE DROP { NODE a }", **ro)
    assert len(shown(db)) == 4


def test_explain_plans_and_writes_nothing(tmp_path):
    db = open_db(tmp_path / "db")
    db.execute_gql("ALTER CURRENT GRAPH TYPE SET { NODE A = {} }")
    before, manifest = shown(db), manifest_bytes(tmp_path / "db")
    cases = {
        "ALTER CURRENT GRAPH TYPE ADD { EDGE E = {}, NODE B = {}, NODE C = {} } OPTIONS {scan_limit: 0}":
            ("alter_graph_type_add", [("node", "B", "publish"), ("node", "C", "publish"), ("edge", "E", "publish")],
             (False, True, True, True, False), {"max_violations": 1, "chunk_size": 4096, "scan_limit": 0}),
        "ALTER CURRENT GRAPH TYPE SET {}":
            ("alter_graph_type_set", [("graph", None, "publish_empty_graph_type")],
             (True, True, False, True, False), {"max_violations": 1, "chunk_size": 4096, "scan_limit": None}),
        "ALTER CURRENT GRAPH TYPE DROP { EDGE E, NODE A }":
            ("alter_graph_type_drop", [("edge", "E", "drop"), ("node", "A", "drop")],
             (False, True, False, True, False), {"max_violations": None, "chunk_size": None, "scan_limit": None}),
        "DROP CURRENT GRAPH TYPE":
            ("drop_current_graph_type", [("graph", None, "drop")],
             (True, True, False, True, False), {"max_violations": None, "chunk_size": None, "scan_limit": None}),
        "CHECK CURRENT GRAPH TYPE SET {}":
            ("check_graph_type_set", [("graph", None, "check_empty_graph_type")],
             (True, False, False, False, True), {"max_violations": 100, "chunk_size": 4096, "scan_limit": None}),
        "SHOW NODE SCHEMA A":
            ("show_node_schema", [("node", "A", "show")],
             (False, False, False, False, True), {"max_violations": None, "chunk_size": None, "scan_limit": None}),
    }
    for q, (operation, targets, flags, options) in cases.items():
        plan = db.explain_gql(q)
        s = plan["schema"]
        assert plan["kind"] == "schema" and plan["read"] is None and plan["index"] is None
        assert s["operation"] == operation and s["options"] == options, q
        assert [(t["target_kind"], t["label"], t["action"]) for t in s["targets"]] == targets, q
        assert (s["replaces_entire_catalog"], s["publishes_manifest"], s["validates_existing_data"],
                s["uses_core_write_queue"], s["side_effect_free"]) == flags, q
        queue_note = "core serialized write queue" in plan["notes"][1]
        assert queue_note == s["uses_core_write_queue"] and plan["notes"][0].startswith("Schema explain is")
        # include_plan attaches the same plan before running the statement.
        if operation.startswith("show"):
            assert db.execute_gql(q, include_plan=True)["plan"] == plan
    assert shown(db) == before
    for q in ("CREATE PROPERTY INDEX FOR (n:A) ON (n.x) KIND RANGE",
              "DROP PROPERTY INDEX FOR (n:A) ON (n.x) KIND RANGE"):
        assert db.explain_gql(q)["index"]["side_effect_free"] is False
    assert db.list_node_property_indexes() == [] and db.get_node_label_id("Zed") is None
    db.explain_gql("CREATE PROPERTY INDEX FOR (n:Zed) ON (n.x) KIND RANGE")
    assert db.get_node_label_id("Zed") is None and manifest_bytes(tmp_path / "db") == manifest
    db.close()


def wait_ready(db, query):
    import time
    for _ in range(500):
        rows = db.execute_gql(query)["rows"]
        if all(r["state"] == "ready" for r in rows):
            return rows
        time.sleep(0.01)
    raise AssertionError(rows)


def test_property_index_statements(tmp_path):
    db = open_db(tmp_path / "db")
    for i in range(5):
        db.upsert_node("Person", f"p{i}", props={"name": f"n{i % 2}", "age": i})
    r = db.execute_gql("CREATE PROPERTY INDEX FOR (n:Person) ON (n.name) KIND EQUALITY", include_plan=True)
    (row,) = r["rows"]
    info = db.list_node_property_indexes()[0]
    assert row["action"] == "ensured" and row["index_id"] == info.index_id and row["fields"] == [
        {"source": "property", "key": "name"}]
    assert (row["compound"], row["field_count"], row["last_error"]) == (False, 1, None)
    assert r["index_stats"] == {"operation": "create_property_index", "indexes_ensured": 1, "indexes_dropped": 0,
                                "indexes_returned": 0, "elapsed_us": None, "warnings": []}
    plan = r["plan"]["index"]
    assert plan["operation"] == "create_property_index" and plan["targets"] == [
        {"target_kind": "node", "label": "Person", "fields": [{"source": "property", "key": "name", "field": None}],
         "kind": "equality", "action": "ensure", "compound": False}]
    db.execute_gql("CREATE PROPERTY INDEX FOR (n:Person) ON (n.name) KIND RANGE")
    db.execute_gql("CREATE PROPERTY INDEX FOR (n:Person) ON (n.name, updatedAt(n)) KIND EQUALITY")
    db.execute_gql("CREATE PROPERTY INDEX FOR (n:Animal) ON (id(n)) KIND EQUALITY")
    db.execute_gql("CREATE PROPERTY INDEX FOR ()-[r:KNOWS]-() ON (id(endNode(r)), validTo(r)) KIND RANGE")
    listing = [(x["target_kind"], x["label"], [f.get("key") or f.get("field") for f in x["fields"]], x["kind"])
               for x in wait_ready(db, "SHOW PROPERTY INDEXES")]
    assert listing == [("node", "Animal", ["id"], "equality"), ("node", "Person", ["name"], "equality"),
                       ("node", "Person", ["name"], "range"), ("node", "Person", ["name", "updatedAt"], "equality"),
                       ("edge", "KNOWS", ["endNode", "validTo"], "range")]
    edge = db.execute_gql("SHOW EDGE PROPERTY INDEXES", mode="read_only")
    assert [x["label"] for x in edge["rows"]] == ["KNOWS"] and edge["rows"][0]["compound"] is True
    assert edge["index_stats"]["indexes_returned"] == 1
    assert len(db.execute_gql("SHOW NODE PROPERTY INDEXES")["rows"]) == 4
    assert len(db.execute_gql("SHOW PROPERTY INDEXES", max_rows=5)["rows"]) == 5
    with pytest.raises(VelstrandError, match=r"^invalid operation: GQL index SHOW result has 5 rows, exceeding "
                                             r"max_rows=4; index SHOW does not support cursors$"):
        db.execute_gql("SHOW PROPERTY INDEXES", max_rows=4)
    db.close()

    db = open_db(tmp_path / "db")
    assert len(db.execute_gql("SHOW PROPERTY INDEXES")["rows"]) == 5
    drop = "DROP PROPERTY INDEX FOR (n:Person) ON (n.name) KIND RANGE"
    r = db.execute_gql(drop, compact_rows=True)
    assert r["rows"] == [["drop_property_index", "node", "Person", [{"source": "property", "key": "name"}], "range",
                          "dropped", False, 1]]
    assert r["index_stats"]["indexes_dropped"] == 1
    r = db.execute_gql(drop)
    assert r["rows"][0]["action"] == "not_found" and r["index_stats"]["indexes_dropped"] == 0
    assert len(db.execute_gql("SHOW PROPERTY INDEXES")["rows"]) == 4
    db.close()


def test_show_reports_a_damaged_index_as_failed_and_reads_stay_right(tmp_path):
    # An index whose stored sidecar is damaged: the first read through it
    # reports the damage, the answer still comes from the records, and SHOW
    # lists the index as failed with the damage as its last error.
    import time
    path = tmp_path / "db"
    db = velstrand.Velstrand.open(str(path), compact_after_n_flushes=0)
    for s in range(2):
        for i in range(30):
            db.upsert_node("P", f"k{s * 30 + i}", props={"age": (s * 30 + i) % 5, "k": s * 30 + i})
        db.flush()
    db.execute_gql("CREATE PROPERTY INDEX FOR (n:P) ON (n.age) KIND EQUALITY")
    wait_ready(db, "SHOW PROPERTY INDEXES")
    db.close()
    sidecars = glob.glob(str(path / "segments" / "*" / "secondary_indexes" / "node_prop_eq_*"))
    assert len(sidecars) == 2
    with open(sidecars[0], "r+b") as f:
        # The first group's value hash, past the header the open checks.
        f.seek(192 + 8)
        f.write(b"\xff" * 8)
    db = velstrand.Velstrand.open(str(path), compact_after_n_flushes=0)
    q = "MATCH (n:P) WHERE n.age = 2 RETURN n.k AS k ORDER BY k"
    want = [{"k": i} for i in range(60) if i % 5 == 2]
    assert db.execute_gql(q)["rows"] == want
    for _ in range(500):
        (row,) = db.execute_gql("SHOW PROPERTY INDEXES")["rows"]
        if row["state"] == "failed":
            break
        time.sleep(0.01)
    assert row["state"] == "failed"
    # Its payload no longer matches its digest, checked before its groups.
    assert row["last_error"].startswith("corrupt record: segment ") and \
        "component NodePropertyEqualityIndex { index_id: 1 } payload SHA-256 does not match its record" \
        in row["last_error"]
    assert db.execute_gql(q)["rows"] == want
    db.close()


def test_a_later_read_uses_the_created_index_also_after_reopen(tmp_path):
    path = tmp_path / "db"
    db = open_db(path)
    for i in range(50):
        db.upsert_node("Person", f"p{i}", props={"name": f"n{i % 5}", "age": i})
    db.flush()
    # In the memtable: one node leaves the group read, one joins it.
    db.upsert_node("Person", "p6", props={"name": "n2", "age": 6})
    db.upsert_node("Person", "p50", props={"name": "n1", "age": 50})
    q = "MATCH (n:Person) WHERE n.name = 'n1' RETURN n.age AS a ORDER BY a"
    want = [{"a": i} for i in range(51) if i % 5 == 1 and i != 6 or i == 50]

    def source(db, **options):
        (line,) = [x for x in db.explain_gql(q, **options)["read"]["projection"]
                   if x.startswith("graph row plan: NodeCandidateSource: ")]
        return line.split("source=")[1].split(";")[0]

    assert source(db, allow_full_scan=True) == "FallbackNodeLabelScan"
    assert db.execute_gql(q, allow_full_scan=True)["rows"] == want
    db.execute_gql("CREATE PROPERTY INDEX FOR (n:Person) ON (n.name) KIND EQUALITY")
    wait_ready(db, "SHOW PROPERTY INDEXES")
    for reopen in (False, True):
        if reopen:
            db.close()
            db = open_db(path)
            wait_ready(db, "SHOW PROPERTY INDEXES")
        assert source(db) == "PropertyEqualityIndex"
        assert db.execute_gql(q)["rows"] == want
    db.close()
