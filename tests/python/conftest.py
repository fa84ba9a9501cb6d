import glob
import importlib
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _load_probe():
    """The test-only converter probe (_vs_probe), built with
    -DVELSTRAND_BUILD_PYTHON_PROBE=ON; VELSTRAND_PROBE_DIR names its directory,
    else the build directories of the tree are searched."""
    dirs = []
    if os.environ.get("VELSTRAND_PROBE_DIR"):
        dirs.append(os.environ["VELSTRAND_PROBE_DIR"])
    dirs += sorted(
        {os.path.dirname(p) for p in glob.glob(os.path.join(ROOT, "build*", "**", "_vs_probe*.so"),
                                                recursive=True)},
        key=lambda d: -os.path.getmtime(d),
    )
    for d in dirs:
        if d not in sys.path:
            sys.path.insert(0, d)
        try:
            return importlib.import_module("_vs_probe")
        except ImportError:
            sys.path.remove(d)
    return None


_PROBE = _load_probe()


@pytest.fixture
def probe():
    if _PROBE is None:
        pytest.skip("_vs_probe not built (configure with -DVELSTRAND_BUILD_PYTHON_PROBE=ON)")
    return _PROBE


@pytest.fixture
def db(tmp_path):
    import velstrand

    handle = velstrand.Velstrand.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    yield handle
    handle.close()
