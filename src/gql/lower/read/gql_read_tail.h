// The RETURN tail of a graph-row read (ORDER BY, SKIP or OFFSET, LIMIT),
// finished before the query runs: RETURN aliases in tail expressions are
// replaced by the expressions they name, ORDER BY keys that can never be
// ordered are refused by shape, keys that do not depend on the row are
// evaluated once and refused unless they are orderable atoms, and SKIP and
// LIMIT are evaluated to counts, and the graph-row target takes them as its
// order and page window. Nothing here reads storage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gql/lower/read/gql_lower_read.h"
#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_options.h"
#include "query/expr/graph_projection.h"
#include "query/expr/graph_value.h"
#include "query/expr/sort_atom.h"
#include "util/result.h"

namespace velstrand::gql {

inline constexpr std::string_view kGqlOrderKeyMessage = query::kOrderKeyRefusal;

// RETURN alias name to the expression of the one item that uses it; none
// when two or more items use the alias (a tail naming it is ambiguous).
using GqlReturnAliasMap = std::map<std::string, std::optional<GqlExpr>, std::less<>>;
// Whether a name is bound by the statement's patterns or clauses: a
// binding wins over a RETURN alias of the same name.
using GqlBindingTest = std::function<bool(std::string_view name)>;

// A copy of `e` with every RETURN alias that is not a binding replaced by
// a copy of its item's expression (which is not rewritten again); an
// ambiguous alias is refused. Mutations set
// `refuse_aggregates_and_subqueries`: their RETURN can evaluate neither.
Result<GqlExpr> substitute_gql_return_aliases(const GqlExpr& e, const GqlReturnAliasMap& aliases,
                                              const GqlBindingTest& is_binding,
                                              bool refuse_aggregates_and_subqueries);
// The same for an ORDER BY key, where a RETURN alias hides a binding of
// its name (the base of a property access keeps the binding unless the
// alias renames an element).
Result<GqlExpr> substitute_gql_order_aliases(const GqlExpr& e, const GqlReturnAliasMap& aliases,
                                             const GqlBindingTest& is_binding);
// The alias map of one projection's items (explicit aliases only).
GqlReturnAliasMap gql_return_alias_map(const std::vector<GqlProjectionColumn>& items);
// True when the expression reads a binding or holds an EXISTS.
bool gql_expr_depends_on_row(const GqlExpr& e, const GqlBindingTest& is_binding);
// The count a SKIP or LIMIT value gives: a non-negative Int or a UInt;
// anything else "{clause} must evaluate to a non-negative integer" at `span`.
Result<uint64_t> gql_tail_count_value(const query::RowValue& v, std::string_view clause, SourceSpan span);

// The value of an expression that reads no row (a SKIP or LIMIT count, a
// constant ORDER BY key), computed on the statement's one road: lowered as
// the pipeline lowers expressions (a property of any value reads a map
// entry), its parameters substituted, bound to no slots and evaluated by
// the bound evaluator over the empty row. The evaluator's own refusals keep
// the texts these statements have always given: GqlSemantic at the span of
// the expression concerned (InvalidReturnExpression for a non-boolean
// operand of AND, OR or a searched WHEN; `property_access_code` for a
// property of a value that is neither a map nor null), GqlParameter for a
// missing parameter. Errors of the operators and functions pass as they are.
Result<query::RowValue> eval_gql_row_free_expr(const GqlExpr& e, const GqlParamMap& params,
                                               GqlSemanticCode property_access_code);

// GqlSemantic "SKIP/OFFSET value {skip} exceeds max_skip={max_skip}".
EngineError gql_max_skip_error(uint64_t skip, uint64_t max_skip, SourceSpan span);

// The ORDER BY items of the lowered read with RETURN aliases resolved, in
// written order; a key that is a list or map literal or a call of labels,
// nodes, nodeIds, edgeIds or relationships is refused.
Result<std::vector<GqlOrderItem>> build_gql_order_items(const GqlLoweredRead& read);
// Evaluates every key that does not depend on the row once: it must be
// null, a boolean, a number (finite for floats), a string or bytes.
Result<void> check_gql_order_items(const std::vector<GqlOrderItem>& items, const GqlLoweredRead& read,
                                   const GqlParamMap& params);
Result<GqlEvaluatedTail> eval_gql_skip_limit(const GqlLoweredRead& read, const GqlParamMap& params,
                                             const GqlOptions& options);
// The items as graph-row order items over the query's aliases.
Result<std::vector<query::GraphOrderItem>> lower_gql_order_items(const std::vector<GqlOrderItem>& items,
                                                                 const GqlLoweredRead& read);

// With row dictionaries, two output columns of one name would lose a
// value: refused at the second, unless compact_rows is set.
Result<void> check_gql_column_names(const GqlLoweredRead& read, const GqlOptions& options);

// Writes the evaluated tail into the graph-row target: order items, skip,
// the page limit min(max_rows, max_intermediate_bindings) cut to the
// LIMIT (at least 1), and the two limits raised to cover that page.
Result<void> configure_gql_graph_row_target(GqlLoweredRead& read, const std::vector<GqlOrderItem>& order_items,
                                            const GqlEvaluatedTail& tail, uint64_t max_rows,
                                            uint64_t max_intermediate_bindings);

// The RETURN tail of a graph-row read lowered into its target, so that the
// run only reads it: the column names checked, the ORDER BY items built
// and checked, SKIP and LIMIT evaluated (read.resolved_order, read.tail),
// and the target configured with them; the first failure, in that order,
// is the error.
Result<void> lower_gql_graph_row_tail(GqlLoweredRead& read, const GqlParamMap& params, const GqlOptions& options);

}  // namespace velstrand::gql
