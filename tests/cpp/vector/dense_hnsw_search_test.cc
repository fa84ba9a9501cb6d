/*
 * Builds HNSW segments in memory and compares what graph search returns with exact scoring. build
 * runs the whole chain: inputs to graph, graph to file bytes, bytes to a loaded header, and header
 * to the DenseHnswState that a search consults. Recall is judged against brute_force, which ranks
 * by dense_score. Tests that damage the bytes do so after build, when the header is already
 * accepted, so the damage surfaces in the search, which then retires the state.
 */
#include "vector/dense_hnsw_search.h"

#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/bytes.h"
#include "vector/dense_hnsw_build.h"

namespace velstrand {
namespace dense_hnsw_search_test {

DenseVectorConfig config(uint32_t dim, DenseMetric metric) {
  DenseVectorConfig c;
  c.dimension = dim;
  c.metric = metric;
  return c;
}

// A segment's vector blob and HNSW files, built from `vectors` (node id i
// for vectors[i], ids spread out so that id order differs from input order).
struct Built {
  DenseVectorConfig cfg;
  std::vector<float> blob;  // float storage keeps the payload aligned
  Bytes meta, graph;
  std::vector<uint64_t> ids;
  std::unique_ptr<DenseHnswState> state;
  std::vector<std::string> disabled;

  std::span<const uint8_t> blob_bytes() const {
    return {reinterpret_cast<const uint8_t*>(blob.data()), blob.size() * 4};
  }
  // Made afresh per search, so edits a test makes to meta or graph after build are seen.
  DenseHnswSegment segment() const { return {state.get(), meta, graph, blob_bytes()}; }
};

// Vectors must have cfg.dimension floats, since input i is taken to start at byte i * dimension *
// 4 of the joined blob: with 8 dimensions, input 3 starts at 96.
std::unique_ptr<Built> build(const std::vector<std::vector<float>>& vectors, DenseVectorConfig cfg) {
  auto b = std::make_unique<Built>();
  b->cfg = cfg;
  std::vector<DenseHnswInputPoint> in;
  for (size_t i = 0; i < vectors.size(); ++i) {
    // Input 1 gets id 7920, while input 127 wraps to 1005713 - 1000003 + 1 = 5711, below it. The
    // modulus is prime, so ids stay distinct for fewer than 1000003 inputs; the + 1 leaves 0 as an
    // id no point has.
    b->ids.push_back((i * 7919) % 1000003 + 1);
    b->blob.insert(b->blob.end(), vectors[i].begin(), vectors[i].end());
  }
  for (size_t i = 0; i < vectors.size(); ++i) {
    in.push_back({b->ids[i], vectors[i], uint64_t{i} * cfg.dimension * 4});
  }
  auto index = build_dense_hnsw(in, cfg);
  EXPECT_TRUE(index && *index);
  auto sink = [](Bytes& out) {
    return [&out](std::span<const uint8_t> bytes) -> Result<void> {
      out.insert(out.end(), bytes.begin(), bytes.end());
      return {};
    };
  };
  EXPECT_TRUE(write_dense_hnsw_files(sink(b->meta), sink(b->graph), cfg.dimension, cfg.metric, **index));
  auto h = load_dense_hnsw_meta(b->meta, b->graph.size(), vectors.size(), cfg);
  EXPECT_TRUE(h && *h);
  // The callback keeps a raw pointer, which stays valid after the return because moving the
  // unique_ptr leaves the Built at its address.
  Built* raw = b.get();
  b->state = std::make_unique<DenseHnswState>(*h, [raw](const std::string& why) { raw->disabled.push_back(why); });
  return b;
}

std::vector<std::vector<float>> random_vectors(size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = nd(rng);
  }
  return out;
}

// Ties fall in the order sort_vector_hits gives. k is capped at the number of vectors because
// resize would otherwise append made-up hits.
std::vector<VectorHit> brute_force(const Built& b, const std::vector<std::vector<float>>& vs,
                                   std::span<const float> q, size_t k) {
  std::vector<VectorHit> all;
  const float qn = dense_norm(q);
  for (size_t i = 0; i < vs.size(); ++i) all.push_back({b.ids[i], dense_score(b.cfg.metric, q, qn, vs[i])});
  sort_vector_hits(all);
  all.resize(std::min(k, all.size()));
  return all;
}

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Vectors of `dim` components that vary along `latent` directions only
// (plus a little noise): the shape of real embeddings, unlike i.i.d.
// components, whose neighbourhoods in 128 dimensions no graph of this size
// navigates well.
std::vector<std::vector<float>> embedded_vectors(size_t n, size_t dim, size_t latent, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> basis(latent, std::vector<float>(dim));
  for (auto& b : basis) {
    for (float& x : b) x = nd(rng);
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (size_t j = 0; j < dim; ++j) v[j] = 0.05f * nd(rng);
    for (const auto& b : basis) {
      const float c = nd(rng);
      for (size_t j = 0; j < dim; ++j) v[j] += c * b[j];
    }
  }
  return out;
}

// The graph alone, before any exact pass, at the default beam of 128.
TEST(DenseHnswSearch, RecallAtTenOfTheGraphAlone) {
  const size_t n = env_size("VELSTRAND_HNSW_RECALL_POINTS", 8000);
  struct Case {
    size_t dim, latent;  // latent 0: i.i.d. components
  };
  for (const Case c : {Case{48, 0}, Case{128, 16}}) {
    for (DenseMetric metric : {DenseMetric::Cosine, DenseMetric::Euclidean, DenseMetric::DotProduct}) {
      const uint64_t seed = 1234 + static_cast<uint64_t>(metric);
      SCOPED_TRACE(testing::Message() << "dim " << c.dim << " latent " << c.latent << " metric "
                                      << dense_metric_name(metric) << " seed " << seed);
      auto make = [&](size_t count, uint64_t s) {
        return c.latent ? embedded_vectors(count, c.dim, c.latent, s) : random_vectors(count, c.dim, s);
      };
      // Points and queries come from one call because embedded_vectors draws its basis from the
      // seed: queries made with another seed would vary along other directions.
      const auto all = make(n + 100, seed);
      const std::vector<std::vector<float>> vs(all.begin(), all.begin() + n), qs(all.begin() + n, all.end());
      auto b = build(vs, config(uint32_t(c.dim), metric));
      size_t found = 0;
      for (const auto& q : qs) {
        auto hits = search_dense_hnsw(b->segment(), q, 128, 10, nullptr);
        ASSERT_TRUE(hits) << hits.error().to_string();
        const auto truth = brute_force(*b, vs, q, 10);
        for (const auto& t : truth) {
          // Counts true neighbours found at whatever rank; with 100 queries of 10, the 0.95 below
          // asks for at least 950 of 1000.
          for (const auto& h : *hits) found += h.node_id == t.node_id;
        }
      }
      const double recall = double(found) / double(qs.size() * 10);
      RecordProperty(fmt::format("recall_{}_{}", c.dim, dense_metric_name(metric)), fmt::format("{:.3f}", recall));
      EXPECT_GE(recall, 0.95);
    }
  }
}

TEST(DenseHnswSearch, BuildIsDeterministicAndWithinLimits) {
  const auto vs = random_vectors(3000, 16, 7);
  auto a = build(vs, config(16, DenseMetric::Euclidean));
  auto b = build(vs, config(16, DenseMetric::Euclidean));
  EXPECT_EQ(a->meta, b->meta);
  EXPECT_EQ(a->graph, b->graph);
  // Every list within its limit, every neighbour in range.
  const auto points = a->state->points(a->meta);
  ASSERT_TRUE(points);
  size_t risen = 0;
  for (const auto& p : *points) {
    risen += p.level > 0;
    // The level must follow from the node id and m alone, not from the insertion order.
    EXPECT_EQ(p.level, dense_hnsw_level(p.node_id, 16));
    for (uint64_t level = 0; level <= p.level; ++level) {
      auto l = read_neighbor_list(a->graph, p.graph_offset, p.level, level);
      ASSERT_TRUE(l);
      EXPECT_LE(l->count, level == 0 ? 32u : 16u);
      for (uint64_t j = 0; j < l->count; ++j) EXPECT_LT(*read_neighbor_entry(a->graph, *l, j), 3000u);
    }
  }
  // Between 1 in 32 and 1 in 8 points may rise above level 0: 94 to 374 of the 3000.
  EXPECT_GT(risen, 3000u / 32);
  EXPECT_LT(risen, 3000u / 8);
}

TEST(DenseHnswSearch, SmallSegmentsAndExactScan) {
  // One point: no links; two points link to each other.
  auto one = build({{1, 0}}, config(2, DenseMetric::Euclidean));
  EXPECT_EQ(one->meta.size(), 68u);
  auto two = build({{1, 0}, {0, 1}}, config(2, DenseMetric::DotProduct));
  auto l = read_neighbor_list(two->graph, 0, 0, 0);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->count, 1u);

  // Five points, k 10 and ef 3: the exact scan returns all five by score.
  const std::vector<std::vector<float>> five = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
  auto b = build(five, config(2, DenseMetric::Euclidean));
  const std::vector<float> q = {2, 0};
  auto hits = search_dense_hnsw(b->segment(), q, 3, 10, nullptr);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 5u);
  EXPECT_EQ((*hits)[0].node_id, b->ids[2]);
  EXPECT_TRUE(std::signbit((*hits)[0].score));  // an exact match scores -0.0
  EXPECT_EQ((*hits)[1].score, -1.0f);
  // Inputs 1 and 3 both lie at distance 1 from the query; their ids are 7920 and 23758.
  EXPECT_LT((*hits)[1].node_id, (*hits)[2].node_id);  // equal scores by node id
  EXPECT_TRUE(search_dense_hnsw(b->segment(), q, 3, 0, nullptr)->empty());

  // A zero query under Cosine: every score 0, ordered by node id.
  auto c = build(five, config(2, DenseMetric::Cosine));
  const std::vector<float> zero = {0, 0};
  // With all scores equal, the id order alone decides which 3 of the 5 points come back.
  auto zh = search_dense_hnsw(c->segment(), zero, 8, 3, nullptr);
  ASSERT_TRUE(zh);
  ASSERT_EQ(zh->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*zh)[i].score, 0.0f);
  EXPECT_LT((*zh)[0].node_id, (*zh)[1].node_id);
}

TEST(DenseHnswSearch, AllowedSetLimitsHits) {
  const auto vs = random_vectors(2000, 8, 11);
  auto b = build(vs, config(8, DenseMetric::Euclidean));
  absl::flat_hash_set<uint64_t> allowed;
  for (size_t i = 0; i < vs.size(); i += 10) allowed.insert(b->ids[i]);
  // Input 3 is no multiple of 10, so the query's own exact match lies outside the allowed set and
  // must be left out while five hits are still found.
  const auto& q = vs[3];
  auto hits = search_dense_hnsw(b->segment(), q, 64, 5, &allowed);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 5u);
  for (const auto& h : *hits) EXPECT_TRUE(allowed.contains(h.node_id));
  // Ids from build start at 1, so this set is non-empty yet admits no point.
  absl::flat_hash_set<uint64_t> none = {0};
  EXPECT_TRUE(search_dense_hnsw(b->segment(), q, 64, 5, &none)->empty());
}

TEST(DenseHnswSearch, DamagedGraphRetiresOnce) {
  const auto vs = random_vectors(600, 8, 5);
  auto b = build(vs, config(8, DenseMetric::Euclidean));
  // Every neighbour entry points past the last point.
  Bytes& g = b->graph;
  // Walks block by block: a 4-byte head with a 16-bit count, then 4 bytes per neighbour. The
  // counts stay intact so that the walk finds the next block and list ranges still fit the file.
  // The bytes written read as 65535 in little-endian order.
  for (size_t o = 0; o + 4 <= g.size();) {
    const uint16_t count = get_le<uint16_t>(g.data() + o);
    for (size_t j = 0; j < count; ++j) std::memcpy(g.data() + o + 4 + 4 * j, "\xff\xff\x00\x00", 4);
    o += 4 + 4 * count;
  }
  auto first = search_dense_hnsw(b->segment(), vs[0], 16, 5, nullptr);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().to_string().find("dense HNSW neighbor 65535 out of range for 600 points"),
            std::string::npos);
  EXPECT_FALSE(b->state->usable());
  ASSERT_EQ(b->disabled.size(), 1u);
  // A retired state gives an empty success, not an error; usable() tells this apart from a search
  // without matches.
  auto later = search_dense_hnsw(b->segment(), vs[0], 16, 5, nullptr);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());

  // Point records cut short: the first search fails, the state is retired.
  auto c = build(vs, config(8, DenseMetric::Euclidean));
  // Keeps the header and 10 of the 600 point records. The size was checked when build loaded the
  // metadata, so the loss is first noticed in the search.
  c->meta.resize(36 + 32 * 10);
  EXPECT_FALSE(search_dense_hnsw(c->segment(), vs[0], 16, 5, nullptr));
  EXPECT_FALSE(c->state->usable());
}

TEST(DenseHnswSearch, HitOrderIsTotalWithNanLast) {
  // Ids 4 and 3 show that 0.0 ranks above -0.0, as a tie broken by id would put 3 first. NaN needs
  // a fixed place because plain float comparison gives no consistent order with it.
  std::vector<VectorHit> hits = {{5, std::nanf("")}, {4, 0.0f}, {3, -0.0f}, {2, 1.0f}, {1, 1.0f}};
  sort_vector_hits(hits);
  std::vector<uint64_t> order;
  for (const auto& h : hits) order.push_back(h.node_id);
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 4, 3, 5}));
}

}  // namespace dense_hnsw_search_test
}  // namespace velstrand
