// SchemaCatalog.
#include "engine/schema/schema_catalog.h"

#include <algorithm>

namespace velstrand {

namespace {

using NameTable = absl::flat_hash_map<LabelId, const std::string*>;

// Turns the name-to-id map around. The values point at the map's own keys, so `tokens` must
// outlive the table and stay unchanged; here it belongs to the manifest state, which is const for
// the whole build. Should two names share an id, the first one met is kept.
NameTable name_table(const LabelTokenMap& tokens) {
  NameTable out;
  out.reserve(tokens.size());
  for (const auto& [name, id] : tokens) out.emplace(id, &name);
  return out;
}

// Returns a copy, so a compiled schema does not depend on the table or the manifest. An id without
// a name is not an error and gives an empty optional.
std::optional<std::string> name_of(const NameTable& table, LabelId id) {
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  return *it->second;
}

template <typename Rule>
CompiledLabelRule compile_label_rule(const Rule& rule) {
  return CompiledLabelRule{sorted_unique_label_ids(rule.all_of), sorted_unique_label_ids(rule.any_of),
                           sorted_unique_label_ids(rule.none_of)};
}

// Separates three outcomes: no bound declared (success, empty), a valid bound, and a bound that
// fails to compile (an error).
Result<std::optional<CompiledNumericBound>> compile_optional_bound(
    std::string_view name, const std::optional<SchemaNumericBoundManifest>& bound) {
  if (!bound) return std::optional<CompiledNumericBound>();
  return std::optional<CompiledNumericBound>(VS_TRY(compile_numeric_bound(name, *bound)));
}

// Walks the same map as compile_property_rules, so keys and compiled rules come out in the same
// order.
std::vector<std::string> declared_keys(const PropertySchemaManifestMap& properties) {
  std::vector<std::string> keys;
  keys.reserve(properties.size());
  for (const auto& [key, rule] : properties) keys.push_back(key);
  return keys;
}

}  // namespace

// The pointer is borrowed from the catalogue and is good only as long as the catalogue keeps the
// schema. Null means the label has no node schema.
const CompiledNodeSchema* SchemaCatalog::node_schema(LabelId label) const {
  auto it = node_schemas.find(label);
  return it == node_schemas.end() ? nullptr : it->second.get();
}

const CompiledEdgeSchema* SchemaCatalog::edge_schema(LabelId label) const {
  auto it = edge_schemas.find(label);
  return it == edge_schemas.end() ? nullptr : it->second.get();
}

// Sorting has to come first, since `std::unique` removes only neighbouring repeats: {7, 3, 7, 1}
// becomes {1, 3, 7, 7} and then {1, 3, 7}.
std::vector<LabelId> sorted_unique_label_ids(std::span<const LabelId> ids) {
  std::vector<LabelId> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<CompiledNumericBound> compile_numeric_bound(std::string_view name,
                                                   const SchemaNumericBoundManifest& bound) {
  std::optional<CanonicalNumber> number;
  // Other tags leave `number` empty and end in the same error as a numeric value that has no
  // canonical form. The result keeps both the canonical number and the value as declared.
  switch (bound.value.tag()) {
    case PropTag::Int:
    case PropTag::UInt:
    case PropTag::Float: number = canonical_number(bound.value); break;
    default: break;
  }
  if (!number) {
    return Err(EngineError::manifest(
        fmt::format("invalid schema manifest: {} must be a finite numeric scalar", name)));
  }
  return CompiledNumericBound{*number, bound.value, bound.inclusive};
}

Result<CompiledPropertyRule> compile_property_rule(const std::string& key,
                                                   const PropertySchemaManifestRule& rule) {
  CompiledPropertyRule out;
  out.key = key;
  out.required = rule.required;
  out.nullable = rule.nullable;
  out.types = rule.types;
  out.numeric_min = VS_TRY(compile_optional_bound("schema property numeric_min", rule.numeric_min));
  out.numeric_max = VS_TRY(compile_optional_bound("schema property numeric_max", rule.numeric_max));
  // Assigns through the shared base, which copies all the size bounds at once and leaves the other
  // fields of `out` alone.
  static_cast<PropertySizeBounds&>(out) = rule;
  out.enum_values.reserve(rule.enum_values.size());
  for (const PropValue& v : rule.enum_values) {
    // Unlike a bound, an enum value without a canonical number is accepted; the value itself is
    // kept beside whatever `canonical_number` gives.
    out.enum_values.push_back(CompiledEnumValue{v, canonical_number(v)});
  }
  return out;
}

Result<std::vector<CompiledPropertyRule>> compile_property_rules(
    const PropertySchemaManifestMap& properties) {
  std::vector<CompiledPropertyRule> out;
  out.reserve(properties.size());
  for (const auto& [key, rule] : properties) out.push_back(VS_TRY(compile_property_rule(key, rule)));
  return out;
}

Result<CompiledNumericFieldRule> compile_numeric_field_rule(
    const NumericFieldSchemaManifestRule& rule) {
  CompiledNumericFieldRule out;
  out.min = VS_TRY(compile_optional_bound("schema numeric field min", rule.min));
  out.max = VS_TRY(compile_optional_bound("schema numeric field max", rule.max));
  out.finite = rule.finite;
  return out;
}

namespace {

// The head of a node or an edge schema entry.
template <typename Entry>
Result<void> compile_schema_head(const Entry& e, const NameTable& names, CompiledSchemaHead& out) {
  out.label_id = e.label_id;
  out.label_name = name_of(names, e.label_id);
  out.schema_id = e.schema_id;
  out.revision = e.revision;
  out.properties = VS_TRY(compile_property_rules(e.properties));
  out.declared_keys = declared_keys(e.properties);
  out.reject_undeclared = e.additional_properties == AdditionalPropertiesManifest::Reject;
  return {};
}

}  // namespace

Result<SchemaCatalog> build_schema_catalog(const ManifestState& state) {
  // Runs before any compiling, so the loops below work on entries that passed validation, and a
  // bad manifest yields an error instead of a partial catalogue.
  VS_TRY(validate_schema_manifest_entries(state));
  SchemaCatalog cat;
  // Without schemas the catalogue keeps its default values; `empty` is cleared only past this
  // point.
  if (state.node_schemas.empty() && state.edge_schemas.empty()) return cat;

  cat.empty = false;
  cat.has_node_schemas = !state.node_schemas.empty();
  cat.has_edge_schemas = !state.edge_schemas.empty();
  cat.node_schemas.reserve(state.node_schemas.size());
  cat.node_schema_labels.reserve(state.node_schemas.size());
  cat.edge_schemas.reserve(state.edge_schemas.size());
  cat.edge_schema_labels.reserve(state.edge_schemas.size());
  NameTable node_names = name_table(state.node_label_tokens);
  NameTable edge_names = name_table(state.edge_label_tokens);

  for (const NodeSchemaManifestEntry& e : state.node_schemas) {
    cat.node_schema_labels.insert(e.label_id);
    if (e.label_constraints) cat.has_label_constraints = true;
    auto s = std::make_shared<CompiledNodeSchema>();
    VS_TRY(compile_schema_head(e, node_names, *s));
    if (s->reject_undeclared) cat.has_node_reject_undeclared = true;
    s->key = e.key;
    if (e.label_constraints) s->label_constraints = compile_label_rule(*e.label_constraints);
    if (e.weight) s->weight = VS_TRY(compile_numeric_field_rule(*e.weight));
    s->dense_vector = e.dense_vector;
    s->sparse_vector = e.sparse_vector;
    cat.node_schemas.insert_or_assign(e.label_id, std::move(s));
  }

  for (const EdgeSchemaManifestEntry& e : state.edge_schemas) {
    cat.edge_schema_labels.insert(e.label_id);
    // Handles the two optional endpoint rules alike. All the node labels they mention, in any of
    // the three lists, are gathered into one set.
    for (const auto* rule : {&e.from, &e.to}) {
      if (!*rule) continue;
      // Added once per rule, so an edge label 4 with both a `from` and a `to` rule appears twice
      // here. The final sorted_unique_label_ids call reduces [4, 4] to [4].
      cat.endpoint_rule_edge_labels.push_back(e.label_id);
      cat.has_endpoint_rules = true;
      for (const auto* list : {&(*rule)->all_of, &(*rule)->any_of, &(*rule)->none_of}) {
        cat.endpoint_node_labels.insert(list->begin(), list->end());
      }
    }
    auto s = std::make_shared<CompiledEdgeSchema>();
    VS_TRY(compile_schema_head(e, edge_names, *s));
    if (s->reject_undeclared) cat.has_edge_reject_undeclared = true;
    if (e.from) s->from = compile_label_rule(*e.from);
    if (e.to) s->to = compile_label_rule(*e.to);
    s->allow_self_loops = e.allow_self_loops;
    if (e.weight) s->weight = VS_TRY(compile_numeric_field_rule(*e.weight));
    s->validity = e.validity;
    cat.edge_schemas.insert_or_assign(e.label_id, std::move(s));
  }

  cat.endpoint_rule_edge_labels = sorted_unique_label_ids(cat.endpoint_rule_edge_labels);
  return cat;
}

}  // namespace velstrand
