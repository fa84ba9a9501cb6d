// Hydration of computed values: the nodes, edges and paths a result cell
// holds that no hydrated slot loaded (a list of nodes, a path's entries, a
// node reached through a function). The projection of a page first walks
// every cell and records, per node id and per edge id, what the cell's
// projection will read; one fetch per distinct need then loads them all,
// and each value gets the fetched record merged into whatever it carries
// (its loaded fields winning), so an element is complete whichever way it
// was reached.
//
// A value that carries a record records a need only when the record may
// lack a field the projection reads (property maps and vectors cannot be
// told complete, so a need for them is always recorded). Walks keep their
// own stacks.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <map>

#include "engine/view/read_view.h"
#include "query/expr/graph_projection.h"
#include "query/expr/graph_value.h"
#include "query/requests/graph_page.h"
#include "query/requests/graph_property_needs.h"
#include "util/result.h"

namespace velstrand::query {

struct ValueHydrationNeeds {
  std::map<NodeId, GraphNodeNeed> nodes;
  std::map<EdgeId, GraphEdgeNeed> edges;
};

struct HydratedValueMaps {
  absl::flat_hash_map<NodeId, GraphNodeValue> nodes;
  absl::flat_hash_map<EdgeId, GraphEdgeValue> edges;
};

// Adds what projecting `value` with `projection` reads to `needs`, merging
// needs of one id (property selections united, flags and vectors OR-ed).
Result<void> collect_value_hydration_needs(const RowValue& value, const GraphItemProjection& projection,
                                           const GraphOutputOptions& options, ValueHydrationNeeds& needs);

// One fetch per distinct need (ids grouped by equal needs, ascending);
// ids without a visible record are absent from the maps.
Result<HydratedValueMaps> hydrate_value_refs(const ReadView& view, const ValueHydrationNeeds& needs);

// The value with the fetched record of each node and edge merged in, path
// entries too (the path rebuilt over its ids).
Result<RowValue> materialize_hydrated_value(RowValue value, const HydratedValueMaps& maps);

}  // namespace velstrand::query
