// One explicit stack of pending values, each with the place its object
// goes: a list slot (the list is made at its full length first) or a dict
// key (inserted with None first, so that keys keep their order whatever
// order the stack converts the values in). Every container is stored into
// its parent before its children are converted, so the root owns the whole
// tree at every step and dropping it on a failure releases everything.
// Converting runs no Python code: the keys are str, the values built here.
#include "convert/graph_value_to_py.h"

#include <utility>
#include <vector>

#include "convert/native_to_py.h"
#include "convert/result_writers.h"

namespace velstrand::py {

namespace {

using query::GraphEdgeValue;
using query::GraphNodeValue;
using query::GraphPathValue;
using query::GraphValue;

// The variant positions of the union (graph_value.h).
template <typename V>
struct Family;
template <>
struct Family<GraphValue> {
  static constexpr size_t kNodeId = 9, kEdgeId = 10, kNode = 11, kEdge = 12, kPath = 13;
};

// Where a converted object goes; neither a list nor a dict: the root.
struct Slot {
  PyObject* list = nullptr;  // owned by the tree
  Py_ssize_t index = 0;
  PyObject* dict = nullptr;  // owned by the tree
  PyRef key;
};

class Converter {
 public:
  template <typename V>
  PyResult<PyRef> run(V value) {
    PY_TRY(convert(std::move(value), Slot{}));
    PY_TRY(drain());
    return std::move(root_);
  }

  PyResult<PyRef> run_node(GraphNodeValue n) {
    PyRef obj = PY_TRY(node(std::move(n)));
    PY_TRY(place(Slot{}, std::move(obj)));
    PY_TRY(drain());
    return std::move(root_);
  }
  PyResult<PyRef> run_edge(GraphEdgeValue e) {
    PyRef obj = PY_TRY(edge(std::move(e)));
    PY_TRY(place(Slot{}, std::move(obj)));
    PY_TRY(drain());
    return std::move(root_);
  }
  PyResult<PyRef> run_path(GraphPathValue p) {
    PyRef obj = PY_TRY(path(std::move(p)));
    PY_TRY(place(Slot{}, std::move(obj)));
    PY_TRY(drain());
    return std::move(root_);
  }

 private:
  PyResult<void> drain() {
    while (!graph_.empty()) {
      auto [v, slot] = std::move(graph_.back());
      graph_.pop_back();
      PY_TRY(convert(std::move(v), std::move(slot)));
    }
    return {};
  }

  void defer(GraphValue v, Slot s) { graph_.emplace_back(std::move(v), std::move(s)); }

  PyResult<void> place(Slot s, PyRef obj) {
    if (!obj) return fail_pending();
    if (s.list != nullptr) {
      PyList_SetItem(s.list, s.index, obj.release());
    } else if (s.dict != nullptr) {
      if (PyDict_SetItem(s.dict, s.key.get(), obj.get()) != 0) return fail_pending();
    } else {
      root_ = std::move(obj);
    }
    return {};
  }

  // A list of `n` empty slots, stored at `s`; its slots are filled later.
  PyResult<PyObject*> new_list(Slot s, size_t n) {
    PyRef list = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(n))));
    PyObject* borrowed = list.get();
    PY_TRY(place(std::move(s), std::move(list)));
    return borrowed;
  }

  // The entries of a value map as a dict whose values are converted later.
  template <typename V>
  PyResult<PyRef> map_of(query::ValueMap<V>& m) {
    PyRef dict = PY_TRY(new_dict());
    for (auto& [k, v] : m) {
      PyRef key = PY_TRY(to_py(k));
      if (PyDict_SetItem(dict.get(), key.get(), Py_None) != 0) return fail_pending();
      defer(std::move(v), Slot{nullptr, 0, dict.get(), std::move(key)});
    }
    return dict;
  }

  template <typename T>
  static PyResult<void> opt(PyObject* d, const char* key, const std::optional<T>& v) {
    if (!v) return {};
    return set_key(d, key, *v);
  }

  PyResult<PyRef> node(GraphNodeValue n) {
    PyRef d = PY_TRY(new_dict());
    PY_TRY(opt(d.get(), "id", n.id));
    PY_TRY(opt(d.get(), "labels", n.labels));
    PY_TRY(opt(d.get(), "key", n.key));
    if (n.props) PY_TRY(set_key_object(d.get(), "props", map_of(*n.props)));
    PY_TRY(opt(d.get(), "weight", n.weight));
    PY_TRY(opt(d.get(), "created_at", n.created_at));
    PY_TRY(opt(d.get(), "updated_at", n.updated_at));
    PY_TRY(opt(d.get(), "dense_vector", n.dense_vector));
    PY_TRY(opt(d.get(), "sparse_vector", n.sparse_vector));
    return d;
  }

  PyResult<PyRef> edge(GraphEdgeValue e) {
    PyRef d = PY_TRY(new_dict());
    PY_TRY(opt(d.get(), "id", e.id));
    PY_TRY(opt(d.get(), "from_id", e.from));
    PY_TRY(opt(d.get(), "to_id", e.to));
    PY_TRY(opt(d.get(), "label", e.label));
    if (e.props) PY_TRY(set_key_object(d.get(), "props", map_of(*e.props)));
    PY_TRY(opt(d.get(), "weight", e.weight));
    PY_TRY(opt(d.get(), "created_at", e.created_at));
    PY_TRY(opt(d.get(), "updated_at", e.updated_at));
    PY_TRY(opt(d.get(), "valid_from", e.valid_from));
    PY_TRY(opt(d.get(), "valid_to", e.valid_to));
    return d;
  }

  PyResult<PyRef> path(GraphPathValue p) {
    PyRef d = PY_TRY(new_dict());
    PY_TRY(set_key(d.get(), "node_ids", p.node_ids));
    PY_TRY(set_key(d.get(), "edge_ids", p.edge_ids));
    if (p.nodes) {
      std::vector<PyRef> items;
      items.reserve(p.nodes->size());
      for (GraphNodeValue& n : *p.nodes) items.push_back(PY_TRY(node(std::move(n))));
      PY_TRY(set_key_object(d.get(), "nodes", list_from_objects(std::move(items))));
    }
    if (p.edges) {
      std::vector<PyRef> items;
      items.reserve(p.edges->size());
      for (GraphEdgeValue& e : *p.edges) items.push_back(PY_TRY(edge(std::move(e))));
      PY_TRY(set_key_object(d.get(), "edges", list_from_objects(std::move(items))));
    }
    return d;
  }

  template <typename V>
  PyResult<void> convert(V value, Slot s) {
    using F = Family<V>;
    auto& st = value.v;
    const size_t i = st.index();
    switch (i) {
      case 0: return place(std::move(s), py_none());
      case 1: return place(std::move(s), py_bool(std::get<1>(st)));
      case 2: return place(std::move(s), PY_TRY(to_py(std::get<2>(st))));
      case 3: return place(std::move(s), PY_TRY(to_py(std::get<3>(st))));
      case 4: return place(std::move(s), PY_TRY(to_py(std::get<4>(st))));
      case 5: return place(std::move(s), PY_TRY(to_py(std::get<5>(st))));
      case 6: {
        const auto& b = std::get<6>(st);
        return place(std::move(s), PY_TRY(checked(PyBytes_FromStringAndSize(
                                       reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())))));
      }
      case 7: {
        auto& items = std::get<7>(st);
        PyObject* list = PY_TRY(new_list(std::move(s), items.size()));
        for (size_t k = items.size(); k-- > 0;) {
          defer(std::move(items[k]), Slot{list, static_cast<Py_ssize_t>(k), nullptr, {}});
        }
        return {};
      }
      case 8: return place(std::move(s), PY_TRY(map_of(std::get<8>(st))));
      default: break;
    }
    if (i == F::kNodeId) return place(std::move(s), PY_TRY(to_py(uint64_t{std::get<F::kNodeId>(st)})));
    if (i == F::kEdgeId) return place(std::move(s), PY_TRY(to_py(uint64_t{std::get<F::kEdgeId>(st)})));
    if (i == F::kNode) return place(std::move(s), PY_TRY(node(std::move(*std::get<F::kNode>(st)))));
    if (i == F::kEdge) return place(std::move(s), PY_TRY(edge(std::move(*std::get<F::kEdge>(st)))));
    return place(std::move(s), PY_TRY(path(std::move(*std::get<F::kPath>(st)))));
  }

  PyRef root_;
  std::vector<std::pair<GraphValue, Slot>> graph_;
};

}  // namespace

PyResult<PyRef> graph_row_value_to_py(GraphValue value) { return Converter().run(std::move(value)); }
PyResult<PyRef> graph_row_node_to_py(GraphNodeValue node) { return Converter().run_node(std::move(node)); }
PyResult<PyRef> graph_row_edge_to_py(GraphEdgeValue edge) { return Converter().run_edge(std::move(edge)); }
PyResult<PyRef> graph_row_path_to_py(GraphPathValue path) { return Converter().run_path(std::move(path)); }


}  // namespace velstrand::py
