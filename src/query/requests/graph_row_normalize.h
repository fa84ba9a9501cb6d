// normalize_graph_row_query: the one entry through which a graph-row
// request becomes executable. It runs every static check of the request in
// a fixed order and stops at the first failure: the page, the nesting of
// its trees, the parameters, the aliases (incoming slots, node patterns,
// pieces, fixed paths), hop limits, anchors, optional predicates, WHERE and
// ORDER BY kinds, connectivity, RETURN; then it expands RETURN *, replaces
// parameters by literals, builds the binding schema, binds WHERE, RETURN
// and ORDER BY and collects the property needs. It reads no store and no
// clock: the same arguments always give the same result. Every failure is
// InvalidOperation except the cursor length check (InvalidCursor).
//
// Callers: graph-row requests from Python and delegated pipelines pass the
// query alone; a pipeline Match stage passes the slots of the schema built
// by the stages before it; GQL graph-row targets pass their edge id
// bindings, logical row limit and fixed path scopes. GQL reads alone pass
// `product_of_parts`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/expr/graph_binding_schema.h"
#include "query/requests/graph_alias_scope.h"
#include "query/requests/graph_bind.h"
#include "query/requests/graph_row_query.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

// `incoming_slots`: the slots of the earlier stages' schema in slot order
// (empty for a query that stands alone). `edge_distinct_groups` are checked
// against the pieces ("graph row edge-distinct group ..." texts) and kept.
// With `product_of_parts` a pattern of fixed edges may fall into parts that
// share no node, whose rows join as their product; without it (every
// request from a dict) such a pattern is refused.
Result<NormalizedGraphRowQuery> normalize_graph_row_query(const GraphRowQuery& query,
                                                          const GraphEdgeIdBindings& edge_id_bindings,
                                                          std::optional<uint64_t> logical_row_limit,
                                                          const std::vector<GraphFixedPathScope>& fixed_path_scopes,
                                                          const std::vector<GraphBindingSlot>& incoming_slots,
                                                          const std::vector<GraphEdgeDistinctGroup>& edge_distinct_groups = {},
                                                          bool product_of_parts = false);
inline Result<NormalizedGraphRowQuery> normalize_graph_row_query(const GraphRowQuery& query) {
  return normalize_graph_row_query(query, {}, std::nullopt, {}, {});
}
// The same, for a caller that no longer needs the request: its node
// patterns and requested clauses move into the result instead of being
// copied. On an error the request is left as it was.
Result<NormalizedGraphRowQuery> normalize_graph_row_query(GraphRowQuery&& query,
                                                          const GraphEdgeIdBindings& edge_id_bindings,
                                                          std::optional<uint64_t> logical_row_limit,
                                                          const std::vector<GraphFixedPathScope>& fixed_path_scopes,
                                                          const std::vector<GraphBindingSlot>& incoming_slots,
                                                          const std::vector<GraphEdgeDistinctGroup>& edge_distinct_groups = {},
                                                          bool product_of_parts = false);
inline Result<NormalizedGraphRowQuery> normalize_graph_row_query(GraphRowQuery&& query) {
  return normalize_graph_row_query(std::move(query), {}, std::nullopt, {}, {});
}

// A standalone request (no edge id bindings, row limit, fixed paths or
// incoming slots) normalized from `prepared`, the form prepared_graph_row_form
// kept of an earlier request whose shape (query/plan/prepared_requests.h) is
// the same. Only the page checks can fail for such a request, and they are
// its first step: they run again, and the rest is `prepared` with the
// request's node patterns, requested clauses, page, options, output and
// read epoch, as normalize_graph_row_query would have built it.
Result<NormalizedGraphRowQuery> normalize_prepared_graph_row_query(const GraphRowQuery& query,
                                                                   const NormalizedGraphRowQuery& prepared);
// The same, the request's node patterns and requested clauses moved rather
// than copied; its page, options and read epoch stay.
Result<NormalizedGraphRowQuery> normalize_prepared_graph_row_query(GraphRowQuery&& query,
                                                                   const NormalizedGraphRowQuery& prepared);
// `form`, made by normalize_prepared_graph_row_query from a prepared form
// (for any request), rebound to `query` in place: the page checks run
// first, and `form` then equals what normalize_prepared_graph_row_query
// gives for `query` and that prepared form. On an error `form` is left as
// it was.
Result<void> rebind_prepared_graph_row_query(const GraphRowQuery& query, NormalizedGraphRowQuery& form);
// The same, the request's node patterns and requested clauses moved.
Result<void> rebind_prepared_graph_row_query(GraphRowQuery&& query, NormalizedGraphRowQuery& form);
// What a prepared form keeps of a normalized standalone request: all but
// the parts each request brings (left empty).
NormalizedGraphRowQuery prepared_graph_row_form(const NormalizedGraphRowQuery& normalized);

// The page checks: a zero limit, a limit above max_page_limit, and a cursor
// text longer than graph_row_cursor_text_bound (InvalidCursor).
Result<void> check_graph_row_page(const GraphPageRequest& page, const GraphRowOptions& options);
// 8 plus the unpadded base64 length of `max_cursor_bytes` bytes, saturating;
// none (no bound) when max_cursor_bytes is 3 x 2^62 or more.
std::optional<uint64_t> graph_row_cursor_text_bound(uint64_t max_cursor_bytes);

// Every parameter of WHERE, ORDER BY, RETURN items and optional groups'
// predicates, ascending by name; the first missing one fails.
Result<std::vector<std::pair<std::string, PropValue>>> collect_used_params(const GraphRowQuery& query);

// The schema of the pattern: outer bindings, node aliases, required edges,
// optional edges, paths, scalars, then the hidden occurrence slots.
Result<GraphBindingSchema> build_binding_schema(const GraphAliasScope& scope,
                                                const std::vector<GraphPatternPiece>& pieces,
                                                const std::vector<GraphBindingSlot>& incoming_slots);
// One hidden slot per edge piece without alias and per variable-length
// piece with neither alias, depth-first in piece order, numbered by one
// counter; nullable inside optional groups.
Result<void> add_hidden_occurrence_slots(GraphBindingSchema& schema, const std::vector<GraphPatternPiece>& pieces,
                                         uint64_t& counter, bool in_optional);
// The labels of hidden occurrence n.
std::string hidden_edge_occurrence_label(uint64_t n);
std::string hidden_path_occurrence_label(uint64_t n);
// The slots of `schema` that the incoming slots already bind, by kind then
// index, without duplicates.
std::vector<SlotRef> map_incoming_slots(const std::vector<GraphBindingSlot>& incoming_slots,
                                        const GraphBindingSchema& schema);

// Copies with every optional group's where_ (at any depth) validated.
Result<std::vector<GraphPatternPiece>> validate_pattern_pieces(const std::vector<GraphPatternPiece>& pieces,
                                                               const PropMap& params);
// Copies with validated expressions and unchanged directions.
Result<std::vector<GraphOrderItem>> validate_order_items(const std::vector<GraphOrderItem>& items,
                                                         const PropMap& params);
// One (alias, filter copy) per node pattern, in order.
GraphNodePatternFilters collect_node_pattern_filters(const std::vector<GraphNodePattern>& nodes);

}  // namespace velstrand::query
