// Where a page of a graph-row or pipeline request starts, from its cursor
// or, on page 1, from the request: both routes resolve it by one rule.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "query/expr/shared_helpers.h"
#include "util/result.h"

namespace velstrand::query {

// The epoch a page reads at, page 1's skip and the rows emitted before
// it, with the decoded cursor if there is one.
template <typename Cursor>
struct PageState {
  std::optional<Cursor> cursor;
  int64_t effective_at_epoch = 0;
  uint64_t original_skip = 0;
  uint64_t rows_emitted_after_skip = 0;
};

// What a resuming request's skip says. A request dict may leave the skip
// out on later pages, so its 0 resumes a cursor of any skip. A statement
// writes its skip in its text or its parameters on every call: its skip is
// its window's own, and a cursor cut for another skip, 0 included, belongs
// to another call, whose rows it would resume.
enum class ResumeSkip : uint8_t { ZeroMayOmit, Exact };

// Without a cursor: the explicit epoch, else `now`, and the request's
// skip. With one (a cursor has the three figures of PageState): its
// figures, after an explicit `at_epoch` is checked to equal the cursor's
// ("explicit at_epoch {} does not match cursor epoch {}") and the request's
// skip its original skip, a skip of 0 only under ResumeSkip::Exact ("cursor
// page skip {} does not match original skip {}"), both InvalidCursor.
template <typename Cursor>
Result<PageState<Cursor>> resolve_page_state(std::optional<Cursor> cursor, uint64_t request_skip,
                                             std::optional<int64_t> at_epoch, int64_t now,
                                             ResumeSkip rule = ResumeSkip::ZeroMayOmit) {
  if (!cursor) return PageState<Cursor>{std::nullopt, at_epoch ? *at_epoch : now, request_skip, 0};
  if (at_epoch && *at_epoch != cursor->effective_at_epoch) {
    return Err(cursor_error(
        fmt::format("explicit at_epoch {} does not match cursor epoch {}", *at_epoch, cursor->effective_at_epoch)));
  }
  if ((request_skip != 0 || rule == ResumeSkip::Exact) && request_skip != cursor->original_skip) {
    return Err(cursor_error(
        fmt::format("cursor page skip {} does not match original skip {}", request_skip, cursor->original_skip)));
  }
  const int64_t epoch = cursor->effective_at_epoch;
  const uint64_t skip = cursor->original_skip;
  const uint64_t emitted = cursor->rows_emitted_after_skip;
  return PageState<Cursor>{std::move(cursor), epoch, skip, emitted};
}

}  // namespace velstrand::query
