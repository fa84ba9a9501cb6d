// Cheap estimates of how many nodes carry a node label: exact live counts
// of the memtables plus the label's node count from the view's planner
// statistics, plus the posting lengths of segments the statistics do not
// cover. No id is verified, so stale postings of older sources count too;
// the three codes say how far a figure can be trusted.
#pragma once

#include <cstdint>
#include <optional>

#include "core/labels.h"
#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand {

struct LabelCountEstimate {
  bool known = false;
  uint64_t count = 0;  // additions saturate
  bool known_empty = false;
  bool flag = false;
  uint8_t staleness_rank = 3;
  uint8_t estimate_kind = 4;
  uint8_t confidence_rank = 4;
  std::optional<LabelId> chosen_label;
  bool operator==(const LabelCountEstimate&) const = default;
};

// One label over every source of the view; fails with a segment's label
// index error.
Result<LabelCountEstimate> label_posting_count_in_sources(const SourceList& sources, LabelId label);

// A label set: one label as itself (chosen); mode All the smallest known
// count (ties: the smaller label id), chosen; mode Any the saturating sum,
// unknown when any label is.
Result<LabelCountEstimate> count_label_postings(const SourceList& sources, const NodeLabelSet& labels,
                                                NodeLabelFilterMode mode);

}  // namespace velstrand
