/*
 * Checks the validation of a planner statistics record against its segment, and the size budget
 * applied when a record is written. Most cases start from the record built by valid, change one
 * thing and expect one exact message. The budget tests call degrade_planner_stats directly and
 * compare its result with what encode_planner_stats_file produces. The two parts meet in the
 * truncated flag, which lets a record with dropped sections still pass validation.
 */
#include "stats/planner_stats_validate.h"

#include <functional>

#include <gtest/gtest.h>

namespace velstrand {
namespace planner_stats_validate_test {

// Segment 7: four nodes of labels 1 and 2, two edges of label 3.
SegmentPlannerStatsV1 valid() {
  // Every figure here takes part in some check, so the record must stay consistent as a whole; the
  // table below relies on each change breaking the intended rule first.
  SegmentPlannerStatsV1 r;
  r.segment_id = 7;
  r.node_count = 4;
  r.edge_count = 2;
  r.general_property_sampled_node_count = 4;
  r.general_property_stats_complete = true;
  r.declared_indexes.push_back({1, PlannerStatsDeclaredIndexTarget::NodeProperty,
                                PlannerStatsDeclaredIndexKind::Equality, 1, "a", 0, 0});
  r.declared_indexes.push_back({2, PlannerStatsDeclaredIndexTarget::EdgeProperty,
                                PlannerStatsDeclaredIndexKind::Range, 3, "w", 0, 0});
  r.node_label_stats.push_back({1, 4, 1, 4, 10, 40});
  // Labels may overlap: 4 + 2 = 6 label memberships over four nodes is valid.
  r.node_label_stats.push_back({2, 2, 1, 2, 10, 20});
  r.timestamp_stats.push_back({1, 4, 10, 40, {{10, 2}, {40, 2}}});
  PropertyPlannerStats p;
  p.label_id = 1;
  p.prop_key = "a";
  // Nulls count as present: one null and two integers make 3, and the top values 2 + 1 also reach
  // 3.
  p.present_count = 3;
  p.null_count = 1;
  p.value_kind_counts.null_count = 1;
  p.value_kind_counts.int_count = 2;
  p.top_values = {{5, 2}, {6, 1}};
  r.property_stats.push_back(p);
  r.equality_index_stats.push_back({1, 1, "a", 3, 2, 2, {{5, 2}}, true});
  r.range_index_stats.push_back({2, 3, "w", 2, std::nullopt, std::nullopt, {}, true});
  r.adjacency_stats.push_back({PlannerStatsDirection::Outgoing, std::nullopt, 1, 2, 2, 2, 2, 2, 2, {{1, 2}}});
  // This entry for edge label 3 sets the limit for range index 2: two edges, hence at most two
  // index entries.
  r.adjacency_stats.push_back({PlannerStatsDirection::Outgoing, 3, 1, 2, 2, 2, 2, 2, 2, {{1, 2}}});
  // The sample must not decrease, but it may repeat an id. Four ids is the most this segment of
  // four nodes allows.
  r.node_id_sample = {1, 2, 2, 4};
  return r;
}

const PlannerStatsSegmentFacts kFacts{7, 4, 2};

TEST(PlannerStatsValidate, ChecksInOrderWithTheirTexts) {
  ASSERT_EQ(check_planner_stats_against_segment(valid(), kFacts), std::nullopt);
  // change edits a fresh valid record, and message is the complete text expected from the check.
  struct Case {
    std::function<void(SegmentPlannerStatsV1&)> change;
    const char* message;
  };
  // The check reports only the first problem it meets, so a change must not upset an earlier rule.
  // That is why the case that removes label 2 also clears the timestamps. The numbers follow from
  // valid: lowering the first bucket to 1 gives 1 + 2 = 3 instead of 4, and top values of 2 + 2 =
  // 4 exceed the 3 present values.
  const std::vector<Case> cases = {
      {[](auto& r) { r.format_version = 1; }, "planner stats payload version mismatch: 1"},
      {[](auto& r) { r.segment_id = 8; }, "planner stats segment id mismatch: expected 7, got 8"},
      {[](auto& r) { r.edge_count = 3; }, "planner stats edge count mismatch: expected 2, got 3"},
      {[](auto& r) { r.general_property_sampled_node_count = 3; },
       "planner stats complete property section has partial sample count"},
      {[](auto& r) { r.node_id_sample = {4, 1}; }, "planner stats node id sample is not sorted"},
      {[](auto& r) { r.node_id_sample.push_back(5); }, "planner stats node id sample exceeds allowed size"},
      {[](auto& r) { r.node_label_stats[1].label_id = 1; }, "planner stats label 1 appears more than once"},
      {[](auto& r) { r.node_label_stats[1].node_count = 5; },
       "planner stats label 2 node count 5 exceeds segment node count 4"},
      {[](auto& r) { r.node_label_stats[0].min_node_id.reset(); }, "planner stats node label id bounds are inconsistent"},
      {[](auto& r) { r.node_label_stats.pop_back(); r.node_label_stats[0].node_count = 3; r.timestamp_stats.clear(); },
       "planner stats label counts sum to 3, expected 4 for single-label stats"},
      {[](auto& r) { r.node_label_stats.clear(); }, "planner stats label counts sum to 0, expected 4 for single-label stats"},
      {[](auto& r) { r.timestamp_stats[0].label_id = 9; }, "planner stats timestamp section references unknown label 9"},
      {[](auto& r) { r.timestamp_stats[0].buckets[0].count = 1; }, "planner stats timestamp buckets sum to 3, expected 4"},
      {[](auto& r) { r.timestamp_stats[0].buckets.clear(); }, "planner stats timestamp summary has no buckets"},
      {[](auto& r) { r.property_stats[0].null_count = 4; }, "planner stats property a null count exceeds present count"},
      {[](auto& r) { r.property_stats[0].value_kind_counts.int_count = 1; },
       "planner stats property a value-kind counts sum to 2, expected 3"},
      {[](auto& r) { r.property_stats[0].top_values = {{6, 1}, {5, 2}}; },
       "planner stats property top values are not deterministically sorted"},
      {[](auto& r) { r.property_stats[0].top_values = {{5, 2}, {6, 2}}; },
       "planner stats property top values sum to 4, exceeds 3"},
      {[](auto& r) { r.property_stats[0].top_values.assign(33, {5, 0}); }, "planner stats property top values exceed cap"},
      {[](auto& r) { r.equality_index_stats[0].index_id = 2; }, "planner stats equality index 2 declaration mismatch"},
      {[](auto& r) { r.equality_index_stats[0].index_id = 3; }, "planner stats equality index 3 has no declaration"},
      {[](auto& r) { r.equality_index_stats[0].total_postings = 5; },
       "planner stats equality index 1 postings exceed target count"},
      // An edge index is bounded by its label's adjacency total.
      {[](auto& r) { r.range_index_stats[0].total_entries = 3; },
       "planner stats range index 2 entries exceed target count"},
      {[](auto& r) { r.adjacency_stats[0].total_edges = 1; r.adjacency_stats[0].top_hubs[0].count = 1;
                     // All fanout figures drop to 1 along with the total, so that the summary
                     // stays consistent in itself and only the comparison with the segment's two
                     // edges fails.
                     r.adjacency_stats[0].min_fanout = r.adjacency_stats[0].max_fanout = 1;
                     r.adjacency_stats[0].p50_fanout = r.adjacency_stats[0].p90_fanout = r.adjacency_stats[0].p99_fanout = 1; },
       "planner stats global adjacency total does not match edge count"},
      {[](auto& r) { r.adjacency_stats.push_back(r.adjacency_stats[1]); }, "planner stats adjacency section repeats a direction/type"},
      {[](auto& r) { r.adjacency_stats[1].top_hubs[0].count = 0; }, "planner stats adjacency hub sample is inconsistent"},
      {[](auto& r) { r.adjacency_stats[1].p50_fanout = 3; }, "planner stats adjacency fanout summary is inconsistent"},
  };
  for (const auto& c : cases) {
    SegmentPlannerStatsV1 r = valid();
    c.change(r);
    EXPECT_EQ(check_planner_stats_against_segment(r, kFacts), std::optional<std::string>(c.message));
  }
  // Ten labels each as large as the segment pass; an eleventh fails.
  SegmentPlannerStatsV1 wide = valid();
  wide.node_label_stats.clear();
  wide.timestamp_stats.clear();
  wide.property_stats.clear();
  wide.equality_index_stats.clear();
  // Ten labels of four nodes sum to 40, which is exactly the upper limit of ten times the node
  // count. The eleventh brings the sum to 44.
  for (uint32_t l = 1; l <= 10; ++l) wide.node_label_stats.push_back({l, 4, 1, 4, 1, 1});
  EXPECT_EQ(check_planner_stats_against_segment(wide, kFacts), std::nullopt);
  wide.node_label_stats.push_back({11, 4, 1, 4, 1, 1});
  EXPECT_EQ(check_planner_stats_against_segment(wide, kFacts),
            std::optional<std::string>("planner stats label counts sum to 44, expected between 4 and 40"));
}

// The size budget may drop the adjacency section that bounds edge indexes;
// the record it writes must still load.
TEST(PlannerStatsValidate, DroppedAdjacencyLeavesEdgeIndexesUnbounded) {
  SegmentPlannerStatsV1 r = valid();
  ASSERT_TRUE(degrade_planner_stats(r, 3));
  // While truncated is false, the missing adjacency is an error; once the flag is set, the same
  // record passes.
  EXPECT_NE(check_planner_stats_against_segment(r, kFacts), std::nullopt);
  r.truncated = true;
  EXPECT_EQ(check_planner_stats_against_segment(r, kFacts), std::nullopt);
}

TEST(PlannerStatsValidate, OverflowsAreReported) {
  SegmentPlannerStatsV1 r = valid();
  // In 64 bits, UINT64_MAX + 5 wraps to 4, which is exactly the entry's count. A plain sum would
  // therefore accept these buckets, and only an overflow check catches them.
  r.timestamp_stats[0].buckets = {{10, UINT64_MAX}, {40, 5}};
  EXPECT_EQ(check_planner_stats_against_segment(r, kFacts),
            std::optional<std::string>("planner stats timestamp bucket counts overflow"));
}

TEST(PlannerStatsBudget, DegradesStepByStepAndKeepsTheRest) {
  SegmentPlannerStatsV1 r;
  r.node_label_stats.push_back({1, 1, 1, 1, 1, 1});
  r.adjacency_stats.push_back({PlannerStatsDirection::Outgoing, std::nullopt, 1, 1, 1, 1, 1, 1, 1, {{1, 1}}});
  PropertyPlannerStats general;
  general.label_id = 1;
  // This reason marks the entries that degradation step 1 removes.
  general.tracked_reason = PropertyStatsTrackedReason::GeneralTopProperty;
  general.top_values = {{1, 0}};
  // The keys alone take more than 180000 × 90 = 16.2 million bytes, which pushes the record over
  // the soft budget. If the budget is raised, this count may have to grow too.
  for (int i = 0; i < 180000; ++i) {
    general.prop_key = std::string(90, 'k') + std::to_string(i);
    r.property_stats.push_back(general);
  }
  auto image = encode_planner_stats_file(r);
  // Two checks in one: the call succeeded, and it produced an image.
  ASSERT_TRUE(image && *image);
  EXPECT_LE((*image)->size(), kPlannerStatsSoftBudget);
  // Step 1 alone was enough: the image is the record without its general
  // properties, marked truncated, with its hub lists intact.
  SegmentPlannerStatsV1 kept = r;
  // Repeats by hand what the file encoder should have done. degrade_planner_stats returns true
  // when it changed something, and the test sets truncated itself to match the encoder's output.
  ASSERT_TRUE(degrade_planner_stats(kept, 1));
  kept.truncated = true;
  // Equal bytes show that no later step ran, since one would have removed more from the image.
  EXPECT_EQ(**image, *encode_planner_stats(kept));
  EXPECT_EQ(kept.adjacency_stats[0].top_hubs.size(), 1u);

  // Unchanged steps are skipped; a record that fits keeps truncated false.
  SegmentPlannerStatsV1 small;
  // An empty record has nothing to remove, so these steps report false.
  EXPECT_FALSE(degrade_planner_stats(small, 1));
  EXPECT_FALSE(degrade_planner_stats(small, 3));
  auto fits = encode_planner_stats_file(small);
  ASSERT_TRUE(fits && *fits);
  EXPECT_EQ(**fits, *encode_planner_stats(small));
}

}  // namespace planner_stats_validate_test
}  // namespace velstrand
