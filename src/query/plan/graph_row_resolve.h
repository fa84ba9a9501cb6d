// Resolution of a normalized graph-row query against one read view, the
// step before anchor planning, execution and explain: every node pattern
// becomes a normalized node query (label names to label ids, its filter
// normalized, its keys turned into the ids they name in the view's
// sources, no limit and no continuation) tied to its node slot, and the
// pattern pieces are lowered into edge steps and runtime pieces
// (graph_row_lowering.h).
//
// Unknown labels are no error: a pattern whose labels match no node, or
// whose keys were given and found no node while it lists no id, gets the
// always-false filter and the UnknownNodeLabel warning where a name is
// unknown. A key whose label is unknown adds no id, like a key no node
// has. Reads the label catalogue and, for keys, the view's sources like
// any point read (one batched lookup per pattern); the caller's thread.
//
// A prepared request's memo keeps what resolution made of its shape under
// one catalogue: the slots, label ids, filters and lowered pieces, every
// part but the node ids. A later call of the shape on a view with the same
// catalogue (the same object: a catalogue is immutable, and a label change
// publishes a new one) copies it and looks up only its ids and keys; any
// other catalogue resolves in full and replaces the memo. A query with an
// optional group, whose group holds its own copy of the node ids, is never
// kept.
#pragma once

#include <atomic>
#include <memory>

#include "engine/view/label_catalog.h"
#include "engine/view/read_view.h"
#include "query/plan/graph_row_resolved.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

// Fails with InvalidOperation "graph row node alias '{}' is missing from
// binding schema" or "graph row node alias '{}' resolved to a non-node
// binding slot", and returns the errors of label and filter normalization,
// key lookups and lowering unchanged. Warnings: the lowering's first, then
// the node patterns' in node order, each once.
Result<ResolvedGraphRowQuery> resolve_graph_row_query(const ReadView& view, const NormalizedGraphRowQuery& query);

struct GraphRowResolutionMemo {
  struct Shape {
    // Held, so that no later catalogue can take its address.
    std::shared_ptr<const LabelCatalog> labels;
    ResolvedGraphRowQuery resolved;  // node ids empty, key outcomes not applied
  };
  std::atomic<std::shared_ptr<const Shape>> shape;
};

// The same result and errors as the above for every query of the shape
// `memo` belongs to, through the memo when it holds this view's catalogue.
Result<ResolvedGraphRowQuery> resolve_graph_row_query(const ReadView& view, const NormalizedGraphRowQuery& query,
                                                      GraphRowResolutionMemo& memo);

}  // namespace velstrand::query
