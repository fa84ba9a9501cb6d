/*
 * Writes a paging cursor as checksummed, prefixed base64url text, reads it back, and tests whether
 * a decoded cursor fits the query it is used with. Encoder and decoder walk the same fixed field
 * sequence, so a change to one must be mirrored in the other. Decoding goes from the cheap outer
 * checks (prefix, size, checksum) to the header and then the counters and keys, and stops at the
 * first failure. Fingerprints, row limit and atom kinds need the query, so they are checked by
 * separate functions after decoding.
 */
#include "query/exec/page/graph_row_cursor.h"

#include <fmt/format.h>

#include <limits>

#include "query/exec/page/page_start.h"
#include "query/expr/cursor_text.h"
#include "query/expr/shared_helpers.h"
#include "query/requests/graph_row_normalize.h"

namespace velstrand::query {

namespace {

constexpr std::string_view kMagic = "VLR32CUR";
// Decoding demands equality with this and with the semantic version, not a minimum, so raising
// either number makes every cursor already handed out fail.
constexpr uint8_t kGraphRowCursorVersion = 1;
constexpr uint16_t kSemanticVersion = 2;
// Magic, version, semantic version, flags and checksum.
constexpr size_t kMinimumPayload = 21;

template <typename T>
void put_be(Bytes& out, T v) {
  // Most significant byte first: the 16-bit value 0x0102 is shifted by 8 and then by 0, giving 01
  // and 02. The counter is signed so that it can drop below zero and end the loop.
  for (int s = static_cast<int>(sizeof(T) * 8) - 8; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

}  // namespace

void put_cursor_fingerprints(Bytes& out, const GraphRowFingerprints& f) {
  for (GraphFingerprint part : {f.query, f.order, f.output, f.params}) put_be<GraphFingerprint>(out, part);
}

Result<GraphRowFingerprints> read_cursor_fingerprints(CursorReader& reader) {
  GraphRowFingerprints f;
  // The order of these reads must match put_cursor_fingerprints. All four have the same width, so
  // swapped ones would still parse and show up only as a mismatch.
  f.query = VS_TRY(reader.read_u128());
  f.order = VS_TRY(reader.read_u128());
  f.output = VS_TRY(reader.read_u128());
  f.params = VS_TRY(reader.read_u128());
  return f;
}

Result<std::string> encode_graph_row_cursor(const GraphRowCursor& cursor, uint64_t max_cursor_bytes) {
  Bytes out(kMagic.begin(), kMagic.end());
  put_be<uint8_t>(out, kGraphRowCursorVersion);
  put_be<uint16_t>(out, kSemanticVersion);
  put_be<uint16_t>(out, 0);
  // The cast keeps the bit pattern, so an epoch before 1970 survives: -1 is written as eight 0xFF
  // bytes and read back as signed.
  put_be<uint64_t>(out, static_cast<uint64_t>(cursor.effective_at_epoch));
  put_be<uint64_t>(out, cursor.original_skip);
  put_be<uint64_t>(out, cursor.page_sequence);
  put_be<uint64_t>(out, cursor.rows_emitted_after_skip);
  VS_TRY(put_cursor_keys(out, cursor));
  // The checksum covers all bytes before it, so nothing may be appended after this call.
  append_cursor_checksum(out);
  // The limit applies to the raw payload, not to the text. A payload of 300 bytes passes a limit
  // of 300 although its text has 8 prefix characters plus 400 of base64url.
  if (out.size() > max_cursor_bytes) {
    return Err(cursor_error(fmt::format("emitted graph row cursor payload is {} bytes, exceeding max_cursor_bytes {}",
                                        out.size(), max_cursor_bytes)));
  }
  return std::string(kGraphRowCursorPrefix) + encode_base64url(out);
}

Result<std::optional<GraphRowCursor>> decode_graph_row_cursor(const GraphPageRequest& page,
                                                              const GraphRowOptions& options) {
  // Runs even when the page has no cursor, so a bad page limit is reported on a first page too.
  VS_TRY(check_graph_row_page(page, options));
  if (!page.cursor) return std::optional<GraphRowCursor>();
  const std::string_view text = *page.cursor;
  if (!text.starts_with(kGraphRowCursorPrefix)) return Err(cursor_error("invalid graph row cursor prefix"));
  const Bytes bytes = VS_TRY(decode_base64url_cursor(text.substr(kGraphRowCursorPrefix.size())));
  if (bytes.size() > options.max_cursor_bytes) {
    return Err(cursor_error(fmt::format("decoded graph row cursor is {} bytes, exceeding max_cursor_bytes {}",
                                        bytes.size(), options.max_cursor_bytes)));
  }
  // The fixed parts add up to 8 + 1 + 2 + 2 + 8 = 21 bytes. This test must precede the subtraction
  // of the 8 checksum bytes below, which would wrap around on a shorter payload.
  if (bytes.size() < kMinimumPayload) return Err(cursor_error("cursor payload is too short"));
  // Checked before any field is parsed, so a damaged cursor is reported as such and not as an
  // error in whichever field the damage hit.
  if (!cursor_checksum_matches(bytes)) return Err(cursor_error("cursor checksum mismatch"));
  // The reader sees the payload without its checksum, so having no bytes left after the keys means
  // that the payload was consumed exactly.
  CursorReader r(std::span<const uint8_t>(bytes.data(), bytes.size() - 8));
  const auto magic = VS_TRY(r.read_bytes(kMagic.size()));
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin())) return Err(cursor_error("cursor magic mismatch"));
  const uint8_t version = VS_TRY(r.read_u8());
  if (version != kGraphRowCursorVersion) return Err(cursor_error(fmt::format("unsupported cursor version {}", version)));
  const uint16_t semantic = VS_TRY(r.read_u16());
  if (semantic != kSemanticVersion) {
    return Err(cursor_error(fmt::format("unsupported cursor semantic version {}", semantic)));
  }
  const uint16_t flags = VS_TRY(r.read_u16());
  if (flags != 0) return Err(cursor_error(fmt::format("unsupported cursor flags {}", flags)));
  GraphRowCursor c;
  c.effective_at_epoch = VS_TRY(r.read_i64());
  c.original_skip = VS_TRY(r.read_u64());
  c.page_sequence = VS_TRY(r.read_u64());
  c.rows_emitted_after_skip = VS_TRY(r.read_u64());
  // Reads the two atom lists last and rejects leftover bytes, so a payload with extra data fails
  // even if its checksum matches.
  VS_TRY(read_cursor_keys(r, c, "cursor payload has trailing bytes"));
  return std::optional<GraphRowCursor>(std::move(c));
}

Result<GraphRowPageState> resolve_effective_at_epoch(std::optional<GraphRowCursor> cursor, uint64_t request_skip,
                                                     std::optional<int64_t> at_epoch, uint64_t now_millis,
                                                     ResumeSkip rule) {
  // Clamped before the cast: a clock value above the signed maximum becomes that maximum instead
  // of turning into a negative epoch.
  const auto now = static_cast<int64_t>(std::min<uint64_t>(now_millis, std::numeric_limits<int64_t>::max()));
  return resolve_page_state(std::move(cursor), request_skip, at_epoch, now, rule);
}

Result<void> check_cursor_fingerprints(const GraphRowFingerprints& request, const GraphRowCursor& cursor) {
  if (request.query != cursor.fingerprints.query) return Err(cursor_error("query fingerprint mismatch"));
  if (request.order != cursor.fingerprints.order) return Err(cursor_error("order fingerprint mismatch"));
  if (request.output != cursor.fingerprints.output) return Err(cursor_error("output fingerprint mismatch"));
  if (request.params != cursor.fingerprints.params) return Err(cursor_error("params fingerprint mismatch"));
  return {};
}

bool atom_fits_slot(const CursorSortAtom& atom, GraphBindingKind kind, bool nullable) {
  switch (atom.kind()) {
    // Null depends on nullability alone, whatever the slot's kind.
    case SortAtomKind::Null: return nullable;
    case SortAtomKind::NodeId: return kind == GraphBindingKind::Node;
    case SortAtomKind::EdgeId: return kind == GraphBindingKind::Edge || kind == GraphBindingKind::Hidden;
    case SortAtomKind::Path: return kind == GraphBindingKind::Path || kind == GraphBindingKind::Hidden;
    default: return kind == GraphBindingKind::Scalar;
  }
}

bool atom_fits_result_kind(const CursorSortAtom& atom, const OrderResultKind& kind) {
  using K = OrderResultKind::Kind;
  // Slots are handled before the general Null rule. A slot that is not nullable refuses Null,
  // while a Numeric expression accepts it.
  if (kind.kind == K::Slot) return atom_fits_slot(atom, kind.slot_kind, kind.nullable);
  if (kind.kind == K::Any || atom.is_null()) return true;
  switch (kind.kind) {
    case K::Scalar:
      return atom.kind() == SortAtomKind::Bool || atom.kind() == SortAtomKind::Number ||
             atom.kind() == SortAtomKind::String || atom.kind() == SortAtomKind::Bytes;
    case K::Bool: return atom.kind() == SortAtomKind::Bool;
    case K::Numeric: return atom.kind() == SortAtomKind::Number;
    case K::String: return atom.kind() == SortAtomKind::String;
    case K::Bytes: return atom.kind() == SortAtomKind::Bytes;
    case K::NodeId: return atom.kind() == SortAtomKind::NodeId;
    default: return false;  // NullOnly
  }
}

Result<void> check_cursor_row_limit(std::optional<uint64_t> logical_row_limit, const GraphRowCursor& cursor) {
  // With a limit of 10, a cursor that has emitted 9 rows may resume and one with 10 may not; a
  // limit of 0 refuses every cursor. Without a limit this check always passes.
  if (logical_row_limit && cursor.rows_emitted_after_skip >= *logical_row_limit) {
    return Err(cursor_error("cursor has already exhausted the logical row limit"));
  }
  return {};
}

Result<void> validate_cursor_position(std::optional<uint64_t> logical_row_limit,
                                      std::span<const OrderResultKind> order_kinds, const GraphBindingSchema& schema,
                                      const GraphRowCursor& cursor) {
  VS_TRY(check_cursor_row_limit(logical_row_limit, cursor));
  // Both length checks must come before the loops, which index the cursor's lists by the query's
  // counts and would otherwise read past the end of a shorter list.
  if (cursor.sort_key.size() != order_kinds.size()) {
    return Err(cursor_error(
        fmt::format("cursor sort key has {} atom(s), expected {}", cursor.sort_key.size(), order_kinds.size())));
  }
  if (cursor.logical_row_key.size() != schema.slots.size()) {
    return Err(cursor_error(fmt::format("cursor logical row key has {} atom(s), expected {}",
                                        cursor.logical_row_key.size(), schema.slots.size())));
  }
  for (size_t i = 0; i < schema.slots.size(); ++i) {
    const GraphBindingSlot& slot = schema.slots[i];
    // The logical row key holds one atom per schema slot in slot order, so atom i is judged by
    // slot i.
    if (!atom_fits_slot(cursor.logical_row_key[i], slot.kind, slot.nullable)) {
      return Err(cursor_error(fmt::format("cursor logical row key atom does not match slot '{}'", slot.label)));
    }
  }
  for (size_t i = 0; i < order_kinds.size(); ++i) {
    if (!atom_fits_result_kind(cursor.sort_key[i], order_kinds[i])) {
      return Err(cursor_error(
          fmt::format("cursor order key atom {} does not match order expression result kind", i + 1)));
    }
  }
  return {};
}

}  // namespace velstrand::query
