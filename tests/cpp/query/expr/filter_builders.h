// Builders of request filter trees for the filter tests: leaves by kind
// with their fields, connectives, and range bounds.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/expr/filter_expr.h"

namespace velstrand::query::filter_builders {

using K = FilterKind;

// The default key lets leaf(K::PropertyExists) and leaf(K::PropertyMissing) speak of the same
// property, and so contradict each other.
inline FilterExpr leaf(K kind, std::string key = "x") {
  FilterExpr f;
  f.kind = kind;
  f.key = std::move(key);
  return f;
}
inline FilterExpr eq(std::string key, PropValue v) {
  FilterExpr f = leaf(K::PropertyEquals, std::move(key));
  f.value = std::move(v);
  return f;
}
// Lets tests write eq("a", 1) for the common integer case.
inline FilterExpr eq(std::string key, int64_t v) { return eq(std::move(key), PropValue::int64(v)); }
inline FilterExpr in(std::string key, std::vector<PropValue> values) {
  FilterExpr f = leaf(K::PropertyIn, std::move(key));
  f.values = std::move(values);
  return f;
}
// The flag in ValueBound means exclusive, so the closed bound passes false and the open one in exc
// passes true.
inline std::optional<ValueBound> inc(int64_t v) { return ValueBound{PropValue::int64(v), false}; }
inline std::optional<ValueBound> exc(int64_t v) { return ValueBound{PropValue::int64(v), true}; }
// Nothing is checked here: a range without ends or with a reversed pair can be built, as the
// refusal tests need.
inline FilterExpr range(std::string key, std::optional<ValueBound> lo, std::optional<ValueBound> hi) {
  FilterExpr f = leaf(K::PropertyRange, std::move(key));
  f.lower = std::move(lo);
  f.upper = std::move(hi);
  return f;
}
// Both ends are closed unless stated: ids(1, 5) includes 1 and 5, and passing false last leaves
// out 5.
inline FilterExpr ids(std::optional<uint64_t> lo, std::optional<uint64_t> hi, bool lo_inc = true, bool hi_inc = true) {
  FilterExpr f = leaf(K::IdRange, "");
  f.id_lower = lo;
  f.id_upper = hi;
  f.lower_inclusive = lo_inc;
  f.upper_inclusive = hi_inc;
  return f;
}
inline FilterExpr keys(std::vector<std::string> ks) {
  FilterExpr f = leaf(K::KeyIn, "");
  f.keys = std::move(ks);
  return f;
}
inline FilterExpr valid_at(int64_t t) {
  FilterExpr f = leaf(K::ValidAt, "");
  f.epoch_ms = t;
  return f;
}
inline FilterExpr weight(std::optional<float> lo, std::optional<float> hi) {
  FilterExpr f = leaf(K::WeightRange, "");
  f.weight_lower = lo;
  f.weight_upper = hi;
  return f;
}
inline FilterExpr op(K kind, std::vector<FilterExpr> kids) {
  FilterExpr f;
  f.kind = kind;
  f.children = std::move(kids);
  return f;
}
// Moves the child in with push_back. Going through op with a braced list would copy it, which for
// a long chain means copying the whole tree at each level.
inline FilterExpr negate(FilterExpr c) {
  FilterExpr f;
  f.kind = K::Not;
  f.children.push_back(std::move(c));
  return f;
}

}  // namespace velstrand::query::filter_builders
