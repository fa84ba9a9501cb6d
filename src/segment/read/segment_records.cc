// NodeRecords, EdgeRecords and Tombstones payloads.
#include "segment/read/segment_records.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/msgpack.h"
#include "core/plain_props.h"
#include "core/prop_codec.h"
#include "util/cpu_pool.h"
#include "util/parallel.h"

namespace velstrand {

namespace {

// The search over a row table known to lie wholly inside the payload: no
// per-read bounds checks on the path every point read takes.
std::optional<RecordIndexHit> search_checked_rows(const uint8_t* rows, uint64_t n, uint64_t id) {
  using detail::load_le;
  const uint64_t first = load_le<uint64_t>(rows);
  const uint64_t last = load_le<uint64_t>(rows + 16 * (n - 1));
  if (id < first || id > last) return std::nullopt;
  // As below: ids ascend without repeats, so the id's row lies within
  // id - first rows of the first and last - id rows of the last.
  const uint64_t after_first = id - first;
  const uint64_t before_last = last - id;
  uint64_t lo = before_last >= n - 1 ? 0 : n - 1 - before_last;
  uint64_t hi = after_first >= n - 1 ? n : after_first + 1;
  if (lo >= hi) lo = 0, hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint64_t key = load_le<uint64_t>(rows + 16 * mid);
    if (key < id) {
      lo = mid + 1;
    } else if (key > id) {
      hi = mid;
    } else {
      return RecordIndexHit{mid, load_le<uint64_t>(rows + 16 * mid + 8)};
    }
  }
  return std::nullopt;
}

}  // namespace

DenseRecordOffsets dense_record_offsets(PayloadBytes records, std::span<const uint64_t> plain_rows) {
  DenseRecordOffsets out;
  if (records.size() < 8) return out;
  const uint64_t n = leading_count(records);
  if (n == 0 || n > (records.size() - 8) / 16) return out;
  const uint8_t* rows = records.data() + 8;
  const uint64_t first = detail::load_le<uint64_t>(rows);
  if (first > UINT64_MAX - (n - 1)) return out;
  for (uint64_t i = 0; i < n; ++i) {
    if (detail::load_le<uint64_t>(rows + 16 * i) != first + i) return out;
    if ((detail::load_le<uint64_t>(rows + 16 * i + 8) & DenseRecordOffsets::kPlainBit) != 0) return out;
  }
  out.first = first;
  out.offsets.resize(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t plain = row_props_plain(plain_rows, i) ? DenseRecordOffsets::kPlainBit : 0;
    out.offsets[static_cast<size_t>(i)] = detail::load_le<uint64_t>(rows + 16 * i + 8) | plain;
  }
  return out;
}

Result<std::optional<RecordIndexHit>> find_record_index_row(PayloadBytes records, uint64_t id) {
  if (records.size() < 8) return std::nullopt;
  const uint64_t n = leading_count(records);
  if (n > 0 && n <= (records.size() - 8) / 16) return search_checked_rows(records.data() + 8, n, id);
  // Ids outside the first and last rows are not here. Segments of a growing
  // database hold mostly disjoint id ranges, so this answers most misses
  // from two hot cache lines. Rows that cannot be read leave the search to
  // report them as before.
  uint64_t lo = 0, hi = n;
  if (n > 0 && n <= (UINT64_MAX - 8) / 16) {
    auto first = read_u64_at(records, 8);
    auto last = read_u64_at(records, 8 + 16 * (n - 1));
    if (first && last) {
      if (id < *first || id > *last) return std::nullopt;
      // Ids are unique and ascending, so at most id - first rows lie between
      // the first row and the id's, and at most last - id between it and
      // the last row. For the engine's own ids, which a segment mostly holds
      // without gaps, that leaves one row to read.
      const uint64_t after_first = id - *first;
      const uint64_t before_last = *last - id;
      const uint64_t narrow_lo = before_last >= n - 1 ? 0 : n - 1 - before_last;
      const uint64_t narrow_hi = after_first >= n - 1 ? n : after_first + 1;
      if (narrow_lo < narrow_hi) {
        lo = narrow_lo;
        hi = narrow_hi;
      }
    }
  }
  // 8 + 16 * row cannot overflow unchecked for any row < 2^60; larger
  // counts fail the read below anyway, but keep the arithmetic honest.
  auto row_at = [&](uint64_t row) { return fixed_row_offset(row, 16, 8, "u64"); };
  const std::optional<uint64_t> hit = VS_TRY(find_sorted_row(lo, hi, uint64_t{id}, [&](uint64_t row) -> Result<uint64_t> {
    return read_u64_at(records, VS_TRY(row_at(row)));
  }));
  if (!hit) return std::nullopt;
  const uint64_t offset = VS_TRY(read_u64_at(records, VS_TRY(row_at(*hit)) + 8));
  return RecordIndexHit{*hit, offset};
}

Result<uint64_t> record_offset_at_row(PayloadBytes records, uint64_t row) {
  uint64_t at = 0;
  if (__builtin_mul_overflow(row, uint64_t{16}, &at) || __builtin_add_overflow(at, 16, &at)) {
    return Err(read_overflow_error("u64"));
  }
  return read_u64_at(records, at);
}

void prefetch_record_row(PayloadBytes records, uint64_t row, int stage) {
  uint64_t at = 0;
  if (__builtin_mul_overflow(row, uint64_t{16}, &at) || __builtin_add_overflow(at, 8, &at) || at > records.size() ||
      records.size() - at < 16) {
    return;
  }
  if (stage == 0) {
    __builtin_prefetch(records.data() + at);
    return;
  }
  const uint64_t offset = detail::load_le<uint64_t>(records.data() + at + 8);
  if (offset < records.size()) __builtin_prefetch(records.data() + offset);
}

Result<PropMap> decode_stored_node_props(NodeId id, std::span<const uint8_t> stored_props) {
  auto decoded = decode_props_msgpack(stored_props);
  if (!decoded) {
    return Err(segment_corrupt(fmt::format("node {} props decode: {}", id, decoded.error().message)));
  }
  return std::move(*decoded);
}

namespace {

Result<PropMap> decode_record_props(PayloadBytes props, uint64_t at, std::string_view what) {
  auto decoded = decode_props_msgpack(props);
  if (!decoded) {
    return Err(segment_corrupt(
        fmt::format("{} props decode at offset {}: {}", what, at, decoded.error().message)));
  }
  return std::move(*decoded);
}

// Every field of the node record at `p` but its properties, whose bytes
// come back (from their first byte, ending the record) for the caller.
Result<PayloadBytes> read_node_record_head_checked(PayloadBytes records, uint64_t p, NodeId id, NodeRecord& r,
                                                   uint64_t& props_at) {
  const uint8_t c = VS_TRY(read_u8_at(records, p));
  if (c == 0 || c > kMaxNodeLabels) {
    return Err(segment_corrupt(fmt::format("node record {} has invalid label count {}", id, c)));
  }
  // p < len here, so p + 1 + 4c cannot overflow.
  std::array<LabelId, kMaxNodeLabels> ids{};
  for (uint8_t k = 0; k < c; ++k) {
    ids[k] = VS_TRY(read_u32_at(records, p + 1 + 4 * uint64_t{k}));
    if (k > 0 && ids[k] <= ids[k - 1]) {
      return Err(segment_corrupt(
          fmt::format("node record {} label IDs must be sorted ascending and unique", id)));
    }
  }
  r.id = id;
  auto labels = build_node_label_set(std::span<const LabelId>(ids.data(), c));
  if (!labels) {
    return Err(segment_corrupt(
        fmt::format("invalid label set on node record {}: {}", id, labels.error().to_string())));
  }
  r.labels = *labels;
  const uint64_t key_len_at = p + 1 + 4 * uint64_t{c};
  const uint16_t k = VS_TRY(read_u16_at(records, key_len_at));
  const uint64_t key_at = key_len_at + 2;
  const PayloadBytes key = VS_TRY(read_byte_slice_at(records, key_at, k));
  const std::string_view key_text(reinterpret_cast<const char*>(key.data()), key.size());
  if (!is_valid_utf8(key_text)) {
    return Err(segment_corrupt(fmt::format("invalid UTF-8 in node key at offset {}", key_at)));
  }
  r.key.assign(key_text);
  const uint64_t v = key_at + k;  // inside the payload: the slice fit
  r.created_at = VS_TRY(read_i64_at(records, v));
  r.updated_at = VS_TRY(read_i64_at(records, v + 8));
  r.weight = VS_TRY(read_f32_at(records, v + 16));
  const uint32_t q = VS_TRY(read_u32_at(records, v + 20));
  props_at = v + 24;
  return read_byte_slice_at(records, v + 24, q);
}

// The bytes of the record at `p` that read_node_record_head reads with one
// bounds test for the whole record.
struct CleanNodeRecord {
  const uint8_t* labels;  // c little-endian u32
  uint8_t label_count;
  std::string_view key;
  const uint8_t* times;  // created_at, updated_at, weight, props length
  uint64_t props_at;
  uint32_t props_len;
};

std::optional<CleanNodeRecord> known_clean_node_record(PayloadBytes records, uint64_t p);

// The record at `p` when it fits its payload and holds nothing the checks
// refuse (labels, label set, key text); nothing for any other, which the
// field-by-field read reports.
std::optional<CleanNodeRecord> clean_node_record(PayloadBytes records, uint64_t p) {
  std::optional<CleanNodeRecord> r = known_clean_node_record(records, p);
  if (!r) return std::nullopt;
  std::array<LabelId, kMaxNodeLabels> ids{};
  for (uint8_t k = 0; k < r->label_count; ++k) {
    ids[k] = detail::load_le<uint32_t>(r->labels + 4 * k);
    if (k > 0 && ids[k] <= ids[k - 1]) return std::nullopt;
  }
  if (!build_node_label_set(std::span<const LabelId>(ids.data(), r->label_count)) || !is_valid_utf8(r->key)) {
    return std::nullopt;
  }
  return r;
}

// Every field of a record clean_node_record accepted but its properties,
// whose bytes come back.
PayloadBytes read_clean_node_record_head(PayloadBytes records, const CleanNodeRecord& c, NodeId id, NodeRecord& r,
                                         uint64_t& props_at) {
  r.id = id;
  for (uint8_t k = 0; k < c.label_count; ++k) r.labels.ids[k] = detail::load_le<uint32_t>(c.labels + 4 * k);
  r.labels.len = c.label_count;
  // Into the room the string has, without the general replace of assign:
  // a point read's record is kept from call to call.
  r.key.clear();
  r.key.append(c.key);
  r.created_at = detail::load_le<int64_t>(c.times);
  r.updated_at = detail::load_le<int64_t>(c.times + 8);
  r.weight = std::bit_cast<float>(detail::load_le<uint32_t>(c.times + 16));
  props_at = c.props_at;
  return records.subspan(static_cast<size_t>(c.props_at), c.props_len);
}

// read_node_record_head with one bounds test for the whole record: a record
// that fits its payload and holds nothing the checks refuse is read here;
// any other is read again field by field, for the error that names it.
Result<PayloadBytes> read_node_record_head(PayloadBytes records, uint64_t p, NodeId id, NodeRecord& r,
                                           uint64_t& props_at) {
  const std::optional<CleanNodeRecord> clean = clean_node_record(records, p);
  if (!clean) return read_node_record_head_checked(records, p, id, r, props_at);
  return read_clean_node_record_head(records, *clean, id, r, props_at);
}

// The record of a row whose plain_prop_rows bit is set: clean_node_record
// accepted it when the bits were computed, and the payload does not change,
// so its labels and key need no second look. Its lengths are still held to
// the payload, so that bytes changed under the mapping cannot lead a read
// outside it; such a record gets the full checks.
std::optional<CleanNodeRecord> known_clean_node_record(PayloadBytes records, uint64_t p) {
  const uint64_t n = records.size();
  if (p >= n) return std::nullopt;
  const uint8_t* b = records.data() + p;
  const uint64_t room = n - p;
  const uint8_t c = b[0];
  const uint64_t head = 1 + 4 * uint64_t{c} + 2;
  if (c == 0 || c > kMaxNodeLabels || room < head) return std::nullopt;
  const uint16_t k = detail::load_le<uint16_t>(b + head - 2);
  if (room - head < uint64_t{k} + 24) return std::nullopt;
  const uint8_t* v = b + head + k;
  const uint32_t q = detail::load_le<uint32_t>(v + 20);
  if (room - head - k - 24 < q) return std::nullopt;
  return CleanNodeRecord{b + 1, c, std::string_view(reinterpret_cast<const char*>(b + head), k), v,
                         p + head + k + 24, q};
}

}  // namespace

std::vector<uint64_t> plain_prop_rows(PayloadBytes records) {
  std::vector<uint64_t> bits;
  if (records.size() < 8) return bits;
  const uint64_t n = leading_count(records);
  if (n == 0 || n > (records.size() - 8) / 16) return bits;
  bits.assign(static_cast<size_t>((n + 63) / 64), 0);
  const uint8_t* rows = records.data() + 8;
  // Each piece fills whole words.
  constexpr size_t kWordsPerPiece = 64;
  auto read_words = [&](size_t first, size_t last) {
    for (size_t w = first; w < last; ++w) {
      uint64_t word = 0;
      for (uint64_t row = 64 * uint64_t{w}; row < std::min<uint64_t>(n, 64 * uint64_t{w} + 64); ++row) {
        const auto clean = clean_node_record(records, detail::load_le<uint64_t>(rows + 16 * row + 8));
        if (clean && is_plain_props(records.subspan(static_cast<size_t>(clean->props_at), clean->props_len))) {
          word |= uint64_t{1} << (row % 64);
        }
      }
      bits[w] = word;
    }
  };
  if (bits.size() > 4 * kWordsPerPiece) {
    shared_cpu_pool().execute([&] { par::for_each_range(0, bits.size(), kWordsPerPiece, read_words); });
  } else {
    read_words(0, bits.size());
  }
  return bits;
}


Result<std::pair<NodeRecord, uint64_t>> read_node_record(PayloadBytes records, uint64_t p,
                                                         NodeId id) {
  NodeRecord r;
  uint64_t at = 0;
  const PayloadBytes props = VS_TRY(read_node_record_head(records, p, id, r, at));
  r.props = VS_TRY(decode_record_props(props, at, "node"));
  return std::pair<NodeRecord, uint64_t>{std::move(r), at + props.size()};
}

bool pick_plain_props(std::span<const uint8_t> props, std::span<const std::string> keys, PropMap& picked) {
  return walk_plain_props(props, [&](std::string_view key, const PlainPropValue& v) {
    for (const std::string& k : keys) {
      if (k == key) {
        picked.emplace_hint(picked.end(), std::string(key), plain_prop_value(v));
        break;
      }
    }
    return true;
  });
}

Result<void> read_node_record_keeping_props_into(PayloadBytes records, uint64_t p, NodeId id,
                                                 std::span<const std::string> decode_keys,
                                                 StoredNodeRecord& out) {
  uint64_t at = 0;
  const PayloadBytes props = VS_TRY(read_node_record_head(records, p, id, out.record, at));
  out.record.write_seq = 0;
  PropMap& picked = out.record.props;
  picked.clear();
  const bool plain = pick_plain_props(props, decode_keys, picked);
  if (plain) {
    out.stored_props.emplace(props.begin(), props.end());
  } else {
    out.stored_props.reset();
    picked = VS_TRY(decode_record_props(props, at, "node"));
  }
  return {};
}

Result<void> read_node_record_borrowing_props_into(PayloadBytes records, uint64_t p, NodeId id,
                                                   NodeRecord& out,
                                                   std::optional<PayloadBytes>& plain_props,
                                                   bool known_plain) {
  uint64_t at = 0;
  const std::optional<CleanNodeRecord> known = known_plain ? known_clean_node_record(records, p) : std::nullopt;
  const PayloadBytes props = known ? read_clean_node_record_head(records, *known, id, out, at)
                                   : VS_TRY(read_node_record_head(records, p, id, out, at));
  known_plain = known.has_value();
  out.write_seq = 0;
  out.props.clear();
  if (known_plain || is_plain_props(props)) {
    plain_props = props;
  } else {
    plain_props.reset();
    out.props = VS_TRY(decode_record_props(props, at, "node"));
  }
  return {};
}

Result<StoredNodeRecord> read_node_record_keeping_props(PayloadBytes records, uint64_t p, NodeId id,
                                                        std::span<const std::string> decode_keys) {
  StoredNodeRecord out;
  VS_TRY(read_node_record_keeping_props_into(records, p, id, decode_keys, out));
  return out;
}

Result<EdgeRecord> decode_edge_record(PayloadBytes records, uint64_t p, EdgeId id) {
  if (p > UINT64_MAX - 60) return Err(read_overflow_error("u64"));
  EdgeRecord r;
  r.id = id;
  using T = EdgeRecord;
  static constexpr std::tuple kFixed{
      fixed_field<uint64_t>(&T::from_id, 0),      fixed_field<uint64_t>(&T::to_id, 8),
      fixed_field<uint32_t>(&T::label_id, 16),    fixed_field<int64_t>(&T::created_at, 20),
      fixed_field<int64_t>(&T::updated_at, 28),   fixed_field<float>(&T::weight, 36),
      fixed_field<int64_t>(&T::valid_from, 40),   fixed_field<int64_t>(&T::valid_to, 48)};
  VS_TRY(read_fixed_fields(records, p, r, kFixed));
  const uint32_t q = VS_TRY(read_u32_at(records, p + 56));
  const PayloadBytes props = VS_TRY(read_byte_slice_at(records, p + 60, q));
  r.props = VS_TRY(decode_record_props(props, p + 60, "edge"));
  return r;
}

Result<PropMap> decode_selected_properties(PayloadBytes records, uint64_t length_at,
                                           const PropertyNeeds& needs, std::string_view what) {
  if (needs.kind == PropertyNeeds::Kind::None) return PropMap{};
  const uint32_t q = VS_TRY(read_u32_at(records, length_at));
  const PayloadBytes props = VS_TRY(read_byte_slice_at(records, length_at + 4, q));
  if (needs.kind == PropertyNeeds::Kind::All) return decode_record_props(props, length_at + 4, what);
  // Only the listed keys' values are decoded; the others are skipped over.
  PropMap picked;
  auto fail = [&](const MsgpackError& e) {
    return Err(segment_corrupt(fmt::format("{} props decode at offset {}: {}", what, length_at + 4, e.message)));
  };
  MsgpackReader reader(props);
  auto entries = reader.read_map_header();
  if (!entries) return fail(entries.error());
  for (uint32_t i = 0; i < *entries; ++i) {
    auto key = reader.read_str();
    if (!key) return fail(key.error());
    const bool wanted = std::find(needs.keys.begin(), needs.keys.end(), *key) != needs.keys.end();
    if (!wanted) {
      if (auto skipped = reader.skip_value(); !skipped) return fail(skipped.error());
      continue;
    }
    auto value = read_prop_value_msgpack(reader);
    if (!value) return fail(value.error());
    picked.insert_or_assign(std::string(*key), std::move(*value));
  }
  return picked;
}

Result<SelectedNodeFields> decode_selected_node_fields(PayloadBytes records, uint64_t p, NodeId id,
                                                       const NodeRowNeeds& needs) {
  const uint8_t c = VS_TRY(read_u8_at(records, p));
  if (c == 0 || c > kMaxNodeLabels) {
    return Err(segment_corrupt(
        fmt::format("node {} selected-field decode has invalid label count {}", id, c)));
  }
  const uint64_t key_len_at = p + 1 + 4 * uint64_t{c};
  const uint16_t k = VS_TRY(read_u16_at(records, key_len_at));
  const uint64_t key_at = key_len_at + 2;
  const uint64_t s = key_at + k;  // key_len_at fit, so no overflow
  SelectedNodeFields out;
  if (needs.include_key) {
    const PayloadBytes key = VS_TRY(read_byte_slice_at(records, key_at, k));
    const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
    if (!is_valid_utf8(text)) {
      return Err(segment_corrupt(fmt::format("invalid UTF-8 in node key at offset {}", key_at)));
    }
    out.key.emplace(text);
  }
  if (needs.include_created_at) out.created_at = VS_TRY(read_i64_at(records, s));
  out.props = VS_TRY(decode_selected_properties(records, s + 20, needs.props, "node"));
  return out;
}

namespace {

// The MessagePack properties of the node record at `p` and their offset.
struct NodePropsSlice {
  PayloadBytes bytes;
  uint64_t offset = 0;
};

Result<NodePropsSlice> node_props_slice(PayloadBytes records, uint64_t p, NodeId id) {
  const uint8_t c = VS_TRY(read_u8_at(records, p));
  if (c == 0 || c > kMaxNodeLabels) {
    return Err(segment_corrupt(fmt::format("node {} selected-field decode has invalid label count {}", id, c)));
  }
  const uint64_t key_len_at = p + 1 + 4 * uint64_t{c};
  const uint16_t k = VS_TRY(read_u16_at(records, key_len_at));
  const uint64_t length_at = key_len_at + 2 + k + 20;
  const uint32_t q = VS_TRY(read_u32_at(records, length_at));
  const PayloadBytes props = VS_TRY(read_byte_slice_at(records, length_at + 4, q));
  return NodePropsSlice{props, length_at + 4};
}

EngineError node_props_error(const NodePropsSlice& slice, const MsgpackError& e) {
  return segment_corrupt(fmt::format("node props decode at offset {}: {}", slice.offset, e.message));
}

}  // namespace

Result<void> decode_node_properties(PayloadBytes records, uint64_t p, NodeId id, std::span<const std::string> keys,
                                    std::span<std::optional<PropValue>> values) {
  for (std::optional<PropValue>& v : values) v.reset();
  const NodePropsSlice slice = VS_TRY(node_props_slice(records, p, id));
  auto fail = [&](const MsgpackError& e) { return Err(node_props_error(slice, e)); };
  MsgpackReader reader(slice.bytes);
  auto entries = reader.read_map_header();
  if (!entries) return fail(entries.error());
  for (uint32_t i = 0; i < *entries; ++i) {
    auto name = reader.read_str();
    if (!name) return fail(name.error());
    const auto wanted = std::find(keys.begin(), keys.end(), *name);
    if (wanted == keys.end()) {
      if (auto skipped = reader.skip_value(); !skipped) return fail(skipped.error());
      continue;
    }
    auto value = read_prop_value_msgpack(reader);  // of a key stored twice, the later wins
    if (!value) return fail(value.error());
    values[static_cast<size_t>(wanted - keys.begin())] = std::move(*value);
  }
  return {};
}

namespace {

void assign_plain_value(PropValue& slot, const PlainPropValue& v) {
  switch (v.tag) {
    case PropTag::Bool: slot.v.emplace<bool>(v.b); return;
    case PropTag::Int: slot.v.emplace<int64_t>(v.i); return;
    case PropTag::UInt: slot.v.emplace<uint64_t>(v.u); return;
    case PropTag::Float: slot.v.emplace<double>(v.f); return;
    case PropTag::String:
      if (auto* s = std::get_if<std::string>(&slot.v)) {
        s->assign(v.s);
      } else {
        slot.v.emplace<std::string>(v.s);
      }
      return;
    default: slot = PropValue::null(); return;
  }
}

// The bytes of one fixed-width MessagePack scalar starting with marker
// `m` (marker included), or 0 for any other marker.
size_t fixed_scalar_size(uint8_t m) {
  if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return 1;
  switch (m) {
    case 0xcc: case 0xd0: return 2;
    case 0xcd: case 0xd1: return 3;
    case 0xca: case 0xce: case 0xd2: return 5;
    case 0xcb: case 0xcf: case 0xd3: return 9;
    default: return 0;
  }
}

// `a == b` for property names, which are short: compared here rather
// than in a library call.
bool same_short_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Steps over a scalar or a string: true when it was one of those and fit.
bool skip_scalar_or_str(plain_props_detail::Cursor& c) {
  if (c.p == c.end) return false;
  if (const size_t n = fixed_scalar_size(*c.p); n != 0) {
    const uint8_t* at = nullptr;
    return c.take(n, at);
  }
  std::string_view s;
  return c.str(s);
}

// Steps over a value the way the decoder's skip would, for the forms
// stored values mostly take: a scalar, a string (the Null form among
// them), or a one-entry map of a string and either. False for anything
// else, which is left to the decoder.
bool skip_stored_value(plain_props_detail::Cursor& c) {
  if (c.end - c.p >= 8 && c.peek8() == plain_props_detail::kStringVariantHead) {
    c.p += 8;
    std::string_view s;
    return c.str(s);
  }
  if (c.p != c.end && *c.p == 0x81) {
    ++c.p;
    std::string_view name;
    return c.str(name) && skip_scalar_or_str(c);
  }
  return skip_scalar_or_str(c);
}

// The walk of decode_node_properties over a map whose wanted values are
// plain (core/plain_props.h) and whose other values skip_stored_value
// steps over: the other entries' bytes are passed by their lengths,
// unread, as the decoder passes them. Each wanted entry's value is read
// into `slot(k)`, then `take(k, value)`, in stored order (of a key stored
// twice the later comes last, as it wins in the decoder). False when the
// decoder has to answer instead, after some entries may have been taken.
template <typename Slot, typename Take>
bool walk_wanted_plain(std::span<const uint8_t> bytes, std::span<const std::string> keys, Slot&& slot,
                       Take&& take) {
  plain_props_detail::Cursor c{bytes.data(), bytes.data() + bytes.size()};
  uint32_t n = 0;
  if (!plain_props_detail::map_header(c, n)) return false;
  for (uint32_t e = 0; e < n; ++e) {
    std::string_view name;
    if (!c.str(name)) return false;
    size_t k = 0;
    while (k < keys.size() && !same_short_bytes(keys[k], name)) ++k;
    if (k == keys.size()) {
      if (!skip_stored_value(c)) return false;
      continue;
    }
    PlainPropValue& v = slot(k);
    if (!plain_props_detail::value(c, v)) return false;
    take(k, static_cast<const PlainPropValue&>(v));
  }
  return true;
}

// The property map bytes of the node record at `p`, when its fields fit
// `records`; nothing otherwise (node_props_slice then names the fault).
std::optional<std::span<const uint8_t>> node_props_in_bounds(PayloadBytes records, uint64_t p) {
  const uint64_t n = records.size();
  if (p >= n) return std::nullopt;
  const uint8_t c = records[p];
  if (c == 0 || c > kMaxNodeLabels) return std::nullopt;
  const uint64_t key_len_at = p + 1 + 4 * uint64_t{c};
  if (key_len_at > n || n - key_len_at < 2) return std::nullopt;
  const uint64_t length_at = key_len_at + 2 + detail::load_le<uint16_t>(records.data() + key_len_at) + 20;
  if (length_at > n || n - length_at < 4) return std::nullopt;
  const uint32_t q = detail::load_le<uint32_t>(records.data() + length_at);
  if (n - length_at - 4 < q) return std::nullopt;
  return std::span<const uint8_t>(records.data() + length_at + 4, q);
}

}  // namespace

Result<void> read_node_properties_into(PayloadBytes records, uint64_t p, NodeId id,
                                       std::span<const std::string> keys, std::span<PropValue> slots,
                                       std::span<uint8_t> found) {
  std::fill(found.begin(), found.end(), 0);
  const NodePropsSlice slice = VS_TRY(node_props_slice(records, p, id));
  PlainPropValue read;
  if (walk_wanted_plain(
          slice.bytes, keys, [&](size_t) -> PlainPropValue& { return read; },
          [&](size_t k, const PlainPropValue& v) {
            assign_plain_value(slots[k], v);
            found[k] = 1;
          })) {
    return {};
  }
  std::vector<std::optional<PropValue>> values(keys.size());
  VS_TRY(decode_node_properties(records, p, id, keys, values));
  for (size_t k = 0; k < keys.size(); ++k) {
    found[k] = values[k].has_value();
    if (values[k]) slots[k] = std::move(*values[k]);
  }
  return {};
}

// Flattened: the cursor's steps, called once per value, keep the cursor in
// registers rather than passing it through memory.
[[gnu::flatten]] bool read_node_plain_properties(PayloadBytes records, uint64_t offset,
                                                 std::span<const std::string> keys,
                                                 std::span<PlainPropValue> values) {
  const std::optional<std::span<const uint8_t>> props = node_props_in_bounds(records, offset);
  if (!props) return false;
  for (PlainPropValue& v : values) v.tag = PropTag::Null;
  // Each value is read where the caller keeps it: a copy of one just
  // written field by field would wait on those stores.
  return walk_wanted_plain(
      *props, keys, [&](size_t k) -> PlainPropValue& { return values[k]; }, [](size_t, const PlainPropValue&) {});
}

Result<std::optional<PropValue>> decode_node_property(PayloadBytes records, uint64_t p, NodeId id,
                                                      std::string_view key) {
  const std::string keys[] = {std::string(key)};
  std::optional<PropValue> found;
  VS_TRY(decode_node_properties(records, p, id, keys, std::span(&found, 1)));
  return found;
}

Result<std::optional<PayloadBytes>> node_property_bytes(PayloadBytes records, uint64_t p, NodeId id,
                                                        std::string_view key) {
  const NodePropsSlice slice = VS_TRY(node_props_slice(records, p, id));
  auto fail = [&](const MsgpackError& e) { return Err(node_props_error(slice, e)); };
  MsgpackReader reader(slice.bytes);
  auto entries = reader.read_map_header();
  if (!entries) return fail(entries.error());
  std::optional<PayloadBytes> found;
  for (uint32_t i = 0; i < *entries; ++i) {
    auto name = reader.read_str();
    if (!name) return fail(name.error());
    const PayloadBytes before = reader.rest();
    if (auto skipped = reader.skip_value(); !skipped) return fail(skipped.error());
    if (*name == key) found = before.first(before.size() - reader.rest().size());
  }
  return found;
}

Result<void> parse_tombstone_sets(PayloadBytes tombstones, TombstoneMarks& nodes,
                                  TombstoneMarks& edges) {
  if (tombstones.size() < 8) return {};
  const uint64_t n = leading_count(tombstones);
  const uint64_t len = tombstones.size();
  // Entries beyond the payload stop the load at the first one, so the
  // count never sizes anything by itself.
  for (uint64_t j = 0; j < n; ++j) {
    const uint64_t at = 8 + 25 * j;  // j < len / 25 below, no overflow
    if (j >= len / 25 + 1 || at + 25 > len) {
      return Err(segment_corrupt(
          fmt::format("tombstone entry {} at offset {} exceeds file length {}", j, at, len)));
    }
    const uint8_t* e = tombstones.data() + at;
    const uint64_t id = detail::load_le<uint64_t>(e + 1);
    const DeletionMark mark{detail::load_le<int64_t>(e + 9), detail::load_le<uint64_t>(e + 17)};
    if (e[0] == 0) {
      nodes.insert_or_assign(id, mark);
    } else if (e[0] == 1) {
      edges.insert_or_assign(id, mark);
    }
  }
  return {};
}

}  // namespace velstrand
