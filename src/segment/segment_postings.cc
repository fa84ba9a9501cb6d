// NodeLabelIndex and EdgeLabelIndex: label -> ascending ids.
#include "segment/segment_postings.h"

#include <algorithm>

#include <fmt/format.h>

namespace velstrand {

namespace {

// The row of the label with its unchecked range, or nothing.
Result<std::optional<PostingRange>> find_row(PayloadBytes p, LabelId label) {
  const uint64_t rows = leading_count(p);
  uint64_t lo = 0, hi = rows;
  // Relies on rows ascending by label; a label that is not there ends with lo == hi and gives
  // nullopt.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    uint64_t at = 0;
    // Rows are 16 bytes each after the 8-byte count: row 2 starts at 40, with its label at 40,
    // offset at 44 and count at 52. The row count is a stored value, so the arithmetic is checked
    // for wrapping.
    if (__builtin_mul_overflow(mid, uint64_t{16}, &at) || __builtin_add_overflow(at, 8, &at)) {
      return Err(read_overflow_error("u32"));
    }
    const LabelId row_label = VS_TRY(read_u32_at(p, at));
    if (row_label < label) {
      lo = mid + 1;
    } else if (row_label > label) {
      hi = mid;
    } else {
      PostingRange r;
      r.offset = VS_TRY(read_u64_at(p, at + 4));
      r.count = VS_TRY(read_u32_at(p, at + 12));
      return r;
    }
  }
  return std::nullopt;
}

// Does not compare `i` with r.count; callers keep it in range.
Result<uint64_t> id_at(PayloadBytes p, const PostingRange& r, uint64_t i) {
  uint64_t at = 0;
  if (__builtin_mul_overflow(i, uint64_t{8}, &at) || __builtin_add_overflow(at, r.offset, &at)) {
    return Err(read_overflow_error("u64"));
  }
  return read_u64_at(p, at);
}

}  // namespace

// Adds to find_row the check that the whole id list lies in the payload: offset 100 with count 5
// ends at 140, which may equal the size but not exceed it.
Result<std::optional<PostingRange>> find_label_posting_range(PayloadBytes p, LabelId label) {
  auto r = VS_TRY(find_row(p, label));
  if (!r) return std::nullopt;
  uint64_t end = 0;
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
  // Reading past the last id gives nullopt, not an error, so a caller can step forward until
  // nothing comes back.
  if (i >= r.count) return std::nullopt;
  return VS_TRY(id_at(p, r, i));
}

// Returns the index of the first id strictly greater than `target`, or r.count if there is none.
// For ids 3, 7, 9 and target 7 the result is 2, so passing the last id seen resumes right after
// it.
Result<uint64_t> seek_label_posting(PayloadBytes p, const PostingRange& r, uint64_t target) {
  uint64_t lo = 0, hi = r.count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (VS_TRY(id_at(p, r, mid)) > target) hi = mid; else lo = mid + 1;
  }
  return lo;
}

Result<std::vector<uint64_t>> collect_label_ids(PayloadBytes p, LabelId label,
                                                const TombstoneMarks& leave_out) {
  std::vector<uint64_t> out;
  auto r = VS_TRY(find_row(p, label));
  if (!r) return out;
  // The stored count is untrusted: reserve no more than the payload holds.
  const uint64_t room = r->offset < p.size() ? (p.size() - r->offset) / 8 : 0;
  // With 80 bytes left after the offset, even a huge stored count reserves only 10 ids.
  out.reserve(static_cast<size_t>(std::min(r->count, room)));
  // The range from find_row is unchecked here, so each id is read through id_at, and a failed read
  // discards the ids gathered so far.
  for (uint64_t i = 0; i < r->count; ++i) {
    const uint64_t id = VS_TRY(id_at(p, *r, i));
    if (!leave_out.empty() && leave_out.contains(id)) continue;
    out.push_back(id);
  }
  return out;
}

}  // namespace velstrand
