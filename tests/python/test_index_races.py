"""Index reads racing index statements, background flushes, compactions and
writers: every row acknowledged before a read starts is in its answer."""
import random
import threading

import velstrand
from velstrand import PropertyRangeBound as Bound


def prop(key):
    return {"source": "property", "key": key}


NODE_RANGE = {"kind": "range", "fields": [prop("v")]}
NODE_EQ = {"kind": "equality", "fields": [prop("g")]}
NODE_PAIR = {"kind": "range", "fields": [prop("g"), prop("v")]}
EDGE_RANGE = {"kind": "range", "fields": [prop("s")]}
EDGE_EQ = {"kind": "equality", "fields": [prop("t")]}
NODE_SPECS = (NODE_RANGE, NODE_EQ, NODE_PAIR)
EDGE_SPECS = (EDGE_RANGE, EDGE_EQ)


class Acked:
    """What the writers were told was written, by id."""

    def __init__(self):
        self.lock = threading.Lock()
        self.nodes = {}
        self.edges = {}

    def snapshot(self):
        with self.lock:
            return dict(self.nodes), dict(self.edges)


def write_batch(db, acked, rng, batch, tag):
    rows = [(rng.randrange(1000), rng.randrange(20)) for _ in range(batch)]
    ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"{tag}_{i}", "props": {"v": v, "g": g, "pad": "x" * 64}}
                                 for i, (v, g) in enumerate(rows)])
    with acked.lock:
        acked.nodes.update(zip(ids, rows))
    props = [(rng.randrange(1000), rng.randrange(20)) for _ in ids[1:]]
    eids = db.batch_upsert_edges([{"from_id": a, "to_id": b, "label": "R", "props": {"s": s, "t": t}}
                                  for a, b, (s, t) in zip(ids, ids[1:], props)])
    with acked.lock:
        acked.edges.update(zip(eids, props))


def reads(db, nodes, edges, rng):
    """(what, wanted ids, answered ids) of one round of every read."""
    lo = rng.randrange(900)
    hi, g = lo + 100, rng.randrange(20)
    in_range = {i for i, (v, _) in nodes.items() if lo <= v < hi}
    in_group = {i for i, (_, gg) in nodes.items() if gg == g}
    label = {"label_filter": {"labels": ["P"]}, "limit": 1_000_000}
    by_range = {"property": "v", "gte": lo, "lt": hi}
    by_group = {"property": "g", "eq": g}
    yield "query range", in_range, db.query_node_ids(dict(label, filter=by_range)).items
    yield "query equality", in_group, db.query_node_ids(dict(label, filter=by_group)).items
    yield "query pair", in_range & in_group, db.query_node_ids(dict(label, filter={"and": [by_group, by_range]})).items
    yield "find equality", in_group, db.find_nodes("P", "g", g)
    yield "find range", in_range, db.find_nodes_range("P", "v", Bound(lo, domain="int"),
                                                      Bound(hi, inclusive=False, domain="int"))
    edge_range = {i for i, (s, _) in edges.items() if lo <= s < hi}
    edge_group = {i for i, (_, t) in edges.items() if t == g}
    yield "edge range", edge_range, db.query_edge_ids(
        {"label": "R", "filter": {"property": "s", "gte": lo, "lt": hi}, "limit": 1_000_000}).items
    yield "edge equality", edge_group, db.query_edge_ids(
        {"label": "R", "filter": {"property": "t", "eq": g}, "limit": 1_000_000}).items


def test_reads_racing_redeclared_indexes_flushes_and_writers_miss_no_row(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="group_commit",
                                  memtable_flush_threshold=256 * 1024, compact_after_n_flushes=3)
    for spec in NODE_SPECS:
        db.ensure_node_property_index("P", spec)
    for spec in EDGE_SPECS:
        db.ensure_edge_property_index("R", spec)
    acked = Acked()
    rng = random.Random(55)
    for b in range(4):
        write_batch(db, acked, rng, 500, f"seed{b}")
    stop = threading.Event()
    failures = []

    def guarded(body):
        def run():
            try:
                while not stop.is_set():
                    body()
            except BaseException as e:  # noqa: BLE001 - reported by the test
                failures.append(e)
                stop.set()
        return threading.Thread(target=run)

    writer_rng = random.Random(7)
    counter = iter(range(1_000_000))

    def redeclare():
        for spec in NODE_SPECS:
            db.drop_node_property_index("P", spec)
            db.ensure_node_property_index("P", spec)
        for spec in EDGE_SPECS:
            db.drop_edge_property_index("R", spec)
            db.ensure_edge_property_index("R", spec)

    threads = [guarded(lambda: write_batch(db, acked, writer_rng, 40, f"w{next(counter)}")),
               guarded(redeclare), guarded(db.flush)]
    for t in threads:
        t.start()
    missed = []
    try:
        for _ in range(1000):
            if stop.is_set():
                break
            nodes, edges = acked.snapshot()
            for what, want, got in reads(db, nodes, edges, rng):
                lost = want - set(got)
                if lost:
                    missed.append((what, len(lost), len(want)))
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not failures, failures
    assert not missed, missed
    db.close()
