// The index dictionary of the property-index methods:
// {"kind": "equality" | "range", "fields": [field dicts]}. Shape and
// vocabulary only; the rules on the field list as a whole (length,
// repeats, empty keys) are the engine's.
#pragma once

#include <Python.h>

#include <string_view>

#include "engine/coordinator/core_write_request.h"
#include "errors.h"

namespace velstrand::py {

// Only a real dict (or subclass) is accepted; `edge` selects the metadata
// vocabulary.
PyResult<PropertyIndexSpec> parse_index_spec(PyObject* spec, bool edge);

PyResult<NodeMetadataField> parse_node_index_metadata_field(std::string_view name);
PyResult<EdgeMetadataField> parse_edge_index_metadata_field(std::string_view name);

}  // namespace velstrand::py
