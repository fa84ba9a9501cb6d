// Both conversions walk a stack of (source, destination) pairs
// (graph_value_walk.h, prop_value_walk.h).
#include "query/expr/row_value_conversions.h"

#include <fmt/format.h>

#include "query/expr/binding_row.h"
#include "query/expr/graph_value_walk.h"
#include "query/expr/prop_value_walk.h"

namespace velstrand::query {

namespace {

// The scalars: every variant but List, Map, Node, Edge and Path.
std::optional<RowValue> scalar_row_value(const GraphValue& value) {
  switch (value.kind()) {
    case GraphValueKind::Null: return RowValue::null();
    case GraphValueKind::Bool: return RowValue::boolean(value.as_bool());
    case GraphValueKind::Int: return RowValue::int64(value.as_int());
    case GraphValueKind::UInt: return RowValue::uint64(value.as_uint());
    case GraphValueKind::Float: return RowValue::float64(value.as_float());
    case GraphValueKind::String: return RowValue::string(value.as_string());
    case GraphValueKind::Bytes: return RowValue::bytes(value.as_bytes());
    case GraphValueKind::NodeId: return RowValue::node(value.as_node_id());
    case GraphValueKind::EdgeId: return RowValue::edge(value.as_edge_id());
    default: return std::nullopt;
  }
}

// A synthetic node or edge record (`what`) moved into `d` as an entry
// known by the id the record must carry.
template <typename Entry, typename Record>
Result<void> move_record_into_entry(Record& record, std::string_view what, RowValue& d) {
  if (!record.id) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row synthetic {} values used in expressions must include id", what)));
  }
  const auto id = *record.id;
  d.v.emplace<Entry>(Entry(id, std::move(record)));
  return {};
}

}  // namespace

Result<RowValue> graph_value_copy_to_row_value(const GraphValue& value) {
  if (auto v = scalar_row_value(value)) return std::move(*v);
  return graph_value_to_row_value(value);
}

Result<RowValue> graph_value_to_row_value(GraphValue value) {
  // Most property values are scalars: no stack for them.
  if (value.kind() == GraphValueKind::String) return RowValue::string(std::move(value.as_string()));
  if (auto v = scalar_row_value(value)) return std::move(*v);
  RowValue out;
  VS_TRY(move_graph_value_into(value, out, [](GraphValue& s, RowValue& d) -> Result<void> {
    switch (s.kind()) {
      case GraphValueKind::NodeId: d.v.emplace<9>(NodeEntry(s.as_node_id())); break;
      case GraphValueKind::EdgeId: d.v.emplace<10>(EdgeEntry(s.as_edge_id())); break;
      case GraphValueKind::Node: return move_record_into_entry<NodeEntry>(*s.node_box(), "node", d);
      case GraphValueKind::Edge: return move_record_into_entry<EdgeEntry>(*s.edge_box(), "edge", d);
      default: {
        GraphPathValue& p = *s.path_box();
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
