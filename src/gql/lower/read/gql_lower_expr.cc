// GQL expressions to GraphExpr, form by form. Function calls lower in a
// fixed order: an endpoint identity of an edge alias, a metadata field of a
// bound alias, the path id lists, then a graph-row function call.
#include "gql/lower/read/gql_lower_expr.h"

#include <array>

#include <fmt/format.h>

#include "gql/syntax/gql_names.h"
#include "gql/bind/gql_semantic.h"
#include "util/enum_text.h"

namespace velstrand::gql {

using query::GraphBindingKind;
using query::GraphEdgeField;
using query::GraphExpr;
using query::GraphNodeField;
using query::GraphPathField;
using query::FunctionId;

namespace {

// The pointer refers to the name inside `e`, so it must not outlive that expression. Null means
// any other form, even one that contains a variable, such as `n.key`.
const std::string* bare_name(const GqlExpr& e) {
  const auto* v = std::get_if<GqlExpr::Variable>(&e.node);
  return v == nullptr ? nullptr : &v->name;
}

// What a metadata function reads of a node and of an edge, in
// GqlMetadataField order; none where the element has no such field.
struct MetadataFieldTargets {
  std::optional<GraphNodeField> node;
  std::optional<GraphEdgeField> edge;
};
// Indexed by the enum's numeric value with no bounds check, so a new GqlMetadataField needs its
// entry at the matching position. Position 1, for example, gives a node its Key and an edge
// nothing.
constexpr MetadataFieldTargets kMetadataFieldTargets[] = {
    {GraphNodeField::Id, GraphEdgeField::Id},
    {GraphNodeField::Key, std::nullopt},
    {GraphNodeField::Weight, GraphEdgeField::Weight},
    {GraphNodeField::CreatedAt, GraphEdgeField::CreatedAt},
    {GraphNodeField::UpdatedAt, GraphEdgeField::UpdatedAt},
    {std::nullopt, GraphEdgeField::ValidFrom},
    {std::nullopt, GraphEdgeField::ValidTo},
};

// An empty result means `f` reads no metadata at all. A present result can still have one side
// empty, when only nodes or only edges carry the field.
std::optional<MetadataFieldTargets> metadata_field_targets(query::FunctionId f) {
  const std::optional<GqlMetadataField> m = gql_metadata_field(f);
  if (!m) return std::nullopt;
  return kMetadataFieldTargets[static_cast<size_t>(*m)];
}

// Folds two cases into one empty result: `f` is not a metadata function, or nodes lack the field,
// as with ValidFrom.
std::optional<GraphNodeField> node_metadata_field(query::FunctionId f) {
  const std::optional<MetadataFieldTargets> t = metadata_field_targets(f);
  return t ? t->node : std::nullopt;
}

// The edge counterpart: Key is the one metadata field that comes back empty here.
std::optional<GraphEdgeField> edge_metadata_field(query::FunctionId f) {
  const std::optional<MetadataFieldTargets> t = metadata_field_targets(f);
  return t ? t->edge : std::nullopt;
}

// Keeps the order of `items`, which for a call is the position of its arguments. The first item
// refused discards those already lowered.
Result<std::vector<GraphExpr>> lower_all(const std::vector<GqlExpr>& items, const GqlAliasScope& scope, GqlPropertyBases bases) {
  std::vector<GraphExpr> out;
  out.reserve(items.size());
  for (const GqlExpr& item : items) out.push_back(VS_TRY(lower_gql_expr(item, scope, bases)));
  return out;
}

Result<GraphExpr> lower_call(const GqlExpr::FunctionCall& call, const GqlAliasScope& scope, GqlPropertyBases bases) {
  // Goes first because these forms depend on the kind of the alias, which the later steps do not
  // look at. An empty result is no refusal; it lets the call go on to the next form.
  if (auto lowered = lower_gql_metadata_call(call, scope)) return std::move(*lowered);
  const bool node_ids = call.function == query::FunctionId::NodeIds;
  if (node_ids || call.function == query::FunctionId::EdgeIds) {
    // The count is settled before `args[0]` is read below, so a call without arguments ends here.
    if (call.args.size() != 1) {
      return Err(EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                           fmt::format("function '{}' expects exactly one argument", call.name),
                                           call.name_span));
    }
    // The argument has to be a name, since path_field takes an alias and not a computed value. The
    // name is passed on without a look at the scope.
    const std::string* alias = bare_name(call.args[0]);
    if (alias == nullptr) {
      return Err(EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                           fmt::format("function '{}' expects a path alias argument", call.name),
                                           call.args[0].span));
    }
    return GraphExpr::path_field(*alias, node_ids ? GraphPathField::NodeIds : GraphPathField::EdgeIds);
  }
  // The function is resolved before its arguments are lowered, so an unsupported function is
  // reported ahead of any refusal inside its arguments.
  FunctionId function = VS_TRY(graph_function_of_call(call));
  return GraphExpr::function(function, VS_TRY(lower_all(call.args, scope, bases)));
}

Result<GraphExpr> lower_property(const GqlExpr::Property& p, const GqlAliasScope& scope, GqlPropertyBases bases) {
  const std::string* alias = bare_name(*p.base);
  // `bases` matters only when the base is not a bare name. With AnyValue, `$p.k` becomes the entry
  // `k` of parameter `p`, and `$p.a.b` nests two entries through the recursion. A bare `x.key`
  // takes the scope lookup below in both modes.
  if (alias == nullptr && bases == GqlPropertyBases::AnyValue) {
    return GraphExpr::map_entry(VS_TRY(lower_gql_expr(*p.base, scope, bases)), p.key);
  }
  if (alias == nullptr) {
    return Err(EngineError::gql_semantic(GqlSemanticCode::InvalidPropertyAccess,
                                         "graph-row lowering supports property access only on bound aliases",
                                         p.base->span));
  }
  auto it = scope.find(*alias);
  // A name outside the scope is not refused here; with no kind to choose by, it lowers as a plain
  // property.
  if (it == scope.end()) return GraphExpr::property(*alias, p.key);
  return lower_gql_property_access(*alias, it->second, p.key, p.key_span);
}

// Parts are lowered in source order, operand, then each WHEN with its THEN, then ELSE, so the
// refusal returned is the leftmost one. A missing operand or ELSE is handed on as an empty
// optional, not as a null literal.
Result<GraphExpr> lower_case(const GqlExpr::Case& c, const GqlAliasScope& scope, GqlPropertyBases bases) {
  std::optional<GraphExpr> operand;
  if (c.operand) operand = VS_TRY(lower_gql_expr(*c.operand, scope, bases));
  std::vector<query::GraphCaseBranch> branches;
  branches.reserve(c.branches.size());
  for (const GqlCaseBranch& b : c.branches) {
    GraphExpr when = VS_TRY(lower_gql_expr(b.when, scope, bases));
    GraphExpr then = VS_TRY(lower_gql_expr(b.then, scope, bases));
    branches.push_back(query::GraphCaseBranch{std::move(when), std::move(then)});
  }
  std::optional<GraphExpr> else_expr;
  if (c.else_expr) else_expr = VS_TRY(lower_gql_expr(*c.else_expr, scope, bases));
  return GraphExpr::case_of(std::move(operand), std::move(branches), std::move(else_expr));
}

Result<GraphExpr> lower_map(const GqlMapLiteral& m, const GqlAliasScope& scope, GqlPropertyBases bases) {
  // Source order, so that of repeated keys the last one written stays.
  std::map<std::string, GraphExpr, std::less<>> entries;
  // Each value is lowered even if a later entry replaces it, so `{a: 1, a: 2}` keeps 2, but a
  // refusal in the first value would still fail the whole map.
  for (const GqlMapEntry& entry : m.entries) {
    entries.insert_or_assign(entry.key, VS_TRY(lower_gql_expr(entry.value, scope, bases)));
  }
  return GraphExpr::map(std::move(entries));
}

}  // namespace

// The table is positional, so a change to the order of GqlBinaryOp must be made here too. The
// compiler rejects more than 16 entries, but fewer would be filled silently with the zero
// enumerator.
query::GraphBinaryOp graph_binary_op_from_gql(GqlBinaryOp op) {
  using B = query::GraphBinaryOp;
  // In GqlBinaryOp order.
  static constexpr std::array<B, 16> kOps = {
      B::Or, B::And, B::Add, B::Sub, B::Mul, B::Div, B::Eq, B::Neq,
      B::Lt, B::Le,  B::Gt,  B::Ge,  B::In,  B::StartsWith, B::EndsWith, B::Contains,
  };
  return enum_lookup(op, kOps, B::Eq);
}

// Positional like the operator table: the kind at position 2 maps to Avg.
query::GraphAggregateFunction graph_aggregate_from_gql(GqlAggregateKind kind) {
  using A = query::GraphAggregateFunction;
  // In GqlAggregateKind order.
  static constexpr std::array<A, 6> kFunctions = {A::Count, A::Sum, A::Avg, A::Min, A::Max, A::Collect};
  return enum_lookup(kind, kFunctions, A::Count);
}

// A supported function keeps its id unchanged, since both sides share FunctionId. Metadata calls
// that lower_gql_metadata_call left unresolved also arrive here through lower_call.
Result<FunctionId> graph_function_of_call(const GqlExpr::FunctionCall& call) {
  if (query::is_graph_row_function(call.function)) return call.function;
  return Err(EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, "unsupported GQL scalar function",
                                       call.name_span));
}

std::optional<GraphExpr> lower_gql_metadata_call(const GqlExpr::FunctionCall& call, const GqlAliasScope& scope) {
  const std::vector<GqlExpr>& args = call.args;
  // This form needs its own match because its argument is a call, not a bare name, and the
  // one-argument path below would give up on it. With `r` bound as an edge, `id(startNode(r))`
  // reads From of `r` and the end form reads To, with no node looked up.
  if (auto id_of = match_id_of_endpoint_call(call)) {
    if (const std::string* alias = bare_name(*id_of->variable)) {
      auto it = scope.find(*alias);
      if (it != scope.end() && it->second == GraphBindingKind::Edge) {
        return GraphExpr::edge_field(*alias, id_of->endpoint == GqlEndpoint::Start ? GraphEdgeField::From
                                                                                    : GraphEdgeField::To);
      }
    }
    // A matched call whose alias is unbound or not an edge stops here and is left to the caller's
    // next forms.
    return std::nullopt;
  }
  if (args.size() != 1) return std::nullopt;
  const std::string* alias = bare_name(args[0]);
  if (alias == nullptr) return std::nullopt;
  auto it = scope.find(*alias);
  if (it == scope.end()) return std::nullopt;
  // The kind picks the column of the table, so one function reads a node field or an edge field
  // depending on its alias. Path and scalar aliases have no metadata and fall through to the empty
  // result.
  if (it->second == GraphBindingKind::Node) {
    if (auto f = node_metadata_field(call.function)) return GraphExpr::node_field(*alias, *f);
  } else if (it->second == GraphBindingKind::Edge) {
    if (auto f = edge_metadata_field(call.function)) return GraphExpr::edge_field(*alias, *f);
  }
  return std::nullopt;
}

Result<GraphExpr> lower_gql_property_access(std::string_view alias, GraphBindingKind kind, std::string_view key,
                                            SourceSpan key_span) {
  // The default branch takes every kind not named here, so a new binding kind would be read as a
  // map value unless it gets its own case.
  switch (kind) {
    case GraphBindingKind::Node:
    case GraphBindingKind::Edge:
      return GraphExpr::property(std::string(alias), std::string(key));
    case GraphBindingKind::Path:
      return Err(EngineError::gql_semantic(
          GqlSemanticCode::InvalidPropertyAccess,
          fmt::format("paths do not have properties; use length(p), nodeIds(p), or edgeIds(p) instead of '.{}'", key),
          key_span));
    default:
      // A scalar alias holds a value: `m.a` reads the key of a map.
      return GraphExpr::map_entry(GraphExpr::binding(std::string(alias)), std::string(key));
  }
}

namespace {

// Handles one level and sends children back through lower_gql_expr, not through itself, so that
// each nested expression receives its own span. The last branch has no type test: a new GqlExpr
// alternative lands there and fails to compile unless it has a `map` that lower_map accepts.
Result<GraphExpr> lower_gql_node(const GqlExpr& e, const GqlAliasScope& scope, GqlPropertyBases bases) {
  return std::visit(
      [&](const auto& n) -> Result<GraphExpr> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Literal>) {
          return gql_literal_as<GraphExpr>(n.value);
        } else if constexpr (std::is_same_v<T, GqlExpr::Parameter>) {
          return GraphExpr::param(n.name);
        } else if constexpr (std::is_same_v<T, GqlExpr::Variable>) {
          // Names are not checked against the scope here; an unknown one still becomes a binding.
          return GraphExpr::binding(n.name);
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          return lower_property(n, scope, bases);
        } else if constexpr (std::is_same_v<T, GqlExpr::Unary>) {
          GraphExpr operand = VS_TRY(lower_gql_expr(*n.operand, scope, bases));
          // Not is the only operator tested, so any other unary operator becomes Neg.
          return GraphExpr::unary(n.op == GqlUnaryOp::Not ? query::GraphUnaryOp::Not : query::GraphUnaryOp::Neg,
                                  std::move(operand));
        } else if constexpr (std::is_same_v<T, GqlExpr::Binary>) {
          GraphExpr left = VS_TRY(lower_gql_expr(*n.left, scope, bases));
          GraphExpr right = VS_TRY(lower_gql_expr(*n.right, scope, bases));
          return GraphExpr::binary(std::move(left), graph_binary_op_from_gql(n.op), std::move(right));
        } else if constexpr (std::is_same_v<T, GqlExpr::IsNull>) {
          GraphExpr operand = VS_TRY(lower_gql_expr(*n.operand, scope, bases));
          return n.negated ? GraphExpr::is_not_null(std::move(operand)) : GraphExpr::is_null(std::move(operand));
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          return lower_call(n, scope, bases);
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          // Stays empty for an aggregate written without an argument, which is passed on as such.
          std::optional<GraphExpr> arg;
          if (n.arg) arg = VS_TRY(lower_gql_expr(*n.arg, scope, bases));
          return GraphExpr::aggregate(graph_aggregate_from_gql(n.kind), n.distinct, std::move(arg));
        } else if constexpr (std::is_same_v<T, GqlExpr::Exists>) {
          return Err(EngineError::gql_semantic(
              GqlSemanticCode::InvalidReturnExpression,
              "EXISTS subqueries are supported only in graph pipeline predicate execution", e.span));
        } else if constexpr (std::is_same_v<T, GqlExpr::Case>) {
          return lower_case(n, scope, bases);
        } else if constexpr (std::is_same_v<T, GqlExpr::List>) {
          return GraphExpr::list(VS_TRY(lower_all(n.items, scope, bases)));
        } else {
          return lower_map(n.map, scope, bases);
        }
      },
      e.node);
}

}  // namespace

Result<GraphExpr> lower_gql_expr(const GqlExpr& e, const GqlAliasScope& scope, GqlPropertyBases bases) {
  GraphExpr out = VS_TRY(lower_gql_node(e, scope, bases));
  // Set in this one place for every form, so the branches above need not do it. It covers only the
  // outermost GraphExpr of each level: for `m.a` on a scalar alias the map entry gets the span,
  // while the binding built inside it is not touched here.
  out.span = e.span;
  return out;
}

}  // namespace velstrand::gql
