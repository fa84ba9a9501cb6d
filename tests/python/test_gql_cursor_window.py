"""A GQL cursor resumes only the call it was cut for: a call whose window
(SKIP, LIMIT, as parameters or literals) or whose other parameters differ
refuses it, on the graph-row and the pipeline routes, while the same call
resumed page by page gives its whole answer, as a Python evaluation over
the same nodes gives it, in every storage state."""
import pytest

import velstrand
from conftest import open_in_state

SCAN = {"allow_full_scan": True}

# p0..p23 with v = i, in two statements, and a node of the first deleted
# by the last, so that the later layouts hide a segment version.
KEYS = [f"p{i}" for i in range(24)]


def write(keys):
    def run(db):
        for k in keys:
            db.execute_gql("CREATE (:P {elementKey: $k, v: $v})", {"k": k, "v": int(k[1:]) if k in KEYS else -1})
    return run


def statements():
    return [write(KEYS[:12] + ["gone"]), write(KEYS[12:]), "MATCH (n:P {elementKey: 'gone'}) DETACH DELETE n"]


@pytest.fixture
def db(tmp_path, storage_state):
    handle = open_in_state(tmp_path / "db", storage_state, statements())
    yield handle
    handle.close()


def model(skip=0, limit=None, at_least=None):
    rows = sorted(k for k in KEYS if at_least is None or int(k[1:]) >= at_least)
    rows = rows[skip:]
    return rows if limit is None else rows[:limit]


ROW = "MATCH (n:P) RETURN elementKey(n) AS k ORDER BY k SKIP $s LIMIT $l"
PIPE = "MATCH (n:P) WITH n RETURN elementKey(n) AS k ORDER BY k SKIP $s LIMIT $l"
UNION = ("MATCH (n:P) WHERE n.v < 12 RETURN elementKey(n) AS k UNION MATCH (n:P) WHERE n.v >= 12 "
         "RETURN elementKey(n) AS k ORDER BY k SKIP $s LIMIT $l")
WHERE = "MATCH (n:P) WHERE n.v >= $x RETURN elementKey(n) AS k ORDER BY k SKIP $s LIMIT $l"
LITERAL = "MATCH (n:P) RETURN elementKey(n) AS k ORDER BY k{}"


def keys(result):
    return [row["k"] for row in result["rows"]]


def test_the_cursor_of_one_skip_is_refused_by_a_call_with_skip_0(db):
    first = db.execute_gql(ROW, {"s": 3, "l": 2}, max_rows=1, **SCAN)
    assert keys(first) == model(3, 2)[:1]
    for other in ({"s": 0, "l": 2}, {"s": 1, "l": 2}):
        with pytest.raises(velstrand.VelstrandError, match=f"cursor page skip {other['s']} does not match original "
                                                           "skip 3"):
            db.execute_gql(ROW, other, max_rows=1, cursor=first["next_cursor"], **SCAN)
    again = db.execute_gql(ROW, {"s": 3, "l": 2}, max_rows=1, cursor=first["next_cursor"], **SCAN)
    assert keys(again) == model(3, 2)[1:] and again["next_cursor"] is None


# (query, params the cursor is cut with, the call that must refuse it).
REFUSED = [
    (query, {"s": 3, "l": 5}, (query, params))
    for query in (ROW, PIPE, UNION)
    for params in ({"s": 0, "l": 5}, {"s": 1, "l": 5}, {"s": 4, "l": 5}, {"s": 3, "l": 2}, {"s": 3, "l": 6},
                   {"s": 3, "l": 0})
] + [
    (WHERE, {"x": 4, "s": 0, "l": 5}, (WHERE, {"x": 5, "s": 0, "l": 5})),
    (WHERE, {"x": 4, "s": 2, "l": 5}, (WHERE, {"x": 4, "s": 0, "l": 5})),
    (LITERAL.format(" SKIP 3"), None, (LITERAL.format(" SKIP 0"), None)),
    (LITERAL.format(" SKIP 3"), None, (LITERAL.format(""), None)),
    (LITERAL.format(" SKIP 3"), None, (LITERAL.format(" SKIP $s"), {"s": 0})),
    (LITERAL.format(" SKIP 3 LIMIT 5"), None, (LITERAL.format(" SKIP 3"), None)),
    (LITERAL.format(" SKIP 3 LIMIT 5"), None, (LITERAL.format(" SKIP 3 LIMIT 4"), None)),
    (LITERAL.format(" LIMIT 5"), None, (LITERAL.format(" LIMIT 0"), None)),
    (LITERAL.format(" LIMIT 5"), None, (LITERAL.format(" SKIP 1 LIMIT 5"), None)),
]


def test_a_cursor_is_refused_by_a_call_with_another_window_or_parameter(db):
    for query, params, (other, other_params) in REFUSED:
        cursor = db.execute_gql(query, params, max_rows=2, **SCAN)["next_cursor"]
        assert cursor is not None, (query, params)
        with pytest.raises(velstrand.VelstrandError, match="invalid cursor"):
            db.execute_gql(other, other_params, max_rows=2, cursor=cursor, **SCAN)
            pytest.fail(f"{other} {other_params} took the cursor of {query} {params}")


def union_model(skip, limit):
    """The UNION's tail windows its last branch alone; the first branch's
    rows come in no stated order."""
    last = sorted(k for k in KEYS if int(k[1:]) >= 12)[skip:skip + limit]
    return sorted([k for k in KEYS if int(k[1:]) < 12] + last)


# (query, params, the model's answer, whether its order is the answer's).
WALKS = [
    (query, {"s": s, "l": l}, model(s, l), True)
    for query in (ROW, PIPE)
    for s, l in ((0, 5), (3, 5), (3, 30), (20, 10))
] + [
    (UNION, {"s": s, "l": l}, union_model(s, l), False) for s, l in ((0, 5), (3, 5), (10, 10))
] + [
    (WHERE, {"x": 7, "s": 2, "l": 9}, model(2, 9, at_least=7), True),
    (WHERE, {"x": 7, "s": 0, "l": 30}, model(0, 30, at_least=7), True),
    (LITERAL.format(" SKIP 0"), None, model(0), True),
    (LITERAL.format(""), None, model(0), True),
    (LITERAL.format(" SKIP 3 LIMIT 7"), None, model(3, 7), True),
]


def test_a_resumed_walk_gives_the_whole_answer_page_by_page(db):
    for query, params, answer, ordered in WALKS:
        whole = keys(db.execute_gql(query, params, **SCAN))
        assert (whole if ordered else sorted(whole)) == answer, (query, params)
        for max_rows in (1, 2, 3):
            seen, cursor = [], None
            for _ in range(len(KEYS) + 1):
                page = db.execute_gql(query, params, max_rows=max_rows, cursor=cursor, **SCAN)
                seen += keys(page)
                cursor = page["next_cursor"]
                if cursor is None:
                    break
            assert seen == whole, (query, params, max_rows)


# Calls that write the same window otherwise: a cursor of one resumes the
# other, since their answers are the same rows.
SAME_WINDOW = [
    ((LITERAL.format(" SKIP 0"), None), (LITERAL.format(""), None), model(0)),
    ((LITERAL.format(""), None), (LITERAL.format(" SKIP 0"), None), model(0)),
    ((LITERAL.format(" SKIP 3 LIMIT 7"), None), (ROW, {"s": 3, "l": 7}), model(3, 7)),
    ((ROW, {"s": 3, "l": 7}), (LITERAL.format(" SKIP 3 LIMIT 7"), None), model(3, 7)),
]


def test_a_cursor_resumes_a_call_that_writes_the_same_window_otherwise(db):
    for (query, params), (other, other_params), answer in SAME_WINDOW:
        page = db.execute_gql(query, params, max_rows=2, **SCAN)
        seen = keys(page)
        while page["next_cursor"] is not None and len(seen) <= len(KEYS):
            page = db.execute_gql(other, other_params, max_rows=2, cursor=page["next_cursor"], **SCAN)
            seen += keys(page)
        assert seen == answer, (query, params, other, other_params)
