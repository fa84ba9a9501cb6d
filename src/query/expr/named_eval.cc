// The name-resolving evaluator: aliases, parameters, and the forms only an
// unbound tree has (aggregates, EXISTS) are here; the shared value rules
// are expr_eval_core.h's.
#include "query/expr/named_eval.h"

#include <fmt/format.h>

#include "query/expr/element_access.h"
#include "query/expr/expr_eval_core.h"
#include "query/expr/row_value_conversions.h"
#include "query/expr/shared_helpers.h"

namespace velstrand::query {
namespace {

using G = GraphExpr;

// The base is handed this class as its template argument, so the shared rules can evaluate
// operands through eval below. What stays here is whatever reads the schema, the row or the
// parameters.
class NamedEvaluator : public expr_eval::ExprEvalCore<NamedEvaluator, GraphExpr> {
 public:
  // Keeps a reference, not a copy, so the context and everything it refers to must outlive the
  // evaluator.
  explicit NamedEvaluator(const NamedEvalContext& context) : c_(context) {}

  Result<RowValue> eval(const GraphExpr& e, size_t depth) {
    // Checked before the tag is looked at, so recursion ends here whatever the tree's shape. The
    // root is depth 1 and the cap is 64: a node at depth 64 still evaluates, one at 65 fails.
    if (depth > kMaxRequestNesting) return Err(expr_eval::expression_too_deep_error());
    switch (e.tag()) {
      case GraphExprTag::Null: return RowValue::null();
      case GraphExprTag::Bool: return expr_eval::literal(*e.as<G::Bool>());
      case GraphExprTag::Int: return expr_eval::literal(*e.as<G::Int>());
      case GraphExprTag::UInt: return expr_eval::literal(*e.as<G::UInt>());
      case GraphExprTag::Float: return expr_eval::literal(*e.as<G::Float>());
      case GraphExprTag::String: return expr_eval::literal(*e.as<G::String>());
      case GraphExprTag::Bytes: return expr_eval::literal(*e.as<G::Bytes>());
      // Composite forms receive this node's own depth, not the child's; function() below adds the
      // one itself when it evaluates its argument.
      case GraphExprTag::List: return list(e.as<G::List>()->items, depth);
      case GraphExprTag::Map: return map(e.as<G::Map>()->entries, depth);
      case GraphExprTag::Param: return param(e.as<G::Param>()->name);
      case GraphExprTag::Binding: return bound_value(e.as<G::Binding>()->alias);
      case GraphExprTag::Property: return property(*e.as<G::Property>());
      case GraphExprTag::NodeField: return node_field(*e.as<G::NodeField>());
      case GraphExprTag::EdgeField: return edge_field(*e.as<G::EdgeField>());
      case GraphExprTag::PathField: return path_field(*e.as<G::PathField>());
      case GraphExprTag::Function: return function(*e.as<G::Function>(), depth);
      // This and EXISTS fail only when evaluation reaches the node; nothing scans the tree for
      // them beforehand.
      case GraphExprTag::AggregateCall:
        return Err(invalid("aggregate expressions require graph pipeline projection execution"));
      case GraphExprTag::ExistsSubquery:
        return Err(invalid("EXISTS subqueries require graph pipeline predicate execution"));
      case GraphExprTag::Unary: {
        const auto* u = e.as<G::Unary>();
        return unary(u->op, *u->expr, depth);
      }
      case GraphExprTag::Binary: {
        const auto* b = e.as<G::Binary>();
        return binary(*b->left, b->op, *b->right, depth);
      }
      case GraphExprTag::Case: return case_expr(*e.as<G::Case>(), depth);
      case GraphExprTag::IsNull: return is_null(*e.as<G::IsNull>()->expr, true, depth);
      case GraphExprTag::IsNotNull: return is_null(*e.as<G::IsNotNull>()->expr, false, depth);
      case GraphExprTag::MapEntry: {
        const auto* m = e.as<G::MapEntry>();
        return map_entry(*m->expr, m->key, depth);
      }
    }
    // Reached only by a tag that matches no case. The switch has no default, so compiler warnings
    // on enum switches can still point out a newly added tag.
    return RowValue::null();
  }

 private:
  // Out of line, like the other helpers marked so, which keeps their locals and message formatting
  // out of eval's frame; that frame repeats at each nesting level.
  [[gnu::noinline]] Result<RowValue> param(const std::string& name) {
    const auto it = c_.params.find(name);
    if (it == c_.params.end()) return Err(invalid(fmt::format("graph row expression references missing param '{}'", name)));
    return prop_value_to_row_value(it->second);
  }

  // NoSlot is the lookup's answer for an alias the schema lacks, and becomes an error here so that
  // callers can use the slot index without checking it.
  Result<SlotRef> resolve(const std::string& alias) {
    const SlotRef slot = lookup_binding_alias(c_.schema, alias);
    if (slot.kind == GraphBindingKind::NoSlot) {
      return Err(invalid(fmt::format("graph row references unknown binding '{}'", alias)));
    }
    return slot;
  }

  [[gnu::noinline]] Result<RowValue> bound_value(const std::string& alias) {
    const SlotRef slot = VS_TRY(resolve(alias));
    return binding_value_at(c_.row, slot.index, slot.kind);
  }

  // Three kinds of absence differ: a Null element gives Null, an element whose props were not
  // loaded is an error, and a loaded map without the key gives Null. With props {a: 1}, `n.a` is 1
  // and `n.b` is Null.
  [[gnu::noinline]] Result<RowValue> property(const G::Property& p) {
    const RowValue v = VS_TRY(bound_value(p.alias));
    // Will point into the element reached through `v`, so `v` has to stay alive until the value
    // has been copied out at the end.
    const GraphValueMap* props = nullptr;
    switch (v.kind()) {
      case RowValueKind::Null: return RowValue::null();
      case RowValueKind::Node: {
        const auto& n = v.as_node().node;
        if (!n || !n->props) return Err(missing_loaded_field_error("node", p.alias, "props"));
        props = &*n->props;
        break;
      }
      case RowValueKind::Edge: {
        const auto& ed = v.as_edge().edge;
        if (!ed || !ed->props) return Err(missing_loaded_field_error("edge", p.alias, "props"));
        props = &*ed->props;
        break;
      }
      case RowValueKind::Path:
        return Err(invalid(fmt::format("graph row property expression cannot reference path alias '{}'", p.alias)));
      default:
        return Err(invalid(fmt::format("graph row property expression requires a node or edge alias, got '{}'", p.alias)));
    }
    const auto it = props->find(p.key);
    if (it == props->end()) return RowValue::null();
    return graph_value_copy_to_row_value(it->second);
  }

  [[gnu::noinline]] Result<RowValue> node_field(const G::NodeField& f) {
    // The reader runs only after element_field has matched the kind, which is what makes as_node()
    // valid on the value.
    return element_field(f.alias, RowValueKind::Node, "node",
                         [&](const RowValue& v) { return node_field_value(f.alias, v.as_node(), f.field); });
  }

  [[gnu::noinline]] Result<RowValue> edge_field(const G::EdgeField& f) {
    return element_field(f.alias, RowValueKind::Edge, "edge",
                         [&](const RowValue& v) { return edge_field_value(f.alias, v.as_edge(), f.field); });
  }

  [[gnu::noinline]] Result<RowValue> path_field(const G::PathField& f) {
    return element_field(f.alias, RowValueKind::Path, "path", [&](const RowValue& v) -> Result<RowValue> {
      return path_field_value(v.as_path(), f.field);
    });
  }

  // A field of the element bound to `alias`: Null for Null, "graph row
  // {word} field references non-{word} alias '{}'" for a value of another
  // kind.
  template <typename Read>
  Result<RowValue> element_field(const std::string& alias, RowValueKind kind, std::string_view word, Read&& read) {
    const RowValue v = VS_TRY(bound_value(alias));
    // Tested before the kind: Null has a kind of its own and would otherwise be reported as a
    // wrong alias.
    if (v.is_null()) return RowValue::null();
    if (v.kind() != kind) {
      return Err(invalid(fmt::format("graph row {} field references non-{} alias '{}'", word, word, alias)));
    }
    return read(v);
  }

  [[gnu::noinline]] Result<RowValue> function(const G::Function& f, size_t depth) {
    // Scalar functions get their arguments unevaluated, with this node's depth; element functions
    // take exactly one argument, evaluated below.
    if (!is_element_function(f.name)) return scalar_call(f.name, f.args, depth);
    if (f.args.size() != 1) {
      return Err(invalid(fmt::format("graph row function {} expects exactly one argument", graph_function_name(f.name))));
    }
    const GraphExpr& arg = f.args.front();
    // Labels of the start or end node of a path alias are read straight from the row and slot,
    // without evaluating the inner call. For `p` bound as a path, labels(startNode(p)) returns
    // here; a different argument shape takes the general route.
    if (f.name == GraphScalarFunction::Labels) {
      const auto* inner = arg.as<G::Function>();
      if (inner != nullptr && inner->args.size() == 1 &&
          (inner->name == GraphScalarFunction::StartNode || inner->name == GraphScalarFunction::EndNode)) {
        if (const auto* b = inner->args.front().as<G::Binding>()) {
          // Uses the plain lookup rather than resolve(): an unknown alias yields NoSlot, fails the
          // Path test and falls through to the evaluation below, which raises the unknown binding
          // error.
          const SlotRef slot = lookup_binding_alias(c_.schema, b->alias);
          if (slot.kind == GraphBindingKind::Path) return labels_of_path_end(c_.row, slot, inner->name);
        }
      }
    }
    const RowValue v = VS_TRY(eval(arg, depth + 1));
    return apply_entity_function(f.name, v);
  }

  const NamedEvalContext& c_;
};

}  // namespace

Result<RowValue> eval_graph_expr_by_name(const GraphExpr& expr, const NamedEvalContext& context) {
  NamedEvaluator evaluator(context);
  // Starts at 1 because a leaf alone counts as one level; starting at 0 would admit one level more
  // than the cap.
  return evaluator.eval(expr, 1);
}

}  // namespace velstrand::query
