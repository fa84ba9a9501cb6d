#include "query/exec/cursor_position.h"

#include <fmt/format.h>

namespace velstrand::query {

namespace {

using K = OrderResultKind::Kind;

EngineError cursor_error(std::string message) { return EngineError::invalid_cursor(std::move(message)); }

OrderResultKind of(K k) { return OrderResultKind{k, false, GraphBindingKind::NoSlot}; }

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
  return K::Any;
}

K binary_kind(GraphBinaryOp op) {
  switch (op) {
    case GraphBinaryOp::Add:
    case GraphBinaryOp::Sub:
    case GraphBinaryOp::Mul:
    case GraphBinaryOp::Div: return K::Numeric;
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
      if (ref.kind == GraphBindingKind::NoSlot || slot == nullptr) {
        return Err(cursor_error("cursor order binding slot is not in schema"));
      }
      return OrderResultKind{K::Slot, slot->nullable, slot->kind};
    }
    case GraphExprTag::Property: return of(K::Scalar);
    case GraphExprTag::NodeField:
      switch (e.as<E::NodeField>()->field) {
        case GraphNodeField::Key: return of(K::String);
        case GraphNodeField::Labels: return of(K::NullOnly);
        default: return of(K::Numeric);
      }
    case GraphExprTag::EdgeField:
      return of(e.as<E::EdgeField>()->field == GraphEdgeField::Label ? K::String : K::Numeric);
    case GraphExprTag::PathField:
      return of(e.as<E::PathField>()->field == GraphPathField::Length ? K::Numeric : K::NullOnly);
    case GraphExprTag::Function: return of(function_kind(e.as<E::Function>()->name));
    case GraphExprTag::Unary: return of(e.as<E::Unary>()->op == GraphUnaryOp::Not ? K::Bool : K::Numeric);
    case GraphExprTag::Binary: return of(binary_kind(e.as<E::Binary>()->op));
    case GraphExprTag::IsNull:
    case GraphExprTag::IsNotNull: return of(K::Bool);
    // Case, and the forms a normalized ORDER BY does not hold (parameters,
    // aggregates, EXISTS) or whose value may be anything (a map entry).
    default: return of(K::Any);
  }
}

bool atom_fits_slot(const CursorSortAtom& atom, const GraphBindingSlot& slot) {
  const GraphBindingKind k = slot.kind;
  switch (atom.kind()) {
    case SortAtomKind::Null: return slot.nullable;
    case SortAtomKind::NodeId: return k == GraphBindingKind::Node;
    case SortAtomKind::EdgeId: return k == GraphBindingKind::Edge || k == GraphBindingKind::Hidden;
    case SortAtomKind::Path: return k == GraphBindingKind::Path || k == GraphBindingKind::Hidden;
    default: return k == GraphBindingKind::Scalar;
  }
}

bool atom_fits_result_kind(const CursorSortAtom& atom, const OrderResultKind& kind) {
  const SortAtomKind a = atom.kind();
  switch (kind.kind) {
    case K::Slot: {
      GraphBindingSlot slot;
      slot.kind = kind.slot_kind;
      slot.nullable = kind.nullable;
      return atom_fits_slot(atom, slot);
    }
    case K::Any: return true;
    case K::NullOnly: return a == SortAtomKind::Null;
    case K::Scalar:
      return a == SortAtomKind::Null || a == SortAtomKind::Bool || a == SortAtomKind::Number ||
             a == SortAtomKind::String || a == SortAtomKind::Bytes;
    case K::Bool: return a == SortAtomKind::Null || a == SortAtomKind::Bool;
    case K::Numeric: return a == SortAtomKind::Null || a == SortAtomKind::Number;
    case K::String: return a == SortAtomKind::Null || a == SortAtomKind::String;
    case K::Bytes: return a == SortAtomKind::Null || a == SortAtomKind::Bytes;
    case K::NodeId: return a == SortAtomKind::Null || a == SortAtomKind::NodeId;
  }
  return false;
}

Result<void> validate_cursor_position(std::optional<uint64_t> logical_row_limit,
                                      std::span<const GraphOrderItem> order_by, const GraphBindingSchema& schema,
                                      const GraphRowCursor& cursor) {
  if (logical_row_limit && cursor.rows_emitted_after_skip >= *logical_row_limit) {
    return Err(cursor_error("cursor has already exhausted the logical row limit"));
  }
  if (cursor.sort_key.size() != order_by.size()) {
    return Err(cursor_error(
        fmt::format("cursor sort key has {} atom(s), expected {}", cursor.sort_key.size(), order_by.size())));
  }
  if (cursor.logical_row_key.size() != schema.slots.size()) {
    return Err(cursor_error(fmt::format("cursor logical row key has {} atom(s), expected {}",
                                        cursor.logical_row_key.size(), schema.slots.size())));
  }
  for (size_t i = 0; i < schema.slots.size(); ++i) {
    if (!atom_fits_slot(cursor.logical_row_key[i], schema.slots[i])) {
      return Err(
          cursor_error(fmt::format("cursor logical row key atom does not match slot '{}'", schema.slots[i].label)));
    }
  }
  for (size_t i = 0; i < order_by.size(); ++i) {
    const OrderResultKind kind = VS_TRY(order_result_kind(order_by[i].expr, schema));
    if (!atom_fits_result_kind(cursor.sort_key[i], kind)) {
      return Err(cursor_error(
          fmt::format("cursor order key atom {} does not match order expression result kind", i + 1)));
    }
  }
  return {};
}

}  // namespace velstrand::query
