// The range walk: the rows of the range found by binary search of the
// metadata ids, the label's postings of the range likewise; then one merge
// of the postings (or every row) against the row ids, the skip list and
// the tombstones, decoding the metadata row and the record's named
// properties of each node that stays.
#include "segment/read/segment_node_scan.h"

#include <algorithm>

#include <fmt/format.h>

#include "segment/read/segment_metadata.h"
#include "segment/read/segment_postings.h"
#include "segment/read/segment_records.h"

namespace velstrand {

namespace {

using Kind = ComponentKindCode;

// The first row whose id is not less than `id`.
Result<uint64_t> first_row_at_or_after(PayloadBytes meta, const NodeMetadataLayout& layout, NodeId id) {
  return partition_rows(0, layout.row_count, [&](uint64_t row) -> Result<bool> {
    return VS_TRY(node_metadata_id_at(meta, layout, row)) < id;
  });
}

// Rows [first, end) of the ids in [lo, hi].
struct RowSpan {
  uint64_t first = 0;
  uint64_t end = 0;
};

Result<RowSpan> rows_in_range(PayloadBytes meta, const NodeMetadataLayout& layout, NodeId lo, NodeId hi) {
  RowSpan s;
  s.first = VS_TRY(first_row_at_or_after(meta, layout, lo));
  s.end = hi == UINT64_MAX ? layout.row_count : VS_TRY(first_row_at_or_after(meta, layout, hi + 1));
  return s;
}

}  // namespace

Result<std::vector<NodeId>> segment_node_split_ids(const LoadedSegment& segment, size_t parts) {
  std::vector<NodeId> out;
  const PayloadBytes meta = VS_TRY(segment.bytes(Kind::NodeMetadata));
  auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout || layout->row_count == 0 || parts < 2) return out;
  const uint64_t rows = layout->row_count;
  for (size_t i = 1; i < parts; ++i) {
    const uint64_t row = rows / parts * i + std::min<uint64_t>(rows % parts, i);
    if (row == 0 || row >= rows) continue;
    const NodeId id = VS_TRY(node_metadata_id_at(meta, *layout, row));
    if (out.empty() || out.back() < id) out.push_back(id);
  }
  return out;
}

std::vector<NodeId> segment_node_tombstone_ids(const LoadedSegment& segment) {
  std::vector<NodeId> out;
  out.reserve(segment.node_tombstones().size());
  for (const auto& [id, mark] : segment.node_tombstones()) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> segment_node_ids_in_range(const LoadedSegment& segment, NodeId lo, NodeId hi,
                                       std::span<const NodeId> tombstones, std::vector<NodeId>& out) {
  const size_t before = out.size();
  const PayloadBytes meta = VS_TRY(segment.bytes(Kind::NodeMetadata));
  auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (layout && layout->row_count != 0) {
    const RowSpan rows = VS_TRY(rows_in_range(meta, *layout, lo, hi));
    for (uint64_t r = rows.first; r < rows.end; ++r) out.push_back(VS_TRY(node_metadata_id_at(meta, *layout, r)));
  }
  const auto t0 = std::lower_bound(tombstones.begin(), tombstones.end(), lo);
  const auto t1 = std::upper_bound(t0, tombstones.end(), hi);
  if (t0 != t1) {
    out.insert(out.end(), t0, t1);
    std::sort(out.begin() + before, out.end());
    out.erase(std::unique(out.begin() + before, out.end()), out.end());
  }
  return {};
}

Result<void> scan_segment_node_plain_values(const LoadedSegment& segment, NodeId lo, NodeId hi,
                                            std::optional<LabelId> label, std::span<const NodeId> skip,
                                            std::span<const std::string> keys, SegmentNodePlainScanVisitor visit) {
  if (lo > hi) return {};
  const PayloadBytes meta = VS_TRY(segment.bytes(Kind::NodeMetadata));
  const PayloadBytes records = VS_TRY(segment.bytes(Kind::NodeRecords));
  auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout || layout->row_count == 0) return {};
  const RowSpan rows = VS_TRY(rows_in_range(meta, *layout, lo, hi));
  if (rows.first == rows.end) return {};

  // The ids to visit come from the label's postings (bounds checked by
  // the range lookup), or are the rows themselves.
  const PayloadBytes postings = VS_TRY(segment.bytes(Kind::NodeLabelIndex));
  PostingRange posting;
  uint64_t p = 0, p_end = 0;
  if (label) {
    auto found = VS_TRY(find_label_posting_range(postings, *label));
    if (!found) return {};
    posting = *found;
    p = lo == 0 ? 0 : VS_TRY(seek_label_posting(postings, posting, lo - 1));
    p_end = VS_TRY(seek_label_posting(postings, posting, hi));
  }
  auto posting_id = [&](uint64_t i) {
    return detail::load_le<uint64_t>(postings.data() + posting.offset + 8 * i);
  };

  const TombstoneMarks& tombstones = segment.node_tombstones();
  auto sk = std::lower_bound(skip.begin(), skip.end(), lo);
  std::vector<PlainPropValue> values(keys.size());
  // A record the plain read does not take is read whole into these.
  std::vector<PropValue> slots;
  std::vector<uint8_t> found;
  NodeMetadataRow m;
  uint64_t row = rows.first;
  NodeId last = 0;
  bool any = false;
  while (label ? p < p_end : row < rows.end) {
    NodeId id = 0;
    if (label) {
      id = posting_id(p++);
      if (any && id <= last) {
        return Err(segment_corrupt(fmt::format("node label {} postings are not ascending at id {}", *label, id)));
      }
      any = true;
      last = id;
    } else {
      id = VS_TRY(node_metadata_id_at(meta, *layout, row));
    }
    while (sk != skip.end() && *sk < id) ++sk;
    if (sk != skip.end() && *sk == id) {
      if (!label) ++row;
      continue;
    }
    if (!tombstones.empty() && tombstones.contains(id)) {
      if (!label) ++row;
      continue;
    }
    if (label) {
      // The posting's row: the rows ascend with the postings.
      // The row's id is read once: the loop leaves it holding the first
      // that is not below the posting's.
      NodeId at_row = 0;
      while (row < rows.end && (at_row = VS_TRY(node_metadata_id_at(meta, *layout, row))) < id) ++row;
      if (row == rows.end || at_row != id) {
        return Err(segment_corrupt(fmt::format("node label {} posting id {} has no record row", *label, id)));
      }
    }
    // No prefetch: the walk reads each payload front to back, which the
    // hardware's own prefetch follows.
    VS_TRY(read_node_metadata_row(meta, *layout, row, m));
    ++row;
    if (!read_node_plain_properties(records, m.data_offset, keys, values)) {
      slots.resize(keys.size());
      found.resize(keys.size());
      VS_TRY(read_node_properties_into(records, m.data_offset, m.node_id, keys, slots, found));
      for (size_t k = 0; k < keys.size(); ++k) values[k] = found[k] ? plain_prop_view(slots[k]) : PlainPropValue{};
    }
    if (!visit(id, m.labels, m.updated_at, m.weight, values)) return {};
  }
  return {};
}

}  // namespace velstrand
