// The checks of one node or edge record against the schema catalogue, shared by
// the write path (before a write is framed into the WAL) and the checks of
// existing data.
#include "engine/schema/schema_record_check.h"

#include <algorithm>
#include <cmath>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velstrand {

namespace {

using Violation = std::optional<SchemaViolationEntry>;

// The expected and actual texts of one broken rule; the caller adds the
// record and the label.
struct Broken {
  // check_property leaves this for check_properties to fill in, since only the latter builds the
  // text from the key.
  std::string path;
  std::string expected;
  std::string actual;
};
using Outcome = std::optional<Broken>;

// The enum value is the index into the table, so the order of the names must follow the order of
// SchemaValueType, and a new type needs its name at the matching place.
std::string_view type_variant_name(SchemaValueType t) {
  static constexpr std::string_view kNames[] = {"Bool",   "Int",   "UInt",  "Float", "Number",
                                                "String", "Bytes", "Array", "Map"};
  return kNames[static_cast<size_t>(t)];
}

// The lower-case name of a value's kind, used as the actual text when a type rule is broken. A
// string checked against Int and Float gives expected "type in [Int, Float]" and actual "string".
std::string_view value_type_name(const PropValue& v) {
  switch (v.tag()) {
    case PropTag::Null: return "null";
    case PropTag::Bool: return "bool";
    case PropTag::Int: return "int";
    case PropTag::UInt: return "uint";
    case PropTag::Float: return "float";
    case PropTag::String: return "string";
    case PropTag::Bytes: return "bytes";
    case PropTag::Array: return "array";
    case PropTag::Map: return "map";
  }
  return "null";
}

std::string type_list_text(const std::vector<SchemaValueType>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += type_variant_name(types[i]);
  }
  return out + "]";
}

// Weights are shown as plain numbers, so 2.0 reads "2"; property values go through double_debug,
// where the same number reads "2.0".
std::string weight_text(float w) {
  if (std::isnan(w)) return "NaN";
  return fmt::format("{}", w);
}

// Keeps a float recognisable as one in messages. A whole number is formatted without a fraction,
// so 3 becomes "3.0", while 1e+20 already holds an exponent and stays as it is.
std::string double_debug(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Writes the value with its kind around it, so that Int(1), UInt(1) and Float(1.0) can be told
// apart in a message. Arrays and maps recurse into the same buffer: an array of 1 and 2.5 gives
// "Array([Int(1), Float(2.5)])". The recursion is as deep as the value is nested.
void append_debug(std::string& out, const PropValue& v) {
  switch (v.tag()) {
    case PropTag::Null: out += "Null"; return;
    case PropTag::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case PropTag::Int: fmt::format_to(std::back_inserter(out), "Int({})", v.as_int()); return;
    case PropTag::UInt: fmt::format_to(std::back_inserter(out), "UInt({})", v.as_uint()); return;
    case PropTag::Float: out += "Float(" + double_debug(v.as_float()) + ")"; return;
    // The debug format quotes the text and escapes special characters, so a line break inside a
    // value does not break the message.
    case PropTag::String: fmt::format_to(std::back_inserter(out), "String({:?})", v.as_string()); return;
    case PropTag::Bytes: {
      const auto& b = v.as_bytes();
      fmt::format_to(std::back_inserter(out), "Bytes([{}])", fmt::join(b.begin(), b.end(), ", "));
      return;
    }
    case PropTag::Array: {
      out += "Array([";
      bool first = true;
      for (const PropValue& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += "])";
      return;
    }
    case PropTag::Map: {
      out += "Map({";
      bool first = true;
      for (const auto& [k, item] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        fmt::format_to(std::back_inserter(out), "{:?}: ", k);
        append_debug(out, item);
      }
      out += "})";
      return;
    }
  }
}

// Matching goes by the exact tag, with no conversion: a UInt does not meet an Int rule even when
// the number would fit. Number is the one wider type and takes whatever is_finite_numeric_scalar
// accepts. Float looks at the tag alone, so a NaN meets it.
bool type_admits(SchemaValueType t, const PropValue& v) {
  switch (t) {
    case SchemaValueType::Bool: return v.tag() == PropTag::Bool;
    case SchemaValueType::Int: return v.tag() == PropTag::Int;
    case SchemaValueType::UInt: return v.tag() == PropTag::UInt;
    case SchemaValueType::Float: return v.tag() == PropTag::Float;
    case SchemaValueType::Number: return is_finite_numeric_scalar(v);
    case SchemaValueType::String: return v.tag() == PropTag::String;
    case SchemaValueType::Bytes: return v.tag() == PropTag::Bytes;
    case SchemaValueType::Array: return v.tag() == PropTag::Array;
    case SchemaValueType::Map: return v.tag() == PropTag::Map;
  }
  return false;
}

// "numeric value >= Int(1)" when `n` lies outside the bounds.
// `actual` makes the text of the checked value, only for a broken bound.
template <typename ActualText>
Outcome check_bounds(const std::string& path, const CanonicalNumber& n,
                     const std::optional<CompiledNumericBound>& min,
                     const std::optional<CompiledNumericBound>& max, ActualText&& actual) {
  if (min) {
    // Equality breaks only an exclusive bound. With a minimum of Int(1) the value 1 passes when
    // the bound is inclusive and fails with "numeric value > Int(1)" when it is not.
    int c = compare_canonical_numbers(n, min->number);
    if (c < 0 || (c == 0 && !min->inclusive)) {
      return Broken{path,
                    fmt::format("numeric value {} {}", min->inclusive ? ">=" : ">",
                                schema_value_debug_text(min->value)),
                    actual()};
    }
  }
  if (max) {
    int c = compare_canonical_numbers(n, max->number);
    if (c > 0 || (c == 0 && !max->inclusive)) {
      return Broken{path,
                    fmt::format("numeric value {} {}", max->inclusive ? "<=" : "<",
                                schema_value_debug_text(max->value)),
                    actual()};
    }
  }
  return std::nullopt;
}

// Checks node and edge weights alike. Finiteness and bounds are separate rules: NaN passes when
// neither is set, but any bound needs a number that can be compared.
Outcome check_weight(const CompiledNumericFieldRule& rule, float weight) {
  const std::string path = "weight";
  if (!std::isfinite(weight) && rule.finite) return Broken{path, "finite weight", weight_text(weight)};
  if (!rule.min && !rule.max) return std::nullopt;
  // Widening a float to a double is exact, so the bounds are tested against the stored weight
  // itself.
  auto n = canonical_number(PropValue::float64(static_cast<double>(weight)));
  if (!n) return Broken{path, "finite numeric weight within bounds", weight_text(weight)};
  return check_bounds(path, *n, rule.min, rule.max, [&] { return weight_text(weight); });
}

// A numeric enum value is compared as a canonical number, so the tag does not have to agree as it
// does in type_admits. The dereference relies on is_finite_numeric_scalar being tested first.
// Every other pairing falls back to prop_values_equal.
bool enum_value_matches(const CompiledEnumValue& e, const PropValue& v) {
  if (e.number && is_finite_numeric_scalar(v)) return *e.number == *canonical_number(v);
  return prop_values_equal(e.value, v);
}

// Both limits are inclusive and either may be absent. A two-byte string under a minimum of 3 gives
// expected "UTF-8 byte length >= 3" and actual "2".
Outcome check_length(const std::string& path, std::string_view measure, uint64_t n,
                     const std::optional<uint64_t>& min, const std::optional<uint64_t>& max) {
  if (min && n < *min) return Broken{path, fmt::format("{} >= {}", measure, *min), fmt::format("{}", n)};
  if (max && n > *max) return Broken{path, fmt::format("{} <= {}", measure, *max), fmt::format("{}", n)};
  return std::nullopt;
}

// What a value's size bounds measure, its size, and the bounds on it.
struct SizeMeasure {
  std::string_view name;
  uint64_t size = 0;
  // Points to the members of the rule that hold the limits for this kind, which lets one
  // check_length call serve all four kinds.
  PropertySizeBoundPair bounds;
};

// None for a value kind without size bounds.
std::optional<SizeMeasure> size_measure(const PropValue& v) {
  switch (v.tag()) {
    // A string is measured in bytes, not characters: "é" counts as 2 in UTF-8.
    case PropTag::String: return SizeMeasure{"UTF-8 byte length", v.as_string().size(), kStringByteBounds};
    case PropTag::Bytes: return SizeMeasure{"byte length", v.as_bytes().size(), kByteLengthBounds};
    // Arrays and maps count their direct elements; what is nested inside an element does not add
    // to the size.
    case PropTag::Array: return SizeMeasure{"array item count", v.as_array().size(), kArrayItemBounds};
    case PropTag::Map: return SizeMeasure{"map entry count", v.as_map().size(), kMapEntryBounds};
    default: return std::nullopt;
  }
}

// The path ("properties.{key}") is filled in by the caller, only for a
// broken rule: a conforming record allocates nothing here.
Outcome check_property(const CompiledPropertyRule& rule, const PropValue* value) {
  static const std::string path;
  // A null pointer means the record lacks the property, which is a different case from a stored
  // Null: `required` governs the first and `nullable` the second.
  if (value == nullptr) {
    if (rule.required) return Broken{path, "required property", "missing"};
    return std::nullopt;
  }
  const PropValue& v = *value;
  if (v.tag() == PropTag::Null) {
    // An allowed null ends the check here, so the type, bound, size and enum rules below do not
    // apply to it.
    if (rule.nullable) return std::nullopt;
    return Broken{path, "non-null value", "null"};
  }
  // An empty type list allows every kind. The test for it is needed because none_of is true for an
  // empty range and would otherwise reject each value.
  if (!rule.types.empty() &&
      std::none_of(rule.types.begin(), rule.types.end(),
                   [&](SchemaValueType t) { return type_admits(t, v); })) {
    return Broken{path, fmt::format("type in {}", type_list_text(rule.types)),
                  std::string(value_type_name(v))};
  }
  if (rule.numeric_min || rule.numeric_max) {
    // A numeric bound implies a numeric value even when no type is listed, so a string under such
    // a rule is broken rather than skipped. The test also guards the dereference of the canonical
    // number that follows.
    if (!is_finite_numeric_scalar(v)) return Broken{path, "finite numeric value", schema_value_debug_text(v)};
    if (auto b = check_bounds(path, *canonical_number(v), rule.numeric_min, rule.numeric_max,
                              [&] { return schema_value_debug_text(v); })) {
      return b;
    }
  }
  // Size bounds work the other way round from numeric ones: a value whose kind has no size, such
  // as an Int, passes them untouched.
  if (const std::optional<SizeMeasure> m = size_measure(v)) {
    // The arrow and the dot bind tighter than the member-pointer operator, so this reads the
    // member of `rule` that m->bounds names.
    if (Outcome length = check_length(path, m->name, m->size, rule.*m->bounds.min, rule.*m->bounds.max)) {
      return length;
    }
  }
  if (!rule.enum_values.empty() &&
      std::none_of(rule.enum_values.begin(), rule.enum_values.end(),
                   [&](const CompiledEnumValue& e) { return enum_value_matches(e, v); })) {
    return Broken{path, fmt::format("one of {} enum values", rule.enum_values.size()),
                  schema_value_debug_text(v)};
  }
  return std::nullopt;
}

// Rules and properties are both in key order: one walk over the two.
Outcome check_properties(const std::vector<CompiledPropertyRule>& rules, const PropMap& props) {
  // The iterator only moves forward and is shared by all rules. With rules b and d and properties
  // a, b and c, rule b skips a and matches b; rule d skips b and c, reaches the end and is checked
  // as missing. Were either side out of key order, present properties would be taken for missing
  // ones.
  auto it = props.begin();
  for (const CompiledPropertyRule& rule : rules) {
    int order = 1;
    while (it != props.end() && (order = it->first.compare(rule.key)) < 0) ++it;
    // `order` counts only when the walk stopped before the end; there it holds the comparison with
    // the current key, where 0 is a match and a positive value means the property is absent.
    const PropValue* value = it != props.end() && order == 0 ? &it->second : nullptr;
    if (auto b = check_property(rule, value)) {
      // The path is built only after a rule has failed, and the walk stops at this first failure.
      b->path = "properties." + rule.key;
      return b;
    }
  }
  return std::nullopt;
}

// Relies on declared_keys being sorted by bytes. Comparing string views avoids making a string for
// the key being looked up.
bool declared_by(const CompiledNodeSchema& s, std::string_view key) {
  return std::binary_search(s.declared_keys.begin(), s.declared_keys.end(), key,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

// The binary search needs the labels in ascending order. A single label, which is in order by
// itself, is compared directly, and an empty set contains nothing.
bool label_set_has(std::span<const LabelId> labels, LabelId id) {
  if (labels.size() == 1) return labels[0] == id;
  return std::binary_search(labels.begin(), labels.end(), id);
}

// The label rule over one label set: (path suffix, expected) of the first
// broken list.
std::optional<std::pair<std::string, std::string>> check_label_rule(const CompiledLabelRule& rule,
                                                                    std::span<const LabelId> labels) {
  // The lists are tried in the order all_of, any_of, none_of, and the first broken one is
  // reported. An empty list asks for nothing. With any_of 3 and 5 over the labels 2 and 4 the
  // result is "any_of" and "one of label_ids [3, 5]".
  for (LabelId id : rule.all_of) {
    if (!label_set_has(labels, id)) return std::pair{"all_of", fmt::format("label_id {} to be present", id)};
  }
  if (!rule.any_of.empty() && std::none_of(rule.any_of.begin(), rule.any_of.end(),
                                           [&](LabelId id) { return label_set_has(labels, id); })) {
    return std::pair{"any_of", fmt::format("one of label_ids [{}]", fmt::join(rule.any_of, ", "))};
  }
  for (LabelId id : rule.none_of) {
    if (label_set_has(labels, id)) return std::pair{"none_of", fmt::format("label_id {} to be absent", id)};
  }
  return std::nullopt;
}

Outcome check_dense(const DenseVectorSchemaManifestRule& rule, const NodeRecord& node,
                    const std::optional<DenseVectorConfig>& config) {
  const std::string path = "dense_vector";
  // This compares the rule with the database and not with the node, so a mismatch is reported even
  // for a node that has no dense vector.
  if (config && rule.dimension && *rule.dimension != config->dimension) {
    return Broken{path,
                  fmt::format("schema dimension {} to match DB dimension {}", *rule.dimension,
                              config->dimension),
                  "dimension mismatch"};
  }
  // A vector that is present is validated against the configuration only if there is one; a
  // presence other than Forbidden or Required accepts a node with or without a vector.
  if (node.dense_vector) {
    if (rule.presence == VectorPresenceManifest::Forbidden) return Broken{path, "absent dense vector", "present"};
    if (config) {
      if (auto ok = validate_dense_vector(*node.dense_vector, *config); !ok) {
        return Broken{path, "valid dense vector for DB config", ok.error().to_string()};
      }
    }
  } else if (rule.presence == VectorPresenceManifest::Required) {
    return Broken{path, "present dense vector", "absent"};
  }
  return std::nullopt;
}

Outcome check_sparse(const SparseVectorSchemaManifestRule& rule, const NodeRecord& node) {
  const std::string path = "sparse_vector";
  // The entry and dimension limits describe a vector that exists, so a missing one can only break
  // the presence rule.
  if (!node.sparse_vector) {
    if (rule.presence == VectorPresenceManifest::Required) return Broken{path, "present sparse vector", "absent"};
    return std::nullopt;
  }
  if (rule.presence == VectorPresenceManifest::Forbidden) return Broken{path, "absent sparse vector", "present"};
  uint64_t count = node.sparse_vector->size();
  if (rule.min_entries && count < *rule.min_entries) {
    return Broken{path, fmt::format("entry count >= {}", *rule.min_entries), fmt::format("{}", count)};
  }
  if (rule.max_entries && count > *rule.max_entries) {
    return Broken{path, fmt::format("entry count <= {}", *rule.max_entries), fmt::format("{}", count)};
  }
  if (rule.max_dimension_id) {
    // Every entry is looked at until one exceeds the limit, so the check does not depend on the
    // order of the entries; the id reported is the first such one in stored order.
    for (const auto& [dim, value] : *node.sparse_vector) {
      if (dim > *rule.max_dimension_id) {
        return Broken{path, fmt::format("dimension_id <= {}", *rule.max_dimension_id), fmt::format("{}", dim)};
      }
    }
  }
  return std::nullopt;
}

SchemaViolationEntry node_violation(const NodeRecord& node, const CompiledNodeSchema& s, Broken b) {
  // The label name is optional, so it is passed as a pointer that is null when the schema has
  // none.
  const std::string* name = s.label_name ? &*s.label_name : nullptr;
  return make_node_schema_violation(node, s.label_id, name, b.path, std::move(b.expected),
                                    std::move(b.actual));
}

std::string edge_label_text(const CompiledEdgeSchema& s) {
  return s.label_name ? fmt::format("'{}' (id {})", *s.label_name, s.label_id)
                      : fmt::format("id {}", s.label_id);
}

SchemaViolationEntry edge_violation(const EdgeRecord& edge, const CompiledEdgeSchema& s, Broken b) {
  // The path is copied into the entry and not moved, because the message built after it reads the
  // path again.
  return SchemaViolationEntry{
      b.path, fmt::format("schema violation: edge id {} label {} path {} expected {}; actual {}",
                          edge.id, edge_label_text(s), b.path, b.expected, b.actual)};
}

// The checks run in a fixed order and the first broken one is reported, so the order decides the
// text. An edge with valid_from 5 and valid_to 5 fails the first rule, since the start must lie
// strictly before the end.
Outcome check_validity(const EdgeValiditySchemaManifestRule& r, const EdgeRecord& e) {
  const std::string from = "validity.valid_from";
  const std::string to = "validity.valid_to";
  if (r.require_valid_from_before_valid_to && e.valid_from >= e.valid_to) {
    return Broken{from, "valid_from < valid_to",
                  fmt::format("valid_from {} valid_to {}", e.valid_from, e.valid_to)};
  }
  if (r.valid_from_min && e.valid_from < *r.valid_from_min) {
    return Broken{from, fmt::format("valid_from >= {}", *r.valid_from_min), fmt::format("{}", e.valid_from)};
  }
  if (r.valid_from_max && e.valid_from > *r.valid_from_max) {
    return Broken{from, fmt::format("valid_from <= {}", *r.valid_from_max), fmt::format("{}", e.valid_from)};
  }
  if (r.valid_to_min && e.valid_to < *r.valid_to_min) {
    return Broken{to, fmt::format("valid_to >= {}", *r.valid_to_min), fmt::format("{}", e.valid_to)};
  }
  if (r.valid_to_max && e.valid_to > *r.valid_to_max) {
    return Broken{to, fmt::format("valid_to <= {}", *r.valid_to_max), fmt::format("{}", e.valid_to)};
  }
  // Tested last, so an open-ended edge that also exceeds valid_to_max is reported for the maximum
  // and not for being open-ended.
  if (!r.allow_open_ended_valid_to && e.valid_to == kValidToOpenEnded) {
    return Broken{to, "finite valid_to", "open-ended i64::MAX"};
  }
  return std::nullopt;
}

Violation check_endpoint_rule(const EdgeRecord& edge, const CompiledEdgeSchema& s,
                              std::string_view side, const CompiledLabelRule& rule,
                              const NodeLabelSet* labels) {
  // `side` is both the text of the path and the choice of endpoint; whatever is not "from" is read
  // as the to side.
  NodeId endpoint = side == "from" ? edge.from_id : edge.to_id;
  // A null label set stands for an endpoint that does not exist. That breaks the rule whatever it
  // asks, even one with only none_of, which a node without labels would meet. The path names the
  // first list in use, so that it has the same form as for a label mismatch.
  if (labels == nullptr) {
    std::string_view list = !rule.all_of.empty() ? "all_of" : (!rule.any_of.empty() ? "any_of" : "none_of");
    return edge_violation(edge, s,
                          Broken{fmt::format("{}.labels.{}", side, list),
                                 "existing endpoint with labels satisfying endpoint rule",
                                 fmt::format("{} endpoint node id {} missing endpoint", side, endpoint)});
  }
  auto broken = check_label_rule(rule, labels->span());
  if (!broken) return std::nullopt;
  return edge_violation(
      edge, s,
      Broken{fmt::format("{}.labels.{}", side, broken->first), std::move(broken->second),
             fmt::format("{} endpoint node id {} labels [{}]", side, endpoint,
                         fmt::join(labels->span(), ", "))});
}

}  // namespace

std::string schema_value_debug_text(const PropValue& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// Checks a node against the schemas of all its labels and returns the first violation. The checks
// go stage by stage over all schemas: label rules, key, weight, vectors, properties, undeclared
// properties. If the schema of label 2 has a broken property and that of label 7 a broken key, the
// key is reported.
std::optional<SchemaViolationEntry> validate_node_against_schema(
    const SchemaCatalog& catalog, const NodeRecord& node,
    const std::optional<DenseVectorConfig>& dense_vector) {
  if (catalog.empty || node.labels.size() == 0 || catalog.node_schema_labels.empty()) {
    return std::nullopt;
  }
  // A fixed array on the stack avoids an allocation per record. It relies on a node having no more
  // than kMaxNodeLabels labels.
  const CompiledNodeSchema* applicable[kMaxNodeLabels];
  size_t n = 0;
  for (LabelId id : node.labels) {
    if (const CompiledNodeSchema* s = catalog.node_schema(id)) applicable[n++] = s;
  }
  // None of the node's labels has a schema, so there is nothing to enforce.
  if (n == 0) return std::nullopt;
  std::span<const CompiledNodeSchema* const> schemas(applicable, n);

  for (const CompiledNodeSchema* s : schemas) {
    if (!s->label_constraints) continue;
    if (auto broken = check_label_rule(*s->label_constraints, node.labels.span())) {
      const std::string* name = s->label_name ? &*s->label_name : nullptr;
      return make_node_label_violation(node, s->label_id, name, "labels." + broken->first,
                                       std::move(broken->second));
    }
  }
  for (const CompiledNodeSchema* s : schemas) {
    if (!s->key) continue;
    const auto& k = *s->key;
    // The key is measured in bytes, and its limits are inclusive like those in check_length.
    uint64_t len = node.key.size();
    if (k.min_bytes && len < *k.min_bytes) {
      return node_violation(node, *s, {"key", fmt::format("UTF-8 byte length >= {}", *k.min_bytes), fmt::format("{}", len)});
    }
    if (k.max_bytes && len > *k.max_bytes) {
      return node_violation(node, *s, {"key", fmt::format("UTF-8 byte length <= {}", *k.max_bytes), fmt::format("{}", len)});
    }
    if (!k.enum_values.empty() &&
        std::find(k.enum_values.begin(), k.enum_values.end(), node.key) == k.enum_values.end()) {
      return node_violation(node, *s, {"key", fmt::format("one of {} enum values", k.enum_values.size()), node.key});
    }
  }
  for (const CompiledNodeSchema* s : schemas) {
    if (!s->weight) continue;
    if (auto b = check_weight(*s->weight, node.weight)) return node_violation(node, *s, std::move(*b));
  }
  // Both vector checks of one schema run before the next schema is taken, so a sparse violation of
  // the first comes ahead of a dense one of the second.
  for (const CompiledNodeSchema* s : schemas) {
    if (s->dense_vector) {
      if (auto b = check_dense(*s->dense_vector, node, dense_vector)) return node_violation(node, *s, std::move(*b));
    }
    if (s->sparse_vector) {
      if (auto b = check_sparse(*s->sparse_vector, node)) return node_violation(node, *s, std::move(*b));
    }
  }
  for (const CompiledNodeSchema* s : schemas) {
    if (auto b = check_properties(s->properties, node.props)) return node_violation(node, *s, std::move(*b));
  }
  // One rejecting schema is enough to close the node to undeclared properties, but the keys of
  // every applicable schema count as declared. If A rejects and declares "name" while B declares
  // "age", then "age" passes and "height" is reported under A.
  const CompiledNodeSchema* rejecting = nullptr;
  for (const CompiledNodeSchema* s : schemas) {
    if (s->reject_undeclared) {
      rejecting = s;
      break;
    }
  }
  if (rejecting != nullptr && !node.props.empty()) {
    // Declared by some applicable schema: one binary search per schema (at
    // most ten), no set built per record.
    // With one schema its sorted keys are walked beside the properties.
    const std::vector<std::string>* only = schemas.size() == 1 ? &schemas[0]->declared_keys : nullptr;
    // This position is kept between calls of `declared`, so the lambda has to be called with keys
    // in ascending order, as the loop over the properties does. The default iterator for several
    // schemas is not read, because the lambda then takes the search path.
    auto next_declared = only != nullptr ? only->begin() : std::vector<std::string>::const_iterator();
    auto declared = [&](const std::string& key) {
      if (only != nullptr) {
        int order = 1;
        while (next_declared != only->end() && (order = next_declared->compare(key)) < 0) ++next_declared;
        return next_declared != only->end() && order == 0;
      }
      return std::any_of(schemas.begin(), schemas.end(),
                         [&](const CompiledNodeSchema* s) { return declared_by(*s, key); });
    };
    for (const auto& [key, value] : node.props) {
      if (!declared(key)) {
        return node_violation(node, *rejecting,
                              {"properties." + key, "property declared by applicable node schema",
                               "undeclared property"});
      }
    }
  }
  return std::nullopt;
}

// Checks what the edge record shows by itself, in the order weight, validity, properties,
// undeclared properties, self-loop. An edge has one label and so at most one schema. The rules
// about endpoint labels need the nodes and are left to check_edge_endpoint_labels, so a full check
// calls both.
std::optional<SchemaViolationEntry> validate_edge_against_schema(const SchemaCatalog& catalog,
                                                                 const EdgeRecord& edge) {
  if (catalog.empty || catalog.edge_schema_labels.empty()) return std::nullopt;
  const CompiledEdgeSchema* s = catalog.edge_schema(edge.label_id);
  if (s == nullptr) return std::nullopt;
  if (s->weight) {
    if (auto b = check_weight(*s->weight, edge.weight)) return edge_violation(edge, *s, std::move(*b));
  }
  if (s->validity) {
    if (auto b = check_validity(*s->validity, edge)) return edge_violation(edge, *s, std::move(*b));
  }
  if (auto b = check_properties(s->properties, edge.props)) return edge_violation(edge, *s, std::move(*b));
  if (s->reject_undeclared) {
    for (const auto& [key, value] : edge.props) {
      // The keys must be sorted for this search; there is no second schema that could declare the
      // property instead.
      if (!std::binary_search(s->declared_keys.begin(), s->declared_keys.end(), key)) {
        return edge_violation(edge, *s,
                              {"properties." + key, "property declared by edge schema", "undeclared property"});
      }
    }
  }
  if (!s->allow_self_loops && edge.from_id == edge.to_id) {
    return edge_violation(edge, *s,
                          {"self_loop", "from and to to differ",
                           fmt::format("from {} to {}", edge.from_id, edge.to_id)});
  }
  return std::nullopt;
}

// The caller looks up the labels of both endpoints and passes null for a node that does not exist.
// A side without a rule is not examined, so a missing node on that side goes unreported here.
std::optional<SchemaViolationEntry> check_edge_endpoint_labels(
    const SchemaCatalog& catalog, const EdgeRecord& edge, const NodeLabelSet* from_labels,
    const NodeLabelSet* to_labels) {
  if (catalog.empty || catalog.edge_schema_labels.empty()) return std::nullopt;
  const CompiledEdgeSchema* s = catalog.edge_schema(edge.label_id);
  if (s == nullptr) return std::nullopt;
  if (s->from) {
    // The from side is settled first; when both sides are broken, only this one is reported.
    if (auto v = check_endpoint_rule(edge, *s, "from", *s->from, from_labels)) return v;
  }
  if (s->to) return check_endpoint_rule(edge, *s, "to", *s->to, to_labels);
  return std::nullopt;
}

}  // namespace velstrand
