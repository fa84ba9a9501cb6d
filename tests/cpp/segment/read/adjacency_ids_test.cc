#include "segment/read/adjacency_ids.h"

#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace velstrand {
namespace adjacency_ids_test {

using Bytes = std::vector<uint8_t>;

Bytes varint(uint64_t v) {
  uint8_t buf[10];
  return Bytes(buf, buf + put_varint(buf, v));
}

Bytes posting(const Bytes& delta, const Bytes& neighbour, const Bytes& from, const Bytes& code) {
  Bytes b = delta;
  b.insert(b.end(), neighbour.begin(), neighbour.end());
  for (uint8_t w : {0x00, 0x00, 0x80, 0x3f}) b.push_back(w);
  b.insert(b.end(), from.begin(), from.end());
  b.insert(b.end(), code.begin(), code.end());
  return b;
}

// The ids-only decode gives what the full checked decode gives, with and
// without room for its word-wide reads, and fails with the same text.
void expect_agrees(const Bytes& bytes, EdgeId previous) {
  for (size_t padding : {size_t{0}, size_t{64}}) {
    Bytes payload = bytes;
    payload.resize(payload.size() + padding, 0);
    auto link = decode_adjacency_link(payload, 0, previous);
    auto full = decode_adjacency_posting_checked(payload, 0, previous);
    ASSERT_EQ(link.has_value(), full.has_value()) << padding;
    if (!link) {
      EXPECT_EQ(link.error().message(), full.error().message());
      continue;
    }
    EXPECT_EQ(link->second, full->second);
    const AdjacencyLink& a = link->first;
    const AdjacencyPosting& b = full->first;
    EXPECT_EQ(std::tie(a.edge_id, a.neighbour, a.valid_from, a.valid_to),
              std::tie(b.edge_id, b.neighbour, b.valid_from, b.valid_to))
        << padding;
  }
}

TEST(AdjacencyLinks, EveryVarintLengthAgreesWithTheFullDecode) {
  std::vector<uint64_t> values = {0, 1, UINT64_MAX, uint64_t{1} << 63};
  for (unsigned k = 1; k <= 9; ++k) {
    values.push_back((uint64_t{1} << (7 * k)) - 1);  // longest value of k bytes
    values.push_back(uint64_t{1} << (7 * k));        // shortest of k + 1 bytes
  }
  for (uint64_t v : values) {
    SCOPED_TRACE(v);
    expect_agrees(posting(varint(v), varint(v), varint(v), varint(v)), 0);
    expect_agrees(posting({0x01}, {0x02}, varint(v), {0x00}), 7);
  }
}

TEST(AdjacencyLinks, UnusualAndDamagedPostings) {
  const Bytes too_long = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  const Bytes nine_zero = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};  // 0 in nine bytes
  const Bytes eight_zero = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  const Bytes tenth_high = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};  // bits past 64 dropped
  const std::tuple<Bytes, EdgeId> cases[] = {
      {posting(eight_zero, nine_zero, eight_zero, nine_zero), 3},
      {posting({0x01}, tenth_high, {0x05}, {0x00}), 0},
      {posting({0x01}, {0x02}, {0x03}, too_long), 0},
      {posting(too_long, {0x02}, {0x03}, {0x00}), 0},
      {posting({0x02}, {0x02}, {0x03}, {0x00}), UINT64_MAX - 1},  // edge id overflows
      {Bytes{0x01, 0x02, 0x00}, 0},                              // cut inside the weight
      {Bytes{0x81}, 0},                                           // cut inside a varint
  };
  for (const auto& [bytes, previous] : cases) expect_agrees(bytes, previous);
}

TEST(AdjacencyLinks, RandomPostingsAgree) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    auto any = [&] { return rng() >> (rng() % 64); };
    expect_agrees(posting(varint(any()), varint(any()), varint(any()), varint(any())), 0);
  }
}

// The walk that keeps the postings valid at an epoch keeps what the full
// decode and the interval test keep, for epochs on both sides of every
// start and end, at the eight-byte limit of the stored-form test and at
// the extremes.
TEST(AdjacencyLinks, ValidOnlyWalkKeepsWhatTheIntervalTestKeeps) {
  std::mt19937_64 rng(11);
  const int64_t limit = int64_t{1} << 56;
  const std::vector<int64_t> starts = {0, 1, 127, 128, 1'797'533'634'697, limit - 1, limit, INT64_MAX, -1, INT64_MIN};
  const std::vector<int64_t> ends = {kValidToOpenEnded, -1, 0, 1, 1'797'533'634'698, limit, INT64_MAX - 1};
  Bytes row;
  std::vector<std::pair<int64_t, int64_t>> intervals;
  for (int64_t from : starts) {
    for (int64_t to : ends) {
      Bytes p = posting(varint(1 + rng() % 300), varint(rng() % 5000), varint(static_cast<uint64_t>(from)),
                        varint(valid_to_code(to)));
      row.insert(row.end(), p.begin(), p.end());
      intervals.emplace_back(from, to);
    }
  }
  std::vector<int64_t> epochs = {INT64_MIN, -2, -1, INT64_MAX, INT64_MAX - 1};
  for (int64_t v : starts) {
    for (int64_t d : {-1, 0, 1}) {
      int64_t e = 0;
      if (!__builtin_add_overflow(v, d, &e)) epochs.push_back(e);
    }
  }
  size_t kept = 0;
  for (size_t padding : {size_t{0}, size_t{64}}) {
    Bytes payload = row;
    payload.resize(payload.size() + padding, 0);
    for (int64_t epoch : epochs) {
      std::vector<EdgeId> want, got;
      auto all = for_each_adjacency_link(payload, 0, intervals.size(), [&](const AdjacencyLink& l) {
        if (l.valid_from <= epoch && epoch < l.valid_to) want.push_back(l.edge_id);
        return false;
      });
      ASSERT_TRUE(all.has_value());
      const AdjacencyEpoch at(epoch);
      auto valid = for_each_valid_adjacency_link(payload, 0, intervals.size(), at, [&](const AdjacencyLink& l) {
        got.push_back(l.edge_id);
        return false;
      });
      ASSERT_TRUE(valid.has_value());
      EXPECT_EQ(got, want) << epoch << " padding " << padding;
      kept += want.size();
    }
  }
  EXPECT_GT(kept, intervals.size());
}

// An index whose row count claims more rows than its bytes hold: the rows
// held whole read as stored, the others fail as the checked read fails.
TEST(AdjacencyIndexRows, WholeRowsInPlaceAndTheRestChecked) {
  const std::vector<NodeId> nodes = {3, 3, 7, 9};
  for (size_t cut : {size_t{0}, size_t{5}, size_t{24}}) {
    Bytes index;
    put_le<uint64_t>(index, nodes.size() + (cut == 0 ? 0 : 1));
    for (size_t t = 0; t < nodes.size(); ++t) {
      put_le<uint64_t>(index, nodes[t]);
      put_le<uint32_t>(index, static_cast<uint32_t>(t + 1));
      put_le<uint64_t>(index, 100 * t);
      put_le<uint32_t>(index, static_cast<uint32_t>(t + 2));
    }
    if (cut == 5) index.resize(index.size() + 5);  // a few bytes of a row
    if (cut == 24) index.erase(index.end() - 5, index.end());  // the last row is cut short
    const AdjacencyIndexRows rows(index);
    EXPECT_EQ(rows.count(), leading_count(index));
    for (uint64_t t = 0; t < rows.count() + 1; ++t) {
      auto got = rows.row(t);
      auto want = read_adjacency_index_row(index, t);
      ASSERT_EQ(got.has_value(), want.has_value()) << cut << " row " << t;
      if (!got) {
        EXPECT_EQ(got.error().message(), want.error().message());
        continue;
      }
      EXPECT_EQ(std::tie(got->node, got->label, got->posting_offset, got->posting_count),
                std::tie(want->node, want->label, want->posting_offset, want->posting_count));
    }
    EXPECT_EQ(rows.first_at_least(0, 3).value(), 0u);
    EXPECT_EQ(rows.first_at_least(1, 4).value(), 2u);
    // A scan reaching a row not held whole fails as reading it fails.
    const auto nine = rows.first_at_least(0, 9);
    EXPECT_EQ(nine.has_value(), cut != 24) << cut;
    if (nine) {
      EXPECT_EQ(*nine, 3u);
    }
    const auto past = rows.first_at_least(0, 10);
    EXPECT_EQ(past.has_value(), cut == 0) << cut;
    if (past) {
      EXPECT_EQ(*past, nodes.size());
    }
  }
}

Bytes index_of(const std::vector<NodeId>& nodes, uint64_t extra_rows = 0) {
  Bytes index;
  put_le<uint64_t>(index, nodes.size() + extra_rows);
  for (size_t t = 0; t < nodes.size(); ++t) {
    put_le<uint64_t>(index, nodes[t]);
    put_le<uint32_t>(index, static_cast<uint32_t>(t % 3));
    put_le<uint64_t>(index, 10 * t);
    put_le<uint32_t>(index, 1);
  }
  return index;
}

// Where a directory is built, it finds every id's first row as the search
// does, ids around and outside the stored ones included; an index it could
// give a wrong row for (out of order, cut short) or one spread too wide
// gets none, and is searched as before.
TEST(AdjacencyRowDirectory, FindsWhatTheSearchFindsOrIsNotBuilt) {
  struct Case {
    const char* name;
    std::vector<NodeId> nodes;
    uint64_t extra_rows;
    bool built;
  };
  const std::vector<Case> cases = {
      {"one row", {5}, 0, true},
      {"rows per label and gaps", {2, 2, 2, 4, 5, 5, 9, 12, 12}, 0, true},
      {"ids near the top of the range", {UINT64_MAX - 3, UINT64_MAX - 3, UINT64_MAX}, 0, true},
      {"out of order", {2, 7, 4, 9}, 0, false},
      {"a row count past the bytes", {2, 3, 4}, 1, false},
      {"spread too wide", {1, 1000000}, 0, false},
      {"no rows", {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes index = index_of(c.nodes, c.extra_rows);
    const std::optional<AdjacencyRowDirectory> d = AdjacencyRowDirectory::build(index);
    ASSERT_EQ(d.has_value(), c.built);
    if (!d) continue;
    std::vector<NodeId> probes = {0, 1, UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 4};
    for (NodeId n : c.nodes) {
      for (NodeId near : {n - 1, n, n + 1}) probes.push_back(near);
    }
    for (NodeId n : probes) {
      EXPECT_EQ(d->first_row(n), find_adjacency_index_row(index, n).value()) << n;
    }
  }
}

// The directories of one segment are built once and shared by threads that
// ask at the same time.
TEST(AdjacencyRowDirectory, BuiltOnceForEveryThread) {
  const Bytes out = index_of({1, 2, 3});
  const Bytes wide = index_of({1, 1u << 30});
  const AdjacencyRowDirectories dirs;
  std::vector<const AdjacencyRowDirectory*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = dirs.get(false, out);
      EXPECT_EQ(dirs.get(true, wide), nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const AdjacencyRowDirectory* d : seen) EXPECT_EQ(d, seen[0]);
  EXPECT_EQ(seen[0]->first_row(3), std::optional<uint64_t>(2));
}

}  // namespace adjacency_ids_test
}  // namespace velstrand
