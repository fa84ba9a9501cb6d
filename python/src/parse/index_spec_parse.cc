// The index dictionary of the property-index methods: {"kind": "equality" |
// "range", "fields": [field dicts]}.
#include "parse/index_spec_parse.h"

#include <array>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "convert/dict_readers.h"
#include "convert/py_values.h"

namespace velstrand::py {

namespace {

// Builds a PropertyIndexSpec from a Python dict. parse_index_spec checks the key set, then the
// kind, then hands each list entry to parse_field, which yields a property or a metadata field.
// The `edge` flag is passed down unchanged and decides which of the two metadata name tables
// applies. Errors worded here share this prefix: a wrong container is a TypeError, while missing,
// unknown or non-string entries are ValueErrors. The first failure ends the parse, and no partial
// spec is returned.
constexpr std::string_view kPrefix = "invalid secondary index: ";

// Returning std::unexpected rather than a full result lets functions with different value types
// return it directly.
std::unexpected<PyFail> spec_value_error(std::string_view message) {
  return value_error(fmt::format("{}{}", kPrefix, message));
}
std::unexpected<PyFail> spec_type_error(std::string_view message) {
  return type_error(fmt::format("{}{}", kPrefix, message));
}

// Walks the keys in iteration order; the first key that is not a str or
// not allowed fails.
PyResult<void> check_index_spec_fields(PyObject* dict, std::initializer_list<std::string_view> allowed,
                                       std::string_view context) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // Checked ahead of str_value, so a key such as 1 gets this file's prefixed ValueError instead
    // of a conversion error.
    if (!PyUnicode_Check(key)) {
      return spec_value_error(fmt::format("{} field names must be strings", context));
    }
    std::string name = PY_TRY(str_value(key));
    bool ok = false;
    for (std::string_view a : allowed) ok = ok || a == name;
    // With `context` "secondary index field", a key "name" gives "invalid secondary index:
    // secondary index field does not accept field 'name'".
    if (!ok) return spec_value_error(fmt::format("{} does not accept field '{}'", context, name));
  }
  return {};
}

PyResult<std::string> read_index_spec_str(PyObject* value, std::string_view name) {
  // A value that is not a str is a ValueError here, unlike the TypeError for a wrong container.
  if (!PyUnicode_Check(value)) return spec_value_error(fmt::format("{} must be a string", name));
  return str_value(value);
}

// The value of `key`, or null when it is missing or None.
PyResult<PyRef> lookup(PyObject* dict, const char* key) { return dict_opt_object(dict, key); }

PyResult<SecondaryIndexFieldManifest> parse_field(PyObject* item, bool edge) {
  if (!PyDict_Check(item)) return spec_type_error("field must be a mapping");
  // One allowed set serves both sources. Which of "key" and "field" is then required, and read,
  // depends on the source.
  PY_TRY(check_index_spec_fields(item, {"source", "key", "field"}, "secondary index field"));
  PyRef source_obj = PY_TRY(lookup(item, "source"));
  // lookup gives null for None as well, so {"source": None} is reported as missing, not as a wrong
  // type.
  if (!source_obj) return spec_value_error("field source is required");
  std::string source = PY_TRY(read_index_spec_str(source_obj.get(), "field source"));
  if (source == "property") {
    PyRef key = PY_TRY(lookup(item, "key"));
    if (!key) return spec_value_error("property fields require key");
    return SecondaryIndexFieldManifest::property(PY_TRY(read_index_spec_str(key.get(), "property key")));
  }
  if (source == "metadata") {
    PyRef field = PY_TRY(lookup(item, "field"));
    if (!field) return spec_value_error("metadata fields require field");
    std::string name = PY_TRY(read_index_spec_str(field.get(), "metadata field"));
    // The tables differ: From, To, ValidFrom and ValidTo exist only for edges, Key only for nodes.
    // The same spec can therefore pass for one and fail for the other.
    if (edge) return SecondaryIndexFieldManifest::edge_metadata(PY_TRY(parse_edge_index_metadata_field(name)));
    return SecondaryIndexFieldManifest::node_metadata(PY_TRY(parse_node_index_metadata_field(name)));
  }
  return spec_value_error(
      fmt::format("field source must be 'property' or 'metadata', got '{}'", source));
}

}  // namespace

// Accepted names come from node_metadata_field_name, so parsing agrees with that function's
// spelling. A further enum value is refused until it is added to kFields.
PyResult<NodeMetadataField> parse_node_index_metadata_field(std::string_view name) {
  static constexpr std::array kFields = {NodeMetadataField::Id, NodeMetadataField::Key,
                                         NodeMetadataField::Weight, NodeMetadataField::CreatedAt,
                                         NodeMetadataField::UpdatedAt};
  for (NodeMetadataField f : kFields) {
    if (node_metadata_field_name(f) == name) return f;
  }
  return spec_value_error(fmt::format("unsupported node metadata field '{}'", name));
}

// Works like the node version, with edge_metadata_field_name giving the spelling and kFields the
// accepted set.
PyResult<EdgeMetadataField> parse_edge_index_metadata_field(std::string_view name) {
  static constexpr std::array kFields = {
      EdgeMetadataField::Id,        EdgeMetadataField::From,      EdgeMetadataField::To,
      EdgeMetadataField::Weight,    EdgeMetadataField::CreatedAt, EdgeMetadataField::UpdatedAt,
      EdgeMetadataField::ValidFrom, EdgeMetadataField::ValidTo};
  for (EdgeMetadataField f : kFields) {
    if (edge_metadata_field_name(f) == name) return f;
  }
  return spec_value_error(fmt::format("unsupported edge metadata field '{}'", name));
}

PyResult<PropertyIndexSpec> parse_index_spec(PyObject* spec, bool edge) {
  if (!PyDict_Check(spec)) return spec_type_error("spec must be a mapping");
  // Stray keys are refused before kind and fields are read, so {"kind": "bad", "extra": 1} reports
  // "extra".
  PY_TRY(check_index_spec_fields(spec, {"fields", "kind"}, "secondary index spec"));
  PropertyIndexSpec out;
  PyRef kind_obj = PY_TRY(lookup(spec, "kind"));
  if (!kind_obj) return spec_value_error("kind is required");
  std::string kind = PY_TRY(read_index_spec_str(kind_obj.get(), "kind"));
  if (kind == "equality") {
    out.kind = SecondaryIndexKind::Equality;
  } else if (kind == "range") {
    out.kind = SecondaryIndexKind::Range;
  } else {
    // The comparison is exact: "Range" fails here, and the message quotes it as given.
    return spec_value_error(fmt::format("kind must be 'equality' or 'range', got '{}'", kind));
  }
  PyRef fields = PY_TRY(lookup(spec, "fields"));
  if (!fields) return spec_value_error("fields are required");
  // Only a list or a subclass of it passes; a tuple is refused with TypeError.
  if (!PyList_Check(fields.get())) return spec_type_error("fields must be a list");
  // The size is read once, so entries appended during the loop are not visited. An empty list
  // skips the loop and gives a spec without fields.
  Py_ssize_t n = PyList_Size(fields.get());
  if (n < 0) return fail_pending();
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A field's lookups may run Python code that changes the list; an index
    // past its end then fails with IndexError instead of reading freed memory.
    PyRef item = PyRef::borrow(PyList_GetItem(fields.get(), i));
    if (!item) return fail_pending();
    // Fields keep the order of the list. Each entry is parsed on its own, so duplicates are not
    // detected here.
    out.fields.push_back(PY_TRY(parse_field(item.get(), edge)));
  }
  return out;
}

}  // namespace velstrand::py
