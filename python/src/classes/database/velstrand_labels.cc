// Velstrand label lookups and label listings. They read the label-token
// registry itself, not a view's snapshot, so a token allocated by a write
// that has returned is always seen. A name or id without a token is None.
#include "binder/arg_convert.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_write_frame.h"
#include "classes/results/admin_results.h"
#include "convert/native_to_py.h"
#include "engine/read/read_label_tokens.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// An id that does not convert to 32 bits fails here as an argument error, which keeps it apart
// from the None given for an id without a token.
PyResult<uint32_t> arg_label_id(const BoundArgs& a, size_t i) {
  return named_arg(a.name(i), [&] { return u32_value(a.get(i)); });
}

// Space is a template constant, so one body serves nodes and edges, and the lambda can use it
// without capturing it. The binding table instantiates each body once per space.
template <LabelSpace Space>
PyResult<PyRef> label_id_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  auto id = PY_TRY(
      call_engine(self, [&](DatabaseEngine& e) { return registered_label_id(e, Space, label); }));
  return to_py(id);
}

template <LabelSpace Space>
PyResult<PyRef> label_name_body(PyObject* self, const BoundArgs& a) {
  LabelId id = PY_TRY(arg_label_id(a, 0));
  auto name = PY_TRY(
      call_engine(self, [&](DatabaseEngine& e) { return registered_label_name(e, Space, id); }));
  return to_py(name);
}

template <LabelSpace Space>
PyResult<PyRef> label_listing_body(PyObject* self) {
  auto pairs =
      PY_TRY(call_engine(self, [](DatabaseEngine& e) { return registered_labels(e, Space); }));
  // Both functions need the same signature, since the conditional must yield a single pointer
  // type.
  auto make = Space == LabelSpace::Node ? &make_node_label_info : &make_edge_label_info;
  PyRef list = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(pairs.size()))));
  for (size_t i = 0; i < pairs.size(); ++i) {
    // The string is moved out of the pair, so each pair is used once.
    PyRef info = PY_TRY(make(LabelInfoData{std::move(pairs[i].first), pairs[i].second}));
    // PyList_SetItem takes over the reference, hence the release(). If a later entry fails,
    // dropping the list frees the entries stored so far, and its unfilled NULL slots are skipped.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), info.release());
  }
  return list;
}

const MethodBinding kLabelMethodBindings[] = {
    bind_method<T, method_index(T, "get_node_label_id"), &label_id_body<LabelSpace::Node>>(),
    bind_method<T, method_index(T, "get_edge_label_id"), &label_id_body<LabelSpace::Edge>>(),
    bind_method<T, method_index(T, "get_node_label"), &label_name_body<LabelSpace::Node>>(),
    bind_method<T, method_index(T, "get_edge_label"), &label_name_body<LabelSpace::Edge>>(),
    bind_noargs<T, method_index(T, "list_node_labels"), &label_listing_body<LabelSpace::Node>>(),
    bind_noargs<T, method_index(T, "list_edge_labels"), &label_listing_body<LabelSpace::Edge>>(),
};

}  // namespace

std::span<const MethodBinding> label_method_bindings() { return kLabelMethodBindings; }

}  // namespace velstrand::py
