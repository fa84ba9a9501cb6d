// Readers of request dictionaries. One rule for every parser: a missing key
// and a key whose value is None both mean "absent" for an optional field;
// only presence tests (dict_has_key, dict_has_any_key) count a None value
// as present. Lookups use the dict's own table (a subclass's __getitem__ or
// __missing__ is never consulted); an exception from key comparison ends the
// read. A reader never raises: it returns a PyFail.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// The value (new reference) or null when missing; None is returned as None.
PyResult<PyRef> dict_get_item(PyObject* dict, const char* key);
PyResult<bool> dict_has_key(PyObject* dict, const char* key);
// The value or null when missing or None.
PyResult<PyRef> dict_opt_object(PyObject* dict, const char* key);
// For each candidate key in order, whether the dict holds it (None counts).
// A fixed array: the filter parsers ask this of every filter dictionary.
template <size_t N>
PyResult<std::array<bool, N>> dict_has_any_key(PyObject* dict, const char* const (&keys)[N]) {
  std::array<bool, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = PY_TRY(dict_has_key(dict, keys[i]));
  return out;
}

PyResult<std::optional<std::string>> dict_opt_str(PyObject* dict, const char* key);
PyResult<std::optional<std::vector<std::string>>> dict_opt_str_list(PyObject* dict,
                                                                    const char* key);
PyResult<std::optional<bool>> dict_opt_bool(PyObject* dict, const char* key);
PyResult<std::optional<uint64_t>> dict_opt_u64(PyObject* dict, const char* key);
PyResult<std::optional<int64_t>> dict_opt_i64(PyObject* dict, const char* key);
// ValueError "{} is required" (the key) when missing or None.
PyResult<std::string> dict_req_str(PyObject* dict, const char* key);

// A sequence other than str whose items are all str; TypeError otherwise.
PyResult<std::vector<std::string>> str_sequence_value(PyObject* v);

// Python bool, or NumPy's boolean scalar.
PyResult<bool> bool_like_value(PyObject* v);

// "outgoing", "incoming" or "both", exactly.
PyResult<EdgeDirection> parse_direction(std::string_view text);

// Schema value type names "bool" .. "map" as tags 0 to 8; the item must be a str.
PyResult<uint8_t> parse_schema_value_type(PyObject* item);

// The dict a request object stands for: a dict (or subclass) itself, or the
// dict its to_dict() returns; `not_a_request` is the TypeError text for an
// object without to_dict.
PyResult<PyRef> coerce_request(PyObject* obj, const char* not_a_request);

}  // namespace velstrand::py
