// The conventions every request parser follows.
#include "requests/request_conventions.h"

#include <fmt/format.h>

#include "convert/dict_readers.h"
#include "convert/py_values.h"
#include "py_ref.h"

namespace velstrand::py {

// Accepts any object with the sequence protocol, tuples and user classes included, where
// str_list_value insists on a list. The labels come back in the caller's order with duplicates
// kept.
PyResult<std::vector<std::string>> extract_labels_arg(PyObject* value, std::string_view name) {
  auto bad = [&] {
    return type_error(fmt::format("{} must be str or a sequence of str", name));
  };
  // A str is itself a sequence, so it must be caught first. Otherwise "User" would be read as the
  // four labels "U", "s", "e" and "r".
  if (PyUnicode_Check(value)) return std::vector<std::string>{PY_TRY(str_value(value))};
  if (!PySequence_Check(value)) return bad();
  Py_ssize_t n = PySequence_Size(value);
  // A user class may raise from __len__. That error is already pending and is passed on unchanged.
  if (n < 0) return fail_pending();
  std::vector<std::string> labels;
  labels.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Fetching an item can run Python code, and the length was taken beforehand. A sequence that
    // has shrunk meanwhile raises from this call, which ends the read.
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item) return fail_pending();
    if (!PyUnicode_Check(item.get())) return bad();
    labels.push_back(PY_TRY(str_value(item.get())));
  }
  return labels;
}

// Shared reader for unsigned fields. A missing key and an explicit None both give an empty
// optional, while a value of the wrong type or range fails with `name` in its error.
PyResult<std::optional<uint64_t>> dict_opt_u64_not_bool(PyObject* dict, const char* key,
                                                        std::string_view name) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return std::optional<uint64_t>();
  // In Python bool is a subclass of int, so True has to be refused before the integer conversion
  // could read it as 1.
  PY_TRY(reject_bool_as_integer(v.get(), name));
  return std::optional<uint64_t>(PY_TRY(named_value(name, [&] { return u64_value(v.get()); })));
}

PyResult<std::optional<uint64_t>> dict_opt_limit(PyObject* dict, std::string_view name) {
  auto limit = PY_TRY(dict_opt_u64_not_bool(dict, "limit", name));
  // {"limit": 0} gives the same result as no limit key, while {"limit": 25} gives 25. Callers
  // therefore never see a limit of zero.
  if (limit && *limit == 0) return std::optional<uint64_t>();
  return limit;
}

PyResult<std::optional<uint64_t>> dict_opt_after(PyObject* dict, std::string_view name) {
  // Skips the zero rule of dict_opt_limit, so {"after": 0} stays distinct from a missing cursor.
  return dict_opt_u64_not_bool(dict, "after", name);
}

PyResult<std::optional<int64_t>> dict_opt_at_epoch(PyObject* dict, std::string_view name) {
  PyRef v = PY_TRY(dict_opt_object(dict, "at_epoch"));
  if (!v) return std::optional<int64_t>();
  return std::optional<int64_t>(PY_TRY(extract_i64_not_bool(v.get(), name)));
}

PyResult<std::optional<uint8_t>> dict_opt_u8_not_bool(PyObject* dict, const char* key,
                                                      std::string_view name) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return std::optional<uint8_t>();
  return std::optional<uint8_t>(PY_TRY(extract_u8_not_bool(v.get(), name)));
}

// Order and duplicates are kept. The first bad element ends the read, and the ids collected up to
// then are dropped.
PyResult<std::vector<uint64_t>> u64_list_value(PyObject* v, std::string_view context) {
  std::vector<uint64_t> out;
  PY_TRY(require_list(v));
  // A copy of the list holds every item: an item's __index__ may change the
  // list itself.
  PyRef items = PyRef::steal(PyList_GetSlice(v, 0, PY_SSIZE_T_MAX));
  if (!items) return fail_pending();
  Py_ssize_t n = PyList_Size(items.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Borrowed from the copy, so it stays alive even if an earlier item's __index__ emptied the
    // caller's list.
    PyObject* item = PyList_GetItem(items.get(), i);
    // The item's name is written only for a failure.
    const auto name = [&] { return fmt::format("{}[{}]", context, i); };
    if (PyBool_Check(item)) PY_TRY(reject_bool_as_integer(item, name()));
    auto id = u64_value(item);
    // The failing element is named by its position, as in "node query ids[2]" for the third one.
    if (!id) return fail(name_conversion_error(std::move(id.error()), name()));
    out.push_back(*id);
  }
  return out;
}

PyResult<std::vector<uint64_t>> dict_opt_u64_list(PyObject* dict, const char* key,
                                                  std::string_view context) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return std::vector<uint64_t>();
  return u64_list_value(v.get(), context);
}

// Works on the caller's list itself, without the copy u64_list_value makes, and holds each item
// while it is read. A list found shorter than `n` makes PyList_GetItem return null with IndexError
// set.
PyResult<std::vector<std::string>> str_list_value(PyObject* v, std::string_view context, std::string_view key) {
  PY_TRY(require_list(v));
  Py_ssize_t n = PyList_Size(v);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(v, i));
    if (!item) return fail_pending();
    if (!PyUnicode_Check(item.get())) {
      if (key.empty()) return type_error(fmt::format("{}[{}] must be str", context, i));
      return type_error(fmt::format("{} {}[{}] must be str", context, key, i));
    }
    out.push_back(PY_TRY(str_value(item.get())));
  }
  return out;
}

PyResult<std::optional<std::vector<std::string>>> parse_str_list_items(PyObject* dict,
                                                                       const char* key,
                                                                       std::string_view context) {
  using Out = std::optional<std::vector<std::string>>;
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  // Unlike dict_opt_u64_list, this keeps a missing key apart from an empty list: the first gives
  // an empty optional, the second an optional holding an empty vector.
  if (!v) return Out();
  return Out(PY_TRY(str_list_value(v.get(), context, {})));
}

PyResult<std::vector<std::string>> parse_str_list_field(PyObject* dict, std::string_view context,
                                                        const char* key) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  // None is treated like a missing key, so both get the "requires" message.
  if (!v) return value_error(fmt::format("{} requires {}", context, key));
  // Tested before the sequence check, which a str would pass and then be split into characters.
  if (PyUnicode_Check(v.get())) {
    return type_error(fmt::format("{} {} must be a sequence of str, not str", context, key));
  }
  auto not_seq = [&] {
    return type_error(fmt::format("{} {} must be a sequence of str", context, key));
  };
  if (!PySequence_Check(v.get())) return not_seq();
  Py_ssize_t n = PySequence_Size(v.get());
  if (n < 0) return fail_pending();
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(v.get(), i));
    if (!item) return fail_pending();
    // One wrong element gives the same message as a value that is no sequence at all, with no
    // index in it.
    if (!PyUnicode_Check(item.get())) return not_seq();
    out.push_back(PY_TRY(str_value(item.get())));
  }
  return out;
}

// Walks the dict in insertion order and reports the first key outside `allowed`. A key that cannot
// be read as text fails with the error of str_view_value instead.
PyResult<void> reject_unknown_fields(PyObject* dict, std::string_view context,
                                     std::initializer_list<std::string_view> allowed) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // The view points into the key's own text, so it must not outlive this pass over the dict,
    // which keeps the key alive.
    std::string_view text = PY_TRY(str_view_value(key));
    bool known = false;
    for (std::string_view a : allowed) known = known || a == text;
    if (!known) return value_error(fmt::format("{} does not accept field '{}'", context, text));
  }
  return {};
}

PyResult<void> reject_legacy_label_key(PyObject* dict, std::string_view context) {
  // Presence alone is refused, whatever the value is, so {"label": None} fails as well.
  if (PY_TRY(dict_has_key(dict, "label"))) {
    return value_error(fmt::format("{} label is no longer supported; use label_filter", context));
  }
  return {};
}

PyResult<void> reject_legacy_where_keys(PyObject* dict, std::string_view context) {
  // "where" is tested first, so a request carrying both legacy keys is told about "where".
  if (PY_TRY(dict_has_key(dict, "where"))) {
    return value_error(fmt::format("{} where is no longer supported; use filter", context));
  }
  if (PY_TRY(dict_has_key(dict, "predicates"))) {
    return value_error(fmt::format("{} predicates are no longer supported; use filter", context));
  }
  return {};
}

PyResult<std::string> check_exclusive_keys(PyObject* dict, std::string_view context,
                                           const char* first, const char* second) {
  // None counts as not given: with `first` None and `second` "x", the result is "x".
  PyRef a = PY_TRY(dict_opt_object(dict, first));
  PyRef b = PY_TRY(dict_opt_object(dict, second));
  if (a && b) {
    return value_error(fmt::format("{} accepts only one of {}, {}", context, first, second));
  }
  if (!a && !b) return value_error(fmt::format("{} requires {} or {}", context, first, second));
  // The two tests above leave exactly one of `a` and `b` set, so the pointer passed here is never
  // null.
  return str_value(a ? a.get() : b.get());
}

PyResult<void> check_filter_flag(PyObject* dict, std::string_view context, const char* key) {
  // Uses dict_get_item, not dict_opt_object, so that an explicit None is told it must be true and
  // not that the key is required.
  PyRef v = PY_TRY(dict_get_item(dict, key));
  if (!v) return value_error(fmt::format("{} {} is required", context, key));
  // Compared by identity with the True singleton, so 1 is refused although 1 == True in Python.
  if (v.get() != Py_True) return value_error(fmt::format("{} {} must be true", context, key));
  return {};
}

PyResult<std::vector<std::string>> parse_label_or_filter(PyObject* dict,
                                                         std::string_view context) {
  bool has_filter = PY_TRY(dict_has_key(dict, "label_filter"));
  bool has_labels = PY_TRY(dict_has_key(dict, "labels"));
  // The conflict is judged by presence, so {"labels": None, "label_filter": [...]} is refused too.
  if (has_filter && has_labels) {
    return value_error(fmt::format("{} accepts only one of labels or label_filter", context));
  }
  // With neither key present this picks "label_filter", whose lookup finds nothing, and the result
  // is an empty list. Otherwise `key` is the one the caller used, so an element error names it.
  const char* key = has_labels ? "labels" : "label_filter";
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return std::vector<std::string>{};
  return str_list_value(v.get(), context, key);
}

PyResult<LabelFilterMode> parse_label_filter_mode(std::string_view text,
                                                  std::string_view context) {
  // The match is exact and case-sensitive: "ANY" is refused.
  if (text == "any") return LabelFilterMode::Any;
  if (text == "all") return LabelFilterMode::All;
  return value_error(
      fmt::format("{} mode must be 'any' or 'all', got '{}'", context, text));
}

PyResult<LabelFilterArg> parse_label_filter(PyObject* value, std::string_view context) {
  if (!PyDict_Check(value)) return type_error(fmt::format("{} must be a dict", context));
  // Comes before the labels are read, so a misspelt "label" is reported as an unknown field and
  // not as missing labels.
  PY_TRY(reject_unknown_fields(value, context, {"labels", "mode"}));
  LabelFilterArg out;
  out.labels = PY_TRY(parse_str_list_field(value, context));
  PyRef mode = PY_TRY(dict_opt_object(value, "mode"));
  // A missing or None mode leaves the default of LabelFilterArg in place.
  if (mode) {
    std::string text = PY_TRY(str_value(mode.get()));
    out.mode = PY_TRY(parse_label_filter_mode(text, context));
  }
  return out;
}

PyResult<std::optional<LabelFilterArg>> dict_opt_label_filter(PyObject* dict,
                                                              std::string_view context) {
  PyRef v = PY_TRY(dict_opt_object(dict, "label_filter"));
  if (!v) return std::optional<LabelFilterArg>();
  return std::optional<LabelFilterArg>(PY_TRY(parse_label_filter(v.get(), context)));
}

}  // namespace velstrand::py
