/*
 * Spells binding slots and edge directions as text for a run's record, looking slot names up in
 * the binding schema where it knows them.
 */
#include "query/exec/rows/graph_row_run_record.h"

#include <fmt/format.h>

#include "query/expr/binding_row.h"

namespace velstrand::query {

std::string slot_list_text(const GraphBindingSchema& schema, const std::vector<BindingSlotRef>& slots) {
  if (slots.empty()) return "none";
  std::vector<std::string> parts;
  for (const BindingSlotRef& s : slots) {
    const GraphBindingSlot* entry = schema.slot(s);
    // A slot's own alias wins over its label; a slot the schema lacks still gets an entry, built
    // from its kind and index.
    parts.push_back(entry ? fmt::format("{}:{}", entry->alias.value_or(entry->label), binding_kind_name(entry->kind))
                          : fmt::format("{}:{}", binding_kind_name(s.kind), s.index));
  }
  return fmt::format("{}", fmt::join(parts, "|"));
}

std::string_view edge_direction_name(EdgeDirection d) {
  switch (d) {
    case EdgeDirection::Outgoing: return "Outgoing";
    case EdgeDirection::Incoming: return "Incoming";
    case EdgeDirection::Both: return "Both";
  }
  return "Both";
}

}  // namespace velstrand::query
