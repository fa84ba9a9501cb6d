// Range bound checks and folds of filter normalization, and the canonical
// order of a PropertyIn list.
#include "query/expr/filter_common.h"

#include <cmath>

#include <fmt/format.h>

#include "query/expr/filter_expr.h"
#include "query/expr/shared_helpers.h"
#include "util/byte_order.h"

namespace velstrand::query {
namespace {

// Intersects one side of a range. An absent `b` leaves the slot alone, and an empty slot takes `b`
// whole. `lower` picks the direction, since a larger lower bound is tighter but a smaller upper
// one is.
void tighten(std::optional<ValueBound>& slot, const std::optional<ValueBound>& b, bool lower) {
  if (!b) return;
  if (!slot) {
    slot = b;
    return;
  }
  const int c = compare_numeric_values(b->value, slot->value).value_or(0);
  if (lower ? c > 0 : c < 0) slot = b;
  // On equal values the exclusive bound wins: x >= 5 met by x > 5 becomes x > 5. Values that do
  // not compare also land here, so the slot keeps its own value.
  if (c == 0) slot->exclusive = slot->exclusive || b->exclusive;
}

}  // namespace

EngineError filter_depth_error(std::string_view side_name) {
  return EngineError::invalid_operation(
      fmt::format("{} filter nests deeper than {} levels", side_name, kMaxFilterDepth));
}

// An absent bound passes, as one side may be open. NaN is refused along with the infinities,
// because it has no order against other numbers.
Result<void> check_range_bound(const std::optional<ValueBound>& b) {
  if (!b) return {};
  const PropValue& v = b->value;
  if (v.tag() == PropTag::Float) {
    if (!std::isfinite(v.as_float())) return Err(invalid("non-finite float is not valid for numeric range bounds"));
    return {};
  }
  if (v.tag() == PropTag::Int || v.tag() == PropTag::UInt) return {};
  return Err(invalid("range bound must be a finite numeric scalar"));
}

Result<void> check_filter_range_bounds(const std::optional<ValueBound>& lower,
                                       const std::optional<ValueBound>& upper) {
  if (!lower && !upper) return Err(invalid("range query requires at least one finite numeric bound"));
  VS_TRY(check_range_bound(lower));
  VS_TRY(check_range_bound(upper));
  return {};
}

// An open side makes the range non-empty. With both sides at 5, only two inclusive bounds leave a
// value.
bool range_is_empty(const std::optional<ValueBound>& lower, const std::optional<ValueBound>& upper) {
  if (!lower || !upper) return false;
  const int c = compare_numeric_values(lower->value, upper->value).value_or(0);
  return c > 0 || (c == 0 && (lower->exclusive || upper->exclusive));
}

bool narrow_range_slot(RangeSlot& slot, const std::optional<ValueBound>& lower,
                       const std::optional<ValueBound>& upper) {
  if (range_is_empty(lower, upper)) return false;
  // The work is done on a copy, so a false return leaves the slot as it was: [1, 10] narrowed by a
  // lower bound of 12 stays [1, 10].
  RangeSlot next = slot;
  tighten(next.lower, lower, true);
  tighten(next.upper, upper, false);
  if (range_is_empty(next.lower, next.upper)) return false;
  slot = std::move(next);
  return true;
}

bool merge_property_range(PropertyRangeTable& table, const std::string& key, const std::optional<ValueBound>& lower,
                          const std::optional<ValueBound>& upper) {
  // The first range for a key is stored without passing through narrow_range_slot, so emptiness
  // must be tested here too.
  if (range_is_empty(lower, upper)) return false;
  auto it = table.find(key);
  if (it == table.end()) {
    table.emplace(key, RangeSlot{lower, upper});
    return true;
  }
  return narrow_range_slot(it->second, lower, upper);
}

SortedValues sorted_unique_values(const std::vector<PropValue>& values) {
  std::vector<std::pair<Bytes, size_t>> entries;
  entries.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) entries.emplace_back(canonical_value_key(values[i]), i);
  // Stable order keeps the earliest input value first among equal keys, and that is the one
  // retained.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return compare_bytes(a.first, b.first) < 0; });
  SortedValues out;
  for (auto& [key, index] : entries) {
    // Sorting made duplicates adjacent, so comparing with the last kept key suffices. Values and
    // keys grow together, so one position serves both.
    if (!out.keys.empty() && key == out.keys.back()) continue;
    out.values.push_back(values[index]);
    out.keys.push_back(std::move(key));
  }
  return out;
}

}  // namespace velstrand::query
