// The step's own edge source read whole over a real database with a ready
// compound index: a segment whose compound postings went stale under newer
// updates makes the compound plan overflow its probe, and the plan without
// compound indexes, verified in full, still fits; once compaction drops
// the stale postings the probe alone serves. Damaged compound postings
// under a declaration still Ready are planned around the same way. The ids
// are checked against the records written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "engine/compaction/foreground_compaction.h"
#include "engine/engine.h"
#include "engine/indexes/index_statements.h"
#include "query/exec/ids/edge_subset_source.h"
#include "query/explain/edge_explain.h"
#include "query/explain/plan_debug_text.h"
#include "query/expr/filter_builders.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace edge_subset_source_test {

using F = SecondaryIndexFieldManifest;

struct Db {
  velstrand::testing::TempDir dir;
  EngineHandle h;
  std::vector<NodeId> nodes;
  std::vector<EdgeId> edges;
  std::map<EdgeId, int64_t> w;  // the newest w of each edge
};

// The planned roots as the notes print them.
std::string driver_texts(const std::vector<EdgePlanNode>& roots) {
  std::vector<std::string> texts;
  for (const EdgePlanNode& r : roots) texts.push_back(query_plan_node_debug_text(explain_edge_plan_node(r)));
  return fmt::format("{}", fmt::join(texts, "|"));
}

DbOptions options() {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  o.compact_after_n_flushes = 0;
  o.memtable_flush_threshold = 0;
  o.edge_uniqueness = true;
  return o;
}

EdgeInput edge_input(const Db& d, int i, int64_t w) {
  EdgeInput e{d.nodes[i % 8], d.nodes[i / 8], "E", {}, 1.0f, std::nullopt, std::nullopt};
  e.props.emplace("w", PropValue::int64(w));
  e.props.emplace("k", PropValue::int64(i));
  return e;
}

void wait_ready(DatabaseEngine& db) {
  velstrand::testing::settle(db);
  const auto infos = list_edge_property_indexes(db).value();
  ASSERT_EQ(infos.size(), 1u);
  ASSERT_EQ(infos[0].state, SecondaryIndexState::Ready);
}

// 40 edges, the first 12 with w = 1 and the rest with w = 3, flushed; then
// in the memtable 10 of the w = 1 edges move to w = 2.
void fill(Db& d) {
  d.h = open_engine(d.dir.path(), options()).value();
  DatabaseEngine& db = *d.h;
  for (int i = 0; i < 8; ++i) {
    NodeInput n;
    n.labels.push_back("N");
    n.key = fmt::format("n{}", i);
    d.nodes.push_back(upsert_node(db, std::move(n)).value());
  }
  ASSERT_TRUE(ensure_edge_property_index(db, "E", {{F::property("w"), F::property("k")}, SecondaryIndexKind::Equality}));
  for (int i = 0; i < 40; ++i) {
    const int64_t w = i < 12 ? 1 : 3;
    d.edges.push_back(upsert_edge(db, edge_input(d, i, w)).value());
    d.w[d.edges.back()] = w;
  }
  ASSERT_TRUE(flush_database(db));
  wait_ready(db);
  for (int i = 2; i < 12; ++i) {
    ASSERT_EQ(upsert_edge(db, edge_input(d, i, 2)).value(), d.edges[static_cast<size_t>(i)]);
    d.w[d.edges[static_cast<size_t>(i)]] = 2;
  }
}

ResolvedEdgePattern step_w_equals(const ReadView& view, int64_t w) {
  ResolvedEdgePattern step;
  step.filter = normalize_edge_filter(filter_builders::eq("w", w)).value();
  step.label_ids = std::vector<LabelId>{view.labels->edge_label_id("E").value()};
  step.from_alias = "a";
  step.to_alias = "b";
  return step;
}

std::vector<EdgeId> with_w(const Db& d, int64_t w) {
  std::vector<EdgeId> out;
  for (const auto& [id, v] : d.w) {
    if (v == w) out.push_back(id);
  }
  return out;
}

TEST(EdgeSubsetSource, StaleCompoundPostingsArePlannedAgainWithoutTheIndex) {
  Db d;
  fill(d);
  DatabaseEngine& db = *d.h;
  struct Case {
    const char* name;
    uint64_t max_frontier;
    bool materialized;
  };
  const Case cases[] = {{"the verified edges fit", 5, true}, {"even the verified edges are too many", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadGuard guard = begin_read(db).value();
    uint64_t peak = 0;
    const SubsetIntersectionOutcome out =
        materialize_edge_candidate_source(guard.view(), c.max_frontier, false, step_w_equals(guard.view(), 1),
                                          std::nullopt, peak)
            .value();
    if (!c.materialized) {
      const auto* broad = std::get_if<SubsetTooBroad>(&out);
      ASSERT_NE(broad, nullptr);
      const std::string text = driver_texts(broad->drivers);
      EXPECT_NE(text.find("CompoundEqualityIndex"), std::string::npos) << text;
      continue;
    }
    const auto* m = std::get_if<SubsetMaterialized>(&out);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ids, with_w(d, 1));
    EXPECT_EQ(peak, 2u);
    const std::string materialized = driver_texts(m->drivers);
    const std::string subset = driver_texts(m->replanned);
    EXPECT_NE(materialized.find("CompoundEqualityIndex"), std::string::npos) << materialized;
    ASSERT_FALSE(m->replanned.empty()) << materialized;
    EXPECT_NE(subset.find("EdgeLabelIndex"), std::string::npos) << subset;
    EXPECT_EQ(subset.find("Compound"), std::string::npos) << subset;
  }

  // Compacted, the postings are those of the newest versions: the probe
  // alone serves, with nothing planned again.
  ASSERT_TRUE(flush_database(db));
  ASSERT_TRUE(compact_database(db));
  wait_ready(db);
  ReadGuard guard = begin_read(db).value();
  for (int64_t w : {1, 2}) {
    uint64_t peak = 0;
    const SubsetIntersectionOutcome out =
        materialize_edge_candidate_source(guard.view(), 12, false, step_w_equals(guard.view(), w), std::nullopt, peak)
            .value();
    const auto* m = std::get_if<SubsetMaterialized>(&out);
    ASSERT_NE(m, nullptr) << w;
    EXPECT_EQ(m->ids, with_w(d, w));
    EXPECT_TRUE(m->replanned.empty()) << driver_texts(m->replanned);
  }
}

// Damaged compound postings under a declaration the view still holds
// Ready: the probe cannot use the index and says so, and the plan without
// compound indexes answers.
TEST(EdgeSubsetSource, AnUnusableCompoundIndexIsPlannedAround) {
  Db d;
  fill(d);
  ASSERT_TRUE(close_database(*d.h, false));
  d.h.reset();
  int damaged = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(d.dir.path() + "/segments")) {
    if (e.path().filename().string().rfind("edge_compound_eq", 0) != 0) continue;
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(std::filesystem::file_size(e.path())) - 60;
    char c = 0;
    f.seekg(at);
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x01);
    f.seekp(at);
    f.write(&c, 1);
    ++damaged;
  }
  ASSERT_GE(damaged, 1);
  d.h = open_engine(d.dir.path(), options()).value();
  ReadGuard guard = begin_read(*d.h).value();
  const std::vector<EdgePropertyIndexInfo> infos = list_edge_property_index_infos(guard.view()).value();
  ASSERT_EQ(infos.size(), 1u);
  // Damage found before this view was taken leaves nothing to plan around.
  if (infos[0].state != SecondaryIndexState::Ready) GTEST_SKIP() << "the damage was recorded before the read";
  uint64_t peak = 0;
  const SubsetIntersectionOutcome out =
      materialize_edge_candidate_source(guard.view(), 5, false, step_w_equals(guard.view(), 1), std::nullopt, peak)
          .value();
  const auto* m = std::get_if<SubsetMaterialized>(&out);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ids, with_w(d, 1));
  const std::string materialized = driver_texts(m->drivers);
  EXPECT_NE(materialized.find("CompoundEqualityIndex"), std::string::npos) << materialized;
  ASSERT_FALSE(m->replanned.empty()) << materialized;
  EXPECT_EQ(driver_texts(m->replanned).find("Compound"), std::string::npos) << driver_texts(m->replanned);
  EXPECT_TRUE(std::any_of(m->followups.begin(), m->followups.end(),
                          [](const IndexHealthReport& r) { return r.report_kind == 2 && r.error; }));
}

}  // namespace edge_subset_source_test
}  // namespace velstrand::query
