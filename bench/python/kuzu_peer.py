"""Kuzu as a peer in a child process of its own (bench_deps.peer_python),
so that the benchmark's interpreter, whichever velstrand wheel it holds,
needs no Kuzu, and the two engines share no process.

    peer = KuzuPeer(threads=4, buffer_pool=4 << 30)
    peer.load(db_path, statements)          # a fresh database: DDL, COPY FROM
    peer.open(db_path, read_only=True)      # later calls run against it
    peer.prepare("one_hop", text)
    seconds, rows = peer.run("one_hop", {"i": 7})

The child times each call itself (execute and get_all, or prepare), so the
pipe and the JSON between the two processes are outside the figure; a call
returns that time beside its answer. This file is also the child: run as a
script it reads one JSON request a line from stdin and writes one JSON reply
a line to stdout. Only the standard library and kuzu are imported here.
"""
import json
import os
import subprocess
import sys
import time


class PeerError(RuntimeError):
    pass


class KuzuPeer:
    def __init__(self, threads=4, buffer_pool=4 << 30):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from bench_deps import peer_python
        self.threads, self.buffer_pool = threads, buffer_pool
        self._proc = subprocess.Popen([peer_python("kuzu"), os.path.abspath(__file__)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, bufsize=1)

    def _call(self, **request):
        self._proc.stdin.write(json.dumps(request) + "\n")
        self._proc.stdin.flush()
        line = self._proc.stdout.readline()
        if not line:
            raise PeerError(f"the Kuzu child ended during {request['op']} (exit code {self._proc.wait()})")
        reply = json.loads(line)
        if "error" in reply:
            raise PeerError(f"Kuzu, {request['op']}: {reply['error']}")
        return reply

    def load(self, path, statements):
        """Creates the database at `path` and runs `statements` in it, one
        after the other; returns the seconds each took."""
        return self._call(op="load", path=path, statements=statements, threads=self.threads,
                          buffer_pool=self.buffer_pool)["seconds"]

    def open(self, path, read_only=True):
        self._call(op="open", path=path, read_only=read_only, threads=self.threads, buffer_pool=self.buffer_pool)

    def prepare(self, name, text):
        self._call(op="prepare", name=name, text=text)

    def run(self, name, params=None):
        """(seconds, rows) of the statement prepared as `name`."""
        r = self._call(op="run", name=name, params=params or {})
        return r["seconds"], r["rows"]

    def execute(self, text, params=None):
        """(seconds, rows) of `text`, prepared and run in the one call."""
        r = self._call(op="execute", text=text, params=params or {})
        return r["seconds"], r["rows"]

    def prepare_seconds(self, texts):
        """The seconds each Connection.prepare of `texts` took, in order."""
        return self._call(op="prepare_seconds", texts=texts)["seconds"]

    def close(self):
        if self._proc.poll() is None:
            self._proc.stdin.close()
            self._proc.wait()


# ---------------------------------------------------------------- the child

def _serve():
    import warnings
    import kuzu
    # Kuzu 0.11 deprecates a separate prepare; the comparison is with it.
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    state = {"db": None, "con": None, "prepared": {}}

    def close():
        if state["con"] is not None:
            state["con"].close()
            state["db"].close()
        state.update(db=None, con=None, prepared={})

    def connect(path, read_only, threads, buffer_pool):
        close()
        state["db"] = kuzu.Database(path, read_only=read_only, max_num_threads=threads,
                                    buffer_pool_size=buffer_pool)
        state["con"] = kuzu.Connection(state["db"], num_threads=threads)

    def timed_rows(fn):
        t = time.perf_counter()
        rows = fn().get_all()
        return {"seconds": time.perf_counter() - t, "rows": rows}

    def load(r):
        connect(r["path"], False, r["threads"], r["buffer_pool"])
        seconds = []
        for text in r["statements"]:
            t = time.perf_counter()
            state["con"].execute(text)
            seconds.append(time.perf_counter() - t)
        close()
        return {"seconds": seconds}

    def prepare(r):
        p = state["con"].prepare(r["text"])
        if not p.is_success():
            raise RuntimeError(p.get_error_message())
        state["prepared"][r["name"]] = p
        return {}

    def prepare_seconds(r):
        out = []
        for text in r["texts"]:
            t = time.perf_counter()
            p = state["con"].prepare(text)
            out.append(time.perf_counter() - t)
            if not p.is_success():
                raise RuntimeError(p.get_error_message())
        return {"seconds": out}

    ops = {
        "load": load,
        "open": lambda r: connect(r["path"], r["read_only"], r["threads"], r["buffer_pool"]) or {},
        "prepare": prepare,
        "run": lambda r: timed_rows(lambda: state["con"].execute(state["prepared"][r["name"]], r["params"])),
        "execute": lambda r: timed_rows(lambda: state["con"].execute(r["text"], r["params"])),
        "prepare_seconds": prepare_seconds,
    }
    for line in sys.stdin:
        request = json.loads(line)
        try:
            reply = ops[request["op"]](request)
        except Exception as e:  # noqa: BLE001 -- every failure goes back to the parent as its reply
            reply = {"error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
    close()


if __name__ == "__main__":
    _serve()
