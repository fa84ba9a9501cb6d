"""GQL mutations through execute_gql. A table of statements of every clause
runs on a small graph whose first half sits in a segment and the rest in
the memtable; after each, the stored graph equals a Python model that
applies the statement by hand, and mutation_stats equal the net effect the
model's before and after show (plus the counts only the statement knows:
rows, operations, null targets, duplicates). The graph is compared again
after a flush in the middle and after a reopen. Refused statements leave
every file as it was; an acknowledged mutation survives a SIGKILL of its
process; two writers creating one (label, key) or one triple never both
succeed."""
import copy
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import velstrand
from segment_files import directory_state

SCAN = {"allow_full_scan": True}

PEOPLE = {"a": ("Ann", 30), "b": ("Bob", 25), "c": ("Cid", None), "d": ("Dag", 41), "e": ("Eva", 19)}
CITIES = {"o": "Oslo", "r": "Rome"}
EDGES = [("a", "b", "KNOWS"), ("b", "c", "KNOWS"), ("c", "d", "KNOWS"), ("a", "o", "LIVES"), ("d", "o", "LIVES"),
         ("e", "r", "LIVES")]


def typed(v):
    """A value with its Python type, so that 1 and 1.0 stay apart."""
    if isinstance(v, dict):
        return ("map", tuple(sorted((k, typed(x)) for k, x in v.items())))
    if isinstance(v, list):
        return ("list", tuple(typed(x) for x in v))
    return (type(v).__name__, v)


def load(db):
    """The stored graph: nodes by key (labels, props), edges by triple."""
    nodes = {}
    for row in db.execute_gql("MATCH (n) RETURN n", **SCAN)["rows"]:
        n = row["n"]
        nodes[n["key"]] = {"labels": set(n["labels"]), "props": n["props"]}
    edges = {}
    rows = db.execute_gql("MATCH (a)-[r]->(b) RETURN elementKey(a) AS f, elementKey(b) AS t, r", **SCAN)["rows"]
    for row in rows:
        triple = (row["f"], row["t"], row["r"]["label"])
        assert triple not in edges, triple
        edges[triple] = row["r"]["props"]
    return {"nodes": nodes, "edges": edges}


def same_graph(a, b):
    def norm(g):
        return ({k: (frozenset(v["labels"]), typed(v["props"])) for k, v in g["nodes"].items()},
                {k: typed(v) for k, v in g["edges"].items()})
    return norm(a) == norm(b)


def net_stats(before, after):
    """The twelve-counter part of mutation_stats that a before/after pair
    shows: created and deleted elements, changed ones, and their labels and
    properties (values compared with their types)."""
    s = dict.fromkeys(["nodes_created", "nodes_updated", "nodes_deleted", "edges_created", "edges_updated",
                       "edges_deleted", "labels_added", "labels_removed", "properties_set",
                       "properties_removed"], 0)

    def props(old, new):
        s["properties_set"] += sum(1 for k, v in new.items() if k not in old or typed(old[k]) != typed(v))
        s["properties_removed"] += sum(1 for k in old if k not in new)

    for key, n in after["nodes"].items():
        if key not in before["nodes"]:
            s["nodes_created"] += 1
            s["labels_added"] += len(n["labels"])
            s["properties_set"] += len(n["props"])
            continue
        old = before["nodes"][key]
        if old["labels"] != n["labels"] or typed(old["props"]) != typed(n["props"]):
            s["nodes_updated"] += 1
        s["labels_added"] += len(n["labels"] - old["labels"])
        s["labels_removed"] += len(old["labels"] - n["labels"])
        props(old["props"], n["props"])
    s["nodes_deleted"] = sum(1 for k in before["nodes"] if k not in after["nodes"])
    for triple, p in after["edges"].items():
        if triple not in before["edges"]:
            s["edges_created"] += 1
            s["properties_set"] += len(p)
        else:
            if typed(before["edges"][triple]) != typed(p):
                s["edges_updated"] += 1
            props(before["edges"][triple], p)
    s["edges_deleted"] = sum(1 for t in before["edges"] if t not in after["edges"])
    return s


# The model's side of each statement.
def set_seniors(g):
    for n in g["nodes"].values():
        if "Person" in n["labels"] and isinstance(n["props"].get("age"), int) and n["props"]["age"] > 26:
            n["props"]["senior"] = True


def mark_known(g):
    for (f, t, label) in list(g["edges"]):
        if label == "KNOWS" and "Person" in g["nodes"][f]["labels"]:
            g["nodes"][t]["props"]["known"] = True


def city_population(g):
    g["nodes"]["o"]["props"]["pop"] = 2


def pets(g):
    for key, n in list(g["nodes"].items()):
        if "Person" in n["labels"]:
            pet = n["props"]["name"]
            g["nodes"][pet] = {"labels": {"Pet"}, "props": {"owner": key}}
            g["edges"][(key, pet, "OWNS")] = {"since": 2020}


def detach_d(g):
    del g["nodes"]["d"]
    for t in [t for t in g["edges"] if "d" in t[:2]]:
        del g["edges"][t]


def bob_merge_map(g):
    p = g["nodes"]["b"]["props"]
    p.pop("age", None)
    p["x"] = 1
    p["y"] = [1, "two"]


def relabel_bob(g):
    g["nodes"]["b"]["labels"] = {"Person", "Vip"}


def knows_weights(g):
    for t in g["edges"]:
        if t[2] == "KNOWS":
            g["edges"][t]["w"] = 1.0


def delete_owns_of_ann(g):
    del g["edges"][("a", "Ann", "OWNS")]


def remove_ages(g):
    for n in g["nodes"].values():
        if "Person" in n["labels"]:
            n["props"].pop("age", None)


def nothing(g):
    pass


def chain(g):
    g["nodes"]["x1"] = {"labels": {"Tmp"}, "props": {}}
    g["nodes"]["x2"] = {"labels": {"Tmp", "Two"}, "props": {"n": 2}}
    g["edges"][("x1", "x2", "NEXT")] = {}
    g["edges"][("x2", "e", "SEES")] = {}


# (statement, params, model step, rows_matched, mutation_rows, mutation_ops,
#  skipped_null_targets, duplicate_targets); FLUSH flushes the memtable.
FLUSH = "flush"
STATEMENTS = [
    ("MATCH (n:Person) WHERE n.age > 26 SET n.senior = true", None, set_seniors, 2, 2, 2, 0, 0),
    # Values set to what they are change nothing; a null value on a missing
    # property neither.
    ("MATCH (n:Person) SET n.age = n.age", None, nothing, 5, 0, 0, 0, 0),
    ("MATCH (n:Person {elementKey: 'c'}) OPTIONAL MATCH (n)-[:LIVES]->(x) SET x.visited = 1", None, nothing,
     1, 0, 0, 1, 0),
    ("MATCH (n:Person)-[:KNOWS]->(m) SET m.known = true", None, mark_known, 3, 3, 3, 0, 0),
    # Two rows reach one city: one change, one duplicate.
    ("MATCH (n:Person)-[:LIVES]->(c:City {elementKey: 'o'}) SET c.pop = $pop", {"pop": 2}, city_population,
     2, 2, 1, 0, 1),
    FLUSH,
    ("MATCH (n:Person) CREATE (n)-[:OWNS {since: 2020}]->(:Pet {elementKey: n.name, owner: elementKey(n)})",
     None, pets, 5, 5, 10, 0, 0),
    ("MATCH (n:Person {elementKey: 'd'}) DETACH DELETE n", None, detach_d, 1, 1, 4, 0, 0),
    ("MATCH (n:Person {elementKey: 'b'}) SET n += {age: null, x: 1, y: [1, 'two']}", None, bob_merge_map,
     1, 1, 1, 0, 0),
    ("MATCH (n:Person {elementKey: 'b'}) SET n:Vip, n:Vip REMOVE n:Gone", None, relabel_bob, 1, 1, 1, 0, 2),
    ("MATCH (n:Person)-[r:KNOWS]->(m) SET r.w = 1.0, weight(r) = 2.5", None, knows_weights, 2, 2, 2, 0, 2),
    FLUSH,
    ("MATCH (n:Person {elementKey: 'a'})-[r:OWNS]->(p) DELETE r", None, delete_owns_of_ann, 1, 1, 1, 0, 0),
    # Created and deleted in one statement: nothing survives, both staged.
    ("CREATE (t:Tmp {elementKey: 'gone'})-[r:R]->(u:Tmp {elementKey: 'gone2'}) DETACH DELETE t, u", None, nothing,
     1, 1, 6, 0, 0),
    ("MATCH (e:Person {elementKey: 'e'}) CREATE (x1:Tmp {elementKey: 'x1'})-[:NEXT]->"
     "(x2:Tmp:Two {elementKey: 'x2', n: 2})-[:SEES]->(e)", None, chain, 1, 1, 4, 0, 0),
    ("MATCH (n:Person) REMOVE n.age", None, remove_ages, 4, 2, 2, 0, 0),
]


@pytest.fixture
def graph_db(tmp_path):
    path = str(tmp_path / "db")
    db = velstrand.Velstrand.open(path)
    ids = {}
    half = len(PEOPLE) // 2
    for i, (key, (name, age)) in enumerate(PEOPLE.items()):
        ids[key] = db.upsert_node("Person", key, props={"name": name, **({"age": age} if age else {})})
        if i == half:
            for ckey, cname in CITIES.items():
                ids[ckey] = db.upsert_node("City", ckey, props={"name": cname})
            db.flush()
    for f, t, label in EDGES:
        db.upsert_edge(ids[f], ids[t], label)
    yield path, db
    db.close()


def test_statements_equal_the_model_across_flushes_and_reopen(graph_db):
    path, db = graph_db
    model = load(db)
    for entry in STATEMENTS:
        if entry == FLUSH:
            db.flush()
            assert same_graph(load(db), model)
            continue
        text, params, step, matched, rows, ops, skipped, dups = entry
        before = copy.deepcopy(model)
        step(model)
        r = db.execute_gql(text, params, **SCAN)
        assert r["kind"] == "mutation" and r["rows"] == [] and r["columns"] == []
        stored = load(db)
        assert same_graph(stored, model), text
        want = net_stats(before, model)
        want.update(rows_matched=matched, mutation_rows=rows, mutation_ops=ops, skipped_null_targets=skipped,
                    duplicate_targets=dups, db_hits=0, elapsed_us=None, warnings=[])
        assert r["mutation_stats"] == want, text
        assert r["stats"]["rows_matched"] == matched and r["stats"]["rows_returned"] == 0
    db.close()
    db = velstrand.Velstrand.open(path)
    try:
        assert same_graph(load(db), model)
        assert db.get_node_by_key("Pet", "Bob") is not None
        assert db.get_node_by_key("Person", "d") is None
    finally:
        db.close()


def test_profile_counts_work_and_time(graph_db):
    _, db = graph_db
    r = db.execute_gql("MATCH (n:Person) SET n.p = 1", **SCAN, profile=True)
    assert r["mutation_stats"]["elapsed_us"] is not None and r["mutation_stats"]["db_hits"] > 0
    assert r["stats"]["db_hits"] == r["mutation_stats"]["db_hits"]


REFUSED = [
    ("CREATE (n:Person {elementKey: 'a'})", None, {}, "GQL CREATE node target (Person, a) already exists"),
    ("MATCH (n:Person) CREATE (:Pet {elementKey: 'same'})", None, {},
     "duplicate node CREATE target (Pet, same) in one statement"),
    ("MATCH (n:Person) SET n.z = 1", None, {"max_mutation_ops": 4}, "GQL mutation max_mutation_ops exceeded: "
     "attempted 5, cap 4"),
    ("MATCH (n:Person) SET n.z = 1", None, {"max_mutation_rows": 4},
     "GQL mutation max_mutation_rows exceeded: attempted 5, cap 4"),
    ("CREATE (:New {elementKey: 'n'})", None, {"max_mutation_rows": 0},
     "GQL mutation max_mutation_rows exceeded: attempted 1, cap 0"),
    ("MATCH (n:Person {elementKey: 'a'}) DETACH DELETE n", None, {"max_mutation_ops": 2},
     "GQL mutation max_mutation_ops exceeded: attempted 3, cap 2"),
    ("MATCH (n:Person {elementKey: 'b'}) REMOVE n:Person", None, {}, "cannot remove the last node label"),
    ("MATCH (n:Person {elementKey: 'b'}) SET weight(n) = 'x'", None, {}, "GQL SET node weight must be a finite number"),
    ("MATCH (n:Person {elementKey: 'b'}) SET weight(n) = 1e39", None, {}, "GQL SET node weight is out of f32 range"),
    ("MATCH (n:Person {elementKey: 'b'}) SET n += 5", None, {}, "GQL SET += requires a map value"),
    ("MATCH (a:Person)-[r:KNOWS]->(b) SET validTo(r) = 5", None, {},
     "GQL SET edge validity window requires valid_from < valid_to"),
    ("MATCH (n:Person {elementKey: 'b'}) SET validFrom(n) = 5", None, {},
     "validFrom() is not valid for node alias 'n'"),
    ("CREATE (n:New {elementKey: 42})", None, {}, "GQL CREATE node key must be a non-empty string"),
    ("CREATE (n:New {elementKey: 'k', weight: 'heavy'})", None, {}, "GQL CREATE node weight must be a finite number"),
    ("CREATE (a:New {elementKey: 'k1'})-[:E {validFrom: 5, validTo: 5}]->(b:New {elementKey: 'k2'})", None, {},
     "GQL CREATE edge validity window requires validFrom < validTo"),
    ("MATCH (n:Person {elementKey: 'b'}) SET n.v = [1, {x: $v}]", {"v": 1.5}, {"max_mutation_ops": 0},
     "GQL mutation max_mutation_ops exceeded: attempted 1, cap 0"),
    # Label swaps of one key across labels are refused as a whole.
    ("MATCH (n:Person {elementKey: 'a'}) SET n:City", None, {}, None),
]


def test_refused_statements_write_nothing(graph_db):
    path, db = graph_db
    db.upsert_node("City", "a")  # (City, a) is taken: SET n:City on Person a must fail
    db.flush()
    graph = load(db)
    before = directory_state(path)
    failures = []
    for text, params, options, message in REFUSED:
        try:
            db.execute_gql(text, params, **SCAN, **options)
            failures.append(f"{text}: returned")
        except velstrand.VelstrandError as e:
            if message is not None and message not in str(e):
                failures.append(f"{text}: {e}")
    assert not failures, "\n".join(failures)
    assert directory_state(path) == before
    assert same_graph(load(db), graph)


def test_edge_uniqueness_refuses_a_second_triple(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), edge_uniqueness=True)
    try:
        a = db.upsert_node("P", "a")
        b = db.upsert_node("P", "b")
        db.upsert_edge(a, b, "E")
        with pytest.raises(velstrand.VelstrandError, match=r"GQL CREATE edge target \(\d+, \d+, E\) already exists"):
            db.execute_gql("MATCH (x:P {elementKey: 'a'}) MATCH (y:P {elementKey: 'b'}) CREATE (x)-[:E]->(y)")
        with pytest.raises(velstrand.VelstrandError, match=r"duplicate edge CREATE target \(Id\(\d+\), Id\(\d+\), F\)"):
            db.execute_gql("MATCH (x:P) MATCH (y:P {elementKey: 'b'}) CREATE (y)-[:F]->(y)", **SCAN)
        r = db.execute_gql("MATCH (x:P {elementKey: 'b'}) MATCH (y:P {elementKey: 'a'}) CREATE (x)-[:E]->(y)")
        assert r["mutation_stats"]["edges_created"] == 1
    finally:
        db.close()


def test_concurrent_creates_of_one_key_never_both_succeed(tmp_path):
    db = velstrand.Velstrand.open(str(tmp_path / "db"), edge_uniqueness=True)
    try:
        a = db.upsert_node("P", "a")
        b = db.upsert_node("P", "b")
        for round_ in range(20):
            barrier = threading.Barrier(2)
            outcomes = []

            def create(text):
                barrier.wait()
                try:
                    db.execute_gql(text)
                    outcomes.append("ok")
                except velstrand.VelstrandError as e:
                    outcomes.append(str(e))

            node = f"CREATE (:Q {{elementKey: 'k{round_}'}})"
            edge = f"MATCH (x:P {{elementKey: 'a'}}) MATCH (y:P {{elementKey: 'b'}}) CREATE (x)-[:T{round_}]->(y)"
            for text in (node, edge):
                outcomes.clear()
                threads = [threading.Thread(target=create, args=(text,)) for _ in range(2)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                assert outcomes.count("ok") == 1, outcomes
                other = next(o for o in outcomes if o != "ok")
                assert other.startswith(("transaction conflict", "invalid operation: GQL CREATE")), other
        assert len(db.execute_gql("MATCH (n:Q) RETURN n", **SCAN)["rows"]) == 20
        assert len(db.execute_gql("MATCH (x:P)-[r]->(y:P) RETURN r", **SCAN)["rows"]) == 20
    finally:
        db.close()


CHILD = textwrap.dedent("""
    import os, sys
    from velstrand import Velstrand
    db = Velstrand.open(sys.argv[1], wal_sync_mode="immediate")
    db.execute_gql("CREATE (a:K {elementKey: 'a', v: 1})-[:E {w: 2}]->(b:K {elementKey: 'b'})")
    db.execute_gql("MATCH (n:K {elementKey: 'a'}) SET n.v = 2")
    os.write(1, b"acked\\n")
    sys.stdin.read()  # killed while waiting here
""")


def test_an_acknowledged_mutation_survives_sigkill(tmp_path):
    path = str(tmp_path / "db")
    child = subprocess.Popen([sys.executable, "-c", CHILD, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env=dict(os.environ))
    try:
        assert child.stdout.readline() == b"acked\n"
    finally:
        child.kill()
        child.wait()
    db = velstrand.Velstrand.open(path)
    try:
        graph = load(db)
        assert graph["nodes"] == {"a": {"labels": {"K"}, "props": {"v": 2}}, "b": {"labels": {"K"}, "props": {}}}
        assert graph["edges"] == {("a", "b", "E"): {"w": 2}}
    finally:
        db.close()
