// A stored schema entry turned back into the definition a caller would pass to
// set it, label tokens replaced by their names.
#include "engine/schema/schema_describe.h"

#include <fmt/format.h>

namespace velstrand {

namespace {

template <typename Rule>
Result<SchemaLabelNames> names_of_rule(const Rule& rule, const SchemaLabelNamer& names) {
  SchemaLabelNames out;
  out.all_of = VS_TRY(resolve_label_ids_to_names(std::span<const LabelId>(rule.all_of), names.node));
  out.any_of = VS_TRY(resolve_label_ids_to_names(std::span<const LabelId>(rule.any_of), names.node));
  out.none_of = VS_TRY(resolve_label_ids_to_names(std::span<const LabelId>(rule.none_of), names.node));
  return out;
}

// The name of the label a schema entry of `kind` ("node", "edge") is for,
// as the namer found it.
Result<std::string> schema_label_name(const std::string* label, std::string_view kind,
                                      uint64_t schema_id, LabelId label_id) {
  if (label == nullptr) {
    return Err(EngineError::manifest(fmt::format("{} schema {} references missing {} label label_id {}",
                                                 kind, schema_id, kind, label_id)));
  }
  return *label;
}

// An entry's label name and the fields node and edge schemas share.
template <typename Info, typename Entry>
Result<Info> described_common(const Entry& e, const std::string* label, std::string_view kind) {
  Info info;
  info.label = VS_TRY(schema_label_name(label, kind, e.schema_id, e.label_id));
  info.schema.properties = e.properties;
  info.schema.weight = e.weight;
  info.schema.additional_properties = e.additional_properties;
  return info;
}

}  // namespace

Result<NodeSchemaInfo> describe_node_schema(const NodeSchemaManifestEntry& e,
                                            const SchemaLabelNamer& names) {
  auto info = VS_TRY(described_common<NodeSchemaInfo>(e, names.node(e.label_id), "node"));
  NodeSchemaSpec& s = info.schema;
  s.key = e.key;
  if (e.label_constraints) s.label_constraints = VS_TRY(names_of_rule(*e.label_constraints, names));
  if (e.dense_vector) {
    s.dense_vector = DenseVectorSchemaSpec{e.dense_vector->presence, e.dense_vector->dimension};
  }
  s.sparse_vector = e.sparse_vector;
  return info;
}

Result<EdgeSchemaInfo> describe_edge_schema(const EdgeSchemaManifestEntry& e,
                                            const SchemaLabelNamer& names) {
  auto info = VS_TRY(described_common<EdgeSchemaInfo>(e, names.edge(e.label_id), "edge"));
  EdgeSchemaSpec& s = info.schema;
  if (e.from) s.from = VS_TRY(names_of_rule(*e.from, names));
  if (e.to) s.to = VS_TRY(names_of_rule(*e.to, names));
  s.validity = e.validity;
  s.allow_self_loops = e.allow_self_loops;
  return info;
}

}  // namespace velstrand
