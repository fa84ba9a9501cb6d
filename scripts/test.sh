#!/usr/bin/env bash
# Runs the whole test suite: the C++ tests, then the Python tests against the
# module and type stubs the same build made (through PYTHONPATH; nothing is
# compiled twice). VELSTRAND_SANITIZE=ON runs the C++ tests under
# AddressSanitizer and UndefinedBehaviorSanitizer instead, and the Python
# tests against a module installed with pip. The pinned test tools
# (requirements-test.txt) are installed into PYTHON (default python3) first.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
sanitize=${VELSTRAND_SANITIZE:-OFF}
build=build/test-$( [ "$sanitize" = ON ] && echo asan || echo plain )

if [ "$sanitize" = ON ]; then
  # Light optimisation and no debug info: compiles several times faster, and
  # sanitizer reports still name the functions.
  build_type=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DVELSTRAND_UNITY_BUILD=OFF)
else
  build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  # VELSTRAND_DEBUG_INFO=OFF (CI) leaves out the debug info: the same code,
  # compiled in about a quarter less time.
  if [ "${VELSTRAND_DEBUG_INFO:-ON}" = OFF ]; then
    build_type+=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
    # The test programs themselves at -O1 (the engine they test stays at
    # -O2): a third of the compile, in less time.
    build_type+=(-DVELSTRAND_TEST_COMPILE_OPTIONS=-O1)
    # And in batches of files (cmake/VelstrandArea.cmake): a build made to
    # be thrown away needs no quick rebuild of one file.
    build_type+=(-DVELSTRAND_UNITY_BUILD=ON)
  else
    build_type+=(-DVELSTRAND_UNITY_BUILD=OFF)
  fi
fi
# The plain build also makes the binding's converter probe, which the Python
# tests load by file; a sanitizer build could not be loaded into a plain
# interpreter, so it skips the binding.
if [ "$sanitize" = ON ]; then
  probe=(-DVELSTRAND_BUILD_PYTHON=OFF)
else
  probe=(-DVELSTRAND_BUILD_PYTHON=ON -DVELSTRAND_BUILD_PYTHON_PROBE=ON)
fi
# No file of src/ may include a header of a higher area.
bash scripts/check_layers.sh
# A compiler warning in our code fails the plain build (VELSTRAND_WERROR),
# though not a user's install, whose compiler may be newer. The sanitizer
# build only reports them.
werror=$( [ "$sanitize" = ON ] && echo OFF || echo ON )
# The module is built for the Python that runs the tests.
cmake -S . -B "$build" -G Ninja "${build_type[@]}" \
  -DPython_EXECUTABLE="$(command -v "${PYTHON:-python3}")" \
  -DVELSTRAND_SANITIZE="$sanitize" -DVELSTRAND_BUILD_TESTS=ON -DVELSTRAND_WERROR="$werror" "${probe[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
# A child forked by a test inherits the sanitizer's record of the parent's
# threads, whose stacks the C library frees in the child; a file mapped there
# later reads as a stack still poisoned (a false report, in about a third of
# the runs of the fault tests that fork after an open). Keeping freed stacks
# cached leaves them mapped, so nothing is mapped over them.
if [ "$sanitize" = ON ]; then
  export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.pthread.stack_cache_size=4294967296"
fi
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/cpp/lsan.supp} ctest --test-dir "$build" -j "$jobs" --output-on-failure

bash scripts/pip-install.sh -r requirements-test.txt
if [ "$sanitize" != ON ]; then
  export PYTHONPATH="$PWD/$build/python${PYTHONPATH:+:$PYTHONPATH}"
  export VELSTRAND_PROBE_DIR="$PWD/$build/python"
else
  bash scripts/pip-install.sh
fi
# One pytest worker per job (pytest-xdist): most Python tests wait on the
# engine's threads, child processes and the disk, not on a core. Each test
# file goes to one worker whole (--dist loadscope), so that a module-scoped
# fixture (a graph built for a file's tests, the one mypy run of the stub
# tests) is built once, not once in every worker that gets one of its tests.
"${PYTHON:-python3}" -m pytest -q -n "$jobs" --dist loadscope tests/python
