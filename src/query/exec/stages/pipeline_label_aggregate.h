// A whole-label aggregation run as one step: a first Match of one node
// pattern (no edges, no WHERE, nothing of its own to hydrate) followed by
// an aggregating Project whose group keys and aggregate arguments are
// properties of that node, or absent (count(*)). The general route binds a
// row per node, hydrates its record, evaluates each expression on the row
// and builds a canonical key per row; this one reads only the properties
// the keys and arguments name, in id batches read side by side on the CPU
// pool (par::, serial in a forked child), straight from the sources, and
// on the caller's thread finds each row's group by the bytes of its plain
// key values (one canonical key per distinct value, not per row).
//
// Same rows, order, statistics and caps as the two stages run one after
// the other: the candidates in the same order, each group fed its rows in
// that order (float sums come out bit for bit), the same cap checks at the
// same counts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/view/read_view.h"
#include "query/exec/stages/pipeline_project.h"
#include "query/plan/compiled_pipeline.h"
#include "util/result.h"

namespace velstrand::query {

struct LabelAggregateRun {
  // The Match stage's figures, as run_match_stage reports them.
  uint64_t matched_rows = 0;
  uint64_t intermediate_peak = 0;
  std::vector<std::string> warnings;
  IndexHealthObservations index_health;
  // The Project stage's groups, before DISTINCT, ORDER BY and the rest.
  GroupedRows grouped;
  // Whether the scan route gave the answer, not the id-order route. Both
  // give the same answer, so nothing outside this step reads it but the
  // tests that check which one a label's values leave the query on.
  bool scanned = false;
};

// The node property `e` reads, when it is one (the form of the keys and
// arguments the aggregation steps read themselves); null otherwise.
const BoundGraphExpr::Property* aggregate_node_property(const BoundGraphExpr& e);

// What both one-step routes ask of the two stages (this one and
// pipeline_match_aggregate.h): a Match neither optional nor with a
// candidate filter, without WHERE or anything of its own to hydrate, then
// an aggregating Project.
bool fusable_match_aggregate(const CompiledMatchStage& match, const CompiledProjectStage& project);

// Whether `pred` holds for each group key and each aggregate argument of
// `agg` (a call without one, count(*), is passed over), tried keys first,
// then arguments, in their order.
template <typename Pred>
bool aggregate_inputs_all(const ProjectAggregation& agg, Pred&& pred) {
  for (const ProjectGroupKey& k : agg.group_keys) {
    if (!pred(k.expr)) return false;
  }
  for (const ProjectAggregateCall& c : agg.aggregate_calls) {
    if (c.arg && !pred(*c.arg)) return false;
  }
  return true;
}

// Whether the two compiled stages have the shape above (a first stage:
// the caller checks that no rows come in). Reads nothing.
bool label_aggregate_applies(const CompiledMatchStage& match, const CompiledProjectStage& project);

// Runs them; nothing when the resolved pattern turns out to need more than
// a node scan (the caller then runs the stages one by one). The errors are
// the two stages' own: the candidate read, max_intermediate_bindings, then
// max_pipeline_rows over the matched rows, then the grouping's.
Result<std::optional<LabelAggregateRun>> run_label_aggregate(const ReadView& view, const CompiledMatchStage& match,
                                                             const CompiledProjectStage& project, int64_t epoch,
                                                             const GraphPipelineOptions& options);

}  // namespace velstrand::query
