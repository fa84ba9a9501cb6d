import glob
import os
import sys

# numpy's BLAS starts a thread per core on its first matrix product, and those
# threads spin between products: with several test workers that is most of
# the CPU the model answers cost, for the same figures. Set before any test
# module imports numpy.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pytest  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _load_probe():
    """The test-only converter probe (_vs_probe), built with
    -DVELSTRAND_BUILD_PYTHON_PROBE=ON; VELSTRAND_PROBE_DIR names its directory,
    else the build directories of the tree are searched (newest first). It is
    loaded by file so that its directory, which holds a velstrand build of its
    own, never lands on sys.path."""
    import importlib.machinery
    import importlib.util

    dirs = [os.environ["VELSTRAND_PROBE_DIR"]] if os.environ.get("VELSTRAND_PROBE_DIR") else []
    found = glob.glob(os.path.join(ROOT, "build*", "**", "_vs_probe*.so"), recursive=True)
    files = [f for d in dirs for f in glob.glob(os.path.join(d, "_vs_probe*.so"))]
    # A sanitizer build loads only into a sanitizer run: named explicitly.
    found = [f for f in found if "asan" not in os.path.relpath(f, ROOT)]
    files += sorted(found, key=lambda f: -os.path.getmtime(f))
    for path in files:
        spec = importlib.util.spec_from_file_location(
            "_vs_probe", path, loader=importlib.machinery.ExtensionFileLoader("_vs_probe", path))
        try:
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
        except ImportError:
            continue
        sys.modules["_vs_probe"] = module
        return module
    return None


_PROBE = _load_probe()


@pytest.fixture
def probe():
    if _PROBE is None:
        pytest.skip("_vs_probe not built (configure with -DVELSTRAND_BUILD_PYTHON_PROBE=ON)")
    return _PROBE


def _under_address_sanitizer():
    """Whether AddressSanitizer's runtime is in this process: the sanitizer
    run (scripts/test-python-sanitize.sh) preloads it into the interpreter and
    every child it starts."""
    try:
        with open("/proc/self/maps") as f:
            return any("/libasan" in line for line in f)
    except OSError:
        return False


UNDER_ADDRESS_SANITIZER = _under_address_sanitizer()


def skip_under_address_sanitizer(reason):
    """Skips a test in the sanitizer run only, for what the sanitizer itself
    makes impossible there (its allocator, its shadow memory)."""
    return pytest.mark.skipif(UNDER_ADDRESS_SANITIZER, reason=f"under AddressSanitizer, {reason}")


@pytest.fixture
def db(tmp_path):
    import velstrand

    handle = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    yield handle
    handle.close()


def pytest_report_header(config):
    import velstrand

    return f"velstrand: {velstrand.__file__}"


STORAGE_STATES = ("memtable", "segment", "mixed", "reopened")


def open_in_state(path, state, statements, **open_options):
    """A database at `path` holding what the GQL `statements` write, laid out as
    `state` names: all in the memtable; all in one segment; "mixed", the first
    statement flushed to a segment and the rest in the memtable, beside a node
    and an edge written and flushed, then detach-deleted from the memtable (a
    tombstone over segment versions); "reopened", the mixed layout closed and
    opened again. A statement is a text, a (text, params) pair, or a callable
    that writes through the handle it is given.
    `open_options` go to every open. The caller closes the handle."""
    import velstrand

    def run(statement):
        if callable(statement):
            statement(db)
            return
        text, params = (statement, None) if isinstance(statement, str) else statement
        db.execute_gql(text, params)

    db = velstrand.Velstrand.open(str(path), wal_sync_mode="immediate", **open_options)
    if state in ("mixed", "reopened"):
        db.execute_gql("CREATE (:Scratch {elementKey: 'scratch-a'})-[:Scratch]->(:Scratch {elementKey: 'scratch-b'})")
        run(statements[0])
        db.flush()
        db.execute_gql("MATCH (n:Scratch) DETACH DELETE n")
        for s in statements[1:]:
            run(s)
        if state == "reopened":
            db.close()
            db = velstrand.Velstrand.open(str(path), wal_sync_mode="immediate", **open_options)
    else:
        for s in statements:
            run(s)
        if state == "segment":
            db.flush()
    return db


@pytest.fixture(params=STORAGE_STATES)
def storage_state(request):
    """Each storage state by name, for tests that build their graph with
    open_in_state."""
    return request.param
