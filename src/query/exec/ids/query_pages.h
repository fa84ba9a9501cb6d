// The page a node or edge query entry hands back: ids or views, and the id
// a next page resumes after when more follow.
#pragma once

#include <optional>
#include <vector>

namespace velstrand::query {

template <typename Id>
struct QueryIdPage {
  std::vector<Id> ids;
  std::optional<Id> next_cursor;
};

template <typename View, typename Id>
struct QueryViewPage {
  std::vector<View> views;
  std::optional<Id> next_cursor;
};

}  // namespace velstrand::query
