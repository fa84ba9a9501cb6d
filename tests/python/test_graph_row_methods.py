"""query_graph_rows against a brute-force evaluation in Python over the same
visible graph, in the memtable, in segments, after deletes and an
invalidation, and after reopen; paging with next_cursor; the result and
stats dicts."""
import itertools

import pytest

import velstrand


class Model:
    """The visible graph: nodes (labels, props) and edges (from, to, label,
    validity)."""

    def __init__(self):
        self.nodes = {}
        self.edges = {}

    def visible_edges(self, at):
        for eid, e in self.edges.items():
            if e["valid_from"] <= at < e["valid_to"] and e["from"] in self.nodes and e["to"] in self.nodes:
                yield eid, e


def node_ok(model, spec, nid):
    n = model.nodes.get(nid)
    if n is None:
        return False
    if "label_filter" in spec and not set(spec["label_filter"]["labels"]) <= n["labels"]:
        return False
    if "ids" in spec and nid not in spec["ids"]:
        return False
    f = spec.get("filter")
    if f is not None:
        v = n["props"].get(f["property"])
        if v is None or not v > f["gt"]:
            return False
    return True


def bind(model, nodes, row, alias, nid):
    if alias in row:
        return row[alias] == nid
    if not node_ok(model, nodes.get(alias, {}), nid):
        return False
    row[alias] = nid
    return True


def extend(model, nodes, edges, row, at):
    rows = [row]
    for p in edges:
        nxt = []
        for r in rows:
            for eid, e in model.visible_edges(at):
                if p.get("labels") and e["label"] not in p["labels"]:
                    continue
                d = p.get("direction", "outgoing")
                ends = []
                if d != "incoming":
                    ends.append((e["from"], e["to"]))
                if d == "incoming" or (d == "both" and e["from"] != e["to"]):
                    ends.append((e["to"], e["from"]))
                for f, t in ends:
                    c = dict(r)
                    if bind(model, nodes, c, p["from"], f) and bind(model, nodes, c, p["to"], t):
                        if "alias" in p:
                            c[p["alias"]] = eid
                        nxt.append(c)
        rows = nxt
    return rows


def age_gt(model, row, w):
    if w is None:
        return True
    nid = row.get(w[0])
    if nid is None:
        return False
    age = model.nodes[nid]["props"].get("age")
    return age is not None and age > w[1]


def introduced(group):
    out = set()
    for p in group["pieces"]:
        if p["kind"] == "optional":
            out |= introduced(p)
        else:
            out |= {p["from"], p["to"]} | ({p["alias"]} if "alias" in p else set())
    return out


def apply_optional(model, nodes, group, rows, at):
    out = []
    edges = [p for p in group["pieces"] if p["kind"] == "edge"]
    nested = [p for p in group["pieces"] if p["kind"] == "optional"]
    for row in rows:
        matches = extend(model, nodes, edges, row, at)
        for n in nested:
            matches = apply_optional(model, nodes, n, matches, at)
        hits = [m for m in matches if age_gt(model, m, group.get("model_where"))]
        if hits:
            out.extend(hits)
        else:
            out.append({**{a: None for a in introduced(group)}, **row})
    return out


def evaluate(model, spec, at):
    nodes = {n["alias"]: n for n in spec["nodes"]}
    edges = [p for p in spec["pieces"] if p["kind"] == "edge"]
    groups = [p for p in spec["pieces"] if p["kind"] == "optional"]
    rows = extend(model, nodes, edges, {}, at)
    in_groups = set().union(*(introduced(g) for g in groups)) if groups else set()
    for n in spec["nodes"]:
        a = n["alias"]
        if any(a in (p["from"], p["to"]) for p in edges) or a in in_groups:
            continue
        rows = [{**r, a: nid} for r in rows for nid in model.nodes if node_ok(model, n, nid)]
    for g in groups:
        rows = apply_optional(model, nodes, g, rows, at)
    rows = [r for r in rows if age_gt(model, r, spec.get("model_where"))]
    return [tuple(r.get(a) for a in spec["ret"]) for r in rows]


def age_where(alias, value):
    return {"op": ">", "left": {"property": {"alias": alias, "key": "age"}}, "right": value}


def request(spec, **extra):
    pieces = [strip(p) for p in spec["pieces"]]
    r = {"nodes": spec["nodes"], "pieces": pieces, "return": [{"expr": {"binding": a}} for a in spec["ret"]],
         "options": {"allow_full_scan": True}, **extra}
    if spec.get("model_where"):
        r["where"] = age_where(*spec["model_where"])
    if spec.get("order"):
        r["order_by"] = [{"expr": {"property": {"alias": spec["order"][0], "key": "age"}},
                          "direction": spec["order"][1]}]
    return r


def strip(p):
    if p["kind"] == "edge":
        return p
    out = {"kind": "optional", "pieces": [strip(q) for q in p["pieces"]]}
    if p.get("model_where"):
        out["where"] = age_where(*p["model_where"])
    return out


def e(f, t, **kw):
    return {"kind": "edge", "from": f, "to": t, **kw}


P = {"label_filter": {"labels": ["P"]}}
SPECS = {
    "outgoing": {"nodes": [{"alias": "a", **P}, {"alias": "b"}], "pieces": [e("a", "b", alias="r")],
                 "ret": ["a", "b", "r"]},
    "incoming": {"nodes": [{"alias": "a", **P}, {"alias": "b"}],
                 "pieces": [e("a", "b", alias="r", direction="incoming")], "ret": ["a", "b", "r"]},
    "both with loops": {"nodes": [{"alias": "a", **P}, {"alias": "b"}],
                        "pieces": [e("a", "b", alias="r", direction="both")], "ret": ["a", "b", "r"]},
    "one alias at both ends": {"nodes": [{"alias": "a"}], "pieces": [e("a", "a", alias="r", direction="both")],
                               "ret": ["a", "r"]},
    "parallel edges without alias": {"nodes": [{"alias": "a", "ids": [1]}, {"alias": "b"}],
                                     "pieces": [e("a", "b", labels=["K"])], "ret": ["a", "b"]},
    "chain": {"nodes": [{"alias": "a", **P}, {"alias": "b"}, {"alias": "c"}],
              "pieces": [e("a", "b", alias="r"), e("b", "c", alias="s", labels=["K", "M"])],
              "ret": ["a", "r", "b", "s", "c"]},
    "filter on an endpoint": {"nodes": [{"alias": "a", **P}, {"alias": "b", "filter": {"property": "age", "gt": 25}}],
                              "pieces": [e("a", "b", direction="both", alias="r")], "ret": ["a", "b", "r"]},
    "node only": {"nodes": [{"alias": "n", **P}], "pieces": [], "ret": ["n"]},
    "optional correlated": {
        "nodes": [{"alias": "a", **P}, {"alias": "b"}, {"alias": "c"}],
        "pieces": [e("a", "b", alias="r", labels=["K"]),
                   {"kind": "optional", "pieces": [e("b", "c", alias="s", labels=["M"])]}],
        "ret": ["a", "r", "b", "s", "c"]},
    "optional uncorrelated": {
        "nodes": [{"alias": "a", "ids": [2, 4]}, {"alias": "x", "ids": [3]}, {"alias": "y"}],
        "pieces": [{"kind": "optional", "pieces": [e("x", "y", alias="r")]}], "ret": ["a", "x", "y", "r"]},
    "optional uncorrelated without a match": {
        "nodes": [{"alias": "a", "ids": [2, 4]}, {"alias": "x", "ids": [3]}, {"alias": "y"}],
        "pieces": [{"kind": "optional", "pieces": [e("x", "y", alias="r", labels=["L"])]}],
        "ret": ["a", "x", "y", "r"]},
    "optional nested with where": {
        "nodes": [{"alias": "a", **P}, {"alias": "b"}, {"alias": "c"}, {"alias": "x"}],
        "pieces": [e("a", "b", alias="r"),
                   {"kind": "optional", "model_where": ("c", 15), "pieces": [
                       e("b", "c", alias="s", direction="both"),
                       {"kind": "optional", "pieces": [e("c", "x", alias="t", labels=["M"])]}]}],
        "ret": ["a", "r", "b", "s", "c", "t", "x"]},
    "where": {"nodes": [{"alias": "a"}, {"alias": "b"}], "pieces": [e("a", "b", alias="r")],
              "model_where": ("a", 21), "ret": ["a", "b", "r"]},
    "order with ties and nulls": {"nodes": [{"alias": "a"}, {"alias": "b"}],
                                  "pieces": [e("a", "b", alias="r", direction="both")], "ret": ["a", "b", "r"],
                                  "order": ("b", "desc")},
}


def build(db, model):
    def node(key, labels, **props):
        nid = db.upsert_node(labels, key, props=props)
        model.nodes[nid] = {"labels": set(labels), "props": props}
        return nid

    a = node("a", ["P"], age=30)
    b = node("b", ["P"], age=20)
    c = node("c", ["Q"])
    d = node("d", ["P", "Q"], age=20)
    node("lonely", ["P"], age=40)

    def edge(f, t, label, **kw):
        eid = db.upsert_edge(f, t, label, **kw)
        view = db.get_edge(eid)
        model.edges[eid] = {"from": f, "to": t, "label": label, "valid_from": view.valid_from,
                            "valid_to": view.valid_to}
        return eid

    edge(a, b, "K")
    edge(a, b, "K")
    edge(b, c, "K")
    edge(a, a, "L")
    edge(c, a, "M")
    edge(d, b, "K")
    edge(b, d, "M", valid_from=0, valid_to=1000)
    return a, b, c, d


def check_all(db, model, at=None):
    now = 2 ** 62 if at is None else at
    for name, spec in SPECS.items():
        extra = {} if at is None else {"at_epoch": at}
        got = db.query_graph_rows(request(spec, **extra))
        assert got["columns"] == spec["ret"], name
        rows = [tuple(r[c] for c in spec["ret"]) for r in got["rows"]]
        want = evaluate(model, spec, now)
        assert sorted(rows, key=repr) == sorted(want, key=repr), name
        if spec.get("order"):
            col = spec["ret"].index(spec["order"][0])
            ages = [None if r[col] is None else model.nodes[r[col]]["props"].get("age") for r in rows]
            known = sorted((x for x in ages if x is not None), reverse=spec["order"][1] == "desc")
            assert ages == known + [None] * (len(ages) - len(known)), name


def pages(db, req, limit):
    out, cursor, seen = [], None, 0
    while True:
        page = db.query_graph_rows({**req, "limit": limit, **({"cursor": cursor} if cursor else {})})
        out.extend(page["rows"])
        cursor = page["next_cursor"]
        seen += 1
        assert seen < 100
        if cursor is None:
            return out


def test_rows_equal_the_model_in_every_storage_state(tmp_path):
    path = str(tmp_path / "db")
    model = Model()
    db = velstrand.Velstrand.open(path)
    a, b, c, d = build(db, model)
    check_all(db, model)
    check_all(db, model, at=500)
    db.flush()
    check_all(db, model)
    # Over the segment: one edge deleted, one invalidated, one node deleted.
    victim = next(eid for eid, x in model.edges.items() if x["label"] == "M" and x["valid_to"] > 2 ** 62)
    db.delete_edge(victim)
    del model.edges[victim]
    loop = next(eid for eid, x in model.edges.items() if x["label"] == "L")
    db.invalidate_edge(loop, 2000)
    model.edges[loop]["valid_to"] = 2000
    lonely = next(nid for nid, n in model.nodes.items() if n["props"].get("age") == 40)
    db.delete_node(lonely)
    del model.nodes[lonely]
    check_all(db, model)
    check_all(db, model, at=500)
    db.close()
    db = velstrand.Velstrand.open(path)
    check_all(db, model)
    check_all(db, model, at=1500)
    db.close()


@pytest.mark.parametrize("limit", [1, 2, 5])
def test_cursor_pages_visit_every_row_once(tmp_path, limit):
    path = str(tmp_path / "db")
    model = Model()
    db = velstrand.Velstrand.open(path)
    build(db, model)
    spec = SPECS["chain"]
    req = request(spec)
    want = sorted(evaluate(model, spec, 2 ** 62), key=repr)
    got = [tuple(r[c] for c in spec["ret"]) for r in pages(db, req, limit)]
    assert sorted(got, key=repr) == want
    # A cursor taken before a flush and a reopen still continues the same
    # page sequence.
    first = db.query_graph_rows({**req, "limit": limit})
    db.flush()
    db.close()
    db = velstrand.Velstrand.open(path)
    rest = pages(db, {**req, "cursor": first["next_cursor"]}, limit) if first["next_cursor"] else []
    got = [tuple(r[c] for c in spec["ret"]) for r in first["rows"] + rest]
    assert sorted(got, key=repr) == want
    db.close()


def test_result_and_stats_dicts(db):
    model = Model()
    build(db, model)
    req = request(SPECS["outgoing"])
    r = db.query_graph_rows(req)
    assert list(r) == ["columns", "rows", "next_cursor", "stats", "plan"]
    assert r["plan"] is None and r["next_cursor"] is None
    assert all(list(row) == ["a", "b", "r"] for row in r["rows"])
    s = r["stats"]
    assert list(s) == ["rows_returned", "rows_after_filter", "rows_seen_for_page", "intermediate_bindings_peak",
                       "frontier_peak", "paths_enumerated", "db_hits", "elapsed_us", "planning_ns", "execution_ns",
                       "effective_at_epoch", "warnings"]
    assert s["rows_returned"] == len(r["rows"]) and s["elapsed_us"] is None and s["planning_ns"] is None
    assert s["execution_ns"] is None and s["warnings"] == [] and isinstance(s["effective_at_epoch"], int)

    r = db.query_graph_rows({**req, "options": {**req["options"], "include_plan": True, "profile": True},
                             "output": {"compact_rows": True}, "limit": 1})
    assert isinstance(r["rows"][0], list) and len(r["rows"][0]) == 3
    assert isinstance(r["stats"]["elapsed_us"], int) and isinstance(r["stats"]["execution_ns"], int)
    assert list(r["plan"]) == list(db.explain_graph_rows(req))
    assert isinstance(r["next_cursor"], str) and r["next_cursor"].startswith("vlr32c1_")

    # The second page reads at the first page's epoch; another epoch is refused.
    epoch = r["stats"]["effective_at_epoch"]
    nxt = db.query_graph_rows({**req, "limit": 1, "cursor": r["next_cursor"]})
    assert nxt["stats"]["effective_at_epoch"] == epoch
    with pytest.raises(velstrand.VelstrandError, match=f"explicit at_epoch {epoch + 1} does not match cursor epoch"):
        db.query_graph_rows({**req, "limit": 1, "cursor": r["next_cursor"], "at_epoch": epoch + 1})
    with pytest.raises(velstrand.VelstrandError, match="graph row page limit 11 exceeds max_page_limit 10"):
        db.query_graph_rows({**req, "limit": 11, "options": {**req["options"], "max_page_limit": 10}})


def test_element_and_projected_cells(db):
    model = Model()
    a, b, *_ = build(db, model)
    req = {"nodes": [{"alias": "a", "ids": [a]}, {"alias": "b", "ids": [b]}],
           "pieces": [e("a", "b", alias="r", labels=["K"])], "limit": 1}
    row = db.query_graph_rows({**req, "output": {"mode": "elements"}})["rows"][0]
    assert list(row["a"]) == ["id", "labels", "key", "props", "weight", "created_at", "updated_at"]
    assert row["a"]["props"] == {"age": 30} and row["r"]["from_id"] == a and row["r"]["to_id"] == b
    row = db.query_graph_rows({**req, "output": {"mode": "projected"}, "return": [
        {"expr": {"binding": "a"}, "projection": {"selected": {"node": {"key": True, "props": ["age"]}}}},
        {"expr": {"binding": "r"}, "as": "edge", "projection": {"selected": {"edge": {"label": True, "to": True}}}},
        {"expr": {"property": {"alias": "b", "key": "age"}}, "projection": "id"},
    ]})["rows"][0]
    assert row == {"a": {"key": "a", "props": {"age": 30}}, "edge": {"to_id": b, "label": "K"}, "b.age": 20}


def test_damaged_foreign_and_mismatched_cursors_are_refused(db):
    model = Model()
    build(db, model)
    req = request(SPECS["outgoing"])
    cursor = db.query_graph_rows({**req, "limit": 1})["next_cursor"]
    flipped = cursor[:-2] + ("AA" if cursor[-2:] != "AA" else "BB")
    for changed, text in [
        ({"cursor": flipped}, "cursor checksum mismatch"),
        ({"cursor": cursor[:20]}, "cursor payload is too short"),
        ({"cursor": "vlr32c1_!!"}, "invalid base64url cursor byte"),
        ({"cursor": "abc"}, "invalid graph row cursor prefix"),
        ({**request(SPECS["incoming"]), "cursor": cursor}, "query fingerprint mismatch"),
        ({"cursor": cursor, "skip": 1}, "cursor page skip 1 does not match original skip 0"),
    ]:
        with pytest.raises(velstrand.VelstrandError, match=f"^invalid cursor: {text}"):
            db.query_graph_rows({**req, "limit": 1, **changed})


def trails(model, spec, at):
    """Rows (a, b, edge ids) of the trails (no edge twice) of min..max hops
    from each `a` node to each `b` node."""
    lo, hi, d = spec["min_hops"], spec["max_hops"], spec.get("direction", "outgoing")
    nodes = {n["alias"]: n for n in spec["nodes"]}
    out = []
    for start in model.nodes:
        if not node_ok(model, nodes["a"], start):
            continue
        stack = [(start, ())]
        while stack:
            at_node, used = stack.pop()
            if lo <= len(used) <= hi and node_ok(model, nodes["b"], at_node):
                out.append((start, at_node, list(used)))
            if len(used) == hi:
                continue
            for eid, e in model.visible_edges(at):
                if eid in used or (spec.get("labels") and e["label"] not in spec["labels"]):
                    continue
                steps = []
                if d != "incoming" and e["from"] == at_node:
                    steps.append(e["to"])
                if d != "outgoing" and e["to"] == at_node and not (d == "both" and e["from"] == e["to"]):
                    steps.append(e["from"])
                for nxt in steps:
                    stack.append((nxt, used + (eid,)))
    return out


VAR_SPECS = [
    {"nodes": [{"alias": "a", "ids": [1]}, {"alias": "b"}], "min_hops": 0, "max_hops": 2},
    {"nodes": [{"alias": "a", **P}, {"alias": "b"}], "min_hops": 1, "max_hops": 3, "direction": "both"},
    {"nodes": [{"alias": "a", **P}, {"alias": "b", **P}], "min_hops": 2, "max_hops": 2, "labels": ["K"],
     "direction": "incoming"},
]


@pytest.mark.parametrize("spec", VAR_SPECS, ids=["from 0 hops", "both ways", "incoming with labels"])
def test_variable_length_rows_equal_the_model(db, spec):
    model = Model()
    build(db, model)
    piece = {"kind": "variable_length", "from": "a", "to": "b", "path_alias": "p",
             "min_hops": spec["min_hops"], "max_hops": spec["max_hops"],
             "direction": spec.get("direction", "outgoing"), "labels": spec.get("labels", [])}
    req = {"nodes": spec["nodes"], "pieces": [piece], "options": {"allow_full_scan": True},
           "return": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}},
                      {"expr": {"path_field": {"alias": "p", "field": "edge_ids"}}, "as": "edges"}]}
    got = db.query_graph_rows(req)
    rows = sorted(((r["a"], r["b"], r["edges"]) for r in got["rows"]), key=repr)
    assert rows == sorted(trails(model, spec, 2 ** 62), key=repr)


@pytest.mark.parametrize("path_alias", [True, False], ids=["path alias", "anonymous path"])
@pytest.mark.parametrize("anchored", ["a", "b"])
def test_variable_length_rows_keep_one_order_in_pages_and_storage_states(tmp_path, path_alias, anchored):
    # The trails' rows come in one order, by their ids: read from the
    # memtable or from a lone segment's postings, in one page or in pages of
    # two following their cursors, from a start at the from end or, walked
    # backwards, at the to end.
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    n = [db.upsert_node(["P"], f"n{i}") for i in range(5)]
    for f, t in ((0, 1), (1, 2), (2, 0), (0, 2), (2, 3), (3, 1), (3, 3), (4, 0), (1, 0)):
        db.upsert_edge(n[f], n[t], "K")
    piece = {"kind": "variable_length", "from": "a", "to": "b", "labels": ["K"], "min_hops": 1, "max_hops": 3}
    ret = [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}]
    if path_alias:
        piece["path_alias"] = "p"
        ret.append({"expr": {"path_field": {"alias": "p", "field": "edge_ids"}}, "as": "edges"})
    nodes = [{"alias": "a"}, {"alias": "b"}]
    nodes[0 if anchored == "a" else 1]["ids"] = [n[0], n[3]]
    req = {"nodes": nodes, "pieces": [piece], "return": ret, "output": {"compact_rows": True}}

    def pages(limit):
        rows, r = [], db.query_graph_rows(dict(req, limit=limit))
        rows += r["rows"]
        while r["next_cursor"] is not None:
            r = db.query_graph_rows(dict(req, limit=limit, cursor=r["next_cursor"]))
            rows += r["rows"]
        return rows

    whole = db.query_graph_rows(req)["rows"]
    assert len(whole) > 10
    assert pages(2) == whole
    db.flush()
    assert db.query_graph_rows(req)["rows"] == whole
    assert pages(2) == whole


def test_key_anchors_follow_the_newest_version_of_the_node(tmp_path):
    # One key resolves by the point read's road, more keys by the batch's:
    # both must ignore key entries that a newer memtable or segment made
    # stale, and the anchored step must join the same neighbours (a loop
    # included) either way.
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    ids = db.batch_upsert_nodes([{"labels": ["Doc", "Item"], "key": f"k{i}", "props": {"n": i}} for i in range(6)])
    for t in (ids[1], ids[2], ids[3]):
        db.upsert_edge(ids[0], t, "L")
    db.upsert_edge(ids[0], ids[0], "L")
    db.flush()
    db.delete_node(ids[1])                    # k1
    db.remove_node_label(ids[2], "Doc")       # k2
    db.delete_node(ids[3])                    # k3
    again = db.upsert_node(["Doc"], "k3", props={"n": -3})

    def anchored(keys, pieces, ret):
        nodes = [{"alias": "a", "label_filter": {"labels": ["Doc"]}, "keys": keys}, {"alias": "b"}]
        req = {"nodes": nodes if "b" in ret else nodes[:1], "pieces": pieces,
               "return": [{"expr": {"binding": x}} for x in ret], "output": {"compact_rows": True}}
        return sorted(tuple(r) for r in db.query_graph_rows(req)["rows"])

    def answers():
        out = {}
        for k in ("k0", "k1", "k2", "k3", "k9"):
            one = anchored([k], [], ["a"])
            assert anchored([k, "none"], [], ["a"]) == one
            out[k] = one
        step = [{"kind": "edge", "from": "a", "to": "b", "labels": ["L"]}]
        loop = [{"kind": "edge", "from": "a", "to": "a", "labels": ["L"]}]
        for pieces, ret in ((step, ["a", "b"]), (loop, ["a"])):
            got = anchored(["k0"], pieces, ret)
            assert anchored(["k0", "none"], pieces, ret) == got
            out[ret[-1]] = got
        return out

    expected = {"k0": [(ids[0],)], "k1": [], "k2": [], "k3": [(again,)], "k9": [],
                "b": [(ids[0], ids[0]), (ids[0], ids[2])], "a": [(ids[0],)]}
    assert answers() == expected      # stale entries answered by the memtable
    db.flush()
    assert answers() == expected      # ... and by a newer segment
    db.compact()
    assert answers() == expected
    db.close()


def test_endpoint_records_come_from_the_newest_version_of_each_node(tmp_path):
    # The edge steps of a run share one memo of endpoint visibility (b is
    # met by both steps of a two-hop run), and the loads of b.age and c.age
    # follow: a version in a memtable, in a newer segment or a delete must
    # each win over the older segment's row, in the steps, WHERE, ORDER BY
    # and the returned values alike.
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"p{i}", "props": {"age": 30 + 5 * i}} for i in range(8)])
    age = {n: 30 + 5 * i for i, n in enumerate(ids)}
    edges = [(0, 1), (0, 2), (0, 3), (0, 4), (1, 5), (2, 6), (3, 7), (4, 5), (5, 0)]
    for f, t in edges:
        db.upsert_edge(ids[f], ids[t], "K")
    db.flush()

    def expected(hops):
        paths = [[ids[0]]]
        for _ in range(hops):
            paths = [p + [ids[t]] for p in paths for f, t in edges if ids[f] == p[-1] and ids[t] in age]
        rows = [(p[-1], age[p[-1]], age[p[1]]) for p in paths if all(n in age for n in p) and age[p[-1]] > 40]
        return sorted(rows, key=lambda r: (-r[1], r[0], r[2]))

    def got(hops):
        aliases = ["a", "b", "c"][:hops + 1]
        req = {"nodes": [{"alias": "a", "label_filter": {"labels": ["P"]}, "keys": ["p0"]}]
                        + [{"alias": x} for x in aliases[1:]],
               "pieces": [{"kind": "edge", "from": f, "to": t, "labels": ["K"]} for f, t in zip(aliases, aliases[1:])],
               "where": {"op": ">", "left": {"property": {"alias": aliases[-1], "key": "age"}}, "right": 40},
               "return": [{"expr": {"binding": aliases[-1]}}, {"expr": {"property": {"alias": aliases[-1], "key": "age"}}},
                          {"expr": {"property": {"alias": "b", "key": "age"}}}],
               "order_by": [{"expr": {"property": {"alias": aliases[-1], "key": "age"}}, "direction": "desc"},
                            {"expr": {"binding": aliases[-1]}, "direction": "asc"},
                            {"expr": {"property": {"alias": "b", "key": "age"}}, "direction": "asc"}],
               "output": {"compact_rows": True}}
        return [tuple(r) for r in db.query_graph_rows(req)["rows"]]

    def check():
        for hops in (1, 2):
            assert got(hops) == expected(hops), hops

    check()                                          # one segment
    db.upsert_node(["P"], "p1", props={"age": 90})   # memtable versions over the segment's
    age[ids[1]] = 90
    db.delete_node(ids[2])
    del age[ids[2]]
    db.upsert_node(["P"], "p5", props={"age": 20})
    age[ids[5]] = 20
    check()
    db.flush()                                       # a newer segment over the older one
    check()
    db.upsert_node(["P"], "p3", props={"age": 41})
    age[ids[3]] = 41
    check()
    db.flush()
    db.compact()
    check()
    db.close()


def slot_order(case):
    """The binding aliases in the order the logical row key holds them:
    nodes as declared, then edge aliases as the pieces introduce them."""
    edges = []

    def walk(pieces):
        for p in pieces:
            if p["kind"] == "optional":
                walk(p["pieces"])
            elif p.get("alias"):
                edges.append(p["alias"])
    walk(case["pieces"])
    return [n["alias"] for n in case["nodes"]] + edges


@pytest.mark.parametrize("name", [n for n, s in SPECS.items() if "order" not in s and "parallel" not in n])
def test_rows_without_order_by_come_in_logical_key_order(tmp_path, name):
    # Without ORDER BY the page is sorted by the logical row key alone; the
    # same rows ordered explicitly by every slot, nulls last, must match
    # row for row, in the memtable and over a segment.
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    build(db, Model())
    case = SPECS[name]
    order = [{"expr": {"binding": a}, "direction": "asc"} for a in slot_order(case)]
    for _ in range(2):
        got = db.query_graph_rows(request(case))["rows"]
        want = db.query_graph_rows({**request(case), "order_by": order})["rows"]
        assert got == want, name
        db.flush()
    db.close()
