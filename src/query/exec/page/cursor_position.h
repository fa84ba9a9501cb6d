// The result kinds of ORDER BY expressions: which atoms each can leave in a
// cursor's sort key (OrderResultKind, graph_row_cursor.h), and the position
// check of a decoded cursor against a normalized query built on them.
#pragma once

#include <span>
#include <vector>

#include "query/exec/page/graph_row_cursor.h"
#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_bound_expr.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_projection.h"
#include "query/requests/graph_row_query.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

// The result kind of an ORDER BY expression of a normalized query
// (parameters already replaced by literals). Numbers, texts, bytes and
// booleans by the form that yields them; an alias by its slot (kind and
// nullability); list- and map-valued forms NullOnly, as such values never
// become order atoms; Case, coalesce, head, last, a map entry and the forms a
// normalized ORDER BY does not hold, Any. An alias without a slot in the
// schema fails with InvalidCursor "cursor order binding slot is not in
// schema".
Result<OrderResultKind> order_result_kind(const GraphExpr& e, const GraphBindingSchema& schema);
// The same for a bound ORDER BY expression (a compiled pipeline's terminal
// order): a slot reference outside the schema fails with the same text.
Result<OrderResultKind> order_result_kind(const BoundGraphExpr& e, const GraphBindingSchema& schema);

// One result kind per item, in order; the first failure is returned.
Result<std::vector<OrderResultKind>> order_result_kinds(std::span<const GraphOrderItem> order_by,
                                                        const GraphBindingSchema& schema);

// validate_cursor_position over the query's logical row limit, its ORDER BY
// and its binding schema. The result kinds are worked out first: a
// normalized query names no alias its schema lacks.
inline Result<void> validate_cursor_position(const NormalizedGraphRowQuery& q, const GraphRowCursor& cursor) {
  const std::vector<OrderResultKind> kinds = VS_TRY(order_result_kinds(q.order_by, q.schema));
  return validate_cursor_position(q.logical_row_limit, kinds, q.schema, cursor);
}

// The four fingerprints of `request` (whose normalized form is `q`) at its
// page's epoch and skip; with a cursor, the cursor's fingerprints and then
// its position checked against them and the query.
Result<GraphRowFingerprints> check_graph_row_page(const GraphRowQuery& request, const NormalizedGraphRowQuery& q,
                                                  const GraphRowPageState& page);

}  // namespace velstrand::query
