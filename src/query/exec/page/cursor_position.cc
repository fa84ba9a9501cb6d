/*
 * Works out which kind of sort atom an ORDER BY expression can yield, and uses that to check a
 * resumed page against its query. One template classifies both request and bound expressions; the
 * two overloads differ only in how they find the slot behind a binding. The resulting kinds go to
 * the cursor position check, one per ORDER BY item. The page check computes the request's
 * fingerprints first and, when the page has a cursor, compares those before looking at the
 * position.
 */
#include "query/exec/page/cursor_position.h"

#include "query/expr/shared_helpers.h"

namespace velstrand::query {

namespace {

using OrderKind = OrderResultKind::Kind;

// Slot kind and nullability are placeholders here: atom_fits_result_kind reads them only when the
// kind is Slot.
OrderResultKind of(OrderKind k) { return OrderResultKind{k, GraphBindingKind::NoSlot, false}; }

OrderKind function_kind(FunctionId f) {
  switch (f) {
    case FunctionId::Id:
    case FunctionId::Length:
    case FunctionId::ToInteger:
    case FunctionId::ToFloat:
    case FunctionId::Abs:
    case FunctionId::Floor:
    case FunctionId::Ceil:
    case FunctionId::Round:
    case FunctionId::Size: return OrderKind::Numeric;
    case FunctionId::Type:
    case FunctionId::ToString:
    case FunctionId::Lower:
    case FunctionId::Upper:
    case FunctionId::Trim:
    case FunctionId::Substring: return OrderKind::String;
    case FunctionId::StartNode:
    case FunctionId::EndNode: return OrderKind::NodeId;
    // These yield lists, which never become order atoms, so the only atom a cursor may carry for
    // them is Null.
    case FunctionId::Labels:
    case FunctionId::Nodes:
    case FunctionId::Relationships: return OrderKind::NullOnly;
    // The result is one of the arguments or list elements, whose kind is not known from the
    // function alone, so no atom is ruled out.
    case FunctionId::Coalesce:
    case FunctionId::Head:
    case FunctionId::Last: return OrderKind::Any;
    // The GQL-only functions lower to field reads, never to a call.
    case FunctionId::ElementKey:
    case FunctionId::Weight:
    case FunctionId::CreatedAt:
    case FunctionId::UpdatedAt:
    case FunctionId::ValidFrom:
    case FunctionId::ValidTo:
    case FunctionId::NodeIds:
    // Leaves the switch for the Any below, which accepts every atom. With no default label, a
    // compiler that warns about unhandled enumerators can point out a new function id.
    case FunctionId::EdgeIds: break;
  }
  return OrderKind::Any;
}

OrderKind binary_kind(GraphBinaryOp op) {
  switch (op) {
    case GraphBinaryOp::Add:
    case GraphBinaryOp::Sub:
    case GraphBinaryOp::Mul:
    case GraphBinaryOp::Div: return OrderKind::Numeric;
    // Every operator outside the four arithmetic ones counts as yielding a boolean, so a new
    // operator with another result needs its own case.
    default: return OrderKind::Bool;
  }
}

// The table of result kinds, over request expressions and over their bound
// form alike: both hold the same node types, and only the binding differs
// (an alias looked up, or a slot already resolved). `slot_of` answers the
// slot of a Binding, or null when the schema has none.
template <typename Expr, typename SlotOf>
Result<OrderResultKind> kind_of(const Expr& e, const SlotOf& slot_of) {
  using X = Expr;
  // Only the outermost node is examined and operands are never visited: a sum is Numeric whatever
  // its two sides are. A bare null literal says nothing about a type, hence Any.
  if (e.template as<typename X::Null>()) return of(OrderKind::Any);
  if (e.template as<typename X::Bool>()) return of(OrderKind::Bool);
  if (e.template as<typename X::Int>() || e.template as<typename X::UInt>() || e.template as<typename X::Float>()) {
    return of(OrderKind::Numeric);
  }
  if (e.template as<typename X::String>()) return of(OrderKind::String);
  if (e.template as<typename X::Bytes>()) return of(OrderKind::Bytes);
  if (e.template as<typename X::List>() || e.template as<typename X::Map>()) return of(OrderKind::NullOnly);
  if (const auto* b = e.template as<typename X::Binding>()) {
    const GraphBindingSlot* slot = slot_of(*b);
    if (slot == nullptr) return Err(cursor_error("cursor order binding slot is not in schema"));
    // The slot's own kind and nullability travel along, because a binding is judged more strictly
    // than other forms: Null passes only if the slot is nullable.
    return OrderResultKind{OrderKind::Slot, slot->kind, slot->nullable};
  }
  // A property's type is not known from the expression, so Scalar admits booleans, numbers,
  // strings and bytes, but no ids or paths.
  if (e.template as<typename X::Property>()) return of(OrderKind::Scalar);
  if (const auto* f = e.template as<typename X::NodeField>()) {
    switch (f->field) {
      case GraphNodeField::Key: return of(OrderKind::String);
      case GraphNodeField::Labels: return of(OrderKind::NullOnly);
      // The remaining node fields are taken as numeric; a new field of another type needs a case
      // of its own, or valid cursors ordered by it would be refused.
      default: return of(OrderKind::Numeric);
    }
  }
  if (const auto* f = e.template as<typename X::EdgeField>()) {
    return of(f->field == GraphEdgeField::Label ? OrderKind::String : OrderKind::Numeric);
  }
  if (const auto* f = e.template as<typename X::PathField>()) {
    return of(f->field == GraphPathField::Length ? OrderKind::Numeric : OrderKind::NullOnly);
  }
  if (const auto* f = e.template as<typename X::Function>()) return of(function_kind(f->id));
  if (const auto* u = e.template as<typename X::Unary>()) return of(u->op == GraphUnaryOp::Not ? OrderKind::Bool : OrderKind::Numeric);
  if (const auto* b = e.template as<typename X::Binary>()) return of(binary_kind(b->op));
  if (e.template as<typename X::IsNull>() || e.template as<typename X::IsNotNull>()) return of(OrderKind::Bool);
  // Case, and the forms a normalized ORDER BY does not hold (parameters,
  // aggregates, EXISTS) or whose value may be anything (a map entry).
  return of(OrderKind::Any);
}

}  // namespace

Result<OrderResultKind> order_result_kind(const GraphExpr& e, const GraphBindingSchema& schema) {
  return kind_of(e, [&](const GraphExpr::Binding& b) -> const GraphBindingSlot* {
    const SlotRef ref = lookup_binding_alias(schema, b.alias);
    // An unknown alias comes back as a NoSlot reference and is turned into null here, which
    // kind_of reports as a cursor error.
    return ref.kind == GraphBindingKind::NoSlot ? nullptr : schema.slot(ref);
  });
}

Result<OrderResultKind> order_result_kind(const BoundGraphExpr& e, const GraphBindingSchema& schema) {
  return kind_of(e, [&](const BoundGraphExpr::Binding& b) { return schema.slot(b.slot); });
}

Result<std::vector<OrderResultKind>> order_result_kinds(std::span<const GraphOrderItem> order_by,
                                                        const GraphBindingSchema& schema) {
  // Without ORDER BY the list stays empty, and the position check then requires an empty sort key.
  std::vector<OrderResultKind> kinds;
  for (const GraphOrderItem& item : order_by) kinds.push_back(VS_TRY(order_result_kind(item.expr, schema)));
  return kinds;
}

Result<GraphRowFingerprints> check_graph_row_page(const GraphRowQuery& request, const NormalizedGraphRowQuery& q,
                                                  const GraphRowPageState& page) {
  const GraphRowFingerprintContext context{q.logical_row_limit, q.fixed_path_scopes, nullptr, q.output_columns,
                                           q.edge_distinct_groups};
  // Epoch and original skip come from the page state, not from the raw request, because both enter
  // the fingerprints: a resumed page must use the values its first page was fingerprinted with.
  const GraphRowFingerprints fingerprints =
      VS_TRY(fingerprint_graph_row_query(request, context, page.effective_at_epoch, page.original_skip));
  if (page.cursor) {
    // Fingerprints go first. The position check measures the cursor's atoms against this query's
    // order and slots, which means little for a cursor made by a different query.
    VS_TRY(check_cursor_fingerprints(fingerprints, *page.cursor));
    VS_TRY(validate_cursor_position(q, *page.cursor));
  }
  return fingerprints;
}

}  // namespace velstrand::query
