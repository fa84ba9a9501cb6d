// Requests parsed once and kept beside a copy of the dictionary they came
// from: a caller that sends the same request again (a query in a loop) gets
// the kept parse after a walk of its dictionary that only compares, instead
// of another parse. Only plain data is kept: exact dicts with exact str keys,
// lists, and exact str, int (64-bit), float, bool and None values. Comparing
// those runs no Python code, so a request that matches is the same request
// by value, and its parse would be the same; anything else is parsed each
// time. Interpreter lock held throughout.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

// A request's plain data, flattened in iteration order (a dict or list
// entry is followed by its members).
class RequestCopy {
 public:
  // The copy of `request`; false when some part of it is not plain data or
  // it is larger than a copy keeps.
  bool take(PyObject* request);
  // Whether `request` holds exactly the data of the copy, in the same order.
  bool matches(PyObject* request) const;

 private:
  enum class Kind : uint8_t { Dict, List, Str, Int, Float, True, False, None };
  struct Item {
    Kind kind = Kind::None;
    // Members of a dict (pairs) or a list; the bits of an int or a float.
    uint64_t value = 0;
    // A str (held, so that the same object is recognised by identity).
    PyRef str;
  };
  bool take_value(PyObject* v, size_t depth);
  bool match_value(PyObject* v, size_t& at) const;
  std::vector<Item> items_;
};

// The last few requests of one kind parsed, each beside its copy.
template <typename Parsed>
class RequestMemo {
 public:
  // The kept parse of a request equal to `request`, else `parse(request)`
  // (kept when it succeeds and the request is plain data).
  template <typename Parse>
  PyResult<std::shared_ptr<const Parsed>> get(PyObject* request, const Parse& parse) {
    for (const Entry& e : entries_) {
      if (e.parsed && e.copy.matches(request)) return e.parsed;
    }
    RequestCopy copy;
    const bool plain = copy.take(request);
    auto parsed = std::make_shared<const Parsed>(PY_TRY(parse(request)));
    if (plain) {
      Entry& e = entries_[next_];
      next_ = (next_ + 1) % kEntries;
      e.copy = std::move(copy);
      e.parsed = parsed;
    }
    return parsed;
  }

 private:
  static constexpr size_t kEntries = 4;
  struct Entry {
    RequestCopy copy;
    std::shared_ptr<const Parsed> parsed;
  };
  Entry entries_[kEntries];
  size_t next_ = 0;
};

}  // namespace velstrand::py
