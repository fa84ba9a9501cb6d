#pragma once

// The text of an enum value out of a table listed in the enum's order, for
// enums whose values run 0, 1, 2, ... A value past the table (a cast from
// bytes nobody checked, or the enum's own unnamed tail) reads as `otherwise`,
// the table's first entry unless given: a name lookup never indexes past
// its table.

#include <array>
#include <cstddef>
#include <string_view>

namespace velstrand {

// The same for any table: the value listed at `e`'s place, else `otherwise`.
template <typename E, typename T, std::size_t N>
constexpr T enum_lookup(E e, const std::array<T, N>& table, T otherwise) {
  const auto i = static_cast<std::size_t>(e);
  return i < N ? table[i] : otherwise;
}

template <typename E, std::size_t N>
constexpr std::string_view enum_text(E e, const std::array<std::string_view, N>& names,
                                     std::string_view otherwise) {
  return enum_lookup(e, names, otherwise);
}

template <typename E, std::size_t N>
constexpr std::string_view enum_text(E e, const std::array<std::string_view, N>& names) {
  return enum_text(e, names, names[0]);
}

}  // namespace velstrand
