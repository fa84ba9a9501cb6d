// The output side of schemas: the dictionaries NodeSchemaInfo.schema and
// EdgeSchemaInfo.schema are made of, built anew on every call.
#include "convert/schema_to_py.h"

#include "convert/result_writers.h"

namespace velstrand::py {

namespace {

// one_rule_to_py indexes this with the numeric value of a SchemaValueType, so the order has to
// follow the enum's: value 2 reads "uint". A new enumerator needs its text here, or the lookup
// would read past the array.
constexpr const char* kTypeTexts[] = {"bool", "int", "uint", "float", "number",
                                      "string", "bytes", "array", "map"};
// Indexed the same way by the presence enum of the dense and sparse vector rules; value 1 reads
// "required".
constexpr const char* kPresenceTexts[] = {"optional", "required", "forbidden"};

// Stores the converted optional part, or None when it is absent.
template <typename T, typename Conv>
PyResult<void> set_key_opt_object(PyObject* dict, const char* key, const std::optional<T>& part,
                                  Conv&& conv) {
  // The key is stored even when the part is absent, so the dict has the same keys for every schema
  // and readers need no membership test.
  if (!part) return set_key_object(dict, key, py_none());
  // conv runs only on a present part. If it fails, the PyResult overload of set_key_object hands
  // the failure on before touching the dict.
  return set_key_object(dict, key, conv(*part));
}

// The bound goes through schema_value_to_py and so keeps its number type: an unsigned 5 gives
// "value": {"type": "uint", "value": 5}, a signed 5 gives "value": 5.
PyResult<PyRef> numeric_bound_to_py(const SchemaNumericBoundManifest& b) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key_object(d.get(), "value", schema_value_to_py(b.value)));
  PY_TRY(set_key(d.get(), "inclusive", b.inclusive));
  return d;
}

// A side without a limit is None rather than left out; with only a minimum set, "min" is a nested
// bound dict and "max" is None.
PyResult<PyRef> numeric_rule_to_py(const NumericFieldSchemaManifestRule& r) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key_opt_object(d.get(), "min", r.min, numeric_bound_to_py));
  PY_TRY(set_key_opt_object(d.get(), "max", r.max, numeric_bound_to_py));
  PY_TRY(set_key(d.get(), "finite", r.finite));
  return d;
}

// Shared by a node schema's "label_constraints" and an edge schema's "from" and "to", so a key
// changed here changes in all three places.
PyResult<PyRef> label_constraints_to_py(const SchemaLabelNames& r) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "all_of", r.all_of));
  PY_TRY(set_key(d.get(), "any_of", r.any_of));
  PY_TRY(set_key(d.get(), "none_of", r.none_of));
  return d;
}

PyResult<PyRef> validity_rule_to_py(const EdgeValiditySchemaManifestRule& r) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "require_valid_from_before_valid_to", r.require_valid_from_before_valid_to));
  PY_TRY(set_key(d.get(), "valid_from_min", r.valid_from_min));
  PY_TRY(set_key(d.get(), "valid_from_max", r.valid_from_max));
  PY_TRY(set_key(d.get(), "valid_to_min", r.valid_to_min));
  PY_TRY(set_key(d.get(), "valid_to_max", r.valid_to_max));
  PY_TRY(set_key(d.get(), "allow_open_ended_valid_to", r.allow_open_ended_valid_to));
  return d;
}

// Here enum_values is converted whole by set_key, unlike the property rule's list, whose PropValue
// items have to pass through schema_value_to_py one by one.
PyResult<PyRef> key_rule_to_py(const StringFieldSchemaManifestRule& r) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "min_bytes", r.min_bytes));
  PY_TRY(set_key(d.get(), "max_bytes", r.max_bytes));
  PY_TRY(set_key(d.get(), "enum_values", r.enum_values));
  return d;
}

PyResult<PyRef> dense_vector_rule_to_py(const DenseVectorSchemaSpec& r) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "presence", kPresenceTexts[static_cast<size_t>(r.presence)]));
  PY_TRY(set_key(d.get(), "dimension", r.dimension));
  return d;
}

PyResult<PyRef> sparse_vector_rule_to_py(const SparseVectorSchemaManifestRule& r) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "presence", kPresenceTexts[static_cast<size_t>(r.presence)]));
  PY_TRY(set_key(d.get(), "min_entries", r.min_entries));
  PY_TRY(set_key(d.get(), "max_entries", r.max_entries));
  PY_TRY(set_key(d.get(), "max_dimension_id", r.max_dimension_id));
  return d;
}

// The keys do not depend on the types the rule lists: a rule for strings alone still carries the
// numeric, bytes, array and map limits.
PyResult<PyRef> one_rule_to_py(const PropertySchemaManifestRule& r) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "required", r.required));
  PY_TRY(set_key(d.get(), "nullable", r.nullable));
  std::vector<PyRef> types;
  // Keeps the order of r.types: enum values 1 and 3 become ["int", "float"], and no types become
  // an empty list. On a failure the early return destroys the vector, which releases the strs made
  // so far.
  for (SchemaValueType t : r.types) types.push_back(PY_TRY(to_py(kTypeTexts[static_cast<size_t>(t)])));
  PY_TRY(set_key_object(d.get(), "types", list_from_objects(std::move(types))));
  PY_TRY(set_key_opt_object(d.get(), "numeric_min", r.numeric_min, numeric_bound_to_py));
  PY_TRY(set_key_opt_object(d.get(), "numeric_max", r.numeric_max, numeric_bound_to_py));
  PY_TRY(set_key(d.get(), "string_min_bytes", r.string_min_bytes));
  PY_TRY(set_key(d.get(), "string_max_bytes", r.string_max_bytes));
  PY_TRY(set_key(d.get(), "bytes_min_len", r.bytes_min_len));
  PY_TRY(set_key(d.get(), "bytes_max_len", r.bytes_max_len));
  PY_TRY(set_key(d.get(), "array_min_items", r.array_min_items));
  PY_TRY(set_key(d.get(), "array_max_items", r.array_max_items));
  PY_TRY(set_key(d.get(), "map_min_entries", r.map_min_entries));
  PY_TRY(set_key(d.get(), "map_max_entries", r.map_max_entries));
  std::vector<PyRef> values;
  // Goes item by item so that an unsigned 5 and a signed 5 among the allowed values still look
  // different in Python.
  for (const PropValue& v : r.enum_values) values.push_back(PY_TRY(schema_value_to_py(v)));
  PY_TRY(set_key_object(d.get(), "enum_values", list_from_objects(std::move(values))));
  return d;
}

// Whatever is not Reject reads as "allow", so a further enumerator would be reported as "allow"
// until it gets a text of its own.
const char* additional_text(AdditionalPropertiesManifest a) {
  return a == AdditionalPropertiesManifest::Reject ? "reject" : "allow";
}

}  // namespace

// Calls itself for array items and map values, so a UInt is tagged at any depth: an array of
// unsigned 1 and text "a" becomes [{"type": "uint", "value": 1}, "a"]. Each level of nesting takes
// one more native call.
PyResult<PyRef> schema_value_to_py(const PropValue& v) {
  switch (v.tag()) {
    case PropTag::Null: return py_none();
    case PropTag::Bool: return to_py(v.as_bool());
    case PropTag::Int: return to_py(v.as_int());
    // Python has a single int type, so a plain number would lose the difference between Int and
    // UInt.
    case PropTag::UInt: {
      PyRef d = PY_TRY(new_dict());
      PY_TRY(set_key(d.get(), "type", "uint"));
      PY_TRY(set_key(d.get(), "value", v.as_uint()));
      return d;
    }
    case PropTag::Float: return to_py(v.as_float());
    case PropTag::String: return to_py(v.as_string());
    case PropTag::Bytes: {
      const auto& b = v.as_bytes();
      // Copies the data by explicit length, so zero bytes inside the value are kept and the result
      // does not depend on v staying alive.
      return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                               static_cast<Py_ssize_t>(b.size())));
    }
    case PropTag::Array: {
      std::vector<PyRef> items;
      for (const PropValue& item : v.as_array()) items.push_back(PY_TRY(schema_value_to_py(item)));
      return list_from_objects(std::move(items));
    }
    case PropTag::Map: {
      PyRef d = PY_TRY(new_dict());
      for (const auto& [k, item] : v.as_map()) {
        PyRef key = PY_TRY(to_py(k));
        PyRef value = PY_TRY(schema_value_to_py(item));
        // PyDict_SetItem takes references of its own; key and value drop theirs at the end of each
        // pass.
        if (PyDict_SetItem(d.get(), key.get(), value.get()) != 0) return fail_pending();
      }
      return d;
    }
  }
  // Reached only by a tag that none of the cases names; each case above returns.
  return py_none();
}

// Converts the whole property map, not one rule: each name leads to the dict one_rule_to_py makes,
// in the map's iteration order. No properties give an empty dict, not None.
PyResult<PyRef> property_rule_to_py(const PropertySchemaManifestMap& properties) {
  PyRef d = PY_TRY(new_dict());
  for (const auto& [name, rule] : properties) {
    PyRef key = PY_TRY(to_py(name));
    PyRef value = PY_TRY(one_rule_to_py(rule));
    if (PyDict_SetItem(d.get(), key.get(), value.get()) != 0) return fail_pending();
  }
  return d;
}

// The optional parts go through set_key_opt_object, so a schema without them shows None under
// their keys; only "additional_properties" and "properties" are filled for every schema.
PyResult<PyRef> node_schema_to_py(const NodeSchemaSpec& s) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "additional_properties", additional_text(s.additional_properties)));
  PY_TRY(set_key_object(d.get(), "properties", property_rule_to_py(s.properties)));
  PY_TRY(set_key_opt_object(d.get(), "key", s.key, key_rule_to_py));
  PY_TRY(set_key_opt_object(d.get(), "label_constraints", s.label_constraints, label_constraints_to_py));
  PY_TRY(set_key_opt_object(d.get(), "weight", s.weight, numeric_rule_to_py));
  PY_TRY(set_key_opt_object(d.get(), "dense_vector", s.dense_vector, dense_vector_rule_to_py));
  PY_TRY(set_key_opt_object(d.get(), "sparse_vector", s.sparse_vector, sparse_vector_rule_to_py));
  return d;
}

// Follows node_schema_to_py, with endpoint rules, the self-loop flag and validity in place of the
// key, label and vector rules.
PyResult<PyRef> edge_schema_to_py(const EdgeSchemaSpec& s) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "additional_properties", additional_text(s.additional_properties)));
  PY_TRY(set_key_object(d.get(), "properties", property_rule_to_py(s.properties)));
  PY_TRY(set_key_opt_object(d.get(), "from", s.from, label_constraints_to_py));
  PY_TRY(set_key_opt_object(d.get(), "to", s.to, label_constraints_to_py));
  PY_TRY(set_key(d.get(), "allow_self_loops", s.allow_self_loops));
  PY_TRY(set_key_opt_object(d.get(), "weight", s.weight, numeric_rule_to_py));
  PY_TRY(set_key_opt_object(d.get(), "validity", s.validity, validity_rule_to_py));
  return d;
}

}  // namespace velstrand::py
