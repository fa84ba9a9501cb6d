// _vs_probe: a test-only extension module that exposes the binding's
// converters, parsers and result classes to pytest, for the paths that no
// public method reaches yet. Built with -DVELSTRAND_BUILD_PYTHON_PROBE=ON;
// never installed. Its result classes are separate type objects built by
// the same code as the module's.
#include <Python.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "binder/method_table.h"
#include "classes/results/admin_results.h"
#include "classes/results/id_array.h"
#include "classes/results/pages.h"
#include "classes/results/text_forms.h"
#include "classes/results/views.h"
#include "convert/binbuf.h"
#include "convert/dict_props_msgpack.h"
#include "convert/dict_readers.h"
#include "convert/json_props.h"
#include "convert/json_props_fast.h"
#include "convert/prop_from_py.h"
#include "convert/prop_to_py.h"
#include "convert/py_values.h"
#include "convert/result_writers.h"
#include "convert/txn_to_py.h"
#include "convert/graph_row_explain_to_py.h"
#include "convert/graph_value_to_py.h"
#include "query/requests/graph_debug_text.h"
#include "requests/graph_expr_parse.h"
#include "requests/graph_pipeline_parse.h"
#include "requests/graph_row_parse.h"
#include "requests/request_conventions.h"
#include "requests/txn_parse.h"
#include "requests/write_inputs.h"

namespace velstrand::py {
namespace {

using Args = const BoundArgs&;

// Declared ahead because the id builders and path_of call it before its definition near the end of
// the namespace.
PyResult<std::vector<uint64_t>> collect_items_u64(PyObject* seq);

// Turns the result of a typed cursor read into a Python object and hands a failed read's error on
// unchanged. A uint16_t is widened to uint32_t before to_py, which keeps its value: 65535 stays
// 65535.
template <typename T>
PyResult<PyRef> lift(PyResult<T> r) {
  if (!r) return fail(std::move(r.error()));
  if constexpr (std::is_same_v<T, uint16_t>) {
    return to_py(uint32_t{*r});
  } else {
    return to_py(*r);
  }
}

// Both converters run back to back, so a difference between argument and return value is what the
// pair changed. A value that the first one refuses leaves through PY_TRY and never reaches the
// second.
PyResult<PyRef> prop_roundtrip(PyObject*, Args a) {
  PropValue v = PY_TRY(py_to_prop_value(a.get(0)));
  return prop_value_to_py(v);
}

PyResult<PyRef> props_roundtrip(PyObject*, Args a) {
  // The type check goes first, so an argument that is no dict gets require_dict's error and the
  // converter below is not reached.
  PY_TRY(require_dict(a.get(0)));
  PropMap m = PY_TRY(py_dict_to_props(a.get(0)));
  return props_to_py_dict(m);
}

// The variant name of the converted value ("Int", "Float", ...).
PyResult<PyRef> prop_tag(PyObject*, Args a) {
  // Indexed by the integer value of the tag, so the nine names must stand in the order of the tag
  // enum and the tag must lie in 0 to 8. The same table is repeated in json_props; a new or moved
  // tag has to be entered in both.
  static const char* kNames[] = {"Null", "Bool",  "Int",   "UInt", "Float",
                                 "String", "Bytes", "Array", "Map"};
  PropValue v = PY_TRY(py_to_prop_value(a.get(0)));
  return to_py(kNames[static_cast<int>(v.tag())]);
}

PyResult<PyRef> uint_to_py(PyObject*, Args a) {
  // Builds the unsigned variant directly instead of going through py_to_prop_value, so the UInt
  // output path runs for small numbers too, whatever variant the input converter would pick for
  // them.
  return prop_value_to_py(PropValue::uint64(PY_TRY(u64_value(a.get(0)))));
}

PyResult<PyRef> prop_repr_of(PyObject*, Args a) {
  PropValue v = PY_TRY(py_to_prop_value(a.get(0)));
  std::string text = PY_TRY(prop_value_repr(v));
  return to_py(text);
}

// Parses JSON text as the binary batch readers do and returns
// (dict of values, dict of variant names).
PyResult<PyRef> json_props(PyObject*, Args a) {
  std::string text = PY_TRY(str_value(a.get(0)));
  auto parsed = parse_json(text);
  // Text that does not parse becomes a ValueError carrying the parser's message. Valid JSON of
  // another shape, such as [1] or 3, is stopped by the next check, because as_object needs an
  // object.
  if (!parsed) return value_error(parsed.error().to_string());
  if (!parsed->is_object()) return value_error("not an object");
  // The object is moved out of the parse result, so parsed must not be read from here on. Both
  // dicts below are built from m and therefore have the same keys.
  PropMap m = json_map_to_props(std::move(parsed->as_object()));
  PyRef values = PY_TRY(props_to_py_dict(m));
  PyRef tags = PY_TRY(new_dict());
  static const char* kNames[] = {"Null", "Bool",  "Int",   "UInt", "Float",
                                 "String", "Bytes", "Array", "Map"};
  for (const auto& [k, v] : m) {
    PY_TRY(set_key(tags.get(), k.c_str(), kNames[static_cast<int>(v.tag())]));
  }
  PyRef out = PY_TRY(checked(PyTuple_New(2)));
  // PyTuple_SetItem takes over the reference it is given. release() gives up the PyRef's ownership
  // to match; with get() the tuple and the PyRef would both drop the same reference.
  PyTuple_SetItem(out.get(), 0, values.release());
  PyTuple_SetItem(out.get(), 1, tags.release());
  return out;
}

// Runs the direct props reader and the general path over the same bytes:
// "fast" when the direct reader took the text and gave what the general path
// gives, "general" when it left the text to the general path, "mismatch"
// when it took text that the general path refuses or maps otherwise.
PyResult<PyRef> json_props_fast_check(PyObject*, Args a) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Gives a pointer into the bytes object itself, without a copy; text below views that memory and
  // is valid while the argument lives. Because a size is asked for, zero bytes inside the data are
  // accepted. An argument that is no bytes object leaves a Python exception pending, which
  // fail_pending passes on.
  if (PyBytes_AsStringAndSize(a.get(0), &data, &size) != 0) return fail_pending();
  std::string_view text(data, static_cast<size_t>(size));
  std::optional<PropMap> fast = json_object_to_props_fast(text);
  // Returned before the general parser runs, so "general" says nothing about whether that path
  // would accept the text.
  if (!fast) return to_py("general");
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return to_py("mismatch");
  PropMap general = json_map_to_props(std::move(parsed->as_object()));
  // The comparison works on property values, so both maps are wrapped as map values. They are
  // moved in and must not be used afterwards.
  bool same = prop_values_identical(PropValue::map(std::move(*fast)), PropValue::map(std::move(general)));
  return to_py(same ? "fast" : "mismatch");
}

// Puts the JSON text of a binary record's props into its stored MessagePack
// form both ways: straight from the text, and through the general path's
// map. "direct" when the direct encoder took the text and wrote the map
// route's bytes and count, "left" when it left the text to the map route,
// "mismatch" when it took text the general path refuses or encodes
// otherwise. Each text goes through a fresh encoder and, behind earlier
// bytes, through one reused for every text.
PyResult<PyRef> json_props_msgpack_check(PyObject*, Args a) {
  // Lives across calls on purpose: whatever one text leaves behind in the encoder would show up in
  // the result for a later text. The fresh encoder below serves as the reference, and a result can
  // therefore depend on the texts that went before.
  static JsonPropsEncoder reused;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(a.get(0), &data, &size) != 0) return fail_pending();
  std::string_view text(data, static_cast<size_t>(size));
  Bytes direct;
  std::optional<uint32_t> count = JsonPropsEncoder().append(text, direct);
  // One byte already stands in the output, so the second run shows whether append adds behind
  // existing bytes instead of starting at the front.
  Bytes behind = {0xc0};
  std::optional<uint32_t> count_behind = reused.append(text, behind);
  // Compares the optionals as a whole: both encoders must have left the text, or both must have
  // taken it with the same count.
  if (count != count_behind) return to_py("mismatch");
  // An encoder that leaves the text must also take back anything it had begun to write. The
  // prefixed buffer must be back at its one byte; a size of 4, for example, would mean three stray
  // bytes and gives "mismatch".
  if (!count) return to_py(behind.size() == 1 ? "left" : "mismatch");
  // Skips the prefix byte and compares the rest. The form with both end iterators also compares
  // lengths, so 5 bytes in direct need exactly 6 in behind.
  if (!std::equal(direct.begin(), direct.end(), behind.begin() + 1, behind.end())) {
    return to_py("mismatch");
  }
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return to_py("mismatch");
  PropMap general = json_map_to_props(std::move(parsed->as_object()));
  Bytes mapped;
  // The order of the tests matters: encode_props_msgpack fills mapped, and only then can it be
  // compared with direct. The last test ties the direct encoder's count to the number of entries
  // in the finished map.
  if (!encode_props_msgpack(general, mapped) || mapped != direct || general.size() != *count) {
    return to_py("mismatch");
  }
  return to_py("direct");
}

// Puts a props dict into its stored MessagePack form both ways: straight
// from the dict and through the property map. ("direct", bytes) when the
// direct walk took it and wrote the map route's bytes, ("mapped", bytes or
// None) when it left the dict to the map route (None: the map has no
// stored form), "mismatch" when it took a dict the map route refuses or
// encodes otherwise; the map route's error when it refuses the dict.
PyResult<PyRef> dict_props_check(PyObject*, Args a) {
  PY_TRY(require_dict(a.get(0)));
  Bytes direct;
  std::optional<uint32_t> count;
  // Only an exact dict goes to the direct encoder. An instance of a dict subclass leaves count
  // empty and is handled like a dict that the encoder declined, by the map route alone.
  if (PyDict_CheckExact(a.get(0))) count = DictPropsEncoder().append(a.get(0), direct);
  if (count && PyErr_Occurred()) return to_py("mismatch");
  PyResult<PropMap> map = py_dict_to_props(a.get(0));
  // The map route decides what is acceptable. If it refuses a dict that the direct encoder took,
  // the two disagree; if the direct encoder declined as well, the caller gets the map route's own
  // error.
  if (!map) return count ? to_py("mismatch") : fail(std::move(map.error()));
  Bytes mapped;
  // Kept as a flag and not returned as an error, because a map without a stored form is a
  // legitimate answer here: it becomes ("mapped", None) unless the direct encoder took the dict.
  const bool encoded = bool(encode_props_msgpack(*map, mapped));
  // Takes over the reference in bytes and passes it to the tuple. The tuple is checked before
  // anything is put in, so a failed allocation returns its error.
  auto pair = [](const char* what, PyRef bytes) -> PyResult<PyRef> {
    PyRef out = PY_TRY(checked(PyTuple_New(2)));
    PyTuple_SetItem(out.get(), 0, PY_TRY(to_py(what)).release());
    PyTuple_SetItem(out.get(), 1, bytes.release());
    return out;
  };
  auto bytes_of = [](const Bytes& b) {
    // PyBytes_FromStringAndSize returns a new reference, hence steal. It copies the bytes, so the
    // result outlives the local buffers.
    return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                  static_cast<Py_ssize_t>(b.size())));
  };
  // Py_None is a shared object and not a new reference, so it is wrapped with borrow, while
  // bytes_of wraps with steal. The tuple slot consumes a reference in both cases.
  if (!count) return pair("mapped", encoded ? bytes_of(mapped) : PyRef::borrow(Py_None));
  // All three must hold for "direct": the map has a stored form, the bytes agree, and the count
  // equals the number of map entries.
  if (!encoded || direct != mapped || *count != map->size()) return to_py("mismatch");
  return pair("direct", bytes_of(direct));
}

// Runs a list of reads ("u8", "u16", "u32", "u64", "i64", "f32", ("bytes", n),
// ("require", n)) over the buffer; returns their results.
PyResult<PyRef> binbuf_reads(PyObject*, Args a) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(a.get(0), &data, &size) != 0) return fail_pending();
  // The cursor reads straight from the memory of the bytes argument. One cursor serves the whole
  // list, so a read starts where the previous one stopped: over a 3-byte buffer, "u8" followed by
  // "u16" uses up everything.
  BinBufCursor cur(std::span(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)));
  std::vector<PyRef> out;
  Py_ssize_t n = PyList_Size(a.get(1));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PyList_GetItem returns a borrowed reference, so op is not wrapped in a PyRef and must not be
    // released.
    PyObject* op = PyList_GetItem(a.get(1), i);
    // A tuple is a read with a count. "require" asks the cursor for that many bytes and records
    // None; any other name in a tuple is run as a byte read, without checking that it says
    // "bytes".
    if (PyTuple_Check(op)) {
      std::string name = PY_TRY(str_value(PyTuple_GetItem(op, 0)));
      uint64_t count = PY_TRY(u64_value(PyTuple_GetItem(op, 1)));
      if (name == "require") {
        PY_TRY(cur.require(count));
        out.push_back(py_none());
      } else {
        auto bytes = PY_TRY(cur.read_bytes(count));
        // Copied into a Python object of its own, so the returned list does not depend on the
        // cursor's buffer.
        out.push_back(PY_TRY(checked(PyBytes_FromStringAndSize(
            reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())))));
      }
      continue;
    }
    std::string name = PY_TRY(str_value(op));
    // Starts out as an error and is replaced when a name matches. An unknown name therefore still
    // holds the error at the PY_TRY below, which ends the call. The same goes for a failed read:
    // the results gathered so far are dropped and the error is returned.
    PyResult<PyRef> value = value_error("unknown read");
    if (name == "u8") value = lift(cur.read_u8());
    if (name == "u16") value = lift(cur.read_u16());
    if (name == "u32") value = lift(cur.read_u32());
    if (name == "u64") value = lift(cur.read_u64());
    if (name == "i64") value = lift(cur.read_i64());
    if (name == "f32") value = lift(cur.read_f32());
    out.push_back(PY_TRY(std::move(value)));
  }
  return list_from_objects(std::move(out));
}

PyResult<PyRef> node_inputs(PyObject*, Args a) {
  PY_TRY(require_list(a.get(0)));
  // The second argument is the name under which the parser knows this list. Parsing is finished
  // before the first dict is built, so a bad item anywhere means an error and no partial list.
  auto nodes = PY_TRY(parse_node_input(a.get(0), "nodes"));
  std::vector<PyRef> out;
  for (const NodeInput& n : nodes) {
    PyRef d = PY_TRY(new_dict());
    PY_TRY(set_key(d.get(), "labels", n.labels));
    PY_TRY(set_key(d.get(), "key", n.key));
    // The conversion's result is passed on unopened, so set_key_object receives its error as well
    // as its value and the one PY_TRY around it covers both steps.
    PY_TRY(set_key_object(d.get(), "props", props_to_py_dict(n.props)));
    PY_TRY(set_key(d.get(), "weight", n.weight));
    PY_TRY(set_key(d.get(), "dense_vector", n.dense_vector));
    PY_TRY(set_key(d.get(), "sparse_vector", n.sparse_vector));
    out.push_back(std::move(d));
  }
  return list_from_objects(std::move(out));
}

PyResult<PyRef> edge_inputs(PyObject*, Args a) {
  PY_TRY(require_list(a.get(0)));
  // Same scheme as node_inputs: the whole list is parsed first, then the fields of the parsed
  // edges are written out by name for the test to compare.
  auto edges = PY_TRY(parse_edge_input(a.get(0), "edges"));
  std::vector<PyRef> out;
  for (const EdgeInput& e : edges) {
    PyRef d = PY_TRY(new_dict());
    PY_TRY(set_key(d.get(), "from_id", e.from_id));
    PY_TRY(set_key(d.get(), "to_id", e.to_id));
    PY_TRY(set_key(d.get(), "label", e.label));
    PY_TRY(set_key_object(d.get(), "props", props_to_py_dict(e.props)));
    PY_TRY(set_key(d.get(), "weight", e.weight));
    PY_TRY(set_key(d.get(), "valid_from", e.valid_from));
    PY_TRY(set_key(d.get(), "valid_to", e.valid_to));
    out.push_back(std::move(d));
  }
  return list_from_objects(std::move(out));
}

PyResult<PyRef> batch_label(PyObject*, Args a) {
  std::string label = PY_TRY(str_value(a.get(0)));
  std::string name = PY_TRY(str_value(a.get(1)));
  // The check has no value to give back, so success shows as None and a refusal as the raised
  // error. The name argument lets a test see how it is worked into the message.
  PY_TRY(validate_batch_label(label, name));
  return py_none();
}

PyResult<PyRef> binary_label_length(PyObject*, Args a) {
  // Takes the length as a bare number, so both sides of the limit can be tried without building a
  // label of that size.
  uint64_t length = PY_TRY(u64_value(a.get(0)));
  PY_TRY(check_binary_label_length(length));
  return py_none();
}

PyResult<PyRef> node_ref(PyObject*, Args a) {
  PY_TRY(require_dict(a.get(0)));
  // The parsed reference is written back as Python, so the test sees which form of reference the
  // parser recognised.
  return node_ref_to_py(PY_TRY(parse_node_ref(a.get(0))));
}

PyResult<PyRef> edge_ref(PyObject*, Args a) {
  PY_TRY(require_dict(a.get(0)));
  return edge_ref_to_py(PY_TRY(parse_edge_ref(a.get(0))));
}

// The parsed operations as (op name, alias or target dict) pairs, enough to
// see what was read.
PyResult<PyRef> txn_ops(PyObject*, Args a) {
  PY_TRY(require_list(a.get(0)));
  auto ops = PY_TRY(parse_txn_operations(a.get(0)));
  std::vector<PyRef> out;
  for (const TxnOp& op : ops) {
    PyRef d = PY_TRY(new_dict());
    // The variant is tried one alternative at a time, and the keys of the dict depend on the
    // match. "op" is written as a literal here, not taken from the input, so it names the
    // alternative that the parser really produced.
    if (const auto* n = std::get_if<TxnUpsertNode>(&op)) {
      PY_TRY(set_key(d.get(), "op", "upsert_node"));
      PY_TRY(set_key(d.get(), "alias", n->alias));
      PY_TRY(set_key(d.get(), "labels", n->labels));
      PY_TRY(set_key(d.get(), "key", n->key));
      PY_TRY(set_key(d.get(), "weight", n->weight));
      PY_TRY(set_key_object(d.get(), "props", props_to_py_dict(n->props)));
    } else if (const auto* e = std::get_if<TxnUpsertEdge>(&op)) {
      PY_TRY(set_key(d.get(), "op", "upsert_edge"));
      PY_TRY(set_key(d.get(), "alias", e->alias));
      PY_TRY(set_key_object(d.get(), "from", node_ref_to_py(e->from)));
      PY_TRY(set_key_object(d.get(), "to", node_ref_to_py(e->to)));
      PY_TRY(set_key(d.get(), "label", e->label));
      PY_TRY(set_key(d.get(), "valid_to", e->valid_to));
    } else if (const auto* dn = std::get_if<TxnDeleteNode>(&op)) {
      PY_TRY(set_key(d.get(), "op", "delete_node"));
      PY_TRY(set_key_object(d.get(), "target", node_ref_to_py(dn->target)));
    } else if (const auto* de = std::get_if<TxnDeleteEdge>(&op)) {
      PY_TRY(set_key(d.get(), "op", "delete_edge"));
      PY_TRY(set_key_object(d.get(), "target", edge_ref_to_py(de->target)));
    } else {
      // What remains must be an invalidate operation. std::get throws std::bad_variant_access for
      // anything else, so a new operation type needs a branch of its own above.
      const auto& ie = std::get<TxnInvalidateEdge>(op);
      PY_TRY(set_key(d.get(), "op", "invalidate_edge"));
      PY_TRY(set_key_object(d.get(), "target", edge_ref_to_py(ie.target)));
      PY_TRY(set_key(d.get(), "valid_to", ie.valid_to));
    }
    out.push_back(std::move(d));
  }
  return list_from_objects(std::move(out));
}

PyResult<PyRef> readback_slot_node(PyObject*, Args) {
  TxnNodeState n;
  // This node carries a local slot reference and no id is assigned, in contrast to the edge below,
  // which has both an id and an alias.
  n.local = txn_slot(3);
  n.labels = {"Person"};
  n.key = "k";
  n.props = PY_TRY(py_dict_to_props(nullptr));
  // "b" goes in before "a", so the order of the keys in the returned dict shows whether the map is
  // walked in insertion or key order.
  n.props.emplace("b", PropValue::int64(1));
  n.props.emplace("a", PropValue::int64(2));
  // 0.1 has no exact float form: widened to double, this value reads 0.10000000149011612. A writer
  // that widens it and one that rounds it thus give visibly different results.
  n.weight = 0.1f;
  return txn_node_to_py(n);
}

PyResult<PyRef> readback_alias_edge(PyObject*, Args) {
  TxnEdgeState e;
  e.id = 9;
  e.local = txn_alias("e1");
  // The two endpoints use different kinds of reference, an alias here and a plain node id below,
  // so one call covers both forms in the output.
  e.from = TxnNodeRef(txn_alias("a"));
  e.to = TxnNodeRef(NodeId{7});
  e.label = "KNOWS";
  e.valid_to = 100;
  return txn_edge_to_py(e);
}

PyResult<PyRef> labels_arg(PyObject*, Args a) {
  return to_py(PY_TRY(extract_labels_arg(a.get(0), "test labels")));
}

PyResult<PyRef> label_filter(PyObject*, Args a) {
  // The text is the name passed for use by the parser; tests can look for it in the error of a
  // refused filter.
  LabelFilterArg f = PY_TRY(parse_label_filter(a.get(0), "test label_filter"));
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "labels", f.labels));
  // Written as a choice of two: whatever is not Any is reported as "all", so a third mode would
  // need its own name here.
  PY_TRY(set_key(d.get(), "mode", f.mode == LabelFilterMode::Any ? "any" : "all"));
  return d;
}

// read(kind, dict, key): one dict reader by name.
PyResult<PyRef> read(PyObject*, Args a) {
  std::string kind = PY_TRY(str_value(a.get(0)));
  PyObject* d = a.get(1);
  std::string key = PY_TRY(str_value(a.get(2)));
  // Points into key, which therefore has to stay alive and unchanged for the rest of the function.
  const char* k = key.c_str();
  if (kind == "str") return to_py(PY_TRY(dict_opt_str(d, k)));
  if (kind == "str_list") return to_py(PY_TRY(dict_opt_str_list(d, k)));
  if (kind == "bool") return to_py(PY_TRY(dict_opt_bool(d, k)));
  if (kind == "u64") return to_py(PY_TRY(dict_opt_u64(d, k)));
  if (kind == "i64") return to_py(PY_TRY(dict_opt_i64(d, k)));
  if (kind == "req_str") return to_py(PY_TRY(dict_req_str(d, k)));
  if (kind == "has") return to_py(PY_TRY(dict_has_key(d, k)));
  // "limit", "after", "exclusive", "label_or_filter" and "unknown" do not use the key argument. It
  // must still be a string, because it is converted before the kind is looked at.
  if (kind == "limit") return to_py(PY_TRY(dict_opt_limit(d, "node query limit")));
  if (kind == "after") return to_py(PY_TRY(dict_opt_after(d, "node query after")));
  if (kind == "u64_list") return to_py(PY_TRY(dict_opt_u64_list(d, k, "node query ids")));
  if (kind == "str_list_field") return to_py(PY_TRY(parse_str_list_field(d, "Node input")));
  // The two key names are fixed, so the dict under test has to use "from" and "from_alias".
  if (kind == "exclusive") return to_py(PY_TRY(check_exclusive_keys(d, "piece", "from", "from_alias")));
  if (kind == "label_or_filter") return to_py(PY_TRY(parse_label_or_filter(d, "piece")));
  if (kind == "unknown") {
    // "a" and "b" are the accepted field names. This check yields no value of its own, so passing
    // it is reported as None.
    PY_TRY(reject_unknown_fields(d, "filter", {"a", "b"}));
    return py_none();
  }
  return value_error("unknown reader");
}

// check(kind, value, name): one value check by name.
PyResult<PyRef> check(PyObject*, Args a) {
  std::string kind = PY_TRY(str_value(a.get(0)));
  // Read for all kinds, so name must be a string even for "direction", "schema_type" and
  // "request", which do not use it.
  std::string name = PY_TRY(str_value(a.get(2)));
  PyObject* v = a.get(1);
  if (kind == "f32") return to_py(PY_TRY(extract_finite_f32(v, name)));
  if (kind == "u8") return to_py(PY_TRY(extract_u8_not_bool(v, name)));
  if (kind == "i64") return to_py(PY_TRY(extract_i64_not_bool(v, name)));
  if (kind == "direction") {
    std::string text = PY_TRY(str_value(v));
    // The enum is cast to its underlying number, so the test compares integers and depends on the
    // numbering of the directions.
    return to_py(uint8_t(PY_TRY(parse_direction(text))));
  }
  if (kind == "schema_type") return to_py(PY_TRY(parse_schema_value_type(v)));
  // Already gives a Python object or an error, so it is returned as it is, without to_py.
  if (kind == "request") return coerce_request(v, "node query request must be a dict or expose to_dict()");
  return value_error("unknown check");
}

PyResult<PyRef> text_form(PyObject*, Args a) {
  std::string kind = PY_TRY(str_value(a.get(0)));
  // Handled before the number is read, because this form takes a string, which the float
  // conversion below is not meant for. The other kinds share that conversion, so with an unknown
  // kind a value that is no number is reported first.
  if (kind == "quoted") return to_py(quoted_text(PY_TRY(str_value(a.get(1)))));
  double d = PY_TRY(f64_value(a.get(1)));
  if (kind == "plain") return to_py(plain_float(d));
  if (kind == "debug") return to_py(debug_float(d));
  if (kind == "fixed4") return to_py(fixed_float(d, 4));
  if (kind == "optional") return to_py(optional_float(d));
  return value_error("unknown form");
}

// Builders of result objects from keyword fields.
PyResult<PyRef> node_view(PyObject*, Args a) {
  PyObject* kw = a.kwargs();
  NodeViewData d;
  d.record.id = PY_TRY(u64_value(PyDict_GetItemString(kw, "id")));
  d.labels = PY_TRY(str_sequence_value(PyDict_GetItemString(kw, "labels")));
  d.record.key = PY_TRY(str_value(PyDict_GetItemString(kw, "key")));
  // PyDict_GetItemString returns a borrowed reference, or null without an exception when the key
  // is absent. For the fields from here on, null means that the record keeps its default; id,
  // labels and key above have no such case and must be given.
  if (PyObject* w = PyDict_GetItemString(kw, "weight")) d.record.weight = PY_TRY(f32_value(w));
  if (PyObject* p = PyDict_GetItemString(kw, "props")) d.record.props = PY_TRY(py_dict_to_props(p));
  if (PyObject* dv = PyDict_GetItemString(kw, "dense_vector")) d.record.dense_vector = PY_TRY(f32_list_value(dv));
  if (PyObject* sv = PyDict_GetItemString(kw, "sparse_vector")) {
    d.record.sparse_vector = PY_TRY(sparse_pairs_value(sv));
  }
  // Fixed times make the attributes and text of the view repeatable. They cannot be set through
  // keywords.
  d.record.created_at = 10;
  d.record.updated_at = 20;
  return make_node_view(std::move(d));
}

PyResult<PyRef> edge_view(PyObject*, Args a) {
  PyObject* kw = a.kwargs();
  EdgeViewData d;
  d.id = PY_TRY(u64_value(PyDict_GetItemString(kw, "id")));
  d.from_id = PY_TRY(u64_value(PyDict_GetItemString(kw, "from_id")));
  d.to_id = PY_TRY(u64_value(PyDict_GetItemString(kw, "to_id")));
  d.label = PY_TRY(str_value(PyDict_GetItemString(kw, "label")));
  // Pinned to the largest int64 value; the remaining fields that are not set here keep the
  // defaults of EdgeViewData.
  d.valid_to = INT64_MAX;
  return make_edge_view(std::move(d));
}

PyResult<PyRef> id_array(PyObject*, Args a) {
  // Accepts any Python sequence of integers, and one bad item refuses the whole call.
  auto ids = PY_TRY(collect_items_u64(a.get(0)));
  return make_id_array(make_id_store(std::move(ids)));
}

PyResult<PyRef> id_page(PyObject*, Args a) {
  auto ids = PY_TRY(collect_items_u64(a.get(0)));
  IdPageData d{make_id_store(std::move(ids)), {}};
  // next_cursor stays empty unless given(1) reports an argument, so a test can build a page with
  // or without a cursor.
  if (a.given(1) != nullptr) d.next_cursor = PY_TRY(u64_value(a.get(1)));
  return make_id_page(std::move(d));
}

PyResult<PyRef> node_page(PyObject*, Args a) {
  NodePageData d;
  uint64_t n = PY_TRY(u64_value(a.get(0)));
  // Ids run from 0 to n - 1 with the same key and label throughout: a count of 3 gives 0, 1 and 2,
  // and 0 gives an empty page. The item reference is used within its own turn only, since the next
  // emplace_back may move the items.
  for (uint64_t i = 0; i < n; ++i) {
    NodeViewData& item = d.items.emplace_back();
    item.record.id = i;
    item.record.key = "k";
    item.labels = {"L"};
  }
  if (a.given(1) != nullptr) d.next_cursor = PY_TRY(u64_value(a.get(1)));
  return make_node_page(std::move(d));
}

PyResult<PyRef> traversal_page(PyObject*, Args a) {
  TraversalPageData d;
  // The first hit leaves both optional fields empty and the second fills them, so one page shows
  // both forms.
  d.items.push_back(TraversalHitData{5, 1, std::nullopt, std::nullopt});
  d.items.push_back(TraversalHitData{6, 2, 12, 0.5});
  // The argument is a switch: its value is never read, and passing one gives the fixed cursor {3,
  // 6}.
  if (a.given(0) != nullptr) d.next_cursor = TraversalCursorData{3, 6};
  return make_traversal_page(std::move(d));
}

PyResult<PyRef> range_page(PyObject*, Args a) {
  PropertyRangePageData d{make_id_store({1, 2}), {}};
  // The cursor pairs a fixed id, the last one of the page, with a property value of the test's
  // choosing, so any convertible Python value can be tried as the range position.
  if (a.given(0) != nullptr) d.next_cursor = RangeCursorData{2, PY_TRY(py_to_prop_value(a.get(0)))};
  return make_property_range_page(std::move(d));
}

PyResult<PyRef> db_stats(PyObject*, Args a) {
  // Fields that are not assigned below keep the defaults of DbStatsData; the sync mode is the one
  // part the caller chooses, and it is passed on as text without a check here.
  DbStatsData d;
  d.wal_sync_mode = PY_TRY(str_value(a.get(0)));
  d.segment_count = 2;
  d.active_wal_generation_id = 7;
  d.oldest_retained_wal_generation_id = 7;
  return make_db_stats(std::move(d));
}

PyResult<PyRef> compaction_stats(PyObject*, Args) {
  // Filled by position, so the numbers follow the member order of the struct. Inserting or moving
  // a member there shifts them without a compile error as long as the types still fit.
  return make_compaction_stats({2, 10, 1, 4, 0, 35, 9, 0, 0});
}

PyResult<PyRef> compaction_progress(PyObject*, Args) {
  return make_compaction_progress({"merging_nodes", 1, 2, 120, 400});
}

PyResult<PyRef> prune_policy(PyObject*, Args a) {
  NamedPrunePolicyData d;
  d.name = PY_TRY(str_value(a.get(0)));
  // The three limits are independent of each other. One that is not given stays empty, which keeps
  // "no limit" apart from a limit of 0.
  if (a.given(1) != nullptr) d.max_age_ms = PY_TRY(i64_value(a.get(1)));
  if (a.given(2) != nullptr) d.max_weight = PY_TRY(f64_value(a.get(2)));
  if (a.given(3) != nullptr) d.label = PY_TRY(str_value(a.get(3)));
  return make_named_prune_policy(std::move(d));
}

PyResult<PyRef> commit_result(PyObject*, Args) {
  TxnCommitResultData d;
  d.node_ids = {1, 2, 3};
  // The alias points to 1, which is also the first of the node ids, so the sample is consistent in
  // itself.
  d.node_aliases = {{"a", 1}};
  return make_txn_commit_result(std::move(d));
}

PyResult<PyRef> small_results(PyObject*, Args) {
  // A test finds the results by position, so a new one belongs at the end.
  std::vector<PyRef> out;
  out.push_back(PY_TRY(make_prune_result({3, 4})));
  out.push_back(PY_TRY(make_segment_info({5, 6, 7})));
  out.push_back(PY_TRY(make_patch_result({})));
  // The apostrophe is there for the text form: Python's own repr puts such a string in double
  // quotes, "o'neil", where a plain name gets single quotes.
  out.push_back(PY_TRY(make_node_label_info({"o'neil", 3})));
  out.push_back(PY_TRY(make_edge_label_info({"KNOWS", 1})));
  PropertyIndexInfoData idx{4, "Person", {{{"source", "property"}, {"key", "age"}}}, "equality",
                            "ready", std::nullopt, false};
  // The same record is passed for the node and the edge index and is not moved, because the second
  // call still needs it.
  out.push_back(PY_TRY(make_node_property_index_info(idx)));
  out.push_back(PY_TRY(make_edge_property_index_info(idx)));
  return list_from_objects(std::move(out));
}

// The debug text of a parsed graph-row request, pipeline request,
// expression (under a context path) or parameter map.
PyResult<PyRef> graph_row_request_text(PyObject*, Args a) {
  return to_py(query::graph_debug_text(PY_TRY(coerce_graph_row_request(a.get(0)))));
}

PyResult<PyRef> graph_pipeline_request_text(PyObject*, Args a) {
  return to_py(query::graph_debug_text(PY_TRY(coerce_pipeline_request(a.get(0)))));
}

PyResult<PyRef> graph_expr_text(PyObject*, Args a) {
  // The context is chosen by the test, so it can check how the parser places an error inside a
  // larger request.
  std::string context = PY_TRY(str_value(a.get(1)));
  return to_py(query::graph_debug_text(PY_TRY(parse_graph_expr(a.get(0), context))));
}

PyResult<PyRef> graph_params_text(PyObject*, Args a) {
  PY_TRY(require_dict(a.get(0)));
  PropMap params = PY_TRY(parse_graph_row_params(a.get(0)));
  std::vector<std::string> out;
  // One line per parameter in the form name=text, in the order in which the map is walked.
  for (const auto& [k, v] : params) out.push_back(k + "=" + query::graph_param_debug_text(v));
  return to_py(out);
}

// A graph value from a test description: None, bool, float, str, bytes,
// list and dict as themselves (ints: UInt, or Int when negative), and
// tagged tuples ("int" | "uint" | "node_id" | "edge_id", n), ("node" |
// "edge" | "path", {field: description}).
template <typename V>
struct ValueSpec;
// Positions of the alternatives in the variant inside a graph value; value_of writes the earlier
// ones, 1 to 8, as plain numbers. Choosing by position keeps apart alternatives that are filled
// from the same kind of number: 3, 9 and 10 are all read as a u64. A change in the variant's order
// has to be repeated here and there.
template <>
struct ValueSpec<query::GraphValue> {
  static constexpr size_t kNodeId = 9, kEdgeId = 10, kNode = 11, kEdge = 12, kPath = 13;
};

// Declared before its definition because the helpers are mutually recursive: value_of calls
// node_of, node_of calls map_of for the props, and map_of calls value_of again.
template <typename V>
PyResult<V> value_of(PyObject* spec);

PyResult<query::GraphValueMap> map_of(PyObject* dict) {
  query::GraphValueMap m;
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) m.emplace(PY_TRY(str_value(k)), PY_TRY(value_of<query::GraphValue>(v)));
  return m;
}

// Left without a general definition: the four specialisations below are the ones that can be used.
// An absent key gives an empty optional. A key that is present is converted even when its value is
// None, so a test leaves a field out by omitting the key.
template <typename T>
PyResult<std::optional<T>> field(PyObject* d, const char* key);

// T is not written after the name; it is deduced from the return type, which is the one place
// where the specialisations differ in their signature.
template <>
PyResult<std::optional<uint64_t>> field(PyObject* d, const char* key) {
  PyObject* v = PyDict_GetItemString(d, key);
  if (v == nullptr) return std::optional<uint64_t>();
  return std::optional<uint64_t>(PY_TRY(u64_value(v)));
}
template <>
PyResult<std::optional<int64_t>> field(PyObject* d, const char* key) {
  PyObject* v = PyDict_GetItemString(d, key);
  if (v == nullptr) return std::optional<int64_t>();
  return std::optional<int64_t>(PY_TRY(i64_value(v)));
}
template <>
PyResult<std::optional<float>> field(PyObject* d, const char* key) {
  PyObject* v = PyDict_GetItemString(d, key);
  if (v == nullptr) return std::optional<float>();
  return std::optional<float>(PY_TRY(f32_value(v)));
}
template <>
PyResult<std::optional<std::string>> field(PyObject* d, const char* key) {
  PyObject* v = PyDict_GetItemString(d, key);
  if (v == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(PY_TRY(str_value(v)));
}

PyResult<query::GraphNodeValue> node_of(PyObject* d) {
  query::GraphNodeValue n;
  // No field is required. What the description leaves out stays empty or at its default, so an
  // empty dict describes a node without any field set.
  n.id = PY_TRY(field<uint64_t>(d, "id"));
  if (PyObject* v = PyDict_GetItemString(d, "labels")) n.labels = PY_TRY(str_sequence_value(v));
  n.key = PY_TRY(field<std::string>(d, "key"));
  // The props are descriptions themselves, so a property may in turn hold a list, a dict or a
  // tagged tuple.
  if (PyObject* v = PyDict_GetItemString(d, "props")) n.props = PY_TRY(map_of(v));
  n.weight = PY_TRY(field<float>(d, "weight"));
  n.created_at = PY_TRY(field<int64_t>(d, "created_at"));
  n.updated_at = PY_TRY(field<int64_t>(d, "updated_at"));
  if (PyObject* v = PyDict_GetItemString(d, "dense_vector")) n.dense_vector = PY_TRY(f32_list_value(v));
  if (PyObject* v = PyDict_GetItemString(d, "sparse_vector")) n.sparse_vector = PY_TRY(sparse_pairs_value(v));
  return n;
}

PyResult<query::GraphEdgeValue> edge_of(PyObject* d) {
  query::GraphEdgeValue e;
  e.id = PY_TRY(field<uint64_t>(d, "id"));
  // Endpoints are given as bare id numbers, not as node descriptions or ("node_id", n) tuples.
  e.from = PY_TRY(field<uint64_t>(d, "from"));
  e.to = PY_TRY(field<uint64_t>(d, "to"));
  e.label = PY_TRY(field<std::string>(d, "label"));
  if (PyObject* v = PyDict_GetItemString(d, "props")) e.props = PY_TRY(map_of(v));
  e.weight = PY_TRY(field<float>(d, "weight"));
  e.created_at = PY_TRY(field<int64_t>(d, "created_at"));
  e.updated_at = PY_TRY(field<int64_t>(d, "updated_at"));
  e.valid_from = PY_TRY(field<int64_t>(d, "valid_from"));
  e.valid_to = PY_TRY(field<int64_t>(d, "valid_to"));
  return e;
}

PyResult<query::GraphPathValue> path_of(PyObject* d) {
  query::GraphPathValue p;
  // Unlike the nodes and edges below, the two id lists are looked up without a case for an absent
  // key, so a path description has to hold both.
  p.node_ids = PY_TRY(collect_items_u64(PyDict_GetItemString(d, "node_ids")));
  p.edge_ids = PY_TRY(collect_items_u64(PyDict_GetItemString(d, "edge_ids")));
  if (PyObject* v = PyDict_GetItemString(d, "nodes")) {
    // Engaged before the loop, so an empty list in the description gives a present but empty
    // vector. Without this line it could not be told from a path that has no "nodes" key.
    p.nodes.emplace();
    for (Py_ssize_t i = 0; i < PyList_Size(v); ++i) p.nodes->push_back(PY_TRY(node_of(PyList_GetItem(v, i))));
  }
  if (PyObject* v = PyDict_GetItemString(d, "edges")) {
    p.edges.emplace();
    for (Py_ssize_t i = 0; i < PyList_Size(v); ++i) p.edges->push_back(PY_TRY(edge_of(PyList_GetItem(v, i))));
  }
  return p;
}

template <typename V>
PyResult<V> value_of(PyObject* spec) {
  using S = ValueSpec<V>;
  V out;
  auto& st = out.v;
  // None is a single object, so comparing pointers is enough. The value goes back as
  // default-constructed, with nothing put into the variant.
  if (spec == Py_None) return out;
  // Must come before the int test: bool is a subclass of int in Python, so PyLong_Check accepts
  // True as well, and True would end up as the unsigned number 1.
  if (PyBool_Check(spec)) {
    st.template emplace<1>(spec == Py_True);
  } else if (PyLong_Check(spec)) {
    // A plain int has to fit in int64. -1 becomes alternative 2, while 0 and 5 become alternative
    // 3. The tagged forms cover the rest: ("int", 5) gives a signed non-negative number, and
    // ("uint", n) reads n as a u64 and so reaches above the int64 range.
    int64_t i = PY_TRY(i64_value(spec));
    if (i < 0) {
      st.template emplace<2>(i);
    } else {
      st.template emplace<3>(static_cast<uint64_t>(i));
    }
  } else if (PyFloat_Check(spec)) {
    st.template emplace<4>(PyFloat_AsDouble(spec));
  } else if (PyUnicode_Check(spec)) {
    st.template emplace<5>(PY_TRY(str_value(spec)));
  } else if (PyBytes_Check(spec)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(spec, &data, &size) < 0) return fail_pending();
    // Copies the data by its length, so the value does not depend on the Python object and zero
    // bytes inside it are kept.
    st.template emplace<6>(Bytes(data, data + size));
  } else if (PyList_Check(spec)) {
    typename V::List items;
    // The items are descriptions too. An error in a nested one returns through all the levels, and
    // the partly built list is dropped.
    for (Py_ssize_t i = 0; i < PyList_Size(spec); ++i) items.push_back(PY_TRY(value_of<V>(PyList_GetItem(spec, i))));
    st.template emplace<7>(std::move(items));
  } else if (PyDict_Check(spec)) {
    typename V::Map m;
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(spec, &pos, &k, &v)) m.emplace(PY_TRY(str_value(k)), PY_TRY(value_of<V>(v)));
    st.template emplace<8>(std::move(m));
  } else {
    // Whatever matched none of the types above is taken to be a (tag, payload) tuple. Both items
    // are borrowed references.
    std::string tag = PY_TRY(str_value(PyTuple_GetItem(spec, 0)));
    PyObject* payload = PyTuple_GetItem(spec, 1);
    if (tag == "int") {
      st.template emplace<2>(PY_TRY(i64_value(payload)));
    } else if (tag == "uint") {
      st.template emplace<3>(PY_TRY(u64_value(payload)));
    } else if (tag == "node_id") {
      st.template emplace<S::kNodeId>(PY_TRY(u64_value(payload)));
    } else if (tag == "edge_id") {
      st.template emplace<S::kEdgeId>(PY_TRY(u64_value(payload)));
    } else if (tag == "node") {
      st.template emplace<S::kNode>(PY_TRY(node_of(payload)));
    } else if (tag == "edge") {
      st.template emplace<S::kEdge>(PY_TRY(edge_of(payload)));
    } else {
      // The last branch does not compare the tag: any tag not listed above is read as a path
      // description.
      st.template emplace<S::kPath>(PY_TRY(path_of(payload)));
    }
  }
  return out;
}

PyResult<PyRef> graph_value_py(PyObject*, Args a) {
  // The description is first built into a graph value and then converted, so the converter can be
  // tried on values such as paths without running a query.
  return graph_row_value_to_py(PY_TRY(value_of<query::GraphValue>(a.get(0))));
}


// A list nested `depth` levels deep around one int, converted.
PyResult<PyRef> deep_graph_value_py(PyObject*, Args a) {
  uint64_t depth = PY_TRY(u64_value(a.get(0)));
  query::GraphValue v = query::GraphValue::uint64(7);
  // Wraps from the inside out: a depth of 0 gives 7, and 2 gives [[7]]. Being a loop, the
  // construction needs no call stack per level. The moves matter as well, since copying v would
  // duplicate the entire nested value on every turn.
  for (uint64_t i = 0; i < depth; ++i) {
    query::GraphValue::List l;
    l.push_back(std::move(v));
    v = query::GraphValue::list(std::move(l));
  }
  return graph_row_value_to_py(std::move(v));
}

// An explain record with a two-level plan tree, converted.
PyResult<PyRef> graph_row_explain_sample(PyObject*, Args) {
  query::GraphRowExplain e;
  e.columns = {"a", "b"};
  e.fingerprint = "00112233445566778899aabbccddeeff";
  query::PlanDetailNode leaf{"NodeScan", "label=Person", {}};
  // The scan is a child of the expand step, which gives the plan its second level and makes the
  // converter descend into children.
  e.plan.push_back(query::PlanDetailNode{"Expand", "a->b", {leaf}});
  e.row_ops.push_back({"Where", "a.x > 1"});
  e.cursor.message = "no cursor supplied";
  e.projection = {{"a", "b"}, "Projected", true, false};
  // The same warning is entered in the summaries and, below, in the record itself, so the output
  // shows whether both places are converted.
  e.summaries.warnings = {"w"};
  e.warnings = {"w"};
  e.notes = {"n1", "n2"};
  return graph_row_explain_to_py(std::move(e));
}

PyResult<std::vector<uint64_t>> collect_items_u64(PyObject* seq) {
  Py_ssize_t n = PySequence_Size(seq);
  // A negative size means that Python has already raised an exception, for example because the
  // argument is a set or a generator and no sequence.
  if (n < 0) return fail_pending();
  std::vector<uint64_t> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, unlike PyList_GetItem used elsewhere here. It is
    // wrapped with steal, so it is released at the end of each turn, also when the conversion
    // below fails.
    PyRef item = PyRef::steal(PySequence_GetItem(seq, i));
    if (!item) return fail_pending();
    out.push_back(PY_TRY(u64_value(item.get())));
  }
  return out;
}

// Each row gives a method's name and its parameters as they would stand in a Python signature; a
// parameter's position there is the index that the functions pass to get and given. The size is
// written out: one row too many does not compile, while raising 44 without adding a row leaves an
// empty entry at the end.
constexpr std::array<MethodSig, 44> kProbe{{
    {"prop_roundtrip", "value", "", kVarKw},
    {"props_roundtrip", "props", "", kVarKw},
    {"prop_tag", "value", "", kVarKw},
    {"uint_to_py", "value", "", kVarKw},
    {"prop_repr_of", "value", "", kVarKw},
    {"json_props", "text", "", kVarKw},
    {"json_props_fast_check", "data", "", kVarKw},
    {"json_props_msgpack_check", "data", "", kVarKw},
    {"dict_props_check", "props", "", kVarKw},
    {"binbuf_reads", "buffer, reads", "", kVarKw},
    {"node_inputs", "nodes", "", kVarKw},
    {"edge_inputs", "edges", "", kVarKw},
    {"batch_label", "label, name", "", kVarKw},
    {"binary_label_length", "length", "", kVarKw},
    {"node_ref", "ref", "", kVarKw},
    {"edge_ref", "ref", "", kVarKw},
    {"txn_ops", "ops", "", kVarKw},
    {"readback_slot_node", "", "", kVarKw},
    {"readback_alias_edge", "", "", kVarKw},
    {"labels_arg", "value", "", kVarKw},
    {"label_filter", "value", "", kVarKw},
    {"read", "kind, d, key", "", kVarKw},
    {"check", "kind, value, name", "", kVarKw},
    {"text_form", "kind, value", "", kVarKw},
    {"node_view", "**kwargs", "", kVarKw},
    {"edge_view", "**kwargs", "", kVarKw},
    {"id_array", "ids", "", kVarKw},
    {"id_page", "ids, next_cursor=None", "", kVarKw},
    {"node_page", "count, next_cursor=None", "", kVarKw},
    {"traversal_page", "next_cursor=None", "", kVarKw},
    {"range_page", "cursor_value=None", "", kVarKw},
    {"db_stats", "sync", "", kVarKw},
    {"compaction_stats", "", "", kVarKw},
    {"compaction_progress", "", "", kVarKw},
    {"prune_policy", "name, max_age_ms=None, max_weight=None, label=None", "", kVarKw},
    {"commit_result", "", "", kVarKw},
    {"small_results", "", "", kVarKw},
    {"graph_row_request_text", "request", "", kVarKw},
    {"graph_pipeline_request_text", "request", "", kVarKw},
    {"graph_expr_text", "value, context", "", kVarKw},
    {"graph_params_text", "request", "", kVarKw},
    {"graph_value_py", "spec", "", kVarKw},
    {"deep_graph_value_py", "depth", "", kVarKw},
    {"graph_row_explain_sample", "", "", kVarKw},
}};

// Uses one word both as the text looked up in kProbe and as the C++ function, so the two cannot
// drift apart. The index is a template argument and is therefore worked out at compile time.
#define PROBE(name) bind_method<kProbe, method_index(kProbe, #name), &name>()

// The method table is null here and is set by the init function before the module is created. The
// object has to outlive the module, hence its namespace scope.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_vs_probe", "", 0, nullptr,
                     nullptr,               nullptr,     nullptr, nullptr};

}  // namespace
}  // namespace velstrand::py

// Python looks for PyInit_ followed by the module name, and the name itself starts with an
// underscore, hence the double one. The attribute keeps the symbol exported even in a build that
// hides symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vs_probe(void) {
  using namespace velstrand::py;
  // A function written above becomes callable from Python only when it has a row in kProbe and an
  // entry here.
  static const MethodBinding bindings[] = {
      PROBE(prop_roundtrip),     PROBE(props_roundtrip),   PROBE(prop_tag),
      PROBE(uint_to_py),         PROBE(prop_repr_of),      PROBE(json_props),
      PROBE(json_props_fast_check),
      PROBE(json_props_msgpack_check),
      PROBE(dict_props_check),
      PROBE(binbuf_reads),       PROBE(node_inputs),       PROBE(edge_inputs),
      PROBE(batch_label),        PROBE(binary_label_length), PROBE(node_ref),
      PROBE(edge_ref),           PROBE(txn_ops),           PROBE(readback_slot_node),
      PROBE(readback_alias_edge), PROBE(labels_arg),       PROBE(label_filter),
      PROBE(read),               PROBE(check),             PROBE(text_form),
      PROBE(node_view),          PROBE(edge_view),         PROBE(id_array),
      PROBE(id_page),            PROBE(node_page),         PROBE(traversal_page),
      PROBE(range_page),         PROBE(db_stats),          PROBE(compaction_stats),
      PROBE(compaction_progress), PROBE(prune_policy),     PROBE(commit_result),
      PROBE(small_results),
      PROBE(graph_row_request_text), PROBE(graph_pipeline_request_text), PROBE(graph_expr_text),
      PROBE(graph_params_text),  PROBE(graph_value_py),
      PROBE(deep_graph_value_py), PROBE(graph_row_explain_sample),
  };
  // Static, because the function objects of the module keep pointers into this table after the
  // init function has returned. It also means that the table is built once per process, even if
  // the init function runs again.
  static PyMethodDef* defs = build_method_defs(kProbe, bindings, false);
  // Has to come before the module is created, since PyModule_Create2 reads the method table from
  // the definition.
  g_def.m_methods = defs;
  // The second argument is the C API version that the module declares; the interpreter compares it
  // with its own and warns if it does not fit. A null result means that an exception is set, and
  // it goes straight back to the importer.
  return PyModule_Create2(&g_def, 3);
}
