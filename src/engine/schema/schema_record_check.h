// The checks of one node or edge record against the schema catalogue,
// shared by the write path (before a write is framed into the WAL) and the
// checks of existing data. Each answers nothing when the record keeps every
// applicable rule, else the first broken rule as a violation entry; neither
// can fail otherwise. An empty catalogue, or a record without an applicable
// schema, costs one flag test or one hash probe per label.
#pragma once

#include <optional>

#include "core/records.h"
#include "engine/schema/schema_catalog.h"

namespace velstrand {

// Phases in order (label constraints, key, weight, vectors, properties,
// undeclared properties), each over the node's schemas in label order.
std::optional<SchemaViolationEntry> validate_node_against_schema(
    const SchemaCatalog& catalog, const NodeRecord& node,
    const std::optional<DenseVectorConfig>& dense_vector);

// Weight, validity, properties, undeclared properties, self loop.
std::optional<SchemaViolationEntry> validate_edge_against_schema(const SchemaCatalog& catalog,
                                                                 const EdgeRecord& edge);

// The `from` then the `to` rule against the endpoints' label sets, each
// absent when no live node was found for the id.
std::optional<SchemaViolationEntry> check_edge_endpoint_labels(
    const SchemaCatalog& catalog, const EdgeRecord& edge, const NodeLabelSet* from_labels,
    const NodeLabelSet* to_labels);

// Int(5), UInt(7), Float(1.0), String("a"), Bytes([1, 2]), Array([...]),
// Map({"k": ...}), Null.
std::string schema_value_debug_text(const PropValue& value);

}  // namespace velstrand
