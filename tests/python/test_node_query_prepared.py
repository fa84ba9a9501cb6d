"""Repeated node queries: a request the database has seen over the same view
reads the form and plan it kept. Nothing of a result may tell a warm call
from a cold one, and every change to the store (writes, deletes, index
declarations and drops, flushes, compaction, reopen) is seen by the next
warm call."""
import time

import velstrand

EQ_CAT = {"kind": "equality", "fields": [{"source": "property", "key": "cat"}]}
RANGE_SCORE = {"kind": "range", "fields": [{"source": "property", "key": "score"}]}
LABEL = {"labels": ["P"]}

# Each request beside what it answers over a model of the nodes (key ->
# props, in id order); a limit takes the first ids.
REQUESTS = [
    ({"label_filter": LABEL, "filter": {"property": "cat", "eq": 3}}, lambda p: p["cat"] == 3, None),
    ({"label_filter": LABEL, "filter": {"property": "score", "gte": 20, "lt": 60}},
     lambda p: 20 <= p["score"] < 60, None),
    ({"label_filter": LABEL, "filter": {"and": [{"property": "cat", "eq": 3}, {"property": "score", "lt": 50}]}},
     lambda p: p["cat"] == 3 and p["score"] < 50, None),
    ({"label_filter": LABEL, "filter": {"property": "cat", "eq": 3}, "limit": 2}, lambda p: p["cat"] == 3, 2),
    ({"label_filter": LABEL}, lambda p: True, None),
]


def wait_ready(db):
    while any(i.state != "ready" for i in db.list_node_property_indexes()):
        time.sleep(0.01)


def check_warm(db, model):
    """Three calls of each request (the first marks it, the second keeps its
    plan, the third reads it), each answering as the model does."""
    for request, pred, limit in REQUESTS:
        want = [(k, p) for k, p in model.items() if pred(p)]
        if limit is not None:
            want = want[:limit]
        for _ in range(3):
            page = db.query_nodes(request)
            assert [(v.key, v.props) for v in page.items] == want, request
            assert len(db.query_node_ids(request).items) == len(want), request


def test_warm_calls_see_every_change(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path)
    model = {}

    def put(key, cat, score):
        db.upsert_node(["P"], key, props={"cat": cat, "score": score})
        model[key] = {"cat": cat, "score": score}

    def delete(key):
        db.delete_node(db.get_node_by_key("P", key).id)
        del model[key]

    def reopen():
        nonlocal db
        db.close()
        db = velstrand.Velstrand.open(path)

    for i in range(40):
        put(f"k{i}", i % 5, i * 2)
    db.ensure_node_property_index("P", EQ_CAT)
    db.ensure_node_property_index("P", RANGE_SCORE)
    changes = [
        lambda: None,
        lambda: put("k100", 3, 30),
        lambda: db.flush(),
        lambda: put("k8", 1, 30),
        lambda: delete("k13"),
        lambda: db.drop_node_property_index("P", EQ_CAT),
        lambda: db.flush(),
        lambda: db.ensure_node_property_index("P", EQ_CAT),
        lambda: put("k23", 3, 40),
        lambda: db.compact(),
        reopen,
        lambda: delete("k3"),
    ]
    for change in changes:
        change()
        wait_ready(db)
        check_warm(db, model)
    db.close()


def test_a_write_between_two_warm_calls_is_seen(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    for i in range(20):
        db.upsert_node(["P"], f"k{i}", props={"cat": i % 5, "score": i})
    db.ensure_node_property_index("P", EQ_CAT)
    wait_ready(db)
    request = REQUESTS[0][0]
    for _ in range(3):
        assert sorted(v.key for v in db.query_nodes(request).items) == ["k13", "k18", "k3", "k8"]
    db.upsert_node(["P"], "k8", props={"cat": 4, "score": 8})
    db.upsert_node(["P"], "new", props={"cat": 3, "score": 1})
    for _ in range(3):
        assert sorted(v.key for v in db.query_nodes(request).items) == ["k13", "k18", "k3", "new"]
    db.flush()
    assert sorted(v.key for v in db.query_nodes(request).items) == ["k13", "k18", "k3", "new"]
    db.close()
