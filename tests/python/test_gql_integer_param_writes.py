"""Integers written through GQL parameters: the kind they are stored as, and
whole-label group-bys over a label whose integers are of both kinds, in
every storage state."""
import pytest
import velstrand

from conftest import open_in_state

# An Int near the top of the signed range: added to an Int 33 it overflows,
# added to a UInt 33 it gives the unsigned sum. That is how a stored kind
# shows through a query.
NEAR_TOP = 9223372036854775800
OVERFLOW = "graph row integer addition overflowed"


@pytest.mark.parametrize("write, params, unsigned", [
    ("MATCH (n:P {elementKey: 'k'}) SET n.age = $x", {"x": 33}, True),
    ("MATCH (n:P {elementKey: 'k'}) SET n += {age: $x}", {"x": 33}, True),
    ("CREATE (:P {elementKey: 'k', age: $x})", {"x": 33}, True),
    ("MATCH (n:P {elementKey: 'k'}) SET n.age = 33", None, False),
    (None, None, False),  # the Python API's write of the int 33
])
def test_a_non_negative_integer_parameter_is_stored_unsigned(tmp_path, write, params, unsigned):
    # The parameter 33 arrives unsigned and the write keeps its kind; the
    # literal 33 and a Python int are signed.
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    try:
        if write is None or not write.startswith("CREATE"):
            db.upsert_node("P", "k", props={"age": 33 if write is None else 1})
        if write is not None:
            db.execute_gql(write, params)
        read = f"MATCH (n:P {{elementKey: 'k'}}) RETURN n.age AS a, n.age + {NEAR_TOP} AS b"
        if unsigned:
            assert db.execute_gql(read, compact_rows=True)["rows"] == [[33, 33 + NEAR_TOP]]
        else:
            assert db.execute_gql("MATCH (n:P) RETURN n.age AS a", compact_rows=True)["rows"] == [[33]]
            with pytest.raises(velstrand.VelstrandError, match=OVERFLOW):
                db.execute_gql(read)
        # A negative parameter is signed either way.
        db.execute_gql("MATCH (n:P {elementKey: 'k'}) SET n.age = $x", {"x": -33})
        assert db.execute_gql(read, compact_rows=True)["rows"] == [[-33, NEAR_TOP - 33]]
    finally:
        db.close()


CITIES = ["c0", "c1", "c2", None]
# (key, city, age) as the fixture writes them with literals; None: no age.
PEOPLE = [(f"k{i}", CITIES[i % 4], None if i % 9 == 4 else (i * 7) % 50 - 10) for i in range(48)]
# Parameterised writes over them: non-negative values are stored unsigned,
# equal to signed ages of their groups; a negative one stays signed; a
# large one stays exact.
PARAM_AGES = {"k1": 33, "k5": 33, "k2": 0, "k6": -3, "k7": 2**40, "k11": 40, "k12": 7, "k13": 29,
              "k4": 12, "k0": 18}
GROUPED = ("MATCH (n:Person) RETURN n.city AS c, count(*) AS k, count(n.age) AS m, sum(n.age) AS s, "
           "avg(n.age) AS a, min(n.age) AS lo, max(n.age) AS hi")


def statements():
    create = ", ".join(
        "(:Person {elementKey: '%s'%s%s})" % (k, "" if c is None else f", city: '{c}'",
                                               "" if a is None else f", age: {a}")
        for k, c, a in PEOPLE)
    return [f"CREATE {create}"] + [("MATCH (n:Person {elementKey: $k}) SET n.age = $x", {"k": k, "x": x})
                                   for k, x in PARAM_AGES.items()]


def model():
    groups = {}
    for k, c, a in PEOPLE:
        groups.setdefault(c, []).append(PARAM_AGES.get(k, a))
    out = []
    for c, ages in groups.items():
        xs = [a for a in ages if a is not None]
        out.append((c, len(ages), len(xs), sum(xs), sum(xs) / len(xs), min(xs), max(xs)))
    return sorted(out, key=repr)


def test_group_by_over_integers_of_both_kinds_equals_a_model(tmp_path, storage_state):
    db = open_in_state(tmp_path / "db", storage_state, statements())
    try:
        for options in ({}, {"include_plan": True}):
            rows = db.execute_gql(GROUPED, allow_full_scan=True, compact_rows=True, **options)["rows"]
            assert sorted(map(tuple, rows), key=repr) == model()
        # One of the unsigned ages: a kind the group-by reads through.
        read = f"MATCH (n:Person {{elementKey: 'k1'}}) RETURN n.age + {NEAR_TOP} AS b"
        assert db.execute_gql(read, compact_rows=True)["rows"] == [[33 + NEAR_TOP]]
        db.flush()
        db.compact()
        rows = db.execute_gql(GROUPED, allow_full_scan=True, compact_rows=True)["rows"]
        assert sorted(map(tuple, rows), key=repr) == model()
    finally:
        db.close()
