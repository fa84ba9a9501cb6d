// Node filters: the predicate tree of a node query, its normalization into
// the one canonical form that planning and verification read, the
// canonical predicate key of a node, and the evaluation of a normalized
// tree on a node's metadata (three-valued) and on its record.
//
// One struct serves the request form and the normalized form; the kinds
// True and False occur only in normalized trees (a request never carries
// them). Nesting is capped at kMaxNodeFilterDepth levels: the parser of the
// binding refuses deeper trees, and normalization refuses them again for
// engine callers, so no recursion here follows input depth unbounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/prop_value.h"
#include "core/records.h"
#include "core/value_keys.h"
#include "util/bytes.h"
#include "util/result.h"

namespace velstrand::query {

// Levels of And / Or / Not above a leaf; a leaf alone is depth 1.
inline constexpr size_t kMaxNodeFilterDepth = 64;

enum class NodeFilterKind : uint8_t {
  True = 0,
  False,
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
  And,
  Or,
  Not,
};

struct NodeFilter {
  using Kind = NodeFilterKind;

  NodeFilterKind kind = NodeFilterKind::True;
  // Property name (property kinds) or the node key (KeyEquals).
  std::string key;
  // KeyIn: node keys (normalized: at least two, ascending bytewise, unique).
  std::vector<std::string> keys;
  // PropertyEquals.
  PropValue value;
  // PropertyIn (normalized: at least two, in canonical-key order, unique).
  std::vector<PropValue> values;
  // PropertyRange bounds.
  std::optional<ValueBound> lower;
  std::optional<ValueBound> upper;
  // IdRange.
  std::optional<uint64_t> id_lower;
  std::optional<uint64_t> id_upper;
  // UpdatedAtRange (always inclusive; normalized: both present) and
  // CreatedAtRange.
  std::optional<int64_t> ms_lower;
  std::optional<int64_t> ms_upper;
  // WeightRange.
  std::optional<float> weight_lower;
  std::optional<float> weight_upper;
  // Flags of IdRange, WeightRange and CreatedAtRange.
  bool lower_inclusive = true;
  bool upper_inclusive = true;
  // And / Or children; Not holds exactly one.
  std::vector<NodeFilter> children;

  static NodeFilter always(bool value) {
    NodeFilter f;
    f.kind = value ? NodeFilterKind::True : NodeFilterKind::False;
    return f;
  }
};

// The canonical form. Fails with InvalidOperation naming the offending
// leaf, or "node filter nests deeper than {} levels".
Result<NodeFilter> normalize_node_filter(const NodeFilter& filter);

// The canonical key of a node is encode_node_predicate_key
// (predicate_key.h).

// --- evaluation ---

enum class Truth : uint8_t { No = 0, Yes = 1, Undecided = 2 };

struct NodeMetadataFacts {
  NodeId id = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
};

// Yes, No, or Undecided where keys, properties or the creation time decide.
Truth eval_node_filter_on_metadata(const NodeFilter& filter, const NodeMetadataFacts& facts);
// The whole filter on a record.
bool eval_node_filter_on_record(const NodeFilter& filter, const NodeRecord& record);

// Property names the filter reads, in order of first appearance.
std::vector<std::string> collect_filter_property_keys(const NodeFilter& filter);
bool node_filter_has_key_predicate(const NodeFilter& filter);
bool node_filter_has_created_at_range(const NodeFilter& filter);
// PropertyExists, PropertyMissing or Not anywhere under And and Or.
bool node_filter_has_verify_only_predicate(const NodeFilter& filter);

// Number of leaf predicates (Not over And/Or counts its operand's children).
uint64_t count_filter_predicates(const NodeFilter& filter);

}  // namespace velstrand::query
