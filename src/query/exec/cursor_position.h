// Whether a decoded cursor names a position the query can resume from. Its
// checksum and fingerprints can match and its position still not fit: the
// logical row limit may be used up, or its atoms may be of kinds the
// query's ORDER BY expressions and binding slots never yield. Run after
// check_cursor_fingerprints and before any row is read; every refusal is
// InvalidCursor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "query/exec/graph_row_cursor.h"
#include "query/expr/sort_atom.h"
#include "query/requests/graph_binding_schema.h"
#include "query/requests/graph_expr.h"
#include "query/requests/graph_projection.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

// The atoms an ORDER BY expression can leave in a cursor. Slot: those its
// binding slot admits (Null only when the slot is nullable; NodeId for node
// slots; EdgeId and Path for edge, path and hidden slots by kind; the value
// atoms for scalar slots). Any: every atom. NullOnly: Null (list- and
// map-valued expressions, whose values never become order atoms). Scalar:
// Null, Bool, Numeric, String, Bytes. The rest: Null and that one kind.
struct OrderResultKind {
  enum class Kind : uint8_t { Slot, Any, NullOnly, Scalar, Bool, Numeric, String, Bytes, NodeId };
  Kind kind = Kind::Any;
  bool nullable = false;                           // Slot only
  GraphBindingKind slot_kind = GraphBindingKind::NoSlot;  // Slot only
  bool operator==(const OrderResultKind&) const = default;
};

// The result kind of an ORDER BY expression of the normalized query
// (parameters replaced by literals). An alias is resolved through the
// schema; one without a slot there fails with "cursor order binding slot is
// not in schema".
Result<OrderResultKind> order_result_kind(const GraphExpr& e, const GraphBindingSchema& schema);

bool atom_fits_result_kind(const CursorSortAtom& atom, const OrderResultKind& kind);
// Whether the slot admits the atom in a logical row key.
bool atom_fits_slot(const CursorSortAtom& atom, const GraphBindingSlot& slot);

// In order: "cursor has already exhausted the logical row limit" (rows
// emitted at least the limit); "cursor sort key has {} atom(s), expected {}";
// "cursor logical row key has {} atom(s), expected {}" (one per binding
// slot); "cursor logical row key atom does not match slot '{}'"; "cursor
// order key atom {} does not match order expression result kind" (the ORDER
// BY position from 1).
Result<void> validate_cursor_position(std::optional<uint64_t> logical_row_limit,
                                      std::span<const GraphOrderItem> order_by, const GraphBindingSchema& schema,
                                      const GraphRowCursor& cursor);
inline Result<void> validate_cursor_position(const NormalizedGraphRowQuery& q, const GraphRowCursor& cursor) {
  return validate_cursor_position(q.logical_row_limit, q.order_by, q.schema, cursor);
}

}  // namespace velstrand::query
