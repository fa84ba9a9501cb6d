// What node and edge planning share in matching a query against a compound
// (field-list) index declaration: the map key of an index field, the
// constraints gathered per field, the equality prefix (every combination of
// the equal values of the leading fields) and the key ranges the prefix and
// a range on the next field walk. The two planners differ in how they
// gather constraints and count a match; the match itself is this one.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/access/compound_stats_estimate.h"
#include "engine/indexes/compound_lookup.h"
#include "query/expr/filter_expr.h"

namespace velstrand::query {

// A field as an ordered map key: property fields by name, metadata fields
// (NodeMetadataField or EdgeMetadataField) after them by field.
template <typename MetaField>
struct CompoundFieldKey {
  bool metadata = false;
  std::string key;
  MetaField field{};
  auto operator<=>(const CompoundFieldKey&) const = default;
};

// The key of a declaration field; `meta` is the manifest's field of the
// planned kind (node_field or edge_field).
template <typename MetaField>
CompoundFieldKey<MetaField> compound_key_of(const SecondaryIndexFieldManifest& f,
                                            MetaField SecondaryIndexFieldManifest::*meta) {
  if (f.is_property()) return {false, f.key, MetaField{}};
  return {true, {}, f.*meta};
}

// What a query constrains one field to.
struct CompoundFieldConstraints {
  std::optional<std::vector<CompoundFieldValue>> equal;
  std::optional<CompoundFieldRange> range;
};

// A PropertyIn's values and a PropertyRange's bounds as compound values.
std::vector<CompoundFieldValue> compound_property_values(const FilterFields& f);
CompoundFieldRange compound_property_range(const FilterFields& f);

// A metadata range from its optional bounds, each made by `make`.
template <typename T, typename Make>
CompoundFieldRange compound_range_of(const std::optional<T>& lo, bool lo_inc, const std::optional<T>& hi, bool hi_inc,
                                     const Make& make) {
  CompoundFieldRange r;
  if (lo) r.lower = make(*lo);
  if (hi) r.upper = make(*hi);
  r.lower_inclusive = lo_inc;
  r.upper_inclusive = hi_inc;
  return r;
}

// The bounds of an IdRange and a CreatedAtRange with their inclusive
// flags, and of a WeightRange with them or, when `weight_flags` is false,
// inclusive at both ends.
CompoundFieldRange compound_id_range(const FilterFields& f);
CompoundFieldRange compound_created_at_range(const FilterFields& f);
CompoundFieldRange compound_weight_range(const FilterFields& f, bool weight_flags);

// Whether a range predicate on `key` is answered by the match's range
// field: the field is `key` and no predicate before took it (this one now
// does).
template <typename Key>
bool take_compound_range_field(const std::optional<Key>& range_field, bool& taken, const Key& key) {
  if (!range_field || taken || !(*range_field == key)) return false;
  taken = true;
  return true;
}

struct CompoundPrefix {
  std::vector<std::vector<CompoundFieldValue>> tuples = std::vector<std::vector<CompoundFieldValue>>(1);
  size_t matched = 0;         // leading fields with equal values
  bool too_broad = false;     // the combinations would pass kCompoundMaxExpansions
  bool empty_values = false;  // stopped at a field whose equal list is empty
};

// Appends each of `values` to each tuple, tuple by tuple.
void extend_compound_tuples(std::vector<std::vector<CompoundFieldValue>>& tuples,
                            const std::vector<CompoundFieldValue>& values);

// The prefix over the leading declaration fields for which `map` (keyed by
// `key_of(field)`) holds equal values. An empty list stops it when
// `stop_at_empty`, else leaves no tuples and goes on.
template <typename Map, typename KeyOf>
CompoundPrefix expand_compound_prefix(const Map& map, const std::vector<SecondaryIndexFieldManifest>& fields,
                                      const KeyOf& key_of, bool stop_at_empty) {
  CompoundPrefix out;
  for (; out.matched < fields.size(); ++out.matched) {
    auto it = map.find(key_of(fields[out.matched]));
    if (it == map.end() || !it->second.equal) break;
    const std::vector<CompoundFieldValue>& values = *it->second.equal;
    if (values.empty() && stop_at_empty) {
      out.empty_values = true;
      break;
    }
    if (out.tuples.size() * values.size() > kCompoundMaxExpansions) {
      out.too_broad = true;
      break;
    }
    extend_compound_tuples(out.tuples, values);
  }
  return out;
}

// The key ranges of a match, one per tuple: the prefix alone and, with a
// range, the prefix and the range. The ranges stop at the first tuple whose
// prefix the key order cannot express (prefix_failed); the range walks at
// the first bound it cannot express (range_failed, typically not a number).
struct CompoundWalks {
  std::vector<CompoundKeyRange> prefix_ranges;
  std::vector<CompoundKeyRange> range_walks;
  bool prefix_failed = false;
  bool range_failed = false;
};

CompoundWalks compound_key_ranges(const SecondaryIndexManifestEntry& declaration,
                                  const std::vector<std::vector<CompoundFieldValue>>& tuples,
                                  const std::optional<CompoundFieldRange>& range);

}  // namespace velstrand::query
