"""Baselines that a benchmark compares against (igraph, networkx, hnswlib,
numpy, scipy, Kuzu) are installed on demand into the interpreter that runs the
benchmark, never as dependencies of the package.

    from bench_deps import require
    np, nx = require("numpy", "networkx")

`require` imports each module, installing the PyPI package with pip first when
the import fails, and returns the modules in the order asked.
"""
import importlib
import subprocess
import sys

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
