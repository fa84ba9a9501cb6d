"""A read sent again with the same text, options and parameters is not
lowered again, and its explain is not planned again while the database
publishes no change: the answers stay those of a first call, parameters
take their values per call, and whatever reads the database (index choice,
estimates, labels) follows every change."""
import threading
import time

import pytest
import velstrand
from velstrand import VelstrandError

from conftest import open_in_state

GRAPH = ["CREATE (:Person {elementKey: 'p0', name: 'n0', age: 30})-[:KNOWS]->"
         "(:Person {elementKey: 'p1', name: 'n1', age: 41})-[:KNOWS]->(:Person {elementKey: 'p2', name: 'n0', age: 52})",
         "MATCH (a:Person {elementKey: 'p2'}) CREATE (a)-[:KNOWS]->(:Person {elementKey: 'p3', name: 'n1', age: 63})"]

# One text per route: a graph-row read with ORDER BY and a parameter in
# WHERE, one with LIMIT 0 (planned without a read), a pipeline (WITH and an
# aggregate), and a UNION.
READS = [
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age >= $min RETURN elementKey(b) AS k ORDER BY k",
     {"min": 40}),
    ("MATCH (a:Person) WHERE a.name = $n RETURN a.age AS age LIMIT 0", {"n": "n0"}),
    ("MATCH (a:Person) WITH a.name AS n, count(*) AS c RETURN n, c ORDER BY n", {}),
    ("MATCH (a:Person {elementKey: $k}) RETURN a.age AS x UNION MATCH (a:Person {elementKey: 'p3'}) RETURN a.age AS x",
     {"k": "p0"}),
]


def without_timing(result):
    return dict(result, stats=dict(result["stats"], elapsed_us=None))


def test_a_repeated_read_answers_and_explains_as_the_first_call(tmp_path, storage_state):
    db = open_in_state(tmp_path / "db", storage_state, GRAPH)
    for text, params in READS:
        first = db.execute_gql(text, params, allow_full_scan=True)
        first_plan = db.explain_gql(text, params, allow_full_scan=True)
        for _ in range(2):
            assert without_timing(db.execute_gql(text, params, allow_full_scan=True)) == without_timing(first), text
            assert db.explain_gql(text, params, allow_full_scan=True) == first_plan, text
        # The same text under other options or parameters is its own read.
        assert db.execute_gql(text, params, allow_full_scan=True, compact_rows=True)["rows"] == [
            list(r.values()) for r in first["rows"]]
        with_plan = [db.execute_gql(text, params, allow_full_scan=True, include_plan=True) for _ in range(2)]
        assert [r["rows"] for r in with_plan] == [first["rows"]] * 2
        assert with_plan[0]["plan"] == with_plan[1]["plan"]
    db.close()


def test_parameters_take_their_values_per_call(tmp_path):
    db = open_in_state(tmp_path / "db", "memtable", GRAPH)
    text = READS[0][0]
    want = {0: ["p1", "p2", "p3"], 40: ["p2", "p3"], 50: ["p3"], 60: []}
    for _ in range(2):
        for low, keys in want.items():
            assert [r["k"] for r in db.execute_gql(text, {"min": low})["rows"]] == keys
    # Values of different kinds are different keys: an int, a float and a
    # string of "the same" value each answer as their own kind does.
    anchored = "MATCH (a:Person) WHERE elementKey(a) = $k RETURN a.age AS age"
    for value, rows in (("p1", [{"age": 41}]), (1, []), ("p1", [{"age": 41}])):
        assert db.execute_gql(anchored, {"k": value}, allow_full_scan=True)["rows"] == rows
    by_age = "MATCH (a:Person) WHERE a.age = $x RETURN elementKey(a) AS k"
    for value, rows in ((41, [{"k": "p1"}]), (41.0, [{"k": "p1"}]), ("41", []), (41.5, [])):
        assert db.execute_gql(by_age, {"x": value}, allow_full_scan=True)["rows"] == rows
    # SKIP and LIMIT from parameters, and a cursor page after a kept read.
    paged = "MATCH (a:Person) RETURN elementKey(a) AS k ORDER BY k SKIP $s LIMIT $l"
    for s, l, keys in ((0, 2, ["p0", "p1"]), (1, 2, ["p1", "p2"]), (0, 2, ["p0", "p1"]), (3, 5, ["p3"])):
        assert [r["k"] for r in db.execute_gql(paged, {"s": s, "l": l}, allow_full_scan=True)["rows"]] == keys
    first = db.execute_gql(paged, {"s": 0, "l": 4}, allow_full_scan=True, max_rows=2)
    rest = db.execute_gql(paged, {"s": 0, "l": 4}, allow_full_scan=True, max_rows=2, cursor=first["next_cursor"])
    assert [r["k"] for r in first["rows"] + rest["rows"]] == ["p0", "p1", "p2", "p3"]
    # A missing parameter is refused on every call, kept read or not.
    for _ in range(2):
        with pytest.raises(VelstrandError, match="min"):
            db.execute_gql(text, {})
    db.close()


def wait_ready(db):
    for _ in range(500):
        if all(r["state"] == "ready" for r in db.execute_gql("SHOW PROPERTY INDEXES")["rows"]):
            return
        time.sleep(0.01)
    raise AssertionError("index not ready")


def test_index_label_and_data_changes_between_two_calls_are_seen(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    for i in range(50):
        db.upsert_node("Person", f"p{i}", props={"name": f"n{i % 5}", "age": i})
    db.flush()
    text = "MATCH (n:Person) WHERE n.name = $name RETURN n.age AS a ORDER BY a"

    def source(**options):
        (line,) = [x for x in db.explain_gql(text, {"name": "n1"}, **options)["read"]["projection"]
                   if x.startswith("graph row plan: NodeCandidateSource: ")]
        return line.split("source=")[1].split(";")[0], line.split("estimated_candidates=")[1].split(";")[0]

    def ages(**options):
        return [r["a"] for r in db.execute_gql(text, {"name": "n1"}, **options)["rows"]]

    want = list(range(1, 50, 5))
    for _ in range(2):
        assert source() == ("FallbackNodeLabelScan", "Some(50)")
        assert ages() == want
    db.execute_gql("CREATE PROPERTY INDEX FOR (n:Person) ON (n.name) KIND EQUALITY")
    wait_ready(db)
    for _ in range(2):
        assert source()[0] == "PropertyEqualityIndex"
        assert ages() == want
    # A write publishes a new view: the estimate and the rows follow it.
    db.upsert_node("Person", "p50", props={"name": "n1", "age": 50})
    assert ages() == want + [50]
    db.execute_gql("DROP PROPERTY INDEX FOR (n:Person) ON (n.name) KIND EQUALITY")
    for _ in range(2):
        assert source() == ("FallbackNodeLabelScan", "Some(51)")
        assert ages() == want + [50]
    # A label first seen after the read was kept.
    labelled = "MATCH (n:Robot) RETURN elementKey(n) AS k"
    assert db.execute_gql(labelled, allow_full_scan=True)["rows"] == []
    db.upsert_node("Robot", "r0")
    assert db.execute_gql(labelled, allow_full_scan=True)["rows"] == [{"k": "r0"}]
    db.close()


def test_threads_share_kept_reads(tmp_path):
    db = open_in_state(tmp_path / "db", "segment", GRAPH)
    text = "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE elementKey(a) = $k RETURN elementKey(b) AS k"
    want = {"p0": ["p1"], "p1": ["p2"], "p2": ["p3"], "p3": []}
    failures = []

    def run(seed):
        try:
            for i in range(200):
                k = f"p{(seed + i) % 4}"
                rows = db.execute_gql(text, {"k": k})["rows"]
                if [r["k"] for r in rows] != want[k]:
                    failures.append((k, rows))
                if i % 10 == 0:
                    db.explain_gql(text, {"k": k})
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=run, args=(s,)) for s in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    db.close()


ANCHORED = {
    "map": "MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.age > $min "
           "RETURN elementKey(c) AS c, c.age AS age ORDER BY age DESC, c",
    "where": "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE elementKey(a) = $k AND c.age > $min "
             "RETURN elementKey(c) AS c, c.age AS age ORDER BY age DESC, c",
    # A UNION's branches each anchor on the key, in both forms.
    "union": "MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person) WHERE b.age > $min RETURN elementKey(b) AS c "
             "UNION MATCH (a:Person)<-[:KNOWS]-(b:Person) WHERE elementKey(a) = $k RETURN elementKey(b) AS c",
    # The key the only parameter: later calls rebind the kept normalized form.
    "key only": "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE elementKey(a) = $k AND b.age > 40 "
                "RETURN elementKey(b) AS b",
}


def outcome(call, *args, **kwargs):
    try:
        got = call(*args, **kwargs)
    except VelstrandError as e:
        return ("error", str(e))
    return without_timing(got) if "stats" in got else got


def without_read_time(result):
    """A pipeline's cursor holds the time of its read: two calls' cursors
    compare by the pages they lead to."""
    if isinstance(result, dict) and "next_cursor" in result:
        return dict(result, next_cursor=result["next_cursor"] is not None)
    return result


def test_new_anchor_keys_answer_explain_and_page_as_a_first_lowering(tmp_path, storage_state):
    kept = open_in_state(tmp_path / "kept", storage_state, GRAPH)
    fresh = open_in_state(tmp_path / "fresh", storage_state, GRAPH)
    calls = 0
    for form, text in ANCHORED.items():
        # The empty key is refused in the map form and finds nothing in the
        # where form, after a kept read or not.
        for k in ("p0", "p1", "p9", "p0", "", "p2", 3):
            params = {"k": k, "min": 0}
            # A text of its own each time: the fresh database lowers anew.
            calls += 1
            new_text = text + " " * calls
            for call in ("execute_gql", "explain_gql"):
                for options in ({}, {"include_plan": True}, {"max_rows": 1}):
                    got = outcome(getattr(kept, call), text, params, allow_full_scan=True, **options)
                    want = outcome(getattr(fresh, call), new_text, params, allow_full_scan=True, **options)
                    if form == "union":
                        got, want = without_read_time(got), without_read_time(want)
                    assert got == want, (form, k, call, options)
            first = kept.execute_gql(text, params, allow_full_scan=True, max_rows=1) if k else {"next_cursor": None}
            if first["next_cursor"]:
                # The cursor of a bound read pages on as a fresh one's does.
                rest = kept.execute_gql(text, params, allow_full_scan=True, max_rows=1, cursor=first["next_cursor"])
                other = fresh.execute_gql(new_text, params, allow_full_scan=True, max_rows=1,
                                          cursor=first["next_cursor"])
                assert without_read_time(without_timing(rest)) == without_read_time(without_timing(other)), (form, k)
    kept.close()
    fresh.close()


def test_explains_of_kept_plans_hand_out_each_plan_s_own_texts(tmp_path):
    db = open_in_state(tmp_path / "db", "memtable", GRAPH)
    texts = [ANCHORED["map"], ANCHORED["where"]]
    params = {"k": "p0", "min": 0}
    # A text is kept from its second call on, so that a text sent once
    # costs no copy: the first call of each makes the kept plans.
    for t in texts:
        db.explain_gql(t, params)
    first = [db.explain_gql(t, params) for t in texts]
    # Taking turns, each text's explain gives the objects of its own plan,
    # equal to a first explain's.
    for _ in range(3):
        for t, before in zip(texts, first):
            again = db.explain_gql(t, params)
            assert again == before
            assert all(x is y for x, y in zip(again["read"]["projection"], before["read"]["projection"]))
    # A new key is a plan of its own: its texts are its own.
    other = db.explain_gql(texts[0], dict(params, k="p1"))
    assert other["read"]["pushed_down"][0] == 'a: elementKey(a) = "p1"'
    assert db.explain_gql(texts[0], params) == first[0]
    db.close()


def test_texts_of_one_request_shape_explain_as_each_text_alone(tmp_path, storage_state):
    # Texts that differ in LIMIT and SKIP only, and in the anchor's key, are
    # one request shape: the database that explains them one after the
    # other explains each as a database that sees only that text, also
    # after a write publishes a new view.
    extra = "MATCH (a:Person {elementKey: 'p1'}) CREATE (a)-[:KNOWS]->(:Person {elementKey: 'p4', name: 'n2', age: 70})"
    steps = [("LIMIT 10", "p0", False), ("LIMIT 11", "p0", False), ("SKIP 1 LIMIT 2", "p1", False),
             ("LIMIT 12", "p9", False), ("LIMIT 10", "p0", True), ("LIMIT 13", "p0", False), ("LIMIT 14", "p1", False)]
    for form, text in ANCHORED.items():
        shared = open_in_state(tmp_path / f"shared-{form}", storage_state, GRAPH)
        written = False
        for i, (window, k, write) in enumerate(steps):
            if write:
                shared.execute_gql(extra)
                written = True
            params = {"k": k, "min": 0}
            got = outcome(shared.explain_gql, f"{text} {window}", params, allow_full_scan=True)
            alone = open_in_state(tmp_path / f"alone-{form}-{i}", storage_state, GRAPH)
            if written:
                alone.execute_gql(extra)
            want = outcome(alone.explain_gql, f"{text} {window}", params, allow_full_scan=True)
            alone.close()
            assert got == want, (form, window, k)
        shared.close()


# (text, the values of its first calls, the values of later calls): each
# later value changes a choice of lowering (a pushed-down comparison, a
# SKIP, a key that is no text, a null).
RELOWERED = [
    ("MATCH (a:Person) WHERE a.age > $x RETURN count(*) AS c", {"x": 35}, [{"x": 50}, {"x": 35}, {"x": None}]),
    ("MATCH (a:Person) RETURN elementKey(a) AS k ORDER BY k SKIP $s", {"s": 1}, [{"s": 3}, {"s": 0}]),
    ("MATCH (a:Person {elementKey: $k}) RETURN a.age AS x", {"k": "p0"}, [{"k": 3}, {"k": None}, {"k": "p1"}]),
    ("MATCH (a:Person) WHERE a.name = $n RETURN a.age AS age", {"n": "n0"}, [{"n": None}, {"n": "n1"}]),
]


def test_values_that_lower_again_explain_and_answer_as_a_text_never_seen(tmp_path, storage_state):
    kept = open_in_state(tmp_path / "kept", storage_state, GRAPH)
    fresh = open_in_state(tmp_path / "fresh", storage_state, GRAPH)
    calls = 0
    for text, first, later in RELOWERED:
        # A text is kept from its second call on: two calls keep its read
        # and its plan for the first values.
        for params in (first, first, *later):
            calls += 1
            new_text = text + " " * calls
            for call in ("explain_gql", "execute_gql"):
                got = outcome(getattr(kept, call), text, params, allow_full_scan=True)
                want = outcome(getattr(fresh, call), new_text, params, allow_full_scan=True)
                assert got == want, (text, params, call)
    kept.close()
    fresh.close()
