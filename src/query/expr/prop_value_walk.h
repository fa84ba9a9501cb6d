// The walk that turns a stored PropValue into a value of the graph-row
// unions (RowValue, GraphValue): the same variant for the scalars, Array as
// List and Map as Map, element by element from an explicit stack, so that a
// value converts however deep it nests. Both unions number Null to Map as
// PropTag does.
#pragma once

#include <utility>
#include <vector>

#include "core/prop_value.h"

namespace velstrand::query {

// Writes the conversion of `value` into `out` (a default, Null value).
template <typename Value>
void convert_prop_value_into(const PropValue& value, Value& out) {
  std::vector<std::pair<const PropValue*, Value*>> todo{{&value, &out}};
  while (!todo.empty()) {
    auto [s, d] = todo.back();
    todo.pop_back();
    switch (s->tag()) {
      case PropTag::Null: break;
      case PropTag::Bool: d->v.template emplace<1>(s->as_bool()); break;
      case PropTag::Int: d->v.template emplace<2>(s->as_int()); break;
      case PropTag::UInt: d->v.template emplace<3>(s->as_uint()); break;
      case PropTag::Float: d->v.template emplace<4>(s->as_float()); break;
      case PropTag::String: d->v.template emplace<5>(s->as_string()); break;
      case PropTag::Bytes: d->v.template emplace<6>(s->as_bytes()); break;
      case PropTag::Array: {
        const auto& from = s->as_array();
        auto& to = d->v.template emplace<7>(from.size());
        for (size_t i = from.size(); i > 0; --i) todo.emplace_back(&from[i - 1], &to[i - 1]);
        break;
      }
      case PropTag::Map: {
        auto& to = d->v.template emplace<8>();
        to.reserve(s->as_map().size());  // the queued pointers must stay valid
        for (const auto& [k, e] : s->as_map()) todo.emplace_back(&e, &to.emplace_hint(to.end(), k, Value())->second);
        break;
      }
    }
  }
}

}  // namespace velstrand::query
