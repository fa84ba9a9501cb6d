// The search driver's use of a scope: the walk runs once, only when a
// search runs, before the searches' query checks, and its node set bounds
// the hits of every mode.
#include "engine/vector/vector_search.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "engine/engine.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace vector_search_test {

using testing::TempDir;

// Replaces the graph walk with a lambda that counts its calls and returns a fixed node set, so the
// tests can tell when the driver asks for a scope and what it does with the answer.
class VectorSearchScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DbOptions o = testing::compaction_test_options();
    o.dense_vector = DenseVectorConfig{2, DenseMetric::DotProduct, {}};
    auto h = open_engine(dir_.path(), o);
    ASSERT_TRUE(h) << h.error().to_string();
    handle_ = std::move(*h);
    for (int i = 0; i < 4; ++i) {
      NodeInput in = testing::node_input("A", fmt::format("n{}", i));
      // Dense and sparse queries rank the nodes alike: against (1, 0) and against dimension 1 the
      // scores are 1, 2, 3 and 4, so n3 is best in either mode.
      in.dense_vector = DenseVector{float(i + 1), 0};
      in.sparse_vector = SparseVector{{1, float(i + 1)}};
      auto id = upsert_node(*handle_, std::move(in));
      ASSERT_TRUE(id);
      ids_.push_back(*id);
    }
  }
  void TearDown() override { (void)close_database(*handle_, false); }

  // Runs the request with a walk that counts its calls and yields `nodes`
  // (or `fail`).
  Result<std::vector<VectorHit>> run(const VectorSearchRequest& r, NodeIdSet nodes,
                                     std::optional<EngineError> fail = std::nullopt) {
    auto guard = begin_read(*handle_);
    // An ASSERT macro returns without a value, so it cannot be used in a function that returns a
    // Result.
    EXPECT_TRUE(guard);
    auto walk = [&](const ReadView&, const VectorSearchScope& s,
                    const EdgeLabelFilter& edges) -> Result<NodeIdSet> {
      ++calls_;
      last_edges_ = edges;
      EXPECT_EQ(s.start_node_id, ids_[0]);
      if (fail) return Err(*fail);
      return nodes;
    };
    // walk is a named local and so outlives the call that uses it.
    auto out = vector_search_view(guard->view(), r, ScopeNodesFn(walk));
    guard->end();
    return out;
  }
  VectorSearchRequest request(VectorSearchMode mode, bool dense, bool sparse, uint64_t k = 10) {
    VectorSearchRequest r;
    r.mode = mode;
    r.k = k;
    if (dense) r.dense_query = DenseVector{1, 0};
    if (sparse) r.sparse_query = SparseVector{{1, 1.0f}};
    r.scope = VectorSearchScope{ids_[0], 2, EdgeDirection::Outgoing, std::nullopt, std::nullopt};
    return r;
  }
  static std::vector<NodeId> node_ids(const std::vector<VectorHit>& hits) {
    std::vector<NodeId> out;
    for (const VectorHit& h : hits) out.push_back(h.node_id);
    return out;
  }

  TempDir dir_;
  EngineHandle handle_;
  std::vector<NodeId> ids_;
  int calls_ = 0;
  EdgeLabelFilter last_edges_;
};

TEST_F(VectorSearchScopeTest, EveryModeKeepsOnlyTheScopesNodesAndWalksOnce) {
  const NodeIdSet scope{ids_[0], ids_[2]};
  // The scope holds n0 with score 1 and n2 with score 3, so n2 comes first. The better n3 must not
  // appear although k = 10 leaves room for it.
  const std::vector<NodeId> want{ids_[2], ids_[0]};
  for (auto [mode, dense, sparse] : {std::tuple{VectorSearchMode::Dense, true, false},
                                     std::tuple{VectorSearchMode::Sparse, false, true},
                                     std::tuple{VectorSearchMode::Hybrid, true, false},
                                     std::tuple{VectorSearchMode::Hybrid, false, true},
                                     std::tuple{VectorSearchMode::Hybrid, true, true}}) {
    calls_ = 0;
    auto hits = run(request(mode, dense, sparse), scope);
    ASSERT_TRUE(hits) << hits.error().to_string();
    EXPECT_EQ(node_ids(*hits), want);
    // Also holds for the hybrid request with both queries: its two searches share one walk.
    EXPECT_EQ(calls_, 1);
  }
  EXPECT_TRUE(run(request(VectorSearchMode::Dense, true, false), NodeIdSet{})->empty());
}

// Three ways to end without a search: a required label that does not exist, k = 0, and a hybrid
// request with no query, which is an error. None may pay for a walk.
TEST_F(VectorSearchScopeTest, NoWalkWhenNoSearchRuns) {
  VectorSearchRequest nothing = request(VectorSearchMode::Dense, true, false);
  nothing.label_filter = NodeLabelFilter{{"Nope"}, NodeLabelFilterMode::All};
  EXPECT_TRUE(run(nothing, {})->empty());
  EXPECT_TRUE(run(request(VectorSearchMode::Hybrid, true, true, 0), {})->empty());
  EXPECT_FALSE(run(request(VectorSearchMode::Hybrid, false, false), {}));
  EXPECT_EQ(calls_, 0);
}

TEST_F(VectorSearchScopeTest, WalkErrorsComeBeforeQueryChecks) {
  const EngineError walk_error = EngineError::invalid_operation("walk failed");
  for (VectorSearchMode mode : {VectorSearchMode::Dense, VectorSearchMode::Sparse}) {
    // Both requests also lack their query, so getting the walk's error back proves that the walk
    // comes first.
    auto out = run(request(mode, false, false), {}, walk_error);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), walk_error.to_string());
  }
  // The edge labels are resolved first: known ones to ids, only unknown
  // ones to no edge at all, a malformed name to its error.
  VectorSearchRequest r = request(VectorSearchMode::Dense, true, false);
  r.scope->edge_labels = std::vector<std::string>{"zzz"};
  ASSERT_TRUE(run(r, {}));
  EXPECT_EQ(last_edges_.kind, EdgeLabelFilter::Kind::NoneMatch);
  // An empty list means no restriction, the opposite of a list whose names are all unknown.
  r.scope->edge_labels = std::vector<std::string>{};
  ASSERT_TRUE(run(r, {}));
  EXPECT_EQ(last_edges_.kind, EdgeLabelFilter::Kind::All);
  // The two runs above did walk, so the count restarts before the case that must not.
  calls_ = 0;
  r.scope->edge_labels = std::vector<std::string>{""};
  // The request now has two faults, a malformed label and a missing query. The label error must
  // win, and the walk must not have run.
  r.dense_query.reset();
  auto bad = run(r, {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("label token name must not be empty"), std::string::npos);
  EXPECT_EQ(calls_, 0);
}

}  // namespace vector_search_test
}  // namespace velstrand
