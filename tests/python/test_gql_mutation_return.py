"""The RETURN of GQL mutations through execute_gql: ORDER BY, SKIP, LIMIT and
DISTINCT select from rows that were all applied, against a Python model, on a
graph in the memtable, in a segment, after deletes and after a reopen; the
ids RETURN reports for created nodes are those key lookups find; a RETURN
that fails after the commit says that the statement was committed, and its
writes stand."""
import pytest

import velstrand

SCAN = {"allow_full_scan": True}

# key -> age (None: no age property); repeats, an Int equal to a Float, and
# missing values.
AGES = {"k0": 30, "k1": None, "k2": 25, "k3": 30.0, "k4": 41, "k5": 25, "k6": None, "k7": 30, "k8": 7, "k9": 41}


def build(path, state):
    db = velstrand.Velstrand.open(str(path), wal_sync_mode="immediate")
    ages = dict(AGES)
    for i, (key, age) in enumerate(ages.items()):
        props = {"name": key} if age is None else {"name": key, "age": age}
        db.upsert_node(["P"], key, props=props)
        if state != "memtable" and i == 4:
            db.flush()
    if state in ("deleted", "reopen"):
        for key in ("k2", "k9"):
            db.delete_node(db.get_node_by_key("P", key).id)
            del ages[key]
    if state == "reopen":
        db.flush()
        db.close()
        db = velstrand.Velstrand.open(str(path), wal_sync_mode="immediate")
    return db, ages


def model(ages, order, skip, limit, distinct):
    """Rows (key, age) in mutation row order (the read prefix's: by id, which
    is insertion order here), ordered with missing ages last either way and
    ties by row, DISTINCT on the age (the first row of each), then windowed,
    as a read's RETURN does."""
    rows = list(ages.items())
    if order is not None:
        present = [r for r in rows if r[1] is not None]
        present.sort(key=lambda r: r[1], reverse=order == "DESC")
        rows = present + [r for r in rows if r[1] is None]
    if distinct:
        seen, kept = [], []
        for r in rows:
            if r[1] not in seen:
                seen.append(r[1])
                kept.append(r)
        rows = kept
    return rows[skip:] if limit is None else rows[skip:skip + limit]


TAILS = [
    (None, 0, None, False),
    ("ASC", 0, None, False),
    ("DESC", 0, None, False),
    ("ASC", 2, 4, False),
    ("DESC", 3, None, False),
    (None, 0, 3, False),
    ("ASC", 20, None, False),
    ("DESC", 0, 0, False),
    (None, 0, None, True),
    ("DESC", 1, 5, True),
    ("ASC", 0, 2, True),
]


@pytest.mark.parametrize("state", ["memtable", "segment", "deleted", "reopen"])
def test_order_skip_limit_distinct_against_a_model(tmp_path, state):
    db, ages = build(tmp_path / "db", state)
    try:
        for run, (order, skip, limit, distinct) in enumerate(TAILS):
            items = "n.age AS age" if distinct else "n.name AS name, n.age AS age"
            text = f"MATCH (n:P) SET n.run = $run RETURN {'DISTINCT ' if distinct else ''}{items}"
            if order:
                text += f" ORDER BY age {order}"
            text += f" SKIP {skip}"
            if limit is not None:
                text += " LIMIT $limit"
            r = db.execute_gql(text, {"run": run, "limit": limit}, **SCAN)
            want = model(ages, order, skip, limit, distinct)
            got_ages = [row["age"] for row in r["rows"]]
            assert got_ages == [a for _, a in want], text
            assert [type(a) for a in got_ages] == [type(a) for _, a in want], text
            if not distinct:
                assert [row["name"] for row in r["rows"]] == [k for k, _ in want], text
            assert r["kind"] == "mutation" and r["columns"] == (["age"] if distinct else ["name", "age"])
            assert r["stats"]["rows_returned"] == len(want)
            # The window selects returned rows only: every row was written.
            assert r["mutation_stats"]["nodes_updated"] == len(ages)
            for key in ages:
                assert db.get_node_by_key("P", key).props["run"] == run
    finally:
        db.close()


def test_committed_ids_equal_key_lookups(tmp_path):
    db, _ = build(tmp_path / "db", "segment")
    try:
        r = db.execute_gql("MATCH (n:P) WHERE n.age > 26 CREATE (c:C {elementKey: n.name, v: n.age}) "
                           "RETURN id(c) AS id, c, n.name AS from ORDER BY from DESC", **SCAN)
        assert [row["from"] for row in r["rows"]] == ["k9", "k7", "k4", "k3", "k0"]
        for row in r["rows"]:
            stored = db.get_node_by_key("C", row["from"])
            assert row["id"] == stored.id
            assert row["c"]["id"] == stored.id and row["c"]["labels"] == ["C"]
            assert row["c"]["props"]["v"] == stored.props["v"]
        r = db.execute_gql("CREATE (a:C {elementKey: 'x'})-[e:E {w: 2}]->(b:C {elementKey: 'y'}) "
                           "RETURN id(a) AS a, id(e) AS e, id(startNode(e)) AS s, id(endNode(e)) AS t")
        (row,) = r["rows"]
        assert row["s"] == row["a"] == db.get_node_by_key("C", "x").id
        assert row["t"] == db.get_node_by_key("C", "y").id
        assert db.get_edge(row["e"]).props == {"w": 2}
    finally:
        db.close()


def test_a_projection_that_fails_after_the_commit_says_so(tmp_path):
    db, _ = build(tmp_path / "db", "memtable")
    try:
        # Before the commit the staged copy has no update time, so the item is
        # null and passes; on the committed view it divides by zero.
        with pytest.raises(velstrand.VelstrandError) as e:
            db.execute_gql("MATCH (n:P {elementKey: 'k0'}) SET n.v = 1 "
                           "RETURN 1 / (updatedAt(n) - updatedAt(n)) AS boom")
        assert str(e.value).startswith("invalid operation: GQL mutation was committed; RETURN projection failed: ")
        assert db.get_node_by_key("P", "k0").props["v"] == 1
        # An item that fails before the commit writes nothing.
        with pytest.raises(velstrand.VelstrandError) as e:
            db.execute_gql("MATCH (n:P {elementKey: 'k1'}) SET n.v = 2 RETURN 1 / 0 AS boom")
        assert "was committed" not in str(e.value)
        assert "v" not in db.get_node_by_key("P", "k1").props
    finally:
        db.close()


def test_return_refusals_write_nothing(tmp_path):
    db, _ = build(tmp_path / "db", "segment")
    try:
        refused = [
            ("CREATE (c:C {elementKey: 'z'}) RETURN id(c) + 1 AS x", "commit-assigned created alias metadata"),
            ("CREATE (c:C {elementKey: 'z'}) RETURN c.v ORDER BY id(c)", "ORDER BY keys must be null"),
            ("MATCH (n:P) SET n.v = 1 RETURN n.name ORDER BY updatedAt(n) LIMIT 2", "ORDER BY keys must be null"),
            ("MATCH (n:P) SET n.v = 1 RETURN n.name LIMIT 4", "GQL mutation max_rows exceeded: attempted 4, cap 3"),
            ("MATCH (n:P) SET n.v = 1 RETURN DISTINCT n.name", "GQL mutation max_groups exceeded: attempted 3, cap 2"),
        ]
        for text, message in refused:
            with pytest.raises(velstrand.VelstrandError, match=message):
                db.execute_gql(text, max_rows=3, max_groups=2, **SCAN)
        assert db.get_node_by_key("C", "z") is None
        assert all("v" not in db.get_node_by_key("P", k).props for k in AGES)
    finally:
        db.close()


def test_an_element_the_return_did_not_read_back_fails_where_it_is_read(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    try:
        db.execute_gql("CREATE (:P {elementKey: 'a'})-[:E]->(:P {elementKey: 'b'})")
        m = db.get_node_by_key("P", "b").id
        e = db.execute_gql("MATCH ()-[e:E]->() RETURN id(e) AS e", **SCAN)["rows"][0]["e"]
        head = "MATCH p = (n:P {elementKey: 'a'})-[e:E]->(m:P) SET n.t = 1 RETURN "
        # A function's first argument being an alias, its arguments are not
        # read back: the first of them no source holds fails, unless the
        # function refuses an earlier argument first.
        cases = [
            ("size(p)", f"GQL mutation RETURN node {m} was not hydrated"),
            ("abs(e)", f"GQL mutation RETURN edge {e} was not hydrated"),
            ("coalesce(m, n)", f"GQL mutation RETURN node {m} was not hydrated"),
            ("coalesce(n, m)", "function 'coalesce' expects scalar, list, map, or null input"),
        ]
        for item, message in cases:
            with pytest.raises(velstrand.VelstrandError) as err:
                db.execute_gql(head + item + " AS v", **SCAN)
            assert message in str(err.value) and "was committed" not in str(err.value), item
        assert "t" not in db.get_node_by_key("P", "a").props
    finally:
        db.close()


def test_elements_the_statement_does_not_change_keep_their_update_times(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    try:
        # Node a comes first in row order but was updated last.
        db.upsert_node(["P"], "a", props={"i": 0})
        db.upsert_node(["P"], "b", props={"i": 0})
        for i in range(1, 1_000_000):
            db.upsert_node(["P"], "a", props={"i": i})
            if db.get_node_by_key("P", "a").updated_at > db.get_node_by_key("P", "b").updated_at:
                break
        times = {k: db.get_node_by_key("P", k).updated_at for k in ("a", "b")}
        # The MERGE action reads x, so the statement holds a staged copy of
        # each x; none of them changes.
        r = db.execute_gql("MATCH (x:P) MERGE (y:Q {elementKey: 'q'}) "
                           "ON MATCH SET y.u = coalesce(y.none, updatedAt(x)) "
                           "RETURN DISTINCT updatedAt(x) AS u ORDER BY u", **SCAN)
        assert [row["u"] for row in r["rows"]] == [times["b"], times["a"]]
        assert db.get_node_by_key("Q", "q").props["u"] == times["b"]
    finally:
        db.close()


def test_mutation_expressions_nest_as_deep_as_read_expressions(tmp_path):
    # One cap for every lowered expression: 63 additions lower to 64 levels,
    # 64 are refused where the expression starts, and nothing is written.
    db = velstrand.Velstrand.open(str(tmp_path / "db"))
    try:
        db.execute_gql("CREATE (:P {elementKey: 'a'})")
        cases = [
            ("MATCH (n:P {elementKey: 'a'}) SET n.z = ", ""),
            ("MATCH (n:P {elementKey: 'a'}) SET n.t = 1 RETURN ", " AS v"),
            ("CREATE (:Q {elementKey: 'q'}) RETURN ", " AS v"),
        ]
        for head, tail in cases:
            column = len(head) + 1
            with pytest.raises(velstrand.VelstrandError) as err:
                db.execute_gql(head + "1" + " + 1" * 64 + tail)
            assert str(err.value).startswith(
                f"unsupported GQL feature 'deep expression nesting' at line 1, column {column}: "
                "the lowered statement nests deeper than 64 levels"), head
            db.execute_gql(head + "1" + " + 1" * 63 + tail)
        assert db.get_node_by_key("P", "a").props == {"z": 64, "t": 1}
    finally:
        db.close()
