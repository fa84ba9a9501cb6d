/*
 * Checks that removing ids from a segment list keeps the survivors in order and ignores an id with
 * no match (99), and that directory names pad short ids to four digits.
 */
#include "segment/read/segment_set.h"

#include <gtest/gtest.h>

namespace velstrand {
namespace segment_set_test {

TEST(SegmentSet, RemovesInfosAndNamesDirectories) {
  std::vector<SegmentInfo> infos(4);
  for (uint64_t i = 0; i < infos.size(); ++i) infos[i].id = 10 + i;  // 10, 11, 12, 13
  remove_segment_infos_in_set(infos, {11, 13, 99});
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].id, 10u);
  EXPECT_EQ(infos[1].id, 12u);
  EXPECT_EQ(segment_dir_paths_for_ids("/db", {7, 12345}),
            (std::vector<std::string>{"/db/segments/seg_0007", "/db/segments/seg_12345"}));
}

}  // namespace segment_set_test
}  // namespace velstrand
