// The pipeline paging cursors. Every pipeline cursor text is "vlr34p1_" and
// the unpadded base64url of a checksummed payload (cursor_text.h); the
// payload has one of two forms, chosen by how the pipeline runs:
//
// - GraphPipelineCursor, for pipelines run stage by stage. Payload
//   (big-endian): "VLR34PL1", version 1 (u8), effective_at_epoch (i64),
//   original_skip, rows_emitted_after_skip (u64 each), the query, order,
//   output and params fingerprints (u128 each), the sort key and the logical
//   row key (atom lists), the FNV-1a 64 checksum. No semantic version, no
//   flags: the smallest payload is 113 bytes.
// - DelegatedPipelineCursor, for pipelines run as one graph-row query: it
//   wraps that query's "vlr32c1_" text. Payload: "VLR34PC1", version 1, a
//   u32 length, the inner text, the checksum.
//
// Each decoder refuses the other form's magic, so a cursor never crosses
// from a native pipeline to a delegated one or back. A cursor comes back
// from the caller: every problem with one is InvalidCursor, found before any
// stage runs; decoding trusts no count and bounds List and Map nesting as
// the graph-row cursor does. `max_cursor_bytes` bounds the payload, checksum
// included, both when it is written and when it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "query/expr/sort_atom.h"
#include "query/plan/compiled_pipeline.h"
#include "query/plan/graph_fingerprint.h"
#include "util/result.h"

namespace velstrand::query {

inline constexpr std::string_view kGraphPipelineCursorPrefix = "vlr34p1_";

struct GraphPipelineCursor {
  GraphRowFingerprints fingerprints;  // the compiled pipeline's
  int64_t effective_at_epoch = 0;     // fixed by page 1, ms since the Unix epoch
  uint64_t original_skip = 0;
  uint64_t rows_emitted_after_skip = 0;  // over all pages so far, saturating
  SortAtomList sort_key;                 // one atom per terminal ORDER BY item
  // One atom per slot of the terminal schema, or the single pipeline-order
  // atom (a pipeline with a Call stage and no terminal ORDER BY).
  SortAtomList logical_row_key;
};

struct DelegatedPipelineCursor {
  std::string inner_cursor;  // a graph-row cursor text, "vlr32c1_..."
};

// The pipeline-order atom of an output row: its ordinal in the pipeline
// output as 8 bytes, big-endian.
CursorSortAtom pipeline_order_atom(uint64_t ordinal);

// The native cursor's text. The atom lists' size errors are
// InvalidOperation; a payload longer than `max_cursor_bytes` is InvalidCursor
// "emitted graph pipeline cursor payload is {} bytes, exceeding
// max_cursor_bytes {}".
Result<std::string> encode_pipeline_cursor(const GraphPipelineCursor& cursor, uint64_t max_cursor_bytes);

// The native cursor of a text, after the envelope checks in this order:
// "invalid graph pipeline cursor prefix", "encoded graph pipeline cursor is
// too large to decode within max_cursor_bytes {}", the base64url errors,
// "decoded graph pipeline cursor is {} bytes, exceeding max_cursor_bytes
// {}", "graph pipeline cursor payload is too short", "graph pipeline cursor
// checksum mismatch", "graph pipeline cursor magic mismatch", "unsupported
// graph pipeline cursor version {}"; then the fields ("truncated cursor
// payload", the atom errors, "graph pipeline cursor payload has trailing
// bytes").
Result<GraphPipelineCursor> decode_native_pipeline_cursor(std::string_view text, uint64_t max_cursor_bytes);

// A decoded native cursor against the pipeline it claims to resume, after
// its fingerprints matched: the sort key against the terminal ORDER BY,
// the logical row key against the terminal schema (or the pipeline-order
// atom), each atom of a kind its slot or ORDER BY expression can hold.
// InvalidCursor, the first failure only.
Result<void> validate_pipeline_cursor_keys(const CompiledGraphPipeline& pipeline, const GraphPipelineCursor& cursor);

// The wrapper of a graph-row result's next cursor; none without one. An
// inner text of 2^32 bytes or more is InvalidCursor "inner graph row cursor
// is too large to encode"; the payload bound as for the native form.
Result<std::optional<std::string>> encode_delegated_pipeline_cursor(std::optional<std::string_view> inner_cursor,
                                                                    uint64_t max_cursor_bytes);

// The wrapped graph-row cursor of a request's cursor text; none without
// one. The envelope checks of the native form, then "truncated cursor
// payload", "graph pipeline cursor payload has trailing bytes", "inner graph
// row cursor is not UTF-8", "inner cursor is not a graph row cursor". The
// inner text is checked as a graph-row cursor only by the query it resumes.
Result<std::optional<DelegatedPipelineCursor>> decode_pipeline_cursor(const std::optional<std::string>& text,
                                                                      uint64_t max_cursor_bytes);

}  // namespace velstrand::query
