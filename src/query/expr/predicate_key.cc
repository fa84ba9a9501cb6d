// The canonical predicate keys of filter nodes: one tag table per side,
// then the fields of each kind.
#include "query/expr/predicate_key.h"

#include <bit>

#include "core/value_keys.h"

namespace velstrand::query {
namespace {

using K = FilterKind;

uint8_t edge_key_tag(K kind) {
  switch (kind) {
    case K::AlwaysTrue: return 0;
    case K::AlwaysFalse: return 1;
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
    default: return 255;
  }
}

uint8_t node_key_tag(K kind) {
  using N = FilterKind;
  switch (kind) {
    case N::AlwaysTrue: return 0;
    case N::AlwaysFalse: return 1;
    case N::PropertyEquals: return 2;
    case N::PropertyIn: return 3;
    case N::PropertyRange: return 4;
    case N::PropertyExists: return 5;
    case N::PropertyMissing: return 6;
    case N::UpdatedAtRange: return 7;
    case N::And: return 8;
    case N::Or: return 9;
    case N::Not: return 10;
    case N::IdRange: return 11;
    case N::KeyEquals: return 12;
    case N::KeyIn: return 13;
    case N::WeightRange: return 14;
    case N::CreatedAtRange: return 15;
    default: return 255;
  }
}

void put_lp(Bytes& out, std::span<const uint8_t> b) {
  put_be<uint64_t>(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// Reserves a length in front of what `append` adds, and patches it in.
template <typename Fn>
void put_lp_in_place(Bytes& out, Fn append) {
  const size_t at = out.size();
  put_be<uint64_t>(out, 0);
  append();
  const uint64_t len = out.size() - at - 8;
  for (int b = 0; b < 8; ++b) out[at + b] = static_cast<uint8_t>(len >> (56 - 8 * b));
}

void put_lp_value(Bytes& out, const PropValue& v) {
  put_lp_in_place(out, [&] { append_canonical_value_key(out, v); });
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

// One end of a range: a present byte (0 when absent), then the value (0
// when absent).
void put_range_end(Bytes& out, const std::optional<uint64_t>& v) {
  out.push_back(v ? 1 : 0);
  put_be<uint64_t>(out, v.value_or(0));
}

void put_range_end(Bytes& out, const std::optional<int64_t>& v) {
  out.push_back(v ? 1 : 0);
  put_be<uint64_t>(out, static_cast<uint64_t>(v.value_or(0)));
}

void put_range_end(Bytes& out, const std::optional<float>& w) {
  out.push_back(w ? 1 : 0);
  put_be<uint32_t>(out, w ? std::bit_cast<uint32_t>(*w) : 0);
}

// Both ends, then the filter's inclusive flags.
template <typename T>
void put_inclusive_range(Bytes& out, const std::optional<T>& lower, const std::optional<T>& upper,
                         const FilterExpr& f) {
  put_range_end(out, lower);
  put_range_end(out, upper);
  out.push_back(f.lower_inclusive ? 1 : 0);
  out.push_back(f.upper_inclusive ? 1 : 0);
}

// The fields of the kinds node and edge keys lay out alike, after the tag.
// False for a kind of one side's own.
bool put_shared_fields(Bytes& out, const FilterExpr& f, FilterSide side) {
  using S = FilterKind;
  switch (f.kind) {
    case S::AlwaysTrue:
    case S::AlwaysFalse: return true;
    case S::PropertyEquals:
      put_lp(out, f.key);
      put_lp_value(out, f.value);
      return true;
    case S::PropertyIn:
      put_lp(out, f.key);
      // A normalized leaf carries its values' keys; a request leaf does not.
      if (f.value_keys.size() == f.values.size()) {
        for (const Bytes& k : f.value_keys) put_lp(out, k);
      } else {
        for (const PropValue& v : f.values) put_lp_value(out, v);
      }
      return true;
    case S::PropertyRange:
      put_lp(out, f.key);
      put_bound(out, f.lower);
      put_bound(out, f.upper);
      return true;
    case S::PropertyExists:
    case S::PropertyMissing: put_lp(out, f.key); return true;
    case S::UpdatedAtRange:
      // Normalized ranges hold both ends; absent ones are the widest values.
      put_be<uint64_t>(out, static_cast<uint64_t>(f.ms_lower.value_or(INT64_MIN)));
      put_be<uint64_t>(out, static_cast<uint64_t>(f.ms_upper.value_or(INT64_MAX)));
      return true;
    case S::And:
    case S::Or:
    case S::Not:
      for (const FilterExpr& c : f.children) put_lp_in_place(out, [&] { append_predicate_key(out, c, side); });
      return true;
    case S::IdRange: put_inclusive_range(out, f.id_lower, f.id_upper, f); return true;
    case S::CreatedAtRange: put_inclusive_range(out, f.ms_lower, f.ms_upper, f); return true;
    default: return false;
  }
}

void append_edge_key(Bytes& out, const EdgeFilter& f) {
  out.push_back(edge_key_tag(f.kind));
  if (put_shared_fields(out, f, FilterSide::Edge)) return;
  switch (f.kind) {
    case K::WeightRange:
      put_be<uint32_t>(out, f.weight_lower ? std::bit_cast<uint32_t>(*f.weight_lower) : 0);
      put_be<uint32_t>(out, f.weight_upper ? std::bit_cast<uint32_t>(*f.weight_upper) : 0);
      out.push_back(f.weight_lower ? 1 : 0);
      out.push_back(f.weight_upper ? 1 : 0);
      break;
    case K::ValidFromRange:
    case K::ValidToRange:
      put_be<uint64_t>(out, static_cast<uint64_t>(f.ms_lower.value_or(INT64_MIN)));
      put_be<uint64_t>(out, static_cast<uint64_t>(f.ms_upper.value_or(INT64_MAX)));
      break;
    case K::ValidAt: put_be<uint64_t>(out, static_cast<uint64_t>(f.epoch_ms)); break;
    default: break;
  }
}

void append_node_key(Bytes& out, const NodeFilter& f) {
  using N = FilterKind;
  out.push_back(node_key_tag(f.kind));
  if (put_shared_fields(out, f, FilterSide::Node)) return;
  switch (f.kind) {
    case N::KeyEquals: put_lp(out, f.key); break;
    case N::KeyIn:
      for (const std::string& k : f.keys) put_lp(out, k);
      break;
    case N::WeightRange: put_inclusive_range(out, f.weight_lower, f.weight_upper, f); break;
    default: break;
  }
}

}  // namespace

void append_predicate_key(Bytes& out, const FilterExpr& f, FilterSide side) {
  if (side == FilterSide::Node) {
    append_node_key(out, f);
  } else {
    append_edge_key(out, f);
  }
}

Bytes encode_predicate_key(const FilterExpr& f, FilterSide side) {
  Bytes out;
  append_predicate_key(out, f, side);
  return out;
}

}  // namespace velstrand::query
