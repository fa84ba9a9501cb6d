/*
 * Turns Python dicts and lists into the write inputs of nodes, edges and graph patches, and checks
 * the labels of batches. Node and edge parsing share the readers for props and weight, and
 * parse_graph_patch runs the list parsers over its optional sections. Each parser fills a local
 * result and returns it only when everything was read; the first failure ends the call and
 * discards what was built. List items are held by a strong reference while they are read, because
 * converting a value can run Python code that changes the list.
 */
#include "parse/write_inputs.h"

#include <fmt/format.h>

#include "convert/dict_readers.h"
#include "convert/prop_from_py.h"
#include "convert/py_values.h"
#include "parse/request_conventions.h"
#include "py_ref.h"

namespace velstrand::py {

namespace {

// Decodes the code point at `i` of valid UTF-8 text and advances `i`.
uint32_t decode_at(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the number of continuation bytes, and the mask keeps its payload bits. For
  // C2 A0, extra is 1 and the mask 0x1f, leaving 2; shifting by 6 and adding 0x20 gives 0xA0, the
  // no-break space.
  int extra = b < 0x80 ? 0 : b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
  uint32_t cp = extra == 0 ? b : (b & (0x3f >> extra));
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  }
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Steps back over continuation bytes (binary 10xxxxxx) to the lead byte of the last character,
// then decodes it. For the bytes 61 C3 A9 it moves from A9 to C3 and yields 0xE9. The text must
// not be empty, or size() - 1 wraps around.
uint32_t last_code_point(std::string_view s) {
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
  return decode_at(s, start);
}

}  // namespace

PyResult<PropMap> read_input_props(PyObject* dict) {
  PyRef props = PY_TRY(dict_opt_object(dict, "props"));
  // Props that are absent or None become an empty map, not an error.
  if (!props) return PropMap{};
  PY_TRY(require_dict(props.get()));
  return py_dict_to_props(props.get());
}

// A missing weight counts as 1.0. A given one is read as a double and then checked as a finite
// 32-bit float, since a finite double can be too large for one.
PyResult<float> read_input_weight(PyObject* dict) {
  PyRef weight = PY_TRY(dict_get_item(dict, "weight"));
  if (!weight) return 1.0f;
  double d = PY_TRY(f64_value(weight.get()));
  return check_finite_f32(d, "weight");
}

// Reads the parts of a node that do not identify it, in a fixed order: props, weight, dense
// vector, sparse vector. A vector that is absent leaves its field unset.
PyResult<NodeValueFields> read_node_value_fields(PyObject* dict) {
  NodeValueFields out;
  out.props = PY_TRY(read_input_props(dict));
  out.weight = PY_TRY(read_input_weight(dict));
  PyRef dense = PY_TRY(dict_get_item(dict, "dense_vector"));
  if (dense) out.dense_vector = PY_TRY(f32_list_value(dense.get()));
  PyRef sparse = PY_TRY(dict_get_item(dict, "sparse_vector"));
  if (sparse) out.sparse_vector = PY_TRY(sparse_pairs_value(sparse.get()));
  return out;
}

PyResult<std::vector<NodeInput>> parse_node_input(PyObject* list) {
  std::vector<NodeInput> out;
  // The size is read again on every turn, as converting an item may run Python code that resizes
  // the list.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return fail_pending();
    PY_TRY(require_dict(item.get()));
    NodeInput node;
    node.labels = PY_TRY(parse_str_list_field(item.get(), "Node input"));
    PyRef key = PY_TRY(dict_get_item(item.get(), "key"));
    // A missing key gets its own message; a key of the wrong type fails in str_value instead.
    if (!key) return value_error("Node input missing 'key'");
    node.key = PY_TRY(str_value(key.get()));
    NodeValueFields fields = PY_TRY(read_node_value_fields(item.get()));
    node.props = std::move(fields.props);
    node.weight = fields.weight;
    node.dense_vector = std::move(fields.dense_vector);
    node.sparse_vector = std::move(fields.sparse_vector);
    out.push_back(std::move(node));
  }
  return out;
}

// from_id, to_id and label are required and checked in that order, so an edge lacking all three
// reports from_id. Props, weight and the two validity bounds may be left out.
PyResult<std::vector<EdgeInput>> parse_edge_input(PyObject* list) {
  std::vector<EdgeInput> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return fail_pending();
    PY_TRY(require_dict(item.get()));
    EdgeInput edge;
    PyRef from = PY_TRY(dict_get_item(item.get(), "from_id"));
    if (!from) return value_error("Edge input missing 'from_id'");
    edge.from_id = PY_TRY(u64_value(from.get()));
    PyRef to = PY_TRY(dict_get_item(item.get(), "to_id"));
    if (!to) return value_error("Edge input missing 'to_id'");
    edge.to_id = PY_TRY(u64_value(to.get()));
    PyRef label = PY_TRY(dict_get_item(item.get(), "label"));
    if (!label) return value_error("Edge input missing 'label'");
    edge.label = PY_TRY(str_value(label.get()));
    edge.props = PY_TRY(read_input_props(item.get()));
    edge.weight = PY_TRY(read_input_weight(item.get()));
    edge.valid_from = PY_TRY(dict_opt_i64(item.get(), "valid_from"));
    edge.valid_to = PY_TRY(dict_opt_i64(item.get(), "valid_to"));
    out.push_back(std::move(edge));
  }
  return out;
}

namespace {

// Any sequence but a str, each item an unsigned 64-bit id.
PyResult<std::vector<uint64_t>> id_sequence_value(PyObject* v) {
  // A str is itself a sequence and would be taken apart into characters, so it is refused by name.
  // A dict fails the sequence check.
  if (PyUnicode_Check(v) || !PySequence_Check(v)) return fail(wrong_type(v, "Sequence"));
  Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return fail_pending();
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, hence steal here where the list loops borrow. If
    // the sequence shrinks below n, the call fails and its error is passed on.
    PyRef item = PyRef::steal(PySequence_GetItem(v, i));
    if (!item) return fail_pending();
    out.push_back(PY_TRY(u64_value(item.get())));
  }
  return out;
}

// The value under `key` when present and not None; it must be a list.
PyResult<PyRef> opt_list_field(PyObject* dict, const char* key) {
  // An empty PyRef is a successful result that means the field is absent; the callers test for it.
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (v) PY_TRY(require_list(v.get()));
  return v;
}

// Both edge_id and valid_to are required: an invalidation has no default end.
PyResult<std::vector<EdgeInvalidation>> parse_edge_invalidations(PyObject* list) {
  std::vector<EdgeInvalidation> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return fail_pending();
    PY_TRY(require_dict(item.get()));
    EdgeInvalidation inv;
    PyRef id = PY_TRY(dict_get_item(item.get(), "edge_id"));
    if (!id) return value_error("Missing 'edge_id'");
    inv.edge_id = PY_TRY(u64_value(id.get()));
    PyRef valid_to = PY_TRY(dict_get_item(item.get(), "valid_to"));
    if (!valid_to) return value_error("Missing 'valid_to'");
    inv.valid_to = PY_TRY(i64_value(valid_to.get()));
    out.push_back(inv);
  }
  return out;
}

}  // namespace

// All five sections are optional, and an absent or None one leaves its vector empty. Upserts and
// invalidations must be lists, while the delete ids may come in any sequence except a str.
// Sections are read in the order below, so the first bad one decides the error.
PyResult<GraphPatchInput> parse_graph_patch(PyObject* dict) {
  GraphPatchInput patch;
  if (PyRef v = PY_TRY(opt_list_field(dict, "upsert_nodes"))) {
    patch.node_upserts = PY_TRY(parse_node_input(v.get()));
  }
  if (PyRef v = PY_TRY(opt_list_field(dict, "upsert_edges"))) {
    patch.edge_upserts = PY_TRY(parse_edge_input(v.get()));
  }
  if (PyRef v = PY_TRY(opt_list_field(dict, "invalidate_edges"))) {
    patch.edge_invalidations = PY_TRY(parse_edge_invalidations(v.get()));
  }
  if (PyRef v = PY_TRY(dict_opt_object(dict, "delete_node_ids"))) {
    patch.node_deletes = PY_TRY(id_sequence_value(v.get()));
  }
  if (PyRef v = PY_TRY(dict_opt_object(dict, "delete_edge_ids"))) {
    patch.edge_deletes = PY_TRY(id_sequence_value(v.get()));
  }
  return patch;
}

PyResult<void> validate_batch_label(std::string_view label, std::string_view name) {
  // This check must come first: the code point readers below index into the text and need at least
  // one byte.
  if (label.empty()) return value_error(fmt::format("{} must not be empty", name));
  // The limit counts bytes, not characters: 128 two-byte characters make 256 bytes and are
  // refused.
  if (label.size() > 255) return value_error(fmt::format("{} must be at most 255 UTF-8 bytes", name));
  size_t first = 0;
  // Only the two ends are tested, so spaces inside a label are allowed. A leading tab is reported
  // here as whitespace, before the control character check sees it.
  if (is_white_space(decode_at(label, first)) || is_white_space(last_code_point(label))) {
    return value_error(fmt::format("{} must not contain leading or trailing whitespace", name));
  }
  // Scanning bytes is enough, because every byte of a multi-byte UTF-8 character is 0x80 or above
  // and cannot match.
  for (unsigned char c : label) {
    if (c < 0x20 || c == 0x7f) {
      return value_error(
          fmt::format("{} must not contain ASCII control characters or NUL", name));
    }
  }
  return {};
}

// Applies the same 1 to 255 byte bounds as validate_batch_label, to a length alone.
PyResult<void> check_binary_label_length(size_t length) {
  if (length < 1 || length > 255) {
    return value_error("label length must be between 1 and 255 bytes");
  }
  return {};
}

}  // namespace velstrand::py
