// NodeLabelIndex and EdgeLabelIndex: label -> ascending ids.
//
// Layout (little-endian): u64 row count R; R rows of 16 bytes (label u32,
// posting offset u64, posting count u32), ascending by label; the postings
// as u64 ids, row after row. Reads use only the stored offsets and counts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "memtable/memtable_listings.h"
#include "segment/read/segment_read_primitives.h"

namespace velstrand {

struct PostingRange {
  uint64_t offset = 0;
  uint64_t count = 0;
};

// Nothing without a row for the label; the range must fit the payload.
Result<std::optional<PostingRange>> find_label_posting_range(PayloadBytes index, LabelId label);

// The id at `position`, nothing at or past the count.
Result<std::optional<uint64_t>> label_posting_at(PayloadBytes index, const PostingRange& range,
                                                 uint64_t position);

// The number of ids of the posting not greater than `target`.
Result<uint64_t> seek_label_posting(PayloadBytes index, const PostingRange& range, uint64_t target);

// The label's ids in posting order, minus those in `leave_out`.
Result<std::vector<uint64_t>> collect_label_ids(PayloadBytes index, LabelId label,
                                                const TombstoneMarks& leave_out);

}  // namespace velstrand
