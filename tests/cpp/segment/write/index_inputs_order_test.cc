// The entry lists collected from metadata rows come out in the order a full
// sort by their whole key gives, however the labels and times lie: in order
// already, interleaved, shuffled, one label or many.
#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "memtable/memtable.h"
#include "memtable/memtable_flush_reads.h"
#include "segment/format/segment_layout.h"
#include "segment/write/flush_index_inputs.h"

namespace velstrand {
namespace index_inputs_order_test {

// One row of input for the list test. `times_ascend` also settles the validity bounds: when set,
// every edge gets the same `valid_from` and `valid_to`, so only label and id order those two
// lists.
struct Shape {
  const char* name;
  uint32_t labels;     // labels drawn from [1, labels]
  bool times_ascend;   // times grow with the ids, else drawn at random
  bool labels_sorted;  // label non-decreasing with the id
};

constexpr Shape kShapes[] = {
    {"one label, times ascending", 1, true, false},
    {"few labels interleaved, times ascending", 3, true, false},
    {"few labels interleaved, random times", 3, false, false},
    {"labels in id order, random times", 4, false, true},
    {"many labels, random times", 5000, false, false},
};

using TimeKey = std::tuple<LabelId, int64_t, uint64_t>;

// Keeps the list's own order and never sorts, so comparing the result with a sorted reference
// fails on a misplaced entry as well as on a missing one.
template <typename T, typename Key>
std::vector<TimeKey> keys_of(const std::vector<T>& v, Key&& key) {
  std::vector<TimeKey> out;
  for (const T& e : v) out.push_back(key(e));
  return out;
}

// Takes its argument by value, so the caller's list stays as it was. Tuples compare by label, then
// time or weight key, then id.
std::vector<TimeKey> sorted(std::vector<TimeKey> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Sorting first brings a label's ids together in ascending order, so a change of label is enough
// to open a new group: (2,10), (1,13), (2,16) become 1:[13] and 2:[10,16].
std::vector<LabelMembers> groups_of(std::vector<std::pair<LabelId, uint64_t>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::vector<LabelMembers> groups;
  for (const auto& [label, id] : pairs) {
    if (groups.empty() || groups.back().label != label) groups.push_back({label, {}});
    groups.back().ids.push_back(id);
  }
  return groups;
}

using AdjacencyKey = std::tuple<NodeId, LabelId, EdgeId, NodeId>;

// Every posting as (node, label, edge, neighbour), checking that each
// group holds one node and label and that groups do not repeat.
std::vector<AdjacencyKey> flatten(const AdjacencyDirection& dir) {
  std::vector<AdjacencyKey> out;
  for (size_t g = 0; g < dir.groups.size(); ++g) {
    const AdjacencyGroup& group = dir.groups[g];
    if (g > 0) {
      // Strictly less, so equal neighbours fail too: a repeated (node, label) pair is caught along
      // with a misplaced one. EXPECT is needed because gtest's ASSERT cannot be used in a function
      // that returns a value.
      EXPECT_LT(std::tie(dir.groups[g - 1].node, dir.groups[g - 1].label),
                std::tie(group.node, group.label));
    }
    for (uint64_t i = group.begin; i < group.end; ++i) {
      out.emplace_back(group.node, group.label, dir.postings[i].edge, dir.postings[i].neighbour);
    }
  }
  return out;
}

TEST(IndexInputsFromRows, AdjacencyMatchesAFullSortWithRowsInAnyOrder) {
  std::mt19937_64 rng(7);
  // 5000 edges over 300 nodes and 3 labels make at most 900 groups a direction, more than five
  // postings each on average, so the edge order inside a group is tested too.
  std::vector<EdgeMetadataRow> rows(5000);
  for (uint64_t i = 0; i < rows.size(); ++i) {
    rows[i].edge_id = 1 + 2 * i;
    rows[i].from = rng() % 300;
    rows[i].to = rng() % 300;
    rows[i].label_id = static_cast<LabelId>(1 + rng() % 3);
  }
  std::vector<AdjacencyKey> out_ref, in_ref;
  for (const EdgeMetadataRow& e : rows) {
    out_ref.emplace_back(e.from, e.label_id, e.edge_id, e.to);
    // The incoming side swaps the ends: keyed by `to`, with `from` as neighbour. Edge ids are
    // unique, so the neighbour never decides the order.
    in_ref.emplace_back(e.to, e.label_id, e.edge_id, e.from);
  }
  std::sort(out_ref.begin(), out_ref.end());
  std::sort(in_ref.begin(), in_ref.end());
  // The ascending pass must come first, since the other reverses `rows` in place. The references
  // hold for both because they were sorted from the same set of rows.
  for (const bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "rows ascending by edge id" : "rows reversed");
    if (!ascending) std::reverse(rows.begin(), rows.end());
    const EdgeIndexInputs got = collect_edge_index_inputs_from_rows(
        rows.size(), [&](uint64_t i) -> const EdgeMetadataRow& { return rows[i]; });
    EXPECT_EQ(flatten(got.out), out_ref);
    EXPECT_EQ(flatten(got.in), in_ref);
  }
}

TEST(IndexInputsFromRows, ListsMatchAFullSortForEveryShape) {
  // A new seed each run, put in the trace so that a failure can be replayed. Each shape restarts
  // its generator from it, so its data does not depend on the shapes before.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    std::mt19937_64 rng(seed);
    constexpr uint64_t n = 20'000;
    std::vector<EdgeMetadataRow> edges(n);
    std::vector<NodeMetadataRow> nodes(n);
    for (uint64_t i = 0; i < n; ++i) {
      // Sorted labels split the ids into equal blocks: with 4 labels, i = 4999 gives 1 + 19996 /
      // 20000 = 1, and i = 5000 gives 2.
      const LabelId label = shape.labels_sorted
                                ? static_cast<LabelId>(1 + i * shape.labels / n)
                                : static_cast<LabelId>(1 + rng() % shape.labels);
      // Random times run from -250 to 249, so negative values must sort below positive ones, and
      // 20000 rows over 500 values leave many ties for the id to break.
      const int64_t time =
          shape.times_ascend ? static_cast<int64_t>(i) : static_cast<int64_t>(rng() % 500) - 250;
      EdgeMetadataRow& e = edges[i];
      e.edge_id = 10 + 3 * i;
      e.from = rng() % 1000;
      e.to = rng() % 1000;
      e.label_id = label;
      e.updated_at = time;
      e.valid_from = shape.times_ascend ? 0 : time / 2;
      // Negated, so within a label this list runs against the `updated_at` order and cannot pass
      // by reusing it.
      e.valid_to = shape.times_ascend ? INT64_MAX : -time;
      e.weight = static_cast<float>(rng() % 7);
      NodeMetadataRow& r = nodes[i];
      r.node_id = 5 + 2 * i;
      r.updated_at = time;
      r.labels.ids[0] = label;
      // One or two above the first label, so a node's labels are distinct and ascending, and each
      // node belongs in two label groups.
      r.labels.ids[1] = label + 1 + static_cast<LabelId>(i % 2);
      r.labels.len = 2;
    }

    const EdgeIndexInputs got = collect_edge_index_inputs_from_rows(
        n, [&](uint64_t i) -> const EdgeMetadataRow& { return edges[i]; });
    std::vector<TimeKey> updated, from, to, weights;
    std::vector<std::pair<LabelId, uint64_t>> edge_pairs;
    for (const EdgeMetadataRow& e : edges) {
      updated.emplace_back(e.label_id, e.updated_at, e.edge_id);
      from.emplace_back(e.label_id, e.valid_from, e.edge_id);
      to.emplace_back(e.label_id, e.valid_to, e.edge_id);
      // Weights are ordered by their integer key, not as floats, which lets them share `TimeKey`
      // with the time lists.
      weights.emplace_back(e.label_id, weight_order_key(e.weight), e.edge_id);
      edge_pairs.emplace_back(e.label_id, e.edge_id);
    }
    auto time_key = [](const EdgeTimeEntry& e) { return TimeKey{e.label, e.time, e.edge}; };
    EXPECT_EQ(keys_of(got.updated_at, time_key), sorted(updated));
    EXPECT_EQ(keys_of(got.valid_from, time_key), sorted(from));
    EXPECT_EQ(keys_of(got.valid_to, time_key), sorted(to));
    EXPECT_EQ(keys_of(got.weights,
                      [](const EdgeWeightEntry& e) {
                        return TimeKey{e.label, int64_t{e.key}, e.edge};
                      }),
              sorted(weights));
    EXPECT_EQ(got.label_groups, groups_of(edge_pairs));

    // The key memberships are left empty, as only the lists built from the rows are compared here.
    auto node_got = collect_node_index_inputs_from_rows(
        {}, n, [&](uint64_t i) -> const NodeMetadataRow& { return nodes[i]; });
    ASSERT_TRUE(node_got);
    std::vector<TimeKey> stamps;
    std::vector<std::pair<LabelId, uint64_t>> node_pairs;
    for (const NodeMetadataRow& r : nodes) {
      for (LabelId label : r.labels) {
        stamps.emplace_back(label, r.updated_at, r.node_id);
        node_pairs.emplace_back(label, r.node_id);
      }
    }
    EXPECT_EQ(keys_of(node_got->timestamps,
                      [](const NodeTimestampEntry& e) {
                        return TimeKey{e.label, e.updated_at, e.id};
                      }),
              sorted(stamps));
    EXPECT_EQ(node_got->label_groups, groups_of(node_pairs));
  }
}

// A memtable's edge inputs (label runs, adjacency runs) equal those that
// metadata rows of its live edges give, after writes that append, write
// older ids into long runs, relabel, move and delete edges.
TEST(IndexInputsFromMemtable, EdgeInputsMatchTheRowsOfItsLiveEdges) {
  std::mt19937_64 rng(11);
  Memtable m;
  EngineSeq seq = 1;
  auto put = [&](EdgeId id) {
    EdgeRecord r;
    r.id = id;
    r.from_id = rng() % 40;
    r.to_id = rng() % 40;
    r.label_id = static_cast<LabelId>(1 + rng() % 6);
    r.updated_at = static_cast<int64_t>(rng() % 100);
    r.valid_to = kValidToOpenEnded;
    apply_op_to_memtable(m, r, seq++);
  };
  for (EdgeId id = 1000; id < 4000; ++id) put(id);
  // Each id is lower than all those already put, so it belongs at the front of its runs, not at
  // the end.
  for (EdgeId id = 999; id > 500; --id) put(id);  // older ids, into long runs
  // The draw covers 500 to 3999. Id 500 was not put by the loops above, so it may be a new edge
  // here.
  for (int i = 0; i < 400; ++i) put(500 + rng() % 3500);  // relabels and moves
  // Deletes come last so that no later put brings an edge back. The same id may be drawn twice.
  for (int i = 0; i < 300; ++i) {
    apply_op_to_memtable(m, WalDeleteEdge{500 + rng() % 3500, 1}, seq++);
  }

  const std::vector<EdgeRecord> live = memtable_live_edges(m);
  // Two empty inputs would compare equal and prove nothing.
  ASSERT_FALSE(live.empty());
  std::vector<EdgeMetadataRow> rows(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    const EdgeRecord& e = live[i];
    rows[i] = EdgeMetadataRow{};
    rows[i].edge_id = e.id;
    rows[i].from = e.from_id;
    rows[i].to = e.to_id;
    rows[i].label_id = e.label_id;
    rows[i].updated_at = e.updated_at;
    rows[i].weight = e.weight;
    rows[i].valid_from = e.valid_from;
    rows[i].valid_to = e.valid_to;
  }
  const EdgeIndexInputs want = collect_edge_index_inputs_from_rows(
      rows.size(), [&](uint64_t i) -> const EdgeMetadataRow& { return rows[i]; });
  const EdgeIndexInputs got = collect_edge_index_inputs(live, m);
  EXPECT_EQ(got.label_groups, want.label_groups);
  // Compared as flattened postings, so the two sides may place their groups differently within
  // `postings`.
  EXPECT_EQ(flatten(got.out), flatten(want.out));
  EXPECT_EQ(flatten(got.in), flatten(want.in));
}

}  // namespace index_inputs_order_test
}  // namespace velstrand
