// The tiered choice of a background compaction's inputs.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "compaction/compaction_select.h"

namespace velstrand {
namespace compaction_select_test {

// Pins down three functions that work on segment record counts, listed newest first.
// `compaction_tier` maps a count to a size tier, `choose_compaction_run` picks a contiguous run of
// segments to merge, and `compaction_due_by_segments` takes that run together with the same counts
// and fanout. `compaction_segment_target` is derived from the highest tier present. Sizes are
// written as multiples of F, so the tables follow the floor constant if it changes.
constexpr uint64_t F = kCompactionTierFloorRecords;

TEST(CompactionSelect, TiersAreAFactorOfTheFanoutApart) {
  EXPECT_EQ(compaction_tier(0, 4), 0u);
  EXPECT_EQ(compaction_tier(F - 1, 4), 0u);
  EXPECT_EQ(compaction_tier(F, 4), 1u);
  EXPECT_EQ(compaction_tier(4 * F - 1, 4), 1u);
  EXPECT_EQ(compaction_tier(4 * F, 4), 2u);
  EXPECT_EQ(compaction_tier(2 * F, 2), 2u);
  EXPECT_EQ(compaction_tier(2 * F, 1), 2u) << "a fanout below 2 counts as 2";
  // Tier 2 starts at F * 2^31; tier 3 would start at F * 2^62, which a uint64_t cannot hold, so
  // the climb has to stop here.
  EXPECT_EQ(compaction_tier(UINT64_MAX, 1u << 31), 2u) << "no overflow past the top bound";
}

struct Case {
  const char* what;
  std::vector<uint64_t> records;  // newest first
  uint32_t fanout;
  // Empty when nothing should merge yet; otherwise first (0 is the newest), count, tier,
  // includes_oldest.
  std::optional<CompactionRun> run;
};

TEST(CompactionSelect, ChoosesTheNewestRunThatFillsTheLowestTier) {
  // Lower bounds of tiers 1, 2 and 3 at fanout 4 only; at fanout 2, 4 * F is already tier 3.
  const uint64_t t1 = F, t2 = 4 * F, t3 = 16 * F;
  const std::vector<Case> cases = {
      {"one segment", {t1}, 4, std::nullopt},
      {"small segments merge whole once two meet", {10, 20}, 4, CompactionRun{0, 2, 0, true}},
      {"a small store merges whole", {10, 20, 30, 40, 50}, 4, CompactionRun{0, 5, 0, true}},
      {"three of a tier wait for the fourth", {t1, t1, t1, t2}, 4, std::nullopt},
      {"four of a tier merge, the older tier stays", {t1, t1, t1, t1, t2}, 4, CompactionRun{0, 4, 1, false}},
      {"a lone small segment waits", {5, t2, t2}, 4, std::nullopt},
      {"a small segment between a tier's segments is merged along", {t1, t1, 5, t1, t1, t3}, 4,
       CompactionRun{0, 5, 1, false}},
      {"the lowest full tier goes first, wherever it lies", {t1, t2, t2, t2, t2, t1, t1, t1, t1, t3}, 4,
       CompactionRun{5, 4, 1, false}},
      {"a full upper tier over every segment reaches the oldest", {t1, t2, t2, t2, t2}, 4,
       CompactionRun{0, 5, 2, true}},
      {"the fanout is the option's count", {t1, t1, t2}, 2, CompactionRun{0, 2, 1, false}},
      {"two tier-0 segments between larger ones", {t2, 7, 9, t2}, 4, CompactionRun{1, 2, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<CompactionRun> got = choose_compaction_run(c.records, c.fanout);
    // Must stop the test on a mismatch, since both optionals are dereferenced below.
    ASSERT_EQ(got.has_value(), c.run.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.run->first);
    EXPECT_EQ(got->count, c.run->count);
    EXPECT_EQ(got->tier, c.run->tier);
    // True in the table exactly when first + count reaches the end of the list: 5 + 4 of 10 leaves
    // the t3 segment out.
    EXPECT_EQ(got->includes_oldest, c.run->includes_oldest);
  }
}

// What the segments make due without the flush count: what one open that
// counts its flushes never leaves behind.
TEST(CompactionSelect, TheSegmentsAloneMakeAFullUpperTierOrMoreSmallOnesThanTheCountDue) {
  const uint64_t t1 = F, t2 = 4 * F;
  const struct {
    const char* what;
    std::vector<uint64_t> records;
    uint32_t fanout;
    // For small segments the whole list counts, not just the run: {10, t2, 20, 30, t2, 40, 50} has
    // five against a fanout of 4, though no more than two are adjacent.
    bool due;
  } cases[] = {
      {"as many small segments as the count: a merge's output and the flushes not yet counted",
       {10, 20, 30, 40}, 4, false},
      {"one more than the count", {10, 20, 30, 40, 50}, 4, true},
      {"a count of one: two small segments", {10, 20}, 1, true},
      {"small segments between larger ones count too", {10, t2, 20, 30, t2, 40, 50}, 4, true},
      {"a full upper tier", {t1, t1, t1, t1, t2}, 4, true},
      {"a full upper tier beside small segments", {10, t1, t1, t1, t1}, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<CompactionRun> run = choose_compaction_run(c.records, c.fanout);
    // Rows that are not due still yield a run; being due is a separate, stricter question.
    ASSERT_TRUE(run);
    EXPECT_EQ(compaction_due_by_segments(*run, c.records, c.fanout), c.due);
  }
}

TEST(CompactionSelect, TheTargetIsTheFanoutPerTierUpToTheHighest) {
  const std::vector<uint64_t> small = {10, 20, 30};
  EXPECT_EQ(compaction_segment_target(small, 4), 0u) << "a small store merges whole";
  const std::vector<uint64_t> two_tiers = {F, 10, 4 * F};
  // 4 * F is tier 2, so tiers 0 to 2 allow 4 segments each: 3 * 4 = 12. With fanout 2 there are
  // four tiers: 4 * 2 = 8.
  EXPECT_EQ(compaction_segment_target(two_tiers, 4), 12u);
  EXPECT_EQ(compaction_segment_target(two_tiers, 1), 8u) << "the fanout 2 at least: 4 F is tier 3";
}

}  // namespace compaction_select_test
}  // namespace velstrand
