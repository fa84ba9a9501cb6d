"""Which anchor a two-hop pattern starts from on a graph with one hub, and
that the rows do not depend on it: anchored by key the plan starts at the
pinned node (the hub inflates the label's fan-out statistics, not that
node's own adjacency), unanchored it starts from an edge scan, and both
equal a brute-force evaluation in Python, over a segment, with later
writes and deletes in the memtable, and after reopen."""
import velstrand

N = 300
HUB_FAN = 120
KNOWS = {"kind": "edge", "labels": ["KNOWS"]}


def build(db):
    ids = db.batch_upsert_nodes(
        [{"labels": ["P"], "key": f"p{i}", "props": {"age": 18 + i % 70}} for i in range(N)])
    pairs = [(0, i) for i in range(1, HUB_FAN + 1)] + [(i, 0) for i in range(1, HUB_FAN + 1)]
    pairs += [(i, (i + j) % N) for i in range(1, N) for j in (1, 7)]
    eids = db.batch_upsert_edges([{"from_id": ids[s], "to_id": ids[d], "label": "KNOWS"} for s, d in pairs])
    ages = {ids[i]: 18 + i % 70 for i in range(N)}
    return ids, ages, dict(zip(eids, ((ids[s], ids[d]) for s, d in pairs)))


def two_hop(key=None):
    a = {"alias": "a"}
    if key is not None:
        a.update(label_filter={"labels": ["P"]}, keys=[key])
    return {"nodes": [a, {"alias": "b"}, {"alias": "c"}],
            "pieces": [{**KNOWS, "from": "a", "to": "b"}, {**KNOWS, "from": "b", "to": "c"}],
            "where": {"op": ">", "left": {"property": {"alias": "c", "key": "age"}}, "right": 40},
            "return": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}, {"expr": {"binding": "c"}}],
            "limit": 1_000_000, "options": {"allow_full_scan": key is None, "max_intermediate_bindings": 1 << 30,
                                            "max_frontier": 1 << 30, "max_page_limit": 1 << 30,
                                            "max_order_materialization": 1 << 30},
            "output": {"compact_rows": True}}


def model(ages, edges, start=None):
    out = {}
    for s, d in edges.values():
        out.setdefault(s, []).append(d)
    return sorted((a, b, c) for a in ages if start in (None, a) for b in out.get(a, [])
                  for c in out.get(b, []) if ages[c] > 40)


def driver(db, req):
    detail = db.explain_graph_rows(req)["plan"][0]["detail"]
    return detail.split("initial_driver=")[1].split("(")[0]


def check(db, ids, ages, edges):
    for start in (ids[5], ids[0]):
        req = two_hop(f"p{ids.index(start)}")
        assert driver(db, req) == "NodeAnchor"
        assert sorted(map(tuple, db.query_graph_rows(req)["rows"])) == model(ages, edges, start)
    req = two_hop()
    assert driver(db, req) == "EdgeAnchor"
    assert sorted(map(tuple, db.query_graph_rows(req)["rows"])) == model(ages, edges)


def test_key_anchor_beats_an_edge_scan_and_both_anchors_equal_the_model(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path)
    ids, ages, edges = build(db)
    db.flush()
    check(db, ids, ages, edges)
    # Newer versions in the memtable over the segment's statistics.
    gone = next(e for e, (s, d) in edges.items() if s == ids[0] and d == ids[1])
    db.delete_edge(gone)
    del edges[gone]
    for s, d in ((5, 200), (250, 0)):
        eid = db.upsert_edge(ids[s], ids[d], "KNOWS")
        edges[eid] = (ids[s], ids[d])
    check(db, ids, ages, edges)
    db.close()
    db = velstrand.Velstrand.open(path)
    check(db, ids, ages, edges)
    db.close()


def chain(labels, pins, directions, where_edge=None):
    """(n0)-e0-(n1)-e1-(n2) with the given pieces' directions, each piece of
    `labels` (and the edge filter `where_edge` on the first), the aliases in
    `pins` anchored by key."""
    nodes = []
    for i in range(3):
        n = {"alias": f"n{i}"}
        if i in pins:
            n.update(label_filter={"labels": ["P"]}, keys=[pins[i]])
        nodes.append(n)
    pieces = [{"kind": "edge", "from": f"n{i}", "to": f"n{i + 1}", "labels": labels, "direction": d}
              for i, d in enumerate(directions)]
    if where_edge is not None:
        pieces[0]["filter"] = where_edge
    return {"nodes": nodes, "pieces": pieces,
            "return": [{"expr": {"binding": f"n{i}"}} for i in range(3)],
            "limit": 1_000_000, "options": {"max_intermediate_bindings": 1 << 30, "max_frontier": 1 << 30,
                                            "max_page_limit": 1 << 30, "max_order_materialization": 1 << 30},
            "output": {"compact_rows": True}}


def chain_model(edges, labels, pins, directions, heavy_only):
    """The rows of chain(): `edges` maps an id to (from, to, label, weight)."""
    def steps(d, first):
        for s, t, label, w in edges.values():
            if label not in labels or (first and heavy_only and w <= 1.0):
                continue
            if d in ("outgoing", "both"):
                yield s, t
            if d == "incoming" or (d == "both" and s != t):
                yield t, s
    rows = []
    for a, b in steps(directions[0], True):
        for b2, c in steps(directions[1], False):
            row = (a, b, c)
            if b2 == b and all(row[i] == p for i, p in pins.items()):
                rows.append(row)
    return sorted(rows)


def test_hops_from_pinned_ends_equal_the_model_in_every_direction(tmp_path):
    # A hop from a pinned end weighs the end's adjacency against the edge's
    # own source for those ids, which it plans only when that source could
    # win: one label unfiltered (where it is left out), two labels or an
    # edge filter (where it is planned), a pinned end at either side of a
    # piece, and both ends of the chain pinned so that several anchors'
    # simulations consult the same hop.
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path)
    ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"p{i}"} for i in range(60)])
    made = [(i, (i * 7 + j) % 60, "KNOWS" if j % 3 else "LIKES", 1.0 + j % 2) for i in range(60) for j in range(4)]
    made += [(0, i, "KNOWS", 2.0) for i in range(1, 40)]
    eids = db.batch_upsert_edges([{"from_id": ids[s], "to_id": ids[t], "label": l, "weight": w}
                                  for s, t, l, w in made])
    edges = {e: (ids[s], ids[t], l, w) for e, (s, t, l, w) in zip(eids, made)}
    db.flush()
    heavy = {"weight": {"gt": 1.0}}

    def check():
        for labels in (["KNOWS"], ["KNOWS", "LIKES"]):
            for directions in (("outgoing", "outgoing"), ("incoming", "outgoing"), ("outgoing", "incoming"),
                               ("both", "incoming")):
                for pin_keys in ({0: "p0"}, {2: "p3"}, {1: "p0"}, {0: "p0", 2: "p7"}):
                    for heavy_only in (False, True):
                        pins = {i: ids[int(k[1:])] for i, k in pin_keys.items()}
                        req = chain(labels, pin_keys, directions, heavy if heavy_only else None)
                        want = chain_model(edges, set(labels), pins, directions, heavy_only)
                        plain = db.explain_graph_rows(req)["plan"]
                        assert sorted(map(tuple, db.query_graph_rows(req)["rows"])) == want, req
                        assert db.explain_graph_rows(req)["plan"] == plain

    check()
    # Newer versions in the memtable over the segment: a deleted edge of the
    # hub, new ones at both pinned ends.
    gone = next(e for e, (s, t, l, w) in edges.items() if s == ids[0] and l == "KNOWS")
    db.delete_edge(gone)
    del edges[gone]
    for s, t in ((3, 0), (0, 7), (7, 3)):
        eid = db.upsert_edge(ids[s], ids[t], "KNOWS", weight=2.0)
        edges[eid] = (ids[s], ids[t], "KNOWS", 2.0)
    check()
    db.close()
    db = velstrand.Velstrand.open(path)
    check()
    db.close()
