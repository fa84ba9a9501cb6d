// Streamed node plans against the same plans read eagerly and against the
// answer computed from the written data: one database of 20000 nodes over
// three segments and the memtable, with updates and deletes after the
// flushes, and equality indexes large enough that the planner streams.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "engine/engine.h"
#include "engine/indexes/index_build_worker.h"
#include "engine/indexes/index_statements.h"
#include "query/exec/ids/node_exec.h"
#include "query/plan/node_planner.h"
#include "query/node_query_test_util.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace node_stream_test {

using testing::TempDir;
using K = FilterKind;
using node_query_test_util::eq;
using node_query_test_util::op;
using node_query_test_util::settle;

// The score formula in Fixture repeats this number as the literal 20000. Scores stay unique only
// while kNodes does not exceed that literal, so change the two together.
constexpr int kNodes = 20000;

struct Row {
  int64_t flag = 0;
  int64_t parity = 0;
  int64_t cat = 0;
  int64_t score = 0;
  int64_t grp = 0;
};

NodeInput node(int i, const Row& r) {
  NodeInput n;
  n.labels.push_back("P");
  n.key = fmt::format("k{}", i);
  n.props.emplace("flag", PropValue::int64(r.flag));
  n.props.emplace("parity", PropValue::int64(r.parity));
  n.props.emplace("cat", PropValue::int64(r.cat));
  n.props.emplace("score", PropValue::int64(r.score));
  n.props.emplace("grp", PropValue::int64(r.grp));
  return n;
}

// Covers lo < value <= hi: the lower bound is built with false and the upper with true. Predicates
// written beside a range have to follow the same half-open shape, as score > 0 && score <= 1000
// does for range("score", 0, 1000).
NodeFilter range(std::string key, int64_t lo, int64_t hi) {
  NodeFilter f;
  f.kind = K::PropertyRange;
  f.key = std::move(key);
  f.lower = ValueBound{PropValue::int64(lo), false};
  f.upper = ValueBound{PropValue::int64(hi), true};
  return f;
}

struct Fixture {
  TempDir dir;
  EngineHandle db;
  std::map<NodeId, Row> rows;  // the live nodes

  Fixture() {
    DbOptions o;
    o.wal_sync_mode = WalImmediate{};
    // The cases rely on a fixed layout of three segments plus a memtable, which holds only if
    // nothing but the flush_database calls below writes or merges segments.
    o.compact_after_n_flushes = 0;
    o.memtable_flush_threshold = 0;
    db = open_engine(dir.path(), o).value();
    for (const char* p : {"flag", "parity", "cat", "grp"}) {
      PropertyIndexSpec spec{{SecondaryIndexFieldManifest::property(p)}, SecondaryIndexKind::Equality};
      EXPECT_TRUE(ensure_node_property_index(*db, "P", spec));
    }
    PropertyIndexSpec score{{SecondaryIndexFieldManifest::property("score")}, SecondaryIndexKind::Range};
    EXPECT_TRUE(ensure_node_property_index(*db, "P", score));
    // 7919 shares no factor with 20000, so the scores are a permutation of 0 to 19999 and a score
    // range holds as many written nodes as it is wide. Node 7 gets flag 1, parity 1, cat 7, score
    // 55433 % 20000 = 15433 and grp 3.
    auto row = [](int i) { return Row{i % 2, (i / 2) % 2, i % 1000, (i * 7919) % 20000, i % 4}; };
    for (int part = 0; part < 4; ++part) {
      std::vector<NodeInput> batch;
      int from = part * kNodes / 4, to = (part + 1) * kNodes / 4;
      for (int i = from; i < to; ++i) batch.push_back(node(i, row(i)));
      auto ids = batch_upsert_nodes(*db, std::move(batch)).value();
      // Pairs the returned ids with the inputs by position, so it depends on the batch answering
      // in input order.
      for (int i = from; i < to; ++i) rows[ids[i - from]] = row(i);
      // The last quarter, nodes 15000 to 19999, is left unflushed and forms the memtable part of
      // the data.
      if (part < 3) {
        EXPECT_TRUE(flush_database(*db));
      }
    }
    settle(*db);
    // After the flushes: every 13th node flips its flag, every 17th goes.
    int n = 0;
    std::vector<NodeId> ids;
    // The ids are copied first because the loop below erases from rows, which would invalidate an
    // iterator standing on the erased entry.
    for (const auto& [id, r] : rows) ids.push_back(id);
    for (NodeId id : ids) {
      ++n;
      // Deletion is tested first, so position 221 = 13 * 17 is deleted and not flipped. That makes
      // 1176 deletes and 1448 flips, leaving 18824 live nodes.
      if (n % 17 == 0) {
        EXPECT_TRUE(delete_node(*db, id));
        rows.erase(id);
      } else if (n % 13 == 0) {
        Row r = rows[id];
        r.flag = 1 - r.flag;
        // n counts from 1 in id order, so n - 1 is the node's i only if ids ascend in the order of
        // writing. At n = 13 this rewrites key k12 with flag 1 in place of 0, and its other four
        // properties unchanged.
        NodeInput in = node(static_cast<int>(n - 1), r);
        EXPECT_TRUE(upsert_node(*db, std::move(in)));
        rows[id] = r;
      }
    }
  }

  // Walks a map ordered by id, so the result ascends. The tests compare whole vectors, which makes
  // id order part of what a query must deliver.
  std::vector<NodeId> expected(const std::function<bool(const Row&)>& pred) const {
    std::vector<NodeId> out;
    for (const auto& [id, r] : rows) {
      if (pred(r)) out.push_back(id);
    }
    return out;
  }
};

struct Outcome {
  NodeQueryPlan plan;
  std::vector<NodeId> streamed;
  std::vector<NodeId> eager;
  // The plan without its membership filters.
  std::vector<NodeId> unfiltered;
};

// Follows next_after from page to page until a page has none. With limit 700, the 9412 live nodes
// whose flag is 1 take at least 14 pages. The guard makes a cursor that never finishes end in a
// failed comparison, not a hang.
std::vector<NodeId> all_pages(const ReadView& view, const NormalizedNodeQuery& base, const NodeQueryPlan& plan,
                              uint64_t limit) {
  std::vector<NodeId> out;
  NormalizedNodeQuery q = base;
  q.limit = limit;
  for (int guard = 0; guard < 100000; ++guard) {
    NodeQueryPage page = open_node_query_stream(view, q, plan, false).value();
    out.insert(out.end(), page.ids.begin(), page.ids.end());
    if (!page.next_after) break;
    q.after = page.next_after;
  }
  return out;
}

Outcome run(DatabaseEngine& db, NodeFilter filter, uint64_t limit) {
  // All three readings share this one view, so differences between them come from the plan and not
  // from the data. The guard has to outlive the last use of the view.
  ReadGuard guard = begin_read(db).value();
  const ReadView& view = guard.view();
  NodeQuery request;
  request.label_filter = NodeLabelFilter{{"P"}, NodeLabelFilterMode::All};
  request.filter = std::move(filter);
  NormalizedNodeQuery q = normalize_node_query(view, request).value();
  Outcome r;
  r.plan = plan_node_query(view, q).value();
  NodeQueryPlan eager = r.plan;
  eager.streamed = false;
  r.streamed = all_pages(view, q, r.plan, limit);
  r.eager = all_pages(view, q, eager, limit);
  // Membership filters may only save work. With them cleared, verification alone has to reach the
  // same ids.
  NodeQueryPlan bare = r.plan;
  bare.membership_filters.clear();
  r.unfiltered = all_pages(view, q, bare, limit);
  return r;
}

TEST(NodeStream, StreamedPlansAnswerLikeEagerOnesAndTheData) {
  Fixture fx;
  struct Case {
    const char* name;
    NodeFilter filter;
    std::function<bool(const Row&)> pred;
    bool streamed;
    size_t membership_filters = 0;
  };
  std::vector<Case> cases;
  cases.push_back({"one broad equality", eq("flag", 1), [](const Row& r) { return r.flag == 1; }, true});
  cases.push_back({"two broad equalities", op(K::And, {eq("flag", 1), eq("parity", 0)}),
                   [](const Row& r) { return r.flag == 1 && r.parity == 0; }, true});
  // Nodes with i % 4 == 2 have flag 0 and parity 1 when written and so match both branches, yet
  // the union must return such an id once.
  cases.push_back({"broad union", op(K::Or, {eq("flag", 0), eq("parity", 1)}),
                   [](const Row& r) { return r.flag == 0 || r.parity == 1; }, true});
  cases.push_back({"broad equality and a range", op(K::And, {eq("parity", 1), range("score", 100, 9000)}),
                   [](const Row& r) { return r.parity == 1 && r.score >= 100 && r.score <= 9000; }, true});
  // Each cat value is written on 20 nodes out of 20000. For cat 7 one of them, k14007 at position
  // 14008 = 17 * 824, is deleted, so 19 ids are expected.
  cases.push_back({"selective equality", eq("cat", 7), [](const Row& r) { return r.cat == 7; }, false});
  // A broad equality is left to verification: its postings, far more than
  // the selective one's candidates, would cost more to seek than the rows
  // they save. Flipped flags in the memtable must still be found, and
  // deleted nodes dropped.
  cases.push_back({"selective and broad", op(K::And, {eq("cat", 8), eq("flag", 0)}),
                   [](const Row& r) { return r.cat == 8 && r.flag == 0; }, false, 0});
  // Nodes with cat 9 have i = 9 + 1000k, hence parity (4 + 500k) % 2 = 0, so the expected answer
  // here is empty.
  cases.push_back({"selective and two broad", op(K::And, {eq("flag", 1), eq("cat", 9), eq("parity", 1)}),
                   [](const Row& r) { return r.cat == 9 && r.flag == 1 && r.parity == 1; }, false, 0});
  // Postings a few times the candidates' number are pulled beside them.
  cases.push_back({"a range and a near equality", op(K::And, {range("score", 0, 1000), eq("grp", 1)}),
                   [](const Row& r) { return r.score > 0 && r.score <= 1000 && r.grp == 1; }, false, 1});
  // The range holds 1000 written nodes, while grp 1 has 5000 postings and flag 1 about 10000. One
  // filter is expected for the two equalities, so the other is left to verification.
  cases.push_back({"a range, a near and a broad equality",
                   op(K::And, {range("score", 0, 1000), eq("grp", 1), eq("flag", 1)}),
                   [](const Row& r) { return r.score > 0 && r.score <= 1000 && r.grp == 1 && r.flag == 1; },
                   false, 1});
  // Node 9 has score 71271 % 20000 = 11271, and each step of 1000 in i lowers the score by 1000,
  // modulo 20000. So 15 of the 20 written cat 9 nodes fall in the range.
  cases.push_back({"selective and a broad range", op(K::And, {eq("cat", 9), range("score", 0, 15000)}),
                   [](const Row& r) { return r.cat == 9 && r.score > 0 && r.score <= 15000; }, false});
  for (const Case& c : cases) {
    std::vector<NodeId> want = fx.expected(c.pred);
    // A limit of 700 cuts the broad answers into pages, while the cat answers, at most 20 ids,
    // stay below it.
    for (uint64_t limit : {uint64_t{0}, uint64_t{700}}) {
      Outcome r = run(*fx.db, c.filter, limit);
      // The plan's shape is checked apart from the ids, since a planner that stopped streaming
      // would still give right answers.
      EXPECT_EQ(r.plan.streamed, c.streamed) << c.name;
      EXPECT_EQ(r.plan.membership_filters.size(), c.membership_filters) << c.name;
      EXPECT_EQ(r.streamed, want) << c.name << " limit " << limit;
      EXPECT_EQ(r.eager, want) << c.name << " limit " << limit;
      EXPECT_EQ(r.unfiltered, want) << c.name << " limit " << limit;
    }
  }
}

}  // namespace node_stream_test
}  // namespace velstrand::query
