// Merges of the newest segments with older ones left out: every read gives
// what it gave before the merge, after it and after a reopen (updates,
// deletes and tombstones over older segments, edges to nodes the merge
// does not hold), the output takes the inputs' place in the age order, and
// a process killed during the installation reopens with the inputs or the
// output listed, never both and never neither.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "compaction/compaction_select.h"
#include "engine/access/source_list_adjacency.h"
#include "engine/access/source_list_deleted.h"
#include "engine/compaction/bg_compaction.h"
#include "engine/compaction/foreground_compaction.h"
#include "engine/read/read_point.h"
#include "engine_test_helpers.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace compaction_tier_test {

using testing::TempDir;

// Tiers of a few records each: with the fanout 2 (compact_after 2), 8-15
// records are tier 1, 16-31 tier 2, 64-127 tier 4.
constexpr uint64_t kFloor = 8;

// Everything the reads give, as text by id.
struct Contents {
  std::map<uint64_t, std::string> nodes;
  std::map<uint64_t, std::string> edges;
  std::map<uint64_t, std::vector<EdgeId>> adjacent;
  std::set<uint64_t> deleted_nodes, deleted_edges;
};

std::string text_of(const PropMap& props) {
  std::string out;
  for (const auto& [k, v] : props) out += fmt::format("{}={} ", k, v.as_int());
  return out;
}

Contents read_contents(DatabaseEngine& db, uint64_t max_id, bool with_deleted) {
  Contents c;
  auto guard = begin_read(db);
  EXPECT_TRUE(guard) << guard.error().to_string();
  if (!guard) return c;
  const ReadView& view = guard->view();
  for (uint64_t id = 1; id <= max_id; ++id) {
    auto node = get_node(view, id);
    EXPECT_TRUE(node) << node.error().to_string();
    if (node && *node) c.nodes[id] = fmt::format("{} {}", (*node)->key, text_of((*node)->props));
    auto edge = get_edge(view, id);
    EXPECT_TRUE(edge) << edge.error().to_string();
    if (edge && *edge) {
      c.edges[id] = fmt::format("{}->{} {} {}", (*edge)->from_id, (*edge)->to_id, (*edge)->label, text_of((*edge)->props));
    }
    if (node && *node) {
      const NodeId one[] = {id};
      auto adj = gather_adjacent_edges(*view.sources, one, EdgeDirection::Both, std::nullopt, 1u << 20);
      EXPECT_TRUE(adj) << adj.error().to_string();
      if (adj) c.adjacent[id] = *adj;
    }
  }
  if (with_deleted) {
    for (auto [ids, out] : {std::pair{gather_deleted_node_ids(*view.sources), &c.deleted_nodes},
                            std::pair{gather_deleted_edge_ids(*view.sources), &c.deleted_edges}}) {
      EXPECT_TRUE(ids);
      if (ids) out->insert(ids->begin(), ids->end());
    }
  }
  return c;
}

void expect_same(const Contents& a, const Contents& b, bool with_deleted) {
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.edges, b.edges);
  EXPECT_EQ(a.adjacent, b.adjacent);
  if (with_deleted) {
    EXPECT_EQ(a.deleted_nodes, b.deleted_nodes);
    EXPECT_EQ(a.deleted_edges, b.deleted_edges);
  }
}

class CompactionTier : public ::testing::Test {
 protected:
  void SetUp() override { set_compaction_tier_floor_records(kFloor); }
  void TearDown() override {
    set_compaction_test_hook({});
    if (handle_) (void)close_database(*handle_, false);
    set_compaction_tier_floor_records(0);
  }
  void open() {
    auto h = open_engine(dir_->path(), testing::compaction_test_options(0));
    ASSERT_TRUE(h) << h.error().to_string();
    handle_ = std::move(*h);
  }
  void reopen() {
    ASSERT_TRUE(close_database(db(), false));
    handle_ = EngineHandle();
    open();
  }
  DatabaseEngine& db() { return *handle_; }

  NodeId node(const std::string& key, int64_t v) {
    NodeInput n = testing::node_input("A", key);
    n.props["v"] = PropValue::int64(v);
    NodeId id = upsert_node(db(), std::move(n)).value();
    max_id_ = std::max(max_id_, id);
    return id;
  }
  EdgeId edge(NodeId from, NodeId to, int64_t w) {
    EdgeInput e{.from_id = from, .to_id = to, .label = "E"};
    e.props["w"] = PropValue::int64(w);
    EdgeId id = upsert_edge(db(), std::move(e)).value();
    max_id_ = std::max(max_id_, id);
    return id;
  }
  void flush() { ASSERT_TRUE(flush_database(db())); }
  std::vector<uint64_t> segments() { return test_seam::segment_ids(db()).value(); }
  Contents contents(bool with_deleted) { return read_contents(db(), max_id_ + 8, with_deleted); }

  // The oldest segment: 40 nodes and 24 edges among them (tier 4).
  void write_old() {
    for (int i = 0; i < 40; ++i) old_.push_back(node(fmt::format("a{}", i), 0));
    for (int i = 0; i < 24; ++i) old_edges_.push_back(edge(old_[i], old_[i + 1], i));
    flush();
  }
  // A newer segment of 9-15 records (tier 1) that updates and deletes
  // records of the older ones and adds edges to nodes only they hold.
  void write_newer(int round, bool deletes) {
    std::vector<NodeId> fresh;
    for (int i = 0; i < 8; ++i) fresh.push_back(node(fmt::format("b{}_{}", round, i), round));
    node(fmt::format("a{}", round), 100 + round);  // an older node updated
    edge(fresh[0], old_[30 + round], round);       // its far end only in the oldest
    edge(old_[32 + round], fresh[1], round);
    if (deletes) {
      ASSERT_TRUE(delete_node(db(), old_[10 + round]));  // and its edges, in the oldest
      ASSERT_TRUE(delete_edge(db(), old_edges_[2 + round]));
      ASSERT_TRUE(delete_node(db(), fresh[2]));  // one of its own
    }
    flush();
  }
  void compact_now_and_wait() {
    ASSERT_TRUE(test_seam::start_background_compaction_now(db()));
    for (int i = 0; i < 30000; ++i) {
      auto s = test_seam::compaction_state(db());
      ASSERT_TRUE(s);
      if (!s->background_running) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the compaction did not end";
  }

  void fresh_store() {
    dir_ = std::make_unique<TempDir>();
    max_id_ = 0;
    old_.clear();
    old_edges_.clear();
  }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  EngineHandle handle_;
  NodeId max_id_ = 0;
  std::vector<NodeId> old_;
  std::vector<EdgeId> old_edges_;
};

// Standard merges (tombstones in the inputs) and fast ones (none), of two
// and of three newer segments, then the merge that reaches the oldest.
TEST_F(CompactionTier, MergesOfNewerSegmentsChangeNoRead) {
  for (const auto& [deletes, newer] : {std::pair{true, 2}, std::pair{false, 2}, std::pair{true, 3}}) {
    SCOPED_TRACE(fmt::format("deletes {} newer {}", deletes, newer));
    fresh_store();
    open();
    write_old();
    const uint64_t oldest = segments().back();
    // Every tier-1 segment is merged along once two of them stand beside
    // each other; the oldest, of tier 4, is left out.
    for (int r = 0; r < newer; ++r) write_newer(r, deletes);
    const Contents before = contents(true);
    compact_now_and_wait();
    std::vector<uint64_t> ids = segments();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.back(), oldest) << "the oldest segment is left out and stays the oldest";
    expect_same(before, contents(true), true);
    reopen();
    EXPECT_EQ(segments(), ids) << "the manifest keeps the age order";
    expect_same(before, contents(true), true);

    // Now every segment: the tombstones go, the reads stay.
    ASSERT_TRUE(compact_database(db()).value());
    ASSERT_EQ(segments().size(), 1u);
    expect_same(before, contents(false), false);
    EXPECT_TRUE(contents(true).deleted_nodes.empty());
    ASSERT_TRUE(close_database(db(), false));
    handle_ = EngineHandle();
  }
}

// A segment flushed while the merge runs stays newer than the output, which
// stays newer than the oldest segment, in the live list and after reopen.
TEST_F(CompactionTier, TheOutputTakesItsInputsPlaceInTheAgeOrder) {
  open();
  write_old();
  write_newer(0, true);
  write_newer(1, true);
  const std::vector<uint64_t> inputs_and_old = segments();
  std::atomic<bool> flushed{false};
  set_compaction_test_hook([&](const char* step) {
    if (std::string_view(step) != "merge" || flushed.exchange(true)) return;
    // On the compaction thread; the coordinator goes on with the writes.
    std::thread([&] {
      node("a1", 7);                           // newer than the inputs' version
      ASSERT_TRUE(delete_node(db(), old_[20]));  // of the oldest segment
      flush();
    }).join();
  });
  compact_now_and_wait();
  set_compaction_test_hook({});
  const std::vector<uint64_t> ids = segments();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_GT(ids[0], inputs_and_old[0]) << "the segment flushed during the merge is read first";
  EXPECT_LT(ids[1], ids[0]) << "then the output, whose id came before the flush's";
  EXPECT_GT(ids[1], inputs_and_old[0]);
  EXPECT_EQ(ids[2], inputs_and_old.back());
  const Contents after = contents(true);
  EXPECT_EQ(after.nodes.at(old_[1]), "a1 v=7 ");
  EXPECT_FALSE(after.nodes.contains(old_[20]));
  EXPECT_EQ(after.nodes.at(old_[0]), "a0 v=100 ");
  reopen();
  EXPECT_EQ(segments(), ids);
  expect_same(after, contents(true), true);
}

using testing::run_child;

TEST_F(CompactionTier, AKillDuringTheInstallationListsTheInputsOrTheOutput) {
  for (const char* at : {"install", "installed"}) {
    SCOPED_TRACE(at);
    fresh_store();
    open();
    write_old();
    write_newer(0, true);
    write_newer(1, true);
    const std::vector<uint64_t> before_ids = segments();
    const Contents before = contents(true);
    ASSERT_TRUE(close_database(db(), false));
    handle_ = EngineHandle();

    const int status = run_child([&] {
      auto h = open_engine(dir_->path(), testing::compaction_test_options(0));
      if (!h) return 2;
      set_compaction_test_hook([at](const char* step) {
        if (std::string_view(step) == at) _exit(0);  // killed, nothing flushed or closed
      });
      if (!test_seam::start_background_compaction_now(**h)) return 3;
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return 4;
    });
    ASSERT_EQ(status, 0);
    open();
    const std::vector<uint64_t> ids = segments();
    if (std::string_view(at) == "install") {
      EXPECT_EQ(ids, before_ids) << "killed before the manifest write: the inputs";
    } else {
      ASSERT_EQ(ids.size(), 2u) << "after it: the output";
      EXPECT_GT(ids[0], before_ids[0]);
      EXPECT_EQ(ids[1], before_ids.back());
    }
    std::set<std::string> listed;
    for (uint64_t id : ids) listed.insert(fmt::format("seg_{:04}", id));
    EXPECT_EQ(testing::segment_dirs(dir_->path()), listed);
    expect_same(before, contents(true), true);
    ASSERT_TRUE(close_database(db(), false));
    handle_ = EngineHandle();
  }
}

}  // namespace compaction_tier_test
}  // namespace velstrand
