#!/usr/bin/env python3
"""Out-of-memory and kill -9 sweep: child processes write under an address
space limit until memory runs out, read, query, flush, compact, search
vectors, close and reopen, some killed with SIGKILL at a random moment; the
parent then reopens each database without a limit and checks that every
acknowledged write is there.

Not run in CI. Run it against a build of the module:

    PYTHONPATH=build/test-plain/python python3 scripts/oom_sweep.py \\
        --runs 300 --workers 4 [--cpus 0-3] [--seed S] [--keep DIR]

300 runs take about 15-25 minutes with 4 workers (a run lasts 2-40 s; a
hang costs the timeout, 60 s by default). `--only SEED ...` repeats chosen
runs (the plan of a run follows from its seed; what memory allows does not
repeat exactly), `--no-kill` leaves them unkilled, and `--gdb` runs each
child under gdb, which prints every thread's stack when a signal ends it.

Each child draws from its seed: no limit, a limit of 150 MiB to 1.2 GiB set
before the open, or 8-256 MiB of room over what the open left; immediate or
group-commit log syncing; flush threshold, compaction fanout, edge
uniqueness; then rounds of writes (single nodes with props of 0 B to 4 MiB,
vector nodes, edges, node and edge batches, write transactions, GQL CREATE
with parameters, syncs) until three calls in a row fail, reads of what was
acknowledged, GQL MATCH, vector search, flush, compact, and a close and
reopen. It records each acknowledged write (a call that returned, in
immediate mode; one a returned sync() or close() covers, in group-commit
mode) with os.write on a side file opened before the limit.

A run fails when the child ends by a signal the parent did not send or by
a nonzero status, outlives the timeout (its stacks are taken with gdb before
the kill), loses an acknowledged write (or a read in the child misses one),
raises anything but MemoryError or VelstrandError, or when the library
writes to stderr. Also counted: a VelstrandError whose text says memory ran
out, a write that raised but is there after the reopen, and (immediate mode)
a write answered as logged, to be applied at the next open, that is not. A signal's core
file, when the system writes one, is read with gdb. Every run's record goes
to a JSON-lines file (--out), and a table of outcomes ends the sweep.
"""
import argparse
import concurrent.futures
import faulthandler
import json
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
PAD_SIZES = [0, 16, 100, 1000, 10_000, 100_000, 1 * MIB, 2 * MIB, 4 * MIB]
PAD_WEIGHTS = [10, 20, 25, 15, 10, 8, 5, 4, 3]
BATCH_PAD_SIZES = PAD_SIZES[:6]
DIMENSION = 8
CHILD_BUDGET_S = 20.0
# Errors a caller is promised; anything else reaching the child is a failure.
MEMORY_WORDS = re.compile(r"out of memory|bad_alloc|Cannot allocate memory|ENOMEM", re.I)
# The refusal of a database a write left half-applied: named so on purpose.
POISONED = "serves no more reads or writes"
# The answer of the one write whose change in memory failed after its log
# records were written: it is applied at the next open.
LOGGED = "after it was written to the log"


def plan_of(seed):
    rng = random.Random(seed)
    r = rng.random()
    if r < 0.1:
        limit = ("none", 0)
    elif r < 0.55:
        # Log-uniform: the low end, where the open itself runs short, gets
        # as many runs as the high end.
        limit = ("before", int(150 * MIB * (1200 / 150) ** rng.random()))
    else:
        limit = ("after", int(8 * MIB * (256 / 8) ** rng.random()))
    mode = rng.choice(["immediate", "group_commit"])
    options = {
        "wal_sync_mode": mode,
        "dense_vector_dimension": DIMENSION,
        # Small enough that unlimited runs stay small on a shared machine.
        "memtable_flush_threshold": rng.choice([256 << 10, 1 * MIB, 4 * MIB, 16 * MIB, 32 * MIB]),
        "compact_after_n_flushes": rng.choice([0, 2, 4, 8]),
        "edge_uniqueness": rng.random() < 0.5,
    }
    if mode == "group_commit":
        options["group_commit_interval_ms"] = rng.choice([1, 5, 50])
    return {
        "seed": seed,
        "limit": limit,
        "options": options,
        "rounds": rng.randint(2, 5),
        "ops": rng.randint(40, 400),
        "end": rng.choice(["close", "close", "exit", "interpreter"]),
        "workload_seed": rng.getrandbits(32),
        # glibc gives each thread an arena of 64 MiB of address space: with
        # the default, a low limit leaves no room for the open's threads.
        "arena_max": rng.choice([None, 2]),
    }


# ---------------------------------------------------------------- the child

def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


def child(path, side_path, fault_path, seed):
    import velstrand

    plan = plan_of(seed)
    rng = random.Random(plan["workload_seed"])
    fd = os.open(side_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    fault = open(fault_path, "w")
    faulthandler.enable(fault, all_threads=True)
    faulthandler.register(signal.SIGUSR1, fault, all_threads=True)
    group = plan["options"]["wal_sync_mode"] == "group_commit"
    pads = {n: "x" * n for n in PAD_SIZES}
    vectors = [[float((i * 7 + j) % 11) + 0.5 for j in range(DIMENSION)] for i in range(16)]
    Error = velstrand.VelstrandError

    def note(*words):
        # Whatever cannot be recorded is merely not checked.
        try:
            os.write(fd, (" ".join(map(str, words)).replace("\n", " ") + "\n").encode())
        except MemoryError:
            pass

    def call(step, fn):
        state["logged"] = False
        try:
            return True, fn()
        except MemoryError:
            note("m", step)
        except Error as e:
            text = str(e)
            note("v", step, text[:300])
            if POISONED in text:
                state["poisoned"] = True
            if LOGGED in text:
                state["logged"] = True
        except Exception as e:  # noqa: BLE001 - SystemError, RuntimeError: the failures sought
            note("x", step, type(e).__name__, str(e)[:300])
        return False, None

    def pad():
        return rng.choices(PAD_SIZES, PAD_WEIGHTS)[0]

    state = {"poisoned": False, "logged": False}

    def note_failed(label, key):
        # "l": the write raised, but is in the log and promised at the next open.
        note("l" if state["logged"] else "f", label, key)
    seq = 0
    acked = []     # (label, key, id) certainly durable: checked by live reads
    pending = []   # group commit: returned, not yet covered by a sync
    edges, pending_edges = [], []  # (edge id, from id, to id, label), as the nodes
    throwaway = []  # nodes a transaction deletes; never checked

    def ack_node(label, key, s, size, nid):
        note("n", label, key, s, size)
        (pending if group else acked).append((label, key, nid))

    def ack_edge(eid, a, b, label):
        note("e", eid, a, b, label)
        (pending_edges if group else edges).append((eid, a, b, label))

    def synced():
        note("s")
        acked.extend(pending)
        edges.extend(pending_edges)
        pending.clear()
        pending_edges.clear()

    def ends():
        pool = acked + pending
        return rng.choice(pool)[2], rng.choice(pool)[2]

    def w_node(db):
        nonlocal seq
        seq += 1
        key, size = f"k{seq}", pad()
        ok, nid = call("upsert_node", lambda: db.upsert_node("P", key, props={"s": seq, "pad": pads[size]}))
        if ok:
            ack_node("P", key, seq, size, nid)
        else:
            note_failed("P", key)
        return ok

    def w_vector(db):
        nonlocal seq
        seq += 1
        key = f"v{seq}"
        ok, nid = call("upsert_vector", lambda: db.upsert_node("V", key, props={"s": seq, "pad": ""},
                                                                dense_vector=vectors[seq % 16]))
        if ok:
            ack_node("V", key, seq, 0, nid)
        else:
            note_failed("V", key)
        return ok

    def w_edge(db):
        if len(acked) + len(pending) < 2:
            return w_node(db)
        a, b = ends()
        ok, eid = call("upsert_edge", lambda: db.upsert_edge(a, b, "E", props={"pad": pads[rng.choice([0, 16, 1000])]}))
        if ok:
            ack_edge(eid, a, b, "E")
        return ok

    def w_node_batch(db):
        nonlocal seq
        items = []
        for _ in range(rng.randint(2, 50)):
            seq += 1
            size = rng.choice(BATCH_PAD_SIZES)
            items.append((f"b{seq}", seq, size))
        ok, ids = call("batch_upsert_nodes", lambda: db.batch_upsert_nodes(
            [{"labels": ["B"], "key": k, "props": {"s": s, "pad": pads[z]}} for k, s, z in items]))
        for (k, s, z), nid in zip(items, ids or []):
            ack_node("B", k, s, z, nid)
        if not ok:
            for k, _, _ in items:
                note_failed("B", k)
        return ok

    def w_edge_batch(db):
        if len(acked) + len(pending) < 2:
            return w_node_batch(db)
        pairs = [ends() for _ in range(rng.randint(2, 50))]
        ok, ids = call("batch_upsert_edges", lambda: db.batch_upsert_edges(
            [{"from_id": a, "to_id": b, "label": "F", "props": {"pad": pads[16]}} for a, b in pairs]))
        for (a, b), eid in zip(pairs, ids or []):
            ack_edge(eid, a, b, "F")
        return ok

    def w_txn(db):
        nonlocal seq
        ok, txn = call("begin_write_txn", db.begin_write_txn)
        if not ok:
            return False
        nodes, links = [], []
        for alias in range(rng.randint(1, 5)):
            seq += 1
            size = pad()
            nodes.append((f"n{alias}", f"t{seq}", seq, size))
        staged = True
        for alias, key, s, size in nodes:
            staged = staged and call("txn.upsert_node_as", lambda: txn.upsert_node_as(
                alias, "T", key, props={"s": s, "pad": pads[size]}))[0]
        for i in range(rng.randint(0, 4) if staged and len(nodes) > 1 else 0):
            a, b = rng.sample(range(len(nodes)), 2)
            links.append((f"e{i}", nodes[a][0], nodes[b][0]))
            staged = staged and call("txn.upsert_edge_as", lambda: txn.upsert_edge_as(
                f"e{i}", {"local": nodes[a][0]}, {"local": nodes[b][0]}, "TE"))[0]
        if staged and throwaway and rng.random() < 0.5:
            staged = call("txn.delete_node", lambda: txn.delete_node({"id": throwaway.pop()}))[0]
        if staged and acked and rng.random() < 0.5:
            label, key, _ = rng.choice(acked)
            got = call("txn.get_node_by_key", lambda: txn.get_node_by_key(label, key))
            if got[0] and got[1] is None:
                note("r", "txn", label, key)
        if not staged or rng.random() < 0.1:
            call("txn.rollback", txn.rollback)
            return staged
        ok, result = call("txn.commit", txn.commit)
        if ok:
            ids = result.node_aliases
            for alias, key, s, size in nodes:
                ack_node("T", key, s, size, ids[alias])
            for alias, a, b in links:
                ack_edge(result.edge_aliases[alias], ids[a], ids[b], "TE")
        else:
            for _, key, _, _ in nodes:
                note_failed("T", key)
        return ok

    def w_gql(db):
        nonlocal seq
        seq += 1
        key, size = f"g{seq}", pad()
        ok, _ = call("gql_create", lambda: db.execute_gql(
            "CREATE (:G {elementKey: $k, s: $s, pad: $pad})", {"k": key, "s": seq, "pad": pads[size]},
            max_param_bytes=16 * MIB))
        if ok:
            # No id: a node of G is never an edge's end.
            note("n", "G", key, seq, size)
        else:
            note_failed("G", key)
        return ok

    def w_throwaway(db):
        nonlocal seq
        seq += 1
        ok, nid = call("upsert_node", lambda: db.upsert_node("D", f"d{seq}"))
        if ok:
            throwaway.append(nid)
        return ok

    def w_sync(db):
        ok, _ = call("sync", db.sync)
        if ok and group:
            synced()
        return ok

    writes = [(w_node, 30), (w_vector, 8), (w_edge, 14), (w_node_batch, 9), (w_edge_batch, 7),
              (w_txn, 12), (w_gql, 10), (w_throwaway, 4), (w_sync, 6)]
    kinds, weights = zip(*writes)

    def reads(db):
        for label, key, nid in rng.sample(acked, min(20, len(acked))):
            ok, node = call("get_node_by_key", lambda: db.get_node_by_key(label, key))
            if ok and node is None:
                note("r", label, key)
            call("neighbors", lambda: db.neighbors(nid, direction="both"))
            call("degree", lambda: db.degree(nid))
        for eid, a, b, label in rng.sample(edges, min(10, len(edges))):
            ok, edge = call("get_edge_by_triple", lambda: db.get_edge_by_triple(a, b, label))
            if ok and edge is None:
                note("r", "edge", eid, a, b, label)
        call("count_nodes_by_labels", lambda: db.count_nodes_by_labels("P"))
        call("gql_match", lambda: db.execute_gql("MATCH (n:P) RETURN count(*) AS c", compact_rows=True))
        call("gql_match_edges", lambda: db.execute_gql(
            "MATCH (a)-[e:E]->(b) RETURN a.s AS s, count(*) AS c ORDER BY c DESC LIMIT 5", compact_rows=True))
        call("vector_search", lambda: db.vector_search("dense", 5, dense_query=vectors[rng.randrange(16)]))

    def open_db():
        for attempt in range(3):
            ok, db = call("open", lambda: velstrand.Velstrand.open(path, **plan["options"]))
            if ok:
                note("p", "open")
                return db
        return None

    kind, amount = plan["limit"]
    if kind == "before":
        resource.setrlimit(resource.RLIMIT_AS, (amount, resource.RLIM_INFINITY))
    started = time.monotonic()
    db = open_db()
    if db is None:
        note("p", "end", "no open")
        os._exit(0)
    if kind == "after":
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + amount, resource.RLIM_INFINITY))
    for rnd in range(plan["rounds"]):
        note("p", "round", rnd)
        failed = 0
        for _ in range(plan["ops"]):
            if failed >= 3 or state["poisoned"] or time.monotonic() - started > CHILD_BUDGET_S:
                break
            failed = 0 if rng.choices(kinds, weights)[0](db) else failed + 1
        note("p", "reads")
        reads(db)
        if rng.random() < 0.5:
            call("flush", db.flush)
        if rng.random() < 0.3:
            call("compact", db.compact)
        if group:
            w_sync(db)
        reads(db)
        # A poisoned database is closed and opened again, as its error asks.
        if rnd + 1 < plan["rounds"] and (state["poisoned"] or rng.random() < 0.5):
            state["poisoned"] = False
            note("p", "reopen")
            ok, _ = call("close", lambda: db.close(force=rng.random() < 0.2))
            if ok and group:
                synced()
            # A close that failed leaves what it did not sync unpromised.
            note("d")
            pending.clear()
            pending_edges.clear()
            db = open_db()
            if db is None:
                note("p", "end", "no reopen")
                os._exit(0)
    note("p", "end", plan["end"])
    if plan["end"] == "close":
        ok, _ = call("close", db.close)
        if ok and group:
            synced()
        os._exit(0)
    if plan["end"] == "exit":
        os._exit(0)  # unclosed, no destructor: the log holds it


def child_main(path, side_path, fault_path, seed):
    try:
        child(path, side_path, fault_path, seed)
    except MemoryError:
        # The script's own bookkeeping ran short: not the library's failure.
        os._exit(0)


# ------------------------------------------------------------ the verifier

def read_side(side_path, group):
    """Acknowledged nodes and edges, writes that raised, and what the child saw."""
    nodes, edges, failed, logged, seen = {}, [], set(), set(), []
    pending_nodes, pending_edges = {}, []
    with open(side_path, errors="replace") as f:
        for line in f:
            if not line.endswith("\n"):
                break  # cut by the kill
            w = line.split()
            if not w:
                continue
            if w[0] == "n" and len(w) == 5:
                (pending_nodes if group else nodes)[(w[1], w[2])] = (int(w[3]), int(w[4]))
            elif w[0] == "e" and len(w) == 5:
                (pending_edges if group else edges).append((int(w[1]), int(w[2]), int(w[3]), w[4]))
            elif w[0] == "s":
                nodes.update(pending_nodes)
                edges.extend(pending_edges)
                pending_nodes.clear()
                pending_edges.clear()
            elif w[0] == "d":
                pending_nodes.clear()
                pending_edges.clear()
            elif w[0] == "f" and len(w) == 3:
                failed.add((w[1], w[2]))
            elif w[0] == "l" and len(w) == 3:
                logged.add((w[1], w[2]))
            else:
                seen.append(line.rstrip("\n"))
    return nodes, edges, failed, logged, seen


def verify(path, side_path, seed):
    import velstrand

    plan = plan_of(seed)
    group = plan["options"]["wal_sync_mode"] == "group_commit"
    nodes, edges, failed, logged, _ = read_side(side_path, group)
    out = {"acked_nodes": len(nodes), "acked_edges": len(edges)}
    if not os.path.exists(path):
        out["lost_nodes"] = sorted(f"{l}:{k}" for l, k in nodes)[:20]
        out["lost_node_count"] = len(nodes)
        print(json.dumps(out))
        return
    options = {k: v for k, v in plan["options"].items() if k in ("dense_vector_dimension", "edge_uniqueness")}
    try:
        db = velstrand.Velstrand.open(path, **options)
    except Exception as e:  # noqa: BLE001 - a reopen that fails is the finding
        out["reopen_error"] = f"{type(e).__name__}: {e}"[:500]
        print(json.dumps(out))
        return
    lost, wrong = [], []
    for (label, key), (s, size) in nodes.items():
        node = db.get_node_by_key(label, key)
        if node is None:
            lost.append(f"{label}:{key}")
            continue
        props = node.props
        if props.get("s") != s or len(props.get("pad", "")) != size:
            wrong.append(f"{label}:{key}")
    lost_edges = [f"{l}:{eid}:{a}->{b}" for eid, a, b, l in edges if db.get_edge_by_triple(a, b, l) is None]
    # Immediate mode only: there a write that raised promised its absence.
    applied = [] if group else [f"{l}:{k}" for l, k in sorted(failed)
                                if (l, k) not in nodes and db.get_node_by_key(l, k) is not None]
    # A write answered as logged (its records written to the file) is there
    # after the open; in group-commit mode a kill may take what no sync covered.
    logged_missing = [] if group else [f"{l}:{k}" for l, k in sorted(logged)
                                       if (l, k) not in nodes and db.get_node_by_key(l, k) is None]
    found_p = sum(1 for (l, _) in nodes if l == "P") - sum(1 for x in lost if x.startswith("P:"))
    count_p = db.count_nodes_by_labels("P")
    gql_p = db.execute_gql("MATCH (n:P) RETURN count(*) AS c", compact_rows=True)["rows"][0][0]
    db.close()
    out.update(lost_node_count=len(lost), lost_nodes=lost[:20], wrong_nodes=wrong[:20],
               wrong_node_count=len(wrong), lost_edge_count=len(lost_edges), lost_edges=lost_edges[:20],
               failed_write_applied=len(applied), applied=applied[:10],
               logged_write_missing=len(logged_missing), logged_missing=logged_missing[:10])
    if count_p < found_p or gql_p != count_p:
        out["counts_disagree"] = {"acked_found": found_p, "count": count_p, "gql": gql_p}
    print(json.dumps(out))


# --------------------------------------------------------------- the parent

def gdb_stacks(args, timeout=90):
    try:
        out = subprocess.run(["gdb", "-batch", "-nx", "-ex", "set pagination off",
                              "-ex", "thread apply all bt", *args],
                             capture_output=True, text=True, timeout=timeout)
        return out.stdout[-60000:]
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"gdb failed: {e}"


def crash_signature(stacks):
    """The first frames of our own code on the thread the signal hit (the
    current one in a core, else the first listed), for grouping."""
    current = re.search(r"\[Current thread is (\d+)|^Thread (\d+) \"[^\"]*\" (?:received signal|hit Catchpoint)",
                        stacks, re.M)
    current = current and (current.group(1) or current.group(2))
    blocks = re.split(r"\n(?=Thread \d+ \()", stacks)
    block = next((b for b in blocks if current and b.startswith(f"Thread {current} (")),
                 next((b for b in blocks if b.startswith("Thread ")), stacks))
    frames = re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+)", block, re.M)
    skip = ("raise", "abort", "__pthread_kill", "pthread_kill", "__GI_", "??", "gsignal", "<signal",
            "__libc_", "_PyEval", "PyObject_", "_PyObject", "__restore_rt", "std::", "__futex", "__pthread",
            "___pthread")
    ours = [f.split("(")[0] for f in frames if not f.startswith(skip)]
    return " < ".join(ours[:4])


class Sweep:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.results = []
        self.out = open(args.out, "a")
        self.cpus = parse_cpus(args.cpus) if args.cpus else None
        self.local = threading.local()
        self.next_slot = 0
        # Inherited by every child: a signal leaves a core to read.
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    def pin(self):
        # Each worker's children on a few CPUs of their own: the worker set
        # follows the affinity, and a limit has to leave room for its threads.
        if not hasattr(self.local, "slot"):
            with self.lock:
                self.local.slot = self.next_slot
                self.next_slot += 1
        cpus = sorted(self.cpus or os.sched_getaffinity(0))
        k = self.args.cpus_per_child
        if k:
            start = self.local.slot * k % max(1, len(cpus) - k + 1)
            cpus = cpus[start:start + k]
        return ["taskset", "-c", ",".join(map(str, cpus))]

    def run_guarded(self, seed):
        try:
            return self.run(seed)
        except Exception as e:  # noqa: BLE001 - one run's trouble (a full disk) ends no sweep
            rec = {"seed": seed, "limit": "?", "limit_mib": 0, "mode": "?", "outcomes": ["sweep-error"],
                   "error": f"{type(e).__name__}: {e}"[:500]}
            with self.lock:
                self.results.append(rec)
                self.out.write(json.dumps(rec) + "\n")
                print(f"seed {seed}: sweep error {rec['error']}", flush=True)
            return rec

    def run(self, seed):
        plan = plan_of(seed)
        prng = random.Random(seed ^ 0x5EED)
        kill_at = None
        if not self.args.no_kill and prng.random() < self.args.kill_share:
            kill_at = 0.05 * (160 ** prng.random())  # 50 ms to 8 s, log-uniform
        run_dir = tempfile.mkdtemp(prefix=f"oom-{seed}-", dir=self.args.tmp)
        db_path = os.path.join(run_dir, "db")
        side = os.path.join(run_dir, "side.txt")
        fault = os.path.join(run_dir, "fault.txt")
        cmd = [sys.executable, os.path.abspath(__file__), "--child", db_path, side, fault, str(seed)]
        if self.args.gdb:
            # Stops at a signal or at the exit (glibc ends a failed TLS
            # allocation with _exit(127)): every thread's stack, either way;
            # the address space laid out as without gdb, for the limits are
            # tight enough for that to matter.
            cmd = ["gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex", "handle SIGPIPE nostop",
                   "-ex", "set disable-randomization off", "-ex", "catch syscall exit_group", "-ex", "run",
                   "-ex", "info registers rdi", "-ex", "thread apply all bt", "--args", *cmd]
        rec_cpus = self.pin()
        cmd = rec_cpus + cmd
        rec = {"seed": seed, "limit": plan["limit"][0], "limit_mib": plan["limit"][1] // MIB,
               "mode": plan["options"]["wal_sync_mode"], "arena_max": plan["arena_max"],
               "kill_at": kill_at and round(kill_at, 3), "cpus": rec_cpus[-1]}
        started = time.monotonic()
        with open(os.path.join(run_dir, "stdout.txt"), "w") as so, \
                open(os.path.join(run_dir, "stderr.txt"), "w") as se:
            env = dict(os.environ)
            if plan["arena_max"]:
                env["MALLOC_ARENA_MAX"] = str(plan["arena_max"])
            proc = subprocess.Popen(cmd, cwd=run_dir, stdout=so, stderr=se, env=env, start_new_session=True)
            killed = hung = False
            try:
                proc.wait(timeout=kill_at if kill_at is not None else self.args.timeout)
            except subprocess.TimeoutExpired:
                if kill_at is not None:
                    killed = True
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait()
                else:
                    hung = True
            if kill_at is not None and not killed and proc.returncode is None:
                try:
                    proc.wait(timeout=self.args.timeout - kill_at)
                except subprocess.TimeoutExpired:
                    hung = True
            if hung:
                if not self.args.gdb:
                    os.kill(proc.pid, signal.SIGUSR1)  # the Python stacks, into fault.txt
                    time.sleep(0.5)
                rec["stacks"] = gdb_stacks(["-p", str(proc.pid)])
                try:
                    rec["py_stack"] = open(fault).read()[-4000:]
                except OSError:
                    pass
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        rec["seconds"] = round(time.monotonic() - started, 2)
        rec["status"] = proc.returncode
        outcomes = []
        if hung:
            outcomes.append("hang")
        elif killed:
            rec["killed"] = True
        elif proc.returncode < 0:
            outcomes.append(f"signal-{signal.Signals(-proc.returncode).name}")
        elif proc.returncode != 0:
            outcomes.append(f"exit-{proc.returncode}")
        stdout = open(os.path.join(run_dir, "stdout.txt"), errors="replace").read()
        exit_code = re.search(r"^rdi\s+0x([0-9a-f]+)", stdout, re.M)
        if self.args.gdb and ("received signal" in stdout or (exit_code and int(exit_code.group(1), 16) != 0)):
            outcomes.append("signal-under-gdb" if "received signal" in stdout
                            else f"exit-{int(exit_code.group(1), 16)}-under-gdb")
            rec["stacks"] = stdout[-60000:]
        cores = [f for f in os.listdir(run_dir) if f.startswith("core")]
        if cores and not hung:
            rec["stacks"] = gdb_stacks([sys.executable, os.path.join(run_dir, cores[0])])
        if rec.get("stacks"):
            rec["signature"] = crash_signature(rec["stacks"])
        stderr = open(os.path.join(run_dir, "stderr.txt"), errors="replace").read()
        if self.args.gdb:
            stderr = "\n".join(l for l in stderr.splitlines() if not l.startswith(("warning:", "[Thread", "[Inferior")))
        if stderr.strip():
            outcomes.append("stderr")
            rec["stderr"] = stderr[:4000]
        faults = open(fault, errors="replace").read() if os.path.exists(fault) else ""
        if faults.strip() and not hung:
            rec["py_stack"] = faults[-4000:]
        # What the child saw.
        if os.path.exists(side):
            _, _, _, _, seen = read_side(side, plan["options"]["wal_sync_mode"] == "group_commit")
            unexpected = [l for l in seen if l.startswith("x ")]
            misnamed = [l for l in seen if l.startswith("v ") and MEMORY_WORDS.search(l) and POISONED not in l]
            missed = [l for l in seen if l.startswith("r ")]
            rec["memory_errors"] = sum(1 for l in seen if l.startswith("m "))
            rec["velstrand_errors"] = sum(1 for l in seen if l.startswith("v "))
            kinds = {}
            for l in seen:
                if l.startswith(("v ", "x ")):
                    l = normalize(l)[:160]
                    kinds[l] = kinds.get(l, 0) + 1
            rec["error_kinds"] = sorted(kinds.items(), key=lambda kv: -kv[1])[:8]
            rec["opened"] = any(l == "p open" for l in seen)
            rec["last"] = next((l for l in reversed(seen) if l.startswith("p ")), None)
            if unexpected:
                outcomes.append("unexpected-exception")
                rec["unexpected"] = sorted(set(unexpected))[:10]
            if missed:
                outcomes.append("live-read-missing")
                rec["missed"] = missed[:10]
            if misnamed:
                outcomes.append("memory-as-VelstrandError")
                rec["misnamed"] = sorted({normalize(l.split(" ", 2)[2]) for l in misnamed})[:10]
            if any(POISONED in l for l in seen):
                rec["poisoned"] = True
            if self.args.keep and os.path.isdir(db_path):
                # The database as the child left it, for the reopen may cut
                # its log: segment files never change, so links do for them.
                shutil.copytree(db_path, os.path.join(run_dir, "db-before-reopen"),
                                copy_function=lambda a, b: (os.link if "/segments/" in a else shutil.copy2)(a, b))
            ver = self.verify(db_path, side, seed, run_dir)
            rec["verify"] = ver
            if "reopen_error" in ver:
                outcomes.append("reopen-failed")
            if "verify_error" in ver:
                outcomes.append("verify-failed")
            if ver.get("lost_node_count") or ver.get("lost_edge_count"):
                outcomes.append("lost-write")
            if ver.get("wrong_node_count"):
                outcomes.append("wrong-value")
            if ver.get("counts_disagree"):
                outcomes.append("counts-disagree")
            if ver.get("failed_write_applied"):
                outcomes.append("failed-write-applied")
            if ver.get("logged_write_missing"):
                outcomes.append("logged-write-missing")
        # A full disk fails writes for a reason of its own: such runs say so.
        if "No space left on device" in json.dumps(rec):
            outcomes.insert(0, "disk-full")
        rec["outcomes"] = outcomes or ["ok"]
        # A database is kept where it is the evidence, and the logs alone
        # for what the child reported.
        serious = [o for o in outcomes if o not in ("stderr", "memory-as-VelstrandError", "unexpected-exception",
                                                    "failed-write-applied")]
        if self.args.keep and outcomes and not serious:
            shutil.rmtree(db_path, ignore_errors=True)
            shutil.rmtree(os.path.join(run_dir, "db-before-reopen"), ignore_errors=True)
            for name in os.listdir(run_dir):
                if name.startswith("core"):
                    os.remove(os.path.join(run_dir, name))
        if self.args.keep and outcomes:
            dest = os.path.join(self.args.keep, os.path.basename(run_dir))
            shutil.rmtree(dest, ignore_errors=True)
            shutil.move(run_dir, dest)
            rec["kept"] = dest
        else:
            shutil.rmtree(run_dir, ignore_errors=True)
        with self.lock:
            self.results.append(rec)
            self.out.write(json.dumps(rec) + "\n")
            self.out.flush()
            n = len(self.results)
            print(f"[{n}/{self.args.runs}] seed {seed} {rec['limit']} {rec['limit_mib']}MiB {rec['mode']}"
                  f"{' killed' if killed else ''} {rec['seconds']}s: {' '.join(rec['outcomes'])}", flush=True)
        return rec

    def verify(self, db_path, side, seed, run_dir):
        cmd = [sys.executable, os.path.abspath(__file__), "--verify", db_path, side, str(seed)]
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=180, cwd=run_dir)
        except subprocess.TimeoutExpired:
            return {"verify_error": "timeout"}
        try:
            return json.loads(out.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            return {"verify_error": f"status {out.returncode}: {out.stderr[-2000:]}"}


def normalize(line):
    return re.sub(r"\d+", "N", re.sub(r"(?<!\w)/[\w.\-/]+", "PATH", line))


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def summary(results):
    counts = {}
    for rec in results:
        for o in rec["outcomes"]:
            counts[o] = counts.get(o, 0) + 1
    by = lambda key: {v: sum(1 for r in results if r[key] == v) for v in sorted({r[key] for r in results})}  # noqa: E731
    print(f"\n{len(results)} runs: killed {sum(1 for r in results if r.get('killed'))}, "
          f"limits {by('limit')}, modes {by('mode')}, "
          f"with MemoryError {sum(1 for r in results if r.get('memory_errors'))}, "
          f"poisoned {sum(1 for r in results if r.get('poisoned'))}")
    print(f"{'outcome':32} runs")
    for o, n in sorted(counts.items(), key=lambda kv: -kv[1]):
        print(f"{o:32} {n}")
    for field, title in (("stderr", "printed on stderr"), ("misnamed", "memory named VelstrandError"),
                         ("unexpected", "unexpected exceptions")):
        kinds = {}
        for rec in results:
            texts = rec.get(field) or []
            lines = texts.splitlines() if isinstance(texts, str) else texts
            for line in {normalize(l)[:110] for l in lines if l.strip()}:
                kinds.setdefault(line, []).append(rec["seed"])
        if kinds:
            print(f"{title}:")
            for line, seeds in sorted(kinds.items(), key=lambda kv: -len(kv[1]))[:12]:
                print(f"  {len(seeds):4} runs  {line}   (seeds {seeds[:4]})")
    sigs = {}
    for rec in results:
        if rec.get("signature"):
            sigs.setdefault(rec["signature"], []).append(rec["seed"])
    for sig, seeds in sigs.items():
        print(f"  stack {sig}: seeds {seeds[:8]}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--cpus", help="pin the children to these CPUs, as taskset -c takes them")
    ap.add_argument("--cpus-per-child", type=int, default=2,
                    help="CPUs of each child, a slice of --cpus per worker (0: all of them)")
    ap.add_argument("--seed", type=int, default=None, help="first seed (default: random, printed)")
    ap.add_argument("--only", type=int, nargs="+", help="run these seeds only")
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds before a run counts as hung")
    ap.add_argument("--kill-share", type=float, default=0.4, help="share of runs killed with SIGKILL")
    ap.add_argument("--no-kill", action="store_true")
    ap.add_argument("--gdb", action="store_true", help="run each child under gdb")
    ap.add_argument("--keep", help="keep failing runs' directories and logs here")
    ap.add_argument("--tmp", default=None, help="where the run directories go")
    ap.add_argument("--out", default="oom_sweep.jsonl", help="JSON lines, one per run (appended)")
    args = ap.parse_args()
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    # The children run in their own directories.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    seeds = args.only or list(range(args.seed, args.seed + args.runs))
    args.runs = len(seeds)
    print(f"seeds {seeds[0]}..{seeds[-1]}, {args.workers} workers, results in {args.out}", flush=True)
    sweep = Sweep(args)
    with concurrent.futures.ThreadPoolExecutor(args.workers) as pool:
        for f in concurrent.futures.as_completed([pool.submit(sweep.run_guarded, s) for s in seeds]):
            f.result()
    summary(sweep.results)
    return 1 if any(r["outcomes"] != ["ok"] for r in sweep.results) else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--verify":
        verify(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(main())
