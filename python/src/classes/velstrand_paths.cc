// Velstrand.shortest_path and its result class ShortestPath: arguments
// converted in signature order and checked (direction, max_cost) with the
// interpreter lock held, then one read view for the search.
#include <Python.h>

#include <cmath>

#include <fmt/format.h>

#include "classes/class_defs.h"
#include "classes/class_registry.h"
#include "classes/graph_read_args.h"
#include "classes/result_class.h"
#include "classes/result_object.h"
#include "classes/velstrand_class.h"
#include "classes/velstrand_methods.h"
#include "classes/velstrand_read_frame.h"
#include "graph/shortest_path.h"

namespace velstrand::py {

// Runs a shortest-path search for Python and wraps its outcome as a result object. The method body
// turns the positional arguments into C++ values and search options, searches inside call_read,
// and moves the node list, edge list and total cost into this struct. The getter table and the
// repr then read the struct, and the class definition ties both to the Python class. A search that
// finds no path gives None instead of an object.
struct ShortestPathData {
  std::vector<uint64_t> nodes;
  std::vector<uint64_t> edges;
  double total_cost = 0.0;
};

namespace {

constexpr auto& T = kVelstrandMethods;

// Shows the lengths of the lists, not the ids: three nodes, two edges and a cost of 1.5 print as
// ShortestPath(nodes=3, edges=2, cost=1.5000).
std::string shortest_path_repr(const ShortestPathData& d) {
  return fmt::format("ShortestPath(nodes={}, edges={}, cost={:.4f})", d.nodes.size(), d.edges.size(),
                     d.total_cost);
}

using SP = ShortestPathData;
PyGetSetDef g_shortest_path_getset[] = {
    VS_GETTER(SP, nodes),
    VS_GETTER(SP, edges),
    VS_GETTER(SP, total_cost),
    VS_GETSET_END,
};

PyResult<PyRef> shortest_path_body(PyObject* self, const BoundArgs& a) {
  const uint64_t from = PY_TRY(arg_u64(a, 0));
  const uint64_t to = PY_TRY(arg_u64(a, 1));
  const std::string direction = PY_TRY(arg_direction_text(a, 2));
  graph::ShortestPathOptions o;
  o.edge_labels = PY_TRY(arg_edge_labels(a, 3));
  // When given() returns null, the option keeps the default that ShortestPathOptions set.
  if (a.given(4) != nullptr) o.weight_field = PY_TRY(arg_str(a, 4));
  o.at_epoch = PY_TRY(arg_opt_i64(a, 5));
  if (a.given(6) != nullptr) o.max_depth = PY_TRY(named_arg(a.name(6), [&] { return u32_value(a.get(6)); }));
  if (a.given(7) != nullptr) {
    const double cost = PY_TRY(named_arg(a.name(7), [&] { return f64_value(a.get(7)); }));
    // NaN needs its own test because NaN < 0.0 is false; zero and positive infinity both pass.
    if (std::isnan(cost) || cost < 0.0) return value_error("max_cost must be a non-negative number");
    o.max_cost = cost;
  }
  // Mapped to the engine's direction only here, so an error from this step comes after those of
  // the other arguments.
  o.direction = PY_TRY(engine_direction(direction));
  std::optional<graph::ShortestPath> path = PY_TRY(call_read(
      self, [&](const ReadView& view) { return graph::find_shortest_path(view, from, to, o); }));
  // A missing path is a normal outcome, while a failed search has already returned through PY_TRY
  // above.
  if (!path) return py_none();
  return make_result(ClassId::ShortestPath,
                     ShortestPathData{std::move(path->nodes), std::move(path->edges), path->total_cost});
}

const MethodBinding kBindings[] = {
    bind_method<T, method_index(T, "shortest_path"), &shortest_path_body>(),
};

}  // namespace

ClassDef shortest_path_class_def() {
  return result_class_def<ClassId::ShortestPath, SP>(g_shortest_path_getset,
                                                     &plain_repr_slot<SP, &shortest_path_repr>);
}

std::span<const MethodBinding> path_method_bindings() { return kBindings; }

}  // namespace velstrand::py
