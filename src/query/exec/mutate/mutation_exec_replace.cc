// Weights assigned by SET, and the whole-record replacements of the
// existing elements a statement changed.
#include <cmath>

#include <fmt/format.h>

#include "query/exec/mutate/mutation_exec.h"

namespace velstrand::query {

// Integers pass through double and then float, so large ones are rounded rather than refused:
// 16777217 is stored as 16777216. Null, strings and other kinds get the first error.
Result<float> mutation_weight_to_f32(const query::GraphValue& value, std::string_view what) {
  double wide = 0;
  switch (value.kind()) {
    case query::GraphValueKind::Int: wide = static_cast<double>(value.as_int()); break;
    case query::GraphValueKind::UInt: wide = static_cast<double>(value.as_uint()); break;
    case query::GraphValueKind::Float: wide = value.as_float(); break;
    default:
      return Err(EngineError::invalid_operation(fmt::format("GQL SET {} must be a finite number", what)));
  }
  if (!std::isfinite(wide)) {
    return Err(EngineError::invalid_operation(fmt::format("GQL SET {} must be finite", what)));
  }
  const float narrow = static_cast<float>(wide);
  // A finite double can still be too large for a float: 1e39 narrows to infinity and is refused
  // here, while the check above catches only values that were infinite or NaN already.
  if (!std::isfinite(narrow)) {
    return Err(EngineError::invalid_operation(fmt::format("GQL SET {} is out of f32 range", what)));
  }
  return narrow;
}

Result<std::vector<TxnReplacement>> collect_by_id_replacements(const GqlReplacementAdapters& adapters,
                                                               GqlMutationBudget& budget) {
  std::vector<TxnReplacement> out;
  for (NodeId id : adapters.touched_nodes) {
    if (adapters.deleted_nodes.contains(id)) continue;
    auto entry = adapters.nodes.find(id);
    // A touched id without a cache entry is passed over, not reported, and so is one whose edits
    // cancelled out. Neither costs budget.
    if (entry == adapters.nodes.end() || !staged_copy_changed(entry->second)) continue;
    // Charged before the copy is made; when the cap is passed, the list built so far is dropped
    // with the error.
    VS_TRY(budget.charge(1));
    TxnReplaceNode node = entry->second.staged;
    // The cache key decides which element is replaced, whatever id the staged copy carries.
    node.id = id;
    out.emplace_back(std::move(node));
  }
  for (EdgeId id : adapters.touched_edges) {
    if (adapters.deleted_edges.contains(id)) continue;
    auto entry = adapters.edges.find(id);
    if (entry == adapters.edges.end() || !staged_copy_changed(entry->second)) continue;
    VS_TRY(budget.charge(1));
    TxnReplaceEdge edge = entry->second.staged;
    edge.id = id;
    out.emplace_back(std::move(edge));
  }
  return out;
}

}  // namespace velstrand::query
