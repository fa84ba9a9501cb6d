// MATCH pattern lowering: one analysed path pattern into the node patterns
// and pieces the graph-row engine runs. The first occurrence of a node
// alias becomes a GraphNodePattern whose labels and constant inline
// properties are native filters (a text elementKey under one label is the
// key lookup that elementKey(n) = k in WHERE gives); a later occurrence
// becomes GQL equality conjuncts the caller treats like WHERE conjuncts;
// each relationship becomes an Edge or a VariableLength piece with its
// inline properties as edge filter leaves where they fit. What cannot be
// native goes, as a GQL conjunct, to the context's residual list; every
// native constraint leaves a pushdown note.
//
// The callers (the graph-row route and the pipeline Match stages) own the
// loop over clauses and their comma-separated patterns and the node alias
// map. Per pattern they call check_pure_edge_pattern, then per node pattern
// lower_gql_node_pattern (first occurrence) or node_occurrence_conjuncts
// (later ones), then lower_gql_relationship_pieces; per clause
// clause_needs_distinct_edges; after all clauses build_edge_alias_index.
// Nothing reads the store. The first refusal is returned; the caller drops
// the whole statement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_options.h"
#include "gql/bind/gql_semantic.h"
#include "gql/lower/read/gql_lower_expr.h"
#include "query/requests/graph_pattern.h"
#include "util/result.h"

namespace velstrand::gql {

// Node alias to its index in the node pattern list; relationship alias to
// the index of its Edge piece.
using GqlNodeAliasMap = std::map<std::string, uint64_t, std::less<>>;
using GqlEdgeAliasIndex = std::map<std::string, uint64_t, std::less<>>;

// One constraint moved into a native filter, as the read plan shows it.
struct GqlPushdownNote {
  std::string alias;
  std::string text;
  bool on_edge = false;
  bool operator==(const GqlPushdownNote&) const = default;
};

// The lowering context of one query part's MATCH clauses. `params` must
// outlive the context.
struct GqlPatternContext {
  std::vector<GqlExpr> residual_filters;
  std::vector<GqlPushdownNote> pushdown_notes;
  std::vector<std::string> warnings;
  std::vector<std::string> plan_notes;
  const GqlParamMap* params = nullptr;
  GqlAliasScope scope;
  // Edge alias to the explicit identities WHERE conjuncts named for it.
  std::map<std::string, std::vector<uint64_t>, std::less<>> edge_identities;
};

// The filter alias of a relationship written without a variable, and how
// notes show it.
inline constexpr std::string_view kGqlAnonymousEdgeAlias = "__edge";
inline constexpr std::string_view kGqlAnonymousEdgeDisplay = "<anonymous relationship>";

Result<query::GraphNodePattern> lower_gql_node_pattern(GqlPatternContext& ctx, const GqlAnalyzedNodePattern& node);
Result<std::vector<GqlExpr>> node_occurrence_conjuncts(const GqlAnalyzedNodePattern& node);
Result<std::vector<query::GraphPatternPiece>> lower_gql_relationship_pieces(GqlPatternContext& ctx,
                                                                          const GqlAnalyzedPathPattern& path,
                                                                          bool zero_hop_for_nodes);
Result<void> lower_gql_edge_property_map(GqlPatternContext& ctx, std::string_view filter_alias,
                                         const std::vector<GqlMapEntry>* properties,
                                         std::vector<query::EdgeFilter>& leaves);
// Whether two or more of one MATCH clause's pieces bind edges: only then
// can a row bind one edge twice within the clause, which the clause's
// edge-distinct group (or stage) refuses. A variable-length path never
// repeats an edge of its own.
bool clause_needs_distinct_edges(const std::vector<query::GraphPatternPiece>& clause_pieces);
// `matches`: every MATCH clause of the query part, in order.
Result<void> check_pure_edge_pattern(const std::vector<GqlAnalyzedMatch>& matches,
                                     const GqlAnalyzedPathPattern& path, const GqlParamMap& params);
// The same over the first WHERE of the query part's MATCH clauses (null:
// none), the only one the check reads.
Result<void> check_pure_edge_pattern_against(const GqlExpr* first_where, const GqlAnalyzedPathPattern& path,
                                             const GqlParamMap& params);
// Relationship alias to the index of its Edge piece (every piece counts;
// optional groups are not entered).
GqlEdgeAliasIndex build_edge_alias_index(const std::vector<query::GraphPatternPiece>& pieces);

// None, the leaf itself, or And of the leaves in order.
std::optional<query::FilterExpr> combine_filter_leaves(std::vector<query::FilterExpr> leaves);

// A 64-bit number held exactly by a 32-bit float (weights).
std::optional<float> exact_float32(const PropValue& v);
// An Int, or a UInt not above the largest signed 64-bit value (times).
std::optional<int64_t> exact_ms(const PropValue& v);

}  // namespace velstrand::gql
