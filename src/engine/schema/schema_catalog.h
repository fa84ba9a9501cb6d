// SchemaCatalog: the compiled, read-only form of the manifest's node and
// edge schema entries that every write check and every check of existing
// data consults. Built whole from a manifest state (at open, after each
// schema publication or drop, and on candidate states of dry runs) and never
// edited in place; compiled schemas are shared so that a validator may keep
// one while a newer catalogue replaces the old.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/value_keys.h"
#include "manifest/manifest_state.h"
#include "util/result.h"

namespace velstrand {

struct CompiledNumericBound {
  CanonicalNumber number;
  PropValue value;  // as given, for messages
  bool inclusive = true;
};

struct CompiledEnumValue {
  PropValue value;
  std::optional<CanonicalNumber> number;  // set for finite numbers
};

struct CompiledPropertyRule : PropertySizeBounds {
  std::string key;
  bool required = false;
  bool nullable = true;
  std::vector<SchemaValueType> types;
  std::optional<CompiledNumericBound> numeric_min;
  std::optional<CompiledNumericBound> numeric_max;
  std::vector<CompiledEnumValue> enum_values;
};

struct CompiledNumericFieldRule {
  std::optional<CompiledNumericBound> min;
  std::optional<CompiledNumericBound> max;
  bool finite = true;
};

// Three sorted, duplicate-free token lists.
struct CompiledLabelRule {
  std::vector<LabelId> all_of;
  std::vector<LabelId> any_of;
  std::vector<LabelId> none_of;
};

// What a node and an edge schema compile alike.
struct CompiledSchemaHead {
  LabelId label_id = 0;
  std::optional<std::string> label_name;  // absent when the token table lacks it
  uint64_t schema_id = 0;
  uint64_t revision = 0;
  std::vector<CompiledPropertyRule> properties;  // key order
  std::vector<std::string> declared_keys;        // key order
  bool reject_undeclared = false;
};

struct CompiledNodeSchema : CompiledSchemaHead {
  std::optional<StringFieldSchemaManifestRule> key;
  std::optional<CompiledLabelRule> label_constraints;
  std::optional<CompiledNumericFieldRule> weight;
  std::optional<DenseVectorSchemaManifestRule> dense_vector;
  std::optional<SparseVectorSchemaManifestRule> sparse_vector;
};

struct CompiledEdgeSchema : CompiledSchemaHead {
  std::optional<CompiledLabelRule> from;
  std::optional<CompiledLabelRule> to;
  bool allow_self_loops = true;
  std::optional<CompiledNumericFieldRule> weight;
  std::optional<EdgeValiditySchemaManifestRule> validity;
};

struct SchemaCatalog {
  std::vector<LabelId> endpoint_rule_edge_labels;  // sorted, unique
  absl::flat_hash_map<LabelId, std::shared_ptr<const CompiledNodeSchema>> node_schemas;
  absl::flat_hash_map<LabelId, std::shared_ptr<const CompiledEdgeSchema>> edge_schemas;
  absl::flat_hash_set<LabelId> node_schema_labels;
  absl::flat_hash_set<LabelId> edge_schema_labels;
  absl::flat_hash_set<LabelId> endpoint_node_labels;
  bool empty = true;
  bool has_node_schemas = false;
  bool has_edge_schemas = false;
  bool has_endpoint_rules = false;
  bool has_label_constraints = false;
  bool has_node_reject_undeclared = false;
  bool has_edge_reject_undeclared = false;

  // The node schema of one label, or null.
  const CompiledNodeSchema* node_schema(LabelId label) const;
  const CompiledEdgeSchema* edge_schema(LabelId label) const;
  bool has_node_schema(LabelId label) const { return node_schema_labels.contains(label); }
  bool has_edge_schema(LabelId label) const { return edge_schema_labels.contains(label); }
};

// Runs the manifest's entry check first (its error unchanged), then
// compiles every entry; the catalogue is returned whole or not at all.
Result<SchemaCatalog> build_schema_catalog(const ManifestState& state);

// ManifestError "invalid schema manifest: {name} must be a finite numeric
// scalar" for anything but an Int, a UInt or a finite Float.
Result<CompiledNumericBound> compile_numeric_bound(std::string_view name,
                                                   const SchemaNumericBoundManifest& bound);
Result<CompiledPropertyRule> compile_property_rule(const std::string& key,
                                                   const PropertySchemaManifestRule& rule);
Result<std::vector<CompiledPropertyRule>> compile_property_rules(
    const PropertySchemaManifestMap& properties);
Result<CompiledNumericFieldRule> compile_numeric_field_rule(
    const NumericFieldSchemaManifestRule& rule);

std::vector<LabelId> sorted_unique_label_ids(std::span<const LabelId> ids);

// The names of `ids` in list order; ManifestError "schema references
// missing node label label_id {}" for the first id `name_of` lacks.
template <typename NameOf>
Result<std::vector<std::string>> resolve_label_ids_to_names(std::span<const LabelId> ids,
                                                            NameOf&& name_of);

}  // namespace velstrand

#include "engine/schema/schema_catalog_inl.h"
