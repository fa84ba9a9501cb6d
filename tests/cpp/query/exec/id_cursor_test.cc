// The id cursors against a set model: every composition answers each seek
// with the least id of its model at or above the target (or the last
// answer, for a target below it).
#include "query/exec/ids/id_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace velstrand::query {
namespace id_cursor_test {

using Ids = std::vector<uint64_t>;

// Runs each cursor and a std::set holding the same ids side by side, with the set's lower_bound as
// the right answer. The random lists feed both, and merged() wraps a list as a stream so that
// unions and intersections mix cursor kinds. The seed is fixed, so each run sees the same data. n
// must not exceed range, because the loop here waits for n distinct ids and would otherwise never
// end.
Ids random_ids(std::mt19937_64& rng, size_t n, uint64_t range) {
  std::set<uint64_t> s;
  while (s.size() < n) s.insert(rng() % range);
  return Ids(s.begin(), s.end());
}

std::unique_ptr<IdCursor> merged(const Ids& ids) {
  std::vector<SourceIdStream> streams;
  streams.emplace_back(SortedIds{std::make_shared<const Ids>(ids), 0});
  return std::make_unique<MergedIdCursor>(std::move(streams));
}

// Seeks the cursor at growing targets (now and then one below the last
// answer) and compares each answer with the model's.
void expect_like_model(IdCursor& cursor, const std::set<uint64_t>& model, std::mt19937_64& rng, uint64_t range) {
  uint64_t target = 0;
  std::optional<uint64_t> last;
  // Ids stay below range, so running to range + 1 also allows targets past the largest id.
  while (target < range + 2) {
    uint64_t asked = target;
    // Steps back by 0 to 2 from the last answer. The min keeps the unsigned value from wrapping:
    // with a last answer of 1 and a draw of 2, it asks for 0.
    if (last && rng() % 5 == 0) asked = *last - std::min<uint64_t>(*last, rng() % 3);
    auto got = cursor.seek(asked);
    ASSERT_TRUE(got.has_value());
    // The last answer is a floor: after answering 10, a seek to 8 must give 10 again, even if the
    // model holds 8 or 9.
    auto it = model.lower_bound(std::max(asked, last.value_or(0)));
    std::optional<uint64_t> want = it == model.end() ? std::nullopt : std::optional<uint64_t>(*it);
    ASSERT_EQ(*got, want) << "seek " << asked;
    if (!want) return;
    last = want;
    // Moves 1 to 4 past the answer, so some ids are jumped over and not merely stepped through.
    target = *want + 1 + rng() % 4;
  }
}

TEST(IdCursor, CompositionsMatchTheModel) {
  std::mt19937_64 rng(11);
  constexpr uint64_t kRange = 400;
  for (int round = 0; round < 30; ++round) {
    Ids a = random_ids(rng, 60, kRange), b = random_ids(rng, 120, kRange), c = random_ids(rng, 200, kRange);
    std::set<uint64_t> sa(a.begin(), a.end()), sb(b.begin(), b.end()), sc(c.begin(), c.end());

    // Each check gets a new cursor, since a cursor does not go back once it has been moved.
    SortedIdCursor sorted(a);
    expect_like_model(sorted, sa, rng, kRange);

    std::set<uint64_t> all = sa;
    all.insert(sb.begin(), sb.end());
    std::vector<std::unique_ptr<IdCursor>> u;
    u.push_back(merged(a));
    u.push_back(std::make_unique<SortedIdCursor>(b));
    UnionCursor union_cursor(std::move(u));
    expect_like_model(union_cursor, all, rng, kRange);

    // About nine ids are expected in all three lists (60 × 120/400 × 200/400), so the intersection
    // has long gaps to cross.
    std::set<uint64_t> common;
    for (uint64_t x : sa) {
      if (sb.contains(x) && sc.contains(x)) common.insert(x);
    }
    std::vector<std::unique_ptr<IdCursor>> in;
    in.push_back(std::make_unique<SortedIdCursor>(a));
    in.push_back(merged(b));
    in.push_back(std::make_unique<SortedIdCursor>(c));
    IntersectCursor intersect(std::move(in));
    expect_like_model(intersect, common, rng, kRange);
  }
}

TEST(IdCursor, EmptyInputs) {
  SortedIdCursor none({});
  EXPECT_EQ(none.seek(0).value(), std::nullopt);
  MergedIdCursor no_streams(std::vector<SourceIdStream>{});
  EXPECT_EQ(no_streams.seek(5).value(), std::nullopt);
  // One empty input must empty the whole intersection, although the other holds ids.
  std::vector<std::unique_ptr<IdCursor>> in;
  in.push_back(std::make_unique<SortedIdCursor>(Ids{1, 2, 3}));
  in.push_back(std::make_unique<SortedIdCursor>(Ids{}));
  IntersectCursor intersect(std::move(in));
  EXPECT_EQ(intersect.seek(0).value(), std::nullopt);
}

}  // namespace id_cursor_test
}  // namespace velstrand::query
