// The options of one execute_gql or explain_gql call, with their defaults.
// The binding fills the record from the call's keywords and checks none of
// the limit values; each stage decides what a limit means.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/prop_value.h"

namespace velstrand::gql {

enum class GqlMode : uint8_t { Auto = 0, ReadOnly = 1 };

struct GqlOptions {
  GqlMode mode = GqlMode::Auto;
  bool allow_full_scan = false;
  uint64_t max_rows = 10000;
  std::optional<std::string> cursor;
  uint64_t max_cursor_bytes = 16384;
  uint64_t max_mutation_rows = 10000;
  uint64_t max_mutation_ops = 50000;
  uint64_t max_pipeline_rows = 65536;
  uint64_t max_groups = 65536;
  uint64_t max_collect_items = 65536;
  uint64_t max_union_branches = 16;
  uint64_t max_subquery_invocations = 4096;
  uint64_t max_subquery_depth = 2;
  uint64_t max_shortest_path_pairs = 4096;
  uint64_t max_intermediate_bindings = 65536;
  uint64_t max_frontier = 65536;
  uint8_t max_path_hops = 16;
  uint64_t max_paths_per_start = 4096;
  uint64_t max_order_materialization = 65536;
  uint64_t max_skip = 100000;
  uint64_t max_query_bytes = 1048576;
  uint64_t max_param_bytes = 1048576;
  uint64_t max_ast_depth = 256;
  uint64_t max_literal_items = 10000;
  bool include_plan = false;
  bool profile = false;
  bool compact_rows = false;
  bool include_vectors = false;
};

// The referenced parameters of a call, by name (without '$'), holding the
// nine value kinds of PropValue.
using GqlParamMap = std::map<std::string, PropValue, std::less<>>;

}  // namespace velstrand::gql
