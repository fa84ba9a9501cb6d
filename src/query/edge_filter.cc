// Edge filter normalization: the leaves (checked and brought into one
// shape, constant truth folded), the connectives (flattened, truth folded,
// conjunctions tested for contradictions), and the canonical order of
// children by predicate key, duplicates dropped. Then the evaluations that
// verification runs on metadata and on records.
#include "query/edge_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "query/filter_common.h"
#include "query/predicate_key.h"

namespace velstrand::query {
namespace {

using K = EdgeFilterKind;

// Stand in for an absent time bound. normalize_time_range writes them into the filter and
// ms_in_range falls back to the same values, so a one-sided range gives the same answer before and
// after normalization.
constexpr int64_t kMinMs = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max();

// Returns the bare unexpected, not a Result, so the same call converts to the Result<void> of the
// key check and the Result<EdgeFilter> of the normalizers.
std::unexpected<EngineError> invalid(std::string message) {
  return std::unexpected(EngineError::invalid_operation(std::move(message)));
}

// The default answers for PropertyMissing, so a new property kind needs its own case here or its
// errors will name the wrong filter.
const char* leaf_context(K kind) {
  switch (kind) {
    case K::PropertyEquals: return "edge property equals filter";
    case K::PropertyIn: return "edge property in filter";
    case K::PropertyRange: return "edge property range filter";
    case K::PropertyExists: return "edge property exists filter";
    default: return "edge property missing filter";
  }
}

Result<void> check_property_key(const EdgeFilter& f) {
  if (f.key.empty()) return invalid(fmt::format("{} property key must be non-empty", leaf_context(f.kind)));
  return {};
}

// Children given in another order or twice end up as the same list, which is what makes the
// normalized tree canonical.
std::vector<EdgeFilter> sort_dedup(std::vector<EdgeFilter> children) {
  return sort_dedup_by_key(std::move(children), encode_edge_predicate_key);
}

// The first range on a key creates its slot and later ones narrow that same slot. False means no
// value can satisfy all of them, and the caller folds the conjunction to False.
bool merge_property_range(absl::flat_hash_map<std::string, RangeSlot>& table, const EdgeFilter& range) {
  return narrow_range_slot(table[range.key], range.lower, range.upper);
}

// Declared ahead because the connectives below recurse into it while it dispatches to them.
Result<EdgeFilter> normalize(const EdgeFilter& f, size_t depth);

// An And without children is an error, but one whose children all fold to True is valid and
// becomes True in simplify_edge_conjunction.
Result<EdgeFilter> normalize_and(const EdgeFilter& f, size_t depth) {
  if (f.children.empty()) return invalid("edge and filters must contain at least one child");
  std::vector<EdgeFilter> kids;
  for (const EdgeFilter& c : f.children) {
    EdgeFilter n = VS_TRY(normalize(c, depth + 1));
    // Stops at the first False child, so siblings after it are not normalized and an error in one
    // of them is not reported.
    if (n.kind == K::False) return EdgeFilter::always(false);
    if (n.kind == K::True) continue;
    // One level of splicing is enough: the child is already normalized, so its own children are no
    // longer And nodes. Leaves must reach the simplifier in one flat list, or a contradiction
    // between an outer and a nested predicate would go unseen.
    if (n.kind == K::And) {
      for (EdgeFilter& g : n.children) kids.push_back(std::move(g));
    } else {
      kids.push_back(std::move(n));
    }
  }
  return simplify_edge_conjunction(std::move(kids));
}

// Mirror image of normalize_and: True decides, False is dropped, nested Or nodes are spliced.
// Branches are not compared with each other beyond removing duplicates.
Result<EdgeFilter> normalize_or(const EdgeFilter& f, size_t depth) {
  if (f.children.empty()) return invalid("edge or filters must contain at least one child");
  std::vector<EdgeFilter> kids;
  for (const EdgeFilter& c : f.children) {
    EdgeFilter n = VS_TRY(normalize(c, depth + 1));
    if (n.kind == K::True) return EdgeFilter::always(true);
    if (n.kind == K::False) continue;
    if (n.kind == K::Or) {
      for (EdgeFilter& g : n.children) kids.push_back(std::move(g));
    } else {
      kids.push_back(std::move(n));
    }
  }
  kids = sort_dedup(std::move(kids));
  // Reached when each branch folded to False, since a request without children was refused above.
  if (kids.empty()) return EdgeFilter::always(false);
  if (kids.size() == 1) return std::move(kids[0]);
  return make_connective(K::Or, std::move(kids));
}

// Inclusive time ranges on updated_at, valid_from and valid_to.
Result<EdgeFilter> normalize_time_range(const EdgeFilter& f, const char* context) {
  if (!f.ms_lower && !f.ms_upper) return invalid(fmt::format("{} range filters require at least one bound", context));
  EdgeFilter out = f;
  // From here on both bounds are present. A request with only a lower bound of 500 becomes 500 to
  // kMaxMs.
  out.ms_lower = f.ms_lower.value_or(kMinMs);
  out.ms_upper = f.ms_upper.value_or(kMaxMs);
  // These kinds include both ends whatever flags the request carried, so the flags are reset to
  // one form.
  out.lower_inclusive = out.upper_inclusive = true;
  // Equal ends stay a valid range that matches exactly one instant.
  if (*out.ms_lower > *out.ms_upper) return EdgeFilter::always(false);
  return out;
}

// Unlike the time ranges, an absent weight bound stays absent, so readers of a normalized weight
// range must handle either end missing.
Result<EdgeFilter> normalize_weight(const EdgeFilter& f) {
  auto nan = [] { return invalid("edge weight range bounds must not be NaN"); };
  if (f.weight_lower) {
    // NaN has to be refused before the ends are compared: every ordering comparison with NaN is
    // false, so the empty-range test below would let it through.
    if (std::isnan(*f.weight_lower)) return nan();
    if (!f.weight_upper) return f;
    if (std::isnan(*f.weight_upper)) return nan();
    if (*f.weight_lower > *f.weight_upper) return EdgeFilter::always(false);
    return f;
  }
  if (!f.weight_upper) return invalid("edge weight range filters require at least one bound");
  if (std::isnan(*f.weight_upper)) return nan();
  return f;
}

Result<EdgeFilter> normalize_in(const EdgeFilter& f) {
  VS_TRY(check_property_key(f));
  // An empty value list is not an error; no value can be in it, so it folds to False. The key is
  // still checked first.
  if (f.values.empty()) return EdgeFilter::always(false);
  // Built from a fresh filter, so fields of the request that this kind does not use are not
  // carried along.
  EdgeFilter out;
  out.kind = K::PropertyIn;
  out.key = f.key;
  out.values = sorted_unique_values(f.values);
  // A single remaining value is rewritten as PropertyEquals, so the equality checks in
  // simplify_edge_conjunction apply to it. For example, a list of 3 and 3 becomes equals 3.
  if (out.values.size() == 1) {
    out.kind = K::PropertyEquals;
    out.value = std::move(out.values[0]);
    out.values.clear();
  }
  return out;
}

Result<EdgeFilter> normalize_not(const EdgeFilter& f, size_t depth) {
  // The exact count is what lets both evaluators read children[0] of a Not without checking.
  if (f.children.size() != 1) return invalid("edge not filters require exactly one child");
  EdgeFilter c = VS_TRY(normalize(f.children[0], depth + 1));
  return negate_normalized(std::move(c));
}

// Depth counts from 1 at the root and each connective passes depth + 1. With a cap of 64, a leaf
// under 63 nested Not nodes sits at depth 64 and is accepted; one more level is refused.
Result<EdgeFilter> normalize(const EdgeFilter& f, size_t depth) {
  if (depth > kMaxEdgeFilterDepth) {
    return invalid(fmt::format("edge filter nests deeper than {} levels", kMaxEdgeFilterDepth));
  }
  switch (f.kind) {
    case K::True:
    case K::False:
    case K::ValidAt: return f;
    case K::IdRange:
      if (!f.id_lower && !f.id_upper) return invalid("edge id range filters require at least one bound");
      // The inclusive flags take part in the emptiness test and stay in the filter, because
      // evaluation reads them again.
      if (flagged_range_empty(f.id_lower, f.id_upper, f.lower_inclusive, f.upper_inclusive)) {
        return EdgeFilter::always(false);
      }
      return f;
    case K::CreatedAtRange:
      if (!f.ms_lower && !f.ms_upper) return invalid("edge created-at range filters require at least one bound");
      if (flagged_range_empty(f.ms_lower, f.ms_upper, f.lower_inclusive, f.upper_inclusive)) {
        return EdgeFilter::always(false);
      }
      return f;
    case K::UpdatedAtRange: return normalize_time_range(f, "edge updated-at");
    case K::ValidFromRange: return normalize_time_range(f, "edge valid-from");
    case K::ValidToRange: return normalize_time_range(f, "edge valid-to");
    case K::WeightRange: return normalize_weight(f);
    case K::PropertyEquals:
    case K::PropertyExists:
    case K::PropertyMissing:
      VS_TRY(check_property_key(f));
      return f;
    case K::PropertyIn: return normalize_in(f);
    case K::PropertyRange:
      VS_TRY(check_property_key(f));
      // Bounds are validated before the emptiness test, so a malformed bound is reported as an
      // error and not folded to False.
      VS_TRY(validate_range_bounds(f.lower, f.upper));
      if (range_is_empty(f.lower, f.upper)) return EdgeFilter::always(false);
      return f;
    case K::Not: return normalize_not(f, depth);
    case K::And: return normalize_and(f, depth);
    case K::Or: return normalize_or(f, depth);
  }
  // Reached only if kind holds a value outside the enumeration, since each enumerator returns
  // above.
  return invalid("edge filter has an unknown kind");
}

bool id_in_range(const EdgeFilter& f, uint64_t id) {
  return in_flagged_range(f.id_lower, f.id_upper, f.lower_inclusive, f.upper_inclusive, id);
}

bool weight_in_range(const EdgeFilter& f, float w) {
  // Without this test a NaN weight would fail both comparisons below and count as inside every
  // range.
  if (std::isnan(w)) return false;
  if (f.weight_lower && w < *f.weight_lower) return false;
  if (f.weight_upper && w > *f.weight_upper) return false;
  return true;
}

// Ignores the inclusive flags, unlike created_in_range, which honours them.
bool ms_in_range(const EdgeFilter& f, int64_t t) {
  return t >= f.ms_lower.value_or(kMinMs) && t <= f.ms_upper.value_or(kMaxMs);
}

bool created_in_range(const EdgeFilter& f, int64_t t) {
  return in_flagged_range(f.ms_lower, f.ms_upper, f.lower_inclusive, f.upper_inclusive, t);
}

// Half-open interval: with valid_from 100 and valid_to 200, the instants 100 to 199 match and 200
// does not. Two versions that meet at 200 are therefore never both valid there.
bool valid_at(const EdgeFilter& f, const EdgeMetadataFacts& m) {
  return m.valid_from <= f.epoch_ms && f.epoch_ms < m.valid_to;
}

// Metadata leaves; nullopt for the leaves metadata cannot decide.
std::optional<bool> metadata_leaf(const EdgeFilter& f, const EdgeMetadataFacts& m) {
  switch (f.kind) {
    case K::True: return true;
    case K::False: return false;
    case K::IdRange: return id_in_range(f, m.id);
    case K::WeightRange: return weight_in_range(f, m.weight);
    case K::UpdatedAtRange: return ms_in_range(f, m.updated_at);
    case K::ValidAt: return valid_at(f, m);
    case K::ValidFromRange: return ms_in_range(f, m.valid_from);
    case K::ValidToRange: return ms_in_range(f, m.valid_to);
    // Covers the property kinds and CreatedAtRange, which need the record. Connectives would land
    // here too, so callers must handle them first.
    default: return std::nullopt;
  }
}

// IdRange is left out although metadata_leaf can decide it.
bool is_metadata_range(K kind) {
  return kind == K::WeightRange || kind == K::UpdatedAtRange || kind == K::ValidAt || kind == K::ValidFromRange ||
         kind == K::ValidToRange;
}

}  // namespace

// The root counts as level 1, so a lone leaf is at depth 1.
Result<EdgeFilter> normalize_edge_filter(const EdgeFilter& filter) { return normalize(filter, 1); }

// One pass gathers the facts per property key, then the checks that compare different kinds run on
// the complete tables, so the order of children cannot change the outcome. The merged ranges serve
// the analysis only; the range nodes themselves stay in the list.
Result<EdgeFilter> simplify_edge_conjunction(std::vector<EdgeFilter> kids) {
  absl::flat_hash_map<std::string, PropValue> equalities;
  absl::flat_hash_map<std::string, RangeSlot> ranges;
  absl::flat_hash_set<std::string> present, missing;
  for (const EdgeFilter& c : kids) {
    switch (c.kind) {
      case K::PropertyEquals: {
        auto it = equalities.find(c.key);
        if (it != equalities.end()) {
          // Two different required values for one key cannot both hold: a = 1 and a = 2 give
          // False. An equal repeat is harmless and is removed by the later deduplication.
          if (!prop_values_equal(it->second, c.value)) return EdgeFilter::always(false);
        } else {
          equalities.emplace(c.key, c.value);
        }
        present.insert(c.key);
        break;
      }
      case K::PropertyRange:
        // Ranges of 0 to 10 and 20 to 30 on the same key leave nothing in common, so the
        // conjunction is False.
        if (!merge_property_range(ranges, c)) return EdgeFilter::always(false);
        present.insert(c.key);
        break;
      // A value list only proves that the key is present. Its values are not compared with
      // equalities or ranges; such a combination stays an And and is decided on the record.
      case K::PropertyIn:
      case K::PropertyExists: present.insert(c.key); break;
      case K::PropertyMissing: missing.insert(c.key); break;
      default: break;
    }
  }
  // Equality, range, list and exists all need the key to be there, so any of them together with a
  // missing test on that key is a contradiction.
  for (const std::string& k : present) {
    if (missing.contains(k)) return EdgeFilter::always(false);
  }
  for (const auto& [k, v] : equalities) {
    auto it = ranges.find(k);
    if (it == ranges.end()) continue;
    // Tested against the merged range of the key: a = 5 with a range of 6 to 10 folds to False.
    // Any answer other than Inside counts as a contradiction, matching how
    // eval_edge_filter_on_record treats a range.
    if (numeric_value_between(v, it->second.lower, it->second.upper) != RangeCheck::Inside) {
      return EdgeFilter::always(false);
    }
  }
  if (!equalities.empty()) {
    // An equality already implies that the key exists, so the exists test is redundant. It is
    // dropped before the size checks below, so that a = 5 with exists a collapses to the bare
    // equality and not to an And of one child.
    std::erase_if(kids, [&](const EdgeFilter& c) { return c.kind == K::PropertyExists && equalities.contains(c.key); });
  }
  kids = sort_dedup(std::move(kids));
  if (kids.empty()) return EdgeFilter::always(true);
  if (kids.size() == 1) return std::move(kids[0]);
  return make_connective(K::And, std::move(kids));
}

// Expects a tree whose Not nodes hold exactly one child, as normalization ensures. A Yes or No is
// final without loading the record; Undecided means eval_edge_filter_on_record has to settle it.
EdgeTruth eval_edge_filter_on_metadata(const EdgeFilter& f, const EdgeMetadataFacts& m) {
  switch (f.kind) {
    case K::And: {
      EdgeTruth out = EdgeTruth::Yes;
      for (const EdgeFilter& c : f.children) {
        EdgeTruth t = eval_edge_filter_on_metadata(c, m);
        if (t == EdgeTruth::No) return EdgeTruth::No;
        // Only remembered, not returned: a later child may still be No, which decides the And
        // whatever the undecided child turns out to be. The Or below does the same with Yes.
        if (t == EdgeTruth::Undecided) out = EdgeTruth::Undecided;
      }
      return out;
    }
    case K::Or: {
      EdgeTruth out = EdgeTruth::No;
      for (const EdgeFilter& c : f.children) {
        EdgeTruth t = eval_edge_filter_on_metadata(c, m);
        if (t == EdgeTruth::Yes) return EdgeTruth::Yes;
        if (t == EdgeTruth::Undecided) out = EdgeTruth::Undecided;
      }
      return out;
    }
    case K::Not: {
      EdgeTruth t = eval_edge_filter_on_metadata(f.children[0], m);
      // Negating an unknown leaves it unknown; turning it into Yes or No here could accept or drop
      // an edge before its properties are read.
      if (t == EdgeTruth::Undecided) return t;
      return t == EdgeTruth::Yes ? EdgeTruth::No : EdgeTruth::Yes;
    }
    default: {
      std::optional<bool> leaf = metadata_leaf(f, m);
      if (!leaf) return EdgeTruth::Undecided;
      return *leaf ? EdgeTruth::Yes : EdgeTruth::No;
    }
  }
}

// Two-valued counterpart of the metadata evaluation. An absent property makes equals, in and range
// false, so a Not node around one of them is true for an edge without that property.
bool eval_edge_filter_on_record(const EdgeFilter& f, const PropMap& props, int64_t created_at,
                                const EdgeMetadataFacts& m) {
  // Null means the key is absent. The pointer refers into props and is good only for the duration
  // of this call.
  auto prop = [&props](const std::string& key) -> const PropValue* {
    auto it = props.find(key);
    return it == props.end() ? nullptr : &it->second;
  };
  switch (f.kind) {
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
    // Asks only whether the key is there, whatever value it holds.
    case K::PropertyExists: return prop(f.key) != nullptr;
    case K::PropertyMissing: return prop(f.key) == nullptr;
    case K::CreatedAtRange: return created_in_range(f, created_at);
    case K::And:
      for (const EdgeFilter& c : f.children) {
        if (!eval_edge_filter_on_record(c, props, created_at, m)) return false;
      }
      return true;
    case K::Or:
      for (const EdgeFilter& c : f.children) {
        if (eval_edge_filter_on_record(c, props, created_at, m)) return true;
      }
      return false;
    case K::Not: return !eval_edge_filter_on_record(f.children[0], props, created_at, m);
    // The kinds for which metadata_leaf has no answer all have a case above, so the false fallback
    // applies only to an unknown kind.
    default: return metadata_leaf(f, m).value_or(false);
  }
}

std::vector<std::string> collect_edge_filter_property_keys(const EdgeFilter& filter) {
  std::vector<std::string> out;
  collect_property_keys(filter, out);
  return out;
}

// When this is false, eval_edge_filter_on_record never reads its created_at argument, because
// CreatedAtRange is the one case that uses it.
bool edge_filter_needs_created_at(const EdgeFilter& filter) {
  return any_filter_node(filter, [](const EdgeFilter& f) { return f.kind == K::CreatedAtRange; });
}

// A filter whose only metadata predicate is an id range gives false here.
bool edge_filter_has_metadata_range(const EdgeFilter& filter) {
  return any_filter_node(filter, [](const EdgeFilter& f) { return is_metadata_range(f.kind); });
}

}  // namespace velstrand::query
