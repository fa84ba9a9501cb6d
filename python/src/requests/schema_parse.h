// Parsers of the node and edge schema dictionaries of the schema methods:
// shape and Python types only; whether the rules make sense is the engine's
// definition check. Schema literals nest at most kMaxSchemaLiteralDepth
// levels (ValueError beyond), so no input can exhaust the native stack.
#pragma once

#include <Python.h>

#include <string_view>

#include "engine/schema/schema_spec.h"
#include "errors.h"

namespace velstrand::py {

inline constexpr int kMaxSchemaLiteralDepth = 256;

PyResult<NodeSchemaSpec> parse_node_schema(PyObject* schema);
PyResult<EdgeSchemaSpec> parse_edge_schema(PyObject* schema);

// The `properties` key of a schema dict; `schema_context` is "node schema"
// or "edge schema".
PyResult<PropertySchemaManifestMap> parse_property_rules(PyObject* schema,
                                                         std::string_view schema_context);
PyResult<SchemaNumericBoundManifest> parse_numeric_bound(PyObject* bound, std::string_view context);
PyResult<PropValue> schema_literal_from_py(PyObject* value);

// {"node_schemas": [{"label", "schema"}, ...], "edge_schemas": [...]}; a
// missing or None list is empty. Repeated labels are kept for the engine to
// refuse.
PyResult<GraphSchemaSpec> parse_graph_schema(PyObject* schema);
// {"kind": "set_node" | "set_edge" | "drop_node" | "drop_edge", "label",
// "schema"}; `context` names the operation in messages.
PyResult<GraphSchemaAlterOperation> parse_graph_schema_operation(PyObject* operation,
                                                                 std::string_view context);

}  // namespace velstrand::py
