"""execute_gql and explain_gql: argument and option conversion, the scan and
conversion of referenced parameters with their budgets, the order of the
errors (all before "Database is closed"), the rules of the read-only mode and
of cursors, and deep nesting (in a child process)."""
import math
import subprocess
import sys
import textwrap

import pytest

import velstrand

READ = "MATCH (n) WHERE n.x = $a RETURN n"
METHODS = ("execute_gql", "explain_gql")


def outcome(db, method, query, *args, **kwargs):
    """The exception type and text of a call, ("ok", None) when it returns."""
    try:
        getattr(db, method)(query, *args, **kwargs)
    except Exception as e:  # noqa: BLE001
        return type(e).__name__, str(e)
    return "ok", None


def reached_driver(db, method, query, *args, **kwargs):
    """The call passed the binding's checks and reached the driver: it ran
    (reads, schema and index statements), or ended with the interim error of
    a missing stage, the scan refusal of an unanchored read, or the
    missing-parameter error of the semantic pass (params hold only what the
    caller gave)."""
    kind, text = outcome(db, method, query, *args, **kwargs)
    return kind == "ok" or (kind == "VelstrandError" and (
        text.startswith("unsupported GQL feature 'GQL ") or text.startswith("GQL parameter error for $")
        or text.startswith("GQL semantic error FullScanNotAllowed ")))


@pytest.mark.parametrize("method", METHODS)
def test_argument_conversion(db, method):
    cases = [
        ((1,), {}, "TypeError", "argument 'query'"),
        ((READ, [1]), {}, "TypeError", "argument 'params'"),
        ((READ,), {"mode": None}, "TypeError", "argument 'mode'"),
        ((READ,), {"mode": 1}, "TypeError", "argument 'mode'"),
        ((READ,), {"allow_full_scan": 1}, "TypeError", "argument 'allow_full_scan'"),
        ((READ,), {"include_vectors": None}, "TypeError", "argument 'include_vectors'"),
        ((READ,), {"max_rows": "10"}, "TypeError", "argument 'max_rows'"),
        ((READ,), {"cursor": 5}, "TypeError", "argument 'cursor'"),
        ((READ,), {"max_rows": -1}, "OverflowError", None),
        ((READ,), {"max_skip": 2 ** 64}, "OverflowError", None),
        ((READ,), {"max_path_hops": 256}, "OverflowError", None),
        ((READ,), {"mode": "READ_ONLY"}, "VelstrandError",
         "GQL mode must be 'auto' or 'read_only', got 'READ_ONLY'"),
        ((READ,), {"mode": " auto"}, "VelstrandError",
         "GQL mode must be 'auto' or 'read_only', got ' auto'"),
        ((READ,), {"unknown": 1}, "TypeError", None),
    ]
    for args, kwargs, kind, text in cases:
        got_kind, got_text = outcome(db, method, *args, **kwargs)
        assert got_kind == kind, (args, kwargs, got_text)
        if text:
            assert text in got_text, (args, kwargs, got_text)
    # None for a limit or the cursor is the default; 0 and huge limits pass on.
    class Index:
        def __index__(self):
            return 7
    for kwargs in ({"max_rows": None, "cursor": None}, {"max_rows": 0}, {"max_path_hops": 255},
                   {"max_frontier": 2 ** 64 - 1}, {"max_groups": Index()}, {"mode": "read_only"},
                   {"params": None}, {"include_plan": True, "profile": True, "compact_rows": True}):
        assert reached_driver(db, method, READ, **kwargs), kwargs


@pytest.mark.parametrize("method", METHODS)
def test_errors_come_in_order_and_before_a_closed_database(tmp_path, method):
    handle = velstrand.Velstrand.open(str(tmp_path / "db"))
    handle.close()
    bad_params = {"a": {1}}
    # Argument errors first, then the mode, then the statement, then params.
    assert outcome(handle, method, READ, [1], mode="x")[0] == "TypeError"
    assert "GQL mode must be" in outcome(handle, method, "MATCH (", mode="x")[1]
    assert outcome(handle, method, "MATCH (n RETURN n", bad_params) == (
        "VelstrandError", "GQL parse error at line 1, column 10: expected ')' to close node pattern")
    assert outcome(handle, method, READ, {"a": 2 ** 64 * 10 ** 400}) == (
        "OverflowError", "GQL parameter '$a': integer out of range: a parameter passes integers from -2**63 to "
        "2**64-1 as they are and larger ones as the nearest 64-bit float, up to about 1.8e308")
    assert outcome(handle, method, READ, max_ast_depth=0) == (
        "VelstrandError", "GQL parse error at line 1, column 1: max_ast_depth must be at least 1")
    assert outcome(handle, method, READ, {"a": 1}) == ("VelstrandError", "Database is closed")


@pytest.mark.parametrize("method", METHODS)
def test_only_referenced_parameters_are_converted(db, method):
    class Exploding:
        def __index__(self):
            raise AssertionError("read")
    # Unreferenced keys are never looked at, whatever they hold.
    assert reached_driver(db, method, READ, {"b": {1, 2}, 3: Exploding(), "a": 1})
    assert reached_driver(db, method, "MATCH (n) RETURN n", {"a": {1}})
    # A referenced parameter missing from params is the semantic pass's concern.
    assert outcome(db, method, READ, {}) == (
        "VelstrandError",
        "GQL parameter error for $a at line 1, column 23 (expected a value in params): missing parameter '$a'")
    assert outcome(db, method, READ, {"a": {1}}) == (
        "TypeError", "GQL parameter '$a': Unsupported GQL param value type: set")
    # Parameters in every place the scan covers are converted.
    places = [
        "MATCH (n) RETURN n UNION MATCH (m) WHERE m.x = $a RETURN m",
        "MATCH (n) CALL { MATCH (m) RETURN m UNION MATCH (k) RETURN $a } RETURN n",
        "MATCH (n) WHERE EXISTS { MATCH (m) WHERE m.x = $a RETURN m } RETURN n",
        "MATCH (n) RETURN n ORDER BY $a",
        "MATCH (n) RETURN n SKIP $a",
        "MATCH (n) RETURN n LIMIT $a",
        "MERGE (n {k: 1}) ON MATCH SET n.x = $a",
        "ALTER CURRENT GRAPH TYPE ADD {} OPTIONS $a",
    ]
    for q in places:
        assert outcome(db, method, q, {"a": {1}}) == (
            "TypeError", "GQL parameter '$a': Unsupported GQL param value type: set"), q
    # An index statement references nothing.
    assert reached_driver(db, method, "SHOW PROPERTY INDEXES", {"a": {1}})


@pytest.mark.parametrize("method", METHODS)
def test_parameter_values_and_their_errors(db, method):
    q = "MATCH (n) WHERE n.x = $a AND n.y = $b RETURN n"
    class Floaty:
        def __float__(self):
            return 2.5
    class Raising:
        def __index__(self):
            raise ValueError("boom")
    class StrKey(str):
        pass
    accepted = [None, True, 0, -5, 2 ** 63, 2 ** 64 - 1, 2 ** 64, 1.5, Floaty(), b"x", bytearray(b"")[:0] or b"",
                "é", [1, [2]], (1, "a"), {"k": 1, StrKey("j"): [None]}, [], {}]
    for value in accepted:
        assert reached_driver(db, method, q, {"a": value}), value
    cases = [
        (math.nan, "ValueError", "GQL numeric params must be finite"),
        (-math.inf, "ValueError", "GQL numeric params must be finite"),
        ({1: 2}, "TypeError", "GQL parameter '$a' map keys must be strings"),
        ([{"k": [{2: 1}]}], "TypeError", "GQL parameter '$a' map keys must be strings"),
        (bytearray(b"x"), "TypeError", "GQL parameter '$a': Unsupported GQL param value type: bytearray"),
        (object(), "TypeError", "GQL parameter '$a': Unsupported GQL param value type: object"),
        (Raising(), "ValueError", "boom"),
        ("\ud800", "UnicodeEncodeError", None),
    ]
    for value, kind, text in cases:
        got = outcome(db, method, q, {"a": value})
        assert got[0] == kind, (value, got)
        if text:
            assert got[1] == text, (value, got)
    # The first failing parameter in sorted name order is reported.
    assert outcome(db, method, q, {"a": {1}, "b": {2: 1}}) == (
        "TypeError", "GQL parameter '$a': Unsupported GQL param value type: set")
    assert outcome(db, method, q, {"b": {1}, "a": {2: 1}}) == (
        "TypeError", "GQL parameter '$a' map keys must be strings")


@pytest.mark.parametrize("method", METHODS)
def test_parameter_budgets(db, method):
    q = "MATCH (n) WHERE n.x = $a AND n.y = $b RETURN n"
    ok = lambda params, **kw: reached_driver(db, method, q, params, **kw)  # noqa: E731
    err = lambda params, **kw: outcome(db, method, q, params, **kw)  # noqa: E731
    # Bytes: each value, then the running total of strings, bytes and map keys.
    assert ok({"a": "abcd"}, max_param_bytes=4)
    assert err({"a": "abcde"}, max_param_bytes=4) == (
        "ValueError", "GQL parameter '$a' string is 5 bytes, exceeding max_param_bytes of 4")
    assert err({"a": b"abcde"}, max_param_bytes=4)[1] == (
        "GQL parameter '$a' bytes is 5 bytes, exceeding max_param_bytes of 4")
    assert err({"a": {"abcde": 1}}, max_param_bytes=4)[1] == (
        "GQL parameter '$a' map key is 5 bytes, exceeding max_param_bytes of 4")
    assert ok({"a": "ab", "b": {"c": "d"}}, max_param_bytes=4)
    assert err({"a": "ab", "b": ["cde"]}, max_param_bytes=4) == (
        "ValueError", "Referenced GQL parameters contain more than max_param_bytes=4 total "
                      "string/bytes/map-key bytes")
    assert ok({"a": "é" * 2}, max_param_bytes=4)  # UTF-8 bytes, not characters
    # Items: each container, then the total over every container.
    assert ok({"a": [1, 2]}, max_literal_items=2)
    assert err({"a": [1, 2, 3]}, max_literal_items=2) == (
        "ValueError", "GQL parameter '$a' list contains 3 items, exceeding max_literal_items of 2")
    assert err({"a": (1, 2, 3)}, max_literal_items=2)[1].startswith("GQL parameter '$a' list contains 3")
    assert err({"a": {"x": 1, "y": 2, "z": 3}}, max_literal_items=2)[1].startswith(
        "GQL parameter '$a' map contains 3")
    assert err({"a": [[1], [2]]}, max_literal_items=3) == (
        "ValueError", "Referenced GQL parameters contain more than max_literal_items=3 total list/map items")
    # An oversized container is refused before its items are read.
    class Exploding:
        def __index__(self):
            raise AssertionError("read")
    assert err({"a": [Exploding()] * 3}, max_literal_items=2)[0] == "ValueError"
    # Depth: containers only; scalars are never tested.
    q = "MATCH (n) RETURN $a"
    assert reached_driver(db, method, q, {"a": [1, 2]}, max_ast_depth=1)
    assert outcome(db, method, q, {"a": [[1]]}, max_ast_depth=1) == (
        "ValueError", "GQL parameter '$a' nested list/map depth exceeds max_ast_depth of 1")
    assert outcome(db, method, q, {"a": {"k": {}}}, max_ast_depth=1)[0] == "ValueError"


@pytest.mark.parametrize("method", METHODS)
def test_conversion_holds_its_containers_while_reading(db, method):
    holder = {}
    class Mutating:
        def __index__(self):
            holder["list"].clear()
            holder["dict"].clear()
            return 1
    inner_list = [Mutating(), "x" * 10, [1, 2, 3]]
    inner_dict = {"a": Mutating(), "b": ["y" * 10], "c": {"d": 1}}
    holder["list"], holder["dict"] = inner_list, inner_dict
    assert reached_driver(db, method, "MATCH (n) WHERE n.x = $a RETURN n",
                          {"a": [inner_list, inner_dict]})


@pytest.mark.parametrize("method", METHODS)
def test_read_only_mode_and_cursors(db, method):
    cases = [
        ("CREATE (n)", {"mode": "read_only"},
         "GQL semantic error ReadOnlyViolation at line 1, column 1: "
         "GQL mutation statements are not allowed when mode is ReadOnly"),
        ("CREATE (n)", {"mode": "read_only", "cursor": "c"},
         "invalid cursor: GQL mutation statements do not accept cursors"),
        ("ALTER CURRENT GRAPH TYPE ADD {}", {"mode": "read_only"},
         "invalid operation: GQL schema publication is not allowed in ReadOnly mode"),
        ("DROP CURRENT GRAPH TYPE", {"mode": "read_only"},
         "invalid operation: GQL schema publication is not allowed in ReadOnly mode"),
        ("SHOW NODE SCHEMAS", {"cursor": "c"}, "invalid cursor: GQL schema statements do not accept cursors"),
        ("CREATE PROPERTY INDEX FOR (n:A) ON (n.x) KIND RANGE", {"mode": "read_only"},
         "invalid operation: GQL index management is not allowed in ReadOnly mode"),
        ("SHOW PROPERTY INDEXES", {"cursor": "c"}, "invalid cursor: GQL index statements do not accept cursors"),
    ]
    for q, kwargs, text in cases:
        assert outcome(db, method, q, **kwargs) == ("VelstrandError", text), (q, kwargs)
    for q in ("SHOW PROPERTY INDEXES", "SHOW CURRENT GRAPH TYPE", "CHECK CURRENT GRAPH TYPE SET {}",
              "MATCH (n) RETURN n"):
        assert reached_driver(db, method, q, mode="read_only"), q
    # A read query with a cursor is not refused for it.
    assert reached_driver(db, method, "MATCH (n) RETURN n", cursor="c")


CHILD = textwrap.dedent("""
    import sys, velstrand
    db = velstrand.Velstrand.open(sys.argv[1])
    n = 100000
    def nested_list(depth):
        v = 1
        for _ in range(depth):
            v = [v]
        return v
    def nested_dict(depth):
        v = 1
        for _ in range(depth):
            v = {"k": v}
        return v
    texts = ["MATCH (n) RETURN " + "(" * n + "1" + ")" * n,
             "MATCH (n) RETURN " + "[" * n + "1" + "]" * n,
             "MATCH (n) RETURN " + "{a: " * n + "1" + "}" * n,
             "MATCH (n) " + "CALL { MATCH (m) " * n + " RETURN m }" * n + " RETURN n",
             "MATCH (n) WHERE " + "EXISTS { MATCH (m) WHERE " * n + "true" + " RETURN m }" * n + " RETURN n"]
    for depth_limit in (1, 256, 10 ** 12):
        for method in (db.execute_gql, db.explain_gql):
            for text in texts:
                try:
                    method(text, max_ast_depth=depth_limit, max_query_bytes=10 ** 8)
                except velstrand.VelstrandError as e:
                    assert "AST depth exceeds max_ast_depth of %d" % min(depth_limit, 1024) in str(e), e
            for value in (nested_list(n), nested_dict(n)):
                try:
                    method("MATCH (n) RETURN $a", {"a": value}, max_ast_depth=depth_limit)
                except ValueError as e:
                    assert "nested list/map depth exceeds max_ast_depth of %d" % min(depth_limit, 1024) in str(e)
    db.close()
    print("done")
""")


def test_deep_nesting_is_refused_never_a_crash(tmp_path):
    out = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "db")],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "done"
