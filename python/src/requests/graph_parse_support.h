// What the graph-row, pattern, projection and pipeline readers share:
// snapshots of lists and dicts that hold their own references (a
// __index__, __float__ or to_dict() run while a container is read may
// change or free the container's items, never the snapshot's), the one
// nesting refusal, and the literal number rule of expressions and
// parameters.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/api/edge_direction.h"
#include "errors.h"
#include "py_ref.h"
#include "query/expr/nesting.h"

namespace velstrand::py {

// The items of a list (or subclass), each held; the wrong-type TypeError
// for a list otherwise.
PyResult<std::vector<PyRef>> list_snapshot(PyObject* value);
// The items of a list or tuple (or subclass), each held; no type check.
PyResult<std::vector<PyRef>> sequence_snapshot(PyObject* value);
// The (key, value) entries of a dict (or subclass) in its order, each held.
PyResult<std::vector<std::pair<PyRef, PyRef>>> dict_snapshot(PyObject* dict);

// The context path of a part of a request as messages spell it:
// "{context} {part}" and "{context}[{index}]".
std::string sub_path(std::string_view context, std::string_view part);
std::string item_path(std::string_view context, size_t index);

// The room to reserve for the parsed forms of a request list of `n` items:
// all of them for a short list, a bounded start for a long one, whose items
// are far smaller than their parsed forms and may fail at the first.
inline size_t reserved_items(size_t n) { return n < 64 ? n : 64; }

// ValueError "{context} nests deeper than {cap} levels" when `level`
// passes query::kMaxRequestNesting; levels count from 1.
PyResult<void> check_nesting(size_t level, std::string_view context);

// A limits dict read option by option, each named by its key in messages;
// a key that is not given (or is None) keeps its field. Its values come from
// one walk over the dict when that gives what lookups would: every key an
// exact str (found by its text alone) and every value None, a bool or an
// exact int, whose reading runs no Python code and so cannot change the
// dict while it is read. Otherwise each option is looked up as it is read.
// The dict must outlive the reader.
class OptionDict {
 public:
  explicit OptionDict(PyObject* dict);

  PyResult<void> read_u64(const char* key, uint64_t& field) const;
  PyResult<void> read_bool(const char* key, bool& field) const;
  // 0 to 255, the integer-range OverflowError outside.
  PyResult<void> read_u8(const char* key, uint8_t& field) const;

 private:
  // The value under `key`; null when missing or None.
  PyResult<PyRef> value(const char* key) const;

  // One entry of the walk; the key is held for its text.
  struct Entry {
    PyRef key;
    PyRef value;
    std::string_view text;
  };
  PyObject* dict_;
  bool walked_ = false;
  std::vector<Entry> entries_;
};

// "direction" ("outgoing", "incoming" or "both"), none when not given.
PyResult<std::optional<::velstrand::EdgeDirection>> dict_opt_direction(PyObject* dict);

// The required hop bound "min_hops" or "max_hops" (0 to 255): ValueError
// "{context} requires {key}" when not given.
PyResult<uint8_t> dict_req_hops(PyObject* dict, const char* key, std::string_view context);

// The literal number rule: a signed 64-bit integer (UInt when 0 or more,
// Int when negative), else an unsigned one, else a float. Only the
// TypeError and OverflowError of a failed attempt are cleared; any other
// exception of __index__ or __float__ ends the read as a failure.
struct LiteralNumber {
  enum class Kind : uint8_t { None, Int, UInt, Float } kind = Kind::None;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0.0;
};
PyResult<LiteralNumber> literal_number(PyObject* value);

}  // namespace velstrand::py
