/*
 * Drives two planner-statistics builders, one for a flush and one for a compaction, over small
 * hand-made segments and compares the results with counts worked out by hand. The flush tests pass
 * NodeRecord and EdgeRecord lists, while the compaction tests lay out raw record bytes through
 * StoredNodes, because that builder finds a node's properties by row offset in stored payloads.
 * Several tests also call expect_valid, which assembles the parts into a full record and runs the
 * segment check on it. Caps are probed by going just past them or exactly up to them.
 */
#include "stats/planner_stats_build.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/prop_codec.h"
#include "stats/planner_stats_validate.h"

namespace velstrand {
namespace planner_stats_build_test {

// Each id goes into the next slot of ids while len moves along, so the set keeps the order given
// and the list must fit the slots the set has.
NodeLabelSet labels(std::initializer_list<LabelId> ids) {
  NodeLabelSet s;
  for (LabelId id : ids) s.ids[s.len++] = id;
  return s;
}

NodeRecord node(NodeId id, NodeLabelSet l, int64_t updated_at = 0, PropMap props = {}) {
  NodeRecord n;
  n.id = id;
  n.labels = l;
  n.updated_at = updated_at;
  n.props = std::move(props);
  return n;
}

EdgeRecord edge(EdgeId id, NodeId from, NodeId to, LabelId label) {
  EdgeRecord e;
  e.id = id;
  e.from_id = from;
  e.to_id = to;
  e.label_id = label;
  return e;
}

SecondaryIndexManifestEntry node_index(uint64_t id, LabelId label, std::string key, SecondaryIndexKind kind,
                                       SecondaryIndexState state = SecondaryIndexState::Ready) {
  SecondaryIndexManifestEntry d;
  d.index_id = id;
  d.target = SecondaryIndexTarget::node_property(label, std::move(key));
  d.kind = kind;
  d.state = state;
  return d;
}

// Every built record passes the load-time validation of its own segment.
void expect_valid(const PlannerStatsParts& parts, std::span<const SecondaryIndexManifestEntry> decls = {}) {
  // The id 9 goes both into the record and into the facts it is checked against, so the two must
  // stay equal. Node and edge counts come from the parts themselves, and nullopt means the check
  // had no complaint.
  SegmentPlannerStatsV1 r = assemble_planner_stats(parts, {}, 9, PlannerStatsBuildKind::Flush, decls);
  EXPECT_EQ(check_planner_stats_against_segment(r, {9, parts.node_count, parts.edge_count}), std::nullopt);
}

TEST(PlannerStatsBuild, EmptySegmentHasEmptySections) {
  auto parts = build_flush_planner_stats({}, {}, {});
  EXPECT_TRUE(parts.node_label_stats.empty() && parts.timestamp_stats.empty() &&
              parts.property_stats.empty() && parts.adjacency_stats.empty() && parts.node_id_sample.empty());
  EXPECT_TRUE(parts.general_property_stats_complete);
  SegmentPlannerStatsV1 r = assemble_planner_stats(parts, {}, 1, PlannerStatsBuildKind::Flush, {});
  // An empty declaration list still has this nonzero fingerprint, and the empty second argument
  // above ends up as a built_at_ms of 0.
  EXPECT_EQ(r.declaration_fingerprint, 0xcbf29ce484222325u);
  EXPECT_EQ(r.built_at_ms, 0);
  expect_valid(parts);
}

TEST(PlannerStatsBuild, LabelsTimestampsAndSample) {
  std::vector<NodeRecord> nodes;
  for (NodeId id = 1; id <= 1025; ++id) {
    // Nodes 1 to 5 carry three labels and the other 1020 only label 2, so labels 1 and 3 stay
    // small while label 2 passes both the bucket and the sample cap. The time is ten times the id,
    // which makes expected bounds easy to derive.
    nodes.push_back(node(id, id <= 5 ? labels({1, 2, 3}) : labels({2}), static_cast<int64_t>(id) * 10));
  }
  auto parts = build_flush_planner_stats(nodes, {}, {});
  ASSERT_EQ(parts.node_label_stats.size(), 3u);
  // Read as label 1, five nodes, ids 1 to 5, times 10 to 50.
  EXPECT_EQ(parts.node_label_stats[0], (NodeLabelPlannerStats{1, 5, 1, 5, 10, 50}));
  EXPECT_EQ(parts.node_label_stats[1].node_count, 1025u);
  ASSERT_EQ(parts.timestamp_stats.size(), 3u);
  // With fewer nodes than the bucket cap, each of the five distinct times gets a bucket of its
  // own.
  EXPECT_EQ(parts.timestamp_stats[0].buckets.size(), 5u);
  for (const auto& b : parts.timestamp_stats[0].buckets) EXPECT_EQ(b.count, 1u);
  const auto& big = parts.timestamp_stats[1].buckets;
  // Label 2 has 1025 times, so its histogram stops at 64 buckets. The counts must still add up to
  // 1025, and the last upper bound must be the largest time, 1025 * 10 = 10250.
  ASSERT_EQ(big.size(), 64u);
  uint64_t sum = 0;
  for (const auto& b : big) sum += b.count;
  EXPECT_EQ(sum, 1025u);
  EXPECT_EQ(big.back().upper_ms, 10250);
  // One node more than the sample holds: a single id is left out, but the first and last ids must
  // survive so that the sample spans the whole id range.
  ASSERT_EQ(parts.node_id_sample.size(), 1024u);
  EXPECT_EQ(parts.node_id_sample.front(), 1u);
  EXPECT_EQ(parts.node_id_sample.back(), 1025u);
  // Exactly 1024 nodes fit without dropping one. The parts checked below were built before this
  // pop and still describe 1025 nodes.
  nodes.pop_back();
  EXPECT_EQ(build_flush_planner_stats(nodes, {}, {}).node_id_sample.size(), 1024u);
  expect_valid(parts);
}

TEST(PlannerStatsBuild, AdjacencyEntriesAndFanout) {
  std::vector<NodeRecord> nodes;
  for (NodeId id = 1; id <= 20; ++id) nodes.push_back(node(id, labels({1})));
  std::vector<EdgeRecord> edges;
  EdgeId e = 1;
  for (int i = 0; i < 7; ++i) edges.push_back(edge(e++, 1, 2, 5));  // node 1 fans out 7 times
  edges.push_back(edge(e++, 3, 3, 3));                               // a loop
  auto parts = build_flush_planner_stats(nodes, edges, {});
  // Three entries per direction, outgoing first: all labels together (no label id), then label 3,
  // then label 5. That puts outgoing label 5 at index 2 and incoming label 3 at index 4.
  ASSERT_EQ(parts.adjacency_stats.size(), 6u);
  const auto& all_out = parts.adjacency_stats[0];
  EXPECT_EQ(all_out.edge_label_id, std::nullopt);
  EXPECT_EQ(all_out.total_edges, 8u);
  EXPECT_EQ(parts.adjacency_stats[1].edge_label_id, 3u);
  EXPECT_EQ(parts.adjacency_stats[2].edge_label_id, 5u);
  const auto& five = parts.adjacency_stats[2];
  // Node 1 is the only source of label 5, so minimum and percentiles are all 7. The 19 nodes
  // without such an edge do not count as a fan-out of 0.
  EXPECT_EQ(five.min_fanout, 7u);
  EXPECT_EQ(five.p50_fanout, 7u);
  EXPECT_EQ(five.p99_fanout, 7u);
  ASSERT_EQ(five.top_hubs.size(), 1u);
  EXPECT_EQ(parts.adjacency_stats[3].direction, PlannerStatsDirection::Incoming);
  EXPECT_EQ(parts.adjacency_stats[4].source_node_count, 1u);  // the loop, incoming at node 3
  expect_valid(parts);

  // Ten nodes with fan-outs 1..10: p50, p90, p99 at indices 4, 8 and 9.
  edges.clear();
  // Node n gets n edges to node 11, 55 in all, with ids running on from the first batch. Nodes 11
  // to 20 have no outgoing edge; if they counted as zeros, the median would not be 5.
  for (NodeId n = 1; n <= 10; ++n) {
    for (NodeId k = 0; k < n; ++k) edges.push_back(edge(e++, n, 11, 1));
  }
  const auto ten = build_flush_planner_stats(nodes, edges, {}).adjacency_stats[0];
  EXPECT_EQ(ten.p50_fanout, 5u);
  EXPECT_EQ(ten.p90_fanout, 9u);
  EXPECT_EQ(ten.p99_fanout, 10u);
  EXPECT_EQ(ten.top_hubs.front().node_id, 10u);
}

TEST(PlannerStatsBuild, PropertySelectionAndCounts) {
  std::vector<SecondaryIndexManifestEntry> decls = {
      node_index(1, 1, "age", SecondaryIndexKind::Equality),
      node_index(2, 1, "age", SecondaryIndexKind::Range, SecondaryIndexState::Building),
      node_index(3, 1, "absent", SecondaryIndexKind::Equality),
      node_index(4, 9, "other", SecondaryIndexKind::Equality),  // label without nodes
  };
  std::vector<NodeRecord> nodes;
  // 4098 nodes, two more than the 4096 distinct values that get tracked for a declared property,
  // so the overflow path is taken.
  for (NodeId id = 1; id <= 4097 + 1; ++id) {
    PropMap p;
    p["age"] = PropValue::int64(static_cast<int64_t>(id));
    // The same NaN is stored in each node, which is why its distinct count below is exactly 1.
    p["nan"] = PropValue::float64(std::nan(""));
    p["nothing"] = PropValue::null();
    nodes.push_back(node(id, labels({1, 2}), 0, std::move(p)));
  }
  auto parts = build_flush_planner_stats(nodes, {}, decls);
  // The pointer returned points into parts.property_stats, so it holds only while that vector is
  // left alone.
  auto find = [&](LabelId l, std::string_view key) -> const PropertyPlannerStats* {
    for (const auto& p : parts.property_stats) {
      if (p.label_id == l && p.prop_key == key) return &p;
    }
    return nullptr;
  };
  const auto* age = find(1, "age");
  ASSERT_NE(age, nullptr);
  // Declarations 1 and 2 name the same label and key and merge into one entry. The range index
  // counts although its state is still Building.
  EXPECT_EQ(age->tracked_reason, PropertyStatsTrackedReason::DeclaredEqualityAndRange);
  // Past the cap the exact count is given up and only a lower bound of 4096 remains. The numeric
  // summary likewise covers 4096 of the 4098 values.
  EXPECT_EQ(age->exact_distinct_count, std::nullopt);
  EXPECT_EQ(age->distinct_lower_bound, 4096u);
  ASSERT_EQ(age->numeric_summaries.size(), 1u);
  EXPECT_EQ(age->numeric_summaries[0].count, 4096u);
  const auto* absent = find(1, "absent");
  // A declared key that no node has still gets an entry with zero counts, as long as its label has
  // nodes. Label 9 has none, so declaration 4 yields nothing.
  ASSERT_NE(absent, nullptr);
  EXPECT_EQ(absent->present_count, 0u);
  EXPECT_TRUE(absent->top_values.empty() && absent->numeric_summaries.empty());
  EXPECT_EQ(find(9, "other"), nullptr);
  // Declared on label 1, so label 1's sketch skips it; label 2 tracks it in general.
  ASSERT_NE(find(2, "age"), nullptr);
  EXPECT_EQ(find(2, "age")->tracked_reason, PropertyStatsTrackedReason::GeneralTopProperty);
  const auto* nan = find(1, "nan");
  ASSERT_NE(nan, nullptr);
  // NaN values are counted as floats but kept out of the numeric summaries, since they have no
  // place in an ordering.
  EXPECT_EQ(nan->value_kind_counts.float_count, nodes.size());
  EXPECT_TRUE(nan->numeric_summaries.empty());
  EXPECT_EQ(nan->exact_distinct_count, 1u);
  const auto* nothing = find(1, "nothing");
  ASSERT_NE(nothing, nullptr);
  // A stored null counts as present, so for this key both counts are the same.
  EXPECT_EQ(nothing->null_count, nothing->present_count);
  // Declared entries first (by reason), then general ones by present count.
  EXPECT_EQ(parts.property_stats[0].prop_key, "absent");
  EXPECT_EQ(parts.property_stats[1].prop_key, "age");
  expect_valid(parts, decls);
}

TEST(PlannerStatsBuild, GeneralPropertiesKeepTheTop256) {
  std::vector<NodeRecord> nodes;
  for (NodeId id = 1; id <= 300; ++id) {
    PropMap p;
    // Node id holds keys k000 up to k(id-1), so key k occurs in 300 - k nodes: k000 in 300, k255
    // in 45, k299 in one. No two counts tie, which makes the cut after 256 keys unambiguous.
    for (int k = 0; k < static_cast<int>(id); ++k) p[fmt::format("k{:03}", k)] = PropValue::boolean(true);
    nodes.push_back(node(id, labels({1}), 0, std::move(p)));
  }
  auto parts = build_flush_planner_stats(nodes, {}, {});
  ASSERT_EQ(parts.property_stats.size(), 256u);
  EXPECT_EQ(parts.property_stats.front().prop_key, "k000");
  EXPECT_EQ(parts.property_stats.back().prop_key, "k255");
}

// NodeRecords payload bytes holding the given nodes; rows point into it.
struct StoredNodes {
  Bytes data;
  std::vector<CompactionStatsNodeRow> rows;

  // Appends one record: label count 1, label id 1 in four bytes, a two-byte key length, the key,
  // 24 fixed bytes and the packed properties, integers low byte first. With the default one-letter
  // key the properties start at byte 32. The length field limits pad_key to 65534. Rows hold
  // offsets, not pointers, so data may grow, but a span over it must be taken after the last add.
  void add(NodeId id, const PropMap& props, size_t pad_key = 0) {
    CompactionStatsNodeRow row;
    row.id = id;
    row.labels = labels({1});
    row.offset = data.size();
    data.push_back(1);
    for (int i = 0; i < 4; ++i) data.push_back(i == 0 ? 1 : 0);
    const std::string key(pad_key + 1, 'k');
    data.push_back(static_cast<uint8_t>(key.size()));
    data.push_back(static_cast<uint8_t>(key.size() >> 8));
    data.insert(data.end(), key.begin(), key.end());
    Bytes packed;
    (void)encode_props_msgpack(props, packed);
    Bytes fixed(24, 0);
    // The last four of the 24 fixed bytes hold the length of the packed properties; the rest stay
    // zero.
    for (int i = 0; i < 4; ++i) fixed[20 + i] = static_cast<uint8_t>(packed.size() >> (8 * i));
    data.insert(data.end(), fixed.begin(), fixed.end());
    data.insert(data.end(), packed.begin(), packed.end());
    row.length = static_cast<uint32_t>(data.size() - row.offset);
    rows.push_back(row);
  }
};

TEST(PlannerStatsBuild, CompactionSamplesWithinItsBudget) {
  PropMap props;
  props["x"] = PropValue::int64(1);
  StoredNodes small;
  for (NodeId id = 1; id <= 2000; ++id) small.add(id, props);
  const std::span<const uint8_t> src[] = {small.data};
  auto parts = build_compaction_planner_stats(src, small.rows, {}, {});
  ASSERT_TRUE(parts) << parts.error().to_string();
  // Sampling stops at 1024 nodes, which sets the budget and truncated flags and clears the
  // complete flag. Label counts do not depend on the sample, so all 2000 nodes still show there.
  EXPECT_EQ(parts->general_property_sampled_node_count, 1024u);
  EXPECT_TRUE(parts->general_property_budget_exhausted);
  EXPECT_FALSE(parts->general_property_stats_complete);
  EXPECT_TRUE(parts->truncated);
  EXPECT_EQ(parts->node_label_stats[0].node_count, 2000u);
  expect_valid(*parts);

  // Only the rows are cut; the bytes of all 2000 records stay in place. Reaching the cap exactly
  // counts as complete.
  small.rows.resize(1024);
  parts = build_compaction_planner_stats(src, small.rows, {}, {});
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->general_property_stats_complete);
  EXPECT_FALSE(parts->truncated || parts->general_property_budget_exhausted);

  StoredNodes big;
  big.add(1, props, 5 << 20 > 65534 ? 65000 : 0);
  // The budget is charged by the length in the row, here 4194305, not by the bytes really held.
  // The one node is therefore not sampled, and the declared key "x" keeps its entry with a present
  // count of 0.
  big.rows[0].length = (4 << 20) + 1;  // larger than the byte budget on its own
  const std::span<const uint8_t> big_src[] = {big.data};
  std::vector<SecondaryIndexManifestEntry> decls = {node_index(1, 1, "x", SecondaryIndexKind::Equality)};
  parts = build_compaction_planner_stats(big_src, big.rows, {}, decls);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->general_property_sampled_node_count, 0u);
  EXPECT_TRUE(parts->general_property_budget_exhausted);
  ASSERT_EQ(parts->property_stats.size(), 1u);
  EXPECT_EQ(parts->property_stats[0].present_count, 0u);
}

TEST(PlannerStatsBuild, CompactionRefusesDamagedRecords) {
  PropMap props;
  props["x"] = PropValue::int64(1);
  StoredNodes s;
  s.add(7, props);
  struct Case {
    const char* what;
    std::function<void(Bytes&, CompactionStatsNodeRow&)> damage;
    const char* message;
  };
  // Each case damages its own copy of a record with a one-byte key: label count at 0, label id at
  // 1, key length at 5, key at 7, fixed fields from 8, properties from 32. Cutting to 6 bytes
  // leaves half the key length, and cutting to 20 ends inside the fixed fields.
  const std::vector<Case> cases = {
      {"offset past the end", [](Bytes& b, auto& r) { r.offset = b.size(); }, "node 7 record too short for label count"},
      {"label count 11", [](Bytes& b, auto&) { b[0] = 11; }, "node 7 record has invalid label count 11"},
      {"cut in the key length", [](Bytes& b, auto&) { b.resize(6); }, "node 7 record too short for key length"},
      {"cut in the fixed fields", [](Bytes& b, auto&) { b.resize(20); }, "node 7 record too short for props length"},
      {"props past the end", [](Bytes& b, auto&) { b.pop_back(); }, "node 7 props range exceeds record data"},
  };
  for (const auto& c : cases) {
    Bytes data = s.data;
    CompactionStatsNodeRow row = s.rows[0];
    c.damage(data, row);
    // The span is taken after the damage, as a resize changes the size it must report.
    const std::span<const uint8_t> src[] = {data};
    auto parts = build_compaction_planner_stats(src, std::span(&row, 1), {}, {});
    ASSERT_FALSE(parts) << c.what;
    EXPECT_EQ(parts.error().message(), c.message) << c.what;
  }
  Bytes data = s.data;
  // 0xc1 is the one marker MessagePack never assigns. All lengths still fit, so the refusal comes
  // from the property decoder and carries its own error prefix.
  data.back() = 0xc1;
  const std::span<const uint8_t> src[] = {data};
  auto parts = build_compaction_planner_stats(src, s.rows, {}, {});
  ASSERT_FALSE(parts);
  EXPECT_TRUE(parts.error().to_string().starts_with("serialization error: decode node 7 props: "))
      << parts.error().to_string();
}

}  // namespace planner_stats_build_test
}  // namespace velstrand
