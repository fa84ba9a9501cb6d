// The working state of one mutation lowering, the checks of its aliases and
// expressions, and the names of the alias kinds. The scope is created
// empty, filled from the read prefix, passed through every write clause in
// order (a later clause sees the bindings, deletions and incidences of
// earlier ones; gql/lower/write/gql_mutation_clauses.h) and dissolved into
// the plan. Bindings and deletions only grow. Lowering reads only the
// statement, the supplied parameters and the scope.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gql/bind/gql_semantic.h"
#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_options.h"
#include "query/exec/mutate/mutation_plan.h"
#include "query/expr/graph_expr.h"
#include "util/result.h"

namespace velstrand::gql {

// The mutation plan's alias vocabulary, which the executor (query/exec/mutate)
// defines and the front end fills in.
using query::find_mutation_binding;
using query::GqlAliasKind;
using query::GqlAliasOrigin;
using query::GqlMutationBinding;
using query::GqlMutationBindings;
using query::is_statement_created;

// "Node", "Edge", "Path" or "Scalar".
std::string_view gql_alias_kind_name(GqlAliasKind kind);
std::string_view gql_alias_origin_name(GqlAliasOrigin origin);
GqlAliasKind gql_alias_kind_of(GraphBindingKind kind);
GraphBindingKind graph_binding_kind_of(GqlAliasKind kind);

struct GqlMutationScope {
  std::vector<std::string> aliases;
  const GqlParamMap* params = nullptr;  // read only, outlives the scope
  GqlMutationBindings bindings;
  uint64_t hidden_alias_counter = 0;
  // Aliases deleted earlier in the statement, with the relationship aliases
  // incident to a deleted node.
  GqlNameSet deleted_aliases;
  // node alias -> the relationship aliases of the statement that touch it.
  std::map<std::string, GqlNameSet, std::less<>> incident_relationships;
  GqlNameSet parameter_names;
  GqlParamSpans parameter_spans;
};

// GqlSemantic `code` with `message` at `span`: the refusals of the clause
// lowerings.
inline EngineError mutation_semantic(GqlSemanticCode code, std::string message, SourceSpan span) {
  return EngineError::gql_semantic(code, std::move(message), span);
}

// ---- alias registration (gql_mutation_aliases.cc) ----

Result<void> register_created_alias(GqlMutationScope& scope, const GqlIdent& alias, GqlAliasKind kind);
Result<void> register_merged_alias(GqlMutationScope& scope, const GqlIdent& alias, GqlAliasKind kind);
const GqlMutationBinding* lookup_alias_binding(const GqlMutationScope& scope, std::string_view name);
void record_incidence(GqlMutationScope& scope, const std::string& from_alias, const std::string& to_alias,
                      const std::string& relationship_alias);
// A label name refused by the label-name rule: its InvalidOperation
// becomes GqlSemantic `code` with the rule's message at `span`.
Result<void> check_mutation_label_name(const std::string& name, SourceSpan span, GqlSemanticCode code);

// ---- expression checks (gql_mutation_expr.cc) ----

// Names resolved against the bindings (aliases CREATE or MERGE introduced
// only when `allow_created`; `extra_names` count as known), parameters
// required and recorded, aggregates and EXISTS refused, function calls
// checked like a read query's.
Result<void> check_mutation_expr(GqlMutationScope& scope, const GqlExpr& e, const GqlNameSet* extra_names,
                                 bool allow_created);
// What may be stored as a property value: no node, edge or path, no
// function returning graph elements. Runs after check_mutation_expr.
Result<void> check_property_value_expr(const GqlMutationScope& scope, const GqlExpr& e);
// A MERGE action may not read id(), createdAt() or updatedAt() of an alias
// the statement creates or merges: the store assigns those at commit.
Result<void> check_merge_action_expr(const GqlMutationScope& scope, const GqlExpr& e);

}  // namespace velstrand::gql
