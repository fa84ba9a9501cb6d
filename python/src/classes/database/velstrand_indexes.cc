// The property-index methods of Velstrand: ensure, drop and list, for node
// and edge indexes. The label and the index dictionary are converted before
// the engine is reached; the descriptions are built without the
// interpreter lock and turned into objects once it is held again.
#include "binder/arg_convert.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_write_frame.h"
#include "classes/results/admin_results.h"
#include "convert/result_writers.h"
#include "engine/indexes/index_statements.h"
#include "requests/index_spec_parse.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// The "source" entry tells a reader which other entry to expect: a property "age" gives key "age"
// with source "property", while a metadata field puts its name under "field" instead of "key".
std::map<std::string, std::string> index_field_to_map(const SecondaryIndexFieldManifest& f) {
  switch (f.kind) {
    case SecondaryIndexFieldKind::Property:
      return {{"key", f.key}, {"source", "property"}};
    case SecondaryIndexFieldKind::NodeMetadata:
      return {{"field", std::string(node_metadata_field_name(f.node_field))}, {"source", "metadata"}};
    case SecondaryIndexFieldKind::EdgeMetadata:
      return {{"field", std::string(edge_metadata_field_name(f.edge_field))}, {"source", "metadata"}};
  }
  // Reached only when the kind matches none of the cases; the description is then an empty map.
  return {};
}

// Anything but Range reads as "equality", so a further kind would be reported wrongly until it is
// named here.
const char* kind_text(SecondaryIndexKind k) { return k == SecondaryIndexKind::Range ? "range" : "equality"; }

const char* state_text(SecondaryIndexState s) {
  switch (s) {
    case SecondaryIndexState::Building: return "building";
    case SecondaryIndexState::Ready: return "ready";
    case SecondaryIndexState::Failed: return "failed";
  }
  // A state outside the three cases is shown as "building", so it is never taken for a usable
  // index.
  return "building";
}

// Label and last_error are moved out of the record, which is spent afterwards; the fields are only
// read and keep their order. No Python object is touched, which is what allows this to run inside
// an engine call without the interpreter lock.
PropertyIndexInfoData index_info_from_entry(PropertyIndexInfoRecord&& r) {
  PropertyIndexInfoData d;
  d.index_id = r.index_id;
  d.label = std::move(r.label);
  for (const SecondaryIndexFieldManifest& f : r.fields) d.fields.push_back(index_field_to_map(f));
  d.kind = kind_text(r.kind);
  d.state = state_text(r.state);
  d.last_error = std::move(r.last_error);
  d.compound = r.compound;
  return d;
}

// Takes the whole Result, so a failed listing passes its error straight on to call_engine and no
// partial list is returned. The records are consumed one by one as they are converted.
template <typename Info>
Result<std::vector<PropertyIndexInfoData>> convert_all(Result<std::vector<Info>> infos) {
  std::vector<Info> list = VS_TRY(std::move(infos));
  std::vector<PropertyIndexInfoData> out;
  out.reserve(list.size());
  for (Info& i : list) out.push_back(index_info_from_entry(std::move(i)));
  return out;
}

PyResult<PyRef> ensure_node_property_index_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  // The second argument selects the kind of index: false for nodes here, true in the edge methods.
  // The label is converted first, so a bad label is reported before a bad specification.
  PropertyIndexSpec spec = PY_TRY(parse_index_spec(a.get(1), false));
  auto ensure = [&](DatabaseEngine& e) -> Result<PropertyIndexInfoData> {
    // Label and spec are captured by reference and moved from, so this lambda can run only once; a
    // second run would pass on emptied values.
    auto ensured = ensure_node_property_index(e, std::move(label), std::move(spec));
    if (!ensured) return Err(ensured.error());
    return index_info_from_entry(std::move(*ensured));
  };
  PropertyIndexInfoData info = PY_TRY(call_engine(self, ensure));
  return make_node_property_index_info(std::move(info));
}

// Mirrors the node method and differs in the flag, the engine function and the result class. A
// change to the steps of one belongs in the other too.
PyResult<PyRef> ensure_edge_property_index_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  PropertyIndexSpec spec = PY_TRY(parse_index_spec(a.get(1), true));
  auto ensure = [&](DatabaseEngine& e) -> Result<PropertyIndexInfoData> {
    auto ensured = ensure_edge_property_index(e, std::move(label), std::move(spec));
    if (!ensured) return Err(ensured.error());
    return index_info_from_entry(std::move(*ensured));
  };
  PropertyIndexInfoData info = PY_TRY(call_engine(self, ensure));
  return make_edge_property_index_info(std::move(info));
}

PyResult<PyRef> drop_node_property_index_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  PropertyIndexSpec spec = PY_TRY(parse_index_spec(a.get(1), false));
  // Like the ensure lambdas, this one gives its captured arguments away and must run a single
  // time. The engine's boolean answer goes back to the caller as it is.
  bool dropped = PY_TRY(call_engine(self, [&](DatabaseEngine& e) {
    return drop_node_property_index(e, std::move(label), std::move(spec));
  }));
  return py_bool(dropped);
}

PyResult<PyRef> drop_edge_property_index_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  PropertyIndexSpec spec = PY_TRY(parse_index_spec(a.get(1), true));
  bool dropped = PY_TRY(call_engine(self, [&](DatabaseEngine& e) {
    return drop_edge_property_index(e, std::move(label), std::move(spec));
  }));
  return py_bool(dropped);
}

PyResult<PyRef> list_node_property_indexes_body(PyObject* self) {
  // The conversion is nested in the engine call, so only finished descriptions come back to the
  // part that creates Python objects.
  auto infos = PY_TRY(call_engine(self, [](DatabaseEngine& e) { return convert_all(list_node_property_indexes(e)); }));
  std::vector<PyRef> items;
  // If one object cannot be made, the early return destroys the vector and with it the references
  // to those already built. With no indexes the loop does nothing and the result is an empty list.
  for (PropertyIndexInfoData& i : infos) items.push_back(PY_TRY(make_node_property_index_info(std::move(i))));
  return list_from_objects(std::move(items));
}

PyResult<PyRef> list_edge_property_indexes_body(PyObject* self) {
  auto infos = PY_TRY(call_engine(self, [](DatabaseEngine& e) { return convert_all(list_edge_property_indexes(e)); }));
  std::vector<PyRef> items;
  for (PropertyIndexInfoData& i : infos) items.push_back(PY_TRY(make_edge_property_index_info(std::move(i))));
  return list_from_objects(std::move(items));
}

// The two listing bodies take only self and so use bind_noargs; the others receive bound
// arguments. The method index is a template argument, so each name is resolved at compile time.
const MethodBinding kIndexMethodBindings[] = {
    bind_method<T, method_index(T, "ensure_node_property_index"), &ensure_node_property_index_body>(),
    bind_method<T, method_index(T, "drop_node_property_index"), &drop_node_property_index_body>(),
    bind_noargs<T, method_index(T, "list_node_property_indexes"), &list_node_property_indexes_body>(),
    bind_method<T, method_index(T, "ensure_edge_property_index"), &ensure_edge_property_index_body>(),
    bind_method<T, method_index(T, "drop_edge_property_index"), &drop_edge_property_index_body>(),
    bind_noargs<T, method_index(T, "list_edge_property_indexes"), &list_edge_property_indexes_body>(),
};

}  // namespace

// The span points at an array with static storage, so it stays valid after this returns.
std::span<const MethodBinding> index_method_bindings() { return kIndexMethodBindings; }

}  // namespace velstrand::py
