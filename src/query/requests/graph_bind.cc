// Expression binding: a depth-first copy of the expression in which every
// alias becomes the slot the schema gives it. The nesting check runs first,
// so the recursion below is at most the cap deep; the first failure in walk
// order (operands left before right; CASE operand, each branch's when
// before its then, else) is the result, and nothing of the partial copy
// survives it.
#include "query/requests/graph_bind.h"

#include <fmt/format.h>

#include "query/requests/graph_request_depth.h"

namespace velstrand::query {

namespace {

// The format must hold exactly one placeholder, for the name. It is parsed at run time, so the
// compiler does not check this.
EngineError bind_error(std::string_view format, std::string_view name) {
  return EngineError::invalid_operation(fmt::format(fmt::runtime(format), name));
}

// Walks one expression against one schema. bind calls bind_node, which picks the form and returns
// to bind for each child through bind_all, bind_box or directly. It keeps no state but the schema
// reference, so the schema must outlive it.
class Binder {
 public:
  explicit Binder(const GraphBindingSchema& schema) : schema_(schema) {}

  // The source span is copied only here. Children must therefore be bound through bind and not
  // bind_node, or their spans would be lost.
  Result<BoundGraphExpr> bind(const GraphExpr& e) {
    BoundGraphExpr out = VS_TRY(bind_node(e));
    out.span = e.span;
    return out;
  }

 private:
  Result<BoundGraphExpr> bind_node(const GraphExpr& e) {
    using B = BoundGraphExpr;
    switch (e.tag()) {
      case GraphExprTag::Null: return B::Null{};
      // Literals name no alias, so their payload is copied over unchanged.
      case GraphExprTag::Bool: return *e.as<GraphExpr::Bool>();
      case GraphExprTag::Int: return *e.as<GraphExpr::Int>();
      case GraphExprTag::UInt: return *e.as<GraphExpr::UInt>();
      case GraphExprTag::Float: return *e.as<GraphExpr::Float>();
      case GraphExprTag::String: return *e.as<GraphExpr::String>();
      case GraphExprTag::Bytes: return *e.as<GraphExpr::Bytes>();
      case GraphExprTag::List: return B::List{VS_TRY(bind_all(e.as<GraphExpr::List>()->items))};
      case GraphExprTag::Map: {
        B::Map m;
        // The entries are visited in their stored order, so each new one belongs at the end. The
        // hint saves a search and does not change the result.
        for (const auto& [k, x] : e.as<GraphExpr::Map>()->entries) m.entries.emplace_hint(m.entries.end(), k, VS_TRY(bind(x)));
        return m;
      }
      // Parameters have to be replaced by their values beforehand. One that is left is an error
      // and is not read as null.
      case GraphExprTag::Param:
        return Err(bind_error("graph row param '{}' must be resolved before expression binding",
                              e.as<GraphExpr::Param>()->name));
      // A bare alias accepts a slot of whatever kind the schema gives it; the field and property
      // forms below are stricter.
      case GraphExprTag::Binding: {
        const std::string& alias = e.as<GraphExpr::Binding>()->alias;
        return B::Binding{VS_TRY(lookup(alias))};
      }
      case GraphExprTag::Property: return property(*e.as<GraphExpr::Property>());
      case GraphExprTag::NodeField:
        return field<B::NodeField>(*e.as<GraphExpr::NodeField>(), GraphBindingKind::Node,
                                   "graph row node field references non-node alias '{}'");
      case GraphExprTag::EdgeField:
        return field<B::EdgeField>(*e.as<GraphExpr::EdgeField>(), GraphBindingKind::Edge,
                                   "graph row edge field references non-edge alias '{}'");
      case GraphExprTag::PathField:
        return field<B::PathField>(*e.as<GraphExpr::PathField>(), GraphBindingKind::Path,
                                   "graph row path field references non-path alias '{}'");
      case GraphExprTag::Function: {
        const auto& f = *e.as<GraphExpr::Function>();
        return B::Function{f.id, VS_TRY(bind_all(f.args))};
      }
      case GraphExprTag::AggregateCall:
        return Err(EngineError::invalid_operation("aggregate expressions require graph pipeline projection execution"));
      // compile_exists_subqueries replaces an EXISTS with a binding to its result column, which
      // then binds like another alias. An EXISTS still in the tree at this point is refused.
      case GraphExprTag::ExistsSubquery:
        return Err(EngineError::invalid_operation("EXISTS subqueries require graph pipeline predicate execution"));
      case GraphExprTag::Unary: {
        const auto& u = *e.as<GraphExpr::Unary>();
        return B::Unary{u.op, VS_TRY(bind_box(u.expr))};
      }
      case GraphExprTag::Binary: {
        const auto& b = *e.as<GraphExpr::Binary>();
        // Each side is bound in its own statement to fix the order: if both sides of x = y are
        // unknown, the error names x.
        GraphBox<B> left = VS_TRY(bind_box(b.left));
        GraphBox<B> right = VS_TRY(bind_box(b.right));
        return B::Binary{std::move(left), b.op, std::move(right)};
      }
      case GraphExprTag::Case: {
        const auto& c = *e.as<GraphExpr::Case>();
        B::Case out;
        out.operand = VS_TRY(bind_box(c.operand));
        out.branches.reserve(c.branches.size());
        for (const GraphCaseBranch& br : c.branches) {
          BoundGraphExpr when = VS_TRY(bind(br.when));
          BoundGraphExpr then = VS_TRY(bind(br.then));
          out.branches.push_back(BoundGraphCaseBranch{std::move(when), std::move(then)});
        }
        out.else_expr = VS_TRY(bind_box(c.else_expr));
        return out;
      }
      case GraphExprTag::IsNull: return B::IsNull{VS_TRY(bind_box(e.as<GraphExpr::IsNull>()->expr))};
      case GraphExprTag::IsNotNull: return B::IsNotNull{VS_TRY(bind_box(e.as<GraphExpr::IsNotNull>()->expr))};
      case GraphExprTag::MapEntry: {
        const auto& m = *e.as<GraphExpr::MapEntry>();
        return B::MapEntry{VS_TRY(bind_box(m.expr)), m.key};
      }
    }
    // The cases above all return, so only a tag without a case gets here.
    return Err(EngineError::invalid_operation("graph row expression has an unknown form"));
  }

  Result<std::vector<BoundGraphExpr>> bind_all(const std::vector<GraphExpr>& v) {
    std::vector<BoundGraphExpr> out;
    out.reserve(v.size());
    // Stops at the first element that fails, and the elements already bound are dropped with the
    // vector.
    for (const GraphExpr& x : v) out.push_back(VS_TRY(bind(x)));
    return out;
  }

  // An empty box stays empty (an absent CASE operand or ELSE).
  Result<GraphBox<BoundGraphExpr>> bind_box(const GraphBox<GraphExpr>& b) {
    // Emptiness is kept, not reported, so later code can tell a missing part from a null literal.
    if (!b) return GraphBox<BoundGraphExpr>();
    return GraphBox<BoundGraphExpr>(VS_TRY(bind(*b)));
  }

  Result<SlotRef> lookup(std::string_view alias) {
    SlotRef ref = lookup_binding_alias(schema_, alias);
    // The returned reference holds both slot and kind, so callers can check the kind without going
    // back to the schema.
    if (ref.kind == GraphBindingKind::NoSlot) return Err(bind_error("graph row references unknown binding '{}'", alias));
    return ref;
  }

  // A node, edge or path field: its alias must have that kind.
  template <typename Bound, typename Field>
  Result<BoundGraphExpr> field(const Field& f, GraphBindingKind kind, std::string_view wrong_kind) {
    SlotRef ref = VS_TRY(lookup(f.alias));
    // The kind must match exactly, so a node field on a Scalar slot is refused whatever value the
    // slot will hold. An unknown alias has already failed in lookup with its own message.
    if (ref.kind != kind) return Err(bind_error(wrong_kind, f.alias));
    return Bound{ref, f.field};
  }

  Result<BoundGraphExpr> property(const GraphExpr::Property& p) {
    SlotRef ref = VS_TRY(lookup(p.alias));
    switch (ref.kind) {
      case GraphBindingKind::Node:
      case GraphBindingKind::Edge: return BoundGraphExpr::Property{ref, p.key};
      // Paths get an error of their own; the remaining kinds, such as Scalar, share the general
      // one below.
      case GraphBindingKind::Path: return Err(graph_path_property_error(p.alias));
      default:
        return Err(bind_error("graph row property expression requires a node or edge alias, got '{}'", p.alias));
    }
  }

  const GraphBindingSchema& schema_;
};

}  // namespace

Result<BoundGraphExpr> resolve_expr_bindings(const GraphBindingSchema& schema, const GraphExpr& expr) {
  // Has to stay ahead of the Binder, which counts no levels itself and would recurse as deep as
  // the expression goes.
  VS_TRY(check_graph_expr_depth(expr, nullptr));
  return Binder(schema).bind(expr);
}

namespace {

// Each item's expression bound, beside a copy of the item's `extra` member.
template <typename Item, typename Extra>
Result<std::vector<std::pair<BoundGraphExpr, Extra>>> bind_items(const GraphBindingSchema& schema,
                                                                 const std::vector<Item>& items,
                                                                 Extra Item::*extra) {
  std::vector<std::pair<BoundGraphExpr, Extra>> out;
  out.reserve(items.size());
  // Each item goes through the full entry point, so the nesting cap applies to each expression
  // separately and not to their sum. Results keep the order of the items, and one failure discards
  // the whole list.
  for (const Item& i : items) out.emplace_back(VS_TRY(resolve_expr_bindings(schema, i.expr)), i.*extra);
  return out;
}

}  // namespace

Result<std::vector<std::pair<BoundGraphExpr, GraphItemProjection>>> bind_return_items(
    const GraphBindingSchema& schema, const std::vector<GraphProjectItem>& items) {
  // The member pointer selects what travels beside each expression: here the projection, in
  // bind_order_items the sort direction.
  return bind_items(schema, items, &GraphProjectItem::projection);
}

Result<std::vector<std::pair<BoundGraphExpr, GraphSortDirection>>> bind_order_items(
    const GraphBindingSchema& schema, const std::vector<GraphOrderItem>& items) {
  return bind_items(schema, items, &GraphOrderItem::direction);
}

}  // namespace velstrand::query
