"""Edges written onto a deleted node, and edges a compaction dropped, against a
brute-force model of the visible graph: every read (neighbours in each
direction and by page, the degree family, paths, connectivity, traversal,
PageRank, components, subgraphs, the export and GQL) gives the model's answer
wherever the delete and the edges sit: memtable, segment, an older segment,
after a compaction, after a reopen that replays the log. An edge onto an id
no source holds is listed by the neighbour reads until a full compaction
drops it: from then on every read, the edge listings and the edge index
included, agrees with the model."""

import math
from collections import deque

import pytest

import velstrand
from conftest import open_in_state
from segment_files import wait_until

DIRECTIONS = ("outgoing", "incoming", "both")
# No flush by size and no compaction by count: each layout says where
# everything sits.
OPTIONS = {"memtable_flush_threshold": 1 << 30, "compact_after_n_flushes": 0}
GHOST = 1 << 40


class Model:
    """The writes as the visible graph holds them: a node is live from its
    upsert to its delete; a delete takes the edges it finds with it; an edge
    shows while both its ends are live."""

    def __init__(self):
        self.ids = {}
        self.live = set()
        self.edges = {}

    def node(self, db, key):
        self.ids[key] = db.upsert_node("N", key)
        self.live.add(self.ids[key])

    def delete(self, db, key):
        node = self.ids[key]
        db.delete_node(node)
        self.live.discard(node)
        self.edges = {e: x for e, x in self.edges.items() if node not in x[:2]}

    def ghost(self, key):
        """An id no write hands out: no source ever holds a node there."""
        self.ids[key] = GHOST + len(self.ids)

    def edge(self, db, f, t, label, weight=1.0):
        self.edges[db.upsert_edge(self.ids[f], self.ids[t], label, weight=weight, props={"n": 1})] = (
            self.ids[f], self.ids[t], label, weight)

    def visible(self):
        return {e: x for e, x in self.edges.items() if x[0] in self.live and x[1] in self.live}

    def neighbors(self, node, direction, labels=None):
        out = []
        for e, (f, t, label, w) in self.visible().items():
            if labels is not None and label not in labels:
                continue
            if f == node and direction != "incoming":
                out.append((t, e, w))
            elif t == node and direction != "outgoing":
                out.append((f, e, w))
        return sorted(out)

    def levels(self, start, direction, depth=None):
        """{node: hops} of a breadth-first walk from a live start."""
        if start not in self.live:
            return {}
        seen, todo = {start: 0}, deque([start])
        while todo:
            n = todo.popleft()
            if depth is not None and seen[n] == depth:
                continue
            for m, _, _ in self.neighbors(n, direction):
                if m not in seen:
                    seen[m] = seen[n] + 1
                    todo.append(m)
        return seen


# The writes of each case, step by step; "flush", "compact", "reopen" (close,
# which flushes, and open) and "replay" (close without a flush, and open:
# the log is replayed) lay them out.
def nodes_abc(m, db):
    for k in "abc":
        m.node(db, k)


def delete_b(m, db):
    m.delete(db, "b")


def edges_onto_b(m, db):
    m.edge(db, "a", "b", "E")
    m.edge(db, "b", "c", "E", 2.0)
    m.edge(db, "c", "a", "F", 0.5)


def edge_from_b(m, db):
    m.edge(db, "b", "a", "F")


def delete_c(m, db):
    m.delete(db, "c")


def revive_b(m, db):
    """One transaction deletes b and upserts its key again, which keeps its
    id, then gives it an edge: b is live, and so is that edge."""
    b = m.ids["b"]
    txn = db.begin_write_txn()
    txn.delete_node({"id": b})
    txn.upsert_node("N", "b")
    txn.upsert_edge({"id": m.ids["a"]}, {"id": b}, "E")
    txn.commit()
    m.edges = {e: x for e, x in m.edges.items() if b not in x[:2]}
    assert db.get_node_by_key("N", "b").id == b
    m.edges[db.get_edge_by_triple(m.ids["a"], b, "E").id] = (m.ids["a"], b, "E", 1.0)


def edges_ac(m, db):
    m.edge(db, "a", "c", "E", 2.0)
    m.edge(db, "c", "a", "F", 0.5)


def edges_onto_ghost(m, db):
    m.ghost("g")
    m.edge(db, "a", "g", "E")
    m.edge(db, "g", "c", "F", 3.0)


def edge_between_ghosts(m, db):
    m.ghost("g")
    m.ghost("h")
    m.edge(db, "g", "h", "E")


def edge_index(m, db):
    db.ensure_edge_property_index("E", {"kind": "equality", "fields": [{"source": "property", "key": "n"}]})


ONTO_DELETED = (nodes_abc, delete_b, edges_onto_b)
# Edges onto ids no source holds, beside edges between live nodes, merged
# by a full compaction: one segment, two that a merge could concatenate.
ONTO_MISSING = [
    ("onto an id never handed out", (edge_index, nodes_abc, edges_ac, edges_onto_ghost, "compact")),
    ("onto an id never handed out, flushed", (edge_index, nodes_abc, edges_onto_ghost, "flush", edges_ac, "compact")),
    ("onto a node merged away",
     (edge_index, nodes_abc, edges_ac, "flush", delete_b, "compact", edge_from_b, "compact")),
    ("between two ids never handed out", (edge_index, nodes_abc, edges_ac, "flush", edge_between_ghosts, "compact")),
]
CASES = [
    # An edge onto a deleted node: the three writes in the layouts of
    # open_in_state, then in those it cannot lay out.
    *[(f"onto deleted, {state}", state, ONTO_DELETED) for state in ("memtable", "segment", "mixed", "reopened")],
    ("onto deleted, delete in a segment", None, (nodes_abc, "flush", delete_b, "flush", edges_onto_b)),
    ("onto deleted, delete in an older segment",
     None, (nodes_abc, "flush", delete_b, "flush", edges_onto_b, "flush")),
    ("onto deleted, after compact", None, (nodes_abc, "flush", delete_b, "flush", edges_onto_b, "compact")),
    ("onto deleted, all replayed", None, (*ONTO_DELETED, "replay")),
    ("onto deleted, edges replayed", None, (nodes_abc, "flush", delete_b, "flush", edges_onto_b, "replay")),
    # A node deleted and upserted again in one write.
    ("upserted again, mixed", "mixed", (nodes_abc, edges_onto_b, revive_b, edge_from_b)),
    ("upserted again, then flushed", None, (nodes_abc, edges_onto_b, "flush", revive_b, "flush", edge_from_b)),
    # A compaction that drops an edge whose end it merged away.
    ("dropped by compaction",
     None, (nodes_abc, "flush", delete_b, "compact", edge_from_b, delete_c, "compact")),
    ("dropped by compaction, reopened",
     None, (nodes_abc, "flush", delete_b, "compact", edge_from_b, delete_c, "compact", "reopen")),
    *[(name, None, steps) for name, steps in ONTO_MISSING],
    *[(f"{name}, reopened", None, (*steps, "reopen")) for name, steps in ONTO_MISSING],
]


def build(path, state, steps):
    m = Model()
    if state is not None:
        return open_in_state(path, state, [lambda db, s=s: s(m, db) for s in steps], **OPTIONS), m
    db = velstrand.Velstrand.open(str(path), wal_sync_mode="immediate", **OPTIONS)
    for step in steps:
        if step == "flush":
            db.flush()
        elif step == "compact":
            db.compact()
        elif step in ("reopen", "replay"):
            db.close(force=step == "replay")
            db = velstrand.Velstrand.open(str(path), wal_sync_mode="immediate", **OPTIONS)
        else:
            step(m, db)
    return db, m


def gql_rows(db, text):
    return sorted(tuple(r) for r in db.execute_gql(text, compact_rows=True, allow_full_scan=True)["rows"])


def check_reads(db, m, compacted):
    """Every read against the model; after a full compaction (`compacted`)
    the edge listings, counts, point reads and index finds too."""
    nodes = sorted(m.ids.values())
    live = sorted(m.live)
    visible = m.visible()
    for n in nodes:
        for d in DIRECTIONS:
            want = m.neighbors(n, d)
            where = (n, d)
            assert sorted((x.node_id, x.edge_id, x.weight) for x in db.neighbors(n, direction=d)) == want, where
            paged, after = [], None
            while True:
                page = db.neighbors_paged(n, direction=d, limit=1, after=after)
                paged += [(x.node_id, x.edge_id, x.weight) for x in page.items]
                if page.next_cursor is None:
                    break
                after = page.next_cursor
            assert sorted(paged) == want, where
            assert db.degree(n, direction=d) == len(want), where
            assert math.isclose(db.sum_edge_weights(n, direction=d), sum(w for _, _, w in want)), where
            assert db.degree(n, direction=d, edge_label_filter=["E"]) == len(m.neighbors(n, d, {"E"})), where
    for d in DIRECTIONS:
        batch = db.neighbors_batch(nodes, direction=d)
        got = {n: sorted((x.node_id, x.edge_id, x.weight) for x in batch.get(n, [])) for n in nodes}
        assert got == {n: m.neighbors(n, d) for n in nodes}, d
        degrees = {n: len(m.neighbors(n, d)) for n in nodes}
        assert db.degrees(nodes, direction=d) == {n: k for n, k in degrees.items() if k > 0}, d

    for f in nodes:
        reach = m.levels(f, "outgoing")
        for t in nodes:
            if f == t:
                continue
            path = db.shortest_path(f, t)
            assert (None if path is None else len(path.edges)) == reach.get(t), (f, t)
            assert db.is_connected(f, t) == (t in reach), (f, t)
        hits = {(h.node_id, h.depth) for h in db.traverse(f, 3).items}
        assert hits == {(n, k) for n, k in m.levels(f, "outgoing", 3).items() if k > 0}, f
        both = m.levels(f, "both")
        assert db.component_of(f) == sorted(both), f
        sub = db.extract_subgraph(f, 2, direction="both")
        near = m.levels(f, "both", 2)
        assert sorted(x.id for x in sub.nodes) == sorted(near), f
        assert sorted(x.id for x in sub.edges) == sorted(
            e for e, (s, t, _, _) in visible.items() if s in near and t in near), f
    for seed in live:
        ppr = db.personalized_pagerank([seed])
        assert {n for n, s in zip(ppr.node_ids, ppr.scores) if s > 0} == set(m.levels(seed, "outgoing")), seed

    components = {}
    for n in live:
        comp = m.levels(n, "both")
        components[n] = min(comp)
    assert db.connected_components() == components
    export = db.export_adjacency()
    assert export.node_ids == live
    assert sorted((x.from_id, x.to_id, export.edge_labels[x.edge_label_index], x.weight)
                  for x in export.edges) == sorted(visible.values())
    assert gql_rows(db, "MATCH (x)-[e]->(y) RETURN id(x), id(e), id(y)") == sorted(
        (f, e, t) for e, (f, t, _, _) in visible.items())
    for key, n in m.ids.items():
        got = gql_rows(db, f"MATCH (x:N {{elementKey: '{key}'}})-[e]-(y) RETURN id(e), id(y)")
        assert got == sorted((e, o) for o, e, _ in m.neighbors(n, "both")), key
    if compacted:
        # A full compaction keeps no edge the visible graph lacks.
        for label in ("E", "F"):
            want = sorted(e for e, x in visible.items() if x[2] == label)
            assert sorted(db.edges_by_label(label)) == want, label
            assert db.count_edges_by_label(label) == len(want), label
            found = db.query_edge_ids({"label": label, "filter": {"property": "n", "eq": 1}}).items
            assert sorted(found) == want, label
        assert [e for e, v in zip(m.edges, db.get_edges(list(m.edges))) if v is not None] == list(visible)


@pytest.mark.parametrize("name,state,steps", CASES, ids=[c[0] for c in CASES])
def test_every_read_hides_what_the_visible_graph_lacks(tmp_path, name, state, steps):
    db, m = build(tmp_path / "db", state, steps)
    try:
        check_reads(db, m, "compact" in steps[-2:])
    finally:
        db.close()


def test_a_background_merge_keeps_an_edge_whose_end_a_memtable_holds(tmp_path):
    """An edge written onto the next id, before a node takes it: a background
    merge of every segment, which does not see the memtable that node sits
    in, keeps the edge (it is visible to every read), and so do compact()
    and a reopen."""
    path = str(tmp_path / "db")
    options = {**OPTIONS, "compact_after_n_flushes": 2}
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate", **options)
    try:
        m = Model()
        m.node(db, "a")
        m.node(db, "x")
        m.ids["d"] = m.ids["x"] + 1
        m.edge(db, "a", "d", "E")
        db.flush()
        m.delete(db, "x")  # a tombstone: the merge is the standard one
        db.flush()         # the second flush starts the merge
        m.node(db, "d")
        assert m.ids["d"] == m.ids["x"] + 1
        wait_until(lambda: db.stats().segment_count <= 1, "the background merge never ended", 120)
        check_reads(db, m, compacted=False)
        db.compact()
        check_reads(db, m, compacted=True)
        db.close()
        db = velstrand.Velstrand.open(path, wal_sync_mode="immediate", **options)
        check_reads(db, m, compacted=True)
    finally:
        db.close()
