"""Bulk ingest and key lookups from Python, side by side with sqlite3.

    python3 bench/python/ingest_bench.py [--nodes 1000000] [--edges 4000000]
        [--batch 10000] [--lookups 100000] [--degrees 10000] [--only dict,binary,sqlite,kuzu]
        [--in-memtable] [--pack-ahead] [--burn 8] [--repeat 3]
        [--query-latency [--query-rounds 20000]]

The same graph is written three ways, each into a fresh database:
  dict    Velstrand.batch_upsert_nodes / batch_upsert_edges with lists of dicts
  binary  Velstrand.batch_upsert_nodes_binary / batch_upsert_edges_binary
  sqlite  Python's sqlite3: a nodes table with a unique (label, key) index and
          JSON props, written as an upsert on (label, key); an edges table with
          an index on the source; one transaction per batch; WAL journal mode
          with synchronous=NORMAL, which like group commit does not sync each
          commit
  kuzu    Kuzu 0.11.3 (only with --only kuzu named): the same nodes and edges
          written to CSV files first, then COPY FROM into a node table keyed
          by the node number and a rel table, in a child process on an
          interpreter of its own (bench_deps.peer_python); only the ingest is
          compared, and its COPY counts as the records/s
then `lookups` random keys are fetched one by one (get_node_by_key; for sqlite
a SELECT on (label, key) whose JSON props are decoded, since the Velstrand
call returns the properties decoded too), `lookups` random nodes by id
(get_node; for sqlite a SELECT on the rowid, props decoded likewise), each
lookup pass twice (the first also pays what is built on a first read, such as
a segment's key tables, and the first touch of the pages), and
the out-degree of `degrees` random nodes one by one (degree; for sqlite a
count on the indexed source column), first as the ingest left the data
(memtables and segments), then again after flushing everything to segments.
The resident memory that the node ingest and the edge ingest added is
reported per node and per edge, with the peaks of the process's anonymous
memory (RssAnon: the heap, without mapped files) and of its whole resident
set (VmRSS, mapped segment files included) sampled every 10 ms during each
Velstrand phase, the anonymous one also less what the process held before
the open (the packed buffers among it); the segment count right after the
last edge write and after the flush that ends the ingest; and the bytes on
disk per edge once flushed, in all and by kind of file (the segment
container, the degree, index and statistics files beside it, the WAL and
the manifest); and the CPU time of the commit coordinator
thread per node during the node ingest and per edge during the edge ingest
(a write that finds the coordinator idle runs on the calling thread in its
place, so with one writer this is close to nothing: the caller's share is in
the caller / coordinator / others split of the CPU inside the write calls,
given for the node ingest and the edge ingest alike).

--query-latency runs something else: after the binary node ingest (with an
equality index on "name" declared first), one Python thread answers a node
query (query_nodes, "name" equal to a random node's, limit 10) and
`neighbors` of a random node, one call after the other, while the main
thread writes --edges binary edges (packed before the clock); the p50 and
p99 of each call are reported against the same calls once the ingest and
its background work have ended (same graph, same process), and before the
edges were written.

--burn N keeps N busy processes spinning for the whole run, to measure on a
loaded machine (8 is the loaded run the ingest goals name).

--repeat N runs every system N times, each into a fresh database, and
reports the median of each time (the other figures are those of the last
run), with the spread of the ingest times.

--pack-ahead packs every binary buffer of a phase before its first write
(the edge buffers once the node ids are known), so that the binary writes
follow one another as a bulk load's would: without it the packing between
two batches (slower than the writes) gives the background flushes time to
catch up, and the edge rate shows little of what the flushes sustain.

Velstrand opens in group-commit mode with every other option at its default, so
memtables freeze and flush to segments as the graph grows; --in-memtable turns
automatic freezing and the memtable hard cap off, so the whole graph stays in
the memtable.

Records/s count only the time spent inside the write calls (and the commits
for sqlite); building the inputs of a batch (dicts, packed buffers, row
tuples) is left out and, for the packed buffers, reported on its own line.
Nodes carry one label, a key and two properties; edges a label and one
property, between random nodes (the same pairs for every system).
"""
import argparse
import gc
import json
import os
import random
import resource
import shutil
import sqlite3
import struct
import sys
import tempfile
import time

import velstrand
from bench_deps import peer_python

NODE_LABEL = "Person"
EDGE_LABEL = "KNOWS"


def node_key(i):
    return f"user{i:08d}"


def node_props(i):
    return {"name": f"user {i}", "age": i % 100}


def edge_props(i):
    return {"since": 2000 + i % 25}


def batches(total, size):
    for start in range(0, total, size):
        yield start, min(total, start + size)


def edge_endpoints(count, nodes, seed):
    """Index pairs (0-based node numbers) of `count` random edges."""
    rng = random.Random(seed)
    return [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(count)]


class Timer:
    def __init__(self):
        self.seconds = 0.0

    def __enter__(self):
        self._start = time.perf_counter()

    def __exit__(self, *exc):
        self.seconds += time.perf_counter() - self._start


# ---------------------------------------------------------------- packing

_NODE_HEAD = struct.Struct("<4sHI")
_LABEL = NODE_LABEL.encode()
_EDGE_LABEL = EDGE_LABEL.encode()
_EDGE_FIXED = struct.Struct(f"<QQH{len(_EDGE_LABEL)}sfqqI")


def pack_nodes(start, end):
    parts = [_NODE_HEAD.pack(b"VLNB", 2, end - start)]
    label = struct.pack("<BH", 1, len(_LABEL)) + _LABEL
    for i in range(start, end):
        key = node_key(i).encode()
        props = json.dumps(node_props(i)).encode()
        parts.append(label)
        parts.append(struct.pack(f"<fH{len(key)}sI", 1.0, len(key), key, len(props)))
        parts.append(props)
    return b"".join(parts)


def pack_edges(pairs, start, end, ids):
    parts = [struct.pack("<I", end - start)]
    for i in range(start, end):
        a, b = pairs[i]
        props = json.dumps(edge_props(i)).encode()
        parts.append(_EDGE_FIXED.pack(ids[a], ids[b], len(_EDGE_LABEL), _EDGE_LABEL, 1.0, 0, 0,
                                      len(props)))
        parts.append(props)
    return b"".join(parts)


# ---------------------------------------------------------------- runners

def open_velstrand(path, in_memtable):
    global _coordinator_tid
    before = set(os.listdir("/proc/self/task"))
    if in_memtable:
        db = velstrand.Velstrand.open(path, wal_sync_mode="group_commit",
                                      memtable_flush_threshold=0, memtable_hard_cap_bytes=0)
    else:
        db = velstrand.Velstrand.open(path, wal_sync_mode="group_commit")
    # The coordinator names itself once it runs: wait for that.
    for _ in range(200):
        _coordinator_tid = find_coordinator_tid(before)
        if _coordinator_tid is not None:
            break
        time.sleep(0.005)
    return db


# The commit coordinator thread of the database open_velstrand opened last.
_coordinator_tid = None


def find_coordinator_tid(before):
    """The coordinator among the threads not in `before` (thread ids as
    strings): threads it starts (the flush worker, and worker-pool threads
    first spawned from it) inherit its name, so the oldest thread named so
    that the open itself started is the coordinator; pool threads an earlier
    database spawned are in `before`."""
    named = []
    for tid in set(os.listdir("/proc/self/task")) - before:
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() == "vs-coordinator":
                    named.append(int(tid))
        except OSError:
            continue
    return min(named) if named else None


def coordinator_cpu_seconds():
    """CPU time so far of the commit coordinator thread of the open database."""
    if _coordinator_tid is None:
        return 0.0
    try:
        with open(f"/proc/self/task/{_coordinator_tid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except OSError:
        return 0.0


def run_velstrand(path, args, pairs, binary):
    db = open_velstrand(path, args.in_memtable)
    out = {}
    ids = []
    write, pack = Timer(), Timer()
    # Buffers packed ahead are left out of the memory and CPU figures too.
    packed = None
    if binary and args.pack_ahead:
        with pack:
            packed = [pack_nodes(start, end) for start, end in batches(args.nodes, args.batch)]
    rss_before = current_rss_bytes()
    coord_before = coordinator_cpu_seconds()
    sampler = MemorySampler().start()
    write_cpu = {"caller": 0.0, "coordinator": 0.0, "others": 0.0}
    for n, (start, end) in enumerate(batches(args.nodes, args.batch)):
        if binary:
            if packed is not None:
                buf, packed[n] = packed[n], None
            else:
                with pack:
                    buf = pack_nodes(start, end)
            cpu = thread_cpu_seconds()
            with write:
                ids += db.batch_upsert_nodes_binary(buf)
        else:
            nodes = [{"labels": [NODE_LABEL], "key": node_key(i), "props": node_props(i)}
                     for i in range(start, end)]
            cpu = thread_cpu_seconds()
            with write:
                ids += db.batch_upsert_nodes(nodes)
        for k, v in cpu_since(cpu).items():
            write_cpu[k] += v
    out["node_write_cpu"] = write_cpu
    out["nodes"], out["nodes_pack"] = write.seconds, pack.seconds
    sampler.stop()
    out["node_peak"] = (sampler.anon, sampler.total)
    out["node_rss"] = current_rss_bytes() - rss_before
    out["node_coord_cpu"] = coordinator_cpu_seconds() - coord_before

    write, pack = Timer(), Timer()
    packed = None
    if binary and args.pack_ahead:
        with pack:
            packed = [pack_edges(pairs, start, end, ids)
                      for start, end in batches(args.edges, args.batch)]
    rss_before = current_rss_bytes()
    anon_before = MemorySampler.read()[0]
    coord_before = coordinator_cpu_seconds()
    sampler = MemorySampler().start()
    # Only the write calls count: packing runs on the caller too.
    write_cpu = {"caller": 0.0, "coordinator": 0.0, "others": 0.0}
    for n, (start, end) in enumerate(batches(args.edges, args.batch)):
        if binary:
            if packed is not None:
                buf, packed[n] = packed[n], None
            else:
                with pack:
                    buf = pack_edges(pairs, start, end, ids)
            cpu = thread_cpu_seconds()
            with write:
                db.batch_upsert_edges_binary(buf)
        else:
            edges = [{"from_id": ids[pairs[i][0]], "to_id": ids[pairs[i][1]], "label": EDGE_LABEL,
                      "props": edge_props(i)} for i in range(start, end)]
            cpu = thread_cpu_seconds()
            with write:
                db.batch_upsert_edges(edges)
        for k, v in cpu_since(cpu).items():
            write_cpu[k] += v
    out["edges"], out["edges_pack"] = write.seconds, pack.seconds
    out["segments_after_ingest"] = db.stats().segment_count
    sampler.stop()
    out["edge_peak"] = (sampler.anon, sampler.total, sampler.anon - anon_before)
    out["edge_rss"] = current_rss_bytes() - rss_before
    out["edge_coord_cpu"] = coordinator_cpu_seconds() - coord_before
    out["edge_write_cpu"] = write_cpu

    # Each lookup pass runs twice: the first also pays what a store builds on
    # its first read (a segment's key tables) and the first touch of its pages.
    # A pass that overlaps a background flush or compaction (the ingest's
    # last ones may still run) competes with it for the cores and the
    # caches: the other threads' CPU during each pass and the segment count
    # after it are reported beside the figures.
    out["lookup_background"] = {}
    keys = lookup_keys(args)
    for field in ("lookups", "lookups_again"):
        cpu = thread_cpu_seconds()
        start = time.perf_counter()
        for key in keys:
            node = db.get_node_by_key(NODE_LABEL, key)
        out[field] = time.perf_counter() - start
        out["lookup_background"][field] = (max(0.0, cpu_since(cpu)["others"]), db.stats().segment_count)
        assert not keys or (node is not None and node.key == keys[-1])

    # The ids to read, in the order they are read, are listed before the
    # clock as the keys are: indexing `ids` at random inside the timed loop
    # would add two dependent cache misses of the benchmark's own (the
    # list's slot, then the int) that the sqlite loop, which reads
    # `picks` in order, does not have.
    picks = lookup_picks(args)
    lookup_ids = [ids[i] for i in picks]
    for field in ("id_lookups", "id_lookups_again"):
        cpu = thread_cpu_seconds()
        start = time.perf_counter()
        for node_id in lookup_ids:
            node = db.get_node(node_id)
        out[field] = time.perf_counter() - start
        out["lookup_background"][field] = (max(0.0, cpu_since(cpu)["others"]), db.stats().segment_count)
        assert not picks or (node is not None and node.key == node_key(picks[-1]))

    picks = degree_picks(args)
    expected = expected_degrees(pairs, picks)
    degree_ids = [ids[i] for i in picks]
    for field in ("degrees", "degrees_flushed"):
        if field == "degrees_flushed":
            db.flush()
        start = time.perf_counter()
        got = [db.degree(node_id) for node_id in degree_ids]
        out[field] = time.perf_counter() - start
        assert got == expected, field
    out["segments_flushed"] = db.stats().segment_count
    out["disk"] = disk_bytes_by_kind(path)
    db.close()
    return out


def open_sqlite(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=NORMAL")
    con.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT NOT NULL, key TEXT NOT NULL,"
                " props TEXT NOT NULL, weight REAL NOT NULL, created_at INTEGER NOT NULL,"
                " updated_at INTEGER NOT NULL)")
    con.execute("CREATE UNIQUE INDEX nodes_label_key ON nodes (label, key)")
    con.execute("CREATE TABLE edges (id INTEGER PRIMARY KEY, source INTEGER NOT NULL,"
                " target INTEGER NOT NULL, label TEXT NOT NULL, props TEXT NOT NULL,"
                " weight REAL NOT NULL, valid_from INTEGER, valid_to INTEGER,"
                " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)")
    con.execute("CREATE INDEX edges_source ON edges (source)")
    return con


NODE_UPSERT = ("INSERT INTO nodes (label, key, props, weight, created_at, updated_at)"
               " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (label, key) DO UPDATE SET"
               " props = excluded.props, weight = excluded.weight, updated_at = excluded.updated_at")
EDGE_INSERT = ("INSERT INTO edges (source, target, label, props, weight, valid_from, valid_to,"
               " created_at, updated_at) VALUES (?, ?, ?, ?, ?, NULL, NULL, ?, ?)")


def run_sqlite(path, args, pairs):
    con = open_sqlite(path)
    out = {}
    write = Timer()
    rss_before = current_rss_bytes()
    for start, end in batches(args.nodes, args.batch):
        now = int(time.time() * 1000)
        rows = [(NODE_LABEL, node_key(i), json.dumps(node_props(i)), 1.0, now, now)
                for i in range(start, end)]
        with write:
            con.execute("BEGIN")
            con.executemany(NODE_UPSERT, rows)
            con.execute("COMMIT")
    out["nodes"] = write.seconds
    out["node_rss"] = current_rss_bytes() - rss_before

    # Rows were inserted into an empty table in order, so node i has rowid i + 1.
    write = Timer()
    rss_before = current_rss_bytes()
    for start, end in batches(args.edges, args.batch):
        now = int(time.time() * 1000)
        rows = [(pairs[i][0] + 1, pairs[i][1] + 1, EDGE_LABEL, json.dumps(edge_props(i)), 1.0, now,
                 now) for i in range(start, end)]
        with write:
            con.execute("BEGIN")
            con.executemany(EDGE_INSERT, rows)
            con.execute("COMMIT")
    out["edges"] = write.seconds
    out["edge_rss"] = current_rss_bytes() - rss_before

    keys = lookup_keys(args)
    query = "SELECT id, label, key, props, weight FROM nodes WHERE label = ? AND key = ?"
    for field in ("lookups", "lookups_again"):
        start = time.perf_counter()
        for key in keys:
            row = con.execute(query, (NODE_LABEL, key)).fetchone()
            props = json.loads(row[3])
        out[field] = time.perf_counter() - start
        assert not keys or (row[2] == keys[-1] and props)

    picks = lookup_picks(args)
    query = "SELECT id, label, key, props, weight FROM nodes WHERE id = ?"
    for field in ("id_lookups", "id_lookups_again"):
        start = time.perf_counter()
        for i in picks:
            row = con.execute(query, (i + 1,)).fetchone()
            props = json.loads(row[3])
        out[field] = time.perf_counter() - start
        assert not picks or (row[2] == node_key(picks[-1]) and props)

    picks = degree_picks(args)
    query = "SELECT count(*) FROM edges WHERE source = ?"
    start = time.perf_counter()
    got = [con.execute(query, (i + 1,)).fetchone()[0] for i in picks]
    out["degrees"] = out["degrees_flushed"] = time.perf_counter() - start
    assert got == expected_degrees(pairs, picks)
    con.close()
    out["disk"] = {"sqlite": sum(os.stat(path + suffix).st_blocks * 512
                                 for suffix in ("", "-wal", "-shm") if os.path.exists(path + suffix))}
    return out


# Runs in the peer's own interpreter: argv is the database path and the two
# CSV files; prints the seconds of each COPY as JSON.
KUZU_COPY = """
import json, sys, time
import kuzu
path, nodes, edges = sys.argv[1:4]
db = kuzu.Database(path)
conn = kuzu.Connection(db)
conn.execute("CREATE NODE TABLE Person(id INT64, key STRING, name STRING, age INT64, PRIMARY KEY(id))")
conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, since INT64)")
out = {}
for field, table, csv in (("nodes", "Person", nodes), ("edges", "KNOWS", edges)):
    start = time.perf_counter()
    conn.execute(f"COPY {table} FROM '{csv}' (HEADER=false)")
    out[field] = time.perf_counter() - start
count = conn.execute("MATCH ()-[e:KNOWS]->() RETURN count(e)").get_next()[0]
out["edge_count"] = count
print(json.dumps(out))
"""


def run_kuzu(path, args, pairs):
    import csv
    import subprocess
    python = peer_python("kuzu")
    os.makedirs(path)
    nodes_csv, edges_csv = os.path.join(path, "nodes.csv"), os.path.join(path, "edges.csv")
    with open(nodes_csv, "w", newline="") as f:
        w = csv.writer(f)
        for i in range(args.nodes):
            p = node_props(i)
            w.writerow((i, node_key(i), p["name"], p["age"]))
    with open(edges_csv, "w", newline="") as f:
        w = csv.writer(f)
        for i, (a, b) in enumerate(pairs):
            w.writerow((a, b, edge_props(i)["since"]))
    done = subprocess.run([python, "-c", KUZU_COPY, os.path.join(path, "db"), nodes_csv, edges_csv],
                          check=True, capture_output=True, text=True)
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out.pop("edge_count") == len(pairs)
    out["disk"] = {"kuzu": sum(disk_bytes_by_kind(os.path.join(path, "db")).values())
                   if os.path.isdir(os.path.join(path, "db")) else
                   os.stat(os.path.join(path, "db")).st_blocks * 512}
    return out


def lookup_keys(args):
    rng = random.Random(args.seed + 1)
    return [node_key(rng.randrange(args.nodes)) for _ in range(args.lookups)]


def degree_picks(args):
    rng = random.Random(args.seed + 3)
    return [rng.randrange(args.nodes) for _ in range(args.degrees)]


def expected_degrees(pairs, picks):
    wanted = set(picks)
    counts = dict.fromkeys(wanted, 0)
    for a, _ in pairs:
        if a in wanted:
            counts[a] += 1
    return [counts[i] for i in picks]


def lookup_picks(args):
    """Node numbers (0-based) for the lookups by id."""
    rng = random.Random(args.seed + 2)
    return [rng.randrange(args.nodes) for _ in range(args.lookups)]


# ---------------------------------------------------------------- report

def rate(count, seconds):
    return count / seconds if seconds > 0 else float("inf")


def current_rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

class MemorySampler:
    """Peaks of RssAnon and VmRSS (bytes) of this process, sampled on a
    thread every `interval` seconds between start() and stop()."""

    def __init__(self, interval=0.01):
        import threading
        self._interval = interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self.anon = self.total = 0

    @staticmethod
    def read():
        fields = {}
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(("RssAnon:", "VmRSS:")):
                    name, value = line.split(":", 1)
                    fields[name] = int(value.split()[0]) * 1024
        return fields.get("RssAnon", 0), fields.get("VmRSS", 0)

    def _run(self):
        while not self._stop.is_set():
            anon, total = self.read()
            self.anon, self.total = max(self.anon, anon), max(self.total, total)
            self._stop.wait(self._interval)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        anon, total = self.read()
        self.anon, self.total = max(self.anon, anon), max(self.total, total)
        return self


def file_kind(name):
    """The kind of a database file, for the bytes-on-disk breakdown."""
    if name.startswith("manifest"):
        return "manifest"
    if name.endswith(".wal") or name.startswith("wal"):
        return "wal"
    if name.startswith("segment.core"):
        return "segment.core"
    if name.startswith("degree_delta"):
        return "degree_delta"
    if "planner_stats" in name:
        return "planner_stats"
    if name.startswith("segment_manifest"):
        return "segment_manifest"
    return "other sidecars"


def disk_bytes_by_kind(path):
    """Bytes on disk (allocated blocks) under `path`, by file_kind, and the
    segment directories' count."""
    kinds = {}
    for root, _, files in os.walk(path):
        for name in files:
            try:
                st = os.stat(os.path.join(root, name))
            except OSError:
                continue
            kind = file_kind(name)
            kinds[kind] = kinds.get(kind, 0) + st.st_blocks * 512
    return kinds


def thread_cpu_seconds():
    """CPU time so far of the calling thread, the commit coordinator and all
    other threads of the process (the worker pool and the engine's other
    threads), as a dict with the keys caller, coordinator and others."""
    caller = time.thread_time()
    coordinator = coordinator_cpu_seconds()
    total = time.process_time()
    return {"caller": caller, "coordinator": coordinator,
            "others": max(0.0, total - caller - coordinator)}


def cpu_since(before):
    now = thread_cpu_seconds()
    return {k: now[k] - before[k] for k in now}


def peak_rss_gib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / (1024 * 1024)


def report(args, results):
    rows = [("nodes", args.nodes, "nodes"), ("edges", args.edges, "edges"),
            ("get_node_by_key", args.lookups, "lookups"), ("get_node", args.lookups, "id_lookups"),
            ("get_node_by_key, again", args.lookups, "lookups_again"),
            ("get_node, again", args.lookups, "id_lookups_again"),
            ("degree", args.degrees, "degrees"), ("degree, flushed", args.degrees, "degrees_flushed")]
    systems = [s for s in ("dict", "binary", "sqlite", "kuzu") if s in results]
    print()
    print(f"{'records/s':<24}" + "".join(f"{s:>14}" for s in systems)
          + ("".join(f"{s + '/sqlite':>16}" for s in systems if s != "sqlite")
             if "sqlite" in results else ""))
    for name, count, field in rows:
        if count == 0:
            continue
        if not all(field in results[s] for s in systems if s != "kuzu"):
            continue
        rates = {s: rate(count, results[s][field]) for s in systems if field in results[s]}
        line = f"{name:<24}"
        line += "".join(f"{rates[s]:>14,.0f}" if s in rates else f"{'-':>14}" for s in systems)
        if "sqlite" in results:
            line += "".join(f"{rates[s] / rates['sqlite']:>15.2f}x" if s in rates else f"{'-':>16}"
                            for s in systems if s != "sqlite")
        print(line)
    if "kuzu" in results:
        for name, count, field in rows[:2]:
            if count:
                k = rate(count, results["kuzu"][field])
                print(f"{name} against Kuzu's COPY FROM ({k:,.0f}/s): " + ", ".join(
                    f"{s} {rate(count, results[s][field]) / k:.2f}x" for s in systems
                    if s not in ("kuzu", "sqlite")))
    if "binary" in results:
        b = results["binary"]
        print(f"\npacking the binary buffers in Python (not in the figures above): "
              f"nodes {rate(args.nodes, b['nodes_pack']):,.0f}/s, "
              f"edges {rate(args.edges, b['edges_pack']):,.0f}/s")
    coord = [s for s in systems if "node_coord_cpu" in results[s]]
    if coord:
        print("commit coordinator CPU per node during the node ingest: " + ", ".join(
            f"{s} {results[s]['node_coord_cpu'] / args.nodes * 1e6:.3f} us" for s in coord))
        # Beside the wall time: on a loaded machine the ingest runs at its
        # share of the cores, so the CPU it takes, not its parallelism, sets
        # its time.
        print("CPU per node inside the node write calls, caller / coordinator / others "
              "(worker pool and the engine's other threads): " + ", ".join(
                  f"{s} " + " / ".join(f"{results[s]['node_write_cpu'][k] / args.nodes * 1e6:.3f}"
                                       for k in ("caller", "coordinator", "others")) + " us"
                  for s in coord))
        if args.edges:
            print("commit coordinator CPU per edge during the edge ingest: " + ", ".join(
                f"{s} {results[s]['edge_coord_cpu'] / args.edges * 1e6:.3f} us" for s in coord))
            print("CPU per edge inside the edge write calls, caller / coordinator / others "
                  "(worker pool and the engine's other threads): " + ", ".join(
                      f"{s} " + " / ".join(f"{results[s]['edge_write_cpu'][k] / args.edges * 1e6:.3f}"
                                           for k in ("caller", "coordinator", "others")) + " us"
                      for s in coord))
    background = [s for s in systems if "lookup_background" in results[s]]
    if background:
        print("other threads' CPU during each lookup pass (key, key again, id, id again) and the "
              "segments after it: " + ", ".join(
                  f"{s} " + " / ".join(f"{cpu:.2f} s {segs} seg"
                                       for cpu, segs in results[s]["lookup_background"].values())
                  for s in background))
    rss = [s for s in systems if "node_rss" in results[s]]
    print("resident memory added by the node ingest, per node: " + ", ".join(
        f"{s} {results[s]['node_rss'] / args.nodes:.0f} B" for s in rss))
    if args.edges:
        print("resident memory added by the edge ingest, per edge: " + ", ".join(
            f"{s} {results[s]['edge_rss'] / args.edges:.0f} B" for s in rss))
    gib = 1024 ** 3
    peaks = [s for s in systems if "edge_peak" in results[s]]
    for s in peaks:
        r = results[s]
        print(f"{s} peak memory, node ingest: anonymous {r['node_peak'][0] / gib:.2f} GiB, "
              f"resident {r['node_peak'][1] / gib:.2f} GiB; edge ingest: anonymous "
              f"{r['edge_peak'][0] / gib:.2f} GiB ({r['edge_peak'][2] / gib:+.2f} GiB over its "
              f"start), resident {r['edge_peak'][1] / gib:.2f} GiB")
        print(f"{s} segments: {r['segments_after_ingest']} after the last edge write, "
              f"{r['segments_flushed']} once flushed")
    if args.edges:
        for s in systems:
            disk = results[s].get("disk")
            if not disk:
                continue
            total = sum(disk.values())
            parts = "".join(f", {k} {v / args.edges:.1f}" for k, v in sorted(disk.items())
                            if len(disk) > 1)
            print(f"{s} on disk: {total / 1e9:.3f} GB, {total / args.edges:.1f} B per edge{parts}")
    order = [s for s in ("dict", "binary", "sqlite", "kuzu") if s in results]
    print("ingest order in this process (the first is the process's first ingest): "
          + ", ".join(order))
    print(f"peak RSS of this process: {peak_rss_gib():.2f} GiB")
    if args.repeat > 1:
        print(f"medians of {args.repeat} runs; ingest times per run: " + "; ".join(
            f"{s} nodes " + "/".join(f"{t:.2f}" for t in results[s]["runs_nodes"]) + " s, edges "
            + "/".join(f"{t:.2f}" for t in results[s]["runs_edges"]) + " s" for s in systems))


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def run_query_latency(path, args, pairs):
    """Query latency while edges are written, against the same queries
    without a write running."""
    import threading
    db = open_velstrand(path, False)
    db.ensure_node_property_index(NODE_LABEL, {"kind": "equality",
                                               "fields": [{"source": "property", "key": "name"}]})
    ids = []
    for start, end in batches(args.nodes, args.batch):
        ids += db.batch_upsert_nodes_binary(pack_nodes(start, end))
    buffers = [pack_edges(pairs, start, end, ids) for start, end in batches(args.edges, args.batch)]
    rng = random.Random(args.seed + 4)

    def node_query():
        i = rng.randrange(args.nodes)
        request = {"label_filter": {"labels": [NODE_LABEL]},
                   "filter": {"property": "name", "eq": node_props(i)["name"]}, "limit": 10}
        items = db.query_nodes(request).items
        assert items and items[0].key == node_key(i)

    def neighbors():
        db.neighbors(ids[rng.randrange(args.nodes)])

    calls = {"query_nodes": node_query, "neighbors": neighbors}

    def measure(stop, out, rounds=None):
        n = 0
        while not stop.is_set() and (rounds is None or n < rounds):
            for name, fn in calls.items():
                t = time.perf_counter()
                fn()
                out[name].append(time.perf_counter() - t)
            n += 1

    def settle():
        while True:
            st = db.stats()
            if st.pending_flush_count == 0 and st.immutable_memtable_count == 0:
                return
            time.sleep(0.05)

    results = {}
    rounds = args.query_rounds
    settle()
    results["before the edges"] = {name: [] for name in calls}
    measure(threading.Event(), results["before the edges"], rounds)

    during = {name: [] for name in calls}
    stop = threading.Event()
    reader = threading.Thread(target=measure, args=(stop, during))
    reader.start()
    start = time.perf_counter()
    for buf in buffers:
        db.batch_upsert_edges_binary(buf)
    ingest_seconds = time.perf_counter() - start
    stop.set()
    reader.join()
    results["during the edge ingest"] = during
    settle()
    time.sleep(1.0)
    results["after, no ingest"] = {name: [] for name in calls}
    measure(threading.Event(), results["after, no ingest"], rounds)
    db.close()

    print(f"\nedge ingest beside the queries: {args.edges / ingest_seconds:,.0f} edges/s "
          f"({ingest_seconds:.2f} s)")
    print(f"{'µs':<24}" + "".join(f"{name + ' ' + q:>18}" for name in calls for q in ("p50", "p99"))
          + "   calls")
    for phase, lat in results.items():
        line = f"{phase:<24}"
        for name in calls:
            v = sorted(lat[name])
            line += f"{percentile(v, 0.5) * 1e6:>18,.0f}{percentile(v, 0.99) * 1e6:>18,.0f}"
        print(line + f"   {len(lat['neighbors']):,}")
    base, busy = results["after, no ingest"], results["during the edge ingest"]
    print("during / after, p99: " + ", ".join(
        f"{name} {percentile(sorted(busy[name]), 0.99) / percentile(sorted(base[name]), 0.99):.2f}x"
        for name in calls))


def start_burners(count):
    """`count` child processes that spin until killed."""
    import subprocess
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def run_system(system, root, args, pairs):
    """One run of `system` into a fresh database under `root`; prints its
    times and removes the database."""
    path = os.path.join(root, system)
    gc.collect()
    try:
        if system == "kuzu":
            r = run_kuzu(path, args, pairs)
            print(f"{system:>6}: nodes {r['nodes']:.2f} s, edges {r['edges']:.2f} s", flush=True)
            return r
        if system == "sqlite":
            r = run_sqlite(path + ".sqlite", args, pairs)
        else:
            r = run_velstrand(path, args, pairs, binary=(system == "binary"))
        print(f"{system:>6}: nodes {r['nodes']:.2f} s, edges {r['edges']:.2f} s, "
              f"lookups {r['lookups']:.2f} s, by id {r['id_lookups']:.2f} s, "
              f"degrees {r['degrees']:.2f} s, flushed {r['degrees_flushed']:.2f} s", flush=True)
        return r
    finally:
        shutil.rmtree(root)
        os.makedirs(root)


def median_of_runs(runs):
    """The last run's figures with every time replaced by the median over
    the runs, and the ingest times of each run."""
    import statistics
    out = dict(runs[-1])
    for field, value in runs[-1].items():
        if isinstance(value, float) and all(isinstance(r.get(field), float) for r in runs):
            out[field] = statistics.median(r[field] for r in runs)
    out["runs_nodes"] = [r["nodes"] for r in runs]
    out["runs_edges"] = [r["edges"] for r in runs]
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=4_000_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--lookups", type=int, default=100_000)
    parser.add_argument("--degrees", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--only", default="dict,binary,sqlite",
                        help="comma-separated subset of dict, binary, sqlite, kuzu")
    parser.add_argument("--in-memtable", action="store_true",
                        help="keep the whole graph in the memtable (no automatic freezing)")
    parser.add_argument("--pack-ahead", action="store_true",
                        help="pack every binary buffer of a phase before its first write")
    parser.add_argument("--dir", help="where the databases go (default: a temporary directory)")
    parser.add_argument("--query-latency", action="store_true",
                        help="query latency during the edge ingest instead of the comparison")
    parser.add_argument("--query-rounds", type=int, default=20_000,
                        help="rounds of the two queries without an ingest")
    parser.add_argument("--repeat", type=int, default=1,
                        help="run every system this many times and report the medians")
    parser.add_argument("--burn", type=int, default=0,
                        help="keep this many busy processes spinning during the whole run, "
                             "a loaded machine's stand-in")
    args = parser.parse_args()
    if args.nodes < 1 or args.batch < 1 or args.repeat < 1:
        parser.error("--nodes, --batch and --repeat must be at least 1")
    systems = args.only.split(",")

    print(f"nodes {args.nodes:,}, edges {args.edges:,}, batch {args.batch:,}, "
          f"lookups {args.lookups:,}; velstrand from {os.path.dirname(velstrand.__file__)}, "
          f"sqlite {sqlite3.sqlite_version}, Python {sys.version.split()[0]}, "
          f"{args.burn} busy processes beside it, load {os.getloadavg()[0]:.1f}")
    pairs = edge_endpoints(args.edges, args.nodes, args.seed)
    root = tempfile.mkdtemp(prefix="ingest_bench_", dir=args.dir)
    results = {}
    burners = start_burners(args.burn)
    try:
        if args.query_latency:
            run_query_latency(os.path.join(root, "latency"), args, pairs)
            return
        runs = {}
        for _ in range(args.repeat):
            for system in ("dict", "binary", "sqlite", "kuzu"):
                if system not in systems:
                    continue
                runs.setdefault(system, []).append(run_system(system, root, args, pairs))
        results = {system: median_of_runs(r) for system, r in runs.items()}
    finally:
        for p in burners:
            p.kill()
            p.wait()
        shutil.rmtree(root, ignore_errors=True)
    report(args, results)


if __name__ == "__main__":
    main()
