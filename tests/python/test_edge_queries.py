"""Edge queries (query_edge_ids, query_edges, explain_edge_query): request
parsing and its error texts, answers against a brute-force evaluation over
every edge across memtables, segments, invalidations, deletes and reopen,
endpoint visibility and prune policies, paging, and the explain dictionary."""
import math
import struct

import pytest

import velstrand


class ToDict:
    def __init__(self, value):
        self.value = value

    def to_dict(self):
        return self.value


# --- request parsing ---

PARSE_ERRORS = [
    (["x"], TypeError, "edge query request must be a dict or expose to_dict()"),
    (ToDict([1]), TypeError, "list"),
    # the legacy keys come before a bad limit
    ({"where": {}, "limit": True}, ValueError, "edge query where is no longer supported; use filter"),
    ({"predicates": []}, ValueError, "edge query predicates are no longer supported; use filter"),
    ({"limit": True}, TypeError, "edge query limit must be an integer, not bool"),
    ({"limit": -1}, OverflowError, None),
    ({"after": False}, TypeError, "edge query after must be an integer, not bool"),
    ({"label": 7}, TypeError, None),
    ({"ids": (1, 2)}, TypeError, "tuple"),
    ({"from_ids": [1, True]}, TypeError, "edge query from_ids[1] must be an integer, not bool"),
    ({"to_ids": [-1]}, OverflowError, None),
    ({"endpoint_ids": [True]}, TypeError, "edge query endpoint_ids[0] must be an integer, not bool"),
    ({"filter": []}, TypeError, "edge query filter must be a dict"),
    ({"filter": {}}, ValueError, "edge query filter must not be an empty object"),
    ({"filter": {"AND": []}}, ValueError, "edge query filter must contain exactly one boolean tag or leaf selector"),
    ({"filter": {"weight": {"gt": 1}, "valid_at": 3}}, ValueError,
     "edge query filter must contain exactly one boolean tag or leaf selector"),
    ({"filter": {"property": "x", "Eq": 3}}, ValueError,
     "edge query filter uses unsupported uppercase filter field 'Eq'"),
    ({"filter": {"or": []}}, ValueError, "edge query filter or must contain at least one child"),
    ({"filter": {"and": [{"weight": {"gt": 0}}], "note": 1}}, ValueError,
     "edge query filter does not accept field 'note'"),
    ({"filter": {"not": {"and": [{"valid_at": 1}, {"property": "", "eq": 1}]}}}, ValueError,
     "edge query filter not and[1] property must be non-empty"),
    ({"filter": {"property": "x", "exists": True, "eq": None}}, ValueError,
     "edge query filter property filter must specify exactly one operator family"),
    ({"filter": {"property": "x", "missing": 1}}, ValueError, "edge query filter missing must be true"),
    ({"filter": {"property": "x", "in": []}}, ValueError, "edge query filter in must contain at least one value"),
    ({"filter": {"weight": {"gte": True}}}, TypeError, "edge query filter weight gte must be an integer, not bool"),
    ({"filter": {"weight": {"lte": 1e39}}}, ValueError, "edge query filter weight lte must be a finite f32 number"),
    ({"filter": {"weight": {"lt": math.nan}}}, ValueError, "edge query filter weight lt must be a finite f32 number"),
    ({"filter": {"weight": {"lt": "a"}}}, ValueError, "edge query filter weight lt must be a number"),
    ({"filter": {"weight": {"lt": 1, "lte": 2}}}, ValueError,
     "edge query filter weight range predicate cannot specify both lt and lte"),
    ({"filter": {"weight": {}}}, ValueError,
     "edge query filter weight range predicate requires at least one of gt, gte, lt, or lte"),
    ({"filter": {"weight": 3}}, TypeError, None),
    ({"filter": {"valid_at": True}}, TypeError, "edge query filter valid_at must be an integer, not bool"),
    ({"filter": {"valid_at": {"gt": 1}}}, TypeError, None),
    ({"filter": {"valid_from": {"gt": "x"}}}, TypeError, None),
    ({"filter": {"updated_at": {"gt": 1}, "x": 1}}, ValueError, "edge query filter does not accept field 'x'"),
]


@pytest.mark.parametrize("request_, exc, message", PARSE_ERRORS)
def test_request_parsing_errors(db, request_, exc, message):
    with pytest.raises(exc) as info:
        db.query_edge_ids(request_)
    if message is not None:
        assert message in str(info.value)


def test_filter_nesting_is_capped(db):
    deep = {"weight": {"gt": 0}}
    for _ in range(70):
        deep = {"not": deep}
    with pytest.raises(ValueError, match="nests deeper than 64 levels"):
        db.query_edge_ids({"label": "E", "filter": deep})
    looped = {"or": []}
    looped["or"].append(looped)
    with pytest.raises(ValueError, match="nests deeper than 64 levels"):
        db.query_edge_ids({"label": "E", "filter": looped})


ENGINE_ERRORS = [
    ({}, "edge query requires label, ids, from_ids, to_ids, endpoint_ids, metadata filter, or allow_full_scan"),
    ({"filter": {"property": "x", "exists": True}},
     "edge query requires label, ids, from_ids, to_ids, endpoint_ids, metadata filter, or allow_full_scan"),
    ({"filter": {"or": [{"weight": {"gt": 1}}, {"property": "x", "exists": True}]}},
     "edge query requires label, ids, from_ids, to_ids, endpoint_ids, metadata filter, or allow_full_scan"),
    ({"label": ""}, "label"),
    ({"label": "E", "filter": {"property": "x", "gt": "a"}}, "range bound must be a finite numeric scalar"),
    ({"label": "E", "filter": {"property": "x", "lt": math.inf}},
     "non-finite float is not valid for numeric range bounds"),
    # the filter is normalized before the label is looked up, and its faults
    # count even when the label is unknown
    ({"label": "Missing", "filter": {"property": "x", "gt": "a"}}, "range bound must be a finite numeric scalar"),
    ({"label": "", "filter": {"property": "x", "gt": "a"}}, "range bound must be a finite numeric scalar"),
]


@pytest.mark.parametrize("request_, message", ENGINE_ERRORS)
def test_engine_refusals(db, request_, message):
    a = db.upsert_node("N", "a")
    db.upsert_edge(a, a, "E")
    with pytest.raises(velstrand.VelstrandError, match="invalid operation: .*" + message.replace("(", r"\(")):
        db.query_edge_ids(request_)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_weight_bounds_step_to_the_next_float(db):
    a = db.upsert_node("N", "a")
    zero = db.upsert_edge(a, a, "E", weight=0.0)
    tiny = db.upsert_edge(a, a, "F", weight=1.4e-45)
    below_one = db.upsert_edge(a, a, "G", weight=f32(0.99999994))
    one = db.upsert_edge(a, a, "H", weight=1.0)
    got = lambda w: list(db.query_edge_ids({"filter": {"weight": w}}).items)
    assert got({"gt": 0.0}) == [tiny, below_one, one]
    assert got({"gt": -0.0}) == [tiny, below_one, one]
    assert got({"lt": 1.0}) == [zero, tiny, below_one]
    assert got({"gte": 1.0}) == [one]
    assert got({"gt": 3.4028234663852886e38}) == []


def test_accepted_edges_of_normalization(db):
    a = db.upsert_node("N", "a")
    b = db.upsert_node("N", "b")
    e1 = db.upsert_edge(a, b, "E")
    e2 = db.upsert_edge(b, a, "E")
    assert list(db.query_edge_ids({"ids": [e2, e1, e2]}).items) == [e1, e2]
    assert list(db.query_edge_ids(ToDict({"from_ids": [b, b]})).items) == [e2]
    # an unknown label is no error: the answer is empty and explain warns
    assert list(db.query_edge_ids({"label": "Missing"}).items) == []
    e = db.explain_edge_query({"label": "Missing"})
    assert "unknown_edge_label" in e["warnings"]
    assert e["public_inputs"] == {"node_labels": [],
                                  "edge_labels": [{"alias": None, "name": "Missing", "known": False, "mode": None}]}
    # a filter that can never match needs no anchor; a time filter is an anchor
    assert list(db.query_edge_ids({"filter": {"and": [{"property": "x", "exists": True},
                                                      {"property": "x", "missing": True}]}}).items) == []
    assert list(db.query_edge_ids({"filter": {"updated_at": {"gte": 0}}}).items) == [e1, e2]
    # unknown keys inside an edge range are ignored; gt of the largest value matches nothing
    assert list(db.query_edge_ids({"filter": {"updated_at": {"gte": 0, "x": 1}}}).items) == [e1, e2]
    assert list(db.query_edge_ids({"filter": {"valid_to": {"gt": 2**63 - 1, "lte": 5}}}).items) == []
    page = db.query_edge_ids({"label": "E", "limit": 0, "after": 0})
    assert list(page.items) == [e1, e2] and page.next_cursor is None
    # unknown keys are ignored
    assert list(db.query_edge_ids({"label": "E", "labels": ["X"], "label_filter": 3}).items) == [e1, e2]


# --- answers against a brute-force evaluation ---

INT_MIN, INT_MAX = -2**63, 2**63 - 1


def in_i64(r, t):
    lo = r["gte"] if "gte" in r else (r["gt"] + 1 if "gt" in r else INT_MIN)
    hi = r["lte"] if "lte" in r else (r["lt"] - 1 if "lt" in r else INT_MAX)
    if r.get("gt") == INT_MAX or r.get("lt") == INT_MIN:
        return False
    return lo <= t <= hi


def in_f32(r, w):
    if math.isnan(w):
        return False
    return ((("gt" not in r) or w > f32(r["gt"])) and (("gte" not in r) or w >= f32(r["gte"])) and
            (("lt" not in r) or w < f32(r["lt"])) and (("lte" not in r) or w <= f32(r["lte"])))


def num_eq(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    return type(a) is type(b) and a == b


def brute_filter(f, e):
    if "and" in f:
        return all(brute_filter(c, e) for c in f["and"])
    if "or" in f:
        return any(brute_filter(c, e) for c in f["or"])
    if "not" in f:
        return not brute_filter(f["not"], e)
    if "weight" in f:
        return in_f32(f["weight"], e.weight)
    if "updated_at" in f:
        return in_i64(f["updated_at"], e.updated_at)
    if "valid_from" in f:
        return in_i64(f["valid_from"], e.valid_from)
    if "valid_to" in f:
        return in_i64(f["valid_to"], e.valid_to)
    if "valid_at" in f:
        return e.valid_from <= f["valid_at"] < e.valid_to
    key = f["property"]
    present = key in e.props
    value = e.props.get(key)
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
    return ((("gt" not in f) or value > f["gt"]) and (("gte" not in f) or value >= f["gte"]) and
            (("lt" not in f) or value < f["lt"]) and (("lte" not in f) or value <= f["lte"]))


def brute(edges, live_nodes, q):
    out = []
    for e in edges:
        if e.from_id not in live_nodes or e.to_id not in live_nodes:
            continue
        if "label" in q and e.label != q["label"]:
            continue
        for key, attr in (("ids", "id"), ("from_ids", "from_id"), ("to_ids", "to_id")):
            if q.get(key) and getattr(e, attr) not in q[key]:
                break
        else:
            if q.get("endpoint_ids") and e.from_id not in q["endpoint_ids"] and e.to_id not in q["endpoint_ids"]:
                continue
            if "filter" in q and not brute_filter(q["filter"], e):
                continue
            out.append(e.id)
    return sorted(out)


def build_queries(nodes):
    n0, n1, n2, n3 = nodes[:4]
    return [
        {"label": "KNOWS"},
        {"label": "LIKES"},
        {"allow_full_scan": True},
        {"ids": list(range(1, 60, 3)) + [10**12]},
        {"from_ids": [n0]},
        {"to_ids": [n1, n2]},
        {"endpoint_ids": [n3]},
        {"from_ids": [n0, n1], "to_ids": [n2, n3]},
        {"label": "KNOWS", "from_ids": [n0], "to_ids": [n1]},
        {"label": "KNOWS", "endpoint_ids": [n0, n2]},
        {"filter": {"weight": {"gte": 0.5, "lt": 2.0}}},
        {"label": "KNOWS", "filter": {"weight": {"gt": 1.5}}},
        {"filter": {"valid_from": {"gte": 100, "lte": 400}}},
        {"filter": {"valid_to": {"lt": 600}}},
        {"filter": {"valid_at": 350}},
        {"label": "LIKES", "filter": {"valid_at": 0}},
        {"filter": {"updated_at": {"gt": 0}}},
        {"label": "KNOWS", "filter": {"property": "since", "eq": 2003}},
        {"label": "KNOWS", "filter": {"property": "since", "eq": 2003.0}},
        {"label": "KNOWS", "filter": {"property": "since", "in": [2001, 2004, 2004.0]}},
        {"label": "KNOWS", "filter": {"property": "since", "gte": 2002, "lt": 2005}},
        {"label": "LIKES", "filter": {"property": "tag", "eq": "t1"}},
        {"label": "KNOWS", "filter": {"property": "tag", "missing": True}},
        {"label": "KNOWS", "filter": {"not": {"property": "tag", "exists": True}}},
        {"label": "KNOWS", "filter": {"and": [{"weight": {"lt": 1.0}}, {"property": "since", "gte": 2001}]}},
        {"endpoint_ids": [n0, n1, n2], "filter": {"or": [{"property": "since", "eq": 2000},
                                                         {"valid_at": 250}]}},
        {"label": "KNOWS", "filter": {"property": "since", "exists": True}},
        {"label": "Missing"},
        # normalization: repeated, nested and permuted children; contradictions
        # that fold to nothing and near misses that do not
        {"label": "KNOWS", "filter": {"and": [
            {"property": "since", "eq": 2004}, {"and": [{"weight": {"gte": 0.25}}, {"property": "since", "eq": 2004.0}]},
            {"property": "since", "exists": True}, {"weight": {"gte": 0.25}}]}},
        {"filter": {"or": [{"valid_at": 250}, {"or": [{"weight": {"gt": 1.5}}, {"valid_at": 250}]}]}},
        {"label": "KNOWS", "filter": {"not": {"not": {"property": "tag", "eq": "t1"}}}},
        {"label": "KNOWS", "filter": {"and": [{"property": "since", "eq": 2001}, {"property": "since", "eq": 2002}]}},
        {"label": "KNOWS", "filter": {"and": [{"property": "since", "gt": 2004}, {"property": "since", "lte": 2004}]}},
        {"label": "KNOWS", "filter": {"and": [{"property": "since", "gte": 2004}, {"property": "since", "lte": 2004}]}},
        {"label": "KNOWS", "filter": {"and": [{"property": "since", "in": [2000, 2001]},
                                              {"property": "since", "in": [2002, 2003.0]}]}},
        {"label": "KNOWS", "filter": {"and": [{"property": "since", "in": [2000, 2001, 2004]},
                                              {"property": "since", "in": [2004.0, 2003]}]}},
        {"label": "KNOWS", "filter": {"and": [{"property": "since", "in": [2000, 2001]},
                                              {"property": "since", "gte": 2002}]}},
        {"label": "KNOWS", "filter": {"and": [{"property": "tag", "in": ["t1", "t2"]},
                                              {"property": "tag", "missing": True}]}},
        {"label": "KNOWS", "filter": {"and": [{"property": "tag", "eq": "t1"},
                                              {"not": {"property": "tag", "exists": True}}]}},
        {"filter": {"and": [{"weight": {"gte": 1.0}}, {"weight": {"lt": 0.5}}]}},
        {"filter": {"and": [{"valid_from": {"gte": 200}}, {"valid_from": {"lt": 100}}]}},
        {"filter": {"or": [{"and": [{"property": "since", "eq": 2001}, {"property": "since", "eq": 2002}]},
                           {"valid_at": 100}]}},
        {"label": "KNOWS", "filter": {"property": "since", "in": [*range(1990, 2002), 2004.0, "2005", None, 2**64 - 1]}},
    ]


def populate(db, nodes, start, count):
    ids = []
    for i in range(start, start + count):
        a = nodes[i % len(nodes)]
        b = nodes[(i * 7 + 3) % len(nodes)]
        label = "KNOWS" if i % 3 else "LIKES"
        props = {"since": 2000 + i % 6 if i % 4 else float(2000 + i % 6)}
        if i % 5:
            props["tag"] = f"t{i % 3}"
        kwargs = {}
        if i % 2:
            kwargs = {"valid_from": (i % 9) * 50, "valid_to": (i % 9) * 50 + 300}
        # a repeated triple updates its edge: the newer version decides
        ids.append(db.upsert_edge(a, b, label, props=props, weight=(i % 8) * 0.25, **kwargs))
    return ids


def check_all(db, edge_ids, node_ids):
    live_nodes = {n.id for n in db.get_nodes(node_ids) if n is not None}
    edges = [e for e in db.get_edges(sorted(set(edge_ids))) if e is not None]
    for q in build_queries(node_ids):
        want = brute(edges, live_nodes, q)
        got = list(db.query_edge_ids(q).items)
        assert got == want, q
        paged, after = [], None
        while True:
            page = db.query_edge_ids({**q, "limit": 4, **({"after": after} if after is not None else {})})
            paged += list(page.items)
            after = page.next_cursor
            if after is None:
                break
            assert after == paged[-1]
        assert paged == want, q
        views = db.query_edges(q).items
        assert [v.id for v in views] == want, q


def test_queries_match_brute_force_across_sources_deletes_and_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    db.ensure_edge_property_index("KNOWS", {"kind": "equality", "fields": [{"source": "property", "key": "since"}]})
    db.ensure_edge_property_index("KNOWS", {"kind": "range", "fields": [{"source": "property", "key": "since"}]})
    nodes = [db.upsert_node("N", f"n{i}") for i in range(12)]
    edges = populate(db, nodes, 0, 40)
    check_all(db, edges, nodes)          # active memtable only
    db.flush()
    check_all(db, edges, nodes)          # one segment
    more = [db.upsert_node("N", f"m{i}") for i in range(6)]
    nodes += more
    edges += populate(db, nodes, 40, 40)
    for victim in edges[::9]:
        db.delete_edge(victim)
    db.invalidate_edge(edges[4], 10)
    db.delete_node(nodes[5])             # its edges drop out of every answer
    edges.append(db.upsert_edge(nodes[0], nodes[3], "KNOWS", props={"since": 2003}, weight=1.75))
    check_all(db, edges, nodes)          # memtable over a segment
    db.flush()
    check_all(db, edges, nodes)          # two segments, the older one stale
    db.compact()
    check_all(db, edges, nodes)
    db.close()
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    check_all(db, edges, nodes)
    db.close()


def test_endpoint_prune_and_records(db):
    a = db.upsert_node("N", "a", weight=1.0)
    light = db.upsert_node("N", "light", weight=0.25)
    keep = db.upsert_edge(a, a, "E", props={"x": 1}, weight=2.5)
    hidden = db.upsert_edge(a, light, "E", props={"x": 1})
    assert list(db.query_edge_ids({"label": "E"}).items) == [keep, hidden]
    db.set_prune_policy("light", max_weight=0.5)
    # a pruned endpoint drops the edge; the edge itself is never pruned
    assert list(db.query_edge_ids({"label": "E"}).items) == [keep]
    assert list(db.query_edge_ids({"endpoint_ids": [light]}).items) == []
    [view] = db.query_edges({"label": "E", "filter": {"property": "x", "eq": 1}}).items
    assert (view.id, view.from_id, view.to_id, view.label, view.weight, view.props) == (keep, a, a, "E", 2.5, {"x": 1})


def test_pages_of_a_limit(db):
    a = db.upsert_node("N", "a")
    nodes = [db.upsert_node("N", f"n{i}") for i in range(5)]
    ids = [db.upsert_edge(a, n, "E") for n in nodes]
    for q in ({"label": "E"}, {"from_ids": [a]}, {"allow_full_scan": True}, {"ids": ids},
              {"filter": {"weight": {"gte": 0}}}):
        first = db.query_edge_ids({**q, "limit": 2})
        assert list(first.items) == ids[:2] and first.next_cursor == ids[1], q
        second = db.query_edges({**q, "limit": 2, "after": first.next_cursor})
        assert [v.id for v in second.items] == ids[2:4] and second.next_cursor == ids[3], q
        last = db.query_edge_ids({**q, "limit": 1, "after": ids[3]})
        assert list(last.items) == ids[4:] and last.next_cursor is None, q
        exact = db.query_edge_ids({**q, "limit": 5})
        assert list(exact.items) == ids and exact.next_cursor is None, q
        assert list(db.query_edge_ids({**q, "after": 2**64 - 1}).items) == [], q
        huge = db.query_edge_ids({**q, "limit": 2**64 - 1})
        assert list(huge.items) == ids and huge.next_cursor is None, q


# --- explain ---

def explain_root(db, q):
    e = db.explain_edge_query(q)
    assert e["kind"] == "edge_query" and list(e) == ["kind", "root", "estimated_candidates", "warnings",
                                                     "notes", "public_inputs"]
    assert e["root"]["kind"] == "verify_edge_filter" and e["notes"] == []
    return e, e["root"]["input"]


def kinds(node):
    """The plan-node kinds of a tree, depth first."""
    out = [node["kind"]]
    for child in node.get("inputs", []):
        out += kinds(child)
    if "input" in node:
        out += kinds(node["input"])
    return out


def test_explain_names_the_sources(db):
    a = db.upsert_node("N", "a")
    b = db.upsert_node("N", "b")
    e1 = db.upsert_edge(a, b, "E", weight=0.5)
    _, root = explain_root(db, {"ids": [e1]})
    assert "explicit_edge_ids" in kinds(root)
    _, root = explain_root(db, {"label": "E"})
    assert "edge_label_index" in kinds(root)
    _, root = explain_root(db, {"label": "E", "from_ids": [a], "to_ids": [b]})
    assert "edge_triple_index" in kinds(root)
    _, root = explain_root(db, {"endpoint_ids": [a]})
    assert "edge_endpoint_adjacency" in kinds(root)
    e, root = explain_root(db, {"allow_full_scan": True})
    assert set(kinds(root)) & {"fallback_full_edge_scan", "edge_metadata_scan"}
    e, _ = explain_root(db, {"label": "E"})
    assert e["public_inputs"]["edge_labels"] == [{"alias": None, "name": "E", "known": True, "mode": None}]
    # explain executes nothing and agrees with the query's answer
    assert list(db.query_edge_ids({"label": "E", "from_ids": [a], "to_ids": [b]}).items) == [e1]


def settle(db):
    import time
    for _ in range(400):
        if all(i.state == "ready" for i in db.list_edge_property_indexes()):
            return
        time.sleep(0.01)
    raise AssertionError([i.state for i in db.list_edge_property_indexes()])


COMPOUND_QUERIES = [
    {"label": "R", "filter": {"and": [{"property": "city", "eq": "c1"}, {"property": "rank", "eq": 2}]}},
    {"label": "R", "filter": {"property": "city", "eq": "c2"}},
    {"label": "R", "filter": {"and": [{"property": "city", "in": ["c0", "c2"]}, {"property": "rank", "gte": 1}]}},
    {"label": "R", "filter": {"and": [{"property": "city", "eq": "c0"}, {"property": "rank", "lt": 2}]}},
    {"label": "R", "filter": {"and": [{"property": "rank", "eq": 1}, {"weight": {"gte": 0.5}}]}},
]


def test_compound_prefixes_plan_and_answer(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    db.ensure_edge_property_index("R", {"kind": "range", "fields": [{"source": "property", "key": "city"},
                                                                    {"source": "property", "key": "rank"}]})
    nodes = [db.upsert_node("N", f"n{i}") for i in range(8)]
    ids = []
    for i in range(60):
        props = {"city": f"c{i % 3}", "rank": i % 4} if i % 7 else {"city": f"c{i % 3}"}
        ids.append(db.upsert_edge(nodes[i % 8], nodes[(i * 3 + 1) % 8], "R" if i < 48 else "S", props=props,
                                  weight=(i % 4) / 4))
    ids = sorted(set(ids))

    def check():
        settle(db)
        edges = [e for e in db.get_edges(ids) if e is not None]
        live = {n.id for n in db.get_nodes(nodes) if n is not None}
        for q in COMPOUND_QUERIES:
            assert list(db.query_edge_ids(q).items) == brute(edges, live, q), q

    check()
    db.flush()
    check()
    db.delete_edge(ids[3])
    db.upsert_edge(nodes[1], nodes[4], "R", props={"city": "c1", "rank": 2})
    ids = sorted(set(ids + [db.get_edge_by_triple(nodes[1], nodes[4], "R").id]))
    check()
    db.flush()
    db.compact()
    check()
    kinds_seen = {k for q in COMPOUND_QUERIES for k in kinds(db.explain_edge_query(q)["root"])}
    assert kinds_seen & {"compound_equality_index", "compound_range_index"}, kinds_seen
    db.close()


def test_a_damaged_sidecar_falls_back_and_answers_the_same(tmp_path):
    import glob
    import os
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate", compact_after_n_flushes=0)
    info = db.ensure_edge_property_index("R", {"kind": "equality", "fields": [{"source": "property", "key": "c"}]})
    nodes = [db.upsert_node("N", f"n{i}") for i in range(10)]
    for s in range(2):
        db.batch_upsert_edges([{"from_id": nodes[i % 10], "to_id": nodes[(i + s + 1) % 10], "label": "R",
                                "props": {"c": i % 5}} for i in range(10 * s, 10 * s + 10)])
        db.flush()
    settle(db)
    q = {"label": "R", "filter": {"property": "c", "eq": 3}}
    want = list(db.query_edge_ids(q).items)
    assert len(want) == 4 and "edge_property_equality_index" in kinds(db.explain_edge_query(q)["root"])
    db.close()
    files = sorted(glob.glob(os.path.join(path, "segments", "seg_*", "secondary_indexes", f"*_{info.index_id}.*")))
    assert files
    with open(files[0], "r+b") as f:
        f.seek(192 + 8)  # past the header: found at the first use
        f.write(b"\xff" * 8)
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate", compact_after_n_flushes=0)
    for _ in range(2):
        assert list(db.query_edge_ids(q).items) == want
        assert [e.id for e in db.query_edges(q).items] == want
    db.close()
