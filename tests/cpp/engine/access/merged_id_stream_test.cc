/*
 * Drives MergedIdStream, a forward-only merge of several ascending id sources, through seeks that
 * return the smallest id at or above a target. The helpers wrap plain vectors as sources and drain
 * a stream to its end, so that whole results can be compared. The cases cover no sources, source
 * counts on both sides of the heap switch, repeated and backward targets, and real memtable and
 * segment label postings read under a snapshot.
 */
#include "engine/access/merged_id_stream.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "source_list_fixture.h"

namespace velstrand {
namespace merged_id_stream_test {

using testing::kCompany;
using testing::kPerson;
using testing::make_node;

std::optional<uint64_t> seek(MergedIdStream& m, uint64_t target) {
  auto r = merge_node_id_streams(m, target);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::nullopt;
}

SourceIdStream sorted(std::vector<uint64_t> ids) {
  return SourceIdStream(SortedIds{std::make_shared<const std::vector<uint64_t>>(std::move(ids)), 0});
}

// Every id the stream yields, seeking past each answer.
std::vector<uint64_t> drain(MergedIdStream& m) {
  std::vector<uint64_t> out;
  uint64_t target = 0;
  // The loop tests whether the optional holds an id, not the id's value, so id 0 does not end the
  // drain.
  while (auto id = seek(m, target)) {
    out.push_back(*id);
    // Without the step past the answer, the next seek would return the same id again and the loop
    // would not end.
    target = *id + 1;
  }
  return out;
}

TEST(MergedIdStream, EmptyStaysExhausted) {
  MergedIdStream m({});
  EXPECT_EQ(seek(m, 0), std::nullopt);
  EXPECT_EQ(seek(m, 5), std::nullopt);
  EXPECT_TRUE(m.exhausted);
}

TEST(MergedIdStream, EightAndNineStreamsGiveTheSameAnswers) {
  for (size_t n : {8u, 9u, 12u}) {
    std::vector<SourceIdStream> streams;
    // Id 100 sits in every source and must come out once. With 12 sources 10 and 11 also occur
    // twice, as i and as 10 + i.
    for (size_t i = 0; i < n; ++i) streams.push_back(sorted({i, 10 + i, 100, 1000 + 3 * i}));
    MergedIdStream m(std::move(streams));
    EXPECT_EQ(m.uses_heap(), n >= 9);
    std::vector<uint64_t> want;
    for (size_t i = 0; i < n; ++i) want.insert(want.end(), {i, 10 + i, 1000 + 3 * i});
    want.push_back(100);
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(drain(m), want) << n;
    EXPECT_EQ(seek(m, 0), std::nullopt);  // exhausted for good
  }
}

TEST(MergedIdStream, SeeksRepeatAndNeverGoBack) {
  MergedIdStream m({sorted({2, 5, 9}), sorted({5, 7})});
  EXPECT_EQ(seek(m, 5), 5u);
  EXPECT_EQ(seek(m, 3), 5u);  // at or below the answer: the answer again
  EXPECT_EQ(seek(m, 6), 7u);
  EXPECT_EQ(seek(m, 10), std::nullopt);
}

TEST(MergedIdStream, MemtableAndSegmentLabelStreams) {
  testing::SourcesBuilder b;
  auto seg = b.add_segment();
  for (NodeId id : {1, 4, 6, 9, 12, 20, 33, 40, 41, 50}) seg->put(make_node(id, {kPerson}, fmt::format("s{}", id), 1));
  seg->seal();
  b.write_active().put(make_node(4, {kPerson}, "a4", 2)).put(make_node(7, {kPerson}, "a7", 2));
  // Fixing the snapshot here hides the writes that follow: node 7 still counts as a person and
  // node 8 does not exist yet.
  b.snapshot = b.seq;
  // After the snapshot: a new member and a removed label stay invisible.
  b.write_active().put(make_node(8, {kPerson}, "a8", 3)).put(make_node(7, {kCompany}, "a7", 3));
  auto sources = b.sources();
  std::vector<SourceIdStream> streams;
  streams.emplace_back(MemtableLabelIds{sources->active_memtable, LabelSpace::Node, kPerson, sources->snapshot_seq});
  auto seg_stream = open_segment_label_stream(seg, LabelSpace::Node, kPerson);
  ASSERT_TRUE(seg_stream.has_value() && seg_stream->has_value());
  streams.push_back(std::move(**seg_stream));
  MergedIdStream m(std::move(streams));
  // Node 4 is held by the segment and the memtable but is listed once.
  EXPECT_EQ(drain(m), (std::vector<uint64_t>{1, 4, 6, 7, 9, 12, 20, 33, 40, 41, 50}));

  // Galloping: far and near targets, a target equal to a posting, past the end.
  SourceIdStream s = std::move(**open_segment_label_stream(seg, LabelSpace::Node, kPerson));
  EXPECT_EQ(*seek_node_source_stream(s, 0), 1u);
  EXPECT_EQ(*seek_node_source_stream(s, 2), 4u);
  EXPECT_EQ(*seek_node_source_stream(s, 33), 33u);
  EXPECT_EQ(*seek_node_source_stream(s, 34), 40u);
  EXPECT_EQ(*seek_node_source_stream(s, 51), std::nullopt);
  EXPECT_TRUE(s.exhausted);
  // A label with no postings in the segment opens successfully with an empty optional, which is
  // not an error.
  EXPECT_EQ(*open_segment_label_stream(seg, LabelSpace::Node, kCompany), std::nullopt);
}

}  // namespace merged_id_stream_test
}  // namespace velstrand
