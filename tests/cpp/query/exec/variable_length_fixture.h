// The query the variable-length tests run: a Person `a` to `b` over one
// variable-length piece from a to b.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "query/requests/graph_row_query.h"

namespace velstrand::query::variable_length_fixture {

// `b` is of `far_label`, or any node without one; `piece` gives everything
// of the piece but its two aliases.
inline GraphRowQuery person_to_far_query(std::optional<std::string> far_label, GraphVariableLengthPattern piece) {
  GraphRowQuery q;
  GraphNodePattern a;
  a.alias = "a";
  a.label_filter = NodeLabelFilter{{"Person"}, NodeLabelFilterMode::All};
  GraphNodePattern b;
  b.alias = "b";
  if (far_label) b.label_filter = NodeLabelFilter{{std::move(*far_label)}, NodeLabelFilterMode::All};
  q.nodes = {std::move(a), std::move(b)};
  piece.from_alias = "a";
  piece.to_alias = "b";
  q.pieces.emplace_back(std::move(piece));
  return q;
}

}  // namespace velstrand::query::variable_length_fixture
