// Setting and dropping the schema of one node or edge label, on the commit
// coordinator under the runtime mutex. A set checks its options and the
// definition, checks the label's existing records against the catalogue the
// database would have after it, and only then writes the entry into the
// manifest; a refused set changes nothing and creates no label. A change
// whose manifest write succeeded is published: if registering its new label
// tokens or rebuilding the catalogue fails afterwards, the registry and the
// catalogue are re-synced from the written manifest and the change is still
// answered as published.
#pragma once

#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/schema/schema_scan.h"
#include "engine/schema/schema_spec.h"

namespace velstrand {

// The handlers take the whole runtime: a set checks the records of the
// commit view (memtables, segments, published sources) before it writes.
HandlerOutcome run_set_node_schema(EngineRuntime& runtime, const req::SetNodeSchema& request);
HandlerOutcome run_set_edge_schema(EngineRuntime& runtime, const req::SetEdgeSchema& request);
HandlerOutcome run_drop_node_schema(EngineRuntime& runtime, const req::DropNodeSchema& request);
HandlerOutcome run_drop_edge_schema(EngineRuntime& runtime, const req::DropEdgeSchema& request);

// Engine methods: submit and unpack.
Result<NodeSchemaInfo> set_node_schema(DatabaseEngine& engine, std::string label,
                                       NodeSchemaSpec schema, SchemaScanOptions options);
Result<EdgeSchemaInfo> set_edge_schema(DatabaseEngine& engine, std::string label,
                                       EdgeSchemaSpec schema, SchemaScanOptions options);
Result<bool> drop_node_schema(DatabaseEngine& engine, std::string label);
Result<bool> drop_edge_schema(DatabaseEngine& engine, std::string label);

// Dry runs on the caller's thread against the published view: the report
// a set would judge, with nothing written and no label registered.
Result<SchemaValidationReport> check_node_schema(DatabaseEngine& engine, const std::string& label,
                                                 const NodeSchemaSpec& schema,
                                                 const SchemaScanOptions& options);
Result<SchemaValidationReport> check_edge_schema(DatabaseEngine& engine, const std::string& label,
                                                 const EdgeSchemaSpec& schema,
                                                 const SchemaScanOptions& options);

// Reads of the published view: absent for an unknown label or one without
// a schema; a bad label name is an error. Lists are sorted by label bytes.
Result<std::optional<NodeSchemaInfo>> get_node_schema(DatabaseEngine& engine, std::string_view label);
Result<std::optional<EdgeSchemaInfo>> get_edge_schema(DatabaseEngine& engine, std::string_view label);
Result<std::vector<NodeSchemaInfo>> list_node_schemas(DatabaseEngine& engine);
Result<std::vector<EdgeSchemaInfo>> list_edge_schemas(DatabaseEngine& engine);

}  // namespace velstrand
