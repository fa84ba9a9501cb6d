// A stored schema entry turned back into the definition a caller would pass
// to set it, label tokens replaced by their names.
#pragma once

#include "engine/schema/schema_scan.h"
#include "engine/schema/schema_spec.h"

namespace velstrand {

// ManifestError "node schema {} references missing node label label_id {}"
// for the target, "schema references missing node label label_id {}" for a
// label-rule token.
Result<NodeSchemaInfo> describe_node_schema(const NodeSchemaManifestEntry& entry,
                                            const SchemaLabelNamer& names);
Result<EdgeSchemaInfo> describe_edge_schema(const EdgeSchemaManifestEntry& entry,
                                            const SchemaLabelNamer& names);

}  // namespace velstrand
