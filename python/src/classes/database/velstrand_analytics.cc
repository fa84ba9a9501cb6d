// Velstrand.extract_subgraph, personalized_pagerank, export_adjacency,
// connected_components and component_of: arguments converted in signature
// order, then the direction, the algorithm name and the node label filter
// read with the interpreter lock held, then one read view for the engine
// work; the results are built once the lock is held again.
#include <Python.h>

#include <fmt/format.h>

#include "classes/database/graph_read_args.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_read_frame.h"
#include "classes/results/graph_results.h"
#include "classes/results/views.h"
#include "convert/native_to_py.h"
#include "graph/adjacency_export.h"
#include "graph/components.h"
#include "graph/pagerank.h"
#include "graph/subgraph.h"
#include "requests/request_conventions.h"

namespace velstrand::py {
namespace {

using velstrand_table::T;

// None or not given: no filter; otherwise parse_label_filter's dict.
PyResult<std::optional<NodeLabelFilter>> node_filter_arg(PyObject* value, std::string_view context) {
  // Null gives an empty optional, which is not the same as a filter with an empty label list: that
  // one still goes through parse_label_filter.
  if (value == nullptr) return std::optional<NodeLabelFilter>();
  LabelFilterArg parsed = PY_TRY(parse_label_filter(value, context));
  // The mapping is two-way: a parsed mode other than Any becomes All, so a further LabelFilterMode
  // value would need its own case here.
  return std::optional<NodeLabelFilter>(NodeLabelFilter{
      std::move(parsed.labels),
      parsed.mode == LabelFilterMode::Any ? NodeLabelFilterMode::Any : NodeLabelFilterMode::All});
}

// The fallback stands in where given() is null; otherwise the value is converted inside named_arg,
// which is handed the argument's name. personalized_pagerank, for example, runs with a damping
// factor of 0.85 when position 2 is left out.
PyResult<double> arg_f64_or(const BoundArgs& a, size_t i, double fallback) {
  if (a.given(i) == nullptr) return fallback;
  return named_arg(a.name(i), [&] { return f64_value(a.get(i)); });
}

PyResult<PyRef> extract_subgraph_body(PyObject* self, const BoundArgs& a) {
  const uint64_t start = PY_TRY(arg_u64(a, 0));
  const uint32_t max_depth = PY_TRY(named_arg(a.name(1), [&] { return u32_value(a.get(1)); }));
  // Only the text is taken here. It is matched to an engine direction after at_epoch is converted,
  // so a call with both a bad at_epoch and an unknown direction fails on at_epoch.
  const std::string direction = PY_TRY(arg_direction_text(a, 2));
  graph::SubgraphOptions o;
  o.edge_labels = PY_TRY(arg_edge_labels(a, 3));
  PyObject* node_filter = a.given(4);
  o.at_epoch = PY_TRY(arg_opt_i64(a, 5));
  o.direction = PY_TRY(engine_direction(direction));
  o.node_filter = PY_TRY(node_filter_arg(node_filter, "extract_subgraph node_label_filter"));
  graph::Subgraph sub = PY_TRY(call_read(
      self, [&](const ReadView& view) { return graph::extract_subgraph(view, start, max_depth, o); }));
  SubgraphData data;
  data.nodes.reserve(sub.nodes.size());
  // The views are moved out of the subgraph, hence the non-const reference; sub must not be read
  // for node contents after this loop, and the same holds for its edges below.
  for (NodeView& v : sub.nodes) data.nodes.push_back(node_view_data(std::move(v)));
  data.edges.reserve(sub.edges.size());
  for (EdgeView& v : sub.edges) data.edges.push_back(edge_view_data(std::move(v)));
  return make_subgraph(std::move(data));
}

PyResult<PyRef> personalized_pagerank_body(PyObject* self, const BoundArgs& a) {
  const std::vector<uint64_t> seeds = PY_TRY(arg_node_ids(a, 0));
  std::optional<std::string> algorithm;
  if (a.given(1) != nullptr) algorithm = PY_TRY(arg_str(a, 1));
  graph::PprOptions o;
  o.damping_factor = PY_TRY(arg_f64_or(a, 2, 0.85));
  // Unlike the three floating-point settings, this one has no fallback here: when it is not given,
  // the value PprOptions starts with stays in force.
  if (a.given(3) != nullptr) o.max_iterations = PY_TRY(named_arg(a.name(3), [&] { return u32_value(a.get(3)); }));
  o.epsilon = PY_TRY(arg_f64_or(a, 4, 1e-6));
  o.approx_residual_tolerance = PY_TRY(arg_f64_or(a, 5, 1e-5));
  o.edge_labels = PY_TRY(arg_edge_labels(a, 6));
  o.max_results = PY_TRY(arg_opt_u64(a, 7));
  // Checked after all eight arguments have converted and before the read starts. The match is
  // exact and case-sensitive, so "approx_forward_push" selects Approx while "Exact" ends in the
  // error.
  if (!algorithm || *algorithm == "exact" || *algorithm == "exact_power_iteration") {
    o.algorithm = graph::PprAlgorithm::Exact;
  } else if (*algorithm == "approx" || *algorithm == "approx_forward_push") {
    o.algorithm = graph::PprAlgorithm::Approx;
  } else {
    return value_error(fmt::format("Invalid algorithm '{}'. Must be 'exact' or 'approx'.", *algorithm));
  }
  graph::PprResult r = PY_TRY(call_read(
      self, [&](const ReadView& view) { return graph::compute_personalized_pagerank(view, seeds, o); }));
  PprResultData data;
  // Two parallel vectors: the score at index i belongs to the node id at index i, in the order the
  // engine returned them, so both must grow together.
  data.node_ids.reserve(r.scores.size());
  data.scores.reserve(r.scores.size());
  for (const auto& [id, score] : r.scores) {
    data.node_ids.push_back(id);
    data.scores.push_back(score);
  }
  data.iterations = r.iterations;
  data.converged = r.converged;
  // The name comes from the engine's result and is always the short form: a call made with
  // "exact_power_iteration" reports "exact".
  data.algorithm = r.algorithm == graph::PprAlgorithm::Exact ? "exact" : "approx";
  if (r.approx) {
    data.approx = PprApproxMetaData{r.approx->residual_tolerance, r.approx->pushes,
                                    r.approx->max_remaining_residual};
  }
  return make_ppr_result(std::move(data));
}

PyResult<PyRef> export_adjacency_body(PyObject* self, const BoundArgs& a) {
  graph::ExportOptions o;
  o.edge_labels = PY_TRY(arg_edge_labels(a, 1));
  // Null leaves include_weights as ExportOptions sets it. The test uses get(), where the other
  // optional arguments of these methods use given().
  if (a.get(2) != nullptr) o.include_weights = PY_TRY(arg_bool(a, 2));
  // The filter is position 0 of the signature but is parsed last, so a fault in the edge labels or
  // in include_weights is reported ahead of one in the filter.
  o.node_filter = PY_TRY(node_filter_arg(a.given(0), "export_adjacency node_label_filter"));
  graph::AdjacencyExport e = PY_TRY(
      call_read(self, [&](const ReadView& view) { return graph::export_adjacency(view, o); }));
  return make_adjacency_export(AdjacencyExportData{std::move(e.node_ids), std::move(e.node_labels),
                                                   std::move(e.node_label_indexes),
                                                   std::move(e.edge_labels), std::move(e.edges)});
}

// The three component arguments from position `first` on.
PyResult<graph::ComponentOptions> component_options(const BoundArgs& a, size_t first,
                                                    std::string_view context) {
  // Positions are relative to `first`: connected_components passes 0, while component_of passes 1
  // because its node id comes first, which puts edge labels at 1, the node filter at 2 and
  // at_epoch at 3.
  graph::ComponentOptions o;
  o.edge_labels = PY_TRY(arg_edge_labels(a, first));
  PyObject* node_filter = a.given(first + 1);
  o.at_epoch = PY_TRY(arg_opt_i64(a, first + 2));
  o.node_filter = PY_TRY(node_filter_arg(node_filter, context));
  return o;
}

PyResult<PyRef> connected_components_body(PyObject* self, const BoundArgs& a) {
  const graph::ComponentOptions o =
      PY_TRY(component_options(a, 0, "connected_components node_label_filter"));
  const std::vector<std::pair<NodeId, NodeId>> components = PY_TRY(
      call_read(self, [&](const ReadView& view) { return graph::connected_components(view, o); }));
  PyRef dict = PY_TRY(checked(PyDict_New()));
  // Most nodes share a few components (one giant one, typically): the int
  // of the component last made is handed out again while it repeats, and a
  // node that names its own component gives its key.
  PyRef value;
  // This 0 means nothing until `value` is set; the `!value` test below keeps a first component
  // with id 0 from matching it by accident.
  NodeId value_of = 0;
  // For the pairs (1,1), (2,1), (3,3), (4,1), node 1 lends its key as the value, node 2 reuses it,
  // node 3 lends its own, and node 4 needs a new int for 1 because value_of is 3 by then. Only the
  // last component is remembered, so the result is right in any order and grouped pairs merely
  // save objects.
  for (const auto& [node, component] : components) {
    PyRef key = PY_TRY(to_py(uint64_t{node}));
    if (component == node) {
      value = PyRef::borrow(key.get());
      value_of = component;
    } else if (!value || value_of != component) {
      value = PY_TRY(to_py(uint64_t{component}));
      value_of = component;
    }
    // PyDict_SetItem takes its own references and steals none, so `value` can be stored again for
    // the next node. On failure the partly filled dict is dropped and the pending Python exception
    // is passed on.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return fail_pending();
  }
  return dict;
}

PyResult<PyRef> component_of_body(PyObject* self, const BoundArgs& a) {
  const uint64_t node = PY_TRY(arg_u64(a, 0));
  const graph::ComponentOptions o = PY_TRY(component_options(a, 1, "component_of node_label_filter"));
  const std::vector<NodeId> ids = PY_TRY(
      call_read(self, [&](const ReadView& view) { return graph::component_of(view, node, o); }));
  return to_py(ids);
}

// Each body is tied to its table entry by name, but reads its arguments by number. Reordering a
// method's parameters in the table therefore means changing the positions in its body too.
const MethodBinding kAnalyticsMethodBindings[] = {
    bind_method<T, method_index(T, "extract_subgraph"), &extract_subgraph_body>(),
    bind_method<T, method_index(T, "personalized_pagerank"), &personalized_pagerank_body>(),
    bind_method<T, method_index(T, "export_adjacency"), &export_adjacency_body>(),
    bind_method<T, method_index(T, "connected_components"), &connected_components_body>(),
    bind_method<T, method_index(T, "component_of"), &component_of_body>(),
};

}  // namespace

// The span points into a namespace-scope array, so it stays valid after the return.
std::span<const MethodBinding> analytics_method_bindings() { return kAnalyticsMethodBindings; }

}  // namespace velstrand::py
