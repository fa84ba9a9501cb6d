# vs_area(NAME [RECURSE] DEPS ...): one static library per source folder, named
# vs_<NAME>, built from every .cc file of the calling folder (and, with
# RECURSE, of its subfolders: an area split by concern). A folder without
# sources yet becomes an interface library so that dependents can already name
# it.
function(vs_area name)
  cmake_parse_arguments(A "RECURSE" "" "DEPS" ${ARGN})
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  if(srcs)
    add_library(vs_${name} STATIC ${srcs})
    target_link_libraries(vs_${name} PUBLIC vs_options ${A_DEPS})
    vs_use_pch(vs_${name} vs_pch_engine)
    # In the test build, in batches of files (vs_unity_batches below).
    vs_unity_batches(vs_${name} ${VELSTRAND_UNITY_BATCH_SIZE})
  else()
    add_library(vs_${name} INTERFACE)
    target_link_libraries(vs_${name} INTERFACE vs_options ${A_DEPS})
  endif()
endfunction()

# vs_unity_batches(TARGET SIZE): with VELSTRAND_UNITY_BUILD, TARGET compiles
# its .cc files in batches of at most SIZE, first fit in file order. No batch
# holds two files that declare the same file-local name (a line at the top
# level of an anonymous namespace: a helper, constant, type or alias; a
# static function; a macro), nor a file-local name and the same name
# declared for the whole library by another file: in one batch they would
# not compile or, worse, would quietly overload each other. The same
# using-declaration or using-enum-declarations in two files are no clash.
# A file-local helper must still not share its name with a function of a
# header the batch's other files include (that shows as an ambiguous call).
# The names are read when CMake configures (again when a file changes), on
# the project's layout: file-local code starts in column 0 and an anonymous
# namespace ends with "}  // namespace". A file with a #pragma stays on its
# own (the pragma would reach the files after it), as does one with
# SKIP_UNITY_BUILD_INCLUSION.
function(vs_unity_batches target size)
  if(NOT VELSTRAND_UNITY_BUILD)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(batches 0)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cc$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
    get_source_file_property(skip ${path} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    # A line keeps its ';': the patterns below allow one at a line's end.
    file(STRINGS ${path} lines REGEX "^([A-Za-z_#]|}  // namespace$)")
    set(anonymous OFF)
    set(alone OFF)
    set(names)
    set(enums)
    foreach(line IN LISTS lines)
      set(name "")
      set(key "!")
      if(line MATCHES "^namespace {")
        set(anonymous ON)
      elseif(line STREQUAL "}  // namespace")
        set(anonymous OFF)
      elseif(line MATCHES "^#pragma" AND NOT line MATCHES "^#pragma once")
        set(alone ON)
      elseif(line MATCHES "^#define ([A-Za-z_0-9]+)")
        set(name ${CMAKE_MATCH_1})
      elseif(line MATCHES "^using enum ([A-Za-z_0-9:]+)")
        list(APPEND enums ${CMAKE_MATCH_1})
      elseif(line MATCHES "^using namespace")
      elseif(line MATCHES "^(template|namespace|extern|#)")
      elseif(line MATCHES "^using ([A-Za-z_0-9:]*::([A-Za-z_0-9]+)) *;?$")
        set(name ${CMAKE_MATCH_2})
        set(key ${CMAKE_MATCH_1})
      elseif(line MATCHES "^using ([A-Za-z_0-9]+) *=")
        set(name ${CMAKE_MATCH_1})
      elseif(line MATCHES "^(struct|class|union|enum class|enum struct|enum) ([A-Za-z_0-9]+)")
        set(name ${CMAKE_MATCH_2})
      elseif(line MATCHES "([A-Za-z_][A-Za-z_0-9]*) *([({=]|\\[)")
        set(name ${CMAKE_MATCH_1})
        if(name MATCHES "^(static_assert|alignas|decltype|requires|noexcept|sizeof|alignof)$")
          set(name "")
        endif()
      endif()
      # A name the file declares for others (an overload, say) may be
      # declared by other files too, but it meets a file-local one badly.
      if(NOT anonymous AND key STREQUAL "!" AND NOT line MATCHES "^(static|#define) ")
        set(key "+shared")
      endif()
      if(NOT name STREQUAL "")
        list(APPEND names "${name}" "${key}")
      endif()
    endforeach()
    # Enumerators brought in: files that bring the same ones can share a
    # batch.
    if(enums)
      list(SORT enums)
      list(REMOVE_DUPLICATES enums)
      string(REPLACE ";" "," enums "${enums}")
      list(APPEND names "using-enum" "${enums}")
    endif()
    if(alone)
      set_source_files_properties(${path} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    # The first batch with room where none of the names means something else.
    set(chosen ${batches})
    if(batches GREATER 0)
      math(EXPR last "${batches} - 1")
      foreach(b RANGE ${last})
        if(n_${b} GREATER_EQUAL size)
          continue()
        endif()
        set(fits ON)
        set(i 0)
        list(LENGTH names count)
        while(i LESS count)
          list(GET names ${i} name)
          math(EXPR i "${i} + 1")
          list(GET names ${i} key)
          math(EXPR i "${i} + 1")
          if(DEFINED "b_${b}_${name}" AND (key STREQUAL "!" OR NOT "${b_${b}_${name}}" STREQUAL key))
            set(fits OFF)
            break()
          endif()
        endwhile()
        if(fits)
          set(chosen ${b})
          break()
        endif()
      endforeach()
    endif()
    if(chosen EQUAL batches)
      math(EXPR batches "${batches} + 1")
      set(n_${chosen} 0)
    endif()
    math(EXPR n_${chosen} "${n_${chosen}} + 1")
    set(i 0)
    list(LENGTH names count)
    while(i LESS count)
      list(GET names ${i} name)
      math(EXPR i "${i} + 1")
      list(GET names ${i} key)
      math(EXPR i "${i} + 1")
      set("b_${chosen}_${name}" "${key}")
    endwhile()
    set_source_files_properties(${path} PROPERTIES UNITY_GROUP "b${chosen}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# With VELSTRAND_UNITY_BUILD (scripts/test.sh turns it on where the build is
# thrown away after one run, as in CI, and pyproject.toml for the wheel,
# which is mostly built once in a fresh tree), the libraries and each test
# program compile their files in batches: the headers and the templates they
# instantiate are compiled once per batch, not once per file. A test file keeps its names (and its
# using-directives) in a namespace named after the file (namespace
# wal_replay_test), so that files in one batch cannot clash or quietly
# overload each other; the names of an anonymous namespace keep a file out of
# batches where they are taken (vs_unity_batches).
option(VELSTRAND_UNITY_BUILD "Compile the libraries and test programs in batches of files" OFF)
# GCC sizes its inlining budget by the translation unit: a batch of 32 files
# is one large unit, and past its growth limit small hot inline functions
# (property cursors, view constructors, result checks) are left out of line,
# which made the record paths of a batched build about a tenth slower than
# the same code compiled file by file. Five times the default growth keeps
# them as fast as the file-by-file build (twice that bought no more speed
# and cost a fifth more compile time). The precompiled header is built with
# the same flags, so the parameter reaches every batch. Only where no tests
# are built (the wheel): a test build is thrown away after one run, and the
# wider inlining costs it compile time and buys it nothing.
if(VELSTRAND_UNITY_BUILD AND NOT VELSTRAND_BUILD_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options("SHELL:--param inline-unit-growth=200")
endif()
# Batches are as large as the file-local names allow: a batch's headers and
# common templates cost the same as one file's, while the cores of a CI
# machine (two) are kept busy by far fewer batches than there are.
set(VELSTRAND_UNITY_BATCH_SIZE 32 CACHE STRING "Files per batch of VELSTRAND_UNITY_BUILD")
# Test files are short and share most of their headers (GoogleTest's above
# all), so their batches are larger.
set(VELSTRAND_TEST_UNITY_BATCH_SIZE 64 CACHE STRING
    "Files per batch of the C++ test programs under VELSTRAND_UNITY_BUILD")

# vs_test_area(NAME [RECURSE] DEPS ...): one GoogleTest executable test_<NAME>
# from every .cc file of the calling folder (and, with RECURSE, of its
# subfolders, which mirror those of the area).
function(vs_test_area name)
  cmake_parse_arguments(A "RECURSE" "" "DEPS" ${ARGN})
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} vs_testing vs_failing_new GTest::gtest_main)
  # test_util compiles the precompiled header all test programs share.
  if(VELSTRAND_PCH AND name STREQUAL "util")
    target_link_libraries(test_util PRIVATE vs_fmt absl::flat_hash_map absl::flat_hash_set
                          absl::function_ref)
    target_precompile_headers(test_util PRIVATE ${VELSTRAND_TEST_PCH_HEADERS})
  else()
    vs_use_pch(test_${name} test_util)
  endif()
  vs_unity_batches(test_${name} ${VELSTRAND_TEST_UNITY_BATCH_SIZE})
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
