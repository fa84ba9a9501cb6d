// Velstrand single-record writes: upsert_node, upsert_edge, deletes, invalidate_edge, node label edits and ensure_*_label.
//
// The binding checks only the Python types of the arguments; label names,
// label counts, keys, schemas, vectors and the records a write refers to are
// the write path's to refuse.
#include "binder/arg_convert.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_write_frame.h"
#include "classes/results/views.h"
#include "convert/native_to_py.h"
#include "convert/prop_from_py.h"
#include "core/record_view.h"
#include "engine/engine.h"
#include "engine/write/write_path.h"
#include "requests/request_conventions.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// The arguments are converted in the order of the parameter list, labels
// and the props map last: their errors carry no argument name.
PyResult<PyRef> upsert_node_body(PyObject* self, const BoundArgs& a) {
  NodeInput node;
  node.key = PY_TRY(arg_str(a, 1));
  PyObject* props = PY_TRY(arg_opt_dict(a, 2));
  node.weight = PY_TRY(arg_weight(a, 3));
  node.dense_vector = PY_TRY(arg_opt_f32_list(a, 4));
  node.sparse_vector = PY_TRY(arg_opt_sparse(a, 5));
  node.labels = PY_TRY(extract_labels_arg(a.get(0), "upsert_node labels"));
  node.props = PY_TRY(py_dict_to_props(props));
  NodeId id = PY_TRY(call_engine(
      self, [&](DatabaseEngine& e) { return upsert_node(e, std::move(node)); }));
  return to_py(id);
}

PyResult<PyRef> upsert_edge_body(PyObject* self, const BoundArgs& a) {
  EdgeInput edge;
  edge.from_id = PY_TRY(arg_u64(a, 0));
  edge.to_id = PY_TRY(arg_u64(a, 1));
  edge.label = PY_TRY(arg_str(a, 2));
  PyObject* props = PY_TRY(arg_opt_dict(a, 3));
  edge.weight = PY_TRY(arg_weight(a, 4));
  edge.valid_from = PY_TRY(arg_opt_i64(a, 5));
  edge.valid_to = PY_TRY(arg_opt_i64(a, 6));
  edge.props = PY_TRY(py_dict_to_props(props));
  EdgeId id = PY_TRY(call_engine(
      self, [&](DatabaseEngine& e) { return upsert_edge(e, std::move(edge)); }));
  return to_py(id);
}

PyResult<PyRef> delete_node_body(PyObject* self, const BoundArgs& a) {
  NodeId id = PY_TRY(arg_u64(a, 0));
  PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return delete_node(e, id); }));
  return py_none();
}

PyResult<PyRef> delete_edge_body(PyObject* self, const BoundArgs& a) {
  EdgeId id = PY_TRY(arg_u64(a, 0));
  PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return delete_edge(e, id); }));
  return py_none();
}

// The new version's label is named through the view current after the
// write, so a read gate is passed even when the reply holds no edge; the
// change stays written when that read fails.
Result<std::optional<EdgeViewData>> invalidate_and_view(DatabaseEngine& e, EdgeId id,
                                                        int64_t valid_to) {
  std::optional<EdgeRecord> record = VS_TRY(invalidate_edge(e, id, valid_to));
  ReadGuard guard = VS_TRY(begin_read(e));
  if (!record) return std::optional<EdgeViewData>();
  const LabelCatalog& labels = *guard.view().labels;
  EdgeView edge = VS_TRY(edge_record_to_view(
      std::move(*record), [&](LabelId label) { return labels.edge_label_name(label); }));
  return std::optional<EdgeViewData>(edge_view_data(std::move(edge)));
}

PyResult<PyRef> invalidate_edge_body(PyObject* self, const BoundArgs& a) {
  EdgeId id = PY_TRY(arg_u64(a, 0));
  int64_t valid_to = PY_TRY(arg_i64(a, 1));
  std::optional<EdgeViewData> view = PY_TRY(
      call_engine(self, [&](DatabaseEngine& e) { return invalidate_and_view(e, id, valid_to); }));
  if (!view) return py_none();
  return make_edge_view(std::move(*view));
}

// add_node_label and remove_node_label: the reply is the changed flag.
template <Result<bool> (*Edit)(DatabaseEngine&, NodeId, std::string)>
PyResult<PyRef> node_label_edit_body(PyObject* self, const BoundArgs& a) {
  NodeId id = PY_TRY(arg_u64(a, 0));
  std::string label = PY_TRY(arg_str(a, 1));
  bool changed =
      PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return Edit(e, id, std::move(label)); }));
  return py_bool(changed);
}

// ensure_node_label and ensure_edge_label: the reply is the label id.
template <Result<LabelId> (*Ensure)(DatabaseEngine&, std::string)>
PyResult<PyRef> ensure_label_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  LabelId id =
      PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return Ensure(e, std::move(label)); }));
  return to_py(id);
}

const MethodBinding kSingleWriteMethodBindings[] = {
    bind_method<T, method_index(T, "upsert_node"), &upsert_node_body>(),
    bind_method<T, method_index(T, "upsert_edge"), &upsert_edge_body>(),
    bind_method<T, method_index(T, "delete_node"), &delete_node_body>(),
    bind_method<T, method_index(T, "delete_edge"), &delete_edge_body>(),
    bind_method<T, method_index(T, "invalidate_edge"), &invalidate_edge_body>(),
    bind_method<T, method_index(T, "add_node_label"), &node_label_edit_body<&add_node_label>>(),
    bind_method<T, method_index(T, "remove_node_label"),
                &node_label_edit_body<&remove_node_label>>(),
    bind_method<T, method_index(T, "ensure_node_label"), &ensure_label_body<&ensure_node_label>>(),
    bind_method<T, method_index(T, "ensure_edge_label"), &ensure_label_body<&ensure_edge_label>>(),
};

}  // namespace

std::span<const MethodBinding> single_write_method_bindings() { return kSingleWriteMethodBindings; }

}  // namespace velstrand::py
