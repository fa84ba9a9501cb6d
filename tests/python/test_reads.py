"""Point reads: by id, by a list of ids, by label and key, by edge triple."""
import pytest

import velstrand
from velstrand import VelstrandError


@pytest.fixture
def graph(db):
    g = {}
    g["alice"] = db.upsert_node(["Person", "Admin"], "alice", props={"age": 30, "tags": ["a"]},
                                weight=0.1)
    g["bob"] = db.upsert_node("Person", "bob", weight=0.25)
    g["gone"] = db.upsert_node("Person", "gone")
    g["knows"] = db.upsert_edge(g["alice"], g["bob"], "KNOWS", props={"since": 2020}, weight=2.5)
    g["old"] = db.upsert_edge(g["bob"], g["alice"], "KNOWS", valid_from=10)
    db.invalidate_edge(g["old"], 20)
    db.delete_node(g["gone"])
    return g


def test_reads_return_views_with_every_field(db, graph):
    node = db.get_node(graph["alice"])
    assert isinstance(node, velstrand.NodeView)
    assert (node.id, node.labels, node.key) == (graph["alice"], ["Person", "Admin"], "alice")
    assert node.props == {"age": 30, "tags": ["a"]}
    assert node.weight == pytest.approx(0.1) and node.weight != 0.1  # the 32-bit weight, widened
    edge = db.get_edge(graph["knows"])
    assert isinstance(edge, velstrand.EdgeView)
    assert (edge.from_id, edge.to_id, edge.label, edge.props, edge.weight) == (
        graph["alice"], graph["bob"], "KNOWS", {"since": 2020}, 2.5)
    # An invalidated edge is still read, with its validity interval.
    old = db.get_edge(graph["old"])
    assert (old.valid_from, old.valid_to) == (10, 20)
    assert db.get_edges([graph["old"]])[0].valid_to == 20
    assert db.get_edge_by_triple(graph["bob"], graph["alice"], "KNOWS").id == graph["old"]
    assert db.get_node_by_key("Admin", "alice").id == graph["alice"]


def test_absent_records_read_as_none(db, graph):
    for node_id in (graph["gone"], 424242, 0):
        assert db.get_node(node_id) is None
    assert db.get_edge(999) is None
    assert db.get_node_by_key("Person", "gone") is None
    assert db.get_node_by_key("Person", "nobody") is None
    assert db.get_node_by_key("NeverUsed", "alice") is None
    assert db.get_node_by_key("Person", "") is None  # keys are not validated
    assert db.get_node_by_key("Person", "x" * 5000) is None
    assert db.get_edge_by_triple(graph["alice"], graph["bob"], "NeverUsed") is None
    assert db.get_edge_by_triple(graph["bob"], graph["bob"], "KNOWS") is None
    assert db.get_edge_by_triple(1000, 2000, "KNOWS") is None


def test_batch_reads_answer_in_request_order(db, graph):
    a, b = graph["alice"], graph["bob"]
    nodes = db.get_nodes([a, a, 42, graph["gone"], b])
    assert [n and n.id for n in nodes] == [a, a, None, None, b]
    assert nodes[0] is not nodes[1]
    assert [n.id for n in db.get_nodes((b, a))] == [b, a]
    assert [n and n.id for n in db.get_nodes(range(a, b + 1))] == [a, b]
    assert db.get_nodes([]) == [] and db.get_edges([]) == [] and db.get_nodes_by_keys([]) == []
    assert [e and e.id for e in db.get_edges([graph["old"], 77, graph["knows"], graph["old"]])] == [
        graph["old"], None, graph["knows"], graph["old"]]
    found = db.get_nodes_by_keys([
        {"labels": "Person", "key": "bob"},
        {"labels": ["Admin"], "key": "alice", "ignored": 1},
        {"labels": "NeverUsed", "key": "bob"},
        {"labels": "Person", "key": "gone"},
        {"labels": "Person", "key": "bob"},
    ])
    assert [n and n.id for n in found] == [b, a, None, None, b]




@pytest.mark.parametrize("layout", ["memtable", "segment", "mixed", "reopened"])
def test_key_batches_answer_as_single_key_reads(tmp_path, layout):
    """A batch reads each pair as get_node_by_key does, in every layout:
    a deleted node, a lost label, a re-keyed and a replaced node, a key
    under two labels, a repeat and unknown labels and keys, whatever form
    the label comes in."""
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    ids = {k: db.upsert_node(["Person", "Extra"], k, props={"n": i}) for i, k in enumerate("abcde")}
    db.upsert_node(["City", "Person2"], "a", props={"city": True}, weight=0.5)
    if layout in ("mixed", "reopened"):
        db.flush()
    db.delete_node(ids["b"])
    db.remove_node_label(ids["c"], "Person")
    db.upsert_node(["Person"], "d", props={"n": 99})
    db.upsert_node(["Person", "City"], "f")
    if layout == "segment":
        db.flush()
    if layout == "reopened":
        db.close()
        db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    pairs = [(label, key) for label in ("Person", "City", "Person2", "Nope") for key in "abcdefz"]
    pairs.append(("Person", "a"))
    # The label as a str, a list and a tuple in turn.
    forms = (lambda label: label, lambda label: [label], lambda label: (label,))
    batch = db.get_nodes_by_keys([{"labels": forms[i % 3](label), "key": key}
                                  for i, (label, key) in enumerate(pairs)])
    single = [db.get_node_by_key(label, key) for label, key in pairs]
    assert [n and _node_fields(n) for n in batch] == [n and _node_fields(n) for n in single]
    assert [n is not None for n in batch[:7]] == [True, False, False, True, True, True, False]
    assert batch[3].props == {"n": 99} and batch[-1] is not batch[0]
    db.close()


def test_prune_policies_hide_nodes_but_never_edges(db, graph):
    db.set_prune_policy("light", max_weight=0.3)
    a, b = graph["alice"], graph["bob"]
    assert db.get_node(a) is None and db.get_node(b) is None
    assert db.get_nodes([a, b]) == [None, None]
    assert db.get_node_by_key("Person", "bob") is None
    assert db.get_nodes_by_keys([{"labels": "Person", "key": "bob"}]) == [None]
    assert db.get_edge(graph["knows"]).id == graph["knows"]
    assert [e.id for e in db.get_edges([graph["knows"]])] == [graph["knows"]]
    assert db.get_edge_by_triple(a, b, "KNOWS").id == graph["knows"]
    db.remove_prune_policy("light")
    assert db.get_node(b).id == b


BAD_LABELS = [
    ("", "label token name must not be empty"),
    (" Person", "label token name must not contain leading or trailing whitespace"),
    ("Person\u00a0", "label token name must not contain leading or trailing whitespace"),
    ("Per\x00son", "label token name must not contain ASCII control characters or NUL"),
    ("x" * 256, "label token name must be at most 255 UTF-8 bytes, got 256"),
]


@pytest.mark.parametrize("label,message", BAD_LABELS)
def test_invalid_label_names_fail_the_read(db, graph, label, message):
    expected = f"^invalid operation: {message}$"
    with pytest.raises(VelstrandError, match=expected):
        db.get_node_by_key(label, "alice")
    with pytest.raises(VelstrandError, match=expected):
        db.get_edge_by_triple(graph["alice"], graph["bob"], label)
    # One bad item fails the whole batch, although the others are well formed.
    with pytest.raises(VelstrandError, match=expected):
        db.get_nodes_by_keys([{"labels": "Person", "key": "bob"}, {"labels": label, "key": "k"}])


ARGUMENT_ERRORS = [
    (lambda db: db.get_node(-1), OverflowError, None),
    (lambda db: db.get_node(2**64), OverflowError, None),
    (lambda db: db.get_node("1"), TypeError, "^argument 'id': "),
    (lambda db: db.get_node(1.0), TypeError, "^argument 'id': "),
    (lambda db: db.get_edge(None), TypeError, "^argument 'id': "),
    (lambda db: db.get_nodes("12"), TypeError, "^argument 'ids': Can't extract `str` to `Vec`$"),
    (lambda db: db.get_edges("12"), TypeError, "^argument 'ids': Can't extract `str` to `Vec`$"),
    (lambda db: db.get_nodes({1, 2}), TypeError, "^argument 'ids': "),
    (lambda db: db.get_nodes(iter([1])), TypeError, "^argument 'ids': "),
    (lambda db: db.get_nodes({1: 2}), TypeError, "^argument 'ids': "),
    (lambda db: db.get_nodes([1, "2"]), TypeError, "^argument 'ids': "),
    (lambda db: db.get_edges([1, -2]), OverflowError, None),
    (lambda db: db.get_node_by_key(b"Person", "k"), TypeError, "^argument 'label': "),
    (lambda db: db.get_node_by_key("Person", None), TypeError, "^argument 'key': "),
    (lambda db: db.get_edge_by_triple(1, -1, "KNOWS"), OverflowError, None),
    (lambda db: db.get_edge_by_triple(1, 2, 3), TypeError, "^argument 'label': "),
    (lambda db: db.get_nodes_by_keys(({"labels": "A", "key": "k"},)), TypeError, "^argument 'keys': "),
    (lambda db: db.get_nodes_by_keys([{"labels": "A", "key": "k"}, 5]), TypeError,
     r"^get_nodes_by_keys\[1\] must be a dict with 'labels' and 'key'$"),
    (lambda db: db.get_nodes_by_keys([{"key": "k"}]), ValueError, "^node key query requires labels$"),
    (lambda db: db.get_nodes_by_keys([{"labels": None, "key": "k"}]), TypeError,
     "^node key query labels must be str or a sequence of str$"),
    (lambda db: db.get_nodes_by_keys([{"labels": ["A", 1], "key": "k"}]), TypeError,
     "^node key query labels must be str or a sequence of str$"),
    (lambda db: db.get_nodes_by_keys([{"labels": ["A", "B"], "key": "k"}]), ValueError,
     "^node key query labels must contain exactly one label$"),
    (lambda db: db.get_nodes_by_keys([{"labels": [], "key": "k"}]), ValueError,
     "^node key query labels must contain exactly one label$"),
    (lambda db: db.get_nodes_by_keys([{"labels": "A"}]), ValueError, "^node key query requires key$"),
    (lambda db: db.get_nodes_by_keys([{"labels": "A", "key": 5}]), TypeError, None),
    (lambda db: db.get_node(), TypeError, None),
    (lambda db: db.get_node(1, 2), TypeError, None),
    (lambda db: db.get_node(node_id=1), TypeError, None),
    (lambda db: db.get_edge_by_triple(1, 2), TypeError, None),
]


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
@pytest.mark.parametrize("call,exc,message", ARGUMENT_ERRORS)
def test_argument_errors_come_before_the_closed_check(db, closed, call, exc, message):
    if closed:
        db.close()
    with pytest.raises(exc, match=message) as info:
        call(db)
    assert not isinstance(info.value, VelstrandError)


def test_keyword_arguments_and_bool_ids(db, graph):
    assert db.get_node(id=graph["alice"]).id == graph["alice"]
    assert db.get_edge_by_triple(label="KNOWS", to_id=graph["bob"], from_id=graph["alice"]).id == \
        graph["knows"]
    assert db.get_node(True).id == 1  # a bool is the integer 1


def test_reads_on_a_closed_database(db, graph):
    db.close()
    for call in (lambda: db.get_node(1), lambda: db.get_edge(1), lambda: db.get_nodes([1]),
                 lambda: db.get_edges([]), lambda: db.get_node_by_key("", "k"),
                 lambda: db.get_nodes_by_keys([]), lambda: db.get_edge_by_triple(1, 2, "KNOWS")):
        with pytest.raises(VelstrandError, match="^Database is closed$"):
            call()


STORED_PROPS = [
    {},
    {"n": None, "t": True, "f": False},
    {"i": -1, "big": 2**63 - 1, "low": -2**63, "x": 0.1, "inf": float("inf"), "s": "h\u00e9llo \u2603"},
    {"B": 1, "a": 2, "ab": 3, "\u00e9": 4, "k" * 40: "v" * 300},
    {"list": [1, "a", None], "map": {"z": 1, "a": [2.5]}, "raw": b"\x00\xff"},
    # More keys than the converter remembers by place, a long one among them,
    # then a map whose keys differ from its predecessor's at the same places.
    {**{f"p{i:02}": i for i in range(20)}, "z" * 40: 1},
    {"p00": "x", "p01x": 2, "p02": None},
]


def _node_fields(v):
    return (v.id, v.labels, v.key, v.created_at, v.updated_at, v.weight, v.props, v.dense_vector,
            v.sparse_vector, repr(v))


def test_nodes_read_the_same_from_memtables_segments_and_after_reopen(tmp_path):
    # Segment rows hand over their stored property bytes and memtable rows
    # their decoded maps: every road must give the same objects.
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    ids = [db.upsert_node(["Doc", "Item"] if i % 2 else "Doc", f"k{i}", props=p, weight=0.5,
                          sparse_vector=[(3, 0.5)] if i == 1 else None)
           for i, p in enumerate(STORED_PROPS)]
    request = {"label_filter": {"labels": ["Doc"]}}

    def every_road(handle):
        got = [[_node_fields(handle.get_node(i)) for i in ids],
               [_node_fields(handle.get_node_by_key("Doc", f"k{n}")) for n in range(len(ids))],
               [_node_fields(v) for v in handle.query_nodes(request).items],
               [_node_fields(v) for v in handle.get_nodes(ids)]]
        assert all(g == got[0] for g in got)
        return got[0]

    before = every_road(db)
    assert [f[6] for f in before] == STORED_PROPS
    from_memtable = [db.get_node(i) for i in ids] + [db.get_node_by_key("Doc", "k0")]
    db.flush()
    assert every_road(db) == before
    db.close()
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    assert every_road(db) == before
    # The objects own what they show: new lists and dicts on every read,
    # still readable after the database is closed.
    node = db.get_node(ids[1])
    items = db.query_nodes(request).items
    db.close()
    assert node.props is not node.props and node.labels is not node.labels
    assert _node_fields(node) == before[1]
    assert [_node_fields(v) for v in from_memtable] == before + before[:1]
    assert [_node_fields(v) for v in items] == before


def test_key_reads_from_segments_follow_the_newest_version(tmp_path):
    # Segments with enough keys for their in-memory key tables, over
    # disjoint key ranges: hits, misses between, before and after the stored
    # keys, and entries made stale by a newer memtable or segment.
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    first = db.batch_upsert_nodes([{"labels": ["Doc", "Item"], "key": f"k{i:03}", "props": {"n": i}}
                                   for i in range(0, 400, 2)])
    db.flush()
    second = db.batch_upsert_nodes([{"labels": ["Doc", "Item"], "key": f"m{i:03}", "props": {"n": i}}
                                    for i in range(200)])
    db.flush()
    db.delete_node(first[10])                   # k020
    db.remove_node_label(first[11], "Doc")      # k022
    db.delete_node(second[5])                   # m005
    again = db.upsert_node(["Doc"], "m005", props={"n": -5})

    def answers():
        def key_id(label, key):
            node = db.get_node_by_key(label, key)
            return None if node is None else (node.id, node.props["n"])
        return {
            "hits": [key_id("Doc", k) for k in ("k000", "k398", "m000", "m199")],
            "misses": [key_id("Doc", k) for k in ("a", "k001", "k399", "l", "m200", "z")],
            "deleted": key_id("Doc", "k020"),
            "relabelled": (key_id("Doc", "k022"), key_id("Item", "k022")),
            "replaced": key_id("Doc", "m005"),
            "other label": key_id("Item", "m005"),
        }

    expected = {
        "hits": [(first[0], 0), (first[199], 398), (second[0], 0), (second[199], 199)],
        "misses": [None] * 6,
        "deleted": None,
        "relabelled": (None, (first[11], 22)),
        "replaced": (again, -5),
        "other label": None,
    }
    assert answers() == expected     # stale entries answered by the memtable
    db.flush()
    assert answers() == expected     # ... and by a newer segment
    db.compact()
    assert answers() == expected
    db.close()


def test_key_reads_resolve_a_reused_label_str_in_each_catalogue(tmp_path):
    # The same str object, read again, must follow label tokens made after
    # an earlier read and the catalogue of each database it is read in.
    label = "".join(["Late", "Comer"])
    a = velstrand.Velstrand.open(str(tmp_path / "a"))
    b = velstrand.Velstrand.open(str(tmp_path / "b"))
    other = a.upsert_node("Other", "k")  # LateComer gets another token in a than in b
    assert a.get_node_by_key(label, "k") is None
    in_b = b.upsert_node("LateComer", "k")
    assert b.get_node_by_key(label, "k").id == in_b
    assert a.get_node_by_key(label, "k") is None
    in_a = a.upsert_node("LateComer", "k")
    assert [a.get_node_by_key(label, "k").id, b.get_node_by_key(label, "k").id] == [in_a, in_b]
    assert a.get_node_by_key("Other", "k").id == other
    a.flush()
    assert a.get_node_by_key(label, "k").id == in_a
    with pytest.raises(VelstrandError, match="^invalid operation: "):
        a.get_node_by_key("", "k")
    assert a.get_node_by_key(label=label, key="k").id == in_a
    a.close()
    b.close()


def test_point_reads_name_labels_from_each_catalogue(tmp_path):
    # The same label tokens name other labels in another database, many
    # label sets read in turn keep their own names, and views made before a
    # catalogue changed keep theirs.
    a = velstrand.Velstrand.open(str(tmp_path / "a"))
    b = velstrand.Velstrand.open(str(tmp_path / "b"))
    in_a = a.upsert_node("Alpha", "k")
    in_b = b.upsert_node("Beta", "k")
    before = a.get_node(in_a)
    assert (before.labels, b.get_node(in_b).labels) == (["Alpha"], ["Beta"])
    sets = [[f"L{i}", f"M{i}"] for i in range(40)]
    ids = [a.upsert_node(labels, f"s{i}") for i, labels in enumerate(sets)]
    for _ in range(2):
        for node_id, labels in zip(ids, sets):
            node = a.get_node(node_id)
            assert sorted(node.labels) == sorted(labels)
            assert repr(node).startswith(f"NodeView(id={node_id}, labels=")
    assert a.get_node_by_key("M7", "s7").labels == a.get_node(ids[7]).labels
    assert (before.labels, a.get_node(in_a).labels, b.get_node(in_b).labels) == (["Alpha"], ["Alpha"], ["Beta"])
    a.close()
    b.close()


def test_point_reads_pass_segments_without_nodes(tmp_path):
    # Newer segments that hold no node record: one of edges only, then one
    # whose only node entry is a tombstone, which must still hide the node.
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    a, b, c = (db.upsert_node("Doc", k, props={"k": k}) for k in "abc")
    db.flush()
    db.upsert_edge(a, b, "R")
    db.flush()
    assert (db.get_node(a).key, db.get_node_by_key("Doc", "b").id) == ("a", b)
    db.delete_node(c)
    db.flush()
    assert db.stats().segment_count == 3
    for handle in (db, None):
        if handle is None:
            db.close()
            db = handle = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
        assert [db.get_node(i) is None for i in (a, b, c)] == [False, False, True]
        assert [db.get_node_by_key("Doc", k) is None for k in "abc"] == [False, False, True]
        assert db.get_node_by_key("Doc", "a").props == {"k": "a"}
    db.close()
