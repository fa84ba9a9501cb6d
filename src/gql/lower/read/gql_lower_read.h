// Read-query lowering: an analysed read query becomes either one
// GraphRowQuery (a single MATCH ... RETURN, whose ORDER BY, SKIP and LIMIT
// stay in GQL form for the route to apply) or a GraphPipelineQuery (every
// other shape: WITH, UNION, CALL and EXISTS, aggregates, shortest paths),
// with the pushdown notes, residual conjuncts, warnings and plan notes the
// read plan shows.
//
// Lowering reads no storage. The first refusal is returned (GqlSemantic,
// GqlUnsupported, GqlParameter or InvalidOperation) and everything built
// for the statement is dropped. A lowered request that would nest deeper
// than the request cap (query/expr/nesting.h) is refused here, with the
// span of the expression that is too deep, so that no later walk meets it.
// The walks recurse once per level of the analysed tree, whose height the
// parser bounds: a caller with a deep statement runs lowering on the deep
// stack (gql_deep_stack.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_options.h"
#include "gql/bind/gql_semantic.h"
#include "gql/lower/read/gql_lower_match.h"
#include "query/requests/graph_pipeline.h"
#include "query/requests/graph_row_query.h"
#include "query/requests/graph_validate_expr.h"
#include "util/result.h"

namespace velstrand::query {
struct PreparedGraphRowSlot;
}

namespace velstrand::gql {

// One path variable composed from consecutive fixed Edge pieces, in the
// form graph-row normalization takes: `scope` is empty for a required
// MATCH, else the index of the optional group piece whose list holds the
// pieces.
using FixedPathScope = query::GraphFixedPathScope;

// The graph-row route's target (GqlReadTarget::GraphRows), outside it so
// that its defaults hold where the variant is declared.
struct GqlGraphRowTarget {
  query::GraphRowQuery query;
  std::optional<uint64_t> limit;  // filled by the route, not by lowering
  std::vector<FixedPathScope> fixed_path_scopes;
  std::map<std::string, std::vector<uint64_t>, std::less<>> edge_identities;
  // One per MATCH clause with two or more pieces that bind edges.
  std::vector<query::GraphEdgeDistinctGroup> edge_distinct_groups;
  // The pattern falls into parts that share no node: its rows are their
  // product (normalization's product_of_parts).
  bool product_of_parts = false;
  // The normalized form and the memos the calls of this read fill and
  // read (the read's runs differ at most in the keys of its node
  // patterns), shared by copies.
  std::shared_ptr<query::PreparedGraphRowSlot> prepared;
};

struct GqlReadTarget {
  using GraphRows = GqlGraphRowTarget;
  struct Pipeline {
    query::GraphPipelineQuery query;
  };
  std::variant<GraphRows, Pipeline> v;
};

// A RETURN tail's SKIP (0 when absent) and LIMIT, evaluated.
struct GqlEvaluatedTail {
  std::optional<uint64_t> limit;
  uint64_t skip = 0;
};

struct GqlLoweredRead {
  GqlAnalyzedQuery analyzed;
  GqlReadTarget target;
  std::vector<GqlExpr> residual_filters;
  std::vector<GqlPushdownNote> pushdown_notes;
  std::vector<std::string> warnings;
  std::vector<std::string> plan_notes;
  // The graph-row route's final RETURN tail, as written.
  std::vector<GqlOrderItem> order_items;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
  // The same tail as lowered into the graph-row target's order and page
  // window (lower_gql_graph_row_tail): the ORDER BY items with RETURN
  // aliases resolved, SKIP and LIMIT evaluated.
  std::vector<GqlOrderItem> resolved_order;
  GqlEvaluatedTail tail;
};

// A call's values bound into a kept read (gql_param_slots.h): the request
// and the pushdown notes that take the place of the read's own for that
// call, `query` for a graph-row read, `pipeline` for a pipeline (its
// `query` then empty). Where a function takes one, null means the read's
// own.
struct GqlGraphRowBinding {
  query::GraphRowQuery query;
  std::optional<query::GraphPipelineQuery> pipeline;
  std::vector<GqlPushdownNote> pushdown_notes;
};

// The stages of one lowered query part or UNION chain and its side lists.
struct GqlLoweredPipeline {
  std::vector<query::GraphPipelineStage> stages;
  std::vector<GqlExpr> residual_filters;
  std::vector<GqlPushdownNote> pushdown_notes;
  std::vector<std::string> warnings;
  std::vector<std::string> plan_notes;
};

Result<GqlLoweredRead> lower_gql_read_query(GqlAnalyzedQuery analyzed, const GqlParamMap& params,
                                            const GqlOptions& options);

// One output column of a lowered read's final RETURN: its name, the
// expression it shows and where it is written (for RETURN *, the variable
// at the span where its alias was bound).
struct GqlOutputColumn {
  std::string name;
  GqlExpr expr;
  SourceSpan span;
};

std::vector<GqlOutputColumn> gql_output_columns(const GqlLoweredRead& read);
// The names of gql_output_columns alone, without copying an expression.
std::vector<std::string> gql_output_column_names(const GqlLoweredRead& read);

// ---- route choice (gql_lower_read.cc) ----

// No UNION; one MATCH block and a plain RETURN (not DISTINCT, no WHERE);
// the leading MATCH clauses the query records are that block's.
bool is_simple_gql_read_shape(const GqlQuery& query);
bool gql_clause_has_aggregate(const GqlClause& clause);
bool gql_expr_has_aggregate(const GqlExpr& e);
// An EXISTS anywhere in the clauses, or a CALL clause among them.
bool gql_clauses_have_exists(const std::vector<GqlClause>& clauses);
bool contains_exists_subquery(const GqlExpr& e);

// ---- the graph-row route (gql_lower_graph_rows.cc) ----

// The whole graph-row route of lower_gql_read_query: `graph_params` are
// `params` as request parameters.
Result<GqlLoweredRead> lower_gql_graph_row_route(GqlAnalyzedQuery analyzed, const GqlParamMap& params,
                                                 PropMap graph_params, const GqlOptions& options);

Result<std::vector<FixedPathScope>> lower_fixed_path_scope(const GqlAnalyzedPathPattern& path,
                                                           const std::vector<query::GraphPatternPiece>& clause_pieces,
                                                           std::vector<uint64_t> optional_scope, uint64_t first_index);
query::GraphRowQuery build_gql_graph_row_query(PropMap params,
                                               std::vector<query::GraphNodePattern> nodes,
                                               std::vector<query::GraphPatternPiece> pieces,
                                               const GqlOptions& options);
bool graph_pattern_is_anchored(const std::vector<query::GraphNodePattern>& nodes,
                               const std::vector<query::GraphPatternPiece>& pieces);
Result<void> finalize_gql_graph_rows(const GqlPatternContext& ctx, const GqlAnalyzedQuery& analyzed,
                                     bool include_plan, GqlReadTarget& target);

// ---- the pipeline route (gql_lower_pipeline.cc) ----

// `depth`: the subquery depth of the part (0 for the statement); `scope`:
// the aliases an enclosing query hands in.
Result<GqlLoweredPipeline> lower_gql_read_pipeline(const std::vector<GqlAnalyzedClause>& clauses,
                                                   const GqlParamMap& params, const GqlOptions& options,
                                                   uint64_t depth, const GqlAliasScope& scope);
Result<GqlLoweredPipeline> lower_gql_union_chain(const GqlQueryAnalysis& query, const GqlParamMap& params,
                                                 const GqlOptions& options, uint64_t depth,
                                                 const GqlAliasScope& scope);
Result<query::GraphExpr> lower_gql_pipeline_expr(const GqlExpr& e, const GqlAliasScope& scope,
                                                 const GqlParamMap& params, const GqlOptions& options,
                                                 uint64_t depth);
// How an item that is the bare variable `name` is projected: whole elements
// for a node, an edge or a path of `scope`, Auto for anything else.
query::GraphItemProjection gql_bare_variable_projection(const GqlAliasScope& scope, std::string_view name);
Result<query::GraphProjectItem> lower_gql_projection_item(const GqlProjectionColumn& item, const GqlAliasScope& scope,
                                                          const GqlParamMap& params, const GqlOptions& options,
                                                          uint64_t depth);
// One WITH or RETURN of a part as its Project stage, appended to `stages`
// (gql_lower_projection.cc). A WITH leaves its columns as `scope`.
Result<void> lower_gql_projection_stage(const GqlAnalyzedProjection& p, GqlAliasScope& scope,
                                         const GqlParamMap& params, const GqlOptions& options, uint64_t depth,
                                         std::vector<query::GraphPipelineStage>& stages);
Result<query::GraphSubqueryStage> lower_gql_call_subquery(const GqlAnalyzedClause::Call& call,
                                                          const GqlAliasScope& scope, const GqlParamMap& params,
                                                          const GqlOptions& options, uint64_t depth);
Result<query::GraphExpr> lower_exists_subquery(const GqlSubquery& body, const GqlAliasScope& scope,
                                               const GqlParamMap& params, const GqlOptions& options, uint64_t depth);
// The residual conjuncts of the context lowered and folded left-deep with
// AND; none when there are none.
Result<std::optional<query::GraphExpr>> lower_residual_conjuncts(const GqlPatternContext& ctx);
// The operands of a tree of binary AND, left to right.
std::vector<const GqlExpr*> split_and_conjuncts(const GqlExpr& e);
std::optional<GqlExpr> fold_and_conjuncts(std::vector<GqlExpr> conjuncts);
// The span fold_and_conjuncts gives the AND of `conjuncts` (not empty).
SourceSpan gql_conjuncts_span(const std::vector<GqlExpr>& conjuncts);
void declare_pattern_aliases(const GqlAnalyzedPathPattern& pattern, GqlAliasScope& scope);

// ---- shared pieces ----

// The page of a statement's own query: skip 0, the cursor option, a limit
// of max(max_rows, 1); its output: ids, with compact_rows and
// include_vectors from the options.
query::GraphPageRequest gql_statement_page(const GqlOptions& options);
query::GraphOutputOptions gql_statement_output(const GqlOptions& options);
// The 22 pipeline limits: the part of the options they are.
query::GraphPipelineOptions gql_pipeline_options(const GqlOptions& options);
// The statement's parameters as request parameters (the same values); a
// value nesting deeper than the request cap is refused (GqlParameter, at
// the reference `spans` records, else line 1, column 1).
Result<PropMap> gql_graph_params(const GqlParamMap& params, const GqlParamSpans* spans = nullptr);
// The refusal gql_graph_params(params, spans) gives, without copying the
// values: the first parameter, by name, nesting deeper than the cap.
Result<void> check_gql_param_depths(const GqlParamMap& params, const GqlParamSpans* spans = nullptr);
// Of `params`, those `names` lists, as request parameters; names without a
// value are left out. A value nesting too deep fails as in gql_graph_params
// (no spans).
Result<PropMap> gql_named_graph_params(const GqlParamMap& params, const query::GraphParamNames& names);
// A lowered expression nesting deeper than the request cap, refused at
// `span` (GqlUnsupported "deep expression nesting").
Result<void> check_lowered_expr_depth(const query::GraphExpr& e, SourceSpan span);
// Drops every text equal to its predecessor, keeping the first of each run:
// [a, a, b, a] becomes [a, b, a].
void dedup_strings(std::vector<std::string>& texts);
// Sorts ascending (byte-wise), then dedup_strings: each text once.
void sort_dedup_strings(std::vector<std::string>& texts);

// ---- debug text (gql_lower_debug_text.cc) ----

// One line per part of the lowered record: the route, then its node
// patterns, pieces, WHERE and RETURN items (graph rows) or its stages
// (pipeline), the fixed path scopes and edge identities, then the side
// lists and the GQL RETURN tail. For tests and diagnostics.
std::string gql_lowered_read_debug_text(const GqlLoweredRead& read);

}  // namespace velstrand::gql
