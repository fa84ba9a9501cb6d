#pragma once

// The alternative of a variant named by its kind: for a value type whose
// kind enum lists the variant's alternatives in order (kind() is the
// variant's index), alt<Kind::Int>(v) reads what the alternative at that
// index holds. Value types build their named accessors on it, so that no
// reader spells an alternative by its bare number.

#include <cstddef>
#include <utility>
#include <variant>

namespace velstrand {

template <auto Kind, typename Variant>
constexpr decltype(auto) alt(Variant&& v) {
  return std::get<static_cast<std::size_t>(Kind)>(std::forward<Variant>(v));
}

}  // namespace velstrand
