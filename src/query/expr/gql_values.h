// Values that enter and leave the GQL evaluators as GqlValues: stored
// properties and parameters (PropValue), the GraphValues of graph-row and
// pipeline results, and a row's scalar bindings.
//
// GqlValue's Node, Edge and Path variants hold the same element records as
// GraphValue's (GraphNodeValue, GraphEdgeValue, GraphPathValue), so an
// element moves across as it is, property map included. The scalar and
// container forms that operators compute with (RowValue) convert through
// gql_bridge.h. Every walk here is iterative: a value converts however deep
// it nests, and none of them can fail.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/prop_value.h"
#include "query/expr/graph_value.h"
#include "util/engine_error.h"

namespace velstrand::query {

// The same variant with the same content, Array as List; a map keeps its
// keys (already in byte order).
GqlValue prop_value_to_gql_value(const PropValue& value);

// An independent deep copy: list items, map entries and element records
// with all their fields.
inline GqlValue clone_gql_value(const GqlValue& value) { return value; }

// The GqlValue of a GraphValue, consumed so that texts, lists and maps
// move: the same variant for scalars (floats as they are, NaN included),
// NodeId and EdgeId as the UInt of the id, lists and maps element by
// element, nodes, edges and paths as their records.
GqlValue graph_value_to_gql_value(GraphValue value);

// The GraphValue of a GqlValue, consumed: the same variant, element
// records as they are. The form a statement's result rows take.
GraphValue gql_value_to_graph_value(GqlValue value);

// A row's scalar bindings: alias name to its value.
using GqlScalarBindings = std::map<std::string, GraphValue, std::less<>>;

// The value bound to `alias` (exact bytes) as a GqlValue, the row keeping
// its own; Null when the row binds no such scalar.
GqlValue scalar_binding_gql_value(std::string_view alias, const GqlScalarBindings& bindings);

// GqlSemantic InvalidReturnExpression "unary scalar expression requires
// scalar or null input" at `span`: the row evaluator's refusal of a node,
// edge or path under NOT or unary minus.
EngineError unary_input_error(SourceSpan span);

}  // namespace velstrand::query
