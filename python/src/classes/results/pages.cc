// The page classes.
#include "classes/results/pages.h"

#include <fmt/format.h>

#include "classes/class_defs.h"
#include "classes/results/result_object.h"
#include "classes/results/text_forms.h"

namespace velstrand::py {

namespace {

// Builds the six page classes from shared templates for len(), truthiness, repr and the slot
// table. The make functions move a page's data into a Python object, and the getters create what
// Python sees when an attribute is read. Id pages hand out arrays over a shared store, edge,
// neighbor and traversal pages convert their records at each read of `items`, and node pages hold
// views made in advance. The item_count overloads hide whether the items are a shared store or a
// vector.
size_t item_count(const IdStore& items) { return items->size(); }
template <typename T>
size_t item_count(const std::vector<T>& items) {
  return items.size();
}

template <typename Data>
Py_ssize_t page_len(PyObject* self) {
  return static_cast<Py_ssize_t>(item_count(data_of<Data>(self).items));
}

template <typename Data>
int page_bool(PyObject* self) {
  return item_count(data_of<Data>(self).items) > 0 ? 1 : 0;
}

// Left undefined on purpose of the lookup: a page type without a specialization below fails to
// compile when page_repr is used with it.
template <typename Data>
struct PageName;
template <> struct PageName<IdPageData> { static constexpr const char* kName = "IdPageResult"; };
template <> struct PageName<NodePageObjects> { static constexpr const char* kName = "NodePageResult"; };
template <> struct PageName<EdgePageData> { static constexpr const char* kName = "EdgePageResult"; };
template <> struct PageName<NeighborPageData> {
  static constexpr const char* kName = "NeighborPageResult";
};
template <> struct PageName<PropertyRangePageData> {
  static constexpr const char* kName = "PropertyRangePageResult";
};
template <> struct PageName<TraversalPageData> {
  static constexpr const char* kName = "TraversalPageResult";
};

// has_next depends on the cursor alone, so a page with count=0 can still announce a next page.
template <typename Data>
std::string page_repr(const Data& d) {
  return fmt::format("{}(count={}, has_next={})", PageName<Data>::kName, item_count(d.items),
                     bool_word(d.next_cursor.has_value()));
}

// A new list of new objects, each holding a copy of its record.
template <typename Record>
PyResult<PyRef> objects_list(const std::vector<Record>& records,
                             PyResult<PyRef> (*make)(Record)) {
  PyRef list = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(records.size()))));
  for (size_t i = 0; i < records.size(); ++i) {
    // `make` takes its record by value, so this copies it and the page keeps the original for
    // later reads. If a call fails, the half-filled list is released with the objects already in
    // it.
    PyRef obj = PY_TRY(make(records[i]));
    // PyList_SetItem takes over the reference, hence release(); keeping it in `obj` as well would
    // drop it twice.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), obj.release());
  }
  return list;
}

// Each read makes a new IdArray object, but all of them share the page's store and no id is
// copied.
PyResult<PyRef> id_items(const IdPageData& d) { return make_id_array(d.items); }
PyResult<PyRef> range_items(const PropertyRangePageData& d) { return make_id_array(d.items); }
// A new list of the page's own views on the first read, of copies of them
// after it.
PyResult<PyRef> node_items(const NodePageObjects& d) {
  // Looked up once before the loop and not per view.
  const ResultMaker maker = PY_TRY(ResultMaker::of(ClassId::NodeView));
  PyRef list = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(d.items.size()))));
  for (size_t i = 0; i < d.items.size(); ++i) {
    // A first read adds a reference to the page's own view, which the page also keeps; that view
    // is the source of the copies on later reads.
    PyRef obj = d.handed_out ? PY_TRY(maker.emplace<NodeViewData>(node_view_data_of(d.items[i].get())))
                             : PyRef::borrow(d.items[i].get());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), obj.release());
  }
  // Set only once the list is complete, so a read that fails earlier leaves the page as unread.
  // The member is mutable because getters receive the data as const.
  d.handed_out = true;
  return list;
}
PyResult<PyRef> edge_items(const EdgePageData& d) { return objects_list(d.items, &make_edge_view); }
PyResult<PyRef> neighbor_items(const NeighborPageData& d) {
  return objects_list(d.items, &make_neighbor_entry);
}
PyResult<PyRef> traversal_items(const TraversalPageData& d) {
  return objects_list(d.items, &make_traversal_hit);
}

// Builds a new cursor object from a copy of the stored data, so the page's cursor stays in place
// for the next read.
PyResult<PyRef> range_next(const PropertyRangePageData& d) {
  if (!d.next_cursor) return py_none();
  return make_property_range_cursor(*d.next_cursor);
}
PyResult<PyRef> traversal_next(const TraversalPageData& d) {
  if (!d.next_cursor) return py_none();
  return make_traversal_cursor(*d.next_cursor);
}

// The slot array is static because the returned ClassDef points to it after the call ends. Each
// combination of template arguments has its own array, so the page classes do not overwrite each
// other's slots.
template <typename Data, PyResult<PyRef> (*Items)(const Data&), PyGetSetDef* Getset>
ClassDef page_class_def() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc<Data>)},
      {Py_tp_getset, Getset},
      {Py_tp_repr, reinterpret_cast<void*>(&plain_repr_slot<Data, &page_repr<Data>>)},
      {Py_mp_length, reinterpret_cast<void*>(&page_len<Data>)},
      {Py_nb_bool, reinterpret_cast<void*>(&page_bool<Data>)},
      {0, nullptr},
  };
  return {static_cast<int>(sizeof(ResultObject<Data>)), slots};
}

// `next_cursor` is a plain optional integer here and is read from its field, unlike in the range
// and traversal pages, which must build a cursor object.
PyGetSetDef g_id_page_getset[] = {
    VS_COMPUTED(IdPageData, "items", &id_items),
    VS_GETTER(IdPageData, next_cursor),
    VS_GETSET_END,
};
PyGetSetDef g_node_page_getset[] = {
    VS_GETTER(NodePageObjects, next_cursor),
    VS_COMPUTED(NodePageObjects, "items", &node_items),
    VS_GETSET_END,
};
PyGetSetDef g_edge_page_getset[] = {
    VS_GETTER(EdgePageData, next_cursor),
    VS_COMPUTED(EdgePageData, "items", &edge_items),
    VS_GETSET_END,
};
PyGetSetDef g_neighbor_page_getset[] = {
    VS_GETTER(NeighborPageData, next_cursor),
    VS_COMPUTED(NeighborPageData, "items", &neighbor_items),
    VS_GETSET_END,
};
PyGetSetDef g_range_page_getset[] = {
    VS_COMPUTED(PropertyRangePageData, "items", &range_items),
    VS_COMPUTED(PropertyRangePageData, "next_cursor", &range_next),
    VS_GETSET_END,
};
PyGetSetDef g_traversal_page_getset[] = {
    VS_COMPUTED(TraversalPageData, "items", &traversal_items),
    VS_COMPUTED(TraversalPageData, "next_cursor", &traversal_next),
    VS_GETSET_END,
};

}  // namespace

// The data type, items function and getset table must belong to the same page type. The compiler
// checks the first two against each other, but not the table.
ClassDef id_page_result_class_def() {
  return page_class_def<IdPageData, &id_items, g_id_page_getset>();
}
ClassDef node_page_result_class_def() {
  return page_class_def<NodePageObjects, &node_items, g_node_page_getset>();
}
ClassDef edge_page_result_class_def() {
  return page_class_def<EdgePageData, &edge_items, g_edge_page_getset>();
}
ClassDef neighbor_page_result_class_def() {
  return page_class_def<NeighborPageData, &neighbor_items, g_neighbor_page_getset>();
}
ClassDef property_range_page_result_class_def() {
  return page_class_def<PropertyRangePageData, &range_items, g_range_page_getset>();
}
ClassDef traversal_page_result_class_def() {
  return page_class_def<TraversalPageData, &traversal_items, g_traversal_page_getset>();
}

PyResult<PyRef> make_id_page(IdPageData d) { return make_result(ClassId::IdPageResult, std::move(d)); }
// The class is looked up once and each view's data moved straight into it:
// a page of a thousand nodes pays no per-row lookup or copy.
PyResult<PyRef> make_node_page(NodePageData d) {
  const ResultMaker maker = PY_TRY(ResultMaker::of(ClassId::NodeView));
  // `handed_out` is left to its default of false, so the first read gets these views.
  NodePageObjects page{{}, d.next_cursor};
  page.items.reserve(d.items.size());
  // If one view cannot be made, PY_TRY returns the error and the vector releases the views made so
  // far.
  for (NodeViewData& item : d.items) page.items.push_back(PY_TRY(maker.make<NodeViewData>(std::move(item))));
  return make_result(ClassId::NodePageResult, std::move(page));
}

// Consumes `parts`: each element is moved from, and view i comes from part i. The cursor is passed
// separately, as the parts do not carry it.
PyResult<PyRef> make_node_page(std::vector<NodeViewParts>&& parts, std::optional<uint64_t> next_cursor) {
  NodePageObjects page{{}, next_cursor};
  page.items.reserve(parts.size());
  for (NodeViewParts& p : parts) page.items.push_back(PY_TRY(make_node_view(std::move(p))));
  return make_result(ClassId::NodePageResult, std::move(page));
}
PyResult<PyRef> make_edge_page(EdgePageData d) {
  return make_result(ClassId::EdgePageResult, std::move(d));
}
PyResult<PyRef> make_neighbor_page(NeighborPageData d) {
  return make_result(ClassId::NeighborPageResult, std::move(d));
}
PyResult<PyRef> make_property_range_page(PropertyRangePageData d) {
  return make_result(ClassId::PropertyRangePageResult, std::move(d));
}
// Moving the page keeps its vector of hits from being copied; Python hit objects appear only when
// `items` is read.
PyResult<PyRef> make_traversal_page(TraversalPageData d) {
  return make_result(ClassId::TraversalPageResult, std::move(d));
}

}  // namespace velstrand::py
