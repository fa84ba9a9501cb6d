"""The request dict readers keep their key objects between calls: any key
text must still find exactly its own entry, however many texts pass through
and whatever a key comparison does meanwhile."""
import os
import subprocess
import sys


def test_many_key_texts_each_find_their_own_entry(probe):
    # More texts than the readers keep, so entries are taken over and made
    # again; the texts come from the caller's buffers, not from literals.
    keys = [f"k{i}" for i in range(1500)] + ["", "ключ", "😀", "a" * 300]
    d = {k: f"v:{k}" for k in keys}
    for _ in range(2):
        for k in keys:
            assert probe.read("str", d, k) == f"v:{k}"
            assert probe.read("str", {}, k) is None
            assert probe.read("has", {k + "x": 1}, k) is False


CHILD = r"""
import sys
sys.path[:0] = [p for p in sys.argv[1:] if p]
import _vs_probe as probe

key = "".join(["re", "entrant"])  # no literal shares the reader's key object


class Collider:
    # Hashes like the key, so the lookup compares the two; the comparison
    # pushes enough other texts through the readers to take every slot over.
    def __hash__(self):
        return hash(key)

    def __eq__(self, other):
        for i in range(4000):
            probe.read("has", {}, f"evict{i}")
        return False


d = {Collider(): "collider", "".join(["re", "entrant"]): "value"}
for _ in range(3):
    assert probe.read("str", d, key) == "value"
print("ok")
"""


def test_a_key_comparison_that_reenters_the_readers(probe):
    # The debug allocator fills freed memory, so a key object released
    # while its lookup still runs shows as a wrong result or a crash.
    dirs = [os.path.dirname(probe.__file__)] + sys.path
    env = dict(os.environ, PYTHONMALLOC="debug")
    out = subprocess.run([sys.executable, "-c", CHILD, *dirs], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr
