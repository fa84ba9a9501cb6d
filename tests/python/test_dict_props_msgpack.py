"""Props dicts of the bulk writes put straight into the log's MessagePack
form: what the direct walk takes must come out byte for byte as the map
route encodes it, and everything else must be left to the map route, which
gives the map or the error."""
import math

import pytest

from velstrand import VelstrandError


def nest(levels, leaf=None):
    value = [] if leaf is None else [leaf]
    for _ in range(levels - 1):
        value = [value]
    return value


def nested_dicts(levels, leaf):
    value = leaf
    for _ in range(levels):
        value = {"k": value}
    return value


class Str(str):
    pass


class Int(int):
    pass


class Dict(dict):
    pass


class Index:
    def __index__(self):
        return 5


# Taken by the direct walk with the map route's bytes.
TAKEN = [
    {}, {"a": None, "b": True, "c": False, "d": 0, "e": -1, "f": 1.5, "g": "", "h": b""},
    # Keys out of order at every level, by UTF-8 bytes (not code points or case).
    {"name": "user 1", "age": 1}, {"b": 1, "a": {"z": 1, "B": 2, "é": 3, "aa": 4}, "A": 0},
    {"\U0001F600": 1, "\uffff": 2, "ÿ": 3, "": 4, "\x00": 5},
    # Bools are not ints, and ints are sized by value.
    {"t": True, "one": 1, "f": False, "zero": 0},
    {str(i): v for i, v in enumerate([
        31, 32, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, -32, -33, -128,
        -129, -32768, -32769, -2**31, -2**31 - 1, -2**63])},
    # Past 64 bits an int is the nearest float.
    {"big": 2**63, "neg": -2**63 - 1, "huge": 10**300},
    {"nan": float("nan"), "inf": float("inf"), "ninf": float("-inf"), "nz": -0.0},
    {"s": "x" * 31, "m": "x" * 32, "l": "é" * 200, "xl": "x" * 70000, "u": "\x00é€😀"},
    # Keys about the one-byte string header's limit, before short values.
    {"k" * 31: 1, "k" * 32: "v", "k" * 300: 2.5, "é" * 16: -3},
    {"b": bytes(range(256)), "long": b"\xff" * 70000},
    {"l": [], "n": [None, [1, [2.5, ["s", [b"\x80"]]]]], "many": list(range(20))},
    {"m": {"m": {}, "l": [{"z": 1, "a": 2}, {}]}, "x": {str(i): i for i in range(20)}},
    # At the depth cap: 1023 maps and arrays, the props dict among them.
    {"p": nest(1022)}, nested_dicts(1023, 1), nested_dicts(1022, b"\x01"),
]


@pytest.mark.parametrize("props", TAKEN, ids=range(len(TAKEN)))
def test_taken_dicts_encode_as_the_map_route(probe, props):
    status, data = probe.dict_props_check(props)
    assert status == "direct"


# Left to the map route, which stores them or refuses them.
LEFT_STORED = [
    Dict(a=1), {"a": Dict(b=1)}, {Str("a"): 1}, {"a": Str("x")}, {"a": Int(3)},
    {"a": [1, Int(2)]}, {"a": Index()}, {"z": 1, "a": {"b": 2}, "k": Index()},
]


@pytest.mark.parametrize("props", LEFT_STORED, ids=range(len(LEFT_STORED)))
def test_other_types_are_left_to_the_map_route(probe, props):
    status, data = probe.dict_props_check(props)
    assert status == "mapped" and data is not None


LEFT_REFUSED = [
    ({1: "x"}, TypeError), ({"a": 1, True: 2}, TypeError), ({"\udc80": 1}, UnicodeEncodeError),
    ({"a": "\ud800"}, TypeError), ({"a": 10**400}, OverflowError), ({"a": (1,)}, TypeError),
    ({"a": [1, {2}]}, TypeError), ({"a": bytearray(b"x")}, TypeError),
    ({"p": nest(1023)}, ValueError), (nested_dicts(1024, 1), ValueError),
]


@pytest.mark.parametrize("props,exc", LEFT_REFUSED, ids=range(len(LEFT_REFUSED)))
def test_refused_dicts_keep_the_map_routes_error(probe, db, props, exc):
    with pytest.raises(exc) as by_probe:
        probe.dict_props_check(props)
    # The batch reports what the single upsert, which converts through the
    # map, reports.
    with pytest.raises(exc) as by_batch:
        db.batch_upsert_nodes([{"labels": ["A"], "key": "k", "props": props}])
    with pytest.raises(exc) as by_single:
        db.upsert_node("A", "k", props=props)
    assert str(by_single.value) == str(by_probe.value)
    # The batch names the node too, unless the error is a subclass (a
    # UnicodeEncodeError) that keeps its own words.
    prefix = "" if type(by_single.value) is UnicodeEncodeError else "nodes[0]: "
    assert str(by_batch.value) == prefix + str(by_single.value)
    assert db.get_node_by_key("A", "k") is None


def test_a_byte_string_in_the_deepest_container_has_no_stored_form(probe, db):
    # The map route converts it, but the log cannot store it: the batch
    # reports what the single upsert reports.
    props = {"p": nest(1022, b"x")}
    assert probe.dict_props_check(props) == ("mapped", None)
    assert probe.dict_props_check(nested_dicts(1023, b"x")) == ("mapped", None)
    with pytest.raises(VelstrandError) as by_single:
        db.upsert_node("A", "k", props=props)
    with pytest.raises(VelstrandError) as by_batch:
        db.batch_upsert_nodes([{"labels": ["A"], "key": "j", "props": {"ok": 1}},
                               {"labels": ["A"], "key": "k", "props": props}])
    assert str(by_batch.value) == str(by_single.value)
    with pytest.raises(VelstrandError) as by_edges:
        a = db.upsert_node("A", "a")
        db.batch_upsert_edges([{"from_id": a, "to_id": a, "label": "E", "props": props}])
    assert str(by_edges.value) == str(by_single.value)
    assert db.get_node_by_key("A", "j") is None


PROPS = [
    {"name": "n", "age": 3, "tags": ["x", b"\x00\xff"], "m": {"b": None, "a": -0.0}},
    {"z": True, "big": 2**70}, {}, Dict(kept=1, nested={"a": Int(2)}), None,
    # The same key objects again, out of order and then in order: the
    # encoder knows them from the map before.
    {"z": 1, "big": "x"}, {"z": 2, "big": "y"}, {"big": 3, "z": 4}, {"big": 5},
    {"big": 6, "z": Str("s")}, {"big": 7, "z": {"n": [1, "t"], "a": None}}, {"big": 8, "z": 9},
]


def same_props(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same_props(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return type(b) is list and len(a) == len(b) and all(map(same_props, a, b))
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("extra", [
    {}, {"dense_vector": [1.0, 0.0]},
], ids=["encoded", "with-a-vector"])
def test_batches_store_what_single_upserts_store(tmp_path, extra):
    # A node with a vector sends the whole batch the plain way, whose maps
    # come back from the encoded bytes.
    import velstrand
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate",
                                  dense_vector_dimension=2)
    nodes = [{"labels": ["A"], "key": f"b{i}", "props": p} for i, p in enumerate(PROPS)]
    nodes[0] = dict(nodes[0], **extra)
    batch_ids = db.batch_upsert_nodes(nodes)
    single_ids = [db.upsert_node("A", f"s{i}", props=p) for i, p in enumerate(PROPS)]
    edge_ids = db.batch_upsert_edges(
        [{"from_id": batch_ids[0], "to_id": batch_ids[1], "label": "E", "props": p} for p in PROPS])
    for b, s, e in zip(batch_ids, single_ids, edge_ids):
        want = db.get_node(s).props
        assert same_props(db.get_node(b).props, want)
        assert same_props(db.get_edge(e).props, want)
    db.close()


def test_replay_reads_back_batch_props(tmp_path):
    # A reopened database replays the log: the encoded bytes are what it holds.
    import velstrand
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    ids = db.batch_upsert_nodes([{"labels": ["A"], "key": f"k{i}", "props": p}
                                 for i, p in enumerate(PROPS)])
    want = [db.get_node(i).props for i in ids]
    db.close()
    db = velstrand.Velstrand.open(path, wal_sync_mode="immediate")
    assert all(same_props(db.get_node(i).props, w) for i, w in zip(ids, want))
    db.close()
