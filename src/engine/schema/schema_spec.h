// The caller's side of node and edge schemas: the definitions a set, alter or
// check receives (label rules name labels as text), the options of the
// existing-data scan, and the descriptions the reads and publications return
// (a definition rebuilt from a stored entry, label tokens turned back into
// names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manifest/schema_manifest.h"

namespace velstrand {

// all_of / any_of / none_of as label names, in the caller's order.
struct SchemaLabelNames {
  std::vector<std::string> all_of;
  std::vector<std::string> any_of;
  std::vector<std::string> none_of;
  bool operator==(const SchemaLabelNames&) const = default;
};

// The dense-vector rule of a definition: the dimension is wide so that an
// out-of-range value can be refused with a message.
struct DenseVectorSchemaSpec {
  VectorPresenceManifest presence = VectorPresenceManifest::Optional;
  std::optional<uint64_t> dimension;
  bool operator==(const DenseVectorSchemaSpec&) const = default;
};

struct NodeSchemaSpec {
  PropertySchemaManifestMap properties;
  AdditionalPropertiesManifest additional_properties = AdditionalPropertiesManifest::Allow;
  std::optional<StringFieldSchemaManifestRule> key;
  std::optional<SchemaLabelNames> label_constraints;
  std::optional<NumericFieldSchemaManifestRule> weight;
  std::optional<DenseVectorSchemaSpec> dense_vector;
  std::optional<SparseVectorSchemaManifestRule> sparse_vector;
  bool operator==(const NodeSchemaSpec&) const = default;
};

struct EdgeSchemaSpec {
  PropertySchemaManifestMap properties;
  AdditionalPropertiesManifest additional_properties = AdditionalPropertiesManifest::Allow;
  std::optional<SchemaLabelNames> from;
  std::optional<SchemaLabelNames> to;
  bool allow_self_loops = true;
  std::optional<NumericFieldSchemaManifestRule> weight;
  std::optional<EdgeValiditySchemaManifestRule> validity;
  bool operator==(const EdgeSchemaSpec&) const = default;
};

// A whole-graph schema: label and definition pairs in the caller's order (a
// label given twice stays twice; the operations refuse it).
struct GraphSchemaSpec {
  std::vector<std::pair<std::string, NodeSchemaSpec>> node_schemas;
  std::vector<std::pair<std::string, EdgeSchemaSpec>> edge_schemas;
};

// One operation of a partial change of the graph schema; the set kinds
// carry their definition.
enum class GraphSchemaAlterKind : uint8_t { SetNode = 0, SetEdge = 1, DropNode = 2, DropEdge = 3 };

struct GraphSchemaAlterOperation {
  GraphSchemaAlterKind kind = GraphSchemaAlterKind::SetNode;
  std::string label;
  std::optional<NodeSchemaSpec> node_schema;  // SetNode
  std::optional<EdgeSchemaSpec> edge_schema;  // SetEdge
};

struct GraphSchemaAlteration {
  std::vector<GraphSchemaAlterOperation> operations;
};

// How a check of existing data runs: at most `scan_limit` records, chunks
// of `chunk_size` ids, at most `max_violations` violations kept.
struct SchemaScanOptions {
  std::optional<uint64_t> scan_limit;
  uint64_t max_violations = 1;
  uint64_t chunk_size = 4096;
};

struct NodeSchemaInfo {
  std::string label;
  NodeSchemaSpec schema;
};

struct EdgeSchemaInfo {
  std::string label;
  EdgeSchemaSpec schema;
};

}  // namespace velstrand
