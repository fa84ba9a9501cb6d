#include "classes/schema_results.h"

#include <fmt/format.h>

#include "classes/class_defs.h"
#include "classes/result_class.h"
#include "convert/result_writers.h"
#include "convert/schema_to_py.h"

namespace velstrand::py {

namespace {

std::string node_schema_info_repr(const NodeSchemaInfo& d) {
  return fmt::format("NodeSchemaInfo(label='{}')", d.label);
}
std::string edge_schema_info_repr(const EdgeSchemaInfo& d) {
  return fmt::format("EdgeSchemaInfo(label='{}')", d.label);
}

std::string schema_validation_report_repr(const SchemaValidationReport& d) {
  return fmt::format(
      "SchemaValidationReport(checked_records={}, violation_count={}, truncated={}, "
      "scan_limit_hit={})",
      d.checked_records, d.violation_count, d.truncated, d.scan_limit_hit);
}
std::string schema_violation_repr(const SchemaViolationRecord& d) {
  return fmt::format("SchemaViolation(path='{}', message='{}')", d.path, d.message);
}

PyResult<PyRef> violations_list(const SchemaValidationReport& d) {
  std::vector<PyRef> items;
  items.reserve(d.violations.size());
  for (const SchemaViolationRecord& v : d.violations) {
    items.push_back(PY_TRY(make_result(ClassId::SchemaViolation, SchemaViolationRecord(v))));
  }
  return list_from_objects(std::move(items));
}

PyResult<PyRef> violation_target(const SchemaViolationRecord& d) {
  PyRef t = PY_TRY(new_dict());
  if (const auto* n = std::get_if<SchemaNodeTarget>(&d.target)) {
    PY_TRY(set_key(t.get(), "kind", "node"));
    PY_TRY(set_key(t.get(), "id", n->id));
    PY_TRY(set_key(t.get(), "labels", n->labels));
    PY_TRY(set_key(t.get(), "key", n->key));
  } else {
    const auto& e = std::get<SchemaEdgeTarget>(d.target);
    PY_TRY(set_key(t.get(), "kind", "edge"));
    PY_TRY(set_key(t.get(), "id", e.id));
    PY_TRY(set_key(t.get(), "label", e.label));
    PY_TRY(set_key(t.get(), "from_id", e.from_id));
    PY_TRY(set_key(t.get(), "to_id", e.to_id));
  }
  return t;
}

using VR = SchemaValidationReport;
PyGetSetDef g_schema_validation_report_getset[] = {
    VS_GETTER(VR, checked_records), VS_GETTER(VR, violation_count), VS_GETTER(VR, truncated),
    VS_GETTER(VR, scan_limit_hit),  VS_COMPUTED(VR, "violations", &violations_list),
    VS_GETSET_END,
};
using SV = SchemaViolationRecord;
PyGetSetDef g_schema_violation_getset[] = {
    VS_GETTER(SV, path), VS_GETTER(SV, message), VS_COMPUTED(SV, "target", &violation_target),
    VS_GETSET_END,
};

PyResult<PyRef> node_schema_dict(const NodeSchemaInfo& d) { return node_schema_to_py(d.schema); }
PyResult<PyRef> edge_schema_dict(const EdgeSchemaInfo& d) { return edge_schema_to_py(d.schema); }

PyGetSetDef g_node_schema_info_getset[] = {
    VS_GETTER(NodeSchemaInfo, label),
    VS_COMPUTED(NodeSchemaInfo, "schema", &node_schema_dict),
    VS_GETSET_END,
};
PyGetSetDef g_edge_schema_info_getset[] = {
    VS_GETTER(EdgeSchemaInfo, label),
    VS_COMPUTED(EdgeSchemaInfo, "schema", &edge_schema_dict),
    VS_GETSET_END,
};

}  // namespace

ClassDef node_schema_info_class_def() {
  return result_class_def<ClassId::NodeSchemaInfo, NodeSchemaInfo>(
      g_node_schema_info_getset, &plain_repr_slot<NodeSchemaInfo, &node_schema_info_repr>);
}
ClassDef edge_schema_info_class_def() {
  return result_class_def<ClassId::EdgeSchemaInfo, EdgeSchemaInfo>(
      g_edge_schema_info_getset, &plain_repr_slot<EdgeSchemaInfo, &edge_schema_info_repr>);
}

ClassDef schema_validation_report_class_def() {
  return result_class_def<ClassId::SchemaValidationReport, VR>(
      g_schema_validation_report_getset, &plain_repr_slot<VR, &schema_validation_report_repr>);
}
ClassDef schema_violation_class_def() {
  return result_class_def<ClassId::SchemaViolation, SV>(
      g_schema_violation_getset, &plain_repr_slot<SV, &schema_violation_repr>);
}

PyResult<PyRef> make_schema_validation_report(SchemaValidationReport report) {
  return make_result(ClassId::SchemaValidationReport, std::move(report));
}

PyResult<PyRef> make_node_schema_info(NodeSchemaInfo info) {
  return make_result(ClassId::NodeSchemaInfo, std::move(info));
}
PyResult<PyRef> make_edge_schema_info(EdgeSchemaInfo info) {
  return make_result(ClassId::EdgeSchemaInfo, std::move(info));
}

}  // namespace velstrand::py
