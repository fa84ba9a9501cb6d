// Velstrand.traverse, degree, sum_edge_weights, avg_edge_weight and
// degrees: arguments converted in signature order, the direction (and the
// traversal's emit filter) parsed with the interpreter lock held, then one
// read view for the engine work.
#include <Python.h>

#include "classes/database/graph_read_args.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_read_frame.h"
#include "classes/results/cursors.h"
#include "classes/results/pages.h"
#include "convert/dict_readers.h"
#include "convert/py_values.h"
#include "graph/degrees.h"
#include "graph/traversal.h"
#include "requests/request_conventions.h"

namespace velstrand::py {
namespace {

using velstrand_table::T;

// A null slot means the argument was left out, and only then does the fallback apply. A value that
// is given has to convert to a 32-bit number, under the argument's own name, or the call fails.
PyResult<uint32_t> arg_depth(const BoundArgs& a, size_t i, uint32_t fallback) {
  if (a.get(i) == nullptr) return fallback;
  return named_arg(a.name(i), [&] { return u32_value(a.get(i)); });
}

// All ten slots are converted before the direction text and the emit filter are interpreted. A
// wrong cursor type is therefore reported ahead of an unknown direction, and nothing reaches the
// engine until every argument has passed.
PyResult<PyRef> traverse_body(PyObject* self, const BoundArgs& a) {
  const uint64_t start = PY_TRY(arg_u64(a, 0));
  const uint32_t max_depth = PY_TRY(arg_depth(a, 1, 0));
  graph::TraversalOptions o;
  // The fallbacks differ: an omitted min_depth becomes 1, an omitted max_depth 0. Given a start
  // and a max_depth of 3, the walk gets the range 1 to 3.
  o.min_depth = PY_TRY(arg_depth(a, 2, 1));
  const std::string direction = PY_TRY(arg_direction_text(a, 3));
  o.edge_labels = PY_TRY(arg_edge_labels(a, 4));
  PyObject* emit = a.given(5);
  o.at_epoch = PY_TRY(arg_opt_i64(a, 6));
  if (a.given(7) != nullptr) {
    o.decay_lambda = PY_TRY(named_arg(a.name(7), [&] { return f64_value(a.get(7)); }));
  }
  o.limit = PY_TRY(arg_opt_u64(a, 8));
  // The type check yields null for an object that is not a cursor, which becomes a type error
  // under the argument's name. The lambda spells out its return type because it only ever returns
  // a failure.
  if (PyObject* c = a.given(9)) {
    const TraversalCursorData* cursor = traversal_cursor_data(c);
    if (cursor == nullptr) {
      return named_arg(a.name(9), [&]() -> PyResult<PyRef> { return fail(wrong_type(c, "TraversalCursor")); });
    }
    // Both numbers are copied into the options, so the engine call does not reach back into the
    // Python cursor object while the interpreter lock is released.
    o.cursor = graph::TraversalCursor{cursor->depth, cursor->last_node_id};
  }
  o.direction = PY_TRY(engine_direction(direction));
  if (emit != nullptr) {
    LabelFilterArg parsed = PY_TRY(parse_label_filter(emit, "traverse emit_node_label_filter"));
    // Every mode other than Any is passed on as All, so a mode added to LabelFilterMode needs its
    // own branch here.
    o.emit_filter = NodeLabelFilter{std::move(parsed.labels), parsed.mode == LabelFilterMode::Any
                                                                   ? NodeLabelFilterMode::Any
                                                                   : NodeLabelFilterMode::All};
  }
  graph::TraversalPage page = PY_TRY(call_read(
      self, [&](const ReadView& view) { return graph::run_traverse(view, start, max_depth, o); }));
  TraversalPageData data;
  data.items = std::move(page.items);
  // The cursor holds the same two fields that slot 9 reads back. If a page ends with depth 2 and
  // node 57, passing its cursor to the next call sets o.cursor to {2, 57}. When the engine gives
  // no cursor, next_cursor stays empty.
  if (page.next_cursor) data.next_cursor = TraversalCursorData{page.next_cursor->depth, page.next_cursor->last_node_id};
  return make_traversal_page(std::move(data));
}

// Reads slots 1 to 3 for degree, sum_edge_weights, avg_edge_weight and degrees alike, so the four
// signatures must keep direction, edge labels and epoch in those positions. Slot 0 is left to the
// caller. The direction is fetched first but interpreted last, so a bad epoch is reported before
// an unknown direction.
PyResult<graph::DegreeOptions> degree_options(const BoundArgs& a) {
  const std::string direction = PY_TRY(arg_direction_text(a, 1));
  graph::DegreeOptions o;
  o.edge_labels = PY_TRY(arg_edge_labels(a, 2));
  o.at_epoch = PY_TRY(arg_opt_i64(a, 3));
  o.direction = PY_TRY(engine_direction(direction));
  return o;
}

// One read yields both the count and the weight sum, so the average divides two figures taken from
// the same view.
PyResult<graph::DegreeStats> degree_stats(PyObject* self, const BoundArgs& a) {
  const uint64_t node = PY_TRY(arg_u64(a, 0));
  const graph::DegreeOptions o = PY_TRY(degree_options(a));
  return call_read(self, [&](const ReadView& view) { return graph::node_degree_stats(view, node, o); });
}

PyResult<PyRef> degree_body(PyObject* self, const BoundArgs& a) {
  const graph::DegreeStats s = PY_TRY(degree_stats(self, a));
  PyRef out = PyRef::steal(PyLong_FromUnsignedLongLong(s.count));
  if (!out) return fail_pending();
  return out;
}

PyResult<PyRef> sum_edge_weights_body(PyObject* self, const BoundArgs& a) {
  const graph::DegreeStats s = PY_TRY(degree_stats(self, a));
  PyRef out = PyRef::steal(PyFloat_FromDouble(s.weight_sum));
  if (!out) return fail_pending();
  return out;
}

PyResult<PyRef> avg_edge_weight_body(PyObject* self, const BoundArgs& a) {
  const graph::DegreeStats s = PY_TRY(degree_stats(self, a));
  // A node with no counted edges has no average, so the result is None and the division by zero is
  // never reached. A sum of 7.5 over 3 edges gives 2.5.
  if (s.count == 0) return py_none();
  PyRef out = PyRef::steal(PyFloat_FromDouble(s.weight_sum / static_cast<double>(s.count)));
  if (!out) return fail_pending();
  return out;
}

// The ids of a degrees call and, where a list or tuple holds exact ints,
// those int objects (null elsewhere), held so that the result's keys are
// the caller's own objects whatever the list becomes while the lock is
// released.
struct DegreeIds {
  std::vector<uint64_t> ids;
  // Either empty or exactly as long as ids, with keys[i] belonging to ids[i].
  std::vector<PyRef> keys;
};

PyResult<DegreeIds> degree_ids(const BoundArgs& a) {
  PyObject* seq = a.get(0);
  // Only exact lists and tuples take the path that keeps the caller's int objects. Subclasses and
  // other inputs go through arg_node_ids and leave keys empty, so degrees_body makes new ints for
  // them.
  const bool list = PyList_CheckExact(seq);
  if (!list && !PyTuple_CheckExact(seq)) return DegreeIds{PY_TRY(arg_node_ids(a, 0)), {}};
  return named_arg(a.name(0), [&]() -> PyResult<DegreeIds> {
    // The length is read once. If a conversion shrinks the list, the next PyList_GetItem fails
    // with an IndexError and the null item ends the call; items appended meanwhile are not looked
    // at.
    const Py_ssize_t n = list ? PyList_Size(seq) : PyTuple_Size(seq);
    if (n < 0) return fail_pending();
    DegreeIds out;
    out.ids.reserve(static_cast<size_t>(n));
    out.keys.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Held before converting: an __index__ may change the list.
      PyRef item = PyRef::borrow(list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i));
      if (!item) return fail_pending();
      out.ids.push_back(PY_TRY(u64_value(item.get())));
      // The move comes after the conversion that still needs the item. An object that is not an
      // exact int leaves a null entry, so the result gets a plain int as key and not the caller's
      // object.
      out.keys.push_back(PyLong_CheckExact(item.get()) ? std::move(item) : PyRef());
    }
    return out;
  });
}

// The engine's degrees are matched to the ids by position. For ids [7, 9, 7] with degrees 2, 0 and
// 2 the result is {7: 2}: 9 is skipped as zero, and the second 7 overwrites an equal value.
PyResult<PyRef> degrees_body(PyObject* self, const BoundArgs& a) {
  const DegreeIds given = PY_TRY(degree_ids(a));
  const std::vector<uint64_t>& nodes = given.ids;
  const graph::DegreeOptions o = PY_TRY(degree_options(a));
  const std::vector<uint64_t> degrees = PY_TRY(
      call_read(self, [&](const ReadView& view) { return graph::node_degrees(view, nodes, o); }));
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return fail_pending();
  // In the order asked; a repeated id keeps its first place (setting it
  // again leaves it there).
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (degrees[i] == 0) continue;
    PyRef key = i < given.keys.size() && given.keys[i] ? PyRef::borrow(given.keys[i].get())
                                                       : PyRef::steal(PyLong_FromUnsignedLongLong(nodes[i]));
    PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(degrees[i]));
    if (!key || !value) return fail_pending();
    // PyDict_SetItem takes references of its own, so key and value still release theirs at the end
    // of each round.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return fail_pending();
  }
  return dict;
}

const MethodBinding kGraphWalkMethodBindings[] = {
    bind_method<T, method_index(T, "traverse"), &traverse_body>(),
    bind_method<T, method_index(T, "degree"), &degree_body>(),
    bind_method<T, method_index(T, "sum_edge_weights"), &sum_edge_weights_body>(),
    bind_method<T, method_index(T, "avg_edge_weight"), &avg_edge_weight_body>(),
    bind_method<T, method_index(T, "degrees"), &degrees_body>(),
};

}  // namespace

std::span<const MethodBinding> graph_walk_method_bindings() { return kGraphWalkMethodBindings; }

}  // namespace velstrand::py
