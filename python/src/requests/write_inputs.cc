// Node and edge dictionaries of the bulk writes and the patch dictionary, read
// into the engine's batch inputs, and the label checks of the binary batch
// readers.
#include "requests/write_inputs.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "convert/collect.h"
#include "convert/dict_props_msgpack.h"
#include "convert/dict_readers.h"
#include "convert/prop_from_py.h"
#include "convert/py_values.h"
#include "core/prop_codec.h"
#include "py_ref.h"
#include "requests/request_conventions.h"

namespace velstrand::py {

namespace {

// Decodes the code point at `i` of valid UTF-8 text and advances `i`.
uint32_t decode_at(std::string_view s, size_t& i) {
  // The unsigned cast matters: where char is signed, a byte from 0x80 up would be negative and
  // pass for ASCII in the comparisons below.
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
  // Shifting 0x3f by the number of continuation bytes leaves the payload bits of the lead byte:
  // 0x1f, 0x0f or 0x07. For C2 A0, extra is 1, the lead gives 2, and the loop makes (2 << 6) |
  // 0x20 = 0xA0.
  uint32_t cp = extra == 0 ? b : (b & (0x3f >> extra));
  ++i;
  // The size test ends the loop at the end of the text, so a sequence cut short is not read past
  // its last byte.
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  }
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(uint32_t c) {
  // Takes code points, not bytes: the byte 0xA0 also ends the letter U+00E0 (C3 A0), which must
  // not count as a space.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

uint32_t last_code_point(std::string_view s) {
  // The text must not be empty, or size() - 1 wraps around. The loop then steps back over
  // continuation bytes (10xxxxxx) to the lead byte of the last character.
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
  return decode_at(s, start);
}

// A wrong type or an integer out of range in the input's field `key`,
// named: "field 'from_id': ...".
PyFail input_field_error(PyFail failure, std::string_view key) {
  return name_conversion_error(std::move(failure), fmt::format("field '{}'", key), true);
}

// Runs `conv` and passes its result through; only a failure is changed, by putting the field's
// name in front of it.
template <typename Conv>
auto input_field(std::string_view key, Conv&& conv) -> decltype(conv()) {
  auto r = conv();
  if (!r) return fail(input_field_error(std::move(r.error()), key));
  return r;
}

// The props dict of an input, or null when it has none.
PyResult<PyRef> input_props_dict(PyObject* dict) {
  PyRef props = PY_TRY(dict_opt_object(dict, "props"));
  if (props) PY_TRY(input_field("props", [&] { return require_dict(props.get()); }));
  return props;
}

// An optional integer field: missing or None is absent.
PyResult<std::optional<int64_t>> opt_i64_field(PyObject* dict, const char* key) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return std::optional<int64_t>();
  return std::optional<int64_t>(PY_TRY(input_field(key, [&] { return i64_value(v.get()); })));
}

}  // namespace

PyResult<PropMap> read_input_props(PyObject* dict) {
  PyRef props = PY_TRY(input_props_dict(dict));
  if (!props) return PropMap{};
  return py_dict_to_props(props.get());
}

PyResult<float> read_input_weight(PyObject* dict) {
  // dict_get_item keeps a None value apart from a missing key, so an explicit None goes on to
  // f64_value instead of becoming 1.0. For props, None does count as missing.
  PyRef weight = PY_TRY(dict_get_item(dict, "weight"));
  if (!weight) return 1.0f;
  double d = PY_TRY(input_field("weight", [&] { return f64_value(weight.get()); }));
  // The value is read as a double first, so one that is too large for a float can still be
  // recognised here. This check stands outside input_field, so its message carries no "field
  // 'weight'" prefix.
  return check_finite_f32(d, "weight");
}

namespace {

// The plain `read_props` callback, which leaves the map in the input itself;
// read_input_props_encoded is its counterpart for the encoded batches.
PyResult<void> read_props_as_map(PyObject* dict, PropMap& props) {
  props = PY_TRY(read_input_props(dict));
  return {};
}

// The fields of read_node_value_fields, in its order, into `out` (a
// NodeValueFields or a NodeInput); `read_props(dict, props)` fills the props.
template <typename Out, typename ReadProps>
PyResult<void> read_node_value_fields_into(PyObject* dict, ReadProps&& read_props, Out& out) {
  // The order of reads decides which error is reported when several fields are bad: props come
  // first, then weight, dense_vector and sparse_vector.
  PY_TRY(read_props(dict, out.props));
  out.weight = PY_TRY(read_input_weight(dict));
  PyRef dense = PY_TRY(dict_get_item(dict, "dense_vector"));
  // Only a missing key skips the vector; a None value is handed to the converter.
  if (dense) {
    out.dense_vector = PY_TRY(
        input_field("dense_vector", [&] { return f32_list_value(dense.get()); }));
  }
  PyRef sparse = PY_TRY(dict_get_item(dict, "sparse_vector"));
  if (sparse) {
    out.sparse_vector = PY_TRY(
        input_field("sparse_vector", [&] { return sparse_pairs_value(sparse.get()); }));
  }
  return {};
}

}  // namespace

PyResult<NodeValueFields> read_node_value_fields(PyObject* dict) {
  NodeValueFields out;
  PY_TRY(read_node_value_fields_into(dict, read_props_as_map, out));
  return out;
}

namespace {

// The value under `key`; ValueError `missing` when the dict lacks the key.
// A None value is returned as it is, for the converter to refuse.
PyResult<PyRef> required_item(PyObject* dict, const char* key, const char* missing) {
  PyRef v = PY_TRY(dict_get_item(dict, key));
  if (!v) return value_error(missing);
  return v;
}

// One node or edge input; `read_props(item, props)` fills the props, in the
// place the fields are read in.
template <typename ReadProps>
PyResult<NodeInput> parse_one_node_with(PyObject* item, ReadProps&& read_props) {
  PY_TRY(require_dict(item));
  NodeInput node;
  // Labels are read before the key, so an input with both wrong reports its labels.
  node.labels = PY_TRY(parse_str_list_field(item, "Node input"));
  PyRef key = PY_TRY(required_item(item, "key", "Node input missing 'key'"));
  node.key = PY_TRY(input_field("key", [&] { return str_value(key.get()); }));
  PY_TRY(read_node_value_fields_into(item, read_props, node));
  return node;
}

template <typename ReadProps>
PyResult<EdgeInput> parse_one_edge_with(PyObject* item, ReadProps&& read_props) {
  PY_TRY(require_dict(item));
  EdgeInput edge;
  PyRef from = PY_TRY(required_item(item, "from_id", "Edge input missing 'from_id'"));
  edge.from_id = PY_TRY(input_field("from_id", [&] { return u64_value(from.get()); }));
  PyRef to = PY_TRY(required_item(item, "to_id", "Edge input missing 'to_id'"));
  edge.to_id = PY_TRY(input_field("to_id", [&] { return u64_value(to.get()); }));
  PyRef label = PY_TRY(required_item(item, "label", "Edge input missing 'label'"));
  edge.label = PY_TRY(input_field("label", [&] { return str_value(label.get()); }));
  PY_TRY(read_props(item, edge.props));
  edge.weight = PY_TRY(read_input_weight(item));
  // Unlike the required fields above, a None here means that the bound was not given.
  edge.valid_from = PY_TRY(opt_i64_field(item, "valid_from"));
  edge.valid_to = PY_TRY(opt_i64_field(item, "valid_to"));
  return edge;
}

PyResult<NodeInput> parse_one_node(PyObject* item) {
  return parse_one_node_with(item, read_props_as_map);
}

PyResult<EdgeInput> parse_one_edge(PyObject* item) {
  return parse_one_edge_with(item, read_props_as_map);
}

// read_input_props, the map appended to `batch` in its MessagePack form;
// one without that form stays in `kept`.
PyResult<void> read_input_props_encoded(PyObject* dict, DictPropsEncoder& encoder,
                                        EncodedPropsBatch& batch, PropMap& kept) {
  EncodedPropsBatch::Span span;
  // Kept as an offset because the byte buffer is shared by the whole batch and may move as it
  // grows.
  span.at = batch.bytes.size();
  PyRef props = PY_TRY(input_props_dict(dict));
  if (!props) {
    // A single byte, so with span.at = 10 the span ends up with bytes = 1. An input without props
    // still takes up a place in the batch.
    batch.bytes.push_back(0x80);  // the empty map
  } else {
    std::optional<uint32_t> count;
    // Only an exact dict is offered to the encoder. A dict subclass, or a dict for which the
    // encoder returns no count, goes through py_dict_to_props below.
    if (PyDict_CheckExact(props.get())) count = encoder.append(props.get(), batch.bytes);
    if (count) {
      span.count = *count;
    } else {
      encode_or_keep_props(PY_TRY(py_dict_to_props(props.get())), batch, span, kept);
    }
  }
  // Measured after whichever branch ran, so it covers what that branch appended.
  span.bytes = batch.bytes.size() - span.at;
  // Pushed on every successful path, even when the map stays in `kept`, so that span i belongs to
  // input i. Skipping one would shift the props of all later inputs.
  batch.spans.push_back(span);
  return {};
}

PyResult<NodeInput> parse_one_node_encoded(PyObject* item, DictPropsEncoder& encoder,
                                           EncodedPropsBatch& batch) {
  // `kept` is the props field of the node being built, so it stays empty unless the map could not
  // be encoded.
  return parse_one_node_with(item, [&](PyObject* dict, PropMap& kept) {
    return read_input_props_encoded(dict, encoder, batch, kept);
  });
}

PyResult<EdgeInput> parse_one_edge_encoded(PyObject* item, DictPropsEncoder& encoder,
                                           EncodedPropsBatch& batch) {
  return parse_one_edge_with(item, [&](PyObject* dict, PropMap& kept) {
    return read_input_props_encoded(dict, encoder, batch, kept);
  });
}

PyResult<EdgeInvalidation> parse_one_invalidation(PyObject* item) {
  PY_TRY(require_dict(item));
  EdgeInvalidation inv;
  PyRef id = PY_TRY(required_item(item, "edge_id", "Missing 'edge_id'"));
  inv.edge_id = PY_TRY(input_field("edge_id", [&] { return u64_value(id.get()); }));
  // Required here, whereas an edge input may leave out valid_to or set it to None.
  PyRef valid_to = PY_TRY(required_item(item, "valid_to", "Missing 'valid_to'"));
  inv.valid_to =
      PY_TRY(input_field("valid_to", [&] { return i64_value(valid_to.get()); }));
  return inv;
}

// The field `key` when present and not None: any sequence but a str, each
// item an unsigned 64-bit id.
PyResult<std::vector<uint64_t>> opt_id_sequence_field(PyObject* dict, const char* key) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return std::vector<uint64_t>();
  // A str passes PySequence_Check and would be read character by character, so it is refused by
  // name. Sets and dicts fail the sequence check, while lists and tuples pass.
  if (PyUnicode_Check(v.get()) || !PySequence_Check(v.get())) {
    return fail(input_field_error(wrong_type(v.get(), "Sequence"), key));
  }
  // A bad id is reported as an item of the sequence, such as delete_node_ids[2], not as a field.
  return collect_items<uint64_t>(v.get(), [&](PyObject* item, size_t i) {
    return named_item(key, i, [&] { return u64_value(item); });
  });
}

// The value under `key` when present and not None; it must be a list.
PyResult<PyRef> opt_list_field(PyObject* dict, const char* key) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (v) PY_TRY(input_field(key, [&] { return require_list(v.get()); }));
  return v;
}

}  // namespace

PyResult<std::vector<NodeInput>> parse_node_input(PyObject* list, std::string_view list_name) {
  // The names nest from the inside out: input_field adds the field, then named_item puts the
  // element in front, as in "upsert_edges[1]: field 'from_id': ...".
  return collect_items<NodeInput>(list, [&](PyObject* item, size_t i) {
    return named_item(list_name, i, [&] { return parse_one_node(item); });
  });
}

PyResult<std::vector<EdgeInput>> parse_edge_input(PyObject* list, std::string_view list_name) {
  return collect_items<EdgeInput>(list, [&](PyObject* item, size_t i) {
    return named_item(list_name, i, [&] { return parse_one_edge(item); });
  });
}

PyResult<EncodedNodeInputs> parse_node_input_encoded(PyObject* list) {
  EncodedNodeInputs out;
  DictPropsEncoder encoder;
  // One encoder and one batch serve the whole list. If an element fails, `out` is dropped along
  // with the bytes and spans gathered so far, so no caller sees a partly filled batch.
  out.nodes = PY_TRY(collect_items<NodeInput>(list, [&](PyObject* item, size_t i) {
    return named_item("nodes", i, [&] { return parse_one_node_encoded(item, encoder, out.props); });
  }));
  return out;
}

PyResult<EncodedEdgeInputs> parse_edge_input_encoded(PyObject* list) {
  EncodedEdgeInputs out;
  DictPropsEncoder encoder;
  out.edges = PY_TRY(collect_items<EdgeInput>(list, [&](PyObject* item, size_t i) {
    return named_item("edges", i, [&] { return parse_one_edge_encoded(item, encoder, out.props); });
  }));
  return out;
}

PyResult<GraphPatchInput> parse_graph_patch(PyObject* dict) {
  GraphPatchInput patch;
  // A missing or None list skips the block and leaves the vector empty. `v` holds the list for as
  // long as its elements are being read.
  if (PyRef v = PY_TRY(opt_list_field(dict, "upsert_nodes"))) {
    patch.node_upserts = PY_TRY(parse_node_input(v.get(), "upsert_nodes"));
  }
  if (PyRef v = PY_TRY(opt_list_field(dict, "upsert_edges"))) {
    patch.edge_upserts = PY_TRY(parse_edge_input(v.get(), "upsert_edges"));
  }
  if (PyRef v = PY_TRY(opt_list_field(dict, "invalidate_edges"))) {
    patch.edge_invalidations =
        PY_TRY(collect_items<EdgeInvalidation>(v.get(), [](PyObject* item, size_t i) {
          return named_item("invalidate_edges", i, [&] { return parse_one_invalidation(item); });
        }));
  }
  patch.node_deletes = PY_TRY(opt_id_sequence_field(dict, "delete_node_ids"));
  patch.edge_deletes = PY_TRY(opt_id_sequence_field(dict, "delete_edge_ids"));
  return patch;
}

PyResult<void> validate_batch_label(std::string_view label, std::string_view name) {
  // Must come first: decoding the first and last code points below needs at least one byte.
  if (label.empty()) return value_error(fmt::format("{} must not be empty", name));
  // Counts bytes, not characters: 127 two-byte letters take 254 bytes and pass, 128 take 256 and
  // are refused.
  if (label.size() > 255) return value_error(fmt::format("{} must be at most 255 UTF-8 bytes", name));
  size_t first = 0;
  // Runs before the control character scan, so a leading tab is reported as whitespace, while a
  // tab inside the label is left to the loop below. Spaces inside a label are allowed.
  if (is_white_space(decode_at(label, first)) || is_white_space(last_code_point(label))) {
    return value_error(fmt::format("{} must not contain leading or trailing whitespace", name));
  }
  // Scanning bytes is enough, since every byte of a multi-byte UTF-8 character is 0x80 or above. A
  // signed char would turn those bytes negative and refuse them as control characters.
  for (unsigned char c : label) {
    if (c < 0x20 || c == 0x7f) {
      return value_error(
          fmt::format("{} must not contain ASCII control characters or NUL", name));
    }
  }
  return {};
}

PyResult<void> check_binary_label_length(size_t length) {
  // Checks the length alone, with the same limits as validate_batch_label; the label's text is not
  // looked at here.
  if (length < 1 || length > 255) {
    return value_error("label length must be between 1 and 255 bytes");
  }
  return {};
}

}  // namespace velstrand::py
