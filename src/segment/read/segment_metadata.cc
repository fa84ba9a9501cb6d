// NodeMetadata and EdgeMetadata.
#include "segment/read/segment_metadata.h"

#include <algorithm>
#include <bit>

#include <array>

#include <fmt/format.h>

#include "segment/format/segment_layout.h"

namespace velstrand {

namespace {

// Finds, validates and decodes the fixed-size metadata rows of nodes and edges from a raw payload.
// Node reads start from a parsed layout, whose sizes and region offsets turn a row number into the
// places of its fixed entry, label offsets and label ids. Decoding and id lookup first try plain
// loads behind a few bounds tests, and fall back to checked helpers that return a precise error.
// The prefetch functions only warm the cache, so a row they cannot place is silently skipped.
Result<void> check_region(uint64_t start, uint64_t size, uint64_t len, std::string_view name) {
  uint64_t end = 0;
  // The sum is tested for wrap first, since a wrapped end would look small and pass the length
  // test below.
  if (__builtin_add_overflow(start, size, &end)) {
    return Err(segment_corrupt(fmt::format("{} range overflow", name)));
  }
  // An end equal to the length is accepted, so a region may finish exactly at the end of the
  // payload, and an empty one may start there.
  if (end > len) return Err(segment_corrupt(fmt::format("{} exceeds payload length", name)));
  return {};
}

// Where row `row`'s fixed entry starts.
Result<uint64_t> fixed_entry_position(const NodeMetadataLayout& l, uint64_t row) {
  constexpr std::string_view kOverflow = "node metadata fixed entry offset overflow";
  // Both the product and the sum are checked. With 48-byte entries and a table at 48, row 2 starts
  // at 96 + 48 = 144.
  const uint64_t r = VS_TRY(checked_mul(row, l.fixed_entry_size, kOverflow));
  return checked_add(r, l.fixed_table_offset, kOverflow);
}

constexpr std::string_view kLabelOffsetOverflow = "node metadata label offset entry overflow";

// Where entry `entry` of the label offset table starts.
Result<uint64_t> label_offset_entry_position(const NodeMetadataLayout& l, uint64_t entry) {
  const uint64_t p = VS_TRY(checked_mul(entry, l.label_offset_entry_size, kLabelOffsetOverflow));
  return checked_add(p, l.label_offset_table_offset, kLabelOffsetOverflow);
}

// Where label ID `index` of the label ID region starts.
Result<uint64_t> label_id_position(const NodeMetadataLayout& l, uint64_t index) {
  constexpr std::string_view kOverflow = "node metadata label ID offset overflow";
  const uint64_t at = VS_TRY(checked_mul(index, 4, kOverflow));
  return checked_add(at, l.label_id_region_offset, kOverflow);
}

}  // namespace

// The cost does not grow with the row count: the header, the region bounds and the two ends of the
// label offset table are checked here. Offsets in between are left to the row decoders, which test
// each row's own pair.
Result<std::optional<NodeMetadataLayout>> parse_node_metadata_layout(PayloadBytes meta) {
  const uint64_t len = meta.size();
  if (len < 8) return std::nullopt;
  NodeMetadataLayout l;
  l.row_count = leading_count(meta);
  // An empty table needs no more than its 8-byte count, so this returns before the full header is
  // required. The other layout fields keep their defaults.
  if (l.row_count == 0) return l;
  if (len < kNodeMetadataHeaderLen) {
    return Err(segment_corrupt(
        fmt::format("node metadata header length {} is shorter than {}", len, kNodeMetadataHeaderLen)));
  }
  l.fixed_entry_size = VS_TRY(read_u16_at(meta, 8));
  // Pinning both entry sizes lets the code below and the decoders use literal widths of 48 and 8
  // alongside the sizes held in the layout.
  if (l.fixed_entry_size != kNodeMetadataRowLen) {
    return Err(segment_corrupt(fmt::format("unsupported node metadata fixed entry size {}, expected {}",
                                           l.fixed_entry_size, kNodeMetadataRowLen)));
  }
  l.label_offset_entry_size = VS_TRY(read_u16_at(meta, 10));
  if (l.label_offset_entry_size != kNodeMetadataLabelOffsetLen) {
    return Err(segment_corrupt(
        fmt::format("unsupported node metadata label offset entry size {}, expected {}",
                    l.label_offset_entry_size, kNodeMetadataLabelOffsetLen)));
  }
  l.fixed_table_offset = VS_TRY(read_u64_at(meta, 16));
  l.label_offset_table_offset = VS_TRY(read_u64_at(meta, 24));
  l.label_id_region_offset = VS_TRY(read_u64_at(meta, 32));
  l.label_id_count = VS_TRY(read_u64_at(meta, 40));
  const uint64_t n = l.row_count;
  const uint64_t fixed_size = VS_TRY(checked_mul(n, kNodeMetadataRowLen, "node metadata fixed table overflow"));
  // Label ids take 4 bytes each, so a count of 2^62 would make the region size 2^64 and wrap to 0.
  // This must come before the multiplication in the region check.
  if (l.label_id_count >= (uint64_t{1} << 62)) {
    return Err(segment_corrupt("node metadata label ID region overflow"));
  }
  VS_TRY(check_region(l.fixed_table_offset, fixed_size, len, "node metadata fixed table"));
  // n * 48 fits, so (n + 1) * 8 does too.
  VS_TRY(check_region(l.label_offset_table_offset, (n + 1) * 8, len,
                      "node metadata label offset table"));
  VS_TRY(check_region(l.label_id_region_offset, l.label_id_count * 4, len,
                      "node metadata label ID region"));
  uint64_t max_ids = 0;
  // A product too large for 64 bits saturates, so the limit stays an upper bound instead of
  // wrapping to a small number.
  if (__builtin_mul_overflow(n, uint64_t{kMaxNodeLabels}, &max_ids)) max_ids = UINT64_MAX;
  if (l.label_id_count > max_ids) {
    return Err(segment_corrupt(fmt::format("node metadata label ID count {} exceeds maximum {}",
                                           l.label_id_count, max_ids)));
  }
  const uint64_t first = VS_TRY(read_u64_at(meta, l.label_offset_table_offset));
  if (first != 0) {
    return Err(segment_corrupt(fmt::format("node metadata first label offset must be 0, got {}", first)));
  }
  // Entry n is the last of the n + 1 offsets. The region check above already covers it, so this
  // sum cannot wrap or leave the payload.
  const uint64_t terminal = VS_TRY(read_u64_at(meta, l.label_offset_table_offset + 8 * n));
  if (terminal != l.label_id_count) {
    return Err(segment_corrupt(
        fmt::format("node metadata terminal label offset {} does not match label ID count {}",
                    terminal, l.label_id_count)));
  }
  return l;
}

// The slow half of node_metadata_id_at: it repeats the position arithmetic with checked helpers,
// so a failure comes back as an error. The row is not compared with the row count.
Result<uint64_t> node_metadata_id_at_checked(PayloadBytes meta, const NodeMetadataLayout& l, uint64_t row) {
  return read_u64_at(meta, VS_TRY(fixed_entry_position(l, row)));
}

namespace {

// The row when its fixed entry, its two label offsets and its label ids all
// lie inside the payload and are well formed; nothing otherwise, for the
// checked decoder below to name the fault. One bounds test per region
// instead of one per field: this is the hot path of batch reads.
[[gnu::always_inline]] inline bool decode_row_in_bounds(PayloadBytes meta, const NodeMetadataLayout& l, uint64_t i,
                                                        NodeMetadataRow& row) {
  using detail::load_le;
  const uint64_t n = meta.size();
  uint64_t r = 0, p = 0;
  // Testing r > n first keeps n - r from wrapping. The 48 bytes then cover every field load below:
  // with n = 100 and r = 60 only 40 remain, and the row is refused.
  if (__builtin_mul_overflow(i, uint64_t{l.fixed_entry_size}, &r) || __builtin_add_overflow(r, l.fixed_table_offset, &r) ||
      r > n || n - r < 48) {
    return false;
  }
  // Sixteen bytes hold two neighbouring offsets, this row's start and the next entry, which is its
  // end. For the last row that second entry is the table's terminal offset.
  if (__builtin_mul_overflow(i, uint64_t{l.label_offset_entry_size}, &p) ||
      __builtin_add_overflow(p, l.label_offset_table_offset, &p) || p > n || n - p < 16) {
    return false;
  }
  const uint8_t* f = meta.data() + r;
  // Fields are stored before the labels are checked, so a false return can leave the row partly
  // filled, and callers must not use it.
  row.node_id = load_le<uint64_t>(f);
  row.data_offset = load_le<uint64_t>(f + 8);
  row.data_len = load_le<uint32_t>(f + 16);
  row.updated_at = load_le<int64_t>(f + 20);
  row.weight = std::bit_cast<float>(load_le<uint32_t>(f + 28));
  row.key_len = load_le<uint16_t>(f + 32);
  row.last_write_seq = load_le<uint64_t>(f + 34);
  const uint64_t start = load_le<uint64_t>(meta.data() + p);
  const uint64_t end = load_le<uint64_t>(meta.data() + p + 8);
  // The order test comes first so that the difference cannot wrap. The cap on the count bounds the
  // writes into the label array and the narrowing to uint8_t below.
  if (end < start || end > l.label_id_count || end - start == 0 || end - start > kMaxNodeLabels) return false;
  const uint64_t c = end - start;
  uint64_t at = 0;
  // With start 5, end 7 and the region at 1000, the ids begin at 1020 and need 8 bytes.
  if (__builtin_mul_overflow(start, uint64_t{4}, &at) || __builtin_add_overflow(at, l.label_id_region_offset, &at) ||
      at > n || n - at < 4 * c) {
    return false;
  }
  row.labels.len = static_cast<uint8_t>(c);
  for (uint64_t k = 0; k < c; ++k) {
    const LabelId id = load_le<uint32_t>(meta.data() + at + 4 * k);
    // Equal neighbours fail too, so ids 3, 3 are refused. As the ids strictly ascend, only the
    // first could be 0, which is why the final test looks at that one alone.
    if (k > 0 && id <= row.labels.ids[k - 1]) return false;
    row.labels.ids[k] = id;
  }
  // build_node_label_set's checks beyond order: label 0 is not a label.
  return row.labels.ids[0] != 0;
}

}  // namespace

Result<NodeMetadataRow> decode_node_metadata_row(PayloadBytes meta, const NodeMetadataLayout& l,
                                                 uint64_t i) {
  if (i < l.row_count) {
    // A separate local keeps a half-filled fast attempt out of the row that the checked path
    // builds.
    NodeMetadataRow fast;
    if (decode_row_in_bounds(meta, l, i, fast)) return fast;
  }
  if (i >= l.row_count) {
    return Err(segment_corrupt(
        fmt::format("node metadata index {} out of bounds for count {}", i, l.row_count)));
  }
  const uint64_t r = VS_TRY(fixed_entry_position(l, i));
  // Keeps the whole 48-byte entry addressable in 64 bits before field offsets are added to r.
  if (r > UINT64_MAX - 48) return Err(read_overflow_error("u64"));
  NodeMetadataRow row;
  VS_TRY(read_fixed_fields(meta, r, row, kNodeMetadataFixedFields));
  const uint64_t p = VS_TRY(label_offset_entry_position(l, i));
  const uint64_t start = VS_TRY(read_u64_at(meta, p));
  const uint64_t p_next = VS_TRY(checked_add(p, 8, kLabelOffsetOverflow));
  const uint64_t end = VS_TRY(read_u64_at(meta, p_next));
  if (end < start) {
    return Err(segment_corrupt(fmt::format(
        "node metadata label offsets are not monotonic at row {}: {} > {}", i, start, end)));
  }
  if (end > l.label_id_count) {
    return Err(segment_corrupt(fmt::format("node metadata label end {} exceeds label ID count {}",
                                           end, l.label_id_count)));
  }
  const uint64_t c = end - start;
  // This has to precede the loop below, which writes c ids into an array of kMaxNodeLabels.
  if (c == 0 || c > kMaxNodeLabels) {
    return Err(segment_corrupt(fmt::format("node metadata row {} has invalid label count {}", i, c)));
  }
  std::array<LabelId, kMaxNodeLabels> ids{};
  for (uint64_t k = 0; k < c; ++k) {
    const uint64_t at = VS_TRY(label_id_position(l, start + k));
    ids[k] = VS_TRY(read_u32_at(meta, at));
    if (k > 0 && ids[k] <= ids[k - 1]) {
      return Err(segment_corrupt("node metadata label IDs must be sorted ascending and unique"));
    }
  }
  auto labels = build_node_label_set(std::span<const LabelId>(ids.data(), c));
  if (!labels) {
    return Err(segment_corrupt(
        fmt::format("invalid node metadata label set: {}", labels.error().to_string())));
  }
  row.labels = *labels;
  return row;
}

Result<void> read_node_metadata_row(PayloadBytes meta, const NodeMetadataLayout& l, uint64_t i,
                                    NodeMetadataRow& out) {
  // The fast path writes straight into the caller's row. If it fails, the full decoder replaces
  // the row on success or returns the error, leaving whatever was already written.
  if (i < l.row_count && decode_row_in_bounds(meta, l, i, out)) return {};
  out = VS_TRY(decode_node_metadata_row(meta, l, i));
  return {};
}

namespace {

// The row of `id` in a fixed table that lies wholly inside the payload.
// Segment ids are ascending and mostly dense, so the probe point is
// interpolated between the known end keys, a bounded number of times,
// before bisection takes over; every probe shrinks the open interval.
std::optional<uint64_t> find_row_in_table(const uint8_t* table, uint64_t stride, uint64_t rows, NodeId id) {
  // The load has no bounds check: the caller must have shown that all rows lie inside the payload.
  // It must also pass at least one row, or rows - 1 wraps.
  auto key = [&](uint64_t row) { return detail::load_le<uint64_t>(table + row * stride); };
  uint64_t lo = 0, hi = rows - 1;
  uint64_t klo = key(lo), khi = key(hi);
  if (id < klo || id > khi) return std::nullopt;
  for (int step = 0;; ++step) {
    // klo and khi are the keys at lo and hi throughout, so both ends are already read and a match
    // can only lie strictly between them. Adjacent ends therefore mean the id is absent.
    if (klo == id) return lo;
    if (khi == id) return hi;
    if (hi - lo <= 1 || klo > id || khi < id) return std::nullopt;
    uint64_t mid = lo + (hi - lo) / 2;
    // Six interpolated probes at most, then halving, so unevenly spread ids still cost a
    // logarithmic number of steps.
    if (step < 6 && khi > klo) {
      // The product of two 64-bit differences may need 128 bits. For rows 0 to 100 with keys 1000
      // to 1200, id 1050 gives 50 * 100 / 200, so row 25 is probed.
      const unsigned __int128 span = static_cast<unsigned __int128>(id - klo) * (hi - lo);
      mid = lo + static_cast<uint64_t>(span / (khi - klo));
      // An id close to an end can round onto that end: id 1001 in the same table gives 0. Clamping
      // to row 1 makes the interval shrink, and the earlier exit for adjacent ends guarantees that
      // there is a row to clamp to.
      mid = std::clamp(mid, lo + 1, hi - 1);
    }
    const uint64_t k = key(mid);
    if (k == id) return mid;
    if (k < id) {
      lo = mid;
      klo = k;
    } else {
      hi = mid;
      khi = k;
    }
  }
}

}  // namespace

Result<std::optional<uint64_t>> find_node_metadata_row(PayloadBytes meta,
                                                       const NodeMetadataLayout& l, NodeId id) {
  if (l.row_count == 0) return std::nullopt;
  uint64_t table_len = 0, table_end = 0;
  // One test of the table's end vouches for every probe, provided that an entry is wide enough for
  // its 8-byte id. Otherwise the generic search below checks each probe by itself.
  if (l.fixed_entry_size >= 8 && !__builtin_mul_overflow(l.row_count, uint64_t{l.fixed_entry_size}, &table_len) &&
      !__builtin_add_overflow(table_len, l.fixed_table_offset, &table_end) && table_end <= meta.size()) {
    return find_row_in_table(meta.data() + l.fixed_table_offset, l.fixed_entry_size, l.row_count, id);
  }
  return find_sorted_row(uint64_t{0}, l.row_count, uint64_t{id},
                         [&](uint64_t row) { return node_metadata_id_at(meta, l, row); });
}

Result<NodeMetadataRow> read_node_metadata(PayloadBytes meta, uint64_t row) {
  auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout) return Err(segment_corrupt("node metadata payload is missing"));
  return decode_node_metadata_row(meta, *layout, row);
}

void prefetch_node_metadata_row(PayloadBytes meta, uint64_t row) {
  if (meta.size() < kNodeMetadataHeaderLen) return;
  // The table offset is taken from the header without parsing the layout. A wrong value costs at
  // most a useless prefetch, as the position is tested before use.
  const uint64_t table = detail::load_le<uint64_t>(meta.data() + 16);
  uint64_t at = 0;
  // The write sequence at +34 is what a point read takes from the row.
  if (__builtin_mul_overflow(row, uint64_t{kNodeMetadataRowLen}, &at) ||
      __builtin_add_overflow(at, table, &at) || __builtin_add_overflow(at, 34, &at) ||
      at >= meta.size()) {
    return;
  }
  __builtin_prefetch(meta.data() + at);
}

void prefetch_node_metadata_entry(PayloadBytes meta, const NodeMetadataLayout& l, uint64_t row, int stage,
                                  PayloadBytes records) {
  using detail::load_le;
  const uint64_t n = meta.size();
  uint64_t r = 0, p = 0;
  if (__builtin_mul_overflow(row, uint64_t{l.fixed_entry_size}, &r) || __builtin_add_overflow(r, l.fixed_table_offset, &r) ||
      r > n || n - r < 48) {
    return;
  }
  if (__builtin_mul_overflow(row, uint64_t{l.label_offset_entry_size}, &p) ||
      __builtin_add_overflow(p, l.label_offset_table_offset, &p) || p > n || n - p < 16) {
    return;
  }
  if (stage == 0) {
    __builtin_prefetch(meta.data() + r);
    // A 48-byte entry can straddle two cache lines, so its first and last bytes are both
    // requested.
    __builtin_prefetch(meta.data() + r + 47);
    __builtin_prefetch(meta.data() + p);
    return;
  }
  uint64_t at = 0;
  // This load, and that of the record offset below, really read the lines requested by stage 0.
  // Run without that stage, they may wait for memory themselves.
  const uint64_t start = load_le<uint64_t>(meta.data() + p);
  if (!__builtin_mul_overflow(start, uint64_t{4}, &at) && !__builtin_add_overflow(at, l.label_id_region_offset, &at) &&
      at < n) {
    __builtin_prefetch(meta.data() + at);
  }
  const uint64_t data = load_le<uint64_t>(meta.data() + r + 8);
  // An empty records span fails this test, so callers can pass one to skip the record prefetch.
  if (data < records.size()) {
    __builtin_prefetch(records.data() + data);
    if (records.size() - data > 64) __builtin_prefetch(records.data() + data + 64);
  }
}

Result<EngineSeq> read_node_metadata_write_seq(PayloadBytes meta, uint64_t row) {
  // The fields this read needs, read directly when they are well formed; the
  // checked parse below names any fault.
  using detail::load_le;
  // The length test must stay first, as it makes the header loads at 0, 8 and 16 valid.
  if (meta.size() >= kNodeMetadataHeaderLen && row < load_le<uint64_t>(meta.data()) &&
      load_le<uint16_t>(meta.data() + 8) == kNodeMetadataRowLen) {
    uint64_t at = 0;
    // For row 3 of a table at 48 the sequence is at 144 + 48 + 34 = 226, and 8 bytes must remain
    // from there.
    if (!__builtin_mul_overflow(row, uint64_t{kNodeMetadataRowLen}, &at) &&
        !__builtin_add_overflow(at, load_le<uint64_t>(meta.data() + 16), &at) &&
        !__builtin_add_overflow(at, 34, &at) && at <= meta.size() && meta.size() - at >= 8) {
      return load_le<uint64_t>(meta.data() + at);
    }
  }
  auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout) return Err(segment_corrupt("node metadata payload is missing"));
  if (row >= layout->row_count) {
    return Err(segment_corrupt(
        fmt::format("node metadata index {} out of bounds for count {}", row, layout->row_count)));
  }
  const uint64_t r = VS_TRY(fixed_entry_position(*layout, row));
  if (r > UINT64_MAX - 34) return Err(read_overflow_error("u64"));
  return read_u64_at(meta, r + 34);
}

Result<EdgeMetadataRow> read_edge_metadata(PayloadBytes meta, uint64_t i) {
  // Rows follow the 8-byte count directly, so row 2 starts at 8 + 160 = 168.
  const uint64_t r = VS_TRY(fixed_row_offset(i, 80, 8, "u64", 80));
  // Fields are placed through the offset table, so the struct's member order may differ from the
  // stored order, as it does for label_id.
  return read_fixed_row<EdgeMetadataRow>(meta, r, kEdgeMetadataFixedFields);
}

}  // namespace velstrand
