// The schema result classes: each object holds its records in engine form and
// builds new Python objects on every attribute read.
#include "classes/schema_results.h"

#include <fmt/format.h>

#include "classes/class_defs.h"
#include "classes/result_class.h"
#include "convert/result_writers.h"
#include "convert/schema_to_py.h"

namespace velstrand::py {

namespace {

// Hands schema results to Python. A make function moves an engine record into a new object of its
// class, and the getter table of that class serves the attributes: plain fields are converted
// directly, while nested records, enumerations and targets go through a computing function. Nested
// records are copied into objects of their own, so a child stays usable after its parent is gone.
// The class definitions at the end tie a record type to its table and repr, and the ClassId given
// to make_result must be the one defined for that same record type.
std::string node_schema_info_repr(const NodeSchemaInfo& d) {
  return fmt::format("NodeSchemaInfo(label='{}')", d.label);
}
std::string edge_schema_info_repr(const EdgeSchemaInfo& d) {
  return fmt::format("EdgeSchemaInfo(label='{}')", d.label);
}

// Violations appear only as the stored count. fmt writes a bool as true or false, not as Python's
// True or False.
std::string schema_validation_report_repr(const SchemaValidationReport& d) {
  return fmt::format(
      "SchemaValidationReport(checked_records={}, violation_count={}, truncated={}, "
      "scan_limit_hit={})",
      d.checked_records, d.violation_count, d.truncated, d.scan_limit_hit);
}
std::string schema_violation_repr(const SchemaViolationRecord& d) {
  return fmt::format("SchemaViolation(path='{}', message='{}')", d.path, d.message);
}

// Builds one SchemaViolation per stored record. violation_count is a field of its own and is not
// derived from the length of this list.
PyResult<PyRef> violations_list(const SchemaValidationReport& d) {
  std::vector<PyRef> items;
  items.reserve(d.violations.size());
  for (const SchemaViolationRecord& v : d.violations) {
    // The record is copied because the report is const and must answer later reads too. If an
    // object cannot be made, PY_TRY returns early and the vector releases those already built.
    items.push_back(PY_TRY(make_result(ClassId::SchemaViolation, SchemaViolationRecord(v))));
  }
  return list_from_objects(std::move(items));
}

// Flattens the target variant into a dict whose "kind" tells the reader which other keys to
// expect: id, labels and key for a node; id, label, from_id and to_id for an edge.
PyResult<PyRef> violation_target(const SchemaViolationRecord& d) {
  PyRef t = PY_TRY(new_dict());
  if (const auto* n = std::get_if<SchemaNodeTarget>(&d.target)) {
    PY_TRY(set_key(t.get(), "kind", "node"));
    PY_TRY(set_key(t.get(), "id", n->id));
    PY_TRY(set_key(t.get(), "labels", n->labels));
    PY_TRY(set_key(t.get(), "key", n->key));
  } else {
    // std::get throws when the variant holds another alternative, so a further target type needs
    // its own branch before this one.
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
// Python's attribute descriptors keep pointing into this table, so it needs static storage.
// VS_GETTER takes the attribute name from the field name: renaming a field renames what Python
// sees. The setters are null, which makes the attributes read-only, and the empty last entry ends
// the table.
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

// Passes on the schema member alone; the label is served by its own attribute.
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

// --- whole-graph reports and results ---

using GE = GraphSchemaValidationReportEntry;
using GC = GraphSchemaCheckReport;
using GD = GraphSchemaDropTargetResult;
using GP = GraphSchemaPublishResult;

// The kind goes through the same text function as the target_kind attribute, so both show the same
// word.
std::string graph_entry_repr(const GE& d) {
  return fmt::format("GraphSchemaValidationReportEntry(target_kind='{}', label='{}')",
                     graph_schema_target_kind_text(d.target_kind), d.label);
}
// Entries are given as a number only. truncated and scan_limit_hit are left out here and can be
// read as attributes.
std::string graph_check_repr(const GC& d) {
  return fmt::format(
      "GraphSchemaCheckReport(operation='{}', entries={}, checked_records={}, violation_count={})",
      graph_schema_operation_text(d.operation), d.entries.size(), d.checked_records,
      d.violation_count);
}
std::string graph_drop_repr(const GD& d) {
  return fmt::format("GraphSchemaDropTargetResult(target_kind='{}', label='{}', action='{}')",
                     graph_schema_target_kind_text(d.target_kind), d.label,
                     graph_schema_drop_action_text(d.action));
}
std::string graph_publish_repr(const GP& d) {
  return fmt::format(
      "GraphSchemaPublishResult(operation='{}', targets_published={}, targets_dropped={})",
      graph_schema_operation_text(d.operation), d.targets_published, d.targets_dropped);
}

// Makes an owned string of the view, so that the enumeration getters below share one conversion.
PyResult<PyRef> text(std::string_view t) { return to_py(std::string(t)); }

// Copies the items, in order, into new objects of class `id`. The class must be the one defined
// for Item, since its instance size and destructor come from that type. An empty vector makes no
// objects.
template <typename Item>
PyResult<PyRef> objects_of(ClassId id, const std::vector<Item>& items) {
  std::vector<PyRef> out;
  out.reserve(items.size());
  for (const Item& i : items) out.push_back(PY_TRY(make_result(id, Item(i))));
  return list_from_objects(std::move(out));
}

PyResult<PyRef> entry_kind(const GE& d) { return text(graph_schema_target_kind_text(d.target_kind)); }
// Copies the whole report with its violations. With 3 violations, entry.report.violations copies 3
// records into the new report and 3 more into the list's objects, so fetching it afresh for each
// of 3 indexes costs 18 copies. Python code that loops should keep the list.
PyResult<PyRef> entry_report(const GE& d) {
  return make_result(ClassId::SchemaValidationReport, SchemaValidationReport(d.report));
}
PyResult<PyRef> check_operation(const GC& d) { return text(graph_schema_operation_text(d.operation)); }
PyResult<PyRef> check_entries(const GC& d) {
  return objects_of(ClassId::GraphSchemaValidationReportEntry, d.entries);
}
PyResult<PyRef> drop_kind(const GD& d) { return text(graph_schema_target_kind_text(d.target_kind)); }
PyResult<PyRef> drop_action(const GD& d) { return text(graph_schema_drop_action_text(d.action)); }
PyResult<PyRef> publish_operation(const GP& d) { return text(graph_schema_operation_text(d.operation)); }
// The copy takes the entries and their reports along, so this read grows with the size of the
// validation.
PyResult<PyRef> publish_validation(const GP& d) {
  return make_result(ClassId::GraphSchemaCheckReport, GC(d.validation));
}
// The items are of the same class that make_node_schema_info creates, so Python code can treat
// both alike.
PyResult<PyRef> publish_node_schemas(const GP& d) { return objects_of(ClassId::NodeSchemaInfo, d.node_schemas); }
PyResult<PyRef> publish_edge_schemas(const GP& d) { return objects_of(ClassId::EdgeSchemaInfo, d.edge_schemas); }
PyResult<PyRef> publish_drop_targets(const GP& d) {
  return objects_of(ClassId::GraphSchemaDropTargetResult, d.drop_targets);
}

PyGetSetDef g_graph_entry_getset[] = {
    VS_COMPUTED(GE, "target_kind", &entry_kind), VS_GETTER(GE, label),
    VS_COMPUTED(GE, "report", &entry_report), VS_GETSET_END,
};
PyGetSetDef g_graph_check_getset[] = {
    VS_COMPUTED(GC, "operation", &check_operation), VS_GETTER(GC, checked_records),
    VS_GETTER(GC, violation_count), VS_GETTER(GC, truncated), VS_GETTER(GC, scan_limit_hit),
    VS_COMPUTED(GC, "entries", &check_entries), VS_GETSET_END,
};
PyGetSetDef g_graph_drop_getset[] = {
    VS_COMPUTED(GD, "target_kind", &drop_kind), VS_GETTER(GD, label),
    VS_COMPUTED(GD, "action", &drop_action), VS_GETSET_END,
};
// The published and dropped counts are stored fields, served as they are and not worked out from
// the lists beside them.
PyGetSetDef g_graph_publish_getset[] = {
    VS_COMPUTED(GP, "operation", &publish_operation),
    VS_COMPUTED(GP, "validation", &publish_validation),
    VS_GETTER(GP, targets_published), VS_GETTER(GP, targets_dropped),
    VS_GETTER(GP, node_schemas_dropped), VS_GETTER(GP, edge_schemas_dropped),
    VS_COMPUTED(GP, "node_schemas", &publish_node_schemas),
    VS_COMPUTED(GP, "edge_schemas", &publish_edge_schemas),
    VS_COMPUTED(GP, "drop_targets", &publish_drop_targets), VS_GETSET_END,
};

}  // namespace

// result_class_def keeps its slots in a static of the template instance, filled by the first call.
// The table and repr passed here are therefore fixed for this ClassId and record type.
ClassDef graph_schema_validation_report_entry_class_def() {
  return result_class_def<ClassId::GraphSchemaValidationReportEntry, GE>(
      g_graph_entry_getset, &plain_repr_slot<GE, &graph_entry_repr>);
}
ClassDef graph_schema_check_report_class_def() {
  return result_class_def<ClassId::GraphSchemaCheckReport, GC>(
      g_graph_check_getset, &plain_repr_slot<GC, &graph_check_repr>);
}
ClassDef graph_schema_drop_target_result_class_def() {
  return result_class_def<ClassId::GraphSchemaDropTargetResult, GD>(
      g_graph_drop_getset, &plain_repr_slot<GD, &graph_drop_repr>);
}
ClassDef graph_schema_publish_result_class_def() {
  return result_class_def<ClassId::GraphSchemaPublishResult, GP>(
      g_graph_publish_getset, &plain_repr_slot<GP, &graph_publish_repr>);
}

// The report is taken by value and moved on, so a caller that moves its own in pays for no copy of
// the entries.
PyResult<PyRef> make_graph_schema_check_report(GraphSchemaCheckReport report) {
  return make_result(ClassId::GraphSchemaCheckReport, std::move(report));
}
PyResult<PyRef> make_graph_schema_publish_result(GraphSchemaPublishResult result) {
  return make_result(ClassId::GraphSchemaPublishResult, std::move(result));
}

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
// Objects of this class come from violations_list, hence no make function for it below.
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
