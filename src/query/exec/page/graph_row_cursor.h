// The graph-row paging cursor: the record a page that has a successor hands
// out, its text ("vlr32c1_" and the unpadded base64url of a checksummed
// payload), the checks of a page request, and the resolution of the read
// epoch and skip from a cursor handed back.
//
// The database keeps no paging state: the cursor carries the read epoch
// fixed by page 1, page 1's skip, the page sequence, the rows emitted so far,
// four fingerprints of the request it belongs to, and the sort key and
// logical row key of the last row returned. A cursor comes back from the
// caller, so every problem with one is InvalidCursor and fails the request
// before any row is read.
//
// Payload (big-endian): "VLR32CUR", version 1 (u8), semantic version 2
// (u16), flags 0 (u16), effective_at_epoch (i64), original_skip,
// page_sequence, rows_emitted_after_skip (u64 each), the query, order,
// output and params fingerprints (u128 each), the sort key and the logical
// row key (atom lists, cursor_text.h), and the FNV-1a 64 checksum of all
// bytes before it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "query/exec/page/page_start.h"
#include "query/expr/graph_binding_schema.h"
#include "query/expr/cursor_text.h"
#include "query/expr/graph_bound_expr.h"
#include "query/expr/shared_helpers.h"
#include "query/expr/sort_atom.h"
#include "query/plan/graph_fingerprint.h"
#include "query/requests/graph_page.h"
#include "query/requests/graph_row_normalize.h"
#include "query/requests/graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

struct GraphRowCursor {
  GraphRowFingerprints fingerprints;
  int64_t effective_at_epoch = 0;  // ms since the Unix epoch
  uint64_t original_skip = 0;
  uint64_t page_sequence = 0;  // 1 from page 1, then +1 a page, saturating
  uint64_t rows_emitted_after_skip = 0;
  SortAtomList sort_key;         // one atom per ORDER BY item
  SortAtomList logical_row_key;  // the last row's identity
};

inline constexpr std::string_view kGraphRowCursorPrefix = "vlr32c1_";

// The four fingerprints as every cursor payload holds them: query, order,
// output, params, each 16 bytes, most significant first.
void put_cursor_fingerprints(Bytes& out, const GraphRowFingerprints& f);
Result<GraphRowFingerprints> read_cursor_fingerprints(CursorReader& reader);

// The end of every cursor payload (graph-row and pipeline cursors alike),
// after its counters: the fingerprints, the sort key and the last row's
// identity. Reading it back fails with InvalidCursor `trailing` when any
// byte follows.
template <typename Cursor>
Result<void> put_cursor_keys(Bytes& out, const Cursor& cursor) {
  put_cursor_fingerprints(out, cursor.fingerprints);
  VS_TRY(encode_sort_atoms(out, cursor.sort_key));
  return encode_sort_atoms(out, cursor.logical_row_key);
}
template <typename Cursor>
Result<void> read_cursor_keys(CursorReader& reader, Cursor& cursor, std::string_view trailing) {
  cursor.fingerprints = VS_TRY(read_cursor_fingerprints(reader));
  cursor.sort_key = VS_TRY(decode_sort_atoms(reader));
  cursor.logical_row_key = VS_TRY(decode_sort_atoms(reader));
  if (reader.remaining() != 0) return Err(cursor_error(std::string(trailing)));
  return {};
}

// The cursor's text. The atom lists' size errors are InvalidOperation; a
// payload (checksum included) longer than `max_cursor_bytes` is
// InvalidCursor "emitted graph row cursor payload is {} bytes, exceeding
// max_cursor_bytes {}".
Result<std::string> encode_graph_row_cursor(const GraphRowCursor& cursor, uint64_t max_cursor_bytes);

// The page checks (check_graph_row_page, graph_row_normalize.h: the limit,
// then a cursor text longer than the prefix and the base64url of
// max_cursor_bytes bytes, before any decoding), then the page's cursor decoded; none without one.
Result<std::optional<GraphRowCursor>> decode_graph_row_cursor(const GraphPageRequest& page,
                                                              const GraphRowOptions& options);

// Where a graph-row page starts.
using GraphRowPageState = PageState<GraphRowCursor>;

// With a cursor: an explicit `at_epoch` must equal the cursor's ("explicit
// at_epoch {} does not match cursor epoch {}"), and the skip its original
// skip as `rule` reads it (resolve_page_state, page_start.h: "cursor page
// skip {} does not match original skip {}"), both InvalidCursor. Without
// one: the explicit epoch, else `now_millis`.
Result<GraphRowPageState> resolve_effective_at_epoch(std::optional<GraphRowCursor> cursor, uint64_t request_skip,
                                                     std::optional<int64_t> at_epoch, uint64_t now_millis,
                                                     ResumeSkip rule = ResumeSkip::ZeroMayOmit);

// The request's fingerprints against the cursor's, query first: "query
// fingerprint mismatch", "order ...", "output ...", "params fingerprint
// mismatch" (InvalidCursor).
Result<void> check_cursor_fingerprints(const GraphRowFingerprints& request, const GraphRowCursor& cursor);

// --- the cursor's position against the query ---

// What atoms an ORDER BY expression can leave in a cursor's sort key.
struct OrderResultKind {
  enum class Kind : uint8_t { Slot, Any, NullOnly, Scalar, Bool, Numeric, String, Bytes, NodeId };
  Kind kind = Kind::Any;
  // For Slot: the slot's kind and whether it may be null.
  GraphBindingKind slot_kind = GraphBindingKind::NoSlot;
  bool nullable = false;
};

// The result kind of an ORDER BY expression: order_result_kind
// (cursor_position.h).

// Whether a binding slot can hold an atom: Null only a nullable slot,
// NodeId a node slot, EdgeId an edge or hidden slot, Path a path or hidden
// slot, every other atom a scalar slot.
bool atom_fits_slot(const CursorSortAtom& atom, GraphBindingKind kind, bool nullable);
// Whether an atom is one the kind admits (a Slot kind as atom_fits_slot;
// every other kind also admits Null).
bool atom_fits_result_kind(const CursorSortAtom& atom, const OrderResultKind& kind);

// A cursor that has emitted `logical_row_limit` rows has nothing left to
// resume: InvalidCursor "cursor has already exhausted the logical row
// limit".
Result<void> check_cursor_row_limit(std::optional<uint64_t> logical_row_limit, const GraphRowCursor& cursor);

// A decoded cursor that names a position the query can resume from, after
// its fingerprints matched; `order_kinds` holds one result kind per ORDER BY
// item. InvalidCursor, in this order: check_cursor_row_limit's, "cursor sort key has {} atom(s), expected {}",
// "cursor logical row key has {} atom(s), expected {}" (one atom per slot of
// the schema, in slot order), "cursor logical row key atom does not match
// slot '{}'", "cursor order key atom {} does not match order expression
// result kind" (the item's position from 1).
Result<void> validate_cursor_position(std::optional<uint64_t> logical_row_limit,
                                      std::span<const OrderResultKind> order_kinds, const GraphBindingSchema& schema,
                                      const GraphRowCursor& cursor);

}  // namespace velstrand::query
