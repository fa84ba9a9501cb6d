"""Binding overheads, measured with time.perf_counter over many calls.

    python3 bench/python/binding_bench.py [--probe-dir DIR]

Figures: the per-call cost of a method that does no engine work
(Velstrand.__enter__), of an attribute read on a result object, the
conversion of a 1000-key property dict from Python and back (through the
test probe _vs_probe when it is built, else through a transaction's staging
and read-back), and a point read of a memtable-resident node through a write
transaction (Velstrand.get_node is measured too once it is registered).
"""
import argparse
import glob
import os
import sys
import tempfile
import time

import velstrand


def per_call(fn, n):
    fn()
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


def find_probe(explicit):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    dirs = [explicit] if explicit else []
    dirs += [os.path.dirname(p) for p in glob.glob(os.path.join(root, "build*", "**", "_vs_probe*.so"),
                                                   recursive=True)
             if "asan" not in p]
    for d in dirs:
        sys.path.insert(0, d)
        try:
            import _vs_probe
            return _vs_probe
        except ImportError:
            sys.path.pop(0)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe-dir")
    args = parser.parse_args()
    probe = find_probe(args.probe_dir)
    props = {f"key{i:04}": (i if i % 3 == 0 else f"value{i}" if i % 3 == 1 else i * 0.5)
             for i in range(1000)}

    with tempfile.TemporaryDirectory() as tmp:
        db = velstrand.Velstrand.open(os.path.join(tmp, "db"), wal_sync_mode="group_commit")
        print(f"trivial method (__enter__):        {per_call(db.__enter__, 1_000_000) * 1e9:8.0f} ns/call")
        cursor = velstrand.TraversalCursor(1, 2)
        print(f"attribute read (cursor.depth):     "
              f"{per_call(lambda: cursor.depth, 1_000_000) * 1e9:8.0f} ns/call")

        if probe is not None:
            t = per_call(lambda: probe.props_roundtrip(props), 2000)
            print(f"1k-key props, both ways (probe):   {t * 1e6:8.1f} us/round trip")
            t = per_call(lambda: probe.node_view(id=1, labels=["A"], key="k", props=props), 2000)
            print(f"1k-key props, Python to engine:    {t * 1e6:8.1f} us (NodeView build)")
        txn = db.begin_write_txn()
        n = [0]

        def stage():
            n[0] += 1
            txn.upsert_node("Person", f"k{n[0]}", props=props)

        t = per_call(stage, 1000)
        print(f"1k-key props staged in a txn:      {t * 1e6:8.1f} us/upsert (conversion + staging)")
        txn.rollback()

        txn = db.begin_write_txn()
        txn.upsert_node_as("a", "Person", "hot", props={"x": 1})
        node_id = txn.commit().node_aliases["a"]
        reader = db.begin_write_txn()
        ref = {"id": node_id}
        t = per_call(lambda: reader.get_node(ref), 200_000)
        print(f"WriteTxn.get_node (memtable):      {t * 1e9:8.0f} ns/call")
        if "get_node" in type(db).__dict__:
            t = per_call(lambda: db.get_node(node_id), 200_000)
            print(f"Velstrand.get_node (memtable):     {t * 1e9:8.0f} ns/call")
        reader.rollback()
        db.close()


if __name__ == "__main__":
    main()
