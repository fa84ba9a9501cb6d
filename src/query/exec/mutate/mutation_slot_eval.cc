// Expression slots the executor computes itself, evaluated by the bound
// evaluator over a binding row made of the mutation row: each alias the
// slot names as the statement holds it (created elements as CREATE made
// them, existing ones as their staged copies), the rest of the row left
// unbound.
#include <limits>

#include <fmt/format.h>

#include "query/exec/mutate/mutation_apply.h"
#include "query/exec/rows/output_projection.h"
#include "query/expr/bound_eval.h"
#include "query/expr/row_value_conversions.h"

namespace velstrand {

namespace {

using query::GraphBindingKind;
using query::SlotRef;
using query::SlotState;

EngineError staged_element_missing(std::string_view kind, uint64_t id) {
  return EngineError::invalid_operation(fmt::format("GQL mutation RETURN {} {} was not hydrated", kind, id));
}

EngineError created_element_missing() {
  return EngineError::invalid_operation("GQL created mutation target is missing");
}

// A created element has no id before the commit, yet two of them must stay
// apart when compared: its entry takes an id from the top of the range,
// which no stored element reaches, and its value none, so id() reads Null.
uint64_t created_entry_id(size_t position) { return std::numeric_limits<uint64_t>::max() - position; }

template <typename Value>
Value staged_value(Value value) {
  value.staged = true;
  return value;
}

// One node or edge alias into its slot: the created element the row binds
// it to, else the staged copy of the existing one, else Null.
template <typename Entry>
Result<void> bind_element_alias(auto& slots, uint64_t index, std::string_view alias, const auto& created_bindings,
                                const auto& created, const auto& bindings, const auto& cache, std::string_view kind,
                                auto created_value, auto staged_copy) {
  if (auto c = created_bindings.find(alias); c != created_bindings.end()) {
    if (c->second >= created.size()) return Err(created_element_missing());
    Entry value(created_entry_id(c->second), staged_value(created_value(created[c->second])));
    slots.set(index, {SlotState::Bound, std::move(value)});
    return {};
  }
  auto b = bindings.find(alias);
  if (b == bindings.end() || !b->second) {
    slots.set(index, {SlotState::Null, {}});
    return {};
  }
  auto entry = cache.find(*b->second);
  if (entry == cache.end()) return Err(staged_element_missing(kind, *b->second));
  slots.set(index, {SlotState::Bound, Entry(*b->second, staged_value(staged_copy(entry->second)))});
  return {};
}

Result<void> bind_node_alias(query::GraphBindingRow& out, uint64_t index, std::string_view alias,
                             const GqlMutationRow& row, const GqlMutationElements& elements) {
  return bind_element_alias<query::NodeEntry>(
      out.node_slots, index, alias, row.created_node_bindings, *elements.created_nodes, row.node_bindings,
      *elements.node_cache, "node", [](const GqlCreatedNode& n) { return created_node_value(n, nullptr); },
      [](const GqlNodeCacheEntry& n) { return staged_node_value(n, false); });
}

Result<void> bind_edge_alias(query::GraphBindingRow& out, uint64_t index, std::string_view alias,
                             const GqlMutationRow& row, const GqlMutationElements& elements) {
  return bind_element_alias<query::EdgeEntry>(
      out.edge_slots, index, alias, row.created_edge_bindings, *elements.created_edges, row.edge_bindings,
      *elements.edge_cache, "edge", [](const GqlCreatedEdge& e) { return created_edge_value(e, nullptr); },
      [](const GqlEdgeCacheEntry& e) { return staged_edge_value(e); });
}

Result<void> bind_path_alias(query::GraphBindingRow& out, uint64_t index, std::string_view alias,
                             const GqlMutationRow& row) {
  auto p = row.path_bindings.find(alias);
  if (p == row.path_bindings.end() || !p->second) {
    out.path_slots[index] = {SlotState::Null, {}};
    return {};
  }
  out.path_slots[index] = {SlotState::Bound, VS_TRY(query::validate_path_ids(p->second->first, p->second->second))};
  return {};
}

Result<void> bind_scalar_alias(query::GraphBindingRow& out, uint64_t index, std::string_view alias,
                               const GqlMutationRow& row) {
  auto s = row.scalar_values.find(alias);
  if (s == row.scalar_values.end()) {
    out.scalar_slots[index] = {SlotState::Null, {}};
    return {};
  }
  out.scalar_slots[index] = {SlotState::Bound, VS_TRY(query::graph_value_copy_to_row_value(s->second))};
  return {};
}

// The binding row of `row` holding the aliases `names` lists.
Result<query::GraphBindingRow> slot_binding_row(const MutationPlan& plan, std::span<const std::string> names,
                                                const GqlMutationRow& row, const GqlMutationElements& elements) {
  query::GraphBindingRow out = query::new_binding_row(plan.schema);
  for (const std::string& name : names) {
    const SlotRef slot = query::lookup_binding_alias(plan.schema, name);
    switch (slot.kind) {
      case GraphBindingKind::Node: VS_TRY(bind_node_alias(out, slot.index, name, row, elements)); break;
      case GraphBindingKind::Edge: VS_TRY(bind_edge_alias(out, slot.index, name, row, elements)); break;
      case GraphBindingKind::Path: VS_TRY(bind_path_alias(out, slot.index, name, row)); break;
      case GraphBindingKind::Scalar: VS_TRY(bind_scalar_alias(out, slot.index, name, row)); break;
      default: break;
    }
  }
  return out;
}

}  // namespace

Result<std::optional<query::GraphValue>> evaluate_mutation_slot(const MutationPlan& plan,
                                                                const GqlExpressionSlot& slot,
                                                                const GqlMutationRow& row,
                                                                const GqlMutationElements& elements) {
  if (slot.bind_error) return Err(*slot.bind_error);
  if (!slot.bound) {
    return Err(EngineError::invalid_operation(
        fmt::format("GQL mutation expression ref #{} is missing from the execution plan", slot.number)));
  }
  const query::GraphBindingRow bindings = VS_TRY(slot_binding_row(plan, slot.names, row, elements));
  return query::project_value_scalar(VS_TRY(query::eval_graph_expr(*slot.bound, bindings)));
}

}  // namespace velstrand
