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
#include <string>

#include "query/expr/sort_atom.h"
#include "query/requests/graph_page.h"
#include "query/requests/graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

using GraphFingerprint = unsigned __int128;

struct GraphRowFingerprints {
  GraphFingerprint query = 0;
  GraphFingerprint order = 0;
  GraphFingerprint output = 0;
  GraphFingerprint params = 0;
};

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

// The cursor's text. The atom lists' size errors are InvalidOperation; a
// payload (checksum included) longer than `max_cursor_bytes` is
// InvalidCursor "emitted graph row cursor payload is {} bytes, exceeding
// max_cursor_bytes {}".
Result<std::string> encode_graph_row_cursor(const GraphRowCursor& cursor, uint64_t max_cursor_bytes);

// "graph row page limit must be > 0", "graph row page limit {} exceeds
// max_page_limit {}" (InvalidOperation), then for a cursor text longer than
// the prefix and the base64url of max_cursor_bytes bytes, InvalidCursor
// "encoded graph row cursor is too large to decode within max_cursor_bytes
// {}" before any decoding. Defined beside the request normalization
// (graph_row_normalize.cc), which runs the same checks.
Result<void> check_graph_row_page(const GraphPageRequest& page, const GraphRowOptions& options);

// The page checks, then the page's cursor decoded; none without one.
Result<std::optional<GraphRowCursor>> decode_graph_row_cursor(const GraphPageRequest& page,
                                                              const GraphRowOptions& options);

// Where a page starts: the epoch it reads at, page 1's skip and the rows
// emitted before it, with the decoded cursor if there is one.
struct GraphRowPageState {
  std::optional<GraphRowCursor> cursor;
  int64_t effective_at_epoch = 0;
  uint64_t original_skip = 0;
  uint64_t emitted_rows = 0;
};

// With a cursor: an explicit `at_epoch` must equal the cursor's ("explicit
// at_epoch {} does not match cursor epoch {}"), and a non-zero skip its
// original skip ("cursor page skip {} does not match original skip {}"),
// both InvalidCursor. Without one: the explicit epoch, else `now_millis`.
Result<GraphRowPageState> resolve_effective_at_epoch(std::optional<GraphRowCursor> cursor, uint64_t request_skip,
                                                     std::optional<int64_t> at_epoch, uint64_t now_millis);

// The request's fingerprints against the cursor's, query first: "query
// fingerprint mismatch", "order ...", "output ...", "params fingerprint
// mismatch" (InvalidCursor).
Result<void> check_cursor_fingerprints(const GraphRowFingerprints& request, const GraphRowCursor& cursor);

}  // namespace velstrand::query
