"""The people graph that the graph-row, pipeline and GQL benchmarks share:
--nodes Person nodes (key "p{i}", properties age 18..89, city one of 50
names, name "name{i}") and --edges KNOWS edges between heavy-tailed ends
(neighbors_bench.power_law_edges, self loops dropped), in three systems
built once into one fixture directory and reopened by later runs:

  db/        velstrand: binary batches, flushed and compacted into one
             segment (the state after a bulk load)
  people.db  sqlite3: person(id INTEGER PRIMARY KEY, key, age, city, name)
             with an index on key, knows(src, dst, label) indexed on
             (src, label) and (dst, label)
  kuzu/      Kuzu: Person(id INT64 primary key, age, city, name) and
             KNOWS(FROM Person TO Person), loaded with COPY FROM
  *.npy      the node ids velstrand gave (index i is person i), the edge
             ends and the ages and cities, for the benchmarks' own checks

Every system numbers person i the same way: velstrand's id is ids[i],
sqlite3's and Kuzu's id is i.
"""
import csv
import json
import os
import random
import shutil
import sqlite3
import statistics
import struct
import sys
import tempfile
import time

from bench_deps import require
from neighbors_bench import power_law_edges

CITIES = [f"city{c:02d}" for c in range(50)]
LABEL = "Person"
EDGE_LABEL = "KNOWS"


def ages(np, nodes):
    return np.random.default_rng(7).integers(18, 90, nodes)


def city_index(np, nodes):
    return np.random.default_rng(8).integers(0, len(CITIES), nodes)


def node_buffer(first, count, age, city):
    return labelled_node_buffer(LABEL, count, ((f"p{i}", {"age": int(age[i]), "city": CITIES[city[i]],
                                                          "name": f"name{i}"}) for i in range(first, first + count)))


def labelled_node_buffer(label, count, nodes):
    """The binary batch of `count` nodes of one label: `nodes` yields (key,
    property dict) pairs."""
    parts = [b"VLNB", struct.pack("<HI", 2, count)]
    label = label.encode()
    for key, props in nodes:
        key = key.encode()
        props = json.dumps(props).encode()
        parts.append(struct.pack("<BH", 1, len(label)) + label)
        parts.append(struct.pack(f"<fH{len(key)}sI", 1.0, len(key), key, len(props)))
        parts.append(props)
    return b"".join(parts)


def edge_buffer(np, src, dst, label=EDGE_LABEL):
    n = len(src)
    label = label.encode()
    rec = np.zeros(n, dtype=np.dtype([("f", "<u8"), ("t", "<u8"), ("ll", "<u2"), ("l", f"S{len(label)}"),
                                      ("w", "<f4"), ("vf", "<i8"), ("vt", "<i8"), ("pl", "<u4")]))
    rec["f"], rec["t"], rec["ll"], rec["l"], rec["w"] = src, dst, len(label), label, 1.0
    return struct.pack("<I", n) + rec.tobytes()


def build_velstrand(np, Velstrand, path, age, city, src, dst):
    db = Velstrand.open(os.path.join(path, "db"), wal_sync_mode="group_commit",
                        memtable_flush_threshold=256 << 20, compact_after_n_flushes=0)
    ids = []
    nodes = len(age)
    for s in range(0, nodes, 100_000):
        ids += db.batch_upsert_nodes_binary(node_buffer(s, min(100_000, nodes - s), age, city))
    ids = np.asarray(ids, dtype=np.uint64)
    for s in range(0, len(src), 200_000):
        db.batch_upsert_edges_binary(edge_buffer(np, ids[src[s:s + 200_000]], ids[dst[s:s + 200_000]]))
    db.flush()
    db.compact()
    db.close()
    return ids


def build_sqlite(path, age, city, src, dst):
    con = sqlite3.connect(os.path.join(path, "people.db"))
    con.execute("PRAGMA journal_mode=OFF")
    con.execute("PRAGMA synchronous=OFF")
    con.execute("CREATE TABLE person(id INTEGER PRIMARY KEY, key TEXT NOT NULL, age INTEGER NOT NULL,"
                " city TEXT NOT NULL, name TEXT NOT NULL)")
    con.execute("CREATE TABLE knows(src INTEGER NOT NULL, dst INTEGER NOT NULL, label TEXT NOT NULL)")
    con.executemany("INSERT INTO person VALUES (?, ?, ?, ?, ?)",
                    ((i, f"p{i}", int(age[i]), CITIES[city[i]], f"name{i}") for i in range(len(age))))
    con.executemany("INSERT INTO knows VALUES (?, ?, ?)",
                    ((int(s), int(d), EDGE_LABEL) for s, d in zip(src.tolist(), dst.tolist())))
    con.execute("CREATE INDEX person_key ON person(key)")
    con.execute("CREATE INDEX knows_src ON knows(src, label)")
    con.execute("CREATE INDEX knows_dst ON knows(dst, label)")
    con.commit()
    con.close()


def kuzu_statements(path):
    """The statements that make the Kuzu database from the CSV files under
    `path` (written by build_kuzu)."""
    tmp = os.path.join(path, "csv")
    return ["CREATE NODE TABLE Person(id INT64, age INT64, city STRING, name STRING, PRIMARY KEY (id))",
            "CREATE REL TABLE KNOWS(FROM Person TO Person)",
            f"COPY Person FROM '{os.path.join(tmp, 'person.csv')}' (HEADER=false)",
            f"COPY KNOWS FROM '{os.path.join(tmp, 'knows.csv')}' (HEADER=false)"]


def build_kuzu(kuzu, path, age, city, src, dst):
    """`kuzu` is the kuzu module, loaded in this process, or a
    kuzu_peer.KuzuPeer, which loads in its child process."""
    tmp = os.path.join(path, "csv")
    os.makedirs(tmp, exist_ok=True)
    with open(os.path.join(tmp, "person.csv"), "w", newline="") as f:
        w = csv.writer(f)
        for i in range(len(age)):
            w.writerow((i, int(age[i]), CITIES[city[i]], f"name{i}"))
    with open(os.path.join(tmp, "knows.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerows(zip(src.tolist(), dst.tolist()))
    if hasattr(kuzu, "load"):
        kuzu.load(os.path.join(path, "kuzu"), kuzu_statements(path))
    else:
        db = kuzu.Database(os.path.join(path, "kuzu"))
        con = kuzu.Connection(db)
        for text in kuzu_statements(path):
            con.execute(text)
        con.close()
        db.close()
    shutil.rmtree(tmp)


def fixture(np, kuzu, Velstrand, path, nodes, edges):
    """The fixture directory, built first when it is missing or incomplete
    (the three systems one after the other; `kuzu` as build_kuzu takes it);
    returns (ids, src, dst, age, city) as numpy arrays."""
    done = os.path.join(path, "done")
    if not os.path.exists(done):
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        t = time.perf_counter()
        age, city = ages(np, nodes), city_index(np, nodes)
        src, dst = power_law_edges(np, nodes, edges)
        # No self loops: a fixed two-edge pattern then never meets one edge
        # twice, whichever repetition rule a system applies to it.
        keep = src != dst
        src, dst = src[keep].astype(np.int64), dst[keep].astype(np.int64)
        ids = build_velstrand(np, Velstrand, path, age, city, src, dst)
        build_sqlite(path, age, city, src, dst)
        build_kuzu(kuzu, path, age, city, src, dst)
        for name, a in (("ids", ids), ("src", src), ("dst", dst), ("age", age), ("city", city)):
            np.save(os.path.join(path, f"{name}.npy"), a)
        open(done, "w").close()
        print(f"fixture written in {time.perf_counter() - t:.0f} s: {path}")
    return tuple(np.load(os.path.join(path, f"{n}.npy")) for n in ("ids", "src", "dst", "age", "city"))


def open_systems(args, Velstrand, seed, note=""):
    """The fixture of `args` (--nodes, --edges, --fixture-dir, --starts),
    built first when missing, its three systems opened for reading and
    --starts random people drawn with `seed`; prints the load line (with
    `note`) and the table header. Returns (index of a velstrand id,
    velstrand database, Kuzu connection, sqlite3 connection, starts)."""
    np, kuzu = require("numpy", "kuzu")
    path = args.fixture_dir or os.path.join(tempfile.gettempdir(), f"velstrand-people-{args.nodes}-{args.edges}")
    ids = fixture(np, kuzu, Velstrand, path, args.nodes, args.edges)[0]
    index_of = {int(v): i for i, v in enumerate(ids.tolist())}
    db = Velstrand.open(os.path.join(path, "db"))
    kdb = kuzu.Database(os.path.join(path, "kuzu"), read_only=True)
    scon = sqlite3.connect(f"file:{os.path.join(path, 'people.db')}?mode=ro", uri=True)
    starts = random.Random(seed).sample(range(args.nodes), args.starts)
    print(f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {args.nodes} nodes, {args.edges} edges, "
          f"{args.starts} starts{note}")
    print(f"{'query':<14} {'velstrand ms':>12} {'kuzu ms':>9} {'sqlite3 ms':>10} {'kuzu/v':>7} {'sqlite/v':>8}")
    return index_of, db, kuzu.Connection(kdb), scon, starts


def all_rows(query, req):
    """Every row of `req`, page after page through its cursors, by `query`
    (a bound query method)."""
    rows = []
    while True:
        r = query(req)
        rows += r["rows"]
        if r["next_cursor"] is None:
            return rows
        req = dict(req, cursor=r["next_cursor"])


class SelfTimed(tuple):
    """(seconds, answer) from a call that timed itself, such as a peer in a
    child process, whose pipe should not count: interleaved_times takes
    the seconds in place of its own clock."""
    def __new__(cls, seconds, answer):
        return super().__new__(cls, (seconds, answer))


def timed(fn):
    t = time.perf_counter()
    out = fn()
    elapsed = time.perf_counter() - t
    return out if isinstance(out, SelfTimed) else (elapsed, out)


def interleaved_times(name, runs, systems, same, counts=None, turns=None):
    """Runs each of `systems` (functions of a run) once per element of
    `runs`, in turn, so that all see the same load (system j only on the
    first counts[j] runs, when `counts` is given; its answer is None on the
    others); returns the seconds of each system's runs, a list per system.
    `turns`, when given, is a list of orders (lists of indexes into
    `systems`) that the runs take in rotation; by default each run starts
    with the next system. `same(run, *answers)` returns None when the
    answers agree, else the text the benchmark stops with (exit status 1)."""
    counts = counts or [len(runs)] * len(systems)
    times = [[] for _ in systems]
    k = len(systems)
    for n, i in enumerate(runs):
        answers = [None] * k
        # The system that goes first meets the run's data cold in the CPU
        # caches, the ones after it warm: unless the caller orders the
        # turns, the first turn goes round.
        order = turns[n % len(turns)] if turns else [(n + s) % k for s in range(k)]
        for j in order:
            if n >= counts[j]:
                continue
            t, answer = timed(lambda: systems[j](i))
            times[j].append(t)
            answers[j] = answer
        differs = same(i, *answers)
        if differs:
            sys.exit(f"{name} from p{i}: answers differ: {differs}")
    return times


def interleaved_medians(name, runs, velstrand, kuzu, sqlite, same):
    """Runs the three systems once per element of `runs`, interleaved so
    that all three see the same load, and prints `name` with the median ms
    of each and the peer / velstrand ratios. `same(run, v, k, s)` returns
    None when the three answers agree, else the text the run stops with."""
    mv, mk, ms = (statistics.median(x) * 1e3 for x in interleaved_times(name, runs, (velstrand, kuzu, sqlite), same))
    print(f"{name:<14} {mv:>12.3f} {mk:>9.3f} {ms:>10.3f} {mk / mv:>7.2f} {ms / mv:>8.2f}", flush=True)
