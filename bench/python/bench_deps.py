"""Baselines that a benchmark compares against (igraph, networkx, hnswlib,
numpy, scipy, Kuzu) are installed on demand into the interpreter that runs the
benchmark, never as dependencies of the package.

    from bench_deps import require
    np, nx = require("numpy", "networkx")

`require` imports each module, installing the PyPI package with pip first when
the import fails, and returns the modules in the order asked.

`peer_python("kuzu")` is for a peer that must not share the benchmark's
interpreter: it returns the interpreter of a virtual environment of its own
(made once under the user's cache directory) with the package installed, for
the benchmark to run the peer's side in a child process.
"""
import os
import importlib
import subprocess
import sys
import venv

# Module name -> PyPI package name, where they differ.
_PACKAGES = {"igraph": "igraph", "hnswlib": "hnswlib", "scipy": "scipy",
             "numpy": "numpy", "networkx": "networkx", "kuzu": "kuzu==0.11.3"}


def require(*modules):
    loaded = []
    for name in modules:
        try:
            loaded.append(importlib.import_module(name))
            continue
        except ImportError:
            pass
        package = _PACKAGES.get(name, name)
        print(f"installing {package} for the baseline ...", file=sys.stderr)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", package], check=True)
        importlib.invalidate_caches()
        loaded.append(importlib.import_module(name))
    return loaded[0] if len(loaded) == 1 else tuple(loaded)


def peer_python(name):
    """The interpreter of the virtual environment kept for the peer `name`
    (a key of _PACKAGES), made and filled with pip on first use."""
    package = _PACKAGES.get(name, name)
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    root = os.path.join(cache, "velstrand-bench", package.replace("==", "-"))
    python = os.path.join(root, "bin", "python")
    probe = [python, "-c", f"import {name}"]
    if os.path.exists(python) and subprocess.run(probe, capture_output=True).returncode == 0:
        return python
    print(f"installing {package} into {root} for the baseline ...", file=sys.stderr)
    venv.EnvBuilder(with_pip=True, clear=True).create(root)
    subprocess.run([python, "-m", "pip", "install", "-q", package], check=True)
    subprocess.run(probe, check=True)
    return python
