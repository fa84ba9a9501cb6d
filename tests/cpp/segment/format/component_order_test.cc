/*
 * Checks the orderings that keep a segment's component list and index data predictable. Shuffled
 * records go through the sort and are read back first as pairs of kind tag and index id, then by
 * position for the finer rules. The other tests split index declarations into four lists without
 * sorting them, sort merged planner statistics by index id, and remove planner statistics records
 * while the rest keep their order.
 */
#include "segment/format/component_order.h"

#include <gtest/gtest.h>

#include "segment/format/component_list.h"

namespace velstrand {
namespace component_order_test {

using enum ComponentKindCode;

// The marker fills the component id and tells apart records whose other fields are equal.
ComponentRecord rec(ComponentKind kind, ComponentHandle handle, uint64_t generation = 1,
                    uint8_t marker = 0) {
  ComponentRecord r;
  r.kind = kind;
  r.handle = std::move(handle);
  r.created_generation = generation;
  r.component_id.fill(marker);
  return r;
}

TEST(ComponentOrder, RecordsSortByKindIndexGenerationAndHandle) {
  const ComponentHandle ext_a = ExternalHandle{"a.dat", 192, 1};
  const ComponentHandle ext_ab = ExternalHandle{"a.dat.x", 192, 1};
  // Byte c3 is 195 unsigned but -61 as a signed char, so a signed comparison would put this path
  // before a.dat.x.
  const ComponentHandle ext_high = ExternalHandle{"\xc3\xa9.dat", 192, 1};
  const ComponentHandle packed_0 = PackedRangeHandle{{}, 0, 8};
  const ComponentHandle packed_8 = PackedRangeHandle{{}, 8, 8};
  std::vector<ComponentRecord> records = {
      rec(ComponentKind(NodePropertyEqualityIndex, 9), ext_a),
      rec(ComponentKind(PlannerStats), ext_a, 2),
      rec(ComponentKind(EdgeRecords), packed_8, 1, 1),
      rec(ComponentKind(EdgeRecords), packed_0),
      rec(ComponentKind(EdgeRecords), ext_high),
      rec(ComponentKind(EdgeRecords), ext_ab),
      rec(ComponentKind(EdgeRecords), packed_8, 1, 2),
      rec(ComponentKind(NodePropertyEqualityIndex, 3), ext_a),
      rec(ComponentKind(PlannerStats), ext_a, 1),
      rec(ComponentKind(NodeRecords), packed_8),
  };
  sort_component_records(records);
  std::vector<std::pair<uint32_t, uint64_t>> keys;
  // Kinds without an index id report 0 here, so one pair type serves for both sorts of kind.
  for (const auto& r : records) keys.push_back({kind_to_tag(r.kind), r.kind.index_id()});
  const std::vector<std::pair<uint32_t, uint64_t>> expected = {
      {1, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {17, 3}, {17, 9}, {24, 0}, {24, 0}};
  EXPECT_EQ(keys, expected);
  // Externals first (a prefix before its extension, bytes compared unsigned),
  // then packed ranges by offset; equal records keep their order.
  EXPECT_EQ(records[1].handle, ext_ab);
  EXPECT_EQ(records[2].handle, ext_high);
  EXPECT_EQ(records[3].handle, packed_0);
  // These two share generation, offset and length; marker 1 came before marker 2 in the input.
  EXPECT_EQ(records[4].component_id[0], 1);
  EXPECT_EQ(records[5].component_id[0], 2);
  EXPECT_EQ(records[8].created_generation, 1u);
  EXPECT_EQ(records[9].created_generation, 2u);
}

TEST(ComponentOrder, DeclarationsSplitBySideAndKindInInputOrder) {
  auto decl = [](uint64_t id, SecondaryIndexTarget target, SecondaryIndexKind kind) {
    SecondaryIndexManifestEntry e;
    e.index_id = id;
    e.target = std::move(target);
    e.kind = kind;
    return e;
  };
  using F = SecondaryIndexFieldManifest;
  const std::vector<SecondaryIndexManifestEntry> decls = {
      decl(4, SecondaryIndexTarget::edge_property(1, "w"), SecondaryIndexKind::Range),
      decl(1, SecondaryIndexTarget::node_property(1, "a"), SecondaryIndexKind::Equality),
      decl(7, SecondaryIndexTarget::node_field_index(1, {F::property("b")}), SecondaryIndexKind::Equality),
      decl(2, SecondaryIndexTarget::edge_field_index(1, {F::property("c")}), SecondaryIndexKind::Range),
  };
  auto parts = partition_index_declarations(decls);
  // The partitions hold pointers to declarations, not copies, so decls has to outlive parts.
  auto ids = [](const std::vector<const SecondaryIndexManifestEntry*>& list) {
    std::vector<uint64_t> out;
    for (const auto* d : list) out.push_back(d->index_id);
    return out;
  };
  EXPECT_EQ(ids(parts.node_equality), (std::vector<uint64_t>{1, 7}));
  EXPECT_TRUE(parts.node_range.empty());
  EXPECT_TRUE(parts.edge_equality.empty());
  // The ids stay 4, 2 as in the input. Single-property and field-list targets share a list.
  EXPECT_EQ(ids(parts.edge_range), (std::vector<uint64_t>{4, 2}));
}

TEST(ComponentOrder, MergedPlannerStatsSortById) {
  // A local type will do because the sort asks for no more than an index_id member.
  struct Stat {
    uint64_t index_id;
  };
  std::vector<Stat> eq = {{5}, {2}}, range = {{9}}, compound;
  std::vector<Stat> more_eq = {{4}};
  // Appending 4 to 5, 2 gives 5, 2, 4, which is why a merged list needs sorting again. The empty
  // compound list is accepted too.
  eq.insert(eq.end(), more_eq.begin(), more_eq.end());
  sort_index_planner_stats(eq, range, compound);
  EXPECT_EQ(eq[0].index_id, 2u);
  EXPECT_EQ(eq[1].index_id, 4u);
  EXPECT_EQ(eq[2].index_id, 5u);
}

TEST(ComponentList, PlannerStatsRemovalKeepsTheRestInOrder) {
  std::vector<ComponentRecord> records;
  push_component_record(records, rec(ComponentKind(NodeRecords), PackedRangeHandle{}));
  push_component_record(records, rec(ComponentKind(PlannerStats), ExternalHandle{"p.dat", 192, 0}));
  push_component_record(records, rec(ComponentKind(KeyIndex), PackedRangeHandle{}));
  // One statistics record sits between two others and one at the end, so removal must handle more
  // than one match.
  push_component_record(records, rec(ComponentKind(PlannerStats), ExternalHandle{"q.dat", 192, 0}));
  remove_planner_stats_components(records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, ComponentKind(NodeRecords));
  EXPECT_EQ(records[1].kind, ComponentKind(KeyIndex));
}

}  // namespace component_order_test
}  // namespace velstrand
