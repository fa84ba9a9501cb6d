// GraphPropertyNeeds: what a query needs hydrated per alias and per hidden
// occurrence slot (properties and metadata fields), one set per
// GraphNeedGroup. Property-need collection owns this type.
//
// PLACEHOLDER: GraphPropertyNeeds is an empty record until property-need
// collection fills it in; GraphNeedGroup and GraphPropertyNeedGroups are
// final.
#pragma once

#include <array>
#include <cstdint>

namespace velstrand::query {

struct GraphPropertyNeeds {};

// The four sets of a query, in this order.
enum class GraphNeedGroup : uint8_t { Verifier = 0, Residual = 1, Order = 2, Output = 3 };

using GraphPropertyNeedGroups = std::array<GraphPropertyNeeds, 4>;

}  // namespace velstrand::query
