// The semantic pass over a parsed read query: the checks that run before
// lowering. It walks each query part clause by clause with an alias scope,
// binds pattern variables, projection columns and CALL outputs, resolves
// every name an expression uses, records the parameters the query
// references, places aggregates and EXISTS, checks function calls and makes
// the UNION branches agree on their columns.
//
// The pass reads no storage and changes nothing but the scope it is given;
// the first failure stops it and is returned (GqlSemantic, GqlParameter,
// GqlUnsupported or InvalidOperation). Its walks recurse once per level of
// the tree, whose height the parser bounds; a caller with a deep statement
// runs the pass on a large stack (gql_deep_stack.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_options.h"
#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_expr.h"
#include "util/result.h"

namespace velstrand::gql {

using query::GraphBindingKind;

// One bound alias. `is_explicit` is false only for the generated names of
// anonymous node patterns, which `*` projections leave out.
struct GqlAliasBinding {
  std::string name;
  SourceSpan span;
  bool is_explicit = true;
  GraphBindingKind kind = GraphBindingKind::Node;
};

using GqlAliasBindings = std::map<std::string, GqlAliasBinding, std::less<>>;
using GqlNameSet = std::set<std::string, std::less<>>;
using GqlParamSpans = std::map<std::string, SourceSpan, std::less<>>;

// The state the pass works on. `aliases` lists the names the query writes
// in binding order (the order of a later `*`); `bindings` also holds the
// generated anonymous-node names. `params` is read only and must outlive
// the scope.
struct GqlSemanticScope {
  std::vector<std::string> aliases;
  GqlAliasBindings bindings;
  const GqlParamMap* params = nullptr;
  uint64_t anonymous_node_counter = 0;
  GqlNameSet referenced_params;
  // The first reference of each parameter within one query part; spans
  // merged in from UNION branches and subquery bodies replace earlier ones.
  GqlParamSpans param_spans;
};

struct GqlColumnMeta {
  std::string name;
  SourceSpan span;
  GraphBindingKind kind = GraphBindingKind::Scalar;
};

struct GqlProjectionColumn {
  std::string name;
  std::optional<std::string> alias;
  GqlExpr expr;
  SourceSpan span;
};

struct GqlProjectionColumns {
  // A bare `*`: the scope's aliases at that point.
  struct Names {
    std::vector<std::string> names;
    SourceSpan span;
  };
  using Items = std::vector<GqlProjectionColumn>;
  std::variant<Names, Items> v;
};

// The analysed records point into the statement tree they were made from
// (labels, types, property maps, WHERE, the projection as written) rather
// than copying those parts: the tree must outlive them. GqlAnalyzedQuery
// owns its tree and can only be moved, which keeps those pointers valid.
struct GqlAnalyzedNodePattern {
  std::string alias;  // the variable, or the generated name of an anonymous node
  std::span<const GqlIdent> labels;
  std::optional<std::string> variable;
  const std::vector<GqlMapEntry>* properties = nullptr;  // null when not written
  SourceSpan span;
};

// Relationship i of a path joins node i and node i + 1.
struct GqlAnalyzedRelationship {
  std::optional<GqlHopRange> quantifier;
  std::string left_alias;
  std::string right_alias;
  std::span<const GqlIdent> types;
  std::optional<std::string> alias;
  std::optional<std::string> variable;
  const std::vector<GqlMapEntry>* properties = nullptr;  // null when not written
  SourceSpan span;
  GqlDirection direction = GqlDirection::Outgoing;
};

struct GqlAnalyzedPathPattern {
  std::optional<GqlIdent> path_alias;
  std::vector<GqlAnalyzedNodePattern> nodes;
  std::vector<GqlAnalyzedRelationship> relationships;
  SourceSpan span;
};

struct GqlAnalyzedMatch {
  std::vector<GqlAnalyzedPathPattern> patterns;
  const GqlExpr* where = nullptr;
  SourceSpan span;
  bool optional = false;
};

struct GqlAnalyzedProjection {
  const GqlProjection* projection = nullptr;  // as written
  GqlProjectionColumns columns;
  std::vector<GqlColumnMeta> column_meta;  // one per output column, in order
  bool is_return = false;
  bool distinct = false;
};

struct GqlAnalyzedShortestPath {
  GqlIdent path_alias;
  std::string start_alias;
  std::string end_alias;
  std::span<const GqlIdent> types;
  GqlDirection direction = GqlDirection::Outgoing;
  bool all = false;  // every shortest path rather than one
  std::optional<GqlHopRange> hops;  // the bounds as written
  bool optional = false;
  SourceSpan span;
};

struct GqlSubqueryAnalysis;

struct GqlAnalyzedClause {
  struct MatchGroup {
    std::vector<GqlAnalyzedMatch> matches;
  };
  struct Call {
    Box<GqlSubqueryAnalysis> body;
    SourceSpan span;
  };
  // Variant order: Projection, MatchGroup, ShortestPath, Call.
  std::variant<GqlAnalyzedProjection, MatchGroup, GqlAnalyzedShortestPath, Call> v;
};

struct GqlBranchAnalysis {
  std::vector<GqlAnalyzedClause> clauses;
  GqlProjectionColumns columns;  // of its final RETURN
  SourceSpan span;
  SourceSpan union_span;
  bool all = false;
};

struct GqlQueryAnalysis {
  std::vector<GqlAnalyzedClause> clauses;  // the first branch
  std::vector<GqlBranchAnalysis> branches;  // each further UNION branch
};

struct GqlSubqueryAnalysis {
  GqlQueryAnalysis analysis;
  std::vector<std::string> imports;  // outer aliases the body refers to
  std::vector<GqlColumnMeta> output;
  GqlNameSet referenced_params;
  GqlParamSpans param_spans;
};

// ---- the pass (gql_semantic.cc) ----

// Analyses every branch: the first in `scope` itself (its aliases stay
// there), each further one in a fresh scope from the aliases `scope` held
// at entry. The parameter bookkeeping of all branches ends in `scope`.
Result<GqlQueryAnalysis> analyze_gql_query(GqlSemanticScope& scope, const GqlQuery& query);
// The same for a CALL or EXISTS body.
Result<GqlQueryAnalysis> analyze_gql_subquery_body(GqlSemanticScope& scope, const GqlSubquery& body);
Result<std::vector<GqlAnalyzedClause>> analyze_gql_clauses(GqlSemanticScope& scope,
                                                           const std::vector<GqlClause>& clauses);
Result<void> declare_gql_alias(GqlSemanticScope& scope, const GqlIdent& ident, GraphBindingKind kind);
Result<std::string> resolve_shortest_path_endpoint(const GqlSemanticScope& scope,
                                                   const GqlNodePattern& endpoint);
Result<std::vector<GqlColumnMeta>> final_return_column_meta(const std::vector<GqlAnalyzedClause>& clauses);
GqlProjectionColumns gql_projection_columns(const GqlAnalyzedProjection& projection);
std::vector<std::string> gql_projection_column_names(const GqlProjectionColumns& columns);

// "__node", "__edge", and every name beginning "__gql_" or "__vl_".
bool is_reserved_gql_alias(std::string_view name);
// "Node", "Edge", "Path" or "Scalar".
std::string_view gql_binding_kind_name(GraphBindingKind kind);
// Adds a body's or a branch's parameter bookkeeping to `scope`.
void merge_gql_param_bookkeeping(GqlSemanticScope& scope, const GqlNameSet& names,
                                 const GqlParamSpans& spans);

// ---- projections (gql_semantic_projection.cc) ----

Result<GqlAnalyzedProjection> analyze_gql_projection(GqlSemanticScope& scope,
                                                     const GqlProjection& projection);
std::vector<GqlProjectionColumn> expand_projection_star(const GqlSemanticScope& scope, SourceSpan star_span);
// The display text that names an unaliased RETURN column; never fails.
std::string gql_expr_text(const GqlExpr& e);
bool gql_expr_contains_aggregate(const GqlExpr& e);
bool gql_clause_contains_aggregate(const GqlClause& c);

// ---- expressions and function calls (gql_semantic_expr.cc) ----

struct GqlExprCheck {
  const GqlNameSet* extra_names = nullptr;  // null: none
  bool allow_aggregate = false;
  bool in_aggregate = false;
  bool allow_exists = false;
  // A part written as one of these items' expressions (same_gql_expr)
  // reads that item's column and is not checked further: the ORDER BY of a
  // WITH. Null: none.
  const std::vector<GqlProjectionColumn>* item_columns = nullptr;
};

Result<void> check_gql_expr(GqlSemanticScope& scope, const GqlExpr& e, const GqlExprCheck& how);

// What a function call check needs from the walk that meets the call:
// `check_argument` checks one argument (`graph` is true for the alias
// argument of a graph function), `binding_kind` gives the kind of a bound
// alias. Read queries and mutation expressions share the call rules and
// differ in these two.
struct GqlCallChecks {
  std::function<Result<void>(const GqlExpr& arg, bool graph)> check_argument;
  std::function<std::optional<GraphBindingKind>(std::string_view name)> binding_kind;
};
// Scalar functions by argument count, graph functions by the binding kind
// of their one alias argument; anything else is refused as unsupported.
Result<void> check_gql_function_call(const GqlExpr::FunctionCall& call, const GqlCallChecks& checks);
Result<void> check_gql_call_expr(GqlSemanticScope& scope, const GqlExpr::FunctionCall& call,
                                 const GqlExprCheck& how);
// Whether the call computes on argument values (coalesce ... last) rather
// than reading the binding of its alias argument.
bool is_gql_value_function(const GqlExpr::FunctionCall& call);
Result<void> check_gql_scalar_call_arity(const GqlExpr::FunctionCall& call);
// "function '{}' expects {}" (the name as written; "exactly one argument",
// "two or three arguments" or "at least one argument") at `span` when
// `count` arguments do not fit the value function `f`.
Result<void> check_scalar_function_arity(query::FunctionId f, std::string_view name, size_t count, SourceSpan span);
// The function's name as messages write it: "id", "elementKey", "weight",
// "createdAt", "updatedAt", "validFrom", "validTo".
std::string_view gql_metadata_function_name(GqlMetadataField f);

// id(startNode(x)) or id(endNode(x)), any case, x a variable: the endpoint
// and the variable expression.
struct GqlIdOfEndpoint {
  GqlEndpoint endpoint;
  const GqlExpr* variable;
};
std::optional<GqlIdOfEndpoint> match_id_of_endpoint_call(const GqlExpr::FunctionCall& call);

// ---- subqueries (gql_semantic_subquery.cc) ----

Result<GqlSubqueryAnalysis> analyze_gql_subquery(const GqlSubquery& body,
                                                 const std::vector<std::string>& outer_aliases,
                                                 const GqlAliasBindings& outer_bindings,
                                                 const GqlParamMap& params);
void collect_outer_references(const GqlClause& c, const GqlAliasBindings& outer, GqlNameSet& found);
void collect_outer_expr_references(const GqlExpr& e, const GqlAliasBindings& outer, GqlNameSet& found);

// ---- path patterns (gql_semantic_patterns.cc) ----

Result<GqlAnalyzedPathPattern> analyze_path_pattern(GqlSemanticScope& scope, const GqlPathPattern& pattern);
Result<GqlAnalyzedNodePattern> analyze_node_pattern(GqlSemanticScope& scope, const GqlNodePattern& node);

// ---- read statement preparation (gql_read_analysis.cc) ----

// A read query after the pass, with what the later stages read of it.
struct GqlAnalyzedQuery {
  GqlAnalyzedQuery() = default;
  GqlAnalyzedQuery(GqlAnalyzedQuery&&) = default;
  GqlAnalyzedQuery& operator=(GqlAnalyzedQuery&&) = default;

  GqlQuery query;  // `analysis` points into it
  std::vector<std::string> aliases;  // the scope after the first branch
  GqlAliasBindings bindings;
  GqlQueryAnalysis analysis;
  std::vector<std::string> referenced_params;  // bytewise order
  GqlProjectionColumns output_columns;
  GqlParamSpans param_spans;
};

Result<GqlAnalyzedQuery> analyze_gql_read_query(GqlQuery query, const GqlParamMap& params);

}  // namespace velstrand::gql
