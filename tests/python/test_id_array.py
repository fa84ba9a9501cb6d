import pytest


def test_empty_array(probe):
    a = probe.id_array([])
    assert len(a) == 0 and not a and repr(a) == "IdArray(len=0)" and str(a) == repr(a)
    for i in (0, -1):
        with pytest.raises(IndexError, match="index out of range"):
            a[i]
    assert list(a) == [] and a == []


def test_indexing_and_membership(probe):
    a = probe.id_array([5, 7, 9])
    assert (a[0], a[-1], a[-3], a[True]) == (5, 9, 5, 7)
    for i in (-4, 3):
        with pytest.raises(IndexError):
            a[i]
    with pytest.raises(TypeError, match="index"):
        a[0:2]
    with pytest.raises(TypeError):
        a["1"]
    with pytest.raises(OverflowError):
        a[2**63]
    assert 7 in a and 8 not in a and True not in a
    with pytest.raises(OverflowError):
        -1 in a
    with pytest.raises(TypeError):
        "7" in a


@pytest.mark.parametrize("other,equal", [
    ([5, 7, 9], True), ((5, 7, 9), True), (range(5, 10, 2), True), (b"\x05\x07\x09", True),
    ([5, 7], False), ([9, 7, 5], False), ("579", False), ([5, 7, -9], False), (None, False),
    ({5, 7, 9}, False), ([5, 7, "9"], False),
])
def test_equality(probe, other, equal):
    a = probe.id_array([5, 7, 9])
    assert (a == other) is equal
    assert (other == a) is equal
    assert (a != other) is (not equal)


def test_array_to_array_and_protocols(probe):
    a = probe.id_array([5, 7, 9])
    assert a == probe.id_array([5, 7, 9]) and a != probe.id_array([5, 7])
    with pytest.raises(TypeError):
        a < a
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        reversed(a)
    i1, i2 = iter(a), iter(a)
    assert next(i1) == 5 and next(i1) == 7 and next(i2) == 5
    assert iter(i1) is i1
    assert list(i1) == [9]
    with pytest.raises(StopIteration):
        next(i1)
    with pytest.raises(StopIteration):
        next(i1)
    lst = a.to_list()
    lst.append(1)
    assert len(a) == 3 and a.to_list() == [5, 7, 9] and a.to_list() is not a.to_list()
    assert type(a).to_list.__doc__ == "Materialize as a plain Python list."


def test_large_ids(probe):
    a = probe.id_array([2**64 - 1])
    assert a[0] == 2**64 - 1 and 2**64 - 1 in a and a == [2**64 - 1]
    with pytest.raises(OverflowError):
        2**64 in a
