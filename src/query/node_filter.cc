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

#include "query/filter_common.h"
#include "query/predicate_key.h"

namespace velstrand::query {
namespace {

using K = NodeFilterKind;

// Names the filter in error text. Only the five property kinds get here, so the default stands for
// PropertyMissing.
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

// Children with the same encoded predicate key count as one, so the same predicate given twice
// leaves a single child, and the order in which the caller listed them no longer matters.
std::vector<NodeFilter> sort_dedup(std::vector<NodeFilter> children) {
  return sort_dedup_by_key(std::move(children), encode_node_predicate_key);
}

// The first use of a key creates its slot, and later ranges narrow it. False means the ranges seen
// so far have no value in common.
bool merge_property_range(absl::flat_hash_map<std::string, RangeSlot>& table, const std::string& key,
                          const NodeFilter& range) {
  return narrow_range_slot(table[key], range.lower, range.upper);
}

// Declared ahead because the connectives and normalize() call each other.
Result<NodeFilter> normalize(const NodeFilter& f, size_t depth);

Result<NodeFilter> normalize_and(const NodeFilter& f, size_t depth) {
  if (f.children.empty()) {
    return std::unexpected(EngineError::invalid_operation("and filters must contain at least one child"));
  }
  std::vector<NodeFilter> kids;
  for (const NodeFilter& c : f.children) {
    NodeFilter n = VS_TRY(normalize(c, depth + 1));
    // One False child settles the conjunction at once, so the children after it are neither
    // normalized nor checked for errors.
    if (n.kind == K::False) return NodeFilter::always(false);
    if (n.kind == K::True) continue;
    // One level of flattening is enough: n is already normalized, so its own children contain no
    // further And.
    if (n.kind == K::And) {
      for (NodeFilter& g : n.children) kids.push_back(std::move(g));
    } else {
      kids.push_back(std::move(n));
    }
  }
  // Facts per property key, gathered to find contradictions. They do not rewrite the children: two
  // overlapping ranges on one key both stay in the result.
  absl::flat_hash_map<std::string, PropValue> equalities;
  absl::flat_hash_map<std::string, RangeSlot> ranges;
  absl::flat_hash_set<std::string> present, missing;
  for (const NodeFilter& c : kids) {
    switch (c.kind) {
      case K::PropertyEquals: {
        auto it = equalities.find(c.key);
        if (it != equalities.end()) {
          // `a = 1 and a = 2` cannot hold for one node, so the whole conjunction is False. Equal
          // values pass, and the repeated child is left to sort_dedup.
          if (!prop_values_equal(it->second, c.value)) return NodeFilter::always(false);
        } else {
          equalities.emplace(c.key, c.value);
        }
        present.insert(c.key);
        break;
      }
      case K::PropertyRange:
        if (!merge_property_range(ranges, c.key, c)) return NodeFilter::always(false);
        // A range, like an equality, can only match a node that has the property, so it also
        // contradicts PropertyMissing on that key.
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
  // Done after the loop because an equality may come before or after its range, and the slot must
  // hold the intersection of all ranges first. `a = 10` with a range of 1 to 5 folds to False.
  for (const auto& [k, v] : equalities) {
    auto it = ranges.find(k);
    if (it == ranges.end()) continue;
    // Everything but Inside counts as a contradiction, the same test that
    // eval_node_filter_on_record applies to a range.
    if (numeric_value_between(v, it->second.lower, it->second.upper) != RangeCheck::Inside) {
      return NodeFilter::always(false);
    }
  }
  if (!equalities.empty()) {
    // An equality already implies that the property exists, so the separate exists check adds
    // nothing. Next to a range alone it is kept.
    std::erase_if(kids, [&](const NodeFilter& c) {
      return c.kind == K::PropertyExists && equalities.contains(c.key);
    });
  }
  kids = sort_dedup(std::move(kids));
  // Happens only when every child was True, since the erase above always leaves the equality that
  // caused it.
  if (kids.empty()) return NodeFilter::always(true);
  if (kids.size() == 1) return std::move(kids[0]);
  return make_connective(K::And, std::move(kids));
}

// Mirror of normalize_and: True settles it, False children vanish, and nested Or children are
// lifted. There is no contradiction test, as branches of an Or may exclude each other.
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
  // Every branch was False, so no node can match.
  if (kids.empty()) return NodeFilter::always(false);
  if (kids.size() == 1) return std::move(kids[0]);
  return make_connective(K::Or, std::move(kids));
}

Result<NodeFilter> normalize(const NodeFilter& f, size_t depth) {
  // The root counts as level 1, so a filter of exactly kMaxNodeFilterDepth levels is accepted. The
  // test precedes the copy and the recursion, which bounds both for deeply nested input.
  if (depth > kMaxNodeFilterDepth) {
    return std::unexpected(EngineError::invalid_operation(
        fmt::format("node filter nests deeper than {} levels", kMaxNodeFilterDepth)));
  }
  // Leaf cases adjust this copy; the connectives build their result from their normalized children
  // instead.
  NodeFilter out = f;
  switch (f.kind) {
    case K::True:
    case K::False: return out;
    case K::IdRange:
      if (!f.id_lower && !f.id_upper) {
        return std::unexpected(
            EngineError::invalid_operation("node id range filters require at least one bound"));
      }
      // Bounds that exclude each other are a valid filter that matches nothing, such as lower 9
      // with upper 3, so they fold to False. Only the absence of both bounds is an error.
      if (flagged_range_empty(f.id_lower, f.id_upper, f.lower_inclusive, f.upper_inclusive)) {
        return NodeFilter::always(false);
      }
      return out;
    case K::CreatedAtRange:
      if (!f.ms_lower && !f.ms_upper) {
        return std::unexpected(EngineError::invalid_operation(
            "node created-at range filters require at least one bound"));
      }
      if (flagged_range_empty(f.ms_lower, f.ms_upper, f.lower_inclusive, f.upper_inclusive)) {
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
      // Sorting is required, not cosmetic: eval_node_filter_on_record looks keys up with a binary
      // search.
      std::sort(out.keys.begin(), out.keys.end());
      out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
      // A list such as ["a", "a"] shrinks to one key and takes the KeyEquals form, so it
      // deduplicates against a plain equality. The new filter carries no leftover key list.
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
      // Open ends become the int64 extremes and both flags are set to true, whatever the input
      // held. updated_in_range compares inclusively to match.
      out.ms_lower = f.ms_lower.value_or(std::numeric_limits<int64_t>::min());
      out.ms_upper = f.ms_upper.value_or(std::numeric_limits<int64_t>::max());
      out.lower_inclusive = out.upper_inclusive = true;
      if (*out.ms_lower > *out.ms_upper) return NodeFilter::always(false);
      return out;
    case K::WeightRange: {
      // NaN is rejected before the bounds are compared, because ordered comparisons with NaN are
      // false and an empty-range test could not be relied on.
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
      if (flagged_range_empty(f.weight_lower, f.weight_upper, f.lower_inclusive, f.upper_inclusive)) {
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
      out.values = sorted_unique_values(f.values);
      // A single distinct value becomes PropertyEquals, which lets normalize_and test it against
      // other equalities and ranges on the key; a PropertyIn gets no such test.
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
      // Bounds are validated first, so invalid ones give an error instead of being folded to False
      // by the emptiness test.
      VS_TRY(validate_range_bounds(f.lower, f.upper));
      if (range_is_empty(f.lower, f.upper)) return NodeFilter::always(false);
      return out;
    case K::Not: {
      if (f.children.size() != 1) {
        return std::unexpected(EngineError::invalid_operation("not filters require exactly one child"));
      }
      // The child is normalized before it is negated, since negate_normalized works on the
      // normalized form. A constant or collapsed child is therefore already in its final shape.
      NodeFilter c = VS_TRY(normalize(f.children[0], depth + 1));
      return negate_normalized(std::move(c));
    }
    case K::And: return normalize_and(f, depth);
    case K::Or: return normalize_or(f, depth);
  }
  return out;
}

bool id_in_range(const NodeFilter& f, uint64_t id) {
  return in_flagged_range(f.id_lower, f.id_upper, f.lower_inclusive, f.upper_inclusive, id);
}

// A NaN weight lies in no range, even one with a single bound.
bool weight_in_range(const NodeFilter& f, float w) {
  return !std::isnan(w) && in_flagged_range(f.weight_lower, f.weight_upper, f.lower_inclusive, f.upper_inclusive, w);
}

bool created_in_range(const NodeFilter& f, int64_t t) {
  return in_flagged_range(f.ms_lower, f.ms_upper, f.lower_inclusive, f.upper_inclusive, t);
}

// Reads no inclusive flags, as normalization has made both ends inclusive. The defaults treat an
// absent bound as open.
bool updated_in_range(const NodeFilter& f, int64_t t) {
  return t >= f.ms_lower.value_or(std::numeric_limits<int64_t>::min()) &&
         t <= f.ms_upper.value_or(std::numeric_limits<int64_t>::max());
}

}  // namespace

Result<NodeFilter> normalize_node_filter(const NodeFilter& filter) { return normalize(filter, 1); }

// Evaluates with the metadata alone, in three values. Undecided means the record is needed: keys,
// properties and created-at are not judged here and fall to the default.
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
        // Undecided does not stop the loop, because a later No still settles the And. A property
        // test followed by a failed weight range gives No, and the record need not be consulted
        // for the filter.
        if (t == Truth::Undecided) out = Truth::Undecided;
      }
      return out;
    }
    case K::Or: {
      Truth out = Truth::No;
      for (const NodeFilter& c : f.children) {
        Truth t = eval_node_filter_on_metadata(c, m);
        if (t == Truth::Yes) return Truth::Yes;
        // The same idea reversed: one Yes decides the Or, and otherwise a single Undecided child
        // keeps the result open.
        if (t == Truth::Undecided) out = Truth::Undecided;
      }
      return out;
    }
    case K::Not: {
      Truth t = eval_node_filter_on_metadata(f.children[0], m);
      // The negation of an unknown is still unknown; turning it into Yes or No would decide
      // without the record.
      if (t == Truth::Undecided) return t;
      return t == Truth::Yes ? Truth::No : Truth::Yes;
    }
    default: return Truth::Undecided;
  }
}

// The full evaluation, with every fact at hand and so only two outcomes.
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
    // Correct only for a normalized filter, whose keys are sorted.
    case K::KeyIn: return std::binary_search(f.keys.begin(), f.keys.end(), r.key);
    case K::PropertyEquals: {
      const PropValue* v = prop(f.key);
      // A missing property fails the equality instead of raising an error, so a Not around it is
      // true for nodes without the property.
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
      // The value must be judged Inside; every other outcome of the check, like a missing
      // property, is a non-match.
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
  collect_property_keys(filter, out);
  return out;
}

bool node_filter_has_key_predicate(const NodeFilter& filter) {
  return any_filter_node(filter, [](const NodeFilter& f) { return f.kind == K::KeyEquals || f.kind == K::KeyIn; });
}

bool node_filter_has_created_at_range(const NodeFilter& filter) {
  return any_filter_node(filter, [](const NodeFilter& f) { return f.kind == K::CreatedAtRange; });
}

// True if an exists, missing or negated predicate occurs anywhere under And and Or. A Not counts
// whatever it wraps, so its child is not examined.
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

// Counts leaf predicates, with constants as 0: And(a, Or(b, c)) gives 3. A negation counts as at
// least 1.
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
      // Stacked negations are skipped, so Not(Not(a)) counts once, like a itself.
      const NodeFilter* op = &f.children[0];
      while (op->kind == K::Not) op = &op->children[0];
      if (op->kind == K::And || op->kind == K::Or) {
        uint64_t n = 0;
        for (const NodeFilter& c : op->children) n += count_filter_predicates(c);
        // Not(And(a, b)) gives 2. The minimum of 1 covers a connective holding only constants,
        // whose sum would be 0.
        return std::max<uint64_t>(1, n);
      }
      return 1;
    }
    default: return 1;
  }
}

}  // namespace velstrand::query
