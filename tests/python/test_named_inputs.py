"""Bad input names where it stands: the open option, the property, the GQL
parameter, the item of a batch and its field; and the dense-vector metric
is one of its three names or refused."""
import re

import pytest

from velstrand import Velstrand, VelstrandError

METRIC_CHOICES = "expected 'cosine', 'euclidean' or 'dot_product'"


def stored_configuration(path):
    # The refusal of another dimension says what the database stores.
    with pytest.raises(VelstrandError) as err:
        Velstrand.open(path, dense_vector_dimension=99)
    return re.search(r"stores (.*?);", str(err.value)).group(1)


@pytest.mark.parametrize("text", ["l2", "Euclidean", "cos", "", "COSINE", "cosine ", "dot-product"])
def test_a_metric_other_than_the_three_names_is_refused(tmp_path, text):
    path = str(tmp_path / "db")
    with pytest.raises(ValueError) as err:
        Velstrand.open(path, dense_vector_dimension=4, dense_vector_metric=text)
    assert str(err.value) == f"Invalid dense_vector_metric '{text}': {METRIC_CHOICES}"
    assert not (tmp_path / "db").exists()


@pytest.mark.parametrize("text", ["cosine", "euclidean", "dot_product"])
def test_each_metric_name_is_the_metric_stored(tmp_path, text):
    path = str(tmp_path / "db")
    Velstrand.open(path, dense_vector_dimension=4, dense_vector_metric=text).close()
    assert stored_configuration(path) == f"dense_vector_dimension=4, dense_vector_metric='{text}'"


def test_a_metric_without_a_dimension_is_not_read_and_a_stored_one_holds(tmp_path):
    path = str(tmp_path / "db")
    # Without a dimension the metric, whatever it is, is not read.
    Velstrand.open(str(tmp_path / "plain"), dense_vector_metric="l2").close()
    Velstrand.open(path, dense_vector_dimension=4, dense_vector_metric="euclidean").close()
    Velstrand.open(path).close()
    Velstrand.open(path, dense_vector_metric="l2").close()
    Velstrand.open(path, dense_vector_metric=5).close()
    # With the dimension the text is refused before the store is looked at.
    with pytest.raises(ValueError, match=f"^Invalid dense_vector_metric 'Euclidean': {METRIC_CHOICES}$"):
        Velstrand.open(path, dense_vector_dimension=4, dense_vector_metric="Euclidean")
    with Velstrand.open(path, dense_vector_dimension=4, dense_vector_metric="euclidean") as db:
        db.upsert_node("P", "k", dense_vector=[1.0, 0.0, 0.0, 0.0])
    assert stored_configuration(path) == "dense_vector_dimension=4, dense_vector_metric='euclidean'"
    with pytest.raises(VelstrandError, match="dense vector configuration mismatch"):
        Velstrand.open(path, dense_vector_dimension=4, dense_vector_metric="cosine")


# The option, its value, the error class and the exact message.
OPTIONS = [
    (dict(dense_vector_dimension="4"), TypeError,
     "argument 'dense_vector_dimension': 'str' object cannot be interpreted as an integer"),
    (dict(edge_uniqueness="yes"), TypeError,
     "argument 'edge_uniqueness': 'str' object cannot be converted to 'bool'"),
    (dict(create_if_missing=1), TypeError,
     "argument 'create_if_missing': 'int' object cannot be converted to 'bool'"),
    (dict(wal_sync_mode=3), TypeError, "argument 'wal_sync_mode': 'int' object cannot be converted to 'str'"),
    (dict(wal_sync_mode="group_commit", group_commit_interval_ms="50"), TypeError,
     "argument 'group_commit_interval_ms': 'str' object cannot be interpreted as an integer"),
    (dict(memtable_flush_threshold=1.5), TypeError,
     "argument 'memtable_flush_threshold': 'float' object cannot be interpreted as an integer"),
    (dict(compact_after_n_flushes=None), TypeError,
     "argument 'compact_after_n_flushes': 'NoneType' object cannot be interpreted as an integer"),
    (dict(memtable_hard_cap_bytes="1"), TypeError,
     "argument 'memtable_hard_cap_bytes': 'str' object cannot be interpreted as an integer"),
    (dict(max_immutable_memtables=[4]), TypeError,
     "argument 'max_immutable_memtables': 'list' object cannot be interpreted as an integer"),
    (dict(dense_vector_dimension=4, dense_vector_metric=b"cosine"), TypeError,
     "argument 'dense_vector_metric': 'bytes' object cannot be converted to 'str'"),
    # The form these follow.
    (dict(memtable_flush_threshold=-1), OverflowError,
     "argument 'memtable_flush_threshold': can't convert negative int to unsigned"),
]


@pytest.mark.parametrize("kwargs, kind, message", OPTIONS, ids=[next(iter(c[0])) for c in OPTIONS])
def test_an_open_option_of_the_wrong_type_is_named(tmp_path, kwargs, kind, message):
    with pytest.raises(kind) as err:
        Velstrand.open(str(tmp_path / "db"), **kwargs)
    assert type(err.value) is kind and str(err.value) == message
    assert not (tmp_path / "db").exists()


INT_RANGE = ("integer out of range: a property stores integers from -2**63 to 2**63-1 as they are and "
             "larger ones as the nearest 64-bit float, up to about 1.8e308")
PARAM_INT_RANGE = ("integer out of range: a parameter passes integers from -2**63 to 2**64-1 as they are and "
                   "larger ones as the nearest 64-bit float, up to about 1.8e308")
GQL = "MATCH (n:P) WHERE n.v = $x RETURN n.v AS v"


def edge(a, **fields):
    return {"from_id": a, "to_id": a, "label": "E", **fields}


def node(key, **fields):
    return {"labels": ["P"], "key": key, **fields}


def staged(ops):
    def call(db, a):
        txn = db.begin_write_txn()
        try:
            txn.stage(ops)
        finally:
            txn.rollback()
    return call


# What is given, the call on (database, a node id), the error class and the
# exact message.
VALUES = [
    ("a set as a property", lambda db, a: db.upsert_node("P", "k", props={"tags": {"x"}}),
     TypeError, "property 'tags': Unsupported property value type: set"),
    ("a huge integer property", lambda db, a: db.upsert_edge(a, a, "E", props={"n": 10**400}),
     OverflowError, f"property 'n': {INT_RANGE}"),
    ("a huge integer in a list", lambda db, a: db.upsert_node("P", "k", props={"n": [1, -(10**400)]}),
     OverflowError, f"property 'n': {INT_RANGE}"),
    ("a huge integer in a map", lambda db, a: db.upsert_node("P", "k", props={"m": {"deep": 2**1024}}),
     OverflowError, f"property 'm': {INT_RANGE}"),
    ("a set as a GQL parameter", lambda db, a: db.execute_gql(GQL, params={"x": {1}}),
     TypeError, "GQL parameter '$x': Unsupported GQL param value type: set"),
    ("a set in a GQL parameter's list", lambda db, a: db.explain_gql(GQL, params={"x": [1, {1}]}),
     TypeError, "GQL parameter '$x': Unsupported GQL param value type: set"),
    ("a huge integer GQL parameter", lambda db, a: db.execute_gql(GQL, params={"x": 10**400}),
     OverflowError, f"GQL parameter '$x': {PARAM_INT_RANGE}"),
    ("a str from_id in the second edge",
     lambda db, a: db.batch_upsert_edges([edge(a), edge(a, from_id=str(a))]),
     TypeError, "edges[1]: field 'from_id': 'str' object cannot be interpreted as an integer"),
    ("a float to_id", lambda db, a: db.batch_upsert_edges([edge(a, to_id=1.0)]),
     TypeError, "edges[0]: field 'to_id': 'float' object cannot be interpreted as an integer"),
    ("an edge label not a str", lambda db, a: db.batch_upsert_edges([edge(a), edge(a), edge(a, label=7)]),
     TypeError, "edges[2]: field 'label': 'int' object cannot be converted to 'str'"),
    ("an edge weight not a number", lambda db, a: db.batch_upsert_edges([edge(a, weight="1")]),
     TypeError, "edges[0]: field 'weight': must be real number, not str"),
    ("an edge valid_from not an int", lambda db, a: db.batch_upsert_edges([edge(a, valid_from="0")]),
     TypeError, "edges[0]: field 'valid_from': 'str' object cannot be interpreted as an integer"),
    ("a set in the props of an edge", lambda db, a: db.batch_upsert_edges([edge(a, props={"s": {1}})]),
     TypeError, "edges[0]: property 's': Unsupported property value type: set"),
    ("a missing field of an edge", lambda db, a: db.batch_upsert_edges([edge(a), {"from_id": a, "label": "E"}]),
     ValueError, "edges[1]: Edge input missing 'to_id'"),
    ("a node key not a str", lambda db, a: db.batch_upsert_nodes([node("a"), node(5)]),
     TypeError, "nodes[1]: field 'key': 'int' object cannot be converted to 'str'"),
    ("node props not a dict", lambda db, a: db.batch_upsert_nodes([node("a", props=[1])]),
     TypeError, "nodes[0]: field 'props': 'list' object cannot be converted to 'dict'"),
    ("a huge integer in a batch", lambda db, a: db.batch_upsert_nodes([node("a"), node("b", props={"n": 10**400})]),
     OverflowError, f"nodes[1]: property 'n': {INT_RANGE}"),
    ("a node dense vector not a sequence", lambda db, a: db.batch_upsert_nodes([node("a", dense_vector="v")]),
     TypeError, "nodes[0]: field 'dense_vector': 'str' object cannot be converted to 'Sequence'"),
    ("a patch edge's from_id", lambda db, a: db.graph_patch({"upsert_edges": [edge(a), edge("1")]}),
     TypeError, "upsert_edges[1]: field 'from_id': 'str' object cannot be interpreted as an integer"),
    ("a patch node's key", lambda db, a: db.graph_patch({"upsert_nodes": [node(None)]}),
     TypeError, "upsert_nodes[0]: field 'key': 'NoneType' object cannot be converted to 'str'"),
    ("a patch invalidation's edge_id",
     lambda db, a: db.graph_patch({"invalidate_edges": [{"edge_id": "1", "valid_to": 5}]}),
     TypeError, "invalidate_edges[0]: field 'edge_id': 'str' object cannot be interpreted as an integer"),
    ("a patch deletion's id", lambda db, a: db.graph_patch({"delete_node_ids": [a, "2"]}),
     TypeError, "delete_node_ids[1]: 'str' object cannot be interpreted as an integer"),
    ("a patch deletion list not a sequence", lambda db, a: db.graph_patch({"delete_edge_ids": 7}),
     TypeError, "field 'delete_edge_ids': 'int' object cannot be converted to 'Sequence'"),
    ("a staged operation's weight",
     staged([{"op": "upsert_node", "labels": ["P"], "key": "a"},
             {"op": "upsert_node", "labels": ["P"], "key": "b", "weight": "1"}]),
     TypeError, "operations[1]: field 'weight': must be real number, not str"),
    ("a staged operation's property",
     staged([{"op": "upsert_edge", "from": {"id": 1}, "to": {"id": 1}, "label": "E", "props": {"s": {1}}}]),
     TypeError, "operations[0]: property 's': Unsupported property value type: set"),
]


@pytest.mark.parametrize("call, kind, message", [c[1:] for c in VALUES], ids=[c[0] for c in VALUES])
def test_a_bad_value_names_where_it_stands(db, call, kind, message):
    a = db.upsert_node("P", "a")
    with pytest.raises(kind) as err:
        call(db, a)
    assert type(err.value) is kind and str(err.value) == message
    # Nothing of the refused call was written.
    assert [n.key for n in db.get_nodes_by_labels("P")] == ["a"]
    assert db.degree(a) == 0
