// The schema bookkeeping of pipeline compilation: the reserved alias
// prefixes, the hidden columns every stage keeps ("__vl_pipeline_cursor_key"
// after a Match, "__vl_union_order" first in a Union's rows), the carries
// that say where each incoming slot lands in a stage's schema, and the slot
// lists derived from schemas and carries. The add operations of
// graph_binding_schema.h do the slot numbering; nothing here recurses.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "query/expr/graph_binding_schema.h"
#include "util/result.h"

namespace velstrand::query {

inline constexpr std::string_view kPipelineCursorKeyLabel = "__vl_pipeline_cursor_key";
inline constexpr std::string_view kUnionOrderLabel = "__vl_union_order";

// One incoming slot and the slot of the stage's schema that receives it.
struct SlotCarry {
  SlotRef from;
  SlotRef to;
  bool operator==(const SlotCarry&) const = default;
};

// Whether the bytes of `name` start with "__gql_" or "__vl_".
bool is_reserved_alias(std::string_view name);
// "graph pipeline {what} '{name}' uses a reserved internal alias prefix"
// for a reserved name.
Result<void> reject_reserved_alias(std::string_view name, std::string_view what);

// The first internal scalar slot labelled "__vl_pipeline_cursor_key", or
// none.
std::optional<SlotRef> find_pipeline_cursor_key(const GraphBindingSchema& schema);
// That slot, added (not nullable) when the schema has none.
Result<SlotRef> ensure_pipeline_cursor_key(GraphBindingSchema& schema);
// A named output slot of a projection: Edge, Path and Scalar keep their
// kind, any other kind but Hidden becomes Node; Hidden fails with "graph
// pipeline projection cannot expose hidden occurrence slots".
Result<SlotRef> add_projected_slot(GraphBindingSchema& schema, std::string_view name, GraphBindingKind kind,
                                   bool nullable);
// The entry of a slot (kinds other than Edge ... Hidden read the node
// list), or null.
const GraphBindingSlot* binding_entry_for_slot(const GraphBindingSchema& schema, SlotRef ref);

// One carry per named entry of `source` and one for its cursor key, in
// entry order; other internal entries carry nothing. Fails with "graph
// pipeline stage schema dropped internal cursor key", "graph pipeline input
// schema is missing alias '{}'" or "graph pipeline stage schema dropped
// incoming alias '{}'".
Result<std::vector<SlotCarry>> build_slot_carry(const GraphBindingSchema& source, const GraphBindingSchema& target);
// The `to` side of every carry, in order, repeats kept.
std::vector<SlotRef> carry_targets(const std::vector<SlotCarry>& carries);
// In entry order, every nullable entry that is not among `carried`.
std::vector<SlotRef> new_nullable_slots(const std::vector<GraphBindingSlot>& entries,
                                        const std::vector<SlotRef>& carried);
// The targets of the carries whose source is in `set`, in carry order, each
// once.
std::vector<SlotRef> translate_slot_set(const std::vector<SlotRef>& set, const std::vector<SlotCarry>& carries);
// In entry order, every entry with an alias that is not reserved.
std::vector<SlotRef> visible_slots(const std::vector<GraphBindingSlot>& entries);

}  // namespace velstrand::query
