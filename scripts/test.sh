#!/usr/bin/env bash
# Runs the whole test suite: the C++ tests (under AddressSanitizer and
# UndefinedBehaviorSanitizer unless VELSTRAND_SANITIZE=OFF) and the Python
# tests against a freshly installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
sanitize=${VELSTRAND_SANITIZE:-ON}
build=build/test-$( [ "$sanitize" = ON ] && echo asan || echo plain )

# The test build optimises lightly and carries no debug info: it compiles
# several times faster, and sanitizer reports still name the functions.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1" \
  -DVELSTRAND_SANITIZE="$sanitize" -DVELSTRAND_BUILD_PYTHON=OFF -DVELSTRAND_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} ctest --test-dir "$build" -j "$jobs" --output-on-failure

bash scripts/pip-install.sh
"${PYTHON:-python3}" -m pytest -q tests/python
