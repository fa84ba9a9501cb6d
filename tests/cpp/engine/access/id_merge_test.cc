/*
 * Joins an unsorted list with two others through merge_source_id_lists and checks the sorted,
 * duplicate-free page that comes back, with its exclusions and continuation. A longer descending
 * list then checks the ordering alone.
 */
#include "engine/access/id_merge.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velstrand {
namespace id_merge_test {

TEST(MergeSourceIdLists, MergesPagesAndExcludes) {
  std::vector<uint64_t> a{1, 2}, b{3, 9};
  std::vector<std::span<const uint64_t>> others{a, b};
  struct Case {
    std::optional<uint64_t> after, limit;
    absl::flat_hash_set<uint64_t, IdHash> excluded;
    std::vector<uint64_t> ids;
    std::optional<uint64_t> continuation;
  };
  // A continuation appears only when ids are left over: after 2 with limit 2 gives 3, 5 and leaves
  // 9, so it is 5; after 5 only 9 remains, so there is none.
  std::vector<Case> cases{
      {std::nullopt, std::nullopt, {}, {1, 2, 3, 5, 9}, std::nullopt},
      {2, 2, {}, {3, 5}, 5},
      {5, 2, {}, {9}, std::nullopt},
      {std::nullopt, std::nullopt, {3}, {1, 2, 5, 9}, std::nullopt},
      {std::nullopt, 0, {}, {1, 2, 3, 5, 9}, std::nullopt},  // 0: no limit
      {9, 3, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    MergedIds m = merge_source_id_lists({5, 1, 3}, others, c.excluded, IdPaging{c.after, c.limit});
    EXPECT_EQ(m.ids, c.ids);
    EXPECT_EQ(m.continuation, c.continuation);
  }
  // A long unsorted first list takes the other sort path.
  std::vector<uint64_t> big;
  for (uint64_t i = 40; i > 0; --i) big.push_back(i);
  MergedIds m = merge_source_id_lists(big, {}, {}, IdPaging{});
  ASSERT_EQ(m.ids.size(), 40u);
  EXPECT_TRUE(std::is_sorted(m.ids.begin(), m.ids.end()));
}

}  // namespace id_merge_test
}  // namespace velstrand
