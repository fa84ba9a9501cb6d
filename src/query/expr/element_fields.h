// The optional fields of a hydrated node or edge other than its property
// map, walked pairwise: code that copies or merges two elements field by
// field names each field here once, and handles the property map, which may
// hold nested values, and the staged flag on its own.
#pragma once

#include <tuple>
#include <type_traits>

#include "query/expr/graph_value.h"

namespace velstrand::query {

template <typename Element>
constexpr auto plain_element_fields() {
  if constexpr (std::is_same_v<Element, GraphNodeValue>) {
    using N = GraphNodeValue;
    return std::tuple{&N::id,         &N::labels,     &N::key,          &N::weight,
                      &N::created_at, &N::updated_at, &N::dense_vector, &N::sparse_vector};
  } else {
    static_assert(std::is_same_v<Element, GraphEdgeValue>);
    using E = GraphEdgeValue;
    return std::tuple{&E::id,         &E::from,       &E::to,         &E::label,   &E::weight,
                      &E::created_at, &E::updated_at, &E::valid_from, &E::valid_to};
  }
}

// Calls `f(a.field, b.field)` for each optional field of two nodes (or two
// edges) but `props`, in declaration order.
template <typename A, typename B, typename F>
void for_each_plain_field(A& a, B& b, F&& f) {
  std::apply([&](auto... field) { (f(a.*field, b.*field), ...); }, plain_element_fields<std::remove_cvref_t<A>>());
}

}  // namespace velstrand::query
