// Pipeline cursors: the two payloads, the envelope checks both decoders run
// in one order (prefix, text length, base64url, decoded length, minimum
// size, checksum, magic, version), and the key check of a native cursor.
// The prefix is checked before the text length, unlike graph-row cursors.
#include "query/exec/page/pipeline_cursor.h"

#include <fmt/format.h>

#include <algorithm>

#include "query/exec/page/cursor_position.h"
#include "query/exec/page/graph_row_cursor.h"
#include "query/expr/cursor_text.h"
#include "query/expr/shared_helpers.h"
#include "query/expr/unicode_text.h"
#include "query/plan/pipeline_schema.h"
#include "query/requests/graph_row_normalize.h"
#include "util/bytes.h"

namespace velstrand::query {

namespace {

// Both payload kinds carry the same text prefix, so these eight bytes are what tells a native
// cursor from a delegated one. Each decoder accepts only its own.
constexpr std::string_view kNativeMagic = "VLR34PL1";
constexpr std::string_view kDelegatedMagic = "VLR34PC1";
constexpr uint8_t kVersion = 1;
// Magic, version and checksum; the delegated form adds its u32 length.
constexpr size_t kNativeMinimumPayload = 17;
// 8 magic + 1 version + 4 length + 8 checksum = 21, which is the size with an empty inner cursor.
constexpr size_t kDelegatedMinimumPayload = 21;

// The checksum is not added here: the caller appends its fields first, and finish_payload closes
// the payload.
Bytes start_payload(std::string_view magic) {
  Bytes out(magic.begin(), magic.end());
  out.push_back(kVersion);
  return out;
}

// Checksum, size bound, prefix and text.
Result<std::string> finish_payload(Bytes out, uint64_t max_cursor_bytes) {
  // Appended before the size test, so the limit counts the 8 checksum bytes too. open_payload
  // compares the same full size, so under an equal limit it does not refuse for size a payload
  // that was emitted here.
  append_cursor_checksum(out);
  if (out.size() > max_cursor_bytes) {
    return Err(cursor_error(fmt::format(
        "emitted graph pipeline cursor payload is {} bytes, exceeding max_cursor_bytes {}", out.size(), max_cursor_bytes)));
  }
  return std::string(kGraphPipelineCursorPrefix) + encode_base64url(out);
}

// The decoded payload without its checksum, positioned after the version.
struct OpenedPayload {
  // Must live as long as `reader`, which reads from this storage without owning it. Copying the
  // struct would leave the copy's reader on the first one's bytes.
  Bytes bytes;
  CursorReader reader;
};

Result<OpenedPayload> open_payload(std::string_view text, uint64_t max_cursor_bytes, std::string_view magic,
                                   size_t minimum) {
  if (!text.starts_with(kGraphPipelineCursorPrefix)) return Err(cursor_error("invalid graph pipeline cursor prefix"));
  // Lets an oversized text be refused before any decoding work. Without a bound this test is
  // skipped, and the decoded size below is the one that limits.
  const std::optional<uint64_t> bound = graph_row_cursor_text_bound(max_cursor_bytes);
  if (bound && text.size() > *bound) {
    return Err(cursor_error(fmt::format("encoded graph pipeline cursor is too large to decode within max_cursor_bytes {}",
                                        max_cursor_bytes)));
  }
  Bytes bytes = VS_TRY(decode_base64url_cursor(text.substr(kGraphPipelineCursorPrefix.size())));
  if (bytes.size() > max_cursor_bytes) {
    return Err(cursor_error(fmt::format("decoded graph pipeline cursor is {} bytes, exceeding max_cursor_bytes {}",
                                        bytes.size(), max_cursor_bytes)));
  }
  // Has to come before the checksum is split off: both minimums exceed 8, so `bytes.size() - 8`
  // below cannot wrap. At 17 bytes, 9 are left, just enough for magic and version.
  if (bytes.size() < minimum) return Err(cursor_error("graph pipeline cursor payload is too short"));
  // Tested before any field is read, so damaged text is reported as a checksum mismatch and not as
  // a wrong magic or version.
  if (!cursor_checksum_matches(bytes)) return Err(cursor_error("graph pipeline cursor checksum mismatch"));
  // The reader's span points into the vector's heap block, which a move of
  // the vector keeps.
  CursorReader reader(std::span<const uint8_t>(bytes.data(), bytes.size() - 8));
  const auto read_magic = VS_TRY(reader.read_bytes(magic.size()));
  if (!std::equal(read_magic.begin(), read_magic.end(), magic.begin())) {
    return Err(cursor_error("graph pipeline cursor magic mismatch"));
  }
  const uint8_t version = VS_TRY(reader.read_u8());
  if (version != kVersion) return Err(cursor_error(fmt::format("unsupported graph pipeline cursor version {}", version)));
  return OpenedPayload{std::move(bytes), reader};
}

// Whether a logical row key atom fits a slot of the terminal schema: the
// internal cursor key holds bytes only; a scalar slot that may hold
// elements also takes node, edge and path atoms.
Result<void> check_key_atom(const CursorSortAtom& atom, const GraphBindingSlot& slot,
                            const std::vector<SlotRef>& element_slots) {
  // An alias-less slot with this label is settled here, and its nullability is not consulted: a
  // null atom is refused. A slot with an alias goes on to the general rules even if its label is
  // the same.
  if (!slot.alias && slot.kind == GraphBindingKind::Scalar && slot.label == kPipelineCursorKeyLabel) {
    if (atom.kind() == SortAtomKind::Bytes) return {};
    return Err(cursor_error(
        fmt::format("graph pipeline cursor internal cursor key atom does not match slot '{}'", slot.label)));
  }
  const bool element = atom.kind() == SortAtomKind::NodeId || atom.kind() == SortAtomKind::EdgeId ||
                       atom.kind() == SortAtomKind::Path;
  // The slot is looked up by index and kind together. Other atoms, and elements in slots not
  // listed, fall through to the ordinary fit test, which also takes nullability into account.
  if (element && slot.kind == GraphBindingKind::Scalar &&
      std::find(element_slots.begin(), element_slots.end(), SlotRef{slot.index, GraphBindingKind::Scalar}) !=
          element_slots.end()) {
    return {};
  }
  if (atom_fits_slot(atom, slot.kind, slot.nullable)) return {};
  return Err(cursor_error(fmt::format("graph pipeline cursor logical row key atom does not match slot '{}'", slot.label)));
}

// Tests the shape pipeline_order_atom produces, eight raw bytes; any eight-byte value passes.
bool is_pipeline_order_atom(const CursorSortAtom& atom) {
  return atom.kind() == SortAtomKind::Bytes && std::get<Bytes>(atom.v).size() == 8;
}

}  // namespace

// Big-endian keeps numeric order when bytes are compared from the left: 255 ends in 00 FF and 256
// in 01 00, so 255 comes first. Little-endian would reverse these two.
CursorSortAtom pipeline_order_atom(uint64_t ordinal) {
  Bytes b;
  put_be<uint64_t>(b, ordinal);
  return CursorSortAtom::bytes(std::move(b));
}

// The order of the writes is the format: decode_native_pipeline_cursor reads the same three 8-byte
// figures and then the keys, with no field tags to detect a swap.
Result<std::string> encode_pipeline_cursor(const GraphPipelineCursor& cursor, uint64_t max_cursor_bytes) {
  Bytes out = start_payload(kNativeMagic);
  put_be<int64_t>(out, cursor.effective_at_epoch);
  put_be<uint64_t>(out, cursor.original_skip);
  put_be<uint64_t>(out, cursor.rows_emitted_after_skip);
  VS_TRY(put_cursor_keys(out, cursor));
  return finish_payload(std::move(out), max_cursor_bytes);
}

// Checks the payload by itself, not against a pipeline. The keys still need
// validate_pipeline_cursor_keys before they are matched to order items or slots.
Result<GraphPipelineCursor> decode_native_pipeline_cursor(std::string_view text, uint64_t max_cursor_bytes) {
  OpenedPayload p = VS_TRY(open_payload(text, max_cursor_bytes, kNativeMagic, kNativeMinimumPayload));
  CursorReader& r = p.reader;
  GraphPipelineCursor c;
  // The minimum size covers only the envelope, not these 24 bytes, so every read has to pass on
  // its own error.
  c.effective_at_epoch = VS_TRY(r.read_i64());
  c.original_skip = VS_TRY(r.read_u64());
  c.rows_emitted_after_skip = VS_TRY(r.read_u64());
  VS_TRY(read_cursor_keys(r, c, "graph pipeline cursor payload has trailing bytes"));
  return c;
}

// Both counts are compared before any atom is looked at, because the loops below index the keys by
// slot and by order item.
Result<void> validate_pipeline_cursor_keys(const CompiledGraphPipeline& pipeline, const GraphPipelineCursor& cursor) {
  const size_t order_items = pipeline.order.size();
  if (cursor.sort_key.size() != order_items) {
    return Err(cursor_error(fmt::format("graph pipeline cursor sort key has {} atom(s), expected {}",
                                        cursor.sort_key.size(), order_items)));
  }
  const SortAtomList& key = cursor.logical_row_key;
  // With no order items and a call stage, rows are identified by one ordinal atom, not by their
  // output slots, so the schema checks below do not apply.
  if (cursor.sort_key.empty() && pipeline.has_call_stage) {
    if (key.size() != 1) {
      return Err(cursor_error(fmt::format(
          "graph pipeline cursor logical row key has {} atom(s), expected 1 pipeline-order atom", key.size())));
    }
    if (!is_pipeline_order_atom(key[0])) {
      return Err(cursor_error("graph pipeline cursor logical row key does not contain a pipeline-order atom"));
    }
    return {};
  }
  const std::vector<GraphBindingSlot>& slots = pipeline.output_schema.slots;
  if (key.size() != slots.size()) {
    return Err(cursor_error(
        fmt::format("graph pipeline cursor logical row key has {} atom(s), expected {}", key.size(), slots.size())));
  }
  for (size_t i = 0; i < slots.size(); ++i) VS_TRY(check_key_atom(key[i], slots[i], pipeline.element_scalar_slots));
  const std::vector<SlotRef>& element_slots = pipeline.element_scalar_slots;
  for (size_t i = 0; i < order_items; ++i) {
    const BoundGraphExpr& expr = pipeline.order[i].first;
    // An order item that is just a binding to such a slot may yield a scalar or an element, so no
    // single result kind can be required of its atom.
    if (const auto* b = expr.as<BoundGraphExpr::Binding>();
        b && std::find(element_slots.begin(), element_slots.end(), b->slot) != element_slots.end()) {
      continue;
    }
    const OrderResultKind kind = VS_TRY(order_result_kind(expr, pipeline.output_schema));
    if (!atom_fits_result_kind(cursor.sort_key[i], kind)) {
      return Err(cursor_error(
          fmt::format("graph pipeline cursor order key atom {} does not match order expression result kind", i + 1)));
    }
  }
  return {};
}

// No inner cursor gives no outer one, and that is a success. The limit applies to the wrapped
// payload: an inner text of 100 bytes needs 121.
Result<std::optional<std::string>> encode_delegated_pipeline_cursor(std::optional<std::string_view> inner_cursor,
                                                                    uint64_t max_cursor_bytes) {
  if (!inner_cursor) return std::optional<std::string>();
  // The length is stored in 32 bits. 2^32 - 1 still fits, while 2^32 would be cast to 0.
  if (inner_cursor->size() >= (uint64_t{1} << 32)) {
    return Err(cursor_error("inner graph row cursor is too large to encode"));
  }
  Bytes out = start_payload(kDelegatedMagic);
  put_be<uint32_t>(out, static_cast<uint32_t>(inner_cursor->size()));
  put_bytes(out, *inner_cursor);
  return std::optional<std::string>(VS_TRY(finish_payload(std::move(out), max_cursor_bytes)));
}

// Unwraps the outer layer only: the inner text is checked for UTF-8 and its prefix, but its own
// payload is not decoded here.
Result<std::optional<DelegatedPipelineCursor>> decode_pipeline_cursor(const std::optional<std::string>& text,
                                                                      uint64_t max_cursor_bytes) {
  if (!text) return std::optional<DelegatedPipelineCursor>();
  OpenedPayload p = VS_TRY(open_payload(*text, max_cursor_bytes, kDelegatedMagic, kDelegatedMinimumPayload));
  CursorReader& r = p.reader;
  // The length must account for exactly what is left. In a payload of 121 bytes that is 121 - 8 -
  // 9 - 4 = 100; a smaller figure leaves bytes over and is refused as trailing.
  const uint32_t n = VS_TRY(r.read_u32());
  const auto inner = VS_TRY(r.read_bytes(n));
  if (r.remaining() != 0) return Err(cursor_error("graph pipeline cursor payload has trailing bytes"));
  // Copied into its own string because the decoded bytes belong to `p` and go when this function
  // returns.
  std::string inner_text(inner.begin(), inner.end());
  if (!utf8_valid(inner_text)) return Err(cursor_error("inner graph row cursor is not UTF-8"));
  if (!inner_text.starts_with(kGraphRowCursorPrefix)) return Err(cursor_error("inner cursor is not a graph row cursor"));
  return std::optional<DelegatedPipelineCursor>(DelegatedPipelineCursor{std::move(inner_text)});
}

}  // namespace velstrand::query
