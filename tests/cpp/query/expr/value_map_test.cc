#include "query/expr/value_map.h"

#include <gtest/gtest.h>

namespace velstrand::query {
namespace value_map_test {

std::string keys(const ValueMap<int>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + std::to_string(v) + " ";
  return out;
}

TEST(ValueMap, KeysStayInByteOrder) {
  ValueMap<int> m;
  EXPECT_TRUE(m.emplace("b", 1).second);
  EXPECT_TRUE(m.emplace("a", 2).second);
  EXPECT_FALSE(m.emplace("b", 3).second);  // a present key keeps its value
  EXPECT_FALSE(m.try_emplace("a", 4).second);
  m.emplace_hint(m.end(), "c", 5);   // appended
  m.emplace_hint(m.end(), "B", 6);   // out of order: inserted in place
  m.emplace("\xc3\xa9", 7);          // bytes above ASCII sort last
  m.emplace("ab", 8);
  EXPECT_EQ(keys(m), "B=6 a=2 ab=8 b=1 c=5 \xc3\xa9=7 ");
  EXPECT_EQ(m.find("ab")->second, 8);
  EXPECT_EQ(m.find("abc"), m.end());
  EXPECT_TRUE(m.contains("B"));
  EXPECT_FALSE(m.contains("A"));
  EXPECT_EQ(m.size(), 6u);
}

}  // namespace value_map_test
}  // namespace velstrand::query
