// What a statement's run or explain hands back: the result kinds, the
// read statistics, the read and statement plans and the result record.
// Plain types, kept below the drivers because lowering fills the plans and
// the schema and index routes build whole results.
#pragma once

#include <cstdint>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/prop_value.h"
#include "query/exec/mutate/mutation_counts.h"
#include "query/expr/graph_value.h"

namespace velstrand::gql {

using query::GqlMutationCounts;

enum class GqlResultKind : uint8_t { Query = 0, Mutation = 1, Schema = 2, Index = 3 };

struct GqlStats {
  uint64_t rows_returned = 0;
  uint64_t rows_matched = 0;
  uint64_t rows_after_filter = 0;
  uint64_t intermediate_bindings = 0;
  uint64_t db_hits = 0;
  std::optional<uint64_t> elapsed_us;
  std::vector<std::string> warnings;
};

// What a mutation statement did. Plain fields rather than a map: a
// statement fills them once and the binding reads each once, in the order
// of kGqlMutationStatFields.
struct GqlMutationStats : GqlMutationCounts {
  uint64_t rows_matched = 0;
  uint64_t mutation_rows = 0;
  uint64_t mutation_ops = 0;
  uint64_t db_hits = 0;
  std::optional<uint64_t> elapsed_us;  // profiled runs only
  std::vector<std::string> warnings;
};

// The counters of GqlMutationStats by name, in the order a result shows
// them; elapsed_us and then warnings follow them.
struct GqlMutationStatField {
  const char* key;
  uint64_t GqlMutationStats::* value;
};
inline constexpr std::array<GqlMutationStatField, 16> kGqlMutationStatFields{{
    {"rows_matched", &GqlMutationStats::rows_matched},
    {"mutation_rows", &GqlMutationStats::mutation_rows},
    {"mutation_ops", &GqlMutationStats::mutation_ops},
    {"nodes_created", &GqlMutationStats::nodes_created},
    {"nodes_updated", &GqlMutationStats::nodes_updated},
    {"nodes_deleted", &GqlMutationStats::nodes_deleted},
    {"edges_created", &GqlMutationStats::edges_created},
    {"edges_updated", &GqlMutationStats::edges_updated},
    {"edges_deleted", &GqlMutationStats::edges_deleted},
    {"labels_added", &GqlMutationStats::labels_added},
    {"labels_removed", &GqlMutationStats::labels_removed},
    {"properties_set", &GqlMutationStats::properties_set},
    {"properties_removed", &GqlMutationStats::properties_removed},
    {"skipped_null_targets", &GqlMutationStats::skipped_null_targets},
    {"duplicate_targets", &GqlMutationStats::duplicate_targets},
    {"db_hits", &GqlMutationStats::db_hits},
}};

// The plan of a read: what it runs on and what is applied to its rows.
// `target` is "graph_row_query" or "graph_pipeline_query"; `row_ops` are
// "residual_filter", "projection", "sort", "skip" and "limit" in the order
// they apply.
struct GqlReadPlan {
  // The pipeline explain's lines; absent on the graph-row route (a graph-row
  // read's plan lines follow its projection lines).
  std::optional<std::vector<std::string>> native_plan;
  std::vector<std::string> columns;
  std::string target;
  std::vector<std::string> pushed_down;
  std::vector<std::string> residual;
  std::vector<std::string> projection;
  std::vector<std::string> row_ops;
  std::vector<std::string> warnings;
  // The row limit the read runs under where it is not the statement's
  // max_rows: a mutation's read prefix reads up to max_mutation_rows + 1.
  std::optional<uint64_t> max_rows;
};

// What the host made of one kept plan (the binding's text objects), kept
// with the plan so that an explain given the same plan again hands out the
// same objects: set once, by the first conversion to finish, and read by
// every later one. A copy of a plan starts without one. Thread-safe.
class GqlPlanHostData {
 public:
  GqlPlanHostData() = default;
  GqlPlanHostData(const GqlPlanHostData&) noexcept {}
  GqlPlanHostData& operator=(const GqlPlanHostData&) noexcept { return *this; }

  std::shared_ptr<const void> load() const { return cell_.load(std::memory_order_acquire); }
  // Keeps `made` unless data is kept already.
  void keep(std::shared_ptr<const void> made) const {
    std::shared_ptr<const void> none;
    cell_.compare_exchange_strong(none, std::move(made), std::memory_order_acq_rel);
  }

 private:
  mutable std::atomic<std::shared_ptr<const void>> cell_;
};

// The plan of one explained statement: its kind, its output columns and
// the section of that kind (`read` for a query). A mutation's `read` is
// the plan of its read prefix, whose section entry holds only the columns
// that carry the prefix's rows into the writes. A map keeps its keys in
// byte order: the binding gives each section the key order of its table.
struct GqlStatementPlan {
  GqlResultKind kind = GqlResultKind::Query;
  std::vector<std::string> columns;
  std::optional<GqlReadPlan> read;
  PropMap section;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  GqlPlanHostData host_data;
};

// The answer to one executed statement. The schema and index statistics
// and the plan are maps whose shape belongs to the stage that fills them.
struct GqlResult {
  GqlResultKind kind = GqlResultKind::Query;
  std::vector<std::string> columns;
  std::vector<std::vector<query::GraphValue>> rows;  // each in column order
  std::optional<std::string> next_cursor;
  GqlStats stats;
  std::optional<GqlMutationStats> mutation_stats;
  std::optional<PropMap> schema_stats;
  std::optional<PropMap> index_stats;
  std::optional<GqlStatementPlan> plan;
};

std::string_view gql_result_kind_name(GqlResultKind kind);

}  // namespace velstrand::gql
