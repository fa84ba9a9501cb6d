// The segment half of range_sources.h and the reads of segment_sidecars.h.
#include "engine/access/range_sources.h"
#include "engine/access/segment_sidecars.h"

#include "segment/read/segment_reader.h"

namespace velstrand {
namespace {

// Reads one segment's sidecars and node components, each call first unwrapping the reader to its
// LoadedSegment. The range cursor opened here refills a buffer batch by batch, using its last
// entry as the next resume position, and translates absent bounds to unbounded ones. The equality
// functions keep no position themselves: a caller finds a group, then seeks inside it or pages by
// hash. Without a loaded segment the sidecar reads report unavailable, while the two id listings
// return an error.
RangeKeyBound sidecar_bound(const std::optional<EncodedRangeBound>& b) {
  if (!b) return RangeKeyBound::unbounded();
  return RangeKeyBound{b->key, b->inclusive ? RangeBoundKind::Inclusive : RangeBoundKind::Exclusive};
}

// Serves entries from buffer_ at position_ and refills once they are used up. resume_ starts as
// the spec's resume position and then follows the last entry fetched.
class SegmentRangeCursor final : public RangeSourceCursor {
 public:
  SegmentRangeCursor(SegmentReaderHandle segment, const RangeCursorSpec& spec)
      : segment_(std::move(segment)),
        index_id_(spec.index_id),
        lower_(sidecar_bound(spec.lower)),
        upper_(sidecar_bound(spec.upper)),
        batch_(std::max<uint64_t>(spec.batch_size, 1)),
        edge_(spec.edge) {
    if (spec.resume) resume_ = RangeSidecarEntry{spec.resume->key, spec.resume->id};
  }

  Result<RangeStep> next() override {
    if (position_ >= buffer_.size()) {
      if (done_) return RangeStep{};
      const LoadedSegment* seg = loaded_segment_of(*segment_);
      if (seg == nullptr) return RangeStep{RangeStep::Kind::Unavailable, {}};
      // A failed read returns before buffer_, position_ or resume_ change, so another call to
      // next() asks for the same batch again.
      auto got = VS_TRY(range_sidecar_ids(*seg, index_id_, edge_, lower_, upper_, resume_, batch_));
      if (!got) return RangeStep{RangeStep::Kind::Unavailable, {}};
      buffer_ = std::move(*got);
      position_ = 0;
      // A batch shorter than requested is taken as the last. With a batch size of 64, 130 entries
      // arrive as 64, 64 and 2, and no fourth read is made; 128 entries need a third, empty read
      // to find the end.
      if (buffer_.size() < batch_) done_ = true;
      // This must come before back(), which is undefined on an empty vector.
      if (buffer_.empty()) return RangeStep{};
      resume_ = buffer_.back();
    }
    const RangeSidecarEntry& e = buffer_[position_++];
    return RangeStep{RangeStep::Kind::Candidate, RangeCandidate{e.key, e.id}};
  }

 private:
  SegmentReaderHandle segment_;
  uint64_t index_id_;
  RangeKeyBound lower_;
  RangeKeyBound upper_;
  uint64_t batch_;
  bool edge_;
  std::optional<RangeSidecarEntry> resume_;
  std::vector<RangeSidecarEntry> buffer_;
  size_t position_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<RangeSourceCursor> open_segment_range_cursor(SegmentReaderHandle segment,
                                                             const RangeCursorSpec& spec) {
  return std::make_unique<SegmentRangeCursor>(std::move(segment), spec);
}

Result<bool> segment_node_range_sidecar_usable(const SegmentReaderHandle& segment,
                                               uint64_t index_id) {
  const LoadedSegment* seg = loaded_segment_of(*segment);
  if (seg == nullptr) return false;
  return check_sidecar_header(*seg, index_id, false, false);
}

Result<std::optional<SidecarPostingsPage>> segment_equality_page(const SegmentReaderHandle& segment,
                                                                 uint64_t index_id, bool edge,
                                                                 uint64_t value_hash, uint64_t start,
                                                                 uint64_t page_size) {
  const LoadedSegment* seg = loaded_segment_of(*segment);
  if (seg == nullptr) return std::optional<SidecarPostingsPage>();
  auto page = VS_TRY(equality_postings_page(*seg, index_id, edge, value_hash, start, page_size));
  if (!page) return std::optional<SidecarPostingsPage>();
  // Page by `end`, not by the number of ids: a page of 4 postings from start 0 with one tombstoned
  // id yields 3 ids and `end` 4.
  return std::optional<SidecarPostingsPage>(SidecarPostingsPage{std::move(page->ids), page->end, page->exhausted});
}

Result<SidecarGroup> segment_equality_group(const SegmentReaderHandle& segment, uint64_t index_id,
                                            bool edge, uint64_t value_hash) {
  SidecarGroup out;
  const LoadedSegment* seg = loaded_segment_of(*segment);
  if (seg == nullptr) return out;
  auto found = VS_TRY(lookup_equality_group(*seg, index_id, edge, value_hash));
  if (found.state == EqualityGroupLookup::State::Unavailable) return out;
  // Set before the group is looked at, so a hash without postings comes back as available with no
  // group. That tells the caller the segment has no match, whereas unavailable tells it nothing.
  out.available = true;
  if (found.state == EqualityGroupLookup::State::Group) {
    out.group = std::make_pair(found.group.postings_offset, found.group.posting_count);
  }
  return out;
}

Result<std::optional<std::pair<uint64_t, uint64_t>>> segment_equality_seek(
    const SegmentReaderHandle& segment, uint64_t index_id, bool edge, uint64_t group_offset,
    uint64_t group_count, uint64_t start, uint64_t min_id) {
  const LoadedSegment* seg = loaded_segment_of(*segment);
  if (seg == nullptr) return std::optional<std::pair<uint64_t, uint64_t>>();
  // `group_offset` and `group_count` are the pair segment_equality_group returned for the same
  // segment, index and `edge` flag; passing them back spares a lookup of the hash on each seek.
  return seek_equality_postings(*seg, index_id, edge, EqualityGroup{group_offset, group_count}, start, min_id);
}

Result<std::shared_ptr<const std::vector<NodeId>>> read_segment_node_ids(
    const SegmentReaderHandle& segment) {
  const LoadedSegment* seg = loaded_segment_of(*segment);
  if (seg == nullptr) return Err(EngineError::io_message("segment reader has no loaded segment"));
  if (auto kept = seg->kept_node_ids()) return kept;
  const PayloadBytes records = VS_TRY(seg->bytes(ComponentKindCode::NodeRecords));
  std::vector<NodeId> ids;
  // A component too short for its 8-byte row count gives an empty list, which is kept like any
  // other.
  if (records.size() >= 8) {
    const uint64_t rows = leading_count(records);
    for (uint64_t i = 0; i < rows; ++i) {
      // Keeps 8 + 16 * i from wrapping around. Rows are 16 bytes after the count, so the id of row
      // 2 is read at byte 40. The count comes from the stored bytes, and the list grows row by row
      // instead of being sized by it.
      if (i > (UINT64_MAX - 8) / 16) return Err(read_overflow_error("u64"));
      ids.push_back(VS_TRY(read_u64_at(records, 8 + 16 * i)));
    }
  }
  // Returns the list the reader kept, which may be one stored earlier by another caller.
  return seg->keep_node_ids(std::move(ids));
}

Result<std::vector<LabelId>> segment_node_label_ids(const SegmentReaderHandle& segment) {
  const LoadedSegment* seg = loaded_segment_of(*segment);
  if (seg == nullptr) return Err(EngineError::io_message("segment reader has no loaded segment"));
  const PayloadBytes index = VS_TRY(seg->bytes(ComponentKindCode::NodeLabelIndex));
  std::vector<LabelId> labels;
  if (index.size() < 8) return labels;
  const uint64_t rows = leading_count(index);
  for (uint64_t i = 0; i < rows; ++i) {
    if (i > (UINT64_MAX - 8) / 16) return Err(read_overflow_error("u32"));
    // The label id is the first 4 bytes of each 16-byte row, so row 1 is read at byte 24. Ids are
    // returned in row order, and unlike the node ids nothing is kept for the next call.
    labels.push_back(VS_TRY(read_u32_at(index, 8 + 16 * i)));
  }
  return labels;
}

}  // namespace velstrand
