// NodeView and EdgeView: records with their label tokens resolved to names,
// as reads hand them to the binding and to query results. A view owns all
// its data (label names are copies), so it stays valid after the catalogue
// it was built from changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "core/records.h"
#include "util/result.h"

namespace velstrand {

// The labels in label-set order: ascending token, not alphabetical.
struct NodeView : NodeFields<std::vector<std::string>> {};

// The record's fields with the name of its label beside the token.
struct EdgeView : EdgeMeta {
  std::string label;
  int64_t created_at = 0;
  PropMap props;
  bool operator==(const EdgeView&) const = delete;
};

// One token space of the label catalogue captured in a read's published
// view: the name of a token, or null when the token has none.
using LabelNameLookup = absl::FunctionRef<const std::string*(LabelId)>;

// Both consume the record, on success and on failure. A token without a
// name means stored data and label registry disagree: InvalidOperation.
Result<NodeView> node_record_to_view(NodeRecord record, LabelNameLookup node_labels);
Result<EdgeView> edge_record_to_view(EdgeRecord record, LabelNameLookup edge_labels);

// The record's label names in its label order; InvalidOperation "node record
// {} references missing node label_id {}" for a token without a name.
Result<std::vector<std::string>> resolve_node_label_names(const NodeRecord& record,
                                                          LabelNameLookup node_labels);

// The name of the record's edge label; InvalidOperation with
// missing_edge_label_text for a token without a name.
Result<std::string> resolve_edge_label_name(const EdgeRecord& record, LabelNameLookup edge_labels);
// "edge record {} references missing edge-label label_id {}", for each
// check of an edge record's label token (the caller picks the kind).
std::string missing_edge_label_text(EdgeId edge, LabelId label);

}  // namespace velstrand
