// Fixed-row index components: every one is a u64 row count then rows.
//   EdgeTripleIndex  28 bytes: from u64, to u64, label u32, edge id u64
//   TimestampIndex and the edge time indexes  20 bytes: label u32, time i64,
//                    id u64, ascending by (label, time signed, id)
//   EdgeWeightIndex  16 bytes: label u32, weight key u32, edge id u64
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memtable/memtable_listings.h"
#include "segment/format/segment_layout.h"
#include "segment/read/segment_read_primitives.h"

namespace velstrand {

// The row count when the payload is exactly 8 + count * row_size bytes,
// else the message of the first problem ("{name} ...").
std::optional<std::string> fixed_row_index_problem(PayloadBytes p, uint64_t row_size,
                                                   std::string_view name, uint64_t* rows);
// "{name} missing or truncated count header": the problem of an index
// payload that is absent or shorter than its count.
std::string missing_count_header_problem(std::string_view name);

// The edge id of the first triple row equal to (from, to, label).
Result<std::optional<EdgeId>> find_edge_by_triple(PayloadBytes triples, NodeId from, NodeId to,
                                                  LabelId label);

struct TimeRow {
  LabelId label = 0;
  int64_t value = 0;
  uint64_t id = 0;
};

Result<TimeRow> read_time_row(PayloadBytes index, uint64_t row);

// First row not less than (label, lower); the smallest i64 for no lower.
Result<uint64_t> seek_time_index(PayloadBytes index, uint64_t rows, LabelId label,
                                 std::optional<int64_t> lower);

// Rows of `label` with value in the range, both ends optional and each
// inclusive or not.
Result<uint64_t> count_time_rows(PayloadBytes index, uint64_t rows, std::optional<LabelId> label,
                                 const TimeRange& range);

// Node ids of TimestampIndex rows of `label` with from <= updated_at <= to,
// in index order, without ids in `skip`. Fails with "timestamp index missing
// or truncated (< 8 bytes)" for a payload shorter than 8 bytes.
Result<std::vector<NodeId>> timestamp_range_ids(PayloadBytes index, LabelId label, int64_t from,
                                                int64_t to, const TombstoneMarks& skip);

}  // namespace velstrand
