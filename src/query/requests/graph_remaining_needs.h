// What a later hydration stage still has to load: the part of a wanted
// GraphPropertyNeeds set that an earlier stage's loaded set does not cover.
// Whatever the loaded need leaves out stays; a need that ends up asking for
// nothing is dropped. Path ids are never asked again: a path's slot holds
// them from the expansion itself.
#pragma once

#include <optional>

#include "query/expr/graph_projection.h"
#include "query/requests/graph_property_needs.h"

namespace velstrand::query {

// None when nothing is wanted or everything is loaded; All stays All over
// None or Keys; Keys keep the wanted keys the loaded Keys lack (exact
// bytes, wanted order, repeats kept), None when no key remains.
PropertySelection remaining_property_selection(const PropertySelection& wanted, const PropertySelection& loaded);

// The difference of the fields (flags set only when wanted and not loaded,
// vectors the wanted set minus the loaded one); nothing when it asks for
// nothing.
std::optional<GraphNodeNeed> remaining_node_need(const GraphNodeNeed& wanted, const GraphNodeNeed& loaded);
std::optional<GraphEdgeNeed> remaining_edge_need(const GraphEdgeNeed& wanted, const GraphEdgeNeed& loaded);

// Part by part (start, end, nodes, edges): a part the wanted need lacks
// stays absent, one only it has is kept when it asks for anything, one both
// have becomes the difference above; node_ids and edge_ids are cleared.
// Nothing when no part remains.
std::optional<GraphPathNeed> remaining_path_need(const GraphPathNeed& wanted, const GraphPathNeed& loaded);

// Per alias and occurrence: one the loaded set lacks keeps its wanted need
// (a path need only with a part present), one both have gets the
// difference, left out when dropped.
GraphPropertyNeeds remaining_property_needs(const GraphPropertyNeeds& wanted, const GraphPropertyNeeds& loaded);

}  // namespace velstrand::query
