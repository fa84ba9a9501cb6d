// The RETURN tail of a GQL mutation, checked in full before a write
// transaction opens and lowered into the plan the executor's RETURN stage
// runs (query/exec/mutate/mutation_return.h): the items, the ORDER BY keys
// (RETURN aliases in them replaced by the items' expressions), SKIP and
// LIMIT, and what each expression reads of a row's elements. Its rows are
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
#include "query/exec/mutate/mutation_return.h"
#include "util/result.h"

namespace velstrand::gql {

// The RETURN plan the executor runs (query/exec/mutate/mutation_return.h).
using query::MutationReturnExpr;
using query::MutationReturnPlan;
using query::MutationReturnRead;
using query::MutationUpdatedAtUse;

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
// lowered and bound; none without RETURN.
Result<std::optional<MutationReturnPlan>> lower_mutation_return(const GqlMutationPlan& plan,
                                                                const GqlParamMap& params,
                                                                const GqlOptions& options);

}  // namespace velstrand::gql
