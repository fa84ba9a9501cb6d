// Point reads through a ReadView: label names, prune visibility, label
// checks and the shared view conversions.
#include <gtest/gtest.h>

#include "engine/read/read_point.h"
#include "source_list_fixture.h"

namespace velstrand {
namespace read_point_test {

using testing::kKnows;
using testing::kNewFrozen;
using testing::kOldSegment;
using testing::kPerson;
using testing::layered_sources;

// Each id resolves to its newest version at the fixture's snapshot: node 1 comes from the old
// segment, while a tombstone in the new segment hides node 2.
TEST(ReadPoint, IdReadsResolveNamesAndKeepRequestOrder) {
  auto f = layered_sources();
  ReadView view = f.b.view();
  auto one = get_node(view, 1);
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->labels, std::vector<std::string>{"Person"});
  EXPECT_EQ((*one)->updated_at, kOldSegment);
  EXPECT_EQ(get_node(view, 2)->has_value(), false);

  // The old frozen memtable wrote edge 7 as KNOWS and the newer one as WORKS_AT, so the label name
  // shows which version won.
  auto edge = get_edge(view, 7);
  ASSERT_TRUE(edge.has_value() && edge->has_value());
  EXPECT_EQ((*edge)->label, "WORKS_AT");

  // Node 9 is written after the snapshot and reads as absent. The repeated 5 must fill both of its
  // slots, since results go by request position.
  const NodeId ids[] = {5, 9, 5};
  auto nodes = get_nodes(view, ids);
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_TRUE((*nodes)[0] && !(*nodes)[1] && (*nodes)[2]);
  EXPECT_EQ((*nodes)[0]->key, "new5");
  EXPECT_EQ((*nodes)[2]->key, "new5");

  // Edge 99 is in no source and edge 2 has a tombstone in the new segment; both leave an empty
  // slot and neither is an error.
  const EdgeId edge_ids[] = {99, 1, 2};
  auto edges = get_edges(view, edge_ids);
  ASSERT_TRUE(edges.has_value());
  EXPECT_TRUE(!(*edges)[0] && (*edges)[1] && !(*edges)[2]);
  EXPECT_EQ((*edges)[1]->label, "KNOWS");
}

TEST(ReadPoint, PrunePoliciesHideNodesNotEdges) {
  auto f = layered_sources();
  // Every node of the fixture is far older than a minute.
  f.b.policies["old"] = ResolvedPrunePolicy{60'000, std::nullopt, std::nullopt};
  // Building the view copies the policies, so the policy must be set before this line to take
  // effect.
  ReadView view = f.b.view();
  EXPECT_FALSE(get_node(view, 1)->has_value());
  EXPECT_FALSE(get_node_by_key(view, "Person", "k1")->has_value());
  const NodeId ids[] = {1, 5};
  auto nodes = get_nodes(view, ids);
  EXPECT_TRUE(!(*nodes)[0] && !(*nodes)[1]);
  const NodeKeyName pairs[] = {{"Person", "k1"}};
  EXPECT_FALSE((*get_nodes_by_keys(view, pairs))[0].has_value());
  // Edge 1 joins two pruned nodes and is still returned.
  EXPECT_TRUE(get_edge(view, 1)->has_value());
  EXPECT_TRUE(get_edge_by_triple(view, 1, 3, "KNOWS")->has_value());
}

TEST(ReadPoint, KeyAndTripleReadsCheckLabelNames) {
  auto f = layered_sources();
  ReadView view = f.b.view();
  EXPECT_EQ((*get_node_by_key(view, "Person", "new5"))->id, 5u);
  // Node 3 is a Person in the old segment and a Company in the new one, so its key is found under
  // the newer label.
  EXPECT_EQ((*get_node_by_key(view, "Company", "k3"))->id, 3u);
  EXPECT_FALSE(get_node_by_key(view, "Person", "old5")->has_value());  // key lost in a newer write
  // A well-formed name that the catalog lacks means no match, whereas the empty name below is an
  // error.
  EXPECT_FALSE(get_node_by_key(view, "Nobody", "k1")->has_value());
  EXPECT_EQ(get_node_by_key(view, "", "k1").error().to_string(),
            "invalid operation: label token name must not be empty");

  // Node 12 was deleted in the old frozen memtable and written again in the newer one, hence
  // kNewFrozen for the third slot. The unknown label leaves its own slot empty without disturbing
  // the others.
  const NodeKeyName pairs[] = {{"Person", "k1"}, {"Nobody", "k1"}, {"Person", "k12"}, {"Person", "k1"}};
  auto found = get_nodes_by_keys(view, pairs);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 4u);
  EXPECT_EQ((*found)[0]->id, 1u);
  EXPECT_FALSE((*found)[1].has_value());
  EXPECT_EQ((*found)[2]->updated_at, kNewFrozen);
  EXPECT_EQ((*found)[3]->id, 1u);
  // One malformed name, here with a leading space, fails the whole batch although the first pair
  // is good.
  const NodeKeyName bad[] = {{"Person", "k1"}, {" Person", "k1"}};
  EXPECT_FALSE(get_nodes_by_keys(view, bad).has_value());

  EXPECT_EQ((*get_edge_by_triple(view, 1, 3, "KNOWS"))->id, 1u);
  // Person and KNOWS both have id 1, so a lookup of the name among node labels would wrongly match
  // edge 1.
  EXPECT_FALSE(get_edge_by_triple(view, 1, 3, "Person")->has_value());  // only a node label
  EXPECT_FALSE(get_edge_by_triple(view, 1, 3, "").has_value());
}

TEST(ReadPoint, ConversionsReportLabelMismatches) {
  auto catalog = testing::test_label_catalog();
  auto names = [&](LabelId id) { return catalog->node_label_name(id); };
  NodeRecord node = testing::make_node(4, {kPerson}, "k", 1);
  EXPECT_EQ(node_view_with_label(node, 2, names).error().to_string(),
            "invalid operation: node record 4 resolved by label_id 2 but found NodeLabelSet([1])");
  EXPECT_EQ(node_view_with_label(node, kPerson, names)->labels, std::vector<std::string>{"Person"});
  // The catalog stops at id 2, so label 7 has no name and the conversion fails as a whole.
  node.labels = testing::label_set({kPerson, 7});
  EXPECT_EQ(resolve_node_label_names(node, names).error().to_string(),
            "invalid operation: node record 4 references missing node label_id 7");

  EdgeRecord edge = testing::make_edge(9, 1, 2, kKnows, 1);
  EXPECT_EQ(edge_view_with_label(edge, 2, "WORKS_AT").error().to_string(),
            "invalid operation: edge record 9 resolved by edge label 'WORKS_AT' expected label_id 2 "
            "but found 1");
  EXPECT_EQ(edge_view_with_label(edge, kKnows, "KNOWS")->label, "KNOWS");
  // The second record has label 2, and that one mismatch fails the whole list.
  std::vector<EdgeRecord> records = {edge, testing::make_edge(10, 1, 2, 2, 1)};
  EXPECT_FALSE(edge_views_from_records(records, kKnows, "KNOWS").has_value());
}

}  // namespace read_point_test
}  // namespace velstrand
