// Function calls, told apart by the function the parser resolved: a value
// function, computed by the graph-row function evaluator on converted
// arguments, or a call the evaluator's rules answer. For the read
// evaluator those are id(startNode(r)) and id(endNode(r)) of an edge alias
// and the metadata functions of a node or edge alias, which read one field
// column of the row and evaluate no argument.
#include <fmt/format.h>

#include <iterator>
#include <utility>
#include <vector>

#include "gql/lower/read/gql_eval.h"
#include "gql/lower/read/gql_eval_internal.h"
#include "gql/syntax/gql_names.h"
#include "query/expr/gql_bridge.h"
#include "query/expr/scalar_functions.h"

namespace velstrand::gql {

using namespace eval_detail;

namespace {

using query::FunctionId;

// One argument of a scalar function, in the form the function takes.
Result<RowValue> eval_function_argument(const GqlExpr& arg, std::string_view name, const GqlEvalRules& rules,
                                        size_t depth) {
  const GqlValue value = VS_TRY(eval_value_at(arg, rules, depth + 1));
  std::optional<RowValue> scalar = VS_TRY(query::gql_value_to_row_value(value));
  if (!scalar) return Err(rules.function_input_error(name, arg.span));
  return std::move(*scalar);
}

// The arity first, before any argument is evaluated; coalesce stops at its
// first argument that is not Null.
[[gnu::noinline]] Result<GqlEvalOutcome> eval_gql_function(FunctionId f, const GqlExpr::FunctionCall& call,
                                                           SourceSpan span, const GqlEvalRules& rules, size_t depth) {
  VS_TRY(check_scalar_function_arity(call.function, call.name, call.args.size(), span));
  if (f == FunctionId::Coalesce) {
    size_t taken = 0;
    RowValue out = VS_TRY(query::eval_coalesce_lazily(call.args.size(), [&](size_t i) {
      taken = i;
      return eval_function_argument(call.args[i], call.name, rules, depth);
    }));
    return scalar_to_gql_value(std::move(out), call.args[taken].span);
  }
  std::vector<RowValue> args;
  for (const GqlExpr& arg : call.args) args.push_back(VS_TRY(eval_function_argument(arg, call.name, rules, depth)));
  RowValue out = VS_TRY(query::eval_scalar_function(f, args));
  return scalar_to_gql_value(std::move(out), span);
}

Result<GqlEvalOutcome> eval_metadata_call(const GqlExpr::FunctionCall& call, SourceSpan span,
                                          const GqlEvalContext& c) {
  if (call.args.size() != 1) return Err(invalid_expression("GQL scalar functions expect one argument", span));
  const auto* var = std::get_if<GqlExpr::Variable>(&call.args[0].node);
  if (var == nullptr) return Err(invalid_expression("GQL scalar functions expect a bound alias argument", span));
  const auto it = c.aliases.find(var->name);
  if (it == c.aliases.end()) return Err(invalid_expression("unknown alias during GQL function evaluation", span));
  if (call.function == query::FunctionId::Type) {
    return lookup_row_column(c, {GqlColumnKey::EdgeField{var->name, GraphEdgeField::Label}});
  }
  if (call.function == query::FunctionId::Labels) {
    return lookup_row_column(c, {GqlColumnKey::NodeField{var->name, GraphNodeField::Labels}});
  }
  const std::optional<GqlMetadataField> field = gql_metadata_field(call.function);
  if (!field) return Err(invalid_expression("unsupported GQL scalar function", span));
  const std::optional<GqlColumnKey> column = gql_metadata_column(*field, var->name, it->second.kind);
  if (!column) return Err(invalid_expression("metadata function target does not support this metadata field", span));
  return lookup_row_column(c, *column);
}

}  // namespace

std::optional<GqlColumnKey> gql_metadata_column(GqlMetadataField field, const std::string& alias,
                                                GraphBindingKind kind) {
  using NF = GraphNodeField;
  using EF = GraphEdgeField;
  struct Fields {
    std::optional<NF> node;
    std::optional<EF> edge;
  };
  static constexpr Fields kFields[] = {
      {NF::Id, EF::Id},                // id
      {NF::Key, std::nullopt},         // elementKey
      {NF::Weight, EF::Weight},        // weight
      {NF::CreatedAt, EF::CreatedAt},  // createdAt
      {NF::UpdatedAt, EF::UpdatedAt},  // updatedAt
      {std::nullopt, EF::ValidFrom},   // validFrom
      {std::nullopt, EF::ValidTo},     // validTo
  };
  const size_t code = static_cast<size_t>(field);
  if (code >= std::size(kFields)) return std::nullopt;
  const Fields& f = kFields[code];
  if (kind == GraphBindingKind::Node && f.node) return GqlColumnKey{GqlColumnKey::NodeField{alias, *f.node}};
  if (kind == GraphBindingKind::Edge && f.edge) return GqlColumnKey{GqlColumnKey::EdgeField{alias, *f.edge}};
  return std::nullopt;
}

namespace eval_detail {

Result<GqlEvalOutcome> eval_gql_call(const GqlExpr::FunctionCall& call, SourceSpan span, const GqlEvalRules& rules,
                                     size_t depth) {
  if (is_gql_value_function(call)) {
    return eval_gql_function(call.function, call, span, rules, depth);
  }
  return rules.other_call(call, span);
}

Result<GqlEvalOutcome> eval_column_call(const GqlExpr::FunctionCall& call, SourceSpan span, const GqlEvalContext& c) {
  if (const auto id_of = match_id_of_endpoint_call(call)) {
    const std::string& name = std::get<GqlExpr::Variable>(id_of->variable->node).name;
    const auto it = c.aliases.find(name);
    if (it == c.aliases.end() || it->second.kind != GraphBindingKind::Edge) {
      return Err(invalid_expression("startNode()/endNode() inside id() expects an edge alias", span));
    }
    const GraphEdgeField end = id_of->endpoint == GqlEndpoint::Start ? GraphEdgeField::From : GraphEdgeField::To;
    return lookup_row_column(c, {GqlColumnKey::EdgeField{name, end}});
  }
  return eval_metadata_call(call, span, c);
}

}  // namespace eval_detail

}  // namespace velstrand::gql
