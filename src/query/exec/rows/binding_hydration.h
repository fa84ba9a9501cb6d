// Hydration of binding rows: the runtime binds nodes, edges and paths by id
// only, and hydrate_binding_rows loads, for a whole batch at once, the
// stored records that later readers of the query need (its property needs)
// and merges them into the bound slots.
//
// The read view must be the one the rows were bound under. Each alias is
// fetched once for the batch, with its sorted distinct ids and exactly the
// fields its need selects, from the newest visible version of each id;
// prune policies and validity windows are not applied here. A bound id
// without a visible record (deleted, never written) keeps its bare entry,
// and a reader that needs a field of it reports the field missing. Slots
// only gain fields: a re-bound element merges into what the slot holds, the
// slot's loaded fields winning. Rows are never added, removed or
// reordered. The first error ends the call; rows changed before it stay
// changed.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/prop_value.h"
#include "engine/access/edge_candidates.h"
#include "engine/access/fetch_rows.h"
#include "engine/view/read_view.h"
#include "query/expr/binding_row.h"
#include "query/expr/graph_binding_schema.h"
#include "query/requests/graph_property_needs.h"
#include "util/result.h"

namespace velstrand::query {

// Nodes, then edges, then paths; aliases in byte order within each;
// aliases the schema lacks are skipped. Hidden occurrences hold ids only
// and are not hydrated. Errors: the slot operations' (kind, bounds, an
// unbound path slot), the fetches', and a label id the view's catalogue
// does not name. `visibility`, when given, is the memo the rows' run
// settled endpoint visibility in under `view`: the node slots' fetches
// start from the metadata rows it found.
Result<void> hydrate_binding_rows(const ReadView& view, std::span<GraphBindingRow> rows,
                                  const GraphBindingSchema& schema, const GraphPropertyNeeds& needs,
                                  const VisibilityCache* visibility = nullptr);

// The values of the visible records of `ids`, position by position (empty
// where none is visible), loaded with exactly what `need` selects: the
// fetch of one need for values outside binding slots.
Result<std::vector<std::optional<GraphNodeValue>>> fetch_node_values_for_need(const ReadView& view,
                                                                              std::span<const NodeId> ids,
                                                                              const GraphNodeNeed& need);
Result<std::vector<std::optional<GraphEdgeValue>>> fetch_edge_values_for_need(const ReadView& view,
                                                                              std::span<const EdgeId> ids,
                                                                              const GraphEdgeNeed& need);

// A fetched node row as a value of `id`: labels by name in the row's order
// ("node record {} references missing node label_id {}" for one the
// catalogue lacks), props (possibly empty), weight and updated_at always;
// key, created_at and the vectors when the row carries them.
Result<GraphNodeValue> node_value_from_row(NodeId id, const NodeRow& row, const LabelCatalog& labels);
// The same for an edge: from, to, label ("edge record {} references missing
// edge-label label_id {}"), props, weight, updated_at and the validity
// window always; created_at when carried.
Result<GraphEdgeValue> edge_value_from_row(EdgeId id, const EdgeRow& row, const LabelCatalog& labels);

// Stored properties as graph values of the same kinds (arrays as lists),
// at every depth, without recursion.
GraphValueMap convert_property_map(const PropMap& props);

}  // namespace velstrand::query
