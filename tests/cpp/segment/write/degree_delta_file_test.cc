/*
 * Checks the encoded form of sorted degree deltas and the two ways of answering from it: searching
 * the payload directly, and a count index built from it in memory. Entry lists are encoded to
 * bytes, wrapped in a memory region and validated into a handle, which then serves find,
 * find_sorted and count_index. The direct search is compared with the input entries and then
 * serves as the reference for the batch lookup and the index. Damage tests edit the encoded bytes,
 * recomputing the checksum where a different check has to catch the change.
 */
#include "segment/write/degree_delta_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>

#include "flush_fixture.h"
#include "segment/read/degree_delta_read.h"
#include "util/hash.h"

namespace velstrand {
namespace degree_delta_file_test {

using namespace velstrand::testing;

// Ids are 10, 12, 14 and so on, strictly rising as the encoder requires.
std::vector<DegreeDeltaEntry> entries(uint64_t n) {
  std::vector<DegreeDeltaEntry> out;
  for (uint64_t i = 0; i < n; ++i) {
    NodeDegreeDelta d;
    d.out_edges = static_cast<int64_t>(i) - 3;  // negative counters are legal
    // The weight also keeps entry 3 legal: its out_edges is 3 - 3 = 0, and an entry with every
    // field zero would be refused.
    d.out_weight = 0.5;
    out.push_back({10 + 2 * i, d});
  }
  return out;
}

TEST(DegreeDeltaFile, LayoutForZeroOneAndTwoBlocks) {
  struct Case { uint64_t n, blocks; };
  // 256 entries fill one block exactly, and one more opens a second, so these sizes cover both
  // sides of the boundary as well as the empty file.
  for (Case c : {Case{0, 0}, {256, 1}, {257, 2}}) {
    const auto list = entries(c.n);
    auto payload = encode_degree_delta_payload(list);
    ASSERT_TRUE(payload);
    const Bytes& p = *payload;
    // The fixed 36 bytes are a 32-byte header and a 4-byte checksum. Each block adds 16 bytes of
    // index and each entry takes 64, so 257 entries need 36 + 32 + 16448 = 16516 bytes.
    ASSERT_EQ(p.size(), 36 + 16 * c.blocks + 64 * c.n) << c.n;
    EXPECT_EQ(std::string(p.begin(), p.begin() + 8), "VLDDLT01");
    EXPECT_EQ(le_at<uint32_t>(p, 8), 1u);
    EXPECT_EQ(le_at<uint32_t>(p, 12), 256u);
    EXPECT_EQ(le_at<uint64_t>(p, 16), c.n);
    EXPECT_EQ(le_at<uint64_t>(p, 24), c.blocks);
    if (c.blocks == 2) {
      // Index slots start at byte 32, so the second block's slot is at 48. It holds the first id
      // of that block, 10 + 2 * 256 = 522, followed by the position of that entry in the whole
      // list.
      EXPECT_EQ(le_at<uint64_t>(p, 48), list[256].node_id);
      EXPECT_EQ(le_at<uint64_t>(p, 56), 256u);
    }
    if (c.n > 0) {
      // Skips the header, the block index and the first entry. Within an entry the id comes first,
      // out_edges is at 8 and out_weight at 24; entry 1 has out_edges 1 - 3 = -2.
      const size_t e1 = 32 + 16 * c.blocks + 64;
      EXPECT_EQ(le_at<uint64_t>(p, e1), list[1].node_id);
      EXPECT_EQ(le_at<int64_t>(p, e1 + 8), -2);
      EXPECT_EQ(le_at<double>(p, e1 + 24), 0.5);
    }
    EXPECT_EQ(le_at<uint32_t>(p, p.size() - 4),
              crc32_ieee(std::span<const uint8_t>(p.data(), p.size() - 4)));
  }
}

TEST(DegreeDeltaFile, RefusesZeroAndUnorderedEntries) {
  const std::string zero = "invalid operation: sorted degree sidecar entries must not include zero deltas";
  const std::string order =
      "invalid operation: sorted degree sidecar entries must be strictly ordered by node id";
  // Negative zero compares equal to zero, so this delta counts as empty although its bits are not
  // all clear.
  NodeDegreeDelta only_negative_zero;
  only_negative_zero.in_weight = -0.0;
  // NaN is unequal to zero, so this delta is not empty and the encoder accepts it.
  NodeDegreeDelta nan_sum;
  nan_sum.self_loop_weight = std::nan("");
  NodeDegreeDelta one;
  one.in_edges = 1;
  struct Case {
    std::vector<DegreeDeltaEntry> list;
    std::string error;
  };
  // Equal ids break the strict order just as falling ones do. The pairs with 1 << 63 pin down
  // unsigned comparison: read as signed, that id would be negative and sort before 7. An empty
  // error string means the list must be accepted.
  const std::vector<Case> cases = {
      {{{1, only_negative_zero}}, zero},
      {{{1, nan_sum}}, ""},
      {{{5, one}, {5, one}}, order},
      {{{uint64_t{1} << 63, one}, {7, one}}, order},
      {{{7, one}, {uint64_t{1} << 63, one}}, ""},
      // The zero check of the first entry comes before any order check.
      {{{9, NodeDegreeDelta{}}, {3, one}}, zero},
  };
  for (const Case& c : cases) {
    auto payload = encode_degree_delta_payload(c.list);
    if (c.error.empty()) {
      EXPECT_TRUE(payload);
    } else {
      ASSERT_FALSE(payload);
      EXPECT_EQ(payload.error().to_string(), c.error);
    }
  }
}

TEST(DegreeDeltaFile, FileRecordDependsOnGroupFive) {
  TempDir tmp;
  SegmentSourceDigests digests;
  // A nonzero byte makes group 5 differ from the groups left at their default, so a dependency
  // taken from the wrong group would not compare equal.
  digests.groups[5][0] = 0xab;
  auto record = write_degree_delta_file(default_env(), tmp.path(), 3, digests, entries(2));
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->kind.code(), ComponentKindCode::DegreeDelta);
  EXPECT_EQ(record->requirement, ComponentRequirement::optional(3));
  EXPECT_EQ(record->trust_class, TrustClass::DegreeDelta);
  ASSERT_EQ(record->dependencies.size(), 1u);
  EXPECT_EQ(std::get<SourceGroupDependency>(record->dependencies[0]), digests.dependency(5));
  EXPECT_EQ(payload_of(tmp.path(), *record), *encode_degree_delta_payload(entries(2)));
}

}  // namespace degree_delta_file_test
}  // namespace velstrand

namespace velstrand {
namespace degree_delta_file_test {

// A payload held in memory, as a mapping would hold the file's bytes.
struct BytesRegion : MappedRegion {
  // Spans from bytes() point into this vector, so it must not be resized once a payload has been
  // handed out.
  std::vector<uint8_t> data;
  std::span<const uint8_t> bytes() const override { return data; }
};

// The 601 ids make blocks of 256, 256 and 89 entries. The middle one runs from 257 to 300, then in
// steps of 7 up to 2393, then leaps to 1 << 20, so a search that guesses a position from evenly
// spread ids would guess badly there.
TEST(DegreeDeltaFile, FindAnswersEveryIdWhateverTheSpreadOfIds) {
  // Dense runs, gaps and a jump inside one block, a partial last block.
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 300; ++i) ids.push_back(i);
  for (uint64_t i = 0; i < 200; ++i) ids.push_back(1000 + 7 * i);
  ids.push_back(1u << 20);
  for (uint64_t i = 1; i <= 100; ++i) ids.push_back((1u << 20) + i * i);
  std::vector<DegreeDeltaEntry> list;
  // The value can be recomputed from the id, so a hit on a neighbouring entry is noticed. Adding 1
  // keeps it from being zero, which the encoder would refuse.
  for (uint64_t id : ids) list.push_back({id, NodeDegreeDelta{.out_edges = static_cast<int64_t>(id % 97) + 1}});
  auto payload = encode_degree_delta_payload(list);
  ASSERT_TRUE(payload) << payload.error().to_string();
  auto region = std::make_shared<BytesRegion>();
  region->data = *payload;
  ComponentPayload p{region, 0, region->data.size()};
  auto shape = validate_degree_sidecar(p.bytes());
  ASSERT_TRUE(shape) << shape.error().to_string();
  const DegreeSidecarHandle h{p, *shape};
  const std::set<uint64_t> present(ids.begin(), ids.end());
  std::vector<uint64_t> queries;
  // Every id below 3000 is tried, including all the gaps between the steps of 7. Beyond that a
  // stride of 37 is enough for misses, and the range ends past the last id, (1 << 20) + 10000.
  for (uint64_t q = 0; q < (1u << 20) + 10100; q += (q < 3000 ? 1 : 37)) {
    auto found = h.find(q);
    ASSERT_EQ(found.has_value(), present.contains(q)) << q;
    if (found) {
      EXPECT_EQ(found->out_edges, static_cast<int64_t>(q % 97) + 1) << q;
    }
    queries.push_back(q);
  }
  // The stride of 37 can step over ids that are present, so each one is looked up here as well.
  for (uint64_t id : ids) ASSERT_TRUE(h.find(id)) << id;

  // The batch lookup answers as the single one does, for a dense batch, a
  // sparse one that skips blocks, and the ids themselves.
  std::vector<uint64_t> sparse;
  for (size_t i = 0; i < queries.size(); i += 53) sparse.push_back(queries[i]);
  for (const std::vector<uint64_t>* batch : {&queries, &sparse, &ids}) {
    // Slots the callback never touches stay empty, which is what find returns for an absent id.
    // One comparison therefore covers both hits and misses.
    std::vector<std::optional<NodeDegreeDelta>> got(batch->size());
    size_t last = 0;
    bool ordered = true;
    // The callback gets a position in the batch, not the id. Positions must not go backwards,
    // which lets a caller merge the results in one forward pass.
    h.find_sorted(*batch, [&](size_t i, const NodeDegreeDelta& c) {
      ordered = ordered && (i >= last);
      last = i;
      got[i] = c;
    });
    EXPECT_TRUE(ordered);
    for (size_t i = 0; i < batch->size(); ++i) ASSERT_EQ(got[i], h.find((*batch)[i])) << (*batch)[i];
  }
}

// Validation here accepts payloads whose entries or checksum are bad, and the damage tests depend
// on that to obtain a handle at all. ASSERT cannot be used in a function that returns a value, so
// a failed check falls back to a default shape.
DegreeSidecarHandle handle_of(Bytes bytes) {
  auto region = std::make_shared<BytesRegion>();
  region->data = std::move(bytes);
  ComponentPayload p{region, 0, region->data.size()};
  auto shape = validate_degree_sidecar(p.bytes());
  EXPECT_TRUE(shape) << shape.error().to_string();
  return DegreeSidecarHandle{p, shape.value_or(DegreeSidecarShape{})};
}

Bytes encoded(const std::vector<DegreeDeltaEntry>& list) {
  auto payload = encode_degree_delta_payload(list);
  EXPECT_TRUE(payload) << payload.error().to_string();
  return payload.value_or(Bytes{});
}

// Recomputes the trailing checksum over everything before it and stores it low byte first, so
// 0x11223344 becomes 44 33 22 11. After an edit, this leaves only the checks on the entries
// themselves to find the damage.
void reseal(Bytes& p) {
  const uint32_t crc = crc32_ieee(std::span<const uint8_t>(p.data(), p.size() - 4));
  for (int b = 0; b < 4; ++b) p[p.size() - 4 + b] = static_cast<uint8_t>(crc >> (8 * b));
}

TEST(DegreeCountIndex, AnswersAsTheFileDenseOrSparseAndIsCounted) {
  struct Case {
    std::vector<uint64_t> ids;
    bool dense;
  };
  // These 400 ids span 100 to 898, about every second value, and that is full enough for the dense
  // form.
  std::vector<uint64_t> gappy;  // half the range filled, then a far jump
  for (uint64_t i = 0; i < 400; ++i) gappy.push_back(100 + 2 * i);
  std::vector<uint64_t> spread;
  for (uint64_t i = 0; i < 300; ++i) spread.push_back(5 + i * i * 31);
  // The extreme ids test arithmetic at the ends of the range, where a span computed as last -
  // first + 1 comes close to overflowing.
  std::vector<uint64_t> edge_ids = {1, UINT64_MAX - 1, UINT64_MAX};
  for (const Case& c : {Case{gappy, true}, Case{spread, false}, Case{edge_ids, false}, Case{{42}, true}}) {
    std::vector<DegreeDeltaEntry> list;
    for (uint64_t id : c.ids) {
      const auto k = static_cast<int64_t>(id % 89);
      // k lies between 0 and 88, so in_edges is at least 1 and no entry is empty, while out_edges
      // takes both signs. The four counts follow different rules, so mixing up two fields would
      // show.
      list.push_back({id, NodeDegreeDelta{.out_edges = k - 40, .in_edges = k + 1, .self_loops = k % 3,
                                          .walk_only_edges = k % 5 == 0 ? 1 : 0}});
    }
    // The counter is shared by all indexes in the process, so the test compares differences and
    // not absolute values.
    const uint64_t before = degree_count_index_bytes();
    {
      // The inner scope destroys the handle, and with it the index, before the counter is read
      // again. The index pointer must not be used after that.
      const DegreeSidecarHandle h = handle_of(encoded(list));
      EXPECT_FALSE(h.damaged());
      const DegreeCountIndex* index = h.count_index();
      ASSERT_NE(index, nullptr);
      EXPECT_EQ(index->dense(), c.dense) << c.ids.size();
      EXPECT_GT(index->memory_bytes(), 0u);
      EXPECT_LE(index->memory_bytes(), 32 * c.ids.size() + 64);
      EXPECT_EQ(degree_count_index_bytes(), before + index->memory_bytes());
      std::vector<uint64_t> queries = {0, 1, 2, UINT64_MAX};
      // Unsigned wraparound is intended: UINT64_MAX + 1 asks for id 0, which is absent and must
      // come back as zero counts.
      for (uint64_t id : c.ids) queries.insert(queries.end(), {id - 1, id, id + 1});
      for (uint64_t q : queries) {
        const std::optional<NodeDegreeDelta> want = h.find(q);
        const DegreeCounts got = index->find(q);
        // The index has no way to say that an id is absent; it answers with zeros. A miss in the
        // file is therefore compared with an empty delta.
        const NodeDegreeDelta zero;
        const NodeDegreeDelta& w = want ? *want : zero;
        EXPECT_EQ(got.out_degree, w.out_edges) << q;
        EXPECT_EQ(got.in_degree, w.in_edges) << q;
        EXPECT_EQ(got.self_loop_count, w.self_loops) << q;
        EXPECT_EQ(got.walk_only_edges, w.walk_only_edges) << q;
      }
    }
    EXPECT_EQ(degree_count_index_bytes(), before);
  }
}

TEST(DegreeCountIndex, DamagedFileIsRefusedAndWideCountsStayInTheFile) {
  const std::vector<DegreeDeltaEntry> list = entries(300);
  const size_t first_entry = 32 + 16 * 2;
  Bytes flipped = encoded(list);
  // Byte 9 of an entry is the second byte of out_edges, so the ids stay in order and only the
  // checksum reveals the change.
  flipped[first_entry + 64 * 150 + 9] ^= 0x40;  // a counter; the checksum no longer matches
  Bytes swapped = encoded(list);
  std::swap_ranges(swapped.begin() + first_entry + 64 * 10, swapped.begin() + first_entry + 64 * 11,
                   swapped.begin() + first_entry + 64 * 11);
  reseal(swapped);  // a sound checksum over entries out of order
  // Past the first stretch the build reads at once, and a last id below
  // the others (the dense shape is taken from it before the order is known).
  const std::vector<DegreeDeltaEntry> long_list = entries(5000);
  const size_t long_first = 32 + 16 * ((long_list.size() + 255) / 256);
  Bytes late_flip = encoded(long_list);
  late_flip[long_first + 64 * 4500 + 17] ^= 0x01;
  Bytes low_last = encoded(long_list);
  // The last id is 10 + 2 * 4999 = 10008, or 0x2718. Clearing its low byte leaves 9984, which is
  // below the 10006 just before it.
  low_last[long_first + 64 * 4999] = 0;  // the last id's low byte
  reseal(low_last);
  // A count too wide for the index in a file that is damaged as well.
  std::vector<DegreeDeltaEntry> wide = entries(3);
  wide[1].delta.in_edges = int64_t{1} << 40;
  Bytes wide_flipped = encoded(wide);
  // Five bytes from the end is the last byte of the last entry, just ahead of the checksum. Damage
  // has to be reported even though the wide count alone would already rule out an index.
  wide_flipped[wide_flipped.size() - 5] ^= 0x80;
  for (Bytes* bytes : {&flipped, &swapped, &late_flip, &low_last, &wide_flipped}) {
    const DegreeSidecarHandle h = handle_of(*bytes);
    // The damage is asked for before the index, so the answer must not depend on the caller having
    // requested the index first.
    EXPECT_TRUE(h.damaged());
    EXPECT_EQ(h.count_index(), nullptr);
  }
  const DegreeSidecarHandle h = handle_of(encoded(wide));
  EXPECT_FALSE(h.damaged());
  // A null index does not by itself mean damage. This file is sound, and find still returns the
  // full 64-bit count from it.
  EXPECT_EQ(h.count_index(), nullptr);
  EXPECT_EQ(h.find(wide[1].node_id)->in_edges, int64_t{1} << 40);
}

TEST(DegreeCountIndex, SeveralSidecarsBuildSideBySide) {
  std::vector<DegreeSidecarHandle> handles;
  for (size_t n : {1u, 300u, 5000u, 9000u}) handles.push_back(handle_of(encoded(entries(n))));
  Bytes damaged = encoded(entries(4000));
  // With 4000 entries the block index covers bytes 32 to 287, so this changes a block's first id
  // and leaves the entries alone.
  damaged[100] ^= 0x04;
  handles.push_back(handle_of(damaged));
  // The pointers refer to elements of handles, so they are taken only after the last push_back;
  // growing the vector later would leave them dangling.
  std::vector<const DegreeSidecarHandle*> all;
  for (const DegreeSidecarHandle& h : handles) all.push_back(&h);
  build_count_indexes(all);
  build_count_indexes(all);  // nothing left to build
  // Stops before the last handle, the damaged one. The sound sidecars must get their indexes
  // although a damaged one was built in the same call.
  for (size_t i = 0; i + 1 < handles.size(); ++i) {
    const DegreeSidecarHandle& h = handles[i];
    EXPECT_FALSE(h.damaged());
    ASSERT_NE(h.count_index(), nullptr);
    for (uint64_t e = 0; e < h.shape.entries; e += 97) {
      const auto [id, want] = h.entry(e);
      EXPECT_EQ(h.count_index()->find(id).out_degree, want.out_edges);
    }
  }
  EXPECT_TRUE(handles.back().damaged());
}

}  // namespace degree_delta_file_test
}  // namespace velstrand
