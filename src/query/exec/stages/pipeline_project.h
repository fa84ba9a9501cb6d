// The Project stage of a pipeline (WITH or RETURN): its rows projected one
// by one or grouped with their aggregates, then in this fixed order
// DISTINCT, ORDER BY, SKIP, LIMIT and the WHERE filter over the output
// aliases. Every phase reads the whole row list of the one before; the
// caps are tested the moment a row, group or key would be added:
// max_pipeline_rows (the rows of a WITH), max_groups (groups, DISTINCT
// keys, the values of one DISTINCT aggregate in one group),
// max_collect_items and max_order_materialization.
//
// Output order: a plain projection keeps its input order; groups come out
// in ascending canonical key order (a Null key first); DISTINCT keeps the
// first row of each key; ORDER BY sorts stably with the row's slots as the
// last tie-break. Every failure ends the stage with nothing of it kept.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/access/index_observation.h"
#include "engine/view/read_view.h"
#include "query/exec/stages/pipeline_aggregate.h"
#include "query/exec/stages/pipeline_stages.h"
#include "query/exec/stages/pipeline_stats.h"
#include "query/exec/stages/row_order.h"
#include "query/expr/binding_row.h"
#include "query/expr/bound_eval.h"
#include "query/expr/row_keys.h"
#include "query/plan/compiled_pipeline.h"
#include "util/result.h"

namespace velstrand::query {

// The subqueries are the EXISTS answers of the stage's filter.
struct ProjectStageResult : SubqueryStageResult {
  uint64_t canonical_keys = 0;  // groups plus DISTINCT keys held
  uint64_t collect_items = 0;   // the length of every collect result
  uint64_t aggregate_distinct_keys = 0;
};

// `rows` are in the stage's input schema and are consumed. The context's
// view is the one they were bound under (hydration reads it); its budget
// pays for the EXISTS answers.
Result<ProjectStageResult> run_project_stage(PipelineRunContext& ctx, const CompiledProjectStage& stage,
                                             std::vector<GraphBindingRow> rows, const GraphPipelineOptions& options);

// The value of projection item `col` on `row` (of the stage's input
// schema): its source slot's value, or its expression evaluated, in the
// dialect and with the positions `how` gives when given (a mutation's
// RETURN), else as a read evaluates it.
Result<RowValue> eval_project_column(const ProjectColumn& col, const GraphBindingRow& row,
                                     const PositionedEval* how = nullptr);

// The groups of an aggregating stage by canonical key, each with the key
// values of its first row and one accumulator per aggregate call.
struct GroupEntry {
  std::vector<RowValue> key_values;
  std::vector<AggregateAccumulator> accumulators;
};

class GroupTable {
 public:
  GroupTable(const ProjectAggregation& agg, const GraphPipelineOptions& options);

  // The group of `key_values`, added when new: the canonical key error, or
  // "graph pipeline exceeded max_groups {}" for a group past the cap. The
  // entry stays where it is while the table lives.
  Result<GroupEntry*> find_or_add(std::vector<RowValue> key_values);
  // One row's argument of call `call` (Null for a call without argument).
  Result<void> add(GroupEntry& group, size_t call, RowValue value);
  // Call `call` of `group`, a count(DISTINCT) fed nothing else, takes
  // `distinct` values known to be distinct and non-null.
  Result<void> add_distinct_count(GroupEntry& group, size_t call, uint64_t distinct) {
    return group.accumulators[call].absorb_distinct_count(distinct, limits_);
  }

 private:
  friend Result<struct GroupedRows> grouped_output(const CompiledProjectStage&, const ProjectAggregation&,
                                                   GroupTable, const GraphPipelineOptions&);
  std::map<GraphCanonicalKey, GroupEntry, CanonicalKeyLess> groups_;
  std::vector<AggregateCallShape> shapes_;
  AggregateLimits limits_;
};

// The groups of a table found first by the bytes of their plain scalar key
// values (one canonical key built per distinct value, not per row), by the
// table's canonical key for the rest. Equal bytes mean equal values and so
// one group; values that differ here but share a canonical key (1 and 1.0)
// meet in the table.
class PlainKeyGroups {
 public:
  explicit PlainKeyGroups(GroupTable& table) : table_(table) {}
  // GroupTable::find_or_add of a copy of the values `key_values` point
  // to, with its errors.
  Result<GroupEntry*> find_or_add(std::span<const RowValue* const> key_values);

 private:
  GroupTable& table_;
  absl::flat_hash_map<std::string, GroupEntry*> by_plain_key_;
  std::string plain_;
};

struct GroupedRows {
  std::vector<GraphBindingRow> rows;
  uint64_t groups = 0;
  uint64_t collect_items = 0;
  uint64_t distinct_keys = 0;
};

// One output row per group in key order (one global group when there are
// no keys and no rows), the aggregates finished.
Result<GroupedRows> grouped_output(const CompiledProjectStage& stage, const ProjectAggregation& agg,
                                   GroupTable table, const GraphPipelineOptions& options);

// The phases after the projection or grouping: DISTINCT, ORDER BY, SKIP,
// LIMIT, the WHERE with its EXISTS answers, on `result.rows`.
Result<ProjectStageResult> finish_project_stage(PipelineRunContext& ctx, const CompiledProjectStage& stage,
                                                ProjectStageResult result, const GraphPipelineOptions& options);

// Sorts rows by their ORDER BY atoms and then their logical row keys (every
// slot of `schema`; row_order.h), and keeps the first `keep` of them (the
// end of the window read after the sort). "graph row
// max_order_materialization exceeded configured cap {}" for more rows than
// the cap, before any key is built.
Result<std::vector<GraphBindingRow>> sort_project_rows(std::vector<GraphBindingRow> rows,
                                                       std::span<const BoundOrderItem> order,
                                                       const GraphBindingSchema& schema,
                                                       uint64_t max_order_materialization,
                                                       uint64_t keep = UINT64_MAX);

}  // namespace velstrand::query
