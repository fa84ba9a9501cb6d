"""Prepared graph-row requests: a request whose shape the database has seen
starts from the normalized form it kept. Nothing of a result may tell a
warm call from a cold one: the same requests run on one open database
(every call after the first of a shape warm) and each on a freshly opened
one (cold) give the same dicts, cursors and plans included, and the same
errors; every change to the store (indexes, schemas, flushes, compaction,
labels, deletes, reopen) is seen by the next warm call, as the model of the
graph has it."""
import threading
import time

import velstrand

AT = 4_000_000_000_000  # a fixed read epoch, so that cold and warm fingerprints agree
N = 24


def age_of(i):
    return (i * 7) % 50


def build(db):
    ids = [db.upsert_node(["Person"], f"p{i}", props={"age": age_of(i)}) for i in range(N)]
    edges = []
    for i in range(N):
        for step in (1, 2, 5):
            j = (i * step + 3) % N
            edges.append((i, j))
            db.upsert_edge(ids[i], ids[j], "KNOWS")
    return ids, edges


def anchor(i, **kw):
    return {"alias": "a", "label_filter": {"labels": ["Person"]}, "keys": [f"p{i}"], **kw}


def age_gt(alias, value):
    return {"op": ">", "left": {"property": {"alias": alias, "key": "age"}}, "right": value}


def knows(f, t, **kw):
    return {"kind": "edge", "from": f, "to": t, "labels": ["KNOWS"], **kw}


# Shapes by name, each a request for start i.
SHAPES = {
    "one hop": lambda i: {"nodes": [anchor(i), {"alias": "b"}], "pieces": [knows("a", "b")],
                          "where": age_gt("b", 20), "return": [{"expr": {"binding": "b"}}]},
    "ordered two hops, pages": lambda i: {
        "nodes": [anchor(i), {"alias": "b"}, {"alias": "c"}], "pieces": [knows("a", "b"), knows("b", "c")],
        "return": [{"expr": {"binding": "c"}}],
        "order_by": [{"expr": {"property": {"alias": "c", "key": "age"}}, "direction": "desc"},
                     {"expr": {"binding": "c"}, "direction": "asc"}], "limit": 4},
    "plan and profile": lambda i: {"nodes": [anchor(i), {"alias": "b"}], "pieces": [knows("a", "b", alias="r")],
                                   "options": {"include_plan": True, "profile": True}, "limit": 3},
    "param, star, elements": lambda i: {"nodes": [anchor(i), {"alias": "b"}], "pieces": [knows("a", "b")],
                                        "where": age_gt("b", {"param": "x"}), "params": {"x": 10},
                                        "output": {"mode": "elements"}},
    "variable length": lambda i: {"nodes": [anchor(i), {"alias": "b"}],
                                  "pieces": [{"kind": "variable_length", "from": "a", "to": "b", "labels": ["KNOWS"],
                                              "min_hops": 1, "max_hops": 2}],
                                  "return": [{"expr": {"binding": "b"}}], "limit": 5},
    "optional group": lambda i: {"nodes": [anchor(i), {"alias": "b"}, {"alias": "c"}],
                                 "pieces": [knows("a", "b"),
                                            {"kind": "optional", "pieces": [knows("b", "c")],
                                             "where": age_gt("c", 30)}],
                                 "return": [{"expr": {"binding": "b"}}, {"expr": {"binding": "c"}}]},
    # The far end planned as a node query of its own, alike in every call.
    "filtered far end": lambda i: {"nodes": [anchor(i), {"alias": "b", "label_filter": {"labels": ["Person"]},
                                                          "filter": {"property": "age", "gt": 20}}],
                                   "pieces": [knows("a", "b")], "return": [{"expr": {"binding": "b"}}]},
    "two keys, one unknown": lambda i: {"nodes": [anchor(i, keys=[f"p{i}", "nobody"]), {"alias": "b"}],
                                        "pieces": [knows("a", "b")], "return": [{"expr": {"binding": "b"}}]},
}
STARTS = [0, 5, 11, 23, 999]  # 999: a key no node has


def with_epoch(req):
    return {**req, "at_epoch": AT}


TIMINGS = {"elapsed_us", "planning_ns", "execution_ns"}


def strip_timings(value):
    if isinstance(value, dict):
        return {k: strip_timings(v) for k, v in value.items() if k not in TIMINGS}
    if isinstance(value, list):
        return [strip_timings(v) for v in value]
    return value


def every_page(db, req, method="query_graph_rows"):
    """Each page's result (timings left out), through the cursors."""
    out = []
    while True:
        r = getattr(db, method)(req)
        out.append(strip_timings(r))
        if r["next_cursor"] is None or len(out) > 50:
            return out
        req = {**req, "cursor": r["next_cursor"]}


def open_graph(tmp_path):
    """The graph in two segments, reopened: a state the cold calls' own
    reopens leave as it is."""
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path)
    ids, _ = build(db)
    db.flush()
    db.upsert_edge(ids[0], ids[7], "KNOWS")
    db.close()
    return path, velstrand.Velstrand.open(path)


def cold(path, run):
    """`run` on a freshly opened database: no shape prepared."""
    db = velstrand.Velstrand.open(path)
    try:
        return run(db)
    finally:
        db.close()


def item(expr, alias):
    return {"expr": expr, "as": alias}


def union_branch(i, f, t):
    return {"stages": [{"kind": "match", "nodes": [anchor(i), {"alias": "b"}], "pieces": [knows(f, t)]},
                       {"kind": "return", "items": [item({"binding": "b"}, "b")]}]}


# Pipeline shapes by name, each a request for start i.
PIPELINES = {
    "union of two one hops": lambda i: {
        "stages": [{"kind": "union", "branches": [union_branch(i, "a", "b"), union_branch(i, "b", "a")]}],
        "limit": 3},
    "union all, plan": lambda i: {
        "stages": [{"kind": "union", "all": True,
                    "branches": [union_branch(i, "a", "b"), union_branch((i + 1) % N, "b", "a")]}],
        "options": {"include_plan": True}},
    "match, with, match, group": lambda i: {
        "stages": [{"kind": "match", "nodes": [anchor(i), {"alias": "b"}], "pieces": [knows("a", "b")]},
                   {"kind": "with", "items": [item({"binding": "b"}, "b")]},
                   {"kind": "match", "nodes": [{"alias": "b"}, {"alias": "c"}], "pieces": [knows("b", "c")]},
                   {"kind": "return", "items": [item({"property": {"alias": "c", "key": "age"}}, "age"),
                                                item({"aggregate": {"function": "count"}}, "n")],
                    "order_by": [{"expr": {"binding": "age"}, "direction": "asc"}]}],
        "limit": 4},
    "match, return (one graph-row request)": lambda i: {
        "stages": [{"kind": "match", "nodes": [anchor(i), {"alias": "b"}], "pieces": [knows("a", "b")]},
                   {"kind": "return", "items": [item({"binding": "b"}, "b")]}],
        "limit": 2},
}


def test_warm_calls_equal_cold_ones(tmp_path):
    path, db = open_graph(tmp_path)
    calls = [(name, i, "query_graph_rows", make) for name, make in SHAPES.items() for i in STARTS]
    calls += [(name, i, "query_graph_pipeline", make) for name, make in PIPELINES.items() for i in STARTS]
    warm = [every_page(db, with_epoch(make(i)), method) for name, i, method, make in calls]
    db.close()
    for (name, i, method, make), pages in zip(calls, warm):
        assert cold(path, lambda d: every_page(d, with_epoch(make(i)), method)) == pages, (name, i)


def outcome(db, req, method="query_graph_rows"):
    try:
        return ("ok", strip_timings(getattr(db, method)(req)))
    except Exception as e:  # noqa: BLE001 - the type and text are what is compared
        return (type(e).__name__, str(e))


# A prepared shape, then requests of that shape that fail on a value (the
# page limit, a foreign, damaged or mismatched cursor): each error, type and
# text, is the one a cold call raises.
def test_value_errors_on_a_prepared_shape_equal_cold_ones(tmp_path):
    path, db = open_graph(tmp_path)
    base = lambda i: with_epoch({**SHAPES["ordered two hops, pages"](i), "limit": 2})  # noqa: E731
    other = db.query_graph_rows(with_epoch(SHAPES["one hop"](3)) | {"limit": 1})["next_cursor"]
    own = db.query_graph_rows(base(1))["next_cursor"]
    assert other and own
    requests = [
        {**base(2), "limit": 50, "options": {"max_page_limit": 10}},
        {**base(2), "cursor": other},
        {**base(2), "cursor": own[:-3] + "AAA"},
        {**base(1), "cursor": own, "at_epoch": AT + 1},
        {**base(1), "cursor": own},
    ]
    warm = [outcome(db, r) for r in requests]
    assert warm[-1][0] == "ok" and all(w[0] != "ok" for w in warm[:-1]), warm
    # A pipeline shape likewise: its page checks, a foreign cursor, and a
    # Union branch's own page, which is part of the shape.
    union = lambda i: with_epoch(PIPELINES["union of two one hops"](i))  # noqa: E731
    own_union = db.query_graph_pipeline(union(1))["next_cursor"]
    assert own_union
    branchy = union(2)
    branchy["stages"][0]["branches"][1]["skip"] = 1
    pipelines = [{**union(2), "limit": 0}, {**union(2), "skip": 10 ** 6}, {**union(2), "cursor": own},
                 branchy, {**union(1), "cursor": own_union, "at_epoch": AT + 1}, {**union(1), "cursor": own_union}]
    warm_pipelines = [outcome(db, r, "query_graph_pipeline") for r in pipelines]
    assert warm_pipelines[-1][0] == "ok" and all(w[0] != "ok" for w in warm_pipelines[:-1]), warm_pipelines
    db.close()
    for req, want in zip(requests, warm):
        assert cold(path, lambda d: outcome(d, req)) == want
    for req, want in zip(pipelines, warm_pipelines):
        assert cold(path, lambda d: outcome(d, req, "query_graph_pipeline")) == want


def model_one_hop(ages, edges, start, gt):
    # One row per edge: parallel edges repeat their end.
    return sorted(j for (i, j) in edges if i == start and j in ages and ages[j] > gt)


BY_AGE = {"kind": "equality", "fields": [{"source": "property", "key": "age"}]}


def fresh_graph(tmp_path):
    """The graph in the memtable, the age of every start and the start of
    every node id."""
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path)
    ids, edges = build(db)
    return path, db, ids, edges, {i: age_of(i) for i in range(N)}, {nid: i for i, nid in enumerate(ids)}


def test_store_changes_are_seen_by_the_next_warm_call(tmp_path):
    path, db, ids, edges, ages, index_of = fresh_graph(tmp_path)
    req = lambda i: {**SHAPES["one hop"](i), "output": {"compact_rows": True}}  # noqa: E731

    def check(label):
        for i in (0, 5, 11):
            got = sorted(index_of[r[0]] for r in db.query_graph_rows(req(i))["rows"])
            assert got == model_one_hop(ages, edges, i, 20), (label, i)

    steps = [
        ("prepared", lambda: None),
        ("index created", lambda: db.ensure_node_property_index("Person", BY_AGE)),
        ("flush", db.flush),
        ("index dropped", lambda: db.drop_node_property_index("Person", BY_AGE)),
        ("schema", lambda: db.set_node_schema("Person", {})),
        ("new label", lambda: db.upsert_node(["Person", "Fresh"], "p1", props={"age": 99})),
        ("delete", lambda: db.delete_node(ids[6])),
        ("compaction", db.compact),
    ]
    for label, step in steps:
        step()
        if label == "new label":
            ages[1] = 99
        if label == "delete":
            del ages[6]
        check(label)
    db.close()
    db = velstrand.Velstrand.open(path)
    try:
        check("reopen")
    finally:
        db.close()


def test_a_flush_racing_an_index_drop(tmp_path):
    _, db, _, _, ages, index_of = fresh_graph(tmp_path)
    db.ensure_node_property_index("Person", BY_AGE)
    req = {"nodes": [{"alias": "b", "label_filter": {"labels": ["Person"]},
                      "filter": {"property": "age", "eq": age_of(3)}}],
           "output": {"compact_rows": True}}
    want = sorted(i for i in range(N) if ages[i] == age_of(3))
    got = lambda: sorted(index_of[r[0]] for r in db.query_graph_rows(req)["rows"])  # noqa: E731
    assert got() == want
    for _ in range(3):
        db.upsert_node(["Person"], "extra", props={"age": 1})
        t = threading.Thread(target=db.flush)
        t.start()
        db.drop_node_property_index("Person", BY_AGE)
        assert got() == want
        t.join()
        assert got() == want
        db.ensure_node_property_index("Person", BY_AGE)
        assert got() == want
    db.close()


def test_reader_threads_share_prepared_shapes(tmp_path):
    _, db = open_graph(tmp_path)
    want = {(name, i): every_page(db, with_epoch(make(i))) for name, make in SHAPES.items() for i in STARTS}
    errors = []

    def reader(k):
        try:
            for n in range(3):
                for (name, i), pages in want.items():
                    if (hash(name) + i + n + k) % 3 == 0:
                        assert every_page(db, with_epoch(SHAPES[name](i))) == pages, (name, i)
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    db.close()
    assert not errors, errors[0]


def test_many_shapes_evict_and_stay_correct(tmp_path):
    _, db = open_graph(tmp_path)
    # More distinct shapes than the cache keeps, each twice: the second call
    # of every one equals its first whether it was still kept or not.
    reqs = [with_epoch({**SHAPES["one hop"](i % N), "where": age_gt("b", w)}) for w in range(40) for i in (1, 2)]
    first = [every_page(db, r) for r in reqs]
    assert [every_page(db, r) for r in reqs] == first
    db.close()


def steps_then_reopen(path, db, steps, check):
    # Each store change of `steps`, then a reopen, with `check(db, label)`
    # after every one.
    for label, step in steps:
        step()
        check(db, label)
    db.close()
    db = velstrand.Velstrand.open(path)
    try:
        check(db, "reopen")
    finally:
        db.close()


def test_labels_and_keys_made_after_a_shape_was_resolved(tmp_path):
    # A warm call keeps what its shape resolved to under the label catalogue
    # of its read; labels and keys that appear later must still be seen,
    # with the warnings of the catalogue at hand.
    path, db, ids, _, _, index_of = fresh_graph(tmp_path)
    req = lambda i: {"nodes": [anchor(i), {"alias": "b", "label_filter": {"labels": ["Late"]}}],  # noqa: E731
                     "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["LIKES"]}],
                     "return": [{"expr": {"binding": "b"}}], "output": {"compact_rows": True}}
    # The same pattern as a pipeline's Match stage, whose resolution is kept
    # likewise.
    pipeline = lambda i: {"stages": [{"kind": "match", "nodes": req(i)["nodes"], "pieces": req(i)["pieces"]},  # noqa: E731
                                     {"kind": "with", "items": [item({"binding": "b"}, "b")]},
                                     {"kind": "return", "items": [item({"binding": "b"}, "b")]}],
                          "output": {"compact_rows": True}}
    likes, late, known = [], set(), set()

    def check(db, label):
        for i in (0, 3, N + 1):
            want_rows = sorted(j for (f, j) in likes if f == i and j in late)
            want = sorted({"LIKES": "UnknownEdgeLabel", "Late": "UnknownNodeLabel"}[n]
                          for n in ("LIKES", "Late") if n not in known)
            for r in (db.query_graph_rows(req(i)), db.query_graph_pipeline(pipeline(i))):
                assert sorted(index_of[x[0]] for x in r["rows"]) == want_rows, (label, i)
                assert sorted(set(r["stats"]["warnings"])) == want, (label, i)

    def add_likes():
        for i in list(range(N)) + [N + 1]:
            for j in ((i + 1) % N, (i + 2) % N):
                db.upsert_edge(ids[i], ids[j], "LIKES")
                likes.append((i, j))
        known.add("LIKES")

    def add_late(members):
        for j in members:
            db.upsert_node(["Person", "Late"], f"p{j}", props={"age": age_of(j)})
            late.add(j)
        known.add("Late")

    def add_start():
        ids.append(db.upsert_node(["Person"], f"p{N}", props={"age": 1}))
        ids.append(db.upsert_node(["Person"], f"p{N + 1}", props={"age": 1}))
        index_of.update({ids[N]: N, ids[N + 1]: N + 1})

    steps = [
        ("nothing known", lambda: None),
        ("new key", add_start),
        ("edge label", add_likes),
        ("node label", lambda: add_late(range(1, N, 2))),
        ("flush", db.flush),
        ("more members", lambda: add_late(range(2, N, 4))),
    ]
    steps_then_reopen(path, db, steps, check)


def model_neighbours(ages, edges, start):
    return sorted({j for (i, j) in edges if i == start and j in ages} |
                  {i for (i, j) in edges if j == start and i in ages})


# The pipeline a thread made from a prepared shape is rebound by its next
# request of that shape: whatever the store or the calls between do, each
# Union answers as the model, and pages through its cursors.
def test_warm_unions_follow_store_changes(tmp_path):
    path, db, ids, edges, ages, index_of = fresh_graph(tmp_path)
    union = lambda i: {**PIPELINES["union of two one hops"](i), "limit": 2,  # noqa: E731
                       "output": {"compact_rows": True}}
    other = lambda i: {**PIPELINES["match, with, match, group"](i), "output": {"compact_rows": True}}  # noqa: E731

    def check(db, label):
        for i in (0, 5, 11, 5):
            pages = every_page(db, union(i), "query_graph_pipeline")
            got = sorted(index_of[r[0]] for page in pages for r in page["rows"])
            assert got == model_neighbours(ages, edges, i), (label, i)
            assert len(pages) == (len(got) + 1) // 2 or (not got and len(pages) == 1), (label, i)
            db.explain_graph_pipeline(union(i))
            every_page(db, other(i), "query_graph_pipeline")

    steps = [
        ("prepared", lambda: None),
        ("index created", lambda: db.ensure_node_property_index("Person", BY_AGE)),
        ("flush", db.flush),
        ("new edge", lambda: (db.upsert_edge(ids[0], ids[9], "KNOWS"), edges.append((0, 9)))),
        ("index dropped", lambda: db.drop_node_property_index("Person", BY_AGE)),
        ("delete", lambda: (db.delete_node(ids[6]), ages.pop(6))),
        ("compaction", db.compact),
    ]
    steps_then_reopen(path, db, steps, check)


SINCE = {"kind": "equality", "fields": [{"source": "property", "key": "since"}]}


# A warm call keeps its edges' own candidate sources for the view it
# planned over. An edge index made or dropped, a flush, a write between two
# identical calls: the second must plan and answer as a cold call does (one
# whose shape more shapes than the cache keeps have pushed out).
def test_edge_index_changes_between_two_identical_calls(tmp_path):
    path, db, ids, _, _, _ = fresh_graph(tmp_path)
    for i in range(N):
        db.upsert_edge(ids[i], ids[(i + 1) % N], "KNOWS", props={"since": i % 3})
    req = lambda i: with_epoch({"nodes": [anchor(i), {"alias": "b"}],  # noqa: E731
                                "pieces": [knows("a", "b", filter={"property": "since", "eq": 1})],
                                "return": [{"expr": {"binding": "b"}}], "options": {"include_plan": True}})
    calls = lambda: [every_page(db, req(i)) for i in (0, 4, 7)]  # noqa: E731
    others = [with_epoch({**SHAPES["one hop"](0), "where": age_gt("b", w)}) for w in range(20)]

    def make_index():
        db.ensure_edge_property_index("KNOWS", SINCE)
        for _ in range(500):
            if all(i.state != "building" for i in db.list_edge_property_indexes()):
                return
            time.sleep(0.01)
        raise AssertionError("the index build did not end")

    def race_flush_with_drop():
        t = threading.Thread(target=db.flush)
        t.start()
        db.drop_edge_property_index("KNOWS", SINCE)
        t.join()

    steps = [
        ("index created", make_index),
        ("flush", db.flush),
        ("write", lambda: db.upsert_edge(ids[0], ids[2], "KNOWS", props={"since": 1})),
        ("flush racing a drop", race_flush_with_drop),
    ]
    for label, step in steps:
        calls()
        step()
        warm = calls()
        for r in others:
            db.query_graph_rows(r)
        assert calls() == warm, label
    db.close()
