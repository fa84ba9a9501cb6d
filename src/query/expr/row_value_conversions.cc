// Both conversions walk a stack of (source, destination) pairs
// (graph_value_walk.h, prop_value_walk.h).
#include "query/expr/row_value_conversions.h"

#include "query/expr/binding_row.h"
#include "query/expr/graph_value_walk.h"
#include "query/expr/prop_value_walk.h"

namespace velstrand::query {

namespace {

// The scalars: every variant but List, Map, Node, Edge and Path.
std::optional<RowValue> scalar_row_value(const GraphValue& value) {
  switch (value.kind()) {
    case GraphValueKind::Null: return RowValue::null();
    case GraphValueKind::Bool: return RowValue::boolean(std::get<1>(value.v));
    case GraphValueKind::Int: return RowValue::int64(std::get<2>(value.v));
    case GraphValueKind::UInt: return RowValue::uint64(std::get<3>(value.v));
    case GraphValueKind::Float: return RowValue::float64(std::get<4>(value.v));
    case GraphValueKind::String: return RowValue::string(std::get<5>(value.v));
    case GraphValueKind::Bytes: return RowValue::bytes(std::get<6>(value.v));
    case GraphValueKind::NodeId: return RowValue::node(std::get<9>(value.v));
    case GraphValueKind::EdgeId: return RowValue::edge(std::get<10>(value.v));
    default: return std::nullopt;
  }
}

}  // namespace

Result<RowValue> graph_value_copy_to_row_value(const GraphValue& value) {
  if (auto v = scalar_row_value(value)) return std::move(*v);
  return graph_value_to_row_value(value);
}

Result<RowValue> graph_value_to_row_value(GraphValue value) {
  // Most property values are scalars: no stack for them.
  if (value.kind() == GraphValueKind::String) return RowValue::string(std::move(std::get<5>(value.v)));
  if (auto v = scalar_row_value(value)) return std::move(*v);
  RowValue out;
  VS_TRY(move_graph_value_into(value, out, [](GraphValue& s, RowValue& d) -> Result<void> {
    switch (s.kind()) {
      case GraphValueKind::NodeId: d.v.emplace<9>(NodeEntry(std::get<9>(s.v))); break;
      case GraphValueKind::EdgeId: d.v.emplace<10>(EdgeEntry(std::get<10>(s.v))); break;
      case GraphValueKind::Node: {
        GraphNodeValue& record = *std::get<11>(s.v);
        if (!record.id) {
          return Err(EngineError::invalid_operation("graph row synthetic node values used in expressions must include id"));
        }
        const NodeId id = *record.id;
        d.v.emplace<9>(NodeEntry(id, std::move(record)));
        break;
      }
      case GraphValueKind::Edge: {
        GraphEdgeValue& record = *std::get<12>(s.v);
        if (!record.id) {
          return Err(EngineError::invalid_operation("graph row synthetic edge values used in expressions must include id"));
        }
        const EdgeId id = *record.id;
        d.v.emplace<10>(EdgeEntry(id, std::move(record)));
        break;
      }
      default: {
        GraphPathValue& p = *std::get<13>(s.v);
        d = RowValue::path(VS_TRY(validate_path_ids(std::move(p.node_ids), std::move(p.edge_ids))));
        break;
      }
    }
    return {};
  }));
  return out;
}

RowValue prop_value_to_row_value(const PropValue& value) {
  RowValue out;
  convert_prop_value_into(value, out);
  return out;
}

}  // namespace velstrand::query
