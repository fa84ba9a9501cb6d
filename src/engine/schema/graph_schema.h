// Whole-graph schemas: every node and edge schema of a database handled as
// one unit. A replacement (set), a partial change (alter: several sets or
// several drops) and a removal of everything (drop) run on the commit
// coordinator under the runtime mutex; a set or alter checks every target's
// existing records against the catalogue the database would have after it
// and then writes the manifest once. The two checks (add, set) are dry runs
// on the caller's thread against the published view: nothing is written
// and no label is registered.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/schema/schema_scan.h"
#include "engine/schema/schema_spec.h"

namespace velstrand {

enum class GraphSchemaDropAction : uint8_t { Dropped = 0, NotFound = 1 };

std::string_view graph_schema_drop_action_text(GraphSchemaDropAction action);

struct GraphSchemaDropTargetResult {
  GraphSchemaTargetKind target_kind = GraphSchemaTargetKind::Node;
  std::string label;
  GraphSchemaDropAction action = GraphSchemaDropAction::NotFound;
};

struct GraphSchemaPublishResult {
  GraphSchemaOperationKind operation = GraphSchemaOperationKind::Set;
  GraphSchemaCheckReport validation;
  uint64_t targets_published = 0;
  uint64_t targets_dropped = 0;
  uint64_t node_schemas_dropped = 0;
  uint64_t edge_schemas_dropped = 0;
  std::vector<NodeSchemaInfo> node_schemas;  // every schema after the change, by label bytes
  std::vector<EdgeSchemaInfo> edge_schemas;
  std::vector<GraphSchemaDropTargetResult> drop_targets;  // operation order
};

// The handlers take the whole runtime: a set or alter checks the records of
// the commit view (memtables, segments, published sources) before it writes.
HandlerOutcome run_set_graph_schema(EngineRuntime& runtime, const req::SetGraphSchema& request);
HandlerOutcome run_alter_graph_schema(EngineRuntime& runtime, const req::AlterGraphSchema& request);
HandlerOutcome run_drop_graph_schema(EngineRuntime& runtime, const req::DropGraphSchema& request);

// Engine methods: submit and unpack.
Result<GraphSchemaPublishResult> set_graph_schema(DatabaseEngine& engine, GraphSchemaSpec schema,
                                                  SchemaScanOptions options);
Result<GraphSchemaPublishResult> alter_graph_schema(DatabaseEngine& engine,
                                                    GraphSchemaAlteration operations,
                                                    SchemaScanOptions options);
Result<GraphSchemaPublishResult> drop_graph_schema(DatabaseEngine& engine);

// Dry runs of an alter with set operations only (add) and of a set.
Result<GraphSchemaCheckReport> check_graph_schema_add(DatabaseEngine& engine,
                                                      const GraphSchemaSpec& schema,
                                                      const SchemaScanOptions& options);
Result<GraphSchemaCheckReport> check_graph_schema_set(DatabaseEngine& engine,
                                                      const GraphSchemaSpec& schema,
                                                      const SchemaScanOptions& options);

}  // namespace velstrand
