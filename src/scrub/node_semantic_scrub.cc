// The node semantic pass of a segment audit.
#include "scrub/node_semantic_scrub.h"

#include <algorithm>
#include <bit>
#include <optional>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/labels.h"
#include "core/msgpack.h"
#include "scrub/declared_sidecar_scrub.h"
#include "util/quoted_text.h"
#include "segment/read/segment_metadata.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_records.h"
#include "segment/read/segment_source.h"
#include "util/parallel.h"

namespace velstrand {

namespace {

// Tests whether a segment's node metadata, node records and indexes tell the same story.
// scrub_semantic_checks opens the segment, reads the record index and the metadata header, and
// stops with one finding if either is unusable. The rows are then checked in parallel chunks,
// which also collect the index entries those rows call for; join_chunks puts the results back in
// row order. Last, the stored indexes and declared sidecars are compared with the sorted expected
// entries. Row checks go on after a mismatch, while an index reader gives up at the first
// structural error.
constexpr uint64_t kMaxRowCount60 = (uint64_t{1} << 60) - 1;
// With 16-byte rows the limit of 2^60 - 1 gives a table end of 16 * (2^60 - 1) + 8 = 2^64 - 8,
// which still fits in 64 bits. With 8-byte rows the limit of 2^61 - 1 gives exactly 2^64, which
// wraps to 0; read_node_key_index tests for that one case separately.
constexpr uint64_t kMaxRowCount61 = (uint64_t{1} << 61) - 1;

EngineError corrupt(std::string message) { return EngineError::corrupt_record(std::move(message)); }

// The entry_text overloads are picked by entry type inside optional_entry, so a new kind of entry
// needs an overload here before index_mismatch_text can be used with it.
std::string entry_text(const LabelIndexEntry& e) {
  return fmt::format("({}, {})", e.label_id, e.node_id);
}
std::string entry_text(const KeyIndexEntry& e) {
  return fmt::format("({}, {}, {})", e.label_id, quoted_text(e.key), e.node_id);
}
std::string entry_text(const TimestampIndexEntry& e) {
  return fmt::format("({}, {}, {})", e.label_id, e.updated_at, e.node_id);
}
std::string entry_text(const RangeSidecarEntry& e) {
  return fmt::format("(NumericRangeSortKey([{}]), {})", fmt::join(e.key, ", "), e.id);
}
std::string entry_text(const EqualitySidecarGroup& g) {
  return fmt::format("({}, [{}])", g.value_hash, fmt::join(g.node_ids, ", "));
}

// A position past the end gives None. That happens when one list is a prefix of the other and the
// first difference is the missing entry.
template <typename E>
std::string optional_entry(std::span<const E> list, size_t p) {
  if (p >= list.size()) return "None";
  return fmt::format("Some({})", entry_text(list[p]));
}

std::string optional_u64(std::optional<uint64_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// Walks both lists to the first difference. Expected (1, 5), (1, 9) against found (1, 5) stops at
// position 1 and reports expected Some((1, 9)), found None. Equal lists would also produce a
// mismatch text, so the caller must have compared them first.
template <typename E>
std::string index_mismatch_text(std::string_view subject, std::span<const E> expected,
                                std::span<const E> found) {
  size_t p = 0;
  size_t n = std::min(expected.size(), found.size());
  while (p < n && expected[p] == found[p]) ++p;
  return fmt::format("{} mismatch: expected {} entries, found {}; first mismatch at {} expected {}, found {}",
                     subject, expected.size(), found.size(), p, optional_entry(expected, p),
                     optional_entry(found, p));
}

// The template's body is in this source file, so other source files can link only against the
// types instantiated here. A further entry type needs its own line.
template std::string index_mismatch_text(std::string_view, std::span<const LabelIndexEntry>, std::span<const LabelIndexEntry>);
template std::string index_mismatch_text(std::string_view, std::span<const KeyIndexEntry>, std::span<const KeyIndexEntry>);
template std::string index_mismatch_text(std::string_view, std::span<const TimestampIndexEntry>, std::span<const TimestampIndexEntry>);
template std::string index_mismatch_text(std::string_view, std::span<const RangeSidecarEntry>, std::span<const RangeSidecarEntry>);
template std::string index_mismatch_text(std::string_view, std::span<const EqualitySidecarGroup>, std::span<const EqualitySidecarGroup>);

// Reads a u64 row count, then 16-byte rows of label (u32), posting offset (u64) and posting length
// (u32), then the postings as u64 node ids. The result is flattened to one (label, node) pair per
// membership. Labels ascend strictly across rows and ids within a posting, so the pairs come out
// sorted and unique, ready to compare with the expected list.
Result<std::vector<LabelIndexEntry>> read_node_label_index(PayloadBytes p, uint64_t node_count) {
  if (p.size() < 8) return Err(corrupt("node label index missing or truncated (< 8 bytes)"));
  if (node_count > UINT64_MAX / 10) return Err(corrupt("node label index expected membership cap overflow"));
  // A node counts for at most ten memberships, so 2 nodes allow 20. The same cap serves for the
  // row count, because each row must have at least one posting.
  const uint64_t cap = node_count * 10;
  const uint64_t rows = VS_TRY(read_u64_at(p, 0));
  if (rows > cap) {
    return Err(corrupt(fmt::format("node label index row count {} exceeds maximum label memberships {}",
                                   rows, cap)));
  }
  if (rows > kMaxRowCount60) return Err(corrupt("node label index table size overflow"));
  // For 2 rows the table ends at byte 40, where the first posting must start. If that posting has
  // 3 ids it ends at 64, and the second must start there.
  const uint64_t table_end = 16 * rows + 8;
  if (table_end > p.size()) {
    return Err(corrupt(fmt::format("node label index table [{}, {}) exceeds payload length {}", 8,
                                   table_end, p.size())));
  }
  std::vector<LabelIndexEntry> out;
  uint64_t total = 0;
  uint64_t expected_pos = table_end;
  std::optional<uint32_t> prev_label;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t row = 8 + 16 * r;
    const uint32_t label = VS_TRY(read_u32_at(p, row));
    // The strict comparison refuses a repeated label as well as a descending one.
    if (prev_label && *prev_label >= label) {
      return Err(corrupt("node label index label IDs must be sorted ascending and unique"));
    }
    prev_label = label;
    const uint64_t offset = VS_TRY(read_u64_at(p, row + 4));
    const uint32_t count = VS_TRY(read_u32_at(p, row + 12));
    // A label without nodes must have no row at all; an empty posting would otherwise vanish from
    // the flattened result and go unnoticed in the comparison.
    if (count == 0) {
      return Err(corrupt(fmt::format("node label index label_id {} has an empty posting list", label)));
    }
    if (total > UINT64_MAX - count) return Err(corrupt("node label index posting count overflow"));
    total += count;
    if (total > cap) {
      return Err(corrupt(fmt::format("node label index posting count {} exceeds maximum label memberships {}",
                                     total, cap)));
    }
    const uint64_t bytes = uint64_t{count} * 8;
    if (offset > UINT64_MAX - bytes) return Err(corrupt("node label index posting end overflow"));
    const uint64_t end = offset + bytes;
    // Postings must follow one another in row order without gaps or overlaps, so each offset is
    // fully determined by the rows before it.
    if (offset != expected_pos) {
      return Err(corrupt(fmt::format("node label index posting range for label_id {} starts at {}, expected {}",
                                     label, offset, expected_pos)));
    }
    if (offset < table_end || end > p.size()) {
      return Err(corrupt(fmt::format("node label index posting [{}, {}) is outside payload data region [{}, {})",
                                     offset, end, table_end, p.size())));
    }
    std::optional<uint64_t> prev_node;
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t node = VS_TRY(read_u64_at(p, offset + 8 * k));
      if (prev_node && *prev_node >= node) {
        return Err(corrupt(fmt::format("node label index posting for label_id {} must be sorted ascending and unique",
                                       label)));
      }
      prev_node = node;
      out.push_back({label, node});
    }
    expected_pos = end;
  }
  return out;
}

// Reads a u64 count, that many u64 offsets, and at each offset an entry: label (u32) at +0, node
// id (u64) at +4, key length (u16) at +12 and the key bytes from +14. With 2 entries the offset
// table ends at byte 24, the lowest offset an entry may have.
Result<std::vector<KeyIndexEntry>> read_node_key_index(PayloadBytes p) {
  if (p.size() < 8) return Err(corrupt("node key index missing or truncated (< 8 bytes)"));
  const uint64_t count = VS_TRY(read_u64_at(p, 0));
  if (count > kMaxRowCount61) return Err(corrupt("node key index offset table size overflow"));
  const uint64_t table_end = 8 * count + 8;
  // Reached with a count of 2^61 - 1, which passes the limit above but makes the sum wrap to 0.
  // Without this test the wrapped value would pass the length check below.
  if (table_end == 0) return Err(corrupt("node key index offset table end overflow"));
  if (table_end > p.size()) {
    return Err(corrupt(fmt::format("node key index offset table end {} exceeds payload length {}",
                                   table_end, p.size())));
  }
  std::vector<KeyIndexEntry> out;
  uint64_t prev_offset = table_end;
  for (uint64_t r = 0; r < count; ++r) {
    const uint64_t offset = VS_TRY(read_u64_at(p, 8 + 8 * r));
    // An offset equal to the previous one gets through here, but it decodes to the same entry and
    // is then refused by the strict order check.
    if (offset < table_end || offset >= p.size() || offset < prev_offset) {
      return Err(corrupt(fmt::format("node key index entry offset {} at row {} is outside or before the data region",
                                     offset, r)));
    }
    prev_offset = offset;
    KeyIndexEntry e;
    e.label_id = VS_TRY(read_u32_at(p, offset));
    e.node_id = VS_TRY(read_u64_at(p, VS_TRY(checked_add(offset, 4, "u64 offset overflow"))));
    const uint16_t key_len = VS_TRY(read_u16_at(p, VS_TRY(checked_add(offset, 12, "u16 offset overflow"))));
    const uint64_t key_start = VS_TRY(checked_add(offset, 14, "byte slice offset overflow"));
    PayloadBytes key = VS_TRY(read_byte_slice_at(p, key_start, key_len));
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))) {
      return Err(corrupt(fmt::format("invalid UTF-8 in node key index at offset {}", key_start)));
    }
    e.key.assign(reinterpret_cast<const char*>(key.data()), key.size());
    if (!out.empty() && !(out.back() < e)) {
      return Err(corrupt("node key index entries must be sorted ascending and unique"));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Rows have a fixed 20 bytes: label (u32), updated_at (i64) and node id (u64). Row 1 starts at
// byte 28, with its time at 32 and its node id at 40. As the size is checked against the payload
// first, the loop stays within it.
Result<std::vector<TimestampIndexEntry>> read_node_timestamp_index(PayloadBytes p) {
  if (p.size() < 8) return Err(corrupt("node timestamp index missing or truncated (< 8 bytes)"));
  const uint64_t count = VS_TRY(read_u64_at(p, 0));
  if (count > UINT64_MAX / 20) return Err(corrupt("node timestamp index size overflow"));
  if (20 * count > UINT64_MAX - 8 || 20 * count + 8 > p.size()) {
    return Err(corrupt(fmt::format("node timestamp index entries [{}, {}) exceed payload length {}", 8,
                                   20 * count + 8, p.size())));
  }
  std::vector<TimestampIndexEntry> out;
  for (uint64_t r = 0; r < count; ++r) {
    const uint64_t at = 8 + 20 * r;
    TimestampIndexEntry e{VS_TRY(read_u32_at(p, at)), VS_TRY(read_i64_at(p, at + 4)),
                          VS_TRY(read_u64_at(p, at + 12))};
    if (!out.empty() && !(out.back() < e)) {
      return Err(corrupt("node timestamp index entries must be sorted ascending and unique"));
    }
    out.push_back(e);
  }
  return out;
}

namespace {

// Gathers findings in the order they are made. Those made through add share one component kind and
// type, so just the detail text tells them apart.
struct Findings {
  std::vector<ComponentScrubFinding> list;
  void add(std::string detail) {
    list.push_back({std::string(kNodeSemanticKind), ComponentScrubFindingType::SemanticMismatch,
                    std::move(detail)});
  }
};

struct RecordIndexRow {
  uint64_t node_id;
  uint64_t offset;
};

// The leading count of the payload `what` (its `count_name`), which must be
// the segment manifest's node count.
Result<uint64_t> manifest_node_count(PayloadBytes p, std::string_view what, std::string_view count_name,
                                     uint64_t node_count) {
  if (p.size() < 8) {
    return Err(corrupt(fmt::format("{} payload length {} is too short for count header", what, p.size())));
  }
  const uint64_t count = VS_TRY(read_u64_at(p, 0));
  if (count != node_count) {
    return Err(corrupt(fmt::format("{} {} does not match segment manifest node_count {}", count_name, count,
                                   node_count)));
  }
  return count;
}

// Reads the table at the head of the node records: 16-byte rows of node id and record offset,
// after a u64 count. Row 0 has its id at byte 8 and its offset at 16. Ids must ascend strictly;
// offsets need only lie in the data region and may come in any order. On success the number of
// rows equals node_count.
Result<std::vector<RecordIndexRow>> read_record_index(PayloadBytes p, uint64_t node_count) {
  const uint64_t count = VS_TRY(manifest_node_count(p, "node records", "node records count", node_count));
  if (count > kMaxRowCount60) return Err(corrupt("node records index size overflow"));
  const uint64_t index_end = 16 * count + 8;
  if (index_end > p.size()) {
    return Err(corrupt(fmt::format("node records index [{}, {}) exceeds payload length {}", 8, index_end,
                                   p.size())));
  }
  std::vector<RecordIndexRow> rows;
  for (uint64_t r = 0; r < count; ++r) {
    const uint64_t id = VS_TRY(read_u64_at(p, 8 + 16 * r));
    if (r >= 1 && rows.back().node_id >= id) {
      return Err(corrupt(fmt::format("node records index row {} is not sorted by unique node_id", r)));
    }
    const uint64_t offset = VS_TRY(read_u64_at(p, 16 + 16 * r));
    if (offset < index_end || offset >= p.size()) {
      return Err(corrupt(fmt::format("node records index row {} offset {} is outside payload data region [{}, {})",
                                     r, offset, index_end, p.size())));
    }
    rows.push_back({id, offset});
  }
  return rows;
}

// The leading count is checked before the layout is parsed, so a wrong count gets its own message.
// The parsed row count is compared as well, since the row scan addresses rows through the layout.
Result<NodeMetadataLayout> read_metadata_header(PayloadBytes p, uint64_t node_count) {
  VS_TRY(manifest_node_count(p, "node metadata", "node metadata row count", node_count));
  std::optional<NodeMetadataLayout> layout = VS_TRY(parse_node_metadata_layout(p));
  if (!layout) return Err(corrupt("node metadata payload is missing"));
  if (layout->row_count != node_count) {
    return Err(corrupt(fmt::format("node metadata parsed row count {} does not match segment manifest node_count {}",
                                   layout->row_count, node_count)));
  }
  return *layout;
}

// Adds at most one finding: either the index cannot be read, or it differs from what the rows call
// for. `expected` must already be in index order, because the lists are compared position by
// position; std::equal with both end iterators also catches a difference in length.
template <typename E, typename Reader>
void check_index(Findings& out, std::string_view what, std::string_view subject, const Reader& read,
                 std::span<const E> expected) {
  auto found = read();
  if (!found) {
    out.add(fmt::format("cannot read {} for semantic scrub: {}", what, found.error().to_string()));
    return;
  }
  if (std::equal(expected.begin(), expected.end(), found->begin(), found->end())) return;
  out.add(index_mismatch_text<E>(subject, expected, *found));
}

// The expected entries of a core index into the index's order, which leads
// with the label. They arrive in row order, and within one label that is
// mostly the index's order already (ids ascend, keys and times usually with
// them): so the entries are split by label in one stable pass and only a
// label's run that is out of order is sorted. With many labels a plain sort
// is cheaper than the split.
constexpr size_t kSplitLabelsUpTo = 16;

// Gives the same order as a plain sort, provided the entry's operator< compares the label first.
// For (2, 5), (1, 5), (2, 7), (1, 9) the runs are label 1 with 2 entries from position 0 and label
// 2 with 2 entries from position 2. The split then yields (1, 5), (1, 9), (2, 5), (2, 7), and
// neither run needs sorting.
template <typename E>
void sort_label_major(std::vector<E>& entries) {
  if (std::is_sorted(entries.begin(), entries.end())) return;
  struct Run {
    uint32_t label_id;
    size_t count;
    size_t at;
  };
  std::vector<Run> runs;
  for (const E& e : entries) {
    auto it = std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return r.label_id == e.label_id; });
    if (it != runs.end()) {
      // The seventeenth distinct label ends the counting. No entry has been moved by then, so the
      // plain sort works on the full list.
      ++it->count;
    } else if (runs.size() == kSplitLabelsUpTo) {
      std::sort(entries.begin(), entries.end());
      return;
    } else {
      runs.push_back(Run{e.label_id, 1, 0});
    }
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.label_id < b.label_id; });
  size_t offset = 0;
  for (Run& r : runs) {
    // `at` is first the position where the run's next entry goes. The split pass advances it once
    // per entry, so afterwards it is the end of the run, and the last loop uses it as such.
    r.at = offset;
    offset += r.count;
  }
  std::vector<E> split(entries.size());
  for (E& e : entries) {
    // The search cannot fail: the counting pass made a run for each label that occurs.
    Run& r = *std::find_if(runs.begin(), runs.end(), [&](const Run& x) { return x.label_id == e.label_id; });
    split[r.at++] = std::move(e);
  }
  entries = std::move(split);
  size_t begin = 0;
  for (const Run& r : runs) {
    const auto first = entries.begin() + static_cast<ptrdiff_t>(begin);
    const auto last = entries.begin() + static_cast<ptrdiff_t>(r.at);
    if (!std::is_sorted(first, last)) std::sort(first, last);
    begin = r.at;
  }
}

constexpr uint64_t kSemanticRowChunk = 4096;

// What one task learns about its range of rows. A chunk is written by a single task, so the scan
// needs no lock. `declared` is optional because DeclaredIndexExpectations cannot be built without
// its declarations; it must be set before the chunk is scanned.
struct RowChunk {
  Findings out;
  std::vector<LabelIndexEntry> labels;
  std::vector<KeyIndexEntry> keys;
  std::vector<TimestampIndexEntry> times;
  std::optional<DeclaredIndexExpectations> declared;
  std::optional<uint64_t> first_row;  // the first readable row, its id, where its order finding goes
  uint64_t first_id = 0;
  size_t first_at = 0;
  std::optional<uint64_t> last_id;
};

// Rows [first, last) of the node metadata checked against their records and
// the record index, into `chunk`.
void scan_node_rows(PayloadBytes meta, const NodeMetadataLayout& layout, PayloadBytes records,
                    const std::vector<RecordIndexRow>& index_rows, const absl::flat_hash_set<uint32_t>& catalog,
                    uint64_t first, uint64_t last, RowChunk& chunk) {
  Findings& out = chunk.out;
  std::optional<uint64_t> prev_id;
  for (uint64_t i = first; i < last; ++i) {
    // An unreadable row costs one finding and leaves prev_id alone, so the next readable row is
    // compared with the last readable one.
    auto row = decode_node_metadata_row(meta, layout, i);
    if (!row) {
      out.add(fmt::format("cannot read node metadata row {}: {}", i, row.error().to_string()));
      continue;
    }
    if (!prev_id) {
      chunk.first_row = i;
      chunk.first_id = row->node_id;
      // Taken before this row adds findings of its own. An order finding inserted here later thus
      // follows those of unreadable rows before it and precedes the row's other findings.
      chunk.first_at = out.list.size();
    } else if (*prev_id >= row->node_id) {
      out.add(fmt::format("node metadata row {} is not sorted by unique node_id: previous {}, current {}", i,
                          optional_u64(prev_id), row->node_id));
    }
    // Set even when the row is out of order, so each row is judged against its readable neighbour:
    // ids 5, 3, 4 give one finding, for the 3.
    prev_id = row->node_id;
    chunk.last_id = prev_id;
    std::optional<uint64_t> index_id;
    std::optional<uint64_t> index_offset;
    if (i < index_rows.size()) {
      index_id = index_rows[i].node_id;
      index_offset = index_rows[i].offset;
    }
    if (index_id != std::optional<uint64_t>(row->node_id)) {
      out.add(fmt::format("node record index row {} id {} does not match metadata node_id {}", i,
                          optional_u64(index_id), row->node_id));
    }
    if (index_offset != std::optional<uint64_t>(row->data_offset)) {
      out.add(fmt::format("node record index row {} offset {} does not match metadata data_offset {}", i,
                          optional_u64(index_offset), row->data_offset));
    }
    // The record is read at the offset the metadata gives, not the one in the record index, and
    // decoding must end exactly where the metadata says. With offset 100 and length 40 that is
    // byte 140. The overflow test keeps the sum from wrapping.
    Result<std::pair<NodeRecord, uint64_t>> decoded = [&]() -> Result<std::pair<NodeRecord, uint64_t>> {
      if (row->data_offset > UINT64_MAX - row->data_len) return Err(corrupt("node record span overflow"));
      const uint64_t span_end = row->data_offset + row->data_len;
      auto rec = VS_TRY(read_node_record(records, row->data_offset, row->node_id));
      if (rec.second != span_end) {
        return Err(corrupt(fmt::format("node record {} decoded span [{}, {}) does not match metadata span [{}, {})",
                                       row->node_id, row->data_offset, rec.second, row->data_offset,
                                       span_end)));
      }
      return rec;
    }();
    // Such a row adds no expected entries, so an index that does hold entries for the node can
    // show a mismatch too.
    if (!decoded) {
      out.add(fmt::format("cannot decode node record {} from metadata span: {}", row->node_id,
                          decoded.error().to_string()));
      continue;
    }
    const NodeRecord& rec = decoded->first;
    if (!(rec.labels == row->labels)) {
      out.add(fmt::format("node {} record labels {} do not match metadata labels {}", row->node_id,
                          node_label_set_debug(rec.labels), node_label_set_debug(row->labels)));
    }
    if (rec.key.size() != row->key_len) {
      out.add(fmt::format("node {} record key length {} does not match metadata key_len {}", row->node_id,
                          rec.key.size(), row->key_len));
    }
    if (rec.updated_at != row->updated_at) {
      out.add(fmt::format("node {} record updated_at {} does not match metadata updated_at {}", row->node_id,
                          rec.updated_at, row->updated_at));
    }
    // Compared by bits, so a NaN matches the same NaN, which == would deny, while 0.0 and -0.0
    // count as different.
    if (std::bit_cast<uint32_t>(rec.weight) != std::bit_cast<uint32_t>(row->weight)) {
      out.add(fmt::format("node {} record weight {} does not match metadata weight {}", row->node_id,
                          rec.weight, row->weight));
    }
    // Expected entries take labels and time from the metadata and the key from the record, as the
    // metadata row is compared by key length alone. A label absent from the catalog is reported
    // but still expected in the indexes. A node without labels adds nothing here, yet is still
    // passed to the declared expectations.
    for (LabelId label : row->labels) {
      if (!catalog.contains(label)) {
        out.add(fmt::format("node {} references node label_id {} that is absent from the manifest catalog",
                            row->node_id, label));
      }
      chunk.labels.push_back({label, row->node_id});
      chunk.keys.push_back({label, rec.key, row->node_id});
      chunk.times.push_back({label, row->updated_at, row->node_id});
    }
    chunk.declared->add_node(row->node_id, row->labels, rec.props);
  }
}

// The rows are checked in chunks on the CPU pool, each with its own
// findings and expected entries, joined in row order afterwards. Only the
// order check of a chunk's first readable row needs the chunk before: it
// is made at the join, its finding put where a single pass would have it.
std::vector<RowChunk> scan_rows_in_chunks(PayloadBytes meta, const NodeMetadataLayout& layout, PayloadBytes records,
                                          const std::vector<RecordIndexRow>& index_rows,
                                          const absl::flat_hash_set<uint32_t>& catalog, const ManifestState& manifest,
                                          uint64_t node_count) {
  // Rounds up without adding to node_count first: 4096 rows give 1 chunk, and 10000 give 3, the
  // last of them holding rows 8192 to 9999.
  const uint64_t chunk_count = node_count == 0 ? 0 : (node_count - 1) / kSemanticRowChunk + 1;
  // node_count is bounded by the metadata payload's bytes (its header
  // check), so the chunks are too.
  std::vector<RowChunk> chunks(chunk_count);
  // The vector has its full size before the tasks start and is not resized while they run, so each
  // task's reference to its chunk stays valid.
  par::for_each_index(0, chunks.size(), [&](size_t c) {
    RowChunk& chunk = chunks[c];
    chunk.declared.emplace(manifest.secondary_indexes);
    const uint64_t first = c * kSemanticRowChunk;
    const uint64_t last = std::min(node_count, first + kSemanticRowChunk);
    scan_node_rows(meta, layout, records, index_rows, catalog, first, last, chunk);
  });
  return chunks;
}

// The index entries the rows call for, in row order until sorted.
struct ExpectedEntries {
  explicit ExpectedEntries(std::span<const SecondaryIndexManifestEntry> declarations) : declared(declarations) {}
  std::vector<LabelIndexEntry> labels;
  std::vector<KeyIndexEntry> keys;
  std::vector<TimestampIndexEntry> times;
  DeclaredIndexExpectations declared;
};

// Takes the chunks in row order, which makes findings and entries come out as one pass over all
// rows would give them. If chunk 0 ends with id 900 and chunk 1 starts with 880, the order finding
// is added here.
void join_chunks(std::vector<RowChunk>& chunks, Findings& out, ExpectedEntries& want) {
  std::optional<uint64_t> prev_id;
  for (RowChunk& chunk : chunks) {
    // A chunk without a readable row leaves prev_id as it was, so the next chunk is compared with
    // the last readable row before it.
    if (chunk.first_row) {
      if (prev_id && *prev_id >= chunk.first_id) {
        // Must happen before the findings are moved out below, while first_at is still a position
        // in the chunk's own list.
        chunk.out.list.insert(
            chunk.out.list.begin() + static_cast<ptrdiff_t>(chunk.first_at),
            ComponentScrubFinding{std::string(kNodeSemanticKind), ComponentScrubFindingType::SemanticMismatch,
                                  fmt::format("node metadata row {} is not sorted by unique node_id: previous {}, current {}",
                                              *chunk.first_row, optional_u64(prev_id), chunk.first_id)});
      }
      prev_id = chunk.last_id;
    }
    for (auto& f : chunk.out.list) out.list.push_back(std::move(f));
    want.labels.insert(want.labels.end(), chunk.labels.begin(), chunk.labels.end());
    // Key entries own strings and are moved; the label and timestamp entries are plain numbers and
    // are copied.
    want.keys.insert(want.keys.end(), std::make_move_iterator(chunk.keys.begin()),
                     std::make_move_iterator(chunk.keys.end()));
    want.times.insert(want.times.end(), chunk.times.begin(), chunk.times.end());
    want.declared.absorb(std::move(*chunk.declared));
    // Drops the chunk's entries as soon as they are joined, so that the chunk and joined copies do
    // not pile up side by side.
    chunk = RowChunk{};
  }
}

// The expected entries sorted and each core index read and compared, all
// side by side; the findings kept in the order label, key, timestamp.
void check_core_indexes(const LoadedSegment& seg, uint64_t node_count, ExpectedEntries& want, Findings& out) {
  // Each task sorts its own list and writes to its own Findings, so the tasks share nothing they
  // change. The loop at the end then fixes the order of the findings, whichever task finished
  // first.
  Findings label_out, key_out, time_out;
  par::invoke(
      [&] {
        sort_label_major(want.labels);
        check_index<LabelIndexEntry>(
            label_out, "node label index", "node label index",
            [&] { return read_node_label_index(seg.unchecked_bytes(ComponentKindCode::NodeLabelIndex), node_count); },
            want.labels);
      },
      [&] {
        sort_label_major(want.keys);
        check_index<KeyIndexEntry>(
            key_out, "node key index", "node key index",
            [&] { return read_node_key_index(seg.unchecked_bytes(ComponentKindCode::KeyIndex)); }, want.keys);
      },
      [&] {
        sort_label_major(want.times);
        check_index<TimestampIndexEntry>(
            time_out, "node timestamp index", "node timestamp index",
            [&] { return read_node_timestamp_index(seg.unchecked_bytes(ComponentKindCode::TimestampIndex)); },
            want.times);
      },
      [&] { want.declared.finish(); });
  for (Findings* f : {&label_out, &key_out, &time_out}) {
    for (auto& x : f->list) out.list.push_back(std::move(x));
  }
}

}  // namespace

std::vector<ComponentScrubFinding> scrub_semantic_checks(Env& env, const std::string& dir,
                                                         const ManifestState& manifest,
                                                         const SegmentInfo& info) {
  Findings out;
  auto reader = open_segment(env, dir, info, manifest.dense_vector, manifest.secondary_indexes);
  if (!reader) {
    out.add(fmt::format("cannot open segment for node semantic scrub: {}", reader.error().to_string()));
    return std::move(out.list);
  }
  // The pointer refers to the segment held by `reader`, which must therefore stay alive until the
  // sidecars have been checked.
  const LoadedSegment* seg = loaded_segment_of(**reader);
  if (seg == nullptr) {
    out.add("cannot open segment for node semantic scrub: internal error: segment has no stored form");
    return std::move(out.list);
  }
  // The count in the manifest's segment entry is the yardstick: both the record index and the
  // metadata header must agree with it before rows are compared.
  const uint64_t node_count = info.node_count;
  const PayloadBytes records = seg->unchecked_bytes(ComponentKindCode::NodeRecords);
  const PayloadBytes meta = seg->unchecked_bytes(ComponentKindCode::NodeMetadata);

  auto index_rows = read_record_index(records, node_count);
  if (!index_rows) {
    out.add(fmt::format("cannot read node record index for semantic scrub: {}", index_rows.error().to_string()));
    return std::move(out.list);
  }
  auto layout = read_metadata_header(meta, node_count);
  if (!layout) {
    out.add(fmt::format("cannot read node metadata count for semantic scrub: {}", layout.error().to_string()));
    return std::move(out.list);
  }
  if (index_rows->size() != node_count) {
    out.add(fmt::format("node record index count {} does not match node metadata row count {}",
                        index_rows->size(), node_count));
  }

  absl::flat_hash_set<uint32_t> catalog;
  for (const auto& [name, id] : manifest.node_label_tokens) catalog.insert(id);
  std::vector<RowChunk> chunks = scan_rows_in_chunks(meta, *layout, records, *index_rows, catalog, manifest, node_count);
  // Built from the same declarations as the chunks' own expectations, as absorb requires when the
  // chunks are joined.
  ExpectedEntries want(manifest.secondary_indexes);
  join_chunks(chunks, out, want);
  check_core_indexes(*seg, node_count, want, out);
  // Has to follow check_core_indexes, which calls finish() on the declared expectations; before
  // that their entries are neither sorted nor free of duplicates.
  scrub_declared_property_sidecars(*seg, want.declared, out.list);
  return std::move(out.list);
}

}  // namespace velstrand
