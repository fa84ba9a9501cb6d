/*
 * Checks when compaction may take the fast merge and that its output then matches the standard
 * merge. Inputs are real flushes made through CompactionInputs, mostly filled by nodes_from. The
 * first two tests cover the questions asked before merging: whether the standard merge is needed,
 * and whether an edge points at a node that the inputs do not hold. The last two run the fast
 * merge itself, once on disjoint inputs beside a standard merge of the same inputs, and once on
 * inputs sharing a node, which it must refuse.
 */
#include <gtest/gtest.h>

#include "compaction/compaction_merge.h"
#include "compaction_fixture.h"
#include "segment/format/segment_layout.h"

namespace velstrand {
namespace compaction_fast_merge_test {

using namespace velstrand::testing;
using K = ComponentKindCode;

// Both bounds are included. Labels cycle through 1 to 3, every fourth id gets a dense vector and
// every fifth a sparse one, so ids 1 to 3 have neither and id 20 has both. A range of ten nodes
// thus mixes records with and without vectors.
std::vector<WalOp> nodes_from(NodeId first, NodeId last) {
  std::vector<WalOp> ops;
  for (NodeId id = first; id <= last; ++id) {
    NodeRecord n = node_v(id, {static_cast<LabelId>(1 + id % 3)}, fmt::format("k{}", id), 100 + id);
    if (id % 4 == 0) n.dense_vector = DenseVector{1.0f, static_cast<float>(id)};
    if (id % 5 == 0) n.sparse_vector = SparseVector{{static_cast<uint32_t>(id), 0.25f}};
    n.props["n"] = PropValue::int64(static_cast<int64_t>(id));
    ops.push_back(n);
  }
  return ops;
}

struct ChoiceCase {
  const char* name;
  // A range {0, 0} stands for no rows, and the input is still flushed, as an empty segment.
  std::vector<std::pair<NodeId, NodeId>> node_ranges;  // oldest first
  std::vector<std::pair<EdgeId, EdgeId>> edge_ranges;  // same inputs
  // Adds a node deletion to the second, newer input.
  bool tombstone;
  bool rules;
  bool standard;
};

TEST(CompactionChoice, StandardMergeUnlessDisjointAndClean) {
  // Ranges include both ends, so {1, 10} beside {10, 20} shares node 10 and {1, 3} beside {3, 4}
  // shares edge 3. One shared id is enough to need the standard merge, even when the other kind of
  // id is disjoint. Empty inputs overlap with nothing.
  const ChoiceCase cases[] = {
      {"disjoint", {{1, 10}, {11, 20}}, {{1, 2}, {3, 4}}, false, false, false},
      {"node ranges touch", {{1, 10}, {10, 20}}, {{1, 2}, {3, 4}}, false, false, true},
      {"edge ranges overlap", {{1, 10}, {11, 20}}, {{1, 3}, {3, 4}}, false, false, true},
      {"tombstone", {{1, 10}, {11, 20}}, {{1, 2}, {3, 4}}, true, false, true},
      {"prune rules", {{1, 10}, {11, 20}}, {{1, 2}, {3, 4}}, false, true, true},
      {"interleaved", {{1, 20}, {5, 6}}, {{1, 2}, {3, 4}}, false, false, true},
      {"empty inputs", {{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}, false, false, false},
      {"one empty input", {{1, 10}, {0, 0}}, {{1, 2}, {0, 0}}, false, false, false},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionInputs f;
    for (size_t i = 0; i < c.node_ranges.size(); ++i) {
      std::vector<WalOp> ops;
      const auto [first, last] = c.node_ranges[i];
      if (first != 0) ops = nodes_from(first, last);
      const auto [e0, e1] = c.edge_ranges[i];
      if (e0 != 0) {
        // The edges join the first and last node of the same input, so a case that has edges also
        // needs a node range.
        for (EdgeId e = e0; e <= e1; ++e) ops.push_back(flush_edge(e, first, last, 1));
      }
      // Node 999 lies outside every node range above, so the deletion hides no record here: its
      // mere presence calls for the standard merge.
      if (c.tombstone && i == 1) ops.push_back(WalDeleteNode{999, 5});
      f.flush(ops);
    }
    const bool tombstones = compaction_inputs_have_tombstones(f.inputs);
    EXPECT_EQ(tombstones, c.tombstone);
    EXPECT_EQ(compaction_needs_standard_merge(f.inputs, tombstones, c.rules), c.standard);
  }
}

struct EdgeEndsCase {
  const char* name;
  std::vector<std::vector<WalOp>> flushes;  // oldest first
  // True when at least one edge has an end that is absent from the inputs or deleted in them.
  bool lacking;
};

// Node ids spread wider than a bit per id allows are looked up in the
// record index instead.
TEST(CompactionChoice, AnEdgeOntoANodeNoInputHoldsIsFound) {
  const NodeRecord n1 = node_v(1, {1}, "a"), n2 = node_v(2, {1}, "b"), n3 = node_v(3, {1}, "c");
  // These ids are far apart to reach the record index lookup. Node 7000, used below, lies between
  // 5000 and 9000, so comparing an end with the lowest and highest id would not reveal that it is
  // missing.
  const NodeRecord far = node_v(5000, {1}, "far"), farther = node_v(9000, {1}, "farther");
  // Ends may be held by another input than the edge's own, older or newer. A deletion counts as
  // absence even if an older input still stores the node's record.
  const EdgeEndsCase cases[] = {
      {"ends in the one input", {{n1, n2, n3, flush_edge(1, 1, 2, 1), flush_edge(2, 3, 3, 1)}}, false},
      {"ends in two inputs", {{n1, n2}, {n3, flush_edge(1, 3, 1, 1), flush_edge(2, 2, 3, 1)}}, false},
      {"end never held", {{n1, n2, flush_edge(1, 1, 2, 1), flush_edge(2, 2, 99, 1)}}, true},
      {"start never held, older input", {{n1, flush_edge(1, 98, 1, 1)}, {n2, flush_edge(2, 2, 1, 1)}}, true},
      {"both ends never held", {{n1, n2}, {flush_edge(1, 98, 99, 1)}}, true},
      {"end deleted in the one input", {{n1, n2, WalDeleteNode{2, 150}, flush_edge(1, 1, 2, 1)}}, true},
      {"end deleted by a newer input", {{n1, n2, flush_edge(1, 1, 2, 1)}, {WalDeleteNode{2, 150}}}, true},
      {"no edges", {{n1}, {n2}}, false},
      {"sparse ids, ends held", {{n1, far, farther, flush_edge(1, 1, 9000, 1), flush_edge(2, 5000, 1, 1)}}, false},
      {"sparse ids, end never held", {{n1, far, farther, flush_edge(1, 1, 7000, 1)}}, true},
  };
  for (const EdgeEndsCase& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionInputs f;
    for (const std::vector<WalOp>& ops : c.flushes) f.flush(ops);
    EXPECT_EQ(compaction_inputs_lack_edge_ends(f.inputs), c.lacking);
  }
}

TEST(CompactionFastMerge, DisjointInputsReadAsTheStandardMergeDoes) {
  CompactionInputs f;
  std::vector<WalOp> older = nodes_from(1, 10);
  older.push_back(flush_edge(1, 1, 2, 1, 0.5f));
  // A self-loop with bounded validity, [4, 50), so that both merges carry over more than plain
  // edges.
  older.push_back(flush_edge(2, 3, 3, 2, 2.0f, 4, 50));
  f.flush(older);
  std::vector<WalOp> newer = nodes_from(11, 20);
  // Edge 5 runs from the newer input to node 1 in the older one: disjoint ids do not mean that the
  // inputs are unconnected.
  newer.push_back(flush_edge(5, 11, 1, 1));
  newer.push_back(flush_edge(6, 20, 12, 3, 1.5f));
  f.flush(newer);
  // The comparison below only makes sense for inputs that the fast merge accepts.
  ASSERT_FALSE(compaction_needs_standard_merge(f.inputs, false, false));

  auto fast = fast_merge_compaction_segments(f.env, f.out_dir("fast"), 77, f.inputs, std::nullopt, {});
  ASSERT_TRUE(fast) << fast.error().to_string();
  EXPECT_EQ(fast->info.id, 77u);
  EXPECT_EQ(fast->info.segment_format_version, 10u);
  EXPECT_EQ(fast->info.node_count, 20u);
  EXPECT_EQ(fast->info.edge_count, 4u);
  SegmentReaderHandle fast_seg = f.open(f.out_dir("fast"), fast->info);
  SegmentReaderHandle standard_seg = f.standard("standard");
  ASSERT_TRUE(fast_seg && standard_seg);
  const LoadedSegment& a = loaded(fast_seg);
  const LoadedSegment& b = loaded(standard_seg);
  // The bounds go past the highest ids, 20 and 6, and the edge ids have a gap at 3 and 4, so
  // absent ids are compared too.
  EXPECT_EQ(node_reads(a, 22), node_reads(b, 22));
  EXPECT_EQ(edge_reads(a, 8), edge_reads(b, 8));
  // Only the record layout differs: the newest input's data comes first.
  for (K kind : {K::KeyIndex, K::NodeLabelIndex, K::TimestampIndex, K::EdgeTripleIndex,
                 K::AdjOutPostings, K::AdjInIndex, K::EdgeWeightIndex, K::NodeDenseVectorBlob,
                 K::NodeSparseVectorBlob, K::NodeVectorMetadata}) {
    // Compared as stored bytes, which is stricter than equal reads. The record components and
    // their metadata rows are left out, since record offsets differ between the two outputs.
    EXPECT_TRUE(std::ranges::equal(a.unchecked_bytes(kind), b.unchecked_bytes(kind))) << component_kind_variant_name(kind);
  }
  const PayloadBytes records = a.unchecked_bytes(K::NodeRecords);
  // The payload starts with an 8-byte count and then one 16-byte row per node, with the record
  // offset 8 bytes into the row. Node 1's offset is therefore at byte 16, and node 11's ten rows
  // later at byte 176.
  const uint64_t first_offset = detail::load_le<uint64_t>(records.data() + 16);  // node 1
  const uint64_t eleventh = detail::load_le<uint64_t>(records.data() + 16 + 16 * 10);  // node 11
  // The 20 rows end at byte 8 + 320 = 328, where the record data begins. Node 11, the first node
  // of the newest input, sits there, and node 1 comes later.
  EXPECT_EQ(eleventh, 8 + 16 * 20u);
  EXPECT_GT(first_offset, eleventh);
  ASSERT_TRUE(a.degree_sidecar() && b.degree_sidecar());
  EXPECT_TRUE(std::ranges::equal(a.degree_sidecar()->payload.bytes(), b.degree_sidecar()->payload.bytes()));
}

TEST(CompactionFastMerge, DuplicateIdsFail) {
  // Node 3 is in both inputs. The merge is called without asking compaction_needs_standard_merge
  // first, so it has to notice the duplicate itself and fail instead of picking the newer version.
  CompactionInputs f;
  f.flush(nodes_from(1, 3));
  f.flush(nodes_from(3, 4));
  auto out = fast_merge_compaction_segments(f.env, f.out_dir(), 9, f.inputs, std::nullopt, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "corrupt record: fast-merge requires non-overlapping node IDs, found duplicate 3");
}

}  // namespace compaction_fast_merge_test
}  // namespace velstrand
