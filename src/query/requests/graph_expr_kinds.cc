// Kind inference is one recursive walk, bounded by a level count that
// stops at the nesting cap (normalization has checked the request before;
// the count keeps a direct caller safe too).
#include "query/requests/graph_expr_kinds.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "query/expr/nesting.h"
#include "query/expr/shared_helpers.h"
#include "query/requests/graph_param_lookup.h"

namespace velstrand::query {

namespace {

using ExprKind = GraphExprKind;

// True for the kinds that hold several values. Node, Edge and Path count as single elements, so
// check_order_item accepts them, and join() lets a collection replace them.
bool is_collection(ExprKind k) { return k == ExprKind::List || k == ExprKind::NodeList || k == ExprKind::EdgeList || k == ExprKind::Map; }

// What a name in the scope stands for. Unknown means that none of the scope's four sets holds it,
// which the callers turn into a refusal.
enum class AliasKind : uint8_t { Node, Edge, Path, Scalar, Unknown };

// The sets are tried in a fixed order and the first hit wins, so a name found in both the node and
// the scalar set is read as a node.
AliasKind alias_kind(const GraphAliasScope& s, std::string_view alias) {
  if (s.node_alias_set.contains(absl_key(alias))) return AliasKind::Node;
  if (s.edge_alias_set.contains(absl_key(alias))) return AliasKind::Edge;
  if (s.path_alias_set.contains(absl_key(alias))) return AliasKind::Path;
  if (s.scalar_alias_set.contains(absl_key(alias))) return AliasKind::Scalar;
  return AliasKind::Unknown;
}

EngineError unknown_alias(std::string_view alias) {
  return invalid(fmt::format("graph row expression references unknown alias '{}'", alias));
}

// The refusal shared by unary, binary and CASE WHEN operands; op is the text shown to the user,
// not an enum name.
EngineError operator_error(std::string_view op, ExprKind got) {
  return invalid(fmt::format("graph row operator {} expects scalar operands, got {}", op, graph_expr_kind_text(got)));
}

// The argument kinds one function accepts; its count is the function
// table's.
struct FunctionRule {
  // function() tests this mask against every argument, so a function that takes several arguments
  // applies the same rule to each.
  uint16_t accepted;  // a bit per GraphExprKind
  // Must be kept in step with accepted by hand: the refusal prints this text, while the test uses
  // only the mask.
  std::string_view expected;  // the text of the accepted kinds
  ExprKind result;
};

constexpr std::string_view kValueInput = "scalar, list, map, or null input";

// Builds the mask from the numeric values of the kinds. With Node as 5 and Edge as 6, the order
// graph_expr_kind_text uses, {Node, Edge} gives 32 + 64 = 96. Sixteen bits leave room for kinds
// numbered up to 15.
constexpr uint16_t bits(std::initializer_list<ExprKind> kinds) {
  uint16_t b = 0;
  for (ExprKind k : kinds) b |= uint16_t(1u << static_cast<unsigned>(k));
  return b;
}

// Gives the argument and result kinds by function. The result kind matters to enclosing calls:
// startNode over a path gives Node, which id then accepts, while id over the path itself is
// refused.
FunctionRule function_rule(FunctionId f) {
  using F = FunctionId;
  switch (f) {
    case F::Id: return {bits({ExprKind::Node, ExprKind::Edge}), "a node or edge", ExprKind::Scalar};
    case F::Labels: return {bits({ExprKind::Node}), "a node", ExprKind::List};
    case F::Type: return {bits({ExprKind::Edge}), "an edge", ExprKind::Scalar};
    case F::Length: return {bits({ExprKind::Path}), "a path", ExprKind::Scalar};
    case F::StartNode:
    case F::EndNode: return {bits({ExprKind::Path}), "a path", ExprKind::Node};
    case F::Nodes: return {bits({ExprKind::Path}), "a path", ExprKind::NodeList};
    case F::Relationships: return {bits({ExprKind::Path}), "a path", ExprKind::EdgeList};
    // The one rule here that also takes node and edge lists, so the size of a path's nodes is
    // accepted; a bare node, edge or path is not.
    case F::Size: return {bits({ExprKind::Scalar, ExprKind::List, ExprKind::NodeList, ExprKind::EdgeList, ExprKind::Map}), kValueInput, ExprKind::Scalar};
    // Every other function, and a code past the table, takes plain values and gives a scalar. Node
    // lists, edge lists and single graph elements are refused.
    default: return {bits({ExprKind::Scalar, ExprKind::List, ExprKind::Map}), kValueInput, ExprKind::Scalar};
  }
}

// A function outside the table (a code past the last) takes one argument.
FunctionArity function_arity(FunctionId f) {
  return f <= FunctionId::Last ? function_info(f).arity : FunctionArity::One;
}

// The CASE join of a branch result t into the running result r: the first
// kind stays unless a collection or a non-scalar replaces a scalar, and a
// collection is never replaced.
void join(std::optional<ExprKind>& r, ExprKind t) {
  // The first branch sets the kind as it is, even a scalar, so a CASE whose branches are all
  // scalar stays Scalar.
  if (!r) {
    r = t;
    return;
  }
  if (*r == t || is_collection(*r)) return;
  // Examples: Scalar then Node gives Node; Node then Scalar or Edge stays Node; Node then List
  // gives List; List then Map stays List, stopped by the test above.
  if (is_collection(t) || *r == ExprKind::Scalar) r = t;
}

// Walks one expression bottom-up and returns its kind or the first refusal met. It keeps no state
// between calls; the level is passed down as an argument, so siblings do not add to each other's
// depth.
class Inference {
 public:
  Inference(const GraphAliasScope& scope, const PropMap& params) : scope_(scope), params_(params) {}

  Result<ExprKind> infer(const GraphExpr& e, size_t depth) {
    // The root is level 1, so an expression of exactly kMaxRequestNesting levels passes and one
    // more is refused. The test comes before the literal shortcut, so a literal on the level
    // beyond the cap is refused too.
    if (depth > kMaxRequestNesting) {
      return Err(EngineError::invalid_operation(
          RefusalCode::TooDeep, fmt::format("graph row expression nests deeper than {} levels", kMaxRequestNesting)));
    }
    // The level of the children. Each helper that recurses must pass this d on, not the depth of
    // its own node, or the cap would no longer bound the recursion.
    const size_t d = depth + 1;
    if (graph_expr_is_scalar_literal(e)) return ExprKind::Scalar;
    switch (e.tag()) {
      case GraphExprTag::List: return list(e.as<GraphExpr::List>()->items, d);
      case GraphExprTag::Map:
        // The values' kinds do not change the result; they are walked so that an unknown alias or
        // a misused operator inside a map is still refused.
        for (const auto& [k, x] : e.as<GraphExpr::Map>()->entries) VS_TRY(infer(x, d));
        return ExprKind::Map;
      case GraphExprTag::Param: return param(e.as<GraphExpr::Param>()->name);
      case GraphExprTag::Binding: return binding(e.as<GraphExpr::Binding>()->alias);
      case GraphExprTag::Property: return property(e.as<GraphExpr::Property>()->alias);
      case GraphExprTag::NodeField: return node_field(*e.as<GraphExpr::NodeField>());
      case GraphExprTag::EdgeField: return edge_field(*e.as<GraphExpr::EdgeField>());
      case GraphExprTag::PathField: return path_field(*e.as<GraphExpr::PathField>());
      case GraphExprTag::Function: return function(*e.as<GraphExpr::Function>(), d);
      // Since the walk descends into arguments and operands, an aggregate nested in a larger
      // expression is refused here as well, not just one at the root.
      case GraphExprTag::AggregateCall:
        return Err(invalid("aggregate expressions require graph pipeline projection execution"));
      case GraphExprTag::ExistsSubquery:
        return Err(invalid("EXISTS subqueries require graph pipeline predicate execution"));
      case GraphExprTag::Unary: return unary(*e.as<GraphExpr::Unary>(), d);
      case GraphExprTag::Binary: return binary(*e.as<GraphExpr::Binary>(), d);
      case GraphExprTag::Case: return case_of(*e.as<GraphExpr::Case>(), d);
      case GraphExprTag::IsNull:
      case GraphExprTag::IsNotNull: {
        const auto& b = e.tag() == GraphExprTag::IsNull ? e.as<GraphExpr::IsNull>()->expr
                                                        : e.as<GraphExpr::IsNotNull>()->expr;
        // An operand of any kind may be tested for null, so the kind is dropped and only an error
        // from inside the operand counts.
        if (b) VS_TRY(infer(*b, d));
        return ExprKind::Scalar;
      }
      case GraphExprTag::MapEntry: return map_entry(*e.as<GraphExpr::MapEntry>(), d);
      default: break;
    }
    return ExprKind::Scalar;
  }

 private:
  // A list is a NodeList or EdgeList only if every item is a node or every item an edge: [a, b]
  // over two node aliases gives NodeList, while a node beside an edge or a scalar gives List.
  Result<ExprKind> list(const std::vector<GraphExpr>& items, size_t d) {
    // Starting from false for an empty list makes [] a plain List; starting from true would report
    // it as a node list.
    bool all_nodes = !items.empty();
    bool all_edges = !items.empty();
    for (const GraphExpr& x : items) {
      const ExprKind k = VS_TRY(infer(x, d));
      all_nodes = all_nodes && k == ExprKind::Node;
      all_edges = all_edges && k == ExprKind::Edge;
    }
    return all_nodes ? ExprKind::NodeList : all_edges ? ExprKind::EdgeList : ExprKind::List;
  }

  // The kind comes from the value bound for this request, so the same expression can pass with one
  // set of parameters and be refused with another.
  Result<ExprKind> param(const std::string& name) const {
    // A failed lookup returns its error from here. The pointer is used at once, so a successful
    // lookup must yield a non-null one.
    const PropValue* value = VS_TRY(find_graph_param(params_, name));
    if (value->tag() == PropTag::Array) return ExprKind::List;
    if (value->tag() == PropTag::Map) return ExprKind::Map;
    return ExprKind::Scalar;
  }

  Result<ExprKind> binding(const std::string& alias) const {
    switch (alias_kind(scope_, alias)) {
      case AliasKind::Node: return ExprKind::Node;
      case AliasKind::Edge: return ExprKind::Edge;
      case AliasKind::Path: return ExprKind::Path;
      case AliasKind::Scalar: return ExprKind::Scalar;
      case AliasKind::Unknown: return Err(unknown_alias(alias));
    }
    // All five enumerators return above; this line only gives the function a result on every path.
    return ExprKind::Scalar;
  }

  // Only the alias is checked. The key is not looked at, because the kind of a stored property is
  // taken as Scalar without knowing its value.
  Result<ExprKind> property(const std::string& alias) const {
    switch (alias_kind(scope_, alias)) {
      case AliasKind::Node:
      case AliasKind::Edge: return ExprKind::Scalar;
      case AliasKind::Path:
        return Err(invalid(fmt::format("graph row property expression cannot reference path alias '{}'", alias)));
      case AliasKind::Scalar:
        return Err(invalid(fmt::format(
            "graph row property expression requires a node or edge alias, got scalar alias '{}'", alias)));
      case AliasKind::Unknown: return Err(unknown_alias(alias));
    }
    return ExprKind::Scalar;
  }

  // The alias of a field read must be of `wanted` kind; `what` names it in
  // the refusal ("node", "edge", "path").
  Result<void> check_field_alias(const std::string& alias, AliasKind wanted, std::string_view what) const {
    // Unknown is tested before the wrong kind, so a misspelt alias is reported as unknown. A node
    // field read on an edge alias r gives "graph row node field references non-node alias 'r'".
    const AliasKind a = alias_kind(scope_, alias);
    if (a == AliasKind::Unknown) return Err(unknown_alias(alias));
    if (a != wanted) {
      return Err(invalid(fmt::format("graph row {} field references non-{} alias '{}'", what, what, alias)));
    }
    return {};
  }

  Result<ExprKind> node_field(const GraphExpr::NodeField& f) const {
    VS_TRY(check_field_alias(f.alias, AliasKind::Node, "node"));
    // Labels is the one node field with several values; a caller that orders by it is therefore
    // refused by check_order_item.
    return f.field == GraphNodeField::Labels ? ExprKind::List : ExprKind::Scalar;
  }

  Result<ExprKind> edge_field(const GraphExpr::EdgeField& f) const {
    VS_TRY(check_field_alias(f.alias, AliasKind::Edge, "edge"));
    return ExprKind::Scalar;
  }

  Result<ExprKind> path_field(const GraphExpr::PathField& f) const {
    VS_TRY(check_field_alias(f.alias, AliasKind::Path, "path"));
    // The two id fields of a path are plain lists, not NodeList or EdgeList, since they hold ids
    // and not elements.
    return f.field == GraphPathField::Length ? ExprKind::Scalar : ExprKind::List;
  }

  // Takes only a scalar operand, so negating a list or applying NOT to a node is refused. An empty
  // operand box counts as a scalar.
  Result<ExprKind> unary(const GraphExpr::Unary& u, size_t d) {
    const ExprKind k = u.expr ? VS_TRY(infer(*u.expr, d)) : ExprKind::Scalar;
    if (k != ExprKind::Scalar) return Err(operator_error(u.op == GraphUnaryOp::Not ? "NOT" : "-", k));
    return ExprKind::Scalar;
  }

  // Both sides are inferred before the operator is looked at, so an error inside the right operand
  // is reported ahead of a wrong kind on the left.
  Result<ExprKind> binary(const GraphExpr::Binary& b, size_t d) {
    const ExprKind l = b.left ? VS_TRY(infer(*b.left, d)) : ExprKind::Scalar;
    const ExprKind r = b.right ? VS_TRY(infer(*b.right, d)) : ExprKind::Scalar;
    // Equality, inequality and IN take operands of any kind, such as a = b over two nodes or a
    // node IN a node list. The other operators need scalars on both sides: a node on the left of <
    // is refused with the text "<".
    if (b.op != GraphBinaryOp::Eq && b.op != GraphBinaryOp::Neq && b.op != GraphBinaryOp::In) {
      if (l != ExprKind::Scalar) return Err(operator_error(graph_binary_op_text(b.op), l));
      if (r != ExprKind::Scalar) return Err(operator_error(graph_binary_op_text(b.op), r));
    }
    return ExprKind::Scalar;
  }

  // Walks the operand, then each WHEN with its THEN, then ELSE, and joins only the THEN and ELSE
  // kinds. The operand's kind is not used, but errors inside it still count.
  Result<ExprKind> case_of(const GraphExpr::Case& c, size_t d) {
    if (c.operand) VS_TRY(infer(*c.operand, d));
    std::optional<ExprKind> r;
    for (const GraphCaseBranch& b : c.branches) {
      const ExprKind w = VS_TRY(infer(b.when, d));
      // Without an operand each WHEN is a condition and must be scalar. With one, WHEN may be of
      // any kind, as the operands of = may.
      if (!c.operand && w != ExprKind::Scalar) return Err(operator_error("CASE WHEN", w));
      join(r, VS_TRY(infer(b.then, d)));
    }
    // A missing ELSE adds nothing to the join, so a CASE with one THEN that gives a node is of
    // kind Node although no branch may match.
    if (c.else_expr) join(r, VS_TRY(infer(*c.else_expr, d)));
    // Reached with no value when there is neither a branch nor an ELSE.
    return r.value_or(ExprKind::Scalar);
  }

  // The entry of a map value: a map, or a scalar that holds one (or null)
  // at run time. Its own kind is not known statically.
  Result<ExprKind> map_entry(const GraphExpr::MapEntry& m, size_t d) {
    const ExprKind k = m.expr ? VS_TRY(infer(*m.expr, d)) : ExprKind::Scalar;
    if (k != ExprKind::Map && k != ExprKind::Scalar) {
      return Err(invalid(fmt::format("graph row map entry access expects a map, got {}", graph_expr_kind_text(k))));
    }
    return ExprKind::Scalar;
  }

  // The count is checked before any argument is walked, so a call with the wrong number of
  // arguments is refused for that, even if an argument has an error of its own.
  Result<ExprKind> function(const GraphExpr::Function& f, size_t d) {
    const FunctionRule rule = function_rule(f.id);
    const std::string_view name = graph_function_message_name(f.id);
    const FunctionArity arity = function_arity(f.id);
    if (!accepts_argument_count(arity, f.args.size())) {
      return Err(invalid(fmt::format("graph row function {} expects {}", name, arity_phrase(arity))));
    }
    for (const GraphExpr& a : f.args) {
      const ExprKind k = VS_TRY(infer(a, d));
      // k's bit is clear when the function does not take that kind: with the mask 96 for nodes and
      // edges, a path (7, bit 128) gives 0 and is refused.
      if ((rule.accepted & (1u << static_cast<unsigned>(k))) == 0) {
        return Err(invalid(
            fmt::format("graph row function {} expects {}, got {}", name, rule.expected, graph_expr_kind_text(k))));
      }
    }
    return rule.result;
  }

  // Both members are references, so the scope and the parameters must outlive this object;
  // infer_graph_expr_kind uses it as a temporary within one call.
  const GraphAliasScope& scope_;
  const PropMap& params_;
};

EngineError projection_error(std::string_view what, std::string_view expected, ExprKind got) {
  return invalid(fmt::format("graph row {} expects {}, got {}", what, expected, graph_expr_kind_text(got)));
}

}  // namespace

std::string_view graph_expr_kind_text(GraphExprKind k) {
  // Indexed by the enum's value, so the order must follow GraphExprKind; a new kind needs its text
  // at the same position.
  static constexpr std::array<std::string_view, 8> kTexts = {"a scalar", "a list", "a node list", "an edge list",
                                                             "a map",    "a node", "an edge",     "a path"};
  const auto i = static_cast<size_t>(k);
  return i < kTexts.size() ? kTexts[i] : "a scalar";
}

std::string_view graph_function_message_name(FunctionId f) {
  // The bound keeps function_info from being asked about a code past the last, which function_rule
  // and function_arity also tolerate.
  return f <= FunctionId::Last ? function_info(f).request_name : "unknown";
}

std::string_view graph_binary_op_text(GraphBinaryOp op) {
  // Indexed by the operator's value, so the order must follow GraphBinaryOp. A value past the
  // sixteen texts prints as "?".
  static constexpr std::array<std::string_view, 16> kTexts = {
      "OR", "AND", "=", "<>", "<", "<=", ">", ">=", "IN", "+", "-", "*", "/", "STARTS WITH", "ENDS WITH", "CONTAINS"};
  const auto i = static_cast<size_t>(op);
  return i < kTexts.size() ? kTexts[i] : "?";
}

Result<GraphExprKind> infer_graph_expr_kind(const GraphExpr& e, const GraphAliasScope& scope,
                                            const PropMap& params) {
  // The walk starts at level 1, the value the depth limit in infer() counts from.
  return Inference(scope, params).infer(e, 1);
}

// Refuses lists, node lists, edge lists and maps as sort keys. Single nodes, edges and paths pass,
// as do scalars; an error in the expression itself comes back unchanged.
Result<void> check_order_item(const GraphOrderItem& item, const GraphAliasScope& scope, const PropMap& params) {
  const ExprKind k = VS_TRY(infer_graph_expr_kind(item.expr, scope, params));
  if (is_collection(k)) return Err(invalid("graph row order expression must not be a list or map value"));
  return {};
}

// Sets the alias explicitly, so return_column_name takes the alias as the column name without
// looking at the expression.
GraphProjectItem return_star_item(const std::string& alias) {
  return GraphProjectItem{GraphExpr::binding(alias), alias, GraphItemProjection::auto_mode()};
}

// The column order of RETURN * is fixed by the order of these loops: nodes, required edges, paths,
// optional aliases, scalars, each in the scope's own order. Nothing removes duplicates, so a name
// present in two of the lists gives two columns.
Result<std::vector<GraphProjectItem>> expand_return_star(const GraphAliasScope& scope) {
  std::vector<GraphProjectItem> items;
  for (const std::string& a : scope.node_aliases) {
    auto it = scope.introduced_nodes.find(a);
    // A node alias is taken here only if introduced_nodes has an entry for it and the entry's flag
    // is false; without an entry, or with the flag set, this loop passes over it.
    if (it != scope.introduced_nodes.end() && !it->second) items.push_back(return_star_item(a));
  }
  for (const std::string& a : scope.required_edge_aliases) items.push_back(return_star_item(a));
  for (const std::string& a : scope.path_aliases) items.push_back(return_star_item(a));
  for (const std::string& a : scope.optional_aliases) items.push_back(return_star_item(a));
  for (const std::string& a : scope.scalar_aliases) items.push_back(return_star_item(a));
  if (items.empty()) return Err(invalid("graph row RETURN * requires at least one user-visible alias"));
  return items;
}

// Checks a projection against the kind inferred for its item. Vector use is tested first, so a
// projection that has both problems is refused for the vectors.
Result<void> check_item_projection(const GraphItemProjection& projection, bool include_vectors, GraphExprKind k) {
  const auto* selected = std::get_if<GraphSelectedProjection>(&projection.v);
  // selected is null unless the projection is a selected one. A path projection can ask for
  // vectors through its optional node part, so that is checked too; the edge form has no vector
  // test.
  if (!include_vectors && selected) {
    const auto* node = std::get_if<GraphSelectedNodeProjection>(selected);
    const auto* path = std::get_if<GraphSelectedPathProjection>(selected);
    if ((node && node->vectors != GraphVectorSelection::None) ||
        (path && path->nodes && path->nodes->vectors != GraphVectorSelection::None)) {
      return Err(invalid("graph row selected vector projection requires include_vectors=true"));
    }
  }
  switch (projection.kind()) {
    case GraphItemProjection::Kind::Auto:
    case GraphItemProjection::Kind::IdOnly: return {};
    case GraphItemProjection::Kind::Element:
      // A list passes only if inference saw it as all nodes or all edges; an empty or mixed list
      // is a plain List and is refused.
      if (k == ExprKind::NodeList || k == ExprKind::EdgeList || k == ExprKind::Node || k == ExprKind::Edge || k == ExprKind::Path) return {};
      return Err(projection_error("element projection", "a node, edge, or path", k));
    case GraphItemProjection::Kind::Selected:
      // The cases follow the order of the alternatives in GraphSelectedProjection: node, edge,
      // then path. Reordering that variant would apply the wrong check. The pointer is non-null as
      // long as kind() reports Selected just for that alternative.
      switch (selected->index()) {
        case 0:
          if (k == ExprKind::Node || k == ExprKind::NodeList) return {};
          return Err(projection_error("selected node projection", "a node or node list", k));
        case 1:
          if (k == ExprKind::Edge || k == ExprKind::EdgeList) return {};
          return Err(projection_error("selected edge projection", "an edge or edge list", k));
        default:
          if (k == ExprKind::Path) return {};
          return Err(projection_error("selected path projection", "a path", k));
      }
  }
  return {};
}

std::string_view graph_node_field_name(GraphNodeField field) {
  static constexpr std::array<std::string_view, 6> kNames = {"id", "labels", "key", "weight", "created_at",
                                                             "updated_at"};
  // The remainder keeps the index inside the table: a code of 7 would give 7 % 6 = 1, "labels".
  // The order of the names must follow the enum, as in the two tables below.
  return kNames[static_cast<size_t>(field) % kNames.size()];
}

std::string_view graph_edge_field_name(GraphEdgeField field) {
  static constexpr std::array<std::string_view, 9> kNames = {"id",         "from",       "to",
                                                             "label",      "weight",     "created_at",
                                                             "updated_at", "valid_from", "valid_to"};
  return kNames[static_cast<size_t>(field) % kNames.size()];
}

std::string_view graph_path_field_name(GraphPathField field) {
  static constexpr std::array<std::string_view, 3> kNames = {"node_ids", "edge_ids", "length"};
  return kNames[static_cast<size_t>(field) % kNames.size()];
}

// An explicit alias wins; otherwise only a binding, a property or field read, or an entry of a
// bound map has a name of its own, such as n.age for the key age on alias n.
Result<std::string> return_column_name(const GraphProjectItem& item) {
  if (item.alias) {
    // An alias that is present but empty is refused and does not fall back to the derived name.
    if (item.alias->empty()) return Err(graph_row_empty_alias_error("return"));
    return *item.alias;
  }
  const GraphExpr& e = item.expr;
  switch (e.tag()) {
    case GraphExprTag::Binding: return e.as<GraphExpr::Binding>()->alias;
    case GraphExprTag::Property: {
      const auto* p = e.as<GraphExpr::Property>();
      return p->alias + "." + p->key;
    }
    case GraphExprTag::NodeField: {
      const auto* f = e.as<GraphExpr::NodeField>();
      return f->alias + "." + std::string(graph_node_field_name(f->field));
    }
    case GraphExprTag::EdgeField: {
      const auto* f = e.as<GraphExpr::EdgeField>();
      return f->alias + "." + std::string(graph_edge_field_name(f->field));
    }
    case GraphExprTag::PathField: {
      const auto* f = e.as<GraphExpr::PathField>();
      return f->alias + "." + std::string(graph_path_field_name(f->field));
    }
    case GraphExprTag::MapEntry: {
      // m.a on a map-valued alias reads like a property.
      const auto* m = e.as<GraphExpr::MapEntry>();
      // Only an entry taken directly from a binding gets a name. A deeper read such as m.a.b has
      // another map entry as its base, so it falls through and needs an alias.
      if (m->expr && m->expr->tag() == GraphExprTag::Binding) return m->expr->as<GraphExpr::Binding>()->alias + "." + m->key;
      break;
    }
    default: break;
  }
  return Err(invalid("graph row complex return expressions require an alias"));
}

}  // namespace velstrand::query
