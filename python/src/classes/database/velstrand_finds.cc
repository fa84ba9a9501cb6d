// Velstrand property and time finds, with their paged forms.
//
// Arguments are converted in signature order (for the equality finds the
// property value last); then one read of the engine answers. A well-formed
// label without a token gives an empty result (range finds check their
// bounds first). An index problem met on the way is handed to the commit
// coordinator (report_index_health) without waiting and never fails the
// call.
#include <Python.h>

#include <fmt/format.h>

#include "binder/arg_convert.h"
#include "classes/database/graph_read_args.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_read_frame.h"
#include "classes/results/cursors.h"
#include "classes/results/id_array.h"
#include "classes/results/pages.h"
#include "convert/prop_from_py.h"
#include "engine/access/finds.h"
#include "engine/view/label_catalog.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// Reads two neighbouring arguments, the limit at limit_index and the cursor right after it: with
// limit_index 3 the cursor is argument 4. The limit is converted first, so when both are bad the
// limit is the one reported.
PyResult<IdPageRequest> arg_page(const BoundArgs& a, size_t limit_index) {
  IdPageRequest page;
  page.limit = PY_TRY(arg_opt_u64(a, limit_index));
  page.after = PY_TRY(arg_opt_u64(a, limit_index + 1));
  return page;
}

// An argument that is not given becomes an empty optional rather than an error, which leaves that
// side of the range without a bound.
PyResult<std::optional<ValueBound>> arg_bound(const BoundArgs& a, size_t i) {
  PyObject* obj = a.given(i);
  if (obj == nullptr) return std::optional<ValueBound>();
  const RangeBoundData* b = property_range_bound_data(obj);
  if (b == nullptr) {
    return type_error(fmt::format("argument '{}': expected a PropertyRangeBound or None, got '{}'", a.name(i),
                                  PY_TRY(type_name_of(obj))));
  }
  // The flag is inverted on the way: the Python object says whether the bound is inclusive,
  // ValueBound whether it is exclusive, so inclusive=True is stored as false.
  return std::optional<ValueBound>(ValueBound{b->value, !b->inclusive});
}

// Resuming takes the value and the node id together, because nodes can share a value and the value
// alone would not tell where among them the last page stopped.
PyResult<std::optional<PropertyRangeResume>> arg_range_after(const BoundArgs& a, size_t i) {
  PyObject* obj = a.given(i);
  if (obj == nullptr) return std::optional<PropertyRangeResume>();
  const RangeCursorData* c = property_range_cursor_data(obj);
  if (c == nullptr) {
    return type_error(fmt::format("argument '{}': expected a PropertyRangeCursor or None, got '{}'", a.name(i),
                                  PY_TRY(type_name_of(obj))));
  }
  return std::optional<PropertyRangeResume>(PropertyRangeResume{c->value, c->node_id});
}

// Shared by the equality and range finds, whose pages both carry an optional index report. It must
// run inside the engine call, while the engine reference is at hand.
template <typename Page>
Page reported(DatabaseEngine& e, Page page) {
  if (page.report) report_index_health(e, std::move(*page.report));
  // Moving the report out leaves the optional engaged, so it is emptied explicitly; otherwise the
  // page would go on carrying a moved-from report.
  page.report.reset();
  return page;
}

// --- equality finds ---

PyResult<NodeFindPage> equality_find(PyObject* self, const BoundArgs& a, const IdPageRequest& page) {
  std::string label = PY_TRY(arg_str(a, 0));
  std::string key = PY_TRY(arg_str(a, 1));
  // The last step that touches a Python object: the lambda below works on C++ values only, as the
  // interpreter lock is not held during the engine call.
  PropValue value = PY_TRY(py_to_prop_value(a.get(2)));
  return call_engine(self, [&](DatabaseEngine& e) -> Result<NodeFindPage> {
    // The guard has to outlive the find, which reads through the view it hands out.
    ReadGuard guard = VS_TRY(begin_read(e));
    return reported(e, VS_TRY(find_nodes(guard.view(), label, key, value, page)));
  });
}

// Runs the paged find with a default request and returns just the ids; the page's next_cursor is
// dropped.
PyResult<PyRef> find_nodes_body(PyObject* self, const BoundArgs& a) {
  NodeFindPage page = PY_TRY(equality_find(self, a, IdPageRequest{}));
  return make_id_array(make_id_store(std::move(page.ids)));
}

PyResult<PyRef> find_nodes_paged_body(PyObject* self, const BoundArgs& a) {
  // The property value is converted after limit and after.
  std::string label = PY_TRY(arg_str(a, 0));
  std::string key = PY_TRY(arg_str(a, 1));
  // Argument 2, the property value, is skipped here and converted in equality_find. With a bad
  // limit and an unsupported value in one call, the limit error is therefore the one raised.
  IdPageRequest request = PY_TRY(arg_page(a, 3));
  (void)label;
  (void)key;
  NodeFindPage page = PY_TRY(equality_find(self, a, request));
  return make_id_page(IdPageData{make_id_store(std::move(page.ids)), page.next_cursor});
}

// --- range finds ---

PyResult<RangeFindPage> range_find(PyObject* self, const BoundArgs& a, const RangePageRequest& page) {
  std::string label = PY_TRY(arg_str(a, 0));
  std::string key = PY_TRY(arg_str(a, 1));
  auto lower = PY_TRY(arg_bound(a, 2));
  auto upper = PY_TRY(arg_bound(a, 3));
  return call_engine(self, [&](DatabaseEngine& e) -> Result<RangeFindPage> {
    ReadGuard guard = VS_TRY(begin_read(e));
    return reported(e, VS_TRY(find_nodes_range(guard.view(), label, key, lower, upper, page)));
  });
}

PyResult<PyRef> find_nodes_range_body(PyObject* self, const BoundArgs& a) {
  RangeFindPage page = PY_TRY(range_find(self, a, RangePageRequest{}));
  return make_id_array(make_id_store(std::move(page.ids)));
}

// The first four results are discarded, since range_find converts the same arguments again. They
// run here to keep errors in signature order: without them a bad limit would be reported before a
// bad lower bound.
PyResult<PyRef> find_nodes_range_paged_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_str(a, 0));
  PY_TRY(arg_str(a, 1));
  PY_TRY(arg_bound(a, 2));
  PY_TRY(arg_bound(a, 3));
  RangePageRequest request;
  request.limit = PY_TRY(arg_opt_u64(a, 4));
  // The cursor is an object holding a value and a node id, not a plain integer, so arg_page does
  // not fit here.
  request.after = PY_TRY(arg_range_after(a, 5));
  RangeFindPage page = PY_TRY(range_find(self, a, request));
  std::optional<RangeCursorData> next;
  // RangeCursorData takes the node id first, while PropertyRangeResume in arg_range_after takes
  // the value first. Without a further page, next stays empty.
  if (page.next) next = RangeCursorData{page.next->node_id, std::move(page.next->value)};
  return make_property_range_page(PropertyRangePageData{make_id_store(std::move(page.ids)), std::move(next)});
}

// --- time finds ---

PyResult<IdPage> time_find(PyObject* self, const BoundArgs& a, const IdPageRequest& page) {
  std::string label = PY_TRY(arg_str(a, 0));
  int64_t from_ms = PY_TRY(arg_i64(a, 1));
  int64_t to_ms = PY_TRY(arg_i64(a, 2));
  return call_read(self, [&](const ReadView& view) -> Result<IdPage> {
    auto id = VS_TRY(lookup_node_label_id(*view.labels, label));
    // The time find takes a label id, so the name is resolved here first. For an unknown label the
    // two times are converted but not otherwise looked at.
    if (!id) return IdPage{};
    return find_nodes_by_time_range(*view.sources, *id, from_ms, to_ms, page);
  });
}

PyResult<PyRef> find_nodes_by_time_range_body(PyObject* self, const BoundArgs& a) {
  IdPage page = PY_TRY(time_find(self, a, IdPageRequest{}));
  return make_id_array(make_id_store(std::move(page.ids)));
}

PyResult<PyRef> find_nodes_by_time_range_paged_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_str(a, 0));
  PY_TRY(arg_i64(a, 1));
  PY_TRY(arg_i64(a, 2));
  IdPageRequest request = PY_TRY(arg_page(a, 3));
  IdPage page = PY_TRY(time_find(self, a, request));
  return make_id_page(IdPageData{make_id_store(std::move(page.ids)), page.next_cursor});
}

// Each body is tied to its declaration by method name; the index is a template argument, so it is
// worked out at compile time.
const MethodBinding kFindMethodBindings[] = {
    bind_method<T, method_index(T, "find_nodes"), &find_nodes_body>(),
    bind_method<T, method_index(T, "find_nodes_by_time_range"), &find_nodes_by_time_range_body>(),
    bind_method<T, method_index(T, "find_nodes_range"), &find_nodes_range_body>(),
    bind_method<T, method_index(T, "find_nodes_paged"), &find_nodes_paged_body>(),
    bind_method<T, method_index(T, "find_nodes_by_time_range_paged"),
                &find_nodes_by_time_range_paged_body>(),
    bind_method<T, method_index(T, "find_nodes_range_paged"), &find_nodes_range_paged_body>(),
};

}  // namespace

// The span points at an array with static storage, so it stays valid after the call.
std::span<const MethodBinding> find_method_bindings() { return kFindMethodBindings; }

}  // namespace velstrand::py
