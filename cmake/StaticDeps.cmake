# abseil and fmt are built into the binaries, so that the module needs
# neither libabsl_*.so nor libfmt.so at run time.
#
# With VELSTRAND_STATIC_FMT (the default), fmt is linked into the binaries
# instead of being needed as libfmt.so.9 at run time. Every target of the
# project links fmt through `vs_fmt`, never fmt::fmt directly: with the
# option vs_fmt is our build of fmt's compiled part
# (cmake/deps/fmt_compiled.cc), without it vs_fmt forwards to fmt::fmt. The
# target itself is made in cmake/deps/CMakeLists.txt.
option(VELSTRAND_STATIC_FMT "Link fmt statically" ON)

# With VELSTRAND_STATIC_ABSL (the default), the abseil libraries the engine
# uses are compiled here, position-independent, from Debian 12's abseil
# source and linked statically. Debian's own static archives cannot be used:
# they hold code built for executables only (thread-local variables in the
# local-exec model, R_X86_64_TPOFF32 in raw_hash_set, base, cordz_functions
# and random_internal_pool_urbg), which the linker refuses in a shared
# object such as the module. The source comes from
# VELSTRAND_ABSL_SOURCE_DIR or, when that is empty, is fetched once with apt
# into the build tree (scripts/fetch-abseil-source.sh). Only the targets the
# engine links are built. Without the option, Debian's shared abseil is used.
option(VELSTRAND_STATIC_ABSL "Link abseil statically" ON)
set(VELSTRAND_ABSL_SOURCE_DIR "" CACHE PATH
    "Unpacked abseil 20220623 source; empty: fetch Debian's into the build tree")

if(VELSTRAND_STATIC_ABSL)
  set(_vs_absl_src "${VELSTRAND_ABSL_SOURCE_DIR}")
  if(_vs_absl_src STREQUAL "")
    set(_vs_absl_fetched ${CMAKE_BINARY_DIR}/_deps/abseil)
    set(_vs_absl_src ${_vs_absl_fetched}/src)
    if(NOT EXISTS ${_vs_absl_src}/.velstrand-abseil-version)
      message(STATUS "Fetching Debian's abseil source into ${_vs_absl_fetched}")
      execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-abseil-source.sh
                              ${_vs_absl_fetched}
                      RESULT_VARIABLE _vs_absl_rc ERROR_VARIABLE _vs_absl_err)
      if(NOT _vs_absl_rc EQUAL 0)
        # The script's own errors name the cause (offline, the archive
        # unreachable, a tool missing); they go into the message, which
        # build front ends show even when they hide the rest of the log.
        string(STRIP "${_vs_absl_err}" _vs_absl_err)
        message(FATAL_ERROR "could not fetch abseil's source (scripts/fetch-abseil-source.sh "
                            "${_vs_absl_fetched}):\n${_vs_absl_err}\n"
                            "Set VELSTRAND_ABSL_SOURCE_DIR to an unpacked abseil 20220623 source, "
                            "or VELSTRAND_STATIC_ABSL=OFF to link the installed shared abseil "
                            "(libabsl-dev)")
      endif()
    endif()
  endif()
  if(NOT EXISTS ${_vs_absl_src}/absl/base/options.h)
    message(FATAL_ERROR "no abseil source in ${_vs_absl_src}")
  endif()
  # As released, abseil's hash tables are left unsound by an allocation that
  # fails while they grow (the new capacity is set before the new arrays are
  # had) or while they make a value (its slot is claimed first), and a table
  # in that state cannot even be destroyed: memory that runs out would end
  # the process. The fetched source gets the mend, once, before it is built;
  # a source given in VELSTRAND_ABSL_SOURCE_DIR is left as it is.
  if(DEFINED _vs_absl_fetched AND NOT EXISTS ${_vs_absl_src}/.velstrand-abseil-mended)
    set(_vs_absl_patch ${PROJECT_SOURCE_DIR}/cmake/deps/abseil-allocation-failure.patch)
    execute_process(COMMAND patch -p1 --forward --batch -i ${_vs_absl_patch}
                    WORKING_DIRECTORY ${_vs_absl_src}
                    RESULT_VARIABLE _vs_absl_rc OUTPUT_VARIABLE _vs_absl_out ERROR_VARIABLE _vs_absl_err)
    if(NOT _vs_absl_rc EQUAL 0)
      message(FATAL_ERROR "could not apply ${_vs_absl_patch} in ${_vs_absl_src}:\n"
                          "${_vs_absl_out}${_vs_absl_err}")
    endif()
    file(WRITE ${_vs_absl_src}/.velstrand-abseil-mended "abseil-allocation-failure.patch\n")
  endif()
  set(ABSL_PROPAGATE_CXX_STD ON CACHE BOOL "" FORCE)
  set(ABSL_ENABLE_INSTALL OFF CACHE BOOL "" FORCE)
  set(ABSL_BUILD_TESTING OFF CACHE BOOL "" FORCE)
  # Position-independent like the rest of the project, whatever the caller set.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  # abseil's own files are compiled and configured without warnings: GCC 12
  # reports a few in its sources, and CMake one on its minimum version, that
  # are not ours to fix and would bury ours in the build log. The directory
  # scope keeps both settings to abseil's targets.
  # CMake 4.4 replaced the variable that silences deprecation messages with
  # cmake_diagnostic.
  set(_vs_cxx_flags "${CMAKE_CXX_FLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " -w")
  if(COMMAND cmake_diagnostic)
    cmake_diagnostic(PUSH)
    cmake_diagnostic(SET CMD_DEPRECATED IGNORE)
  else()
    set(CMAKE_WARN_DEPRECATED OFF)
  endif()
  add_subdirectory(${_vs_absl_src} ${CMAKE_BINARY_DIR}/_deps/abseil-build EXCLUDE_FROM_ALL SYSTEM)
  if(COMMAND cmake_diagnostic)
    cmake_diagnostic(POP)
  else()
    unset(CMAKE_WARN_DEPRECATED)
  endif()
  set(CMAKE_CXX_FLAGS "${_vs_cxx_flags}")
else()
  find_package(absl REQUIRED)
endif()
