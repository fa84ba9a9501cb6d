// Return-item cells: literal lists and maps projected item by item, entity
// functions on a bare path binding read from the slot, everything else
// evaluated and projected whole.
#include "query/exec/rows/return_item_projection.h"

#include <utility>

#include "query/exec/rows/output_projection.h"
#include "query/expr/element_access.h"

namespace velstrand::query {

namespace {

// Tells which calls may skip the evaluator and read a path slot. An id outside these eight is no
// error: through `default` it ends up in `evaluate` like any other expression.
bool is_entity_function(FunctionId f) {
  switch (f) {
    case FunctionId::Id:
    case FunctionId::Labels:
    case FunctionId::Type:
    case FunctionId::Length:
    case FunctionId::StartNode:
    case FunctionId::EndNode:
    case FunctionId::Nodes:
    case FunctionId::Relationships: return true;
    default: return false;
  }
}

// The bare Path binding a one-argument entity function is applied to.
const BoundGraphExpr::Binding* path_slot_argument(const BoundGraphExpr::Function& call) {
  // The size test guards `front()`, which is undefined on an empty argument list. A null return
  // means "not this shape", and the caller then falls back to the evaluator.
  if (!is_entity_function(call.id) || call.args.size() != 1) return nullptr;
  const auto* binding = call.args.front().as<BoundGraphExpr::Binding>();
  if (binding == nullptr || binding->slot.kind != GraphBindingKind::Path) return nullptr;
  return binding;
}

// Each element of a List value projected on its own, so an empty list
// stays an empty list in every mode.
Result<GraphValue> project_each(RowValue list, const GraphItemProjection& projection,
                                const GraphOutputOptions& options) {
  // An empty list makes no call to `project_row_value`, so it cannot fail even under Auto in
  // Projected mode, where projecting the list as a whole would.
  GraphValue::List out;
  out.reserve(list.as_list().size());
  for (RowValue& v : list.as_list()) out.push_back(VS_TRY(project_row_value(std::move(v), projection, options)));
  return GraphValue::list(std::move(out));
}

}  // namespace

// The same projection and options go down to every nested item. For a path binding p, `[p,
// nodes(p)]` takes the list branch, then evaluates p as a whole and reads nodes(p) from the slot.
Result<GraphValue> project_return_item(const BoundGraphExpr& expr, const GraphItemProjection& projection,
                                       const GraphOutputOptions& options, const GraphBindingRow& row,
                                       GraphRowEvaluator evaluate) {
  if (const auto* list = expr.as<BoundGraphExpr::List>()) {
    GraphValue::List out;
    out.reserve(list->items.size());
    for (const BoundGraphExpr& item : list->items) {
      out.push_back(VS_TRY(project_return_item(item, projection, options, row, evaluate)));
    }
    return GraphValue::list(std::move(out));
  }
  if (const auto* map = expr.as<BoundGraphExpr::Map>()) {
    GraphValue::Map out;
    out.reserve(map->entries.size());
    for (const auto& [key, value] : map->entries) {
      // The hint concerns speed alone; entries arriving out of key order still land in their right
      // place.
      out.emplace_hint(out.end(), key, VS_TRY(project_return_item(value, projection, options, row, evaluate)));
    }
    return GraphValue::map(std::move(out));
  }
  if (const auto* call = expr.as<BoundGraphExpr::Function>()) {
    // An argument that is itself a call or a literal gives null here, and the whole call is
    // evaluated below.
    if (const auto* path = path_slot_argument(*call)) {
      return project_path_function_cell(call->id, path->slot.index, projection, options, row);
    }
  }
  return project_row_value(VS_TRY(evaluate(expr, row)), projection, options);
}

Result<GraphValue> project_path_function_cell(FunctionId function, uint64_t path_slot,
                                              const GraphItemProjection& projection,
                                              const GraphOutputOptions& options, const GraphBindingRow& row) {
  const RowPathValue* path = VS_TRY(lookup_path_slot(row, path_slot, GraphBindingKind::Path));
  // Must come before the function is applied: a Null slot gives Null for all eight functions,
  // whatever the projection.
  if (path == nullptr) return GraphValue::null();
  RowValue value = VS_TRY(apply_entity_function_to_slot(function, path_slot, GraphBindingKind::Path, row));
  // These two give lists, which `project_each` requires; the other six give one value, projected
  // as a whole.
  if (function == FunctionId::Nodes || function == FunctionId::Relationships) {
    return project_each(std::move(value), projection, options);
  }
  return project_row_value(std::move(value), projection, options);
}

}  // namespace velstrand::query
