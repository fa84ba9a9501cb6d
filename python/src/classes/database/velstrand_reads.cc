// Velstrand point reads by id, key and triple. Each is one read of the
// published view: every argument is converted first, then the engine work
// runs with the interpreter lock released, and the Python objects are made
// once it is held again. Absent, deleted and pruned records read as None.
#include <deque>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "binder/arg_convert.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_read_frame.h"
#include "classes/results/views.h"
#include "convert/collect.h"
#include "convert/dict_readers.h"
#include "convert/native_to_py.h"
#include "engine/engine.h"
#include "engine/read/read_point.h"
#include "requests/request_conventions.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// Any sequence but a str, each item an unsigned 64-bit id.
PyResult<std::vector<uint64_t>> id_sequence_value(PyObject* v) {
  if (PyUnicode_Check(v)) return type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(v)) return fail(wrong_type(v, "Sequence"));
  return collect_items<uint64_t>(v, [](PyObject* item, size_t) { return u64_value(item); });
}

PyResult<std::string_view> arg_str_view(const BoundArgs& a, size_t i) {
  return named_arg(a.name(i), [&] { return str_view_value(a.get(i)); });
}

PyResult<std::vector<uint64_t>> arg_ids(const BoundArgs& a, size_t i) {
  return named_arg(a.name(i), [&] { return id_sequence_value(a.get(i)); });
}

// The (label, key) pairs of a key batch, one per dict of its list, as views
// of the text of their str objects; `held` keeps those alive while the read
// runs without the interpreter lock (another thread may change the dicts
// meanwhile), and `owned` holds a label that came in some other sequence.
struct KeyPairs {
  struct Pair {
    std::string_view label;
    std::string_view key;
  };
  std::vector<Pair> pairs;
  std::vector<PyRef> held;
  std::deque<std::string> owned;
};

// The one label of a pair: a str, or a list holding one str, is taken as it
// is; anything else goes through the general reader, with its errors.
PyResult<std::string_view> key_pair_label(PyObject* labels, KeyPairs& out) {
  PyObject* one = PyUnicode_Check(labels) ? labels : nullptr;
  if (one == nullptr && PyList_CheckExact(labels) && PyList_Size(labels) == 1 &&
      PyUnicode_Check(PyList_GetItem(labels, 0))) {
    one = PyList_GetItem(labels, 0);
  }
  if (one != nullptr) {
    const std::string_view text = PY_TRY(str_view_value(one));
    out.held.push_back(PyRef::borrow(one));
    return text;
  }
  std::vector<std::string> names = PY_TRY(extract_labels_arg(labels, "node key query labels"));
  if (names.size() != 1) return value_error("node key query labels must contain exactly one label");
  return std::string_view(out.owned.emplace_back(std::move(names[0])));
}

// One pair per dict of `keys`; the first bad item raises.
PyResult<KeyPairs> parse_key_queries(PyObject* keys) {
  KeyPairs out;
  out.pairs = PY_TRY(collect_items<KeyPairs::Pair>(keys, [&](PyObject* item, size_t i) -> PyResult<KeyPairs::Pair> {
    if (!PyDict_Check(item)) {
      return type_error(
          fmt::format("get_nodes_by_keys[{}] must be a dict with 'labels' and 'key'", i));
    }
    PyRef labels = PY_TRY(dict_get_item(item, "labels"));
    if (!labels) return value_error("node key query requires labels");
    const std::string_view label = PY_TRY(key_pair_label(labels.get(), out));
    PyRef key = PY_TRY(dict_get_item(item, "key"));
    if (!key) return value_error("node key query requires key");
    const std::string_view text = PY_TRY(str_view_value(key.get()));
    out.held.push_back(std::move(key));
    return KeyPairs::Pair{label, text};
  }));
  return out;
}

PyResult<PyRef> make_view(NodeView&& view) { return make_node_view(node_view_data(std::move(view))); }
PyResult<PyRef> make_view(EdgeView&& view) { return make_edge_view(edge_view_data(std::move(view))); }

// Reads of one record or one key keep the interpreter lock: handing it to
// the other threads for a read this short and waiting to take it back costs
// several times the read, so that threads that read at once would run one
// after the other at that price (a convoy) rather than side by side.
constexpr auto kAlwaysShort = [](const ReadView&) { return true; };

// `fn(const ReadView&)` gives Result<std::optional<View>> for one record,
// with the interpreter lock held (see kAlwaysShort); the view becomes its
// Python object or None. It is moved once, into the object: on a memtable
// hit a move of a view costs about as much as finding it.
template <typename View, typename Fn>
PyResult<PyRef> read_one(PyObject* self, Fn&& fn) {
  SlotCall call = PY_TRY(SlotCall::enter(*velstrand_slot(self)));
  Result<std::optional<View>> found = [&]() -> Result<std::optional<View>> {
    ReadGuard guard = VS_TRY(begin_read(call.engine()));
    return fn(guard.view());
  }();
  call.leave();
  if (!found) return fail(raise_engine_error(found.error()));
  if (!*found) return py_none();
  return make_view(std::move(**found));
}

// get_node and get_node_by_key. The object is made first, with the
// interpreter lock held, and the read decodes straight into its record, so
// that no field is copied after the read. `resolve(view)` (Result<
// std::optional<Arg>>) runs with the lock held too, for what needs it (a
// label through the kept entry); then `read(view, arg, record, props)`
// (read_node_borrowed into the record) and the copy of the property
// bytes, which lie where the view keeps them, run before the view is let
// go and the call leaves -- with the lock held while `short_on(view)`
// holds (see kAlwaysShort), else released. Only this thread holds the new
// object, so filling its record needs no lock.
template <typename Resolve, typename Read, typename ShortOn>
PyResult<PyRef> read_one_node(PyObject* self, Resolve&& resolve, Read&& read, ShortOn&& short_on) {
  SlotCall call = PY_TRY(SlotCall::enter(*velstrand_slot(self)));
  PyRef object = PY_TRY(make_unfilled_node_view());
  NodeViewData& d = node_view_data_of(object.get());
  const Result<bool> found = [&]() -> Result<bool> {
    ReadGuard guard = VS_TRY(begin_read(call.engine()));
    const ReadView& view = guard.view();
    const auto arg = VS_TRY(resolve(view));
    if (!arg) return false;
    std::optional<GilRelease> release;
    if (!short_on(view)) release.emplace();
    BorrowedPropBytes props;
    const Result<bool> out = read(view, *arg, d.record, props);
    if (out && *out) finish_borrowed_node_view(d, view.labels, props);
    guard.end();
    call.leave();
    return out;
  }();
  call.leave();
  if (!found) return fail(raise_engine_error(found.error()));
  if (!*found) return py_none();
  return object;
}

// A list with one view or None per entry, made at its final length.
template <typename View>
PyResult<PyRef> views_to_list(std::vector<std::optional<View>> views) {
  PyRef list = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(views.size()))));
  for (size_t i = 0; i < views.size(); ++i) {
    PyRef item = views[i] ? PY_TRY(make_view(std::move(*views[i]))) : py_none();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<PyRef> read_node_by_id(PyObject* self, NodeId id) {
  return read_one_node(
      self, [id](const ReadView&) -> Result<std::optional<NodeId>> { return id; },
      [](const ReadView& view, NodeId node, NodeRecord& record, BorrowedPropBytes& props) {
        return read_node_borrowed(view, node, record, props);
      },
      kAlwaysShort);
}

PyResult<PyRef> get_node_body(PyObject* self, const BoundArgs& a) {
  return read_node_by_id(self, PY_TRY(arg_u64(a, 0)));
}

PyResult<PyRef> get_node_plain(PyObject* self, PyObject* const* args) {
  return read_node_by_id(self, PY_TRY(named_arg("id", [&] { return u64_value(args[0]); })));
}

PyResult<PyRef> get_edge_body(PyObject* self, const BoundArgs& a) {
  EdgeId id = PY_TRY(arg_u64(a, 0));
  return read_one<EdgeView>(self, [id](const ReadView& view) { return get_edge(view, id); });
}

PyResult<PyRef> get_nodes_body(PyObject* self, const BoundArgs& a) {
  std::vector<uint64_t> ids = PY_TRY(arg_ids(a, 0));
  auto nodes = PY_TRY(call_read(self, [&](const ReadView& view) { return get_nodes(view, ids); }));
  return views_to_list(std::move(nodes));
}

PyResult<PyRef> get_edges_body(PyObject* self, const BoundArgs& a) {
  std::vector<uint64_t> ids = PY_TRY(arg_ids(a, 0));
  auto edges = PY_TRY(call_read(self, [&](const ReadView& view) { return get_edges(view, ids); }));
  return views_to_list(std::move(edges));
}

// The last label str a key read resolved, and the answer, for the
// catalogue it was resolved in; guarded by the interpreter lock. A run of
// reads that pass the same str object to the same catalogue converts,
// validates and looks the name up once. The str is held (the reference is
// kept for the process), so its address names the same text while the
// entry stands; the catalogue is held weakly, so that another cannot take
// its address.
struct KeptNodeLabel {
  PyObject* name = nullptr;
  std::weak_ptr<const LabelCatalog> catalog;
  const LabelCatalog* raw = nullptr;
  std::optional<LabelId> id;

  bool holds(PyObject* label, const std::shared_ptr<const LabelCatalog>& c) const {
    return name == label && raw == c.get() && !catalog.owner_before(c) && !c.owner_before(catalog);
  }
};
KeptNodeLabel g_kept_node_label;

// The label argument of a key read: the str and its text. A str that is
// the kept label was converted and validated by an earlier read and need
// not be converted again unless its text is needed.
struct LabelArg {
  PyObject* str;
  std::optional<std::string_view> converted;

  std::string_view text() const {
    if (converted) return *converted;
    // Cannot fail: the str converted before and keeps its UTF-8 form.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    return data == nullptr ? std::string_view() : std::string_view(data, static_cast<size_t>(size));
  }
};

// lookup_node_label_id of the label in the view's catalogue, through the
// kept entry.
Result<std::optional<LabelId>> node_label_id_for(const ReadView& view, const LabelArg& label) {
  KeptNodeLabel& kept = g_kept_node_label;
  if (kept.holds(label.str, view.labels)) return kept.id;
  const std::optional<LabelId> id = VS_TRY(lookup_node_label_id(*view.labels, label.text()));
  Py_INCREF(label.str);
  Py_XDECREF(kept.name);
  kept.name = label.str;
  kept.catalog = view.labels;
  kept.raw = view.labels.get();
  kept.id = id;
  return id;
}

PyResult<PyRef> read_node_by_key(PyObject* self, const LabelArg& label, std::string_view key) {
  return read_one_node(
      self, [&](const ReadView& view) { return node_label_id_for(view, label); },
      [key](const ReadView& view, LabelId id, NodeRecord& record, BorrowedPropBytes& props) {
        return read_node_by_key_borrowed(view, id, key, record, props);
      },
      // A key read of a segment without its lookup tables yet builds a
      // small one's or searches the payload: that read releases the lock.
      [](const ReadView& view) { return key_reads_are_short(view); });
}

PyResult<PyRef> get_node_by_key_body(PyObject* self, const BoundArgs& a) {
  const std::string_view label = PY_TRY(arg_str_view(a, 0));
  const std::string_view key = PY_TRY(arg_str_view(a, 1));
  return read_node_by_key(self, LabelArg{a.get(0), label}, key);
}

PyResult<PyRef> get_node_by_key_plain(PyObject* self, PyObject* const* args) {
  LabelArg label{args[0], std::nullopt};
  if (label.str != g_kept_node_label.name) {
    label.converted = PY_TRY(named_arg("label", [&] { return str_view_value(args[0]); }));
  }
  const std::string_view key = PY_TRY(named_arg("key", [&] { return str_view_value(args[1]); }));
  return read_node_by_key(self, label, key);
}

// get_nodes_by_keys as a run of get_node_by_key reads on one view: the
// objects are made first, with the interpreter lock held, then every pair
// is read into its object's record with the lock released once for the
// whole batch, as read_one_node reads one; a pair that finds nothing gives
// None in place of its object. The objects take their reference to the
// view's catalogue once the lock is held again: threads reading batches at
// once would otherwise all count that one reference up, key by key, side
// by side.
PyResult<PyRef> get_nodes_by_keys_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_list(a, 0));
  const KeyPairs parsed = PY_TRY(parse_key_queries(a.get(0)));
  const std::span<const KeyPairs::Pair> pairs = parsed.pairs;
  std::vector<PyRef> objects;
  objects.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) objects.push_back(PY_TRY(make_unfilled_node_view()));
  static const std::shared_ptr<const LabelCatalog> kNotYet;
  std::shared_ptr<const LabelCatalog> catalog;
  const std::vector<char> found = PY_TRY(call_read(self, [&](const ReadView& view) -> Result<std::vector<char>> {
    const std::vector<std::optional<LabelId>> labels = VS_TRY(resolve_key_labels(*view.labels, pairs));
    catalog = view.labels;
    std::vector<char> hit(pairs.size(), 0);
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (!labels[i]) continue;
      NodeViewData& d = node_view_data_of(objects[i].get());
      BorrowedPropBytes props;
      if (!VS_TRY(read_node_by_key_borrowed(view, *labels[i], pairs[i].key, d.record, props))) continue;
      finish_borrowed_node_view(d, kNotYet, props);
      hit[i] = 1;
    }
    return hit;
  }));
  PyRef list = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(pairs.size()))));
  for (size_t i = 0; i < pairs.size(); ++i) {
    PyRef item = py_none();
    if (found[i] != 0) {
      node_view_data_of(objects[i].get()).catalog = catalog;
      item = std::move(objects[i]);
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<PyRef> get_edge_by_triple_body(PyObject* self, const BoundArgs& a) {
  NodeId from_id = PY_TRY(arg_u64(a, 0));
  NodeId to_id = PY_TRY(arg_u64(a, 1));
  std::string label = PY_TRY(arg_str(a, 2));
  return read_one<EdgeView>(
      self, [&](const ReadView& view) { return get_edge_by_triple(view, from_id, to_id, label); });
}

const MethodBinding kPointReadMethodBindings[] = {
    bind_positional_method<T, method_index(T, "get_node"), 1, &get_node_plain, &get_node_body>(),
    bind_method<T, method_index(T, "get_edge"), &get_edge_body>(),
    bind_positional_method<T, method_index(T, "get_node_by_key"), 2, &get_node_by_key_plain,
                           &get_node_by_key_body>(),
    bind_method<T, method_index(T, "get_edge_by_triple"), &get_edge_by_triple_body>(),
    bind_method<T, method_index(T, "get_nodes"), &get_nodes_body>(),
    bind_method<T, method_index(T, "get_nodes_by_keys"), &get_nodes_by_keys_body>(),
    bind_method<T, method_index(T, "get_edges"), &get_edges_body>(),
};

}  // namespace

std::span<const MethodBinding> point_read_method_bindings() { return kPointReadMethodBindings; }

}  // namespace velstrand::py
