// NodeView and EdgeView: records with their label tokens resolved to names, as
// reads hand them to the binding and to query results.
#include "core/record_view.h"

#include <fmt/format.h>

namespace velstrand {

// Stops at the first token without a name, so a caller gets all the names or an error, not a
// partial list.
Result<std::vector<std::string>> resolve_node_label_names(const NodeRecord& record,
                                                          LabelNameLookup node_labels) {
  std::vector<std::string> names;
  names.reserve(record.labels.size());
  for (LabelId id : record.labels) {
    const std::string* name = node_labels(id);
    if (name == nullptr) {
      return Err(EngineError::invalid_operation(
          fmt::format("node record {} references missing node label_id {}", record.id, id)));
    }
    // Copies the name, since the pointer refers to storage the lookup owns.
    names.push_back(*name);
  }
  return names;
}

Result<NodeView> node_record_to_view(NodeRecord record, LabelNameLookup node_labels) {
  NodeView view;
  // Labels are resolved before the moves below, while the record is whole; on a missing name
  // VS_TRY returns here. The write_seq of the record has no place in the view and is dropped.
  view.labels = VS_TRY(resolve_node_label_names(record, node_labels));
  view.id = record.id;
  view.key = std::move(record.key);
  view.created_at = record.created_at;
  view.updated_at = record.updated_at;
  view.weight = record.weight;
  view.props = std::move(record.props);
  view.dense_vector = std::move(record.dense_vector);
  view.sparse_vector = std::move(record.sparse_vector);
  return view;
}

std::string missing_edge_label_text(EdgeId edge, LabelId label) {
  return fmt::format("edge record {} references missing edge-label label_id {}", edge, label);
}

Result<std::string> resolve_edge_label_name(const EdgeRecord& record,
                                            LabelNameLookup edge_labels) {
  const std::string* name = edge_labels(record.label_id);
  if (name == nullptr) {
    // Shares its text with other checks of an edge's label token, so a wording change belongs in
    // missing_edge_label_text.
    return Err(EngineError::invalid_operation(missing_edge_label_text(record.id, record.label_id)));
  }
  return *name;
}

Result<EdgeView> edge_record_to_view(EdgeRecord record, LabelNameLookup edge_labels) {
  EdgeView view;
  view.label = VS_TRY(resolve_edge_label_name(record, edge_labels));
  // Assigns just the EdgeMeta part of the record: endpoints, times, weight, label token and id.
  // The creation time and the properties lie outside EdgeMeta, so they need their own lines; a
  // field added to EdgeRecord itself would too.
  view.meta() = record;
  view.created_at = record.created_at;
  view.props = std::move(record.props);
  return view;
}

}  // namespace velstrand
