// Edge filters: the predicate tree of an edge query, its normalization into
// the one canonical form that planning and verification read, and its
// evaluation on an edge's metadata (three-valued) and on its record.
//
// One struct serves the request form and the normalized form; the kinds
// True and False occur only in normalized trees. Children of And and Or are
// ordered by encode_edge_predicate_key (predicate_key.h), duplicates
// dropped. Nesting is capped at kMaxEdgeFilterDepth levels: the binding's
// parser refuses deeper trees and normalization refuses them again for
// engine callers, so no recursion here follows input depth unbounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/prop_value.h"
#include "core/records.h"
#include "core/value_keys.h"
#include "engine/find/edge_candidates.h"
#include "util/result.h"

namespace velstrand::query {

// Levels of And / Or / Not above a leaf; a leaf alone is depth 1.
inline constexpr size_t kMaxEdgeFilterDepth = 64;

enum class EdgeFilterKind : uint8_t {
  True = 0,
  False,
  IdRange,
  PropertyEquals,
  PropertyIn,
  PropertyRange,
  PropertyExists,
  PropertyMissing,
  WeightRange,
  UpdatedAtRange,
  CreatedAtRange,
  ValidAt,
  ValidFromRange,
  ValidToRange,
  And,
  Or,
  Not,
};

struct EdgeFilter {
  using Kind = EdgeFilterKind;

  EdgeFilterKind kind = EdgeFilterKind::True;
  // Property name of the property kinds.
  std::string key;
  // PropertyEquals.
  PropValue value;
  // PropertyIn (normalized: at least two, in canonical-key order, unique).
  std::vector<PropValue> values;
  // PropertyRange bounds.
  std::optional<ValueBound> lower;
  std::optional<ValueBound> upper;
  // IdRange, with lower_inclusive / upper_inclusive.
  std::optional<uint64_t> id_lower;
  std::optional<uint64_t> id_upper;
  // UpdatedAtRange, ValidFromRange, ValidToRange (always inclusive;
  // normalized: both present) and CreatedAtRange (with the flags).
  std::optional<int64_t> ms_lower;
  std::optional<int64_t> ms_upper;
  // ValidAt.
  int64_t epoch_ms = 0;
  // WeightRange: both ends inclusive.
  std::optional<float> weight_lower;
  std::optional<float> weight_upper;
  // Flags of IdRange and CreatedAtRange.
  bool lower_inclusive = true;
  bool upper_inclusive = true;
  // And / Or children; Not holds exactly one.
  std::vector<EdgeFilter> children;

  static EdgeFilter always(bool value) {
    EdgeFilter f;
    f.kind = value ? EdgeFilterKind::True : EdgeFilterKind::False;
    return f;
  }
};

// The canonical form. Fails with InvalidOperation naming the offending
// leaf, or "edge filter nests deeper than {} levels".
Result<EdgeFilter> normalize_edge_filter(const EdgeFilter& filter);

// The conjunction of already normalized children (none True, False or
// And): the contradiction analysis, canonical order, duplicates dropped.
// No children give True.
Result<EdgeFilter> simplify_edge_conjunction(std::vector<EdgeFilter> children);

// --- evaluation ---

enum class EdgeTruth : uint8_t { No = 0, Yes = 1, Undecided = 2 };

// The fixed metadata of one edge version, as the metadata batch reads it.
using EdgeMetadataFacts = EdgeMetadataRecord;

// Yes, No, or Undecided where properties or the creation time decide.
EdgeTruth eval_edge_filter_on_metadata(const EdgeFilter& filter, const EdgeMetadataFacts& facts);
// The whole filter on a record (its properties loaded for the keys the
// filter reads, created_at when it reads it) with the metadata of its row.
bool eval_edge_filter_on_record(const EdgeFilter& filter, const PropMap& props, int64_t created_at,
                                const EdgeMetadataFacts& facts);

// Property names the filter reads, in order of first appearance.
std::vector<std::string> collect_edge_filter_property_keys(const EdgeFilter& filter);
// A CreatedAtRange anywhere under And, Or and Not.
bool edge_filter_needs_created_at(const EdgeFilter& filter);
// A metadata range (weight, updated-at, valid-from, valid-to, valid-at)
// anywhere in the filter.
bool edge_filter_has_metadata_range(const EdgeFilter& filter);

}  // namespace velstrand::query
