// Fixed-row index components: every one is a u64 row count then rows.
#include "segment/read/segment_time_index.h"

#include <bit>
#include <limits>

#include <fmt/format.h>

namespace velstrand {

// Checks and searches index payloads that hold a u64 row count followed by rows of one fixed size.
// Lookups are binary searches through partition_rows, which rely on the rows being sorted by the
// searched key; a row is decoded only when a search or scan reaches it. Time rows sort by label
// and then value, so a label is one contiguous run, and counting and range listing work by finding
// the ends of such runs. Read failures are passed up through Result rather than turned into empty
// answers.
std::string missing_count_header_problem(std::string_view name) {
  return fmt::format("{} missing or truncated count header", name);
}

// Writes `rows` only on success, so a caller must not use it when a message comes back. Three rows
// of 20 bytes need a payload of exactly 68 bytes; one byte more or less is a problem.
std::optional<std::string> fixed_row_index_problem(PayloadBytes p, uint64_t row_size,
                                                   std::string_view name, uint64_t* rows) {
  const uint64_t len = p.size();
  if (len < 8) return missing_count_header_problem(name);
  const uint64_t n = leading_count(p);
  uint64_t size = 0;
  // Without this check a huge count could wrap to a plausible size: 2^62 rows of 20 bytes multiply
  // to 0 modulo 2^64, and a bare 8-byte payload would then match.
  if (__builtin_mul_overflow(n, row_size, &size)) return fmt::format("{} entry count overflow", name);
  if (__builtin_add_overflow(size, 8, &size)) return fmt::format("{} length overflow", name);
  if (len != size) {
    return fmt::format("{} length {} does not match count {} and entry size {}", name, len, n,
                       row_size);
  }
  *rows = n;
  return std::nullopt;
}

namespace {

Result<uint64_t> row_start(uint64_t row, uint64_t size) { return fixed_row_offset(row, size, 8, "u64", size); }

}  // namespace

Result<std::optional<EdgeId>> find_edge_by_triple(PayloadBytes p, NodeId from, NodeId to,
                                                  LabelId label) {
  // Several edges may share a triple: find the first row not below it.
  const uint64_t lo = VS_TRY(partition_rows(0, leading_count(p), [&](uint64_t row) -> Result<bool> {
    const uint64_t at = VS_TRY(row_start(row, kTripleRowLen));
    // The tuple compares from, then to, then label, which has to be the sort order of the rows for
    // the search to work.
    const auto key = std::tuple{VS_TRY(read_u64_at(p, at)), VS_TRY(read_u64_at(p, at + 8)),
                                VS_TRY(read_u32_at(p, at + 16))};
    return key < std::tuple{from, to, label};
  }));
  // The search yields an insertion point, not a match. Past the last row there is nothing to read;
  // otherwise the row may hold a larger triple, so its key is compared again below. With rows
  // (1,2,5) and (1,4,5), looking for (1,3,5) lands on row 1, which differs.
  if (lo >= leading_count(p)) return std::nullopt;
  const uint64_t at = VS_TRY(row_start(lo, kTripleRowLen));
  if (VS_TRY(read_u64_at(p, at)) != from || VS_TRY(read_u64_at(p, at + 8)) != to ||
      VS_TRY(read_u32_at(p, at + 16)) != label) {
    return std::nullopt;
  }
  // The edge id follows the 20 key bytes (8 + 8 + 4).
  return VS_TRY(read_u64_at(p, at + 20));
}

Result<TimeRow> read_time_row(PayloadBytes p, uint64_t row) {
  const uint64_t at = VS_TRY(row_start(row, kEdgeTimeRowLen));
  static constexpr std::tuple kFixed{fixed_field<uint32_t>(&TimeRow::label, 0),
                                     fixed_field<int64_t>(&TimeRow::value, 4),
                                     fixed_field<uint64_t>(&TimeRow::id, 12)};
  return read_fixed_row<TimeRow>(p, at, kFixed);
}

Result<uint64_t> seek_time_index(PayloadBytes p, uint64_t rows, LabelId label,
                                 std::optional<int64_t> lower) {
  // With the smallest i64 no value compares below the bound, so the search stops at the first row
  // of the label. For rows (2,90), (3,10), (3,20), label 3 and lower 15 give row 2, and no lower
  // gives row 1.
  const int64_t v = lower.value_or(std::numeric_limits<int64_t>::min());
  return partition_rows(0, rows, [&](uint64_t row) -> Result<bool> {
    const TimeRow r = VS_TRY(read_time_row(p, row));
    return r.label < label || (r.label == label && r.value < v);
  });
}

namespace {

// First position in [lo, hi) whose row is past `pred` (rows for which pred
// holds come first).
template <typename Pred>
Result<uint64_t> partition_point(PayloadBytes p, uint64_t lo, uint64_t hi, Pred pred) {
  return partition_rows(lo, hi, [&](uint64_t row) -> Result<bool> { return pred(VS_TRY(read_time_row(p, row))); });
}

// Expects [start, end) to lie within one label, because values ascend only there. For values 5,
// 10, 10, 20 and the range [10, 20), lower becomes 1 and upper 3, so the count is 2.
Result<uint64_t> count_run(PayloadBytes p, uint64_t start, uint64_t end, const TimeRange& range) {
  uint64_t lower = start, upper = end;
  if (range.lower) {
    const auto b = *range.lower;
    lower = VS_TRY(partition_point(p, start, end, [&](const TimeRow& r) -> Result<bool> {
      // The predicate holds for rows before the range, so an exclusive bound also passes over rows
      // equal to it.
      return b.inclusive ? r.value < b.value : r.value <= b.value;
    }));
  }
  if (range.upper) {
    const auto b = *range.upper;
    upper = VS_TRY(partition_point(p, start, end, [&](const TimeRow& r) -> Result<bool> {
      return b.inclusive ? r.value <= b.value : r.value < b.value;
    }));
  }
  // An inverted range can put upper before lower; the unsigned subtraction would then wrap to a
  // huge count.
  return upper > lower ? upper - lower : 0;
}

}  // namespace

Result<uint64_t> count_time_rows(PayloadBytes p, uint64_t rows, std::optional<LabelId> label,
                                 const TimeRange& range) {
  if (rows == 0) return 0;
  auto run_end = [&](uint64_t from, LabelId l) {
    return partition_point(p, from, rows, [&](const TimeRow& r) -> Result<bool> { return r.label <= l; });
  };
  if (label) {
    const uint64_t start = VS_TRY(partition_point(
        p, 0, rows, [&](const TimeRow& r) -> Result<bool> { return r.label < *label; }));
    // When the label is absent, start is either past the end or on a row of a larger label.
    if (start >= rows || VS_TRY(read_time_row(p, start)).label != *label) return 0;
    const uint64_t end = VS_TRY(run_end(start, *label));
    return count_run(p, start, end, range);
  }
  if (!range.lower && !range.upper) return rows;
  uint64_t sum = 0;
  // Values restart with each label, so a bounded count without a label cannot use one search over
  // the whole index. It goes run by run, searching each run separately.
  for (uint64_t start = 0; start < rows;) {
    const LabelId l = VS_TRY(read_time_row(p, start)).label;
    const uint64_t end = VS_TRY(run_end(start, l));
    const uint64_t in_run = VS_TRY(count_run(p, start, end, range));
    if (__builtin_add_overflow(sum, in_run, &sum)) sum = UINT64_MAX;
    start = end;
  }
  return sum;
}

Result<std::vector<NodeId>> timestamp_range_ids(PayloadBytes p, LabelId label, int64_t from,
                                                int64_t to, const TombstoneMarks& skip) {
  if (p.size() < 8) return Err(segment_corrupt("timestamp index missing or truncated (< 8 bytes)"));
  const uint64_t rows = leading_count(p);
  std::vector<NodeId> out;
  for (uint64_t t = VS_TRY(seek_time_index(p, rows, label, from)); t < rows; ++t) {
    const TimeRow r = VS_TRY(read_time_row(p, t));
    // Rows ascend by label and value, so the first row outside ends the scan. When from is greater
    // than to, this stops at the first row visited and the result is empty.
    if (r.label != label || r.value > to) break;
    if (!skip.contains(r.id)) out.push_back(r.id);
  }
  return out;
}

}  // namespace velstrand
