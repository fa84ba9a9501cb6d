/*
 * Converts values at the edges of GQL evaluation by giving an empty output to a shared walk that
 * fills it in place. Between GraphValue and GqlValue, a lambda handles the kinds whose variant
 * positions differ and moves element boxes instead of copying them. A scalar binding is looked up
 * first, then takes the same route.
 */
#include "query/expr/gql_values.h"

#include <utility>
#include <vector>

#include "query/expr/graph_value_walk.h"
#include "query/expr/prop_value_walk.h"

namespace velstrand::query {

GqlValue prop_value_to_gql_value(const PropValue& value) {
  GqlValue out;
  convert_prop_value_into(value, out);
  return out;
}

GqlValue graph_value_to_gql_value(GraphValue value) {
  GqlValue out;
  // Every GraphValue has a GqlValue: the walk cannot fail.
  (void)move_graph_value_into(value, out, [](GraphValue& s, GqlValue& d) -> Result<void> {
    // Both id kinds become alternative 3, UInt, so converting back through
    // gql_value_to_graph_value gives a UInt, not an id.
    switch (s.kind()) {
      case GraphValueKind::NodeId: d.v.emplace<3>(s.as_node_id()); break;
      case GraphValueKind::EdgeId: d.v.emplace<3>(s.as_edge_id()); break;
      case GraphValueKind::Node: d.v.emplace<9>(std::move(s.node_box())); break;
      case GraphValueKind::Edge: d.v.emplace<10>(std::move(s.edge_box())); break;
      default: d.v.emplace<11>(std::move(s.path_box())); break;
    }
    return {};
  });
  return out;
}

GraphValue gql_value_to_graph_value(GqlValue value) {
  GraphValue out;
  // Every GqlValue has a GraphValue: the walk cannot fail.
  (void)move_graph_value_into(value, out, [](GqlValue& s, GraphValue& d) -> Result<void> {
    // The element boxes sit at 11 to 13 here but at 9 to 11 in GqlValue, so a change to either
    // variant order must reach both lambdas.
    switch (s.kind()) {
      case RowValueKind::Node: d.v.emplace<11>(std::move(s.node_box())); break;
      case RowValueKind::Edge: d.v.emplace<12>(std::move(s.edge_box())); break;
      default: d.v.emplace<13>(std::move(s.path_box())); break;
    }
    return {};
  });
  return out;
}

GqlValue scalar_binding_gql_value(std::string_view alias, const GqlScalarBindings& bindings) {
  const auto it = bindings.find(alias);
  if (it == bindings.end()) return GqlValue{};
  // The by-value parameter takes a copy, so the moves inside the conversion leave the row's value
  // intact.
  return graph_value_to_gql_value(it->second);
}

EngineError unary_input_error(SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                   "unary scalar expression requires scalar or null input", span);
}

}  // namespace velstrand::query
