// The limits and switches of a graph pipeline request, with the defaults a
// request gets for an omitted key. Plain values; GQL's call options extend
// the record, so both entries share one set of names and defaults.
#pragma once

#include <cstdint>

namespace velstrand::query {

// The 22 limits and switches of a pipeline; every count is u64 but
// max_path_hops (u8). GQL's options (GqlOptions) are these and its own
// fields, so a GQL call passes the same limits with the same defaults.
struct GraphPipelineOptions {
  bool allow_full_scan = false;
  uint64_t max_rows = 10000;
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
  uint64_t max_cursor_bytes = 16384;
  uint64_t max_query_bytes = 1048576;
  uint64_t max_param_bytes = 1048576;
  uint64_t max_ast_depth = 256;
  uint64_t max_literal_items = 10000;
  bool include_plan = false;
  bool profile = false;
  bool operator==(const GraphPipelineOptions&) const = default;
};

}  // namespace velstrand::query
