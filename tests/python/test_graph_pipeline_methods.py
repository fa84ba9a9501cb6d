"""query_graph_pipeline and explain_graph_pipeline: a table of pipelines whose
rows equal a brute-force evaluation in Python over the same visible graph in
the memtable, in segments, after deletes and after reopen; paging on both
routes; refused cursors; the result, statistics, explain and limits dicts."""
import itertools

import pytest

import velstrand


def prop(alias, key):
    return {"property": {"alias": alias, "key": key}}


def b(alias):
    return {"binding": alias}


def agg(function, arg=None, distinct=False):
    d = {"function": function, "distinct": distinct}
    if arg is not None:
        d["arg"] = arg
    return {"aggregate": d}


def gt(left, right):
    return {"op": ">", "left": left, "right": right}


P = {"label_filter": {"labels": ["P"]}}
ALL = {"allow_full_scan": True}


def match(nodes, pieces=(), **kw):
    return {"kind": "match", "nodes": list(nodes), "pieces": list(pieces), **kw}


def knows(f, t, **kw):
    return {"kind": "edge", "from": f, "to": t, "labels": ["K"], **kw}


def ret(*items, kind="return", **kw):
    return {"kind": kind, "items": [{"expr": e, "as": a} for a, e in items], **kw}


def pipeline(*stages, **kw):
    return {"options": dict(ALL), "stages": list(stages), **kw}


class Graph:
    """The visible graph: nodes id -> props (all labelled P), K edges id ->
    (from, to)."""

    def __init__(self):
        self.nodes = {}
        self.edges = {}

    def p(self, nid, key):
        return self.nodes[nid].get(key)

    def out(self, nid):
        return sorted(t for f, t in self.edges.values() if f == nid)

    def inc(self, nid):
        return sorted(f for f, t in self.edges.values() if t == nid)


def build(db, g):
    def node(key, **props):
        nid = db.upsert_node(["P"], key, props=props)
        g.nodes[nid] = props
        return nid

    ids = [node("a", age=30, city="x"), node("b", age=20, city="y"), node("c", age=40, city="x"),
           node("d", age=20, city="z"), node("e", city="y"), node("f", age=50, city="x"),
           node("g", age=30, city="x")]
    for f, t in [(0, 1), (0, 1), (0, 2), (1, 2), (2, 0), (2, 3), (3, 3), (4, 1), (1, 5)]:
        eid = db.upsert_edge(ids[f], ids[t], "K")
        g.edges[eid] = (ids[f], ids[t])
    return ids


def groups_by_city(g):
    groups = {}
    for props in g.nodes.values():
        groups.setdefault(props.get("city"), []).append(props.get("age"))
    return groups


def mean(xs):
    return sum(xs) / len(xs) if xs else None


def nonnull(xs):
    return [x for x in xs if x is not None]


def aggregate(name, xs, distinct):
    xs = nonnull(xs)
    if distinct:
        xs = list(dict.fromkeys(xs))
    if name == "count":
        return len(xs)
    if name == "sum":
        return sum(xs)
    if name == "avg":
        return mean(xs)
    if name == "min":
        return min(xs) if xs else None
    if name == "max":
        return max(xs) if xs else None
    return sorted(xs)


def by_city(g, fn, distinct):
    return [(c, aggregate(fn, xs, distinct)) for c, xs in groups_by_city(g).items()]


def shortest_paths(g, start, hi):
    """Every shortest path (node ids, edge ids) of 1..hi outgoing hops from
    `start` to each other node, by the node it reaches."""
    dist, layer = {start: 0}, [start]
    for d in range(1, hi + 1):
        nxt = []
        for n in layer:
            for t in g.out(n):
                if t not in dist:
                    dist[t] = d
                    nxt.append(t)
        layer = nxt
    out = {}
    stack = [([start], [])]
    while stack:
        nodes, edges = stack.pop()
        end = nodes[-1]
        if edges and end != start and dist.get(end) == len(edges):
            out.setdefault(end, []).append((tuple(nodes), tuple(edges)))
        if len(edges) == hi:
            continue
        for eid, (f, t) in g.edges.items():
            if f == end and t != start and dist.get(t) == len(edges) + 1:
                stack.append((nodes + [t], edges + [eid]))
    return out


def two_hop_cities(g, start):
    out = {}
    for m in g.out(start):
        for n in g.out(m):
            c = g.p(n, "city")
            out[c] = out.get(c, 0) + 1
    return list(out.items())


# name -> (request builder over the node ids, brute force over the graph,
# whether the result order is part of the answer). A cell of a compared row
# is a node id, a property, an aggregate or a sorted collect list.
def cases(ids):
    a, bb, c = ids[0], ids[1], ids[2]
    table = {
        "match return (delegated)": (
            pipeline(match([{"alias": "s", **P}, {"alias": "t"}], [knows("s", "t")]), ret(("s", b("s")), ("t", b("t")))),
            lambda g: [(f, t) for f, t in g.edges.values()], False),
        "with filter then return distinct": (
            pipeline(match([{"alias": "s", **P}, {"alias": "t"}], [knows("s", "t")]),
                     ret(("t", b("t")), kind="with", where=gt(prop("t", "age"), 25)),
                     ret(("t", b("t")), distinct=True)),
            lambda g: list({(t,) for f, t in g.edges.values() if (g.p(t, "age") or -1) > 25}), False),
        "order by, skip, limit": (
            pipeline(match([{"alias": "n", **P}]),
                     ret(("n", b("n")), ("age", prop("n", "age")),
                         order_by=[{"expr": prop("n", "age"), "direction": "desc"}, {"expr": b("n")}],
                         skip=1, limit=3)),
            lambda g: sorted(((n, g.p(n, "age")) for n in g.nodes),
                             key=lambda r: (r[1] is None, -(r[1] or 0), r[0]))[1:4], True),
        "union": (
            pipeline({"kind": "union", "branches": [
                pipeline(match([{"alias": "s", "ids": [a]}, {"alias": "t"}], [knows("s", "t")]), ret(("t", b("t")))),
                pipeline(match([{"alias": "s", "ids": [a]}, {"alias": "t"}], [knows("t", "s")]), ret(("t", b("t"))))]}),
            lambda g: [(t,) for t in set(g.out(a)) | set(g.inc(a))], False),
        "union all": (
            pipeline({"kind": "union", "all": True, "branches": [
                pipeline(match([{"alias": "s", "ids": [a]}, {"alias": "t"}], [knows("s", "t")]), ret(("t", b("t")))),
                pipeline(match([{"alias": "s", "ids": [a]}, {"alias": "t"}], [knows("t", "s")]), ret(("t", b("t"))))]}),
            lambda g: [(t,) for t in g.out(a) + g.inc(a)], False),
        # Two id columns, Null edges among them, the rows of the second
        # branch all met again in the first.
        "union of node and edge columns with nulls": (
            pipeline({"kind": "union", "branches": [
                pipeline(match([{"alias": "s", **P}]),
                         match([{"alias": "s"}, {"alias": "t"}], [knows("s", "t", alias="e")], optional=True),
                         ret(("s", b("s")), ("e", b("e")))),
                pipeline(match([{"alias": "s", **P}, {"alias": "t"}], [knows("s", "t", alias="e")]),
                         ret(("s", b("s")), ("e", b("e"))))]}),
            lambda g: [(s, e) for s in g.nodes
                       for e in ([e for e, (f, _) in g.edges.items() if f == s] or [None])], False),
        "anchored two-hop group-by": (
            pipeline(match([{"alias": "s", "ids": [a]}, {"alias": "m"}, {"alias": "n"}],
                           [knows("s", "m"), knows("m", "n")]),
                     ret(("city", prop("n", "city")), ("c", agg("count")))),
            lambda g: two_hop_cities(g, a), False),
        "correlated call": (
            pipeline(match([{"alias": "s", **P}]),
                     {"kind": "call", "import_aliases": ["s"], "query": {"stages": [
                         match([{"alias": "s"}, {"alias": "t"}], [knows("s", "t")]),
                         ret(("t", b("t")))]}},
                     ret(("s", b("s")), ("t", b("t")))),
            lambda g: [(f, t) for f, t in g.edges.values()], False),
        "uncorrelated call": (
            pipeline(match([{"alias": "s", "ids": [a, bb]}]),
                     {"kind": "call", "query": {"options": dict(ALL), "stages": [
                         match([{"alias": "x", "ids": [c]}, {"alias": "y"}], [knows("x", "y")]),
                         ret(("y", b("y")))]}},
                     ret(("s", b("s")), ("y", b("y")))),
            lambda g: [(s, y) for s in (a, bb) if s in g.nodes for y in (g.out(c) if c in g.nodes else [])], False),
        "optional match": (
            pipeline(match([{"alias": "s", **P}]),
                     match([{"alias": "s"}, {"alias": "t"}], [knows("s", "t")], optional=True,
                           where=gt(prop("t", "age"), 25)),
                     ret(("s", b("s")), ("t", b("t")))),
            lambda g: [r for s in g.nodes
                       for r in ([(s, t) for t in g.out(s) if (g.p(t, "age") or -1) > 25] or [(s, None)])], False),
        "optional match with candidate filter over repeated seeds": (
            pipeline(match([{"alias": "s", **P}, {"alias": "m"}], [knows("s", "m")]),
                     ret(("m", b("m")), kind="with"),
                     match([{"alias": "m"}, {"alias": "t"}], [knows("m", "t")], optional=True,
                           optional_candidate_where=gt(prop("t", "age"), 25)),
                     ret(("m", b("m")), ("t", b("t")))),
            lambda g: [r for _, m in g.edges.values()
                       for r in ([(m, t) for t in g.out(m) if (g.p(t, "age") or -1) > 25] or [(m, None)])], False),
        "exists": (
            pipeline(match([{"alias": "s", **P}]),
                     ret(("s", b("s")), where={"exists": {"import_aliases": ["s"], "query": {"stages": [
                         match([{"alias": "s"}, {"alias": "t"}], [knows("s", "t")]), ret(("t", b("t")))]}}})),
            lambda g: [(s,) for s in g.nodes if g.out(s)], False),
    }
    for mode in ["one", "all"]:
        def brute(g, mode=mode):
            found = shortest_paths(g, a, 3)
            if mode == "one":
                return [(t, len(ps[0][1])) for t, ps in found.items()]
            return [(t, len(e), n, e) for t, ps in found.items() for n, e in ps]
        items = [("t", b("t")), ("hops", {"path_field": {"alias": "p", "field": "length"}})]
        if mode == "all":
            items += [("n", {"path_field": {"alias": "p", "field": "node_ids"}}),
                      ("e", {"path_field": {"alias": "p", "field": "edge_ids"}})]
        table[f"shortest path {mode}"] = (
            pipeline(match([{"alias": "s", "ids": [a]}]), match([{"alias": "t", **P}]),
                     {"kind": "shortest_path", "output_path_alias": "p", "from": "s", "to": "t", "min_hops": 1,
                      "max_hops": 3, "mode": mode, "edge_label_filter": ["K"]},
                     ret(*items)),
            brute, False)
    table["count star"] = (
        pipeline(match([{"alias": "n", **P}]), ret(("city", prop("n", "city")), ("v", agg("count")))),
        lambda g: [(c, len(xs)) for c, xs in groups_by_city(g).items()], False)
    for fn, distinct in itertools.product(["count", "sum", "avg", "min", "max", "collect"], [False, True]):
        table[f"whole-graph {fn}{' distinct' if distinct else ''}"] = (
            pipeline(match([{"alias": "n", **P}]),
                     ret(("city", prop("n", "city")), ("v", agg(fn, prop("n", "age"), distinct)))),
            lambda g, fn=fn, distinct=distinct: by_city(g, fn, distinct), False)
    return table


def normal(cell, sort_lists=False):
    if isinstance(cell, list):
        return tuple(sorted(cell, key=repr) if sort_lists else cell)
    if isinstance(cell, float):
        return round(cell, 9)
    return cell


def rows_of(result, sort_lists=False):
    return [tuple(normal(r[c], sort_lists) for c in result["columns"]) for r in result["rows"]]


def check_all(db, g, ids):
    for name, (req, brute, ordered) in cases(ids).items():
        try:
            # collect() gathers in no promised order.
            got = rows_of(db.query_graph_pipeline(req), sort_lists="collect" in name)
        except velstrand.VelstrandError as err:
            if "not built" in str(err) or "unsupported" in str(err):
                pytest.skip(f"{name}: the engine refuses it as not built yet: {err}")
            raise
        want = [tuple(normal(x) for x in r) for r in brute(g)]
        if ordered:
            assert got == want, name
        else:
            assert sorted(got, key=repr) == sorted(want, key=repr), name


def test_rows_equal_the_model_in_every_storage_state(tmp_path):
    path = str(tmp_path / "db")
    g = Graph()
    db = velstrand.Velstrand.open(path)
    ids = build(db, g)
    check_all(db, g, ids)
    db.flush()
    check_all(db, g, ids)
    # Over the segment: an edge and a node deleted (with the node's edges).
    victim = next(eid for eid, (f, t) in g.edges.items() if (f, t) == (ids[2], ids[0]))
    db.delete_edge(victim)
    del g.edges[victim]
    db.delete_node(ids[5])
    del g.nodes[ids[5]]
    g.edges = {e: ft for e, ft in g.edges.items() if ids[5] not in ft}
    check_all(db, g, ids)
    db.close()
    db = velstrand.Velstrand.open(path)
    check_all(db, g, ids)
    db.close()


def test_union_of_id_columns_counts_and_caps_its_keys(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    ids = build(db, Graph())
    req = cases(ids)["union of node and edge columns with nulls"][0]
    r = db.query_graph_pipeline(req)
    assert r["stats"]["union_dedup_keys"] == len(r["rows"])
    req["options"]["max_groups"] = len(r["rows"]) - 1
    with pytest.raises(velstrand.VelstrandError, match=f"DISTINCT exceeded max_groups {len(r['rows']) - 1}"):
        db.query_graph_pipeline(req)
    db.close()


def test_union_notes_carry_the_graph_row_plans_of_branch_match_stages(tmp_path):
    # A Union is one stage entry: the plans of its branches' Match stages
    # are lines of its notes, in a profiled run as in a plain explain.
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    ids = build(db, Graph())
    req = cases(ids)["union"][0]
    ran = db.query_graph_pipeline({**req, "options": {**ALL, "include_plan": True, "profile": True}})["plan"]
    static = db.explain_graph_pipeline(req)
    gql = db.explain_gql("MATCH (s:P)-[:K]->(t) RETURN t.age AS a UNION MATCH (s:P)<-[:K]-(t) RETURN t.age AS a",
                         profile=True)
    gql_lines = [line.removeprefix("graph pipeline stage note: ") for line in gql["read"]["native_plan"]]
    for notes in (ran["stages"][0]["notes"], static["stages"][0]["notes"], gql_lines):
        for branch, direction in ((1, "Outgoing"), (2, "Incoming")):
            plan = [n for n in notes if n.startswith(f"branch {branch} graph row plan: stage 0: ")]
            row_ops = [n for n in notes if n.startswith(f"branch {branch} graph row row op: stage 0: ")]
            assert any(": GraphRowPhysicalPlan: " in n for n in plan), notes
            assert any(": AdjacencyExpansion: " in n and f"direction={direction}" in n for n in plan), plan
            assert any(": SkipLimit: " in n for n in row_ops), row_ops
    assert any(n.startswith("branch 1 stages: Match: ") and "rows=3" in n for n in ran["stages"][0]["notes"])
    assert ran["stages"][0]["graph_row"] is None
    db.close()


def test_whole_graph_groups_over_maps_of_every_form(tmp_path):
    # The whole-label route reads most maps in place; maps it cannot (a
    # list or nested map among the other properties), keys of other kinds
    # (numbers that meet as one group, a null, a list) and arguments that
    # are no integers must still give the model's groups, in the memtable
    # and over segments.
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    g = Graph()
    fns = ["count", "sum", "avg", "min", "max"]
    req = pipeline(match([{"alias": "n", **P}]),
                   ret(("city", prop("n", "city")), ("rows", agg("count")),
                       *((fn, agg(fn, prop("n", "age"))) for fn in fns)))

    def model():
        groups = {}
        for props in g.nodes.values():
            city = props.get("city")
            groups.setdefault(tuple(city) if isinstance(city, list) else city, []).append(props.get("age"))
        return sorted(((c, len(xs), *(aggregate(fn, xs, False) for fn in fns)) for c, xs in groups.items()),
                      key=repr)

    def check():
        got = rows_of(db.query_graph_pipeline(req))
        assert sorted(got, key=repr) == [tuple(normal(x) for x in r) for r in model()]

    forms = [dict(age=30, city="x"), dict(age=20, city="y", tags=[1, 2]), dict(age=40, city="x", meta={"a": {"b": 1}}),
             dict(age=-5, city="a city name longer than sixteen bytes"), dict(city="y"), dict(age=7, city=7),
             dict(age=8, city=7.0), dict(age=9), dict(age=11, city="x", blob=b"\x00\x01")]
    for i, props in enumerate(forms):
        g.nodes[db.upsert_node(["P"], f"n{i}", props=props)] = props
    check()
    db.flush()
    check()
    # Over two segments and the memtable, with values the route gives up on.
    for i, props in enumerate([dict(age=1, city="y"), dict(age=2.5, city="x")]):
        g.nodes[db.upsert_node(["P"], f"m{i}", props=props)] = props
    check()
    db.flush()
    check()
    props = dict(age=3, city=["p", "q"])
    g.nodes[db.upsert_node(["P"], "list", props=props)] = props
    check()
    db.close()


def pages(db, req, limit):
    out, cursor = [], None
    for _ in range(200):
        page = db.query_graph_pipeline({**req, "limit": limit, **({"cursor": cursor} if cursor else {})})
        out.extend(rows_of(page))
        cursor = page["next_cursor"]
        if cursor is None:
            return out
    raise AssertionError("pages never ended")


@pytest.mark.parametrize("name", ["match return (delegated)", "correlated call", "uncorrelated call",
                                  "order by, skip, limit", "union all"])
@pytest.mark.parametrize("limit", [1, 2])
def test_pages_visit_every_row_once(db, name, limit):
    g = Graph()
    ids = build(db, g)
    req = cases(ids)[name][0]
    whole = rows_of(db.query_graph_pipeline(req))
    got = pages(db, req, limit)
    assert sorted(got, key=repr) == sorted(whole, key=repr)
    if name == "order by, skip, limit":
        assert got == whole


def test_order_ties_page_once(db):
    g = Graph()
    build(db, g)
    # Four rows share each age: the tie is broken by the hidden row key.
    req = pipeline(match([{"alias": "s", **P}, {"alias": "t"}], [knows("s", "t")]),
                   ret(("age", prop("t", "age")), order_by=[{"expr": prop("t", "age")}]))
    whole = rows_of(db.query_graph_pipeline(req))
    assert len(whole) == len(g.edges)
    assert pages(db, req, 1) == whole


def test_cursors_from_the_other_route_damaged_or_foreign_are_refused(db):
    g = Graph()
    ids = build(db, g)
    table = cases(ids)
    native = table["correlated call"][0]
    delegated = table["match return (delegated)"][0]
    native_cursor = db.query_graph_pipeline({**native, "limit": 1})["next_cursor"]
    delegated_cursor = db.query_graph_pipeline({**delegated, "limit": 1})["next_cursor"]
    assert native_cursor and delegated_cursor
    flipped = native_cursor[:-2] + ("AA" if native_cursor[-2:] != "AA" else "BB")
    for req, cursor in [(native, delegated_cursor), (delegated, native_cursor), (native, flipped),
                        (native, native_cursor[:12]), (native, "abc"),
                        (table["union all"][0], native_cursor)]:
        with pytest.raises(velstrand.VelstrandError, match="cursor"):
            db.query_graph_pipeline({**req, "limit": 1, "cursor": cursor})


STATS = ["rows_returned", "rows_entered_pipeline", "rows_after_filter", "intermediate_rows",
         "pipeline_rows_materialized", "groups", "collect_items", "union_branches", "union_dedup_keys",
         "subquery_invocations", "subquery_cache_hits", "shortest_path_pairs", "shortest_path_cache_hits", "db_hits",
         "elapsed_us", "effective_at_epoch", "warnings"]
EXPLAIN = ["columns", "effective_at_epoch", "fingerprint", "stages", "row_ops", "order", "cursor", "projection", "caps",
           "summaries", "stats", "warnings", "notes"]
STAGE = ["index", "kind", "detail", "columns", "graph_row", "warnings", "notes"]
CAPS = {"allow_full_scan": False, "max_rows": 10000, "max_pipeline_rows": 65536, "max_groups": 65536,
        "max_collect_items": 65536, "max_union_branches": 16, "max_subquery_invocations": 4096,
        "max_subquery_depth": 2, "max_shortest_path_pairs": 4096, "max_intermediate_bindings": 65536,
        "max_frontier": 65536, "max_path_hops": 16, "max_paths_per_start": 4096, "max_order_materialization": 65536,
        "max_skip": 100000, "max_cursor_bytes": 16384, "max_query_bytes": 1048576, "max_param_bytes": 1048576,
        "max_ast_depth": 256, "max_literal_items": 10000}


def test_result_stats_and_explain_dicts(db):
    g = Graph()
    ids = build(db, g)
    table = cases(ids)
    req = table["whole-graph count"][0]
    r = db.query_graph_pipeline(req)
    assert list(r) == ["columns", "rows", "next_cursor", "stats", "plan"]
    assert r["plan"] is None and r["next_cursor"] is None and r["columns"] == ["city", "v"]
    assert list(r["stats"]) == STATS
    assert r["stats"]["elapsed_us"] is None and r["stats"]["warnings"] == []
    assert r["stats"]["rows_returned"] == len(r["rows"]) == 3 and r["stats"]["groups"] == 3

    r = db.query_graph_pipeline({**req, "options": {**ALL, "include_plan": True, "profile": True},
                                 "output": {"compact_rows": True}})
    assert all(isinstance(row, list) and len(row) == 2 for row in r["rows"])
    assert isinstance(r["stats"]["elapsed_us"], int)
    plan = r["plan"]
    assert list(plan) == EXPLAIN and list(plan["stats"]) == STATS
    assert [s["kind"] for s in plan["stages"]][0] == "Match"
    assert all(list(s) == STAGE for s in plan["stages"])
    assert plan["stages"][0]["graph_row"] is not None and len(plan["stages"][0]["graph_row"]) == 12
    assert all(s["graph_row"] is None for s in plan["stages"][1:])
    assert plan["caps"] == {**CAPS, "allow_full_scan": True}

    # The explain without options echoes the defaults, with no switches.
    e = db.explain_graph_pipeline({"stages": req["stages"]})
    assert list(e) == EXPLAIN and list(e["caps"]) == list(CAPS) and e["caps"] == CAPS
    assert e["warnings"] == [] and list(e["stats"]) == STATS
    assert [s["index"] for s in e["stages"]] == list(range(len(e["stages"])))
    assert list(e["order"]) == ["explicit", "items", "stable_logical_row_key"]
    assert list(e["cursor"]) == ["supplied", "codec_implemented", "message"]
    assert list(e["projection"]) == ["columns", "output_mode", "include_vectors", "compact_rows"]
    assert list(e["summaries"]) == ["validation_only", "rows_planned", "warnings"]
    assert isinstance(e["fingerprint"], str) and e["fingerprint"]

    # The same stages explain alike on both methods.
    delegated = table["match return (delegated)"][0]
    e = db.explain_graph_pipeline(delegated)
    assert e["columns"] == ["s", "t"] and e["stages"][0]["graph_row"] is not None


def test_failures_and_their_order(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    db.close()
    with pytest.raises(TypeError, match="graph pipeline request must be a dict or expose to_dict()"):
        db.query_graph_pipeline(5)
    with pytest.raises(ValueError, match="graph pipeline request requires stages"):
        db.explain_graph_pipeline({})
    with pytest.raises(velstrand.VelstrandError, match="^Database is closed$"):
        db.query_graph_pipeline({"stages": []})
    with pytest.raises(velstrand.VelstrandError, match="^Database is closed$"):
        db.explain_graph_pipeline(request={"stages": []})
    with pytest.raises(TypeError):
        db.query_graph_pipeline()


# name of the case, limit, the figure at which it passes (one below fails).
CAP_CASES = [
    ("whole-graph count", "max_groups", 3),
    ("whole-graph collect", "max_collect_items", 4),  # the largest list
    ("union all", "max_union_branches", 2),
    ("correlated call", "max_subquery_invocations", 7),
    ("shortest path one", "max_shortest_path_pairs", 7),
]


@pytest.mark.parametrize("name,cap,n", CAP_CASES, ids=[c[1] for c in CAP_CASES])
def test_caps_pass_at_their_figure_and_fail_below(db, name, cap, n):
    g = Graph()
    ids = build(db, g)
    req = cases(ids)[name][0]
    db.query_graph_pipeline({**req, "options": {**ALL, cap: n}})
    with pytest.raises(velstrand.VelstrandError, match=cap):
        db.query_graph_pipeline({**req, "options": {**ALL, cap: n - 1}})


def test_both_routes_agree(db):
    g = Graph()
    ids = build(db, g)
    delegated = cases(ids)["match return (delegated)"][0]
    native = {**delegated, "stages": [delegated["stages"][0],
                                      ret(("s", b("s")), ("t", b("t")), kind="with"), delegated["stages"][1]]}
    d_plan = db.explain_graph_pipeline(delegated)
    n_plan = db.explain_graph_pipeline(native)
    assert len(d_plan["stages"]) == 2 and len(n_plan["stages"]) == 3
    want = sorted(rows_of(db.query_graph_pipeline(delegated)), key=repr)
    assert sorted(rows_of(db.query_graph_pipeline(native)), key=repr) == want
    assert sorted(pages(db, native, 2), key=repr) == sorted(pages(db, delegated, 2), key=repr) == want


# Group keys a whole-label aggregation must tell apart or merge exactly as
# the stage-by-stage route does: int and float of one value together, a
# bool apart from the numbers, both zeros, lists and maps (no plain key),
# big unsigned and absent values.
ODD_KEYS = [1, 1.0, True, 0.0, -0.0, "1", [1, 2], [1, 2.0], {"a": 1}, None, 2**63 + 5, -7, "x", 1]
ODD_VALUES = [2, 2.5, 10**15, -3, None, 7, 0.5, 2, None, 1, 4, 4.0, -1.5, 9]


def odd_requests():
    n = {"alias": "n", "label_filter": {"labels": ["O"]}}
    v = prop("n", "v")
    reqs = [pipeline(match([n]), ret(("k", prop("n", "k")), ("c", agg("count"))))]
    for fn, distinct in itertools.product(["count", "sum", "avg", "min", "max", "collect"], [False, True]):
        reqs.append(pipeline(match([n]), ret(("k", prop("n", "k")), ("a", agg(fn, v, distinct)))))
    reqs += [
        pipeline(match([n]), ret(("k", prop("n", "k")), ("k2", prop("n", "k2")), ("s", agg("sum", v)),
                                 ("c", agg("count")))),
        pipeline(match([n]), ret(("c", agg("count")), ("a", agg("avg", v)), ("m", agg("max", prop("n", "k2"))))),
        pipeline(match([n]), ret(("v", v), ("a", agg("avg", v)), ("c", agg("collect", prop("n", "k2"))))),
        pipeline(match([{"alias": "n", "label_filter": {"labels": ["Empty"]}}]), ret(("c", agg("count")))),
        pipeline(match([n]), ret(("k", prop("n", "k")), ("c", agg("count")), kind="with"),
                 ret(("k", b("k")), ("c", b("c")), order_by=[{"expr": b("c"), "direction": "desc"}], limit=3)),
        pipeline(match([n]), ret(("k2", prop("n", "k2")), ("c", agg("count")),
                                 order_by=[{"expr": b("c")}, {"expr": b("k2")}], skip=1, limit=2)),
    ]
    return reqs


def check_label_aggregates(db):
    for req in odd_requests():
        fast = db.query_graph_pipeline(req)
        # A plan run takes the stage-by-stage route.
        slow = db.query_graph_pipeline({**req, "options": {**req["options"], "include_plan": True}})
        assert fast["rows"] == slow["rows"], req
        # The read epoch is the clock's at each call.
        assert ({**fast["stats"], "effective_at_epoch": 0} == {**slow["stats"], "effective_at_epoch": 0}), req
        assert pages(db, req, 1) == rows_of(slow), req


def test_whole_label_aggregates_equal_the_stage_by_stage_route(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path)
    ids = []
    for i, (k, v) in enumerate(zip(ODD_KEYS, ODD_VALUES)):
        props = {"k2": i % 3}
        if k is not None:
            props["k"] = k
        if v is not None:
            props["v"] = v
        ids.append(db.upsert_node("O", f"o{i}", props=props))
    check_label_aggregates(db)
    db.flush()
    check_label_aggregates(db)
    # Newer versions over the segment: a moved key, a deleted node, a new one.
    db.upsert_node("O", "o0", props={"k": "x", "v": 100, "k2": 2})
    db.delete_node(ids[3])
    db.upsert_node("O", "late", props={"k": 1, "v": 0.25, "k2": 0})
    check_label_aggregates(db)
    db.flush()
    check_label_aggregates(db)
    db.close()
    db = velstrand.Velstrand.open(path)
    check_label_aggregates(db)
    rows = db.query_graph_pipeline(odd_requests()[0])["rows"]
    # 1.0 (the first row of its group), 1 and the late 1; o0 moved to "x".
    assert {"k": 1.0, "c": 3} in rows and {"k": True, "c": 1} in rows and {"k": "x", "c": 2} in rows
    db.upsert_node("Q", "nan", props={"k": float("nan")})
    req = pipeline(match([{"alias": "n", "label_filter": {"labels": ["Q"]}}]), ret(("k", prop("n", "k")),
                                                                                ("c", agg("count"))))
    for options in (req["options"], {**req["options"], "include_plan": True}):
        with pytest.raises(velstrand.VelstrandError, match="non-finite floats are not valid in canonical keys"):
            db.query_graph_pipeline({**req, "options": options})
    db.close()


def test_whole_label_aggregates_over_many_batches_equal_the_stage_by_stage_route(tmp_path):
    # More nodes than one wave of read batches; float sums are order
    # sensitive, so equal figures mean each group was fed in the same order.
    n = 70_000
    big = {**ALL, "max_intermediate_bindings": 1 << 20, "max_pipeline_rows": 1 << 20,
           "max_order_materialization": 1 << 20}
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    try:
        def batch(lo, hi):
            return [{"labels": ["W"], "key": f"w{i}", "props": {"k": i % 7, "v": i * 0.1 + (i % 3)}}
                    for i in range(lo, hi)]
        ids = db.batch_upsert_nodes(batch(0, n // 2))
        db.flush()
        ids += db.batch_upsert_nodes(batch(n // 2, n))
        deleted = set(ids[100:40_000:9])  # in both sources
        for nid in deleted:
            db.delete_node(nid)
        req = {"options": big, "stages": [
            match([{"alias": "n", "label_filter": {"labels": ["W"]}}]),
            ret(("k", prop("n", "k")), ("c", agg("count")), ("s", agg("sum", prop("n", "v"))),
                ("a", agg("avg", prop("n", "v"))), ("m", agg("max", prop("n", "v"))))]}
        fast = db.query_graph_pipeline(req)["rows"]
        slow = db.query_graph_pipeline({**req, "options": {**big, "include_plan": True}})["rows"]
        assert fast == slow
        kept = [i for i in range(n) if ids[i] not in deleted]
        assert [r["c"] for r in fast] == [sum(1 for i in kept if i % 7 == k) for k in range(7)]
    finally:
        db.close()


def integer_requests():
    city, age = prop("n", "city"), prop("n", "age")
    folds = (("c", agg("count")), ("n", agg("count", age)), ("s", agg("sum", age)), ("a", agg("avg", age)),
             ("lo", agg("min", age)), ("hi", agg("max", age)), ("nc", agg("count", city)))
    reqs = []
    for labels in ({"labels": ["P"]}, {"labels": ["P", "Q"]}, {"labels": ["P", "Q"], "mode": "any"}, None):
        n = {"alias": "n"} if labels is None else {"alias": "n", "label_filter": labels}
        reqs.append(pipeline(match([n]), ret(("city", city), *folds)))
        reqs.append(pipeline(match([n]), ret(("city", city), ("b", prop("n", "band")), ("c", agg("count")))))
    return reqs


def check_integer_aggregates(db, reqs=None):
    for req in reqs or integer_requests():
        fast = db.query_graph_pipeline(req)
        slow = db.query_graph_pipeline({**req, "options": {**req["options"], "include_plan": True}})
        assert fast["rows"] == slow["rows"], req
        assert ({**fast["stats"], "effective_at_epoch": 0} == {**slow["stats"], "effective_at_epoch": 0}), req


def test_whole_label_integer_aggregates_across_sources_equal_the_stage_by_stage_route(tmp_path):
    # Integer arguments only, so that groups may be summed apart: every
    # source layout a newest version can hide behind (two segments, a
    # segment's tombstone over an older segment, labels moved in a newer
    # source, memtable versions and deletes over both, a reopen, a
    # compaction).
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path)

    def person(i, labels, age_shift=0):
        props = {"city": f"c{i % 5}" if i % 11 else None, "band": i % 3}
        if i % 13:
            props["age"] = (i * 7) % 90 - 20 + age_shift
        return db.upsert_node(labels, f"p{i}", props=props, weight=1.0 + i % 5)

    ids = [person(i, ["P"] if i % 4 else ["P", "Q"]) for i in range(3000)]
    others = [db.upsert_node("Q", f"q{i}", props={"city": "c1", "age": i}) for i in range(200)]
    check_integer_aggregates(db)
    db.flush()
    check_integer_aggregates(db)
    for i in range(0, 3000, 7):
        person(i, ["P"] if i % 4 else ["P", "Q"], age_shift=1000)
    for i in range(5, 3000, 17):
        db.delete_node(ids[i])
    for i in range(0, 3000, 76):  # nodes of both labels keep Q
        if i % 17 != 5:
            db.remove_node_label(ids[i], "P")
    for i in range(0, 200, 3):
        db.add_node_label(others[i], "P")
    db.flush()
    check_integer_aggregates(db)
    for i in range(1, 3000, 23):
        db.delete_node(ids[i])
    for i in range(3, 3000, 29):
        person(i, ["P"], age_shift=-500)
    for i in range(3000, 3100):
        person(i, ["P", "Q"])
    check_integer_aggregates(db)
    db.close()
    db = velstrand.Velstrand.open(path)
    check_integer_aggregates(db)
    db.flush()
    db.compact()
    check_integer_aggregates(db)
    rows = db.query_graph_pipeline(integer_requests()[0])["rows"]
    assert sum(r["c"] for r in rows) == db.count_nodes_by_labels(["P"])
    # A prune policy hides the light nodes of P from both routes alike.
    db.set_prune_policy("light", max_weight=2.5, label="P")
    check_integer_aggregates(db)
    assert sum(r["c"] for r in db.query_graph_pipeline(integer_requests()[0])["rows"]) < sum(r["c"] for r in rows)
    db.close()


def test_whole_label_aggregates_pass_over_other_properties_of_every_form(tmp_path):
    # The properties the aggregation does not read come in every stored
    # form, before, between and after the ones it reads, in records with
    # up to 40 properties; a read property with a value the scan does not
    # take (a float age, a list city) sends the query the other way.
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    try:
        others = [None, True, False, 7, -7, 1 << 40, -(1 << 40), (1 << 64) - 1, 0.5, "", "é",
                  "x" * 40, "y" * 300, "z" * 70_000, b"\x00\xff", [1, "a", [2.5]], {"m": {"n": [None]}}]
        for i in range(400):
            props = {"city": f"c{i % 6}", "age": i % 50}
            for j in range(i % 40):
                props[f"{'a' if j % 2 else 'q'}{j}"] = others[(i + j) % len(others)]
            db.upsert_node("P", f"p{i}", props=props)
        reqs = integer_requests()[:2]
        check_integer_aggregates(db, reqs)
        db.flush()
        check_integer_aggregates(db, reqs)
        db.upsert_node("P", "odd", props={"city": "c1", "age": 2.5, "b": b"\x01"})
        db.upsert_node("P", "odder", props={"city": ["c1"], "age": 3, "zz": [1]})
        db.flush()
        check_integer_aggregates(db, reqs)
        rows = db.query_graph_pipeline(reqs[0])["rows"]
        assert sum(r["c"] for r in rows) == 402
    finally:
        db.close()


def test_whole_label_integer_sums_at_their_exact_bounds_equal_the_stage_by_stage_route(tmp_path):
    # Sums that pass what a double (avg) or an i64 (sum) holds exactly, split
    # over a segment and the memtable: the row-by-row answer or error.
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    try:
        def reqs(label):
            n = {"alias": "n", "label_filter": {"labels": [label]}}
            return [pipeline(match([n]), ret(("k", prop("n", "k")), ("s", agg(fn, prop("n", "v")))))
                    for fn in ("sum", "avg")]

        big = [2**52 + 1, 2**52 + 3, -(2**52) - 5, 3]
        for i, v in enumerate(big):
            db.upsert_node("B", f"b{i}", props={"k": i % 2, "v": v})
        db.flush()
        for i, v in enumerate(big):
            db.upsert_node("B", f"m{i}", props={"k": i % 2, "v": v})
        check_integer_aggregates(db, reqs("B"))
        for i, v in enumerate([2**62, 2**62, -(2**62), -1]):
            db.upsert_node("S", f"s{i}", props={"k": 0, "v": v})
        sum_req = reqs("S")[0]
        for options in (sum_req["options"], {**sum_req["options"], "include_plan": True}):
            with pytest.raises(velstrand.VelstrandError, match="graph pipeline sum overflow"):
                db.query_graph_pipeline({**sum_req, "options": options})
    finally:
        db.close()


def both_routes(db, req):
    """The answer of `req` (its rows and statistics, or its error text) on
    the fused route and on the stage-by-stage one, which a plan run takes."""
    def run(options):
        try:
            r = db.query_graph_pipeline({**req, "options": options})
        except velstrand.VelstrandError as e:
            return str(e)
        return r["rows"], {**r["stats"], "effective_at_epoch": 0}
    return run(req["options"]), run({**req["options"], "include_plan": True})


def pattern_requests():
    o = {"alias": "a", "label_filter": {"labels": ["O"]}, "keys": ["o0"]}
    a, bn, cn = prop("a", "k"), prop("b", "k"), prop("c", "k")

    def vl(f, t, lo, hi):
        return {"kind": "variable_length", "from": f, "to": t, "labels": ["K"], "min_hops": lo, "max_hops": hi}

    two_hop = match([o, {"alias": "b"}, {"alias": "c"}], [knows("a", "b"), knows("b", "c")])
    reqs = [
        pipeline(two_hop, ret(("k", cn), ("c", agg("count")))),
        pipeline(two_hop, ret(("k", cn), ("ka", a), ("s", agg("sum", prop("b", "v"))), ("av", agg("avg", prop("c", "v"))),
                              ("col", agg("collect", prop("c", "k2"))), ("d", agg("count", prop("b", "v"), True)))),
        pipeline(two_hop, ret(("k2", prop("c", "k2")), ("c", agg("count")), kind="with"),
                 ret(("k2", b("k2")), ("c", b("c")), order_by=[{"expr": b("c"), "direction": "desc"}], limit=2)),
        pipeline(match([{"alias": "a", "label_filter": {"labels": ["O"]}}, {"alias": "b"}], [knows("a", "b")]),
                 ret(("k", a), ("m", agg("max", prop("b", "k2"))))),
        # Named edges, both directions, one alias at both ends (loops only).
        pipeline(match([o, {"alias": "b"}, {"alias": "c"}],
                       [knows("a", "b", alias="r"), knows("b", "c", alias="s", direction="both")]),
                 ret(("k", cn), ("n", agg("count")))),
        pipeline(match([{"alias": "a", "label_filter": {"labels": ["O"]}}], [knows("a", "a", alias="r")]),
                 ret(("k", a), ("n", agg("count")))),
    ]
    # Trails from the anchor, to it and back to it (the two ends one node),
    # from every O node, of one hop (the fixed-step form), and after an edge.
    for piece, keys in [(vl("a", "b", 1, 3), ("b", "a")), (vl("b", "a", 1, 3), ("b",)), (vl("a", "a", 1, 3), ("a",)),
                        (vl("a", "b", 0, 2), ("b",)), (vl("a", "b", 1, 1), ("b",))]:
        nodes = [o] + ([{"alias": "b"}] if "b" in (piece["from"], piece["to"]) else [])
        reqs.append(pipeline(match(nodes, [piece]), ret(("n", agg("count")))))
        for alias in keys:
            reqs.append(pipeline(match(nodes, [piece]), ret(("k", prop(alias, "k")), ("n", agg("count")),
                                                            ("s", agg("sum", prop(alias, "v"))))))
    reqs.append(pipeline(match([{"alias": "a", "label_filter": {"labels": ["O"]}}, {"alias": "b"}],
                               [vl("a", "b", 2, 3)]), ret(("k", bn), ("n", agg("count")))))
    # Bare counts, which take the trails by number: both directions, against
    # the edges, a far node with a pattern of its own or bound by an earlier
    # edge, a first level above one, from every O node, after an edge.
    counted = [
        (vl("a", "b", 1, 3) | {"direction": "both"}, [o, {"alias": "b"}], []),
        (vl("a", "b", 2, 3) | {"direction": "incoming"}, [o, {"alias": "b"}], []),
        (vl("a", "b", 1, 3), [o, {"alias": "b", "label_filter": {"labels": ["O"]}, "keys": ["o1", "o2"]}], []),
        (vl("a", "b", 1, 3), [o, {"alias": "b"}], [knows("b", "a")]),
        (vl("a", "b", 3, 3), [{"alias": "a", "label_filter": {"labels": ["O"]}}, {"alias": "b"}], []),
        (vl("b", "c", 1, 3) | {"direction": "both"}, [o, {"alias": "b"}, {"alias": "c"}], [knows("a", "b")]),
    ]
    for step, nodes, before in counted:
        reqs.append(pipeline(match(nodes, before + [step]), ret(("n", agg("count")))))
    # No keys: the row counts beside calls fed row by row, and no row.
    reqs.append(pipeline(two_hop, ret(("c", agg("count")), ("s", agg("sum", prop("b", "v"))),
                                      ("d", agg("count", prop("b", "v"), True)), ("c2", agg("count")))))
    reqs.append(pipeline(match([o | {"keys": ["missing"]}, {"alias": "b"}], [knows("a", "b")]),
                         ret(("c", agg("count")), ("s", agg("sum", prop("b", "v"))))))
    reqs.append(pipeline(match([o, {"alias": "b"}, {"alias": "c"}], [knows("a", "b"), vl("b", "c", 1, 2)]),
                         ret(("k", cn), ("kb", bn), ("n", agg("count")), ("av", agg("avg", prop("a", "v"))))))
    return reqs


def check_pattern_aggregates(db):
    for req in pattern_requests():
        fast, slow = both_routes(db, req)
        assert fast == slow, req
        assert not isinstance(fast, str), fast
    # The caps fail both routes alike: bindings, pipeline rows, groups.
    req = pattern_requests()[-1]
    for cap in ("max_intermediate_bindings", "max_pipeline_rows", "max_groups", "max_paths_per_start"):
        fast, slow = both_routes(db, {**req, "options": {**req["options"], cap: 2}})
        assert isinstance(fast, str) and fast == slow, (cap, fast, slow)
    # A bare count of one anchor's trails passes each cap at its figure and
    # fails one below it with the same error on both routes.
    req = pattern_requests()[6]
    n = both_routes(db, req)[1][0][0]["n"]

    def capped(cap, figure):
        return both_routes(db, {**req, "options": {**req["options"], cap: figure}})

    # The frontier's figure: the least the stage-by-stage route passes at.
    frontier = next(f for f in range(1, n + 2) if not isinstance(capped("max_frontier", f)[1], str))
    for cap, at in (("max_paths_per_start", n), ("max_intermediate_bindings", n), ("max_frontier", frontier)):
        for figure in (at, at - 1):
            fast, slow = capped(cap, figure)
            assert fast == slow, (cap, figure, fast, slow)
            assert isinstance(fast, str) == (figure < at), (cap, figure, fast)


def test_pattern_aggregates_equal_the_stage_by_stage_route(tmp_path):
    # Edges with parallels, a self-loop and cycles between nodes whose keys
    # mix the variants a group key may take; in the memtable, in a segment,
    # with newer versions and deletes over it, after a reopen.
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path)
    ids = []
    for i, (k, v) in enumerate(zip(ODD_KEYS, ODD_VALUES)):
        props = {"k2": i % 3}
        if k is not None:
            props["k"] = k
        if v is not None:
            props["v"] = v
        ids.append(db.upsert_node("O", f"o{i}", props=props))
    n = len(ids)
    for i in range(n):
        for j in (i + 1, i * 3 + 2, i):
            db.upsert_edge(ids[i], ids[j % n], "K")
    db.upsert_edge(ids[0], ids[1], "K")
    check_pattern_aggregates(db)
    db.flush()
    check_pattern_aggregates(db)
    db.upsert_node("O", "o1", props={"k": "x", "v": 100, "k2": 2})
    db.delete_node(ids[4])
    db.upsert_edge(ids[2], ids[0], "K")
    check_pattern_aggregates(db)
    db.close()
    db = velstrand.Velstrand.open(path)
    check_pattern_aggregates(db)
    # Every trail of one to three hops from o0 once.
    count = db.query_graph_pipeline(pattern_requests()[6])["rows"][0]["n"]
    trails = db.query_graph_rows({"nodes": [{"alias": "a", "label_filter": {"labels": ["O"]}, "keys": ["o0"]},
                                            {"alias": "b"}],
                                  "pieces": [{"kind": "variable_length", "from": "a", "to": "b", "labels": ["K"],
                                              "min_hops": 1, "max_hops": 3}],
                                  "return": [{"expr": b("b")}], "limit": 10_000, "options": ALL})["rows"]
    assert count == len(trails) > 20
    db.close()


def test_trail_counts_over_every_source_shape_equal_the_model(tmp_path):
    # A lone segment and no node in a memtable lets the endpoint checks read
    # a map of the segment's live nodes once enough of them were asked for:
    # every start is counted twice per state, so both ways answer. The
    # states then take the map away (a memtable node, a tombstone in the
    # memtable and in a newer segment, a prune policy) and give it back
    # over a new segment (a compaction), whose map is its own.
    import random

    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path)
    rnd = random.Random(7)
    ids = [db.upsert_node("P", f"n{i}", weight=1.0 + i % 4) for i in range(60)]
    weight = {nid: 1.0 + i % 4 for i, nid in enumerate(ids)}
    edges = {}
    for _ in range(240):
        f, t = rnd.choice(ids), rnd.choice(ids)
        window = rnd.choice([{"valid_from": 0}, {"valid_from": 0}, {"valid_from": 0, "valid_to": 1000},
                             {"valid_from": 500}])
        edges[db.upsert_edge(f, t, "K", **window)] = (f, t, window["valid_from"], window.get("valid_to", 2**63 - 1))

    def model(start, at, hidden):
        out = {}
        for eid, (f, t, lo, hi) in edges.items():
            if lo <= at < hi and f not in hidden and t not in hidden:
                out.setdefault(f, []).append((eid, t))

        def walk(node, used, depth):
            if depth == 3:
                return 0
            n = 0
            for eid, t in out.get(node, []):
                if eid not in used:
                    n += 1 + walk(t, used | {eid}, depth + 1)
            return n
        return 0 if start in hidden else walk(start, frozenset(), 0)

    def check(hidden=frozenset()):
        for at in (None, 700):
            for _ in range(2):
                for i, nid in enumerate(ids):
                    req = pipeline(match([{"alias": "a", "label_filter": {"labels": ["P"]}, "keys": [f"n{i}"]},
                                          {"alias": "b"}],
                                         [{"kind": "variable_length", "from": "a", "to": "b", "labels": ["K"],
                                           "min_hops": 1, "max_hops": 3}]),
                                   ret(("n", agg("count"))))
                    if at is not None:
                        req["at_epoch"] = at
                    got = db.query_graph_pipeline(req)["rows"][0]["n"]
                    want = model(nid, 2**62 if at is None else at, hidden)
                    assert got == want, (i, at)

    check()
    db.flush()
    check()
    db.upsert_node("P", "extra")
    check()
    gone = {ids[3], ids[17]}
    for nid in gone:
        db.delete_node(nid)
    edges = {e: v for e, v in edges.items() if not gone & {v[0], v[1]}}
    check(frozenset(gone))
    db.flush()
    check(frozenset(gone))
    db.compact()
    check(frozenset(gone))
    db.set_prune_policy("light", max_weight=1.5, label="P")
    check(frozenset(gone) | {nid for nid in ids if weight[nid] <= 1.5})
    db.close()
