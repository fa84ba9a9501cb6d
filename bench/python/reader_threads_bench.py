"""Label counts and listings from 1, 2, 4 and 8 Python threads, beside sqlite3.

    python3 bench/python/reader_threads_bench.py [--nodes 1000000] [--edges 200000]
        [--threads 1,2,4,8] [--seconds 0.4] [--only velstrand,sqlite] [--calls NAME,...]
        [--dir /work/benchtmp]

One database of `nodes` nodes over five labels (Mid 10%, Small 1%, Tiny 0.1%,
Few 0.01%, Rest the others; every node one label, a key and two properties) and `edges`
edges (LINK, with every 50th RARE instead), ingested with default options
through the binary batches, so memtables freeze and flush as they fill. Each
call below runs first as the ingest left the data (segments and memtables),
then again after flush() put everything into segments:

  count_mid          count_nodes_by_labels(["Mid"])          100k nodes
  count_small        count_nodes_by_labels(["Small"])        10k nodes
  count_few          count_nodes_by_labels(["Few"])          100 nodes
  count_edges        count_edges_by_label("LINK")
  ids_mid            nodes_by_labels("Mid")                  100k ids
  ids_small          nodes_by_labels("Small")                10k ids
  ids_few            nodes_by_labels("Few")                  100 ids
  ids_page           nodes_by_labels_paged("Mid", limit=1000) from the middle
  nodes_tiny         get_nodes_by_labels("Tiny")             1000 records
  nodes_page         get_nodes_by_labels_paged("Small", limit=100) from the middle

sqlite3 (WAL mode, a nodes table with an index on (label, id), an edges table
with an index on label, ANALYZE run, one connection per thread) answers the same: SELECT
count(*) ... WHERE label = ?, the id listings ordered by id (fetchall, a list
of ints), the pages with id > ? ORDER BY id LIMIT ?, and the record forms
with their JSON props decoded (the Velstrand calls return props decoded).

For every call and thread count each thread makes the same fixed number of
calls (chosen once per call so that one thread runs about `seconds`); the
threads start together at a barrier and the wall time runs from the barrier
to the last thread's end. Reported: calls/s over all threads and the speedup
over one thread of the same system in the same run. Every answer is checked
against the expected count once before the clock.
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import struct
import sys
import tempfile
import threading
import time

import velstrand

LABELS = ("Mid", "Small", "Tiny", "Few", "Rest")
EDGE_LABELS = ("LINK", "RARE")
BATCH = 10000


def node_label(i):
    if i % 10000 == 9:
        return "Few"
    if i % 1000 == 7:
        return "Tiny"
    if i % 100 == 3:
        return "Small"
    if i % 10 == 1:
        return "Mid"
    return "Rest"


def edge_label(j):
    return "RARE" if j % 50 == 0 else "LINK"


def node_key(i):
    return f"user{i:08d}"


def node_props(i):
    return {"name": f"user {i}", "age": i % 100}


def edge_props(j):
    return {"since": 2000 + j % 25}


# ---------------------------------------------------------------- packing

_NODE_HEAD = struct.Struct("<4sHI")


def pack_nodes(start, end):
    parts = [_NODE_HEAD.pack(b"VLNB", 2, end - start)]
    for i in range(start, end):
        label = node_label(i).encode()
        key = node_key(i).encode()
        props = json.dumps(node_props(i)).encode()
        parts.append(struct.pack(f"<BH{len(label)}s", 1, len(label), label))
        parts.append(struct.pack(f"<fH{len(key)}sI", 1.0, len(key), key, len(props)))
        parts.append(props)
    return b"".join(parts)


def pack_edges(pairs, start, end, ids):
    parts = [struct.pack("<I", end - start)]
    for j in range(start, end):
        a, b = pairs[j]
        label = edge_label(j).encode()
        props = json.dumps(edge_props(j)).encode()
        parts.append(struct.pack(f"<QQH{len(label)}sfqqI", ids[a], ids[b], len(label), label,
                                 1.0, 0, 0, len(props)))
        parts.append(props)
    return b"".join(parts)


def edge_pairs(count, nodes):
    rng = random.Random(7)
    return [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(count)]


# ---------------------------------------------------------------- the calls

def expected(args):
    n = args.nodes
    counts = {name: 0 for name in LABELS}
    for i in range(n):
        counts[node_label(i)] += 1
    edges = sum(1 for j in range(args.edges) if edge_label(j) == "LINK")
    return counts, edges


def velstrand_calls(db, mid_after, small_after):
    return {
        "count_mid": lambda: db.count_nodes_by_labels(["Mid"]),
        "count_small": lambda: db.count_nodes_by_labels(["Small"]),
        "count_few": lambda: db.count_nodes_by_labels(["Few"]),
        "count_edges": lambda: db.count_edges_by_label("LINK"),
        "ids_mid": lambda: len(db.nodes_by_labels("Mid")),
        "ids_small": lambda: len(db.nodes_by_labels("Small")),
        "ids_few": lambda: len(db.nodes_by_labels("Few")),
        "ids_page": lambda: len(db.nodes_by_labels_paged("Mid", limit=1000,
                                                         after=mid_after)),
        "nodes_tiny": lambda: len(db.get_nodes_by_labels("Tiny")),
        "nodes_page": lambda: len(db.get_nodes_by_labels_paged("Small", limit=100,
                                                               after=small_after)),
    }


def sqlite_calls(conn, mid_after, small_after):
    def count(label):
        return conn.execute("SELECT count(*) FROM nodes WHERE label = ?", (label,)).fetchone()[0]

    def ids(label):
        rows = conn.execute("SELECT id FROM nodes WHERE label = ? ORDER BY id", (label,))
        return len([r[0] for r in rows])

    def page(label, after, limit):
        rows = conn.execute("SELECT id FROM nodes WHERE label = ? AND id > ? ORDER BY id LIMIT ?",
                            (label, after, limit))
        return len([r[0] for r in rows])

    def records(sql, params):
        out = []
        for nid, key, props in conn.execute(sql, params):
            out.append((nid, key, json.loads(props)))
        return len(out)

    return {
        "count_mid": lambda: count("Mid"),
        "count_small": lambda: count("Small"),
        "count_few": lambda: count("Few"),
        "count_edges": lambda: conn.execute("SELECT count(*) FROM edges WHERE label = ?",
                                            ("LINK",)).fetchone()[0],
        "ids_mid": lambda: ids("Mid"),
        "ids_small": lambda: ids("Small"),
        "ids_few": lambda: ids("Few"),
        "ids_page": lambda: page("Mid", mid_after, 1000),
        "nodes_tiny": lambda: records(
            "SELECT id, key, props FROM nodes WHERE label = ? ORDER BY id", ("Tiny",)),
        "nodes_page": lambda: records(
            "SELECT id, key, props FROM nodes WHERE label = ? AND id > ? ORDER BY id LIMIT 100",
            ("Small", small_after)),
    }


def expected_answers(counts, link_edges):
    return {
        "count_mid": counts["Mid"], "count_small": counts["Small"], "count_few": counts["Few"],
        "count_edges": link_edges, "ids_mid": counts["Mid"], "ids_small": counts["Small"],
        "ids_few": counts["Few"], "ids_page": 1000,
        "nodes_tiny": counts["Tiny"], "nodes_page": 100,
    }


def run_threads(make_call, threads, calls):
    """Wall seconds for `threads` threads making `calls` calls each."""
    fns = [make_call(t) for t in range(threads)]
    barrier = threading.Barrier(threads + 1)
    ends = [0.0] * threads
    errors = []

    def work(t):
        fn = fns[t]
        barrier.wait()
        try:
            for _ in range(calls):
                fn()
        except Exception as e:  # reported after the run
            errors.append(e)
        ends[t] = time.perf_counter()

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    if errors:
        raise errors[0]
    return max(ends) - start


def calibrate(fn, seconds):
    fn()
    n, spent = 0, 0.0
    start = time.perf_counter()
    while spent < seconds / 4 or n < 3:
        fn()
        n += 1
        spent = time.perf_counter() - start
    return max(3, int(seconds * n / spent))


def measure(system, calls_for_thread, names, thread_counts, seconds, answers, rows):
    """calls_for_thread(t) -> {name: fn}, one set per thread (its own connection)."""
    sets = [calls_for_thread(t) for t in range(max(thread_counts))]
    for name in names:
        got = sets[0][name]()
        if got != answers[name]:
            raise SystemExit(f"{system} {name}: {got}, expected {answers[name]}")
        per_thread = calibrate(sets[0][name], seconds)
        base = None
        for threads in thread_counts:
            wall = run_threads(lambda t: sets[t][name], threads, per_thread)
            rate = threads * per_thread / wall
            base = base or rate
            rows.append((system, name, threads, rate, rate / base, wall / per_thread * 1e6))
            print(f"  {system:9s} {name:11s} {threads} thr  {rate:12.0f} calls/s  "
                  f"x{rate / base:5.2f}  ({per_thread} calls/thread, "
                  f"{wall / per_thread * 1e6:9.1f} us per call)", flush=True)


# ---------------------------------------------------------------- building

def build_velstrand(path, args, pairs):
    db = velstrand.Velstrand.open(path, wal_sync_mode="group_commit")
    bufs = [pack_nodes(s, min(args.nodes, s + BATCH)) for s in range(0, args.nodes, BATCH)]
    ids = []
    for buf in bufs:
        ids += db.batch_upsert_nodes_binary(buf)
    del bufs
    for s in range(0, args.edges, BATCH):
        db.batch_upsert_edges_binary(pack_edges(pairs, s, min(args.edges, s + BATCH), ids))
    return db, ids


def build_sqlite(path, args, pairs):
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    conn.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT NOT NULL, "
                 "key TEXT NOT NULL, props TEXT NOT NULL)")
    conn.execute("CREATE TABLE edges (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, "
                 "label TEXT NOT NULL, props TEXT NOT NULL)")
    conn.executemany("INSERT INTO nodes VALUES (?, ?, ?, ?)",
                     ((i + 1, node_label(i), node_key(i), json.dumps(node_props(i)))
                      for i in range(args.nodes)))
    conn.executemany("INSERT INTO edges VALUES (?, ?, ?, ?, ?)",
                     ((j + 1, pairs[j][0] + 1, pairs[j][1] + 1, edge_label(j),
                       json.dumps(edge_props(j))) for j in range(args.edges)))
    conn.execute("CREATE INDEX nodes_label ON nodes (label, id)")
    conn.execute("CREATE INDEX edges_label ON edges (label)")
    conn.execute("ANALYZE")
    conn.commit()
    conn.close()


def middle_cursors(ids, args):
    """The id half-way through Mid's and Small's members, as a page's `after`."""
    mid = [ids[i] for i in range(args.nodes) if node_label(i) == "Mid"]
    small = [ids[i] for i in range(args.nodes) if node_label(i) == "Small"]
    return mid[len(mid) // 2], small[len(small) // 2]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=200_000)
    p.add_argument("--threads", default="1,2,4,8")
    p.add_argument("--seconds", type=float, default=0.4, help="one thread's time per call")
    p.add_argument("--only", default="velstrand,sqlite")
    p.add_argument("--calls", default="", help="comma-separated subset of the calls")
    p.add_argument("--phases", default="ingested,flushed")
    p.add_argument("--dir", default=None, help="parent directory of the databases")
    args = p.parse_args()
    thread_counts = [int(t) for t in args.threads.split(",")]
    systems = args.only.split(",")
    phases = args.phases.split(",")

    counts, link_edges = expected(args)
    answers = expected_answers(counts, link_edges)
    names = [n for n in answers if not args.calls or n in args.calls.split(",")]
    pairs = edge_pairs(args.edges, args.nodes)
    root = tempfile.mkdtemp(prefix="reader_threads_", dir=args.dir)
    print(f"velstrand from {os.path.dirname(velstrand.__file__)}; {args.nodes} nodes, "
          f"{args.edges} edges; load {os.getloadavg()[0]:.1f}; cpus {os.cpu_count()}", flush=True)
    rows = []
    try:
        if "velstrand" in systems:
            t0 = time.perf_counter()
            db, ids = build_velstrand(os.path.join(root, "vs"), args, pairs)
            mid_after, small_after = middle_cursors(ids, args)
            print(f"velstrand built in {time.perf_counter() - t0:.1f}s", flush=True)
            for phase in phases:
                if phase == "flushed":
                    db.flush()
                st = db.stats()
                print(f"[{phase}] segments {st.segment_count}, frozen memtables "
                      f"{st.immutable_memtable_count}, active memtable "
                      f"{st.active_memtable_bytes / 2**20:.0f} MiB", flush=True)
                measure(f"vs/{phase[:4]}",
                        lambda t: velstrand_calls(db, mid_after, small_after),
                        names, thread_counts, args.seconds, answers, rows)
            db.close()
        if "sqlite" in systems:
            path = os.path.join(root, "sq.db")
            build_sqlite(path, args, pairs)
            ids = list(range(1, args.nodes + 1))
            mid_after, small_after = middle_cursors(ids, args)
            conns = []

            def sqlite_set(t):
                conn = sqlite3.connect(path, check_same_thread=False)
                conns.append(conn)
                return sqlite_calls(conn, mid_after, small_after)

            measure("sqlite", sqlite_set, names, thread_counts, args.seconds, answers, rows)
            for c in conns:
                c.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print("\nsummary: calls/s (speedup over 1 thread)")
    systems_seen = list(dict.fromkeys(r[0] for r in rows))
    print(f"{'call':11s} " + " ".join(f"{s + ' ' + str(t) + 'thr':>22s}"
                                     for s in systems_seen for t in (thread_counts[0], thread_counts[-1])))
    for name in names:
        cells = []
        for s in systems_seen:
            for t in (thread_counts[0], thread_counts[-1]):
                r = [x for x in rows if x[0] == s and x[1] == name and x[2] == t]
                cells.append(f"{r[0][3]:12.0f} (x{r[0][4]:5.2f})" if r else " " * 22)
        print(f"{name:11s} " + " ".join(f"{c:>22s}" for c in cells))


if __name__ == "__main__":
    sys.exit(main())
