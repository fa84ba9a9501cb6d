#include "classes/views.h"

#include <fmt/format.h>

#include "classes/class_defs.h"
#include "classes/result_class.h"
#include "classes/text_forms.h"

namespace velstrand::py {

std::string node_view_repr(const NodeViewData& d) {
  return fmt::format("NodeView(id={}, labels={}, key='{}')", d.id, text_list(d.labels), d.key);
}

std::string edge_view_repr(const EdgeViewData& d) {
  return fmt::format("EdgeView(id={}, {}->{}, label='{}')", d.id, d.from_id, d.to_id, d.label);
}

NodeViewData node_view_data(NodeView&& v) {
  return NodeViewData{v.id,
                      std::move(v.labels),
                      std::move(v.key),
                      v.created_at,
                      v.updated_at,
                      static_cast<double>(v.weight),
                      std::move(v.dense_vector),
                      std::move(v.sparse_vector),
                      std::move(v.props)};
}

EdgeViewData edge_view_data(EdgeView&& v) {
  return EdgeViewData{v.id,           v.from_id,      v.to_id,
                      std::move(v.label), v.created_at, v.updated_at,
                      static_cast<double>(v.weight), v.valid_from, v.valid_to,
                      std::move(v.props)};
}

Result<std::vector<NodeViewData>> collect_present_records(std::vector<Result<NodeView>> results) {
  std::vector<NodeViewData> out;
  out.reserve(results.size());
  for (Result<NodeView>& r : results) {
    if (!r) return Err(std::move(r.error()));
    out.push_back(node_view_data(std::move(*r)));
  }
  return out;
}

namespace {

using NV = NodeViewData;
PyGetSetDef g_node_view_getset[] = {
    VS_GETTER(NV, id),           VS_GETTER(NV, labels),        VS_GETTER(NV, key),
    VS_GETTER(NV, created_at),   VS_GETTER(NV, updated_at),    VS_GETTER(NV, weight),
    VS_GETTER(NV, dense_vector), VS_GETTER(NV, sparse_vector), VS_GETTER(NV, props),
    VS_GETSET_END,
};

using EV = EdgeViewData;
PyGetSetDef g_edge_view_getset[] = {
    VS_GETTER(EV, id),         VS_GETTER(EV, from_id),    VS_GETTER(EV, to_id),
    VS_GETTER(EV, label),      VS_GETTER(EV, created_at), VS_GETTER(EV, updated_at),
    VS_GETTER(EV, weight),     VS_GETTER(EV, valid_from), VS_GETTER(EV, valid_to),
    VS_GETTER(EV, props),      VS_GETSET_END,
};

}  // namespace

ClassDef node_view_class_def() {
  return result_class_def<ClassId::NodeView, NV>(g_node_view_getset,
                                                 &plain_repr_slot<NV, &node_view_repr>);
}

ClassDef edge_view_class_def() {
  return result_class_def<ClassId::EdgeView, EV>(g_edge_view_getset,
                                                 &plain_repr_slot<EV, &edge_view_repr>);
}

PyResult<PyRef> make_node_view(NodeViewData data) {
  return make_result(ClassId::NodeView, std::move(data));
}

PyResult<PyRef> make_edge_view(EdgeViewData data) {
  return make_result(ClassId::EdgeView, std::move(data));
}

}  // namespace velstrand::py
