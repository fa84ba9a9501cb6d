// The RETURN tail of a GQL mutation, checked in full before a write
// transaction opens: the items, the ORDER BY keys (RETURN aliases in them
// replaced by the items' expressions), SKIP and LIMIT. Its rows are
// computed partly before and partly after the commit, so the rules are
// stricter than a read's: the ids and times the commit assigns to created
// elements may only be whole RETURN items, and whole nodes and edges are
// not order keys. Nothing here reads the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_expr_children.h"
#include "gql/lower/write/gql_mutation_plan.h"
#include "gql/lower/write/gql_mutation_return_bind.h"
#include "gql/syntax/gql_options.h"
#include "gql/lower/read/gql_read_tail.h"
#include "query/expr/sort_atom.h"
#include "util/result.h"

namespace velstrand::gql {

// One RETURN item of a mutation: its output column and expression.
struct GqlMutationReturnColumn {
  std::string column;
  GqlExpr expression;
};

// The prevalidated tail: items in column order, ORDER BY items with RETURN
// aliases substituted, SKIP (0 when absent) and LIMIT evaluated.
struct MutationReturnTail {
  std::vector<GqlMutationReturnColumn> items;
  std::vector<GqlOrderItem> order_by;
  uint64_t skip = 0;
  std::optional<uint64_t> limit;
  bool distinct = false;
  // The items and ORDER BY keys bound for evaluation, position by position
  // (bound once the checks passed).
  std::vector<GqlBoundReturnExpr> bound_items;
  std::vector<GqlBoundReturnExpr> bound_order_by;
};

// GqlUnsupported "GQL mutation RETURN references an unknown alias" at `span`.
EngineError mutation_return_unknown_alias(SourceSpan span);

// The items' RETURN aliases (items that carry an AS alias, RETURN * items
// included); empty for a statement without RETURN.
GqlReturnAliasMap build_mutation_return_alias_map(const GqlMutationPlan& plan);
// A copy of `e` with the RETURN aliases that are not bindings of the
// statement replaced; aggregates, EXISTS and ambiguous aliases refused.
Result<GqlExpr> substitute_return_aliases(const GqlExpr& e, const GqlReturnAliasMap& aliases,
                                          const GqlMutationPlan& plan);
// True when `e` reads a binding of the statement or holds an EXISTS.
bool expr_uses_mutation_binding(const GqlExpr& e, const GqlMutationPlan& plan);

// id(x), createdAt(x), updatedAt(x), id(startNode(x)) or id(endNode(x)) of
// a node or edge alias x that the statement creates or merges: a value only
// the commit assigns.
bool is_commit_assigned_metadata(const GqlMutationPlan& plan, const GqlExpr& e);
// Such a value is accepted only as a whole RETURN item (`whole_item`).
Result<void> check_commit_assigned_metadata(const GqlMutationPlan& plan, const GqlExpr& e, bool whole_item);
// What a mutation RETURN item may be: known aliases, property access on an
// alias or a map literal, scalar functions, alias functions of the fitting
// kind; no aggregate, no EXISTS.
Result<void> check_mutation_return_expr(const GqlMutationPlan& plan, const GqlExpr& e);
// What an ORDER BY key may be, by shape (`item_span`: the ORDER BY item).
Result<void> check_mutation_order_key(const GqlMutationPlan& plan, const GqlExpr& e, SourceSpan item_span);

// A SKIP or LIMIT of the tail (`clause` "SKIP" or "LIMIT"): aliases
// substituted, row-independent, evaluated once to a non-negative integer.
Result<uint64_t> eval_mutation_skip_limit(const GqlExpr& e, const GqlMutationPlan& plan, const GqlParamMap& params,
                                          std::string_view clause);

// The tail's SKIP (0 when absent, held against max_skip) and LIMIT; a
// statement without RETURN has neither.
Result<GqlEvaluatedTail> eval_mutation_tail_counts(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                   const GqlOptions& options);

// Every check above in statement order (items, ORDER BY keys, SKIP with
// max_skip, LIMIT), the first failure winning, then the items and keys
// bound; none without RETURN.
Result<std::optional<MutationReturnTail>> prevalidate_mutation_return(const GqlMutationPlan& plan,
                                                                      const GqlParamMap& params,
                                                                      const GqlOptions& options);

// How many of `n` rows the tail's SKIP/LIMIT window keeps.
uint64_t mutation_return_window_rows(const MutationReturnTail& tail, uint64_t n);
// The indexes of the rows the RETURN shows before its DISTINCT: the `n`
// rows ordered by their ORDER BY atoms (`order_atoms`, one list per row;
// empty without ORDER BY) the way every ORDER BY orders (a NULL key last
// whatever the direction, ties in row order), then cut to the SKIP/LIMIT
// window when `apply_window` (a DISTINCT RETURN cuts it after its DISTINCT).
std::vector<uint64_t> select_mutation_return_rows(std::vector<query::SortAtomList> order_atoms,
                                                  const MutationReturnTail& tail, uint64_t n, bool apply_window);

// ---- shared by the RETURN stage's files ----
namespace mutation_return_detail {

inline EngineError return_expr_error(std::string message, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}
inline EngineError mutation_order_key_error(SourceSpan span) {
  return return_expr_error(std::string(kGqlOrderKeyMessage), span);
}
inline const GqlMutationBinding* mutation_binding_of(const GqlMutationPlan& plan, std::string_view name) {
  auto it = plan.bindings.find(name);
  return it == plan.bindings.end() ? nullptr : &it->second;
}
// Bound by a CREATE or MERGE of the statement.
inline bool is_statement_created(const GqlMutationBinding& b) { return b.origin != GqlAliasOrigin::ReadPrefix; }

using gql_expr_walk::for_each_child;

}  // namespace mutation_return_detail

}  // namespace velstrand::gql
