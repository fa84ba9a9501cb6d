// The walk that moves one value union into another (a GraphValue into a
// RowValue, a RowValue into a GraphValue): scalars, lists and maps into
// the variants of the same numbers (Null to Map are numbered alike in every
// union), element by element from an explicit
// stack, so that a value converts however deep it nests. Children are
// queued last first, so they convert in element order and the first
// failure met is the first in that order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::query {

// Moves `value` into `out` (a default, Null value). The variants that hold
// ids or elements (NodeId, EdgeId, Node, Edge, Path) are the caller's:
// `element(Source& source, Value& destination)` returns Result<void>, and
// its first failure ends the walk.
template <typename Source, typename Value, typename Element>
Result<void> move_graph_value_into(Source& value, Value& out, Element&& element) {
  std::vector<std::pair<Source*, Value*>> todo{{&value, &out}};
  while (!todo.empty()) {
    auto [s, d] = todo.back();
    todo.pop_back();
    switch (static_cast<GraphValueKind>(s->v.index())) {
      case GraphValueKind::Null: break;
      case GraphValueKind::Bool: d->v.template emplace<1>(s->as_bool()); break;
      case GraphValueKind::Int: d->v.template emplace<2>(s->as_int()); break;
      case GraphValueKind::UInt: d->v.template emplace<3>(s->as_uint()); break;
      case GraphValueKind::Float: d->v.template emplace<4>(s->as_float()); break;
      case GraphValueKind::String: d->v.template emplace<5>(std::move(s->as_string())); break;
      case GraphValueKind::Bytes: d->v.template emplace<6>(std::move(s->as_bytes())); break;
      case GraphValueKind::List: {
        auto& from = s->as_list();
        auto& to = d->v.template emplace<7>(from.size());
        for (size_t i = from.size(); i > 0; --i) todo.emplace_back(&from[i - 1], &to[i - 1]);
        break;
      }
      case GraphValueKind::Map: {
        auto& from = s->as_map();
        auto& to = d->v.template emplace<8>();
        to.reserve(from.size());  // the queued pointers must stay valid
        const size_t first = todo.size();
        for (auto& [k, e] : from) todo.emplace_back(&e, &to.emplace_hint(to.end(), k, Value())->second);
        std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(first), todo.end());
        break;
      }
      default: VS_TRY(element(*s, *d)); break;
    }
  }
  return {};
}

}  // namespace velstrand::query
