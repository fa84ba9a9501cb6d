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
# Either way the headers compiled must carry the mend (cmake/AbseilMend.cmake)
# unless VELSTRAND_ALLOW_UNMENDED_ABSL is set.
option(VELSTRAND_STATIC_ABSL "Link abseil statically" ON)
set(VELSTRAND_ABSL_SOURCE_DIR "" CACHE PATH
    "Unpacked abseil 20220623.1 source, mended; empty: fetch and mend Debian's into the build tree")
option(VELSTRAND_ALLOW_UNMENDED_ABSL
       "Build with abseil headers that lack the allocation-failure mend (memory that runs out can end the process)"
       OFF)
include(AbseilMend)

if(VELSTRAND_STATIC_ABSL)
  set(_vs_absl_src "${VELSTRAND_ABSL_SOURCE_DIR}")
  if(_vs_absl_src STREQUAL "")
    set(_vs_absl_fetched ${CMAKE_BINARY_DIR}/_deps/abseil)
    set(_vs_absl_src ${_vs_absl_fetched}/src)
    # A source mended with another patch is fetched afresh: a patch is
    # applied to the source as released, never over an older one.
    velstrand_abseil_mend_marker(${_vs_absl_src} _vs_absl_mark)
    if(_vs_absl_mark STREQUAL "other")
      message(STATUS "The abseil mend changed since ${_vs_absl_src} was mended: fetching the source afresh")
      file(REMOVE_RECURSE ${_vs_absl_src})
      set(_vs_absl_mark none)
    endif()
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
  velstrand_check_abseil_release(${_vs_absl_src})
  if(DEFINED _vs_absl_fetched AND _vs_absl_mark STREQUAL "none")
    velstrand_apply_abseil_mend(${_vs_absl_src})
  endif()
  velstrand_require_abseil_mend(${_vs_absl_src})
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
  get_target_property(_vs_absl_include absl::base INTERFACE_INCLUDE_DIRECTORIES)
  list(GET _vs_absl_include 0 _vs_absl_include)
  velstrand_require_abseil_mend(${_vs_absl_include})
endif()
