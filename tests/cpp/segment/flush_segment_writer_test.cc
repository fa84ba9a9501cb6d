/*
 * Flushes small memtables through build_flush and checks the resulting segment byte by byte. The
 * usual path is memtable_of, then build_flush, then find_record and payload_of to fetch one
 * component, whose fields le_at reads at fixed offsets. Those offsets are worked out by hand from
 * the rows each memtable must yield, so a change of layout or of a fixture's operations has to be
 * carried through to the numbers here. The last tests also cover the layout helpers for varints,
 * valid_to codes and weight keys, and the limits on node keys.
 */
#include "segment/flush_segment_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "flush_fixture.h"
#include "segment/segment_layout.h"
#include "util/hash.h"

namespace velstrand {
namespace flush_segment_writer_test {

using namespace velstrand::testing;
using K = ComponentKindCode;

constexpr int64_t kOpen = kValidToOpenEnded;

// Keeps the record order, because the tests compare the sequence of kinds and not just the set.
std::vector<K> kinds_of(const std::vector<ComponentRecord>& records) {
  std::vector<K> out;
  for (const auto& r : records) out.push_back(r.kind.code());
  return out;
}

// In the order the records must have; the container record comes after the last of these.
const std::vector<K> kIndexKinds = {
    K::KeyIndex,      K::NodeLabelIndex,     K::TimestampIndex,     K::EdgeLabelIndex,
    K::EdgeTripleIndex, K::AdjOutPostings,   K::AdjOutIndex,        K::AdjInPostings,
    K::AdjInIndex,    K::EdgeWeightIndex,    K::EdgeUpdatedAtIndex, K::EdgeValidFromIndex,
    K::EdgeValidToIndex};

TEST(FlushSegmentWriter, EmptyMemtableGivesMinimalComponentsInRecordOrder) {
  TempDir tmp;
  MemtableHandle m = empty_memtable();
  auto built = build_flush(default_env(), *m, tmp.file("seg_0001.tmp"));
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& records = built->output.components;

  // The vector components too, each in its empty form.
  std::vector<K> expected = {K::DegreeDelta,  K::PlannerStats,      K::NodeRecords,
                             K::EdgeRecords,  K::NodeMetadata,      K::EdgeMetadata,
                             K::Tombstones,   K::NodeVectorMetadata, K::NodeDenseVectorBlob,
                             K::NodeSparseVectorBlob};
  expected.insert(expected.end(), kIndexKinds.begin(), kIndexKinds.end());
  expected.push_back(K::PackedSegmentContainer);
  EXPECT_EQ(kinds_of(records), expected);

  for (const auto& r : records) {
    // An empty component is by default a lone u64 count of zero; the exceptions follow.
    uint64_t want = 8;
    if (r.kind.code() == K::NodeMetadata) want = 56;
    if (r.kind.code() == K::AdjOutPostings || r.kind.code() == K::AdjInPostings) want = 0;
    if (r.kind.code() == K::NodeVectorMetadata || r.kind.code() == K::NodeDenseVectorBlob ||
        r.kind.code() == K::NodeSparseVectorBlob) {
      want = 0;
    }
    if (r.kind.code() == K::DegreeDelta) want = 36;
    // The lengths of these two are not pinned here.
    if (r.kind.code() == K::PackedSegmentContainer || r.kind.code() == K::PlannerStats) continue;
    EXPECT_EQ(r.payload_len, want) << r.kind.to_string();
    if (want == 8) {
      EXPECT_EQ(payload_of(built->dir, r), Bytes(8, 0)) << r.kind.to_string();
    }
  }
  // Without nodes there are no rows, so the label offsets start right after the 48-byte header.
  // They hold one entry more than there are nodes, here a single 0, which puts the start of the
  // label ids at 48 + 8 = 56.
  const Bytes meta = payload_of(built->dir, *find_record(records, K::NodeMetadata));
  EXPECT_EQ(le_at<uint16_t>(meta, 8), 48);
  EXPECT_EQ(le_at<uint16_t>(meta, 10), 8);
  EXPECT_EQ(le_at<uint64_t>(meta, 16), 48u);
  EXPECT_EQ(le_at<uint64_t>(meta, 24), 48u);
  EXPECT_EQ(le_at<uint64_t>(meta, 32), 56u);
  EXPECT_EQ(le_at<uint64_t>(meta, 48), 0u);
  EXPECT_EQ(built->output.node_count, 0u);
}

// The counterpart of the empty memtable test, where an empty list still yields a DegreeDelta
// record.
TEST(FlushSegmentWriter, WithoutDegreeListNoDegreeFile) {
  TempDir tmp;
  MemtableHandle m = empty_memtable();
  auto built = build_flush(default_env(), *m, tmp.file("b"), std::nullopt);
  ASSERT_TRUE(built);
  EXPECT_EQ(find_record(built->output.components, K::DegreeDelta), nullptr);
}

TEST(FlushSegmentWriter, NodeDeletedAndRecreatedIsARecordNotATombstone) {
  TempDir tmp;
  // The last operation on an id decides: node 6 ends with a write and stays live, edge 4 ends with
  // a delete and leaves a tombstone.
  MemtableHandle m = memtable_of({flush_node(6, {1}, "six"), WalDeleteNode{6, 10},
                                  flush_node(6, {2}, "six"), flush_edge(4, 6, 6, 1),
                                  WalDeleteEdge{4, 11}});
  auto built = build_flush(default_env(), *m, tmp.file("b"));
  ASSERT_TRUE(built);
  ASSERT_EQ(built->live.nodes.size(), 1u);
  EXPECT_EQ(built->live.nodes[0].labels.ids[0], 2u);
  const Bytes ts = payload_of(built->dir, *find_record(built->output.components, K::Tombstones));
  ASSERT_EQ(le_at<uint64_t>(ts, 0), 1u);
  EXPECT_EQ(ts[8], 1);  // only the edge
  EXPECT_EQ(le_at<uint64_t>(ts, 9), 4u);
  // The label the node lost has no group any more.
  const Bytes nl = payload_of(built->dir, *find_record(built->output.components, K::NodeLabelIndex));
  ASSERT_EQ(le_at<uint64_t>(nl, 0), 1u);
  EXPECT_EQ(le_at<uint32_t>(nl, 8), 2u);
}

TEST(FlushSegmentWriter, VectorComponentsFollowTombstonesAKindWithoutVectorsEmpty) {
  TempDir tmp;
  NodeRecord a = flush_node(1, {1}, "a");
  NodeRecord b = flush_node(2, {1}, "b");
  b.dense_vector = DenseVector{1.0f, 2.0f, 3.0f, 4.0f};
  NodeRecord c = flush_node(3, {1}, "c");
  c.dense_vector = DenseVector{5.0f};
  MemtableHandle m = memtable_of({a, b, c});
  auto built = build_flush(default_env(), *m, tmp.file("b"));
  ASSERT_TRUE(built) << built.error().to_string();
  const auto kinds = kinds_of(built->output.components);
  // The slice below reads up to position 11, so a shorter list must stop the test first.
  ASSERT_GE(kinds.size(), 11u);
  EXPECT_EQ(std::vector<K>(kinds.begin() + 6, kinds.begin() + 11),
            (std::vector<K>{K::Tombstones, K::NodeVectorMetadata, K::NodeDenseVectorBlob,
                            K::NodeSparseVectorBlob, K::KeyIndex}));

  const auto& recs = built->output.components;
  const Bytes vm = payload_of(built->dir, *find_record(recs, K::NodeVectorMetadata));
  // Each row has 28 bytes behind the u64 count, so the rows start at 8, 36 and 64. Within a row
  // the flags are at +0, the dense offset at +4 and the dense length at +12.
  ASSERT_EQ(vm.size(), 8u + 3 * 28);
  // Rows: (flags, dense offset, dense len) per node; node 1 is all zero.
  EXPECT_EQ(Bytes(vm.begin() + 8, vm.begin() + 36), Bytes(28, 0));
  EXPECT_EQ(vm[36], 1);
  EXPECT_EQ(le_at<uint64_t>(vm, 36 + 4), 0u);
  EXPECT_EQ(le_at<uint32_t>(vm, 36 + 12), 4u);
  // The offset is in bytes and the length in floats: node 2's four floats fill bytes 0 to 15, node
  // 3's single float starts at 16, and the blob ends at 20.
  EXPECT_EQ(le_at<uint64_t>(vm, 64 + 4), 16u);
  EXPECT_EQ(le_at<uint32_t>(vm, 64 + 12), 1u);
  EXPECT_EQ(payload_of(built->dir, *find_record(recs, K::NodeDenseVectorBlob)).size(), 20u);
  // A kind that no node uses still has its record, with an empty payload.
  EXPECT_EQ(find_record(recs, K::NodeSparseVectorBlob)->payload_len, 0u);

  // The blob depends on group 0 and on the metadata component.
  const ComponentRecord* blob = find_record(recs, K::NodeDenseVectorBlob);
  const ComponentRecord* meta = find_record(recs, K::NodeVectorMetadata);
  ASSERT_EQ(blob->dependencies.size(), 2u);
  EXPECT_EQ(std::get<ComponentRefDependency>(blob->dependencies[1]).component_id,
            meta->component_id);
}

TEST(FlushSegmentWriter, PackedComponentsAreAlignedAndDigestsExcludePadding) {
  TempDir tmp;
  // A 3-byte key makes the records component a length not divisible by 8.
  MemtableHandle m = memtable_of({flush_node(1, {2}, "abc")});
  auto built = build_flush(default_env(), *m, tmp.file("b"));
  ASSERT_TRUE(built);
  const auto& recs = built->output.components;
  const ComponentRecord* container = find_record(recs, K::PackedSegmentContainer);
  const Bytes core = payload_of(built->dir, *container);

  // The end of the previous packed range, before padding. As each range must start at this value
  // rounded up to 8, the check rules out both gaps and overlaps between neighbours.
  uint64_t expected_start = 0;
  bool saw_padding = false;
  for (const auto& r : recs) {
    const auto* p = std::get_if<PackedRangeHandle>(&r.handle);
    if (p == nullptr) continue;
    EXPECT_EQ(p->container_component_id, container->component_id);
    // Rounds up to a multiple of 8: 43 becomes 48, and 48 stays 48.
    const uint64_t aligned = (expected_start + 7) / 8 * 8;
    EXPECT_EQ(p->offset, aligned) << r.kind.to_string();
    for (uint64_t i = expected_start; i < aligned; ++i) EXPECT_EQ(core[i], 0);
    saw_padding |= aligned != expected_start;
    Sha256 h;
    // Covers exactly the range's own length, so a digest that took in the zero padding would not
    // match.
    h.update(std::span<const uint8_t>(core.data() + p->offset, p->len));
    EXPECT_EQ(r.payload_digest, h.finish()) << r.kind.to_string();
    expected_start = p->offset + p->len;
  }
  // Without this the padding checks could pass by never running.
  EXPECT_TRUE(saw_padding);
  // The count takes 8 bytes, the index row 16 and the record 34 plus its encoded properties, 58 in
  // all before the properties. A remainder of 3 therefore means that the properties' length leaves
  // 1 when divided by 8.
  EXPECT_EQ(find_record(recs, K::NodeRecords)->payload_len % 8, 3u);
  // The container's digest, unlike those of its parts, runs over the whole payload with the
  // padding included.
  Sha256 whole;
  whole.update(core);
  EXPECT_EQ(container->payload_digest, whole.finish());
  EXPECT_EQ(container->payload_len, core.size());
}

// Nodes 1 {3, 9} "alice" and 2 {4} "bob"; node 5 written then deleted.
struct NodeFixture {
  // The operations get sequences 1 to 4, so the two live nodes carry write sequences 1 and 2 and
  // the tombstone carries 4.
  MemtableHandle m = memtable_of({flush_node(1, {3, 9}, "alice", 200), flush_node(2, {4}, "bob", -5),
                                  flush_node(5, {4}, "gone"), WalDeleteNode{5, 1234}});
};

TEST(FlushSegmentWriter, NodeRecordsMetadataAndTombstones) {
  TempDir tmp;
  NodeFixture f;
  auto built = build_flush(default_env(), *f.m, tmp.file("b"));
  ASSERT_TRUE(built);
  const auto& recs = built->output.components;

  const Bytes nr = payload_of(built->dir, *find_record(recs, K::NodeRecords));
  ASSERT_EQ(le_at<uint64_t>(nr, 0), 2u);
  EXPECT_EQ(le_at<uint64_t>(nr, 8), 1u);
  EXPECT_EQ(le_at<uint64_t>(nr, 16), 8u + 32);
  EXPECT_EQ(le_at<uint64_t>(nr, 24), 2u);
  // The count and two 16-byte index rows of (id, offset) come first: 8 + 2 * 16 = 40.
  const size_t rec1 = 40;
  EXPECT_EQ(nr[rec1], 2);  // label count
  EXPECT_EQ(le_at<uint32_t>(nr, rec1 + 1), 3u);
  EXPECT_EQ(le_at<uint32_t>(nr, rec1 + 5), 9u);
  EXPECT_EQ(le_at<uint16_t>(nr, rec1 + 9), 5u);
  EXPECT_EQ(std::string(nr.begin() + rec1 + 11, nr.begin() + rec1 + 16), "alice");
  EXPECT_EQ(le_at<int64_t>(nr, rec1 + 24), 200);  // updated_at after created_at
  // The encoded size of the properties is read from the record, not assumed. The second record
  // must then start directly behind the first.
  const uint32_t props_len = le_at<uint32_t>(nr, rec1 + 36);
  const uint64_t rec1_len = 40 + props_len;
  EXPECT_EQ(le_at<uint64_t>(nr, 32), rec1 + rec1_len);

  const Bytes md = payload_of(built->dir, *find_record(recs, K::NodeMetadata));
  // Header, two rows, three label offsets and three label ids. They start at 0, 48, 144 and 168,
  // and the total is 180 bytes.
  ASSERT_EQ(md.size(), 48u + 2 * 48 + 3 * 8 + 3 * 4);
  EXPECT_EQ(le_at<uint64_t>(md, 40), 3u);  // label count
  // Row 0: id, data offset, data len, updated_at, weight, key_len, write seq.
  EXPECT_EQ(le_at<uint64_t>(md, 48), 1u);
  EXPECT_EQ(le_at<uint64_t>(md, 56), 40u);
  EXPECT_EQ(le_at<uint32_t>(md, 64), rec1_len);
  EXPECT_EQ(le_at<int64_t>(md, 68), 200);
  EXPECT_EQ(le_at<float>(md, 76), 1.0f);
  EXPECT_EQ(le_at<uint16_t>(md, 80), 5u);
  EXPECT_EQ(le_at<uint64_t>(md, 82), 1u);
  EXPECT_EQ(le_at<uint64_t>(md, 96 + 34), 2u);  // row 1's write seq
  // Label offsets count entries, not bytes: 0, 2, 3 gives node 1 the ids at positions 0 and 1, and
  // node 2 the id at position 2.
  EXPECT_EQ(le_at<uint64_t>(md, 144), 0u);
  EXPECT_EQ(le_at<uint64_t>(md, 152), 2u);
  EXPECT_EQ(le_at<uint64_t>(md, 160), 3u);
  EXPECT_EQ(le_at<uint32_t>(md, 168), 3u);
  EXPECT_EQ(le_at<uint32_t>(md, 172), 9u);
  EXPECT_EQ(le_at<uint32_t>(md, 176), 4u);

  const Bytes ts = payload_of(built->dir, *find_record(recs, K::Tombstones));
  // One row of 25 bytes: a kind byte (0 for a node, 1 for an edge), the id, the deletion time and
  // the sequence.
  ASSERT_EQ(ts.size(), 8u + 25);
  EXPECT_EQ(le_at<uint64_t>(ts, 0), 1u);
  EXPECT_EQ(ts[8], 0);
  EXPECT_EQ(le_at<uint64_t>(ts, 9), 5u);
  EXPECT_EQ(le_at<int64_t>(ts, 17), 1234);
  EXPECT_EQ(le_at<uint64_t>(ts, 25), 4u);  // the delete's sequence
}

TEST(FlushSegmentWriter, NodeIndexesInTheirRowOrders) {
  TempDir tmp;
  NodeFixture f;
  auto built = build_flush(default_env(), *f.m, tmp.file("b"));
  ASSERT_TRUE(built);
  const auto& recs = built->output.components;

  // Key index: (3, alice, 1), (4, bob, 2), (9, alice, 1).
  const Bytes ki = payload_of(built->dir, *find_record(recs, K::KeyIndex));
  ASSERT_EQ(le_at<uint64_t>(ki, 0), 3u);
  const uint64_t o0 = le_at<uint64_t>(ki, 8), o1 = le_at<uint64_t>(ki, 16),
                 o2 = le_at<uint64_t>(ki, 24);
  // Three row offsets follow the count, 8 + 3 * 8 = 32. A row has 14 fixed bytes (label, node id,
  // key length) before its key, so the next ones start at 51 and 68.
  EXPECT_EQ(o0, 32u);
  EXPECT_EQ(o1, o0 + 14 + 5);
  EXPECT_EQ(o2, o1 + 14 + 3);
  EXPECT_EQ(ki.size(), o2 + 14 + 5);
  EXPECT_EQ(le_at<uint32_t>(ki, o1), 4u);
  EXPECT_EQ(le_at<uint64_t>(ki, o1 + 4), 2u);
  EXPECT_EQ(le_at<uint32_t>(ki, o2), 9u);
  EXPECT_EQ(std::string(ki.begin() + o2 + 14, ki.end()), "alice");

  // Node-label index: groups 3, 4, 9; the deleted node 5 left label 4.
  const Bytes nl = payload_of(built->dir, *find_record(recs, K::NodeLabelIndex));
  ASSERT_EQ(le_at<uint64_t>(nl, 0), 3u);
  // Group rows take 16 bytes: label, offset of the ids at +4, count at +12. They start at 8, 24
  // and 40, so the ids begin at 56, and group 4's list follows group 3's single id at 64.
  EXPECT_EQ(le_at<uint64_t>(nl, 8 + 4), 8u + 16 * 3);
  EXPECT_EQ(le_at<uint32_t>(nl, 16 + 8 + 4 + 8), 1u);
  EXPECT_EQ(le_at<uint64_t>(nl, 24 + 4), 64u);
  EXPECT_EQ(le_at<uint64_t>(nl, 64), 2u);

  // Timestamp rows: (3, 200, 1), (4, -5, 2), (9, 200, 1).
  const Bytes ti = payload_of(built->dir, *find_record(recs, K::TimestampIndex));
  ASSERT_EQ(ti.size(), 8u + 3 * 20);
  // Rows of 20 bytes start at 8, 28 and 48. The label sorts first, which is why the time -5 stands
  // after the 200 of label 3.
  EXPECT_EQ(le_at<uint32_t>(ti, 28), 4u);
  EXPECT_EQ(le_at<int64_t>(ti, 32), -5);
  EXPECT_EQ(le_at<uint32_t>(ti, 48), 9u);
}

// The two validity fields are kept as stored, so the tests can check the encoding itself and not
// only the value it stands for.
struct Posting {
  uint64_t edge, neighbour;
  float weight;
  uint64_t valid_from_bits, valid_to_code;
};

// Decodes the postings of one adjacency index row.
std::vector<Posting> postings_of(const Bytes& idx, const Bytes& dat, size_t row) {
  // An index row has 24 bytes: node id, label at +8, byte offset of the postings at +12 and their
  // count at +20.
  const size_t r = 8 + 24 * row;
  size_t at = le_at<uint64_t>(idx, r + 12);
  const uint32_t count = le_at<uint32_t>(idx, r + 20);
  std::vector<Posting> out;
  // Deltas restart with each group, so the first one is the full edge id. In group (1, 7) the
  // stored 10 and 290 become edges 10 and 300.
  uint64_t previous = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Posting p{};
    p.edge = previous + varint_at(dat, at);
    p.neighbour = varint_at(dat, at);
    p.weight = le_at<float>(dat, at);
    at += 4;
    p.valid_from_bits = varint_at(dat, at);
    p.valid_to_code = varint_at(dat, at);
    previous = p.edge;
    out.push_back(p);
  }
  return out;
}

TEST(FlushSegmentWriter, EdgeIndexesAndAdjacencyPostings) {
  TempDir tmp;
  // The edges cover a negative zero, a NaN, a validity of -1, a self loop and a deleted edge. Edge
  // 300 is far enough from edge 10 to need a two-byte delta.
  MemtableHandle m = memtable_of({
      flush_edge(10, 1, 2, 7, 2.5f),
      flush_edge(11, 1, 2, 3, -0.0f, 0, 0),
      flush_edge(12, 2, 1, 7, std::nanf(""), -1, -1),
      flush_edge(300, 1, 1, 7, -1.0f),
      flush_edge(13, 2, 2, 7),
      WalDeleteEdge{13, 99},
  });
  auto built = build_flush(default_env(), *m, tmp.file("b"));
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& recs = built->output.components;
  auto payload = [&](K k) { return payload_of(built->dir, *find_record(recs, k)); };

  // Out rows: (1, 3), (1, 7), (2, 7); offsets follow the encoded sizes.
  const Bytes oi = payload(K::AdjOutIndex), od = payload(K::AdjOutPostings);
  ASSERT_EQ(le_at<uint64_t>(oi, 0), 3u);
  EXPECT_EQ(le_at<uint64_t>(oi, 8), 1u);
  EXPECT_EQ(le_at<uint32_t>(oi, 16), 3u);
  EXPECT_EQ(le_at<uint32_t>(oi, 32 + 8), 7u);
  const auto g0 = postings_of(oi, od, 0), g1 = postings_of(oi, od, 1), g2 = postings_of(oi, od, 2);
  // The sizes are asserted before the groups are indexed below.
  ASSERT_EQ(g0.size(), 1u);
  ASSERT_EQ(g1.size(), 2u);
  ASSERT_EQ(g2.size(), 1u);
  EXPECT_EQ(le_at<uint64_t>(oi, 8 + 12), 0u);
  // Group (1, 3): edge 11, valid_to 0 -> code 1, weight bits of -0.0 kept.
  EXPECT_EQ(g0[0].edge, 11u);
  EXPECT_EQ(g0[0].valid_to_code, 1u);
  EXPECT_TRUE(std::signbit(g0[0].weight));
  // Group (1, 7): 10 then the self loop 300 (delta 290, two bytes).
  EXPECT_EQ(g1[0].edge, 10u);
  EXPECT_EQ(g1[0].valid_to_code, 0u);
  EXPECT_EQ(g1[1].edge, 300u);
  EXPECT_EQ(g1[1].neighbour, 1u);
  // Row 1 starts where the only posting of row 0 ends: delta, neighbour, weight, valid_from and
  // code, 8 bytes together.
  EXPECT_EQ(le_at<uint64_t>(oi, 32 + 12), 1u + 1 + 4 + 1 + 1);
  // Group (2, 7): edge 12 with valid_from -1 (10 bytes) and valid_to -1.
  EXPECT_EQ(g2[0].edge, 12u);
  EXPECT_EQ(g2[0].valid_from_bits, ~uint64_t{0});
  EXPECT_EQ(g2[0].valid_to_code, uint64_t{1} << 63);
  EXPECT_TRUE(std::isnan(g2[0].weight));
  // The row's postings start at 25, after one of 8 bytes and group (1, 7)'s two of 8 and 9. Its
  // own posting has 26 bytes, as both validity varints take ten, so the file ends at 51.
  EXPECT_EQ(le_at<uint64_t>(oi, 56 + 12), 8u + (1 + 1 + 4 + 1 + 1) + (2 + 1 + 4 + 1 + 1));
  EXPECT_EQ(od.size(), le_at<uint64_t>(oi, 56 + 12) + 1 + 1 + 4 + 10 + 10);

  // In rows (1, 7), (2, 3), (2, 7); the self loop is an in posting of node 1
  // as well, with the node itself as neighbour.
  const Bytes ii = payload(K::AdjInIndex), id = payload(K::AdjInPostings);
  ASSERT_EQ(le_at<uint64_t>(ii, 0), 3u);
  const auto in0 = postings_of(ii, id, 0);
  // Postings are ordered by edge id, which the deltas depend on, and not by neighbour: edge 12
  // from node 2 precedes edge 300 from node 1.
  ASSERT_EQ(in0.size(), 2u);
  EXPECT_EQ(in0[0].edge, 12u);
  EXPECT_EQ(in0[0].neighbour, 2u);
  EXPECT_EQ(in0[1].edge, 300u);
  EXPECT_EQ(in0[1].neighbour, 1u);
  EXPECT_EQ(le_at<uint32_t>(ii, 32 + 8), 3u);

  // Triples by (from, to, label, edge).
  const Bytes tr = payload(K::EdgeTripleIndex);
  ASSERT_EQ(le_at<uint64_t>(tr, 0), 4u);
  std::vector<uint64_t> triple_edges;
  // A row has 28 bytes with the edge id at +20. Edge 300 comes first because its pair (1, 1) sorts
  // before (1, 2), whatever its id.
  for (int i = 0; i < 4; ++i) triple_edges.push_back(le_at<uint64_t>(tr, 8 + 28 * i + 20));
  EXPECT_EQ(triple_edges, (std::vector<uint64_t>{300, 11, 10, 12}));

  // Weight rows: NaN left out; -0.0 keyed as +0.0; -1.0 before 2.5 in label 7.
  const Bytes wi = payload(K::EdgeWeightIndex);
  // Three rows for four live edges. Each has 16 bytes: label, order key at +4 and edge id at +8.
  ASSERT_EQ(le_at<uint64_t>(wi, 0), 3u);
  EXPECT_EQ(le_at<uint32_t>(wi, 8 + 4), 0x80000000u);
  EXPECT_EQ(le_at<uint64_t>(wi, 24 + 8), 300u);
  EXPECT_EQ(le_at<uint64_t>(wi, 40 + 8), 10u);
  EXPECT_LT(le_at<uint32_t>(wi, 24 + 4), le_at<uint32_t>(wi, 40 + 4));

  // valid_to rows of label 7: -1 (edge 12), then open-ended ones.
  const Bytes vt = payload(K::EdgeValidToIndex);
  ASSERT_EQ(le_at<uint64_t>(vt, 0), 4u);
  EXPECT_EQ(le_at<int64_t>(vt, 8 + 4), 0);
  // This index holds the time itself as a signed number, not the posting code. Ordered by code,
  // the open-ended edges (0) would come before -1 (2^63).
  EXPECT_EQ(le_at<int64_t>(vt, 28 + 4), -1);
  EXPECT_EQ(le_at<int64_t>(vt, 48 + 4), kOpen);

  // Edge-label groups 3 and 7; the deleted edge 13 is in none.
  const Bytes el = payload(K::EdgeLabelIndex);
  ASSERT_EQ(le_at<uint64_t>(el, 0), 2u);
  // Two group rows of 16 bytes follow the count, so the ids start at 8 + 32 = 40. Label 7 keeps
  // edges 10, 12 and 300.
  EXPECT_EQ(le_at<uint64_t>(el, 8 + 4), 40u);
  EXPECT_EQ(le_at<uint32_t>(el, 24 + 12), 3u);
}

TEST(FlushSegmentWriter, RecordsLargerThanOneEncodingWindowLandAtTheirOffsets) {
  TempDir tmp;
  MemtableHandle m = empty_memtable();
  constexpr int kNodes = 150;  // about 9.75 MB of keys: more than one window
  for (int i = 1; i <= kNodes; ++i) {
    // Each key begins with its node's number, so a record written at another one's offset is
    // noticed. The keys stay below the limit of 65535 bytes, and their one to three digits make
    // the record lengths differ.
    apply_op_to_memtable(*m, flush_node(i, {1}, std::to_string(i) + std::string(65000, 'k')), i);
  }
  auto built = build_flush(default_env(), *m, tmp.file("b"));
  ASSERT_TRUE(built) << built.error().to_string();
  const Bytes nr = payload_of(built->dir, *find_record(built->output.components, K::NodeRecords));
  ASSERT_EQ(le_at<uint64_t>(nr, 0), uint64_t{kNodes});
  for (int i = 0; i < kNodes; ++i) {
    // The index row of node i + 1 is at 8 + 16 * i, with its record offset 8 bytes further on.
    const uint64_t at = le_at<uint64_t>(nr, 16 + 16 * i);
    const std::string id = std::to_string(i + 1);
    ASSERT_EQ(nr[at], 1) << i;
    // With one label the key length is at +5, after the label count and one 4-byte id, and the key
    // itself starts at +7.
    ASSERT_EQ(le_at<uint16_t>(nr, at + 5), 65000 + id.size()) << i;
    ASSERT_EQ(std::string(nr.begin() + at + 7, nr.begin() + at + 7 + id.size()), id) << i;
  }
}

TEST(FlushSegmentWriter, CodesAndKeysOfTheLayoutHelpers) {
  EXPECT_EQ(valid_to_code(kOpen), 0u);
  EXPECT_EQ(valid_to_code(0), 1u);
  // The codes for 0 and -2 are the value plus one in 64 bits. For -1 that sum would be 0, which
  // already means open-ended, so it has the code 2^63 instead.
  EXPECT_EQ(valid_to_code(-1), uint64_t{1} << 63);
  EXPECT_EQ(valid_to_code(-2), ~uint64_t{0});
  for (int64_t v : {kOpen, int64_t{0}, int64_t{-1}, int64_t{-2}, int64_t{12345}}) {
    EXPECT_EQ(valid_to_from_code(valid_to_code(v)), v);
  }
  struct Case { uint64_t v; uint32_t len; };
  // A byte carries seven bits, so the length changes between 127 and 128, and 2^63 is the first
  // value to need a tenth byte.
  for (Case c : {Case{0, 1}, {127, 1}, {128, 2}, {(1ull << 63) - 1, 9}, {1ull << 63, 10}}) {
    EXPECT_EQ(varint_len(c.v), c.len) << c.v;
    uint8_t buf[kMaxVarintLen];
    EXPECT_EQ(put_varint(buf, c.v), c.len);
  }
  // The keys are compared as unsigned numbers and must sort like the weights: negatives below
  // 0x80000000, positives above, and both zeros exactly on it.
  EXPECT_EQ(weight_order_key(-0.0f), weight_order_key(0.0f));
  EXPECT_EQ(weight_order_key(0.0f), 0x80000000u);
  EXPECT_LT(weight_order_key(-1.0f), weight_order_key(-0.5f));
  EXPECT_LT(weight_order_key(-0.5f), weight_order_key(0.0f));
  EXPECT_LT(weight_order_key(0.0f), weight_order_key(2.5f));
}

TEST(FlushSegmentWriter, KeyLengthLimitAndDuplicateKeys) {
  struct Case {
    std::vector<NodeRecord> nodes;
    std::string error;  // empty: the build succeeds
  };
  const std::string long_key(65535, 'k');
  // A key must be unique within each label, not across the segment, so "k" under labels 1 and 2 is
  // accepted. The fourth case has two clashes, (5, 'j') and (9, 'k'), and must report the one with
  // the lower label although its nodes were added later. A key that is not UTF-8 is replaced by a
  // placeholder in the message.
  const std::vector<Case> cases = {
      {{flush_node(1, {1}, long_key)}, ""},
      {{flush_node(1, {1}, long_key + "k")},
       "serialization error: node key exceeds maximum length of 65535 bytes"},
      {{flush_node(1, {1}, "k"), flush_node(2, {2}, "k")}, ""},
      {{flush_node(1, {5, 9}, "k"), flush_node(2, {2, 9}, "k"), flush_node(3, {5}, "j"),
        flush_node(4, {5}, "j")},
       "invalid operation: duplicate live node key membership for label 5 and key 'j'"},
      {{flush_node(1, {1}, "\xff"), flush_node(2, {1}, "\xff")},
       "invalid operation: duplicate live node key membership for label 1 and key '<invalid utf8>'"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    MemtableHandle m = empty_memtable();
    EngineSeq seq = 1;
    for (const NodeRecord& n : c.nodes) apply_op_to_memtable(*m, n, seq++);
    auto built = build_flush(default_env(), *m, tmp.file("b"));
    if (c.error.empty()) {
      ASSERT_TRUE(built) << built.error().to_string();
      const Bytes ki = payload_of(built->dir, *find_record(built->output.components, K::KeyIndex));
      // Holds because each node in the succeeding cases has one label; a node gets one key row per
      // label.
      EXPECT_EQ(le_at<uint64_t>(ki, 0), c.nodes.size());
      // 65535 is the largest length the u16 field can hold. With one row the offsets end at 16,
      // and the length follows the label and node id at +12.
      if (c.nodes[0].key.size() == 65535) {
        EXPECT_EQ(le_at<uint16_t>(ki, 16 + 12), 0xFFFF);
      }
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().to_string(), c.error);
    }
  }
}

}  // namespace flush_segment_writer_test
}  // namespace velstrand
