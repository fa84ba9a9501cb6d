// Node label cursors per source and the verified one-shot collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "engine/access/source_list_labels.h"
#include "source_list_fixture.h"

namespace velstrand {
namespace source_list_labels_test {

using testing::kCompany;
using testing::kPerson;
using testing::layered_sources;
using testing::make_node;

// Drains a cursor by feeding each returned id back as the exclusive lower bound. An error ends the
// walk as well as the end of the posting does: the failure is recorded and the ids gathered so far
// are returned. The loop ends only if every answer lies past `after`.
std::vector<NodeId> walk(const NodeLabelCursor& c, std::optional<NodeId> after = std::nullopt) {
  std::vector<NodeId> out;
  while (true) {
    auto next = next_node_label_ids(c, after);
    EXPECT_TRUE(next.has_value());
    if (!next || !*next) return out;
    out.push_back(**next);
    after = **next;
  }
}

TEST(SourceListLabels, CursorsReportEachSourcesPostingAsIs) {
  auto f = layered_sources();
  auto sources = f.b.sources();
  auto scan = open_node_label_scan(*sources, kPerson);
  ASSERT_TRUE(scan.has_value());
  // Active (7 and 9 only after the snapshot), new frozen, old frozen, new
  // segment, old segment: stale entries included.
  const std::vector<NodeId> expected[] = {{8}, {5, 6, 12}, {5, 7, 10}, {4, 5}, {1, 2, 3, 10, 12}};
  // Fatal on mismatch, because the loop below indexes `expected` with the scan's positions.
  ASSERT_EQ(scan->size(), std::size(expected));
  for (size_t i = 0; i < scan->size(); ++i) EXPECT_EQ(walk((*scan)[i]), expected[i]) << i;

  // `after` is exclusive; past the last id nothing is left.
  const auto& old_segment = (*scan)[4];
  EXPECT_EQ(walk(old_segment, 3), (std::vector<NodeId>{10, 12}));
  // The bound need not be a member: 4 is missing from this posting, and the walk resumes at 10
  // just as it does after 3.
  EXPECT_EQ(walk(old_segment, 4), (std::vector<NodeId>{10, 12}));
  EXPECT_EQ(walk(old_segment, 12), std::vector<NodeId>{});
  EXPECT_EQ(walk((*scan)[1], 5), (std::vector<NodeId>{6, 12}));

  // A label no segment holds gets memtable cursors only.
  EXPECT_EQ(open_node_label_scan(*sources, 99)->size(), 3u);
  // Set last, since the sources already built read this same segment. One failing segment then
  // fails the whole open instead of giving a shorter list of cursors.
  f.new_segment->failure = EngineError::corrupt_record("damaged");
  EXPECT_FALSE(open_node_label_scan(*sources, kPerson).has_value());
}

TEST(SourceListLabels, CollectionVerifiesAgainstNewestMetadata) {
  auto f = layered_sources();
  auto sources = f.b.sources();
  // Dropped: 2 (tombstoned), 3 (lost the label), 4, 6, 10 (deleted).
  EXPECT_EQ(collect_node_ids_by_labels(*sources, kPerson), (Result<std::vector<NodeId>>(std::vector<NodeId>{1, 5, 7, 8, 12})));
  EXPECT_EQ(collect_node_ids_by_labels(*sources, kCompany), (Result<std::vector<NodeId>>(std::vector<NodeId>{3})));
  EXPECT_EQ(collect_node_ids_by_labels(*sources, 99), (Result<std::vector<NodeId>>(std::vector<NodeId>{})));
  // The candidates come unsorted and with 12 twice; the answer is ascending and without repeats. 3
  // now carries only the other label and 2 is tombstoned, so both drop out.
  EXPECT_EQ(collect_labeled_node_ids(*sources, {12, 3, 1, 12, 2}, kPerson),
            (Result<std::vector<NodeId>>(std::vector<NodeId>{1, 12})));
  // Node 1 lives only in this segment, so a partial answer would silently lose it; the collection
  // must report the error.
  f.old_segment->failure = EngineError::corrupt_record("damaged");
  EXPECT_FALSE(collect_node_ids_by_labels(*sources, kPerson).has_value());
}

TEST(SourceListLabels, ActiveMemtableAloneIsExactAtTheSnapshot) {
  testing::SourcesBuilder b;
  b.write_active()
      .put(make_node(3, {kPerson}, "a", 1))
      .put(make_node(1, {kPerson}, "b", 1))
      .put(make_node(2, {kPerson}, "c", 1))
      .del_node(2);
  // Fixes the view after the delete of 2 and before the next writes: node 4 stays unseen and node
  // 3 still counts as a person, not a company.
  b.snapshot = b.seq;
  b.write_active().put(make_node(4, {kPerson}, "d", 1)).put(make_node(3, {kCompany}, "a", 1));
  auto sources = b.sources();
  EXPECT_EQ(collect_node_ids_by_labels(*sources, kPerson), (Result<std::vector<NodeId>>(std::vector<NodeId>{1, 3})));
  EXPECT_EQ(collect_node_ids_by_labels(*sources, kCompany), (Result<std::vector<NodeId>>(std::vector<NodeId>{})));
}

// Members beyond one read-ahead block, some written after the snapshot or
// taken away before it, asked in every order a merge or a caller uses.
TEST(SourceListLabels, CursorsAnswerAlikeAcrossReadAheadBlocks) {
  testing::SourcesBuilder b;
  std::vector<NodeId> members;
  {
    auto w = b.write_active();
    for (NodeId id = 1; id <= 10000; ++id) {
      w.put(make_node(id, {id % 7 == 0 ? kCompany : kPerson}, fmt::format("k{}", id), 1));
      // Pushed in ascending order, which the binary searches below rely on. 7 has the other label,
      // 13 is deleted further down and 14 is again a multiple of 7, so 15 follows 12.
      if (id % 7 != 0 && id % 13 != 0) members.push_back(id);
    }
    for (NodeId id = 13; id <= 10000; id += 13) w.del_node(id);
  }
  b.snapshot = b.seq;
  // Neither write may show: 1 stays the first member, and 20001 is never returned.
  b.write_active().put(make_node(20001, {kPerson}, "late", 1)).del_node(1);
  auto sources = b.sources();
  auto scan = open_node_label_scan(*sources, kPerson);
  ASSERT_TRUE(scan.has_value());
  // One cursor serves every call below, so no answer may depend on where the previous call
  // stopped.
  const NodeLabelCursor& c = (*scan)[0];
  // Reference answer from the plain list: the first member above `after`, or the very first
  // without a bound. For 9999 that is 10000; for 20001 there is none.
  auto expected_after = [&](std::optional<NodeId> after) -> std::optional<NodeId> {
    auto it = after ? std::upper_bound(members.begin(), members.end(), *after) : members.begin();
    return it == members.end() ? std::nullopt : std::optional<NodeId>(*it);
  };
  EXPECT_EQ(walk(c), members);
  // Jumps ahead, steps back, from the start again, past the end.
  for (std::optional<NodeId> after : {std::optional<NodeId>(5000), std::optional<NodeId>(4999),
                                      std::optional<NodeId>(), std::optional<NodeId>(9999),
                                      std::optional<NodeId>(10), std::optional<NodeId>(7000),
                                      std::optional<NodeId>(20001), std::optional<NodeId>(0)}) {
    auto got = next_node_label_ids(c, after);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected_after(after)) << after.value_or(~0ull);
  }
  EXPECT_EQ(walk(c, 6000), std::vector<NodeId>(std::upper_bound(members.begin(), members.end(), 6000),
                                               members.end()));
}

}  // namespace source_list_labels_test
}  // namespace velstrand
