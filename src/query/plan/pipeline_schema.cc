/*
 * Finds, adds and matches slots in binding schemas, with no state kept between calls.
 * build_slot_carry pairs the aliased slots and the cursor key of a source schema with their places
 * in a target, so the target must already hold those aliases and, if the source has one, a key.
 * The other slot-list functions then work from such pairs or from schema entries. Failures come
 * back as InvalidOperation errors, except that a slot or key lookup that finds nothing gives null
 * or none.
 */
#include "query/plan/pipeline_schema.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace velstrand::query {

namespace {

EngineError cursor_key_dropped() {
  return EngineError::invalid_operation("graph pipeline stage schema dropped internal cursor key");
}

// The alias must be absent as well: a named scalar that happens to have the same label is an
// ordinary column, not the key.
bool is_cursor_key_entry(const GraphBindingSlot& s) {
  return !s.alias && s.kind == GraphBindingKind::Scalar && s.label == kPipelineCursorKeyLabel;
}

}  // namespace

bool is_reserved_alias(std::string_view name) { return name.starts_with("__gql_") || name.starts_with("__vl_"); }

Result<void> reject_reserved_alias(std::string_view name, std::string_view what) {
  if (!is_reserved_alias(name)) return {};
  return Err(EngineError::invalid_operation(
      fmt::format("graph pipeline {} '{}' uses a reserved internal alias prefix", what, name)));
}

std::optional<SlotRef> find_pipeline_cursor_key(const GraphBindingSchema& schema) {
  for (const GraphBindingSlot& s : schema.slots) {
    if (is_cursor_key_entry(s)) return SlotRef{s.index, GraphBindingKind::Scalar};
  }
  return std::nullopt;
}

// Calling it again is harmless: the second call finds the slot the first one added, so the schema
// does not gain a second key.
Result<SlotRef> ensure_pipeline_cursor_key(GraphBindingSchema& schema) {
  if (std::optional<SlotRef> key = find_pipeline_cursor_key(schema)) return *key;
  return add_internal_scalar_slot(schema, std::string(kPipelineCursorKeyLabel), false);
}

Result<SlotRef> add_projected_slot(GraphBindingSchema& schema, std::string_view name, GraphBindingKind kind,
                                   bool nullable) {
  // Hidden has to be refused before the next test, which would otherwise turn it into Node.
  if (kind == GraphBindingKind::Hidden) {
    return Err(EngineError::invalid_operation("graph pipeline projection cannot expose hidden occurrence slots"));
  }
  if (kind != GraphBindingKind::Edge && kind != GraphBindingKind::Path && kind != GraphBindingKind::Scalar) {
    kind = GraphBindingKind::Node;
  }
  return add_binding_slot(schema, std::string(name), kind, nullable);
}

// Goes from the slot's index, through the position list of its kind, to the entry. With Scalar
// positions [0, 3], Scalar slot 1 is slots[3]. The pointer refers into schema.slots, so do not
// hold it while slots are added.
const GraphBindingSlot* binding_entry_for_slot(const GraphBindingSchema& schema, SlotRef ref) {
  const GraphBindingKind kind = (ref.kind == GraphBindingKind::Edge || ref.kind == GraphBindingKind::Path ||
                                 ref.kind == GraphBindingKind::Scalar || ref.kind == GraphBindingKind::Hidden)
                                    ? ref.kind
                                    : GraphBindingKind::Node;
  const std::vector<uint64_t>& pos = schema.positions(kind);
  if (ref.index >= pos.size() || pos[ref.index] >= schema.slots.size()) return nullptr;
  return &schema.slots[pos[ref.index]];
}

Result<std::vector<SlotCarry>> build_slot_carry(const GraphBindingSchema& source, const GraphBindingSchema& target) {
  std::vector<SlotCarry> out;
  // Looked up once: the scan is linear in the target's entries.
  std::optional<std::optional<SlotRef>> target_key;
  for (const GraphBindingSlot& s : source.slots) {
    if (!s.alias) {
      if (!is_cursor_key_entry(s)) continue;
      // The outer optional tells whether the target has been searched, the inner one whether it
      // has a key. A source without a key never triggers the search, so the target may then lack
      // one too.
      if (!target_key) target_key = find_pipeline_cursor_key(target);
      if (!*target_key) return Err(cursor_key_dropped());
      out.push_back(SlotCarry{SlotRef{s.index, GraphBindingKind::Scalar}, **target_key});
      continue;
    }
    const SlotRef from = lookup_binding_alias(source, *s.alias);
    if (from.kind == GraphBindingKind::NoSlot) {
      return Err(EngineError::invalid_operation(
          fmt::format("graph pipeline input schema is missing alias '{}'", *s.alias)));
    }
    const SlotRef to = lookup_binding_alias(target, *s.alias);
    // Reserved aliases are held to this as well: the loop asks only whether an entry has an alias,
    // not which prefix it bears.
    if (to.kind == GraphBindingKind::NoSlot) {
      return Err(EngineError::invalid_operation(
          fmt::format("graph pipeline stage schema dropped incoming alias '{}'", *s.alias)));
    }
    out.push_back(SlotCarry{from, to});
  }
  return out;
}

std::vector<SlotRef> carry_targets(const std::vector<SlotCarry>& carries) {
  std::vector<SlotRef> out;
  out.reserve(carries.size());
  for (const SlotCarry& c : carries) out.push_back(c.to);
  return out;
}

// For nullable slots 0, 1 and 2 of one kind with slot 0 carried, the result is 1 and 2.
std::vector<SlotRef> new_nullable_slots(const std::vector<GraphBindingSlot>& entries,
                                        const std::vector<SlotRef>& carried) {
  const std::set<SlotRef> carried_set(carried.begin(), carried.end());
  std::vector<SlotRef> out;
  for (const GraphBindingSlot& s : entries) {
    const SlotRef ref{s.index, s.kind};
    if (s.nullable && !carried_set.contains(ref)) out.push_back(ref);
  }
  return out;
}

std::vector<SlotRef> translate_slot_set(const std::vector<SlotRef>& set, const std::vector<SlotCarry>& carries) {
  const std::set<SlotRef> in(set.begin(), set.end());
  std::set<SlotRef> seen;
  std::vector<SlotRef> out;
  for (const SlotCarry& c : carries) {
    // The source is tested first, so a carry outside the set does not mark its target as seen.
    // With carries 2 to 0, 5 to 0 and 3 to 1 of one kind, the set {2, 5} gives just slot 0.
    if (in.contains(c.from) && seen.insert(c.to).second) out.push_back(c.to);
  }
  return out;
}

std::vector<SlotRef> visible_slots(const std::vector<GraphBindingSlot>& entries) {
  std::vector<SlotRef> out;
  for (const GraphBindingSlot& s : entries) {
    if (s.alias && !is_reserved_alias(*s.alias)) out.push_back(SlotRef{s.index, s.kind});
  }
  return out;
}

}  // namespace velstrand::query
