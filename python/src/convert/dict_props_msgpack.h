// Props dicts of the bulk writes straight into the MessagePack form the log
// stores: the bytes are exactly what encode_props_msgpack writes for the map
// py_dict_to_props gives, with no PropMap built in between.
//
// Only the plain case is taken: an exact dict with exact str keys whose
// values are None, booleans, exact ints, floats, strs and bytes, and exact
// lists and dicts of the same, nested no deeper than the log can store.
// Converting these runs no Python code, so the walk can give up anywhere
// and leave the dict to py_dict_to_props, which then gives the map or the
// exact error. Runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>
#include <vector>

#include "core/msgpack.h"
#include "util/bytes.h"

namespace velstrand::py {

class DictPropsEncoder {
 public:
  DictPropsEncoder() = default;
  DictPropsEncoder(const DictPropsEncoder&) = delete;
  DictPropsEncoder& operator=(const DictPropsEncoder&) = delete;
  ~DictPropsEncoder() { forget_keys(); }

  // Appends the form of the props dict `dict` (an exact dict) to `out` and
  // returns its entry count; nullopt, with `out` as it was and no Python
  // error pending, for a dict not taken here.
  std::optional<uint32_t> append(PyObject* dict, Bytes& out);

  // Lets go of the key objects the encoder holds (see known_); an encoder
  // that outlives the interpreter lock's holding, such as one a thread
  // keeps, calls this before the lock is released.
  void forget_keys();

 private:
  struct Entry {
    std::string_view key;
    size_t at = 0;   // where the entry's key starts
    size_t end = 0;  // just past its value
    PyObject* key_object = nullptr;
  };
  // A key of the last props map taken, held (a strong reference) so that
  // the object met again is known by identity to have this text.
  struct KnownKey {
    PyObject* key = nullptr;
    std::string_view text;  // the str's own UTF-8
  };
  // Props maps of more entries than this are not remembered.
  static constexpr size_t kMaxKnownKeys = 16;

  bool map(PyObject* dict, int depth, MsgpackWriter& w);
  int known_map(PyObject* dict, MsgpackWriter& w);
  bool value(PyObject* v, int depth, MsgpackWriter& w);

  // The entries of the maps being written, innermost last.
  std::vector<Entry> entries_;
  // The entries of one map in iteration order while they are put in key order.
  Bytes reorder_;
  // The keys of the last props map taken, in its iteration order, and
  // their places in key order: the props dicts of a batch are mostly
  // written with the same literal keys in the same order, whose text is
  // then not read again and whose entries are written in key order at once.
  std::vector<KnownKey> known_;
  std::vector<uint8_t> known_order_;
};

}  // namespace velstrand::py
