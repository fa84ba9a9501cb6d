// What the weighted path searches share beyond the adjacency walk.
#include "graph/path_weights.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/access/source_list.h"

namespace velstrand::graph {

// stored_ must read field_, not the moved-from parameter; this works because field_ is declared,
// and so initialized, before it.
EdgeWeights::EdgeWeights(const SourceList& sources, std::string field)
    : sources_(sources), field_(std::move(field)), stored_(field_ == "weight") {}

Result<double> EdgeWeights::cost(EdgeId edge, float stored) {
  double w = double{stored};
  if (!stored_) {
    auto it = cache_.find(edge);
    if (it != cache_.end()) {
      w = it->second;
    } else {
      // A failed lookup returns here and is not cached. The value is cached before the range
      // check, so a bad one is rejected again on each later call.
      w = VS_TRY(property_value(edge));
      cache_.emplace(edge, w);
    }
  }
  // -0.0 passes: it compares equal to zero.
  if (!(w >= 0.0) || std::isinf(w)) {
    // NaN lands here too: it compares false with 0.0, and the test is negated.
    return Err(EngineError::invalid_operation(
        "invalid edge weight (negative, NaN, or infinite); Dijkstra requires finite non-negative weights"));
  }
  return w;
}

Result<double> EdgeWeights::property_value(EdgeId edge) {
  std::optional<EdgeRecord> record = VS_TRY(lookup_edge_in_sources(sources_, edge));
  if (!record) {
    return Err(EngineError::invalid_operation(fmt::format("edge {} not found during weight extraction", edge)));
  }
  auto it = record->props.find(field_);
  if (it == record->props.end()) {
    return Err(EngineError::invalid_operation(fmt::format("edge {} has no property '{}'", edge, field_)));
  }
  const PropValue& v = it->second;
  switch (v.tag()) {
    case PropTag::Int:
      // Integers beyond 2^53 in magnitude may be rounded by the conversion.
      return static_cast<double>(v.as_int());
    case PropTag::UInt:
      return static_cast<double>(v.as_uint());
    case PropTag::Float:
      return v.as_float();
    default:
      break;
  }
  return Err(EngineError::invalid_operation(
      fmt::format("weight field '{}' is not numeric on edge {}", field_, edge)));
}

// Keeps a node's entries sorted by hops, one per hop count, then repairs the running minima from
// the changed entry on. With costs 7 at 1 hop and 5 at 3 hops, inserting 4 at 2 hops leaves the
// first minimum at 7 and makes the other two 4 at 2 hops.
void HopCostTable::insert(NodeId node, uint32_t hops, double cost) {
  auto& entries = nodes_[node];
  auto at = std::lower_bound(entries.begin(), entries.end(), hops,
                             [](const Entry& e, uint32_t h) { return e.hops < h; });
  // Taken as an index because the insertion below can invalidate the iterator.
  size_t p = static_cast<size_t>(at - entries.begin());
  if (at != entries.end() && at->hops == hops) {
    if (!(at->cost > cost + kCostTolerance)) return;
    at->cost = cost;
  } else {
    // The two prefix values are placeholders that the loop below overwrites.
    entries.insert(at, Entry{cost, cost, hops, hops});
  }
  double run_cost = std::numeric_limits<double>::infinity();
  uint32_t run_hops = 0;
  if (p > 0) {
    run_cost = entries[p - 1].prefix_min_cost;
    run_hops = entries[p - 1].prefix_min_hops;
  }
  // Entries before p cover only smaller hop counts, so their minima still hold.
  for (; p < entries.size(); ++p) {
    Entry& e = entries[p];
    if (e.cost < run_cost - kCostTolerance) {
      run_cost = e.cost;
      run_hops = e.hops;
    }
    e.prefix_min_cost = run_cost;
    e.prefix_min_hops = run_hops;
  }
}

std::optional<std::pair<uint32_t, double>> HopCostTable::best_within(NodeId node, uint32_t max_hops) const {
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return std::nullopt;
  const auto& entries = it->second;
  // Finds the first entry beyond the limit; the one before it already sums up all within it. With
  // entries at 1 and 3 hops, a limit of 2 reads the entry at 1, and a limit of 0 finds nothing.
  auto after = std::upper_bound(entries.begin(), entries.end(), max_hops,
                                [](uint32_t h, const Entry& e) { return h < e.hops; });
  if (after == entries.begin()) return std::nullopt;
  const Entry& e = *(after - 1);
  // A minimum still infinite means no finite cost was recorded up to here, and its hop count is
  // meaningless.
  if (!std::isfinite(e.prefix_min_cost)) return std::nullopt;
  return std::pair{e.prefix_min_hops, e.prefix_min_cost};
}

}  // namespace velstrand::graph
