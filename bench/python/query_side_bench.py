"""The query side from outside: GQL statements side by side with Kuzu 0.11.3
(4 threads, in a child process of its own: kuzu_peer.py) and Python's
sqlite3 in one run, on the people graph of people_graph.py (--nodes Person
nodes with age, city and name, --edges KNOWS edges between heavy-tailed
ends, flushed and compacted into one segment), every answer checked equal
across the systems before anything is timed.

    python3 bench/python/query_side_bench.py [--nodes 1000000] [--edges 10000000]
        [--anchors 1000] [--repeats 5] [--plan-calls 2000] [--fixture-dir DIR]
        [--only a,b,c,e,f,d,overhead,plan,chain] [--budget SECONDS] [--paths-cap N]
        [--kuzu-buffer-pool BYTES] [--chain-anchors 200] [--chain-seed 61]
        [--chain-cap 4000000]

From --anchors random people (the same for every system), the median
latency of one statement from Python to its finished answer (every page):
  a         1 hop with a filter on the far node
  b         2 hops, WHERE on the far node, ORDER BY its age, LIMIT 10
  c         the number of distinct nodes within 1..3 outgoing hops
            (count(DISTINCT b)); anchors that velstrand refuses with its
            max_paths_per_start (its default, or --paths-cap) are counted
            and left out
  e         the UNION of the outgoing and the incoming 1-hop neighbours
  f         an OPTIONAL MATCH from the bound b: (a {key})-[:KNOWS]->(b:Person)
            OPTIONAL MATCH (b)-[:KNOWS]->(c:Person) WHERE c.age > 85
            RETURN b.name, count(c)
  d         the whole-graph group-by city (count and average age), --repeats
            runs, fresh and then after --anchors parameterised writes of a
            new age (MATCH (n:Person {elementKey: $k}) SET n.age = $x, the
            same writes in the peers) made in a scratch copy of the fixture
  overhead  query b through execute_gql against its graph-row request
            through query_graph_rows
  plan      explain_gql of query b, a repeated text and a new text each
            call, against Kuzu's Connection.prepare of the same
  chain     three hops from a key, every node labelled: (a:Person {key})
            -[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person)
            RETURN d.city, count(*), avg(d.age) ORDER BY count DESC, city
            LIMIT 5, from --chain-anchors random people drawn with
            --chain-seed (61: its sample holds two hubs of 215 and 247
            out-edges, where the walk from a key of over about 180 had been
            costed above a label scan of b), beside the same statement with
            the inner labels dropped ((b), (c)) and Kuzu's labelled one.
            velstrand's max_intermediate_bindings is --chain-cap (a
            three-hop trail from a hub's neighbour runs to tens of millions
            of bindings, each held as a row): an anchor over it is refused
            in both forms and timed to the refusal; Kuzu runs the anchors
            velstrand answers. The row gives the medians over the answered
            anchors and the worst anchor of the labelled form (answered, and
            over every anchor) with the unlabelled form's time beside it
Each anchored GQL statement runs in two forms: "map", the anchor as
docs/gql.md writes it, (a:Person {elementKey: $k}), and "where",
(a:Person) ... WHERE elementKey(a) = $k. The fixture's velstrand database
has an equality index on the node key declared (as sqlite3 has one on
person.key). Kuzu and sqlite3 anchor by the person number, which is their
primary key.

Within --budget seconds (240) per query: a system whose checks have taken
a quarter of it is timed on the anchors it has run so far, and once the
checks of the systems still running have taken half of it the query is
timed on the anchors checked so far; its row says how many (a plan that scans the
label per anchor would otherwise hold the bench lock for hours). Ratios
are over the anchors both systems ran. The systems take turns per anchor (per run for d), so a swing of the
machine's load falls on all alike; in an anchored query the peers go
first (Kuzu's worker threads stay busy for a while after an answer, and
slow whatever runs next), then the two velstrand forms, each of them first
on every other anchor (the first pays the anchor's cold data); elsewhere each anchor starts with
the next system. A mismatch stops the run with exit
status 1. The table at the end is markdown: median ms, the ratios peer time
/ velstrand time (above 1 velstrand is faster), and the issue's goals.

--fixture-dir keeps the fixture (db/, kuzu, people.db and the .npy arrays)
between runs: built once, reopened by later runs, whichever velstrand wheel
the interpreter holds (the velstrand database is opened read-write: its key
index is declared when missing; the writes of d go to DIR/scratch, removed
after).
"""
import argparse
import os
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_deps import require  # noqa: E402
import graph_pipelines_bench  # noqa: E402
import graph_rows_bench  # noqa: E402
import gql_reads_bench  # noqa: E402
import people_graph  # noqa: E402
from kuzu_peer import KuzuPeer  # noqa: E402
from people_graph import SelfTimed  # noqa: E402
from velstrand import Velstrand, VelstrandError  # noqa: E402

FORMS = ("map", "where")
SQL_START = graph_pipelines_bench.SQL_START
KEY_INDEX = {"kind": "equality", "fields": [{"source": "metadata", "field": "key"}]}
ANCHORED_CAPS = dict(gql_reads_bench.GQL_CAPS, allow_full_scan=True, max_rows=1 << 20)
# The trails of c stay under velstrand's default per-start path cap, so that
# the refusals it gives are counted rather than waited for.
TRAIL_CAPS = {k: v for k, v in ANCHORED_CAPS.items() if k != "max_paths_per_start"}
CHAIN_GQL = ("MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person) "
             "RETURN d.city AS city, count(*) AS n, avg(d.age) AS mean_age ORDER BY n DESC, city LIMIT 5")
CHAIN_KUZU = ("MATCH (a:Person {id: $i})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person) "
              "RETURN d.city, count(*) AS n, avg(d.age) ORDER BY n DESC, d.city LIMIT 5")
WRITE_GQL = "MATCH (n:Person {elementKey: $k}) SET n.age = $x"
WRITE_KUZU = "MATCH (n:Person {id: $i}) SET n.age = $x"
WRITE_SQL = "UPDATE person SET age = ? WHERE key = ?"


def anchored(tail, where, ret):
    """One anchored statement in its two forms: the key as a property-map
    entry of the anchor, and as a WHERE conjunct."""
    return {"map": f"MATCH (a:Person {{elementKey: $k}}){tail}{f' WHERE {where}' if where else ''} {ret}",
            "where": f"MATCH (a:Person){tail} WHERE elementKey(a) = $k{f' AND {where}' if where else ''} {ret}"}


def union(x, y):
    return {f: f"{x[f]} UNION {y[f]}" for f in FORMS}


ONE_HOP = graph_rows_bench.QUERIES["one_hop"]
QUERIES = {
    "a": dict(title="(a) 1 hop with a filter on the far node",
              gql=anchored("-[:KNOWS]->(b:Person)", "b.age > 40", "RETURN id(b) AS b"),
              kuzu=ONE_HOP["kuzu"], sqlite=ONE_HOP["sqlite"], params=1, shape="ids"),
    "b": dict(title="(b) 2 hops, WHERE, ORDER BY, LIMIT 10",
              gql=anchored("-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)", "c.age > 40",
                           "RETURN id(c) AS c ORDER BY c.age DESC, c LIMIT 10"),
              kuzu=gql_reads_bench.KUZU_ANCHORED,
              sqlite="SELECT k2.dst FROM knows k1 JOIN knows k2 ON k2.src = k1.dst AND k2.label = 'KNOWS'"
                     " JOIN person p ON p.id = k2.dst"
                     f" WHERE k1.src = {SQL_START} AND k1.label = 'KNOWS' AND p.age > 40"
                     " ORDER BY p.age DESC, k2.dst LIMIT 10", params=1, shape="ordered"),
    "c": dict(title="(c) distinct nodes within 1..3 hops",
              gql=anchored("-[:KNOWS*1..3]->(b:Person)", "", "RETURN count(DISTINCT b) AS n"),
              kuzu="MATCH (a:Person {id: $i})-[:KNOWS*1..3]->(b:Person) RETURN count(DISTINCT b)",
              sqlite="WITH RECURSIVE r(node, depth) AS ("
                     f" SELECT dst, 1 FROM knows WHERE src = {SQL_START} AND label = 'KNOWS'"
                     " UNION SELECT k.dst, r.depth + 1 FROM r JOIN knows k ON k.src = r.node AND k.label = 'KNOWS'"
                     "  WHERE r.depth < 3)"
                     " SELECT count(DISTINCT node) FROM r", params=1, shape="count", caps=TRAIL_CAPS),
    "e": dict(title="(e) UNION of two 1-hop expansions",
              gql=union(anchored("-[:KNOWS]->(b:Person)", "", "RETURN id(b) AS x"),
                        anchored("<-[:KNOWS]-(b:Person)", "", "RETURN id(b) AS x")),
              kuzu=graph_pipelines_bench.QUERIES["union"]["kuzu"],
              sqlite=graph_pipelines_bench.QUERIES["union"]["sqlite"], params=2, shape="ids"),
    "f": dict(title="(f) OPTIONAL MATCH from the bound b, count(c)",
              gql=anchored("-[:KNOWS]->(b:Person)", "",
                           "OPTIONAL MATCH (b)-[:KNOWS]->(c:Person) WHERE c.age > 85 "
                           "RETURN b.name AS name, count(c) AS n"),
              kuzu="MATCH (a:Person {id: $i})-[:KNOWS]->(b:Person) OPTIONAL MATCH (b)-[:KNOWS]->(c:Person) "
                   "WHERE c.age > 85 RETURN b.name, count(c)",
              sqlite="SELECT p.name, count(c.id) FROM knows k1 JOIN person p ON p.id = k1.dst"
                     " LEFT JOIN (knows k2 JOIN person c ON c.id = k2.dst AND c.age > 85)"
                     "  ON k2.src = k1.dst AND k2.label = 'KNOWS'"
                     f" WHERE k1.src = {SQL_START} AND k1.label = 'KNOWS' GROUP BY p.name",
              params=1, shape="groups", goal=("faster than Kuzu and sqlite3", 1, 1)),
}
GOAL_ANCHORED = "5x Kuzu, 2x sqlite3"
# The orders the runs of an anchored query take in turn (systems: map,
# where, Kuzu, sqlite3): the peers first, then the two forms, either first.
ANCHORED_TURNS = [[2, 3, 0, 1], [2, 3, 1, 0]]


class Bench:
    def __init__(self, args, np):
        self.args = args
        self.path = args.fixture_dir or os.path.join(tempfile.gettempdir(),
                                                     f"velstrand-people-{args.nodes}-{args.edges}")
        self.kuzu = KuzuPeer(threads=4, buffer_pool=args.kuzu_buffer_pool)
        ids = people_graph.fixture(np, self.kuzu, Velstrand, self.path, args.nodes, args.edges)[0]
        self.index_of = {int(v): i for i, v in enumerate(ids.tolist())}
        self.db = self.open_velstrand(os.path.join(self.path, "db"))
        self.kuzu.open(os.path.join(self.path, "kuzu"), read_only=True)
        self.sql = sqlite3.connect(f"file:{os.path.join(self.path, 'people.db')}?mode=ro", uri=True)
        self.anchors = random.Random(87).sample(range(args.nodes), args.anchors)
        self.table = []

    @staticmethod
    def open_velstrand(path):
        db = Velstrand.open(path)
        db.ensure_node_property_index(people_graph.LABEL, KEY_INDEX)
        while any(i.state != "ready" for i in db.list_node_property_indexes()):
            if any(i.state == "failed" for i in db.list_node_property_indexes()):
                sys.exit("the key index failed to build")
            time.sleep(0.2)
        return db

    # ------------------------------------------------------------ answers

    def gql(self, db, text, params, caps):
        return people_graph.all_rows(lambda o: db.execute_gql(text, params, **o), dict(caps, compact_rows=True))

    def normal(self, shape, rows, velstrand):
        if shape == "count":
            return rows[0][0]
        if shape == "groups":
            return graph_pipelines_bench.groups(rows)
        got = [self.index_of[r[0]] if velstrand else r[0] for r in rows]
        return got if shape == "ordered" else sorted(got)

    def same(self, shape, kinds):
        """A `same` for interleaved_times over answers of the systems whose
        kinds ("v" velstrand, "k" Kuzu, "s" sqlite3) `kinds` lists; a
        system that did not run (None) is not compared."""
        def check(_i, *answers):
            got = [(kind, self.normal(shape, a, kind == "v")) for kind, a in zip(kinds, answers) if a is not None]
            if all(g == got[0][1] for _, g in got):
                return None
            return "; ".join(f"{kind} {str(g)[:200]}" for kind, g in got)
        return check

    def systems(self, name, q):
        """The four callers of an anchored query: velstrand map, velstrand
        where, Kuzu, sqlite3."""
        caps = q.get("caps", ANCHORED_CAPS)
        if name == "c" and self.args.paths_cap:
            caps = dict(caps, max_paths_per_start=self.args.paths_cap)
        self.kuzu.prepare(name, q["kuzu"])
        return [lambda i, t=q["gql"][f]: self.gql(self.db, t, {"k": f"p{i}"}, caps) for f in FORMS] + [
            lambda i: SelfTimed(*self.kuzu.run(name, {"i": i})),
            lambda i: self.sql.execute(q["sqlite"], (f"p{i}",) * q["params"]).fetchall()]

    def checked(self, name, shape, runs, systems, kinds, turns=None):
        """Checks every answer of `systems` over `runs` equal (exit 1 on a
        mismatch), then times them interleaved over the same runs. A
        velstrand answer refused by the path cap leaves its run out of
        both. Within --budget: a system whose checks have taken a quarter
        of it runs on no further runs, and once the checks of the systems
        still running have taken half of it, or the checks with the
        refusals all of it, the runs not yet checked are left out.
        Returns (the seconds of each system's runs, a list per system over
        a prefix of the runs kept, the runs kept, the runs looked at). The
        timed runs take the orders of `turns` in rotation (interleaved_times)."""
        kept, looked = [], 0
        counts = [None] * len(systems)
        spent = [0.0] * len(systems)
        check = self.same(shape, kinds)
        start = time.perf_counter()
        for i in runs:
            running = [t for t, c in zip(spent, counts) if c is None]
            if not running or sum(running) > self.args.budget / 2 or time.perf_counter() - start > self.args.budget:
                break
            looked += 1
            answers = []
            try:
                for j, fn in enumerate(systems):
                    if counts[j] is not None:
                        answers.append(None)
                        continue
                    t, answer = people_graph.timed(lambda: fn(i))
                    spent[j] += t
                    answers.append(answer)
            except VelstrandError as e:
                if "max_paths_per_start" not in str(e):
                    raise
                continue
            differs = check(i, *answers)
            if differs:
                sys.exit(f"{name} from p{i}: answers differ: {differs}")
            kept.append(i)
            for j in range(len(systems)):
                if counts[j] is None and spent[j] > self.args.budget / 4:
                    counts[j] = len(kept)
        if not kept:
            sys.exit(f"{name}: every run was refused")
        counts = [len(kept) if c is None else c for c in counts]
        return people_graph.interleaved_times(name, kept, systems, check, counts, turns), kept, looked

    @staticmethod
    def ms(times, n=None):
        """The median ms of the first `n` runs of `times` (all by default)."""
        return statistics.median(times[:n]) * 1e3

    @classmethod
    def ratio(cls, peer, velstrand):
        """peer / velstrand over the runs both timed (a common prefix)."""
        n = min(len(peer), len(velstrand))
        return cls.ms(peer, n) / cls.ms(velstrand, n)

    @staticmethod
    def runs_note(times, names, kept, looked, total):
        notes = []
        if looked < total:
            notes.append(f"{looked} of {total} anchors within --budget")
        if len(kept) < looked:
            notes.append(f"{looked - len(kept)} of {looked} refused by max_paths_per_start")
        short = [f"{n} on {len(t)}" for n, t in zip(names, times) if len(t) < len(kept)]
        if short:
            notes.append(f"of the {len(kept)} timed: " + ", ".join(short))
        return f" ({'; '.join(notes)})" if notes else ""

    # ------------------------------------------------------------ figures

    def row(self, query, velstrand, kuzu, sqlite, vs_kuzu, vs_sqlite, goal, met):
        self.table.append((query, velstrand, kuzu, sqlite, vs_kuzu, vs_sqlite, goal, "yes" if met else "**no**"))
        print(" | ".join(str(x) for x in self.table[-1]), flush=True)

    def anchored(self, name):
        q = QUERIES[name]
        times, kept, looked = self.checked(name, q["shape"], self.anchors, self.systems(name, q), "vvks",
                                           ANCHORED_TURNS)
        vm, vw, k, s = times
        km, kw, sm, sw = (self.ratio(p, v) for p in (k, s) for v in (vm, vw))
        goal, k_goal, s_goal = q.get("goal", (GOAL_ANCHORED, 5, 2))
        self.row(q["title"] + self.runs_note(times, ("map", "where", "Kuzu", "sqlite3"), kept, looked,
                                             len(self.anchors)),
                 f"{self.ms(vm):.3f} / {self.ms(vw):.3f}", f"{self.ms(k):.3f}", f"{self.ms(s):.3f}",
                 f"{km:.2f}x / {kw:.2f}x", f"{sm:.2f}x / {sw:.2f}x", goal,
                 min(km, kw) >= k_goal and min(sm, sw) >= s_goal)

    def grouped(self, state, db, sql):
        self.kuzu.prepare("d", gql_reads_bench.KUZU_GROUPED)
        systems = [lambda _: self.gql(db, gql_reads_bench.GQL_GROUPED, None, ANCHORED_CAPS),
                   lambda _: SelfTimed(*self.kuzu.run("d", {})),
                   lambda _: sql.execute(graph_pipelines_bench.QUERIES["whole_group"]["sqlite"]).fetchall()]
        (v, k, s), _, _ = self.checked(f"d {state}", "groups", range(self.args.repeats), systems, "vks")
        self.row(f"(d) whole-graph group-by city, {state}", f"{self.ms(v):.3f}", f"{self.ms(k):.3f}",
                 f"{self.ms(s):.3f}", f"{self.ratio(k, v):.2f}x", f"{self.ratio(s, v):.2f}x",
                 "at least on par with Kuzu in every state", self.ratio(k, v) >= 1)

    def grouped_after_writes(self):
        """The group-by after --anchors parameterised writes of a new age,
        the same in the three systems, in a scratch copy of the fixture."""
        scratch = os.path.join(self.path, "scratch")
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        self.db.close()
        shutil.copytree(os.path.join(self.path, "db"), os.path.join(scratch, "db"))
        for name in ("kuzu", "people.db"):
            src = os.path.join(self.path, name)
            (shutil.copytree if os.path.isdir(src) else shutil.copy2)(src, os.path.join(scratch, name))
        db = Velstrand.open(os.path.join(scratch, "db"))
        self.kuzu.open(os.path.join(scratch, "kuzu"), read_only=False)
        sql = sqlite3.connect(os.path.join(scratch, "people.db"))
        writes = [(i, 18 + (i * 31) % 72) for i in self.anchors]
        for i, x in writes:
            db.execute_gql(WRITE_GQL, {"k": f"p{i}", "x": x}, allow_full_scan=True)
            self.kuzu.execute(WRITE_KUZU, {"i": i, "x": x})
        sql.executemany(WRITE_SQL, [(x, f"p{i}") for i, x in writes])
        sql.commit()
        self.grouped(f"after {len(writes)} parameterised writes", db, sql)
        db.close()
        sql.close()
        self.kuzu.open(os.path.join(self.path, "kuzu"), read_only=True)
        shutil.rmtree(scratch)
        self.db = self.open_velstrand(os.path.join(self.path, "db"))

    def overhead(self):
        q = QUERIES["b"]
        systems = [lambda i, t=q["gql"][f]: self.gql(self.db, t, {"k": f"p{i}"}, ANCHORED_CAPS) for f in FORMS]
        systems.append(lambda i: self.db.query_graph_rows(gql_reads_bench.rows_request(i))["rows"])
        times, kept, looked = self.checked("overhead", "ordered", self.anchors, systems, "vvv")
        gm, gw, r = times
        over = [self.ratio(g, r) for g in (gm, gw)]
        self.row("execute_gql vs query_graph_rows, query (b)"
                 + self.runs_note(times, ("map", "where", "graph rows"), kept, looked, len(self.anchors)),
                 f"{self.ms(gm):.3f} / {self.ms(gw):.3f} (graph rows {self.ms(r):.3f})", "", "", "",
                 f"gql / graph rows {over[0]:.2f}x / {over[1]:.2f}x", "within 1.3x", max(over) <= 1.3)

    def plan(self):
        calls = self.args.plan_calls
        texts = QUERIES["b"]["gql"]
        kuzu_text = QUERIES["b"]["kuzu"]

        def explain(text):
            try:
                self.db.explain_gql(text, {"k": "p0"}, allow_full_scan=True)
            except VelstrandError:
                pass

        def fresh(text, r):
            # A text no call has seen: the LIMIT differs from every other.
            return [text.replace("LIMIT 10", f"LIMIT {1000 + r * calls + j}") for j in range(calls)]

        # The first explain after an open also pays for what the first read
        # of a database builds once: not a cost of planning.
        for f in FORMS:
            explain(texts[f])
        self.kuzu.prepare_seconds([kuzu_text])
        rounds = {key: [] for key in ("map", "where", "map new", "where new", "kuzu", "kuzu new")}
        for r in range(self.args.repeats):
            for f in FORMS:
                rounds[f].append(per_call(lambda: [explain(texts[f]) for _ in range(calls)], calls))
                new = fresh(texts[f], r * 2 + FORMS.index(f))
                rounds[f"{f} new"].append(per_call(lambda: [explain(t) for t in new], calls))
            rounds["kuzu"].append(sum(self.kuzu.prepare_seconds([kuzu_text] * calls)) / calls)
            rounds["kuzu new"].append(sum(self.kuzu.prepare_seconds(fresh(kuzu_text, 2 * self.args.repeats + r)))
                                      / calls)
        us = {key: statistics.median(v) * 1e6 for key, v in rounds.items()}
        self.row("parse + plan (explain_gql of query (b)), repeated text",
                 f"{us['map']:.1f} / {us['where']:.1f} µs", f"prepare {us['kuzu']:.1f} µs", "",
                 f"{us['kuzu'] / us['map']:.1f}x / {us['kuzu'] / us['where']:.1f}x", "", "under 5 µs",
                 max(us["map"], us["where"]) < 5)
        self.row("parse + plan (explain_gql of query (b)), new text",
                 f"{us['map new']:.1f} / {us['where new']:.1f} µs", f"prepare {us['kuzu new']:.1f} µs", "",
                 f"{us['kuzu new'] / us['map new']:.1f}x / {us['kuzu new'] / us['where new']:.1f}x", "",
                 "under 20 µs", max(us["map new"], us["where new"]) < 20)

    def chain(self):
        """Three labelled hops from a key against the same with the inner
        labels dropped and against Kuzu (the chain row of the docstring)."""
        labelled = CHAIN_GQL
        bare = CHAIN_GQL.replace("(b:Person)", "(b)").replace("(c:Person)", "(c)")
        caps = dict(ANCHORED_CAPS, max_intermediate_bindings=self.args.chain_cap)
        self.kuzu.prepare("chain", CHAIN_KUZU)
        anchors = random.Random(self.args.chain_seed).sample(range(self.args.nodes), self.args.chain_anchors)

        def run(text, i):
            """(seconds, rows), or (seconds to the refusal, None)."""
            t = time.perf_counter()
            try:
                rows = self.gql(self.db, text, {"k": f"p{i}"}, caps)
            except VelstrandError as e:
                if "max_intermediate_bindings" not in str(e):
                    raise
                rows = None
            return time.perf_counter() - t, rows

        # The first reads after an open wait for what they map and check
        # once: not the plan's cost.
        for text in (labelled, bare):
            run(text, anchors[0])
        answered, refused = [], []
        for n, i in enumerate(anchors):
            forms = [(labelled, 0), (bare, 1)] if n % 2 == 0 else [(bare, 1), (labelled, 0)]
            got = [None, None]
            for text, j in forms:
                got[j] = run(text, i)
            (tl, rl), (tb, rb) = got
            if rl is None or rb is None:
                refused.append((i, tl, tb))
                continue
            tk, rk = people_graph.timed(lambda: SelfTimed(*self.kuzu.run("chain", {"i": i})))
            if not (graph_pipelines_bench.groups(rl) == graph_pipelines_bench.groups(rb)
                    == graph_pipelines_bench.groups(rk)):
                sys.exit(f"chain from p{i}: answers differ: {rl} / {rb} / kuzu {rk}")
            answered.append((i, tl, tb, tk))
        if not answered:
            sys.exit("chain: every anchor was refused")
        med = [statistics.median(a[c] for a in answered) * 1e3 for c in (1, 2, 3)]
        worst = max(answered, key=lambda a: a[1])
        overall = max(answered + [(i, tl, tb, None) for i, tl, tb in refused], key=lambda a: a[1])
        steepest = max(answered + [(i, tl, tb, None) for i, tl, tb in refused], key=lambda a: a[1] / a[2])
        note = (f" ({len(answered)} of {len(anchors)} answered, {len(refused)} refused by max_intermediate_bindings "
                f"{self.args.chain_cap}; worst answered p{worst[0]} {worst[1] * 1e3:.1f} ms, unlabelled "
                f"{worst[2] * 1e3:.1f} ms, {worst[1] / worst[2]:.2f}x; worst overall p{overall[0]} "
                f"{overall[1] * 1e3:.1f} ms, unlabelled {overall[2] * 1e3:.1f} ms, {overall[1] / overall[2]:.2f}x; "
                f"largest labelled / unlabelled p{steepest[0]} {steepest[1] * 1e3:.1f} ms / "
                f"{steepest[2] * 1e3:.1f} ms, {steepest[1] / steepest[2]:.2f}x)")
        self.row("(chain) 3 labelled hops from a key vs inner labels dropped" + note,
                 f"{med[0]:.3f} / unlabelled {med[1]:.3f}", f"{med[2]:.3f}", "", f"{med[2] / med[0]:.2f}x", "",
                 "worst anchor within 3x of the unlabelled form", overall[1] <= 3 * overall[2])

    def print_table(self):
        print()
        print("| query | velstrand ms (map / where) | Kuzu ms | sqlite3 ms | vs Kuzu (map / where) "
              "| vs sqlite3 (map / where) | goal | met |")
        print("|---|---|---|---|---|---|---|---|")
        for r in self.table:
            print("| " + " | ".join(str(x) for x in r) + " |")


def per_call(fn, calls):
    t = time.perf_counter()
    fn()
    return (time.perf_counter() - t) / calls


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=10_000_000)
    p.add_argument("--anchors", type=int, default=1000)
    p.add_argument("--repeats", type=int, default=5, help="runs of d and rounds of plan")
    p.add_argument("--plan-calls", type=int, default=2000, help="explain_gql and prepare calls per plan round")
    p.add_argument("--fixture-dir", help="the fixture directory (default: one per size under the temp dir)")
    p.add_argument("--only", default="a,b,c,e,f,d,overhead,plan,chain", help="the queries to run, comma-separated")
    p.add_argument("--budget", type=float, default=240,
                   help="seconds one query may take, its check and its timed pass together (about)")
    p.add_argument("--paths-cap", type=int, help="max_paths_per_start for c (default: velstrand's own)")
    p.add_argument("--kuzu-buffer-pool", type=int, default=4 << 30, help="Kuzu's buffer_pool_size in bytes")
    p.add_argument("--chain-anchors", type=int, default=200, help="anchors of the chain row")
    p.add_argument("--chain-seed", type=int, default=61, help="the seed the chain row draws its anchors with")
    p.add_argument("--chain-cap", type=int, default=4_000_000,
                   help="velstrand's max_intermediate_bindings in the chain row")
    args = p.parse_args()
    only = args.only.split(",")
    unknown = set(only) - set(QUERIES) - {"d", "overhead", "plan", "chain"}
    if unknown:
        p.error(f"unknown queries: {', '.join(sorted(unknown))}")
    np = require("numpy")
    bench = Bench(args, np)
    print(f"{time.strftime('%Y-%m-%d %H:%M:%S')}; load {' '.join(f'{x:.2f}' for x in os.getloadavg())}; "
          f"{args.nodes} nodes, {args.edges} edges, {args.anchors} anchors; {sys.executable}; "
          f"fixture {bench.path}", flush=True)
    for name in only:
        if name in QUERIES:
            bench.anchored(name)
        elif name == "d":
            bench.grouped("fresh", bench.db, bench.sql)
            bench.grouped_after_writes()
        else:
            getattr(bench, name)()
    bench.print_table()
    print(f"\nload at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    bench.db.close()
    bench.kuzu.close()


if __name__ == "__main__":
    main()
