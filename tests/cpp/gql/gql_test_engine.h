// One database per test program, for driver calls whose statements are
// refused or read nothing of interest; the accepted mutations of the
// corpus write into it.
#pragma once

#include "engine/engine.h"
#include "testing/temp_dir.h"

namespace velstrand::gql {

inline DatabaseEngine& gql_test_engine() {
  static testing::TempDir dir;
  static EngineHandle handle = [] {
    auto h = open_engine(dir.path() + "/db", DbOptions{});
    if (!h) std::abort();
    return std::move(*h);
  }();
  return *handle;
}

}  // namespace velstrand::gql
