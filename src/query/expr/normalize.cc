// Filter normalization, one core for node and edge trees, in three parts:
// the leaves (checked and brought into one shape, constant truth folded),
// the connectives (flattened, truth folded, conjunctions tested for
// contradictions), and the canonical order of children by predicate key,
// duplicates dropped. `SideRules` holds every way in which the two sides
// differ: the words of the messages, the kinds each allows, the empty
// PropertyIn, whether PropertyIn makes its property required in a
// conjunction, and the weight range's flags. Each level checks the depth
// cap before it looks at its node, so recursion stops at kMaxFilterDepth
// whatever the input's depth.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "query/expr/filter_common.h"
#include "query/expr/filter_expr.h"
#include "query/expr/predicate_key.h"
#include "query/expr/shared_helpers.h"

namespace velstrand::query {
namespace {

using K = FilterKind;

// A leaf as normalization hands it on: its fields without any children an
// engine caller may have left on it.
FilterExpr leaf_of(const FilterExpr& f) { return FilterExpr(static_cast<const FilterFields&>(f)); }

constexpr int64_t kUnboundedLowerMs = std::numeric_limits<int64_t>::min();
constexpr int64_t kUnboundedUpperMs = std::numeric_limits<int64_t>::max();

struct SideRules {
  FilterSide side;
  const char* name;         // "node filter nests deeper..."
  const char* connective;   // prefix of the and / or / not messages
  const char* property;     // prefix of the property leaf contexts
  const char* updated_at;   // the updated-at range's context
  // An empty PropertyIn: an error (node) or False (edge).
  bool empty_in_fails;
  // PropertyIn makes its property required-present in a conjunction.
  bool in_requires_present;
  // A weight range keeps its inclusive flags (node) or is closed (edge).
  bool weight_flags;
};

constexpr SideRules kNodeRules{FilterSide::Node, "node", "", "", "updated-at", true, false, true};
constexpr SideRules kEdgeRules{FilterSide::Edge, "edge", "edge ", "edge ", "edge updated-at", false, true, false};

const SideRules& rules_of(FilterSide side) { return side == FilterSide::Node ? kNodeRules : kEdgeRules; }

bool side_allows(const SideRules& r, K kind) {
  switch (kind) {
    case K::KeyEquals:
    case K::KeyIn: return r.side == FilterSide::Node;
    case K::ValidAt:
    case K::ValidFromRange:
    case K::ValidToRange: return r.side == FilterSide::Edge;
    default: return true;
  }
}

const char* leaf_context(K kind) {
  switch (kind) {
    case K::PropertyEquals: return "property equals filter";
    case K::PropertyIn: return "property in filter";
    case K::PropertyRange: return "property range filter";
    case K::PropertyExists: return "property exists filter";
    default: return "property missing filter";
  }
}

Result<void> check_property_key(const SideRules& r, const FilterExpr& f) {
  if (f.key.empty()) {
    return Err(invalid(fmt::format("{}{} property key must be non-empty", r.property, leaf_context(f.kind))));
  }
  return {};
}

std::vector<FilterExpr> sort_dedup(std::vector<FilterExpr> children, FilterSide side) {
  return sort_dedup_by_key(std::move(children),
                           [side](Bytes& out, const FilterExpr& f) { append_predicate_key(out, f, side); });
}

Result<FilterExpr> normalize(const SideRules& r, const FilterExpr& f, size_t depth);
Result<FilterExpr> conjunction(const SideRules& r, std::vector<FilterExpr> kids);

// Whether `c` at `depth` normalizes to a copy of its fields: a property
// equality, exists or missing with a key, within the cap. Wide Or and And
// lists of such leaves copy them straight into place.
bool copies_as_leaf(const FilterExpr& c, size_t depth) {
  switch (c.kind) {
    case K::PropertyEquals:
    case K::PropertyExists:
    case K::PropertyMissing: return depth <= kMaxFilterDepth && !c.key.empty();
    default: return false;
  }
}

// Adds one normalized child to the children of an And: AlwaysTrue dropped,
// an And's children in its place; false for AlwaysFalse, which decides the
// And.
bool add_conjunct(std::vector<FilterExpr>& kids, FilterExpr n) {
  if (n.kind == K::AlwaysFalse) return false;
  if (n.kind == K::AlwaysTrue) return true;
  if (n.kind == K::And) {
    for (FilterExpr& g : n.children) kids.push_back(std::move(g));
  } else {
    kids.push_back(std::move(n));
  }
  return true;
}

// The children of an And at `depth`; the And itself is one level above.
Result<FilterExpr> normalize_and(const SideRules& r, std::span<const FilterExpr> children, size_t depth) {
  if (children.empty()) return Err(invalid(fmt::format("{}and filters must contain at least one child", r.connective)));
  std::vector<FilterExpr> kids;
  kids.reserve(children.size());
  for (const FilterExpr& c : children) {
    if (copies_as_leaf(c, depth + 1)) {
      kids.emplace_back(static_cast<const FilterFields&>(c));
      continue;
    }
    if (!add_conjunct(kids, VS_TRY(normalize(r, c, depth + 1)))) return FilterExpr::always_false();
  }
  return conjunction(r, std::move(kids));
}

Result<FilterExpr> normalize_or(const SideRules& r, const FilterExpr& f, size_t depth) {
  if (f.children.empty()) return Err(invalid(fmt::format("{}or filters must contain at least one child", r.connective)));
  std::vector<FilterExpr> kids;
  kids.reserve(f.children.size());
  for (const FilterExpr& c : f.children) {
    if (copies_as_leaf(c, depth + 1)) {
      kids.emplace_back(static_cast<const FilterFields&>(c));
      continue;
    }
    FilterExpr n = VS_TRY(normalize(r, c, depth + 1));
    if (n.kind == K::AlwaysTrue) return FilterExpr::always_true();
    if (n.kind == K::AlwaysFalse) continue;
    if (n.kind == K::Or) {
      for (FilterExpr& g : n.children) kids.push_back(std::move(g));
    } else {
      kids.push_back(std::move(n));
    }
  }
  kids = sort_dedup(std::move(kids), r.side);
  if (kids.empty()) return FilterExpr::always_false();
  if (kids.size() == 1) return std::move(kids[0]);
  return make_connective(K::Or, std::move(kids));
}

std::unexpected<EngineError> no_bound(std::string_view context) {
  return Err(invalid(fmt::format("{} range filters require at least one bound", context)));
}

// IdRange and CreatedAtRange: flags kept, an empty interval folded.
template <typename T>
Result<FilterExpr> normalize_flagged(const FilterExpr& f, const std::optional<T>& lo, const std::optional<T>& hi,
                                     std::string_view context) {
  if (!lo && !hi) return no_bound(context);
  if (flagged_range_empty(lo, hi, f.lower_inclusive, f.upper_inclusive)) return FilterExpr::always_false();
  return leaf_of(f);
}

// Inclusive time ranges on updated_at, valid_from and valid_to.
Result<FilterExpr> normalize_time_range(const FilterExpr& f, std::string_view context) {
  if (!f.ms_lower && !f.ms_upper) return no_bound(context);
  FilterExpr out = leaf_of(f);
  out.ms_lower = f.ms_lower.value_or(kUnboundedLowerMs);
  out.ms_upper = f.ms_upper.value_or(kUnboundedUpperMs);
  out.lower_inclusive = out.upper_inclusive = true;
  if (*out.ms_lower > *out.ms_upper) return FilterExpr::always_false();
  return out;
}

// Checked in this order: a NaN lower bound, a NaN upper bound, no bound.
Result<FilterExpr> normalize_weight(const SideRules& r, const FilterExpr& f) {
  auto nan = [&r] { return Err(invalid(fmt::format("{} weight range bounds must not be NaN", r.name))); };
  if (f.weight_lower && std::isnan(*f.weight_lower)) return nan();
  if (f.weight_upper && std::isnan(*f.weight_upper)) return nan();
  if (!f.weight_lower && !f.weight_upper) {
    return no_bound(fmt::format("{} weight", r.name));
  }
  FilterExpr out = leaf_of(f);
  if (!r.weight_flags) out.lower_inclusive = out.upper_inclusive = true;
  if (flagged_range_empty(out.weight_lower, out.weight_upper, out.lower_inclusive, out.upper_inclusive)) {
    return FilterExpr::always_false();
  }
  return out;
}

Result<FilterExpr> normalize_in(const SideRules& r, const FilterExpr& f) {
  VS_TRY(check_property_key(r, f));
  if (f.values.empty()) {
    if (r.empty_in_fails) return Err(invalid("property in filters must contain at least one value"));
    return FilterExpr::always_false();
  }
  FilterExpr out;
  out.kind = K::PropertyIn;
  out.key = f.key;
  SortedValues sorted = sorted_unique_values(f.values);
  if (sorted.values.size() == 1) {
    out.kind = K::PropertyEquals;
    out.value = std::move(sorted.values[0]);
    return out;
  }
  out.values = std::move(sorted.values);
  out.value_keys = std::move(sorted.keys);
  return out;
}

Result<FilterExpr> normalize_key_in(const FilterExpr& f) {
  if (f.keys.empty()) return Err(invalid("node key in filters must contain at least one value"));
  for (const std::string& k : f.keys) {
    if (k.empty()) return Err(invalid("node key in filters require non-empty keys"));
  }
  FilterExpr out = leaf_of(f);
  std::sort(out.keys.begin(), out.keys.end());
  out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
  if (out.keys.size() == 1) {
    FilterExpr eq;
    eq.kind = K::KeyEquals;
    eq.key = out.keys[0];
    return eq;
  }
  return out;
}

Result<FilterExpr> normalize(const SideRules& r, const FilterExpr& f, size_t depth) {
  if (depth > kMaxFilterDepth) return std::unexpected(filter_depth_error(r.name));
  if (!side_allows(r, f.kind)) return Err(invalid(fmt::format("{} filter has an unknown kind", r.name)));
  switch (f.kind) {
    case K::AlwaysTrue:
    case K::AlwaysFalse:
    case K::ValidAt: return leaf_of(f);
    case K::IdRange: return normalize_flagged(f, f.id_lower, f.id_upper, fmt::format("{} id", r.name));
    case K::CreatedAtRange:
      return normalize_flagged(f, f.ms_lower, f.ms_upper, fmt::format("{} created-at", r.name));
    case K::KeyEquals:
      if (f.key.empty()) return Err(invalid("node key equals filters require a non-empty key"));
      return leaf_of(f);
    case K::KeyIn: return normalize_key_in(f);
    case K::UpdatedAtRange: return normalize_time_range(f, r.updated_at);
    case K::ValidFromRange: return normalize_time_range(f, "edge valid-from");
    case K::ValidToRange: return normalize_time_range(f, "edge valid-to");
    case K::WeightRange: return normalize_weight(r, f);
    case K::PropertyEquals:
    case K::PropertyExists:
    case K::PropertyMissing:
      VS_TRY(check_property_key(r, f));
      return leaf_of(f);
    case K::PropertyIn: return normalize_in(r, f);
    case K::PropertyRange:
      VS_TRY(check_property_key(r, f));
      VS_TRY(check_filter_range_bounds(f.lower, f.upper));
      if (range_is_empty(f.lower, f.upper)) return FilterExpr::always_false();
      return leaf_of(f);
    case K::Not: {
      if (f.children.size() != 1) return Err(invalid(fmt::format("{}not filters require exactly one child", r.connective)));
      FilterExpr c = VS_TRY(normalize(r, f.children[0], depth + 1));
      return negate_normalized(std::move(c));
    }
    case K::And: return normalize_and(r, f.children, depth);
    case K::Or: return normalize_or(r, f, depth);
  }
  return Err(invalid(fmt::format("{} filter has an unknown kind", r.name)));
}

// The values the PropertyIn lists of a conjunction still allow for one
// property: canonical keys ascending, each with the value it came from.
using AllowedValues = std::vector<std::pair<Bytes, const PropValue*>>;

bool key_less(const std::pair<Bytes, const PropValue*>& a, const std::pair<Bytes, const PropValue*>& b) {
  return a.first < b.first;
}

// Narrows `allowed` (nothing seen yet when `first`) to the values of one
// PropertyIn child; false when none is left.
bool narrow_allowed(AllowedValues& allowed, bool first, const FilterExpr& c) {
  AllowedValues mine;
  mine.reserve(c.values.size());
  if (c.value_keys.size() == c.values.size()) {
    for (size_t i = 0; i < c.values.size(); ++i) mine.emplace_back(c.value_keys[i], &c.values[i]);
  } else {  // a caller's leaf without its keys
    for (const PropValue& v : c.values) mine.emplace_back(canonical_value_key(v), &v);
    std::stable_sort(mine.begin(), mine.end(), key_less);
    mine.erase(std::unique(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               mine.end());
  }
  if (first) {
    allowed = std::move(mine);
    return !allowed.empty();
  }
  AllowedValues both;
  std::set_intersection(allowed.begin(), allowed.end(), mine.begin(), mine.end(), std::back_inserter(both), key_less);
  allowed = std::move(both);
  return !allowed.empty();
}

// Narrows one side of a running interval by a bound with its flag.
template <typename T>
void meet_bound(std::optional<T>& bound, bool& inclusive, const std::optional<T>& b, bool b_inclusive, bool lower) {
  if (!b) return;
  if (!bound || (lower ? *b > *bound : *b < *bound)) {
    bound = b;
    inclusive = b_inclusive;
  } else if (*b == *bound) {
    inclusive = inclusive && b_inclusive;
  }
}

// The running intersection of the IdRange children: false once empty.
struct IdRangeMeet {
  std::optional<uint64_t> lower, upper;
  bool lower_inclusive = true, upper_inclusive = true;

  bool add(const FilterExpr& c) {
    meet_bound(lower, lower_inclusive, c.id_lower, c.lower_inclusive, true);
    meet_bound(upper, upper_inclusive, c.id_upper, c.upper_inclusive, false);
    return !flagged_range_empty(lower, upper, lower_inclusive, upper_inclusive);
  }
};

// The conjunction analysis of the collected children of an And (none of
// them AlwaysTrue, AlwaysFalse or And), then their canonical order. Only
// satisfiability is decided: the children stay as they are (two ranges on
// one name both stay). A conjunction is unsatisfiable when two equalities
// on a name differ, a name is required both present and missing, the
// ranges on a name do not meet or an equality lies outside them, the
// equalities and PropertyIn lists on a name share no value or none of
// their values lies in its ranges, or the id ranges do not meet.
Result<FilterExpr> conjunction(const SideRules& r, std::vector<FilterExpr> kids) {
  // Keyed by views of the children's names: `kids` stays as it is until the
  // analysis is done.
  absl::flat_hash_map<std::string_view, const PropValue*> equalities;
  absl::flat_hash_map<std::string_view, AllowedValues> in_lists;
  PropertyRangeTable ranges;
  absl::flat_hash_set<std::string_view> present, missing;
  IdRangeMeet ids;
  for (const FilterExpr& c : kids) {
    switch (c.kind) {
      case K::PropertyEquals: {
        auto [it, first] = equalities.try_emplace(c.key, &c.value);
        if (!first && !prop_values_equal(*it->second, c.value)) return FilterExpr::always_false();
        present.insert(c.key);
        break;
      }
      case K::PropertyRange:
        // Normalized ranges pass; a caller's unchecked one is refused here
        // rather than compared as nonsense.
        VS_TRY(check_filter_range_bounds(c.lower, c.upper));
        if (!merge_property_range(ranges, c.key, c.lower, c.upper)) return FilterExpr::always_false();
        present.insert(c.key);
        break;
      case K::PropertyIn: {
        if (r.in_requires_present) present.insert(c.key);
        auto [it, first] = in_lists.try_emplace(c.key);
        if (!narrow_allowed(it->second, first, c)) return FilterExpr::always_false();
        break;
      }
      case K::PropertyExists: present.insert(c.key); break;
      case K::PropertyMissing: missing.insert(c.key); break;
      case K::IdRange:
        if (!ids.add(c)) return FilterExpr::always_false();
        break;
      default: break;
    }
  }
  for (std::string_view k : present) {
    if (missing.contains(k)) return FilterExpr::always_false();
  }
  auto range_of = [&ranges](std::string_view k) -> const RangeSlot* {
    if (ranges.empty()) return nullptr;
    auto it = ranges.find(std::string(k));
    return it == ranges.end() ? nullptr : &it->second;
  };
  auto inside = [](const PropValue& v, const RangeSlot* range) {
    return range == nullptr || numeric_value_between(v, range->lower, range->upper) == RangeCheck::Inside;
  };
  for (const auto& [k, v] : equalities) {
    if (!inside(*v, range_of(k))) return FilterExpr::always_false();
  }
  for (const auto& [k, values] : in_lists) {
    auto eq = equalities.find(k);
    if (eq != equalities.end()) {
      const std::pair<Bytes, const PropValue*> want{canonical_value_key(*eq->second), nullptr};
      if (!std::binary_search(values.begin(), values.end(), want, key_less)) return FilterExpr::always_false();
    }
    const RangeSlot* range = range_of(k);
    if (!std::any_of(values.begin(), values.end(), [&](const auto& v) { return inside(*v.second, range); })) {
      return FilterExpr::always_false();
    }
  }
  if (!equalities.empty()) {
    // Marked first: the tables' views must not see `kids` move.
    std::vector<bool> implied(kids.size());
    for (size_t i = 0; i < kids.size(); ++i) {
      implied[i] = kids[i].kind == K::PropertyExists && equalities.contains(kids[i].key);
    }
    size_t out = 0;
    for (size_t i = 0; i < kids.size(); ++i) {
      if (implied[i]) continue;
      if (out != i) kids[out] = std::move(kids[i]);
      ++out;
    }
    kids.resize(out);
  }
  kids = sort_dedup(std::move(kids), r.side);
  if (kids.empty()) return FilterExpr::always_true();
  if (kids.size() == 1) return std::move(kids[0]);
  return make_connective(K::And, std::move(kids));
}

}  // namespace

Result<FilterExpr> normalize_filter(const FilterExpr& filter, FilterSide side) {
  return normalize(rules_of(side), filter, 1);
}

Result<NormalizedNodeFilter> normalize_node_and(std::span<const NodeFilter> children) {
  return normalize_and(kNodeRules, children, 1);
}

Result<FilterExpr> simplify_conjunction(std::vector<FilterExpr> children, FilterSide side) {
  const SideRules& r = rules_of(side);
  std::vector<FilterExpr> kids;
  kids.reserve(children.size());
  for (FilterExpr& c : children) {
    VS_TRY(check_filter_depth(c, side));
    if (!add_conjunct(kids, std::move(c))) return FilterExpr::always_false();
  }
  return conjunction(r, std::move(kids));
}

std::vector<NormalizedNodeFilter> sort_dedup_node_predicates(std::vector<NormalizedNodeFilter> children) {
  return sort_dedup(std::move(children), FilterSide::Node);
}

std::vector<NormalizedEdgeFilter> sort_dedup_edge_predicates(std::vector<NormalizedEdgeFilter> children) {
  return sort_dedup(std::move(children), FilterSide::Edge);
}

}  // namespace velstrand::query
