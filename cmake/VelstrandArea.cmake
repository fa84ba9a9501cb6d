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
    # The engine, the libraries under it that have many files (segment/,
    # memtable/, compaction/, graph/) and the query side (query/, gql/) are
    # many small files over the same headers: the test build compiles them
    # in batches too. So no two files
    # of an area give file-local helpers the same name (helpers many files
    # want live once in a header, as query/expr/shared_helpers.h); a file
    # that must can stay on its own through VS_UNITY_SKIP, set by the area's
    # CMakeLists.txt.
    if(VELSTRAND_UNITY_BUILD AND (name STREQUAL "query" OR name STREQUAL "gql" OR name STREQUAL "engine" OR name STREQUAL "segment" OR name STREQUAL "graph" OR name STREQUAL "memtable" OR name STREQUAL "compaction"))
      set_target_properties(vs_${name} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${VELSTRAND_UNITY_BATCH_SIZE})
      if(VS_UNITY_SKIP)
        set_source_files_properties(${VS_UNITY_SKIP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  else()
    add_library(vs_${name} INTERFACE)
    target_link_libraries(vs_${name} INTERFACE vs_options ${A_DEPS})
  endif()
endfunction()

# With VELSTRAND_UNITY_BUILD (scripts/test.sh turns it on where the build is
# thrown away after one run, as in CI), each test program compiles its files
# in batches: the headers and the templates they instantiate are compiled
# once per batch, not once per file. A test file keeps its names (and its
# using-directives) in a namespace named after the file (namespace
# wal_replay_test), so that files in one batch cannot clash or quietly
# overload each other; a file with an anonymous namespace is compiled on its
# own.
option(VELSTRAND_UNITY_BUILD "Compile the C++ test programs in batches of files" OFF)
set(VELSTRAND_UNITY_BATCH_SIZE 8 CACHE STRING "Files per batch of VELSTRAND_UNITY_BUILD")
# Test files are short and share most of their headers (GoogleTest's above
# all), so their batches are larger.
set(VELSTRAND_TEST_UNITY_BATCH_SIZE 16 CACHE STRING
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
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} vs_testing GTest::gtest_main)
  # test_util compiles the precompiled header all test programs share.
  if(VELSTRAND_PCH AND name STREQUAL "util")
    target_link_libraries(test_util PRIVATE vs_fmt absl::flat_hash_map absl::flat_hash_set
                          absl::function_ref)
    target_precompile_headers(test_util PRIVATE ${VELSTRAND_TEST_PCH_HEADERS})
  else()
    vs_use_pch(test_${name} test_util)
  endif()
  if(VELSTRAND_UNITY_BUILD)
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${VELSTRAND_TEST_UNITY_BATCH_SIZE})
    foreach(src IN LISTS srcs)
      # Configure again when a test file changes, so that this check stays true.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
      file(STRINGS ${src} anonymous REGEX "^[ ]*namespace[ ]*{")
      if(anonymous)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
