// The pushdown of WHERE conjuncts into the native fields of a lowered
// pattern: property and metadata comparisons into node and edge filter
// leaves, id comparisons into node ids or edge identities, elementKey into
// key lookups, type into an edge's label filter. A comparison whose
// identity can never hold becomes the filter no record satisfies. Every
// other conjunct stays, unchanged, in the context's residual list.
//
// An AND is split and its operands pushed left first. Each pushed
// conjunct leaves one pushdown note; a conjunct that ends residual leaves
// none. The only errors are those of constant evaluation and identity
// conversion (gql_filter_operands.h); after one the caller drops the
// lowering. Nothing reads the store.
#pragma once

#include <string>
#include <vector>

#include "gql/syntax/gql_ast.h"
#include "gql/lower/read/gql_lower_match.h"
#include "query/requests/graph_pattern.h"
#include "util/result.h"

namespace velstrand::gql {

Result<void> push_down_where_conjunct(GqlPatternContext& ctx, const GqlExpr& conjunct,
                                      std::vector<query::GraphNodePattern>& nodes,
                                      std::vector<query::GraphPatternPiece>& pieces, const GqlNodeAliasMap& node_aliases,
                                      const GqlEdgeAliasIndex& edge_aliases);

// The key lookups elementKey(n) = k (or IN the keys) give the node
// pattern: one per key under its one label, with their note. False, and
// nothing changed, when the pattern holds ids or keys already or has not
// exactly one label in All mode. A node map's {elementKey: k} anchors through it too,
// so that both ways of writing a key anchor plan alike.
bool push_down_node_keys(GqlPatternContext& ctx, query::GraphNodePattern& node, const std::vector<std::string>& keys);

// Adds `filter` to an optional filter: the filter itself when there was
// none, else one more child of the conjunction (an And made here or found
// there), so that many pushed conjuncts do not nest.
void and_into_filter(std::optional<query::FilterExpr>& target, query::FilterExpr filter);

// The filter no node or edge satisfies: UpdatedAtRange 1..0.
query::FilterExpr never_matching_filter();

}  // namespace velstrand::gql
