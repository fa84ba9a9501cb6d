// JSON form of the node and edge schema entries and their rule records.
// Every field is always written; on read every field but the five identity
// fields of an entry has a default, in the object and in the array form.
#include <array>

#include "manifest/manifest_json.h"
#include "manifest/prop_value_json.h"
#include "util/result.h"

namespace velstrand {

namespace {

constexpr std::array<std::string_view, 2> kAdditionalNames = {"Allow", "Reject"};
constexpr std::array<std::string_view, 3> kPresenceNames = {"Optional", "Required", "Forbidden"};
constexpr std::array<std::string_view, 9> kValueTypeNames = {
    "Bool", "Int", "UInt", "Float", "Number", "String", "Bytes", "Array", "Map"};

using P = JsonFieldPresence;

constexpr JsonFieldSpec kNodeEntryFields[] = {
    {"schema_id", P::Required},        {"revision", P::Required},
    {"label_id", P::Required},         {"created_at_ms", P::Required},
    {"updated_at_ms", P::Required},    {"additional_properties", P::Default},
    {"properties", P::Default},        {"key", P::Default},
    {"label_constraints", P::Default}, {"weight", P::Default},
    {"dense_vector", P::Default},      {"sparse_vector", P::Default},
};
constexpr JsonRecordSpec kNodeEntrySpec{"NodeSchemaManifestEntry", kNodeEntryFields};

constexpr JsonFieldSpec kEdgeEntryFields[] = {
    {"schema_id", P::Required},     {"revision", P::Required},
    {"label_id", P::Required},      {"created_at_ms", P::Required},
    {"updated_at_ms", P::Required}, {"additional_properties", P::Default},
    {"properties", P::Default},     {"from", P::Default},
    {"to", P::Default},             {"allow_self_loops", P::Default},
    {"weight", P::Default},         {"validity", P::Default},
};
constexpr JsonRecordSpec kEdgeEntrySpec{"EdgeSchemaManifestEntry", kEdgeEntryFields};

constexpr JsonFieldSpec kRuleFields[] = {
    {"required", P::Default},         {"nullable", P::Default},
    {"types", P::Default},            {"numeric_min", P::Default},
    {"numeric_max", P::Default},      {"string_min_bytes", P::Default},
    {"string_max_bytes", P::Default}, {"bytes_min_len", P::Default},
    {"bytes_max_len", P::Default},    {"array_min_items", P::Default},
    {"array_max_items", P::Default},  {"map_min_entries", P::Default},
    {"map_max_entries", P::Default},  {"enum_values", P::Default},
};
constexpr JsonRecordSpec kRuleSpec{"PropertySchemaManifestRule", kRuleFields};

constexpr JsonFieldSpec kBoundFields[] = {{"value", P::Required}, {"inclusive", P::Default}};
constexpr JsonRecordSpec kBoundSpec{"SchemaNumericBoundManifest", kBoundFields};

constexpr JsonFieldSpec kStringRuleFields[] = {
    {"min_bytes", P::Default}, {"max_bytes", P::Default}, {"enum_values", P::Default}};
constexpr JsonRecordSpec kStringRuleSpec{"StringFieldSchemaManifestRule", kStringRuleFields};

constexpr JsonFieldSpec kNumericRuleFields[] = {
    {"min", P::Default}, {"max", P::Default}, {"finite", P::Default}};
constexpr JsonRecordSpec kNumericRuleSpec{"NumericFieldSchemaManifestRule", kNumericRuleFields};

constexpr JsonFieldSpec kLabelRuleFields[] = {
    {"all_of", P::Default}, {"any_of", P::Default}, {"none_of", P::Default}};
constexpr JsonRecordSpec kLabelConstraintSpec{"NodeLabelConstraintManifestRule", kLabelRuleFields};
constexpr JsonRecordSpec kEndpointSpec{"EndpointLabelManifestRule", kLabelRuleFields};

constexpr JsonFieldSpec kDenseRuleFields[] = {{"presence", P::Default}, {"dimension", P::Default}};
constexpr JsonRecordSpec kDenseRuleSpec{"DenseVectorSchemaManifestRule", kDenseRuleFields};

constexpr JsonFieldSpec kSparseRuleFields[] = {{"presence", P::Default},
                                               {"min_entries", P::Default},
                                               {"max_entries", P::Default},
                                               {"max_dimension_id", P::Default}};
constexpr JsonRecordSpec kSparseRuleSpec{"SparseVectorSchemaManifestRule", kSparseRuleFields};

constexpr JsonFieldSpec kValidityFields[] = {
    {"require_valid_from_before_valid_to", P::Default},
    {"valid_from_min", P::Default},
    {"valid_from_max", P::Default},
    {"valid_to_min", P::Default},
    {"valid_to_max", P::Default},
    {"allow_open_ended_valid_to", P::Default},
};
constexpr JsonRecordSpec kValiditySpec{"EdgeValiditySchemaManifestRule", kValidityFields};

// --- writing ---

void write_bound(JsonWriter& w, const std::optional<SchemaNumericBoundManifest>& b) {
  if (!b) {
    w.null_value();
    return;
  }
  w.begin_object();
  w.key("value");
  write_prop_value_json(w, b->value);
  w.bool_member("inclusive", b->inclusive);
  w.end_object();
}

void write_rule(JsonWriter& w, const PropertySchemaManifestRule& r) {
  w.begin_object();
  w.bool_member("required", r.required);
  w.bool_member("nullable", r.nullable);
  w.key("types");
  w.begin_array();
  for (auto t : r.types) w.string_value(kValueTypeNames[static_cast<size_t>(t)]);
  w.end_array();
  w.key("numeric_min");
  write_bound(w, r.numeric_min);
  w.key("numeric_max");
  write_bound(w, r.numeric_max);
  w.optional_uint_member("string_min_bytes", r.string_min_bytes);
  w.optional_uint_member("string_max_bytes", r.string_max_bytes);
  w.optional_uint_member("bytes_min_len", r.bytes_min_len);
  w.optional_uint_member("bytes_max_len", r.bytes_max_len);
  w.optional_uint_member("array_min_items", r.array_min_items);
  w.optional_uint_member("array_max_items", r.array_max_items);
  w.optional_uint_member("map_min_entries", r.map_min_entries);
  w.optional_uint_member("map_max_entries", r.map_max_entries);
  w.key("enum_values");
  w.begin_array();
  for (const auto& v : r.enum_values) write_prop_value_json(w, v);
  w.end_array();
  w.end_object();
}

void write_properties(JsonWriter& w, const PropertySchemaManifestMap& props) {
  w.begin_object();
  for (const auto& [name, rule] : props) {
    w.key(name);
    write_rule(w, rule);
  }
  w.end_object();
}

void write_label_list(JsonWriter& w, const std::vector<LabelId>& ids) {
  w.begin_array();
  for (LabelId id : ids) w.uint_value(id);
  w.end_array();
}

template <typename Rule>
void write_label_rule(JsonWriter& w, const std::optional<Rule>& r) {
  if (!r) {
    w.null_value();
    return;
  }
  w.begin_object();
  w.key("all_of");
  write_label_list(w, r->all_of);
  w.key("any_of");
  write_label_list(w, r->any_of);
  w.key("none_of");
  write_label_list(w, r->none_of);
  w.end_object();
}

void write_numeric_rule(JsonWriter& w, const std::optional<NumericFieldSchemaManifestRule>& r) {
  if (!r) {
    w.null_value();
    return;
  }
  w.begin_object();
  w.key("min");
  write_bound(w, r->min);
  w.key("max");
  write_bound(w, r->max);
  w.bool_member("finite", r->finite);
  w.end_object();
}

void write_common_head(JsonWriter& w, uint64_t schema_id, uint64_t revision, LabelId label_id,
                       int64_t created, int64_t updated, AdditionalPropertiesManifest additional,
                       const PropertySchemaManifestMap& props) {
  w.uint_member("schema_id", schema_id);
  w.uint_member("revision", revision);
  w.uint_member("label_id", label_id);
  w.int_member("created_at_ms", created);
  w.int_member("updated_at_ms", updated);
  w.string_member("additional_properties", kAdditionalNames[static_cast<size_t>(additional)]);
  w.key("properties");
  write_properties(w, props);
}

// --- reading ---

// Decoded in place: a bound built apart and moved into the optional trips a
// false maybe-uninitialized warning of GCC 12 in optimised builds.
JsonResult<std::optional<SchemaNumericBoundManifest>> read_opt_bound(const JsonValue& v) {
  std::optional<SchemaNumericBoundManifest> out;
  if (v.is_null()) return out;
  SchemaNumericBoundManifest& b = out.emplace();
  auto on_field = [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    if (i == 0) {
      b.value = VS_TRY(read_prop_value_json(f));
    } else {
      b.inclusive = VS_TRY(json_bool(f));
    }
    return {};
  };
  JSON_TRY(json_record(v, kBoundSpec, on_field));
  return out;
}

JsonResult<std::optional<uint64_t>> read_opt_u64(const JsonValue& v) {
  return json_optional<uint64_t>(v, json_u64);
}

JsonResult<PropertySchemaManifestRule> read_rule(const JsonValue& v) {
  PropertySchemaManifestRule r;
  JSON_TRY(json_record(v, kRuleSpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    switch (i) {
      case 0: r.required = VS_TRY(json_bool(f)); break;
      case 1: r.nullable = VS_TRY(json_bool(f)); break;
      case 2:
        JSON_TRY(json_seq(f, [&](const JsonValue& t) -> JsonResult<void> {
          r.types.push_back(static_cast<SchemaValueType>(VS_TRY(json_unit_variant(t, kValueTypeNames))));
          return {};
        }));
        break;
      case 3: r.numeric_min = VS_TRY(read_opt_bound(f)); break;
      case 4: r.numeric_max = VS_TRY(read_opt_bound(f)); break;
      case 5: r.string_min_bytes = VS_TRY(read_opt_u64(f)); break;
      case 6: r.string_max_bytes = VS_TRY(read_opt_u64(f)); break;
      case 7: r.bytes_min_len = VS_TRY(read_opt_u64(f)); break;
      case 8: r.bytes_max_len = VS_TRY(read_opt_u64(f)); break;
      case 9: r.array_min_items = VS_TRY(read_opt_u64(f)); break;
      case 10: r.array_max_items = VS_TRY(read_opt_u64(f)); break;
      case 11: r.map_min_entries = VS_TRY(read_opt_u64(f)); break;
      case 12: r.map_max_entries = VS_TRY(read_opt_u64(f)); break;
      case 13:
        JSON_TRY(json_seq(f, [&](const JsonValue& item) -> JsonResult<void> {
          r.enum_values.push_back(VS_TRY(read_prop_value_json(item)));
          return {};
        }));
        break;
    }
    return {};
  }));
  return r;
}

JsonResult<PropertySchemaManifestMap> read_properties(const JsonValue& v) {
  PropertySchemaManifestMap out;
  JSON_TRY(json_map(v, [&](const std::string& name, const JsonValue& rule) -> JsonResult<void> {
    out.insert_or_assign(name, VS_TRY(read_rule(rule)));
    return {};
  }));
  return out;
}

JsonResult<std::vector<LabelId>> read_label_list(const JsonValue& v) {
  std::vector<LabelId> out;
  JSON_TRY(json_seq(v, [&](const JsonValue& item) -> JsonResult<void> {
    out.push_back(VS_TRY(json_u32(item)));
    return {};
  }));
  return out;
}

template <typename Rule>
JsonResult<std::optional<Rule>> read_label_rule(const JsonValue& v, const JsonRecordSpec& spec) {
  if (v.is_null()) return std::optional<Rule>();
  Rule r;
  JSON_TRY(json_record(v, spec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    auto ids = VS_TRY(read_label_list(f));
    (i == 0 ? r.all_of : i == 1 ? r.any_of : r.none_of) = std::move(ids);
    return {};
  }));
  return std::optional<Rule>(std::move(r));
}

JsonResult<std::optional<NumericFieldSchemaManifestRule>> read_numeric_rule(const JsonValue& v) {
  if (v.is_null()) return std::optional<NumericFieldSchemaManifestRule>();
  NumericFieldSchemaManifestRule r;
  JSON_TRY(json_record(v, kNumericRuleSpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    switch (i) {
      case 0: r.min = VS_TRY(read_opt_bound(f)); break;
      case 1: r.max = VS_TRY(read_opt_bound(f)); break;
      case 2: r.finite = VS_TRY(json_bool(f)); break;
    }
    return {};
  }));
  return std::optional(std::move(r));
}

JsonResult<std::optional<StringFieldSchemaManifestRule>> read_string_rule(const JsonValue& v) {
  if (v.is_null()) return std::optional<StringFieldSchemaManifestRule>();
  StringFieldSchemaManifestRule r;
  JSON_TRY(json_record(v, kStringRuleSpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    switch (i) {
      case 0: r.min_bytes = VS_TRY(read_opt_u64(f)); break;
      case 1: r.max_bytes = VS_TRY(read_opt_u64(f)); break;
      case 2:
        JSON_TRY(json_seq(f, [&](const JsonValue& item) -> JsonResult<void> {
          r.enum_values.push_back(VS_TRY(json_string(item)));
          return {};
        }));
        break;
    }
    return {};
  }));
  return std::optional(std::move(r));
}

JsonResult<std::optional<DenseVectorSchemaManifestRule>> read_dense_rule(const JsonValue& v) {
  if (v.is_null()) return std::optional<DenseVectorSchemaManifestRule>();
  DenseVectorSchemaManifestRule r;
  JSON_TRY(json_record(v, kDenseRuleSpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    if (i == 0) {
      r.presence = static_cast<VectorPresenceManifest>(VS_TRY(json_unit_variant(f, kPresenceNames)));
    } else {
      r.dimension = VS_TRY(json_optional<uint32_t>(f, json_u32));
    }
    return {};
  }));
  return std::optional(r);
}

JsonResult<std::optional<SparseVectorSchemaManifestRule>> read_sparse_rule(const JsonValue& v) {
  if (v.is_null()) return std::optional<SparseVectorSchemaManifestRule>();
  SparseVectorSchemaManifestRule r;
  JSON_TRY(json_record(v, kSparseRuleSpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    switch (i) {
      case 0:
        r.presence = static_cast<VectorPresenceManifest>(VS_TRY(json_unit_variant(f, kPresenceNames)));
        break;
      case 1: r.min_entries = VS_TRY(read_opt_u64(f)); break;
      case 2: r.max_entries = VS_TRY(read_opt_u64(f)); break;
      case 3: r.max_dimension_id = VS_TRY(json_optional<uint32_t>(f, json_u32)); break;
    }
    return {};
  }));
  return std::optional(r);
}

JsonResult<std::optional<EdgeValiditySchemaManifestRule>> read_validity_rule(const JsonValue& v) {
  if (v.is_null()) return std::optional<EdgeValiditySchemaManifestRule>();
  EdgeValiditySchemaManifestRule r;
  JSON_TRY(json_record(v, kValiditySpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    switch (i) {
      case 0: r.require_valid_from_before_valid_to = VS_TRY(json_bool(f)); break;
      case 1: r.valid_from_min = VS_TRY(json_optional<int64_t>(f, json_i64)); break;
      case 2: r.valid_from_max = VS_TRY(json_optional<int64_t>(f, json_i64)); break;
      case 3: r.valid_to_min = VS_TRY(json_optional<int64_t>(f, json_i64)); break;
      case 4: r.valid_to_max = VS_TRY(json_optional<int64_t>(f, json_i64)); break;
      case 5: r.allow_open_ended_valid_to = VS_TRY(json_bool(f)); break;
    }
    return {};
  }));
  return std::optional(r);
}

// The five identity fields and the two property fields, shared by both
// entry kinds (same positions, same JSON).
template <typename Entry>
JsonResult<bool> read_common_field(Entry& e, size_t i, const JsonValue& f) {
  switch (i) {
    case 0: e.schema_id = VS_TRY(json_u64(f)); return true;
    case 1: e.revision = VS_TRY(json_u64(f)); return true;
    case 2: e.label_id = VS_TRY(json_u32(f)); return true;
    case 3: e.created_at_ms = VS_TRY(json_i64(f)); return true;
    case 4: e.updated_at_ms = VS_TRY(json_i64(f)); return true;
    case 5:
      e.additional_properties =
          static_cast<AdditionalPropertiesManifest>(VS_TRY(json_unit_variant(f, kAdditionalNames)));
      return true;
    case 6: e.properties = VS_TRY(read_properties(f)); return true;
  }
  return false;
}

}  // namespace

void write_node_schema_entry(JsonWriter& w, const NodeSchemaManifestEntry& e) {
  w.begin_object();
  write_common_head(w, e.schema_id, e.revision, e.label_id, e.created_at_ms, e.updated_at_ms,
                    e.additional_properties, e.properties);
  w.key("key");
  if (e.key) {
    w.begin_object();
    w.optional_uint_member("min_bytes", e.key->min_bytes);
    w.optional_uint_member("max_bytes", e.key->max_bytes);
    w.key("enum_values");
    w.begin_array();
    for (const auto& s : e.key->enum_values) w.string_value(s);
    w.end_array();
    w.end_object();
  } else {
    w.null_value();
  }
  w.key("label_constraints");
  write_label_rule(w, e.label_constraints);
  w.key("weight");
  write_numeric_rule(w, e.weight);
  w.key("dense_vector");
  if (e.dense_vector) {
    w.begin_object();
    w.string_member("presence", kPresenceNames[static_cast<size_t>(e.dense_vector->presence)]);
    w.optional_uint_member("dimension", e.dense_vector->dimension);
    w.end_object();
  } else {
    w.null_value();
  }
  w.key("sparse_vector");
  if (e.sparse_vector) {
    w.begin_object();
    w.string_member("presence", kPresenceNames[static_cast<size_t>(e.sparse_vector->presence)]);
    w.optional_uint_member("min_entries", e.sparse_vector->min_entries);
    w.optional_uint_member("max_entries", e.sparse_vector->max_entries);
    w.optional_uint_member("max_dimension_id", e.sparse_vector->max_dimension_id);
    w.end_object();
  } else {
    w.null_value();
  }
  w.end_object();
}

void write_edge_schema_entry(JsonWriter& w, const EdgeSchemaManifestEntry& e) {
  w.begin_object();
  write_common_head(w, e.schema_id, e.revision, e.label_id, e.created_at_ms, e.updated_at_ms,
                    e.additional_properties, e.properties);
  w.key("from");
  write_label_rule(w, e.from);
  w.key("to");
  write_label_rule(w, e.to);
  w.bool_member("allow_self_loops", e.allow_self_loops);
  w.key("weight");
  write_numeric_rule(w, e.weight);
  w.key("validity");
  if (e.validity) {
    const auto& r = *e.validity;
    w.begin_object();
    w.bool_member("require_valid_from_before_valid_to", r.require_valid_from_before_valid_to);
    w.optional_int_member("valid_from_min", r.valid_from_min);
    w.optional_int_member("valid_from_max", r.valid_from_max);
    w.optional_int_member("valid_to_min", r.valid_to_min);
    w.optional_int_member("valid_to_max", r.valid_to_max);
    w.bool_member("allow_open_ended_valid_to", r.allow_open_ended_valid_to);
    w.end_object();
  } else {
    w.null_value();
  }
  w.end_object();
}

JsonResult<NodeSchemaManifestEntry> read_node_schema_entry(const JsonValue& v) {
  NodeSchemaManifestEntry e;
  JSON_TRY(json_record(v, kNodeEntrySpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    if (VS_TRY(read_common_field(e, i, f))) return {};
    switch (i) {
      case 7: e.key = VS_TRY(read_string_rule(f)); break;
      case 8:
        e.label_constraints =
            VS_TRY(read_label_rule<NodeLabelConstraintManifestRule>(f, kLabelConstraintSpec));
        break;
      case 9: e.weight = VS_TRY(read_numeric_rule(f)); break;
      case 10: e.dense_vector = VS_TRY(read_dense_rule(f)); break;
      case 11: e.sparse_vector = VS_TRY(read_sparse_rule(f)); break;
    }
    return {};
  }));
  return e;
}

JsonResult<EdgeSchemaManifestEntry> read_edge_schema_entry(const JsonValue& v) {
  EdgeSchemaManifestEntry e;
  JSON_TRY(json_record(v, kEdgeEntrySpec, [&](size_t i, const JsonValue& f) -> JsonResult<void> {
    if (VS_TRY(read_common_field(e, i, f))) return {};
    switch (i) {
      case 7: e.from = VS_TRY(read_label_rule<EndpointLabelManifestRule>(f, kEndpointSpec)); break;
      case 8: e.to = VS_TRY(read_label_rule<EndpointLabelManifestRule>(f, kEndpointSpec)); break;
      case 9: e.allow_self_loops = VS_TRY(json_bool(f)); break;
      case 10: e.weight = VS_TRY(read_numeric_rule(f)); break;
      case 11: e.validity = VS_TRY(read_validity_rule(f)); break;
    }
    return {};
  }));
  return e;
}

}  // namespace velstrand
