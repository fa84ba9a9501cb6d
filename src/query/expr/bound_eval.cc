// The bound evaluator: the forms that read slots (Binding, Property, the
// field forms, the entity functions on a slot) are here; the shared value
// rules and their evaluation order are expr_eval_core.h's.
#include "query/expr/bound_eval.h"

#include <fmt/format.h>

#include "query/expr/element_access.h"
#include "query/expr/expr_eval_core.h"
#include "query/expr/row_value_conversions.h"

namespace velstrand::query {
namespace {

using B = BoundGraphExpr;

EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }

// The property `key` of a loaded map, Null when absent; the missing-field
// error when the element was loaded without its map.
template <typename Record>
Result<RowValue> loaded_property(const GraphBox<Record>& record, std::string_view element, std::string_view subject,
                                 const std::string& key) {
  if (!record || !record->props) return Err(missing_loaded_field_error(element, subject, "props"));
  const auto it = record->props->find(key);
  if (it == record->props->end()) return RowValue::null();
  return graph_value_copy_to_row_value(it->second);
}

class BoundEvaluator : public expr_eval::ExprEvalCore<BoundEvaluator, BoundGraphExpr> {
 public:
  explicit BoundEvaluator(const GraphBindingRow& row) : row_(row) {}

  Result<RowValue> eval(const BoundGraphExpr& e, size_t depth) {
    if (depth > kMaxRequestNesting) return Err(expr_eval::expression_too_deep_error());
    switch (e.tag()) {
      case BoundGraphExprTag::Null: return RowValue::null();
      case BoundGraphExprTag::Bool: return expr_eval::literal(*e.as<B::Bool>());
      case BoundGraphExprTag::Int: return expr_eval::literal(*e.as<B::Int>());
      case BoundGraphExprTag::UInt: return expr_eval::literal(*e.as<B::UInt>());
      case BoundGraphExprTag::Float: return expr_eval::literal(*e.as<B::Float>());
      case BoundGraphExprTag::String: return expr_eval::literal(*e.as<B::String>());
      case BoundGraphExprTag::Bytes: return expr_eval::literal(*e.as<B::Bytes>());
      case BoundGraphExprTag::List: return list(e.as<B::List>()->items, depth);
      case BoundGraphExprTag::Map: return map(e.as<B::Map>()->entries, depth);
      case BoundGraphExprTag::Binding: {
        const SlotRef s = e.as<B::Binding>()->slot;
        return binding_value_at(row_, s.index, s.kind);
      }
      case BoundGraphExprTag::Property: return property(*e.as<B::Property>());
      case BoundGraphExprTag::NodeField: return node_field(*e.as<B::NodeField>());
      case BoundGraphExprTag::EdgeField: return edge_field(*e.as<B::EdgeField>());
      case BoundGraphExprTag::PathField: return path_field(*e.as<B::PathField>());
      case BoundGraphExprTag::Function: return function(*e.as<B::Function>(), depth);
      case BoundGraphExprTag::Unary: {
        const auto* u = e.as<B::Unary>();
        return unary(u->op, *u->expr, depth);
      }
      case BoundGraphExprTag::Binary: {
        const auto* b = e.as<B::Binary>();
        return binary(*b->left, b->op, *b->right, depth);
      }
      case BoundGraphExprTag::Case: return case_expr(*e.as<B::Case>(), depth);
      case BoundGraphExprTag::IsNull: return is_null(*e.as<B::IsNull>()->expr, true, depth);
      case BoundGraphExprTag::IsNotNull: return is_null(*e.as<B::IsNotNull>()->expr, false, depth);
      case BoundGraphExprTag::MapEntry: {
        const auto* m = e.as<B::MapEntry>();
        return map_entry(*m->expr, m->key, depth);
      }
    }
    return RowValue::null();
  }

 private:
  [[gnu::noinline]] Result<RowValue> property(const B::Property& p) {
    switch (p.slot.kind) {
      case GraphBindingKind::Node: {
        const NodeEntry* n = VS_TRY(lookup_node_slot(row_, p.slot.index, p.slot.kind));
        if (n == nullptr) return RowValue::null();
        return loaded_property(n->node, "node", "bound node", p.key);
      }
      case GraphBindingKind::Edge: {
        const EdgeEntry* ed = VS_TRY(lookup_edge_slot(row_, p.slot.index, p.slot.kind));
        if (ed == nullptr) return RowValue::null();
        return loaded_property(ed->edge, "edge", "bound edge", p.key);
      }
      case GraphBindingKind::Path: return Err(invalid("graph row property expression cannot reference path bindings"));
      default: return Err(invalid("graph row property expression requires a node or edge binding"));
    }
  }

  [[gnu::noinline]] Result<RowValue> node_field(const B::NodeField& f) {
    const NodeEntry* n = VS_TRY(lookup_node_slot(row_, f.slot.index, f.slot.kind));
    if (n == nullptr) return RowValue::null();
    return node_field_value("bound node", *n, f.field);
  }

  [[gnu::noinline]] Result<RowValue> edge_field(const B::EdgeField& f) {
    const EdgeEntry* ed = VS_TRY(lookup_edge_slot(row_, f.slot.index, f.slot.kind));
    if (ed == nullptr) return RowValue::null();
    return edge_field_value("bound edge", *ed, f.field);
  }

  [[gnu::noinline]] Result<RowValue> path_field(const B::PathField& f) {
    const RowPathValue* p = VS_TRY(lookup_path_slot(row_, f.slot.index, f.slot.kind));
    if (p == nullptr) return RowValue::null();
    return path_field_value(*p, f.field);
  }

  [[gnu::noinline]] Result<RowValue> function(const B::Function& f, size_t depth) {
    if (!is_element_function(f.name)) return scalar_call(f.name, f.args, depth);
    if (f.args.size() != 1) {
      return Err(invalid(fmt::format("graph row function {} expects exactly one argument", graph_function_name(f.name))));
    }
    const BoundGraphExpr& arg = f.args.front();
    // Read in place: the slot's kind, not the value's, decides what is taken.
    if (const auto* b = arg.as<B::Binding>()) return apply_entity_function_to_slot(f.name, b->slot.index, b->slot.kind, row_);
    if (f.name == GraphScalarFunction::Labels) {
      if (const SlotRef* path = end_node_of_path_slot(arg)) {
        return labels_of_path_end(row_, *path, arg.as<B::Function>()->name);
      }
    }
    const RowValue v = VS_TRY(eval(arg, depth + 1));
    return apply_entity_function(f.name, v);
  }

  // The path slot of startNode(p) or endNode(p) for a bare path slot p.
  static const SlotRef* end_node_of_path_slot(const BoundGraphExpr& e) {
    const auto* inner = e.as<B::Function>();
    if (inner == nullptr || inner->args.size() != 1) return nullptr;
    if (inner->name != GraphScalarFunction::StartNode && inner->name != GraphScalarFunction::EndNode) return nullptr;
    const auto* b = inner->args.front().as<B::Binding>();
    if (b == nullptr || b->slot.kind != GraphBindingKind::Path) return nullptr;
    return &b->slot;
  }

  const GraphBindingRow& row_;
};

}  // namespace

Result<RowValue> eval_graph_expr(const BoundGraphExpr& expr, const GraphBindingRow& row) {
  BoundEvaluator evaluator(row);
  return evaluator.eval(expr, 1);
}

Result<bool> eval_where_predicate(const BoundGraphExpr& expr, const GraphBindingRow& row) {
  const RowValue v = VS_TRY(eval_graph_expr(expr, row));
  if (v.is_null()) return false;
  if (v.kind() != RowValueKind::Bool) {
    return Err(invalid("graph row WHERE expressions must evaluate to a boolean or null"));
  }
  return v.as_bool();
}

Result<SortAtomList> eval_order_key_atoms(std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> items,
                                          const GraphBindingRow& row) {
  SortAtomList atoms;
  atoms.reserve(items.size());
  BoundEvaluator evaluator(row);
  for (const auto& item : items) {
    const RowValue v = VS_TRY(evaluator.eval(item.first, 1));
    atoms.push_back(VS_TRY(row_value_order_atom(v)));
  }
  return atoms;
}

namespace expr_eval {

EngineError map_entry_kind_error(RowValueKind kind) {
  return invalid(fmt::format("graph row map entry access expects a map, got {}", row_value_kind_name(kind)));
}

Result<RowValue> map_entry_of(RowValue value, const std::string& key) {
  if (value.is_null()) return RowValue::null();
  if (value.kind() != RowValueKind::Map) return Err(map_entry_kind_error(value.kind()));
  RowValue::Map& m = value.as_map();
  const auto it = m.find(key);
  if (it == m.end()) return RowValue::null();
  return std::move(it->second);
}

}  // namespace expr_eval
}  // namespace velstrand::query
