"""Dense vectors given as numpy arrays, array.array, memoryviews and other
buffer exporters: read through the buffer where it holds one dimension of
native float32 or float64 items, with the same values, acceptance and
refusal texts as the same items given one by one."""
import array
import os
import struct

import numpy as np
import pytest

from velstrand import Velstrand


class Items:
    """The items of `inner` behind a plain sequence, without the buffer."""

    def __init__(self, inner):
        self.inner = inner

    def __len__(self):
        return len(self.inner)

    def __getitem__(self, i):
        if i >= len(self.inner):
            raise IndexError(i)
        return self.inner[i]


def outcome(call):
    try:
        return ("ok", call())
    except Exception as e:  # the type and text are what is compared
        return (type(e).__name__, str(e))


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


grid = np.arange(12, dtype=np.float64).reshape(4, 3) / 7

CASES = {
    "float32": np.array([0.1, -2.5, 3e38], dtype=np.float32),
    "float64 rounds to nearest float32": np.array([0.1, 1e-45, -3.4028235e38], dtype=np.float64),
    "float64 beyond float32": np.array([1.0, 3.5e38, 0.0]),
    "strided": np.arange(6, dtype=np.float32)[::2],
    "reversed": np.arange(3, dtype=np.float64)[::-1],
    "column of a matrix": grid[:, 1][:3],
    "fortran order row": np.asfortranarray(grid)[2],
    "nan": np.array([1.0, np.nan, 0.0], dtype=np.float32),
    "infinity": np.array([np.inf, 0.0, 0.0]),
    "wrong length": np.zeros(4, dtype=np.float32),
    "empty": np.zeros(0, dtype=np.float32),
    "int32": np.array([1, 2, 3], dtype=np.int32),
    "float16": np.array([0.5, 1.5, 2.5], dtype=np.float16),
    "bool": np.array([True, False, True]),
    "complex": np.array([1, 2, 3], dtype=np.complex64),
    "big-endian float32": np.array([1.5, 2.5, 3.5], dtype=">f4"),
    "object": np.array([1.0, 2.0, 3.0], dtype=object),
    "strings": np.array(["1", "2", "3"]),
    "two dimensions 1x3": np.ones((1, 3), dtype=np.float32),
    "two dimensions 3x1": np.ones((3, 1), dtype=np.float32),
    "zero dimensions": np.array(1.0, dtype=np.float32),
    "memoryview": memoryview(np.array([1.0, 2.0, 3.0], dtype=np.float32)),
    "memoryview cast": memoryview(struct.pack("3d", 0.25, 0.5, 0.75)).cast("d"),
    "array f": array.array("f", [1.0, 2.0, 3.0]),
    "array d": array.array("d", [0.1, 0.2, 0.3]),
    "array i": array.array("i", [1, 2, 3]),
    "bytes": b"\x01\x02\x03",
    "bytearray": bytearray(b"\x04\x05\x06"),
}


@pytest.fixture
def db(tmp_path):
    with Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate", dense_vector_dimension=3) as d:
        yield d


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("name", list(CASES))
def test_buffer_input_matches_the_item_by_item_conversion(db, name):
    given = CASES[name]
    n = [0]

    def write(v):
        n[0] += 1
        node = db.upsert_node("V", f"{name}-{n[0]}", dense_vector=v)
        return db.get_node(node).dense_vector

    def search(v):
        return [h.node_id for h in db.vector_search("dense", 3, dense_query=v)]

    def batch(v):
        n[0] += 1
        (node,) = db.batch_upsert_nodes([{"labels": ["V"], "key": f"{name}-b{n[0]}", "dense_vector": v}])
        return db.get_node(node).dense_vector

    for call in (write, search, batch):
        assert outcome(lambda: call(given)) == outcome(lambda: call(Items(given))), call.__name__


@pytest.mark.parametrize("name, want", [
    ("float32", [f32(0.1), -2.5, f32(3e38)]),
    ("float64 rounds to nearest float32", [f32(0.1), f32(1e-45), -3.4028234663852886e38]),
    ("strided", [0.0, 2.0, 4.0]),
    ("reversed", [2.0, 1.0, 0.0]),
    ("column of a matrix", [f32(1 / 7), f32(4 / 7), f32(7 / 7)]),
    ("fortran order row", [f32(6 / 7), f32(7 / 7), f32(8 / 7)]),
    ("memoryview", [1.0, 2.0, 3.0]),
    ("memoryview cast", [0.25, 0.5, 0.75]),
    ("array f", [1.0, 2.0, 3.0]),
    ("array d", [f32(0.1), f32(0.2), f32(0.3)]),
])
def test_buffer_values_are_stored_exactly(db, name, want):
    node = db.upsert_node("V", "k", dense_vector=CASES[name])
    assert db.get_node(node).dense_vector == want


def test_refusals_keep_their_texts(db):
    kind, text = outcome(lambda: db.upsert_node("V", "a", dense_vector=CASES["nan"]))
    assert kind == "VelstrandError" and "NaN" in text
    kind, text = outcome(lambda: db.upsert_node("V", "b", dense_vector=CASES["zero dimensions"]))
    assert kind == "TypeError"


def test_a_buffer_changed_after_the_call_leaves_the_stored_vector(db):
    v = np.array([1.0, 2.0, 3.0], dtype=np.float32)
    node = db.upsert_node("V", "k", dense_vector=v)
    v[:] = 9.0
    assert db.get_node(node).dense_vector == [1.0, 2.0, 3.0]


class NoItems(array.array):
    """Floats whose items cannot be read one by one: only the buffer works."""

    def __getitem__(self, i):
        raise AssertionError("read element by element")


def test_float_buffers_are_not_read_element_by_element(db):
    node = db.upsert_node("V", "k", dense_vector=NoItems("f", [1.0, 2.0, 3.0]))
    assert db.get_node(node).dense_vector == [1.0, 2.0, 3.0]
    node = db.upsert_node("V", "l", dense_vector=NoItems("d", [0.5, 0.25, 0.125]))
    assert db.get_node(node).dense_vector == [0.5, 0.25, 0.125]
    # Integer items have no float buffer form: they go item by item.
    with pytest.raises(AssertionError, match="element by element"):
        db.upsert_node("V", "m", dense_vector=NoItems("i", [1, 2, 3]))


def test_numpy_is_the_package_extra_the_guide_names():
    # The module reads arrays through the buffer protocol and never imports
    # numpy; the extra only installs it.
    tomllib = pytest.importorskip("tomllib")
    root = os.path.join(os.path.dirname(__file__), "..", "..")
    with open(os.path.join(root, "pyproject.toml"), "rb") as f:
        extras = tomllib.load(f)["project"]["optional-dependencies"]
    assert extras["numpy"] == ["numpy"]
    with open(os.path.join(root, "docs", "vectors.md"), encoding="utf-8") as f:
        assert "velstrand[numpy]" in f.read()
