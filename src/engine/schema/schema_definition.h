// Checks of a schema definition on its own (no stored data is looked at),
// and the operations that put a built entry into the manifest's schema
// lists. Every failure is InvalidOperation "invalid schema: ..."; the first
// failing check decides and nothing is changed.
#pragma once

#include <string_view>

#include "engine/schema/schema_spec.h"
#include "manifest/manifest_state.h"
#include "util/result.h"

namespace velstrand {

inline constexpr size_t kMaxSchemaDenseDimension = 4294967295u;

Result<void> validate_node_schema(const NodeSchemaSpec& spec);
Result<void> validate_edge_schema(const EdgeSchemaSpec& spec);

// The pieces, each naming its section in its messages.
Result<void> validate_property_rules(std::string_view section,
                                     const PropertySchemaManifestMap& properties);
Result<void> validate_label_name_list(std::string_view section,
                                      const std::vector<std::string>& names);
Result<void> check_required_and_forbidden_labels(std::string_view section,
                                                 const std::vector<std::string>& all_of,
                                                 const std::vector<std::string>& none_of);
Result<void> validate_endpoint_label_rule(std::string_view section, const SchemaLabelNames& rule);
Result<void> validate_numeric_field_rule(std::string_view section,
                                         const NumericFieldSchemaManifestRule& rule);

// ManifestError "invalid schema manifest: X" becomes InvalidOperation
// "invalid schema: X"; another ManifestError keeps its text as an
// InvalidOperation; every other error passes unchanged.
EngineError manifest_error_to_schema_error(EngineError error);

// Replace the entry of the same label (or append a new one, raising
// next_schema_id above its schema_id) and keep the list sorted by label.
Result<void> put_node_schema_entry(ManifestState& state, NodeSchemaManifestEntry entry);
Result<void> put_edge_schema_entry(ManifestState& state, EdgeSchemaManifestEntry entry);

EngineError node_schema_revision_overflow();
EngineError edge_schema_revision_overflow();
EngineError next_schema_id_overflow_error();

}  // namespace velstrand
