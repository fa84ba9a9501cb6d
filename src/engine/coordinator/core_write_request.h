// CoreWriteRequest and CoreWriteReply: every change to an open database is
// one request, executed only by the commit coordinator thread, answered by
// one reply (or an EngineError).
//
// The alternatives' order is the request tag order (0 .. 32) and the reply
// shape order; code switches on the index, so never reorder.
//
// Payloads owned by other parts of the engine (schemas, transactions,
// segment and compaction results) travel behind shared pointers to their
// own types, declared here only by name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/labels.h"
#include "core/prop_value.h"
#include "core/records.h"
#include "index/secondary_index.h"
#include "util/engine_error.h"

namespace velstrand {

// Declared by the subsystems that own them.
struct PrunePolicy;
struct SegmentInfo;
struct CompactionStats;
struct TxnCommitPayload;
struct TxnCommitResult;
struct NodeSchemaSpec;
struct EdgeSchemaSpec;
struct GraphSchemaSpec;
struct GraphSchemaAlteration;
struct SchemaScanOptions;
struct NodeSchemaInfo;
struct EdgeSchemaInfo;
struct GraphSchemaPublishResult;
struct NodePropertyIndexInfo;
struct EdgePropertyIndexInfo;
struct SourceList;

// --- inputs ---

struct NodeInput {
  std::vector<std::string> labels;
  std::string key;
  PropMap props;
  float weight = 1.0f;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
};

struct EdgeInput {
  NodeId from_id = 0;
  NodeId to_id = 0;
  std::string label;
  PropMap props;
  float weight = 1.0f;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
};

struct EdgeInvalidation {
  EdgeId edge_id = 0;
  int64_t valid_to = 0;
};

struct GraphPatchInput {
  std::vector<NodeInput> node_upserts;
  std::vector<EdgeInput> edge_upserts;
  std::vector<EdgeInvalidation> edge_invalidations;
  std::vector<NodeId> node_deletes;
  std::vector<EdgeId> edge_deletes;
};

// The field list and kind of a property-index statement.
struct PropertyIndexSpec {
  std::vector<SecondaryIndexFieldManifest> fields;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
};

// A problem with a declared index met by a read. report_kind: 0 single-
// property Equality, 1 single-property Range, 2 field-list Equality, 3
// field-list Range.
struct IndexHealthReport {
  uint8_t report_kind = 0;
  uint64_t index_id = 0;
  std::optional<EngineError> error;
};

// --- requests, in tag order ---

namespace req {
struct EnsureNodeLabel { std::string name; };                           // 0
struct EnsureEdgeLabel { std::string name; };                           // 1
struct UpsertNode { NodeInput node; };                                  // 2
struct AddNodeLabel { NodeId node_id = 0; std::string label; };         // 3
struct RemoveNodeLabel { NodeId node_id = 0; std::string label; };      // 4
struct UpsertEdge { EdgeInput edge; };                                  // 5
struct BatchUpsertNodes { std::vector<NodeInput> nodes; };              // 6
struct BatchUpsertEdges { std::vector<EdgeInput> edges; };              // 7
struct DeleteNode { NodeId node_id = 0; };                              // 8
struct DeleteEdge { EdgeId edge_id = 0; };                              // 9
struct InvalidateEdge { EdgeId edge_id = 0; int64_t valid_to = 0; };    // 10
struct GraphPatch { GraphPatchInput patch; };                           // 11
struct TxnCommit {                                                      // 12
  std::shared_ptr<const TxnCommitPayload> payload;
  bool with_read_view = false;
};
struct Prune {                                                          // 13
  std::optional<int64_t> max_age_ms;
  std::optional<float> max_weight;
  std::optional<std::string> label;
};
struct SetPrunePolicy {                                                 // 14
  std::string name;
  std::shared_ptr<const PrunePolicy> policy;
};
struct RemovePrunePolicy { std::string name; };                        // 15
struct SetNodeSchema {                                                  // 16
  std::string label;
  std::shared_ptr<const NodeSchemaSpec> schema;
  std::shared_ptr<const SchemaScanOptions> options;
};
struct DropNodeSchema { std::string label; };                          // 17
struct SetEdgeSchema {                                                  // 18
  std::string label;
  std::shared_ptr<const EdgeSchemaSpec> schema;
  std::shared_ptr<const SchemaScanOptions> options;
};
struct DropEdgeSchema { std::string label; };                          // 19
struct SetGraphSchema {                                                 // 20
  std::shared_ptr<const GraphSchemaSpec> schema;
  std::shared_ptr<const SchemaScanOptions> options;
};
struct AlterGraphSchema {                                               // 21
  std::shared_ptr<const GraphSchemaAlteration> operations;
  std::shared_ptr<const SchemaScanOptions> options;
};
struct DropGraphSchema {};                                              // 22
struct EnsureNodePropertyIndex { std::string label; PropertyIndexSpec spec; };  // 23
struct DropNodePropertyIndex { std::string label; PropertyIndexSpec spec; };    // 24
struct EnsureEdgePropertyIndex { std::string label; PropertyIndexSpec spec; };  // 25
struct DropEdgePropertyIndex { std::string label; PropertyIndexSpec spec; };    // 26
struct IndexHealth { IndexHealthReport report; };                      // 27
struct Sync {};                                                         // 28
struct Flush {};                                                        // 29
struct IngestMode {};                                                   // 30
struct EndIngest {};                                                    // 31
struct Compact {};                                                      // 32
}  // namespace req

using CoreWriteRequest =
    std::variant<req::EnsureNodeLabel, req::EnsureEdgeLabel, req::UpsertNode, req::AddNodeLabel,
                 req::RemoveNodeLabel, req::UpsertEdge, req::BatchUpsertNodes,
                 req::BatchUpsertEdges, req::DeleteNode, req::DeleteEdge, req::InvalidateEdge,
                 req::GraphPatch, req::TxnCommit, req::Prune, req::SetPrunePolicy,
                 req::RemovePrunePolicy, req::SetNodeSchema, req::DropNodeSchema,
                 req::SetEdgeSchema, req::DropEdgeSchema, req::SetGraphSchema,
                 req::AlterGraphSchema, req::DropGraphSchema, req::EnsureNodePropertyIndex,
                 req::DropNodePropertyIndex, req::EnsureEdgePropertyIndex,
                 req::DropEdgePropertyIndex, req::IndexHealth, req::Sync, req::Flush,
                 req::IngestMode, req::EndIngest, req::Compact>;

inline size_t core_write_tag(const CoreWriteRequest& r) { return r.index(); }
// Tags 0 to 13: the data writes carried out by the write path.
inline bool is_data_write(const CoreWriteRequest& r) { return r.index() <= 13; }
// Tags 2 to 13: subject to the latched-flush-failure check and back-pressure.
inline bool is_checked_data_write(const CoreWriteRequest& r) {
  return r.index() >= 2 && r.index() <= 13;
}

// --- replies, in shape order ---

struct PatchResult {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  bool operator==(const PatchResult&) const = default;
};

struct PruneResult {
  uint64_t nodes_pruned = 0;
  uint64_t edges_pruned = 0;
  bool operator==(const PruneResult&) const = default;
};

namespace reply {
struct LabelIdReply { LabelId id = 0; };
struct IdReply { uint64_t id = 0; };
struct IdsReply { std::vector<uint64_t> ids; };
struct Unit {};
struct OptionalEdge { std::optional<EdgeRecord> edge; };
struct Patch { PatchResult result; };
struct TxnCommit { std::shared_ptr<const TxnCommitResult> result; };
struct TxnCommitWithView {
  std::shared_ptr<const TxnCommitResult> result;
  std::shared_ptr<const SourceList> sources;
};
struct Prune { PruneResult result; };
struct Bool { bool value = false; };
struct NodeSchema { std::shared_ptr<const NodeSchemaInfo> info; };
struct EdgeSchema { std::shared_ptr<const EdgeSchemaInfo> info; };
struct GraphSchemaPublish { std::shared_ptr<const GraphSchemaPublishResult> result; };
struct NodeIndex { std::shared_ptr<const NodePropertyIndexInfo> info; };
struct EdgeIndex { std::shared_ptr<const EdgePropertyIndexInfo> info; };
// Null: nothing was flushed.
struct OptionalSegment { std::shared_ptr<const SegmentInfo> segment; };
// Null: no compaction ran.
struct OptionalCompaction { std::shared_ptr<const CompactionStats> stats; };
}  // namespace reply

using CoreWriteReply =
    std::variant<reply::LabelIdReply, reply::IdReply, reply::IdsReply, reply::Unit,
                 reply::OptionalEdge, reply::Patch, reply::TxnCommit, reply::TxnCommitWithView,
                 reply::Prune, reply::Bool, reply::NodeSchema, reply::EdgeSchema,
                 reply::GraphSchemaPublish, reply::NodeIndex, reply::EdgeIndex,
                 reply::OptionalSegment, reply::OptionalCompaction>;

}  // namespace velstrand
