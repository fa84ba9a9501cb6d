// NodeView and EdgeView: one node or edge version as a read handed it out, with
// label ids resolved to names.
#include "classes/views.h"

#include <fmt/format.h>

#include "classes/class_defs.h"
#include "classes/result_class.h"
#include "classes/text_forms.h"
#include "convert/native_to_py.h"
#include "convert/prop_to_py.h"
#include "convert/stored_props_to_py.h"

namespace velstrand::py {

namespace {

// The names of the node's labels, in label-set order.
template <typename Fn>
void for_each_label_name(const NodeViewData& d, Fn&& fn) {
  // A view holds its labels in one of two forms: ready names in d.labels when there is no catalog,
  // or ids in the record that the catalog resolves.
  if (!d.catalog) {
    for (const std::string& name : d.labels) fn(name);
    return;
  }
  for (LabelId id : d.record.labels) {
    const std::string* name = d.catalog->node_label_name(id);
    // An id the catalog has no name for is passed on as an empty string, so the number and order
    // of labels stay those of the record.
    fn(name != nullptr ? *name : std::string());
  }
}

// Walks the same two label forms as for_each_label_name, but with an append that can fail, so that
// a Python error stops the loop and reaches the caller.
PyResult<PyRef> node_view_labels(const NodeViewData& d) {
  PyRef list = PY_TRY(checked(PyList_New(0)));
  auto append = [&list](std::string_view name) -> PyResult<void> {
    PyRef item = PY_TRY(shared_text(name));
    if (PyList_Append(list.get(), item.get()) != 0) return fail_pending();
    return {};
  };
  if (d.catalog) {
    for (LabelId id : d.record.labels) {
      const std::string* name = d.catalog->node_label_name(id);
      // The string_view points into the catalog's own string, which the view's catalog pointer
      // keeps alive during the call.
      PY_TRY(append(name != nullptr ? std::string_view(*name) : std::string_view()));
    }
  } else {
    for (const std::string& name : d.labels) PY_TRY(append(name));
  }
  return list;
}

// The form tag says which decoder the bytes need, so prop_form and prop_bytes must be set
// together. Decoding waits until props is read, and the result is not stored back into the view.
PyResult<PyRef> node_view_props(const NodeViewData& d) {
  switch (d.prop_form) {
    case PropBytesForm::Memtable:
      return props_to_py_dict(decode_view_memtable_props(d.prop_bytes.bytes()));
    case PropBytesForm::Plain:
      return stored_props_to_py_dict(d.record.id, d.prop_bytes.bytes());
    // No encoded bytes are held, so the map already in the record is used.
    case PropBytesForm::None:
      break;
  }
  return props_to_py_dict(d.record.props);
}

// The properties of parts whose bytes were copied out of the sources.
void take_copied_props(NodeViewData& d, NodeViewParts& parts) {
  // The memtable bytes win if both are present. With neither, the form is left untouched.
  if (parts.memtable_props) {
    d.prop_bytes.assign(std::move(*parts.memtable_props));
    d.prop_form = PropBytesForm::Memtable;
  } else if (parts.stored.stored_props) {
    d.prop_bytes.assign(std::move(*parts.stored.stored_props));
    d.prop_form = PropBytesForm::Plain;
  }
}

}  // namespace

std::string node_view_repr(const NodeViewData& d) {
  std::vector<std::string> names;
  for_each_label_name(d, [&](const std::string& name) { names.push_back(name); });
  return fmt::format("NodeView(id={}, labels={}, key='{}')", d.record.id, text_list(names), d.record.key);
}

// Edge 7 from node 1 to node 2 labelled KNOWS prints as EdgeView(id=7, 1->2, label='KNOWS').
std::string edge_view_repr(const EdgeViewData& d) {
  return fmt::format("EdgeView(id={}, {}->{}, label='{}')", d.id, d.from_id, d.to_id, d.label);
}

// Takes over a view whose label names are already resolved and whose props are already a map. It
// sets neither catalog nor prop_bytes, so the getters fall back to d.labels and d.record.props.
NodeViewData node_view_data(NodeView&& v) {
  NodeViewData d;
  d.record.id = v.id;
  d.labels = std::move(v.labels);
  d.record.key = std::move(v.key);
  d.record.created_at = v.created_at;
  d.record.updated_at = v.updated_at;
  d.record.weight = v.weight;
  d.record.dense_vector = std::move(v.dense_vector);
  d.record.sparse_vector = std::move(v.sparse_vector);
  d.record.props = std::move(v.props);
  return d;
}

// Takes over a stored record that still has label ids. The catalog has to come along, since
// without it the labels getter would read d.labels, which is not filled here.
NodeViewData node_view_data(NodeViewParts&& p) {
  NodeViewData d;
  d.record = std::move(p.stored.record);
  d.catalog = std::move(p.catalog);
  take_copied_props(d, p);
  return d;
}

EdgeViewData edge_view_data(EdgeView&& v) {
  // The values are matched to the fields of EdgeViewData by position. Neighbours such as
  // created_at and updated_at could be swapped without a compile error, so a change of field order
  // there must be repeated here.
  return EdgeViewData{v.id,           v.from_id,      v.to_id,
                      std::move(v.label), v.created_at, v.updated_at,
                      static_cast<double>(v.weight), v.valid_from, v.valid_to,
                      std::move(v.props)};
}

// All or nothing: the first failed result in order becomes the error of the whole call, and the
// views converted before it are dropped. An empty input gives an empty vector.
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

// Getter of a field of the view's record (the weight is widened to a double).
template <auto Member>
PyObject* record_getter(PyObject* self, void* /*closure*/) {
  // The member pointer is a template argument, so each field gets a plain function of its own that
  // fits the C getter signature and needs no closure.
  return guarded_call([&]() -> PyResult<PyRef> { return to_py(data_of<NV>(self).record.*Member); });
}
// The Python attribute takes the field's own name, so renaming a NodeRecord field renames the
// attribute too. The null setter makes it read-only.
#define VS_RECORD_GETTER(field) \
  PyGetSetDef { #field, &record_getter<&NodeRecord::field>, nullptr, nullptr, nullptr }

// Labels and props are computed because their source depends on how the view was made. The end
// marker must stay last, as CPython walks the table until it meets it.
PyGetSetDef g_node_view_getset[] = {
    VS_RECORD_GETTER(id),
    VS_COMPUTED(NV, "labels", &node_view_labels),
    VS_RECORD_GETTER(key),
    VS_RECORD_GETTER(created_at),
    VS_RECORD_GETTER(updated_at),
    VS_RECORD_GETTER(weight),
    VS_RECORD_GETTER(dense_vector),
    VS_RECORD_GETTER(sparse_vector),
    VS_COMPUTED(NV, "props", &node_view_props),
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

// Fills the data inside the build callback rather than making a NodeViewData first and moving it
// in. The same three fields are set as in node_view_data for parts, so the two must be kept in
// step.
PyResult<PyRef> make_node_view(NodeViewParts&& parts) {
  const ResultMaker maker = PY_TRY(ResultMaker::of(ClassId::NodeView));
  return maker.build<NodeViewData>([&](NodeViewData& d) {
    d.record = std::move(parts.stored.record);
    d.catalog = std::move(parts.catalog);
    take_copied_props(d, parts);
  });
}

// The callback sets nothing, so the caller has to fill the record through node_view_data_of, and
// the catalog and props through finish_borrowed_node_view, before the view is handed to Python.
PyResult<PyRef> make_unfilled_node_view() {
  const ResultMaker maker = PY_TRY(ResultMaker::of(ClassId::NodeView));
  return maker.build<NodeViewData>([](NodeViewData&) {});
}

NodeViewData& node_view_data_of(PyObject* view) { return data_of<NodeViewData>(view); }

void finish_borrowed_node_view(NodeViewData& d, const std::shared_ptr<const LabelCatalog>& catalog,
                               const BorrowedPropBytes& props) {
  // Copying the shared pointer makes the view a co-owner of the catalog, so its label ids can
  // still be resolved after the read has ended.
  d.catalog = catalog;
  // With form None the bytes and the tag stay as they were, and props written to the record by the
  // caller remain the ones shown.
  if (props.form != PropBytesForm::None) {
    d.prop_bytes.assign(props.bytes);
    d.prop_form = props.form;
  }
}

PyResult<PyRef> make_edge_view(EdgeViewData data) {
  return make_result(ClassId::EdgeView, std::move(data));
}

}  // namespace velstrand::py
