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
