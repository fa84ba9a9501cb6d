// The helpers of filter normalization and evaluation: the checks and folds
// of numeric range bounds, the running intersection of ranges on one
// property, bounds with inclusive flags, and the walks of a filter tree
// (any type that keeps its kind, `children`, `key` and `values` under these
// names).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/prop_value.h"
#include "core/value_keys.h"
#include "util/bytes.h"
#include "util/result.h"

namespace velstrand::query {

// "{side} filter nests deeper than {} levels", the refusal of a tree past
// kMaxFilterDepth.
EngineError filter_depth_error(std::string_view side_name);

// A range bound must be absent, an Int, a UInt or a finite Float.
Result<void> check_range_bound(const std::optional<ValueBound>& b);
// At least one bound, each valid.
Result<void> check_filter_range_bounds(const std::optional<ValueBound>& lower,
                                       const std::optional<ValueBound>& upper);
// Lower above upper, or equal with either side exclusive. Both bounds valid.
bool range_is_empty(const std::optional<ValueBound>& lower, const std::optional<ValueBound>& upper);

// The running intersection of the numeric ranges on one property.
struct RangeSlot {
  std::optional<ValueBound> lower;
  std::optional<ValueBound> upper;
};

// Narrows `slot` by [lower, upper]; false (slot unchanged) when the
// intersection is empty.
bool narrow_range_slot(RangeSlot& slot, const std::optional<ValueBound>& lower,
                       const std::optional<ValueBound>& upper);

// The ranges of one conjunction, by property name.
using PropertyRangeTable = absl::flat_hash_map<std::string, RangeSlot>;

// Adds the range [lower, upper] on `key` (bounds already checked) to the
// table: false when it is empty by itself or leaves the running
// intersection on `key` empty (the table then unchanged).
bool merge_property_range(PropertyRangeTable& table, const std::string& key, const std::optional<ValueBound>& lower,
                          const std::optional<ValueBound>& upper);

// Whether the interval of two optional ends with inclusive flags is empty.
template <typename T>
bool flagged_range_empty(const std::optional<T>& lo, const std::optional<T>& hi, bool lo_inc, bool hi_inc) {
  if (!lo || !hi) return false;
  return *lo > *hi || (*lo == *hi && !(lo_inc && hi_inc));
}

// Whether `x` lies between the optional ends with inclusive flags.
template <typename T>
bool in_flagged_range(const std::optional<T>& lo, const std::optional<T>& hi, bool lo_inc, bool hi_inc, T x) {
  if (lo && (lo_inc ? x < *lo : x <= *lo)) return false;
  if (hi && (hi_inc ? x > *hi : x >= *hi)) return false;
  return true;
}

// Values in ascending canonical-key order, numerically equal ones once (the
// first listed kept), with their canonical keys in the same order.
struct SortedValues {
  std::vector<PropValue> values;
  std::vector<Bytes> keys;
};
SortedValues sorted_unique_values(const std::vector<PropValue>& values);

// Children ascending by their predicate key (bytewise, a prefix first),
// equal keys dropped after the first. `append_key(out, child)` appends a
// child's key to `out`: every key goes into one buffer, sorted as spans
// with the children's positions, and each child then moves once, into its
// place in the result (not at all when they already are in order).
template <typename Filter, typename AppendKey>
std::vector<Filter> sort_dedup_by_key(std::vector<Filter> children, AppendKey append_key) {
  // `head` packs, big-endian, the key bytes at the first eight positions in
  // which the keys differ (a byte past a key's end reads as zero): a
  // position every key holds with one value cannot order two keys, so
  // unequal heads order as the keys do, and only equal heads compare the
  // whole keys.
  struct Keyed {
    uint64_t head;
    size_t offset, size, index;
  };
  Bytes keys;
  keys.reserve(children.size() * 48);  // about a property leaf's key
  std::vector<Keyed> keyed;
  keyed.reserve(children.size());
  size_t shortest = SIZE_MAX, longest = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    const size_t offset = keys.size();
    append_key(keys, children[i]);
    keyed.push_back({0, offset, keys.size() - offset, i});
    shortest = std::min(shortest, keys.size() - offset);
    longest = std::max(longest, keys.size() - offset);
  }
  auto key = [&keys](const Keyed& k) { return std::span<const uint8_t>(keys.data() + k.offset, k.size); };
  size_t positions[8];
  size_t n_positions = 0;
  if (!keyed.empty()) {
    // A position varies where some key differs from the first or ends
    // before it.
    std::vector<uint8_t> varies(longest, 0);
    for (size_t p = shortest; p < longest; ++p) varies[p] = 1;
    const auto first = key(keyed[0]);
    for (size_t i = 1; i < keyed.size(); ++i) {
      const auto x = key(keyed[i]);
      const size_t n = std::min(x.size(), first.size());
      for (size_t p = 0; p < n; ++p) varies[p] |= static_cast<uint8_t>(x[p] != first[p]);
    }
    for (size_t p = 0; p < longest && n_positions < 8; ++p) {
      if (varies[p]) positions[n_positions++] = p;
    }
  }
  for (Keyed& k : keyed) {
    const auto x = key(k);
    for (size_t b = 0; b < 8; ++b) {
      const bool held = b < n_positions && positions[b] < x.size();
      k.head = (k.head << 8) | (held ? x[positions[b]] : 0);
    }
  }
  auto less = [&key](const Keyed& a, const Keyed& b) {
    if (a.head != b.head) return a.head < b.head;
    const auto x = key(a), y = key(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  };
  auto same = [&key](const Keyed& a, const Keyed& b) {
    if (a.head != b.head) return false;
    const auto x = key(a), y = key(b);
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  };
  // Children already in strictly ascending key order (an IN list a caller
  // or a parser generated in order) stay where they are.
  bool ascending = true;
  for (size_t i = 1; i < keyed.size() && ascending; ++i) ascending = less(keyed[i - 1], keyed[i]);
  if (ascending) return children;
  std::stable_sort(keyed.begin(), keyed.end(), less);
  std::vector<Filter> out;
  out.reserve(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i > 0 && same(keyed[i], keyed[i - 1])) continue;
    out.push_back(std::move(children[keyed[i].index]));
  }
  return out;
}

template <typename Filter>
Filter make_connective(typename Filter::Kind kind, std::vector<Filter> children) {
  Filter f;
  f.kind = kind;
  f.children = std::move(children);
  return f;
}

// The negation of an already normalized child: truth flipped, exists and
// missing swapped, a double negation removed.
template <typename Filter>
Filter negate_normalized(Filter c) {
  using K = typename Filter::Kind;
  switch (c.kind) {
    case K::AlwaysTrue: return Filter::always(false);
    case K::AlwaysFalse: return Filter::always(true);
    case K::PropertyExists: c.kind = K::PropertyMissing; return c;
    case K::PropertyMissing: c.kind = K::PropertyExists; return c;
    case K::Not: return std::move(c.children[0]);
    default: {
      std::vector<Filter> one;
      one.push_back(std::move(c));
      return make_connective(K::Not, std::move(one));
    }
  }
}

// Whether `pred` holds for a node of the tree. A loop over a worklist:
// the tree may be a request's, not yet capped.
template <typename Filter, typename Fn>
bool any_filter_node(const Filter& f, Fn pred) {
  std::vector<const Filter*> pending{&f};
  while (!pending.empty()) {
    const Filter* n = pending.back();
    pending.pop_back();
    if (pred(*n)) return true;
    for (const Filter& c : n->children) pending.push_back(&c);
  }
  return false;
}

// The property keys the tree's property predicates name, each once, in
// first-seen order (depth first, children in order). A loop over a
// worklist, like any_filter_node.
template <typename Filter>
void collect_property_keys(const Filter& f, std::vector<std::string>& out) {
  using K = typename Filter::Kind;
  std::vector<const Filter*> pending{&f};
  while (!pending.empty()) {
    const Filter* n = pending.back();
    pending.pop_back();
    switch (n->kind) {
      case K::PropertyEquals:
      case K::PropertyIn:
      case K::PropertyRange:
      case K::PropertyExists:
      case K::PropertyMissing:
        if (std::find(out.begin(), out.end(), n->key) == out.end()) out.push_back(n->key);
        break;
      default:
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) pending.push_back(&*it);
    }
  }
}

}  // namespace velstrand::query
