#include "parse/node_dict_batch.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/dict_props_msgpack.h"
#include "convert/py_values.h"
#include "core/labels.h"
#include "util/bytes.h"

namespace velstrand::py {

namespace {

// The fields of a node dict this walk reads, in the order of kFieldNames.
enum class Field : uint8_t { Labels, Key, Props, Weight, DenseVector, SparseVector, Other };
constexpr std::array<std::string_view, 6> kFieldNames{"labels", "key",          "props",
                                                      "weight", "dense_vector", "sparse_vector"};

// The field names as interned strs, made once and kept for the life of the
// process: a dict written with literal keys holds these very objects, so
// most keys are matched by identity. Only touched under the interpreter
// lock.
std::array<PyObject*, kFieldNames.size()> g_field_keys{};

bool field_keys_ready() {
  if (g_field_keys.back() != nullptr) return true;
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    if (g_field_keys[i] != nullptr) continue;
    g_field_keys[i] = PyUnicode_InternFromString(std::string(kFieldNames[i]).c_str());
    if (g_field_keys[i] == nullptr) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

// The UTF-8 of an exact str; false (no error pending) for one without it.
bool utf8_of(PyObject* s, std::string_view& text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  text = std::string_view(data, static_cast<size_t>(size));
  return true;
}

// Which field the dict key `key` names, as a lookup by that name would find
// it; false for a key that is not an exact str, whose equality a lookup
// might have left to Python code.
bool field_of(PyObject* key, Field& field) {
  for (size_t i = 0; i < g_field_keys.size(); ++i) {
    if (key == g_field_keys[i]) {
      field = static_cast<Field>(i);
      return true;
    }
  }
  std::string_view text;
  if (!PyUnicode_CheckExact(key) || !utf8_of(key, text)) return false;
  field = Field::Other;
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    if (text == kFieldNames[i]) field = static_cast<Field>(i);
  }
  return true;
}

// What encoding the nodes of one call needs besides the batch.
struct Scratch {
  DictPropsEncoder encoder;
  Bytes props;  // the node's props in their MessagePack form
  // The labels of the node before, as objects and as text: nodes of a batch
  // mostly share one list of the same label objects, whose text is then
  // not read again. Objects are compared only within the call, while the
  // list holds them.
  std::array<PyObject*, kMaxNodeLabels> label_objects{};
  size_t label_count = 0;
  std::vector<std::string> labels;
};

// The labels of a node (an exact list or tuple of one to ten exact strs)
// into `s.labels`.
bool read_labels(PyObject* v, Scratch& s) {
  const bool is_list = PyList_CheckExact(v);
  if (!is_list && !PyTuple_CheckExact(v)) return false;
  const Py_ssize_t n = is_list ? PyList_Size(v) : PyTuple_Size(v);
  if (n < 1 || static_cast<size_t>(n) > kMaxNodeLabels) return false;
  const auto count = static_cast<size_t>(n);
  bool same = count == s.label_count;
  std::array<PyObject*, kMaxNodeLabels> objects{};
  for (size_t i = 0; i < count; ++i) {
    const auto at = static_cast<Py_ssize_t>(i);
    objects[i] = is_list ? PyList_GetItem(v, at) : PyTuple_GetItem(v, at);
    same = same && objects[i] == s.label_objects[i];
  }
  if (same) return true;
  s.label_count = 0;  // until the new labels are all read
  s.labels.resize(count);
  for (size_t i = 0; i < count; ++i) {
    std::string_view text;
    if (!PyUnicode_CheckExact(objects[i]) || !utf8_of(objects[i], text)) return false;
    s.labels[i].assign(text);
  }
  s.label_objects = objects;
  s.label_count = count;
  return true;
}

// A weight as read_input_weight reads it, for an exact float or int whose
// value it accepts.
bool read_weight(PyObject* v, float& weight) {
  double d = 0;
  if (PyFloat_CheckExact(v)) {
    d = PyFloat_AsDouble(v);
  } else if (PyLong_CheckExact(v)) {
    d = PyLong_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  } else {
    return false;
  }
  if (!is_finite_f32(d)) return false;
  weight = static_cast<float>(d);
  return true;
}

// One node dict encoded at the end of `out`, its input keeping its key and
// weight alone.
bool encode_node_dict(PyObject* item, Scratch& s, NodeInput& node, PreEncodedNodes& out) {
  if (!PyDict_CheckExact(item)) return false;
  PyObject* labels = nullptr;
  PyObject* key = nullptr;
  PyObject* props = nullptr;
  PyObject* weight = nullptr;
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  // Borrowed references are safe: nothing below runs Python code.
  while (PyDict_Next(item, &pos, &k, &v)) {
    Field field = Field::Other;
    if (!field_of(k, field)) return false;
    switch (field) {
      case Field::Labels: labels = v; break;
      case Field::Key: key = v; break;
      case Field::Props: props = v; break;
      case Field::Weight: weight = v; break;
      case Field::DenseVector:
      case Field::SparseVector: return false;
      case Field::Other: break;  // unknown fields are ignored
    }
  }
  if (labels == nullptr || !read_labels(labels, s)) return false;
  std::string_view key_text;
  if (key == nullptr || !PyUnicode_CheckExact(key) || !utf8_of(key, key_text)) return false;
  float w = 1.0f;
  if (weight != nullptr && !read_weight(weight, w)) return false;
  s.props.clear();
  uint32_t count = 0;
  if (props == nullptr || props == Py_None) {
    s.props.push_back(0x80);  // the empty map
  } else {
    if (!PyDict_CheckExact(props)) return false;
    std::optional<uint32_t> n = s.encoder.append(props, s.props);
    if (!n) return false;
    count = *n;
  }
  // An input kept from an earlier batch holds a key and weight alone.
  node.labels.clear();
  node.props.clear();
  node.dense_vector.reset();
  node.sparse_vector.reset();
  node.key.assign(key_text);
  node.weight = w;
  return append_pre_encoded_node(out, s.labels, key_text, w, s.props, count);
}

}  // namespace

bool encode_node_dicts(PyObject* list, NodeBatchBuffers& batch) {
  if (!PyList_CheckExact(list) || !field_keys_ready()) return false;
  const Py_ssize_t n = PyList_Size(list);
  if (n <= 0) return false;
  const auto count = static_cast<size_t>(n);
  batch.inputs.resize(count);
  PreEncodedNodes& out = batch.encoded;
  out.ops.clear();
  out.stored_props.clear();
  out.label_names.clear();
  out.entries.clear();
  out.entries.reserve(count);
  Scratch scratch;
  for (size_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GetItem(list, static_cast<Py_ssize_t>(i));
    if (!encode_node_dict(item, scratch, batch.inputs[i], out)) return false;
  }
  return true;
}

}  // namespace velstrand::py
