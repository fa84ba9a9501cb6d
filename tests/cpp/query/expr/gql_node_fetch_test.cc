// A node property read by id for the GQL evaluators, over a database whose
// nodes live in a segment and the memtable, with an update, a delete and a
// reopen: each read equals the newest visible version's property.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "engine/engine.h"
#include "query/expr/gql_bridge.h"
#include "query/expr/gql_values.h"
#include "query/node_query_test_util.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace gql_node_fetch_test {

NodeId put(DatabaseEngine& db, int i, PropMap props) {
  NodeInput n;
  n.labels = {"P"};
  n.key = fmt::format("k{}", i);
  n.props = std::move(props);
  return upsert_node(db, std::move(n)).value();
}

class GqlNodeFetch : public ::testing::TestWithParam<bool> {};

TEST_P(GqlNodeFetch, ReadsTheNewestVisibleVersion) {
  testing::TempDir dir;
  EngineHandle db = node_query_test_util::open_unattended_engine(dir.path());
  const PropValue nested = PropValue::map({{"b", PropValue::array({PropValue::int64(1)})}, {"a", PropValue::null()}});
  const NodeId kept = put(*db, 0, {{"x", PropValue::int64(1)}, {"m", nested}});
  const NodeId updated = put(*db, 1, {{"x", PropValue::int64(2)}});
  const NodeId deleted = put(*db, 2, {{"x", PropValue::int64(3)}});
  ASSERT_TRUE(flush_database(*db));
  put(*db, 1, {{"y", PropValue::string("new")}});
  ASSERT_TRUE(delete_node(*db, deleted));
  if (GetParam()) {
    ASSERT_TRUE(close_database(*db, false));
    db = node_query_test_util::open_unattended_engine(dir.path());
  }
  auto guard = begin_read(*db).value();
  auto read = [&](NodeId id, std::string_view key) { return fetch_gql_node_property(guard.view(), id, key).value(); };
  EXPECT_TRUE(gql_values_equal(read(kept, "x"), GqlValue::int64(1)));
  EXPECT_TRUE(gql_values_equal(read(kept, "m"), prop_value_to_gql_value(nested)));
  EXPECT_TRUE(read(kept, "missing").is_null());
  EXPECT_TRUE(read(updated, "x").is_null());  // the newer version dropped it
  EXPECT_TRUE(gql_values_equal(read(updated, "y"), GqlValue::string("new")));
  EXPECT_TRUE(read(deleted, "x").is_null());
  EXPECT_TRUE(read(9999, "x").is_null());
}

INSTANTIATE_TEST_SUITE_P(Reopen, GqlNodeFetch, ::testing::Bool());

}  // namespace gql_node_fetch_test
}  // namespace velstrand::query
