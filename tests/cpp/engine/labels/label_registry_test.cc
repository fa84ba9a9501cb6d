/*
 * Label tokens map names to numeric IDs, with separate spaces for nodes and edges. The tests
 * register tokens directly, as a load would, then hand out new IDs through an allocation that
 * works beside the registry without changing it. The later tests take a read-only catalog from a
 * locked registry and resolve names and edge filters against it. An ID must stay bound to one
 * name, so conflicts are errors and leave the tokens as they were.
 */
#include "engine/labels/label_registry.h"

#include <gtest/gtest.h>

#include "engine/view/label_catalog.h"

namespace velstrand {
namespace label_registry_test {

TEST(LabelRegistry, RegisterConflictsAndGenerations) {
  LabelTokens t;
  ASSERT_TRUE(register_node_label_token(t, "Person", 3, 7));
  // The next ID is one past the highest registered: 3 gives 4.
  EXPECT_EQ(t.next_node_label_id, 4u);
  // Same token again: accepted, and a smaller generation lowers the record.
  ASSERT_TRUE(register_node_label_token(t, "Person", 3, 9));
  EXPECT_EQ(t.node.first_wal_generation.at("Person"), 7u);
  ASSERT_TRUE(register_node_label_token(t, "Person", 3, 5));
  EXPECT_EQ(t.node.first_wal_generation.at("Person"), 5u);

  // A conflict is looked for in both directions: one name with two IDs here, then one ID with two
  // names.
  auto name_conflict = register_node_label_token(t, "Person", 4, std::nullopt);
  ASSERT_FALSE(name_conflict);
  EXPECT_EQ(name_conflict.error().kind(), EngineErrorKind::CorruptWal);
  EXPECT_EQ(name_conflict.error().message(),
            "node label token conflict: label 'Person' is assigned to both label_id 3 and 4");
  auto id_conflict = register_node_label_token(t, "Robot", 3, std::nullopt);
  ASSERT_FALSE(id_conflict);
  EXPECT_EQ(id_conflict.error().message(),
            "node label token conflict: label_id 3 is assigned to both 'Person' and 'Robot'");
  auto zero = register_edge_label_token(t, "KNOWS", 0, std::nullopt);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "invalid operation: edge-label token ID 0 is reserved");
  // The comma operator drops the first result, which binds KNOWS to 2; only the second call,
  // asking for 5, is kept and must fail.
  auto edge_conflict = (register_edge_label_token(t, "KNOWS", 2, std::nullopt),
                        register_edge_label_token(t, "KNOWS", 5, std::nullopt));
  EXPECT_EQ(edge_conflict.error().message(),
            "edge-label token conflict: edge label 'KNOWS' is assigned to both label_id 2 and 5");
  // Nothing changed by the failures; the edge space is separate.
  EXPECT_EQ(t.node.by_name.size(), 1u);
  // Only KNOWS at 2 counted, giving 3; the refused IDs 0 and 5 did not move it.
  EXPECT_EQ(t.next_edge_label_id, 3u);
  EXPECT_FALSE(register_node_label_token(t, " bad", 9, std::nullopt));
}

TEST(LabelRegistry, AllocationIsConsecutiveAndSharedWithinARequest) {
  LabelTokens t;
  ASSERT_TRUE(register_node_label_token(t, "A", 1, std::nullopt));
  LabelAllocation alloc(t);
  std::vector<std::string> first{"A", "New"};
  std::vector<std::string> second{"New", "Other"};
  std::vector<NodeLabelNames> inputs{first, second};
  auto sets = resolve_node_label_set(alloc, inputs);
  ASSERT_TRUE(sets) << sets.error().to_string();
  // "A" is already 1 and "New" takes the next free ID, 2. The second input reuses that 2 and
  // "Other" gets 3.
  EXPECT_EQ(node_label_set_debug((*sets)[0]), "NodeLabelSet([1, 2])");
  EXPECT_EQ(node_label_set_debug((*sets)[1]), "NodeLabelSet([2, 3])");
  ASSERT_EQ(alloc.new_node_tokens().size(), 2u);  // "New" allocated once
  EXPECT_EQ(alloc.new_node_tokens()[0], (std::pair<std::string, LabelId>{"New", 2}));
  // The registry itself is unchanged; a fresh allocation hands out 2 again.
  EXPECT_EQ(t.next_node_label_id, 2u);
  LabelAllocation again(t);
  EXPECT_EQ(again.resolve_or_allocate_node_label_id("Other").value(), 2u);

  std::vector<std::string> dup{"A", "A"};
  std::vector<NodeLabelNames> dup_inputs{dup};
  LabelAllocation third(t);
  // Both names resolve to ID 1. Sharing an ID between inputs is fine, but repeating it within one
  // set is refused.
  auto bad = resolve_node_label_set(third, dup_inputs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "node label set contains duplicate label ID 1");
}

TEST(LabelRegistry, ExhaustedSpaceRefusesOnlyNewNames) {
  LabelTokens t;
  // The last usable ID is one below kLabelIdExhausted; registering it moves the next ID onto that
  // limit, after which nothing can be allocated.
  ASSERT_TRUE(register_node_label_token(t, "Last", kLabelIdExhausted - 1, std::nullopt));
  EXPECT_EQ(t.next_node_label_id, kLabelIdExhausted);
  LabelAllocation alloc(t);
  EXPECT_EQ(alloc.resolve_or_allocate_node_label_id("Last").value(), kLabelIdExhausted - 1);
  auto fresh = alloc.resolve_or_allocate_node_label_id("Fresh");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), "node label token ID space exhausted");
  // The node space being full does not touch the edge space, which starts at 1.
  EXPECT_EQ(alloc.resolve_or_allocate_edge_label_id("E").value(), 1u);

  ASSERT_TRUE(register_edge_label_token(t, "Z", kLabelIdExhausted - 1, std::nullopt));
  auto lookup = lookup_label_token_for_write(t, "Y");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message(), "edge-label token ID space exhausted");
  // A label that is already known still resolves in a full space, with false in the pair's second
  // place.
  EXPECT_EQ(lookup_label_token_for_write(t, "Z").value(),
            (std::pair<LabelId, bool>{kLabelIdExhausted - 1, false}));
}

TEST(LabelCatalog, LookupsAndEdgeLabelFilter) {
  LabelTokenRegistry registry;
  {
    // The lock covers the tokens_locked() calls and ends with the block, so the snapshot below is
    // taken with the mutex free.
    std::unique_lock lock(registry.mutex());
    ASSERT_TRUE(register_edge_label_token(registry.tokens_locked(), "a", 4, std::nullopt));
    ASSERT_TRUE(register_edge_label_token(registry.tokens_locked(), "c", 2, std::nullopt));
    ASSERT_TRUE(register_node_label_token(registry.tokens_locked(), "N", 7, std::nullopt));
  }
  auto cat = snapshot_label_catalog(registry);
  EXPECT_EQ(*cat->node_label_name(7), "N");
  EXPECT_EQ(cat->node_label_name(6), nullptr);
  EXPECT_EQ(lookup_node_label_id(*cat, "N").value(), 7u);
  // "a" exists only as an edge label, so the node lookup succeeds with no ID rather than failing.
  EXPECT_EQ(lookup_node_label_id(*cat, "a").value(), std::nullopt);
  EXPECT_FALSE(lookup_edge_label_id(*cat, ""));

  std::vector<std::string> names{"a", "b", "a", "c", "zz"};
  auto r = resolve_edge_label_filter(*cat, names);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->filter.kind, EdgeLabelFilter::Kind::Ids);
  // "a" is 4 and "c" is 2: the IDs come out ascending, and the repeated "a" counts once.
  EXPECT_EQ(r->filter.ids, (std::vector<LabelId>{2, 4}));
  // Both "b" and "zz" are unknown, yet there is a single warning, for the first of them.
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].label, "b");

  std::vector<std::string> unknown{"x"};
  // With no known name left the filter must match nothing; falling back to All would turn a
  // mistyped label into an unfiltered read. An empty list or no list does mean All.
  EXPECT_EQ(resolve_edge_label_filter(*cat, unknown)->filter.kind,
            EdgeLabelFilter::Kind::NoneMatch);
  EXPECT_EQ(resolve_edge_label_filter(*cat, std::vector<std::string>{})->filter.kind,
            EdgeLabelFilter::Kind::All);
  EXPECT_EQ(resolve_edge_label_filter(*cat, std::nullopt)->filter.kind,
            EdgeLabelFilter::Kind::All);
}

TEST(LabelCatalog, IdTableDenseOrHashed) {
  std::map<LabelId, std::string> small{{1, "a"}, {70, "b"}};
  LabelIdTable dense(small);  // 70 < 8*2 + 64
  EXPECT_TRUE(dense.is_dense());
  EXPECT_EQ(*dense.find(70), "b");
  // 71 lies past the largest ID, so a dense lookup has to check its bound before indexing.
  EXPECT_EQ(dense.find(71), nullptr);
  // Two labels give a limit of 8*2 + 64 = 80, and the limit itself is already too large for the
  // dense form.
  std::map<LabelId, std::string> sparse{{1, "a"}, {80, "b"}};
  LabelIdTable hashed(sparse);  // 80 >= 80
  EXPECT_FALSE(hashed.is_dense());
  EXPECT_EQ(*hashed.find(80), "b");
  EXPECT_EQ(hashed.find(2), nullptr);
  EXPECT_TRUE(LabelIdTable({}).is_dense());
}

}  // namespace label_registry_test
}  // namespace velstrand
