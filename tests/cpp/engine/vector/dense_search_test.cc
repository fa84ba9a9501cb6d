// Dense search over memtables and segments against an exhaustive search of
// what the database holds, through updates, deletes, reopen and compaction.
#include "engine/vector/dense_search.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/compaction/foreground_compaction.h"
#include "engine/engine.h"
#include "engine/engine_stats.h"
#include "engine_test_helpers.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_source.h"
#include "testing/temp_dir.h"
#include "vector/dense_hnsw_format.h"

namespace velstrand {
namespace dense_search_test {

using testing::TempDir;

constexpr uint32_t kDim = 24;

class DenseSearch : public ::testing::TestWithParam<DenseMetric> {
 protected:
  void SetUp() override {
    const char* seed = std::getenv("VELSTRAND_DENSE_SEARCH_SEED");
    seed_ = seed ? std::strtoull(seed, nullptr, 10) : 20261217;
    rng_.seed(seed_ + static_cast<uint64_t>(GetParam()));
    open();
  }
  void TearDown() override {
    if (handle_) (void)close_database(*handle_, false);
  }
  DbOptions options() const {
    DbOptions o = testing::compaction_test_options();
    DenseVectorConfig d;
    d.dimension = kDim;
    d.metric = GetParam();
    o.dense_vector = d;
    return o;
  }
  void open() {
    auto h = open_engine(dir_->path(), options());
    ASSERT_TRUE(h) << h.error().to_string();
    handle_ = std::move(*h);
  }
  // An empty database in a fresh directory.
  void reopen_empty() {
    ASSERT_TRUE(close_database(*handle_, false));
    handle_ = EngineHandle();
    dir_ = std::make_unique<TempDir>();
    open();
  }
  void write_and_check_every_pass_order();
  void reopen() {
    ASSERT_TRUE(close_database(*handle_, false));
    handle_ = EngineHandle();
    open();
  }
  DenseVector random_vector() {
    std::normal_distribution<float> nd;
    DenseVector v(kDim);
    for (float& x : v) x = nd(rng_);
    if (!centres_.empty()) {
      const DenseVector& c = centres_[rng_() % centres_.size()];
      for (size_t j = 0; j < kDim; ++j) v[j] += c[j];
    }
    return v;
  }
  // From here on vectors (and queries) lie around `n` random centres far
  // apart, which gives a large segment's codes their balls.
  void cluster_around(size_t n) {
    std::normal_distribution<float> nd;
    centres_.assign(n, DenseVector(kDim));
    for (DenseVector& c : centres_) {
      for (float& x : c) x = 6.0f * nd(rng_);
    }
  }
  // Writes `n` nodes under key prefix `p`, some with labels B, some without
  // a vector; `expected_` follows.
  void write(const std::string& p, int n) {
    std::vector<NodeInput> batch;
    std::vector<std::optional<DenseVector>> vs;
    for (int i = 0; i < n; ++i) {
      NodeInput in = testing::node_input(i % 3 == 0 ? "B" : "A", p + std::to_string(i));
      if (i % 11 != 5) in.dense_vector = random_vector();
      vs.push_back(in.dense_vector);
      batch.push_back(std::move(in));
    }
    auto ids = batch_upsert_nodes(*handle_, std::move(batch));
    ASSERT_TRUE(ids) << ids.error().to_string();
    for (size_t i = 0; i < ids->size(); ++i) {
      if (vs[i]) expected_[(*ids)[i]] = {*vs[i], i % 3 == 0};
      else expected_.erase((*ids)[i]);
      keys_[(*ids)[i]] = {i % 3 == 0 ? "B" : "A", p + std::to_string(i)};
    }
  }
  // Re-upserts node `id` with a new vector, or with none.
  void update(NodeId id, bool with_vector) {
    NodeInput in = testing::node_input(keys_[id].first, keys_[id].second);
    if (with_vector) in.dense_vector = random_vector();
    ASSERT_TRUE(upsert_node(*handle_, in));
    if (with_vector) expected_[id] = {*in.dense_vector, keys_[id].first == "B"};
    else expected_.erase(id);
  }
  void remove(NodeId id) {
    ASSERT_TRUE(delete_node(*handle_, id));
    expected_.erase(id);
    keys_.erase(id);
  }
  std::vector<VectorHit> exhaustive(const DenseVector& q, size_t k, bool only_b) const {
    std::vector<VectorHit> all;
    const float qn = dense_norm(q);
    for (const auto& [id, e] : expected_) {
      if (only_b && !e.second) continue;
      all.push_back({id, dense_score(GetParam(), q, qn, e.first)});
    }
    sort_vector_hits(all);
    if (all.size() > k) all.resize(k);
    return all;
  }
  Result<std::vector<VectorHit>> search(const DenseVector& q, uint64_t k, bool only_b = false,
                                        std::optional<uint64_t> ef = std::nullopt) {
    auto guard = begin_read(*handle_);
    if (!guard) return Err(guard.error());
    DenseSearchRequest r;
    r.dense_query = q;
    r.ef_search = ef;
    if (only_b) {
      r.label_filter = *resolve_node_label_filter(*guard->view().labels, NodeLabelFilter{{"B"}, {}});
    }
    return dense_search_sources(guard->view(), r, k, nullptr);
  }
  // Several queries; each result equals the exhaustive top k (`wide`: a
  // k near the beam, so that the graph alone misses many of them).
  void check(const char* stage, bool wide = false) {
    SCOPED_TRACE(::testing::Message() << stage << " seed " << seed_);
    for (int i = 0; i < 6; ++i) {
      const DenseVector q = random_vector();
      const bool only_b = i % 3 == 2;
      const size_t k = wide ? 100 : i == 0 ? 1 : 10;
      auto got = search(q, k, only_b, i == 1 && !wide ? std::optional<uint64_t>(8) : std::nullopt);
      ASSERT_TRUE(got) << got.error().to_string();
      const auto want = exhaustive(q, k, only_b);
      ASSERT_EQ(got->size(), want.size());
      for (size_t j = 0; j < want.size(); ++j) {
        EXPECT_EQ((*got)[j].node_id, want[j].node_id) << "rank " << j;
        EXPECT_EQ((*got)[j].score, want[j].score) << "rank " << j;
      }
    }
  }

  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::vector<DenseVector> centres_;
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  EngineHandle handle_;
  std::map<NodeId, std::pair<DenseVector, bool>> expected_;
  std::map<NodeId, std::pair<std::string, std::string>> keys_;
};

TEST_P(DenseSearch, ExactOverMemtablesSegmentsAndCompaction) {
  write("m", 40);
  check("memtable only");
  write("s1-", 900);
  ASSERT_TRUE(flush_database(*handle_).value());
  write("s2-", 700);
  ASSERT_TRUE(flush_database(*handle_).value());
  write("mem-", 60);
  check("two segments and a memtable");

  // Updates shadow older versions; a version without a vector and a
  // delete hide the node though its old segment graph still finds it.
  std::vector<NodeId> ids;
  for (const auto& [id, e] : expected_) ids.push_back(id);
  for (size_t i = 0; i < ids.size(); i += 37) update(ids[i], i % 2 == 0);
  for (size_t i = 5; i < ids.size(); i += 53) remove(ids[i]);
  check("after updates and deletes in the memtable");
  ASSERT_TRUE(flush_database(*handle_).value());
  check("after they were flushed");

  reopen();
  check("after reopen");
  auto compacted = compact_database(*handle_);
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  check("after compaction");
  reopen();
  check("after compaction and reopen");

  // A huge k returns every eligible node; k 0 returns nothing.
  const DenseVector q = random_vector();
  auto all = search(q, UINT64_MAX);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), expected_.size());
  EXPECT_TRUE(search(q, 0)->empty());
}

// The threshold pass's pieces summed before the graph iterations, narrowed
// under the first beam's threshold, scanned after the iterations, or as
// they come: the hits are the same. The large segment spans several
// pieces of the pass; with clustered vectors its codes have balls, whose
// pieces are smaller, beside a small segment without them.
TEST_P(DenseSearch, EveryOrderOfThePassAndTheGraphSearchGivesTheSameHits) {
  for (bool clustered : {false, true}) {
    SCOPED_TRACE(clustered ? "clustered" : "spread");
    if (clustered) {
      cluster_around(30);
      expected_.clear();
      keys_.clear();
      reopen_empty();
    }
    write_and_check_every_pass_order();
  }
}

void DenseSearch::write_and_check_every_pass_order() {
  write("big-", 17000);
  ASSERT_TRUE(flush_database(*handle_).value());
  write("small-", 600);
  ASSERT_TRUE(flush_database(*handle_).value());
  write("mem-", 30);
  std::vector<NodeId> ids;
  for (const auto& [id, e] : expected_) ids.push_back(id);
  for (size_t i = 0; i < ids.size(); i += 101) update(ids[i], i % 2 == 0);
  for (size_t i = 7; i < ids.size(); i += 131) remove(ids[i]);
  for (DensePassOrder order : {DensePassOrder::kPiecesFirst, DensePassOrder::kAfterProvisional,
                               DensePassOrder::kPiecesLast, DensePassOrder::kConcurrent}) {
    set_dense_pass_order_for_tests(order);
    check(("pass order " + std::to_string(static_cast<int>(order))).c_str(), true);
  }
  set_dense_pass_order_for_tests(DensePassOrder::kConcurrent);
}

INSTANTIATE_TEST_SUITE_P(Metrics, DenseSearch,
                         ::testing::Values(DenseMetric::Cosine, DenseMetric::Euclidean,
                                           DenseMetric::DotProduct),
                         [](const auto& p) { return std::string(velstrand::dense_metric_name(p.param)); });

TEST(DenseSearchChecks, RequestErrorsInOrder) {
  TempDir dir;
  auto plain = open_engine(dir.path(), testing::compaction_test_options());
  ASSERT_TRUE(plain);
  auto guard = begin_read(**plain);
  ASSERT_TRUE(guard);
  DenseSearchRequest r;
  auto missing = dense_search_sources(guard->view(), r, 5, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("vector_search(mode=\"dense\") requires dense_query"),
            std::string::npos);
  r.dense_query = DenseVector{1, 2};
  r.ef_search = 0;
  EXPECT_TRUE(dense_search_sources(guard->view(), r, 0, nullptr)->empty());
  auto unconfigured = dense_search_sources(guard->view(), r, 5, nullptr);
  ASSERT_FALSE(unconfigured);
  EXPECT_NE(unconfigured.error().to_string().find("dense vector search is not configured"), std::string::npos);
  guard->end();
  (void)close_database(**plain, false);

  TempDir dir2;
  DbOptions o = testing::compaction_test_options();
  o.dense_vector = DenseVectorConfig{2, DenseMetric::Euclidean, {}};
  auto db = open_engine(dir2.path(), o);
  ASSERT_TRUE(db);
  auto g2 = begin_read(**db);
  r.dense_query = DenseVector{1, 2, 3};
  auto wrong = dense_search_sources(g2->view(), r, 5, nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("dense vector length 3 does not match configured dimension 2"),
            std::string::npos);
  r.dense_query = DenseVector{1, 2};
  auto ef0 = dense_search_sources(g2->view(), r, 5, nullptr);
  ASSERT_FALSE(ef0);
  EXPECT_NE(ef0.error().to_string().find("vector_search ef_search must be > 0"), std::string::npos);
  g2->end();
  (void)close_database(**db, false);
}

// A damaged graph file: the segment opens, its graph is retired and the
// search, exact over the segment's vectors, still succeeds.
TEST(DenseSearchChecks, DamagedGraphFallsBackToExactScan) {
  TempDir dir;
  DbOptions o = testing::compaction_test_options();
  o.dense_vector = DenseVectorConfig{4, DenseMetric::Euclidean, {}};
  std::vector<NodeId> ids;
  {
    auto db = open_engine(dir.path(), o);
    ASSERT_TRUE(db);
    std::vector<NodeInput> batch;
    for (int i = 0; i < 300; ++i) {
      NodeInput in = testing::node_input("A", std::to_string(i));
      in.dense_vector = DenseVector{float(i), 0, 0, 0};
      batch.push_back(std::move(in));
    }
    ids = *batch_upsert_nodes(**db, std::move(batch));
    ASSERT_TRUE(flush_database(**db).value());
    ASSERT_TRUE(close_database(**db, false));
  }
  // Every neighbour index of the graph past the last point; the identity
  // header still matches, so only the search notices.
  size_t damaged = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.path().filename() != "dense_hnsw_graph.dat") continue;
    std::string bytes;
    {
      std::ifstream in(e.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (size_t pos = 192; pos + 4 <= bytes.size();) {
      const size_t count = uint8_t(bytes[pos]) | size_t(uint8_t(bytes[pos + 1])) << 8;
      for (size_t j = 0; j < count; ++j) bytes.replace(pos + 4 + 4 * j, 4, std::string("\xff\xff\x00\x00", 4));
      pos += 4 + 4 * count;
    }
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ++damaged;
  }
  ASSERT_EQ(damaged, 1u);
  auto db = open_engine(dir.path(), o);
  ASSERT_TRUE(db) << db.error().to_string();
  // Rounds 0 and 1 may meet the damage before the background digest check
  // does, round 2 runs after it: the graph retires itself either way, and
  // the segment's other reads go on.
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      for (int wait = 0; wait < 2000; ++wait) {
        auto stats = read_engine_stats(**db);
        ASSERT_TRUE(stats) << stats.error().to_string();
        if (stats->unverified_component_count == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    auto guard = begin_read(**db);
    ASSERT_TRUE(guard) << guard.error().to_string();
    DenseSearchRequest r;
    r.dense_query = DenseVector{120.2f, 0, 0, 0};
    auto hits = dense_search_sources(guard->view(), r, 3, nullptr);
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ((*hits)[0].node_id, ids[120]);
    EXPECT_EQ((*hits)[1].node_id, ids[121]);
    EXPECT_EQ((*hits)[2].node_id, ids[119]);
    const LoadedSegment* seg = loaded_segment_of(*guard->view().sources->published->segments[0]);
    EXPECT_FALSE(seg->dense_hnsw_usable());
  }
  (void)close_database(**db, false);
}

}  // namespace dense_search_test
}  // namespace velstrand
