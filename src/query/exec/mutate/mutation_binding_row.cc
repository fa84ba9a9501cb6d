// The binding rows of mutation rows, and what a bound expression reads of
// the elements in them.
#include "query/exec/mutate/mutation_binding_row.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "query/expr/row_value_conversions.h"
#include "query/expr/scalar_functions.h"

namespace velstrand {

namespace {

using query::GraphBindingKind;
using query::SlotRef;
using query::SlotState;
using B = query::BoundGraphExpr;

bool is_element_slot(SlotRef s) { return s.kind == GraphBindingKind::Node || s.kind == GraphBindingKind::Edge; }

GqlElementReads& reads_of(std::vector<GqlElementReads>& reads, SlotRef slot) {
  for (GqlElementReads& r : reads) {
    if (r.slot == slot) return r;
  }
  return reads.emplace_back(GqlElementReads{slot, false, {}});
}

// The children of `e` onto `todo`, except the bare slot an id, labels or
// type call reads: those fields every element value carries.
void push_children(const B& e, std::vector<const B*>& todo) {
  auto push = [&](const query::GraphBox<B>& box) {
    if (box) todo.push_back(box.get());
  };
  switch (e.tag()) {
    case query::BoundGraphExprTag::List:
      for (const B& item : e.as<B::List>()->items) todo.push_back(&item);
      break;
    case query::BoundGraphExprTag::Map:
      for (const auto& [key, value] : e.as<B::Map>()->entries) todo.push_back(&value);
      break;
    case query::BoundGraphExprTag::Function: {
      const auto* f = e.as<B::Function>();
      if (query::is_element_function(f->name) && f->args.size() == 1 && f->args.front().as<B::Binding>() != nullptr) {
        break;
      }
      for (const B& arg : f->args) todo.push_back(&arg);
      break;
    }
    case query::BoundGraphExprTag::Unary: push(e.as<B::Unary>()->expr); break;
    case query::BoundGraphExprTag::Binary:
      push(e.as<B::Binary>()->left);
      push(e.as<B::Binary>()->right);
      break;
    case query::BoundGraphExprTag::Case: {
      const auto* c = e.as<B::Case>();
      push(c->operand);
      for (const query::BoundGraphCaseBranch& b : c->branches) {
        todo.push_back(&b.when);
        todo.push_back(&b.then);
      }
      push(c->else_expr);
      break;
    }
    case query::BoundGraphExprTag::IsNull: push(e.as<B::IsNull>()->expr); break;
    case query::BoundGraphExprTag::IsNotNull: push(e.as<B::IsNotNull>()->expr); break;
    case query::BoundGraphExprTag::MapEntry: push(e.as<B::MapEntry>()->expr); break;
    default: break;
  }
}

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

// The property keys an element value needs for `slot`: all (null) unless
// `reads` lists the slot's keys.
GqlPropertyKeys keys_for(std::span<const GqlElementReads> reads, SlotRef slot, bool all) {
  if (all) return nullptr;
  for (const GqlElementReads& r : reads) {
    if (r.slot == slot) return r.whole ? nullptr : &r.keys;
  }
  static const std::vector<std::string> none;
  return &none;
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
                             const GqlMutationRow& row, const GqlMutationElements& elements, GqlPropertyKeys keys) {
  return bind_element_alias<query::NodeEntry>(
      out.node_slots, index, alias, row.created_node_bindings, *elements.created_nodes, row.node_bindings,
      *elements.node_cache, "node", [&](const GqlCreatedNode& n) { return created_node_value(n, nullptr, keys); },
      [&](const GqlNodeCacheEntry& n) { return staged_node_value(n, false, keys); });
}

Result<void> bind_edge_alias(query::GraphBindingRow& out, uint64_t index, std::string_view alias,
                             const GqlMutationRow& row, const GqlMutationElements& elements, GqlPropertyKeys keys) {
  return bind_element_alias<query::EdgeEntry>(
      out.edge_slots, index, alias, row.created_edge_bindings, *elements.created_edges, row.edge_bindings,
      *elements.edge_cache, "edge", [&](const GqlCreatedEdge& e) { return created_edge_value(e, nullptr, keys); },
      [&](const GqlEdgeCacheEntry& e) { return staged_edge_value(e, keys); });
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

// Alias `name` of `row` into its slot of `out`; `all` binds a node or edge
// with every property, else with those `reads` asks.
Result<void> bind_alias(query::GraphBindingRow& out, const MutationPlan& plan, std::string_view name,
                        const GqlMutationRow& row, const GqlMutationElements& elements,
                        std::span<const GqlElementReads> reads, bool all) {
  const SlotRef slot = query::lookup_binding_alias(plan.schema, name);
  switch (slot.kind) {
    case GraphBindingKind::Node:
      return bind_node_alias(out, slot.index, name, row, elements, keys_for(reads, slot, all));
    case GraphBindingKind::Edge:
      return bind_edge_alias(out, slot.index, name, row, elements, keys_for(reads, slot, all));
    case GraphBindingKind::Path: return bind_path_alias(out, slot.index, name, row);
    case GraphBindingKind::Scalar: return bind_scalar_alias(out, slot.index, name, row);
    default: return {};
  }
}

}  // namespace

std::vector<GqlElementReads> bound_element_reads(const query::BoundGraphExpr& expr) {
  std::vector<GqlElementReads> out;
  std::vector<const B*> todo{&expr};
  while (!todo.empty()) {
    const B& e = *todo.back();
    todo.pop_back();
    if (const auto* b = e.as<B::Binding>(); b != nullptr && is_element_slot(b->slot)) {
      reads_of(out, b->slot).whole = true;
    } else if (const auto* p = e.as<B::Property>(); p != nullptr && is_element_slot(p->slot)) {
      reads_of(out, p->slot).keys.push_back(p->key);
    } else {
      push_children(e, todo);
    }
  }
  for (GqlElementReads& r : out) {
    if (r.whole) r.keys.clear();
    std::sort(r.keys.begin(), r.keys.end());
    r.keys.erase(std::unique(r.keys.begin(), r.keys.end()), r.keys.end());
  }
  std::sort(out.begin(), out.end(), [](const GqlElementReads& a, const GqlElementReads& b) { return a.slot < b.slot; });
  return out;
}

Result<query::GraphBindingRow> mutation_binding_row(const MutationPlan& plan, const GqlMutationRow& row,
                                                    const GqlMutationElements& elements) {
  query::GraphBindingRow out = query::new_binding_row(plan.schema);
  for (const auto& [name, binding] : plan.bindings) VS_TRY(bind_alias(out, plan, name, row, elements, {}, true));
  return out;
}

Result<query::GraphBindingRow> mutation_binding_row(const MutationPlan& plan, const GqlMutationRow& row,
                                                    const GqlMutationElements& elements,
                                                    std::span<const std::string> names,
                                                    std::span<const GqlElementReads> reads) {
  // An expression naming no alias reads no slot: its row needs none.
  if (names.empty()) return query::GraphBindingRow{};
  query::GraphBindingRow out = query::new_binding_row(plan.schema);
  for (const std::string& name : names) VS_TRY(bind_alias(out, plan, name, row, elements, reads, false));
  return out;
}

}  // namespace velstrand
