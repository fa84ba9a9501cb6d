"""Property values crossing the boundary: the conversion order, the variants
each Python value becomes, and the refusals."""
import math
import sys

import pytest


class IndexOnly:
    def __index__(self):
        return 7


class FloatOnly:
    def __float__(self):
        return 2.5


class Both:
    def __index__(self):
        return 3

    def __float__(self):
        return 9.5


class IntSub(int):
    pass


class StrSub(str):
    pass


# value, variant, value read back
ROUND_TRIPS = [
    (None, "Null", None),
    (True, "Bool", True),
    (False, "Bool", False),
    (-1, "Int", -1),
    (-1.0, "Float", -1.0),
    (0, "Int", 0),
    (2**63 - 1, "Int", 2**63 - 1),
    (-(2**63), "Int", -(2**63)),
    (2**63, "Float", 9223372036854775808.0),
    (2**64 + 5, "Float", float(2**64 + 5)),
    (-(2**63) - 1, "Float", float(-(2**63) - 1)),
    (-int(sys.float_info.max), "Float", -sys.float_info.max),
    (IntSub(5), "Int", 5),
    (IndexOnly(), "Int", 7),
    (FloatOnly(), "Float", 2.5),
    (Both(), "Int", 3),
    ("", "String", ""),
    ("héllo", "String", "héllo"),
    (StrSub("s"), "String", "s"),
    (b"", "Bytes", b""),
    (b"\x00\xff", "Bytes", b"\x00\xff"),
    ([], "Array", []),
    ([1, [True, None]], "Array", [1, [True, None]]),
    ({}, "Map", {}),
]


@pytest.mark.parametrize("value,variant,back", ROUND_TRIPS)
def test_round_trip(probe, value, variant, back):
    assert probe.prop_tag(value) == variant
    result = probe.prop_roundtrip(value)
    assert result == back and type(result) is type(back)


def test_nan_and_infinity_are_floats(probe):
    assert math.isnan(probe.prop_roundtrip(float("nan")))
    assert probe.prop_roundtrip(float("-inf")) == float("-inf")


@pytest.mark.parametrize("value,name", [
    ((1,), "tuple"), (bytearray(b"x"), "bytearray"), ({1}, "set"),
    ("\ud800", "str"), (memoryview(b"x"), "memoryview"), ([1, (2,)], "tuple"),
])
def test_unsupported_values(probe, value, name):
    with pytest.raises(TypeError) as e:
        probe.prop_roundtrip(value)
    assert str(e.value) == f"Unsupported property value type: {name}"


@pytest.mark.parametrize("value", [2**1024, -(10**400), [1, 10**400], IntSub(10**400)])
def test_an_integer_beyond_the_floats_is_out_of_range(probe, value):
    with pytest.raises(OverflowError) as e:
        probe.prop_roundtrip(value)
    assert str(e.value) == ("integer out of range: a property stores integers from -2**63 to 2**63-1 as they are "
                            "and larger ones as the nearest 64-bit float, up to about 1.8e308")


def test_maps_come_back_in_key_byte_order_at_every_level(probe):
    out = probe.props_roundtrip({"b": 1, "a": {"z": 1, "B": 2, "é": 3, "aa": 4}, "A": 0})
    assert list(out) == ["A", "a", "b"]
    assert list(out["a"]) == ["B", "aa", "z", "é"]


def test_map_key_must_be_str(probe):
    with pytest.raises(TypeError):
        probe.props_roundtrip({1: "x"})
    with pytest.raises(UnicodeEncodeError):
        probe.props_roundtrip({"\udc80": 1})


def nest(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def test_nesting_is_bounded(probe):
    # The stored form holds at most 1023 nested maps and arrays; a props dict
    # is one of them.
    assert probe.prop_tag(nest(1023)) == "Array"
    with pytest.raises(ValueError, match="^property value nests more than 1023 maps and arrays$"):
        probe.prop_roundtrip(nest(1024))
    probe.props_roundtrip({"p": nest(1022)})
    with pytest.raises(ValueError, match="more than 1023"):
        probe.props_roundtrip({"p": nest(1023)})
    nested = {}
    for _ in range(100000):
        nested = {"k": nested}
    with pytest.raises(ValueError, match="more than 1023"):
        probe.props_roundtrip(nested)


def test_the_deepest_accepted_value_is_stored_and_read_back(db):
    node_id = db.upsert_node("A", "deep", props={"p": nest(1022)})
    value = db.get_node(node_id).props["p"]
    depth = 0
    while value:
        value, depth = value[0], depth + 1
    assert depth == 1021
    with pytest.raises(ValueError, match="more than 1023"):
        db.upsert_node("A", "deeper", props={"p": nest(1023)})


def test_dict_changing_size_during_conversion_fails(probe):
    d = {}

    class Grow:
        def __index__(self):
            d["later"] = 1
            return 1

    d["a"] = Grow()
    with pytest.raises(RuntimeError):
        probe.props_roundtrip(d)


def test_unsigned_values_keep_their_magnitude(probe):
    assert probe.uint_to_py(2**64 - 1) == 18446744073709551615


@pytest.mark.parametrize("value,text", [
    ("abc", "'abc'"), (float("nan"), "nan"), (None, "None"), (True, "True"),
    (1.5, "1.5"), (b"\x00", "b'\\x00'"), ([1, "a"], "[1, 'a']"), ({"a": 1}, "{'a': 1}"),
])
def test_repr_text(probe, value, text):
    assert probe.prop_repr_of(value) == text


# JSON text, value, variant
JSON_CASES = [
    ("9223372036854775807", 9223372036854775807, "Int"),
    ("9223372036854775808", 9223372036854775808.0, "Float"),
    ("18446744073709551615", 18446744073709551616.0, "Float"),
    ("-9223372036854775808", -9223372036854775808, "Int"),
    ("1.0", 1.0, "Float"),
    ("1e2", 100.0, "Float"),
    ("null", None, "Null"),
    ('"x"', "x", "String"),
    ("[]", [], "Array"),
    ("{}", {}, "Map"),
]


@pytest.mark.parametrize("text,value,variant", JSON_CASES)
def test_json_values(probe, text, value, variant):
    values, tags = probe.json_props('{"v": %s}' % text)
    assert values["v"] == value and type(values["v"]) is type(value)
    assert tags["v"] == variant


def test_json_objects(probe):
    values, _ = probe.json_props('{"b": 1, "a": [true, null]}')
    assert list(values) == ["a", "b"] and values["a"] == [True, None]
    assert probe.json_props("{}") == ({}, {})
    values, _ = probe.json_props('{"k": 1, "k": 2}')
    assert values == {"k": 2}
