/*
 * Works out which kind of sort atom an ORDER BY expression can yield, from its form alone and
 * without evaluating it. Only the outermost node is looked at: operands and function arguments are
 * not visited. A binding is the one form that needs the schema, and the one that can fail. The
 * list version applies the same rule item by item.
 */
#include "query/exec/cursor_position.h"

namespace velstrand::query {

namespace {

using K = OrderResultKind::Kind;

EngineError cursor_error(std::string message) { return EngineError::invalid_cursor(std::move(message)); }

OrderResultKind of(K k) { return OrderResultKind{k, GraphBindingKind::NoSlot, false}; }

// Decides by function name alone. Functions that give lists are NullOnly, since a list never
// becomes an order atom. Coalesce, Head and Last hand back one of their inputs or elements, whose
// type is not known here, so they allow any atom.
K function_kind(GraphScalarFunction f) {
  switch (f) {
    case GraphScalarFunction::Id:
    case GraphScalarFunction::Length:
    case GraphScalarFunction::ToInteger:
    case GraphScalarFunction::ToFloat:
    case GraphScalarFunction::Abs:
    case GraphScalarFunction::Floor:
    case GraphScalarFunction::Ceil:
    case GraphScalarFunction::Round:
    case GraphScalarFunction::Size: return K::Numeric;
    case GraphScalarFunction::Type:
    case GraphScalarFunction::ToString:
    case GraphScalarFunction::Lower:
    case GraphScalarFunction::Upper:
    case GraphScalarFunction::Trim:
    case GraphScalarFunction::Substring: return K::String;
    case GraphScalarFunction::StartNode:
    case GraphScalarFunction::EndNode: return K::NodeId;
    case GraphScalarFunction::Labels:
    case GraphScalarFunction::Nodes:
    case GraphScalarFunction::Relationships: return K::NullOnly;
    case GraphScalarFunction::Coalesce:
    case GraphScalarFunction::Head:
    case GraphScalarFunction::Last: return K::Any;
  }
  // Falls back to the widest kind, so a function without a case above does not narrow the atoms
  // accepted.
  return K::Any;
}

K binary_kind(GraphBinaryOp op) {
  switch (op) {
    case GraphBinaryOp::Add:
    case GraphBinaryOp::Sub:
    case GraphBinaryOp::Mul:
    case GraphBinaryOp::Div: return K::Numeric;
    // Everything but the four arithmetic operators counts as Bool. A new operator with another
    // result type needs its own case, or it will be classed as Bool too.
    default: return K::Bool;
  }
}

}  // namespace

Result<OrderResultKind> order_result_kind(const GraphExpr& e, const GraphBindingSchema& schema) {
  using E = GraphExpr;
  switch (e.tag()) {
    case GraphExprTag::Null: return of(K::Any);
    case GraphExprTag::Bool: return of(K::Bool);
    case GraphExprTag::Int:
    case GraphExprTag::UInt:
    case GraphExprTag::Float: return of(K::Numeric);
    case GraphExprTag::String: return of(K::String);
    case GraphExprTag::Bytes: return of(K::Bytes);
    case GraphExprTag::List:
    case GraphExprTag::Map: return of(K::NullOnly);
    case GraphExprTag::Binding: {
      const SlotRef ref = lookup_binding_alias(schema, e.as<E::Binding>()->alias);
      const GraphBindingSlot* slot = schema.slot(ref);
      // Both tests are needed before the slot is used: the alias may resolve to no slot, and the
      // schema may hold nothing for the reference, which would leave a null pointer.
      if (ref.kind == GraphBindingKind::NoSlot || slot == nullptr) {
        return Err(cursor_error("cursor order binding slot is not in schema"));
      }
      return OrderResultKind{K::Slot, slot->kind, slot->nullable};
    }
    // The type of a stored property is not known from the expression, so every scalar kind is
    // allowed.
    case GraphExprTag::Property: return of(K::Scalar);
    case GraphExprTag::NodeField:
      switch (e.as<E::NodeField>()->field) {
        case GraphNodeField::Key: return of(K::String);
        case GraphNodeField::Labels: return of(K::NullOnly);
        // Node fields other than the key and the labels are treated as numbers; a new text field
        // would need a case of its own.
        default: return of(K::Numeric);
      }
    case GraphExprTag::EdgeField:
      return of(e.as<E::EdgeField>()->field == GraphEdgeField::Label ? K::String : K::Numeric);
    case GraphExprTag::PathField:
      return of(e.as<E::PathField>()->field == GraphPathField::Length ? K::Numeric : K::NullOnly);
    case GraphExprTag::Function: return of(function_kind(e.as<E::Function>()->name));
    // Not is the only unary operator with a Bool result here; the others count as Numeric.
    case GraphExprTag::Unary: return of(e.as<E::Unary>()->op == GraphUnaryOp::Not ? K::Bool : K::Numeric);
    case GraphExprTag::Binary: return of(binary_kind(e.as<E::Binary>()->op));
    case GraphExprTag::IsNull:
    case GraphExprTag::IsNotNull: return of(K::Bool);
    // Case, and the forms a normalized ORDER BY does not hold (parameters,
    // aggregates, EXISTS) or whose value may be anything (a map entry).
    default: return of(K::Any);
  }
}

Result<std::vector<OrderResultKind>> order_result_kinds(std::span<const GraphOrderItem> order_by,
                                                        const GraphBindingSchema& schema) {
  std::vector<OrderResultKind> kinds;
  // The result at index i belongs to ORDER BY item i. The first item that fails ends the loop with
  // its error, and an empty ORDER BY gives an empty list.
  for (const GraphOrderItem& item : order_by) kinds.push_back(VS_TRY(order_result_kind(item.expr, schema)));
  return kinds;
}

}  // namespace velstrand::query
