// The filter expression tree that node and edge queries and graph-row
// patterns share: one node type for the request form and the normalized
// form, one kind enum, one three-valued truth; the normalization into the
// canonical form that planning and verification read (one core, with the
// few rules in which the two sides differ named by `FilterSide`); and the
// evaluation of a normalized tree on a row's metadata (three-valued) and on
// its record.
//
// `NodeFilter` and `EdgeFilter` name the tree where one side is meant, and
// `NormalizedNodeFilter` and `NormalizedEdgeFilter` a tree normalization
// produced. A node tree never holds the validity kinds (ValidAt,
// ValidFromRange, ValidToRange) and an edge tree never holds the key kinds
// (KeyEquals, KeyIn): normalization refuses them. The kinds AlwaysTrue and
// AlwaysFalse occur only in normalized trees (a request never carries
// them). Nesting is capped at kMaxFilterDepth levels: the binding's readers
// refuse deeper trees, and normalization refuses them again for engine
// callers, so no recursion here follows input depth unbounded. Copying and
// destroying a tree of any depth takes no stack beyond a few frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/prop_value.h"
#include "core/records.h"
#include "core/value_keys.h"
#include "engine/access/edge_candidates.h"
#include "query/expr/nesting.h"
#include "util/bytes.h"
#include "util/result.h"

namespace velstrand::query {

// Levels of a tree, the root at level 1: a leaf alone has depth 1, a Not
// over a leaf depth 2. The cap of every request tree (query/expr/nesting.h).
inline constexpr size_t kMaxFilterDepth = kMaxRequestNesting;

enum class FilterKind : uint8_t {
  AlwaysTrue = 0,
  AlwaysFalse,
  IdRange,
  KeyEquals,
  KeyIn,
  PropertyEquals,
  PropertyIn,
  PropertyRange,
  PropertyExists,
  PropertyMissing,
  UpdatedAtRange,
  WeightRange,
  CreatedAtRange,
  ValidAt,
  ValidFromRange,
  ValidToRange,
  And,
  Or,
  Not,
  // The names these kinds had first; new code says AlwaysTrue / AlwaysFalse.
  True = AlwaysTrue,
  False = AlwaysFalse,
};

// Which query family a tree belongs to: it decides the kinds allowed, the
// words of the error messages, the predicate key layout and the few
// normalization rules that differ (expr/normalize.cc lists them).
enum class FilterSide : uint8_t { Node, Edge };

// Everything of a filter node but its children: what a leaf is made of.
struct FilterFields {
  using Kind = FilterKind;

  FilterKind kind = FilterKind::AlwaysTrue;
  // Property name (property kinds) or the node key (KeyEquals).
  std::string key;
  // KeyIn: node keys (normalized: at least two, ascending bytewise, unique).
  std::vector<std::string> keys;
  // PropertyEquals.
  PropValue value;
  // PropertyIn (normalized: at least two, in canonical-key order, unique).
  std::vector<PropValue> values;
  // PropertyIn, normalized: the canonical_value_key of each of `values`, in
  // the same order. Empty in a request tree.
  std::vector<Bytes> value_keys;
  // PropertyRange bounds.
  std::optional<ValueBound> lower;
  std::optional<ValueBound> upper;
  // IdRange.
  std::optional<uint64_t> id_lower;
  std::optional<uint64_t> id_upper;
  // UpdatedAtRange, ValidFromRange, ValidToRange (always inclusive;
  // normalized: both present) and CreatedAtRange (with the flags).
  std::optional<int64_t> ms_lower;
  std::optional<int64_t> ms_upper;
  // ValidAt.
  int64_t epoch_ms = 0;
  // WeightRange (an edge's: both ends inclusive, the flags unused).
  std::optional<float> weight_lower;
  std::optional<float> weight_upper;
  // Flags of IdRange, CreatedAtRange and a node's WeightRange.
  bool lower_inclusive = true;
  bool upper_inclusive = true;
};

struct FilterExpr : FilterFields {
  // And / Or children; Not holds exactly one. Leaves hold none.
  std::vector<FilterExpr> children;

  FilterExpr() = default;
  // A leaf with these fields.
  explicit FilterExpr(const FilterFields& fields) : FilterFields(fields) {}
  // Copy and destruction walk the tree with a heap worklist, not the stack:
  // a tree an engine caller built deeper than the cap is refused by
  // normalization, and copying or dropping it must not overflow the stack
  // first.
  FilterExpr(const FilterExpr& other);
  FilterExpr& operator=(const FilterExpr& other);
  FilterExpr(FilterExpr&&) noexcept = default;
  FilterExpr& operator=(FilterExpr&&) noexcept = default;
  ~FilterExpr();

  static FilterExpr always(bool value) {
    FilterExpr f;
    f.kind = value ? FilterKind::AlwaysTrue : FilterKind::AlwaysFalse;
    return f;
  }
  static FilterExpr always_true() { return always(true); }
  static FilterExpr always_false() { return always(false); }
};

using NodeFilter = FilterExpr;
using EdgeFilter = FilterExpr;
using NormalizedNodeFilter = FilterExpr;
using NormalizedEdgeFilter = FilterExpr;

// --- normalization ---

// The canonical form. Fails with InvalidOperation naming the offending
// leaf, or "{node|edge} filter nests deeper than {} levels" for a tree
// deeper than kMaxFilterDepth (checked before any level past the cap is
// looked at).
Result<FilterExpr> normalize_filter(const FilterExpr& filter, FilterSide side);
inline Result<NormalizedNodeFilter> normalize_node_filter(const NodeFilter& filter) {
  return normalize_filter(filter, FilterSide::Node);
}
inline Result<NormalizedEdgeFilter> normalize_edge_filter(const EdgeFilter& filter) {
  return normalize_filter(filter, FilterSide::Edge);
}
// The normalization of an And with these children (the node side).
Result<NormalizedNodeFilter> normalize_node_and(std::span<const NodeFilter> children);

// The conjunction of normalized children: the contradiction analysis,
// canonical order, duplicates dropped; no children give AlwaysTrue. Children
// should be none of AlwaysTrue, AlwaysFalse and And; one that is gets folded
// or flattened as normalization would. A child nesting deeper than the cap
// is refused like a request tree.
Result<FilterExpr> simplify_conjunction(std::vector<FilterExpr> children, FilterSide side);
inline Result<NormalizedEdgeFilter> simplify_edge_conjunction(std::vector<NormalizedEdgeFilter> children) {
  return simplify_conjunction(std::move(children), FilterSide::Edge);
}

// Normalized children in canonical order (ascending predicate key), each
// key once: of equal keys the first listed stays.
std::vector<NormalizedNodeFilter> sort_dedup_node_predicates(std::vector<NormalizedNodeFilter> children);
std::vector<NormalizedEdgeFilter> sort_dedup_edge_predicates(std::vector<NormalizedEdgeFilter> children);

// Whether the tree nests at most kMaxFilterDepth levels; else the
// InvalidOperation normalization returns for it. For engine callers that
// walk a request tree before normalizing it. Takes no stack per level.
Result<void> check_filter_depth(const FilterExpr& filter, FilterSide side);

// --- evaluation ---

enum class Truth : uint8_t { No = 0, Yes = 1, Undecided = 2 };

// The fixed metadata of one node version.
struct NodeMetadataFacts {
  NodeId id = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
};

// The fixed metadata of one edge version, as the metadata batch reads it.
using EdgeMetadataFacts = EdgeMetadataRecord;

// Yes, No, or Undecided where keys, properties or the creation time decide.
Truth eval_filter_on_metadata(const FilterExpr& filter, const NodeMetadataFacts& facts);
Truth eval_filter_on_metadata(const FilterExpr& filter, const EdgeMetadataFacts& facts);
inline Truth eval_node_filter_on_metadata(const NodeFilter& filter, const NodeMetadataFacts& facts) {
  return eval_filter_on_metadata(filter, facts);
}
inline Truth eval_edge_filter_on_metadata(const EdgeFilter& filter, const EdgeMetadataFacts& facts) {
  return eval_filter_on_metadata(filter, facts);
}

// The whole filter on a node record.
bool eval_node_filter_on_record(const NodeFilter& filter, const NodeRecord& record);
// The whole filter on an edge record (its properties loaded for the keys the
// filter reads, created_at when it reads it) with the metadata of its row.
bool eval_edge_filter_on_record(const EdgeFilter& filter, const PropMap& props, int64_t created_at,
                                const EdgeMetadataFacts& facts);

// --- what a tree holds ---
// (collect_filter_property_keys, node_filter_has_key_predicate,
// filter_has_created_at_range and edge_filter_has_metadata_range walk any
// tree without recursion; node_filter_has_verify_only_predicate and
// count_filter_predicates expect a normalized one, as evaluation does.)

// Property names the filter reads, in order of first appearance.
std::vector<std::string> collect_filter_property_keys(const FilterExpr& filter);
inline std::vector<std::string> collect_edge_filter_property_keys(const EdgeFilter& filter) {
  return collect_filter_property_keys(filter);
}
bool node_filter_has_key_predicate(const NodeFilter& filter);
// A CreatedAtRange anywhere under And, Or and Not.
bool filter_has_created_at_range(const FilterExpr& filter);
inline bool node_filter_has_created_at_range(const NodeFilter& filter) { return filter_has_created_at_range(filter); }
inline bool edge_filter_needs_created_at(const EdgeFilter& filter) { return filter_has_created_at_range(filter); }
// PropertyExists, PropertyMissing or Not anywhere under And and Or.
bool node_filter_has_verify_only_predicate(const NodeFilter& filter);
// A metadata range (weight, updated-at, valid-from, valid-to, valid-at)
// anywhere in the filter.
bool edge_filter_has_metadata_range(const EdgeFilter& filter);

// Number of leaf predicates (Not over And/Or counts its operand's children).
uint64_t count_filter_predicates(const FilterExpr& filter);

}  // namespace velstrand::query
