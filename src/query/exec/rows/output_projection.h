// Output value projection: one evaluated RowValue of a result cell turned
// into the GraphValue that leaves the engine. The item's projection and the
// query's output options decide how nodes, edges and paths appear: as bare
// ids, as element records of a fixed detail, or as records of exactly the
// selected fields.
//
// A pure function of the value, the projection and the options: it reads
// nothing. The records it needs must already be attached (hydration); a
// needed field that is not fails with "graph row node value for {subject}
// is missing loaded field '{field}'" (or the edge form), for the first one
// missing in value order, however deep inside lists, maps and paths. It
// never defaults a field or lowers a detail. The input is consumed, the
// output shares nothing with it, and the walk over nested lists and maps
// keeps its own stack. All failures are InvalidOperation.
#pragma once

#include <optional>
#include <string_view>

#include "query/expr/graph_projection.h"
#include "query/expr/graph_value.h"
#include "query/requests/graph_page.h"
#include "util/result.h"

namespace velstrand::query {

// Null stays Null whatever the projection. Auto follows the mode: Ids the
// id projection, Elements Full elements, Projected fails with "graph row
// projected output mode requires selected return projections"; IdOnly,
// Element and Selected ignore the mode. include_vectors is passed on.
Result<GraphValue> project_row_value(RowValue value, const GraphItemProjection& projection,
                                     const GraphOutputOptions& options);

// Scalars as they are, lists and maps element by element, nodes and edges
// as NodeId and EdgeId, paths as their two id lists. Never fails.
GraphValue project_value_ids(RowValue value);
// The value when it is a scalar, or lists and maps of them; none when a
// node, edge or path sits anywhere inside.
std::optional<GraphValue> project_value_scalar(RowValue value);

// Nodes and edges as element records of `detail`; paths with their ids
// and, above IdOnly, the element records of every entry (both lists
// present, possibly empty).
Result<GraphValue> project_value_elements(RowValue value, GraphElementDetail detail, bool include_vectors);

// IdOnly: the id alone, no record needed. Compact: id, labels and key,
// subject "compact node element". Full: those with props, weight and both
// times, subject "full node element", and the vectors the record has when
// include_vectors is set. The record itself is field 'element'.
Result<GraphNodeValue> node_element(NodeEntry entry, GraphElementDetail detail, bool include_vectors);
// Compact: id, from, to, label ("compact edge element"); Full: with props,
// weight, both times and the validity window ("full edge element").
Result<GraphEdgeValue> edge_element(EdgeEntry entry, GraphElementDetail detail);

// Nodes, edges and paths under a selection of their own kind, inside lists
// and maps too; any other value, or another kind's selection, fails with
// "graph row selected projection kind does not match expression value".
Result<GraphValue> project_value_selected(RowValue value, const GraphSelectedProjection& selection,
                                          bool include_vectors);

// The selected fields, in field order, subject "selected node": an
// unselected field stays absent and needs nothing; the id needs no record.
// Vectors only with include_vectors, then needing the record ('element')
// and copied where it has them.
Result<GraphNodeValue> select_node_fields(NodeEntry entry, const GraphSelectedNodeProjection& selection,
                                          bool include_vectors);
// The same for edges, subject "selected edge".
Result<GraphEdgeValue> select_edge_fields(EdgeEntry entry, const GraphSelectedEdgeProjection& selection);

// The output props of a selected or element record from the loaded map
// (null when none is loaded): None absent without consulting it; All the
// whole map; Keys the listed keys the map holds, in key order. All and Keys
// need a loaded map ('props', with `element` "node" or "edge" and the
// subject).
Result<std::optional<GraphValueMap>> select_property_map(std::optional<GraphValueMap>* loaded,
                                                         const PropertySelection& selection,
                                                         std::string_view element, std::string_view subject);

}  // namespace velstrand::query
