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
  else()
    add_library(vs_${name} INTERFACE)
    target_link_libraries(vs_${name} INTERFACE vs_options ${A_DEPS})
  endif()
endfunction()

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
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
