// The first pass of a correlated subquery (a Call stage, an EXISTS): the
// rows keyed by the values of the slots they import, one inner run per key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "query/exec/stages/pipeline_rows.h"
#include "query/exec/stages/pipeline_stages.h"
#include "util/saturating.h"

namespace velstrand::query {

// Each row's correlation key over `outer_slots`, as a pointer into `table`,
// in row order. A key seen before counts a cache hit and its entry goes to
// `repeat`; a new one is charged to the run's subquery budget and entered as
// `make_entry(row index)`. Past the budget, or past `max_keys` keys when
// given, the pass fails with "graph pipeline {what} exceeded
// max_subquery_invocations {}" naming the limit met.
template <typename Entry, typename MakeEntry, typename Repeat>
Result<std::vector<const GraphCanonicalKey*>> key_correlated_rows(
    PipelineRunContext& ctx, std::span<const GraphBindingRow> rows, std::span<const SlotRef> outer_slots,
    std::string_view what, std::optional<uint64_t> max_keys, std::map<GraphCanonicalKey, Entry, CanonicalKeyLess>& table,
    uint64_t& cache_hits, MakeEntry make_entry, Repeat repeat) {
  const auto exceeded = [what](uint64_t limit) {
    return EngineError::invalid_operation(
        fmt::format("graph pipeline {} exceeded max_subquery_invocations {}", what, limit));
  };
  std::vector<const GraphCanonicalKey*> row_keys;
  row_keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    GraphCanonicalKey key = VS_TRY(correlation_key(rows[i], outer_slots));
    auto it = table.find(key);
    if (it != table.end()) {
      cache_hits = saturating_add(cache_hits, 1);
      repeat(it->second);
    } else {
      if (max_keys && table.size() >= *max_keys) return Err(exceeded(*max_keys));
      if (ctx.budget.used >= ctx.budget.limit) return Err(exceeded(ctx.budget.limit));
      ++ctx.budget.used;
      it = table.emplace(std::move(key), make_entry(i)).first;
    }
    row_keys.push_back(&it->first);
  }
  return row_keys;
}

}  // namespace velstrand::query
