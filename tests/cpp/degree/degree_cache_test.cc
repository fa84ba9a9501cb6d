#include "degree/degree_cache.h"

#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace velstrand {
namespace degree_cache_test {

constexpr int64_t kOpen = std::numeric_limits<int64_t>::max();

EdgeRecord edge(NodeId from, NodeId to, float w, int64_t created, int64_t updated,
                int64_t valid_from = 0, int64_t valid_to = kOpen) {
  EdgeRecord e;
  e.id = 99;
  e.from_id = from;
  e.to_id = to;
  e.label_id = 1;
  e.weight = w;
  e.created_at = created;
  e.updated_at = updated;
  e.valid_from = valid_from;
  e.valid_to = valid_to;
  return e;
}

std::map<NodeId, NodeDegreeDelta> sorted(const DegreeDeltaMap& m) { return {m.begin(), m.end()}; }

struct EffectCase {
  const char* name;
  std::optional<EdgeRecord> previous;
  WalOp op;
  std::map<NodeId, NodeDegreeDelta> expected;
};

TEST(DegreeDelta, EffectOfOneEdgeWrite) {
  const std::vector<EffectCase> cases = {
      {"open-ended edge counts at both ends, no time-bounded mark",
       std::nullopt,
       edge(1, 2, 2.5f, 10, 20, 5),
       {{1, {.out_edges = 1, .out_weight = 2.5}}, {2, {.in_edges = 1, .in_weight = 2.5}}}},
      {"invalidating takes back count and weight, leaves the time-bounded mark",
       edge(1, 2, 2.5f, 10, 20, 5),
       edge(1, 2, 2.5f, 10, 30, 5, 30),
       {{1, {.out_edges = -1, .out_weight = -2.5, .walk_only_edges = 1}},
        {2, {.in_edges = -1, .in_weight = -2.5, .walk_only_edges = 1}}}},
      {"valid_from after updated_at: not counted but time-bounded",
       std::nullopt,
       edge(1, 2, 1.0f, 10, 20, 25),
       {{1, {.walk_only_edges = 1}}, {2, {.walk_only_edges = 1}}}},
      {"self-loop is one entry, time-bounded mark once",
       std::nullopt,
       edge(7, 7, 0.5f, 10, 20, 0, 100),
       {{7, {1, 1, 0.5, 0.5, 1, 0.5, 1}}}},
      {"new weight replaces the old one",
       edge(1, 2, 2.0f, 10, 20),
       edge(1, 2, 3.0f, 10, 30),
       {{1, {.out_weight = 1.0}}, {2, {.in_weight = 1.0}}}},
      {"moving the target moves the incoming count",
       edge(1, 2, 1.0f, 10, 20),
       edge(1, 3, 1.0f, 10, 30),
       {{2, {.in_edges = -1, .in_weight = -1.0}}, {3, {.in_edges = 1, .in_weight = 1.0}}}},
      {"deleting an absent edge changes nothing", std::nullopt, WalDeleteEdge{99, 50}, {}},
      {"deleting an older source's edge leaves negative deltas",
       edge(1, 2, 4.0f, 10, 20),
       WalDeleteEdge{99, 50},
       {{1, {.out_edges = -1, .out_weight = -4.0}}, {2, {.in_edges = -1, .in_weight = -4.0}}}},
      {"node operations have no effect", std::nullopt, WalDeleteNode{1, 5}, {}},
  };
  for (const auto& c : cases) {
    DegreeDeltaMap batch;
    std::optional<EdgeDegreeState> prev;
    if (c.previous) prev = edge_degree_state(*c.previous);
    apply_edge_degree_delta(c.op, prev, batch);
    EXPECT_EQ(sorted(batch), c.expected) << c.name;
  }
}

TEST(DegreeDelta, BatchCarriesEdgeStateForward) {
  // Two upserts of one edge in a batch count it once; create then delete
  // cancels to nothing, leaving no all-zero entries behind.
  DegreeDeltaMap batch;
  std::optional<EdgeDegreeState> state;
  for (const WalOp& op : std::vector<WalOp>{edge(1, 2, 1.0f, 1, 1), edge(1, 2, 1.0f, 1, 2)}) {
    apply_edge_degree_delta(op, state, batch);
    state = edge_degree_state(std::get<EdgeRecord>(op));
  }
  EXPECT_EQ(sorted(batch), (std::map<NodeId, NodeDegreeDelta>{
                               {1, {.out_edges = 1, .out_weight = 1.0}},
                               {2, {.in_edges = 1, .in_weight = 1.0}}}));
  apply_edge_degree_delta(WalDeleteEdge{99, 3}, state, batch);
  EXPECT_TRUE(batch.empty());
}

TEST(DegreeCache, ReadersSeeTheSumsOfTheirSnapshot) {
  DegreeCache cache = new_degree_cache();
  cache.add({}, 5);
  EXPECT_EQ(cache.find(1), std::nullopt);

  DegreeDeltaMap first;
  apply_edge_degree_delta(edge(1, 200, 2.0f, 0, 0), std::nullopt, first);
  cache.add(first, 10);
  DegreeDeltaMap second;
  add_node_degree_delta(second, 1, {.out_edges = 1, .out_weight = 1.0});
  cache.add(second, 20);
  // Taking back everything node 200 got reads as no entry from then on.
  DegreeDeltaMap undo;
  add_node_degree_delta(undo, 200, {.in_edges = -1, .in_weight = -2.0});
  cache.add(undo, 30);

  struct Case {
    EngineSeq snapshot;
    std::optional<NodeDegreeDelta> node1, node200;
  };
  const std::vector<Case> cases = {
      {9, std::nullopt, std::nullopt},
      {10, NodeDegreeDelta{.out_edges = 1, .out_weight = 2.0}, NodeDegreeDelta{.in_edges = 1, .in_weight = 2.0}},
      {25, NodeDegreeDelta{.out_edges = 2, .out_weight = 3.0}, NodeDegreeDelta{.in_edges = 1, .in_weight = 2.0}},
      {kNewestDegrees, NodeDegreeDelta{.out_edges = 2, .out_weight = 3.0}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cache.find(1, c.snapshot), c.node1) << c.snapshot;
    EXPECT_EQ(cache.find(200, c.snapshot), c.node200) << c.snapshot;
  }

  // Copies share the table; the newest listing skips sums back at zero.
  DegreeCache copy = cache;
  EXPECT_EQ(copy.newest_ascending(),
            (std::vector<DegreeDeltaEntry>{{1, {.out_edges = 2, .out_weight = 3.0}}}));

}

// Superseded sums of many nodes share one list: each node's chain must
// still reach its own older sums, several links deep, past the entries of
// the nodes written in between; a second add under the same sequence
// changes the newest sum in place.
TEST(DegreeCache, OlderSumsOfInterleavedNodes) {
  DegreeCache cache = new_degree_cache();
  auto add = [&](EngineSeq seq, std::initializer_list<std::pair<NodeId, int64_t>> outs) {
    DegreeDeltaMap batch;
    for (auto [node, n] : outs) add_node_degree_delta(batch, node, {.out_edges = n});
    cache.add(batch, seq);
  };
  add(10, {{1, 1}, {2, 10}});
  add(20, {{2, 10}, {1, 1}, {3, 100}});
  add(30, {{3, 100}, {1, 1}});
  add(30, {{1, 1}});
  add(40, {{2, 10}, {1, 1}});

  struct Case {
    EngineSeq snapshot;
    int64_t node1, node2, node3;  // out-degree deltas, 0 for none
  };
  const Case cases[] = {
      {5, 0, 0, 0},     {10, 1, 10, 0},  {15, 1, 10, 0},  {20, 2, 20, 100},
      {29, 2, 20, 100}, {30, 4, 20, 200}, {39, 4, 20, 200}, {kNewestDegrees, 5, 30, 200},
  };
  auto out_edges = [&](NodeId node, EngineSeq snapshot) -> int64_t {
    std::optional<NodeDegreeDelta> d = cache.find(node, snapshot);
    return d ? d->out_edges : 0;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(out_edges(1, c.snapshot), c.node1) << c.snapshot;
    EXPECT_EQ(out_edges(2, c.snapshot), c.node2) << c.snapshot;
    EXPECT_EQ(out_edges(3, c.snapshot), c.node3) << c.snapshot;
  }
  // The batch read answers like the single one.
  const std::vector<NodeId> nodes = {3, 1, 9, 2};
  std::vector<int64_t> got(nodes.size(), 0);
  cache.find_each(nodes, 25, [&](size_t i, const NodeDegreeDelta& d) { got[i] = d.out_edges; });
  EXPECT_EQ(got, (std::vector<int64_t>{100, 2, 0, 20}));
}

TEST(DegreeCache, FromReplayedDeltas) {
  DegreeDeltaMap acc;
  apply_edge_degree_delta(edge(5, 6, 1.5f, 0, 0), std::nullopt, acc);
  DegreeCache c = degree_cache_from_deltas(acc);
  EXPECT_EQ(*c.find(5), (NodeDegreeDelta{.out_edges = 1, .out_weight = 1.5}));
  EXPECT_EQ(*c.find(6), (NodeDegreeDelta{.in_edges = 1, .in_weight = 1.5}));
  EXPECT_EQ(c.find(7), std::nullopt);
}

// Counters of ids inside the span that the first add fixes and of ids
// outside it (below, and past its end) answer alike, whether a write adds
// them one by one or in shards; the newest listing names every node once
// with its own sum, and the ascending one lists them in id order.
TEST(DegreeCache, NodesInsideAndOutsideTheDenseSpan) {
  // The span (2^24 ids) is centred on the first node added; the nodes lie
  // so far apart that, whichever comes first, some fall outside it (5 and
  // 0 below, or the others above).
  constexpr NodeId kHub = 20'000'000;
  const NodeId far = kHub + (NodeId{1} << 24) + 3;
  std::vector<NodeId> nodes = {kHub, 5, far, kHub - 1, 0};
  for (NodeId n = kHub + 1; n < kHub + 300; n += 7) nodes.push_back(n);
  std::map<NodeId, NodeDegreeDelta> expected;
  DegreeCache cache = new_degree_cache();
  EngineSeq seq = 10;
  for (int round = 0; round < 3; ++round, ++seq) {
    if (round == 1) {
      cache.add_in_shards(seq, nodes.size(), [&](size_t i, DegreeCache::DeltaSink sink) {
        sink(nodes[i], NodeDegreeDelta{.in_edges = 1, .in_weight = 0.5});
      });
      for (NodeId n : nodes) expected[n].add(NodeDegreeDelta{.in_edges = 1, .in_weight = 0.5});
      continue;
    }
    DegreeDeltaMap batch;
    for (size_t i = 0; i < nodes.size(); ++i) {
      add_node_degree_delta(batch, nodes[i], {.out_edges = static_cast<int64_t>(i + 1)});
      expected[nodes[i]].add(NodeDegreeDelta{.out_edges = static_cast<int64_t>(i + 1)});
    }
    cache.add(batch, seq);
  }
  for (NodeId n : nodes) {
    EXPECT_EQ(cache.find(n), expected[n]) << n;
    EXPECT_EQ(cache.find(n, 10)->in_edges, 0) << n;
    EXPECT_EQ(cache.find(n, 11)->in_edges, 1) << n;
  }
  EXPECT_EQ(cache.find(kHub + 2), std::nullopt);
  std::vector<DegreeDeltaEntry> ascending;
  for (const auto& [n, d] : expected) ascending.push_back({n, d});
  EXPECT_EQ(cache.newest_ascending(), ascending);
  std::vector<NodeId> asked = {far, kHub + 2, 5};
  std::vector<int64_t> got(asked.size(), -1);
  cache.find_each(asked, kNewestDegrees,
                  [&](size_t i, const NodeDegreeDelta& d) { got[i] = d.out_edges; });
  EXPECT_EQ(got, (std::vector<int64_t>{2 * 3, -1, 2 * 2}));
}

// The counters of the dense span sit in blocks, each allocated by the first
// node of its own that is added: nodes at the ends of a block and of the
// span, just outside it, in a dense run and scattered one to a block answer
// alike through all three ways of adding, at every snapshot, and list in id
// order.
TEST(DegreeCache, NodesAtTheEdgesOfTheBlocks) {
  constexpr NodeId kHub = 20'000'000;
  // The span: 2^24 ids from 2^23 below the first node's run of 64. Block b
  // of each shard holds its runs of eight among the ids [4096 b, 4096 b +
  // 4096) of the span.
  constexpr NodeId kBase = kHub - kHub % 64 - (NodeId{1} << 23);
  constexpr NodeId kTop = kBase + (NodeId{1} << 24) - 1;
  std::vector<NodeId> nodes = {kHub,      kBase,        kBase + 7, kBase + 8,     kBase + 4095,
                               kBase + 4096, kTop - 4095, kTop,      kTop + 1, kBase - 1};
  for (NodeId n = kHub + 1; n < kHub + 200; ++n) nodes.push_back(n);
  for (NodeId n = kBase + 9000; n < kTop; n += 999'983) nodes.push_back(n);
  std::mt19937_64 rng(3);
  DegreeCache cache = new_degree_cache();
  std::map<NodeId, std::vector<std::pair<EngineSeq, NodeDegreeDelta>>> model;
  auto note = [&](NodeId node, const NodeDegreeDelta& d, EngineSeq seq) {
    auto& history = model[node];
    NodeDegreeDelta sum = history.empty() ? NodeDegreeDelta{} : history.back().second;
    sum.add(d);
    if (!history.empty() && history.back().first == seq) {
      history.back().second = sum;
    } else {
      history.emplace_back(seq, sum);
    }
  };
  EngineSeq seq = 1;
  for (int write = 0; write < 30; ++write, ++seq) {
    // The first write joins kHub and kHub + 1 alone: its first node, either
    // of them, fixes the span.
    std::vector<EdgeDegreeState> states(write == 0 ? 1 : 1 + rng() % 40);
    for (EdgeDegreeState& st : states) {
      st.from_id = write == 0 ? kHub : nodes[rng() % nodes.size()];
      st.to_id = write == 0 ? kHub + 1 : nodes[rng() % nodes.size()];
      st.weight = rng() % 5 == 0 ? 2.0f : 1.0f;
      st.created_at = st.updated_at = 100;
      st.valid_to = kOpen;
    }
    DegreeDeltaMap batch;
    for (const EdgeDegreeState& st : states) apply_edge_upsert_degree_delta(st, std::nullopt, batch);
    for (const auto& [node, d] : batch) note(node, d, seq);
    if (write % 3 == 0) {
      cache.add(batch, seq);
    } else if (write % 3 == 1) {
      cache.add_in_shards(seq, states.size(), [&](size_t i, DegreeCache::DeltaSink sink) {
        edge_upsert_degree_effect(states[i], nullptr, sink);
      });
    } else {
      cache.add_fresh_in_shards(seq, states.size(), [&](size_t i) { return states[i]; });
    }
  }
  std::vector<DegreeDeltaEntry> newest;
  for (const auto& [node, history] : model) {
    for (EngineSeq snapshot = 0; snapshot <= seq; ++snapshot) {
      std::optional<NodeDegreeDelta> want;
      for (const auto& [s, sum] : history) {
        if (s <= snapshot) want = sum;
      }
      if (want && want->is_zero()) want.reset();
      ASSERT_EQ(cache.find(node, snapshot), want) << node << " at " << snapshot;
    }
    if (!history.back().second.is_zero()) newest.push_back({node, history.back().second});
  }
  EXPECT_EQ(cache.newest_ascending(), newest);
  for (NodeId absent : {kBase + 1, kBase + 4094, kTop - 1, kHub + 200}) {
    EXPECT_EQ(cache.find(absent), std::nullopt) << absent;
  }
}

// A write of fresh edges adds the same sums whether the shards read the
// edges themselves or take deltas sorted for them, and readers of every
// older snapshot still find theirs after many writes, whose superseded sums
// fill several chunks of each shard's list. The edges include self-loops,
// weights of zero, edges not valid when written and time-bounded ones.
TEST(DegreeCache, FreshEdgesAddAsTheirSortedDeltas) {
  constexpr NodeId kNodes = 300;
  constexpr int kWrites = 24;
  std::mt19937_64 rng(11);
  DegreeCache sorted_adds = new_degree_cache();
  DegreeCache fresh_adds = new_degree_cache();
  // The expected sums as of each write, by node.
  std::vector<std::map<NodeId, NodeDegreeDelta>> after(kWrites);
  std::map<NodeId, NodeDegreeDelta> sums;
  auto seq_of = [](int write) { return EngineSeq(10 * (write + 1)); };
  for (int write = 0; write < kWrites; ++write) {
    std::vector<EdgeDegreeState> states(600 + rng() % 200);
    for (EdgeDegreeState& s : states) {
      s.from_id = 1 + rng() % kNodes;
      s.to_id = rng() % 10 == 0 ? s.from_id : 1 + rng() % kNodes;
      s.weight = static_cast<float>(rng() % 4) * 0.5f;
      s.created_at = s.updated_at = 100;
      s.valid_from = rng() % 8 == 0 ? 200 : 100;
      s.valid_to = rng() % 6 == 0 ? 5000 : kOpen;
    }
    DegreeDeltaMap batch;
    for (const EdgeDegreeState& s : states) apply_edge_upsert_degree_delta(s, std::nullopt, batch);
    for (const auto& [node, d] : batch) sums[node].add(d);
    after[write] = sums;
    sorted_adds.add_in_shards(seq_of(write), states.size(), [&](size_t i, DegreeCache::DeltaSink sink) {
      edge_upsert_degree_effect(states[i], nullptr, sink);
    });
    fresh_adds.add_fresh_in_shards(seq_of(write), states.size(), [&](size_t i) { return states[i]; });
  }
  for (NodeId n = 0; n <= kNodes + 1; ++n) {
    EXPECT_EQ(fresh_adds.find(n, 5), std::nullopt) << n;
    for (int write = 0; write < kWrites; ++write) {
      std::optional<NodeDegreeDelta> expected;
      if (auto it = after[write].find(n); it != after[write].end() && !it->second.is_zero()) {
        expected = it->second;
      }
      for (EngineSeq snapshot : {seq_of(write), seq_of(write) + 5}) {
        ASSERT_EQ(fresh_adds.find(n, snapshot), expected) << n << " at " << snapshot;
        ASSERT_EQ(sorted_adds.find(n, snapshot), expected) << n << " at " << snapshot;
      }
    }
  }
  EXPECT_EQ(fresh_adds.newest_ascending(), sorted_adds.newest_ascending());
}

// Sums of unweighted edges are kept in a short form and move to a long one
// at the first sum of any other shape; every snapshot reads, bit for bit,
// what plain sums of the same adds give, before and after a node moves.
TEST(DegreeCache, SumsOfEveryShapeMatchAPlainModel) {
  const double neg_zero = -0.0;
  const NodeDegreeDelta shapes[] = {
      {.out_edges = 1, .out_weight = 1.0},
      {.in_edges = 1, .in_weight = 1.0},
      {.out_edges = -1, .out_weight = -1.0},
      {.in_edges = -1, .in_weight = -1.0},
      {.out_edges = 1, .out_weight = 2.5},
      {.in_edges = 1, .in_weight = 1.0, .self_loop_weight = neg_zero},
      {1, 1, 1.0, 1.0, 1, 1.0, 0},
      {.walk_only_edges = 1},
      {.out_edges = std::numeric_limits<int32_t>::max(),
       .out_weight = static_cast<double>(std::numeric_limits<int32_t>::max())},
      {.in_edges = std::numeric_limits<int32_t>::min(),
       .in_weight = static_cast<double>(std::numeric_limits<int32_t>::min())},
  };
  DegreeCache cache = new_degree_cache();
  // Node -> (seq, newest sum) after each add, oldest first.
  std::map<NodeId, std::vector<std::pair<EngineSeq, NodeDegreeDelta>>> model;
  std::mt19937_64 rng(5);
  // Dense ids, and two far ones that go to the shard maps.
  const NodeId far[] = {NodeId{1} << 40, (NodeId{1} << 40) + 77};
  EngineSeq seq = 1;
  for (int write = 0; write < 300; ++write) {
    seq += rng() % 2;
    DegreeDeltaMap batch;
    for (int i = 0; i < 12; ++i) {
      const NodeId node = write > 0 && rng() % 16 == 0 ? far[rng() % 2] : 1000 + rng() % 64;
      // Mostly unweighted edges, so that nodes stay short a while.
      const size_t pick = rng() % 8 < 6 ? rng() % 4 : rng() % std::size(shapes);
      add_node_degree_delta(batch, node, shapes[pick]);
    }
    cache.add(batch, seq);
    for (const auto& [node, d] : batch) {
      auto& history = model[node];
      NodeDegreeDelta sum = history.empty() ? NodeDegreeDelta{} : history.back().second;
      if (history.empty()) {
        sum = d;
      } else {
        sum.add(d);
      }
      if (!history.empty() && history.back().first == seq) {
        history.back().second = sum;
      } else {
        history.emplace_back(seq, sum);
      }
    }
  }
  auto same_bits = [](const NodeDegreeDelta& a, const NodeDegreeDelta& b) {
    return std::memcmp(&a, &b, sizeof(NodeDegreeDelta)) == 0;
  };
  for (const auto& [node, history] : model) {
    for (EngineSeq snapshot = 0; snapshot <= seq + 1; ++snapshot) {
      std::optional<NodeDegreeDelta> want;
      for (const auto& [s, sum] : history) {
        if (s <= snapshot) want = sum;
      }
      if (want && want->is_zero()) want.reset();
      const std::optional<NodeDegreeDelta> got = cache.find(node, snapshot);
      ASSERT_EQ(got.has_value(), want.has_value()) << node << " at " << snapshot;
      if (got) {
        EXPECT_TRUE(same_bits(*got, *want)) << node << " at " << snapshot;
      }
    }
  }
  std::vector<DegreeDeltaEntry> newest;
  for (const auto& [node, history] : model) {
    if (!history.back().second.is_zero()) newest.push_back({node, history.back().second});
  }
  const std::vector<DegreeDeltaEntry> listed = cache.newest_ascending();
  ASSERT_EQ(listed.size(), newest.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].node_id, newest[i].node_id);
    EXPECT_TRUE(same_bits(listed[i].delta, newest[i].delta)) << listed[i].node_id;
  }
}

}  // namespace degree_cache_test
}  // namespace velstrand
