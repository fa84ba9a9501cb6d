// Normalization of node filters as a node query or a graph-row pattern runs
// it once per request: a typical five-leaf filter, an And of 10k children
// (equalities on distinct properties, every tenth repeated), an Or of 10k
// equalities on one property, and one PropertyIn of 10k values (µs per
// normalization, the input tree built once outside the timing).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "query/expr/filter_expr.h"

namespace {

using namespace velstrand;
using namespace velstrand::query;

FilterExpr eq(std::string key, int64_t v) {
  FilterExpr f;
  f.kind = FilterKind::PropertyEquals;
  f.key = std::move(key);
  f.value = PropValue::int64(v);
  return f;
}

FilterExpr connective(FilterKind kind, std::vector<FilterExpr> kids) {
  FilterExpr f;
  f.kind = kind;
  f.children = std::move(kids);
  return f;
}

void run(benchmark::State& state, const FilterExpr& filter) {
  for (auto _ : state) {
    auto n = normalize_node_filter(filter);
    if (!n) {
      state.SkipWithError("normalization failed");
      return;
    }
    benchmark::DoNotOptimize(n);
  }
}

void BM_NormalizeTypical(benchmark::State& state) {
  FilterExpr range;
  range.kind = FilterKind::PropertyRange;
  range.key = "age";
  range.lower = ValueBound{PropValue::int64(30), false};
  FilterExpr exists;
  exists.kind = FilterKind::PropertyExists;
  exists.key = "email";
  run(state, connective(FilterKind::And, {eq("city", 7), range, exists,
                                          connective(FilterKind::Or, {eq("tier", 1), eq("tier", 2)})}));
}

void BM_NormalizeWideAnd(benchmark::State& state) {
  std::vector<FilterExpr> kids;
  for (int i = 0; i < 10000; ++i) kids.push_back(eq("p" + std::to_string(i % 9000), i % 9000));
  run(state, connective(FilterKind::And, std::move(kids)));
}

void BM_NormalizeWideOr(benchmark::State& state) {
  std::vector<FilterExpr> kids;
  for (int i = 0; i < 10000; ++i) kids.push_back(eq("age", (i * 7919) % 10000));
  run(state, connective(FilterKind::Or, std::move(kids)));
}

void BM_NormalizeWideIn(benchmark::State& state) {
  FilterExpr in;
  in.kind = FilterKind::PropertyIn;
  in.key = "age";
  for (int i = 0; i < 10000; ++i) in.values.push_back(PropValue::int64((i * 7919) % 10000));
  run(state, in);
}

BENCHMARK(BM_NormalizeTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalizeWideAnd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalizeWideOr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalizeWideIn)->Unit(benchmark::kMicrosecond);

}  // namespace
