#include "compaction/compaction_merge.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "compaction_fixture.h"
#include "segment/segment_fixture.h"
#include "segment/format/segment_layout.h"
#include "segment/format/segment_manifest.h"
#include "util/fault_env.h"

namespace velstrand {
namespace compaction_merge_test {

using namespace velstrand::testing;
using K = ComponentKindCode;

// Every packed component a flush or a compaction writes.
const std::vector<K> kPackedKinds = {
    K::NodeRecords,       K::EdgeRecords,        K::NodeMetadata,       K::EdgeMetadata,
    K::Tombstones,        K::NodeVectorMetadata, K::NodeDenseVectorBlob, K::NodeSparseVectorBlob,
    K::KeyIndex,          K::NodeLabelIndex,     K::TimestampIndex,     K::EdgeLabelIndex,
    K::EdgeTripleIndex,   K::AdjOutPostings,     K::AdjOutIndex,        K::AdjInPostings,
    K::AdjInIndex,        K::EdgeWeightIndex,    K::EdgeUpdatedAtIndex, K::EdgeValidFromIndex,
    K::EdgeValidToIndex};

Bytes payload(const LoadedSegment& s, K kind) {
  const PayloadBytes p = s.unchecked_bytes(kind);
  return Bytes(p.begin(), p.end());
}

std::vector<DegreeDeltaEntry> sidecar_entries(const LoadedSegment& s) {
  std::vector<DegreeDeltaEntry> out;
  if (!s.degree_sidecar()) return out;
  for (uint64_t i = 0; i < s.degree_sidecar()->shape.entries; ++i) {
    auto [id, c] = s.degree_sidecar()->entry(i);
    out.push_back({id, c});
  }
  return out;
}

// The degrees a walk of the segment's edges gives: every edge counted once
// as a fresh insert.
std::vector<DegreeDeltaEntry> walked_degrees(const LoadedSegment& s) {
  DegreeDeltaMap deltas;
  for (EdgeId id = 0; id < 64; ++id) {
    auto e = s.get_edge(id);
    if (e && *e) apply_edge_degree_delta(WalOp{**e}, std::nullopt, deltas);
  }
  return degree_delta_entries(degree_cache_from_deltas(deltas));
}

NodeRecord with_vectors(NodeRecord r, std::optional<DenseVector> dense,
                        std::optional<SparseVector> sparse) {
  r.dense_vector = std::move(dense);
  r.sparse_vector = std::move(sparse);
  return r;
}

NodeRecord with_prop(NodeRecord r, std::string name, PropValue v) {
  r.props[std::move(name)] = std::move(v);
  return r;
}

// Three flushes with overwrites, deletions, re-creations, vectors,
// properties and edge validity. The ops a surviving record's newest version
// came from are replayed, with their sequences, into a reference flush.
struct History : CompactionInputs {
  History() {
    flush({node_v(1, {1}, "a"), node_v(2, {1, 2}, "b"), node_v(3, {2}, "c"),
           with_vectors(node_v(4, {3}, "d"), DenseVector{1, 2, 3}, SparseVector{{4, 0.5f}}),
           node_v(5, {1}, "e"), node_v(6, {1}, "f"),
           flush_edge(20, 1, 2, 7, 0.5f), flush_edge(21, 2, 3, 7, 1.0f, 5, 90),
           flush_edge(22, 3, 6, 8, 2.5f), flush_edge(23, 6, 6, 8), flush_edge(24, 1, 1, 7, 2.0f)});
    // Node 5 deleted, node 6 and its edges deleted, node 2 overwritten.
    flush({WalDeleteNode{5, 300}, WalDeleteEdge{22, 300}, WalDeleteEdge{23, 300},
           WalDeleteNode{6, 300},
           with_prop(node_v(2, {2}, "b", 200), "age", PropValue::int64(41)),
           with_vectors(node_v(7, {3}, "g"), DenseVector{9, 8, 7}, std::nullopt),
           flush_edge(25, 2, 7, 9, 0.5f, -4, 9)});
    // Node 5 comes back newer than its tombstone; edge 20 overwritten, 21
    // deleted.
    flush({with_prop(node_v(5, {1, 3}, "e2", 400), "tag", PropValue::string("back")),
           flush_edge(20, 1, 2, 7, 1.0f, 0, 1000), WalDeleteEdge{21, 400},
           flush_edge(26, 5, 1, 9, 0.5f)});
  }

  // The newest surviving version of every id, in its own flush.
  SegmentReaderHandle reference() {
    std::map<uint64_t, std::pair<WalOp, EngineSeq>> nodes, edges;
    std::set<uint64_t> gone_nodes, gone_edges;
    for (const auto& [op, seq] : history) {
      if (const auto* n = std::get_if<NodeRecord>(&op)) {
        nodes.insert_or_assign(n->id, std::pair{op, seq});
      } else if (const auto* e = std::get_if<EdgeRecord>(&op)) {
        edges.insert_or_assign(e->id, std::pair{op, seq});
      } else if (const auto* dn = std::get_if<WalDeleteNode>(&op)) {
        nodes.erase(dn->id);
      } else if (const auto* de = std::get_if<WalDeleteEdge>(&op)) {
        edges.erase(de->id);
      }
    }
    MemtableHandle m = empty_memtable();
    for (const auto& [id, op] : nodes) apply_op_to_memtable(*m, op.first, op.second);
    DegreeDeltaMap deltas;
    for (const auto& [id, op] : edges) {
      apply_op_to_memtable(*m, op.first, op.second);
      apply_edge_degree_delta(op.first, std::nullopt, deltas);
    }
    const std::string dir = out_dir("reference");
    auto built = build_flush(env, *m, dir, degree_delta_entries(degree_cache_from_deltas(deltas)), 900);
    EXPECT_TRUE(built);
    auto info = complete_flush_segment(env, dir, 900, std::move(built->output));
    EXPECT_TRUE(info);
    return open(dir, *info);
  }
};

TEST(CompactionMerge, OutputReadsExactlyLikeAFlushOfTheSurvivors) {
  History h;
  ASSERT_TRUE(compaction_inputs_have_tombstones(h.inputs));
  CompactionMergePlan plan;
  SegmentReaderHandle merged = h.standard("merged", {}, &plan);
  ASSERT_TRUE(merged);
  SegmentReaderHandle reference = h.reference();
  ASSERT_TRUE(reference);
  const LoadedSegment& m = loaded(merged);
  const LoadedSegment& r = loaded(reference);

  // Same reads, write sequences included.
  EXPECT_EQ(node_reads(m, 10), node_reads(r, 10));
  EXPECT_EQ(edge_reads(m, 30), edge_reads(r, 30));
  // Same stored bytes for every component, indexes included.
  for (K kind : kPackedKinds) {
    EXPECT_EQ(payload(m, kind), payload(r, kind)) << component_kind_variant_name(kind);
  }
  auto manifest = read_segment_manifest(h.env, h.out_dir("merged"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(payload_of(h.out_dir("merged"), *find_record(manifest->components, K::Tombstones)),
            Bytes(8, 0));
  EXPECT_TRUE(m.node_tombstones().empty() && m.edge_tombstones().empty());

  // A tombstone hides only its own and older inputs: node 5 came back in
  // the newest input, node 6 stays deleted and so do its edges.
  EXPECT_NE(node_reads(m, 10)[5], "-");
  EXPECT_EQ(node_reads(m, 10)[6], "-");
  EXPECT_EQ(edge_reads(m, 30)[22], "-");
  EXPECT_EQ(node_reads(m, 10)[2].find("u=200") != std::string::npos, true);
  ASSERT_EQ(plan.node_winners.size(), 6u);
  EXPECT_EQ(plan.node_winners[4].meta.node_id, 5u);
  EXPECT_EQ(plan.node_winners[4].input, 0u);
  EXPECT_EQ(plan.node_winners[0].input, 2u);  // node 1, only in the oldest input
  EXPECT_EQ(plan.node_winners[1].input, 1u);  // node 2, overwritten in the middle one

  // The summed sidecar counts deletions already: it equals a walk of the
  // merged edges.
  ASSERT_TRUE(m.degree_sidecar());
  EXPECT_EQ(sidecar_entries(m), walked_degrees(m));
  EXPECT_EQ(sidecar_entries(m), sidecar_entries(r));
}

TEST(CompactionMerge, ResultNamesTheOutputAndFormatTen) {
  History h;
  auto plan = build_compaction_merge_plan(h.inputs, {});
  ASSERT_TRUE(plan);
  auto out = merge_compaction_segments(h.env, h.out_dir(), 4242, h.inputs, std::move(*plan),
                                       std::nullopt, true, {});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->info.id, 4242u);
  EXPECT_EQ(out->info.segment_format_version, 10u);
  EXPECT_EQ(out->info.node_count, 6u);
  EXPECT_EQ(out->info.edge_count, 4u);
  EXPECT_TRUE(out->failed_equality_indexes.empty() && out->failed_range_indexes.empty());
  EXPECT_TRUE(h.open(h.out_dir(), out->info));
}

TEST(CompactionMerge, EmptyPlanWritesAnEmptySegment) {
  CompactionInputs f;
  f.flush({node_v(1, {1}, "a")});
  auto out = merge_compaction_segments(f.env, f.out_dir(), 9, f.inputs, CompactionMergePlan{},
                                       std::nullopt, true, {});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->info.node_count, 0u);
  EXPECT_EQ(out->info.edge_count, 0u);
  SegmentReaderHandle seg = f.open(f.out_dir(), out->info);
  ASSERT_TRUE(seg);
  EXPECT_EQ(payload(loaded(seg), K::NodeRecords), Bytes(8, 0));
  EXPECT_EQ(payload(loaded(seg), K::EdgeRecords), Bytes(8, 0));
  EXPECT_EQ(payload(loaded(seg), K::NodeMetadata).size(), 56u);
}

// Without any vector, the output still carries every kind its contract
// marks required: the vector components with no bytes, read as no vectors.
TEST(CompactionMerge, AnOutputWithoutVectorsCarriesEveryRequiredKind) {
  CompactionInputs f;
  f.flush({node_v(1, {1}, "a"), node_v(2, {1}, "b")});
  f.flush({node_v(3, {1}, "c")});
  SegmentReaderHandle seg = f.standard("merged");
  ASSERT_TRUE(seg);
  auto manifest = read_segment_manifest(f.env, f.out_dir("merged"));
  ASSERT_TRUE(manifest);
  for (uint32_t ord = 0; ord < kComponentKindCount; ++ord) {
    const auto code = static_cast<K>(ord);
    if (kind_code_has_index_id(code) || !kind_contract(code).requirement.is_required()) continue;
    EXPECT_NE(find_record(manifest->components, code), nullptr) << component_kind_variant_name(code);
  }
  for (K kind : {K::NodeVectorMetadata, K::NodeDenseVectorBlob, K::NodeSparseVectorBlob}) {
    EXPECT_EQ(find_record(manifest->components, kind)->payload_len, 0u)
        << component_kind_variant_name(kind);
  }
  const auto node = loaded(seg).get_node(3);
  ASSERT_TRUE(node && *node);
  EXPECT_FALSE((*node)->dense_vector || (*node)->sparse_vector);
}

TEST(CompactionMerge, RecordSpanPastTheInputFailsAndLeavesTheDirectory) {
  CompactionInputs f;
  f.flush({node_v(1, {1}, "a"), node_v(2, {1}, "b")});
  auto plan = build_compaction_merge_plan(f.inputs, {});
  ASSERT_TRUE(plan);
  const uint64_t len = loaded(f.inputs[0]).unchecked_bytes(K::NodeRecords).size();
  NodeMetadataRow& row = plan->node_winners[1].meta;
  row.data_len = static_cast<uint32_t>(len - row.data_offset + 1);
  const uint64_t start = row.data_offset;
  auto out = merge_compaction_segments(f.env, f.out_dir(), 9, f.inputs, std::move(*plan),
                                       std::nullopt, true, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            fmt::format("corrupt record: node 2 data span [{}, {}) exceeds mmap length {}",
                        start, len + 1, len));
  auto stat = f.env.stat(f.out_dir());
  EXPECT_TRUE(stat);  // the caller removes it
}

TEST(CompactionMerge, TwoSurvivorsHoldingOneKeyUnderOneLabelFail) {
  CompactionInputs f;
  f.flush({node_v(1, {4}, "same")});
  f.flush({node_v(2, {4}, "same")});
  auto plan = build_compaction_merge_plan(f.inputs, {});
  ASSERT_TRUE(plan);
  auto out = merge_compaction_segments(f.env, f.out_dir(), 9, f.inputs, std::move(*plan),
                                       std::nullopt, true, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "invalid operation: duplicate live node key membership for label 4 and key 'same'");
}

// Inputs whose metadata rows do not ascend (a reader's searches would miss
// rows of them) still plan as a walk of the rows, newest input first, gives:
// the first row of an id decides it, and the choice is the same as for the
// same rows in order.
TEST(CompactionPlan, RowsOutOfOrderOrRepeatedPlanAsAWalkOfThem) {
  testing::TempDir tmp;
  Env& env = default_env();
  auto open_fixture = [&](const std::string& name, testing::FixtureSegment f) {
    auto written = testing::write_fixture_segment(env, tmp.file(name), f);
    EXPECT_TRUE(written) << written.error().to_string();
    auto seg = open_segment(env, written->dir, written->info, std::nullopt, {});
    EXPECT_TRUE(seg) << seg.error().to_string();
    return *seg;
  };
  // The newer input overwrites edge 12 and deletes edge 13.
  testing::FixtureSegment newer = testing::small_fixture();
  newer.segment_id = 8;
  newer.edges = {newer.edges[2]};
  newer.edges[0].updated_at = 999;
  newer.node_tombstones.clear();
  newer.edge_tombstones = {{13, DeletionMark{600, 70}}};
  const SegmentReaderHandle newer_seg = open_fixture("newer", newer);

  // Reorders the older input's edge rows (a count, then 80-byte rows).
  using Reorder = std::function<void(std::vector<Bytes>&)>;
  struct Case {
    const char* name;
    Reorder reorder;
    // (edge id, input, updated_at) of the winners.
    std::vector<std::tuple<EdgeId, uint64_t, int64_t>> winners;
  };
  const std::vector<std::tuple<EdgeId, uint64_t, int64_t>> in_order = {{10, 1, 110}, {11, 1, 120}, {12, 0, 999}};
  const Case cases[] = {
      {"ascending", [](std::vector<Bytes>&) {}, in_order},
      {"reversed", [](std::vector<Bytes>& rows) { std::reverse(rows.begin(), rows.end()); }, in_order},
      {"first row repeated", [](std::vector<Bytes>& rows) { rows[1] = rows[0]; }, {{10, 1, 110}, {12, 0, 999}}},
  };
  std::optional<WinnerList<EdgeMergeWinner>> ascending;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FixtureSegment older = testing::small_fixture();
    older.mutate_payload = [&](ComponentKindCode kind, Bytes& b) {
      if (kind != ComponentKindCode::EdgeMetadata) return;
      std::vector<Bytes> rows;
      for (size_t at = 8; at + 80 <= b.size(); at += 80) rows.emplace_back(b.begin() + at, b.begin() + at + 80);
      c.reorder(rows);
      b.resize(8);
      for (const Bytes& r : rows) b.insert(b.end(), r.begin(), r.end());
    };
    const std::vector<SegmentReaderHandle> inputs = {newer_seg, open_fixture(c.name, older)};
    auto plan = build_compaction_merge_plan(inputs, {});
    ASSERT_TRUE(plan) << plan.error().to_string();
    std::vector<std::tuple<EdgeId, uint64_t, int64_t>> got;
    for (const EdgeMergeWinner& w : plan->edge_winners) got.emplace_back(w.meta.edge_id, w.input, w.meta.updated_at);
    EXPECT_EQ(got, c.winners);
    ASSERT_EQ(plan->node_winners.size(), 3u);
    for (const NodeMergeWinner& w : plan->node_winners) EXPECT_EQ(w.input, 0u);
    if (!ascending) {
      ascending = plan->edge_winners;
    } else if (c.winners == in_order) {
      // The rows' own fields, record locations included, whatever the order.
      for (size_t i = 0; i < ascending->size(); ++i) {
        EXPECT_EQ(plan->edge_winners[i].meta.data_offset, (*ascending)[i].meta.data_offset);
        EXPECT_EQ(plan->edge_winners[i].meta.last_write_seq, (*ascending)[i].meta.last_write_seq);
      }
    }
  }
}

// ---- prune rules ----

struct PruneCase {
  const char* name;
  ResolvedPrunePolicy rule;
  std::vector<NodeId> pruned;
  uint64_t edges_auto_pruned;
};

// Inputs whose id ranges interleave are merged as sorted runs, in several
// pieces once they hold enough rows: every id is decided by its newest
// version (a delete removing it), as a model of the history says, the
// winners ascending; the empty input and the already ordered layout (one
// input after another in id order) plan alike.
TEST(CompactionPlan, InterleavedInputsMergeToTheNewestVersionOfEveryId) {
  for (const bool interleaved : {true, false}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "ordered");
    CompactionInputs f;
    constexpr uint64_t kPerInput = 40000;
    for (uint64_t s = 0; s < 3; ++s) {
      std::vector<WalOp> ops;
      for (uint64_t i = 0; i < kPerInput; ++i) {
        // Interleaved: ids of every input spread over the whole range, a
        // third of them shared with the input before; ordered: each input
        // above the one before.
        const uint64_t id = interleaved ? 1 + i * 2 + (s % 2) + (i % 3 == 0 ? 0 : s * 7) : 1 + s * 3 * kPerInput + i;
        if (i % 4 == 0) ops.push_back(node_v(id, {LabelId(1 + (id + s) % 3)}, fmt::format("n{}", id), int64_t(s)));
        // Node 1 is in the oldest input either way.
        EdgeRecord e = flush_edge(id, 1, 1, LabelId(1 + s), 1.0f);
        e.updated_at = int64_t(s * 10 + i % 5);
        ops.push_back(std::move(e));
      }
      if (s > 0) {
        for (uint64_t i = 0; i < kPerInput; i += 97) ops.emplace_back(WalDeleteEdge{1 + i * 2, 500});
      }
      f.flush(std::move(ops));
    }
    f.flush({});
    // The model: the last op of every id, in history order.
    std::map<EdgeId, std::optional<uint64_t>> edges;  // id -> flush holding its version
    std::map<NodeId, uint64_t> nodes;
    for (const auto& entry : f.history) {
      const WalOp& op = entry.first;
      if (const auto* e = std::get_if<EdgeRecord>(&op)) edges[e->id] = e->updated_at / 10;
      if (const auto* d = std::get_if<WalDeleteEdge>(&op)) edges[d->id] = std::nullopt;
      if (const auto* n = std::get_if<NodeRecord>(&op)) nodes[n->id] = uint64_t(n->updated_at);
    }
    auto plan = build_compaction_merge_plan(f.inputs, {});
    ASSERT_TRUE(plan) << plan.error().to_string();
    // Inputs are newest first: flush k of four is input 3 - k.
    std::vector<std::pair<uint64_t, uint64_t>> want_edges, got_edges, want_nodes, got_nodes;
    for (const auto& [id, from] : edges) {
      if (from) want_edges.emplace_back(id, 3 - *from);
    }
    for (const auto& [id, from] : nodes) want_nodes.emplace_back(id, 3 - from);
    for (const EdgeMergeWinner& w : plan->edge_winners) got_edges.emplace_back(w.meta.edge_id, w.input);
    for (const NodeMergeWinner& w : plan->node_winners) got_nodes.emplace_back(w.meta.node_id, w.input);
    EXPECT_EQ(got_edges, want_edges);
    EXPECT_EQ(got_nodes, want_nodes);
  }
}

TEST(CompactionPrune, RulesPruneTheNewestVersionAndCountHangingEdges) {
  constexpr int64_t kNow = 1'000'000;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  CompactionInputs f;
  // Node 6 is old in the oldest input but recent in the newest.
  f.flush({node_v(1, {1}, "a", kNow - 1001, 0.5f), node_v(2, {1}, "b", kNow - 1000, 0.75f),
           node_v(3, {2}, "c", kNow - 5000, nan), node_v(4, {2}, "d", kNow, 2.0f),
           node_v(6, {1}, "f", 0), node_v(7, {3}, "g", kNow), flush_edge(30, 1, 4, 1),
           flush_edge(31, 1, 3, 1), flush_edge(32, 4, 2, 1), flush_edge(33, 4, 7, 1)});
  f.flush({node_v(6, {1}, "f", kNow), WalDeleteNode{7, kNow}, WalDeleteEdge{33, kNow}});

  const PruneCase cases[] = {
      {"age off by one", {1000, std::nullopt, std::nullopt}, {1, 3}, 2},
      {"weight 0.5 and NaN", {std::nullopt, 0.5f, std::nullopt}, {1, 3}, 2},
      {"label", {std::nullopt, std::nullopt, 2}, {3, 4}, 3},
      {"label and age", {1000, std::nullopt, 1}, {1}, 2},
      {"no criterion matches everything", {}, {1, 2, 3, 4, 6}, 3},
  };
  for (const PruneCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedPrunePolicy rules[] = {c.rule};
    auto plan = build_compaction_merge_plan(f.inputs, rules, kNow);
    ASSERT_TRUE(plan) << plan.error().to_string();
    std::vector<NodeId> pruned(plan->auto_pruned_nodes.begin(), plan->auto_pruned_nodes.end());
    std::sort(pruned.begin(), pruned.end());
    EXPECT_EQ(pruned, c.pruned);
    EXPECT_EQ(plan->edges_auto_pruned, c.edges_auto_pruned);
    for (const NodeMergeWinner& w : plan->node_winners) {
      EXPECT_FALSE(plan->auto_pruned_nodes.contains(w.meta.node_id));
      EXPECT_NE(w.meta.node_id, 7u);  // tombstoned, never counted
    }
  }
  auto none = build_compaction_merge_plan(f.inputs, {}, kNow);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->auto_pruned_nodes.empty());
  EXPECT_EQ(none->edges_auto_pruned, 0u);
  EXPECT_EQ(none->node_winners.size(), 5u);
  EXPECT_EQ(none->edge_winners.size(), 3u);
}

TEST(CompactionPrune, PrunedOutputHasNoDegreeFile) {
  CompactionInputs f;
  f.flush({node_v(1, {1}, "a", 100, 0.5f), node_v(2, {1}, "b", 100, 0.75f),
           flush_edge(10, 1, 2, 1), flush_edge(11, 2, 2, 1)});
  const ResolvedPrunePolicy rules[] = {{std::nullopt, 0.5f, std::nullopt}};
  CompactionMergePlan plan;
  SegmentReaderHandle seg = f.standard("pruned", rules, &plan);
  ASSERT_TRUE(seg);
  EXPECT_EQ(plan.auto_pruned_nodes.size(), 1u);
  EXPECT_EQ(plan.edges_auto_pruned, 1u);
  EXPECT_FALSE(loaded(seg).degree_sidecar());
  EXPECT_FALSE(f.env.stat(f.out_dir("pruned") + "/degree_delta.dat"));
  EXPECT_EQ(node_reads(loaded(seg), 2)[1], "-");
  EXPECT_EQ(edge_reads(loaded(seg), 11)[10], "-");
  EXPECT_NE(edge_reads(loaded(seg), 11)[11], "-");
}

// ---- degree files ----

TEST(CompactionDegrees, AnInputWithoutASoundDegreeFileLeavesNone) {
  for (const bool damage : {false, true}) {
    SCOPED_TRACE(damage ? "damaged entry" : "missing file");
    CompactionInputs f;
    f.flush({node_v(1, {1}, "a"), node_v(2, {1}, "b"), flush_edge(10, 1, 2, 1)}, damage);
    f.flush({node_v(3, {1}, "c"), flush_edge(11, 3, 1, 1)});
    if (damage) {
      // Open checks only the header and the length: a flipped counter byte
      // passes it and fails the merge's CRC check.
      const std::string path = f.dirs[0] + "/degree_delta.dat";
      std::string bytes = read_file(path);
      bytes[bytes.size() - 20] ^= 1;
      write_file(path, bytes);
      f.reopen(0);
      ASSERT_TRUE(loaded(f.inputs.back()).degree_sidecar());
    }
    ASSERT_TRUE(compaction_inputs_lack_degree_sidecar(f.inputs) != damage);
    SegmentReaderHandle seg = f.standard("out");
    ASSERT_TRUE(seg);
    EXPECT_FALSE(loaded(seg).degree_sidecar());
    EXPECT_FALSE(f.env.stat(f.out_dir() + "/degree_delta.dat"));
    EXPECT_EQ(edge_reads(loaded(seg), 11).back().substr(0, 7), "edge 11");
  }
}

// Enough nodes for the sum to run in several node-id ranges: inputs that
// share nodes, one whose deletions bring some sums back to zero, weights
// that add exactly in any order. The output holds, per node, the sum of the
// inputs' entries, and no entry whose sum is zero.
TEST(CompactionDegrees, SumsOverManyNodesMatchTheInputsAdded) {
  constexpr NodeId kNodes = 60000;
  CompactionInputs f;
  std::vector<WalOp> first, second, third;
  // Every end is held, so that no edge is dropped.
  for (NodeId n = 1; n <= kNodes; ++n) first.push_back(node_v(n, {1}, fmt::format("n{}", n)));
  for (EdgeId e = 0; e < kNodes / 2; ++e) {
    first.push_back(flush_edge(1 + e, 1 + e, 1 + e + kNodes / 2, 1, 0.5f));
  }
  for (EdgeId e = 0; e < kNodes / 4; ++e) {
    second.push_back(flush_edge(100000 + e, 1 + 2 * e, 1 + (7 * e) % kNodes, 2, 0.25f));
  }
  // Every tenth edge of the first input deleted: its ends lose that edge.
  for (EdgeId e = 0; e < kNodes / 2; e += 10) third.emplace_back(WalDeleteEdge{1 + e, 500});
  f.flush(first);
  f.flush(second);
  f.flush(third);
  std::map<NodeId, NodeDegreeDelta> want;
  for (const SegmentReaderHandle& in : f.inputs) {
    for (const DegreeDeltaEntry& e : sidecar_entries(loaded(in))) {
      NodeDegreeDelta& d = want[e.node_id];
      d.out_edges += e.delta.out_edges;
      d.in_edges += e.delta.in_edges;
      d.out_weight += e.delta.out_weight;
      d.in_weight += e.delta.in_weight;
      d.self_loops += e.delta.self_loops;
      d.self_loop_weight += e.delta.self_loop_weight;
      d.walk_only_edges += e.delta.walk_only_edges;
    }
  }
  std::vector<DegreeDeltaEntry> expected;
  for (const auto& [node, d] : want) {
    if (!d.is_zero()) expected.push_back({node, d});
  }
  ASSERT_GT(expected.size(), 3 * 16384u);
  ASSERT_LT(expected.size(), want.size());  // some sums are zero
  SegmentReaderHandle seg = f.standard("out");
  ASSERT_TRUE(seg);
  const std::vector<DegreeDeltaEntry> got = sidecar_entries(loaded(seg));
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].node_id, expected[i].node_id) << i;
    ASSERT_EQ(got[i].delta, expected[i].delta) << got[i].node_id;
  }
}

// Edges the merge drops with an end take back what they added to the
// inputs' degree files: an edge written onto a node already deleted, a
// self-loop there, one of bounded validity onto a node no input holds. The
// output's file then equals a walk of the edges it keeps, in a merge of
// every source, in one of every segment beside memtables and in one of
// newer segments only.
TEST(CompactionDegrees, EdgesDroppedWithAnEndLeaveTheSum) {
  CompactionInputs f;
  f.flush({node_v(1, {1}, "a"), node_v(2, {1}, "b"), node_v(3, {1}, "c"), flush_edge(10, 1, 2, 1)});
  f.flush({WalDeleteNode{3, 150}, flush_edge(11, 1, 3, 1, 0.5f), flush_edge(12, 3, 3, 1, 2.0f),
           flush_edge(13, 2, 9, 1, 1.0f, 0, 1000)});
  f.flush({flush_edge(14, 2, 1, 2, 0.25f), flush_edge(11, 1, 3, 1, 0.75f)});
  auto merged = [&](std::span<const SegmentReaderHandle> inputs, CompactionReach reach, const std::string& name) {
    auto plan = build_compaction_merge_plan(inputs, {}, reach);
    EXPECT_TRUE(plan) << plan.error().to_string();
    if (!plan) return SegmentReaderHandle{};
    auto out = merge_compaction_segments(f.env, f.out_dir(name), 901, inputs, std::move(*plan), std::nullopt,
                                         true, {});
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? f.open(f.out_dir(name), out->info) : nullptr;
  };
  // Node 9 may live in a source the merge does not see, but for a merge of
  // every source: edge 13 stays there.
  const struct {
    const char* name;
    std::span<const SegmentReaderHandle> inputs;
    CompactionReach reach;
    bool keeps_13;
  } cases[] = {
      {"every source", f.inputs, CompactionReach::AllSegments, false},
      {"every segment beside memtables", f.inputs, CompactionReach::AllSegmentsBesideMemtables, true},
      {"newer segments", std::span(f.inputs).first(2), CompactionReach::NewerSegments, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentReaderHandle seg = merged(c.inputs, c.reach, c.name);
    ASSERT_TRUE(seg);
    ASSERT_TRUE(loaded(seg).degree_sidecar());
    EXPECT_EQ(edge_reads(loaded(seg), 14)[11], "-");
    EXPECT_EQ(edge_reads(loaded(seg), 14)[13] != "-", c.keeps_13);
    EXPECT_EQ(sidecar_entries(loaded(seg)), walked_degrees(loaded(seg)));
  }
}

// Each file-system call of both merges failed in turn: the merge reports
// the failure, unless the call belonged to the advisory planner statistics,
// whose failure only leaves planner_stats.dat out of the output.
TEST(CompactionFaults, EveryFailedCallEndsTheMergeWithItsError) {
  History h;
  const FsOp ops[] = {FsOp::OpenWritable, FsOp::Append, FsOp::WriteAt, FsOp::Sync,
                      FsOp::Rename,       FsOp::CreateDir, FsOp::SyncDir};
  auto run = [&](Env& env, const std::string& dir, bool fast) {
    if (fast) return fast_merge_compaction_segments(env, dir, 9, std::span(h.inputs).first(1),
                                                    std::nullopt, {});
    auto plan = build_compaction_merge_plan(h.inputs, {});
    EXPECT_TRUE(plan);
    return merge_compaction_segments(env, dir, 9, h.inputs, std::move(*plan), std::nullopt, true, {});
  };
  int dir_no = 0;
  for (const bool fast : {false, true}) {
    FaultInjectionEnv counting;
    ASSERT_TRUE(run(counting, h.out_dir(fmt::format("clean{}", fast)), fast));
    ASSERT_GT(counting.calls(FsOp::Sync), 2u);
    for (FsOp op : ops) {
      for (uint64_t k = 0; k < counting.calls(op); ++k) {
        SCOPED_TRACE(::testing::Message() << (fast ? "fast" : "standard") << " op "
                                          << static_cast<int>(op) << " call " << k);
        FaultInjectionEnv env;
        env.fail_at(op, k);
        const std::string dir = h.out_dir(fmt::format("f{}", dir_no++));
        auto out = run(env, dir, fast);
        if (out) {
          EXPECT_FALSE(std::filesystem::exists(dir + "/planner_stats.dat"));
          continue;
        }
        EXPECT_EQ(out.error().kind(), EngineErrorKind::IoError) << out.error().to_string();
      }
    }
  }
}

}  // namespace compaction_merge_test
}  // namespace velstrand
