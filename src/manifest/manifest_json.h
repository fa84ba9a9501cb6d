// The JSON text of a ManifestState.
//
// Written pretty (two-space indent, no final line feed), every field of
// every record in declaration order, absent optional values as null, the
// name-keyed maps in ascending byte order of the name, enumerations without
// data as their variant name. Read with the record rules of json_record.h:
// keys in any order, unknown keys skipped, a repeated field rejected, an
// absent field given its default or rejected when it has none, and every
// record also accepted as the array of its field values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "manifest/json_record.h"
#include "manifest/json_writer.h"
#include "manifest/manifest_state.h"

namespace velstrand {

// The whole document, built in memory. Fails only when a string of the
// state is not valid UTF-8 (the writer's error text).
std::expected<std::string, std::string> encode_manifest_json(const ManifestState& state);

// One JSON document (only whitespace may follow it) as a ManifestState.
// Decoding never repairs or range-checks a value beyond the field's width:
// that is validate_manifest_state's work.
JsonResult<ManifestState> decode_manifest_json(std::string_view text);

// The record forms, shared by the manifest and by callers that store or
// measure single records.
void write_secondary_index_entry(JsonWriter& w, const SecondaryIndexManifestEntry& entry);
JsonResult<SecondaryIndexManifestEntry> read_secondary_index_entry(const JsonValue& v);

void write_node_schema_entry(JsonWriter& w, const NodeSchemaManifestEntry& entry);
void write_edge_schema_entry(JsonWriter& w, const EdgeSchemaManifestEntry& entry);
JsonResult<NodeSchemaManifestEntry> read_node_schema_entry(const JsonValue& v);
JsonResult<EdgeSchemaManifestEntry> read_edge_schema_entry(const JsonValue& v);

// Debug form of a target in messages, e.g.
// NodeFieldIndex { label_id: 7, fields: [NodeMetadata { field: CreatedAt }] }
std::string secondary_index_target_debug(const SecondaryIndexTarget& target);

}  // namespace velstrand
