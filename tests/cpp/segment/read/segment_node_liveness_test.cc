/*
 * Checks that a NodeLivenessMap gives the same rows as the metadata batch read, that none is built
 * from metadata it cannot represent, and that a segment builds its own only after enough ids were
 * asked. The tests describe nodes with nodes_at, then open writes them as a segment and loads it.
 * Damage goes in through the fixture's mutate_payload hook while the segment is written, so the
 * segment still loads.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "segment/read/segment_node_liveness.h"
#include "segment/read/segment_reader.h"
#include "segment_fixture.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace segment_node_liveness_test {

using enum ComponentKindCode;
using testing::FixtureSegment;
using testing::TempDir;

// Members are destroyed in reverse order, so the segment goes before the directory that holds its
// files.
struct Opened {
  TempDir tmp;
  std::unique_ptr<LoadedSegment> seg;
};

// Nodes at `ids`, one label each; `tombstoned` joins the tombstone set.
FixtureSegment nodes_at(const std::vector<NodeId>& ids, const std::vector<NodeId>& tombstoned = {}) {
  FixtureSegment f;
  for (NodeId id : ids) {
    testing::FixtureNode n;
    n.id = id;
    n.labels = {3};
    n.key = fmt::format("n{}", id);
    f.nodes.push_back(std::move(n));
  }
  for (NodeId id : tombstoned) f.node_tombstones.push_back({id, DeletionMark{1, 2}});
  return f;
}

// Returns null after recording a failure, since ASSERT macros cannot be used in a function that
// returns a value; callers assert on the pointer.
std::unique_ptr<Opened> open(const FixtureSegment& f) {
  auto o = std::make_unique<Opened>();
  auto w = testing::write_fixture_segment(default_env(), o->tmp.file("seg_0007"), f);
  EXPECT_TRUE(w) << w.error().to_string();
  if (!w) return nullptr;
  auto seg = load_segment(default_env(), w->dir, w->info, std::nullopt, {});
  EXPECT_TRUE(seg) << seg.error().to_string();
  if (!seg) return nullptr;
  o->seg = std::move(*seg);
  return o;
}

// Dense ids, gaps, a tombstone over a held id and one over an id not held.
std::vector<NodeId> gapped_ids() {
  // Gives 10 to 199 without gaps, then 200, 203 and so on to 398: 190 + 67 = 257 ids.
  std::vector<NodeId> ids;
  for (NodeId id = 10; id < 400; id += id < 200 ? 1 : 3) ids.push_back(id);
  return ids;
}

TEST(SegmentNodeLiveness, MapAnswersWhatTheMetadataBatchReads) {
  auto o = open(nodes_at(gapped_ids(), {7, 50, 203}));
  ASSERT_TRUE(o);
  const LoadedSegment& s = *o->seg;
  auto map = NodeLivenessMap::build(s.unchecked_bytes(NodeMetadata), s.node_tombstones());
  ASSERT_TRUE(map);
  std::vector<NodeId> ids;
  // The probes cover ids below the first one held, inside the gaps, past the last one at 398, and
  // one far outside.
  for (NodeId id = 0; id < 480; ++id) ids.push_back(id);
  ids.push_back(1'000'000);
  std::vector<BatchRequest> pending;
  for (size_t i = 0; i < ids.size(); ++i) pending.push_back({i, ids[i]});
  std::vector<NodeMetaSlot> meta(ids.size());
  ASSERT_TRUE(s.node_metadata_batch(pending, meta));
  size_t live = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const bool held = meta[i].state == NodeMetaState::Live;
    live += held;
    EXPECT_EQ(map->live_row(ids[i]), held ? meta[i].segment_row : kNoSegmentRow) << ids[i];
  }
  // Of the three tombstones only 50 and 203 hit held ids, so 257 - 2 = 255 nodes are live.
  EXPECT_EQ(live, gapped_ids().size() - 2);
}

TEST(SegmentNodeLiveness, BuildsNothingItCannotVouchFor) {
  // One label per node: row k's label id sits at 56 + 56 n + 4 k, its id at
  // 48 + 48 k.
  const std::vector<NodeId> dense = gapped_ids();
  // With n + 1 label offsets of 8 bytes from 48 + 48 n, entry 101 ends the labels of row 100,
  // which is why damaging it must fail id dense[100], or 110.
  const uint64_t n = dense.size();
  struct Case {
    const char* name;
    std::vector<NodeId> ids;
    std::function<void(Bytes&)> mutate;
    // An id whose own read must still fail, or 0.
    NodeId failing = 0;
  };
  std::vector<NodeId> sparse;
  // 199 rows spread over the ids 100 to 19900.
  for (NodeId id = 1; id < 200; ++id) sparse.push_back(id * 100);
  const std::vector<Case> cases = {
      {"a label id of 0 in a middle row", dense,
       [n](Bytes& b) { std::fill_n(b.begin() + 56 + 56 * n + 4 * 100, 4, 0); }, dense[100]},
      {"a label offset past the label ids", dense,
       [n](Bytes& b) { std::fill_n(b.begin() + 48 + 48 * n + 8 * 101, 8, 0xff); }, dense[100]},
      {"two rows out of order", dense,
       [](Bytes& b) { std::fill_n(b.begin() + 48 + 48 * 60, 8, 0); }, 0},
      {"ids far sparser than rows", sparse, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureSegment f = nodes_at(c.ids);
    if (c.mutate) {
      f.mutate_payload = [&c](ComponentKindCode kind, Bytes& b) {
        if (kind == NodeMetadata) c.mutate(b);
      };
    }
    auto o = open(f);
    ASSERT_TRUE(o);
    const LoadedSegment& s = *o->seg;
    EXPECT_FALSE(NodeLivenessMap::build(s.unchecked_bytes(NodeMetadata), s.node_tombstones()));
    // The segment asked often enough has no map either, for good.
    EXPECT_FALSE(s.node_liveness(c.ids.size()));
    // Asking again must not produce a map after the first refusal.
    EXPECT_FALSE(s.node_liveness(c.ids.size()));
    if (c.failing != 0) {
      const BatchRequest req[] = {{0, c.failing}};
      std::vector<NodeMetaSlot> meta(1);
      EXPECT_FALSE(s.node_metadata_batch(req, meta));
    }
  }
}

TEST(SegmentNodeLiveness, SegmentBuildsItOnceAQuarterOfItsNodesWereAsked) {
  auto o = open(nodes_at(gapped_ids()));
  ASSERT_TRUE(o);
  const LoadedSegment& s = *o->seg;
  // 257 / 4 rounds down to 64. The calls bring the total asked to 63, 64 and 65, and only the
  // third returns a map.
  const uint64_t quarter = gapped_ids().size() / 4;
  EXPECT_FALSE(s.node_liveness(quarter - 1));
  EXPECT_FALSE(s.node_liveness(1));
  const NodeLivenessMap* map = s.node_liveness(1);
  ASSERT_TRUE(map);
  // Asking for no further ids returns the same pointer, so the map is kept and not rebuilt.
  EXPECT_EQ(s.node_liveness(0), map);
  EXPECT_EQ(map->live_row(10), 0u);
  EXPECT_EQ(map->live_row(9), kNoSegmentRow);
}

}  // namespace segment_node_liveness_test
}  // namespace velstrand
