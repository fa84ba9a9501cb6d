import math

import pytest

from velstrand import PropertyRangeBound, PropertyRangeCursor, TraversalCursor


def test_traversal_cursor():
    c = TraversalCursor(0, 0)
    assert repr(c) == "TraversalCursor(depth=0, last_node_id=0)"
    c = TraversalCursor(depth=2**32 - 1, last_node_id=2**64 - 1)
    assert (c.depth, c.last_node_id) == (2**32 - 1, 2**64 - 1)
    for args in [(-1, 5), (2**32, 5), (0, -1), (0, 2**64)]:
        with pytest.raises(OverflowError):
            TraversalCursor(*args)
    with pytest.raises(TypeError, match="argument 'depth'"):
        TraversalCursor("1", 5)
    with pytest.raises(TypeError, match="argument 'last_node_id'"):
        TraversalCursor(1, 5.0)
    with pytest.raises(OverflowError, match="argument 'depth'"):
        TraversalCursor(-1, 5.0)  # depth is converted first
    with pytest.raises(AttributeError):
        c.depth = 1


def test_range_bound():
    b = PropertyRangeBound(5, domain="int")
    assert (b.inclusive, b.value, b.domain) == (True, 5, "int")
    assert repr(b) == "PropertyRangeBound(value=5, inclusive=true, domain='int')"
    f = PropertyRangeBound(5, inclusive=False, domain="float")
    assert f.value == 5.0 and type(f.value) is float and f.domain == "float"
    assert repr(f) == "PropertyRangeBound(value=5.0, inclusive=false, domain='float')"
    u = PropertyRangeBound(2**64 - 1, domain="uint")
    assert u.value == 2**64 - 1 and u.domain == "uint"
    assert b.value is not None and b.value == b.value


@pytest.mark.parametrize("kwargs,exc,text", [
    (dict(value=True, domain="int"), TypeError, "property range values must be numeric, not bool"),
    (dict(value=True, domain="uint"), TypeError, "property range values must be numeric, not bool"),
    (dict(value=False, domain="float"), TypeError, "property range values must be numeric, not bool"),
    (dict(value=math.inf, domain="float"), ValueError, "property range float values must be finite"),
    (dict(value=math.nan, domain="float"), ValueError, "property range float values must be finite"),
    (dict(value=-1, domain="uint"), OverflowError, None),
    (dict(value=2**63, domain="int"), OverflowError, None),
    (dict(value=1.5, domain="int"), TypeError, None),
    (dict(value="1", domain="float"), TypeError, None),
    (dict(value=5, inclusive=1, domain="int"), TypeError, "inclusive"),
    (dict(value=5, inclusive=None, domain="int"), TypeError, "inclusive"),
    (dict(value=5, domain=1), TypeError, "domain"),
    (dict(value=5), TypeError, "domain"),
])
def test_range_bound_refusals(kwargs, exc, text):
    with pytest.raises(exc) as e:
        PropertyRangeBound(**kwargs)
    if text:
        assert text in str(e.value)


@pytest.mark.parametrize("domain", ["Int", "integer", " int", ""])
def test_bad_domain_text(domain):
    with pytest.raises(ValueError) as e:
        PropertyRangeBound(5, domain=domain)
    assert str(e.value) == (f"Invalid range value type annotation '{domain}'. "
                            "Must be 'int', 'uint', or 'float'.")


def test_range_cursor():
    c = PropertyRangeCursor(2.5, 7, domain="float")
    assert (c.value, c.node_id, c.domain) == (2.5, 7, "float")
    assert repr(c) == "PropertyRangeCursor(value=2.5, node_id=7, domain='float')"
    with pytest.raises(OverflowError, match="node_id"):
        PropertyRangeCursor(1, -1, domain="int")
    with pytest.raises(TypeError, match="node_id"):
        PropertyRangeCursor(1, "7", domain="bogus")  # node_id before domain
    with pytest.raises(ValueError, match="annotation"):
        PropertyRangeCursor(1, 7, domain="bogus")
    with pytest.raises(TypeError):
        PropertyRangeCursor(1, 7, "int")  # domain is keyword-only
