"""The results corpus of tests/gql/results (see its README): every case's rows
or error, in each storage state, in one call and paged one row at a time."""
import glob
import json
import os
from collections import Counter

import pytest

import velstrand
from conftest import open_in_state

CORPUS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gql", "results")
FILES = sorted(glob.glob(os.path.join(CORPUS, "*.test")))
MAX_PAGES = 10_000


def parse_options(words):
    return {k: json.loads(v) for k, v in (w.split("=", 1) for w in words)}


def load_records(path):
    """(line, kind, head words, statement, params, expected lines) per record."""
    records, block, start = [], [], 0
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n") + [""]
    for number, line in enumerate(lines, 1):
        if line.strip() == "":
            if block:
                records.append(parse_record(path, start, block))
            block = []
        elif not block and line.startswith("#"):
            continue
        else:
            if not block:
                start = number
            block.append(line)
    return records


def parse_record(path, line, block):
    head = block[0].split()
    where = f"{os.path.basename(path)}:{line}"
    if head[0] == "open" and len(block) == 1:
        return {"where": where, "kind": "open", "mode": None, "words": head[1:]}
    if head[0] not in ("statement", "query") or len(head) < 2:
        raise ValueError(f"{where}: a record starts with 'open', 'statement' or 'query', got {block[0]!r}")
    body, expected, params = block[1:], [], None
    if "----" in body:
        cut = body.index("----")
        body, expected = body[:cut], body[cut + 1:]
    if body and body[-1].startswith("params "):
        params = json.loads(body[-1][len("params "):])
        body = body[:-1]
    if not body:
        raise ValueError(f"{where}: the record has no statement")
    return {"where": where, "kind": head[0], "mode": head[1], "words": head[2:],
            "text": "\n".join(body), "params": params, "expected": expected}


class Rendering:
    """Turns compact rows into the corpus's id-free form."""

    def __init__(self, db):
        self.db = db
        self.keys = {}

    def node_key(self, node_id):
        if node_id not in self.keys:
            view = self.db.get_node(node_id)
            self.keys[node_id] = None if view is None else view.key
        return self.keys[node_id]

    def value(self, v):
        if isinstance(v, dict):
            if "labels" in v and "key" in v:
                return "(" + str(v["key"]) + "".join(":" + label for label in v["labels"]) + ")"
            if "from_id" in v and "label" in v:
                return f"[:{v['label']} {self.node_key(v['from_id'])}->{self.node_key(v['to_id'])}]"
            if "node_ids" in v and "nodes" in v:
                nodes, edges = [self.value(n) for n in v["nodes"]], [self.value(e) for e in v["edges"]]
                path = []
                for i, n in enumerate(nodes):
                    path.append(n)
                    if i < len(edges):
                        path.append(edges[i])
                if len(nodes) != len(v["node_ids"]) or len(edges) != len(v["edge_ids"]):
                    path.append(f"<{len(v['node_ids'])} node ids, {len(v['edge_ids'])} edge ids>")
                return path
            return {k: self.value(x) for k, x in v.items()}
        if isinstance(v, list):
            return [self.value(x) for x in v]
        return v

    def rows(self, rows):
        return [self.value(list(r)) for r in rows]


def run_read(db, rec, options):
    """The rows of one call and, for a read, of a paged run; or the error."""
    render = Rendering(db)
    try:
        result = db.execute_gql(rec["text"], rec["params"], compact_rows=True, **options)
    except (velstrand.VelstrandError, ValueError, TypeError, MemoryError) as e:
        return None, None, e
    rows = render.rows(result["rows"])
    if result["kind"] != "query" or "max_rows" in options:
        return rows, None, None
    paged, cursor = [], None
    for _ in range(MAX_PAGES):
        page = db.execute_gql(rec["text"], rec["params"], compact_rows=True, max_rows=1, cursor=cursor, **options)
        paged.extend(render.rows(page["rows"]))
        cursor = page["next_cursor"]
        if cursor is None:
            break
    return rows, paged, None


def same_rows(mode, got, want):
    if mode == "ordered":
        return got == want
    key = lambda r: json.dumps(r, sort_keys=True)  # noqa: E731
    return Counter(map(key, got)) == Counter(map(key, want))


def check_record(db, rec):
    """None when the record holds, else what went wrong."""
    where, options = rec["where"], parse_options(rec["words"])
    if rec["kind"] == "statement":
        try:
            db.execute_gql(rec["text"], rec["params"])
        except (velstrand.VelstrandError, ValueError, TypeError) as e:
            if rec["mode"] == "error" and str(e).startswith(" ".join(rec["words"])):
                return None
            return f"{where}: statement failed: {e}"
        return f"{where}: statement ran, expected an error" if rec["mode"] == "error" else None
    rows, paged, error = run_read(db, rec, options)
    if rec["mode"] == "error":
        want = "\n".join(rec["expected"])
        if error is None:
            return f"{where}: expected the error {want!r}, got rows {rows}"
        return None if str(error).startswith(want) else f"{where}: expected the error {want!r}, got {error}"
    if error is not None:
        return f"{where}: {error}"
    want = [json.loads(line) for line in rec["expected"]]
    if not same_rows(rec["mode"], rows, want):
        return f"{where}: rows {rows}, expected {want}"
    if paged is not None and not same_rows(rec["mode"], paged, want):
        return f"{where}: paged one row at a time: rows {paged}, expected {want}"
    return None


@pytest.mark.parametrize("path", FILES, ids=[os.path.basename(f) for f in FILES])
def test_results_corpus(tmp_path, storage_state, path):
    records = load_records(path)
    open_options = {}
    for r in (r for r in records if r["kind"] == "open"):
        open_options.update(parse_options(r["words"]))
    records = [r for r in records if r["kind"] != "open"]
    first_query = next((i for i, r in enumerate(records) if r["kind"] == "query"), len(records))
    fixture = [r for r in records[:first_query] if r["kind"] == "statement" and r["mode"] == "ok"]
    rest = [r for r in records[:first_query] if r not in fixture] + records[first_query:]
    if not fixture:
        fixture_texts = ["CREATE (:Empty {elementKey: 'empty'})"]
    else:
        fixture_texts = [r["text"] for r in fixture]
    db = open_in_state(tmp_path / "db", storage_state, fixture_texts, **open_options)
    try:
        failures = [f for f in (check_record(db, r) for r in rest) if f is not None]
    finally:
        db.close()
    assert not failures, "\n".join(failures)
