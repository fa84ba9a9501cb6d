// The schema result classes: each object holds its records in engine form
// and builds new Python objects on every attribute read.
#pragma once

#include "engine/schema/graph_schema.h"
#include "engine/schema/schema_scan.h"
#include "engine/schema/schema_spec.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

PyResult<PyRef> make_node_schema_info(NodeSchemaInfo info);
PyResult<PyRef> make_edge_schema_info(EdgeSchemaInfo info);
PyResult<PyRef> make_schema_validation_report(SchemaValidationReport report);
PyResult<PyRef> make_graph_schema_check_report(GraphSchemaCheckReport report);
PyResult<PyRef> make_graph_schema_publish_result(GraphSchemaPublishResult result);

}  // namespace velstrand::py
