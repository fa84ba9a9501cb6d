/*
 * Renders a range record as one line of text, the float and 64-bit forms sharing one template that
 * picks the end formatter by overload.
 */
#include "query/expr/range_bound_flags.h"

#include <fmt/format.h>

namespace velstrand::query {
namespace {

std::string end_text(const std::optional<int64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

std::string end_text(const std::optional<float>& v) {
  if (!v) return "None";
  std::string s = fmt::format("{}", *v);
  // Only digits and a sign means an integral value in plain notation: 2 becomes 2.0, while 1.5,
  // 1e+20 and inf stay as they are.
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
  return fmt::format("Some({})", s);
}

template <typename T>
std::string text(const RangeBoundFlags<T>& f) {
  return fmt::format("RangeBoundFlags {{ lower: {}, lower_inclusive: {}, upper: {}, upper_inclusive: {} }}",
                     end_text(f.lower), f.lower_inclusive, end_text(f.upper), f.upper_inclusive);
}

}  // namespace

std::string range_bound_flags_text(const RangeBoundFlags<float>& flags) { return text(flags); }
std::string range_bound_flags_text(const RangeBoundFlags<int64_t>& flags) { return text(flags); }

}  // namespace velstrand::query
