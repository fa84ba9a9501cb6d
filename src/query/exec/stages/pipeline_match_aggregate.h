// A first Match of any pattern and the aggregating Project after it run as
// one step, when the Match has no WHERE and nothing of its own to hydrate
// and the Project's group keys and aggregate arguments are properties of
// node aliases the Match binds, or absent (count(*)). The general route
// builds an output row per binding with its canonical cursor key, hydrates
// the grouped nodes whole and builds a canonical key per row; this one
// keeps of each binding only the node ids the keys and arguments read (a
// variable-length last piece hands its bindings over without making rows:
// GraphRowBindingSink), reads just the named properties of those nodes, and
// finds each binding's group by the bytes of its plain key values. When
// every call is a count(*), consecutive bindings that read the same nodes
// (an expansion's edges from one start node, grouped by that node's
// properties) are kept as one entry with their number, and their group
// takes them at once.
//
// Same rows, order, statistics and caps as the two stages run one after
// the other: the bindings in the order the Match makes its rows, each group
// fed its rows in that order (float sums come out bit for bit), the same
// cap checks at the same counts.
#pragma once

#include <optional>

#include "engine/view/read_view.h"
#include "query/exec/stages/pipeline_label_aggregate.h"
#include "query/plan/compiled_pipeline.h"
#include "util/result.h"

namespace velstrand::query {

// Whether the two compiled stages have the shape above (a first stage:
// the caller checks that no rows come in). Reads nothing.
bool match_aggregate_applies(const CompiledMatchStage& match, const CompiledProjectStage& project);

// Runs them; nothing when a binding turns out to hold a node slot neither
// bound nor Null (the caller then runs the stages one by one). The errors
// are the two stages' own: resolution, planning and the run, the
// max_intermediate_bindings and max_pipeline_rows caps over the bindings,
// the property reads, then the grouping's.
Result<std::optional<LabelAggregateRun>> run_match_aggregate(const ReadView& view, const CompiledMatchStage& match,
                                                             const CompiledProjectStage& project, int64_t epoch,
                                                             const GraphPipelineOptions& options);

}  // namespace velstrand::query
