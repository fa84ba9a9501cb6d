/*
 * Writes sparse posting files into memory, compares their bytes with known layouts, and feeds
 * damaged copies to the checks and to query scoring. The index is a 64-bit row count followed by
 * packed 16-byte rows; the postings are 12-byte pairs of node id and float weight. Postings gather
 * per dimension in a map, which write sorts before writing. Of the readers, the open-time check
 * sees the postings' length only, full validation also compares rows with each other, and
 * accumulation examines the lists a query touches.
 */
#include "vector/sparse_postings.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "util/bytes.h"

namespace velstrand {
namespace sparse_postings_test {

struct Files {
  Bytes index, postings;
};

SparsePostingByteSink sink(Bytes& out) {
  return [&out](std::span<const uint8_t> b) -> Result<void> {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  };
}

// The map is taken by value, so sorting leaves the caller's copy as it was. An error from either
// step ends the call without Files.
Result<Files> write(SparseDimensionMap map) {
  VS_TRY(sort_sparse_postings(map));
  Files f;
  VS_TRY(write_sparse_postings(sink(f.index), sink(f.postings), map));
  return f;
}

// Goes through memcpy because fields are unaligned: the first row's 64-bit offset sits at byte 12.
// The field must lie wholly within the buffer.
template <typename T>
T at(const Bytes& b, size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

template <typename T>
void put(Bytes& b, size_t offset, T v) {
  std::memcpy(b.data() + offset, &v, sizeof v);
}

std::string message(const Result<void>& r) { return r ? "ok" : r.error().message(); }

TEST(SparsePostingsWrite, LayoutOfTwoNodes) {
  SparseDimensionMap map;
  add_sparse_postings(map, 10, {{5, 1.0f}});
  // Dimension 4294967295 here and node 2^63 below have their top bit set, so a signed comparison
  // would sort them first instead of last.
  add_sparse_postings(map, 2, {{3, 0.5f}, {5, 2.0f}, {4294967295u, 0.25f}});
  add_sparse_postings(map, uint64_t{1} << 63, {{5, 3.0f}});
  add_sparse_postings(map, 1, {{5, 4.0f}});
  auto f = write(map);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->index.size(), 8u + 16 * 3);
  EXPECT_EQ(at<uint64_t>(f->index, 0), 3u);
  // (dimension, offset, count) rows in ascending unsigned dimension order.
  const uint64_t rows[3][3] = {{3, 0, 1}, {5, 12, 4}, {4294967295u, 60, 1}};
  // Within a row the dimension is at 0, the offset at 4 and the count at 12. Dimension 5 starts
  // after one 12-byte posting, and its 4 postings end at 12 + 48 = 60, where the last dimension
  // begins.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(at<uint32_t>(f->index, 8 + 16 * i), rows[i][0]);
    EXPECT_EQ(at<uint64_t>(f->index, 12 + 16 * i), rows[i][1]);
    EXPECT_EQ(at<uint32_t>(f->index, 20 + 16 * i), rows[i][2]);
  }
  ASSERT_EQ(f->postings.size(), 12u * 6);
  // Dimension 5 lists nodes 1, 2, 10, 2^63 whatever the order they came in.
  const uint64_t nodes[] = {2, 1, 2, 10, uint64_t{1} << 63, 2};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(at<uint64_t>(f->postings, 12 * i), nodes[i]) << i;
  // Posting 1 is node 1 in dimension 5, which was added last: sorting has to move the weight along
  // with its node.
  EXPECT_EQ(at<float>(f->postings, 12 * 1 + 8), 4.0f);
  EXPECT_TRUE(validate_sparse_posting_files(f->index, f->postings));
}

TEST(SparsePostingsWrite, EmptyMapWritesNothing) {
  // No dimensions means no bytes at all, not an index with a zero count, which the open-time check
  // refuses.
  auto f = write({});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->index.empty());
  EXPECT_TRUE(f->postings.empty());
}

TEST(SparsePostingsWrite, Refusals) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    SparseDimensionMap map;
    std::string message;
  } cases[] = {
      {{{7, {{4, 1.0f}, {4, 2.0f}}}}, "sparse posting dimension 7 has duplicate node 4"},
      {{{7, {}}}, "sparse posting dimension 7 has no postings"},
      {{{7, {{4, NAN}}}}, "sparse posting dimension 7 for node 4 has non-finite weight"},
      {{{7, {{4, -inf}}}}, "sparse posting dimension 7 for node 4 has non-finite weight"},
      {{{7, {{4, -1.0f}}}}, "sparse posting dimension 7 for node 4 has negative weight"},
  };
  for (auto& c : cases) {
    auto f = write(c.map);
    ASSERT_FALSE(f) << c.message;
    EXPECT_EQ(f.error().kind(), EngineErrorKind::CorruptRecord);
    EXPECT_EQ(f.error().message(), c.message);
  }
  // Zero and negative zero are written unchanged.
  auto f = write({{7, {{4, 0.0f}, {5, -0.0f}}}});
  ASSERT_TRUE(f);
  // -0.0 < 0 is false, so it does not count as negative; signbit is needed because equality cannot
  // tell the two zeros apart.
  EXPECT_TRUE(std::signbit(at<float>(f->postings, 12 + 8)));
}

TEST(SparsePostingsWrite, SinkErrorEndsTheWrite) {
  Bytes index;
  auto failing = [](std::span<const uint8_t>) -> Result<void> {
    return Err(EngineError::io_message("disk full"));
  };
  SparseDimensionMap map{{1, {{1, 1.0f}}}};
  auto r = write_sparse_postings(sink(index), failing, map);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
}

// Nodes 1 and 3 share dimension 4, giving lists of 1, 2 and 1 postings: 48 bytes of postings and 8
// + 16 * 3 = 56 of index. Offsets patched in later tests rest on these numbers.
Files three_dims() {
  SparseDimensionMap map;
  add_sparse_postings(map, 1, {{2, 1.0f}, {4, 1.0f}});
  add_sparse_postings(map, 3, {{4, 2.0f}, {9, 1.0f}});
  return *write(map);
}

TEST(SparsePostingsCheck, OpenTimeChecks) {
  const Files good = three_dims();
  // The index ending in 0x10 claims 2^60 rows in little-endian order; at 16 bytes a row that is
  // 2^64, one more than 64 bits can hold.
  struct Case {
    Bytes index;
    uint64_t postings_len;
    uint64_t sparse_vectors;
    std::string message;  // empty: passes
  } cases[] = {
      {{}, 0, 0, ""},
      {good.index, good.postings.size(), 2, ""},
      {{}, 12, 1, "sparse postings data exists without sparse posting index"},
      {good.index, 0, 1, "sparse posting index exists without sparse postings data"},
      {good.index, 12, 0, "segment has sparse posting files but no sparse vectors"},
      {Bytes(7, 0), 12, 1, "sparse posting index too short: 7 bytes"},
      {Bytes{0, 0, 0, 0, 0, 0, 0, 0x10}, 12, 1, "sparse posting index size overflow"},
      {Bytes(good.index.begin(), good.index.end() - 1), 12, 1,
       "sparse posting index size 55 does not match expected 56"},
      {Bytes(8, 0), 12, 1, "sparse posting index has zero dimensions"},
      {good.index, 13, 1, "sparse postings data length 13 is not aligned to posting entry size 12"},
  };
  for (const auto& c : cases) {
    auto problem = check_sparse_posting_files(c.index, c.postings_len, c.sparse_vectors);
    EXPECT_EQ(problem ? problem->message() : "", c.message);
  }
}

TEST(SparsePostingsCheck, FullValidation) {
  const Files good = three_dims();
  ASSERT_TRUE(validate_sparse_posting_files(good.index, good.postings));
  // Each change gets a fresh copy of the files, so the reported message stems from that change
  // alone.
  auto mutated = [&](auto change) {
    Files f = good;
    change(f);
    return message(validate_sparse_posting_files(f.index, f.postings));
  };
  // Rows: (2, 0, 1), (4, 12, 2), (9, 36, 1); 48 bytes of postings.
  EXPECT_EQ(mutated([](Files& f) { put<uint32_t>(f.index, 8 + 16 + 12, 0); }),
            "sparse posting dimension 4 has zero posting count");
  EXPECT_EQ(mutated([](Files& f) { put<uint32_t>(f.index, 8 + 16, 2); }),
            "sparse posting dimensions are not strictly increasing at 2");
  EXPECT_EQ(mutated([](Files& f) { put<uint64_t>(f.index, 12, 12); }),
            "sparse posting dimension 2 offset 12 does not match expected 0");
  // Lists must follow one another without gaps: dimension 2 fills bytes 0 to 12, so dimension 4
  // has to begin at 12.
  EXPECT_EQ(mutated([](Files& f) { put<uint64_t>(f.index, 12 + 16, 24); }),
            "sparse posting dimension 4 offset 24 does not match expected 12");
  EXPECT_EQ(mutated([](Files& f) { put<uint32_t>(f.index, 20 + 32, 2); }),
            "sparse posting dimension 9 range [36, 60) exceeds data length 48");
  EXPECT_EQ(mutated([](Files& f) { f.postings.resize(60); }),
            "sparse postings data has trailing or unreferenced bytes: expected 48, got 60");
  // The count is zeroed along with the cut to 8 bytes so that the index size still agrees with it.
  // The open-time check reports zero dimensions for such an index; full validation reports the
  // unclaimed postings.
  EXPECT_EQ(mutated([](Files& f) {
              f.index.resize(8);
              put<uint64_t>(f.index, 0, 0);
            }),
            "sparse postings data has trailing or unreferenced bytes: expected 0, got 48");
  EXPECT_EQ(mutated([](Files& f) { f.index.resize(7); }), "sparse posting index too short: 7 bytes");
  EXPECT_EQ(mutated([](Files& f) { f.postings.clear(); }),
            "sparse posting index exists without sparse postings data");
  EXPECT_EQ(mutated([](Files& f) { f.index.clear(); }),
            "sparse postings data exists without sparse posting index");
  // One dimension with one posting.
  Files one = *write({{1, {{1, 1.0f}}}});
  EXPECT_TRUE(validate_sparse_posting_files(one.index, one.postings));
}

TEST(SparsePostingsAccumulate, LookupChoice) {
  EXPECT_FALSE(sparse_lookup_uses_merge(2, 100000, 100000));
  EXPECT_TRUE(sparse_lookup_uses_merge(50, 100000, 40));        // 4*50*17 = 3400 > 50
  EXPECT_FALSE(sparse_lookup_uses_merge(3, 1000000, 500000));   // 240 <= 500000
  EXPECT_FALSE(sparse_lookup_uses_merge(5, 1, 1));
  // 4 * 2^62 is 2^64, which does not fit in 64 bits; the overflow has to count as a large cost and
  // pick the merge.
  EXPECT_TRUE(sparse_lookup_uses_merge(uint64_t{1} << 62, 4, 0));  // B overflows
}

// Both lookups give the scores of a direct dot product, bit for bit.
TEST(SparsePostingsAccumulate, EqualsDotProduct) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<uint32_t> dim(0, 300);
  std::uniform_real_distribution<float> weight(0.01f, 3.0f);
  std::map<uint64_t, SparseVector> stored;
  SparseDimensionMap map;
  for (uint64_t node = 0; node < 200; ++node) {
    SparseVector v;
    for (int i = 0; i < 12; ++i) v.push_back({dim(rng), weight(rng)});
    auto canonical = normalize_sparse_vector(std::move(v));
    ASSERT_TRUE(canonical && *canonical);
    add_sparse_postings(map, node * 3, **canonical);
    stored[node * 3] = **canonical;
  }
  Files f = *write(map);
  ASSERT_TRUE(validate_sparse_posting_files(f.index, f.postings));
  for (size_t q_dims : {1, 2, 3, 8, 60}) {
    SparseVector q;
    for (size_t i = 0; i < q_dims; ++i) q.push_back({dim(rng), weight(rng)});
    q.push_back({1000, 1.0f});  // beyond the last dimension: contributes nothing
    q.push_back({0, 0.5f});
    SparseVector canonical = **normalize_sparse_vector(q);
    SparseAccumulator acc;
    ASSERT_TRUE(accumulate_sparse_posting_lists(f.index, f.postings, canonical, acc));
    for (const auto& [node, v] : stored) {
      const float expected = sparse_dot(canonical, v);
      auto it = acc.find(node);
      // Weights are positive, so a zero score means no shared dimension. Such a node must be
      // absent from the accumulator, not present with 0.
      if (expected == 0.0f) {
        EXPECT_TRUE(it == acc.end()) << node;
      } else {
        ASSERT_TRUE(it != acc.end()) << node;
        // Exact equality needs both sides to add the products in an order that rounds alike, since
        // float addition is not associative.
        EXPECT_EQ(it->second, expected) << node << " q " << q_dims;
      }
    }
  }
}

TEST(SparsePostingsAccumulate, BadListContents) {
  Files good = three_dims();
  const SparseVector q = {{2, 1.0f}, {4, 1.0f}, {9, 1.0f}};
  auto run = [&](auto change) {
    Files f = good;
    change(f);
    SparseAccumulator acc;
    return message(accumulate_sparse_posting_lists(f.index, f.postings, q, acc));
  };
  // Postings: dim 2 [node 1], dim 4 [node 1, node 3], dim 9 [node 3].
  EXPECT_EQ(run([](Files& f) { put<float>(f.postings, 12 + 8, NAN); }),
            "sparse posting dimension 4 node 1 has non-finite weight");
  EXPECT_EQ(run([](Files& f) { put<float>(f.postings, 24 + 8, -2.0f); }),
            "sparse posting dimension 4 node 3 has negative weight");
  // Node 3 at byte 24 becomes 1, repeating the entry before it in the list.
  EXPECT_EQ(run([](Files& f) { put<uint64_t>(f.postings, 24, 1); }),
            "sparse posting dimension 4 node IDs are not strictly increasing at 1");
  // Byte 44 holds the offset of dimension 9. Its 12 bytes of postings added to the largest 64-bit
  // value would wrap to a small end.
  EXPECT_EQ(run([](Files& f) { put<uint64_t>(f.index, 12 + 32, std::numeric_limits<uint64_t>::max()); }),
            "sparse posting range overflow");
  EXPECT_EQ(run([](Files& f) { put<uint64_t>(f.index, 12 + 32, 40); }),
            "sparse posting range [40, 52) exceeds buffer length 48");
  // A bad list is met only by a query touching its dimension.
  Files f = good;
  put<float>(f.postings, 36 + 8, NAN);
  SparseAccumulator acc;
  EXPECT_TRUE(accumulate_sparse_posting_lists(f.index, f.postings, {{2, 1.0f}, {4, 1.0f}}, acc));
  // Node 1 gets 1 * 1 from dimension 2 and 1 * 1 from dimension 4; node 3 gets 1 * 2 from
  // dimension 4. The NaN under dimension 9 does not enter.
  EXPECT_EQ(acc[1], 2.0f);
  EXPECT_EQ(acc[3], 2.0f);
}

}  // namespace sparse_postings_test
}  // namespace velstrand
