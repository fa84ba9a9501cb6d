"""Values a MERGE action computes from the statement's own elements (the
node it creates, the existing node it matches) while the writes run: every shape an
expression can read an element's properties in sees the same properties,
whatever the storage state of the matched node."""
import pytest

from conftest import open_in_state

# (expression over t, the value it gives for t = {a: 1, b: 2, c: 'q'}, one
# label, a key of one letter)
READS = [
    ("t.a + t.b", 3),
    ("-t.a", -1),
    ("[t.b, t.a, t.c]", [2, 1, "q"]),
    ("CASE WHEN t.a > 5 THEN t.zz WHEN t.a = 1 THEN t.c ELSE t.b END", "q"),
    ("CASE t.c WHEN 'q' THEN t.b END", 2),
    ("coalesce(t.zz, t.b)", 2),
    ("upper(t.c)", "Q"),
    ("t.zz IS NULL AND t.a IS NOT NULL", True),
    ("size(labels(t)) + t.b", 3),
    ("size(elementKey(t)) + t.b", 3),
]

STATEMENTS = {
    "created": "MERGE (t:Town {elementKey: 'y'}) ON CREATE SET t.a = 1, t.b = 2, t.c = 'q', t.r = {expr} "
               "RETURN t.r AS r",
    "matched": "MERGE (t:Town {elementKey: 'x'}) ON MATCH SET t.r = {expr} RETURN t.r AS r",
}


def test_set_values_read_every_property_they_name(tmp_path, storage_state):
    db = open_in_state(tmp_path / "db", storage_state, ["CREATE (:Town {elementKey: 'x', a: 1, b: 2, c: 'q'})"])
    try:
        for expr, want in READS:
            for shape, statement in STATEMENTS.items():
                if shape == "created":
                    db.execute_gql("MATCH (t:Town {elementKey: 'y'}) DETACH DELETE t", allow_full_scan=True)
                got = db.execute_gql(statement.replace("{expr}", expr), allow_full_scan=True)["rows"]
                assert got == [{"r": want}], (shape, expr)
    finally:
        db.close()


def nested_list(levels):
    v = 1
    for _ in range(levels):
        v = [v]
    return v


DEEP = "GQL parameter error for $z at line 1, column 1 (expected nesting depth <= 64): " \
       "parameter '$z' nests deeper than 64 levels"

# (statement, whether it is refused for a $z of 64 list levels); a too-deep
# parameter fails every value the statement computes, also one that does
# not name it (ON CREATE SET n.v = $a).
DEEP_PARAM_CASES = [
    ("CREATE (:Town {elementKey: 'c', v: $z, w: $a})", True),
    ("MERGE (n:Town {elementKey: 'c'}) ON MATCH SET n.w = size($z) ON CREATE SET n.v = $a", True),
    ("MERGE (n:Town {elementKey: 'c'}) ON CREATE SET n.v = $a", False),
]


def test_a_parameter_nesting_too_deep_refuses_the_mutation(tmp_path):
    import velstrand

    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    try:
        for statement, refused in DEEP_PARAM_CASES:
            params = {"a": 1, "z": nested_list(64)} if "$z" in statement else {"a": 1}
            if refused:
                with pytest.raises(velstrand.VelstrandError) as e:
                    db.execute_gql(statement, params)
                assert str(e.value) == DEEP, statement
                assert db.get_node_by_key("Town", "c") is None, statement
            else:
                db.execute_gql(statement, params)
                assert db.get_node_by_key("Town", "c") is not None, statement
    finally:
        db.close()
