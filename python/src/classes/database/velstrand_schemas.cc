// The schema methods of Velstrand: set, check, drop, get and list of node
// and edge schemas, and set, alter, check and drop of the whole graph schema.
// Options are converted before the schema dict is parsed, and both before
// the engine is reached; the label is checked by the engine.
#include "binder/arg_convert.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_write_frame.h"
#include "classes/results/schema_results.h"
#include "convert/result_writers.h"
#include "engine/schema/graph_schema.h"
#include "engine/schema/schema_publish.h"
#include "requests/schema_parse.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// max_violations, chunk_size and scan_limit from argument `first` on.
PyResult<SchemaScanOptions> arg_scan_options(const BoundArgs& a, size_t first,
                                             uint64_t default_max_violations) {
  // Slots are read in order and the first bad value returns its error, so a bad max_violations is
  // reported before a bad chunk_size. With `first` = 2 the slots are 2, 3 and 4; the graph
  // methods, which take no label, pass 1 and use 1, 2 and 3.
  SchemaScanOptions o;
  o.max_violations = default_max_violations;
  // A null slot leaves the field as it stands: max_violations keeps the caller's default, while
  // the two options below keep whatever SchemaScanOptions starts with.
  if (a.get(first) != nullptr) o.max_violations = PY_TRY(arg_u64(a, first));
  if (a.get(first + 1) != nullptr) o.chunk_size = PY_TRY(arg_u64(a, first + 1));
  if (a.given(first + 2) != nullptr) o.scan_limit = PY_TRY(arg_u64(a, first + 2));
  return o;
}

// The dict check on argument 1 comes before the options, so a schema of the wrong type is reported
// ahead of a bad option, and a bad option ahead of an error inside the schema. The default of 1
// for max_violations is shared by the methods that change a schema; the check methods use 100.
PyResult<PyRef> set_node_schema_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  PY_TRY(arg_dict(a, 1));
  SchemaScanOptions options = PY_TRY(arg_scan_options(a, 2, 1));
  NodeSchemaSpec spec = PY_TRY(parse_node_schema(a.get(1)));
  NodeSchemaInfo info = PY_TRY(call_engine(self, [&](DatabaseEngine& e) {
    // Label and spec are captured by reference and moved out here, so the lambda can do its work
    // only once and neither may be used after the call.
    return set_node_schema(e, std::move(label), std::move(spec), options);
  }));
  return make_node_schema_info(std::move(info));
}

PyResult<PyRef> set_edge_schema_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  PY_TRY(arg_dict(a, 1));
  SchemaScanOptions options = PY_TRY(arg_scan_options(a, 2, 1));
  EdgeSchemaSpec spec = PY_TRY(parse_edge_schema(a.get(1)));
  EdgeSchemaInfo info = PY_TRY(call_engine(self, [&](DatabaseEngine& e) {
    return set_edge_schema(e, std::move(label), std::move(spec), options);
  }));
  return make_edge_schema_info(std::move(info));
}

// Takes the same arguments in the same order as set_node_schema, but with a default of 100
// violations, and its outcome is a report rather than the schema's info.
PyResult<PyRef> check_node_schema_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  PY_TRY(arg_dict(a, 1));
  SchemaScanOptions options = PY_TRY(arg_scan_options(a, 2, 100));
  NodeSchemaSpec spec = PY_TRY(parse_node_schema(a.get(1)));
  SchemaValidationReport report = PY_TRY(call_engine(
      self, [&](DatabaseEngine& e) { return check_node_schema(e, label, spec, options); }));
  return make_schema_validation_report(std::move(report));
}

PyResult<PyRef> check_edge_schema_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  PY_TRY(arg_dict(a, 1));
  SchemaScanOptions options = PY_TRY(arg_scan_options(a, 2, 100));
  EdgeSchemaSpec spec = PY_TRY(parse_edge_schema(a.get(1)));
  SchemaValidationReport report = PY_TRY(call_engine(
      self, [&](DatabaseEngine& e) { return check_edge_schema(e, label, spec, options); }));
  return make_schema_validation_report(std::move(report));
}

PyResult<PyRef> drop_node_schema_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  // An engine error leaves through PY_TRY as an exception; the bool carries only the engine's
  // answer, which reaches Python as True or False.
  bool dropped = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return drop_node_schema(e, std::move(label)); }));
  return py_bool(dropped);
}

PyResult<PyRef> drop_edge_schema_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  bool dropped = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return drop_edge_schema(e, std::move(label)); }));
  return py_bool(dropped);
}

PyResult<PyRef> get_node_schema_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  auto info = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return get_node_schema(e, label); }));
  // Two outcomes are kept apart: a failed call has already returned through PY_TRY, and an empty
  // result, which is no error, becomes None.
  if (!info) return py_none();
  return make_node_schema_info(std::move(*info));
}

PyResult<PyRef> get_edge_schema_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  auto info = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return get_edge_schema(e, label); }));
  if (!info) return py_none();
  return make_edge_schema_info(std::move(*info));
}

PyResult<PyRef> list_node_schemas_body(PyObject* self) {
  auto infos = PY_TRY(call_engine(self, [](DatabaseEngine& e) { return list_node_schemas(e); }));
  // The references are gathered in a vector first, so if one conversion fails the early return
  // drops the objects made so far and no partly filled list is seen. An empty result skips the
  // loop and hands an empty vector on.
  std::vector<PyRef> items;
  for (NodeSchemaInfo& i : infos) items.push_back(PY_TRY(make_node_schema_info(std::move(i))));
  return list_from_objects(std::move(items));
}

PyResult<PyRef> list_edge_schemas_body(PyObject* self) {
  auto infos = PY_TRY(call_engine(self, [](DatabaseEngine& e) { return list_edge_schemas(e); }));
  std::vector<PyRef> items;
  for (EdgeSchemaInfo& i : infos) items.push_back(PY_TRY(make_edge_schema_info(std::move(i))));
  return list_from_objects(std::move(items));
}

// The schema dict is argument 0 here, so the scan options start at 1.
PyResult<PyRef> set_graph_schema_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_dict(a, 0));
  SchemaScanOptions options = PY_TRY(arg_scan_options(a, 1, 1));
  GraphSchemaSpec spec = PY_TRY(parse_graph_schema(a.get(0)));
  GraphSchemaPublishResult result = PY_TRY(call_engine(self, [&](DatabaseEngine& e) {
    return set_graph_schema(e, std::move(spec), options);
  }));
  return make_graph_schema_publish_result(std::move(result));
}

PyResult<PyRef> alter_graph_schema_body(PyObject* self, const BoundArgs& a) {
  // The options come before the type check of the operations, the reverse of set_graph_schema:
  // when both are bad, the option's error is the one raised.
  SchemaScanOptions options = PY_TRY(arg_scan_options(a, 1, 1));
  PyObject* ops = a.get(0);
  // Subclasses of list and tuple pass; other iterables, such as a str or a generator, are refused.
  if (!PyList_Check(ops) && !PyTuple_Check(ops)) {
    return type_error("graph schema operations must be a list or tuple");
  }
  GraphSchemaAlteration alteration;
  // The length is taken once. Should the list shrink while operations are parsed,
  // PySequence_GetItem fails with IndexError pending and that is returned; items appended
  // meanwhile are not read.
  const Py_ssize_t n = PySequence_Size(ops);
  if (n < 0) return fail_pending();
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem gives a new reference, hence steal; it keeps the operation alive during
    // its parse even if the list lets go of it.
    PyRef op = PyRef::steal(PySequence_GetItem(ops, i));
    if (!op) return fail_pending();
    // The path names the item in errors: the third operation is "graph schema operations[2]". One
    // bad operation returns before the engine call, so none of the earlier ones is applied.
    alteration.operations.push_back(PY_TRY(
        parse_graph_schema_operation(op.get(), fmt::format("graph schema operations[{}]", i))));
  }
  GraphSchemaPublishResult result = PY_TRY(call_engine(self, [&](DatabaseEngine& e) {
    return alter_graph_schema(e, std::move(alteration), options);
  }));
  return make_graph_schema_publish_result(std::move(result));
}

PyResult<PyRef> drop_graph_schema_body(PyObject* self) {
  GraphSchemaPublishResult result =
      PY_TRY(call_engine(self, [](DatabaseEngine& e) { return drop_graph_schema(e); }));
  return make_graph_schema_publish_result(std::move(result));
}

// One body serves both graph checks, with the engine function fixed at compile time. A function
// given as Check must have exactly this signature, taking the spec and options as const
// references.
template <Result<GraphSchemaCheckReport> (*Check)(DatabaseEngine&, const GraphSchemaSpec&,
                                                  const SchemaScanOptions&)>
PyResult<PyRef> check_graph_schema_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_dict(a, 0));
  SchemaScanOptions options = PY_TRY(arg_scan_options(a, 1, 100));
  GraphSchemaSpec spec = PY_TRY(parse_graph_schema(a.get(0)));
  GraphSchemaCheckReport report = PY_TRY(
      call_engine(self, [&](DatabaseEngine& e) { return Check(e, spec, options); }));
  return make_graph_schema_check_report(std::move(report));
}

// Bodies that take only `self` go through bind_noargs, the others through bind_method. The index
// is a template argument, so each name is resolved at compile time.
const MethodBinding kSchemaMethodBindings[] = {
    bind_method<T, method_index(T, "set_node_schema"), &set_node_schema_body>(),
    bind_method<T, method_index(T, "check_node_schema"), &check_node_schema_body>(),
    bind_method<T, method_index(T, "drop_node_schema"), &drop_node_schema_body>(),
    bind_method<T, method_index(T, "get_node_schema"), &get_node_schema_body>(),
    bind_noargs<T, method_index(T, "list_node_schemas"), &list_node_schemas_body>(),
    bind_method<T, method_index(T, "set_edge_schema"), &set_edge_schema_body>(),
    bind_method<T, method_index(T, "check_edge_schema"), &check_edge_schema_body>(),
    bind_method<T, method_index(T, "drop_edge_schema"), &drop_edge_schema_body>(),
    bind_method<T, method_index(T, "get_edge_schema"), &get_edge_schema_body>(),
    bind_noargs<T, method_index(T, "list_edge_schemas"), &list_edge_schemas_body>(),
    bind_method<T, method_index(T, "set_graph_schema"), &set_graph_schema_body>(),
    bind_method<T, method_index(T, "alter_graph_schema"), &alter_graph_schema_body>(),
    bind_method<T, method_index(T, "check_graph_schema_set"), &check_graph_schema_body<&check_graph_schema_set>>(),
    bind_method<T, method_index(T, "check_graph_schema_add"), &check_graph_schema_body<&check_graph_schema_add>>(),
    bind_noargs<T, method_index(T, "drop_graph_schema"), &drop_graph_schema_body>(),
};

}  // namespace

// The span points at an array of static storage, so it stays valid after the return; the array
// itself is visible only inside this source.
std::span<const MethodBinding> schema_method_bindings() { return kSchemaMethodBindings; }

}  // namespace velstrand::py
