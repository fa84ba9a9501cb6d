// The row operations pipeline stages share: deep copies of row vectors,
// binding a computed value into a slot of its kind, moving rows from one
// stage schema into the next through a carry, and the correlation key of a
// row's imported slots. Each walks its input in order and stops at the
// first error; none keeps state. All failures are InvalidOperation.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/view/read_view.h"
#include "query/expr/binding_row.h"
#include "query/expr/canonical_key.h"
#include "query/expr/graph_binding_schema.h"
#include "query/plan/pipeline_schema.h"
#include "query/requests/graph_property_needs.h"
#include "util/result.h"

namespace velstrand::query {

std::vector<GraphBindingRow> clone_binding_rows(std::span<const GraphBindingRow> rows);

// A Null value makes the slot Null (whatever its nullable mark: the value
// was computed, not matched); a Node, Edge or Path binds a slot of that
// kind; a Scalar slot takes any value. Anything else fails with "graph
// pipeline cannot bind value to {} slot" (the slot's kind name), as does a
// slot out of bounds.
Result<void> bind_value_to_slot(GraphBindingRow& row, SlotRef slot, RowValue value);
// bind_value_to_slot into scalar slot `index`.
Result<void> bind_scalar_slot(GraphBindingRow& row, uint64_t index, RowValue value);

// Each carry's source slot of `row` copied, in whatever state it is, into
// its target slot of a new row of `target`; a carry between kinds fails
// with "graph pipeline slot kind mismatch for carry {}:{}", a slot past
// either row with "graph pipeline source slot {}:{} is missing" (or the
// target form).
Result<GraphBindingRow> carry_row(const GraphBindingRow& row, const GraphBindingSchema& target,
                                  std::span<const SlotCarry> carries);
// Whether no two carries read one source slot, so that their values may be
// moved out of the source row.
bool carries_read_distinct_slots(std::span<const SlotCarry> carries);
// Each carry's source value of `from` bound into its target slot of `to`
// (binding_value_at, then bind_value_to_slot), but for a carry into
// `skip`. With `take` (carries_read_distinct_slots must hold) the values
// are moved out instead of copied (take_binding_value_at), and `from` is
// only fit to be dropped afterwards.
Result<void> carry_values(GraphBindingRow& to, GraphBindingRow& from, std::span<const SlotCarry> carries, bool take,
                          const SlotRef* skip = nullptr);
// carry_row over every row, consuming them.
Result<std::vector<GraphBindingRow>> carry_rows_into_schema(std::vector<GraphBindingRow> rows,
                                                            const GraphBindingSchema& target,
                                                            std::span<const SlotCarry> carries);

// The needs of `needs` that binding-row hydration can serve: those of
// aliases whose slot in `schema` has the need's kind. A scalar column that
// holds nodes or edges (a collected list, a Union column) is hydrated with
// the values of the cells it feeds (value_hydration.h), not as a slot.
GraphPropertyNeeds slot_hydration_needs(const GraphPropertyNeeds& needs, const GraphBindingSchema& schema);
// hydrate_binding_rows over slot_hydration_needs; nothing when none are left.
Result<void> hydrate_pipeline_rows(const ReadView& view, std::span<GraphBindingRow> rows,
                                   const GraphBindingSchema& schema, const GraphPropertyNeeds& needs);

// One canonical value per slot, in order: the value read with
// binding_value_at, then build_canonical_value. No slots: the empty key.
Result<GraphCanonicalKey> correlation_key(const GraphBindingRow& row, std::span<const SlotRef> slots);

// Whether every slot is a node or an edge slot, whose canonical value is
// Null or an id, so that id_correlation_key applies.
bool id_keyed_slots(std::span<const SlotRef> slots);
// correlation_key of `slots` (id_keyed_slots must hold) written to `out`
// (cleared first) as bytes that are equal exactly when the keys are: per
// slot a zero byte for Null, or a one byte and the id's eight bytes. Reads
// the ids in place, with no value copied. Fails as correlation_key does.
Result<void> id_correlation_key(std::string& out, const GraphBindingRow& row, std::span<const SlotRef> slots);

}  // namespace velstrand::query
