"""How a graph-row edge step reads its candidates, seen in the runtime plan
notes, with rows equal to a brute-force answer in every storage state: an
unfiltered step whose endpoints are all bound reads its own label whole
when that is cheaper than the endpoints' adjacency, and a filtered step
delegated to an edge query plans it with the declared compound index."""
import time

import pytest

from conftest import open_in_state

RING = 8


def source_reads(result):
    return [line for line in result["plan"]["read"]["projection"] if "GraphRowSourceRead:" in line]


def wait_ready(db):
    deadline = time.monotonic() + 30
    while not all(i.state == "ready" for i in db.list_edge_property_indexes()):
        assert time.monotonic() < deadline
        time.sleep(0.01)


def ring_statements(edges):
    nodes = ", ".join(f"(:H {{elementKey: 'h{i}', i: {i}}})" for i in range(RING))
    return [f"CREATE {nodes}"] + [
        f"MATCH (a:H {{elementKey: 'h{s}'}}) MATCH (b:H {{elementKey: 'h{d}'}}) CREATE (a)-[:{label} {props}]->(b)"
        for s, d, label, props in edges]


def test_bound_endpoints_read_the_steps_own_label_whole(tmp_path, storage_state):
    # S joins the ring; R runs forward from even nodes and backward from odd
    # ones. Once S binds both ends, the R step's endpoints hold every R edge
    # twice over, so its own label is the cheaper read.
    edges = [(i, (i + 1) % RING, "S", "{}") for i in range(RING)]
    edges += [(i, (i + 1) % RING, "R", "{}") if i % 2 == 0 else ((i + 1) % RING, i, "R", "{}") for i in range(RING)]
    db = open_in_state(tmp_path / "db", storage_state, ring_statements(edges))
    try:
        want = sorted([s, d] for s, d, label, _ in edges
                      if label == "S" and (s, d, "R", "{}") in edges)
        assert want == [[i, (i + 1) % RING] for i in range(0, RING, 2)]
        r = db.execute_gql("MATCH (a:H)-[:S]->(b:H) MATCH (a)-[r:R]->(b) RETURN a.i AS a, b.i AS b",
                           include_plan=True, compact_rows=True)
        assert sorted(r["rows"]) == want
        subset = [line for line in source_reads(r) if "choice=EdgeCandidateSource" in line]
        assert subset, source_reads(r)
        assert "materialized_source=EdgeLabelIndex; fallback_source=none" in subset[0]
        assert "subset_intersection_source_materialized=none" in subset[0]
    finally:
        db.close()


def test_delegated_edge_queries_plan_with_the_compound_index(tmp_path, storage_state):
    n = 40
    edges = [(i, (i + 1) % n, "R", f"{{w: {1 if i % 10 == 0 else 2}, k: {i}}}") for i in range(n)]
    nodes = ", ".join(f"(:H {{elementKey: 'h{i}', i: {i}}})" for i in range(n))
    statements = [f"CREATE {nodes}", "CREATE PROPERTY INDEX FOR ()-[r:R]-() ON (r.w, r.k) KIND EQUALITY"] + [
        f"MATCH (a:H {{elementKey: 'h{s}'}}) MATCH (b:H {{elementKey: 'h{d}'}}) CREATE (a)-[:R {p}]->(b)"
        for s, d, _, p in edges]
    db = open_in_state(tmp_path / "db", storage_state, statements)
    try:
        wait_ready(db)
        r = db.execute_gql("MATCH (a)-[r:R {w: 1}]->(b) RETURN a.i AS a, b.i AS b", include_plan=True,
                           compact_rows=True)
        assert sorted(r["rows"]) == [[i, (i + 1) % n] for i in range(0, n, 10)]
        (read,) = source_reads(r)
        assert "choice=DelegatedEdgeQuery" in read
        drivers = read.split("drivers=")[1].split("; planned_modes=")[0]
        assert "CompoundEqualityIndex" in drivers, read
        # The run reads the source the plan notes name.
        (planned,) = [line for line in r["plan"]["read"]["projection"]
                      if "EdgeCandidateSource: edge=alias:r; context=unbound" in line]
        assert planned.split("; source=")[1].split("; estimated_candidates=")[0] == drivers
    finally:
        db.close()
