// Sparse search over memtables and segments against a brute-force dot
// product over what the database holds, through updates, deletes, reopen
// and compaction; scopes, filters and damaged posting files.
#include "engine/vector/sparse_search.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "engine/compaction/foreground_compaction.h"
#include "engine/engine.h"
#include "engine_test_helpers.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_source.h"
#include "testing/temp_dir.h"
#include "util/bytes.h"
#include "vector/sparse_postings.h"

namespace velstrand {
namespace sparse_search_test {

using testing::TempDir;

// uniform_int_distribution includes both ends, so drawn dimensions run from 0 to 400. The range is
// small enough that random queries and stored vectors share dimensions.
constexpr uint32_t kVocabulary = 400;

// Keeps a model of the database in keys_ and expected_ next to the real one. write, update and
// remove change both sides, and check compares ranked hits from the engine with a full scan of the
// model. A test that changes nodes without these helpers must not call check afterwards, because
// the model would be out of step.
class SparseSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed makes the engine's sequence the same on each run. Vectors and queries draw
    // from this one generator, so an added draw changes all data after it.
    rng_.seed(20261217);
    open();
  }
  void TearDown() override {
    // A fatal failure in open() leaves handle_ empty, and gtest still calls TearDown then.
    if (handle_) (void)close_database(*handle_, false);
  }
  void open() {
    auto h = open_engine(dir_.path(), testing::compaction_test_options());
    ASSERT_TRUE(h) << h.error().to_string();
    handle_ = std::move(*h);
  }
  void reopen() {
    ASSERT_TRUE(close_database(*handle_, false));
    // The old engine is dropped before the same directory is opened again.
    handle_ = EngineHandle();
    open();
  }
  SparseVector random_vector(int entries = 8) {
    std::uniform_int_distribution<uint32_t> dim(0, kVocabulary);
    std::uniform_real_distribution<float> weight(0.05f, 2.0f);
    SparseVector v;
    // Dimensions are drawn independently, so a vector is unsorted and may name one dimension
    // twice. The model therefore normalizes it before scoring.
    for (int i = 0; i < entries; ++i) v.push_back({dim(rng_), weight(rng_)});
    return v;
  }
  // Writes `n` nodes under key prefix `p`, every third labelled B, some
  // without a sparse vector.
  void write(const std::string& p, int n) {
    std::vector<NodeInput> batch;
    for (int i = 0; i < n; ++i) {
      NodeInput in = testing::node_input(i % 3 == 0 ? "B" : "A", p + std::to_string(i));
      // Nodes 5, 16, 27 and so on get no vector: of the 40 nodes of write("m", 40), four have none
      // and must never be hits.
      if (i % 11 != 5) in.sparse_vector = random_vector();
      batch.push_back(std::move(in));
    }
    std::vector<std::optional<SparseVector>> vs;
    // The batch is moved into the upsert below, so the raw vectors are copied first for the model.
    for (const NodeInput& in : batch) vs.push_back(in.sparse_vector);
    auto ids = batch_upsert_nodes(*handle_, std::move(batch));
    ASSERT_TRUE(ids) << ids.error().to_string();
    for (size_t i = 0; i < ids->size(); ++i) {
      // The ids are matched to the batch by position. keys_ must be filled before set_expected,
      // which reads the label from it.
      keys_[(*ids)[i]] = {i % 3 == 0 ? "B" : "A", p + std::to_string(i)};
      set_expected((*ids)[i], vs[i]);
    }
  }
  void set_expected(NodeId id, const std::optional<SparseVector>& v) {
    std::optional<SparseVector> canonical;
    // The outer result is the check of the weights, the inner optional is empty when no entry is
    // left. Such a vector is treated like a missing one, and the node leaves expected_.
    if (v) canonical = *normalize_sparse_vector(*v);
    if (canonical) {
      // The flag stored beside the vector is true for label B, so brute_force can filter without
      // another lookup.
      expected_[id] = {*canonical, keys_[id].first == "B"};
    } else {
      expected_.erase(id);
    }
  }
  void update(NodeId id, bool with_vector) {
    // The same label and key address the existing node again; the model relies on the upsert
    // keeping its id. Without a vector the node stays in keys_ but drops out of expected_.
    NodeInput in = testing::node_input(keys_[id].first, keys_[id].second);
    if (with_vector) in.sparse_vector = random_vector();
    ASSERT_TRUE(upsert_node(*handle_, in));
    set_expected(id, in.sparse_vector);
  }
  void remove(NodeId id) {
    ASSERT_TRUE(delete_node(*handle_, id));
    expected_.erase(id);
    keys_.erase(id);
  }
  // Label and scope are applied before the cut to k, so k counts admitted nodes alone. A search
  // that cut first and filtered afterwards would return too few hits and fail the size comparison.
  std::vector<VectorHit> brute_force(const SparseVector& raw, size_t k, bool only_b,
                                     const NodeIdSet* scope) const {
    // The query must keep at least one entry after normalization, or the second dereference has no
    // value. random_vector ensures this with weights of 0.05 or more.
    const SparseVector q = **normalize_sparse_vector(raw);
    std::vector<VectorHit> all;
    for (const auto& [id, e] : expected_) {
      if (only_b && !e.second) continue;
      if (scope != nullptr && !scope->contains(id)) continue;
      const float score = sparse_dot(q, e.first);
      if (score > 0.0f) all.push_back({id, score});
    }
    // This is the library's own ordering, so the tie order itself is pinned by
    // TiesZeroAndInfiniteScores with written-out ids.
    sort_vector_hits(all);
    if (all.size() > k) all.resize(k);
    return all;
  }
  Result<std::vector<VectorHit>> search(const SparseVector& q, uint64_t k, bool only_b = false,
                                        const NodeIdSet* scope = nullptr) {
    auto guard = begin_read(*handle_);
    if (!guard) return Err(guard.error());
    SparseSearchRequest r;
    r.sparse_query = q;
    if (only_b) {
      // The label name is resolved through the labels of the same view that is searched. The guard
      // lives until the hits have been returned.
      r.label_filter = *resolve_node_label_filter(*guard->view().labels, NodeLabelFilter{{"B"}, {}});
    }
    return sparse_search_sources(guard->view(), r, k, scope);
  }
  void expect_same(const char* stage, const SparseVector& q, uint64_t k, bool only_b,
                   const NodeIdSet* scope) {
    SCOPED_TRACE(stage);
    auto got = search(q, k, only_b, scope);
    ASSERT_TRUE(got) << got.error().to_string();
    const auto want = brute_force(q, k, only_b, scope);
    // Must be fatal: the loop below indexes both lists up to want.size().
    ASSERT_EQ(got->size(), want.size());
    for (size_t j = 0; j < want.size(); ++j) {
      EXPECT_EQ((*got)[j].node_id, want[j].node_id) << "rank " << j;
      // Scores are compared exactly, with no tolerance. Each way of computing a score, from
      // posting lists or stored vectors, has to round to the same float as sparse_dot.
      EXPECT_EQ((*got)[j].score, want[j].score) << "rank " << j;
    }
  }
  NodeIdSet some_ids(size_t n) const {
    NodeIdSet out;
    for (const auto& [id, k] : keys_) {
      if (out.size() == n) break;
      // Takes every id until half of n is reached, then odd ids alone, so the set is dense at
      // first and has gaps later. With n = 4 and ids 1 to 10 the result is 1, 2, 3, 5. It holds
      // fewer than n ids when the map runs out.
      if (id % 2 == 1 || out.size() * 2 < n) out.insert(id);
    }
    return out;
  }
  void check(const char* stage) {
    for (int i = 0; i < 5; ++i) {
      // Query sizes are 1, 8, 14, 20 and 26 entries. The first asks for a single hit, the others
      // for 10, and the label filter is on for i = 2 alone.
      const SparseVector q = random_vector(i == 0 ? 1 : 2 + 6 * i);
      expect_same(stage, q, i == 0 ? 1 : 10, i % 3 == 2, nullptr);
    }
    const SparseVector q = random_vector(20);
    // The argument is an upper bound: in the first stage, with 40 nodes, both calls return all 40.
    const NodeIdSet small = some_ids(kScopeCheck);
    const NodeIdSet large = some_ids(kScopeCheck + 1);
    expect_same(stage, q, 25, false, &small);
    expect_same(stage, q, 25, true, &large);
    // A few ids spread over the segments: looked up one by one.
    NodeIdSet spread;
    size_t i = 0;
    for (const auto& [id, k] : keys_) {
      // Takes positions 0, 250, 500 and so on in id order: 12 ids out of 2800 nodes, but a single
      // one out of 40.
      if (i++ % 250 == 0) spread.insert(id);
    }
    expect_same(stage, q, 25, false, &spread);
  }
  static constexpr size_t kScopeCheck = 2048;

  std::mt19937_64 rng_;
  // Declared before handle_, so the engine is destroyed before its directory.
  TempDir dir_;
  EngineHandle handle_;
  // Holds just the nodes that have a usable vector, while keys_ holds every live node with its
  // label and key.
  std::map<NodeId, std::pair<SparseVector, bool>> expected_;
  std::map<NodeId, std::pair<std::string, std::string>> keys_;
};

// Repeats the same comparison after each change of where the data lives, since none of the moves
// may alter a hit or a score.
TEST_F(SparseSearch, EqualsBruteForceOverAllSources) {
  write("m", 40);
  check("memtable only");
  write("s1-", 1500);
  ASSERT_TRUE(flush_database(*handle_).value());
  write("s2-", 1200);
  ASSERT_TRUE(flush_database(*handle_).value());
  write("mem-", 60);
  check("two segments and a memtable");

  // The ids are copied because remove erases from keys_, which would invalidate an iteration over
  // it.
  std::vector<NodeId> ids;
  for (const auto& [id, e] : keys_) ids.push_back(id);
  // Updates alternate between a new vector and none: position 0 gets one, 37 loses its own, 74
  // gets one. Some updated nodes are also deleted next, such as position 111 = 3 * 37 = 5 + 2 *
  // 53.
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
  {
    // The compacted segment answers through its own posting files.
    auto guard = begin_read(*handle_);
    ASSERT_EQ(guard->view().sources->published->segments.size(), 1u);
    const LoadedSegment* seg = loaded_segment_of(*guard->view().sources->published->segments[0]);
    // Equal hits alone would not show this, because a segment with unusable posting files gives
    // the same hits from its stored vectors.
    EXPECT_TRUE(seg->sparse_postings_usable());
    EXPECT_FALSE(seg->sparse_postings_validation().has_value());
    guard->end();
  }

  const SparseVector q = random_vector(30);
  // A k far above the node count must return every match, so it cannot be used directly as an
  // amount to reserve.
  auto all = search(q, UINT64_MAX);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), brute_force(q, SIZE_MAX, false, nullptr).size());
  EXPECT_TRUE(search(q, 0)->empty());
  // An empty scope admits no node, unlike a null scope, which means no restriction.
  const NodeIdSet empty;
  EXPECT_TRUE(search(q, 10, false, &empty)->empty());
}

TEST_F(SparseSearch, RequestChecksAndDegenerateQueries) {
  auto guard = begin_read(*handle_);
  ASSERT_TRUE(guard);
  SparseSearchRequest r;
  // A missing query is an error even for k = 0, so that check precedes the early return for k = 0.
  for (uint64_t k : {0, 5}) {
    auto missing = sparse_search_sources(guard->view(), r, k, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "vector_search(mode=\"sparse\") requires sparse_query");
  }
  // The negative weight goes unnoticed with k = 0 and is an error with k = 5: weights are checked
  // after the early return, even though the database is empty.
  r.sparse_query = SparseVector{{1, -1.0f}};
  EXPECT_TRUE(sparse_search_sources(guard->view(), r, 0, nullptr)->empty());
  auto bad = sparse_search_sources(guard->view(), r, 5, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sparse vector weights must be non-negative");
  // A zero weight is valid input but can match nothing, so the answer is an empty list and no
  // error.
  r.sparse_query = SparseVector{{4, 0.0f}};
  EXPECT_TRUE(sparse_search_sources(guard->view(), r, 5, nullptr)->empty());
  guard->end();
}

// Ties at the cut-off keep the smaller node id; a node without a shared
// dimension (score 0) never appears; an infinite score ranks first.
TEST_F(SparseSearch, TiesZeroAndInfiniteScores) {
  std::vector<NodeInput> batch;
  // With query weight 10 the first three nodes tie at 10, the fourth shares no dimension, and the
  // last gives 3.0e39, which is beyond the float range and becomes infinite. With k = 3 the third
  // tied node is cut.
  const SparseVector vs[] = {{{1, 1.0f}}, {{1, 1.0f}}, {{1, 1.0f}}, {{2, 1.0f}}, {{1, 3.0e38f}}};
  for (int i = 0; i < 5; ++i) {
    NodeInput in = testing::node_input("A", std::to_string(i));
    in.sparse_vector = vs[i];
    batch.push_back(std::move(in));
  }
  const std::vector<NodeId> ids = *batch_upsert_nodes(*handle_, std::move(batch));
  for (bool flushed : {false, true}) {
    if (flushed) {
      ASSERT_TRUE(flush_database(*handle_).value());
    }
    auto hits = search({{1, 10.0f}}, 3);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ((*hits)[0].node_id, ids[4]);
    EXPECT_TRUE(std::isinf((*hits)[0].score));
    EXPECT_EQ((*hits)[1].node_id, ids[0]);
    EXPECT_EQ((*hits)[2].node_id, ids[1]);
    // With weight 1 the last score stays finite at 3.0e38, and the node on dimension 2 is still
    // left out.
    EXPECT_EQ(search({{1, 1.0f}}, 10)->size(), 4u);
  }
}

// Newer versions decide: an update to another dimension, an update without
// a vector and a delete all hide the segment's version.
TEST_F(SparseSearch, NewerVersionsShadowSegments) {
  std::vector<NodeInput> batch;
  for (int i = 0; i < 4; ++i) {
    NodeInput in = testing::node_input("A", std::to_string(i));
    in.sparse_vector = SparseVector{{1, 2.0f}};
    batch.push_back(std::move(in));
  }
  const std::vector<NodeId> ids = *batch_upsert_nodes(*handle_, std::move(batch));
  ASSERT_TRUE(flush_database(*handle_).value());
  NodeInput moved = testing::node_input("A", "0");
  moved.sparse_vector = SparseVector{{2, 1.0f}};
  ASSERT_TRUE(upsert_node(*handle_, moved));
  ASSERT_TRUE(upsert_node(*handle_, testing::node_input("A", "1")));
  ASSERT_TRUE(delete_node(*handle_, ids[2]));
  // The scope names all four nodes, including the deleted one: being in scope must not bring a
  // hidden version back.
  const NodeIdSet scope(ids.begin(), ids.end());
  // The cast gives both list elements one type; a bare nullptr would stop the list's type from
  // being deduced.
  for (const NodeIdSet* s : {static_cast<const NodeIdSet*>(nullptr), &scope}) {
    auto hits = search({{1, 1.0f}}, 10, false, s);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].node_id, ids[3]);
  }
}

// Flush writes the posting files for the nodes' vectors; a damaged index
// leaves them out and the search scans the stored vectors.
TEST(SparseSearchFiles, FlushLayoutAndDamagedIndexFallback) {
  TempDir dir;
  NodeId id = 0;
  {
    auto db = open_engine(dir.path(), testing::compaction_test_options());
    ASSERT_TRUE(db);
    NodeInput in = testing::node_input("A", "only");
    // The entries are given out of order, while the index must list them as 3, 9, 4294967295. The
    // last is the largest uint32_t, which a signed comparison would sort first.
    in.sparse_vector = SparseVector{{9, 1.0f}, {3, 0.5f}, {4294967295u, 2.0f}};
    id = *upsert_node(**db, in);
    ASSERT_TRUE(upsert_node(**db, testing::node_input("A", "plain")));
    ASSERT_TRUE(flush_database(**db).value());
    auto guard = begin_read(**db);
    const LoadedSegment* seg = loaded_segment_of(*guard->view().sources->published->segments[0]);
    const PayloadBytes index = seg->unchecked_bytes(ComponentKindCode::SparsePostingIndex);
    // The index is an 8-byte header and one 16-byte entry per dimension: 8 + 3 * 16 = 56. The node
    // without a vector adds nothing.
    ASSERT_EQ(index.size(), 8u + 48);
    uint64_t offsets[3];
    uint32_t dims[3];
    for (int i = 0; i < 3; ++i) {
      std::memcpy(&dims[i], index.data() + 8 + 16 * i, 4);
      // Entry i starts at 8 + 16 * i, with the dimension in its first 4 bytes and the list's
      // offset in the next 8. For i = 1 the offset is at byte 28, which is not 8-byte aligned,
      // hence the memcpy.
      std::memcpy(&offsets[i], index.data() + 12 + 16 * i, 8);
    }
    EXPECT_EQ(dims[0], 3u);
    EXPECT_EQ(dims[2], 4294967295u);
    EXPECT_EQ(offsets[1], 12u);
    EXPECT_EQ(offsets[2], 24u);
    // Three lists with one 12-byte posting each, which also gives the offsets 12 and 24 above.
    EXPECT_EQ(seg->unchecked_bytes(ComponentKindCode::SparsePostings).size(), 36u);
    guard->end();
    ASSERT_TRUE(close_database(**db, false));
  }
  size_t damaged = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.path().filename() != "sparse_posting_index.dat") continue;
    std::filesystem::resize_file(e.path(), std::filesystem::file_size(e.path()) - 5);
    ++damaged;
  }
  // Guards against a test that passes because no index file was found and damaged.
  ASSERT_EQ(damaged, 1u);
  auto db = open_engine(dir.path(), testing::compaction_test_options());
  // The shortened index must not stop the database from opening.
  ASSERT_TRUE(db) << db.error().to_string();
  auto guard = begin_read(**db);
  SparseSearchRequest r;
  r.sparse_query = SparseVector{{9, 2.0f}};
  auto hits = sparse_search_sources(guard->view(), r, 5, nullptr);
  ASSERT_TRUE(hits) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].node_id, id);
  EXPECT_EQ((*hits)[0].score, 2.0f);
  const LoadedSegment* seg = loaded_segment_of(*guard->view().sources->published->segments[0]);
  EXPECT_FALSE(seg->sparse_postings_usable());
  guard->end();
  (void)close_database(**db, false);
}

// An index that passes the check at open but not the full validation: the
// first search retires the files (both components recorded failed with the
// reason) and scans the stored vectors, then and in every later search.
TEST(SparseSearchFiles, FailedValidationRetiresThePostingFiles) {
  TempDir dir;
  std::vector<NodeId> ids;
  Bytes payload;
  {
    auto db = open_engine(dir.path(), testing::compaction_test_options());
    ASSERT_TRUE(db);
    for (int i = 0; i < 3; ++i) {
      NodeInput in = testing::node_input("A", std::to_string(i));
      // Node i gets dimension 10 + i with weight 1 + i, so the index has entries for 10, 11 and
      // 12.
      in.sparse_vector = SparseVector{{uint32_t(10 + i), 1.0f + i}};
      ids.push_back(*upsert_node(**db, in));
    }
    ASSERT_TRUE(flush_database(**db).value());
    auto guard = begin_read(**db);
    const LoadedSegment* seg = loaded_segment_of(*guard->view().sources->published->segments[0]);
    const PayloadBytes index = seg->unchecked_bytes(ComponentKindCode::SparsePostingIndex);
    // Copied out because the bytes are needed after the database is closed.
    payload.assign(index.begin(), index.end());
    guard->end();
    ASSERT_TRUE(close_database(**db, false));
  }
  ASSERT_EQ(payload.size(), 8u + 48);
  size_t damaged = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.path().filename() != "sparse_posting_index.dat") continue;
    std::string bytes;
    {
      std::ifstream in(e.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The payload's position inside the file is found by content, so the test does not depend on
    // what surrounds it.
    const size_t at = bytes.find(std::string(payload.begin(), payload.end()));
    ASSERT_NE(at, std::string::npos);
    // Skips the 8-byte header and entry 0 to the low byte of entry 1's dimension. Changing 11 to
    // 10 breaks the strictly rising order but keeps the file's length.
    bytes[at + 8 + 16] = 10;  // entry 1 repeats dimension 10
    // The temporary stream is destroyed at the end of the statement, so the data is written and
    // the file closed before the reopen.
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    ++damaged;
  }
  ASSERT_EQ(damaged, 1u);
  auto db = open_engine(dir.path(), testing::compaction_test_options());
  ASSERT_TRUE(db) << db.error().to_string();
  for (int round = 0; round < 2; ++round) {
    auto guard = begin_read(**db);
    const LoadedSegment* seg = loaded_segment_of(*guard->view().sources->published->segments[0]);
    SparseSearchRequest r;
    // Dimension 11 is the one the changed index no longer lists, so finding node 1 shows that the
    // stored vectors were scanned. Node 2 scores 3 and node 1 scores 2.
    r.sparse_query = SparseVector{{11, 1.0f}, {12, 1.0f}};
    auto hits = sparse_search_sources(guard->view(), r, 5, nullptr);
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].node_id, ids[2]);
    EXPECT_EQ((*hits)[1].node_id, ids[1]);
    EXPECT_FALSE(seg->sparse_postings_usable());
    // Both components are retired together although the index file alone was changed.
    for (auto kind : {ComponentKindCode::SparsePostingIndex, ComponentKindCode::SparsePostings}) {
      const ComponentAvailability state = seg->components().get_state(ComponentKind(kind));
      EXPECT_FALSE(state.usable());
      // The validation verifies the payload's digest before its lists.
      EXPECT_NE(state.debug_text().find("component SparsePostingIndex payload SHA-256 does not match its record"),
                std::string::npos)
          << state.debug_text();
    }
    guard->end();
  }
  (void)close_database(**db, false);
}

}  // namespace sparse_search_test
}  // namespace velstrand
