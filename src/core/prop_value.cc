// PropValue: the value of one node or edge property, and PropMap, the property
// map of a record (ordered by unsigned key bytes).
#include "core/prop_value.h"

#include <bit>
#include <cmath>
#include <new>
#include <utility>

#include "core/value_keys.h"

namespace velstrand {

namespace {

// Moves the direct children of an array or map value into `out`, leaving it
// with none.
void take_prop_children(PropValue& value, std::vector<PropValue>& out) {
  if (auto* array = std::get_if<7>(&value.v)) {
    for (auto& e : *array) out.push_back(std::move(e));
    array->clear();
  } else if (auto* map = std::get_if<8>(&value.v)) {
    for (auto& [key, e] : *map) out.push_back(std::move(e));
    map->clear();
  }
}

bool has_prop_children(const PropValue& value) {
  if (const auto* array = std::get_if<7>(&value.v)) return !array->empty();
  if (const auto* map = std::get_if<8>(&value.v)) return !map->empty();
  return false;
}

}  // namespace

// Children are moved onto `pending` before their parent's container is
// cleared, so every destructor that runs here meets a value without
// children and returns at once. Where `pending` cannot grow (memory ran
// out, as when the value is dropped while a failed allocation unwinds), what
// is left drops by recursion: no value is built or read nested deeper than
// the decoding budget, so the stack holds it.
void PropValue::drop_children() noexcept {
  if (!has_prop_children(*this)) return;
  try {
    std::vector<PropValue> pending;
    take_prop_children(*this, pending);
    while (!pending.empty()) {
      PropValue value = std::move(pending.back());
      pending.pop_back();
      if (has_prop_children(value)) take_prop_children(value, pending);
    }
  } catch (const std::bad_alloc&) {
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
