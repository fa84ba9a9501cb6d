"""The direct props reader of the binary batches against the general JSON
path: the text it takes must map exactly as the general path maps it, and
everything doubtful must be left to the general path (which words the
errors)."""
import random

import pytest


def doc(value):
    raw = value if isinstance(value, bytes) else value.encode()
    return b'{"v": ' + raw + b"}"


def nested(levels):
    return b'{"v":' * levels + b"1" + b"}" * levels


# Taken by the direct reader, with the general path's values.
TAKEN = [
    b"{}", b" \t\r\n{ \n}\r\n", b'{"a":1,"b":[true,false,null],"c":{"d":"e"}}',
    b'{ "a" : 1 , "b" : [ 1 , [ 2 , [ ] ] ] }',
    # A repeated key keeps its later value, nested maps too.
    b'{"k":1,"k":"two"}', b'{"m":{"k":[1],"k":{"x":null}},"m2":{}}',
    doc("0"), doc("-0"), doc("7"), doc("-7"),
    doc("123456789012345678"), doc("-123456789012345678"), doc("999999999999999999"),
    doc("-0.0"), doc("0.0"), doc("1.5"), doc("-2.25"), doc("1e2"), doc("1E2"), doc("1e+2"),
    doc("1e-2"), doc("0.1"), doc("2.5E-3"), doc("1.7976931348623157e308"),
    doc("12345678901234567890.5"), doc("0e0"), doc("-0e-0"), doc("100000000000000000000e-20"),
    doc('""'), doc('"plain"'), doc(r'"\"\\\/\b\f\n\r\t"'), doc(r'"\u0000"'), doc(r'"\u001f"'),
    doc(r'"\u00e9\u00E9"'), doc(r'"\u20ac"'), doc(r'"\uffff"'), doc(r'"\ud83d\ude00"'),
    doc(r'"\uDBFF\uDFFF"'), doc('"é€😀\x7f"'), doc(r'"a\u0062c\n"'),
    b'{"\\u0061":1,"a":2}', '{"ключ":"значение"}'.encode(),
    nested(63), nested(64),
]

# Left to the general path: errors of every kind, and what it alone settles.
LEFT = [
    b"", b" ", b"[]", b'"x"', b"1", b"null", b"{", b"}", b'{"a"}', b'{"a":}', b'{"a":1,}',
    b'{"a":1 "b":2}', b'{,"a":1}', b"{a:1}", b"{'a':1}", b'{"a":1} x', b'{"a":1}{}',
    b'{"a":1},', b"\x0b{}", b"{}\x0c", "\u00a0{}".encode(), b'{"a":1}\xc2\xa0', b'{"a" 1}',
    doc("[1,]"), doc("[,1]"), doc("[1 2]"), doc("[1"), doc("{"),
    doc("tru"), doc("nul"), doc("fals"), doc("True"), doc("NaN"), doc("Infinity"),
    doc("-Infinity"), doc("undefined"),
    # Numbers: malformed, too long for the direct reader, or out of range.
    doc("01"), doc("-01"), doc("00"), doc("-"), doc("+1"), doc("1."), doc(".5"), doc("1e"),
    doc("1e+"), doc("1.e3"), doc("0x10"), doc("1_000"), doc("--1"),
    doc("1234567890123456789"), doc("-1234567890123456789"), doc("9223372036854775807"),
    doc("-9223372036854775808"), doc("9223372036854775808"), doc("18446744073709551615"),
    doc("18446744073709551616"), doc("-18446744073709551616"), doc("0000000000000000001"),
    doc("1e400"), doc("-1e400"), doc("1e-400"), doc("-1e-400"), doc("1" * 400),
    # Strings: escapes, surrogates, control characters, UTF-8.
    doc(r'"\x"'), doc(r'"\u12"'), doc(r'"\u12G4"'), doc(r'"\U0041"'), doc('"\\'),
    doc(r'"\ud800"'), doc(r'"\ud800x"'), doc(r'"\ud800\u0041"'), doc(r'"\ud800\ud800"'),
    doc(r'"\udc00"'), doc(r'"\udfff\ud800"'), doc(r'"\ud800\n"'),
    doc(b'"\x01"'), doc(b'"a\nb"'), doc(b'"\x1f"'), doc(b'"abc'),
    doc(b'"\xff"'), doc(b'"\x80"'), doc(b'"\xc0\x80"'), doc(b'"\xc1\xbf"'),
    doc(b'"\xe0\x80\x80"'), doc(b'"\xed\xa0\x80"'), doc(b'"\xf0\x80\x80\x80"'),
    doc(b'"\xf4\x90\x80\x80"'), doc(b'"\xf5\x80\x80\x80"'), doc(b'"\xc3"'), doc(b'"\xe2\x82"'),
    doc(b'"\xe2\x82\\n"'), doc(b'"\xf0\x9f\x98"'), b'{"\xff":1}', b'{"a":1,"\xc3":2}',
    # Deeper than the direct reader goes: up to the general limit and past it.
    nested(65), nested(127), nested(128), b'{"v":' + b"[" * 70 + b"]" * 70 + b"}",
]


@pytest.mark.parametrize("data", TAKEN)
def test_taken_text_maps_as_the_general_path_does(probe, data):
    assert probe.json_props_fast_check(data) == "fast"


@pytest.mark.parametrize("data", LEFT)
def test_doubtful_text_is_left_to_the_general_path(probe, data):
    assert probe.json_props_fast_check(data) == "general"


SEEDS = [
    b'{"name":"user 12","age":12,"tags":["a","b"],"w":-1.5e-3}',
    b'{"s":"\\u00e9\\ud83d\\ude00\\n","n":null,"t":true,"m":{"x":[0,-0,1e2]}}',
    '{"k":"é€😀","k":[{"a":{}}],"z":-0.0}'.encode(),
]
# Bytes that steer the grammar: structure, number and escape characters,
# and the starts of broken UTF-8.
STEER = b'{}[]:,"\\u0d8Ee+-.019 \n\tnulltruefalse\x00\x1f\x7f\x80\xbf\xc0\xc3\xe2\xed\xf0\xf4\xff'


def mutations(seed, rng):
    data = bytearray(seed)
    for _ in range(rng.randint(1, 3)):
        op, at = rng.randrange(3), rng.randrange(len(data) + 1)
        byte = STEER[rng.randrange(len(STEER))]
        if op == 0 and at < len(data):
            data[at] = byte
        elif op == 1:
            data.insert(at, byte)
        elif at < len(data):
            del data[at]
    return bytes(data)


def test_mutated_text_never_maps_otherwise(probe):
    # Random edits of valid objects: the direct reader may leave any text to
    # the general path, but what it takes must map exactly as it does there.
    rng = random.Random(20240517)
    seen = {"fast": 0, "general": 0}
    for seed in SEEDS:
        for _ in range(4000):
            data = mutations(seed, rng)
            status = probe.json_props_fast_check(data)
            assert status != "mismatch", data
            seen[status] += 1
    assert seen["fast"] > 1000 and seen["general"] > 1000


# The direct MessagePack encoder of the same text: what it takes must be
# byte for byte the map route's form; it also leaves repeated keys.
REPEATED_KEYS = [b'{"k":1,"k":"two"}', b'{"m":{"k":[1],"k":{"x":null}},"m2":{}}',
                 b'{"\\u0061":1,"a":2}', b'{"b":1,"a":2,"b":3}']
ENCODED = [d for d in TAKEN if d not in REPEATED_KEYS] + [
    # Keys out of byte order, at the top and nested, and past one-byte
    # container headers and string lengths.
    b'{"b":1,"a":{"z":[3,{"y":1,"x":2}],"c":null},"\xc3\xa9":0,"B":2}',
    ("{" + ",".join(f'"k{i:02d}":{i}' for i in reversed(range(40))) + "}").encode(),
    doc("[" + ",".join(str(i) for i in range(300)) + "]"),
    doc('"' + "x" * 40 + '"'), doc('"' + "y" * 300 + '"'), doc('"' + "\\n" * 70000 + '"'),
    doc('{"' + "k" * 40 + '":{"' + "j" * 300 + '":[]}}'),
    b'{"v":' + b"[" * 62 + b"]" * 62 + b"}",
]


@pytest.mark.parametrize("data", ENCODED)
def test_encoded_text_is_the_map_routes_form(probe, data):
    assert probe.json_props_msgpack_check(data) == "direct"


@pytest.mark.parametrize("data", REPEATED_KEYS + LEFT)
def test_repeated_keys_and_doubtful_text_are_left_to_the_map_route(probe, data):
    assert probe.json_props_msgpack_check(data) == "left"


def test_mutated_text_never_encodes_otherwise(probe):
    rng = random.Random(20261219)
    seen = {"direct": 0, "left": 0}
    for seed in SEEDS + [ENCODED[-8]]:
        for _ in range(3000):
            data = mutations(seed, rng)
            status = probe.json_props_msgpack_check(data)
            assert status != "mismatch", data
            seen[status] += 1
    assert seen["direct"] > 1000 and seen["left"] > 1000
