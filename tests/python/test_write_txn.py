"""WriteTxn: staging, reads through the transaction, commit and rollback."""
import threading

import pytest

import velstrand
from velstrand import VelstrandError


def closed_txn(db):
    txn = db.begin_write_txn()
    txn.rollback()
    return txn


def test_commit_and_rollback_close_the_transaction(db):
    txn = db.begin_write_txn()
    assert txn.upsert_node(["Person", "Admin"], "k1") == {"labels": ["Person"], "key": "k1"}
    assert txn.upsert_node("Person", "k2") == {"labels": ["Person"], "key": "k2"}
    assert txn.upsert_node_as("a", "Person", "k3") == {"local": "a"}
    result = txn.commit()
    assert isinstance(result, velstrand.TxnCommitResult)
    assert repr(result) == "TxnCommitResult(nodes=3, edges=0)"
    assert len(result.node_ids) == 3 and result.node_ids is not result.node_ids
    assert result.node_aliases == {"a": result.node_ids[2]} and result.edge_aliases == {}
    for call in (txn.commit, txn.rollback, lambda: txn.get_node({"id": 1}),
                 lambda: txn.upsert_node("A", "k"), lambda: txn.stage([])):
        with pytest.raises(VelstrandError, match="^transaction is closed$"):
            call()
    txn = closed_txn(db)
    with pytest.raises(VelstrandError, match="^transaction is closed$"):
        txn.commit()


def test_rollback_writes_nothing(db):
    txn = db.begin_write_txn()
    txn.upsert_node("Person", "ghost")
    assert txn.rollback() is None
    check = db.begin_write_txn()
    assert check.get_node_by_key("Person", "ghost") is None


def test_argument_errors_come_before_the_closed_check(db):
    txn = closed_txn(db)
    with pytest.raises(TypeError, match="transaction upsert_node labels must be str or a sequence of str"):
        txn.upsert_node(5, "k")
    with pytest.raises(ValueError, match="node ref must be exactly one of"):
        txn.get_node({})
    with pytest.raises(TypeError, match="argument 'operations'"):
        txn.stage(())
    with pytest.raises(VelstrandError, match="^transaction is closed$"):
        txn.stage([])


def test_staging_argument_rules(db):
    txn = db.begin_write_txn()
    with pytest.raises(ValueError, match="^transaction upsert_node labels must not be empty$"):
        txn.upsert_node([], "k")
    with pytest.raises(VelstrandError, match="node label set must contain at least one label"):
        txn.upsert_node_as("a", [], "k")
    with pytest.raises(TypeError):
        txn.upsert_node("A", "k", {})  # props is keyword-only
    with pytest.raises(TypeError, match="argument 'weight'"):
        txn.upsert_node("A", "k", weight=None)
    for bad in (float("nan"), float("inf"), 1e39):
        with pytest.raises(ValueError, match="^weight must be a finite f32 number$"):
            txn.upsert_node("A", "k", weight=bad)
    with pytest.raises(TypeError, match="argument 'props'"):
        txn.upsert_node("A", "k", props=[1])
    with pytest.raises(TypeError, match="argument 'from_ref'"):
        txn.upsert_edge(1, {"id": 1}, "L")
    with pytest.raises(TypeError, match="argument 'key'"):
        txn.get_node_by_key("A", 5)
    assert txn.stage([]) is None


def test_aliases_and_edges(db):
    txn = db.begin_write_txn()
    txn.upsert_node_as("a", "Person", "k")
    with pytest.raises(VelstrandError, match="duplicate transaction node alias 'a'"):
        txn.upsert_node_as("a", "Person", "k2")
    txn.upsert_node_as("b", "Person", "k2")
    ref = txn.upsert_edge({"local": "a"}, {"local": "b"}, "KNOWS")
    assert ref == {"from": {"local": "a"}, "to": {"local": "b"}, "label": "KNOWS"}
    assert list(ref) == ["from", "to", "label"]
    assert txn.upsert_edge({"labels": "Person", "key": "k"}, {"local": "b"}, "LIKES") == {
        "from": {"labels": ["Person"], "key": "k"}, "to": {"local": "b"}, "label": "LIKES"}
    assert txn.upsert_edge_as("e", {"local": "a"}, {"local": "b"}, "SEES") == {"local": "e"}
    with pytest.raises(VelstrandError, match="duplicate transaction edge alias 'e'"):
        txn.upsert_edge_as("e", {"local": "b"}, {"local": "a"}, "SEES")
    edge = txn.get_edge({"local": "e"})
    assert edge["from"] == {"local": "a"} and edge["label"] == "SEES" and edge["id"] is None
    assert txn.get_edge_by_triple({"local": "a"}, {"local": "b"}, "KNOWS")["local"] is None
    result = txn.commit()
    assert len(result.node_ids) == 2 and len(result.edge_ids) == 3
    assert set(result.edge_aliases) == {"e"}


def test_reads_through_the_transaction(db):
    txn = db.begin_write_txn()
    txn.upsert_node_as("a", "Person", "k", props={"b": 1, "a": 2}, weight=0.1,
                       dense_vector=[1.0, 2.0], sparse_vector=[(3, 0.5)])
    node = txn.get_node({"local": "a"})
    assert list(node) == ["id", "local", "labels", "key", "props", "created_at", "updated_at",
                          "weight", "dense_vector", "sparse_vector"]
    assert node["local"] == "a" and node["labels"] == ["Person"] and node["key"] == "k"
    assert list(node["props"]) == ["a", "b"] and node["weight"] == 0.10000000149011612
    assert node["sparse_vector"] == [(3, 0.5)] and node["id"] is None
    txn.upsert_node("Person", "k2")
    staged = txn.get_node({"labels": ["Person"], "key": "k2"})
    assert staged["local"] is None
    assert txn.get_node_by_key("Person", "k2") == staged
    assert txn.get_node_by_key("NoSuchLabel", "k") is None
    with pytest.raises(VelstrandError, match="label token name must not be empty"):
        txn.get_node_by_key("", "k")
    with pytest.raises(VelstrandError) as e:
        txn.get_node({"local": "x1"})
    assert str(e.value) == 'invalid operation: unknown transaction node local ref Alias("x1")'


def test_snapshot_isolation_and_deletes(db):
    setup = db.begin_write_txn()
    setup.upsert_node_as("n", "Person", "old")
    node_id = setup.commit().node_aliases["n"]
    txn = db.begin_write_txn()
    other = db.begin_write_txn()
    other.upsert_node_as("x", "Person", "new")
    new_id = other.commit().node_aliases["x"]
    assert txn.get_node({"id": new_id}) is None
    assert txn.get_node({"id": node_id})["key"] == "old"
    assert txn.get_node({"id": node_id})["created_at"] is not None
    txn.delete_node({"id": node_id})
    assert txn.get_node({"id": node_id}) is None


def test_node_label_changes(db):
    txn = db.begin_write_txn()
    txn.upsert_node_as("a", "Person", "k")
    assert txn.add_node_label({"local": "a"}, "Person") is False
    assert txn.add_node_label({"local": "a"}, "Admin") is True
    assert txn.get_node({"local": "a"})["labels"] == ["Person", "Admin"]
    assert txn.remove_node_label({"local": "a"}, "Nope") is False
    assert txn.remove_node_label({"local": "a"}, "Admin") is True
    with pytest.raises(VelstrandError, match="cannot remove the last node label"):
        txn.remove_node_label({"local": "a"}, "Person")
    with pytest.raises(VelstrandError, match="transaction node target does not exist"):
        txn.add_node_label({"id": 999}, "Person")
    with pytest.raises(VelstrandError, match="label token name must not be empty"):
        txn.add_node_label({"local": "a"}, "")


def test_stage_is_all_or_nothing(db):
    txn = db.begin_write_txn()
    with pytest.raises(TypeError, match="must be a sequence of str, not str"):
        txn.stage([{"op": "upsert_node", "labels": "Person", "key": "k"}])
    with pytest.raises(VelstrandError, match="unknown transaction node local ref"):
        txn.stage([
            {"op": "upsert_node", "labels": ["Person"], "key": "k1", "alias": "s"},
            {"op": "upsert_edge", "from": {"local": "s"}, "to": {"local": "missing"}, "label": "L"},
        ])
    with pytest.raises(VelstrandError, match="unknown transaction node local ref"):
        txn.get_node({"local": "s"})
    txn.stage([{"op": "upsert_node", "labels": ["Person"], "key": "k1", "alias": "s"},
               {"op": "upsert_node", "labels": ["Person"], "key": "k2"}])
    assert txn.get_node({"local": "s"})["key"] == "k1"
    assert len(txn.commit().node_ids) == 2


def test_conflict_closes_the_transaction(db):
    setup = db.begin_write_txn()
    setup.upsert_node_as("n", "Person", "k")
    node_id = setup.commit().node_aliases["n"]
    first, second = db.begin_write_txn(), db.begin_write_txn()
    first.upsert_node("Person", "k", props={"v": 1})
    second.upsert_node("Person", "k", props={"v": 2})
    first.commit()
    with pytest.raises(VelstrandError, match="^transaction conflict: "):
        second.commit()
    with pytest.raises(VelstrandError, match="^transaction is closed$"):
        second.commit()
    assert node_id is not None


# Values whose Python form survives the trip through the engine unchanged.
PROP_VALUES = [
    None, True, False, -1, 0, 2**63 - 1, -(2**63), -1.0, 1.5, "", "héllo", b"", b"\x00\xff",
    [], [1, [True, None]], {}, {"z": 1, "a": [b"x"]},
]


def test_property_values_cross_the_engine_both_ways(db):
    props = {f"p{i:02}": v for i, v in enumerate(PROP_VALUES)}
    props["big"] = 2**63
    txn = db.begin_write_txn()
    txn.upsert_node_as("a", "Person", "k", props=props)
    node_id = txn.commit().node_aliases["a"]
    read = db.begin_write_txn().get_node({"id": node_id})["props"]
    assert list(read) == sorted(props)
    for key, value in props.items():
        expected = float(value) if key == "big" else value
        assert read[key] == expected and type(read[key]) is type(expected), key
    assert list(read["p16"]) == ["a", "z"]


def test_commit_from_another_thread_closes_for_other_callers(db):
    txn = db.begin_write_txn()
    txn.upsert_node("Person", "k")
    results = []
    t = threading.Thread(target=lambda: results.append(txn.commit()))
    t.start()
    t.join()
    assert len(results) == 1
    with pytest.raises(VelstrandError, match="^transaction is closed$"):
        txn.upsert_node("Person", "k2")


def test_transaction_outliving_its_database_object_shuts_the_engine_down(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    txn = db.begin_write_txn()
    txn.upsert_node_as("a", "Person", "k")
    del db
    node_id = txn.commit().node_aliases["a"]
    del txn
    # The last handle went with the transaction; the directory opens again
    # and replays the committed node.
    db = velstrand.Velstrand.open(path)
    assert db.begin_write_txn().get_node({"id": node_id})["key"] == "k"
    db.close()
