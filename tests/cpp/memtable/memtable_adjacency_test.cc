#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_apply_batch.h"
#include "memtable/memtable_declared_index.h"
#include "memtable/memtable_flush_reads.h"
#include "memtable/memtable_point_reads.h"
#include "memtable_fixture.h"

namespace velstrand {
namespace memtable_adjacency_test {

using namespace velstrand::testing;

// Node 1's edges (labels 1 and 2):
//   10: 1 -> 2 (label 1)      11: 1 -> 3 (label 2)     12: 1 -> 1 (self-loop, label 1)
//   13: 2 -> 1 (label 1)      14: 1 -> 2 (label 1), deleted at 30
// Node 3 is deleted at 40; node 5 is deleted at 50.
class AdjacencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apply(m, edge(10, 1, 2, 1), 10);
    apply(m, edge(11, 1, 3, 2), 11);
    apply(m, edge(12, 1, 1, 1), 12);
    apply(m, edge(13, 2, 1, 1), 13);
    apply(m, edge(14, 1, 2, 1), 14);
    apply(m, edge(20, 6, 5, 1), 15);
    del_edge(m, 14, 30);
    del_node(m, 3, 40);
    del_node(m, 5, 50);
  }

  std::vector<EdgeId> neighbours(NodeId n, EdgeDirection d, EngineSeq s,
                                 MemtableLabelFilter f = std::nullopt) {
    std::vector<EdgeId> ids;
    for (const AdjacencyEntry& e : memtable_neighbor_entries(m, n, d, f, s)) ids.push_back(e.edge_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::vector<EdgeId> walk(NodeId n, bool outgoing, EngineSeq s, MemtableLabelFilter f = std::nullopt) {
    std::vector<EdgeId> ids;
    std::optional<EdgeId> after;
    while (auto next = memtable_neighbors_for_direction(m, n, outgoing, f, s, after)) {
      ids.push_back(*next);
      after = next;
    }
    return ids;
  }

  Memtable m;
};

TEST_F(AdjacencyTest, DirectionsAndSnapshots) {
  const LabelId only2[] = {2};
  struct Case {
    const char* name;
    NodeId node;
    EdgeDirection dir;
    EngineSeq snapshot;
    MemtableLabelFilter filter;
    std::vector<EdgeId> expected;
  };
  const std::vector<Case> cases = {
      {"outgoing before the delete", 1, EdgeDirection::Outgoing, 29, std::nullopt, {10, 11, 12, 14}},
      {"outgoing after the delete", 1, EdgeDirection::Outgoing, 30, std::nullopt, {10, 11, 12}},
      {"incoming", 1, EdgeDirection::Incoming, 30, std::nullopt, {12, 13}},
      {"both lists the self-loop once", 1, EdgeDirection::Both, 30, std::nullopt, {10, 11, 12, 13}},
      {"label filter", 1, EdgeDirection::Both, 30, std::span<const LabelId>(only2), {11}},
      {"empty label filter", 1, EdgeDirection::Both, 30, std::span<const LabelId>(), {}},
      {"other end tombstoned", 1, EdgeDirection::Outgoing, 40, std::nullopt, {10, 12}},
      {"before any edge", 1, EdgeDirection::Both, 9, std::nullopt, {}},
      {"tombstoned node itself", 5, EdgeDirection::Incoming, 50, std::nullopt, {}},
      {"tombstoned node before its delete", 5, EdgeDirection::Incoming, 49, std::nullopt, {20}},
      {"node without edges", 77, EdgeDirection::Both, kNewest, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(neighbours(c.node, c.dir, c.snapshot, c.filter), c.expected) << c.name;
    // The cursor walks give the same edges per direction, in id order.
    if (c.dir != EdgeDirection::Both) {
      EXPECT_EQ(walk(c.node, c.dir == EdgeDirection::Outgoing, c.snapshot, c.filter), c.expected)
          << c.name;
    }
  }
}

TEST_F(AdjacencyTest, SelfLoopOncePerDirection) {
  auto count_12 = [&](EdgeDirection d) {
    auto all = neighbours(1, d, kNewest);
    return std::count(all.begin(), all.end(), EdgeId{12});
  };
  EXPECT_EQ(count_12(EdgeDirection::Outgoing), 1);
  EXPECT_EQ(count_12(EdgeDirection::Incoming), 1);
  EXPECT_EQ(count_12(EdgeDirection::Both), 1);
}

TEST_F(AdjacencyTest, EntriesCarryTheEdge) {
  auto in = memtable_neighbor_entries(m, 2, EdgeDirection::Incoming, std::nullopt, 10);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0], (AdjacencyEntry{10, 1, 1, 1.0f, 0, kValidToOpenEnded}));
}

TEST_F(AdjacencyTest, CursorBounds) {
  EXPECT_EQ(memtable_out_neighbors(m, 1, std::nullopt, 29, std::nullopt), EdgeId{10});
  EXPECT_EQ(memtable_out_neighbors(m, 1, std::nullopt, 29, EdgeId{10}), EdgeId{11});
  // A bound that is not itself an edge of the node.
  EXPECT_EQ(memtable_in_neighbors(m, 1, std::nullopt, 29, EdgeId{5}), EdgeId{12});
  EXPECT_EQ(memtable_out_neighbors(m, 1, std::nullopt, 29, EdgeId{14}), std::nullopt);
  EXPECT_EQ(memtable_out_neighbors(m, 3, std::nullopt, 39, std::nullopt), std::nullopt);
}

TEST_F(AdjacencyTest, TripleListingIgnoresNodeTombstones) {
  EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 2, 1, 29), (std::vector<EdgeId>{10, 14}));
  EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 2, 1, 30), (std::vector<EdgeId>{10}));
  EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 3, 2, kNewest), (std::vector<EdgeId>{11}));
  EXPECT_TRUE(memtable_edge_ids_by_triple(m, 1, 3, 1, kNewest).empty());
}

TEST_F(AdjacencyTest, Estimate) {
  const NodeId one[] = {1};
  const NodeId none[] = {77};
  const NodeId deleted_target[] = {5};
  const LabelId only1[] = {1};
  struct Case {
    const char* name;
    std::span<const NodeId> nodes;
    EdgeDirection dir;
    MemtableLabelFilter filter;
    EngineSeq snapshot;
    AdjacencyEstimate expected;
  };
  const std::vector<Case> cases = {
      // Every edge id ever recorded counts, deleted 14 included; labels ignored.
      {"outgoing", one, EdgeDirection::Outgoing, std::span<const LabelId>(only1), kNewest, {4, false}},
      {"both", one, EdgeDirection::Both, std::nullopt, kNewest, {6, false}},
      {"node without edges", none, EdgeDirection::Both, std::nullopt, kNewest, {0, true}},
      {"empty node list", {}, EdgeDirection::Both, std::nullopt, kNewest, {0, true}},
      {"empty filter", one, EdgeDirection::Both, std::span<const LabelId>(), kNewest, {0, true}},
      {"tombstoned node skipped", deleted_target, EdgeDirection::Incoming, std::nullopt, 50, {0, true}},
      {"before its tombstone", deleted_target, EdgeDirection::Incoming, std::nullopt, 49, {1, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memtable_adjacency_estimate(m, c.nodes, c.dir, c.filter, c.snapshot), c.expected)
        << c.name;
  }
}

TEST(AdjacencyStandaloneTest, EstimateOfNodeWhoseOnlyEdgeWasDeleted) {
  Memtable m;
  apply(m, edge(10, 1, 2, 1), 1);
  del_edge(m, 10, 2);
  const NodeId one[] = {1};
  EXPECT_EQ(memtable_adjacency_estimate(m, one, EdgeDirection::Outgoing, std::nullopt, kNewest),
            (AdjacencyEstimate{1, false}));
  EXPECT_TRUE(memtable_neighbor_entries(m, 1, EdgeDirection::Both, std::nullopt, kNewest).empty());
}

// Edge ids arrive out of order when older edges are written again: short
// lists take them in place, long ones (past 64 entries) switch to a tree;
// either way listings and cursor walks stay ascending and every version
// stays visible at its snapshot.
TEST(AdjacencyStandaloneTest, OlderEdgeIdsArrivingLate) {
  for (const size_t count : {size_t{20}, size_t{200}}) {
    Memtable m;
    std::vector<EdgeId> ids;
    for (EdgeId e = 1; e <= count; ++e) ids.push_back(100 + 2 * e);
    // The newer half in order first, then the older half newest first.
    std::vector<EdgeId> order(ids.begin() + count / 2, ids.end());
    order.insert(order.end(), ids.rbegin() + (count - count / 2), ids.rend());
    EngineSeq seq = 0;
    for (EdgeId e : order) apply(m, edge(e, 1, 2, 1), ++seq);
    const EngineSeq all = seq;
    // Rewrite one of the older edges towards node 3, and delete another.
    apply(m, edge(ids[1], 1, 3, 1), ++seq);
    del_edge(m, ids[2], ++seq);

    std::vector<EdgeId> walked;
    std::optional<EdgeId> after;
    while (auto next = memtable_out_neighbors(m, 1, std::nullopt, all, after)) {
      walked.push_back(*next);
      after = next;
    }
    EXPECT_EQ(walked, ids) << count;
    EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 2, 1, all), ids) << count;

    std::vector<EdgeId> now = ids;
    now.erase(now.begin() + 1, now.begin() + 3);
    EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 2, 1, seq), now) << count;
    EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 3, 1, seq), std::vector<EdgeId>{ids[1]}) << count;
    EXPECT_EQ(memtable_out_neighbors(m, 1, std::nullopt, seq, ids[0]), ids[1]) << count;
    EXPECT_EQ(memtable_out_neighbors(m, 1, std::nullopt, seq, ids[1]), ids[3]) << count;
    EXPECT_EQ(memtable_in_neighbors(m, 2, std::nullopt, seq, ids[0]), ids[3]) << count;
  }
}

// A node with more edges than the largest chunk holds: entries rewritten far
// inside large chunks read their newest version, and a walk resumed from any
// edge id goes on from the next one.
TEST(AdjacencyStandaloneTest, HubListAcrossLargeChunks) {
  constexpr EdgeId kEdges = 140000;
  Memtable m;
  std::vector<WalOp> run;
  for (EdgeId e = 1; e <= kEdges; ++e) run.push_back(edge(e, 1, 2, 1));
  apply_ops_to_memtable(m, run.size(), [&](size_t i) { return SequencedOpRef{&run[i], i + 1}; });
  EngineSeq seq = kEdges;
  const EngineSeq all = seq;
  // Positions inside the 128-entry chunk past its first 64, deep inside the
  // first 64Ki chunk, and inside the second one.
  const std::vector<EdgeId> moved = {200, 70000, 131200};
  const std::vector<EdgeId> deleted = {201, 70001, 139999};
  for (EdgeId e : moved) apply(m, edge(e, 1, 3, 1), ++seq);
  for (EdgeId e : deleted) del_edge(m, e, ++seq);

  auto walk = [&](EngineSeq snapshot) {
    std::vector<EdgeId> ids;
    std::optional<EdgeId> after;
    while (auto next = memtable_out_neighbors(m, 1, std::nullopt, snapshot, after)) {
      ids.push_back(*next);
      after = next;
    }
    return ids;
  };
  std::vector<EdgeId> every(kEdges);
  for (EdgeId e = 1; e <= kEdges; ++e) every[e - 1] = e;
  EXPECT_EQ(walk(all), every);
  std::vector<EdgeId> now;
  for (EdgeId e : every) {
    if (std::find(deleted.begin(), deleted.end(), e) == deleted.end()) now.push_back(e);
  }
  EXPECT_EQ(walk(seq), now);
  // (resume after, next): the moved edges still leave node 1.
  const std::vector<std::pair<EdgeId, EdgeId>> resumes = {
      {199, 200}, {200, 202}, {69999, 70000}, {70000, 70002}, {131071, 131072}, {139998, 140000}};
  for (const auto& [after, next] : resumes) {
    EXPECT_EQ(memtable_out_neighbors(m, 1, std::nullopt, seq, after), next) << after;
  }
  EXPECT_EQ(memtable_out_neighbors(m, 1, std::nullopt, seq, kEdges), std::nullopt);
  EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 3, 1, seq), moved);
  EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 2, 1, seq).size(), kEdges - moved.size() - deleted.size());
  std::vector<EdgeId> into_2;
  for (const AdjacencyEntry& a : memtable_neighbor_entries(m, 2, EdgeDirection::Incoming, std::nullopt, seq)) {
    into_2.push_back(a.edge_id);
  }
  std::sort(into_2.begin(), into_2.end());
  EXPECT_EQ(into_2.size(), kEdges - moved.size() - deleted.size());
  EXPECT_TRUE(std::is_sorted(into_2.begin(), into_2.end()));
  EXPECT_FALSE(std::binary_search(into_2.begin(), into_2.end(), EdgeId{70000}));
  const NodeId hub[] = {1};
  EXPECT_EQ(memtable_adjacency_estimate(m, hub, EdgeDirection::Outgoing, std::nullopt, seq),
            (AdjacencyEstimate{kEdges, false}));
}

// Every adjacency and triple answer of a memtable, checked against what the
// logged writes imply: at a snapshot a node's list in a direction holds
// exactly the edges whose version visible then is live and has the node at
// that end. The script mixes what the lists treat apart: long lists crossing
// chunk boundaries, node ids outside the span the head array covers (far
// above, and below the first id stored), older edge ids written late, edges
// updated, moved, relabelled and deleted, two writes at one sequence, and a
// long run of fresh edges applied in one batch (the parallel path, with
// triples that repeat inside the run and ones already held before it).
class AdjacencyModel {
 public:
  void write(Memtable& m, const WalOp& op, EngineSeq seq) {
    apply_op_to_memtable(m, op, seq);
    note(op, seq);
  }
  void note(const WalOp& op, EngineSeq seq) {
    if (const auto* r = std::get_if<EdgeRecord>(&op)) {
      set_edge(r->id, *r, seq);
      // Every id ever put into a list counts for the estimate, even when a
      // second write at the same sequence replaced the version.
      ever_[0][r->from_id].insert(r->id);
      ever_[1][r->to_id].insert(r->id);
    } else if (const auto* d = std::get_if<WalDeleteEdge>(&op)) {
      set_edge(d->id, std::nullopt, seq);
    } else if (const auto* n = std::get_if<WalDeleteNode>(&op)) {
      node_deletes_[n->id].push_back(seq);
    }
    last_seq_ = std::max(last_seq_, seq);
  }

  std::optional<EdgeRecord> edge_at(EdgeId id, EngineSeq snapshot) const {
    std::optional<EdgeRecord> out;
    auto it = edges_.find(id);
    if (it == edges_.end()) return out;
    for (const auto& [seq, r] : it->second) {
      if (seq <= snapshot) out = r;
    }
    return out;
  }
  bool node_gone(NodeId id, EngineSeq snapshot) const {
    auto it = node_deletes_.find(id);
    return it != node_deletes_.end() && it->second.front() <= snapshot;
  }

  // Checks every answer for every node at `snapshot`.
  void check(const Memtable& m, EngineSeq snapshot, const std::string& what) const {
    for (NodeId n : nodes_) {
      const std::string at = what + " node " + std::to_string(n) + " at " + std::to_string(snapshot);
      for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming, EdgeDirection::Both}) {
        std::vector<AdjacencyEntry> got = memtable_neighbor_entries(m, n, d, std::nullopt, snapshot);
        std::vector<AdjacencyEntry> want;
        if (!node_gone(n, snapshot)) {
          for (const auto& [id, history] : edges_) {
            std::optional<EdgeRecord> r = edge_at(id, snapshot);
            if (!r) continue;
            const bool out = d != EdgeDirection::Incoming && r->from_id == n;
            const bool in = d != EdgeDirection::Outgoing && r->to_id == n &&
                            !(out && r->from_id == r->to_id);
            if (out && !node_gone(r->to_id, snapshot)) want.push_back(entry(*r, r->to_id));
            if (in && !node_gone(r->from_id, snapshot)) want.push_back(entry(*r, r->from_id));
          }
        }
        auto order = [](const AdjacencyEntry& a, const AdjacencyEntry& b) {
          return std::tie(a.edge_id, a.other_id) < std::tie(b.edge_id, b.other_id);
        };
        std::sort(got.begin(), got.end(), order);
        std::sort(want.begin(), want.end(), order);
        EXPECT_EQ(got, want) << at << " direction " << static_cast<int>(d);
        // Runs of a few edges, each resumed from the last id read, give the
        // same edges in id order.
        for (size_t run : {1, 2, 7}) {
          std::vector<AdjacencyEntry> paged;
          std::optional<EdgeId> after;
          for (;;) {
            const size_t before = paged.size();
            const bool more = memtable_neighbor_entries_after(m, n, d, std::nullopt, snapshot, after, run, paged);
            ASSERT_LE(paged.size() - before, run) << at;
            if (!more) break;
            ASSERT_GT(paged.size(), before) << at << " run of " << run << " made no progress";
            after = paged.back().edge_id;
          }
          EXPECT_EQ(paged, want) << at << " direction " << static_cast<int>(d) << " runs of " << run;
        }
      }
      for (bool outgoing : {true, false}) {
        std::vector<EdgeId> walked;
        std::optional<EdgeId> after;
        while (auto next = memtable_neighbors_for_direction(m, n, outgoing, std::nullopt, snapshot, after)) {
          walked.push_back(*next);
          after = next;
        }
        std::vector<EdgeId> want;
        if (!node_gone(n, snapshot)) {
          for (const auto& [id, history] : edges_) {
            std::optional<EdgeRecord> r = edge_at(id, snapshot);
            if (!r || (outgoing ? r->from_id : r->to_id) != n) continue;
            if (!node_gone(outgoing ? r->to_id : r->from_id, snapshot)) want.push_back(id);
          }
        }
        EXPECT_EQ(walked, want) << at << (outgoing ? " out walk" : " in walk");
      }
      for (NodeId to : nodes_) {
        for (LabelId label : {1u, 2u}) {
          std::vector<EdgeId> want;
          for (const auto& [id, history] : edges_) {
            std::optional<EdgeRecord> r = edge_at(id, snapshot);
            if (r && r->from_id == n && r->to_id == to && r->label_id == label) want.push_back(id);
          }
          EXPECT_EQ(memtable_edge_ids_by_triple(m, n, to, label, snapshot), want)
              << at << " to " << to << " label " << label;
          std::optional<EdgeRecord> held = memtable_find_edge_by_triple(m, n, to, label, snapshot);
          EXPECT_EQ(held.has_value(), !want.empty()) << at << " to " << to << " label " << label;
          if (held) {
            EXPECT_TRUE(std::find(want.begin(), want.end(), held->id) != want.end())
                << at << " holder " << held->id;
          }
        }
      }
    }
  }

  // The flush's lists and the planner's estimate, which read the newest
  // state and every id ever listed.
  void check_newest(const Memtable& m, const std::string& what) const {
    for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      const bool out = d == EdgeDirection::Outgoing;
      std::map<NodeId, std::vector<AdjacencyEntry>> want;
      for (const auto& [id, history] : edges_) {
        if (std::optional<EdgeRecord> r = edge_at(id, last_seq_)) {
          want[out ? r->from_id : r->to_id].push_back(AdjacencyEntry{
              r->id, out ? r->to_id : r->from_id, r->label_id, r->weight, r->valid_from, r->valid_to});
        }
      }
      // The parts laid end to end, each whole.
      std::vector<std::pair<NodeId, std::vector<AdjacencyEntry>>> got;
      for (const LiveAdjacency& part : memtable_live_adjacency(m, d)) {
        ASSERT_FALSE(part.nodes.empty()) << what;
        ASSERT_EQ(part.ends.size(), part.nodes.size()) << what;
        EXPECT_EQ(part.ends.back(), part.entries.size()) << what;
        for (size_t i = 0; i < part.nodes.size(); ++i) {
          const std::span<const AdjacencyEntry> listed = part.of(i);
          got.emplace_back(part.nodes[i], std::vector<AdjacencyEntry>(listed.begin(), listed.end()));
        }
      }
      EXPECT_EQ(got, (std::vector<std::pair<NodeId, std::vector<AdjacencyEntry>>>(want.begin(), want.end()))) << what;
      for (NodeId n : nodes_) {
        const NodeId one[] = {n};
        auto it = ever_[out ? 0 : 1].find(n);
        const uint64_t count =
            node_gone(n, last_seq_) || it == ever_[out ? 0 : 1].end() ? 0 : it->second.size();
        EXPECT_EQ(memtable_adjacency_estimate(m, one, d, std::nullopt, last_seq_),
                  (AdjacencyEstimate{count, count == 0}))
            << what << " node " << n;
      }
    }
  }

  void add_node(NodeId n) { nodes_.push_back(n); }
  EngineSeq last_seq() const { return last_seq_; }

 private:
  static AdjacencyEntry entry(const EdgeRecord& r, NodeId other) {
    return AdjacencyEntry{r.id, other, r.label_id, r.weight, r.valid_from, r.valid_to};
  }
  void set_edge(EdgeId id, std::optional<EdgeRecord> r, EngineSeq seq) {
    auto& history = edges_[id];
    if (!history.empty() && history.back().first == seq) {
      history.back().second = std::move(r);
    } else {
      history.emplace_back(seq, std::move(r));
    }
  }

  std::map<EdgeId, std::vector<std::pair<EngineSeq, std::optional<EdgeRecord>>>> edges_;
  std::map<NodeId, std::vector<EngineSeq>> node_deletes_;
  // Out (0) and in (1): node -> every edge id ever put into its list.
  std::map<NodeId, std::set<EdgeId>> ever_[2];
  std::vector<NodeId> nodes_;
  EngineSeq last_seq_ = 0;
};

// Writes the model's script over `nodes`, whose first is the first node
// stored (`hub`, which collects a list long enough for many chunks); hub + 1
// and hub + 2 must be among them. `far` lies outside the dense span.
void check_written_edges(const std::vector<NodeId>& nodes, NodeId far) {
  const NodeId kHub = nodes.front();
  const NodeId kFar = far;
  std::mt19937_64 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Validities mostly from about the first write's time on, as the engine
  // writes them; some from 0 or from further away than a list entry's
  // distance reaches, some with an end.
  constexpr int64_t kNow = 1'700'000'000'000;
  auto weighted = [&](EdgeId id, NodeId from, NodeId to, LabelId label) {
    EdgeRecord r = edge(id, from, to, label);
    r.weight = 1.0f + static_cast<float>(pick(8));
    const size_t validity = pick(10);
    r.valid_from = validity < 6   ? kNow + static_cast<int64_t>(pick(3))
                   : validity < 8 ? static_cast<int64_t>(pick(3))
                                  : kNow + (int64_t{1} << 40);
    if (validity % 3 == 0) r.valid_to = r.valid_from + 100;
    return r;
  };

  Memtable m;
  AdjacencyModel model;
  for (NodeId n : nodes) model.add_node(n);
  EngineSeq seq = 0;
  EdgeId next_id = 1000;
  std::vector<EdgeId> written;
  std::vector<EngineSeq> snapshots;
  EdgeRecord first = weighted(next_id++, kHub, kHub + 1, 1);
  first.valid_from = kNow;
  first.valid_to = kValidToOpenEnded;
  model.write(m, first, ++seq);
  for (int step = 0; step < 700; ++step) {
    const size_t kind = pick(20);
    const NodeId from = step % 3 == 0 ? kHub : nodes[pick(nodes.size())];
    const NodeId to = nodes[pick(nodes.size())];
    const LabelId label = 1 + static_cast<LabelId>(pick(2));
    if (kind < 12 || written.empty()) {
      written.push_back(next_id);
      model.write(m, weighted(next_id++, from, to, label), ++seq);
    } else if (kind < 14) {
      // An older id this memtable has not seen: lands below list tails.
      model.write(m, weighted(next_id - 500 - static_cast<EdgeId>(pick(400)), from, to, label), ++seq);
    } else if (kind < 16) {
      const EdgeId id = written[pick(written.size())];
      std::optional<EdgeRecord> r = model.edge_at(id, seq);
      // Same ends with a new weight, or a move to other ends.
      model.write(m, r && kind == 14 ? weighted(id, r->from_id, r->to_id, r->label_id)
                                     : weighted(id, from, to, label),
                  ++seq);
    } else if (kind < 18) {
      model.write(m, WalDeleteEdge{written[pick(written.size())], 1000}, ++seq);
    } else {
      // Two writes at one sequence: the second replaces the first in place.
      const EdgeId id = written[pick(written.size())];
      model.write(m, weighted(id, from, to, label), ++seq);
      if (pick(2) == 0) {
        model.write(m, weighted(id, to, from, label), seq);
      } else {
        model.write(m, WalDeleteEdge{id, 1000}, seq);
      }
    }
    if (step % 50 == 0) snapshots.push_back(seq);
  }
  model.write(m, WalDeleteNode{kHub + 2, 1000}, ++seq);
  snapshots.push_back(seq);

  // A long run of fresh edges in one batch: repeated triples inside it, and
  // triples already held before it.
  std::vector<WalOp> run;
  for (int i = 0; i < 1500; ++i) {
    const NodeId from = i % 4 == 0 ? kHub : nodes[pick(nodes.size())];
    run.push_back(weighted(next_id++, from, nodes[pick(nodes.size())], 1 + (i % 2)));
  }
  const EngineSeq run_first = seq + 1;
  apply_ops_to_memtable(m, run.size(), [&](size_t i) {
    return SequencedOpRef{&run[i], run_first + i};
  });
  for (size_t i = 0; i < run.size(); ++i) model.note(run[i], run_first + i);
  seq = run_first + run.size() - 1;
  snapshots.push_back(run_first + 700);
  snapshots.push_back(seq);
  // Rewrites after the run reach entries the run appended, at sequences
  // further from the first write's than a list entry's distance reaches.
  seq += EngineSeq{1} << 33;
  for (int i = 0; i < 40; ++i) {
    const EdgeId id = next_id - 1 - static_cast<EdgeId>(pick(run.size()));
    if (i % 2 == 0) {
      model.write(m, WalDeleteEdge{id, 1000}, ++seq);
    } else {
      model.write(m, weighted(id, nodes[pick(nodes.size())], kHub + 1, 2), ++seq);
    }
  }
  snapshots.push_back(seq);

  for (EngineSeq s : snapshots) model.check(m, s, "memtable");
  model.check_newest(m, "memtable");

  // A copy answers alike, and writes to either leave the other alone.
  MemtableHandle copy = copy_memtable(m);
  model.check(*copy, seq, "copy");
  model.check_newest(*copy, "copy");
  AdjacencyModel before = model;
  model.write(*copy, weighted(next_id, kHub, kFar, 1), seq + 1);
  model.write(*copy, WalDeleteEdge{written[0], 1000}, seq + 2);
  model.check(*copy, seq + 2, "copy after writes");
  before.check(m, seq + 2, "original after the copy's writes");
}

TEST(AdjacencyStandaloneTest, AnswersMatchTheWrittenEdgesAtEverySnapshot) {
  constexpr NodeId kFar = NodeId{1} << 40;
  // The first node stored; the dense span reaches below it (to kHub - 3)
  // but not down to 7, nor up to kFar + n.
  constexpr NodeId kHub = 5'000'000;
  // An id with the top bit set, which a list entry cannot hold beside its
  // rewritten mark.
  constexpr NodeId kTopBit = (NodeId{1} << 63) + 5;
  check_written_edges({kHub, kHub + 1, kHub + 2, kHub + 9, kHub + 100, kHub - 3, 7, kFar, kFar + 3, kTopBit},
                      kFar);
}

// The heads of the dense span are found through pages of references, each
// allocated by the first node of its own that gets a list: the nodes at the
// ends of a page, of the span (its lowest and highest id) and just outside
// it answer as every other node, whether their page holds one list or many.
TEST(AdjacencyStandaloneTest, NodesAtTheEdgesOfThePages) {
  constexpr NodeId kHub = 5'000'000;
  // The span: 4M ids from 2M below the start of the first node's page of
  // 512.
  constexpr NodeId kBase = kHub - kHub % 512 - (NodeId{1} << 21);
  constexpr NodeId kTop = kBase + (NodeId{1} << 22) - 1;
  check_written_edges({kHub, kHub + 1, kHub + 2, kHub + 3, kHub - kHub % 512 - 1, kBase, kBase + 511,
                       kBase + 512, kBase + 5 * 512 + 7, kTop - 511, kTop, kTop + 1, kBase - 1},
                      kTop + 1000);
}

}  // namespace memtable_adjacency_test
}  // namespace velstrand
