// The conventions every request parser follows: how labels, integer and
// list fields are read, how unknown, legacy, conflicting and paired keys are
// refused, and how a node label filter is read. Messages begin with the
// context path that names where the value sits ("node query filter and[0]").
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace velstrand::py {

enum class LabelFilterMode : uint8_t { Any, All };

// The Python form {"labels": [...], "mode": "any" | "all"}; mode defaults to All.
struct LabelFilterArg {
  std::vector<std::string> labels;
  LabelFilterMode mode = LabelFilterMode::All;
};

// A str is one label; any other sequence must hold only str. TypeError
// "{} must be str or a sequence of str" with `name` otherwise. An empty
// sequence is accepted here.
PyResult<std::vector<std::string>> extract_labels_arg(PyObject* value, std::string_view name);

// "limit": unsigned, 0 read as absent; a bool fails naming `name`.
PyResult<std::optional<uint64_t>> dict_opt_limit(PyObject* dict, std::string_view name);
// "after": unsigned id, 0 kept.
PyResult<std::optional<uint64_t>> dict_opt_after(PyObject* dict, std::string_view name);
// "at_epoch": signed milliseconds.
PyResult<std::optional<int64_t>> dict_opt_at_epoch(PyObject* dict, std::string_view name);
PyResult<std::optional<uint64_t>> dict_opt_u64_not_bool(PyObject* dict, const char* key,
                                                        std::string_view name);
PyResult<std::optional<uint8_t>> dict_opt_u8_not_bool(PyObject* dict, const char* key,
                                                      std::string_view name);
// A list of unsigned ids; missing or None gives an empty list. Elements are
// named "{context}[{i}]" in the bool refusal.
PyResult<std::vector<uint64_t>> dict_opt_u64_list(PyObject* dict, const char* key,
                                                  std::string_view context);
// The same for a value already read: a list of unsigned ids.
PyResult<std::vector<uint64_t>> u64_list_value(PyObject* v, std::string_view context);
// A list of str, or absent; TypeError "{}[{}] must be str" for an element.
// A list value of str; an element that is not one fails with TypeError
// "{context} {key}[{i}] must be str" ("{context}[{i}] ..." for an empty key).
PyResult<std::vector<std::string>> str_list_value(PyObject* v, std::string_view context, std::string_view key);
PyResult<std::optional<std::vector<std::string>>> parse_str_list_items(PyObject* dict,
                                                                       const char* key,
                                                                       std::string_view context);
// The required "labels" key: ValueError "{} requires {}"; TypeError
// "{} {} must be a sequence of str, not str" / "{} {} must be a sequence of str".
PyResult<std::vector<std::string>> parse_str_list_field(PyObject* dict, std::string_view context,
                                                        const char* key = "labels");

PyResult<void> reject_unknown_fields(PyObject* dict, std::string_view context,
                                     std::initializer_list<std::string_view> allowed);
PyResult<void> reject_legacy_label_key(PyObject* dict, std::string_view context);
PyResult<void> reject_legacy_where_keys(PyObject* dict, std::string_view context);
// Exactly one of two str keys given; returns its text.
PyResult<std::string> check_exclusive_keys(PyObject* dict, std::string_view context,
                                           const char* first, const char* second);
// The key must be present and exactly True.
PyResult<void> check_filter_flag(PyObject* dict, std::string_view context, const char* key);
// An edge-label list under "labels" or "label_filter".
PyResult<std::vector<std::string>> parse_label_or_filter(PyObject* dict,
                                                         std::string_view context);

PyResult<LabelFilterArg> parse_label_filter(PyObject* value, std::string_view context);
PyResult<LabelFilterMode> parse_label_filter_mode(std::string_view text,
                                                  std::string_view context);
PyResult<std::optional<LabelFilterArg>> dict_opt_label_filter(PyObject* dict,
                                                              std::string_view context);

}  // namespace velstrand::py
