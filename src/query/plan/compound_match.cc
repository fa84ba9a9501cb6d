/*
 * Turns filter bounds and value lists into compound values, and matched tuples into the key ranges
 * an index declaration walks. The converters supply the per-field constraints a planner gathers;
 * extend_compound_tuples then grows the equality prefix by one field per call, and
 * compound_key_ranges looks each finished tuple up, first alone and then with the range on the
 * next field. The functions share no state beyond their arguments.
 */
#include "query/plan/compound_match.h"

#include <utility>

namespace velstrand::query {

std::vector<CompoundFieldValue> compound_property_values(const FilterFields& f) {
  std::vector<CompoundFieldValue> values;
  values.reserve(f.values.size());
  for (const PropValue& v : f.values) values.push_back(CompoundFieldValue::property(v));
  return values;
}

CompoundFieldRange compound_id_range(const FilterFields& f) {
  return compound_range_of(f.id_lower, f.lower_inclusive, f.id_upper, f.upper_inclusive,
                           [](uint64_t x) { return CompoundFieldValue::uint64(x); });
}

CompoundFieldRange compound_created_at_range(const FilterFields& f) {
  return compound_range_of(f.ms_lower, f.lower_inclusive, f.ms_upper, f.upper_inclusive,
                           [](int64_t x) { return CompoundFieldValue::int64(x); });
}

CompoundFieldRange compound_weight_range(const FilterFields& f, bool weight_flags) {
  return compound_range_of(f.weight_lower, !weight_flags || f.lower_inclusive, f.weight_upper,
                           !weight_flags || f.upper_inclusive, [](float x) { return CompoundFieldValue::float64(x); });
}

CompoundFieldRange compound_property_range(const FilterFields& f) {
  CompoundFieldRange r;
  if (f.lower) {
    r.lower = CompoundFieldValue::property(f.lower->value);
    r.lower_inclusive = !f.lower->exclusive;
  }
  if (f.upper) {
    r.upper = CompoundFieldValue::property(f.upper->value);
    r.upper_inclusive = !f.upper->exclusive;
  }
  return r;
}

void extend_compound_tuples(std::vector<std::vector<CompoundFieldValue>>& tuples,
                            const std::vector<CompoundFieldValue>& values) {
  std::vector<std::vector<CompoundFieldValue>> next;
  next.reserve(tuples.size() * values.size());
  for (const auto& t : tuples) {
    for (const CompoundFieldValue& v : values) {
      // Tuples [1], [2] with values 8, 9 become [1,8], [1,9], [2,8], [2,9].
      auto e = t;
      e.push_back(v);
      next.push_back(std::move(e));
    }
  }
  tuples = std::move(next);
}

CompoundWalks compound_key_ranges(const SecondaryIndexManifestEntry& declaration,
                                  const std::vector<std::vector<CompoundFieldValue>>& tuples,
                                  const std::optional<CompoundFieldRange>& range) {
  CompoundWalks out;
  for (const auto& t : tuples) {
    CompoundLookup lookup;
    lookup.prefix = t;
    Result<CompoundKeyRange> prefix = compound_lookup_key_range(declaration, lookup);
    if (!prefix) {
      // Ranges of earlier tuples stay in `out`, so a caller has to test prefix_failed before it
      // reads them.
      out.prefix_failed = true;
      return out;
    }
    out.prefix_ranges.push_back(std::move(*prefix));
    // After a failed bound the later tuples still add their prefix range, so a caller that drops
    // the range finds one prefix per tuple.
    if (!range || out.range_failed) continue;
    lookup.lower = range->lower;
    lookup.lower_inclusive = range->lower_inclusive;
    lookup.upper = range->upper;
    lookup.upper_inclusive = range->upper_inclusive;
    Result<CompoundKeyRange> walk = compound_lookup_key_range(declaration, lookup);
    if (!walk) {
      out.range_failed = true;
      // The earlier tuples' walks go too, since a partial list would miss the keys of the other
      // tuples.
      out.range_walks.clear();
      continue;
    }
    out.range_walks.push_back(std::move(*walk));
  }
  return out;
}

}  // namespace velstrand::query
