// Orderings shared by the segment builds, so that component manifests and
// planner statistics do not depend on the order in which parallel build
// steps finish.
#pragma once

#include <algorithm>
#include <compare>
#include <span>
#include <vector>

#include "index/secondary_index.h"
#include "segment/format/component_record.h"

namespace velstrand {

// The order of a segment's component records (use with a stable sort): kind
// tag, index id (0 for kinds without one), created generation, then the
// handle: every external handle before every packed range; external handles
// by relative path (byte-wise, a prefix first), payload offset, payload
// length; packed ranges by offset, then length.
std::weak_ordering component_record_order(const ComponentRecord& a, const ComponentRecord& b);

// Stable sort of `records` by component_record_order.
void sort_component_records(std::vector<ComponentRecord>& records);

// The declarations a build serves, split by target side and index kind; each
// list keeps the input order, and single-property and field-list
// declarations share a list.
struct PartitionedIndexDeclarations {
  std::vector<const SecondaryIndexManifestEntry*> node_equality;
  std::vector<const SecondaryIndexManifestEntry*> node_range;
  std::vector<const SecondaryIndexManifestEntry*> edge_equality;
  std::vector<const SecondaryIndexManifestEntry*> edge_range;
};

PartitionedIndexDeclarations partition_index_declarations(
    std::span<const SecondaryIndexManifestEntry> declarations);

// Sorts each per-index statistics list ascending by index id (stable; ids
// are unique). Any entry type with an `index_id` member works.
template <typename Equality, typename Range, typename Compound>
void sort_index_planner_stats(std::vector<Equality>& equality, std::vector<Range>& range,
                              std::vector<Compound>& compound) {
  auto by_id = [](const auto& a, const auto& b) { return a.index_id < b.index_id; };
  std::stable_sort(equality.begin(), equality.end(), by_id);
  std::stable_sort(range.begin(), range.end(), by_id);
  std::stable_sort(compound.begin(), compound.end(), by_id);
}

}  // namespace velstrand
