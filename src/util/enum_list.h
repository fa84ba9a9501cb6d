// An enumeration written once, as a list macro LIST(X) of X(Enumerator, ...)
// entries, gives both its enumerators and, in the same order, the tables
// the entries' other columns fill (names, stored texts, contract rows), so
// that the members and their tables cannot drift apart.
//
//   #define VS_COLOURS(X) X(Red, "red") X(Green, "green")
//   enum class Colour : uint8_t { VS_COLOURS(VS_ENUMERATOR) };
//   constexpr std::string_view kColourNames[] = {VS_COLOURS(VS_ENUMERATOR_TEXT)};
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// The enumerator; with VS_ENUMERATOR_VALUE, the second column is its value.
#define VS_ENUMERATOR(name, ...) name,
#define VS_ENUMERATOR_VALUE(name, value, ...) name = value,
// The enumerator's own name as text; with VS_ENUMERATOR_NAMED, the second
// column is the text.
#define VS_ENUMERATOR_TEXT(name, ...) #name,
#define VS_ENUMERATOR_NAMED(name, text, ...) text,

namespace velstrand {

// names[v] for an enumeration numbered from 0 in table order; names[fallback]
// for a value past the table (a damaged or future value).
template <typename E>
constexpr std::string_view enum_table_name(std::span<const std::string_view> names, E v, E fallback) {
  const auto i = static_cast<size_t>(v);
  return names[i < names.size() ? i : static_cast<size_t>(fallback)];
}

}  // namespace velstrand
