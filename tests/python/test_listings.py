"""Listings and counts of nodes by labels and of edges by label, with paging."""
import pytest

import velstrand
from velstrand import VelstrandError

NODE_METHODS = ["nodes_by_labels", "get_nodes_by_labels", "count_nodes_by_labels",
                "nodes_by_labels_paged", "get_nodes_by_labels_paged"]
EDGE_METHODS = ["edges_by_label", "get_edges_by_label", "count_edges_by_label",
                "edges_by_label_paged", "get_edges_by_label_paged"]


@pytest.fixture
def graph(db):
    g = {
        "a": db.upsert_node("A", "a"),
        "b": db.upsert_node("B", "b"),
        "ab": db.upsert_node(["B", "A"], "ab"),
        "abc": db.upsert_node(["A", "B", "C"], "abc"),
    }
    g["l1"] = db.upsert_edge(g["a"], g["b"], "L")
    g["m"] = db.upsert_edge(g["a"], g["b"], "M")
    g["l2"] = db.upsert_edge(g["b"], g["a"], "L", valid_to=1)  # long invalid, still listed
    return g


def ids_of(items):
    return [item.id for item in items]


def test_node_listings_require_every_label(db, graph):
    a, ab, abc = graph["a"], graph["ab"], graph["abc"]
    listed = db.nodes_by_labels("A")
    assert isinstance(listed, velstrand.IdArray)
    assert listed == [a, ab, abc] and db.nodes_by_labels(["A"]) == listed
    assert db.nodes_by_labels(["A", "B"]) == [ab, abc]
    assert db.nodes_by_labels(("C", "B", "A")) == [abc]
    assert db.count_nodes_by_labels("A") == 3 and db.count_nodes_by_labels(["B", "A"]) == 2
    views = db.get_nodes_by_labels(["B", "A"])
    assert ids_of(views) == [ab, abc]
    assert views[1].labels == ["A", "B", "C"]  # every label, in token order
    assert db.get_nodes_by_labels("A")[1].labels == ["A", "B"]  # given as ["B", "A"]
    page = db.get_nodes_by_labels_paged(["A", "B"], limit=1)
    assert isinstance(page, velstrand.NodePageResult)
    assert ids_of(page.items) == [ab] and page.next_cursor == ab
    assert db.get_nodes_by_labels_paged("A", after=ab).items[0].key == "abc"


def test_nodes_that_lose_a_label_or_are_deleted_are_not_listed(db, graph):
    db.remove_node_label(graph["ab"], "A")
    db.delete_node(graph["abc"])
    assert db.nodes_by_labels("A") == [graph["a"]]
    assert db.nodes_by_labels(["A", "B"]) == []
    assert db.count_nodes_by_labels(["A", "B"]) == 0
    assert db.nodes_by_labels("B") == [graph["b"], graph["ab"]]
    db.add_node_label(graph["b"], "A")
    assert db.nodes_by_labels(["A", "B"]) == [graph["b"]]


def test_edge_listings(db, graph):
    l1, l2 = graph["l1"], graph["l2"]
    assert db.edges_by_label("L") == [l1, l2]
    assert ids_of(db.get_edges_by_label("L")) == [l1, l2]
    assert db.get_edges_by_label("L")[1].valid_to == 1
    assert db.count_edges_by_label("L") == 2 and db.count_edges_by_label("M") == 1
    page = db.get_edges_by_label_paged("L", limit=1)
    assert isinstance(page, velstrand.EdgePageResult)
    assert ids_of(page.items) == [l1] and page.next_cursor == l1
    db.delete_edge(l1)
    assert db.edges_by_label("L") == [l2] and db.count_edges_by_label("L") == 1
    assert db.edges_by_label_paged("L").items == [l2]


def test_labels_without_a_token_give_empty_results(db, graph):
    for labels in ("Nobody", ["A", "Nobody"], ["Nobody", "Other"]):
        assert db.nodes_by_labels(labels) == [] and db.get_nodes_by_labels(labels) == []
        assert db.count_nodes_by_labels(labels) == 0
        for paged in (db.nodes_by_labels_paged, db.get_nodes_by_labels_paged):
            page = paged(labels, limit=5)
            assert len(page) == 0 and page.next_cursor is None
    assert db.edges_by_label("NOBODY") == [] and db.get_edges_by_label("NOBODY") == []
    assert db.count_edges_by_label("A") == 0  # a node label is no edge label
    for paged in (db.edges_by_label_paged, db.get_edges_by_label_paged):
        page = paged("NOBODY", limit=5, after=1)
        assert len(page) == 0 and page.next_cursor is None


def test_paging_cursor_rule(db):
    ids = [db.upsert_node("P", f"k{i}") for i in range(3)]
    first = db.nodes_by_labels_paged("P", limit=2)
    assert isinstance(first, velstrand.IdPageResult)
    assert first.items == ids[:2] and first.next_cursor == ids[1]
    second = db.nodes_by_labels_paged("P", limit=2, after=first.next_cursor)
    assert second.items == ids[2:] and second.next_cursor is None
    last = db.nodes_by_labels_paged("P", limit=2, after=ids[2])
    assert last.items == [] and last.next_cursor is None
    for limit in (None, 0):
        whole = db.nodes_by_labels_paged("P", limit=limit)
        assert whole.items == ids and whole.next_cursor is None
    assert db.nodes_by_labels_paged("P", after=ids[0]).items == ids[1:]


def follow(paged, labels, limit):
    """Every page from the start: items in order, each cursor the page's last id."""
    out, after = [], None
    for _ in range(1000):
        page = paged(labels, limit=limit, after=after)
        assert len(page) <= limit
        items = [getattr(i, "id", i) for i in page.items]
        out += items
        if page.next_cursor is None:
            return out
        assert page.next_cursor == items[-1]
        after = page.next_cursor
    raise AssertionError("paging did not end")


def test_joined_pages_equal_the_unpaged_listing(db):
    nodes = [db.upsert_node(["P", "Q"] if i % 3 else ["P"], f"k{i}") for i in range(40)]
    for i in range(0, 40, 7):
        db.delete_node(nodes[i])
    edges = [db.upsert_edge(nodes[1], nodes[2], "E" if i % 2 else "F") for i in range(30)]
    db.delete_edge(edges[5])
    for labels in ("P", ["Q", "P"]):
        whole = list(db.nodes_by_labels(labels))
        assert whole == sorted(whole) and len(set(whole)) == len(whole)
        for limit in (1, 2, 5, 13, 100):
            assert follow(db.nodes_by_labels_paged, labels, limit) == whole
            assert follow(db.get_nodes_by_labels_paged, labels, limit) == whole
    whole = sorted(db.edges_by_label("E"))
    for limit in (1, 4, 15, 16):
        assert follow(db.edges_by_label_paged, "E", limit) == whole
        assert follow(db.get_edges_by_label_paged, "E", limit) == whole


def test_several_labels_end_a_full_last_page_without_cursor(db):
    ids = [db.upsert_node(["P", "Q"], f"k{i}") for i in range(4)]
    page = db.nodes_by_labels_paged(["P", "Q"], limit=4)
    assert page.items == ids and page.next_cursor is None
    page = db.nodes_by_labels_paged(["P", "Q"], limit=3, after=ids[0])
    assert page.items == ids[1:] and page.next_cursor is None


def test_prune_policies_hide_listed_nodes_but_not_edges(db):
    heavy = [db.upsert_node(["P", "Q"], f"h{i}") for i in range(6)]
    light = [db.upsert_node(["P", "Q"], f"l{i}", weight=0.1) for i in range(6)]
    edge = db.upsert_edge(light[0], light[1], "E")
    db.set_prune_policy("light", max_weight=0.5)
    for labels in ("P", ["P", "Q"]):
        assert db.nodes_by_labels(labels) == heavy
        assert ids_of(db.get_nodes_by_labels(labels)) == heavy
        assert db.count_nodes_by_labels(labels) == 6
        for limit in (1, 4, 6):
            assert follow(db.nodes_by_labels_paged, labels, limit) == heavy
        page = db.nodes_by_labels_paged(labels, limit=2, after=heavy[4])
        assert page.items == heavy[5:]
    assert db.edges_by_label("E") == [edge] and db.count_edges_by_label("E") == 1
    assert ids_of(db.get_edges_by_label("E")) == [edge]


LABEL_SET_ERRORS = [
    ([], "node label set must contain at least one label"),
    ([f"L{i}" for i in range(11)], "node label set must contain at most 10 labels"),
    (["A", "B", "A"], "node label set contains duplicate label 'A'"),
    (["A", " B"], "label token name must not contain leading or trailing whitespace"),
    ("", "label token name must not be empty"),
]


@pytest.mark.parametrize("method", NODE_METHODS)
@pytest.mark.parametrize("labels,message", LABEL_SET_ERRORS)
def test_bad_label_sets_fail(db, graph, method, labels, message):
    with pytest.raises(VelstrandError, match=f"^invalid operation: {message}$"):
        getattr(db, method)(labels)


@pytest.mark.parametrize("method", EDGE_METHODS)
@pytest.mark.parametrize("label,message", [
    ("", "label token name must not be empty"),
    ("L\n", "label token name must not contain leading or trailing whitespace"),
    ("L\x01L", "label token name must not contain ASCII control characters or NUL"),
])
def test_bad_edge_labels_fail(db, method, label, message):
    with pytest.raises(VelstrandError, match=f"^invalid operation: {message}$"):
        getattr(db, method)(label)


ARGUMENT_ERRORS = [
    (lambda db: db.nodes_by_labels(42), TypeError,
     "^nodes_by_labels labels must be str or a sequence of str$"),
    (lambda db: db.get_nodes_by_labels(["A", 1]), TypeError,
     "^get_nodes_by_labels labels must be str or a sequence of str$"),
    (lambda db: db.count_nodes_by_labels(None), TypeError,
     "^count_nodes_by_labels labels must be str or a sequence of str$"),
    (lambda db: db.nodes_by_labels_paged({"A"}), TypeError,
     "^nodes_by_labels_paged labels must be str or a sequence of str$"),
    (lambda db: db.get_nodes_by_labels_paged(b"A"), TypeError,
     "^get_nodes_by_labels_paged labels must be str or a sequence of str$"),
    (lambda db: db.nodes_by_labels_paged("A", limit=-1), OverflowError, None),
    (lambda db: db.nodes_by_labels_paged("A", after=2**64), OverflowError, None),
    (lambda db: db.nodes_by_labels_paged("A", limit="2"), TypeError, "^argument 'limit': "),
    (lambda db: db.get_edges_by_label_paged("L", after=1.0), TypeError, "^argument 'after': "),
    (lambda db: db.edges_by_label(["L"]), TypeError, "^argument 'label': "),
    (lambda db: db.count_edges_by_label(5), TypeError, "^argument 'label': "),
    (lambda db: db.edges_by_label_paged(None), TypeError, "^argument 'label': "),
    (lambda db: db.nodes_by_labels_paged("A", 2), TypeError, None),  # limit is keyword-only
    (lambda db: db.edges_by_label_paged("L", limit=1, before=1), TypeError, None),
    (lambda db: db.nodes_by_labels(), TypeError, None),
]


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
@pytest.mark.parametrize("call,exc,message", ARGUMENT_ERRORS)
def test_argument_errors_come_before_the_closed_check(db, closed, call, exc, message):
    if closed:
        db.close()
    with pytest.raises(exc, match=message):
        call(db)


def test_paged_forms_convert_limit_before_labels(db):
    with pytest.raises(OverflowError):
        db.nodes_by_labels_paged(42, limit=-1)


def test_listings_on_a_closed_database(db):
    db.close()
    for method in NODE_METHODS:
        with pytest.raises(VelstrandError, match="^Database is closed$"):
            getattr(db, method)([])  # before any label is looked at
    for method in EDGE_METHODS:
        with pytest.raises(VelstrandError, match="^Database is closed$"):
            getattr(db, method)("")


def test_listings_from_threads_during_writes_short_and_long(db):
    # "Few" is read with the interpreter lock kept, "Many" with it given up;
    # both from several threads at once, in a segment and a memtable, while a
    # writer adds members to each.
    import threading

    db.batch_upsert_nodes([{"labels": ["Many"], "key": f"m{i}"} for i in range(3000)]
                          + [{"labels": ["Few"], "key": f"f{i}"} for i in range(5)])
    db.flush()
    db.batch_upsert_nodes([{"labels": ["Many"], "key": f"n{i}"} for i in range(1000)])
    before = {label: list(db.nodes_by_labels(label)) for label in ("Many", "Few")}
    stop = threading.Event()
    failures = []

    def read(label):
        while not stop.is_set():
            ids = list(db.nodes_by_labels(label))
            count = db.count_nodes_by_labels(label)
            page = db.nodes_by_labels_paged(label, limit=700)
            edges = db.count_edges_by_label("E")
            # Each call sees the writes before it; new members only come later.
            n = min(700, len(ids))
            if (ids != sorted(set(ids)) or ids[:len(before[label])] != before[label]
                    or count < len(ids) or list(page.items)[:n] != ids[:n] or edges != 0):
                failures.append((label, len(ids), count))
                return

    readers = [threading.Thread(target=read, args=(label,)) for label in ("Many", "Few") * 3]
    for t in readers:
        t.start()
    for i in range(20):
        db.batch_upsert_nodes([{"labels": ["Many"], "key": f"w{i}-{j}"} for j in range(50)]
                              + [{"labels": ["Few"], "key": f"w{i}"}])
    stop.set()
    for t in readers:
        t.join()
    assert failures == []
    assert db.count_nodes_by_labels("Many") == len(db.nodes_by_labels("Many")) == 5000
    assert db.count_nodes_by_labels("Few") == len(db.get_nodes_by_labels("Few")) == 25
