// The node semantic pass of a segment audit: node records, the record index
// and node metadata cross-checked against each other and the manifest's
// label catalogue, and the core node indexes (label, key, timestamp)
// compared with what the records say they must hold. Every finding has the
// kind text "NodeSemantic" and the type SemanticMismatch.
#pragma once

#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <vector>

#include "manifest/manifest_state.h"
#include "scrub/declared_sidecar_scrub.h"
#include "scrub/scrub_report.h"
#include "segment/read/segment_read_primitives.h"
#include "util/env.h"

namespace velstrand {

inline constexpr std::string_view kNodeSemanticKind = "NodeSemantic";

struct LabelIndexEntry {
  uint32_t label_id = 0;
  uint64_t node_id = 0;
  auto operator<=>(const LabelIndexEntry&) const = default;
};

struct KeyIndexEntry {
  uint32_t label_id = 0;
  std::string key;
  uint64_t node_id = 0;
  auto operator<=>(const KeyIndexEntry&) const = default;
};

struct TimestampIndexEntry {
  uint32_t label_id = 0;
  int64_t updated_at = 0;
  uint64_t node_id = 0;
  auto operator<=>(const TimestampIndexEntry&) const = default;
};

// The entries of each core index payload in payload order, or CorruptRecord
// at the first structural fault.
Result<std::vector<LabelIndexEntry>> read_node_label_index(PayloadBytes payload, uint64_t node_count);
Result<std::vector<KeyIndexEntry>> read_node_key_index(PayloadBytes payload);
Result<std::vector<TimestampIndexEntry>> read_node_timestamp_index(PayloadBytes payload);

// "{subject} mismatch: expected {} entries, found {}; first mismatch at {}
// expected {}, found {}", for two lists of one entry kind: the three above,
// RangeSidecarEntry and EqualitySidecarGroup. A range entry reads
// Some((NumericRangeSortKey([b0, .., b23]), id)), an equality group
// Some((hash, [id, ..])).
template <typename Entry>
std::string index_mismatch_text(std::string_view subject, std::span<const Entry> expected,
                                std::span<const Entry> found);

// index_mismatch_text over any two contiguous lists of one entry kind.
template <typename Expected, typename Found>
std::string index_mismatch_detail(std::string_view subject, const Expected& expected, const Found& found) {
  return index_mismatch_text<std::ranges::range_value_t<Expected>>(subject, expected, found);
}

// The whole pass over the segment directory `dir`, opened with the segment
// reader for `info`. Never fails.
std::vector<ComponentScrubFinding> scrub_semantic_checks(Env& env, const std::string& dir,
                                                         const ManifestState& manifest,
                                                         const SegmentInfo& info);

}  // namespace velstrand
