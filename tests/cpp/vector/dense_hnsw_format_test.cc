/*
 * Writes a hand-made two-point graph into memory, then loads, reads and damages the resulting
 * bytes. The metadata is a 36-byte header plus 32 bytes per point; the graph holds, per point and
 * level, a 4-byte head with the count and then 4-byte neighbour indices. A point record carries
 * the graph offset and level that read_neighbor_list needs, so reads go from header to point to
 * list to entry. Expected sizes, offsets and messages derive from two_points and shift with it.
 */
#include "vector/dense_hnsw_format.h"

#include <cstring>

#include <gtest/gtest.h>

#include "util/bytes.h"

namespace velstrand {
namespace dense_hnsw_format_test {

// The defaults agree with two_points; hnsw.m stays at its own default, which has to be 16 for that
// header to load.
DenseVectorConfig config(uint32_t dim = 4, DenseMetric metric = DenseMetric::Euclidean) {
  DenseVectorConfig c;
  c.dimension = dim;
  c.metric = metric;
  return c;
}

// One point of level 1 with neighbour lists {} and {}; written by the writer.
struct Files {
  Bytes meta, graph;
};

Files write(const DenseHnswIndex& index) {
  Files f;
  auto sink = [](Bytes& out) {
    return [&out](std::span<const uint8_t> b) -> Result<void> {
      out.insert(out.end(), b.begin(), b.end());
      return {};
    };
  };
  EXPECT_TRUE(write_dense_hnsw_files(sink(f.meta), sink(f.graph), index.dimension, index.metric, index));
  return f;
}

// Point 1 starts at graph byte 8 because point 0's only block takes 4 + 4 * 1 bytes. It alone
// reaches level 1, in step with max_level and the entry point.
DenseHnswIndex two_points() {
  DenseHnswIndex i;
  i.point_count = 2;
  i.entry_point = 1;
  i.max_level = 1;
  i.m = 16;
  i.ef_construction = 200;
  i.dimension = 4;
  i.metric = DenseMetric::Euclidean;
  i.points = {{7, 0, 0, 0}, {9, 16, 8, 1}};
  i.levels = {{{1}}, {{0}, {}}};
  return i;
}

std::string error_of(const Result<std::optional<DenseHnswHeader>>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

TEST(DenseHnswFiles, WrittenBytesLoadAndReadBack) {
  const Files f = write(two_points());
  ASSERT_EQ(f.meta.size(), 36u + 64u);
  EXPECT_EQ(std::string(f.meta.begin(), f.meta.begin() + 4), "DHNW");
  // Point 0: one block {1}; point 1: blocks {0} and {} .
  EXPECT_EQ(f.graph, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto h = load_dense_hnsw_meta(f.meta, f.graph.size(), 2, config());
  ASSERT_TRUE(h && *h) << error_of(h);
  EXPECT_EQ((*h)->point_count, 2u);
  EXPECT_EQ((*h)->entry_point, 1u);
  EXPECT_EQ((*h)->max_level, 1u);

  auto p = read_dense_hnsw_point(f.meta, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (DenseHnswPoint{9, 16, 8, 1}));
  auto l0 = read_neighbor_list(f.graph, p->graph_offset, p->level, 0);
  ASSERT_TRUE(l0);
  EXPECT_EQ(l0->count, 1u);
  EXPECT_EQ(*read_neighbor_entry(f.graph, *l0, 0), 0u);
  // Level 1 lies behind level 0's block, at 8 + 4 + 4 * 1 = byte 16, where a head with count 0
  // stands.
  EXPECT_EQ(read_neighbor_list(f.graph, p->graph_offset, p->level, 1)->count, 0u);
  // Above the point's level: empty, not an error.
  auto above = read_neighbor_list(f.graph, 0, 0, 1);
  ASSERT_TRUE(above);
  EXPECT_EQ(above->count, 0u);
  EXPECT_FALSE(read_dense_hnsw_point(f.meta, 2));
}

TEST(DenseHnswFiles, LoadChecksInOrder) {
  const Files good = write(two_points());
  auto with = [&](size_t at, uint8_t v) {
    Bytes m = good.meta;
    m[at] = v;
    return m;
  };
  // Two things are wrong at once, metric tag 3 and point count 0 against 2 vectors; expecting the
  // tag's message pins that check before the count check.
  Bytes bad_metric_zero_points = with(26, 3);
  std::memset(bad_metric_zero_points.data() + 8, 0, 8);
  Bytes entry_out = with(16, 2);
  DenseVectorConfig m12 = config();
  m12.hnsw.m = 12;
  struct Case {
    Bytes meta;
    uint64_t graph_len, dense;
    std::optional<DenseVectorConfig> cfg;
    std::string want;
  } cases[] = {
      {{}, 4, 2, config(), "dense HNSW files must appear together"},
      {good.meta, 0, 2, config(), "dense HNSW files must appear together"},
      {good.meta, 20, 0, config(), "segment has dense HNSW files but no dense vectors"},
      {Bytes(35, 0), 20, 2, config(), "dense HNSW metadata too short: 35 bytes"},
      {with(3, 'X'), 20, 2, config(), "dense HNSW metadata has invalid magic [68, 72, 78, 88]"},
      {with(4, 2), 20, 2, config(), "dense HNSW metadata version 2 is unsupported (expected 1)"},
      {bad_metric_zero_points, 20, 2, config(), "invalid dense HNSW metric tag 3"},
      {good.meta, 20, 3, config(), "dense HNSW point count 2 does not match dense vector count 3"},
      {good.meta, 20, 2, std::nullopt, "dense HNSW files require DbOptions::dense_vector to be configured"},
      {good.meta, 20, 2, config(4, DenseMetric::Cosine),
       "dense HNSW metric Euclidean does not match configured metric Cosine"},
      {good.meta, 20, 2, config(8), "dense HNSW dimension 4 does not match configured dimension 8"},
      {good.meta, 20, 2, m12, "dense HNSW m 16 does not match configured m 12"},
      {Bytes(good.meta.begin(), good.meta.begin() + 68), 20, 2, config(),
       "dense HNSW metadata size 68 does not match expected 100"},
      {entry_out, 20, 2, config(), "dense HNSW entry point 2 out of range for 2 points"},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(load_dense_hnsw_meta(c.meta, c.graph_len, c.dense, c.cfg));
    EXPECT_NE(got.find(c.want), std::string::npos) << got << "\nwanted: " << c.want;
  }
  auto none = load_dense_hnsw_meta({}, 0, 5, config());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(DenseHnswFiles, BoundedReads) {
  const Files f = write(two_points());
  // A count that runs past the graph's end.
  Bytes g = f.graph;
  // Byte 8 is the low byte of point 1's level 0 count. Nine entries from byte 12 end at 12 + 9 * 4
  // = 48, past the 20 bytes present.
  g[8] = 9;
  auto r = read_neighbor_list(g, 8, 1, 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("dense HNSW neighbor range [12, 48) exceeds graph length 20"),
            std::string::npos);
  auto past = read_neighbor_list(f.graph, 19, 0, 0);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().to_string().find("u16 read at offset 19 exceeds data length 20"), std::string::npos);
  // The 2 bytes of the count added to this offset wrap to 0, which a bare comparison of the end
  // with the length would accept.
  EXPECT_FALSE(read_neighbor_list(f.graph, UINT64_MAX - 1, 0, 0));

  alignas(4) uint8_t blob[16] = {};
  EXPECT_TRUE(dense_vector_slice({blob, 16}, 8, 2));  // ends exactly at the end
  // Bytes 6 to 14 lie within the blob and its start is aligned by alignas, so the offset alone
  // causes the refusal.
  auto unaligned = dense_vector_slice({blob, 16}, 6, 2);
  ASSERT_FALSE(unaligned);
  EXPECT_NE(unaligned.error().to_string().find("dense vector offset 6 is not aligned for f32"), std::string::npos);
  auto beyond = dense_vector_slice({blob, 16}, 12, 2);
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().to_string().find("dense vector range [12, 20) exceeds dense blob length 16"),
            std::string::npos);
  // 2^62 floats of 4 bytes make 2^64 bytes, which wraps to 0 in 64 bits.
  EXPECT_FALSE(dense_vector_slice({blob, 16}, 0, uint64_t{1} << 62));
  // The offset is a multiple of 4, so alignment does not stop it; adding 8 bytes wraps the end to
  // 4.
  EXPECT_FALSE(dense_vector_slice({blob, 16}, UINT64_MAX - 3, 2));
}

}  // namespace dense_hnsw_format_test
}  // namespace velstrand
