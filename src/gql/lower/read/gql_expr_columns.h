// The hidden columns a GQL expression reads. The evaluator (gql_eval.h)
// sees node and edge data only through row columns keyed by GqlColumnKey;
// before an expression is evaluated, collect_expr_columns says which
// columns it can look up (a property of a node or edge alias, a metadata
// field, an endpoint id), each with the binding it belongs to and the name
// of the hidden column that carries it. The walk mirrors the evaluator:
// every key the evaluator can look up for the expression is requested, and
// an expression that requests none does not depend on the row.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "gql/syntax/gql_ast.h"
#include "gql/lower/read/gql_eval.h"
#include "gql/bind/gql_semantic.h"

namespace velstrand::gql {

// One hidden column. `binding` is the binding name of the alias in the
// lowered read; `column` is "__gql_{alias}_{key or field}" with the alias
// as written in the query. Field names: id, labels, key, weight,
// created_at, updated_at (nodes); id, from, to, label, weight, created_at,
// updated_at, valid_from, valid_to (edges).
struct GqlColumnRequest {
  struct NodeProperty {
    std::string binding;
    std::string key;
    std::string column;
  };
  struct EdgeProperty {
    std::string binding;
    std::string key;
    std::string column;
  };
  struct NodeField {
    std::string binding;
    std::string column;
    GraphNodeField field;
  };
  struct EdgeField {
    std::string binding;
    std::string column;
    GraphEdgeField field;
  };
  std::variant<NodeProperty, EdgeProperty, NodeField, EdgeField> v;
};

using GqlColumnRequests = std::map<GqlColumnKey, GqlColumnRequest>;
// GQL alias to the binding name of the lowered read; an alias without an
// entry is its own binding name.
using GqlBindingNames = std::map<std::string, std::string, std::less<>>;

// Adds the requests of `expr` and everything nested in it, in walk order;
// a key already present keeps its request. Never fails and evaluates
// nothing; a tree nested past kGqlMaxNesting is walked only to that depth
// (the evaluator refuses it there).
void collect_expr_columns(const GqlExpr& expr, const GqlAliasBindings& aliases, const GqlBindingNames& binding_names,
                          GqlColumnRequests& requests);

void register_node_field_column(const std::string& alias, std::string binding, GraphNodeField field,
                                GqlColumnRequests& requests);
void register_edge_field_column(const std::string& alias, std::string binding, GraphEdgeField field,
                                GqlColumnRequests& requests);
// The request of a one-argument metadata call `function(alias)`: type and
// labels whatever the alias's kind, the other metadata functions where the
// alias's kind has the field; nothing for any other name.
void register_metadata_call_columns(query::FunctionId function, const std::string& alias, GraphBindingKind kind,
                                    const GqlBindingNames& binding_names, GqlColumnRequests& requests);

// The alias's binding from semantic analysis, or null.
const GqlAliasBinding* find_alias_binding(const GqlAliasBindings& aliases, std::string_view name);

}  // namespace velstrand::gql
