#include "classes/graph_results.h"

#include <fmt/format.h>

#include "classes/class_defs.h"
#include "classes/result_class.h"
#include "classes/text_forms.h"

namespace velstrand::py {

namespace {

std::string neighbor_entry_repr(const NeighborEntryData& d) {
  return fmt::format("NeighborEntry(node_id={}, edge_id={}, label='{}')", d.node_id, d.edge_id,
                     d.label);
}

std::string traversal_hit_repr(const TraversalHitData& d) {
  return fmt::format("TraversalHit(node_id={}, depth={}, via_edge_id={})", d.node_id, d.depth,
                     optional_uint(d.via_edge_id));
}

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

ClassDef neighbor_entry_class_def() {
  return result_class_def<ClassId::NeighborEntry, NE>(g_neighbor_entry_getset,
                                                      &plain_repr_slot<NE, &neighbor_entry_repr>);
}

ClassDef traversal_hit_class_def() {
  return result_class_def<ClassId::TraversalHit, TH>(g_traversal_hit_getset,
                                                     &plain_repr_slot<TH, &traversal_hit_repr>);
}

PyResult<PyRef> make_neighbor_entry(NeighborEntryData data) {
  return make_result(ClassId::NeighborEntry, std::move(data));
}

PyResult<PyRef> make_traversal_hit(TraversalHitData data) {
  return make_result(ClassId::TraversalHit, data);
}

}  // namespace velstrand::py
