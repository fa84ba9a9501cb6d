/*
 * Builds a filter's key by writing a kind tag and then that kind's fields in a fixed order,
 * calling itself for child filters. Length prefixes and presence bytes keep neighbouring fields
 * from running together. List values and children are taken in the order they are held, with no
 * sorting or de-duplication here, so reordered lists share a key only if normalization has already
 * put them in one order.
 */
#include "query/edge_predicate_key.h"

#include <bit>

#include "core/value_keys.h"

namespace velstrand::query {
namespace {

using K = EdgeFilterKind;

// Tags are written out instead of cast from the enum, so reordering its enumerators leaves keys
// unchanged. Each number must stay unique, and since the tag is a key's first byte, renumbering
// also changes how keys sort.
uint8_t key_tag(K kind) {
  switch (kind) {
    case K::True: return 0;
    case K::False: return 1;
    case K::PropertyEquals: return 2;
    case K::PropertyIn: return 3;
    case K::PropertyRange: return 4;
    case K::PropertyExists: return 5;
    case K::PropertyMissing: return 6;
    case K::WeightRange: return 7;
    case K::UpdatedAtRange: return 8;
    case K::ValidAt: return 9;
    case K::ValidFromRange: return 10;
    case K::ValidToRange: return 11;
    case K::And: return 12;
    case K::Or: return 13;
    case K::Not: return 14;
    case K::IdRange: return 15;
    case K::CreatedAtRange: return 16;
  }
  return 255;
}

// The length in front keeps splits apart: "a" then "bc" differs from "ab" then "c", though both
// join to "abc". For "ab" the output is seven zero bytes, 02, then the two letters.
void put_lp(Bytes& out, std::span<const uint8_t> b) {
  put_be<uint64_t>(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

void put_lp(Bytes& out, std::string_view s) {
  put_lp(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Normalized filters hold only finite numeric bounds. A request filter
// whose key is taken before validation may hold another value: it gets a
// form of its own (02 and the value's canonical key) so the key stays
// injective and nothing stops the process.
void put_bound(Bytes& out, const std::optional<ValueBound>& b) {
  if (b && !numeric_range_sort_key(b->value)) {
    out.push_back(0x02);
    out.push_back(b->exclusive ? 0x00 : 0x01);
    put_lp(out, canonical_value_key(b->value));
    return;
  }
  append_range_bound_key(out, b);
}

// Takes nine bytes whether or not a value is present. The first byte separates an absent value
// from a present 0, whose remaining eight bytes are the same.
void put_opt_u64(Bytes& out, const std::optional<uint64_t>& v) {
  out.push_back(v ? 1 : 0);
  put_be<uint64_t>(out, v.value_or(0));
}

// Negative values are written in two's complement, so -1 becomes eight FF bytes and sorts after
// the positive ones: the bytes give identity, not numeric order.
void put_opt_i64(Bytes& out, const std::optional<int64_t>& v) {
  out.push_back(v ? 1 : 0);
  put_be<uint64_t>(out, static_cast<uint64_t>(v.value_or(0)));
}

}  // namespace

Bytes encode_edge_predicate_key(const EdgeFilter& f) {
  Bytes out;
  out.push_back(key_tag(f.kind));
  switch (f.kind) {
    case K::True:
    case K::False: break;
    case K::PropertyEquals:
      put_lp(out, f.key);
      put_lp(out, canonical_value_key(f.value));
      break;
    case K::PropertyIn:
      put_lp(out, f.key);
      // No count is written; the values simply run to the end of the key. Inside a parent the
      // child's own length prefix marks that end.
      for (const PropValue& v : f.values) put_lp(out, canonical_value_key(v));
      break;
    case K::PropertyRange:
      put_lp(out, f.key);
      put_bound(out, f.lower);
      put_bound(out, f.upper);
      break;
    case K::PropertyExists:
    case K::PropertyMissing: put_lp(out, f.key); break;
    case K::WeightRange:
      // An absent weight and a weight of 0.0 both give four zero bytes here; the two flags that
      // follow tell them apart.
      put_be<uint32_t>(out, f.weight_lower ? std::bit_cast<uint32_t>(*f.weight_lower) : 0);
      put_be<uint32_t>(out, f.weight_upper ? std::bit_cast<uint32_t>(*f.weight_upper) : 0);
      out.push_back(f.weight_lower ? 1 : 0);
      out.push_back(f.weight_upper ? 1 : 0);
      break;
    case K::UpdatedAtRange:
    case K::ValidFromRange:
    case K::ValidToRange:
      // Normalized ranges hold both ends; absent ones are the widest values.
      put_be<uint64_t>(out, static_cast<uint64_t>(f.ms_lower.value_or(INT64_MIN)));
      put_be<uint64_t>(out, static_cast<uint64_t>(f.ms_upper.value_or(INT64_MAX)));
      break;
    case K::ValidAt: put_be<uint64_t>(out, static_cast<uint64_t>(f.epoch_ms)); break;
    case K::And:
    case K::Or:
    case K::Not:
      // Prefixing each child keeps nesting unambiguous. An And over a single True is 12, the
      // eight-byte length 1, then 0.
      for (const EdgeFilter& c : f.children) put_lp(out, encode_edge_predicate_key(c));
      break;
    case K::IdRange:
      put_opt_u64(out, f.id_lower);
      put_opt_u64(out, f.id_upper);
      out.push_back(f.lower_inclusive ? 1 : 0);
      out.push_back(f.upper_inclusive ? 1 : 0);
      break;
    case K::CreatedAtRange:
      // Unlike the ranges above, an absent end stays distinct from an explicit extreme value.
      put_opt_i64(out, f.ms_lower);
      put_opt_i64(out, f.ms_upper);
      out.push_back(f.lower_inclusive ? 1 : 0);
      out.push_back(f.upper_inclusive ? 1 : 0);
      break;
  }
  return out;
}

}  // namespace velstrand::query
