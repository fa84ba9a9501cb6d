"""What a database directory holds (its files, its segments), for the
flush, compaction and GQL tests."""

import json
import os
import time


def directory_state(path):
    """Every file under `path` by its relative path, with its bytes."""
    state = {}
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                state[os.path.relpath(full, path)] = f.read()
    return state


def segment_dirs(path):
    seg = os.path.join(str(path), "segments")
    return sorted(os.listdir(seg)) if os.path.isdir(seg) else []


def listed_segments(path):
    with open(os.path.join(str(path), "manifest.current")) as f:
        return sorted(s["id"] for s in json.load(f)["segments"])


def flip(file, offset, mask=0xFF):
    """Inverts the bits of `mask` in the byte at `offset` of `file`."""
    with open(file, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ mask]))


def wait_until(predicate, what, limit_s=60):
    deadline = time.monotonic() + limit_s
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)
