// Node filter normalization, in three parts: the leaves (checked and
// brought into one shape, constant truth folded), the connectives (flattened,
// truth folded, conjunctions tested for contradictions), and the canonical
// order of children by predicate key, duplicates dropped. Then the
// evaluations that verification runs on metadata and on records.
#include "query/node_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

namespace velstrand::query {
namespace {

using K = NodeFilterKind;

// The first byte of a predicate key: the canonical order of kinds inside
// And and Or.
uint8_t canonical_tag(K kind) {
  switch (kind) {
    case K::True: return 0;
    case K::False: return 1;
    case K::PropertyEquals: return 2;
    case K::PropertyIn: return 3;
    case K::PropertyRange: return 4;
    case K::PropertyExists: return 5;
    case K::PropertyMissing: return 6;
    case K::UpdatedAtRange: return 7;
    case K::And: return 8;
    case K::Or: return 9;
    case K::Not: return 10;
    case K::IdRange: return 11;
    case K::KeyEquals: return 12;
    case K::KeyIn: return 13;
    case K::WeightRange: return 14;
    case K::CreatedAtRange: return 15;
  }
  return 255;
}

void put_u64(Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (i * 8)));
}
void put_str(Bytes& out, std::string_view s) {
  put_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
void put_bytes(Bytes& out, const Bytes& b) {
  put_u64(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}
template <typename T>
void put_opt_int(Bytes& out, const std::optional<T>& v) {
  if (!v) {
    out.push_back(0);
    return;
  }
  out.push_back(1);
  put_u64(out, static_cast<uint64_t>(*v));
}
void put_opt_float(Bytes& out, const std::optional<float>& v) {
  if (!v) {
    out.push_back(0);
    return;
  }
  out.push_back(1);
  uint32_t bits;
  float f = *v;
  std::memcpy(&bits, &f, 4);
  put_u64(out, bits);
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

Result<void> check_property_key(const NodeFilter& f) {
  if (f.key.empty()) {
    return std::unexpected(EngineError::invalid_operation(
        fmt::format("{} property key must be non-empty", leaf_context(f.kind))));
  }
  return {};
}

// A range bound must be an Int, a UInt or a finite Float.
Result<void> check_range_bound(const std::optional<ValueBound>& b) {
  if (!b) return {};
  const PropValue& v = b->value;
  if (v.tag() == PropTag::Float) {
    if (!std::isfinite(v.as_float())) {
      return std::unexpected(EngineError::invalid_operation(
          "non-finite float is not valid for numeric range bounds"));
    }
    return {};
  }
  if (v.tag() == PropTag::Int || v.tag() == PropTag::UInt) return {};
  return std::unexpected(EngineError::invalid_operation("range bound must be a finite numeric scalar"));
}

Result<void> validate_range_bounds(const std::optional<ValueBound>& lower,
                                   const std::optional<ValueBound>& upper) {
  if (!lower && !upper) {
    return std::unexpected(EngineError::invalid_operation(
        "range query requires at least one finite numeric bound"));
  }
  VS_TRY(check_range_bound(lower));
  VS_TRY(check_range_bound(upper));
  return {};
}

// Lower above upper, or equal with either side exclusive. Both bounds valid.
bool range_is_empty(const std::optional<ValueBound>& lower, const std::optional<ValueBound>& upper) {
  if (!lower || !upper) return false;
  int c = compare_numeric_values(lower->value, upper->value).value_or(0);
  return c > 0 || (c == 0 && (lower->exclusive || upper->exclusive));
}

template <typename T>
bool bounded_range_empty(const std::optional<T>& lo, const std::optional<T>& hi, bool lo_inc,
                         bool hi_inc) {
  if (!lo || !hi) return false;
  return *lo > *hi || (*lo == *hi && !(lo_inc && hi_inc));
}

struct KeyedChild {
  Bytes key;
  NodeFilter node;
};

std::vector<NodeFilter> sort_dedup(std::vector<NodeFilter> children) {
  std::vector<KeyedChild> keyed;
  keyed.reserve(children.size());
  for (NodeFilter& c : children) {
    Bytes k = encode_node_predicate_key(c);
    keyed.push_back({std::move(k), std::move(c)});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const KeyedChild& a, const KeyedChild& b) { return a.key < b.key; });
  std::vector<NodeFilter> out;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i > 0 && keyed[i].key == keyed[i - 1].key) continue;
    out.push_back(std::move(keyed[i].node));
  }
  return out;
}

NodeFilter connective(K kind, std::vector<NodeFilter> children) {
  NodeFilter f;
  f.kind = kind;
  f.children = std::move(children);
  return f;
}

// The running intersection of the numeric ranges on one property.
struct RangeSlot {
  std::optional<ValueBound> lower;
  std::optional<ValueBound> upper;
};

bool merge_property_range(absl::flat_hash_map<std::string, RangeSlot>& table, const std::string& key,
                          const NodeFilter& range) {
  if (range_is_empty(range.lower, range.upper)) return false;
  auto it = table.find(key);
  if (it == table.end()) {
    table.emplace(key, RangeSlot{range.lower, range.upper});
    return true;
  }
  RangeSlot next = it->second;
  if (range.lower) {
    if (!next.lower) {
      next.lower = range.lower;
    } else {
      int c = compare_numeric_values(range.lower->value, next.lower->value).value_or(0);
      if (c > 0) next.lower = range.lower;
      if (c == 0) next.lower->exclusive = next.lower->exclusive || range.lower->exclusive;
    }
  }
  if (range.upper) {
    if (!next.upper) {
      next.upper = range.upper;
    } else {
      int c = compare_numeric_values(range.upper->value, next.upper->value).value_or(0);
      if (c < 0) next.upper = range.upper;
      if (c == 0) next.upper->exclusive = next.upper->exclusive || range.upper->exclusive;
    }
  }
  if (range_is_empty(next.lower, next.upper)) return false;
  it->second = std::move(next);
  return true;
}

Result<NodeFilter> normalize(const NodeFilter& f, size_t depth);

Result<NodeFilter> normalize_and(const NodeFilter& f, size_t depth) {
  if (f.children.empty()) {
    return std::unexpected(EngineError::invalid_operation("and filters must contain at least one child"));
  }
  std::vector<NodeFilter> kids;
  for (const NodeFilter& c : f.children) {
    NodeFilter n = VS_TRY(normalize(c, depth + 1));
    if (n.kind == K::False) return NodeFilter::always(false);
    if (n.kind == K::True) continue;
    if (n.kind == K::And) {
      for (NodeFilter& g : n.children) kids.push_back(std::move(g));
    } else {
      kids.push_back(std::move(n));
    }
  }
  absl::flat_hash_map<std::string, PropValue> equalities;
  absl::flat_hash_map<std::string, RangeSlot> ranges;
  absl::flat_hash_set<std::string> present, missing;
  for (const NodeFilter& c : kids) {
    switch (c.kind) {
      case K::PropertyEquals: {
        auto it = equalities.find(c.key);
        if (it != equalities.end()) {
          if (!prop_values_equal(it->second, c.value)) return NodeFilter::always(false);
        } else {
          equalities.emplace(c.key, c.value);
        }
        present.insert(c.key);
        break;
      }
      case K::PropertyRange:
        if (!merge_property_range(ranges, c.key, c)) return NodeFilter::always(false);
        present.insert(c.key);
        break;
      case K::PropertyExists: present.insert(c.key); break;
      case K::PropertyMissing: missing.insert(c.key); break;
      default: break;
    }
  }
  for (const std::string& k : present) {
    if (missing.contains(k)) return NodeFilter::always(false);
  }
  for (const auto& [k, v] : equalities) {
    auto it = ranges.find(k);
    if (it == ranges.end()) continue;
    if (numeric_value_between(v, it->second.lower, it->second.upper) != RangeCheck::Inside) {
      return NodeFilter::always(false);
    }
  }
  if (!equalities.empty()) {
    std::erase_if(kids, [&](const NodeFilter& c) {
      return c.kind == K::PropertyExists && equalities.contains(c.key);
    });
  }
  kids = sort_dedup(std::move(kids));
  if (kids.empty()) return NodeFilter::always(true);
  if (kids.size() == 1) return std::move(kids[0]);
  return connective(K::And, std::move(kids));
}

Result<NodeFilter> normalize_or(const NodeFilter& f, size_t depth) {
  if (f.children.empty()) {
    return std::unexpected(EngineError::invalid_operation("or filters must contain at least one child"));
  }
  std::vector<NodeFilter> kids;
  for (const NodeFilter& c : f.children) {
    NodeFilter n = VS_TRY(normalize(c, depth + 1));
    if (n.kind == K::True) return NodeFilter::always(true);
    if (n.kind == K::False) continue;
    if (n.kind == K::Or) {
      for (NodeFilter& g : n.children) kids.push_back(std::move(g));
    } else {
      kids.push_back(std::move(n));
    }
  }
  kids = sort_dedup(std::move(kids));
  if (kids.empty()) return NodeFilter::always(false);
  if (kids.size() == 1) return std::move(kids[0]);
  return connective(K::Or, std::move(kids));
}

Result<NodeFilter> normalize(const NodeFilter& f, size_t depth) {
  if (depth > kMaxNodeFilterDepth) {
    return std::unexpected(EngineError::invalid_operation(
        fmt::format("node filter nests deeper than {} levels", kMaxNodeFilterDepth)));
  }
  NodeFilter out = f;
  switch (f.kind) {
    case K::True:
    case K::False: return out;
    case K::IdRange:
      if (!f.id_lower && !f.id_upper) {
        return std::unexpected(
            EngineError::invalid_operation("node id range filters require at least one bound"));
      }
      if (bounded_range_empty(f.id_lower, f.id_upper, f.lower_inclusive, f.upper_inclusive)) {
        return NodeFilter::always(false);
      }
      return out;
    case K::CreatedAtRange:
      if (!f.ms_lower && !f.ms_upper) {
        return std::unexpected(EngineError::invalid_operation(
            "node created-at range filters require at least one bound"));
      }
      if (bounded_range_empty(f.ms_lower, f.ms_upper, f.lower_inclusive, f.upper_inclusive)) {
        return NodeFilter::always(false);
      }
      return out;
    case K::KeyEquals:
      if (f.key.empty()) {
        return std::unexpected(
            EngineError::invalid_operation("node key equals filters require a non-empty key"));
      }
      return out;
    case K::KeyIn: {
      if (f.keys.empty()) {
        return std::unexpected(
            EngineError::invalid_operation("node key in filters must contain at least one value"));
      }
      for (const std::string& k : f.keys) {
        if (k.empty()) {
          return std::unexpected(
              EngineError::invalid_operation("node key in filters require non-empty keys"));
        }
      }
      std::sort(out.keys.begin(), out.keys.end());
      out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
      if (out.keys.size() == 1) {
        NodeFilter eq;
        eq.kind = K::KeyEquals;
        eq.key = out.keys[0];
        return eq;
      }
      return out;
    }
    case K::UpdatedAtRange:
      if (!f.ms_lower && !f.ms_upper) {
        return std::unexpected(
            EngineError::invalid_operation("updated-at range filters require at least one bound"));
      }
      out.ms_lower = f.ms_lower.value_or(std::numeric_limits<int64_t>::min());
      out.ms_upper = f.ms_upper.value_or(std::numeric_limits<int64_t>::max());
      out.lower_inclusive = out.upper_inclusive = true;
      if (*out.ms_lower > *out.ms_upper) return NodeFilter::always(false);
      return out;
    case K::WeightRange: {
      auto nan = [] {
        return std::unexpected(
            EngineError::invalid_operation("node weight range bounds must not be NaN"));
      };
      if (f.weight_lower && std::isnan(*f.weight_lower)) return nan();
      if (f.weight_upper && std::isnan(*f.weight_upper)) return nan();
      if (!f.weight_lower && !f.weight_upper) {
        return std::unexpected(
            EngineError::invalid_operation("node weight range filters require at least one bound"));
      }
      if (bounded_range_empty(f.weight_lower, f.weight_upper, f.lower_inclusive, f.upper_inclusive)) {
        return NodeFilter::always(false);
      }
      return out;
    }
    case K::PropertyEquals:
    case K::PropertyExists:
    case K::PropertyMissing:
      VS_TRY(check_property_key(f));
      return out;
    case K::PropertyIn: {
      VS_TRY(check_property_key(f));
      if (f.values.empty()) {
        return std::unexpected(
            EngineError::invalid_operation("property in filters must contain at least one value"));
      }
      std::vector<std::pair<Bytes, size_t>> entries;
      for (size_t i = 0; i < f.values.size(); ++i) entries.emplace_back(canonical_value_key(f.values[i]), i);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out.values.clear();
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && entries[i].first == entries[i - 1].first) continue;
        out.values.push_back(f.values[entries[i].second]);
      }
      if (out.values.size() == 1) {
        NodeFilter eq;
        eq.kind = K::PropertyEquals;
        eq.key = f.key;
        eq.value = out.values[0];
        return eq;
      }
      return out;
    }
    case K::PropertyRange:
      VS_TRY(check_property_key(f));
      VS_TRY(validate_range_bounds(f.lower, f.upper));
      if (range_is_empty(f.lower, f.upper)) return NodeFilter::always(false);
      return out;
    case K::Not: {
      if (f.children.size() != 1) {
        return std::unexpected(EngineError::invalid_operation("not filters require exactly one child"));
      }
      NodeFilter c = VS_TRY(normalize(f.children[0], depth + 1));
      switch (c.kind) {
        case K::True: return NodeFilter::always(false);
        case K::False: return NodeFilter::always(true);
        case K::PropertyExists: c.kind = K::PropertyMissing; return c;
        case K::PropertyMissing: c.kind = K::PropertyExists; return c;
        case K::Not: return std::move(c.children[0]);
        default: {
          std::vector<NodeFilter> one;
          one.push_back(std::move(c));
          return connective(K::Not, std::move(one));
        }
      }
    }
    case K::And: return normalize_and(f, depth);
    case K::Or: return normalize_or(f, depth);
  }
  return out;
}

bool id_in_range(const NodeFilter& f, uint64_t id) {
  if (f.id_lower && (f.lower_inclusive ? id < *f.id_lower : id <= *f.id_lower)) return false;
  if (f.id_upper && (f.upper_inclusive ? id > *f.id_upper : id >= *f.id_upper)) return false;
  return true;
}

bool weight_in_range(const NodeFilter& f, float w) {
  if (std::isnan(w)) return false;
  if (f.weight_lower && (f.lower_inclusive ? w < *f.weight_lower : w <= *f.weight_lower)) return false;
  if (f.weight_upper && (f.upper_inclusive ? w > *f.weight_upper : w >= *f.weight_upper)) return false;
  return true;
}

bool created_in_range(const NodeFilter& f, int64_t t) {
  if (f.ms_lower && (f.lower_inclusive ? t < *f.ms_lower : t <= *f.ms_lower)) return false;
  if (f.ms_upper && (f.upper_inclusive ? t > *f.ms_upper : t >= *f.ms_upper)) return false;
  return true;
}

bool updated_in_range(const NodeFilter& f, int64_t t) {
  return t >= f.ms_lower.value_or(std::numeric_limits<int64_t>::min()) &&
         t <= f.ms_upper.value_or(std::numeric_limits<int64_t>::max());
}

template <typename Fn>
bool any_node(const NodeFilter& f, Fn pred) {
  if (pred(f)) return true;
  for (const NodeFilter& c : f.children) {
    if (any_node(c, pred)) return true;
  }
  return false;
}

void collect_keys(const NodeFilter& f, std::vector<std::string>& out) {
  switch (f.kind) {
    case K::PropertyEquals:
    case K::PropertyIn:
    case K::PropertyRange:
    case K::PropertyExists:
    case K::PropertyMissing:
      if (std::find(out.begin(), out.end(), f.key) == out.end()) out.push_back(f.key);
      break;
    default:
      for (const NodeFilter& c : f.children) collect_keys(c, out);
  }
}

}  // namespace

Result<NodeFilter> normalize_node_filter(const NodeFilter& filter) { return normalize(filter, 1); }

Bytes encode_node_predicate_key(const NodeFilter& f) {
  Bytes out;
  out.push_back(canonical_tag(f.kind));
  switch (f.kind) {
    case K::True:
    case K::False: break;
    case K::IdRange:
      put_opt_int(out, f.id_lower);
      put_opt_int(out, f.id_upper);
      out.push_back(f.lower_inclusive);
      out.push_back(f.upper_inclusive);
      break;
    case K::KeyEquals: put_str(out, f.key); break;
    case K::KeyIn:
      put_u64(out, f.keys.size());
      for (const std::string& k : f.keys) put_str(out, k);
      break;
    case K::PropertyEquals:
      put_str(out, f.key);
      put_bytes(out, canonical_value_key(f.value));
      break;
    case K::PropertyIn:
      put_str(out, f.key);
      put_u64(out, f.values.size());
      for (const PropValue& v : f.values) put_bytes(out, canonical_value_key(v));
      break;
    case K::PropertyRange:
      put_str(out, f.key);
      append_range_bound_key(out, f.lower);
      append_range_bound_key(out, f.upper);
      break;
    case K::PropertyExists:
    case K::PropertyMissing: put_str(out, f.key); break;
    case K::UpdatedAtRange:
      put_opt_int(out, f.ms_lower);
      put_opt_int(out, f.ms_upper);
      break;
    case K::WeightRange:
      put_opt_float(out, f.weight_lower);
      put_opt_float(out, f.weight_upper);
      out.push_back(f.lower_inclusive);
      out.push_back(f.upper_inclusive);
      break;
    case K::CreatedAtRange:
      put_opt_int(out, f.ms_lower);
      put_opt_int(out, f.ms_upper);
      out.push_back(f.lower_inclusive);
      out.push_back(f.upper_inclusive);
      break;
    case K::And:
    case K::Or:
    case K::Not:
      put_u64(out, f.children.size());
      for (const NodeFilter& c : f.children) put_bytes(out, encode_node_predicate_key(c));
      break;
  }
  return out;
}

Truth eval_node_filter_on_metadata(const NodeFilter& f, const NodeMetadataFacts& m) {
  switch (f.kind) {
    case K::True: return Truth::Yes;
    case K::False: return Truth::No;
    case K::IdRange: return id_in_range(f, m.id) ? Truth::Yes : Truth::No;
    case K::UpdatedAtRange: return updated_in_range(f, m.updated_at) ? Truth::Yes : Truth::No;
    case K::WeightRange: return weight_in_range(f, m.weight) ? Truth::Yes : Truth::No;
    case K::And: {
      Truth out = Truth::Yes;
      for (const NodeFilter& c : f.children) {
        Truth t = eval_node_filter_on_metadata(c, m);
        if (t == Truth::No) return Truth::No;
        if (t == Truth::Undecided) out = Truth::Undecided;
      }
      return out;
    }
    case K::Or: {
      Truth out = Truth::No;
      for (const NodeFilter& c : f.children) {
        Truth t = eval_node_filter_on_metadata(c, m);
        if (t == Truth::Yes) return Truth::Yes;
        if (t == Truth::Undecided) out = Truth::Undecided;
      }
      return out;
    }
    case K::Not: {
      Truth t = eval_node_filter_on_metadata(f.children[0], m);
      if (t == Truth::Undecided) return t;
      return t == Truth::Yes ? Truth::No : Truth::Yes;
    }
    default: return Truth::Undecided;
  }
}

bool eval_node_filter_on_record(const NodeFilter& f, const NodeRecord& r) {
  auto prop = [&r](const std::string& key) -> const PropValue* {
    auto it = r.props.find(key);
    return it == r.props.end() ? nullptr : &it->second;
  };
  switch (f.kind) {
    case K::True: return true;
    case K::False: return false;
    case K::IdRange: return id_in_range(f, r.id);
    case K::KeyEquals: return r.key == f.key;
    case K::KeyIn: return std::binary_search(f.keys.begin(), f.keys.end(), r.key);
    case K::PropertyEquals: {
      const PropValue* v = prop(f.key);
      return v != nullptr && prop_values_equal(*v, f.value);
    }
    case K::PropertyIn: {
      const PropValue* v = prop(f.key);
      if (v == nullptr) return false;
      for (const PropValue& want : f.values) {
        if (prop_values_equal(*v, want)) return true;
      }
      return false;
    }
    case K::PropertyRange: {
      const PropValue* v = prop(f.key);
      return v != nullptr && numeric_value_between(*v, f.lower, f.upper) == RangeCheck::Inside;
    }
    case K::PropertyExists: return prop(f.key) != nullptr;
    case K::PropertyMissing: return prop(f.key) == nullptr;
    case K::UpdatedAtRange: return updated_in_range(f, r.updated_at);
    case K::WeightRange: return weight_in_range(f, r.weight);
    case K::CreatedAtRange: return created_in_range(f, r.created_at);
    case K::And:
      for (const NodeFilter& c : f.children) {
        if (!eval_node_filter_on_record(c, r)) return false;
      }
      return true;
    case K::Or:
      for (const NodeFilter& c : f.children) {
        if (eval_node_filter_on_record(c, r)) return true;
      }
      return false;
    case K::Not: return !eval_node_filter_on_record(f.children[0], r);
  }
  return false;
}

std::vector<std::string> collect_filter_property_keys(const NodeFilter& filter) {
  std::vector<std::string> out;
  collect_keys(filter, out);
  return out;
}

bool node_filter_has_key_predicate(const NodeFilter& filter) {
  return any_node(filter, [](const NodeFilter& f) { return f.kind == K::KeyEquals || f.kind == K::KeyIn; });
}

bool node_filter_has_created_at_range(const NodeFilter& filter) {
  return any_node(filter, [](const NodeFilter& f) { return f.kind == K::CreatedAtRange; });
}

bool node_filter_has_verify_only_predicate(const NodeFilter& f) {
  switch (f.kind) {
    case K::PropertyExists:
    case K::PropertyMissing:
    case K::Not: return true;
    case K::And:
    case K::Or:
      for (const NodeFilter& c : f.children) {
        if (node_filter_has_verify_only_predicate(c)) return true;
      }
      return false;
    default: return false;
  }
}

uint64_t count_filter_predicates(const NodeFilter& f) {
  switch (f.kind) {
    case K::True:
    case K::False: return 0;
    case K::And:
    case K::Or: {
      uint64_t n = 0;
      for (const NodeFilter& c : f.children) n += count_filter_predicates(c);
      return n;
    }
    case K::Not: {
      const NodeFilter* op = &f.children[0];
      while (op->kind == K::Not) op = &op->children[0];
      if (op->kind == K::And || op->kind == K::Or) {
        uint64_t n = 0;
        for (const NodeFilter& c : op->children) n += count_filter_predicates(c);
        return std::max<uint64_t>(1, n);
      }
      return 1;
    }
    default: return 1;
  }
}

}  // namespace velstrand::query
