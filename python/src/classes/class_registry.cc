// The module's 52 classes.
#include "classes/class_registry.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "classes/class_defs.h"
#include "classes/doc_texts.h"

namespace velstrand::py {

namespace {

// Builds the Python type objects from a constant table, one at a time, when each is first needed.
// A ClassId indexes both the table and the cache of finished types, so the enum, the table and
// kClassCount must change together. On a cache miss class_type asks the entry for its ClassDef,
// fills in flags and docs, creates the type and caches it; later calls return the cached pointer.
// The cache has no lock of its own, so callers must hold the interpreter lock, which creating a
// type needs anyway.
struct ClassEntry {
  // Also the key into kAttributeDocs: document_attributes compares it with each doc's owner, so a
  // different spelling there loses the attribute docs without an error.
  const char* name;
  // Python takes the part before the last dot as the type's __module__, here "builtins".
  const char* qualified_name;
  ClassDef (*def)();  // null: only the shared settings so far
  const char* doc;    // the stub's class docstring (doc_texts.h)
};

// VS_CLASS(NodeView, node_view_class_def) gives {"NodeView", "builtins.NodeView",
// node_view_class_def, VS_DOC_NodeView}. A class without its VS_DOC_ constant therefore fails to
// compile.
#define VS_CLASS(name, def) {#name, "builtins." #name, def, VS_DOC_##name}

// Registration order; indexes are the ClassId values.
constexpr std::array<ClassEntry, kClassCount> kClasses{{
    VS_CLASS(Velstrand, velstrand_class_def),
    VS_CLASS(WriteTxn, write_txn_class_def),
    VS_CLASS(DbStats, db_stats_class_def),
    VS_CLASS(NodeView, node_view_class_def),
    VS_CLASS(EdgeView, edge_view_class_def),
    VS_CLASS(PatchResult, patch_result_class_def),
    VS_CLASS(TxnCommitResult, txn_commit_result_class_def),
    VS_CLASS(NeighborEntry, neighbor_entry_class_def),
    VS_CLASS(TraversalHit, traversal_hit_class_def),
    VS_CLASS(VectorHit, vector_hit_class_def),
    VS_CLASS(NodeLabelInfo, node_label_info_class_def),
    VS_CLASS(EdgeLabelInfo, edge_label_info_class_def),
    VS_CLASS(NodePropertyIndexInfo, node_property_index_info_class_def),
    VS_CLASS(EdgePropertyIndexInfo, edge_property_index_info_class_def),
    VS_CLASS(NodeSchemaInfo, node_schema_info_class_def),
    VS_CLASS(EdgeSchemaInfo, edge_schema_info_class_def),
    VS_CLASS(SchemaValidationReport, schema_validation_report_class_def),
    VS_CLASS(GraphSchemaValidationReportEntry, graph_schema_validation_report_entry_class_def),
    VS_CLASS(GraphSchemaCheckReport, graph_schema_check_report_class_def),
    VS_CLASS(GraphSchemaDropTargetResult, graph_schema_drop_target_result_class_def),
    VS_CLASS(GraphSchemaPublishResult, graph_schema_publish_result_class_def),
    VS_CLASS(SchemaViolation, schema_violation_class_def),
    VS_CLASS(PropertyRangeBound, property_range_bound_class_def),
    VS_CLASS(PropertyRangeCursor, property_range_cursor_class_def),
    VS_CLASS(TraversalCursor, traversal_cursor_class_def),
    VS_CLASS(ShortestPath, shortest_path_class_def),
    VS_CLASS(Subgraph, subgraph_class_def),
    VS_CLASS(PruneResult, prune_result_class_def),
    VS_CLASS(NamedPrunePolicy, named_prune_policy_class_def),
    VS_CLASS(SegmentInfo, segment_info_class_def),
    VS_CLASS(CompactionStats, compaction_stats_class_def),
    VS_CLASS(CompactionProgress, compaction_progress_class_def),
    VS_CLASS(IdPageResult, id_page_result_class_def),
    VS_CLASS(NodePageResult, node_page_result_class_def),
    VS_CLASS(EdgePageResult, edge_page_result_class_def),
    VS_CLASS(NeighborPageResult, neighbor_page_result_class_def),
    VS_CLASS(PropertyRangePageResult, property_range_page_result_class_def),
    VS_CLASS(TraversalPageResult, traversal_page_result_class_def),
    VS_CLASS(PprApproxMeta, ppr_approx_meta_class_def),
    VS_CLASS(PprResult, ppr_result_class_def),
    VS_CLASS(ExportEdge, export_edge_class_def),
    VS_CLASS(AdjacencyExport, adjacency_export_class_def),
    VS_CLASS(IdArray, id_array_class_def),
    VS_CLASS(IdArrayIter, id_array_iter_class_def),
    VS_CLASS(ScrubReport, scrub_report_class_def),
    VS_CLASS(SegmentScrubResult, segment_scrub_result_class_def),
    VS_CLASS(ComponentScrubFinding, component_scrub_finding_class_def),
    VS_CLASS(DatabaseScrubReport, database_scrub_report_class_def),
    VS_CLASS(ManifestScrubSummary, manifest_scrub_summary_class_def),
    VS_CLASS(DatabaseScrubFinding, database_scrub_finding_class_def),
    VS_CLASS(WalScrubResult, wal_scrub_result_class_def),
    VS_CLASS(OrphanSegmentScrubResult, orphan_segment_scrub_result_class_def),
}};

#undef VS_CLASS

// Null means not created yet. Each filled entry owns the one reference that keeps its type alive,
// which is why class_type can hand out borrowed pointers.
std::array<PyTypeObject*, kClassCount> g_types{};  // filled once each, never emptied

bool defines_slot(const PyType_Slot* slots, int slot) {
  for (; slots != nullptr && slots->slot != 0; ++slots) {
    if (slots->slot == slot) return true;
  }
  return false;
}

// Stands in for a null slot list, so that the loops that read the first slot at once need no null
// check.
PyType_Slot g_no_slots[] = {{0, nullptr}};

// Gives every attribute of a getter table that has no doc of its own the
// stub's docstring. The tables are the classes' static arrays, which the
// type keeps pointing to; this runs once per class, before its type exists.
void document_attributes(const char* owner, const PyType_Slot* slots) {
  for (; slots->slot != 0; ++slots) {
    if (slots->slot != Py_tp_getset) continue;
    for (auto* def = static_cast<PyGetSetDef*>(slots->pfunc); def->name != nullptr; ++def) {
      // A doc already present wins. This also makes a second pass harmless, when class_type is
      // called again after a failed creation.
      if (def->doc != nullptr) continue;
      for (const AttributeDoc& doc : kAttributeDocs) {
        // Both parts must match, since two classes may have an attribute of the same name. Without
        // a match the doc stays null and Python shows None.
        if (std::string_view(doc.owner) == owner && std::string_view(doc.name) == def->name) {
          def->doc = doc.text;
          break;
        }
      }
    }
  }
}

}  // namespace

const char* class_name(ClassId id) { return kClasses[static_cast<size_t>(id)].name; }

PyTypeObject* class_type(ClassId id) {
  size_t index = static_cast<size_t>(id);
  if (g_types[index] != nullptr) return g_types[index];
  const ClassEntry& entry = kClasses[index];
  // An entry without a function gets an empty ClassDef, which the defaults below turn into a plain
  // object type.
  ClassDef def = entry.def != nullptr ? entry.def() : ClassDef{};
  PyType_Slot* slots = def.slots != nullptr ? def.slots : g_no_slots;
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // Without this flag the type would inherit object's constructor, and Python code could make an
  // instance whose C++ fields were never set up.
  if (!defines_slot(slots, Py_tp_new)) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  // A class with a constructor states its doc in its own Py_tp_doc, after
  // its text signature; every other class gets the doc here. The type copies
  // the text, so the slot list only has to live through the call.
  std::vector<PyType_Slot> with_doc;
  if (!defines_slot(slots, Py_tp_doc)) {
    // The static array has no room for another slot, so its entries are copied without the
    // terminator, the doc is added and a new terminator closes the list.
    for (const PyType_Slot* s = slots; s->slot != 0; ++s) with_doc.push_back(*s);
    with_doc.push_back({Py_tp_doc, const_cast<char*>(entry.doc)});
    with_doc.push_back({0, nullptr});
    slots = with_doc.data();
  }
  // Even when slots is the copy, its getter entry still points to the class's static table, so the
  // docs land where the type will read them.
  document_attributes(entry.name, slots);
  PyType_Spec spec{entry.qualified_name, def.basicsize > 0 ? def.basicsize : int(sizeof(PyObject)),
                   0, flags, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
  // Cached only on success: after a failure the entry stays null and the next call tries again.
  g_types[index] = reinterpret_cast<PyTypeObject*>(type);
  return g_types[index];
}

PyResult<PyTypeObject*> require_class_type(ClassId id) {
  PyTypeObject* type = class_type(id);
  if (type == nullptr) return fail_pending();
  return type;
}

// A type that was never created can have no instances, so the answer is false without creating it,
// and no exception can arise here.
bool is_instance(PyObject* obj, ClassId id) {
  PyTypeObject* type = g_types[static_cast<size_t>(id)];
  return type != nullptr && PyObject_TypeCheck(obj, type);
}

}  // namespace velstrand::py
