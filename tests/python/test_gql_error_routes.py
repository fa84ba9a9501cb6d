"""What a read reports when the executor refuses it: a pattern with nothing to
start from is FullScanNotAllowed at the first MATCH, a value that cannot be
ordered is the standard ORDER BY error, an ORDER BY key nested past the
request cap is left to the ordering, and a parameter the call does not give
names itself. The read path routes each by the code the refusal carries, so
these hold whatever the executor's texts say."""
import pytest
import velstrand

from conftest import open_in_state

WRITES = [
    "CREATE (:A {elementKey: 'a', v: 1, l: [1, 2]})-[:T]->(:B {elementKey: 'b', v: 2, l: [3]})",
    "CREATE (:A {elementKey: 'c', v: 3, l: [0]})",
]
ORDER = ("GQL semantic error InvalidReturnExpression at line 1, column {}: ORDER BY keys must be null or supported "
         "graph-row order atoms; lists, maps, and non-finite floats are not orderable")
FULL_SCAN = "GQL semantic error FullScanNotAllowed at line 1, column 1: graph row {} requires {}allow_full_scan=true"
NESTED = "-(" * 100 + "1" + ")" * 100

CASES = [
    # (statement, params, options, the error's text)
    ("MATCH (a)-[:T*1..2]->(b) RETURN b", None, {},
     FULL_SCAN.format("variable-length pattern", "an anchor or ")),
    ("MATCH (a)-[r]->(b) RETURN b", None, {}, FULL_SCAN.format("required edge pattern", "an anchor or ")),
    ("MATCH (a) RETURN a", None, {}, FULL_SCAN.format("query", "an anchor or ")),
    ("MATCH (a:A) OPTIONAL MATCH (c)-->(d) RETURN d", None, {},
     FULL_SCAN.format("optional group", "correlation, an internal anchor, or ")),
    # The pipeline route.
    ("MATCH (a)-[:T*1..2]->(b) RETURN count(b) AS c", None, {},
     FULL_SCAN.format("variable-length pattern", "an anchor or ")),
    ("MATCH (a) RETURN count(a) AS c", None, {}, FULL_SCAN.format("query", "an anchor or ")),
    ("MATCH (a:A) RETURN a.v AS v ORDER BY a.l", None, {}, ORDER.format(38)),
    ("MATCH (a:A) WITH a ORDER BY a.l RETURN a.v AS v", None, {}, ORDER.format(33)),
    ("MATCH (a:A) RETURN a.v AS v ORDER BY $k", {"k": [1]}, {}, ORDER.format(38)),
    ("MATCH (a:A) RETURN a.v AS v ORDER BY " + NESTED, None, {"max_ast_depth": 1024},
     "invalid operation: graph row expression nests deeper than 64 levels"),
    ("MATCH (a:A) RETURN a.v AS v ORDER BY $missing", None, {},
     "GQL parameter error for $missing at line 1, column 38 (expected a value in params): missing parameter '$missing'"),
    ("MATCH (a:A) RETURN a.v AS v LIMIT $n + 1", None, {},
     "GQL parameter error for $n at line 1, column 35 (expected a value in params): missing parameter '$n'"),
]


@pytest.fixture(scope="module", params=["memtable", "segment", "mixed", "reopened"])
def db(request, tmp_path_factory):
    handle = open_in_state(tmp_path_factory.mktemp("routes") / "db", request.param, WRITES)
    yield handle
    handle.close()


@pytest.mark.parametrize("statement,params,options,text", CASES, ids=[f"{i}" for i in range(len(CASES))])
def test_refusal_is_reported_by_its_kind(db, statement, params, options, text):
    with pytest.raises(velstrand.VelstrandError) as err:
        db.execute_gql(statement, params, **options)
    assert str(err.value) == text
    # The same reads answer where they may.
    if "FullScanNotAllowed" in text:
        assert db.execute_gql(statement, params, allow_full_scan=True, **options)["rows"] is not None
