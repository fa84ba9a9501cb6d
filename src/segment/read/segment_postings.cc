// NodeLabelIndex and EdgeLabelIndex: label -> ascending ids.
#include "segment/read/segment_postings.h"

#include <algorithm>

#include <fmt/format.h>

namespace velstrand {

namespace {

// The row of the label with its unchecked range, or nothing.
Result<std::optional<PostingRange>> find_row(PayloadBytes p, LabelId label) {
  // The leading 8 bytes hold the row count, so row 2 starts at 8 + 2 * 16 = 40.
  auto row_at = [](uint64_t row) { return fixed_row_offset(row, 16, 8, "u32"); };
  const std::optional<uint64_t> hit = VS_TRY(find_sorted_row(
      uint64_t{0}, leading_count(p), label,
      [&](uint64_t row) -> Result<LabelId> { return read_u32_at(p, VS_TRY(row_at(row))); }));
  if (!hit) return std::nullopt;
  const uint64_t at = VS_TRY(row_at(*hit));
  PostingRange r;
  // The label fills the row's first 4 bytes. The range is returned as stored, not yet held against
  // the payload size.
  r.offset = VS_TRY(read_u64_at(p, at + 4));
  r.count = VS_TRY(read_u32_at(p, at + 12));
  return r;
}

// `i` is not compared with the count here; an index past it could read an id of the next label's
// posting.
Result<uint64_t> id_at(PayloadBytes p, const PostingRange& r, uint64_t i) {
  return read_u64_at(p, VS_TRY(fixed_row_offset(i, 8, r.offset, "u64")));
}

}  // namespace

Result<std::optional<PostingRange>> find_label_posting_range(PayloadBytes p, LabelId label) {
  auto r = VS_TRY(find_row(p, label));
  if (!r) return std::nullopt;
  uint64_t end = 0;
  // The count was read as a u32, so 8 times it fits; a stored offset near the u64 limit can still
  // wrap the sum, and a wrapped end would pass the length test below.
  if (__builtin_mul_overflow(r->count, uint64_t{8}, &end) ||
      __builtin_add_overflow(end, r->offset, &end)) {
    return Err(segment_corrupt("label posting index payload end overflow"));
  }
  if (end > p.size()) {
    return Err(segment_corrupt(fmt::format("label posting index payload [{}, {}) exceeds file length {}",
                                           r->offset, end, p.size())));
  }
  return r;
}

Result<std::optional<uint64_t>> label_posting_at(PayloadBytes p, const PostingRange& r,
                                                 uint64_t i) {
  if (i >= r.count) return std::nullopt;
  return VS_TRY(id_at(p, r, i));
}

Result<uint64_t> seek_label_posting(PayloadBytes p, const PostingRange& r, uint64_t target) {
  // For ids 3, 7, 9 and target 7 the answer is 2, which is also the position of the first id above
  // 7. This relies on ascending ids.
  return partition_rows(0, r.count, [&](uint64_t row) -> Result<bool> { return VS_TRY(id_at(p, r, row)) <= target; });
}

Result<std::vector<uint64_t>> collect_label_ids(PayloadBytes p, LabelId label,
                                                const TombstoneMarks& leave_out) {
  std::vector<uint64_t> out;
  auto r = VS_TRY(find_row(p, label));
  if (!r) return out;
  // The stored count is untrusted: reserve no more than the payload holds.
  const uint64_t room = r->offset < p.size() ? (p.size() - r->offset) / 8 : 0;
  out.reserve(static_cast<size_t>(std::min(r->count, room)));
  // find_row left the range unchecked, so one that runs past the payload fails at the first id
  // that does not fit, and no partial list is returned.
  for (uint64_t i = 0; i < r->count; ++i) {
    const uint64_t id = VS_TRY(id_at(p, *r, i));
    if (!leave_out.empty() && leave_out.contains(id)) continue;
    out.push_back(id);
  }
  return out;
}

}  // namespace velstrand
