// The bound evaluator: the forms that read slots (Binding, Property, the
// field forms, the entity functions on a slot) are here; the shared value
// rules and their evaluation order are expr_eval_core.h's.
#include "query/expr/bound_eval.h"

#include <cmath>
#include <optional>
#include <string_view>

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

// WHERE without building row values where it can: the truth of And, Or,
// Not, the comparisons, IN over a literal list and the null tests is taken
// from operands read in place (a literal of the tree, a property of a loaded
// record). Whatever is not one of those forms, or mixes kinds, goes through
// the evaluator above and the shared operator rules, so the answers and the
// errors are the evaluator's; only fewer values are built and dropped.
enum class Truth : uint8_t { False, True, Null, NotBool };

// A scalar read in place, or a value the evaluator built (kept by the
// evaluator, `owned` its index), so that operands copy as plain words.
struct Operand {
  enum class Kind : uint8_t { Null, Bool, Int, Float, String, Owned };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  const std::string* s = nullptr;
  size_t owned = 0;
};

Truth truth_of(const RowValue& v) {
  if (v.is_null()) return Truth::Null;
  if (v.kind() != RowValueKind::Bool) return Truth::NotBool;
  return v.as_bool() ? Truth::True : Truth::False;
}

Truth truth_of(bool b) { return b ? Truth::True : Truth::False; }

bool is_comparison(GraphBinaryOp op) {
  switch (op) {
    case GraphBinaryOp::Eq:
    case GraphBinaryOp::Neq:
    case GraphBinaryOp::Lt:
    case GraphBinaryOp::Le:
    case GraphBinaryOp::Gt:
    case GraphBinaryOp::Ge: return true;
    default: return false;
  }
}

// -1, 0 or 1 for two values of one plain kind (Bool, Int, finite Float,
// String), as the comparison rules order them; none for anything else.
std::optional<int> plain_order(const Operand& l, const Operand& r) {
  if (l.kind != r.kind) return std::nullopt;
  switch (l.kind) {
    case Operand::Kind::Bool: return static_cast<int>(l.b) - static_cast<int>(r.b);
    case Operand::Kind::Int: return l.i < r.i ? -1 : (l.i > r.i ? 1 : 0);
    case Operand::Kind::Float:
      if (!std::isfinite(l.f) || !std::isfinite(r.f)) return std::nullopt;
      return l.f < r.f ? -1 : (l.f > r.f ? 1 : 0);
    case Operand::Kind::String: {
      const int c = std::string_view(*l.s).compare(*r.s);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default: return std::nullopt;
  }
}

class TruthEvaluator {
 public:
  explicit TruthEvaluator(const GraphBindingRow& row) : row_(row), general_(row) {}

  Result<Truth> truth(const BoundGraphExpr& e, size_t depth) {
    if (depth > kMaxRequestNesting) return Err(expr_eval::expression_too_deep_error());
    switch (e.tag()) {
      case BoundGraphExprTag::Null: return Truth::Null;
      case BoundGraphExprTag::Bool: return truth_of(e.as<B::Bool>()->value);
      case BoundGraphExprTag::Binary: {
        const auto* b = e.as<B::Binary>();
        if (b->op == GraphBinaryOp::And || b->op == GraphBinaryOp::Or) return logical(*b, depth);
        if (is_comparison(b->op)) return comparison(*b, depth);
        if (b->op == GraphBinaryOp::In && b->right->tag() == BoundGraphExprTag::List) {
          if (const auto* items = literal_items(*b->right)) return in_list(*b->left, *items, depth);
        }
        break;
      }
      case BoundGraphExprTag::Unary: {
        const auto* u = e.as<B::Unary>();
        if (u->op != GraphUnaryOp::Not) break;
        const Truth t = VS_TRY(truth(*u->expr, depth + 1));
        if (t == Truth::NotBool) return Err(boolean_operands_error());
        return t == Truth::Null ? Truth::Null : truth_of(t == Truth::False);
      }
      case BoundGraphExprTag::IsNull:
      case BoundGraphExprTag::IsNotNull: {
        const BoundGraphExpr& inner =
            e.tag() == BoundGraphExprTag::IsNull ? *e.as<B::IsNull>()->expr : *e.as<B::IsNotNull>()->expr;
        const Operand o = VS_TRY(operand(inner, depth + 1));
        return truth_of((o.kind == Operand::Kind::Null) == (e.tag() == BoundGraphExprTag::IsNull));
      }
      default: break;
    }
    return truth_of(VS_TRY(general_.eval(e, depth)));
  }

 private:
  Result<Truth> logical(const B::Binary& b, size_t depth) {
    const bool is_or = b.op == GraphBinaryOp::Or;
    const Truth l = VS_TRY(truth(*b.left, depth + 1));
    if (l == Truth::NotBool) return Err(boolean_operands_error());
    if (l == truth_of(is_or)) return l;
    const Truth r = VS_TRY(truth(*b.right, depth + 1));
    if (r == Truth::NotBool) return Err(boolean_operands_error());
    if (r == Truth::Null) return Truth::Null;
    // The left is Null or the value that does not decide.
    if (is_or) return r == Truth::True ? Truth::True : l;
    return r == Truth::True ? l : Truth::False;
  }

  Result<Truth> comparison(const B::Binary& b, size_t depth) {
    const Operand l = VS_TRY(operand(*b.left, depth + 1));
    const Operand r = VS_TRY(operand(*b.right, depth + 1));
    if (l.kind == Operand::Kind::Null || r.kind == Operand::Kind::Null) return Truth::Null;
    if (const std::optional<int> c = plain_order(l, r)) {
      switch (b.op) {
        case GraphBinaryOp::Eq: return truth_of(*c == 0);
        case GraphBinaryOp::Neq: return truth_of(*c != 0);
        case GraphBinaryOp::Lt: return truth_of(*c < 0);
        case GraphBinaryOp::Le: return truth_of(*c <= 0);
        case GraphBinaryOp::Gt: return truth_of(*c > 0);
        default: return truth_of(*c >= 0);
      }
    }
    const RowValue lv = value_of(l);
    const RowValue rv = value_of(r);
    return truth_of(VS_TRY(apply_binary_operator(b.op, lv, rv)));
  }

  // IN over a list literal of scalar literals, as the evaluator's
  // in_literal_list answers it.
  Result<Truth> in_list(const BoundGraphExpr& left, const std::vector<BoundGraphExpr>& items, size_t depth) {
    const Operand l = VS_TRY(operand(left, depth + 1));
    if (l.kind == Operand::Kind::Null) return Truth::Null;
    bool saw_null = false;
    std::optional<RowValue> lv;
    for (const BoundGraphExpr& item : items) {
      const Operand v = literal_operand(item);
      if (v.kind == Operand::Kind::Null) {
        saw_null = true;
        continue;
      }
      if (const std::optional<int> c = plain_order(l, v)) {
        if (*c == 0) return Truth::True;
        continue;
      }
      if (!lv) lv = value_of(l);
      if (VS_TRY(values_equal(*lv, value_of(v)))) return Truth::True;
    }
    return saw_null ? Truth::Null : Truth::False;
  }

  static const std::vector<BoundGraphExpr>* literal_items(const BoundGraphExpr& e) {
    const auto* list = e.as<B::List>();
    for (const BoundGraphExpr& item : list->items) {
      if (item.tag() > BoundGraphExprTag::Bytes) return nullptr;
    }
    return &list->items;
  }

  Operand keep(RowValue v) {
    Operand o;
    switch (v.kind()) {
      case RowValueKind::Null: break;
      case RowValueKind::Bool: o.kind = Operand::Kind::Bool, o.b = v.as_bool(); break;
      case RowValueKind::Int: o.kind = Operand::Kind::Int, o.i = v.as_int(); break;
      case RowValueKind::Float: o.kind = Operand::Kind::Float, o.f = v.as_float(); break;
      default:
        o.kind = Operand::Kind::Owned, o.owned = owned_.size();
        owned_.push_back(std::move(v));
        break;
    }
    return o;
  }

  RowValue value_of(const Operand& o) const {
    switch (o.kind) {
      case Operand::Kind::Null: return RowValue::null();
      case Operand::Kind::Bool: return RowValue::boolean(o.b);
      case Operand::Kind::Int: return RowValue::int64(o.i);
      case Operand::Kind::Float: return RowValue::float64(o.f);
      case Operand::Kind::String: return RowValue::string(*o.s);
      case Operand::Kind::Owned: return owned_[o.owned];
    }
    return RowValue::null();
  }

  // A scalar literal of the tree (Null to Bytes).
  Operand literal_operand(const BoundGraphExpr& e) {
    Operand o;
    switch (e.tag()) {
      case BoundGraphExprTag::Bool: o.kind = Operand::Kind::Bool, o.b = e.as<B::Bool>()->value; break;
      case BoundGraphExprTag::Int: o.kind = Operand::Kind::Int, o.i = e.as<B::Int>()->value; break;
      case BoundGraphExprTag::Float: o.kind = Operand::Kind::Float, o.f = e.as<B::Float>()->value; break;
      case BoundGraphExprTag::String: o.kind = Operand::Kind::String, o.s = &e.as<B::String>()->value; break;
      case BoundGraphExprTag::UInt: o = keep(expr_eval::literal(*e.as<B::UInt>())); break;
      case BoundGraphExprTag::Bytes: o = keep(expr_eval::literal(*e.as<B::Bytes>())); break;
      default: break;
    }
    return o;
  }

  Result<Operand> operand(const BoundGraphExpr& e, size_t depth) {
    if (depth > kMaxRequestNesting) return Err(expr_eval::expression_too_deep_error());
    if (e.tag() <= BoundGraphExprTag::Bytes) return literal_operand(e);
    if (const auto* p = e.as<B::Property>()) {
      if (const GraphValue* v = VS_TRY(property_in_place(*p))) return stored_operand(*v);
      if (p->slot.kind == GraphBindingKind::Node || p->slot.kind == GraphBindingKind::Edge) return Operand{};
    }
    return keep(VS_TRY(general_.eval(e, depth)));
  }

  Result<Operand> stored_operand(const GraphValue& v) {
    Operand o;
    switch (v.kind()) {
      case GraphValueKind::Null: break;
      case GraphValueKind::Bool: o.kind = Operand::Kind::Bool, o.b = std::get<1>(v.v); break;
      case GraphValueKind::Int: o.kind = Operand::Kind::Int, o.i = std::get<2>(v.v); break;
      case GraphValueKind::Float: o.kind = Operand::Kind::Float, o.f = std::get<4>(v.v); break;
      case GraphValueKind::String: o.kind = Operand::Kind::String, o.s = &std::get<5>(v.v); break;
      default: o = keep(VS_TRY(graph_value_copy_to_row_value(v))); break;
    }
    return o;
  }

  // The stored value a Property reads, null when it reads Null (a Null
  // slot, an absent key); the evaluator's errors otherwise. Path and other
  // slot kinds are left to the evaluator (null, with the kind checked by
  // the caller).
  Result<const GraphValue*> property_in_place(const B::Property& p) {
    if (p.slot.kind == GraphBindingKind::Node) {
      const NodeEntry* n = VS_TRY(lookup_node_slot(row_, p.slot.index, p.slot.kind));
      if (n == nullptr) return static_cast<const GraphValue*>(nullptr);
      return stored_property(n->node, "node", "bound node", p.key);
    }
    if (p.slot.kind == GraphBindingKind::Edge) {
      const EdgeEntry* ed = VS_TRY(lookup_edge_slot(row_, p.slot.index, p.slot.kind));
      if (ed == nullptr) return static_cast<const GraphValue*>(nullptr);
      return stored_property(ed->edge, "edge", "bound edge", p.key);
    }
    return static_cast<const GraphValue*>(nullptr);
  }

  template <typename Record>
  static Result<const GraphValue*> stored_property(const GraphBox<Record>& record, std::string_view element,
                                                   std::string_view subject, const std::string& key) {
    if (!record || !record->props) return Err(missing_loaded_field_error(element, subject, "props"));
    const auto it = record->props->find(key);
    if (it == record->props->end()) return static_cast<const GraphValue*>(nullptr);
    return &it->second;
  }

  const GraphBindingRow& row_;
  BoundEvaluator general_;
  std::vector<RowValue> owned_;  // the values operands built, by index
};

}  // namespace

Result<RowValue> eval_graph_expr(const BoundGraphExpr& expr, const GraphBindingRow& row) {
  BoundEvaluator evaluator(row);
  return evaluator.eval(expr, 1);
}

Result<bool> eval_where_predicate(const BoundGraphExpr& expr, const GraphBindingRow& row) {
  TruthEvaluator evaluator(row);
  const Truth t = VS_TRY(evaluator.truth(expr, 1));
  if (t == Truth::NotBool) return Err(invalid("graph row WHERE expressions must evaluate to a boolean or null"));
  return t == Truth::True;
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
