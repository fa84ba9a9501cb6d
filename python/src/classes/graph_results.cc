// Result classes of graph reads.
#include "classes/graph_results.h"

#include <fmt/format.h>

#include "classes/class_defs.h"
#include "classes/result_class.h"
#include "classes/text_forms.h"

namespace velstrand::py {

namespace {

// The repr leaves out weight and the validity bounds, which are reachable through the getters.
std::string neighbor_entry_repr(const NeighborEntryData& d) {
  return fmt::format("NeighborEntry(node_id={}, edge_id={}, label='{}')", d.node_id, d.edge_id,
                     d.label);
}

// The edge id is optional, so optional_uint chooses the text for a hit that has none. The score is
// not shown.
std::string traversal_hit_repr(const TraversalHitData& d) {
  return fmt::format("TraversalHit(node_id={}, depth={}, via_edge_id={})", d.node_id, d.depth,
                     optional_uint(d.via_edge_id));
}

// Prints counts instead of contents, so the text stays short for a large result: three nodes and
// two edges give Subgraph(nodes=3, edges=2).
std::string subgraph_repr(const SubgraphData& d) {
  return fmt::format("Subgraph(nodes={}, edges={})", d.nodes.size(), d.edges.size());
}

// The nodes figure is the length of node_ids. Scores and the approx details are left to the
// getters.
std::string ppr_result_repr(const PprResultData& d) {
  return fmt::format("PprResult(nodes={}, iterations={}, converged={}, algorithm='{}')",
                     d.node_ids.size(), d.iterations, bool_word(d.converged), d.algorithm);
}

std::string ppr_approx_meta_repr(const PprApproxMetaData& d) {
  return fmt::format("PprApproxMeta(residual_tolerance={}, pushes={}, max_remaining_residual={})",
                     plain_float(d.residual_tolerance), d.pushes, plain_float(d.max_remaining_residual));
}

// The text says from and to, but the Python attributes are from_id and to_id.
std::string export_edge_repr(const ExportEdgeData& d) {
  return fmt::format("ExportEdge(from={}, to={}, edge_label_index={}, weight={})", d.from_id, d.to_id,
                     d.edge_label_index, optional_float(d.weight));
}

std::string adjacency_export_repr(const AdjacencyExportData& d) {
  return fmt::format("AdjacencyExport(nodes={}, edges={})", d.node_ids.size(), d.edges.size());
}

// A new list of new objects, one per record.
template <typename Record, typename Make>
PyResult<PyRef> objects_of(const std::vector<Record>& records, Make&& make) {
  // The list is created at full length with null slots, which the loop fills in order. If make
  // fails partway, PY_TRY returns and the partly filled list is released; CPython copes with the
  // slots still null. No records gives an empty list.
  PyRef list = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(records.size()))));
  for (size_t i = 0; i < records.size(); ++i) {
    PyRef obj = PY_TRY(make(records[i]));
    // PyList_SetItem takes over the reference, so obj must be released to it; keeping it in the
    // PyRef as well would drop it twice. The index is within the length the list was created with.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), obj.release());
  }
  return list;
}

// Each call builds a new list from the stored records, so Python code that changes the list does
// not alter the subgraph. Code that loops over the nodes repeatedly does better to keep the list
// than to read the attribute each time.
PyResult<PyRef> subgraph_nodes(const SubgraphData& d) {
  return objects_of(d.nodes, [](const NodeViewData& v) { return make_node_view(v); });
}
PyResult<PyRef> subgraph_edges(const SubgraphData& d) {
  return objects_of(d.edges, [](const EdgeViewData& v) { return make_edge_view(v); });
}

// The details are present only when approx was filled; otherwise the attribute is None. The
// payload is read through a const reference, so the result keeps its own copy for later reads.
PyResult<PyRef> ppr_approx(const PprResultData& d) {
  if (!d.approx) return py_none();
  return make_result(ClassId::PprApproxMeta, *d.approx);
}

PyResult<PyRef> export_edges(const AdjacencyExportData& d) {
  return objects_of(d.edges, [](const graph::ExportEdge& e) {
    // The has_weight flag becomes an optional, which keeps an edge with weight 0.0 distinct from
    // one without a weight. The weight field is read only when the flag is set.
    std::optional<double> weight;
    if (e.has_weight) weight = static_cast<double>(e.weight);
    return make_result(ClassId::ExportEdge, ExportEdgeData{e.from_id, e.to_id, e.edge_label_index, weight});
  });
}

using SG = SubgraphData;
// Both attributes are computed because their records must first be turned into Python view
// objects. The table is static, as CPython keeps pointers to its entries for the life of the type,
// and it must end with the sentinel entry.
PyGetSetDef g_subgraph_getset[] = {
    VS_COMPUTED(SG, "nodes", &subgraph_nodes),
    VS_COMPUTED(SG, "edges", &subgraph_edges),
    VS_GETSET_END,
};

using PR = PprResultData;
// approx is the one computed entry, since it makes a nested result object or None; the others read
// a field of the payload directly.
PyGetSetDef g_ppr_result_getset[] = {
    VS_GETTER(PR, node_ids),   VS_GETTER(PR, scores),    VS_GETTER(PR, iterations),
    VS_GETTER(PR, converged),  VS_GETTER(PR, algorithm), VS_COMPUTED(PR, "approx", &ppr_approx),
    VS_GETSET_END,
};

using PM = PprApproxMetaData;
PyGetSetDef g_ppr_approx_meta_getset[] = {
    VS_GETTER(PM, residual_tolerance),
    VS_GETTER(PM, pushes),
    VS_GETTER(PM, max_remaining_residual),
    VS_GETSET_END,
};

using EE = ExportEdgeData;
PyGetSetDef g_export_edge_getset[] = {
    VS_GETTER(EE, from_id),          VS_GETTER(EE, to_id),
    VS_GETTER(EE, edge_label_index), VS_GETTER(EE, weight),
    VS_GETSET_END,
};

using AE = AdjacencyExportData;
// Only edges needs a function, to turn the engine's edge records into ExportEdge objects when the
// attribute is read.
PyGetSetDef g_adjacency_export_getset[] = {
    VS_GETTER(AE, node_ids),    VS_GETTER(AE, node_labels), VS_GETTER(AE, node_label_indexes),
    VS_GETTER(AE, edge_labels), VS_COMPUTED(AE, "edges", &export_edges),
    VS_GETSET_END,
};

using NE = NeighborEntryData;
PyGetSetDef g_neighbor_entry_getset[] = {
    VS_GETTER(NE, node_id), VS_GETTER(NE, edge_id),    VS_GETTER(NE, label),
    VS_GETTER(NE, weight),  VS_GETTER(NE, valid_from), VS_GETTER(NE, valid_to),
    VS_GETSET_END,
};

using TH = TraversalHitData;
PyGetSetDef g_traversal_hit_getset[] = {
    VS_GETTER(TH, node_id),     VS_GETTER(TH, depth), VS_GETTER(TH, via_edge_id),
    VS_GETTER(TH, score),       VS_GETSET_END,
};

}  // namespace

// Ties the class id to its payload type, getter table and repr. make_neighbor_entry must pass the
// same payload type under the same id, because the getters and the repr read the stored data as
// that type. The other class definitions below follow the same pattern.
ClassDef neighbor_entry_class_def() {
  return result_class_def<ClassId::NeighborEntry, NE>(g_neighbor_entry_getset,
                                                      &plain_repr_slot<NE, &neighbor_entry_repr>);
}

ClassDef traversal_hit_class_def() {
  return result_class_def<ClassId::TraversalHit, TH>(g_traversal_hit_getset,
                                                     &plain_repr_slot<TH, &traversal_hit_repr>);
}

ClassDef subgraph_class_def() {
  return result_class_def<ClassId::Subgraph, SG>(g_subgraph_getset, &plain_repr_slot<SG, &subgraph_repr>);
}

ClassDef ppr_result_class_def() {
  return result_class_def<ClassId::PprResult, PR>(g_ppr_result_getset, &plain_repr_slot<PR, &ppr_result_repr>);
}

// Instances come from ppr_approx when the approx attribute is read, so there is no separate make
// function for this class.
ClassDef ppr_approx_meta_class_def() {
  return result_class_def<ClassId::PprApproxMeta, PM>(g_ppr_approx_meta_getset,
                                                      &plain_repr_slot<PM, &ppr_approx_meta_repr>);
}

// These objects are made one per edge in export_edges, on reading the attribute, not when the
// export itself is built.
ClassDef export_edge_class_def() {
  return result_class_def<ClassId::ExportEdge, EE>(g_export_edge_getset,
                                                   &plain_repr_slot<EE, &export_edge_repr>);
}

ClassDef adjacency_export_class_def() {
  return result_class_def<ClassId::AdjacencyExport, AE>(g_adjacency_export_getset,
                                                        &plain_repr_slot<AE, &adjacency_export_repr>);
}

// The data is taken by value and moved on, so a caller that moves its argument in hands over the
// node and edge vectors without copying them.
PyResult<PyRef> make_subgraph(SubgraphData data) { return make_result(ClassId::Subgraph, std::move(data)); }

PyResult<PyRef> make_ppr_result(PprResultData data) {
  return make_result(ClassId::PprResult, std::move(data));
}

PyResult<PyRef> make_adjacency_export(AdjacencyExportData data) {
  return make_result(ClassId::AdjacencyExport, std::move(data));
}

PyResult<PyRef> make_neighbor_entry(NeighborEntryData data) {
  return make_result(ClassId::NeighborEntry, std::move(data));
}

PyResult<PyRef> make_traversal_hit(TraversalHitData data) {
  return make_result(ClassId::TraversalHit, data);
}

}  // namespace velstrand::py
