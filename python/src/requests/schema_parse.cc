// Parsers of the node and edge schema dictionaries of the schema methods.
#include "requests/schema_parse.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "convert/dict_readers.h"
#include "core/decimal_text.h"
#include "convert/py_values.h"
#include "requests/request_conventions.h"

namespace velstrand::py {

namespace {

// A section dict: absent (null) when missing or None; TypeError "{} must be
// a mapping" for anything but a dict; its keys checked against `allowed`.
PyResult<PyRef> section(PyObject* dict, const char* key, std::string_view context,
                        std::initializer_list<std::string_view> allowed) {
  // Null comes back before the dict check, so callers can tell an absent section from an empty
  // one: 'key': None leaves the node schema with no key rule, while 'key': {} gives a rule with no
  // limits set.
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return v;
  if (!PyDict_Check(v.get())) return type_error(fmt::format("{} must be a mapping", context));
  PY_TRY(reject_unknown_fields(v.get(), context, allowed));
  return v;
}

PyResult<std::optional<uint64_t>> opt_u64(PyObject* dict, const char* key) {
  return dict_opt_u64(dict, key);
}

// An absent list and an empty list both come back as an empty vector, so callers cannot tell them
// apart.
PyResult<std::vector<std::string>> opt_str_seq(PyObject* dict, const char* key) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return std::vector<std::string>();
  return str_sequence_value(v.get());
}

// The bound stays optional so that no limit differs from a limit of zero. `context` must already
// name the bound itself, since the messages here and in parse_numeric_bound start with it.
PyResult<std::optional<SchemaNumericBoundManifest>> opt_bound(PyObject* dict, const char* key,
                                                             const std::string& context) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return std::optional<SchemaNumericBoundManifest>();
  if (!PyDict_Check(v.get())) return type_error(fmt::format("{} must be a mapping", context));
  return std::optional<SchemaNumericBoundManifest>(PY_TRY(parse_numeric_bound(v.get(), context)));
}

// A schema without the field accepts undeclared properties; rejecting them has to be asked for.
// The comparison is exact, so 'Allow' is a ValueError.
PyResult<AdditionalPropertiesManifest> parse_additional_properties(PyObject* schema) {
  std::optional<std::string> text = PY_TRY(dict_opt_str(schema, "additional_properties"));
  if (!text || *text == "allow") return AdditionalPropertiesManifest::Allow;
  if (*text == "reject") return AdditionalPropertiesManifest::Reject;
  return value_error(
      fmt::format("additional_properties must be 'allow' or 'reject', got '{}'", *text));
}

// Shared by the dense and sparse sections. It runs only when the section exists, so Optional here
// means a section that gives no presence, not a missing section.
PyResult<VectorPresenceManifest> parse_vector_presence(PyObject* dict) {
  std::optional<std::string> text = PY_TRY(dict_opt_str(dict, "presence"));
  if (!text || *text == "optional") return VectorPresenceManifest::Optional;
  if (*text == "required") return VectorPresenceManifest::Required;
  if (*text == "forbidden") return VectorPresenceManifest::Forbidden;
  return value_error(fmt::format(
      "vector presence must be 'optional', 'required', or 'forbidden', got '{}'", *text));
}

PyResult<std::optional<SchemaLabelNames>> parse_label_constraints(PyObject* dict, const char* key,
                                                                  std::string_view context) {
  PyRef s = PY_TRY(section(dict, key, context, {"all_of", "any_of", "none_of"}));
  // No section and an empty section stay distinct: {} yields a SchemaLabelNames with three empty
  // lists, a missing one yields no value at all.
  if (!s) return std::optional<SchemaLabelNames>();
  SchemaLabelNames out;
  out.all_of = PY_TRY(opt_str_seq(s.get(), "all_of"));
  out.any_of = PY_TRY(opt_str_seq(s.get(), "any_of"));
  out.none_of = PY_TRY(opt_str_seq(s.get(), "none_of"));
  return std::optional<SchemaLabelNames>(std::move(out));
}

// The key looked up is fixed to "weight"; `context` only changes the messages, so that node and
// edge schemas can share the parser.
PyResult<std::optional<NumericFieldSchemaManifestRule>> parse_numeric_rule(PyObject* dict,
                                                                           std::string_view context) {
  PyRef s = PY_TRY(section(dict, "weight", context, {"min", "max", "finite"}));
  if (!s) return std::optional<NumericFieldSchemaManifestRule>();
  NumericFieldSchemaManifestRule out;
  out.min = PY_TRY(opt_bound(s.get(), "min", fmt::format("{} min", context)));
  out.max = PY_TRY(opt_bound(s.get(), "max", fmt::format("{} max", context)));
  // Finiteness is on unless it is turned off, but only once the section exists: 'weight': {} gives
  // a rule with finite true and no bounds, while leaving weight out gives no rule.
  out.finite = PY_TRY(dict_opt_bool(s.get(), "finite")).value_or(true);
  return std::optional<NumericFieldSchemaManifestRule>(std::move(out));
}

// A UInt for a typed unsigned literal, nothing for any other dict.
PyResult<std::optional<PropValue>> parse_uint_literal(PyObject* dict) {
  // Only a dict whose "type" is exactly the str "uint" is claimed here. {'type': 3} and {'type':
  // 'text'} return nothing, without an error, and literal_at then reads them as ordinary maps.
  PyRef type = PY_TRY(dict_get_item(dict, "type"));
  if (!type || !PyUnicode_Check(type.get())) return std::optional<PropValue>();
  std::string text = PY_TRY(str_value(type.get()));
  if (text != "uint") return std::optional<PropValue>();
  // From here on the dict is committed to being a uint literal, so extra keys are an error instead
  // of a reason to fall back to a map. {'type': 'uint', 'value': 5, 'unit': 's'} is refused.
  PY_TRY(reject_unknown_fields(dict, "schema uint literal", {"type", "value"}));
  PyRef value = PY_TRY(dict_get_item(dict, "value"));
  if (!value) return value_error("schema uint literal value is required");
  // A Python bool is a subclass of int, so it has to be refused before the integer conversion, or
  // True could pass as 1.
  if (PyBool_Check(value.get())) return type_error("schema uint literal value must be int or str, not bool");
  if (PyUnicode_Check(value.get())) {
    std::string s = PY_TRY(str_value(value.get()));
    auto v = parse_u64_decimal_text(s);
    if (!v) return value_error("schema uint literal string value must be a valid u64");
    return std::optional<PropValue>(PropValue::uint64(*v));
  }
  return std::optional<PropValue>(PropValue::uint64(
      PY_TRY(named_value("schema uint literal value", [&] { return u64_value(value.get()); }))));
}

// Turns one Python value into a PropValue by trying the kinds in a fixed order, recursing for
// list, tuple and dict members. The order matters because Python types overlap: bool is also an
// int, and an object with __index__ or __float__ may also be a container.
PyResult<PropValue> literal_at(PyObject* v, int depth) {
  // The outermost value has depth 0 and each container adds one, so a scalar inside 256 nested
  // lists is at depth 256 and is accepted, while one inside 257 lists is refused. The check comes
  // first, before the value is inspected or recursed into.
  if (depth > kMaxSchemaLiteralDepth) {
    return value_error(fmt::format("schema literal nests deeper than {} levels", kMaxSchemaLiteralDepth));
  }
  if (v == Py_None) return PropValue::null();
  // This must precede the integer branch: bool supports __index__, so True would otherwise be
  // stored as the integer 1.
  if (PyBool_Check(v)) return PropValue::boolean(v == Py_True);
  // Takes any object with __index__, not just int. A failed __index__ or a result outside 64 bits
  // does not return here but goes on below.
  if (PyIndex_Check(v)) {
    PyRef index = PyRef::steal(PyNumber_Index(v));
    if (index) {
      int overflow = 0;
      long long r = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      // -1 is both a real value and the error marker of the conversion, so it counts as a failure
      // only when an exception is pending. The literal -1 therefore stays an int64.
      if (overflow == 0 && !(r == -1 && PyErr_Occurred())) return PropValue::int64(r);
    }
    // An exception left by __index__ must be dropped before the next Python calls, which expect
    // none to be pending.
    PyErr_Clear();
    // A plain int that does not fit stops here. Otherwise the float branch would take it and round
    // it: 9223372036854775809 would become 9223372036854775808.0. Objects of other types go on to
    // the float conversion.
    if (PY_TRY(type_name_of(v)) == "int") {
      return value_error(
          "schema integer literals must fit signed i64; use {'type': 'uint', 'value': ...} for "
          "unsigned u64 values");
    }
  }
  // PyFloat_AsDouble honours __float__, which a str subclass may define, so strings are kept out
  // to stay strings. Bytes, lists and dicts normally fail the conversion, and clearing that error
  // lets the branches below try them.
  if (!PyUnicode_Check(v)) {
    double d = PyFloat_AsDouble(v);
    if (!(d == -1.0 && PyErr_Occurred())) {
      // NaN and the infinities are refused wherever they appear, including inside arrays and maps,
      // since members come through this function too.
      if (!std::isfinite(d)) return value_error("schema numeric literals must be finite");
      return PropValue::float64(d);
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(v)) return PropValue::string(PY_TRY(str_value(v)));
  if (PyBytes_Check(v)) {
    // The length comes from the object and not from a terminator, so zero bytes inside the data
    // are kept: b'a\x00b' gives three bytes.
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AsString(v));
    return PropValue::bytes(PropBytes(p, p + PyBytes_Size(v)));
  }
  if (PyByteArray_Check(v)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AsString(v));
    return PropValue::bytes(PropBytes(p, p + PyByteArray_Size(v)));
  }
  if (PyList_Check(v) || PyTuple_Check(v)) {
    PyRef seq = PyRef::steal(PySequence_Fast(v, "schema literal"));
    if (!seq) return fail_pending();
    Py_ssize_t n = PySequence_Size(seq.get());
    PropArray items;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // For a list, PySequence_Fast returns the same list and not a copy. Converting an element
      // can run Python code that shortens it; the fetch then fails with an IndexError, which is
      // passed on.
      PyRef item = PyRef::steal(PySequence_GetItem(seq.get(), i));
      if (!item) return fail_pending();
      items.push_back(PY_TRY(literal_at(item.get(), depth + 1)));
    }
    return PropValue::array(std::move(items));
  }
  if (PyDict_Check(v)) {
    // The uint form is looked for at every depth, so [{'type': 'uint', 'value': 7}] is an array
    // holding an unsigned 7 and not an array holding a map.
    if (auto u = PY_TRY(parse_uint_literal(v))) return std::move(*u);
    PropMap map;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(v, &pos, &key, &item)) {
      std::string k = PY_TRY(str_value(key));
      PyRef held = PyRef::borrow(item);
      map.insert_or_assign(std::move(k), PY_TRY(literal_at(held.get(), depth + 1)));
    }
    return PropValue::map(std::move(map));
  }
  std::string name = PY_TRY(type_name_of(v));
  return type_error(fmt::format("Unsupported schema literal type: {}", name));
}

// Reads one entry of `properties`. Minimums and maximums are not compared here, so
// string_min_bytes 10 with string_max_bytes 5 still parses.
PyResult<PropertySchemaManifestRule> parse_property_rule(PyObject* rule, const std::string& context) {
  PY_TRY(reject_unknown_fields(
      rule, context,
      {"required", "nullable", "types", "numeric_min", "numeric_max", "string_min_bytes",
       "string_max_bytes", "bytes_min_len", "bytes_max_len", "array_min_items", "array_max_items",
       "map_min_entries", "map_max_entries", "enum_values"}));
  PropertySchemaManifestRule out;
  if (PyRef e = PY_TRY(dict_opt_object(rule, "enum_values"))) {
    if (!PyList_Check(e.get())) return type_error(fmt::format("{} enum_values must be a list", context));
    // The size is read again on each pass because converting a literal can run Python code that
    // changes the list. PyList_GetItem only lends its reference, hence the PyRef around the item.
    for (Py_ssize_t i = 0; i < PyList_Size(e.get()); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(e.get(), i));
      out.enum_values.push_back(PY_TRY(schema_literal_from_py(item.get())));
    }
  }
  // With no fields given, a property may be missing and may be null: required defaults to false
  // and nullable to true.
  out.required = PY_TRY(dict_opt_bool(rule, "required")).value_or(false);
  out.nullable = PY_TRY(dict_opt_bool(rule, "nullable")).value_or(true);
  if (PyRef t = PY_TRY(dict_opt_object(rule, "types"))) {
    if (!PyList_Check(t.get())) return type_error(fmt::format("{} {} must be a list", context, "types"));
    for (Py_ssize_t i = 0; i < PyList_Size(t.get()); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(t.get(), i));
      // The cast relies on parse_schema_value_type numbering the types exactly as SchemaValueType
      // does; a change to one needs the same change to the other.
      out.types.push_back(static_cast<SchemaValueType>(PY_TRY(parse_schema_value_type(item.get()))));
    }
  }
  // The suffix builds the full path for messages. For a node property 'age' whose bound lacks its
  // value, the error reads "node schema properties['age'] numeric_min value is required".
  out.numeric_min = PY_TRY(opt_bound(rule, "numeric_min", context + " numeric_min"));
  out.numeric_max = PY_TRY(opt_bound(rule, "numeric_max", context + " numeric_max"));
  out.string_min_bytes = PY_TRY(opt_u64(rule, "string_min_bytes"));
  out.string_max_bytes = PY_TRY(opt_u64(rule, "string_max_bytes"));
  out.bytes_min_len = PY_TRY(opt_u64(rule, "bytes_min_len"));
  out.bytes_max_len = PY_TRY(opt_u64(rule, "bytes_max_len"));
  out.array_min_items = PY_TRY(opt_u64(rule, "array_min_items"));
  out.array_max_items = PY_TRY(opt_u64(rule, "array_max_items"));
  out.map_min_entries = PY_TRY(opt_u64(rule, "map_min_entries"));
  out.map_max_entries = PY_TRY(opt_u64(rule, "map_max_entries"));
  return out;
}

}  // namespace

PyResult<PropValue> schema_literal_from_py(PyObject* value) { return literal_at(value, 0); }

// The value goes through the general literal parser, so a bound can be a uint literal above the
// signed range. Nothing here requires it to be a number; {'value': 'x'} parses as a string bound.
PyResult<SchemaNumericBoundManifest> parse_numeric_bound(PyObject* bound, std::string_view context) {
  PY_TRY(reject_unknown_fields(bound, context, {"value", "inclusive"}));
  PyRef value = PY_TRY(dict_get_item(bound, "value"));
  if (!value) return value_error(fmt::format("{} value is required", context));
  SchemaNumericBoundManifest out;
  out.value = PY_TRY(schema_literal_from_py(value.get()));
  // A bound includes its own value unless told otherwise: {'value': 0} as a minimum is read as
  // inclusive.
  out.inclusive = PY_TRY(dict_opt_bool(bound, "inclusive")).value_or(true);
  return out;
}

// Shared by node and edge schemas. A missing `properties` gives an empty map, the same as an empty
// dict, and the first bad rule ends the parse with nothing returned.
PyResult<PropertySchemaManifestMap> parse_property_rules(PyObject* schema,
                                                         std::string_view schema_context) {
  PropertySchemaManifestMap out;
  PyRef props = PY_TRY(dict_opt_object(schema, "properties"));
  if (!props) return out;
  if (!PyDict_Check(props.get())) {
    return type_error(fmt::format("{} properties must be a mapping of property schemas", schema_context));
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* rule = nullptr;
  while (PyDict_Next(props.get(), &pos, &key, &rule)) {
    // PyDict_Next lends its references, so key and rule are wrapped before the calls below that
    // can run Python code.
    PyRef held_key = PyRef::borrow(key);
    PyRef held_rule = PyRef::borrow(rule);
    // The name is converted before the rule is checked because the messages for a bad rule quote
    // it.
    std::string name = PY_TRY(str_value(held_key.get()));
    if (!PyDict_Check(held_rule.get())) {
      return type_error(fmt::format("{} properties['{}'] must be a mapping", schema_context, name));
    }
    std::string context = fmt::format("{} properties['{}']", schema_context, name);
    PropertySchemaManifestRule parsed = PY_TRY(parse_property_rule(held_rule.get(), context));
    out.insert_or_assign(std::move(name), std::move(parsed));
  }
  return out;
}

// Unknown keys are refused before anything is read, so a misspelt section name is an error and not
// a silently missing rule. Each optional section is set on the result only when the dict has it.
PyResult<NodeSchemaSpec> parse_node_schema(PyObject* schema) {
  PY_TRY(reject_unknown_fields(schema, "node schema",
                               {"additional_properties", "properties", "key", "label_constraints",
                                "weight", "dense_vector", "sparse_vector"}));
  NodeSchemaSpec out;
  out.additional_properties = PY_TRY(parse_additional_properties(schema));
  out.properties = PY_TRY(parse_property_rules(schema, "node schema"));
  if (PyRef k = PY_TRY(section(schema, "key", "node schema key", {"min_bytes", "max_bytes", "enum_values"}))) {
    StringFieldSchemaManifestRule key;
    key.min_bytes = PY_TRY(opt_u64(k.get(), "min_bytes"));
    key.max_bytes = PY_TRY(opt_u64(k.get(), "max_bytes"));
    key.enum_values = PY_TRY(opt_str_seq(k.get(), "enum_values"));
    out.key = std::move(key);
  }
  out.label_constraints = PY_TRY(
      parse_label_constraints(schema, "label_constraints", "node schema label_constraints"));
  out.weight = PY_TRY(parse_numeric_rule(schema, "node schema weight"));
  if (PyRef d = PY_TRY(section(schema, "dense_vector", "node schema dense_vector", {"presence", "dimension"}))) {
    DenseVectorSchemaSpec dense;
    dense.presence = PY_TRY(parse_vector_presence(d.get()));
    dense.dimension = PY_TRY(opt_u64(d.get(), "dimension"));
    out.dense_vector = dense;
  }
  if (PyRef s = PY_TRY(section(schema, "sparse_vector", "node schema sparse_vector",
                               {"presence", "min_entries", "max_entries", "max_dimension_id"}))) {
    SparseVectorSchemaManifestRule sparse;
    sparse.presence = PY_TRY(parse_vector_presence(s.get()));
    sparse.min_entries = PY_TRY(opt_u64(s.get(), "min_entries"));
    sparse.max_entries = PY_TRY(opt_u64(s.get(), "max_entries"));
    // Read separately from the counts above because it is a 32-bit value, while they are 64-bit.
    if (PyRef m = PY_TRY(dict_opt_object(s.get(), "max_dimension_id"))) {
      sparse.max_dimension_id = PY_TRY(named_value("node schema sparse_vector max_dimension_id",
                                                   [&] { return u32_value(m.get()); }));
    }
    out.sparse_vector = sparse;
  }
  return out;
}

// `from` and `to` take the same all_of, any_of and none_of form as a node's label_constraints.
// Self loops are allowed unless the schema turns them off.
PyResult<EdgeSchemaSpec> parse_edge_schema(PyObject* schema) {
  PY_TRY(reject_unknown_fields(schema, "edge schema",
                               {"additional_properties", "properties", "from", "to",
                                "allow_self_loops", "weight", "validity"}));
  EdgeSchemaSpec out;
  out.additional_properties = PY_TRY(parse_additional_properties(schema));
  out.properties = PY_TRY(parse_property_rules(schema, "edge schema"));
  out.from = PY_TRY(parse_label_constraints(schema, "from", "edge schema from"));
  out.to = PY_TRY(parse_label_constraints(schema, "to", "edge schema to"));
  out.allow_self_loops = PY_TRY(dict_opt_bool(schema, "allow_self_loops")).value_or(true);
  out.weight = PY_TRY(parse_numeric_rule(schema, "edge schema weight"));
  if (PyRef v = PY_TRY(section(schema, "validity", "edge schema validity",
                               {"require_valid_from_before_valid_to", "valid_from_min",
                                "valid_from_max", "valid_to_min", "valid_to_max",
                                "allow_open_ended_valid_to"}))) {
    EdgeValiditySchemaManifestRule r;
    r.require_valid_from_before_valid_to =
        PY_TRY(dict_opt_bool(v.get(), "require_valid_from_before_valid_to")).value_or(false);
    // The four limits are signed, so negative times can be given, and each stays unset when
    // absent. An empty validity dict yields a rule with no limits, no ordering requirement and
    // open ends allowed.
    r.valid_from_min = PY_TRY(dict_opt_i64(v.get(), "valid_from_min"));
    r.valid_from_max = PY_TRY(dict_opt_i64(v.get(), "valid_from_max"));
    r.valid_to_min = PY_TRY(dict_opt_i64(v.get(), "valid_to_min"));
    r.valid_to_max = PY_TRY(dict_opt_i64(v.get(), "valid_to_max"));
    r.allow_open_ended_valid_to = PY_TRY(dict_opt_bool(v.get(), "allow_open_ended_valid_to")).value_or(true);
    out.validity = r;
  }
  return out;
}

namespace {

// The `schema` of an entry or a set operation: required, a dict.
PyResult<PyRef> required_schema_dict(PyObject* dict, std::string_view context) {
  // None counts as missing, so 'schema': None is the ValueError below and not the TypeError for a
  // wrong type.
  PyRef v = PY_TRY(dict_opt_object(dict, "schema"));
  if (!v) return value_error(fmt::format("{} schema is required", context));
  if (!PyDict_Check(v.get())) return type_error(fmt::format("{} schema must be a mapping", context));
  return v;
}

// Spec appears only in the return type, so the caller has to name it; Parse is deduced from the
// parser passed in. The result is a vector of pairs and not a map, which keeps the input order and
// repeated labels.
template <typename Spec, typename Parse>
PyResult<std::vector<std::pair<std::string, Spec>>> parse_graph_schema_list(PyObject* schema,
                                                                           const char* key,
                                                                           Parse&& parse) {
  std::vector<std::pair<std::string, Spec>> out;
  const std::string list_context = fmt::format("graph schema {}", key);
  PyRef list = PY_TRY(dict_opt_object(schema, key));
  if (!list) return out;
  if (!PyList_Check(list.get()) && !PyTuple_Check(list.get())) {
    return type_error(fmt::format("{} must be a list or tuple", list_context));
  }
  // Subclasses of list and tuple pass the check above and may define their own __len__, so the
  // size call can raise; a negative size passes that exception on.
  const Py_ssize_t n = PySequence_Size(list.get());
  if (n < 0) return fail_pending();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef entry = PyRef::steal(PySequence_GetItem(list.get(), i));
    if (!entry) return fail_pending();
    // The index is part of the context, as in "graph schema node_schemas[2] schema is required".
    // Errors inside the body start with the parser's own context, such as "node schema key".
    const std::string context = fmt::format("{}[{}]", list_context, i);
    if (!PyDict_Check(entry.get())) {
      return type_error(fmt::format("{} must be a mapping with label and schema", context));
    }
    PY_TRY(reject_unknown_fields(entry.get(), context, {"label", "schema"}));
    std::string label = PY_TRY(dict_req_str(entry.get(), "label"));
    PyRef body = PY_TRY(required_schema_dict(entry.get(), context));
    Spec spec = PY_TRY(parse(body.get()));
    out.emplace_back(std::move(label), std::move(spec));
  }
  return out;
}

}  // namespace

PyResult<GraphSchemaSpec> parse_graph_schema(PyObject* schema) {
  PY_TRY(reject_unknown_fields(schema, "graph schema", {"node_schemas", "edge_schemas"}));
  GraphSchemaSpec out;
  out.node_schemas = PY_TRY(parse_graph_schema_list<NodeSchemaSpec>(schema, "node_schemas", &parse_node_schema));
  out.edge_schemas = PY_TRY(parse_graph_schema_list<EdgeSchemaSpec>(schema, "edge_schemas", &parse_edge_schema));
  return out;
}

// The result's kind tells which schema is filled: node_schema for SetNode, edge_schema for
// SetEdge, neither for the drops.
PyResult<GraphSchemaAlterOperation> parse_graph_schema_operation(PyObject* operation,
                                                                 std::string_view context) {
  if (!PyDict_Check(operation)) return type_error(fmt::format("{} must be a mapping", context));
  PY_TRY(reject_unknown_fields(operation, context, {"kind", "label", "schema"}));
  std::string kind = PY_TRY(dict_req_str(operation, "kind"));
  GraphSchemaAlterOperation out;
  // The label is read before the kind is checked, so an operation with an unknown kind and no
  // label reports the label first.
  out.label = PY_TRY(dict_req_str(operation, "label"));
  if (kind == "drop_node" || kind == "drop_edge") {
    PyRef body = PY_TRY(dict_opt_object(operation, "schema"));
    // A drop with 'schema': None is accepted, since None reads as absent; even an empty dict is
    // refused.
    if (body) {
      return value_error(fmt::format(
          "{} schema is only accepted for set_node and set_edge operations", context));
    }
    out.kind = kind == "drop_node" ? GraphSchemaAlterKind::DropNode : GraphSchemaAlterKind::DropEdge;
    return out;
  }
  if (kind == "set_node" || kind == "set_edge") {
    PyRef body = PY_TRY(required_schema_dict(operation, context));
    if (kind == "set_node") {
      out.kind = GraphSchemaAlterKind::SetNode;
      out.node_schema = PY_TRY(parse_node_schema(body.get()));
    } else {
      out.kind = GraphSchemaAlterKind::SetEdge;
      out.edge_schema = PY_TRY(parse_edge_schema(body.get()));
    }
    return out;
  }
  return value_error(fmt::format(
      "{} kind must be set_node, set_edge, drop_node, or drop_edge, got '{}'", context, kind));
}

}  // namespace velstrand::py
