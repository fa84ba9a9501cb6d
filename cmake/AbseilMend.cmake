# The mend that keeps abseil's hash tables sound where an allocation fails
# (cmake/deps/abseil-allocation-failure.patch). As released, a table whose
# growth, or the making of a value, runs out of memory is left unsound, and
# destroying it can end the process: every "MemoryError, and the database
# goes on" rests on the mend. So the configure fails when the headers it
# compiles lack it, unless VELSTRAND_ALLOW_UNMENDED_ABSL says to build with
# them anyway.
#
# The patch is applied and checked with no fuzz: a hunk whose context moved
# by a single line is refused, never placed by guess. The marker a mended
# source carries holds the patch's SHA-256, so a changed patch is seen and
# the source fetched afresh rather than patched twice.
#
# Also a script that checks a tree as the configure would:
#   cmake -DABSL_ROOT=<source or include dir> [-DVELSTRAND_ALLOW_UNMENDED_ABSL=ON] -P cmake/AbseilMend.cmake

set(VELSTRAND_ABSL_MEND_PATCH ${CMAKE_CURRENT_LIST_DIR}/deps/abseil-allocation-failure.patch)
file(SHA256 ${VELSTRAND_ABSL_MEND_PATCH} VELSTRAND_ABSL_MEND_SHA256)
# The release the patch was made against, as absl/base/config.h names it.
set(VELSTRAND_ABSL_RELEASE 20220623)
set(VELSTRAND_ABSL_PATCH_LEVEL 1)

find_program(VELSTRAND_PATCH_EXECUTABLE patch)

# Runs patch on the tree `root` with the mend and no fuzz; `out` is TRUE when
# it succeeded. Extra arguments go to patch.
function(_velstrand_absl_patch root out)
  if(NOT VELSTRAND_PATCH_EXECUTABLE)
    message(FATAL_ERROR "patch not found: it applies and checks ${VELSTRAND_ABSL_MEND_PATCH}")
  endif()
  # --force: patch takes a patch that does not fit as not fitting, never as
  # one meant the other way round (which would undo an applied mend, or,
  # with -R, apply a missing one and call it present).
  execute_process(COMMAND ${VELSTRAND_PATCH_EXECUTABLE} -p1 --fuzz=0 --force --no-backup-if-mismatch
                          ${ARGN} -d ${root} -i ${VELSTRAND_ABSL_MEND_PATCH}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(rc EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
  set(${out}_log "${log}" PARENT_SCOPE)
endfunction()

# `out` is TRUE when the headers under `root` (a source tree or an include
# directory) carry the whole mend: it comes out again exactly.
function(velstrand_abseil_mended root out)
  _velstrand_absl_patch(${root} ok -R --dry-run)
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# Fails the configure when the headers under `root` lack the mend, unless
# VELSTRAND_ALLOW_UNMENDED_ABSL is set (then a warning says what it costs).
function(velstrand_require_abseil_mend root)
  velstrand_abseil_mended(${root} ok)
  if(ok)
    return()
  endif()
  set(why "the abseil headers in ${root} lack the mend in ${VELSTRAND_ABSL_MEND_PATCH}: "
          "their hash tables are left unsound by an allocation that fails while they grow "
          "or make a value, so memory that runs out can end the process")
  if(VELSTRAND_ALLOW_UNMENDED_ABSL)
    message(WARNING ${why} " (built so because VELSTRAND_ALLOW_UNMENDED_ABSL is ON)")
  else()
    message(FATAL_ERROR ${why} ".\nApply it (patch -p1 --fuzz=0 -d ${root} -i ${VELSTRAND_ABSL_MEND_PATCH}), "
                        "leave VELSTRAND_ABSL_SOURCE_DIR empty so that the build fetches and mends "
                        "Debian's source, or set VELSTRAND_ALLOW_UNMENDED_ABSL=ON to build with "
                        "these headers anyway")
  endif()
endfunction()

# Fails the configure unless the source in `src` is the release the mend was
# made against.
function(velstrand_check_abseil_release src)
  file(STRINGS ${src}/absl/base/config.h defines REGEX "^#define ABSL_LTS_RELEASE_(VERSION|PATCH_LEVEL) ")
  string(REGEX MATCH "VERSION ([0-9]+)" _ "${defines}")
  set(release "${CMAKE_MATCH_1}")
  string(REGEX MATCH "PATCH_LEVEL ([0-9]+)" _ "${defines}")
  set(level "${CMAKE_MATCH_1}")
  if(NOT release STREQUAL VELSTRAND_ABSL_RELEASE OR NOT level STREQUAL VELSTRAND_ABSL_PATCH_LEVEL)
    message(FATAL_ERROR "the abseil source in ${src} is release '${release}.${level}'; "
                        "the build and its mend are made for ${VELSTRAND_ABSL_RELEASE}.${VELSTRAND_ABSL_PATCH_LEVEL}")
  endif()
endfunction()

# Where the source in `src` stands with the mend: `current` (mended with
# this patch), `other` (mended with another one), `none`.
function(velstrand_abseil_mend_marker src out)
  set(marker ${src}/.velstrand-abseil-mended)
  if(NOT EXISTS ${marker})
    set(${out} none PARENT_SCOPE)
    return()
  endif()
  file(READ ${marker} held)
  string(STRIP "${held}" held)
  if(held STREQUAL VELSTRAND_ABSL_MEND_SHA256)
    set(${out} current PARENT_SCOPE)
  else()
    set(${out} other PARENT_SCOPE)
  endif()
endfunction()

# Applies the mend to the unmended source in `src` and marks it. A dry run
# comes first, so that a patch that does not fit leaves the source whole.
function(velstrand_apply_abseil_mend src)
  _velstrand_absl_patch(${src} ok --dry-run)
  if(ok)
    _velstrand_absl_patch(${src} ok)
  endif()
  if(NOT ok)
    message(FATAL_ERROR "could not apply ${VELSTRAND_ABSL_MEND_PATCH} in ${src} exactly:\n${ok_log}")
  endif()
  file(WRITE ${src}/.velstrand-abseil-mended "${VELSTRAND_ABSL_MEND_SHA256}\n")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED ABSL_ROOT)
    message(FATAL_ERROR "usage: cmake -DABSL_ROOT=<dir> [-DVELSTRAND_ALLOW_UNMENDED_ABSL=ON] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  velstrand_require_abseil_mend(${ABSL_ROOT})
endif()
