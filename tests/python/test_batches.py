"""Batch upserts, graph patches and the start of write transactions."""
import pytest

import velstrand
from velstrand import VelstrandError


def read_node(db, node_id):
    return db.get_node(node_id)


def read_edge(db, edge_id):
    return db.get_edge(edge_id)


def by_key(db, label, key):
    return db.get_node_by_key(label, key)


@pytest.fixture
def closed_db(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "closed"), wal_sync_mode="immediate")
    db.close()
    return db


class NodeList(list):
    pass


def test_batch_upsert_nodes_resolves_each_input_in_order(db):
    existing = db.upsert_node("P", "old")
    ids = db.batch_upsert_nodes(NodeList([
        {"labels": ["P"], "key": "a", "props": {"x": 1}, "weight": 0.5},
        {"labels": ("P", "Q"), "key": "b", "props": None, "ignored": object()},
        {"labels": ["P"], "key": "old"},
        {"labels": ["P"], "key": "a", "props": {"x": 2}},
    ]))
    assert type(ids) is list and all(type(i) is int for i in ids)
    assert ids[2] == existing and ids[3] == ids[0]
    assert len({ids[0], ids[1], existing}) == 3
    a = read_node(db, ids[0])
    assert a.props == {"x": 2} and a.weight == 1.0
    assert read_node(db, ids[1]).labels == ["P", "Q"]
    assert db.batch_upsert_nodes([]) == []


def test_batch_upsert_edges(db):
    a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
    ids = db.batch_upsert_edges([
        {"from_id": a, "to_id": b, "label": "E", "weight": 2.0, "props": {"w": "x"}},
        {"from_id": b, "to_id": a, "label": "E", "valid_from": 5, "valid_to": 10},
        {"from_id": a, "to_id": b, "label": "F", "valid_from": None, "valid_to": None},
    ])
    assert len(set(ids)) == 3
    first, second, third = (read_edge(db, e) for e in ids)
    assert first.weight == 2.0 and first.props == {"w": "x"}
    assert (second.valid_from, second.valid_to) == (5, 10)
    assert third.valid_from == third.created_at and third.valid_to == 2**63 - 1
    assert db.batch_upsert_edges([]) == []


def runtime_str(text):
    """`text` as a str object of its own, not the interned literal."""
    return "".join(list(text))


def test_plain_dicts_store_what_the_general_reader_stores(tmp_path):
    # An exact list of plain dicts is encoded as it is read; a list subclass
    # goes through the general reader. Labels change object, text and count
    # between neighbours, field names come as literals and as strs built at
    # run time, weights as floats, ints and missing.
    nodes = [
        {"labels": ["A", "B"], "key": "k0", "props": {"x": 1, "s": "t"}},
        {"labels": ["A"], "key": "k1", "weight": 2},
        {"labels": [runtime_str("A")], "key": "k2", "props": None, "weight": 0.25},
        {"labels": ("C",), "key": "k3", "unknown": [object()]},
        {runtime_str("labels"): ["D", "A"], runtime_str("key"): "k4",
         runtime_str("props"): {"b": [1, 2.5], "a": {"n": None}}, runtime_str("weight"): 3.5},
        {"labels": ["\u00e9t\u00e9"], "key": "\u043a\u043b\u044e\u0447", "props": {"\u00fc": "\u00df"}},
        {"labels": ["A", "B"], "key": "k0", "props": {"x": 2}},
    ]
    # Past a few hundred nodes the batch is encoded in pieces on the worker
    # pool; label runs cross the pieces' bounds.
    nodes += [{"labels": ["R", "S"] if (i // 300) % 2 else ["R"], "key": f"r{i}",
               "props": {"i": i}} for i in range(700)]
    stored = []
    for name, batch in (("plain", nodes), ("general", NodeList(nodes))):
        db = velstrand.Velstrand.open(str(tmp_path / name), wal_sync_mode="immediate")
        ids = db.batch_upsert_nodes(batch)
        stored.append([(ids.index(i), n.labels, n.key, n.props, n.weight)
                       for i, n in ((i, read_node(db, i)) for i in ids)])
        db.close()
    assert stored[0] == stored[1]
    assert [row[1] for row in stored[0][:4]] == [["A", "B"], ["A"], ["A"], ["C"]]


@pytest.mark.parametrize("bad", [
    {"labels": ["P"]},
    {"labels": ["P"], "key": "k", "weight": float("nan")},
    {"labels": [], "key": "k"},
    {"labels": ["P"] * 11, "key": "k"},
    {"labels": [" P"], "key": "k"},
    {"labels": ["P"], "key": "k" * 70000},
    {"labels": ["P"], "key": "k", "props": {"a": {1: 2}}},
    {"labels": ["P"], "key": "\ud800"},
], ids=["no-key", "nan-weight", "no-labels", "eleven-labels", "label-space", "long-key",
        "int-prop-key", "surrogate-key"])
def test_a_bad_node_deep_in_a_large_batch_fails_as_alone(tmp_path, bad):
    # The plain road gives up on the bad node wherever it lies, also in a
    # piece encoded on the worker pool, and the general reader words it.
    good = [{"labels": ["P"], "key": f"g{i}", "props": {"i": i}} for i in range(1000)]
    errors = []
    for name, batch in (("plain", good[:600] + [bad] + good[600:]), ("general", NodeList([bad]))):
        db = velstrand.Velstrand.open(str(tmp_path / name), wal_sync_mode="immediate")
        with pytest.raises(Exception) as failure:
            db.batch_upsert_nodes(batch)
        errors.append((type(failure.value), str(failure.value)))
        assert by_key(db, "P", "g0") is None and by_key(db, "P", "g999") is None
        db.close()
    # Each names the node where it stands.
    assert errors[0] == (errors[1][0], errors[1][1].replace("nodes[0]", "nodes[600]", 1))


GOOD_NODE = {"labels": ["P"], "key": "first"}

BATCH_ERRORS = [
    (lambda db: db.batch_upsert_nodes(()), TypeError,
     r"^argument 'nodes': 'tuple' object cannot be converted to 'list'$"),
    (lambda db: db.batch_upsert_nodes(None), TypeError, r"^argument 'nodes': "),
    (lambda db: db.batch_upsert_nodes([GOOD_NODE, 5]), TypeError, r"^nodes\[1\]: 'int' object cannot be converted to 'dict'$"),
    (lambda db: db.batch_upsert_nodes([{"key": "k"}]), ValueError, r"^nodes\[0\]: Node input requires labels$"),
    (lambda db: db.batch_upsert_nodes([{"labels": None, "key": "k"}]), ValueError,
     r"^nodes\[0\]: Node input requires labels$"),
    (lambda db: db.batch_upsert_nodes([{"labels": "P", "key": "k"}]), TypeError,
     r"^nodes\[0\]: Node input labels must be a sequence of str, not str$"),
    (lambda db: db.batch_upsert_nodes([{"labels": ["P", 1], "key": "k"}]), TypeError,
     r"^nodes\[0\]: Node input labels must be a sequence of str$"),
    (lambda db: db.batch_upsert_nodes([{"labels": ["P"]}]), ValueError, r"^nodes\[0\]: Node input missing 'key'$"),
    # Keys are read in a fixed order: labels before key.
    (lambda db: db.batch_upsert_nodes([{"labels": "P"}]), TypeError, r"^nodes\[0\]: Node input labels"),
    (lambda db: db.batch_upsert_nodes([{"labels": ["P"], "key": 5}]), TypeError, None),
    (lambda db: db.batch_upsert_nodes([{"labels": ["P"], "key": "k", "props": [1]}]), TypeError,
     r"^nodes\[0\]: field 'props': 'list' object cannot be converted to 'dict'$"),
    (lambda db: db.batch_upsert_nodes([{"labels": ["P"], "key": "k", "weight": None}]), TypeError, None),
    (lambda db: db.batch_upsert_nodes([{"labels": ["P"], "key": "k", "weight": float("inf")}]), ValueError,
     r"^nodes\[0\]: weight must be a finite f32 number$"),
    (lambda db: db.batch_upsert_nodes([{"labels": ["P"], "key": "k", "dense_vector": None}]), TypeError, None),
    (lambda db: db.batch_upsert_nodes([{"labels": ["P"], "key": "k", "sparse_vector": None}]), TypeError, None),
    (lambda db: db.batch_upsert_edges((1,)), TypeError, r"^argument 'edges': "),
    (lambda db: db.batch_upsert_edges([{"to_id": 1, "label": "E"}]), ValueError,
     r"^edges\[0\]: Edge input missing 'from_id'$"),
    (lambda db: db.batch_upsert_edges([{"from_id": 1, "label": "E"}]), ValueError,
     r"^edges\[0\]: Edge input missing 'to_id'$"),
    (lambda db: db.batch_upsert_edges([{"from_id": 1, "to_id": 2}]), ValueError,
     r"^edges\[0\]: Edge input missing 'label'$"),
    (lambda db: db.batch_upsert_edges([{"from_id": -1, "to_id": 2, "label": "E"}]), OverflowError, None),
    (lambda db: db.batch_upsert_edges([{"from_id": 1, "to_id": 2, "label": 3}]), TypeError, None),
    (lambda db: db.batch_upsert_edges([{"from_id": 1, "to_id": 2, "label": "E", "weight": None}]),
     TypeError, None),
    (lambda db: db.batch_upsert_edges([{"from_id": 1, "to_id": 2, "label": "E", "valid_to": "x"}]),
     TypeError, None),
]


def test_a_failing_batch_writes_nothing(db):
    a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
    good = [{"labels": ["P"], "key": "one"}, {"labels": ["P"], "key": "two"}]
    with pytest.raises(ValueError, match=r"^nodes\[2\]: Node input missing 'key'$"):
        db.batch_upsert_nodes(good + [{"labels": ["P"]}])
    with pytest.raises(VelstrandError, match="^invalid operation: node label set must contain at least one label$"):
        db.batch_upsert_nodes(good + [{"labels": [], "key": "three"}])
    assert by_key(db, "P", "one") is None and by_key(db, "P", "two") is None

    edges = [{"from_id": a, "to_id": b, "label": "E"}, {"from_id": b, "to_id": a, "label": "E"}]
    with pytest.raises(VelstrandError, match="label token name must not be empty"):
        db.batch_upsert_edges(edges + [{"from_id": a, "to_id": b, "label": ""}])
    assert db.get_edge_by_triple(a, b, "E") is None
    assert db.get_edge_by_triple(b, a, "E") is None


def test_graph_patch_applies_all_five_lists(db):
    a, b, gone = (db.upsert_node("N", k) for k in ("a", "b", "gone"))
    invalid = db.upsert_edge(a, b, "E")
    dropped = db.upsert_edge(b, a, "E")
    around = db.upsert_edge(gone, a, "E")
    result = db.graph_patch({
        "upsert_nodes": [{"labels": ["N"], "key": "c"}, {"labels": ["N"], "key": "a", "props": {"v": 1}}],
        "upsert_edges": [{"from_id": a, "to_id": b, "label": "NEW"}],
        "invalidate_edges": [{"edge_id": invalid, "valid_to": 123, "note": "ignored"}],
        "delete_node_ids": (gone,),
        "delete_edge_ids": [dropped],
        "something_else": 1,
    })
    assert isinstance(result, velstrand.PatchResult)
    assert type(result.node_ids) is list and type(result.edge_ids) is list
    c = result.node_ids[0]
    assert result.node_ids[1] == a and c not in (a, b, gone)
    assert read_node(db, c).key == "c" and read_node(db, a).props == {"v": 1}
    assert read_edge(db, result.edge_ids[0]).label == "NEW"
    assert read_edge(db, invalid).valid_to == 123
    assert read_edge(db, dropped) is None
    assert read_node(db, gone) is None and read_edge(db, around) is None


def test_partial_and_empty_patches(db):
    a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
    e = db.upsert_edge(a, b, "E")
    result = db.graph_patch({"delete_edge_ids": (e,), "upsert_nodes": None})
    assert (result.node_ids, result.edge_ids) == ([], [])
    assert read_edge(db, e) is None and read_node(db, a) is not None
    empty = db.graph_patch({})
    assert (empty.node_ids, empty.edge_ids) == ([], [])


PATCH_ERRORS = [
    (lambda db: db.graph_patch([]), TypeError, r"^argument 'patch': 'list' object cannot be converted to 'dict'$"),
    (lambda db: db.graph_patch({"upsert_nodes": ()}), TypeError,
     r"^field 'upsert_nodes': 'tuple' object cannot be converted to 'list'$"),
    (lambda db: db.graph_patch({"upsert_nodes": [{"key": "k"}]}), ValueError,
     r"^upsert_nodes\[0\]: Node input requires labels$"),
    (lambda db: db.graph_patch({"upsert_edges": {}}), TypeError,
     r"^field 'upsert_edges': 'dict' object cannot be converted to 'list'$"),
    (lambda db: db.graph_patch({"upsert_edges": [{}]}), ValueError, r"^upsert_edges\[0\]: Edge input missing 'from_id'$"),
    (lambda db: db.graph_patch({"invalidate_edges": [5]}), TypeError,
     r"^invalidate_edges\[0\]: 'int' object cannot be converted to 'dict'$"),
    (lambda db: db.graph_patch({"invalidate_edges": [{}]}), ValueError, r"^invalidate_edges\[0\]: Missing 'edge_id'$"),
    (lambda db: db.graph_patch({"invalidate_edges": [{"edge_id": 1}]}), ValueError,
     r"^invalidate_edges\[0\]: Missing 'valid_to'$"),
    (lambda db: db.graph_patch({"invalidate_edges": [{"edge_id": -1, "valid_to": 1}]}), OverflowError, None),
    (lambda db: db.graph_patch({"invalidate_edges": [{"edge_id": 1, "valid_to": "x"}]}), TypeError, None),
    (lambda db: db.graph_patch({"delete_node_ids": "12"}), TypeError, None),
    (lambda db: db.graph_patch({"delete_node_ids": [1.5]}), TypeError, None),
    (lambda db: db.graph_patch({"delete_edge_ids": [2**64]}), OverflowError, None),
    (lambda db: db.graph_patch({"delete_edge_ids": 7}), TypeError, None),
    # The lists are read in a fixed order.
    (lambda db: db.graph_patch({"delete_node_ids": "x", "upsert_nodes": [{}]}), ValueError,
     r"^upsert_nodes\[0\]: Node input requires labels$"),
]


@pytest.mark.parametrize("state", ["open", "closed"])
@pytest.mark.parametrize("call, exc, message", BATCH_ERRORS + PATCH_ERRORS)
def test_argument_errors_come_before_the_closed_check(db, closed_db, state, call, exc, message):
    with pytest.raises(exc, match=message):
        call(db if state == "open" else closed_db)


def test_a_failing_patch_writes_nothing(db):
    a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
    e = db.upsert_edge(a, b, "E")
    nodes = [{"labels": ["P"], "key": "one"}]
    with pytest.raises(OverflowError):
        db.graph_patch({"upsert_nodes": nodes, "delete_edge_ids": [e, -1]})
    with pytest.raises(VelstrandError, match="label token name must not be empty"):
        db.graph_patch({"upsert_nodes": nodes, "delete_edge_ids": [e],
                        "upsert_edges": [{"from_id": a, "to_id": b, "label": ""}]})
    assert by_key(db, "P", "one") is None
    assert read_edge(db, e) is not None


def test_begin_write_txn(db, closed_db):
    first, second = db.begin_write_txn(), db.begin_write_txn()
    assert isinstance(first, velstrand.WriteTxn) and first is not second
    first.upsert_node("P", "staged")
    assert second.get_node_by_key("P", "staged") is None
    first.commit()
    assert second.get_node_by_key("P", "staged") is None  # its snapshot is older
    assert db.get_node_by_key("P", "staged") is not None
    second.rollback()
    with pytest.raises(VelstrandError, match="^Database is closed$"):
        closed_db.begin_write_txn()


def test_open_transaction_does_not_hold_up_close(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    txn = db.begin_write_txn()
    txn.upsert_node("P", "late")
    db.close()
    with pytest.raises(VelstrandError, match="^database is closed$"):
        txn.commit()


def test_batches_after_close_say_database_is_closed(closed_db):
    for call in (lambda: closed_db.batch_upsert_nodes([]),
                 lambda: closed_db.batch_upsert_edges([]),
                 lambda: closed_db.graph_patch({})):
        with pytest.raises(VelstrandError, match="^Database is closed$"):
            call()
