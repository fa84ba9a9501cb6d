// The node dicts of batch_upsert_nodes encoded for the log as the list is read,
// straight into the buffers the coordinator takes, as the binary node batches
// are.
#include "requests/node_dict_batch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/dict_props_msgpack.h"
#include "convert/py_values.h"
#include "core/labels.h"
#include "engine/write/pre_encode_pieces.h"
#include "util/bytes.h"
#include "util/parallel.h"
#include "util/thread_storage.h"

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

// A node as read from its dict, before it is encoded: its key is the text
// of the key str, which the list keeps alive for the call.
struct ReadNode {
  std::string_view key;
  float weight = 1.0f;
  uint32_t label_set = 0;  // in its chunk's label_sets
  uint32_t prop_count = 0;
  size_t props_at = 0;  // its props' MessagePack form in its chunk's props
  size_t props_bytes = 0;
};

// The nodes of one piece of the batch as read, encoded by a worker while
// the caller reads the next piece. Only the reader writes it until it is
// handed over, and only the worker reads it after.
struct ReadChunk {
  std::vector<ReadNode> nodes;
  Bytes props;
  std::vector<std::vector<std::string>> label_sets;

  void clear() {
    nodes.clear();
    props.clear();
    label_sets.clear();
  }
  size_t capacity_bytes() const {
    return nodes.capacity() * sizeof(ReadNode) + props.capacity();
  }
};

// What reading the nodes of a call needs besides the batch, kept by the
// thread from call to call.
struct Scratch {
  DictPropsEncoder encoder;
  // The labels of the node before, as objects and as text: nodes of a batch
  // mostly share one list of the same label objects, whose text is then
  // not read again. Objects are compared only within the call, while the
  // list holds them.
  std::array<PyObject*, kMaxNodeLabels> label_objects{};
  size_t label_count = 0;
  std::vector<std::string> labels;
  std::vector<ReadChunk> chunks;
};

// The scratch a thread keeps up to this size, so that one huge batch does
// not pin its memory for good.
constexpr size_t kKeptScratchBytes = size_t{64} << 20;

Scratch& thread_scratch() {
  thread_local ThreadScratch<Scratch> scratch;
  return scratch.get();
}

// The labels of a node (an exact list or tuple of one to ten exact strs)
// into `s.labels`; `changed` tells whether they were read anew, not
// taken as the ones of the node before.
bool read_labels(PyObject* v, Scratch& s, bool& changed) {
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
  changed = !same;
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

// One node dict read into `chunk`: its props put at the end of
// chunk.props in their MessagePack form, its labels into chunk.label_sets
// unless they are the ones of the node before in the chunk.
bool read_node_dict(PyObject* item, Scratch& s, ReadChunk& chunk) {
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
  ReadNode node;
  bool new_labels = false;
  if (labels == nullptr || !read_labels(labels, s, new_labels)) return false;
  if (key == nullptr || !PyUnicode_CheckExact(key) || !utf8_of(key, node.key)) return false;
  if (weight != nullptr && !read_weight(weight, node.weight)) return false;
  node.props_at = chunk.props.size();
  if (props == nullptr || props == Py_None) {
    chunk.props.push_back(0x80);  // the empty map
  } else {
    if (!PyDict_CheckExact(props)) return false;
    std::optional<uint32_t> n = s.encoder.append(props, chunk.props);
    if (!n) return false;
    node.prop_count = *n;
  }
  node.props_bytes = chunk.props.size() - node.props_at;
  if (chunk.label_sets.empty() || new_labels) chunk.label_sets.push_back(s.labels);
  node.label_set = static_cast<uint32_t>(chunk.label_sets.size() - 1);
  chunk.nodes.push_back(node);
  return true;
}

// The nodes of `chunk`, the batch's from `first` on, encoded into `piece`
// and their inputs; false when one cannot be encoded.
bool encode_chunk(const ReadChunk& chunk, size_t first, NodeBatchBuffers& batch,
                  PreEncodedNodes& piece) {
  piece.ops.clear();
  piece.stored_props.clear();
  piece.label_names.clear();
  piece.entries.clear();
  piece.entries.reserve(chunk.nodes.size());
  for (size_t j = 0; j < chunk.nodes.size(); ++j) {
    const ReadNode& n = chunk.nodes[j];
    // An input kept from an earlier batch holds a key and weight alone.
    NodeInput& input = batch.inputs[first + j];
    input.labels.clear();
    input.props.clear();
    input.dense_vector.reset();
    input.sparse_vector.reset();
    input.key.assign(n.key);
    input.weight = n.weight;
    const auto props = std::span<const uint8_t>(chunk.props).subspan(n.props_at, n.props_bytes);
    if (!append_pre_encoded_node(piece, chunk.label_sets[n.label_set], n.key, n.weight, props,
                                 n.prop_count)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool encode_node_dicts(PyObject* list, NodeBatchBuffers& batch) {
  if (!PyList_CheckExact(list) || !field_keys_ready()) return false;
  const Py_ssize_t n = PyList_Size(list);
  if (n <= 0) return false;
  const auto count = static_cast<size_t>(n);
  const size_t chunk_count = (count + kPreEncodeGrain - 1) / kPreEncodeGrain;
  Scratch& s = thread_scratch();
  s.label_count = 0;  // objects of an earlier call may have been freed
  if (s.chunks.size() < chunk_count) s.chunks.resize(chunk_count);
  batch.inputs.resize(count);
  batch.pieces.resize(chunk_count);
  std::atomic<bool> unencodable = false;
  bool read_all = true;
  auto encode = [&](size_t c) {
    if (!encode_chunk(s.chunks[c], c * kPreEncodeGrain, batch, batch.pieces[c])) {
      unencodable.store(true, std::memory_order_relaxed);
    }
  };
  // Each chunk is encoded on the worker pool while the next one is read,
  // in the foreground arena, and the caller waits there for the last. The
  // dicts are read outside the arena: a thread that finds no free slot in
  // it has its work run by another thread, and the Python objects are read
  // only by the thread that holds the interpreter lock.
  const bool in_parallel = count >= kPreEncodeParallelInputs;
  par::TaskGroup encoders;
  for (size_t c = 0; c < chunk_count && read_all; ++c) {
    ReadChunk& chunk = s.chunks[c];
    chunk.clear();
    const size_t end = std::min(count, (c + 1) * kPreEncodeGrain);
    for (size_t i = c * kPreEncodeGrain; i < end && read_all; ++i) {
      // The dicts of a large list lie far apart: the header of one a few
      // places ahead is fetched while this one is read.
      if (i + 8 < count) __builtin_prefetch(PyList_GetItem(list, static_cast<Py_ssize_t>(i + 8)));
      read_all = read_node_dict(PyList_GetItem(list, static_cast<Py_ssize_t>(i)), s, chunk);
    }
    if (!read_all || unencodable.load(std::memory_order_relaxed)) break;
    if (in_parallel) {
      par::foreground([&encoders, &encode, c] { encoders.run([&encode, c] { encode(c); }); });
    } else {
      encode(c);
    }
  }
  par::foreground([&encoders] { encoders.wait(); });
  // The thread keeps the encoder, not the keys: they are let go while the
  // interpreter lock is held.
  s.encoder.forget_keys();
  size_t kept = 0;
  for (const ReadChunk& chunk : s.chunks) kept += chunk.capacity_bytes();
  if (kept > kKeptScratchBytes) s.chunks = {};
  if (!read_all || unencodable.load()) return false;
  join_pre_encoded_nodes(std::span(batch.pieces).first(chunk_count), batch.encoded);
  return true;
}

}  // namespace velstrand::py
