// A numeric range with optional ends and inclusive flags, as the edge
// planner names its weight and time sources: the record and its one text
// form, stable for equal records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velstrand::query {

template <typename T>
struct RangeBoundFlags {
  std::optional<T> lower;
  bool lower_inclusive = true;
  std::optional<T> upper;
  bool upper_inclusive = true;
};

// "RangeBoundFlags { lower: Some(1.5), lower_inclusive: true, upper: None,
// upper_inclusive: true }": a float end in the shortest text that reads back
// to the same 32-bit value (".0" after an integral one), a 64-bit end in
// plain decimal.
std::string range_bound_flags_text(const RangeBoundFlags<float>& flags);
std::string range_bound_flags_text(const RangeBoundFlags<int64_t>& flags);

}  // namespace velstrand::query
