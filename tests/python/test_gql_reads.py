"""execute_gql reads end to end: the rows of a table of reads equal a Python
evaluation (three-valued logic) over a small graph spread across a segment
and the memtable, with later changes, deletes and a reopen; cursor pages;
the RETURN tail's refusals; cap warnings; statistics and plan dicts; and
explain_gql writing nothing."""
import math
import re

import pytest

import velstrand
from segment_files import directory_state

SCAN = {"allow_full_scan": True}

# key: (name, age, city, v); v mixes kinds for ORDER BY.
FIRST = {
    "a": ("Ann", 30, "Oslo", 3),
    "b": ("Bob", None, "Rome", "x"),
    "c": ("Cid", 25, None, 1.5),
    "d": ("Dag", 41, "Oslo", None),
    "e": ("Eva", 25, "Rome", -2),
    "f": ("Finn", 35, "Bergen", "abc"),
}
SECOND = {
    "g": ("Gro", 19, "Oslo", 2),
    "h": ("Hal", None, None, None),
    "a": ("Ann", 31, "Oslo", 3),  # a later version of a segment node
}
EDGES_FIRST = [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"), ("d", "e"), ("f", "a")]
EDGES_SECOND = [("g", "a"), ("e", "f"), ("a", "d")]
DELETED = "c"  # a segment node deleted from the memtable


def props(row):
    name, age, city, v = row
    out = {"name": name}
    for k, x in (("age", age), ("city", city), ("v", v)):
        if x is not None:
            out[k] = x
    return out


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("reads") / "db")
    db = velstrand.Velstrand.open(path)
    ids = {}
    for k, row in FIRST.items():
        ids[k] = db.upsert_node("Person", k, props=props(row))
    for a, b in EDGES_FIRST:
        db.upsert_edge(ids[a], ids[b], "KNOWS")
    db.flush()
    for k, row in SECOND.items():
        ids[k] = db.upsert_node("Person", k, props=props(row))
    for a, b in EDGES_SECOND:
        db.upsert_edge(ids[a], ids[b], "KNOWS")
    db.delete_node(ids[DELETED])
    nodes = {k: row for k, row in {**FIRST, **SECOND}.items() if k != DELETED}
    edges = [(a, b) for a, b in EDGES_FIRST + EDGES_SECOND if DELETED not in (a, b)]
    state = {"db": db, "path": path}
    yield state, nodes, edges
    state["db"].close()


def reopen(state):
    state["db"].close()
    state["db"] = velstrand.Velstrand.open(state["path"])


# ---- the Python model ----

def cmp3(op, x, y):
    if x is None or y is None:
        return None
    return op(x, y)


def in3(x, items):
    if x is None:
        return None
    if x in [i for i in items if i is not None]:
        return True
    return None if None in items else False


def not3(x):
    return None if x is None else not x


def names(nodes, keep):
    return sorted(r[0] for r in nodes.values() if keep(r) is True)


def person(nodes, key):
    return nodes[key]


def model_rows(nodes, edges):
    """(query, expected rows as sorted lists of tuples, or an exact list
    when the query orders)."""
    by_key = nodes
    name_of = {k: r[0] for k, r in by_key.items()}
    out = []

    def add(q, rows, ordered=False):
        out.append((q, rows, ordered))

    add("MATCH (n:Person) WHERE n.age > 30 RETURN n.name AS a",
        [(n,) for n in names(nodes, lambda r: cmp3(lambda x, y: x > y, r[1], 30))])
    add("MATCH (n:Person) WHERE NOT (n.age > 30) RETURN n.name AS a",
        [(n,) for n in names(nodes, lambda r: not3(cmp3(lambda x, y: x > y, r[1], 30)))])
    add("MATCH (n:Person) WHERE n.age IN [25, null, 41] RETURN n.name AS a",
        [(n,) for n in names(nodes, lambda r: in3(r[1], [25, None, 41]))])
    add("MATCH (n:Person) WHERE NOT (n.age IN [25, null]) RETURN n.name AS a",
        [(n,) for n in names(nodes, lambda r: not3(in3(r[1], [25, None])))])
    add("MATCH (n:Person) WHERE n.age > 20 OR n.city = 'Oslo' RETURN n.name AS a",
        [(n,) for n in names(nodes, lambda r: (lambda p, q: True if (p or q) else (None if None in (p, q) else False))(
            cmp3(lambda x, y: x > y, r[1], 20), cmp3(lambda x, y: x == y, r[2], "Oslo")))])
    add("MATCH (n:Person) WHERE n.city IS NULL RETURN n.name AS a",
        [(n,) for n in names(nodes, lambda r: r[2] is None)])
    add("MATCH (n:Person) WHERE n.name STARTS WITH 'F' OR n.name ENDS WITH 'n' RETURN n.name AS a",
        [(n,) for n in names(nodes, lambda r: r[0].startswith("F") or r[0].endswith("n"))])
    add("MATCH (n:Person) WHERE n.name CONTAINS 'a' RETURN n.name AS a",
        [(n,) for n in names(nodes, lambda r: "a" in r[0])])
    add("MATCH (n:Person) RETURN n.name AS a, n.age * 2 + 1 AS b",
        sorted((r[0], None if r[1] is None else r[1] * 2 + 1) for r in nodes.values()))
    add("MATCH (n:Person) RETURN n.name AS a, "
        "CASE WHEN n.age >= 30 THEN 'old' WHEN n.age < 30 THEN 'young' ELSE 'unknown' END AS b",
        sorted((r[0], "unknown" if r[1] is None else ("old" if r[1] >= 30 else "young")) for r in nodes.values()))
    add("MATCH (n:Person) RETURN upper(n.name) AS a, coalesce(n.city, 'none') AS b, size(n.name) AS c",
        sorted((r[0].upper(), r[2] or "none", len(r[0])) for r in nodes.values()))
    ordered = sorted(nodes.values(), key=lambda r: r[0])
    add("MATCH (n:Person) RETURN n.name AS a ORDER BY a SKIP 2 LIMIT 3",
        [(r[0],) for r in ordered[2:5]], True)
    add("MATCH (n:Person) RETURN n.name AS a, n.age AS b ORDER BY b DESC, a",
        [(r[0], r[1]) for r in sorted((r for r in ordered if r[1] is not None), key=lambda r: (-r[1], r[0]))]
        + [(r[0], None) for r in ordered if r[1] is None], True)
    knows = sorted((name_of[a], name_of[b]) for a, b in edges)
    add("MATCH (n:Person)-[:KNOWS]->(m:Person) RETURN n.name AS a, m.name AS b", knows)
    two_hop = sorted((name_of[a], name_of[c]) for a, b in edges for b2, c in edges
                     if b == b2 and nodes[c][1] is not None and nodes[c][1] > 20)
    add("MATCH (n:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(m:Person) WHERE m.age > 20 RETURN n.name AS a, m.name AS b",
        two_hop)
    # The pipeline route.
    add("MATCH (n:Person) RETURN n.name AS x UNION MATCH (n:Person) RETURN n.city AS x",
        sorted({(r[0],) for r in nodes.values()} | {(r[2],) for r in nodes.values()}, key=repr))
    groups = {}
    for r in nodes.values():
        groups.setdefault(r[2], []).append(r[1])
    add("MATCH (n:Person) RETURN n.city AS a, count(*) AS b, avg(n.age) AS c",
        sorted(((city, len(ages), (sum(x for x in ages if x is not None) / len([x for x in ages if x is not None]))
                 if any(x is not None for x in ages) else None) for city, ages in groups.items()), key=repr))
    opt = []
    for k, r in nodes.items():
        outs = [b for a, b in edges if a == k]
        opt += [(r[0], name_of[b]) for b in outs] or [(r[0], None)]
    add("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Person) RETURN n.name AS a, m.name AS b",
        sorted(opt, key=repr))
    add("MATCH (n:Person) WHERE EXISTS { MATCH (n)-[:KNOWS]->(m:Person) WHERE m.age > 30 RETURN m } "
        "RETURN n.name AS a",
        sorted((nodes[k][0],) for k in nodes
               if any(a == k and nodes[b][1] is not None and nodes[b][1] > 30 for a, b in edges)))
    add("MATCH (n:Person) CALL { WITH n MATCH (n)-[:KNOWS]->(m:Person) RETURN count(m) AS k } "
        "RETURN n.name AS a, k AS b",
        sorted((r[0], sum(1 for a, _ in edges if a == k)) for k, r in nodes.items()))
    add("MATCH (n:Person) WITH {age: n.age, name: n.name} AS m WHERE m.age < 30 RETURN m.name AS a",
        [(n,) for n in names(nodes, lambda r: cmp3(lambda x, y: x < y, r[1], 30))])
    return out


def tuples(result):
    return [tuple(row[c] for c in result["columns"]) for row in result["rows"]]


def check_reads(db, nodes, edges):
    failures = []
    for query, want, ordered in model_rows(nodes, edges):
        got = tuples(db.execute_gql(query, **SCAN))
        if not ordered:
            got = sorted(got, key=repr) if any(None in t for t in got + want) else sorted(got)
            want = sorted(want, key=repr) if any(None in t for t in want) else sorted(want)
        if got != want:
            failures.append(f"{query}\n  got  {got}\n  want {want}")
    assert not failures, "\n".join(failures)


def test_reads_equal_the_model_across_segment_memtable_and_reopen(graph):
    state, nodes, edges = graph
    check_reads(state["db"], nodes, edges)
    reopen(state)
    check_reads(state["db"], nodes, edges)


def numeric_or_text(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def test_order_by_mixed_kinds_puts_nulls_last_both_ways(graph):
    state, nodes, _ = graph
    db = state["db"]
    asc = [r["v"] for r in db.execute_gql("MATCH (n:Person) RETURN n.v AS v ORDER BY v", **SCAN)["rows"]]
    desc = [r["v"] for r in db.execute_gql("MATCH (n:Person) RETURN n.v AS v ORDER BY v DESC", **SCAN)["rows"]]
    values = [r[3] for r in nodes.values()]
    nulls = values.count(None)
    assert len(asc) == len(desc) == len(values)
    assert asc[len(asc) - nulls:] == [None] * nulls and desc[len(desc) - nulls:] == [None] * nulls
    present = asc[:len(asc) - nulls]
    assert sorted(map(repr, present)) == sorted(repr(v) for v in values if v is not None)
    assert desc[:len(desc) - nulls] == present[::-1]
    numbers = [v for v in present if numeric_or_text(v)]
    texts = [v for v in present if isinstance(v, str)]
    assert numbers == sorted(numbers) and texts == sorted(texts)


def test_cursor_pages_visit_every_row_once(graph):
    state, nodes, edges = graph
    db = state["db"]
    for query in ("MATCH (n:Person) RETURN n.name AS a ORDER BY a",
                  "MATCH (n:Person) RETURN n.name AS a ORDER BY a SKIP 1",
                  "MATCH (n:Person) RETURN n.name AS a",
                  "MATCH (n:Person) RETURN n.city AS a, count(*) AS b ORDER BY a"):
        seen, cursor = [], None
        for _ in range(50):
            r = db.execute_gql(query, cursor=cursor, max_rows=2, **SCAN)
            seen += tuples(r)
            cursor = r["next_cursor"]
            if cursor is None:
                break
        whole = tuples(db.execute_gql(query, **SCAN))
        assert sorted(seen, key=repr) == sorted(whole, key=repr), query
        assert len(seen) == len(set(seen)), query
    # A page with another SKIP than its cursor was made with.
    first = db.execute_gql("MATCH (n:Person) RETURN n.name AS a ORDER BY a SKIP 1", max_rows=2, **SCAN)
    with pytest.raises(velstrand.VelstrandError, match="cursor page skip 2 does not match original skip 1"):
        db.execute_gql("MATCH (n:Person) RETURN n.name AS a ORDER BY a SKIP 2", cursor=first["next_cursor"],
                       max_rows=2, **SCAN)


ORDER_MESSAGE = ("ORDER BY keys must be null or supported graph-row order atoms; lists, maps, and "
                 "non-finite floats are not orderable")


@pytest.mark.parametrize("query,params,options,text", [
    ("MATCH (n:Person) RETURN n.name AS a SKIP -1", {}, {},
     "GQL semantic error InvalidReturnExpression at line 1, column 42: SKIP must evaluate to a non-negative integer"),
    ("MATCH (n:Person) RETURN n.name AS a LIMIT n.age", {}, {},
     "GQL semantic error InvalidReturnExpression at line 1, column 43: "
     "LIMIT must be a row-independent non-negative integer"),
    ("MATCH (n:Person) RETURN n.name AS a SKIP 100001", {}, {},
     "GQL semantic error InvalidReturnExpression at line 1, column 42: SKIP/OFFSET value 100001 exceeds "
     "max_skip=100000"),
    ("MATCH (n:Person) RETURN n.name AS a SKIP 5", {}, {"max_skip": 4},
     "GQL semantic error InvalidReturnExpression at line 1, column 42: SKIP/OFFSET value 5 exceeds max_skip=4"),
    ("MATCH (n:Person) RETURN n.name AS a ORDER BY labels(n)", {}, {},
     f"GQL semantic error InvalidReturnExpression at line 1, column 46: {ORDER_MESSAGE}"),
    ("MATCH (n:Person) RETURN n.name AS a ORDER BY [1, 2]", {}, {},
     f"GQL semantic error InvalidReturnExpression at line 1, column 46: {ORDER_MESSAGE}"),
    ("MATCH (n:Person) RETURN n.name AS a ORDER BY $p", {"p": [1]}, {},
     f"GQL semantic error InvalidReturnExpression at line 1, column 46: {ORDER_MESSAGE}"),
    ("MATCH (n:Person) RETURN n.name AS x, n.age AS x ORDER BY x", {}, {"compact_rows": True},
     "GQL semantic error InvalidReturnExpression at line 1, column 58: "
     "return alias 'x' is ambiguous because multiple RETURN items use it"),
    ("MATCH (n:Person) RETURN n.age + 1, n.age + 2", {}, {},
     "GQL semantic error InvalidReturnExpression at line 1, column 36: RETURN column name 'expr' is repeated; "
     "name the columns apart with AS, or pass compact_rows=True for rows as lists"),
    ("MATCH (n) RETURN n.name AS a", {}, {"allow_full_scan": False},
     "GQL semantic error FullScanNotAllowed at line 1, column 1: "
     "graph row query requires an anchor or allow_full_scan=true"),
])
def test_return_tail_and_scan_refusals(graph, query, params, options, text):
    db = graph[0]["db"]
    opts = {**SCAN, **options}
    for method in ("execute_gql", "explain_gql"):
        with pytest.raises(velstrand.VelstrandError) as err:
            getattr(db, method)(query, params, **opts)
        assert str(err.value) == text, method


def test_accepted_tails_and_repeated_names_with_compact_rows(graph):
    db = graph[0]["db"]
    assert db.execute_gql("MATCH (n:Person) RETURN n.name AS a ORDER BY $p SKIP 100000", {"p": 3},
                          **SCAN)["rows"] == []
    assert db.execute_gql("MATCH (n:Person) RETURN n.name AS a ORDER BY null LIMIT $n", {"n": 2},
                          **SCAN)["stats"]["rows_returned"] == 2
    r = db.execute_gql("MATCH (n:Person) WHERE n.name = 'Ann' RETURN n.age + 1, n.age + 2", compact_rows=True, **SCAN)
    assert r["columns"] == ["expr", "expr"] and r["rows"] == [[32, 33]]


def test_cap_warnings_and_statistics(graph):
    db = graph[0]["db"]
    q = "MATCH (n:Person) RETURN n.name AS a"
    cases = [
        (q, {"max_rows": 2}, True, ["GQL result rows capped at max_rows=2"]),
        (q + " ORDER BY a", {"max_rows": 2},
         True, ["GQL ORDER BY evaluated over capped rows at max_rows=2; ordered results may be incomplete"]),
        (q, {"max_rows": 3, "max_intermediate_bindings": 2}, True,
         ["GQL result rows capped at max_intermediate_bindings=2"]),
        (q, {"max_rows": 2, "max_intermediate_bindings": 2}, True, ["GQL result rows capped at max_rows=2"]),
        (q + " LIMIT 2", {"max_rows": 2}, False, []),
        (q + " LIMIT 5", {"max_rows": 2}, True, ["GQL result rows capped at max_rows=2"]),
        (q, {}, False, []),
    ]
    for query, options, paged, warnings in cases:
        r = db.execute_gql(query, **SCAN, **options)
        assert (r["next_cursor"] is not None) == paged, (query, options)
        assert r["stats"]["warnings"] == warnings, (query, options)
        assert r["stats"]["elapsed_us"] is None and r["stats"]["db_hits"] == 0
        assert r["stats"]["rows_returned"] == len(r["rows"])
    r = db.execute_gql(q + " LIMIT 0", **SCAN)
    assert (r["columns"], r["rows"], r["next_cursor"]) == (["a"], [], None)
    assert [r["stats"][k] for k in ("rows_returned", "rows_matched", "rows_after_filter",
                                    "intermediate_bindings", "db_hits")] == [0] * 5
    r = db.execute_gql(q, profile=True, **SCAN)
    assert isinstance(r["stats"]["elapsed_us"], int) and r["stats"]["db_hits"] == r["stats"]["rows_matched"]


READ_PLAN_KEYS = ["columns", "target", "native_plan", "pushed_down", "residual", "projection", "row_ops",
                  "caps", "warnings"]
CAPS_KEYS = ["allow_full_scan", "max_rows", "max_cursor_bytes", "max_mutation_rows", "max_mutation_ops",
             "max_pipeline_rows", "max_groups", "max_collect_items", "max_union_branches",
             "max_subquery_invocations", "max_subquery_depth", "max_shortest_path_pairs", "max_query_bytes",
             "max_param_bytes", "max_ast_depth", "max_literal_items", "max_intermediate_bindings",
             "max_frontier", "max_path_hops", "max_paths_per_start", "max_order_materialization", "max_skip"]
READ_CAPS_KEYS = ["allow_full_scan", "max_rows", "max_intermediate_bindings", "max_skip", "max_query_bytes",
                  "max_param_bytes", "max_ast_depth", "max_literal_items"]


def test_result_plan_and_caps_dicts_keep_their_keys_in_order(graph):
    db = graph[0]["db"]
    r = db.execute_gql("MATCH (n:Person) RETURN n.name AS a ORDER BY a SKIP 1 LIMIT 2", include_plan=True,
                       profile=True, max_rows=7, **SCAN)
    assert list(r) == ["kind", "columns", "rows", "next_cursor", "stats", "mutation_stats", "schema_stats",
                       "index_stats", "plan"]
    assert list(r["stats"]) == ["rows_returned", "rows_matched", "rows_after_filter", "intermediate_bindings",
                                "db_hits", "elapsed_us", "warnings"]
    plan = r["plan"]
    assert list(plan) == ["kind", "columns", "read", "mutation", "schema", "index", "caps", "warnings", "notes"]
    assert (plan["kind"], plan["columns"], plan["mutation"], plan["schema"], plan["index"]) == (
        "query", ["a"], None, None, None)
    assert list(plan["read"]) == READ_PLAN_KEYS and list(plan["caps"]) == CAPS_KEYS
    assert list(plan["read"]["caps"]) == READ_CAPS_KEYS and plan["caps"]["max_rows"] == 7
    assert plan["read"]["target"] == "graph_row_query"
    assert plan["read"]["row_ops"] == ["sort", "skip", "limit", "projection"]
    assert plan["read"]["native_plan"] is None
    assert len(plan["notes"]) == 1 and plan["notes"][0].startswith("stage timing (nanoseconds): bind=")
    assert db.execute_gql("MATCH (n:Person) RETURN n.name AS a", **SCAN)["plan"] is None
    piped = db.explain_gql("MATCH (n:Person) RETURN n.city AS c, count(*) AS k", **SCAN)
    assert piped["read"]["target"] == "graph_pipeline_query"
    assert list(piped) == list(plan) and piped["columns"] == ["c", "k"]


MUTATION_STATS_KEYS = ["rows_matched", "mutation_rows", "mutation_ops", "nodes_created", "nodes_updated",
                       "nodes_deleted", "edges_created", "edges_updated", "edges_deleted", "labels_added",
                       "labels_removed", "properties_set", "properties_removed", "skipped_null_targets",
                       "duplicate_targets", "db_hits", "elapsed_us", "warnings"]
SCHEMA_STATS_KEYS = ["operation", "targets_checked", "targets_published", "targets_dropped", "checked_records",
                     "violation_count", "truncated", "scan_limit_hit", "elapsed_us", "warnings"]
INDEX_STATS_KEYS = ["operation", "indexes_ensured", "indexes_dropped", "indexes_returned", "elapsed_us", "warnings"]
# The plan parts, with the key lists of the dicts nested in them: a nested
# dict, or the first dict of a nested list, under its key.
MUTATION_PLAN = (["read_prefix", "operations", "return_plan", "would_create_node_labels",
                  "would_create_edge_labels", "uses_transaction_snapshot", "uses_write_txn",
                  "replacement_adapters", "atomic_commit"],
                 {"read_prefix": (["graph_row_target", "internal_columns", "target_aliases", "expression_columns"],
                                  {"graph_row_target": (READ_PLAN_KEYS, {"caps": (READ_CAPS_KEYS, {})})}),
                  "operations": (["op", "target_alias", "row_multiplicity", "detail"], {}),
                  "return_plan": (["columns", "order_items", "skip", "limit", "post_commit_hydration"], {})})
SCHEMA_PLAN = (["operation", "targets", "replaces_entire_catalog", "publishes_manifest", "validates_existing_data",
                "uses_core_write_queue", "side_effect_free", "options"],
               {"targets": (["target_kind", "label", "action"], {}),
                "options": (["max_violations", "chunk_size", "scan_limit"], {})})
INDEX_PLAN = (["operation", "targets", "uses_core_write_queue", "publishes_manifest", "creates_labels",
               "schedules_background_build", "drops_index_data_async", "side_effect_free"],
              {"targets": (["target_kind", "label", "fields", "kind", "action", "compound"],
                           {"fields": (["source", "key", "field"], {})})})


def absent_parts(d, shape, path=""):
    """Checks the key order of `d` and of every dict nested in it; returns
    the paths of the nested parts that are None."""
    keys, nested = shape
    assert list(d) == keys, path
    out = []
    for key, inner in nested.items():
        value = d[key]
        if isinstance(value, list):
            value = value[0] if value else None
        if value is None:
            out.append(path + key)
        else:
            out += absent_parts(value, inner, path + key + ".")
    return out


@pytest.mark.parametrize("statement,stats,keys,part,shape,absent", [
    ("MATCH (a:P {elementKey: 'a'}) SET a.x = 1 RETURN a.x AS x ORDER BY x LIMIT 3",
     "mutation_stats", MUTATION_STATS_KEYS, "mutation", MUTATION_PLAN, []),
    ("CREATE (n:P {elementKey: 'k'})", "mutation_stats", MUTATION_STATS_KEYS, "mutation", MUTATION_PLAN,
     ["read_prefix", "return_plan"]),
    ("ALTER CURRENT GRAPH TYPE ADD { NODE P = {} }", "schema_stats", SCHEMA_STATS_KEYS, "schema", SCHEMA_PLAN, []),
    ("CHECK CURRENT GRAPH TYPE SET {} OPTIONS {max_violations: 3}", "schema_stats", SCHEMA_STATS_KEYS, "schema",
     SCHEMA_PLAN, []),
    ("CREATE PROPERTY INDEX FOR (n:P) ON (n.x) KIND RANGE", "index_stats", INDEX_STATS_KEYS, "index", INDEX_PLAN,
     []),
    ("SHOW PROPERTY INDEXES", "index_stats", INDEX_STATS_KEYS, "index", INDEX_PLAN, ["targets.fields"]),
])
def test_statistics_and_plan_parts_keep_their_keys_in_order(tmp_path, statement, stats, keys, part, shape,
                                                            absent):
    """Every key of a statistics dict or plan part is present, in the order
    of its table, at every level; an absent part is None."""
    with velstrand.Velstrand.open(str(tmp_path / "db")) as db:
        db.upsert_node("P", "a")
        explained = db.explain_gql(statement)
        r = db.execute_gql(statement, include_plan=True)
        assert list(r[stats]) == keys
        others = {"mutation_stats", "schema_stats", "index_stats"} - {stats}
        assert [r[k] for k in sorted(others)] == [None, None]
        for plan in (explained, r["plan"]):
            assert [k for k in ("mutation", "schema", "index") if plan[k] is not None] == [part]
            assert absent_parts(plan[part], shape) == absent
        if part == "mutation" and not absent:
            prefix = explained["mutation"]["read_prefix"]
            assert prefix["graph_row_target"] == explained["read"]
            assert prefix["target_aliases"] == ["a"]
            # The prefix reads one row past max_mutation_rows, to tell a
            # statement over the cap.
            assert prefix["graph_row_target"]["caps"]["max_rows"] == explained["caps"]["max_mutation_rows"] + 1


def test_caps_echo_the_limits_that_hold_and_explain_runs_nothing(graph):
    """A max_ast_depth above the parser's ceiling of 1024 is lowered to it,
    and the caps say so; a plain explain of a grouping read plans its Match
    stage without meeting the run-time window cap that execution of the
    same statement does not meet either."""
    db = graph[0]["db"]
    q = "MATCH (n:Person) RETURN n.city AS c, count(*) AS k"
    for depth, echoed in ((5000, 1024), (1024, 1024), (1025, 1024), (7, 7)):
        for plan in (db.explain_gql(q, max_ast_depth=depth, **SCAN),
                     db.execute_gql(q, max_ast_depth=depth, include_plan=True, **SCAN)["plan"]):
            assert (plan["caps"]["max_ast_depth"], plan["read"]["caps"]["max_ast_depth"]) == (echoed, echoed)
    tight = {"max_order_materialization": 10, "max_intermediate_bindings": 10 ** 7, "max_pipeline_rows": 10 ** 7}
    rows = db.execute_gql(q, compact_rows=True, **tight, **SCAN)["rows"]
    assert sum(k for _, k in rows) == len(graph[1]) < 10
    plan = db.explain_gql(q, **tight, **SCAN)
    assert plan["read"]["target"] == "graph_pipeline_query"
    assert plan["read"]["native_plan"][0].startswith("graph pipeline stage 0: Match")


def test_native_plans_and_planning_counters(graph):
    """A read plan carries the lines of the plan the read runs (or would
    run), whether explained or executed: a graph-row read after its
    projection lines, a pipeline read as its native plan; a LIMIT 0 read
    plans nothing; a profiled read counts its planning."""
    db = graph[0]["db"]
    anchored = "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE elementKey(a) = 'a' RETURN b.name AS n"
    grouped = "MATCH (n:Person) RETURN n.city AS c, count(*) AS k"

    def graph_row_lines(plan):
        assert plan["read"]["native_plan"] is None
        return [x for x in plan["read"]["projection"] if x.startswith("graph row ")]

    explained = graph_row_lines(db.explain_gql(anchored, **SCAN))
    ran = graph_row_lines(db.execute_gql(anchored, include_plan=True, **SCAN)["plan"])
    for lines in (explained, ran):
        assert lines[0].startswith("graph row plan: GraphRowPhysicalPlan: ")
    assert explained[0].split(";")[0] == ran[0].split(";")[0]
    assert "initial_driver=NodeAnchor(alias=a" in explained[0]
    explained = db.explain_gql(grouped, **SCAN)["read"]["native_plan"]
    ran = db.execute_gql(grouped, include_plan=True, **SCAN)["plan"]["read"]["native_plan"]
    assert explained[0].startswith("graph pipeline stage 0: ") and ran[0].startswith("graph pipeline stage 0: ")
    assert any(x.startswith("nested graph row plan: stage 0: ") for x in explained)
    assert explained[-1].startswith("graph pipeline cursor: supplied=false")
    limit0 = db.explain_gql(anchored + " LIMIT 0")["read"]
    assert limit0["native_plan"] is None and not any(x.startswith("graph row ") for x in limit0["projection"])
    note = db.execute_gql(anchored, include_plan=True, profile=True)["plan"]["notes"][0]
    counters = dict(kv.split("=") for kv in note.split("planning counters: ")[1].split(";")[0].split(" "))
    assert int(counters["node_legal_universe_sources"]) >= 1
    assert 1 <= int(counters["edge_source_misses"]) <= int(counters["edge_source_consults"])


def test_a_pipeline_read_plan_lists_its_stages_row_ops_and_residual_filters(graph):
    db = graph[0]["db"]
    q = ("MATCH (n:Person) WHERE n.age > 1 OR n.name = 'x\"y' RETURN n.city AS c, count(*) AS k "
         "ORDER BY k DESC SKIP 1 LIMIT 2")
    for plan in (db.explain_gql(q, **SCAN), db.execute_gql(q, include_plan=True, **SCAN)["plan"]):
        read = plan["read"]
        assert read["residual"] == ['residual filter: n.age > 1 OR n.name = "x\\"y"']
        assert read["row_ops"] == ["sort", "skip", "limit", "projection"] and read["projection"] == []
        lines = read["native_plan"]
        stages = [m.group(1) for m in map(re.compile(r"graph pipeline stage \d+: ([^:]+): ").match, lines) if m]
        assert stages == ["Match", "Project(Return)"]
        assert lines[0].startswith("graph pipeline stage 0: Match: ")
        assert any(line.startswith("nested graph row plan: stage 0: ") for line in lines)
        assert [line for line in lines if line.startswith("graph pipeline row op: ")] == [
            "graph pipeline row op: Aggregate: Return group_keys=1 aggregate_calls=1",
            "graph pipeline row op: Sort: Return ORDER BY 1 item(s)",
            "graph pipeline row op: Skip: Return SKIP 1",
            "graph pipeline row op: Limit: Return LIMIT 2"]
        assert lines[-1] == ("graph pipeline cursor: supplied=false, codec_implemented=true, "
                             "message=logical graph pipeline cursor")
        assert plan["notes"] == sorted(set(plan["notes"])) and "dropped aliases: n" in plan["notes"]


def test_explain_writes_nothing(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path)
    try:
        a = db.upsert_node("Person", "a", props={"name": "Ann"})
        db.flush()
        b = db.upsert_node("Person", "b", props={"name": "Bob"})  # in the WAL and memtable
        db.upsert_edge(a, b, "KNOWS")
        db.sync()  # group commit: the WAL bytes of the writes reach the file first
        before = directory_state(path)
        for q in ("MATCH (n:Person) RETURN n.name AS a ORDER BY a LIMIT 0",
                  "MATCH (n:Newlabel)-[:NEWTYPE]->(m) RETURN m.name AS a ORDER BY a",
                  "MATCH (n:Person) RETURN n.name AS x UNION MATCH (m:Other) RETURN m.name AS x",
                  "MATCH (n:Person) RETURN n.name AS a LIMIT 3"):
            db.explain_gql(q, **SCAN)
            db.execute_gql(q, **SCAN)
        assert directory_state(path) == before
        assert db.get_node_label_id("Newlabel") is None
    finally:
        db.close()


def test_row_independent_keys_that_are_not_finite_are_refused(graph):
    db = graph[0]["db"]
    with pytest.raises(ValueError, match="finite"):
        db.execute_gql("MATCH (n:Person) RETURN n.name AS a ORDER BY $p", {"p": math.inf}, **SCAN)
    with pytest.raises(velstrand.VelstrandError) as err:
        db.execute_gql("MATCH (n:Person) RETURN n.name AS a ORDER BY 1.0 / 0.0", **SCAN)
    assert str(err.value) == f"GQL semantic error InvalidReturnExpression at line 1, column 46: {ORDER_MESSAGE}"


def _edge_element_lines(alias):
    return [f"output selected field: {alias}.created_at", f"output selected field: {alias}.props[*]",
            f"output selected field: edge element {alias}"]


# (read, options, the sorted lines before the graph-row explain's lines, its order line)
PROJECTION_CASES = [
    ("MATCH (n:Person) RETURN n.name AS a", {},
     ["output column: a", "output selected field: n.name"], "explicit=false, items=0"),
    ("MATCH (n:Person) RETURN n", {},
     ["output column: n", "output selected field: n.created_at", "output selected field: n.key",
      "output selected field: n.props[*]", "output selected field: node element n (vectors omitted)"],
     "explicit=false, items=0"),
    ("MATCH (n:Person) RETURN n", {"include_vectors": True},
     ["output column: n", "output selected field: n.created_at", "output selected field: n.dense_vector",
      "output selected field: n.key", "output selected field: n.props[*]",
      "output selected field: n.sparse_vector", "output selected field: node element n (vectors included)"],
     "explicit=false, items=0"),
    ("MATCH (a:Person)-[e:KNOWS]->(b:Person) WHERE a.age > b.age RETURN e, b.name AS n, a.name AS m "
     "ORDER BY n DESC, a.age",
     {},
     ["order key 1: b.name Desc", "order key 2: a.age Asc", "order selected field: a.age",
      "order selected field: b.name", "output column: e", "output column: m", "output column: n",
      "output selected field: a.name", "output selected field: b.name", *_edge_element_lines("e"),
      "residual selected field: a.age", "residual selected field: b.age"],
     "explicit=true, items=2"),
    ("MATCH p = (a:Person)-[e:KNOWS]->(b:Person) WHERE elementKey(a) = 'a' "
     "RETURN p, id(a) AS i, type(e) AS t, nodes(p) AS ns, relationships(p) AS rs, length(p) AS l", {},
     ["output column: i", "output column: l", "output column: ns", "output column: p", "output column: rs",
      "output column: t", "output selected field: a.id", "output selected field: e.label",
      "output selected field: p.edge_ids", "output selected field: p.length", "output selected field: p.node_ids",
      "output selected field: p.nodes", "output selected field: p.relationships",
      "output selected field: path element p"],
     "explicit=false, items=0"),
]


@pytest.mark.parametrize("query,options,head,order", PROJECTION_CASES)
def test_graph_row_plan_projection_lines(graph, query, options, head, order):
    """The projection of a graph-row read's plan, explained or executed:
    its selected-field, output column and order key lines sorted, each once,
    then the graph-row explain's lines in their fixed order."""
    db = graph[0]["db"]
    plans = [db.explain_gql(query, **options, **SCAN)["read"],
             db.execute_gql(query, include_plan=True, **options, **SCAN)["plan"]["read"]]
    for read in plans:
        lines = read["projection"]
        cut = next(i for i, x in enumerate(lines) if x.startswith("graph row "))
        assert lines[:cut] == head
        kinds = [x.split(":")[0] for x in lines[cut:]]
        fixed = ["graph row order", "graph row cursor", "graph row caps"]
        start = kinds.index("graph row order")
        assert kinds[:start] == sorted(kinds[:start], key=lambda k: k != "graph row plan") and \
            set(kinds[:start]) == {"graph row plan", "graph row row op"}
        assert kinds[start:start + 3] == fixed and set(kinds[start + 3:]) == {"graph row note"}
        assert lines[cut + start] == f"graph row order: {order}, stable_logical_row_key=true"
        assert lines[cut + start + 1].startswith("graph row cursor: supplied=false, codec_implemented=true, "
                                                 "message=no cursor supplied")
        assert lines[cut + start + 2].startswith("graph row caps: allow_full_scan=true, max_frontier=65536, ")
        assert read["warnings"] == sorted(set(read["warnings"]))


def test_a_read_with_limit_0_plans_its_columns_and_keys_in_written_order(graph):
    db = graph[0]["db"]
    q = "MATCH (n:Person) WHERE n.age > n.v RETURN n.name AS a, n.age AS g ORDER BY g DESC, a LIMIT 0"
    for read in (db.explain_gql(q, **SCAN)["read"],
                 db.execute_gql(q, include_plan=True, **SCAN)["plan"]["read"]):
        assert read["projection"] == ["output column: a", "output column: g", "order key 1: n.age Desc",
                                      "order key 2: n.name Asc"]
        assert read["row_ops"] == ["residual_filter", "sort", "limit", "projection"]
        assert read["native_plan"] is None
    bare = db.explain_gql("MATCH (n:Person) RETURN n.name AS a", **SCAN)["read"]
    assert bare["row_ops"] == ["projection"]


# Cursors an earlier build handed out for the first page (max_rows=2) of
# these reads over CURSOR_GRAPH, with the second page it gave for each and
# that page's cursor: the graph-row route (ties in the order, SKIP, no
# ORDER BY) and the pipeline route (a WITH window, DISTINCT, an aggregate).
# A cursor carries its read epoch, so the pages read the same rows in a
# database written later.
CURSOR_GRAPH = ("CREATE (:P {elementKey:'a', name:'a', age: 3}), (:P {elementKey:'b', name:'b', age: 1}), "
                "(:P {elementKey:'c', name:'c', age: 2}), (:P {elementKey:'d', name:'d', age: 2}), "
                "(:P {elementKey:'e', name:'e'}), (:P {elementKey:'f', name:'f', age: 2}), "
                "(:P {elementKey:'g', name:'g', age: 0.5})")
EARLIER_CURSORS = [
    ('MATCH (n:P) RETURN n.name AS a ORDER BY n.age DESC SKIP 1',
     'vlr32c1_VkxSMzJDVVIBAAIAAAAAAaLRrLI3AAAAAAAAAAEAAAAAAAAAAQAAAAAAAAACw4k-n_6s_CSIcsQ12V3FNd7QwSkuPOpJFt71ap05AynlXsa_xSAV2uM_2DjGmd4RH8FNkuhu9Wwdbn_tRntCHQAAAAECAoAAAAGAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAQUAAAAAAAAABCqNBcCucD0L',
     [('f',), ('b',)],
     'vlr32c1_VkxSMzJDVVIBAAIAAAAAAaLRrLI3AAAAAAAAAAEAAAAAAAAAAgAAAAAAAAAEw4k-n_6s_CSIcsQ12V3FNd7QwSkuPOpJFt71ap05AynlXsa_xSAV2uM_2DjGmd4RH8FNkuhu9Wwdbn_tRntCHQAAAAECAoAAAACAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAQUAAAAAAAAAAjzuIbMmmek1'),
    ('MATCH (n:P) RETURN n.name AS a',
     'vlr32c1_VkxSMzJDVVIBAAIAAAAAAaLRrLI4AAAAAAAAAAAAAAAAAAAAAQAAAAAAAAACfXBOf15INL2EM_nfJgU8hxzf6ci4KhJYzwRd6beb1CHlXsa_xSAV2uM_2DjGmd4RH8FNkuhu9Wwdbn_tRntCHQAAAAAAAAABBQAAAAAAAAACLohLreOvnDk',
     [('c',), ('d',)],
     'vlr32c1_VkxSMzJDVVIBAAIAAAAAAaLRrLI4AAAAAAAAAAAAAAAAAAAAAgAAAAAAAAAEfXBOf15INL2EM_nfJgU8hxzf6ci4KhJYzwRd6beb1CHlXsa_xSAV2uM_2DjGmd4RH8FNkuhu9Wwdbn_tRntCHQAAAAAAAAABBQAAAAAAAAAEZbSrHEZNELI'),
    ('MATCH (n:P) WITH n ORDER BY n.name DESC LIMIT 6 RETURN n.name AS a, n.age AS g ORDER BY g, a',
     'vlr34p1_VkxSMzRQTDEBAAABotGssjgAAAAAAAAAAAAAAAAAAAACxrXIoE9W3PW9ReGaDFy0Gx5ztgC3PyHsPxURngGYJDBHvKisJjGPSA_ALQNzfAOLT_gJ94X6F3LIgAjASbe4jAAAAAICAoAAAACAAAAAAAAAAAAAAAAAAAAAAAAAAwAAAAFiAAAAAwQAAAANAAAAAQUAAAAAAAAAAgMAAAABYgICgAAAAIAAAAAAAAAAAAAAAAAAAAAAAACNw_WXdJy6Xw',
     [('c', 2), ('d', 2)],
     'vlr34p1_VkxSMzRQTDEBAAABotGssjgAAAAAAAAAAAAAAAAAAAAExrXIoE9W3PW9ReGaDFy0Gx5ztgC3PyHsPxURngGYJDBHvKisJjGPSA_ALQNzfAOLT_gJ94X6F3LIgAjASbe4jAAAAAICAoAAAAGAAAAAAAAAAAAAAAAAAAAAAAAAAwAAAAFkAAAAAwQAAAANAAAAAQUAAAAAAAAABAMAAAABZAICgAAAAYAAAAAAAAAAAAAAAAAAAAAAAABUjt75spblwQ'),
    ('MATCH (n:P) RETURN DISTINCT n.age AS g ORDER BY g DESC',
     'vlr34p1_VkxSMzRQTDEBAAABotGssjgAAAAAAAAAAAAAAAAAAAACletKrxc8AKGP9Cyu9X05VC9MdTSD5z3WFOacBZL5g0NXtbmYeOwACCJDXfVGIb1IT_gJ94X6F3LIgAjASbe4jAAAAAECAoAAAAGAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAgQAAAANAAAAAQUAAAAAAAAAAwICgAAAAYAAAAAAAAAAAAAAAAAAAAAAAAAN26wQdtmxMA',
     [(1,), (0.5,)],
     'vlr34p1_VkxSMzRQTDEBAAABotGssjgAAAAAAAAAAAAAAAAAAAAEletKrxc8AKGP9Cyu9X05VC9MdTSD5z3WFOacBZL5g0NXtbmYeOwACCJDXfVGIb1IT_gJ94X6F3LIgAjASbe4jAAAAAECAn____-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAgQAAAANAAAAAQUAAAAAAAAABwICf____4AAAAAAAAAAAAAAAAAAAAAAAAAeObmmMEUbMA'),
    ('MATCH (n:P) RETURN n.age AS g, count(*) AS c ORDER BY c DESC, g',
     'vlr34p1_VkxSMzRQTDEBAAABotGssjgAAAAAAAAAAAAAAAAAAAAChcGTRCV6TLu_g6BUrM06r_bknHS55MBzVAvcvTp4dIuSvzWVXc4mzGwE1PU0cv3FT_gJ94X6F3LIgAjASbe4jAAAAAICAoAAAACAAAAAAAAAAAAAAAAAAAAAAAAAAgJ_____gAAAAAAAAAAAAAAAAAAAAAAAAAAAAAMEAAAAHQAAAAECAn____-AAAAAAAAAAAAAAAAAAAAAAAAAAgJ_____gAAAAAAAAAAAAAAAAAAAAAAAAAICgAAAAIAAAAAAAAAAAAAAAAAAAAAAAADrBJ4WdIrF6w',
     [(1, 1), (3, 1)],
     'vlr34p1_VkxSMzRQTDEBAAABotGssjgAAAAAAAAAAAAAAAAAAAAEhcGTRCV6TLu_g6BUrM06r_bknHS55MBzVAvcvTp4dIuSvzWVXc4mzGwE1PU0cv3FT_gJ94X6F3LIgAjASbe4jAAAAAICAoAAAACAAAAAAAAAAAAAAAAAAAAAAAAAAgKAAAABwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAMEAAAAHQAAAAECAoAAAAHAAAAAAAAAAAAAAAAAAAAAAAAAAgKAAAABwAAAAAAAAAAAAAAAAAAAAAAAAAICgAAAAIAAAAAAAAAAAAAAAAAAAAAAAAA5V8MRToZzMg'),
]


def test_cursors_of_an_earlier_build_page_on_to_the_same_rows_and_cursors(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    db.execute_gql(CURSOR_GRAPH)
    for query, cursor, rows, next_cursor in EARLIER_CURSORS:
        r = db.execute_gql(query, cursor=cursor, max_rows=2, compact_rows=True, **SCAN)
        assert [tuple(row) for row in r["rows"]] == rows, query
        assert r["next_cursor"] == next_cursor, query
    db.close()
