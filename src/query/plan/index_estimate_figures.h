// What the node and edge property-index estimates share: the Ready
// declaration a leaf may use, a segment's figure for a value from its
// equality statistics, and the debug text of a range bound in a source's
// shape key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/labels.h"
#include "core/value_keys.h"
#include "engine/access/estimate_walks.h"
#include "engine/view/read_view.h"
#include "index/secondary_index.h"
#include "stats/planner_stats_snapshot.h"

namespace velstrand::query {

// The view's declaration of the label's property index of `kind` on nodes
// or edges, when it is Ready.
std::optional<SecondaryIndexManifestEntry> ready_property_index(const ReadView& view, bool edge, LabelId label,
                                                                const std::string& key, SecondaryIndexKind kind);

// A segment's count of the value: exact when the value is among the top
// values or every distinct value is; otherwise the average of the rest.
SegmentFigure equality_value_frequency(const EqualityIndexSegmentSummary& s, uint64_t hash);

// "None", or "Some(Included(Int(3)))" and the like ("Other" for a value
// that is not a number).
std::string value_bound_debug(const std::optional<ValueBound>& b);

}  // namespace velstrand::query
