// Velstrand.shortest_path, all_shortest_paths and their result class
// ShortestPath, and is_connected: arguments converted in signature order and checked
// (direction, max_cost) with the interpreter lock held, then one read view
// for the search.
#include <Python.h>

#include <cmath>

#include <fmt/format.h>

#include "classes/class_defs.h"
#include "classes/class_registry.h"
#include "classes/database/graph_read_args.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_read_frame.h"
#include "classes/results/result_class.h"
#include "classes/results/result_object.h"
#include "graph/connectivity.h"
#include "graph/shortest_path.h"

namespace velstrand::py {

struct ShortestPathData {
  std::vector<uint64_t> nodes;
  std::vector<uint64_t> edges;
  double total_cost = 0.0;
};

namespace {

using velstrand_table::T;

std::string shortest_path_repr(const ShortestPathData& d) {
  return fmt::format("ShortestPath(nodes={}, edges={}, cost={:.4f})", d.nodes.size(), d.edges.size(),
                     d.total_cost);
}

using SP = ShortestPathData;
// The end marker must stay last, since CPython walks this array until it meets an empty entry.
PyGetSetDef g_shortest_path_getset[] = {
    VS_GETTER(SP, nodes),
    VS_GETTER(SP, edges),
    VS_GETTER(SP, total_cost),
    VS_GETSET_END,
};

// The arguments both path methods share, in signature order from from_id
// to max_cost; the direction is parsed after the last of them.
struct PathArgs {
  uint64_t from = 0;
  uint64_t to = 0;
  // Kept as text so that each caller can parse it after its own last argument; until then
  // options.direction holds only its default.
  std::string direction;
  graph::ShortestPathOptions options;
};

// Reads indexes 0 to 7, which are the same in the shortest_path and all_shortest_paths rows.
// Optional values that were not given leave the option's default in place.
PyResult<PathArgs> path_args(const BoundArgs& a) {
  PathArgs p;
  p.from = PY_TRY(arg_u64(a, 0));
  p.to = PY_TRY(arg_u64(a, 1));
  p.direction = PY_TRY(arg_direction_text(a, 2));
  graph::ShortestPathOptions& o = p.options;
  o.edge_labels = PY_TRY(arg_edge_labels(a, 3));
  if (a.given(4) != nullptr) o.weight_field = PY_TRY(arg_str(a, 4));
  o.at_epoch = PY_TRY(arg_opt_i64(a, 5));
  if (a.given(6) != nullptr) o.max_depth = PY_TRY(named_arg(a.name(6), [&] { return u32_value(a.get(6)); }));
  if (a.given(7) != nullptr) {
    const double cost = PY_TRY(named_arg(a.name(7), [&] { return f64_value(a.get(7)); }));
    // NaN needs its own test because every comparison with it is false, so cost < 0.0 alone would
    // let it through. Zero and positive infinity are accepted.
    if (std::isnan(cost) || cost < 0.0) return value_error("max_cost must be a non-negative number");
    o.max_cost = cost;
  }
  return p;
}

PyResult<PyRef> path_object(graph::ShortestPath&& path) {
  return make_result(ClassId::ShortestPath,
                     ShortestPathData{std::move(path.nodes), std::move(path.edges), path.total_cost});
}

PyResult<PyRef> all_shortest_paths_body(PyObject* self, const BoundArgs& a) {
  PathArgs p = PY_TRY(path_args(a));
  // Index 8 exists only in the all_shortest_paths row. The table shows None as the default, and
  // the cap of 100 is applied here.
  const uint64_t max_paths = a.given(8) == nullptr ? 100 : PY_TRY(arg_u64(a, 8));
  p.options.direction = PY_TRY(engine_direction(p.direction));
  std::vector<graph::ShortestPath> paths = PY_TRY(call_read(self, [&](const ReadView& view) {
    return graph::find_all_shortest_paths(view, p.from, p.to, p.options, max_paths);
  }));
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return fail_pending();
  for (graph::ShortestPath& path : paths) {
    PyRef item = PY_TRY(path_object(std::move(path)));
    // Append takes its own reference, so item releases its one at the end of each round. The list
    // starts empty and grows, so a failure midway leaves no unfilled slots.
    if (PyList_Append(list.get(), item.get()) != 0) return fail_pending();
  }
  return list;
}

PyResult<PyRef> shortest_path_body(PyObject* self, const BoundArgs& a) {
  PathArgs p = PY_TRY(path_args(a));
  const uint64_t from = p.from;
  const uint64_t to = p.to;
  // A reference into p, so the search sees the direction that the next line stores in p.options. A
  // copy made here would miss it.
  const graph::ShortestPathOptions& o = p.options;
  p.options.direction = PY_TRY(engine_direction(p.direction));
  std::optional<graph::ShortestPath> path = PY_TRY(call_read(
      self, [&](const ReadView& view) { return graph::find_shortest_path(view, from, to, o); }));
  // No path is a normal result and becomes None, not an exception.
  if (!path) return py_none();
  return path_object(std::move(*path));
}

// Does not use path_args, because this signature has no weight_field or max_cost: at_epoch is
// index 4 and max_depth index 5, against 5 and 6 there.
PyResult<PyRef> is_connected_body(PyObject* self, const BoundArgs& a) {
  const uint64_t from = PY_TRY(arg_u64(a, 0));
  const uint64_t to = PY_TRY(arg_u64(a, 1));
  const std::string direction = PY_TRY(arg_direction_text(a, 2));
  graph::ConnectivityOptions o;
  o.edge_labels = PY_TRY(arg_edge_labels(a, 3));
  o.at_epoch = PY_TRY(arg_opt_i64(a, 4));
  if (a.given(5) != nullptr) o.max_depth = PY_TRY(named_arg(a.name(5), [&] { return u32_value(a.get(5)); }));
  o.direction = PY_TRY(engine_direction(direction));
  const bool connected = PY_TRY(
      call_read(self, [&](const ReadView& view) { return graph::is_connected(view, from, to, o); }));
  return py_bool(connected);
}

const MethodBinding kPathMethodBindings[] = {
    bind_method<T, method_index(T, "shortest_path"), &shortest_path_body>(),
    bind_method<T, method_index(T, "is_connected"), &is_connected_body>(),
    bind_method<T, method_index(T, "all_shortest_paths"), &all_shortest_paths_body>(),
};

}  // namespace

// Ties the getters and the repr to ClassId::ShortestPath, the same id under which path_object
// creates its results, so both must name the same data struct.
ClassDef shortest_path_class_def() {
  return result_class_def<ClassId::ShortestPath, SP>(g_shortest_path_getset,
                                                     &plain_repr_slot<SP, &shortest_path_repr>);
}

// The array has static storage, so the returned span stays valid after the call.
std::span<const MethodBinding> path_method_bindings() { return kPathMethodBindings; }

}  // namespace velstrand::py
