// A read on a view taken before an index statement changed the memtables'
// postings in place (a drop, then the same index declared again): the view
// still trusts the index, its memtables no longer hold the postings it
// trusts, and every query and find must still answer every row.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "engine/engine.h"
#include "engine/access/finds.h"
#include "engine/indexes/index_statements.h"
#include "query/exec/ids/node_exec.h"
#include "query/plan/node_planner.h"
#include "query/node_query_test_util.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace index_drop_view_test {

using testing::TempDir;
using node_query_test_util::eq;
using node_query_test_util::settle;

// Replays in one thread a read that overlaps a change of indexes. Fixture writes rows and
// remembers them by id, and expected() filters that record, which gives the right answer without
// using an index. query() takes a filter through normalizing, planning and the id stream on
// whichever view it is given. The test opens its read once the indexes are Ready and before it
// drops them; that order is what makes the view an old one.
const PropertyIndexSpec kRange{{SecondaryIndexFieldManifest::property("v")}, SecondaryIndexKind::Range};
const PropertyIndexSpec kEquality{{SecondaryIndexFieldManifest::property("g")}, SecondaryIndexKind::Equality};

struct Row {
  int64_t v = 0;
  int64_t g = 0;
};

struct Fixture {
  // Declared before the engine handle, so it is destroyed after it.
  TempDir dir;
  EngineHandle db;
  // Ordered by id, so expected() returns ascending ids that can be compared directly with a
  // result.
  std::map<NodeId, Row> rows;

  // Rows in a segment first when `with_segment`, always some in the
  // active memtable; both indexes Ready.
  explicit Fixture(bool with_segment) {
    db = node_query_test_util::open_unattended_engine(dir.path());
    EXPECT_TRUE(ensure_node_property_index(*db, "P", kRange));
    EXPECT_TRUE(ensure_node_property_index(*db, "P", kEquality));
    if (with_segment) {
      write(0, 100);
      EXPECT_TRUE(flush_database(*db));
    }
    // Keys run from k100 on and do not overlap the flushed k0 to k99, so no row replaces another.
    // With a segment there are 200 rows, otherwise 100.
    write(100, 100);
    settle(*db);
    const auto indexes = list_node_property_indexes(*db).value();
    // The test's view is taken after this, so it starts out with both indexes Ready.
    for (const auto& info : indexes) {
      EXPECT_EQ(info.state, SecondaryIndexState::Ready);
    }
  }

  void write(int from, int count) {
    std::vector<NodeInput> batch;
    std::vector<Row> made;
    for (int i = from; i < from + count; ++i) {
      // Each block of 100 rows holds every v from 0 to 49 twice and every g from 0 to 3
      // twenty-five times. The range 10 to 20 therefore matches 22 rows per block, and g == 1
      // matches 25.
      Row r{i % 50, i % 4};
      NodeInput n;
      n.labels.push_back("P");
      n.key = fmt::format("k{}", i);
      n.props.emplace("v", PropValue::int64(r.v));
      n.props.emplace("g", PropValue::int64(r.g));
      batch.push_back(std::move(n));
      made.push_back(r);
    }
    auto ids = batch_upsert_nodes(*db, std::move(batch)).value();
    // Ids are paired with rows by position, so `made` must be filled in the same order as the
    // batch.
    for (size_t i = 0; i < ids.size(); ++i) rows[ids[i]] = made[i];
  }

  std::vector<NodeId> expected(const std::function<bool(const Row&)>& pred) const {
    std::vector<NodeId> out;
    for (const auto& [id, r] : rows) {
      if (pred(r)) out.push_back(id);
    }
    return out;
  }
};

// Both ends are included, to agree with the test's predicate v >= 10 && v <= 20.
NodeFilter range(int64_t lo, int64_t hi) {
  NodeFilter f;
  f.kind = decltype(f.kind)::PropertyRange;
  // Has to be the property that kRange indexes, or the query would not be about the dropped index.
  f.key.assign(1, 'v');
  f.lower = ValueBound{PropValue::int64(lo), false};
  f.upper = ValueBound{PropValue::int64(hi), false};
  return f;
}

std::vector<NodeId> query(const ReadView& view, NodeFilter filter) {
  NodeQuery request;
  request.label_filter = NodeLabelFilter{{"P"}, NodeLabelFilterMode::All};
  request.filter = std::move(filter);
  NormalizedNodeQuery q = normalize_node_query(view, request).value();
  NodeQueryPlan plan = plan_node_query(view, q).value();
  return open_node_query_stream(view, q, std::move(plan), false).value().ids;
}

TEST(IndexDropView, AnOlderViewAnswersEveryRowAfterADropAndARedeclare) {
  for (bool with_segment : {false, true}) {
    SCOPED_TRACE(with_segment ? "segment and memtable" : "memtable only");
    Fixture fx(with_segment);
    // Must stay ahead of the drops: a read begun after them would not hold the older view under
    // test.
    ReadGuard guard = begin_read(*fx.db).value();
    EXPECT_TRUE(drop_node_property_index(*fx.db, "P", kRange).value());
    EXPECT_TRUE(drop_node_property_index(*fx.db, "P", kEquality).value());
    EXPECT_TRUE(ensure_node_property_index(*fx.db, "P", kRange));
    EXPECT_TRUE(ensure_node_property_index(*fx.db, "P", kEquality));
    // A reference into the guard, not to be used once the guard has ended.
    const ReadView& old = guard.view();

    const auto in_range = fx.expected([](const Row& r) { return r.v >= 10 && r.v <= 20; });
    const auto in_group = fx.expected([](const Row& r) { return r.g == 1; });
    // Keeps the comparisons below from passing on two empty lists.
    ASSERT_FALSE(in_range.empty());
    EXPECT_EQ(query(old, range(10, 20)), in_range);
    EXPECT_EQ(query(old, eq("g", 1)), in_group);
    EXPECT_EQ(find_nodes(old, "P", "g", PropValue::int64(1), IdPageRequest{}).value().ids, in_group);
    auto found = find_nodes_range(old, "P", "v", ValueBound{PropValue::int64(10), false},
                                  ValueBound{PropValue::int64(20), false}, RangePageRequest{})
                     .value();
    // The other results are compared in the order they come. This one is sorted first, so only the
    // set of rows is checked, not the order of the range find.
    std::sort(found.ids.begin(), found.ids.end());
    EXPECT_EQ(found.ids, in_range);
    guard.end();
    settle(*fx.db);
  }
}

}  // namespace index_drop_view_test
}  // namespace velstrand::query
