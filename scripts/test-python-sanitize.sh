#!/usr/bin/env bash
# Runs the Python tests against a module built with AddressSanitizer and
# UndefinedBehaviorSanitizer: builds the module, the converter probe and the
# stubs in build/test-pyasan (no C++ tests), then runs pytest in the plain
# interpreter with the sanitizer runtimes preloaded (LD_PRELOAD), so that any
# read or write outside an allocation, use after free or undefined behaviour
# in the engine or the binding stops the test process with a report. Child
# processes the tests start inherit the preload and are checked too.
#
# Arguments go to pytest (default: tests/python); JOBS sets the build jobs
# and the pytest workers (default 4). Leak detection is off: the interpreter
# keeps its own allocations at exit.
#   bash scripts/test-python-sanitize.sh tests/python/test_segment_damage.py
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-4}
py=${PYTHON:-python3}
build=build/test-pyasan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
  -DVELSTRAND_UNITY_BUILD=OFF -DPython_EXECUTABLE="$(command -v "$py")" -DVELSTRAND_SANITIZE=ON \
  -DVELSTRAND_BUILD_TESTS=OFF -DVELSTRAND_BUILD_PYTHON=ON -DVELSTRAND_BUILD_PYTHON_PROBE=ON >/dev/null
cmake --build "$build" -j "$jobs" --target velstrand_module vs_probe_module velstrand_stubs
bash scripts/pip-install.sh -r requirements-test.txt
runtimes="$(${CXX:-g++} -print-file-name=libasan.so) $(${CXX:-g++} -print-file-name=libubsan.so)"
(($#)) || set -- tests/python
# AddressSanitizer's frames are several times larger than plain ones: the
# tests at the converters' nesting cap (1023 levels) need more than the usual
# 8 MiB of stack in a pytest-xdist worker.
ulimit -s 65536 2>/dev/null || true
# A forked child keeps the sanitizer's record of the parent's threads, whose
# stacks the C library frees there: a file mapped over one later reads as a
# poisoned stack. Cached stacks stay mapped (scripts/test.sh says more).
GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.pthread.stack_cache_size=4294967296" \
LD_PRELOAD="$runtimes" \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  PYTHONPATH="$PWD/$build/python" VELSTRAND_PROBE_DIR="$PWD/$build/python" \
  "$py" -m pytest -q -n "$jobs" "$@"
