// What the nodes of a segment say a declared node-property sidecar must
// hold, and how a difference is written.
#include "scrub/declared_sidecar_scrub.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/value_keys.h"
#include "scrub/node_semantic_scrub.h"

namespace velstrand {
namespace declared_sidecar_scrub_test {

// The state defaults to Ready, so a test spells it out only where a declaration is meant to be
// passed over because of its state.
SecondaryIndexManifestEntry decl(uint64_t id, SecondaryIndexKind kind, SecondaryIndexTarget target,
                                 SecondaryIndexState state = SecondaryIndexState::Ready) {
  SecondaryIndexManifestEntry d;
  d.index_id = id;
  d.target = std::move(target);
  d.kind = kind;
  d.state = state;
  return d;
}

// The result is dereferenced unchecked, so callers must pass ids that node_label_set_from_ids
// accepts.
NodeLabelSet labels(std::initializer_list<LabelId> ids) {
  std::vector<LabelId> v(ids);
  return *node_label_set_from_ids(v);
}

// The property name is fixed to lowercase "v", the name the declarations use; a node that should
// miss them has to build its own map, as node 90 does.
PropMap with_v(PropValue v) {
  PropMap m;
  m.emplace("v", std::move(v));
  return m;
}

TEST(DeclaredSidecarExpectations, OnlyReadyNodePropertyDeclarationsInManifestOrder) {
  // Each of the three middle entries fails one condition alone: 2 is still Building, 3 targets an
  // edge property, 4 is a field index. The two that qualify have ids 9 and 5, in descending order,
  // so sorting by id would be noticed.
  std::vector<SecondaryIndexManifestEntry> ds = {
      decl(9, SecondaryIndexKind::Range, SecondaryIndexTarget::node_property(1, "v")),
      decl(2, SecondaryIndexKind::Equality, SecondaryIndexTarget::node_property(1, "v"),
           SecondaryIndexState::Building),
      decl(3, SecondaryIndexKind::Equality, SecondaryIndexTarget::edge_property(1, "v")),
      decl(4, SecondaryIndexKind::Equality,
           SecondaryIndexTarget::node_field_index(1, {SecondaryIndexFieldManifest{}})),
      decl(5, SecondaryIndexKind::Equality, SecondaryIndexTarget::node_property(1, "v"))};
  DeclaredIndexExpectations e(ds);
  ASSERT_EQ(e.selected().size(), 2u);
  EXPECT_EQ(e.selected()[0].index_id, 9u);
  EXPECT_EQ(e.selected()[1].index_id, 5u);
  // The subspan holds just the entries 2, 3 and 4, so nothing is selected and the object counts as
  // empty.
  EXPECT_TRUE(DeclaredIndexExpectations(std::span(ds).subspan(1, 3)).empty());
}

TEST(DeclaredSidecarExpectations, WhatEachNodeContributes) {
  // Both kinds watch label 7 and property "v", so every node below is offered to both and the two
  // results can be compared.
  std::vector<SecondaryIndexManifestEntry> ds = {
      decl(1, SecondaryIndexKind::Range, SecondaryIndexTarget::node_property(7, "v")),
      decl(2, SecondaryIndexKind::Equality, SecondaryIndexTarget::node_property(7, "v"))};
  DeclaredIndexExpectations e(ds);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 1, 1.0 and an unsigned 1 share one key; added out of id order.
  e.add_node(30, labels({7}), with_v(PropValue::uint64(1)));
  // Label 7 is one of two labels here; having it among others is enough to contribute.
  e.add_node(10, labels({3, 7}), with_v(PropValue::int64(1)));
  e.add_node(20, labels({7}), with_v(PropValue::float64(1.0)));
  e.add_node(10, labels({3, 7}), with_v(PropValue::int64(1)));  // a repeat
  // Skipped by the range expectation, kept by the equality one but inf.
  e.add_node(40, labels({7}), with_v(PropValue::float64(nan)));
  // A string has no place in a numeric range, so 50 and 55 show up in the equality result alone,
  // under one shared hash.
  e.add_node(50, labels({7}), with_v(PropValue::string("x")));
  e.add_node(60, labels({7}), with_v(PropValue::float64(inf)));
  e.add_node(70, labels({7}), with_v(PropValue::null()));
  e.add_node(55, labels({7}), with_v(PropValue::string("x")));
  // No label, no property, another key of the same spelling but case.
  e.add_node(80, labels({3}), with_v(PropValue::int64(1)));
  PropMap other;
  other.emplace("V", PropValue::int64(1));
  e.add_node(90, labels({7}), other);
  // All nodes are added before this call, and the results are read only after it.
  e.finish();

  const NumericRangeSortKey one = *numeric_range_sort_key(PropValue::int64(1));
  // Nodes 10, 20 and 30 hold an int64, a float64 and a uint64, yet all get the key of 1. Entries
  // with equal keys are ordered by node id, and the repeated add of node 10 leaves one entry.
  std::vector<RangeSidecarEntry> want_range = {{one, 10}, {one, 20}, {one, 30}};
  EXPECT_EQ(std::vector<RangeSidecarEntry>(e.range(1).begin(), e.range(1).end()), want_range);

  // The map sorts by hash, so the groups are expected in ascending hash order without the test
  // having to know any hash value. NaN, infinity and null each get a group of their own, although
  // the range result has none of them.
  std::map<uint64_t, std::vector<uint64_t>> want_eq;
  want_eq[prop_value_hash(PropValue::int64(1))] = {10, 20, 30};
  want_eq[prop_value_hash(PropValue::float64(nan))] = {40};
  want_eq[prop_value_hash(PropValue::string("x"))] = {50, 55};
  want_eq[prop_value_hash(PropValue::float64(inf))] = {60};
  want_eq[prop_value_hash(PropValue::null())] = {70};
  std::vector<EqualitySidecarGroup> groups;
  for (auto& [h, ids] : want_eq) groups.push_back({h, ids});
  EXPECT_EQ(e.equality(2), groups);
  // An index id that was never declared gives an empty result and not a failure.
  EXPECT_TRUE(e.range(99).empty());
  EXPECT_TRUE(e.equality(99).empty());
}

TEST(DeclaredSidecarExpectations, MismatchTexts) {
  const NumericRangeSortKey one = *numeric_range_sort_key(PropValue::int64(1));
  // The lists agree at position 0 and the expected one ends there, so the first mismatch is at 1
  // and its expected side reads None.
  std::vector<RangeSidecarEntry> want = {{one, 7}};
  std::vector<RangeSidecarEntry> found = {{one, 7}, {one, 9}};
  EXPECT_EQ(index_mismatch_detail("declared node-property range index 4", std::span<const RangeSidecarEntry>(want),
                                  std::span<const RangeSidecarEntry>(found)),
            "declared node-property range index 4 mismatch: expected 1 entries, found 2; first mismatch at 1 "
            "expected None, found Some((NumericRangeSortKey([2, 128, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0, 0, 0]), 9))");
  // Both lists hold one group with the same hash, so the counts in the text agree. A group is
  // compared whole, and the missing id 9 makes position 0 differ.
  std::vector<EqualitySidecarGroup> g1 = {{8812, {4, 9}}};
  std::vector<EqualitySidecarGroup> g2 = {{8812, {4}}};
  EXPECT_EQ(index_mismatch_detail("declared node-property equality index 2", std::span<const EqualitySidecarGroup>(g1),
                                  std::span<const EqualitySidecarGroup>(g2)),
            "declared node-property equality index 2 mismatch: expected 1 entries, found 1; first mismatch at 0 "
            "expected Some((8812, [4, 9])), found Some((8812, [4]))");
}

}  // namespace declared_sidecar_scrub_test
}  // namespace velstrand
