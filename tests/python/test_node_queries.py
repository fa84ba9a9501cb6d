"""Node queries (query_node_ids, query_nodes, explain_node_query): request
parsing and its error texts, answers against a brute-force evaluation over
every node across memtables, segments, deletes and reopen, paging, and the
explain dictionary."""
import copy
import math

import pytest

import velstrand

# --- request parsing ---


class ToDict:
    def __init__(self, value):
        self.value = value

    def to_dict(self):
        return self.value


PARSE_ERRORS = [
    # request shape
    (["x"], TypeError, "node query request must be a dict or expose to_dict()"),
    (ToDict([1]), TypeError, "list"),
    # key order: the legacy label key comes before a bad limit
    ({"label": None, "limit": True}, ValueError, "node query label is no longer supported; use label_filter"),
    ({"limit": True}, TypeError, "node query limit must be an integer, not bool"),
    ({"limit": -1}, OverflowError, None),
    ({"after": False}, TypeError, "node query after must be an integer, not bool"),
    ({"order_by": "node_id_desc"}, ValueError, "Invalid order_by 'node_id_desc'. Must be 'node_id_asc'."),
    ({"order_by": 3}, TypeError, None),
    ({"label_filter": ["A"]}, TypeError, "node query label_filter must be a dict"),
    ({"label_filter": {"labels": "A"}}, TypeError, "node query label_filter labels must be a sequence of str, not str"),
    ({"label_filter": {"labels": ["A"], "mode": "ANY"}}, ValueError,
     "node query label_filter mode must be 'any' or 'all', got 'ANY'"),
    ({"label_filter": {"labels": ["A"], "x": 1}}, ValueError, "node query label_filter does not accept field 'x'"),
    ({"ids": (1, 2)}, TypeError, "tuple"),
    ({"ids": [1, True]}, TypeError, "node query ids[1] must be an integer, not bool"),
    ({"keys": "k1"}, TypeError, None),
    ({"where": {}}, ValueError, "node query where is no longer supported; use filter"),
    ({"predicates": []}, ValueError, "node query predicates are no longer supported; use filter"),
    # filter trees
    ({"filter": []}, TypeError, "node query filter must be a dict"),
    ({"filter": {}}, ValueError, "node query filter must not be an empty object"),
    ({"filter": {"AND": []}}, ValueError, "node query filter must contain exactly one boolean tag or leaf selector"),
    ({"filter": {"and": [], "or": []}}, ValueError,
     "node query filter must contain exactly one boolean tag or leaf selector"),
    ({"filter": {"property": "x", "Eq": 3}}, ValueError,
     "node query filter uses unsupported uppercase filter field 'Eq'"),
    ({"filter": {"and": []}}, ValueError, "node query filter and must contain at least one child"),
    ({"filter": {"and": ({"property": "x", "exists": True},)}}, TypeError, "tuple"),
    ({"filter": {"and": [{"property": "x", "exists": True}], "note": 1}}, ValueError,
     "node query filter does not accept field 'note'"),
    ({"filter": {"or": [{"property": "x", "exists": True}, {"not": {"property": "", "eq": 1}}]}}, ValueError,
     "node query filter or[1] not property must be non-empty"),
    ({"filter": {"property": "x", "eq": 1, "in": [1]}}, ValueError,
     "node query filter property filter must specify exactly one operator family"),
    ({"filter": {"property": "x"}}, ValueError,
     "node query filter property filter must specify exactly one operator family"),
    ({"filter": {"property": "x", "exists": False}}, ValueError, "node query filter exists must be true"),
    ({"filter": {"property": "x", "in": []}}, ValueError, "node query filter in must contain at least one value"),
    ({"filter": {"property": "x", "gt": 1, "gte": 2}}, ValueError,
     "node query filter range predicate cannot specify both gt and gte"),
    ({"filter": {"updated_at": {"gt": 1, "x": 2}}}, ValueError,
     "node query filter updated_at does not accept field 'x'"),
    ({"filter": {"updated_at": {"gt": True}}}, TypeError,
     "node query filter updated_at gt must be an integer, not bool"),
    ({"filter": {"updated_at": {}}}, ValueError,
     "node query filter updated_at range predicate requires at least one of gt, gte, lt, or lte"),
    ({"filter": {"weight": {"gt": 1}}}, ValueError,
     "node query filter must contain exactly one boolean tag or leaf selector"),
]


@pytest.mark.parametrize("request_, exc, message", PARSE_ERRORS)
def test_request_parsing_errors(db, request_, exc, message):
    with pytest.raises(exc) as info:
        db.query_node_ids(request_)
    if message is not None:
        assert message in str(info.value)


def test_filter_nesting_is_capped(db):
    deep = {"property": "x", "exists": True}
    for _ in range(70):
        deep = {"not": deep}
    with pytest.raises(ValueError, match="nests deeper than 64 levels"):
        db.query_node_ids({"label_filter": {"labels": ["A"]}, "filter": deep})
    looped = {"and": []}
    looped["and"].append(looped)
    with pytest.raises(ValueError, match="nests deeper than 64 levels"):
        db.query_node_ids({"label_filter": {"labels": ["A"]}, "filter": looped})



def test_a_request_sent_again_answers_for_its_data_at_each_call(db):
    # One dict changed in place between calls, each answer compared with the
    # same data sent through to_dict(), which is parsed afresh every time.
    db.upsert_node("P", "k1", props={"v": 1, "s": "1"})
    db.upsert_node("P", "k2", props={"v": 2, "s": "\u00e9"})
    db.upsert_node("P", "kt", props={"v": True})
    db.upsert_node("P", "kf", props={"v": 1.5})
    db.upsert_node("Q", "kq", props={"v": 1})
    req = {"label_filter": {"labels": ["P"]}, "filter": {"property": "v", "eq": 1}}
    steps = [
        lambda: None,
        lambda: req["filter"].update(eq=2),
        lambda: req["filter"].update(eq=True),
        lambda: req["filter"].update(eq=1.5),
        lambda: req["filter"].update(property="s", eq="\u00e9"),
        lambda: req["filter"].update(eq="1"),
        lambda: req["label_filter"]["labels"].append("Q"),
        lambda: req["label_filter"].update(mode="any"),
        lambda: req.update(filter={"property": "v", "eq": 1}),
        lambda: req.update(limit=1),
        lambda: req.update(limit=None),
        lambda: req.update(keys=["kq"], label_filter={"labels": ["Q"]}),
    ]
    for step in steps:
        step()
        fresh = ToDict(copy.deepcopy(req))
        for _ in range(3):
            assert list(db.query_node_ids(req).items) == list(db.query_node_ids(fresh).items)
            assert [v.key for v in db.query_nodes(req).items] == [v.key for v in db.query_nodes(fresh).items]
    # A request that fails fails on every call, and its fixed form answers.
    req["filter"] = {"property": "v"}
    for _ in range(2):
        with pytest.raises(ValueError):
            db.query_node_ids(req)
    req["filter"]["exists"] = True
    assert [v.key for v in db.query_nodes(req).items] == ["kq"]
    assert [v.key for v in db.query_nodes(req).items] == ["kq"]


ENGINE_ERRORS = [
    ({}, "node query requires label_filter, ids, keys, or allow_full_scan"),
    ({"filter": {"property": "x", "exists": True}}, "node query requires label_filter, ids, keys, or allow_full_scan"),
    ({"keys": ["a"]}, "node query keys require exactly one resolved label"),
    ({"keys": ["a"], "label_filter": {"labels": ["A", "B"]}}, "node query keys require exactly one resolved label"),
    ({"label_filter": {"labels": []}}, "node label set must contain at least one label"),
    ({"label_filter": {"labels": ["A", "A"]}}, "node label set contains duplicate label 'A'"),
    ({"label_filter": {"labels": [f"L{i}" for i in range(11)]}}, "node label set must contain at most"),
    ({"label_filter": {"labels": ["A"]}, "filter": {"property": "x", "gt": "a"}},
     "range bound must be a finite numeric scalar"),
    ({"label_filter": {"labels": ["A"]}, "filter": {"property": "x", "lt": math.inf}},
     "non-finite float is not valid for numeric range bounds"),
    # labels are normalized before the filter, and the filter's faults count
    # even when the labels match nothing
    ({"label_filter": {"labels": []}, "filter": {"property": "x", "gt": "a"}},
     "node label set must contain at least one label"),
    ({"label_filter": {"labels": ["Missing"]}, "filter": {"property": "x", "gt": "a"}},
     "range bound must be a finite numeric scalar"),
    ({"label_filter": {"labels": ["A", "Missing"]}, "keys": ["k"], "filter": {"and": [
        {"property": "x", "exists": True}, {"property": "x", "lt": math.nan}]}},
     "non-finite float is not valid for numeric range bounds"),
]


@pytest.mark.parametrize("request_, message", ENGINE_ERRORS)
def test_engine_refusals(db, request_, message):
    db.upsert_node(["A", "B"], "k")
    with pytest.raises(velstrand.VelstrandError, match="invalid operation: " + message.replace("(", r"\(")):
        db.query_node_ids(request_)


def test_accepted_edges_of_normalization(db):
    a = db.upsert_node("A", "a")
    b = db.upsert_node("A", "b")
    assert list(db.query_node_ids({"ids": [b, a, b]}).items) == sorted([a, b])
    page = db.query_node_ids({"keys": ["b", "a", "b"], "label_filter": {"labels": ["A"]}, "limit": 0,
                              "order_by": "nodeIdAsc"})
    assert list(page.items) == sorted([a, b]) and page.next_cursor is None
    assert list(db.query_node_ids(ToDict({"keys": ["a"], "label_filter": {"labels": ["Missing"]}})).items) == []
    # a filter that can never match needs no anchor
    assert list(db.query_node_ids({"filter": {"and": [{"property": "x", "exists": True},
                                                      {"property": "x", "missing": True}]}}).items) == []
    assert list(db.query_node_ids({"label_filter": {"labels": ["A", "Missing"], "mode": "any"}}).items) == sorted([a, b])
    assert list(db.query_node_ids({"label_filter": {"labels": ["A", "Missing"]}}).items) == []


# --- answers against a brute-force evaluation ---

def brute_filter(f, node):
    if "and" in f:
        return all(brute_filter(c, node) for c in f["and"])
    if "or" in f:
        return any(brute_filter(c, node) for c in f["or"])
    if "not" in f:
        return not brute_filter(f["not"], node)
    if "updated_at" in f:
        r = f["updated_at"]
        t = node.updated_at
        return ((("gt" not in r) or t > r["gt"]) and (("gte" not in r) or t >= r["gte"]) and
                (("lt" not in r) or t < r["lt"]) and (("lte" not in r) or t <= r["lte"]))
    key = f["property"]
    present = key in node.props
    value = node.props.get(key)
    if "exists" in f:
        return present
    if "missing" in f:
        return not present
    if "eq" in f:
        return present and num_eq(value, f["eq"])
    if "in" in f:
        return present and any(num_eq(value, v) for v in f["in"])
    if not present or isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    if isinstance(value, float) and not math.isfinite(value):
        return False
    return ((("gt" not in f) or value > f["gt"]) and (("gte" not in f) or value >= f["gte"]) and
            (("lt" not in f) or value < f["lt"]) and (("lte" not in f) or value <= f["lte"]))


def num_eq(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    return type(a) is type(b) and a == b


def brute(nodes, q):
    out = []
    lf = q.get("label_filter")
    for n in nodes:
        if lf:
            labels = set(lf["labels"])
            have = set(n.labels)
            if lf.get("mode") == "any":
                if not labels & have:
                    continue
            elif not labels <= have:
                continue
        if q.get("ids") and n.id not in q["ids"]:
            continue
        if q.get("keys") and n.key not in q["keys"]:
            continue
        if "filter" in q and not brute_filter(q["filter"], n):
            continue
        out.append(n.id)
    return sorted(out)


QUERIES = [
    {"label_filter": {"labels": ["A"]}},
    {"label_filter": {"labels": ["A", "B"], "mode": "any"}},
    {"label_filter": {"labels": ["A", "B"]}},
    {"allow_full_scan": True},
    {"allow_full_scan": True, "filter": {"property": "age", "gte": 30}},
    {"label_filter": {"labels": ["A"]}, "keys": ["k3", "k7", "k40", "nope"]},
    {"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "eq": 30}},
    {"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "eq": 30.0}},
    {"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "in": [20, 31, 44, 31.0]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "gte": 25, "lt": 35}},
    {"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "gt": 47.5}},
    {"label_filter": {"labels": ["B"]}, "filter": {"property": "name", "eq": "n3"}},
    {"label_filter": {"labels": ["A"]}, "filter": {"and": [{"property": "age", "gte": 20},
                                                         {"property": "tier", "eq": 2}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"or": [{"property": "age", "eq": 21},
                                                        {"property": "tier", "eq": 1}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"not": {"property": "tier", "exists": True}}},
    {"label_filter": {"labels": ["A"]}, "filter": {"property": "tier", "missing": True}},
    {"label_filter": {"labels": ["A", "B"]}, "filter": {"and": [{"property": "age", "lt": 30},
                                                              {"not": {"property": "tier", "eq": 0}}]}},
    {"ids": [1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 10**12], "filter": {"property": "age", "exists": True}},
    {"ids": list(range(1, 40)), "label_filter": {"labels": ["A"]}, "filter": {"property": "age", "eq": 33}},
    {"label_filter": {"labels": ["A"]}, "filter": {"updated_at": {"gte": 0}}},
    {"label_filter": {"labels": ["A"]}, "filter": {"updated_at": {"lt": 0}}},
    {"label_filter": {"labels": ["Missing"]}},
    # normalization: repeated, nested and permuted children; contradictions
    # that fold to nothing and near misses that do not
    {"label_filter": {"labels": ["A"]}, "filter": {"and": [
        {"property": "tier", "eq": 2}, {"and": [{"property": "age", "gte": 20}, {"property": "tier", "eq": 2.0}]},
        {"property": "tier", "exists": True}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"or": [
        {"property": "tier", "eq": 1}, {"or": [{"property": "age", "eq": 21}, {"property": "tier", "eq": 1.0}]}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"not": {"not": {"property": "tier", "eq": 2}}}},
    {"label_filter": {"labels": ["A"]}, "filter": {"not": {"and": [{"property": "tier", "eq": 1},
                                                                   {"property": "tier", "eq": 2}]}}},
    {"label_filter": {"labels": ["A"]}, "filter": {"and": [{"property": "age", "eq": 30},
                                                         {"property": "age", "eq": 31}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"and": [{"property": "age", "gte": 40},
                                                         {"property": "age", "lt": 30}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"and": [{"property": "age", "gte": 30},
                                                         {"property": "age", "lte": 30.0}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"and": [{"property": "age", "in": [20, 21]},
                                                         {"property": "age", "in": [22, 23.0]}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"and": [{"property": "age", "in": [20, 21, 30]},
                                                         {"property": "age", "in": [30.0, 44]}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"and": [{"property": "age", "in": [20, 25, 30]},
                                                         {"property": "age", "gt": 26}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"and": [{"property": "age", "in": [20, 21]},
                                                         {"property": "age", "gt": 26}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"and": [{"property": "age", "in": [20, 21]},
                                                         {"property": "age", "eq": 22}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"and": [{"property": "tier", "in": [1, 2]},
                                                         {"property": "tier", "missing": True}]}},
    {"label_filter": {"labels": ["A"]}, "filter": {"and": [{"property": "tier", "exists": True},
                                                         {"not": {"property": "tier", "exists": True}}]}},
    {"label_filter": {"labels": ["A", "B"], "mode": "any"}, "filter": {"or": [
        {"and": [{"property": "age", "eq": 30}, {"property": "age", "eq": 31}]}, {"property": "tier", "eq": 0}]}},
    {"allow_full_scan": True, "filter": {"and": [{"property": "name", "eq": "n3"}, {"property": "age", "gte": 0}]}},
    {"allow_full_scan": True, "filter": {"and": [{"property": "name", "in": ["n3", "n4"]},
                                                 {"property": "name", "in": ["n4", "n5"]}]}},
    # long lists (searched by canonical key when verified)
    {"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "in": [
        *range(0, 60, 3), *(float(v) + 0.5 for v in range(20)), "30", 31.0, 2**63, True, None]}},
    {"allow_full_scan": True, "filter": {"or": [
        {"property": "name", "in": [f"n{i}" for i in range(0, 40, 3)]},
        {"not": {"property": "age", "in": list(range(20, 50, 2))}}]}},
]


def populate(db, start, count):
    ids = []
    for i in range(start, start + count):
        labels = ["A"] if i % 3 else ["A", "B"]
        if i % 7 == 0:
            labels = ["B"]
        props = {"age": (i % 30) + 20 if i % 4 else float((i % 30) + 20), "name": f"n{i % 10}"}
        if i % 5:
            props["tier"] = i % 3
        ids.append(db.upsert_node(labels, f"k{i}", props=props))
    return ids


def all_nodes(db, ids):
    return [n for n in db.get_nodes(ids) if n is not None]


def id_pages(db, q, limit):
    """Every id of the query, page after page; each cursor is its page's last id."""
    paged, after = [], None
    while True:
        page = db.query_node_ids({**q, "limit": limit, **({"after": after} if after is not None else {})})
        paged += list(page.items)
        after = page.next_cursor
        if after is None:
            return paged
        assert after == paged[-1]


def check_all(db, ids):
    nodes = all_nodes(db, ids)
    for q in QUERIES:
        want = brute(nodes, q)
        got = list(db.query_node_ids(q).items)
        assert got == want, q
        # pages return every node once
        assert id_pages(db, q, 7) == want, q
        views = db.query_nodes(q).items
        assert [v.id for v in views] == want


def test_queries_match_brute_force_across_sources_deletes_and_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    db.ensure_node_property_index("A", {"kind": "equality", "fields": [{"source": "property", "key": "age"}]})
    db.ensure_node_property_index("A", {"kind": "range", "fields": [{"source": "property", "key": "age"}]})
    db.ensure_node_property_index("A", {"kind": "equality", "fields": [{"source": "property", "key": "tier"}]})
    ids = populate(db, 0, 60)
    check_all(db, ids)                  # active memtable only
    db.flush()
    check_all(db, ids)                  # one segment
    ids += populate(db, 60, 40)
    for victim in ids[::9]:
        db.delete_node(victim)
    db.remove_node_label(ids[12], "A")
    db.upsert_node(["A"], "k4", props={"age": 99})   # a newer version shadows an older one
    check_all(db, ids)                  # memtable over a segment, deletes in the memtable
    db.flush()
    check_all(db, ids)                  # two segments, the older one stale
    db.compact()
    check_all(db, ids)
    db.close()
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    check_all(db, ids)
    db.close()


def test_prune_policies_hide_nodes(db):
    ids = populate(db, 0, 20)
    db.set_prune_policy("light", max_weight=0.5)
    light = db.upsert_node("A", "light", props={"age": 30}, weight=0.25)
    got = list(db.query_node_ids({"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "eq": 30}}).items)
    assert light not in got
    assert got == brute(all_nodes(db, ids), {"label_filter": {"labels": ["A"]},
                                             "filter": {"property": "age", "eq": 30}})


def test_pages_of_a_limit(db):
    ids = [db.upsert_node("A", f"k{i}") for i in range(5)]
    first = db.query_node_ids({"label_filter": {"labels": ["A"]}, "limit": 2})
    assert list(first.items) == ids[:2] and first.next_cursor == ids[1]
    second = db.query_nodes({"label_filter": {"labels": ["A"]}, "limit": 2, "after": first.next_cursor})
    assert [v.id for v in second.items] == ids[2:4] and second.next_cursor == ids[3]
    last = db.query_node_ids({"label_filter": {"labels": ["A"]}, "limit": 1, "after": ids[3]})
    assert list(last.items) == ids[4:] and last.next_cursor is None
    assert list(db.query_node_ids({"label_filter": {"labels": ["A"]}, "after": 2**64 - 1}).items) == []
    huge = db.query_node_ids({"label_filter": {"labels": ["A"]}, "limit": 2**64 - 1})
    assert list(huge.items) == ids and huge.next_cursor is None


# --- explain ---

def explain_root(db, q):
    e = db.explain_node_query(q)
    assert e["kind"] == "node_query" and list(e) == ["kind", "root", "estimated_candidates", "warnings",
                                                     "notes", "public_inputs"]
    assert e["root"]["kind"] == "verify_node_filter"
    return e, e["root"]["input"]


def test_explain_leaves_warnings_and_notes(db):
    for i in range(10):
        db.upsert_node(["A", "B"] if i % 2 else ["A"], f"k{i}", props={"age": i})
    e, root = explain_root(db, {"label_filter": {"labels": ["A"]}})
    assert root == {"kind": "node_label_index"}
    assert (e["estimated_candidates"], e["warnings"]) == (10, [])
    assert e["notes"] == ["stale_node_label_membership_verification"]
    assert e["public_inputs"] == {"node_labels": [{"alias": None, "name": "A", "known": True, "mode": "all"}],
                                  "edge_labels": []}

    e, root = explain_root(db, {"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "eq": 3}})
    assert root == {"kind": "fallback_node_label_scan"}
    assert e["warnings"] == ["missing_ready_index", "using_fallback_scan", "verify_only_filter"]

    e, root = explain_root(db, {"label_filter": {"labels": ["A", "B"], "mode": "any"}})
    assert root == {"kind": "node_label_any_index"}
    assert e["notes"] == ["node_label_any_dedupe_before_pagination", "node_label_any_final_verification",
                          "stale_node_label_membership_verification"]

    e, root = explain_root(db, {"label_filter": {"labels": ["A", "B"]}})
    assert e["notes"] == ["node_label_all_superset_verification", "stale_node_label_membership_verification"]

    e, root = explain_root(db, {"allow_full_scan": True})
    assert root == {"kind": "fallback_full_node_scan"} and e["warnings"] == ["full_scan_explicitly_allowed"]
    assert e["notes"] == [] and e["public_inputs"]["node_labels"] == []

    e, root = explain_root(db, {"ids": [7], "filter": {"property": "age", "exists": True}})
    assert root == {"kind": "explicit_ids"} and e["warnings"] == ["verify_only_filter"]

    e, root = explain_root(db, {"label_filter": {"labels": ["Nope", "A"], "mode": "all"}})
    assert root == {"kind": "empty_result"} and e["estimated_candidates"] == 0
    assert e["warnings"] == ["unknown_node_label"] and e["notes"] == []
    assert e["public_inputs"]["node_labels"] == [{"alias": None, "name": "Nope", "known": False, "mode": "all"},
                                                 {"alias": None, "name": "A", "known": True, "mode": "all"}]


def test_explain_chooses_ready_indexes(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    for i in range(300):
        db.upsert_node("A", f"k{i}", props={"age": i % 100, "tier": i % 2})
    db.ensure_node_property_index("A", {"kind": "equality", "fields": [{"source": "property", "key": "age"}]})
    db.ensure_node_property_index("A", {"kind": "range", "fields": [{"source": "property", "key": "age"}]})
    import time
    deadline = time.time() + 60
    while any(i.state != "ready" for i in db.list_node_property_indexes()):
        assert time.time() < deadline
        time.sleep(0.02)
    e, root = explain_root(db, {"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "eq": 5}})
    assert root == {"kind": "property_equality_index"} and e["estimated_candidates"] == 3
    e, root = explain_root(db, {"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "lt": 2}})
    assert root == {"kind": "property_range_index"} and e["estimated_candidates"] == 6
    e, root = explain_root(db, {"label_filter": {"labels": ["A"]},
                                "filter": {"or": [{"property": "age", "eq": 1}, {"property": "age", "eq": 2}]}})
    assert root == {"kind": "union", "mode": "eager",
                    "inputs": [{"kind": "property_equality_index"}, {"kind": "property_equality_index"}]}
    # an unindexed branch sends the whole disjunction to verification
    e, root = explain_root(db, {"label_filter": {"labels": ["A"]},
                                "filter": {"or": [{"property": "age", "eq": 1}, {"property": "tier", "eq": 1}]}})
    assert root == {"kind": "fallback_node_label_scan"}
    assert "boolean_branch_fallback" in e["warnings"]
    # every plan gives the same answer
    for q in [{"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "eq": 5}},
              {"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "lt": 2}}]:
        assert len(db.query_node_ids(q).items) == db.explain_node_query(q)["estimated_candidates"]
    db.flush()
    e, root = explain_root(db, {"label_filter": {"labels": ["A"]}, "filter": {"property": "age", "eq": 5}})
    assert root == {"kind": "property_equality_index"} and e["estimated_candidates"] == 3
    db.close()


def test_compound_prefixes_plan_and_answer(tmp_path):
    import time
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    ids = []
    for i in range(200):
        ids.append(db.upsert_node("P", f"k{i}", props={"a": i % 4, "b": i % 10, "c": i}))
    ab = db.ensure_node_property_index("P", {"kind": "equality", "fields": [{"source": "property", "key": "a"},
                                                                          {"source": "property", "key": "b"}]})
    ac = db.ensure_node_property_index("P", {"kind": "range", "fields": [{"source": "property", "key": "a"},
                                                                       {"source": "property", "key": "c"}]})
    deadline = time.time() + 60
    while any(i.state != "ready" for i in db.list_node_property_indexes()):
        assert time.time() < deadline
        time.sleep(0.02)
    queries = [
        {"filter": {"and": [{"property": "a", "eq": 1}, {"property": "b", "in": [3, 5]}]}},
        {"filter": {"and": [{"property": "a", "eq": 2}, {"property": "c", "gte": 50, "lt": 90}]}},
        {"filter": {"property": "b", "eq": 2}},
        {"filter": {"property": "a", "eq": 3}},
    ]

    def check():
        nodes = all_nodes(db, ids)
        for q in queries:
            q = {"label_filter": {"labels": ["P"]}, **q}
            assert list(db.query_node_ids(q).items) == brute(nodes, q), q

    check()
    e, root = explain_root(db, {"label_filter": {"labels": ["P"]}, **queries[0]})
    assert root["kind"] == "compound_equality_index"
    d = root["details"]
    assert list(d) == ["index_id", "target_kind", "label", "kind", "fields", "compound", "matched_prefix_len",
                       "range_field", "in_expansions", "estimated_candidates", "coverage", "residual_predicates",
                       "final_verification", "fallback_reason"]
    assert (d["index_id"], d["target_kind"], d["label"], d["kind"]) == (ab.index_id, "node", "P", "equality")
    assert d["fields"] == [{"key": "a", "source": "property"}, {"key": "b", "source": "property"}]
    assert (d["matched_prefix_len"], d["range_field"], d["in_expansions"]) == (2, None, 2)
    assert (d["estimated_candidates"], d["coverage"], d["residual_predicates"]) == (20, "memtable-only", 0)
    assert e["estimated_candidates"] == 20 and d["fallback_reason"] is None
    e, root = explain_root(db, {"label_filter": {"labels": ["P"]}, **queries[1]})
    assert root["kind"] == "compound_range_index"
    assert root["details"]["range_field"] == {"key": "c", "source": "property"}
    assert root["details"]["index_id"] == ac.index_id
    # b alone is no left prefix of any declaration
    e, root = explain_root(db, {"label_filter": {"labels": ["P"]}, **queries[2]})
    assert root == {"kind": "fallback_node_label_scan"}
    assert "compound_index_prefix_not_satisfied" in e["warnings"]
    db.flush()
    for v in ids[::7]:
        db.delete_node(v)
    check()
    e, root = explain_root(db, {"label_filter": {"labels": ["P"]}, **queries[0]})
    # the flushed segment's statistics cover the index; the deletes sit in
    # the memtable and are left to verification
    assert root["kind"] == "compound_equality_index"
    assert (root["details"]["coverage"], root["details"]["fallback_reason"]) == ("complete", None)
    assert root["details"]["estimated_candidates"] == 20
    db.close()


# --- streamed plans and estimates without statistics ---

def wait_ready(db):
    import time
    deadline = time.time() + 60
    while any(i.state != "ready" for i in db.list_node_property_indexes()):
        assert time.time() < deadline
        time.sleep(0.02)


def test_broad_predicates_stream_and_answer_like_brute_force(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    for key in ("flag", "parity"):
        db.ensure_node_property_index("P", {"kind": "equality", "fields": [{"source": "property", "key": key}]})
    ids = []
    for s in range(0, 12000, 3000):
        ids += list(db.batch_upsert_nodes([{"labels": ["P"], "key": f"k{i}",
                                             "props": {"flag": i % 2, "parity": (i // 2) % 2}}
                                            for i in range(s, s + 3000)]))
        db.flush()
    wait_ready(db)
    for v in ids[::11]:
        db.delete_node(v)
    nodes = all_nodes(db, ids)
    label = {"labels": ["P"]}
    cases = [
        ({"property": "flag", "eq": 1},
         {"kind": "streamed_source", "input": {"kind": "property_equality_index"}}),
        ({"and": [{"property": "flag", "eq": 1}, {"property": "parity", "eq": 0}]},
         {"kind": "intersect", "mode": "streamed",
          "inputs": [{"kind": "property_equality_index"}, {"kind": "property_equality_index"}]}),
        ({"or": [{"property": "flag", "eq": 0}, {"property": "parity", "eq": 1}]},
         {"kind": "union", "mode": "streamed",
          "inputs": [{"kind": "property_equality_index"}, {"kind": "property_equality_index"}]}),
    ]
    for f, plan in cases:
        q = {"label_filter": label, "filter": f}
        _, root = explain_root(db, q)
        assert root == plan, f
        want = brute(nodes, q)
        assert list(db.query_node_ids(q).items) == want, f
        assert id_pages(db, q, 1000) == want, f
    db.close()


def test_segments_without_statistics_are_counted_through_their_indexes(tmp_path):
    import os
    import shutil
    from segment_files import segment_dirs
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate", compact_after_n_flushes=0)
    db.ensure_node_property_index("A", {"kind": "equality", "fields": [{"source": "property", "key": "age"}]})
    db.ensure_node_property_index("A", {"kind": "range", "fields": [{"source": "property", "key": "age"}]})
    ids = [db.upsert_node("A", f"k{i}", props={"age": i % 100}) for i in range(300)]
    db.flush()
    wait_ready(db)
    db.close()
    for d in segment_dirs(path):
        os.remove(os.path.join(path, "segments", d, "planner_stats.dat"))

    def stats_files(at):
        return [f for d in segment_dirs(at) for f in os.listdir(os.path.join(at, "segments", d))
                if f.startswith("planner_stats")]

    # The open has the index build worker write the missing statistics anew
    # in the background; estimates read while none is there yet count
    # through the indexes. Each try opens a fresh copy of the store.
    cases = [({"property": "age", "eq": 5}, "property_equality_index", 3),
             ({"property": "age", "lt": 2}, "property_range_index", 6),
             ({"updated_at": {"gte": 0}}, None, 300)]
    for attempt in range(50):
        at = str(tmp_path / f"try{attempt}")
        shutil.copytree(path, at)
        db = velstrand.Velstrand.open(at, wal_sync_mode="immediate", compact_after_n_flushes=0)
        nodes = all_nodes(db, ids)
        seen = []
        for f, _, _ in cases:
            q = {"label_filter": {"labels": ["A"]}, "filter": f}
            seen.append((explain_root(db, q), list(db.query_node_ids(q).items), brute(nodes, q)))
        unrefreshed = not stats_files(at)
        db.close()
        if unrefreshed:
            break
    else:
        pytest.fail("every open had its statistics written before its reads")
    for (f, kind, count), ((e, root), got, want) in zip(cases, seen):
        if kind is not None:
            assert root == {"kind": kind}, f
        assert e["estimated_candidates"] == count, f
        assert got == want, f


def test_any_mode_unites_one_compound_leaf_per_label(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    spec = {"kind": "equality", "fields": [{"source": "property", "key": "a"}, {"source": "property", "key": "b"}]}
    ids = []
    for i in range(400):
        ids.append(db.upsert_node(["P", "Q", "R"][i % 3], f"k{i}", props={"a": i % 4, "b": i % 10}))
    db.ensure_node_property_index("P", spec)
    db.ensure_node_property_index("Q", spec)
    wait_ready(db)
    q = {"label_filter": {"labels": ["P", "Q"], "mode": "any"},
         "filter": {"and": [{"property": "a", "eq": 1}, {"property": "b", "eq": 5}]}}
    _, root = explain_root(db, q)
    assert root["kind"] == "union"
    assert [c["kind"] for c in root["inputs"]] == ["compound_equality_index"] * 2
    assert list(db.query_node_ids(q).items) == brute(all_nodes(db, ids), q)
    # R has no compound index: no compound source at all
    q["label_filter"]["labels"] = ["P", "R"]
    _, root = explain_root(db, q)
    assert "compound" not in str(root)
    assert list(db.query_node_ids(q).items) == brute(all_nodes(db, ids), q)
    db.close()


def test_damaged_equality_sidecar_under_a_streamed_plan_falls_back(tmp_path):
    import glob
    import os
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate", compact_after_n_flushes=0)
    flag = db.ensure_node_property_index("P", {"kind": "equality", "fields": [{"source": "property", "key": "flag"}]})
    ids = []
    for s in range(0, 12000, 4000):
        ids += list(db.batch_upsert_nodes([{"labels": ["P"], "key": f"k{i}", "props": {"flag": i % 2}}
                                            for i in range(s, s + 4000)]))
        db.flush()
    wait_ready(db)
    q = {"label_filter": {"labels": ["P"]}, "filter": {"property": "flag", "eq": 1}}
    assert explain_root(db, q)[1]["kind"] == "streamed_source"
    db.close()
    files = sorted(glob.glob(os.path.join(path, "segments", "seg_*", "secondary_indexes", f"*_{flag.index_id}.*")))
    assert files
    with open(files[0], "r+b") as f:
        size = f.seek(0, 2)
        f.seek(size // 2)
        f.write(b"\xff" * 64)
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate", compact_after_n_flushes=0)
    want = brute(all_nodes(db, ids), q)
    assert len(want) == 6000
    assert list(db.query_node_ids(q).items) == want
    assert [v.id for v in db.query_nodes({**q, "limit": 10}).items] == want[:10]
    # Whatever the index's state after the report, the answer stays.
    assert list(db.query_node_ids(q).items) == want
    db.close()


def test_a_segment_flushed_while_a_compound_index_builds_gets_its_statistics(tmp_path):
    # The flush writes the index's sidecar into its segment but statistics
    # from before the index was Ready; the refresh must reach that segment.
    import time

    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    for i in range(2000):
        db.upsert_node("P", f"k{i}", props={"a": i % 4, "b": i % 10})
    db.ensure_node_property_index("P", {"kind": "equality", "fields": [{"source": "property", "key": "a"},
                                                                      {"source": "property", "key": "b"}]})
    db.flush()
    q = {"label_filter": {"labels": ["P"]},
         "filter": {"and": [{"property": "a", "eq": 1}, {"property": "b", "eq": 3}]}}
    deadline = time.time() + 60
    while True:
        ready = all(i.state == "ready" for i in db.list_node_property_indexes())
        root = explain_root(db, q)[1] if ready else None
        if root is not None and root["kind"] == "compound_equality_index" and root["details"]["coverage"] == "complete":
            break
        assert time.time() < deadline, root
        time.sleep(0.02)
    assert root["details"]["estimated_candidates"] == 100
    got = [db.get_node(n).key for n in db.query_node_ids(q).items]
    assert got == [f"k{i}" for i in range(13, 2000, 20)]
    db.close()


# --- candidates an index proves: no second read, the same answer ---

PROOF_QUERIES = [
    {"label_filter": {"labels": ["P"]}, "filter": {"property": "score", "gte": 100, "lt": 300}},
    {"label_filter": {"labels": ["P"]}, "filter": {"property": "score", "gt": 99.5, "lte": 120.0}},
    {"label_filter": {"labels": ["P", "Q"], "mode": "any"},
     "filter": {"property": "score", "gte": 100, "lt": 300}},
    {"label_filter": {"labels": ["P", "Q"]}, "filter": {"property": "score", "gte": 100, "lt": 160}},
    {"label_filter": {"labels": ["P"]}, "filter": {"property": "cat", "eq": 3}},
    {"label_filter": {"labels": ["P"]}, "filter": {"property": "cat", "in": [1, 4, 6.0]}},
    {"label_filter": {"labels": ["P"]}, "filter": {"and": [{"property": "score", "gte": 50, "lt": 350},
                                                         {"property": "cat", "eq": 2}]}},
    {"label_filter": {"labels": ["P"]}, "filter": {"and": [{"property": "score", "lt": 250},
                                                         {"property": "tag", "missing": True}]}},
    {"label_filter": {"labels": ["P"]}, "filter": {"and": [{"property": "score", "gte": 100},
                                                         {"property": "score", "lt": 200}]}},
    {"label_filter": {"labels": ["P"]}, "ids": list(range(0, 2000, 3)),
     "filter": {"property": "score", "gte": 100, "lt": 300}},
    {"label_filter": {"labels": ["P"]}, "keys": [f"p{i}" for i in range(0, 400, 7)],
     "filter": {"property": "score", "gte": 100, "lt": 300}},
]


def check_proofs(db, ids):
    nodes = all_nodes(db, ids)
    by_id = {n.id: n for n in nodes}
    for q in PROOF_QUERIES:
        want = brute(nodes, q)
        assert list(db.query_node_ids(q).items) == want, q
        assert id_pages(db, q, 45) == want, q
        views = db.query_nodes(q).items
        assert [v.id for v in views] == want, q
        for v in views:
            n = by_id[v.id]
            assert (v.key, v.labels, v.props, v.updated_at, v.dense_vector) == \
                (n.key, n.labels, n.props, n.updated_at, n.dense_vector), q


def test_index_proven_candidates_match_brute_force(tmp_path):
    # Range candidates a segment's sidecar proves skip verification; the
    # others (memtables, stale entries of older segments, nodes deleted,
    # moved out of the range or stripped of the label in a newer source)
    # must still be checked, also where the index came after some flushes
    # and where a segment's sidecar is damaged or missing.
    import glob
    import os
    path = str(tmp_path / "db")
    opts = {"wal_sync_mode": "immediate", "compact_after_n_flushes": 0, "dense_vector_dimension": 3}
    db = velstrand.Velstrand.open(path, **opts)

    def put(lo, hi, shift=0):
        return list(db.batch_upsert_nodes([
            {"labels": ["Q"] if i % 11 == 0 else (["P", "Q"] if i % 5 == 0 else ["P"]), "key": f"p{i}",
             "props": {"score": ((i * 37 + shift) % 400) if i % 4 else float((i * 37 + shift) % 400) + 0.5,
                       "cat": i % 7, **({"tag": 1} if i % 3 == 0 else {}),
                       **({"nested": [i, {"a": "b"}]} if i % 17 == 0 else {})},
             **({"dense_vector": [float(i), 1.0, -2.5]} if i % 19 == 0 else {})}
            for i in range(lo, hi)]))

    ids = put(0, 600)
    db.flush()                                     # a segment from before the indexes
    rng = db.ensure_node_property_index("P", {"kind": "range", "fields": [{"source": "property", "key": "score"}]})
    db.ensure_node_property_index("P", {"kind": "equality", "fields": [{"source": "property", "key": "cat"}]})
    check_proofs(db, ids)                          # whatever the build's progress
    wait_ready(db)
    check_proofs(db, ids)
    ids += put(600, 900)
    assert put(0, 120, shift=200) == ids[:120]     # moves many nodes out of (or into) the ranges
    for victim in ids[5:900:13]:
        db.delete_node(victim)
    for i in range(300, 400, 5):                   # P and Q: left with Q only
        if i % 11 and i % 13 != 5:
            db.remove_node_label(ids[i], "P")
    check_proofs(db, ids)                          # memtable over a segment
    db.flush()
    check_proofs(db, ids)                          # the older segment's entries stale
    ids = sorted(set(ids) | set(put(120, 200, shift=123)))   # deleted ones come back as new nodes
    assert db.upsert_node(["P"], "p1", props={"score": 150, "cat": 3}) == ids[1]
    check_proofs(db, ids)                          # memtable over two segments
    db.flush()
    wait_ready(db)
    db.close()
    sidecars = sorted(glob.glob(os.path.join(path, "segments", "seg_*", "secondary_indexes", f"*_{rng.index_id}.*")))
    assert len(sidecars) >= 2
    with open(sidecars[0], "r+b") as f:            # damaged
        size = f.seek(0, 2)
        f.seek(size // 2)
        f.write(b"\xfe" * 40)
    db = velstrand.Velstrand.open(path, **opts)
    check_proofs(db, ids)
    db.close()
    os.remove(sidecars[-1])                        # missing
    db = velstrand.Velstrand.open(path, **opts)
    check_proofs(db, ids)
    db.compact()
    check_proofs(db, ids)
    db.close()


def test_proven_rows_of_a_large_segment_hydrate_whole(tmp_path):
    # A segment past the key index's background build threshold keeps its
    # record offsets by id: proven rows are then read through them, plain
    # and other property maps and vectors alike.
    import time
    db = velstrand.Velstrand.open(str(tmp_path / "db"), dense_vector_dimension=3)
    db.ensure_node_property_index("P", {"kind": "range", "fields": [{"source": "property", "key": "score"}]})
    ids = list(db.batch_upsert_nodes([
        {"labels": ["P"], "key": f"k{i}",
         "props": {"score": i % 1000, **({"nested": [i, {"a": "b"}]} if i % 17 == 0 else {})},
         **({"dense_vector": [float(i), 1.0, -2.5]} if i % 19 == 0 else {})}
        for i in range(13000)]))
    db.flush()
    wait_ready(db)
    nodes = db.get_nodes(ids)
    # Proven, and verified on values decoded beside the kept bytes.
    cases = [({"property": "score", "gte": 100, "lt": 140}, lambda n: 100 <= n.props["score"] < 140),
             ({"and": [{"property": "score", "in": [5, 7, 900, 901]}, {"property": "nested", "missing": True}]},
              lambda n: n.props["score"] in (5, 7, 900, 901) and "nested" not in n.props)]
    deadline = time.time() + 3
    while time.time() < deadline:                  # before and after the offsets are built
        for f, keep in cases:
            want = [n for n in nodes if keep(n)]
            got = db.query_nodes({"label_filter": {"labels": ["P"]}, "filter": f}).items
            assert [(v.id, v.key, v.props, v.dense_vector) for v in got] == \
                [(n.id, n.key, n.props, n.dense_vector) for n in want], f
        time.sleep(0.05)
    db.close()
