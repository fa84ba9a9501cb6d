"""Edge query plans as explain shows them over real databases: exact
equality estimates on an active memtable, IN lists past the probe limit,
compound coverage before and after a flush, and the streamed validity
window, each checked against the query's answer."""
import time

import velstrand


def settle(db):
    for _ in range(2000):
        if all(i.state == "ready" for i in db.list_edge_property_indexes()):
            return
        time.sleep(0.01)
    raise AssertionError([i.state for i in db.list_edge_property_indexes()])


def source_kinds(node):
    out = [node["kind"]]
    for child in node.get("inputs", []):
        out += source_kinds(child)
    if "input" in node:
        out += source_kinds(node["input"])
    return out


def find(node, kind):
    if node["kind"] == kind:
        return node
    for child in node.get("inputs", []) + ([node["input"]] if "input" in node else []):
        hit = find(child, kind)
        if hit is not None:
            return hit
    return None


def graph(db, count, props):
    nodes = [db.upsert_node("N", f"n{i}") for i in range(10)]
    ids = []
    for i in range(count):
        ids.append(db.upsert_edge(nodes[i % 10], nodes[(i * 7 + 3) % 10], "KNOWS", props=props(i),
                                  weight=(i % 8) / 4, valid_from=(i % 9) * 50, valid_to=(i % 9) * 50 + 300))
    return nodes, sorted(set(ids))


def test_equality_estimates_on_an_active_memtable(db):
    db.ensure_edge_property_index("KNOWS", {"kind": "equality", "fields": [{"source": "property", "key": "since"}]})
    _, ids = graph(db, 30, lambda i: {"since": i % 3})
    settle(db)
    none = db.explain_edge_query({"label": "KNOWS", "filter": {"property": "since", "eq": 7}})
    assert none["root"]["input"]["kind"] == "empty_result"
    assert list(db.query_edge_ids({"label": "KNOWS", "filter": {"property": "since", "eq": 7}}).items) == []
    some = db.explain_edge_query({"label": "KNOWS", "filter": {"property": "since", "eq": 1.0}})
    assert "edge_property_equality_index" in source_kinds(some["root"])
    assert some["estimated_candidates"] == 10
    assert len(db.query_edge_ids({"label": "KNOWS", "filter": {"property": "since", "eq": 1}}).items) == 10


def test_in_lists_past_the_probe_limit_are_verified(db):
    db.ensure_edge_property_index("KNOWS", {"kind": "equality", "fields": [{"source": "property", "key": "since"}]})
    _, ids = graph(db, 40, lambda i: {"since": i})
    settle(db)
    q = {"label": "KNOWS", "filter": {"property": "since", "in": list(range(0, 514, 2))}}  # 257 values
    e = db.explain_edge_query(q)
    assert "planning_probe_budget_exceeded" in e["warnings"]
    assert "edge_property_equality_index" not in source_kinds(e["root"])
    assert list(db.query_edge_ids(q).items) == ids[0:40:2]
    # 1 and 1.0 are one value: a single probe, named in bracket form
    e = db.explain_edge_query({"label": "KNOWS", "filter": {"property": "since", "in": [1, 1.0]}})
    assert e["estimated_candidates"] == 1


def test_compound_coverage_follows_the_statistics(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    db.ensure_edge_property_index("KNOWS", {"kind": "equality", "fields": [{"source": "property", "key": "a"},
                                                                           {"source": "property", "key": "b"}]})
    _, ids = graph(db, 60, lambda i: {"a": i % 3, "b": f"t{i % 2}"})
    settle(db)
    q = {"label": "KNOWS", "filter": {"and": [{"property": "a", "eq": 1}, {"property": "b", "in": ["t0", "t1"]}]}}
    want = list(db.query_edge_ids(q).items)
    assert len(want) == 20
    details = find(db.explain_edge_query(q)["root"], "compound_equality_index")["details"]
    assert (details["coverage"], details["fallback_reason"], details["in_expansions"]) == ("memtable-only", None, 2)
    assert details["matched_prefix_len"] == 2
    db.flush()
    settle(db)
    details = find(db.explain_edge_query(q)["root"], "compound_equality_index")["details"]
    assert details["coverage"] == "complete"
    assert details["estimated_candidates"] == 20
    assert list(db.query_edge_ids(q).items) == want
    db.close()


def test_validity_window_streams_buffered_sources(tmp_path):
    # Both validity sides pass the candidate cap of 4096, each within the
    # wider cap of a value index: read whole, sorted by id, intersected.
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    nodes = [db.upsert_node("N", f"n{i}") for i in range(100)]
    ids = [db.upsert_edge(nodes[i % 100], nodes[i // 100], "KNOWS", valid_from=(i % 9) * 50,
                          valid_to=(i % 9) * 50 + 300) for i in range(6000)]
    db.flush()
    q = {"filter": {"valid_at": 350}}
    e = db.explain_edge_query(q)
    inner = e["root"]["input"]
    assert inner["kind"] == "intersect" and inner["mode"] == "streamed"
    assert [c["kind"] for c in inner["inputs"]] == ["buffered_id_sort", "buffered_id_sort"]
    edges = db.get_edges(ids)
    want = [x.id for x in edges if x is not None and x.valid_from <= 350 < x.valid_to]
    assert list(db.query_edge_ids(q).items) == want
    db.close()


def test_damaged_sidecars_leave_the_predicate_to_verification(tmp_path):
    path = tmp_path / "db"
    db = velstrand.Velstrand.open(str(path))
    nodes = [db.upsert_node("N", f"n{i}") for i in range(50)]
    for i in range(2000):
        db.upsert_edge(nodes[i % 50], nodes[i // 50], "KNOWS", props={"since": i % 100})
    db.flush()
    db.ensure_edge_property_index("KNOWS", {"kind": "range", "fields": [{"source": "property", "key": "since"}]})
    db.ensure_edge_property_index("KNOWS", {"kind": "equality", "fields": [{"source": "property", "key": "since"}]})
    settle(db)
    queries = [{"label": "KNOWS", "filter": {"property": "since", "gte": 10, "lt": 12}},
               {"label": "KNOWS", "filter": {"property": "since", "eq": 10}}]
    want = [list(db.query_edge_ids(q).items) for q in queries]
    assert [len(w) for w in want] == [40, 20]
    db.close()
    files = list(path.glob("segments/seg_*/secondary_indexes/edge_prop_*"))
    assert len(files) == 2
    for f in files:
        data = bytearray(f.read_bytes())
        data[10] ^= 0xFF
        data[len(data) // 2] ^= 0xFF
        f.write_bytes(bytes(data))
    db = velstrand.Velstrand.open(str(path))
    for q, w in zip(queries, want):
        e = db.explain_edge_query(q)
        assert "missing_ready_index" in e["warnings"]
        assert not set(source_kinds(e["root"])) & {"edge_property_range_index", "edge_property_equality_index"}
        assert list(db.query_edge_ids(q).items) == w
    db.close()
