// Node ids that reach a node pattern from elsewhere than its own query (the
// endpoints of candidate edges, the nodes earlier pipeline stages bound)
// checked against the pattern: the newest visible version, not hidden by a
// prune policy, with the pattern's ids, keys, labels and filter. Ids are
// verified in chunks of 256, each distinct id once per call.
#pragma once

#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/access/edge_candidates.h"
#include "engine/access/source_list.h"
#include "query/expr/binding_row.h"
#include "query/plan/graph_row_resolved.h"
#include "util/result.h"

namespace velstrand::query {

// The ids (any order, repeats allowed) the pattern accepts, each once.
// `known`, the run's visibility memo of the same view when given, names
// the rows at which the ids' records lie.
Result<std::vector<NodeId>> verify_endpoint_node_ids(const SourceList& sources, const ResolvedNodePattern& pattern,
                                                     std::vector<NodeId> ids,
                                                     const VisibilityCache* known = nullptr);

// Whether the pattern accepts every node the view holds visible: it asks
// for one label and nothing else, and every node of the view carries it
// (lone_segment_nodes_carry).
Result<bool> node_pattern_holds_everywhere(const SourceList& sources, const ResolvedNodePattern& pattern);

// The same as a set.
Result<absl::flat_hash_set<NodeId>> verify_endpoint_node_candidates(const SourceList& sources,
                                                                    const ResolvedNodePattern& pattern,
                                                                    std::vector<NodeId> ids,
                                                                    const VisibilityCache* known = nullptr);

// Whether a node pattern restricts its node at all.
bool node_pattern_constrains(const ResolvedNodePattern& pattern);

// The rows split by whether every seeded node slot (the slots earlier
// stages bound) holds a node its pattern accepts; patterns that constrain
// nothing are not read. Both lists keep the input order.
struct SeededMatchVerification {
  std::vector<GraphBindingRow> kept;
  std::vector<GraphBindingRow> rejected;
};
Result<SeededMatchVerification> verify_seeded_match_nodes(const SourceList& sources,
                                                          std::span<const SlotRef> seeded_slots,
                                                          std::span<const ResolvedNodePattern> patterns,
                                                          std::vector<GraphBindingRow> rows);

}  // namespace velstrand::query
