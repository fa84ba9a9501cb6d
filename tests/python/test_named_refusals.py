"""Refusals of bad input name what to change: the property, argument,
parameter, option or place in the statement, and the form that is taken."""
import numpy as np
import pytest

from velstrand import Velstrand, VelstrandError


def store_with_vectors(path):
    Velstrand.open(path, dense_vector_dimension=4).close()
    return path


# (what the call is, the call on (database, path), the error class, texts
# the message holds)
CASES = [
    ("map key of a property", lambda db, p: db.upsert_node("P", "k", props={"m": {1: "a"}}),
     TypeError, ["property 'm'", "map keys must be strings", "'int'"]),
    ("map key deeper in a property", lambda db, p: db.upsert_edge(1, 1, "E", props={"q": [{"r": {2.5: 1}}]}),
     TypeError, ["property 'q'", "map keys must be strings", "'float'"]),
    ("two-dimensional vector", lambda db, p: db.upsert_node("P", "k", dense_vector=np.zeros((2, 2), np.float32)),
     TypeError, ["dense_vector", "must be one-dimensional"]),
    ("vector of rows", lambda db, p: db.upsert_node("P", "k", dense_vector=[[1.0, 2.0], [3.0, 4.0]]),
     TypeError, ["dense_vector", "must be one-dimensional"]),
    ("unbounded shortest path",
     lambda db, p: db.execute_gql("MATCH p = shortestPath((a:P)-[*]-(b:P)) RETURN length(p) AS l"),
     VelstrandError, ["unbounded VLP", "finite upper bound", "shortestPath((a)-[:T*1..6]->(b))"]),
    ("shortest path without an upper bound",
     lambda db, p: db.execute_gql("MATCH p = shortestPath((a:P)-[:T*2..]->(b:P)) RETURN length(p) AS l"),
     VelstrandError, ["finite upper bound", "*1..6"]),
    ("index declaration", lambda db, p: db.execute_gql("CREATE INDEX FOR (n:P) ON (n.x)"),
     VelstrandError, ["GQL index DDL", "CREATE PROPERTY INDEX FOR (n:Label) ON (n.prop) KIND EQUALITY|RANGE"]),
    ("index removal", lambda db, p: db.execute_gql("DROP INDEX idx"),
     VelstrandError, ["DROP PROPERTY INDEX FOR (n:Label) ON (n.prop) KIND EQUALITY|RANGE"]),
    ("missing parameter", lambda db, p: db.execute_gql("MATCH (n:P) WHERE n.i = $x RETURN n.i AS i"),
     VelstrandError, ["$x", "missing parameter '$x'", "line 1, column 25"]),
    ("missing parameter of a write", lambda db, p: db.execute_gql("CREATE (:P {elementKey: $k})"),
     VelstrandError, ["missing parameter '$k'"]),
    ("comparison of two kinds",
     lambda db, p: db.execute_gql("MATCH (n:S) RETURN n.s < 1 AS y", allow_full_scan=True),
     VelstrandError, ["ordering comparison", "String < Int", "line 1, column 20"]),
    ("comparison of two kinds after WITH",
     lambda db, p: db.execute_gql("MATCH (n:S) WITH n WHERE n.s >= true RETURN n.s AS y", allow_full_scan=True),
     VelstrandError, ["ordering comparison", "String >= Bool", "line 1, column 26"]),
    ("comparison of two kinds in an ORDER BY item",
     lambda db, p: db.execute_gql("MATCH (n:S) RETURN n.s AS y ORDER BY n.s < 1", allow_full_scan=True),
     VelstrandError, ["String < Int", "line 1, column 38"]),
    ("dense vector options at open",
     lambda db, p: Velstrand.open(store_with_vectors(p + "-v"), dense_vector_dimension=8,
                                  dense_vector_metric="dot_product"),
     VelstrandError, ["stores dense_vector_dimension=4, dense_vector_metric='cosine'",
                      "requested dense_vector_dimension=8, dense_vector_metric='dot_product'"]),
]


@pytest.mark.parametrize("call, kind, texts", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_refusal_names_what_to_change(tmp_path, call, kind, texts):
    path = str(tmp_path / "db")
    with Velstrand.open(path) as db:
        db.execute_gql("CREATE (:S {elementKey: 's', s: 'x'})")
        with pytest.raises(kind) as err:
            call(db, path)
    message = str(err.value)
    for text in texts:
        assert text in message
    for internal in ("GqlParamValue", "DenseVectorConfig", "0-dimensional", "cannot be converted to 'str'"):
        assert internal not in message


def test_an_integer_array_is_a_dense_vector(tmp_path):
    # Integer arrays are taken as the items they hold (the type stub says so
    # too).
    with Velstrand.open(str(tmp_path / "db"), dense_vector_dimension=3) as db:
        node = db.upsert_node("P", "k", dense_vector=np.array([1, -2, 3], dtype=np.int64))
        assert db.get_node(node).dense_vector == [1.0, -2.0, 3.0]
