// The output side of schemas: the dictionaries NodeSchemaInfo.schema and
// EdgeSchemaInfo.schema are made of, built anew on every call.
#pragma once

#include "engine/schema/schema_spec.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

PyResult<PyRef> node_schema_to_py(const NodeSchemaSpec& schema);
PyResult<PyRef> edge_schema_to_py(const EdgeSchemaSpec& schema);

PyResult<PyRef> property_rule_to_py(const PropertySchemaManifestMap& properties);
// A UInt becomes {"type": "uint", "value": v}; every other value its plain
// Python form, arrays and maps item by item.
PyResult<PyRef> schema_value_to_py(const PropValue& value);

}  // namespace velstrand::py
