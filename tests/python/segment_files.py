"""What a database directory holds of segments, for the flush and
compaction tests."""

import json
import os
import time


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
