// Label count estimates: exact memtable counts, statistics for covered
// segments, posting lengths for the others, and the trust codes.
#include "engine/read/label_count_estimate.h"

#include <gtest/gtest.h>

#include "source_list_fixture.h"

namespace velstrand {
namespace label_count_estimate_test {

using testing::kCompany;
using testing::kPerson;
using testing::label_set;
using testing::make_node;

// No node in these tests carries this label, so any count for it comes from statistics alone.
constexpr LabelId kThird = 3;

// Builds a new source list on each call, so writes made between two calls show up in the second.
// An error fails the test but yields a default estimate, which lets the remaining checks run.
LabelCountEstimate estimate(const testing::SourcesBuilder& b, LabelId label) {
  auto r = label_posting_count_in_sources(*b.sources(), label);
  EXPECT_TRUE(r) << r.error().to_string();
  return r.value_or(LabelCountEstimate{});
}

// The arguments are staleness, kind and confidence, in that order. A mismatch is reported at the
// lines in this helper, not at the caller's.
void codes_are(const LabelCountEstimate& e, uint8_t s, uint8_t k, uint8_t c) {
  EXPECT_EQ(e.staleness_rank, s);
  EXPECT_EQ(e.estimate_kind, k);
  EXPECT_EQ(e.confidence_rank, c);
}

// Statistics of a segment whose label `label` has `count` nodes.
PlannerStatsLoad stats_with(std::vector<std::pair<LabelId, uint64_t>> labels) {
  SegmentPlannerStatsV1 r;
  // Only the label and its node count vary between tests; the other fields stay at 1.
  for (auto [l, n] : labels) r.node_label_stats.push_back({l, n, 1, 1, 1, 1});
  return PlannerStatsLoaded{r};
}

TEST(LabelCountEstimate, ActiveMemtableAloneIsExact) {
  testing::SourcesBuilder b;
  // Node 1 is written and then deleted in the same memtable, so only node 2 counts for the label.
  b.write_active().put(make_node(1, {kPerson}, "a", 1)).put(make_node(2, {kPerson, kCompany}, "b", 1)).del_node(1);
  auto person = estimate(b, kPerson);
  EXPECT_TRUE(person.known);
  EXPECT_EQ(person.count, 1u);
  codes_are(person, 0, 0, 0);
  auto third = estimate(b, kThird);
  EXPECT_EQ(third.count, 0u);
  // A zero from memory alone is reported as known to be empty, not just as a low estimate.
  EXPECT_TRUE(third.known_empty);
}

TEST(LabelCountEstimate, CoveredSegmentsCountFromStatistics) {
  testing::SourcesBuilder b;
  auto seg = b.add_segment();
  seg->put(make_node(1, {kPerson}, "a", 1)).put(make_node(2, {kPerson}, "b", 1));
  seg->stats = stats_with({{kPerson, 40}});  // the statistics, not the postings, count
  auto e = estimate(b, kPerson);
  EXPECT_EQ(e.count, 40u);
  codes_are(e, 0, 1, 0);  // one clean segment, nothing in memory

  // A node deleted in the active memtable is still counted by the statistics.
  b.write_active().del_node(1).put(make_node(3, {kPerson}, "c", 2));
  e = estimate(b, kPerson);
  // The statistics give 40 and node 3 in memory adds 1. The deletion of node 1 takes nothing off,
  // and the codes show the lower trust.
  EXPECT_EQ(e.count, 41u);
  codes_are(e, 1, 2, 2);
}

TEST(LabelCountEstimate, UncoveredSegmentsAddTheirPostings) {
  testing::SourcesBuilder b;
  auto old_seg = b.add_segment();
  old_seg->put(make_node(1, {kPerson}, "a", 1)).put(make_node(2, {kPerson}, "b", 1));
  auto new_seg = b.add_segment();
  new_seg->put(make_node(3, {kPerson}, "c", 1));
  new_seg->stats = stats_with({{kPerson, 1}});
  auto e = estimate(b, kPerson);
  // The older segment has no statistics, so its two postings are counted and added to the 1 from
  // the newer segment's statistics.
  EXPECT_EQ(e.count, 3u);
  codes_are(e, 3, 3, 2);

  // Adding the other segment's 1 to this value would wrap round to 0; the sum must stop at the
  // maximum instead.
  old_seg->stats = stats_with({{kPerson, UINT64_MAX}});
  b.stats_grade = 2;
  e = estimate(b, kPerson);
  EXPECT_EQ(e.count, UINT64_MAX);
  codes_are(e, 2, 2, 1);  // the snapshot's grade; both segments covered
}

TEST(LabelCountEstimate, LabelSetsPickTheRarestOrAddUp) {
  testing::SourcesBuilder b;
  auto seg = b.add_segment();
  seg->put(make_node(1, {kPerson}, "a", 1));
  seg->stats = stats_with({{kPerson, 40}, {kCompany, 7}, {kThird, 7}});
  auto all = count_label_postings(*b.sources(), label_set({kPerson, kCompany, kThird}), NodeLabelFilterMode::All);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->count, 7u);
  // Two labels tie at 7, and the estimate names kCompany, not kThird.
  EXPECT_EQ(all->chosen_label, kCompany);
  EXPECT_EQ(all->estimate_kind, 3u);
  auto any = count_label_postings(*b.sources(), label_set({kPerson, kCompany, kThird}), NodeLabelFilterMode::Any);
  ASSERT_TRUE(any);
  // 40 + 7 + 7. A sum of label counts counts a node once for each label it carries, and no single
  // label stands for it, so none is named.
  EXPECT_EQ(any->count, 54u);
  EXPECT_EQ(any->chosen_label, std::nullopt);
  auto one = count_label_postings(*b.sources(), label_set({kThird}), NodeLabelFilterMode::Any);
  ASSERT_TRUE(one);
  // With one label in the set, the result keeps that label and the kind of a plain statistics
  // count, even in Any mode.
  EXPECT_EQ(one->chosen_label, kThird);
  EXPECT_EQ(one->estimate_kind, 1u);
}

}  // namespace label_count_estimate_test
}  // namespace velstrand
