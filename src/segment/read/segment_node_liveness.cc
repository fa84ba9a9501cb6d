// The node liveness map of a segment.
#include "segment/read/segment_node_liveness.h"

#include <algorithm>

#include "segment/read/segment_metadata.h"

namespace velstrand {

uint64_t NodeLivenessMap::tombstoned_rows_before(NodeId id) const {
  return static_cast<uint64_t>(std::lower_bound(tombstoned_rows_.begin(), tombstoned_rows_.end(), id) -
                               tombstoned_rows_.begin());
}

std::unique_ptr<const NodeLivenessMap> NodeLivenessMap::build(PayloadBytes meta, const TombstoneMarks& tombstones) {
  const Result<std::optional<NodeMetadataLayout>> layout = parse_node_metadata_layout(meta);
  if (!layout || !*layout || (*layout)->row_count == 0) return nullptr;
  const NodeMetadataLayout& l = **layout;
  NodeMetadataRow row;
  if (!read_node_metadata_row(meta, l, 0, row)) return nullptr;
  const NodeId first = row.node_id;
  const Result<uint64_t> last = node_metadata_id_at(meta, l, l.row_count - 1);
  // Ids ascend, so the span is at least the count; a last id below the
  // first is caught by the walk.
  if (!last || *last < first || *last - first >= l.row_count * kMaxSpanPerRow) return nullptr;
  auto map = std::make_unique<NodeLivenessMap>();
  map->first_id_ = first;
  map->span_ = *last - first + 1;
  map->blocks_.resize((map->span_ + 63) / 64);
  uint64_t live_rows = 0;
  uint64_t block = 0;
  NodeId previous = 0;
  for (uint64_t i = 0; i < l.row_count; ++i) {
    if (!read_node_metadata_row(meta, l, i, row)) return nullptr;
    if (i > 0 && row.node_id <= previous) return nullptr;
    previous = row.node_id;
    // The walk's ids ascend from `first` and end at `last`, so each lies in
    // the span.
    if (row.node_id > *last) return nullptr;
    if (!tombstones.empty() && tombstones.contains(row.node_id)) {
      map->tombstoned_rows_.push_back(row.node_id);
      continue;
    }
    const uint64_t at = row.node_id - first;
    // Blocks between the previous live id's and this one's take the count
    // of live rows before them.
    for (; block < at >> 6; ++block) map->blocks_[block + 1].rows_before = live_rows;
    map->blocks_[at >> 6].live |= uint64_t{1} << (at & 63);
    ++live_rows;
  }
  for (; block + 1 < map->blocks_.size(); ++block) map->blocks_[block + 1].rows_before = live_rows;
  return map;
}

}  // namespace velstrand
