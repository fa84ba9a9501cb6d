// Evaluation of a normalized filter tree: on a row's fixed metadata, three
// valued (what verification decides before it loads a record), and on the
// whole record. One walk serves node and edge rows; the leaves read the
// row's fields through the metadata and record views below.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "query/expr/filter_common.h"
#include "query/expr/filter_expr.h"

namespace velstrand::query {
namespace {

using K = FilterKind;

constexpr int64_t kMinMs = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max();

// Up to this many PropertyIn values are compared one by one; a longer,
// normalized list is searched by canonical key.
constexpr size_t kLinearInValues = 8;

bool weight_in_range(const FilterExpr& f, float w) {
  return !std::isnan(w) && in_flagged_range(f.weight_lower, f.weight_upper, f.lower_inclusive, f.upper_inclusive, w);
}

bool ms_in_range(const FilterExpr& f, int64_t t) {
  return t >= f.ms_lower.value_or(kMinMs) && t <= f.ms_upper.value_or(kMaxMs);
}

bool created_in_range(const FilterExpr& f, int64_t t) {
  return in_flagged_range(f.ms_lower, f.ms_upper, f.lower_inclusive, f.upper_inclusive, t);
}

// The metadata leaves; nullopt for the leaves metadata cannot decide. A
// node's facts have no validity interval: those kinds never reach a node
// tree.
template <typename Facts>
std::optional<bool> metadata_leaf(const FilterExpr& f, const Facts& m) {
  switch (f.kind) {
    case K::AlwaysTrue: return true;
    case K::AlwaysFalse: return false;
    case K::IdRange: return in_flagged_range(f.id_lower, f.id_upper, f.lower_inclusive, f.upper_inclusive,
                                             static_cast<uint64_t>(m.id));
    case K::WeightRange: return weight_in_range(f, m.weight);
    case K::UpdatedAtRange: return ms_in_range(f, m.updated_at);
    case K::ValidAt:
    case K::ValidFromRange:
    case K::ValidToRange:
      if constexpr (requires { m.valid_from; }) {
        if (f.kind == K::ValidAt) return m.valid_from <= f.epoch_ms && f.epoch_ms < m.valid_to;
        return ms_in_range(f, f.kind == K::ValidFromRange ? m.valid_from : m.valid_to);
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

template <typename Facts>
Truth eval_metadata(const FilterExpr& f, const Facts& m) {
  switch (f.kind) {
    case K::And:
    case K::Or: {
      // A child with the answer that decides the connective (No for And,
      // Yes for Or) ends the walk; else one undecided child leaves it open.
      const Truth decisive = f.kind == K::And ? Truth::No : Truth::Yes;
      Truth out = f.kind == K::And ? Truth::Yes : Truth::No;
      for (const FilterExpr& c : f.children) {
        Truth t = eval_metadata(c, m);
        if (t == decisive) return decisive;
        if (t == Truth::Undecided) out = Truth::Undecided;
      }
      return out;
    }
    case K::Not: {
      Truth t = eval_metadata(f.children[0], m);
      if (t == Truth::Undecided) return t;
      return t == Truth::Yes ? Truth::No : Truth::Yes;
    }
    default: {
      std::optional<bool> leaf = metadata_leaf(f, m);
      if (!leaf) return Truth::Undecided;
      return *leaf ? Truth::Yes : Truth::No;
    }
  }
}

// What the record leaves read of a row besides its metadata.
struct RecordView {
  const PropMap& props;
  int64_t created_at = 0;
  std::string_view key;  // a node's; edges have none

  const PropValue* prop(const std::string& name) const {
    auto it = props.find(name);
    return it == props.end() ? nullptr : &it->second;
  }
};

template <typename Facts>
bool eval_record(const FilterExpr& f, const RecordView& r, const Facts& m) {
  switch (f.kind) {
    case K::KeyEquals: return r.key == f.key;
    case K::KeyIn: return std::binary_search(f.keys.begin(), f.keys.end(), r.key);
    case K::PropertyEquals: {
      const PropValue* v = r.prop(f.key);
      return v != nullptr && prop_values_equal(*v, f.value);
    }
    case K::PropertyIn: {
      const PropValue* v = r.prop(f.key);
      if (v == nullptr) return false;
      if (f.values.size() > kLinearInValues && f.value_keys.size() == f.values.size()) {
        // Equal values have equal canonical keys; the one value whose key
        // matches still decides (a NaN equals nothing, its key itself).
        const Bytes key = canonical_value_key(*v);
        auto it = std::lower_bound(f.value_keys.begin(), f.value_keys.end(), key);
        return it != f.value_keys.end() && *it == key && prop_values_equal(*v, f.values[it - f.value_keys.begin()]);
      }
      for (const PropValue& want : f.values) {
        if (prop_values_equal(*v, want)) return true;
      }
      return false;
    }
    case K::PropertyRange: {
      const PropValue* v = r.prop(f.key);
      return v != nullptr && numeric_value_between(*v, f.lower, f.upper) == RangeCheck::Inside;
    }
    case K::PropertyExists: return r.prop(f.key) != nullptr;
    case K::PropertyMissing: return r.prop(f.key) == nullptr;
    case K::CreatedAtRange: return created_in_range(f, r.created_at);
    case K::And:
      for (const FilterExpr& c : f.children) {
        if (!eval_record(c, r, m)) return false;
      }
      return true;
    case K::Or:
      for (const FilterExpr& c : f.children) {
        if (eval_record(c, r, m)) return true;
      }
      return false;
    case K::Not: return !eval_record(f.children[0], r, m);
    default: return metadata_leaf(f, m).value_or(false);
  }
}

bool is_metadata_range(K kind) {
  return kind == K::WeightRange || kind == K::UpdatedAtRange || kind == K::ValidAt || kind == K::ValidFromRange ||
         kind == K::ValidToRange;
}

}  // namespace

Truth eval_filter_on_metadata(const FilterExpr& f, const NodeMetadataFacts& m) { return eval_metadata(f, m); }
Truth eval_filter_on_metadata(const FilterExpr& f, const EdgeMetadataFacts& m) { return eval_metadata(f, m); }

bool eval_node_filter_on_record(const NodeFilter& f, const NodeRecord& r) {
  return eval_record(f, RecordView{r.props, r.created_at, r.key}, r);
}

bool eval_edge_filter_on_record(const EdgeFilter& f, const PropMap& props, int64_t created_at,
                                const EdgeMetadataFacts& m) {
  return eval_record(f, RecordView{props, created_at, {}}, m);
}

std::vector<std::string> collect_filter_property_keys(const FilterExpr& filter) {
  std::vector<std::string> out;
  collect_property_keys(filter, out);
  return out;
}

bool node_filter_has_key_predicate(const NodeFilter& filter) {
  return any_filter_node(filter, [](const FilterExpr& f) { return f.kind == K::KeyEquals || f.kind == K::KeyIn; });
}

bool filter_has_created_at_range(const FilterExpr& filter) {
  return any_filter_node(filter, [](const FilterExpr& f) { return f.kind == K::CreatedAtRange; });
}

bool edge_filter_has_metadata_range(const EdgeFilter& filter) {
  return any_filter_node(filter, [](const FilterExpr& f) { return is_metadata_range(f.kind); });
}

bool node_filter_has_verify_only_predicate(const NodeFilter& filter) {
  return any_filter_node(filter, [](const FilterExpr& f) {
    return f.kind == K::PropertyExists || f.kind == K::PropertyMissing || f.kind == K::Not;
  });
}

uint64_t count_filter_predicates(const FilterExpr& f) {
  switch (f.kind) {
    case K::AlwaysTrue:
    case K::AlwaysFalse: return 0;
    case K::And:
    case K::Or: {
      uint64_t n = 0;
      for (const FilterExpr& c : f.children) n += count_filter_predicates(c);
      return n;
    }
    case K::Not: {
      const FilterExpr* op = &f.children[0];
      while (op->kind == K::Not) op = &op->children[0];
      if (op->kind == K::And || op->kind == K::Or) {
        uint64_t n = 0;
        for (const FilterExpr& c : op->children) n += count_filter_predicates(c);
        return std::max<uint64_t>(1, n);
      }
      return 1;
    }
    default: return 1;
  }
}

}  // namespace velstrand::query
