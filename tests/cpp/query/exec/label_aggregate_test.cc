// Whole-label aggregates over integer arguments of both kinds (Int and
// UInt, as a GQL parameter writes a non-negative integer), in the memtable,
// a segment, a segment under newer memtable versions and after a reopen:
// the scan route answers them, and its rows equal those of the stages run
// one by one, kinds included: a sum is an Int, Int 33 and UInt 33 are one
// value, and min and max keep the one met first in id order. Where the
// row-by-row fold would fail (an unsigned value no signed sum holds) both
// routes fail alike.
#include "query/exec/stages/pipeline_label_aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "engine/engine.h"
#include "query/exec/graph_value_text.h"
#include "query/exec/stages/pipeline_run.h"
#include "query/node_query_test_util.h"
#include "query/plan/pipeline_compile.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace label_aggregate_test {

using E = GraphExpr;
using F = GraphAggregateFunction;

enum class Layout { Memtable, Segment, Mixed, Reopened };

// (key, city, age): the age absent, an Int or a UInt.
struct Person {
  const char* key;
  const char* city;
  std::optional<PropValue> age;
};

std::vector<Person> people() {
  const auto i = [](int64_t v) { return std::optional(PropValue::int64(v)); };
  const auto u = [](uint64_t v) { return std::optional(PropValue::uint64(v)); };
  return {{"k0", "a", u(33)}, {"k1", "a", i(33)}, {"k2", "a", i(40)}, {"k3", "a", u(40)},
          {"k4", "a", std::nullopt}, {"k5", "b", i(7)}, {"k6", "b", u(7)}, {"k7", "b", i(-3)},
          {"k8", nullptr, u(5)}};
}

struct Fixture {
  testing::TempDir dir;
  EngineHandle db;

  explicit Fixture(Layout layout) {
    db = node_query_test_util::open_unattended_engine(dir.path());
    for (const Person& p : people()) put("P", p);
    if (layout == Layout::Memtable) return;
    EXPECT_TRUE(flush_database(*db));
    if (layout == Layout::Segment) return;
    // Newer versions swap the kinds of the first two equal values of a.
    put("P", {"k0", "a", PropValue::int64(33)});
    put("P", {"k1", "a", PropValue::uint64(33)});
    put("P", {"k9", "b", PropValue::uint64(1)});
    if (layout == Layout::Reopened) {
      EXPECT_TRUE(close_database(*db, false));
      db = node_query_test_util::open_unattended_engine(dir.path());
    }
  }

  void put(const char* label, const Person& p) {
    NodeInput n;
    n.labels = {label};
    n.key = p.key;
    if (p.city != nullptr) n.props.emplace("city", PropValue::string(p.city));
    if (p.age) n.props.emplace("age", *p.age);
    ASSERT_TRUE(upsert_node(*db, std::move(n)));
  }
};

GraphPipelineQuery grouped(const char* label, std::vector<F> functions) {
  GraphPipelineMatchStage m;
  GraphNodePattern n;
  n.alias = "n";
  n.label_filter = NodeLabelFilter{{label}, NodeLabelFilterMode::Any};
  m.nodes.push_back(std::move(n));
  GraphProjectStage p;
  p.kind = GraphProjectKind::Return;
  std::vector<GraphProjectItem> items{{E::property("n", "city"), "c", GraphItemProjection::auto_mode()}};
  for (size_t f = 0; f < functions.size(); ++f) {
    items.push_back({E::aggregate(functions[f], false, E::property("n", "age")), "f" + std::to_string(f),
                     GraphItemProjection::auto_mode()});
  }
  p.items = GraphReturn::of_items(std::move(items));
  GraphPipelineQuery q;
  q.stages = {GraphPipelineStage{std::move(m)}, GraphPipelineStage{std::move(p)}};
  q.page.limit = 1000;
  q.options.allow_full_scan = true;
  return q;
}

// The rows as text (UInt with a u suffix), or the error's message.
std::vector<std::string> rows_of(DatabaseEngine& db, const GraphPipelineQuery& q) {
  auto r = run_graph_pipeline(db, q);
  if (!r) return {r.error().message()};
  std::vector<std::string> out;
  for (const auto& row : r->rows) {
    std::string line;
    for (const GraphValue& c : row) line += (line.empty() ? "" : " | ") + graph_value_text::text(c);
    out.push_back(line);
  }
  return out;
}

// Whether run_label_aggregate takes the scan route for `q`; false when it
// fails or gives no answer.
bool scanned(DatabaseEngine& db, const GraphPipelineQuery& q) {
  auto compiled = compile_graph_pipeline(q, GraphBindingSchema{}, 0);
  EXPECT_TRUE(compiled) << compiled.error().message();
  if (!compiled) return false;
  const CompiledMatchStage* m = match_stage_if(compiled->stages[0]);
  const auto* p = std::get_if<CompiledProjectStage>(&compiled->stages[1]);
  EXPECT_TRUE(m != nullptr && p != nullptr && label_aggregate_applies(*m, *p));
  ReadGuard guard = begin_read(db).value();
  auto run = run_label_aggregate(guard.view(), *m, *p, std::numeric_limits<int64_t>::max() / 2, compiled->options);
  return run && *run && (*run)->scanned;
}

// Both routes' rows: the one-step route, then the stages one by one (a
// plan run takes that way).
std::pair<std::vector<std::string>, std::vector<std::string>> both_routes(DatabaseEngine& db, GraphPipelineQuery q) {
  std::vector<std::string> fast = rows_of(db, q);
  q.options.include_plan = true;
  return {std::move(fast), rows_of(db, q)};
}

class LabelAggregate : public ::testing::TestWithParam<Layout> {
 protected:
  LabelAggregate() : f(GetParam()) {}
  Fixture f;
};

TEST_P(LabelAggregate, MixedIntegerKindsTakeTheScanRouteWithTheStageByStageAnswer) {
  const GraphPipelineQuery q = grouped("P", {F::Count, F::Sum, F::Avg, F::Min, F::Max});
  EXPECT_TRUE(scanned(*f.db, q));
  const auto [fast, slow] = both_routes(*f.db, q);
  EXPECT_EQ(fast, slow);
  // Groups in key order (null first); min and max keep the kind met first.
  const bool swapped = GetParam() == Layout::Mixed || GetParam() == Layout::Reopened;
  const std::vector<std::string> want{
      "null | 1u | 5 | F5 | 5u | 5u",
      swapped ? "'a' | 4u | 146 | F36.5 | 33 | 40" : "'a' | 4u | 146 | F36.5 | 33u | 40",
      swapped ? "'b' | 4u | 12 | F3 | -3 | 7" : "'b' | 3u | 11 | F3.6666666666666665 | -3 | 7"};
  EXPECT_EQ(fast, want);
}

TEST_P(LabelAggregate, ExtremeIntegersKeepTheRowByRowOutcome) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  const int64_t bottom = std::numeric_limits<int64_t>::min();
  for (const Person& p : std::vector<Person>{{"u0", "a", PropValue::uint64(top)},
                                             {"u1", "a", PropValue::int64(bottom)},
                                             {"u2", "a", PropValue::uint64(uint64_t{1} << 63)}}) {
    f.put("U", p);
  }
  const GraphPipelineQuery extremes = grouped("U", {F::Count, F::Min, F::Max});
  EXPECT_TRUE(scanned(*f.db, extremes));
  const auto [fast, slow] = both_routes(*f.db, extremes);
  EXPECT_EQ(fast, slow);
  EXPECT_EQ(fast, (std::vector<std::string>{"'a' | 3u | -9223372036854775808 | 18446744073709551615u"}));
  // No signed sum holds 2^64 - 1 and no double holds it exactly: the scan
  // route leaves sum and avg to the other, which fails as it always did.
  for (F fn : {F::Sum, F::Avg}) {
    const GraphPipelineQuery q = grouped("U", {fn});
    EXPECT_FALSE(scanned(*f.db, q));
    const auto [a, b] = both_routes(*f.db, q);
    EXPECT_EQ(a, b);
  }
  EXPECT_EQ(rows_of(*f.db, grouped("U", {F::Sum})),
            (std::vector<std::string>{"graph pipeline sum unsigned value does not fit signed output"}));
}

TEST_P(LabelAggregate, ManyDistinctKeysShortAndLongFindTheirOwnGroups) {
  // More keys than the scan keeps at hand, of every length up to past 16
  // bytes, each on rows apart: a key taken for another would move a row.
  constexpr int kKeys = 700;
  auto city = [](int k) { return std::string(static_cast<size_t>(k % 23), 'x') + std::to_string(k); };
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < kKeys; ++k) {
      NodeInput n;
      n.labels = {"M"};
      n.key = "m" + std::to_string(round) + "_" + std::to_string(k);
      n.props.emplace("city", PropValue::string(city(k)));
      n.props.emplace("age", PropValue::int64(k + round));
      ASSERT_TRUE(upsert_node(*f.db, std::move(n)));
    }
  }
  const GraphPipelineQuery q = grouped("M", {F::Count, F::Sum, F::Min});
  EXPECT_TRUE(scanned(*f.db, q));
  const auto [fast, slow] = both_routes(*f.db, q);
  ASSERT_EQ(fast.size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(fast, slow);
  for (int k = 0; k < kKeys; k += 99) {
    const std::string want = "'" + city(k) + "' | 3u | " + std::to_string(3 * k + 3) + " | " + std::to_string(k);
    EXPECT_NE(std::find(fast.begin(), fast.end(), want), fast.end()) << want;
  }
}

std::string layout_name(const ::testing::TestParamInfo<Layout>& p) {
  const char* names[] = {"Memtable", "Segment", "Mixed", "Reopened"};
  return names[static_cast<int>(p.param)];
}

INSTANTIATE_TEST_SUITE_P(Layouts, LabelAggregate,
                         ::testing::Values(Layout::Memtable, Layout::Segment, Layout::Mixed, Layout::Reopened),
                         layout_name);

}  // namespace label_aggregate_test
}  // namespace velstrand::query
