// Read-time prune visibility and the prune operation's selection.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/prune/read_prune.h"
#include "source_list_fixture.h"

namespace velstrand {
namespace read_prune_test {

using testing::kCompany;
using testing::kPerson;
using testing::label_set;
using testing::make_node;

// Passed in as the current time, so age limits can be tested to the unit: an age of 1000 gives a
// cutoff of 999,000.
constexpr int64_t kNow = 1'000'000;

// An empty optional leaves that condition out of the policy. Where both age and weight are given,
// a node must meet both to be hidden.
ResolvedPrunePolicy policy(std::optional<int64_t> age, std::optional<float> weight,
                           std::optional<LabelId> label = std::nullopt) {
  return ResolvedPrunePolicy{age, weight, label};
}

TEST(ReadPrune, CutoffsHideByAgeWeightAndLabel) {
  struct Case {
    const char* what;
    PrunePolicyMap policies;
    NodeLabelSet labels;
    int64_t updated_at;
    float weight;
    bool hidden;
  };
  const auto person = label_set({kPerson});
  const auto both = label_set({kPerson, kCompany});
  const auto company = label_set({kCompany});
  // The age bound is strict and the weight bound inclusive: at age 1000 a node updated at 998,999
  // is hidden and one at 999,000 is not, while weight 0.5 is hidden under a maximum of 0.5.
  // Separate policies combine by or, the conditions within one policy by and.
  const std::vector<Case> cases = {
      {"no policy", {}, person, 0, 0.0f, false},
      {"older than the age", {{"p", policy(1000, {})}}, person, kNow - 1001, 1.0f, true},
      {"exactly at the age", {{"p", policy(1000, {})}}, person, kNow - 1000, 1.0f, false},
      {"weight at the maximum", {{"p", policy({}, 0.5f)}}, person, kNow, 0.5f, true},
      {"weight just above", {{"p", policy({}, 0.5f)}}, person, kNow, 0.5000001f, false},
      {"NaN weight", {{"p", policy({}, 0.5f)}}, person, kNow, std::nanf(""), true},
      {"label carried among two", {{"p", policy({}, 0.5f, kPerson)}}, both, kNow, 0.1f, true},
      {"label not carried", {{"p", policy({}, 0.5f, kPerson)}}, company, kNow, 0.1f, false},
      {"no labels, label-bound", {{"p", policy({}, 0.5f, kPerson)}}, NodeLabelSet{}, kNow, 0.1f, false},
      {"both set: old and heavy", {{"p", policy(10, 0.5f)}}, person, 0, 0.9f, false},
      {"both set: new and light", {{"p", policy(10, 0.5f)}}, person, kNow, 0.1f, false},
      {"both set: old and light", {{"p", policy(10, 0.5f)}}, person, 0, 0.1f, true},
      {"either of two policies", {{"a", policy(10, {})}, {"b", policy({}, 0.5f)}}, person, kNow, 0.1f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cutoffs = compile_prune_cutoffs(c.policies, kNow);
    EXPECT_EQ(matches_prune_cutoffs(cutoffs, c.labels, c.updated_at, c.weight), c.hidden);
  }
  // The cutoffs come out in order of policy name, so "a" is first although "b" is written first. A
  // condition that is not set has a false flag and a zero value.
  auto compiled = compile_prune_cutoffs({{"b", policy({}, 0.5f)}, {"a", policy(10, {}, kCompany)}}, kNow);
  ASSERT_EQ(compiled.size(), 2u);
  EXPECT_EQ(compiled[0], (PruneCutoff{true, kNow - 10, false, 0.0f, true, kCompany}));
  EXPECT_EQ(compiled[1], (PruneCutoff{false, 0, true, 0.5f, false, 0}));
}

TEST(ReadPrune, ViewPoliciesHideRecordsButTheyStillShadowOlderVersions) {
  testing::SourcesBuilder b;
  auto seg = b.add_segment();
  seg->put(make_node(1, {kPerson}, "a", 1, 1.0f));
  b.write_active()
      .put(make_node(1, {kPerson}, "a", prune_now_millis(), 0.1f))
      .put(make_node(2, {kPerson}, "b", prune_now_millis(), 1.0f));
  auto plain = b.sources();
  // Results are matched to ids by position, and id 3 was never written, so its slot must be empty.
  const NodeId ids[] = {1, 2, 3};
  auto all = get_visible_nodes(*plain, ids);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE((*all)[0] && (*all)[1] && !(*all)[2]);
  EXPECT_FALSE(node_hidden_by_prune(*plain, *(*all)[0]));

  b.policies["light"] = policy({}, 0.5f);
  // The policy was added after the first list was built, so a second list is taken to carry it.
  // The record found through the first list is then judged under the second.
  auto pruned = b.sources();
  EXPECT_TRUE(node_hidden_by_prune(*pruned, *(*all)[0]));
  auto visible = get_visible_nodes(*pruned, ids);
  ASSERT_TRUE(visible.has_value());
  // The light active version hides node 1; the heavy segment copy does not
  // come back.
  EXPECT_FALSE((*visible)[0]);
  EXPECT_TRUE((*visible)[1]);
}

TEST(ReadPrune, SelectionKeepsInputOrderAndSkipsAbsentNodes) {
  testing::SourcesBuilder b;
  b.write_active()
      .put(make_node(1, {kPerson}, "a", 100, 0.1f))
      .put(make_node(2, {kCompany}, "b", 100, 0.1f))
      .put(make_node(3, {kPerson}, "c", 500, 0.1f))
      .put(make_node(4, {kPerson}, "d", 100, 0.9f))
      .put(make_node(5, {kPerson}, "e", 100, 0.1f))
      .del_node(5);
  auto sources = b.sources();
  const NodeId candidates[] = {5, 4, 3, 2, 1, 99};
  // Of the six candidates only 1 passes: 5 is deleted, 4 is too heavy, 3 was updated at 500 and so
  // not before 200, 2 lacks the label, and 99 does not exist.
  auto selected = select_prunable_nodes(*sources, candidates, PruneCriteria{kPerson, 0.5f}, 200);
  EXPECT_EQ(selected, (Result<std::vector<NodeId>>(std::vector<NodeId>{1})));
  // Without a label or time bound, 2 and 3 qualify too. The result follows the candidates'
  // descending order, not id order.
  selected = select_prunable_nodes(*sources, candidates, PruneCriteria{std::nullopt, 0.5f}, std::nullopt);
  EXPECT_EQ(selected, (Result<std::vector<NodeId>>(std::vector<NodeId>{3, 2, 1})));
}

}  // namespace read_prune_test
}  // namespace velstrand
