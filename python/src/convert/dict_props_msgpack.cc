// Props dicts of the bulk writes straight into the MessagePack form the log
// stores.
#include "convert/dict_props_msgpack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "convert/prop_from_py.h"
#include "convert/py_values.h"
#include "convert/stored_prop_forms.h"

namespace velstrand::py {

namespace {

using namespace stored_form;

// MsgpackWriter::str, with the short strings every map key and most
// values are written inline.
void put_str(MsgpackWriter& w, std::string_view s) {
  if (s.size() >= 32) {
    w.str(s);
    return;
  }
  Bytes& out = w.buffer();
  out.push_back(static_cast<uint8_t>(0xa0 | s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Writes `s` (under 32 bytes) at `p` as a fixstr; returns the end.
uint8_t* put_short_str(uint8_t* p, std::string_view s) {
  *p++ = static_cast<uint8_t>(0xa0 | s.size());
  for (char c : s) *p++ = static_cast<uint8_t>(c);
  return p;
}

uint8_t* put_tag(uint8_t* p, std::string_view tag) {
  std::memcpy(p, tag.data(), tag.size());
  return p + tag.size();
}

// The entry of a short key and a short str, a one-byte int or a float, in
// one append, the bytes MsgpackWriter writes for them; false, with nothing
// written and no Python error pending, for any other entry.
bool put_scalar_entry(std::string_view key, PyObject* v, Bytes& out) {
  // Key and str value under 32 bytes each, the longest tag, two headers.
  uint8_t buf[2 * 31 + 8 + 2];
  if (key.size() >= 32) return false;
  uint8_t* p = put_short_str(buf, key);
  if (PyUnicode_CheckExact(v)) {
    std::string_view text;
    if (!utf8_of(v, text) || text.size() >= 32) return false;
    p = put_short_str(put_tag(p, kString), text);
  } else if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    // Positive and negative fixints: MsgpackWriter::sint's one-byte forms.
    if (overflow != 0 || x < -32 || x > 0x7f) return false;
    p = put_tag(p, kInt);
    *p++ = static_cast<uint8_t>(x);
  } else if (PyFloat_CheckExact(v)) {
    // MsgpackWriter::float64: CB and the bit pattern, big-endian.
    const uint64_t bits = std::bit_cast<uint64_t>(PyFloat_AsDouble(v));
    p = put_tag(p, kFloat);
    *p++ = 0xcb;
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<uint8_t>(bits >> shift);
  } else {
    return false;
  }
  out.insert(out.end(), buf, p);
  return true;
}

}  // namespace

void DictPropsEncoder::forget_keys() {
  for (const KnownKey& k : known_) Py_DECREF(k.key);
  known_.clear();
  known_order_.clear();
}

std::optional<uint32_t> DictPropsEncoder::append(PyObject* dict, Bytes& out) {
  const size_t start = out.size();
  const Py_ssize_t size = PyDict_Size(dict);
  MsgpackWriter w(out);
  // The props map itself is the first level of nesting.
  if (size < 0 || static_cast<size_t>(size) > std::numeric_limits<uint32_t>::max() ||
      !map(dict, 1, w) || w.failed()) {
    entries_.clear();
    out.resize(start);
    return std::nullopt;
  }
  return static_cast<uint32_t>(size);
}

// The props map `dict` when its keys are the known ones in their places:
// its entries written in key order straight away (no sort, no reordering)
// and 1; 0, with nothing written, for other keys; -1 for a value not taken.
int DictPropsEncoder::known_map(PyObject* dict, MsgpackWriter& w) {
  std::array<PyObject*, kMaxKnownKeys> values{};
  size_t n = 0;
  Py_ssize_t pos = 0;
  PyObject* key_obj = nullptr;
  PyObject* value_obj = nullptr;
  while (PyDict_Next(dict, &pos, &key_obj, &value_obj)) {
    if (n == known_.size() || known_[n].key != key_obj) return 0;
    values[n++] = value_obj;
  }
  if (n != known_.size()) return 0;
  Bytes& out = w.buffer();
  for (const uint8_t place : known_order_) {
    const std::string_view key = known_[place].text;
    if (!put_scalar_entry(key, values[place], out)) {
      put_str(w, key);
      if (!value(values[place], 1, w)) return -1;
    }
  }
  return 1;
}

// `depth` counts the containers this map is nested in, itself included,
// as py_dict_to_props counts them.
bool DictPropsEncoder::map(PyObject* dict, int depth, MsgpackWriter& w) {
  if (depth > kMaxNestedContainers) return false;
  Bytes& out = w.buffer();
  const Py_ssize_t size = PyDict_Size(dict);
  w.map_header(static_cast<size_t>(size));
  const bool props_map = depth == 1;
  if (props_map && size > 0 && known_.size() == static_cast<size_t>(size)) {
    const int taken = known_map(dict, w);
    if (taken != 0) return taken > 0;
  }
  const size_t body_at = out.size();
  const size_t first = entries_.size();
  bool in_order = true;
  Py_ssize_t pos = 0;
  PyObject* key_obj = nullptr;
  PyObject* value_obj = nullptr;
  // Borrowed references are safe here: nothing below runs Python code, so
  // the dict and its items stay as they are.
  while (PyDict_Next(dict, &pos, &key_obj, &value_obj)) {
    std::string_view key;
    if (!PyUnicode_CheckExact(key_obj) || !utf8_of(key_obj, key)) return false;
    const size_t at = out.size();
    if (!put_scalar_entry(key, value_obj, out)) {
      put_str(w, key);
      if (!value(value_obj, depth, w)) return false;
    }
    if (entries_.size() > first && !(entries_.back().key < key)) in_order = false;
    entries_.push_back(Entry{key, at, out.size(), key_obj});
  }
  if (entries_.size() - first != static_cast<size_t>(size)) return false;
  const auto begin = entries_.begin() + static_cast<ptrdiff_t>(first);
  if (props_map && size > 0 && static_cast<size_t>(size) <= kMaxKnownKeys) {
    // Equal keys cannot both be in one dict: the order found here is the
    // order of every later map with these key objects.
    forget_keys();
    for (auto e = begin; e != entries_.end(); ++e) {
      Py_INCREF(e->key_object);
      known_.push_back(KnownKey{e->key_object, e->key});
      known_order_.push_back(static_cast<uint8_t>(known_order_.size()));
    }
    std::sort(known_order_.begin(), known_order_.end(),
              [&](uint8_t a, uint8_t b) { return known_[a].text < known_[b].text; });
  }
  if (!in_order) {
    // The stored map lists its keys in byte order, as a PropMap does.
    std::sort(begin, entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // Equal keys would need py_dict_to_props's rule of the later value.
    if (std::adjacent_find(begin, entries_.end(), [](const Entry& a, const Entry& b) {
          return a.key == b.key;
        }) != entries_.end()) {
      return false;
    }
    reorder_.assign(out.begin() + static_cast<ptrdiff_t>(body_at), out.end());
    uint8_t* to = out.data() + body_at;
    for (auto e = begin; e != entries_.end(); ++e) {
      std::memcpy(to, reorder_.data() + (e->at - body_at), e->end - e->at);
      to += e->end - e->at;
    }
  }
  entries_.resize(first);
  return true;
}

// `depth` is the nesting of the container holding `v`.
bool DictPropsEncoder::value(PyObject* v, int depth, MsgpackWriter& w) {
  if (v == Py_None) {
    put(w, kNull);
    return true;
  }
  if (PyBool_Check(v)) {
    put(w, kBool);
    w.boolean(v == Py_True);
    return true;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
      if (x == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      put(w, kInt);
      w.sint(x);
      return true;
    }
    // Beyond 64 bits an int is stored as the nearest float, as
    // py_dict_to_props converts it; one beyond the floats is refused there.
    const double d = PyLong_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    put(w, kFloat);
    w.float64(d);
    return true;
  }
  if (PyFloat_CheckExact(v)) {
    put(w, kFloat);
    w.float64(PyFloat_AsDouble(v));
    return true;
  }
  if (PyUnicode_CheckExact(v)) {
    std::string_view text;
    if (!utf8_of(v, text)) return false;
    put(w, kString);
    put_str(w, text);
    return true;
  }
  if (PyBytes_CheckExact(v)) {
    // The log counts the byte array as one more container: inside the
    // deepest one it has no form, which the map route reports.
    if (depth + 1 > kMaxNestedContainers) return false;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(v, &data, &size) != 0) {
      PyErr_Clear();
      return false;
    }
    put(w, kBytes);
    w.array_header(static_cast<size_t>(size));
    Bytes& out = w.buffer();
    out.reserve(out.size() + 2 * static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      const auto b = static_cast<uint8_t>(data[i]);
      if (b >= 0x80) out.push_back(0xcc);
      out.push_back(b);
    }
    return true;
  }
  if (PyList_CheckExact(v)) {
    if (depth + 1 > kMaxNestedContainers) return false;
    const Py_ssize_t size = PyList_Size(v);
    put(w, kArray);
    w.array_header(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!value(PyList_GetItem(v, i), depth + 1, w)) return false;
    }
    return true;
  }
  if (PyDict_CheckExact(v)) {
    put(w, kMap);
    return map(v, depth + 1, w);
  }
  // Subclasses and foreign types: py_dict_to_props's general order.
  return false;
}

}  // namespace velstrand::py
