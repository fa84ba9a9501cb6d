// PropValue: the value of one node or edge property, and PropMap, the property
// map of a record (ordered by unsigned key bytes).
#include "core/prop_value.h"

#include <bit>
#include <cmath>
#include <iterator>
#include <utility>

#include "core/value_keys.h"

namespace velstrand {

namespace {

bool has_prop_children(const PropValue& value) {
  if (const auto* array = std::get_if<7>(&value.v)) return !array->empty();
  if (const auto* map = std::get_if<8>(&value.v)) return !map->empty();
  return false;
}

// The last child of an array or map value, or null when it has none.
PropValue* last_prop_child(PropValue& value) {
  if (auto* array = std::get_if<7>(&value.v)) return array->empty() ? nullptr : &array->back();
  if (auto* map = std::get_if<8>(&value.v)) return map->empty() ? nullptr : &map->rbegin()->second;
  return nullptr;
}

// Frees the last child, which has no children of its own.
void drop_last_prop_child(PropValue& value) {
  if (auto* array = std::get_if<7>(&value.v)) {
    array->pop_back();
  } else if (auto* map = std::get_if<8>(&value.v)) {
    map->erase(std::prev(map->end()));
  }
}

void swap_prop_values(PropValue& a, PropValue& b) noexcept { a.v.swap(b.v); }

}  // namespace

// Frees the tree depth first without a stack of its own, heap or call: the
// slot of the child being descended into holds the way back up (the parent,
// whose own last slot holds its parent, and so on), so the walk needs only
// the values it already has. Freeing then allocates nothing, which a
// destructor that runs while memory is out must not, and its depth is
// bounded by nothing the input chose. Every value freed here has no
// children left, so its destructor returns at once.
void PropValue::drop_children() noexcept {
  if (!has_prop_children(*this)) return;
  PropValue current;
  swap_prop_values(current, *this);
  PropValue up;  // null at the top
  uint64_t depth = 0;
  for (;;) {
    if (PropValue* last = last_prop_child(current)) {
      if (!has_prop_children(*last)) {
        drop_last_prop_child(current);
        continue;
      }
      // Down: the child's slot takes the way up, and the child becomes
      // the value being freed.
      swap_prop_values(*last, up);
      swap_prop_values(current, up);
      ++depth;
      continue;
    }
    if (depth == 0) return;
    // Up: the parent's last slot gives back the way up and goes.
    swap_prop_values(current, up);
    swap_prop_values(*last_prop_child(current), up);
    drop_last_prop_child(current);
    --depth;
  }
}

namespace {

// One structural comparison serves both identities; they differ only in
// whether a NaN float matches a NaN with the same bit pattern.
template <bool kNanMatchesItself>
bool same_variant_and_payload(const PropValue& a, const PropValue& b) {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case PropTag::Null: return true;
    case PropTag::Bool: return a.as_bool() == b.as_bool();
    case PropTag::Int: return a.as_int() == b.as_int();
    case PropTag::UInt: return a.as_uint() == b.as_uint();
    case PropTag::Float: {
      const double x = a.as_float();
      const double y = b.as_float();
      if (!kNanMatchesItself && (std::isnan(x) || std::isnan(y))) return false;
      return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
    }
    case PropTag::String: return a.as_string() == b.as_string();
    case PropTag::Bytes: return a.as_bytes() == b.as_bytes();
    case PropTag::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same_variant_and_payload<kNanMatchesItself>(x[i], y[i])) return false;
      }
      return true;
    }
    case PropTag::Map: {
      // Both maps are ordered by key, so equal maps pair up in order.
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first ||
            !same_variant_and_payload<kNanMatchesItself>(i->second, j->second)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool prop_values_identical(const PropValue& a, const PropValue& b) {
  return same_variant_and_payload<true>(a, b);
}

bool prop_values_structurally_equal(const PropValue& a, const PropValue& b) {
  return same_variant_and_payload<false>(a, b);
}

}  // namespace velstrand
