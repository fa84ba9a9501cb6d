# Precompiled headers. Nearly every file of the project parses the same
# heavy, stable headers (the standard library, fmt, abseil's hash tables, in
# the tests also GoogleTest); parsed once into a precompiled header, they
# cost each file a fraction of that. Only headers from outside the project
# go in: a change to one of ours must not rebuild everything.
#
# One precompiled header serves all targets that compile with the same flags
# (GCC silently falls back to the plain headers when the flags differ, so
# -Winvalid-pch reports any target where that happens):
#   vs_pch_engine  every engine library (vs_area)
#   test_util      every C++ test program (vs_test_area), -O1 and -fPIE there
#   the binding    its own, after Python.h (hidden visibility, limited API)
#
# With ccache, files that use a precompiled header are cached only with the
# sloppiness below (the top-level CMakeLists.txt passes it to ccache).
option(VELSTRAND_PCH "Precompile the heavy headers from outside the project" ON)
set(VELSTRAND_CCACHE_SLOPPINESS pch_defines,time_macros)

set(VELSTRAND_PCH_HEADERS
    <algorithm> <array> <atomic> <bit> <chrono> <cmath> <cstddef> <cstdint> <cstring> <expected>
    <functional> <limits> <map> <memory> <mutex> <optional> <random> <set> <shared_mutex> <span>
    <string> <string_view> <thread> <tuple> <utility> <variant> <vector>
    <fmt/format.h>
    <absl/container/flat_hash_map.h> <absl/container/flat_hash_set.h>
    <absl/functional/function_ref.h>)

# The test programs' header also holds GoogleTest's and the file system's.
set(VELSTRAND_TEST_PCH_HEADERS ${VELSTRAND_PCH_HEADERS} <filesystem> <gtest/gtest.h>)

# vs_use_pch(TARGET HOST): TARGET uses HOST's precompiled header.
function(vs_use_pch target host)
  if(VELSTRAND_PCH)
    target_precompile_headers(${target} REUSE_FROM ${host})
  endif()
endfunction()
