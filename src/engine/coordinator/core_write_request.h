// CoreWriteRequest and CoreWriteReply: every change to an open database is
// one request, executed only by the commit coordinator thread, answered by
// one reply (or an EngineError).
//
// The alternatives' order is the request tag order (0 .. 32) and the reply
// shape order. Code dispatches by type and by each request's class, never by
// the index.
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
#include "engine/indexes/index_health_report.h"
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

// A node batch encoded in the caller's thread (see pre_encode_node_batch):
// for each input, the bytes of its WAL operation with zeros where the
// planner puts the id, the label ids and the times, and its properties in
// the memtable's stored form. The inputs' own labels and props are then
// empty: each input's label names are the entry's list in `label_names`,
// which holds one list per run of inputs naming the same labels. An empty
// `entries` means the batch is not encoded and the inputs keep theirs.
struct PreEncodedNodes {
  struct Entry {
    size_t op_at = 0;
    size_t op_bytes = 0;
    size_t props_at = 0;
    size_t props_bytes = 0;
    size_t prop_count = 0;
    // node_key_hash of the input's key.
    size_t key_hash = 0;
    uint32_t label_names_at = 0;
    uint8_t label_count = 0;
    // The input's key length and weight, so that the planner reads the
    // entries and the op bytes (where the key is) and not the inputs.
    uint32_t key_bytes = 0;
    float weight = 1.0f;
  };
  std::vector<uint8_t> ops;
  std::vector<uint8_t> stored_props;
  std::vector<std::vector<std::string>> label_names;
  std::vector<Entry> entries;  // one per input, in input order

  bool empty() const { return entries.empty(); }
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

// An edge batch encoded in the caller's thread (see pre_encode_edge_batch):
// for each input, the bytes of its WAL operation with zeros where the
// planner puts the id, the label id, the times and a defaulted valid_from.
// The properties' MessagePack bytes inside them are also the memtable's
// stored form. The inputs' own props are then empty. An empty `entries`
// means the batch is not encoded and the inputs keep theirs.
struct PreEncodedEdges {
  struct Entry {
    size_t op_at = 0;
    size_t op_bytes = 0;
    // Of the properties inside the op bytes; 0 when there are none.
    uint32_t props_bytes = 0;
    uint32_t prop_count = 0;
  };
  std::vector<uint8_t> ops;
  std::vector<Entry> entries;  // one per input, in input order

  bool empty() const { return entries.empty(); }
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

// --- requests, in tag order ---

// What a request is, for the dispatch: which checks come before it and
// whether it runs under the runtime mutex. Each request struct names its
// class as kClass.
enum class RequestClass : uint8_t {
  // Carried out by the write path without the flush-failure and
  // back-pressure checks (label ensures).
  DataWrite,
  // Carried out by the write path after the latched flush-failure check and
  // back-pressure.
  CheckedDataWrite,
  // Prune-policy changes, applied by the write path to the manifest.
  PrunePolicy,
  // Schema and property-index statements and index-health reports; refused
  // until their handlers exist.
  Schema,
  PropertyIndex,
  IndexHealth,
  // Run without the runtime mutex: sync, flush, end of ingest, compaction.
  Control,
  // Run under the runtime mutex without the data-write checks: ingest mode.
  RuntimeControl,
};

namespace req {
struct EnsureNodeLabel {                                                // 0
  static constexpr RequestClass kClass = RequestClass::DataWrite;
  std::string name;
};
struct EnsureEdgeLabel {                                                // 1
  static constexpr RequestClass kClass = RequestClass::DataWrite;
  std::string name;
};
struct UpsertNode {                                                     // 2
  static constexpr RequestClass kClass = RequestClass::CheckedDataWrite;
  NodeInput node;
};
struct AddNodeLabel {                                                   // 3
  static constexpr RequestClass kClass = RequestClass::CheckedDataWrite;
  NodeId node_id = 0;
  std::string label;
};
struct RemoveNodeLabel {                                                // 4
  static constexpr RequestClass kClass = RequestClass::CheckedDataWrite;
  NodeId node_id = 0;
  std::string label;
};
struct UpsertEdge {                                                     // 5
  static constexpr RequestClass kClass = RequestClass::CheckedDataWrite;
  EdgeInput edge;
};
struct BatchUpsertNodes {                                               // 6
  static constexpr RequestClass kClass = RequestClass::CheckedDataWrite;
  std::vector<NodeInput> nodes;
  PreEncodedNodes encoded;
};
struct BatchUpsertEdges {                                               // 7
  static constexpr RequestClass kClass = RequestClass::CheckedDataWrite;
  std::vector<EdgeInput> edges;
  PreEncodedEdges encoded;
};
struct DeleteNode {                                                     // 8
  static constexpr RequestClass kClass = RequestClass::CheckedDataWrite;
  NodeId node_id = 0;
};
struct DeleteEdge {                                                     // 9
  static constexpr RequestClass kClass = RequestClass::CheckedDataWrite;
  EdgeId edge_id = 0;
};
struct InvalidateEdge {                                                 // 10
  static constexpr RequestClass kClass = RequestClass::CheckedDataWrite;
  EdgeId edge_id = 0;
  int64_t valid_to = 0;
};
struct GraphPatch {                                                     // 11
  static constexpr RequestClass kClass = RequestClass::CheckedDataWrite;
  GraphPatchInput patch;
};
struct TxnCommit {                                                      // 12
  static constexpr RequestClass kClass = RequestClass::CheckedDataWrite;
  std::shared_ptr<const TxnCommitPayload> payload;
  bool with_read_view = false;
};
struct Prune {                                                          // 13
  static constexpr RequestClass kClass = RequestClass::CheckedDataWrite;
  std::optional<int64_t> max_age_ms;
  std::optional<float> max_weight;
  std::optional<std::string> label;
};
struct SetPrunePolicy {                                                 // 14
  static constexpr RequestClass kClass = RequestClass::PrunePolicy;
  std::string name;
  std::shared_ptr<const PrunePolicy> policy;
};
struct RemovePrunePolicy {                                              // 15
  static constexpr RequestClass kClass = RequestClass::PrunePolicy;
  std::string name;
};
struct SetNodeSchema {                                                  // 16
  static constexpr RequestClass kClass = RequestClass::Schema;
  std::string label;
  std::shared_ptr<const NodeSchemaSpec> schema;
  std::shared_ptr<const SchemaScanOptions> options;
};
struct DropNodeSchema {                                                 // 17
  static constexpr RequestClass kClass = RequestClass::Schema;
  std::string label;
};
struct SetEdgeSchema {                                                  // 18
  static constexpr RequestClass kClass = RequestClass::Schema;
  std::string label;
  std::shared_ptr<const EdgeSchemaSpec> schema;
  std::shared_ptr<const SchemaScanOptions> options;
};
struct DropEdgeSchema {                                                 // 19
  static constexpr RequestClass kClass = RequestClass::Schema;
  std::string label;
};
struct SetGraphSchema {                                                 // 20
  static constexpr RequestClass kClass = RequestClass::Schema;
  std::shared_ptr<const GraphSchemaSpec> schema;
  std::shared_ptr<const SchemaScanOptions> options;
};
struct AlterGraphSchema {                                               // 21
  static constexpr RequestClass kClass = RequestClass::Schema;
  std::shared_ptr<const GraphSchemaAlteration> operations;
  std::shared_ptr<const SchemaScanOptions> options;
};
struct DropGraphSchema {                                                // 22
  static constexpr RequestClass kClass = RequestClass::Schema;
};
struct EnsureNodePropertyIndex {                                        // 23
  static constexpr RequestClass kClass = RequestClass::PropertyIndex;
  std::string label;
  PropertyIndexSpec spec;
};
struct DropNodePropertyIndex {                                          // 24
  static constexpr RequestClass kClass = RequestClass::PropertyIndex;
  std::string label;
  PropertyIndexSpec spec;
};
struct EnsureEdgePropertyIndex {                                        // 25
  static constexpr RequestClass kClass = RequestClass::PropertyIndex;
  std::string label;
  PropertyIndexSpec spec;
};
struct DropEdgePropertyIndex {                                          // 26
  static constexpr RequestClass kClass = RequestClass::PropertyIndex;
  std::string label;
  PropertyIndexSpec spec;
};
struct IndexHealth {                                                    // 27
  static constexpr RequestClass kClass = RequestClass::IndexHealth;
  IndexHealthReport report;
};
struct Sync {                                                           // 28
  static constexpr RequestClass kClass = RequestClass::Control;
};
struct Flush {                                                          // 29
  static constexpr RequestClass kClass = RequestClass::Control;
};
struct IngestMode {                                                     // 30
  static constexpr RequestClass kClass = RequestClass::RuntimeControl;
};
struct EndIngest {                                                      // 31
  static constexpr RequestClass kClass = RequestClass::Control;
};
struct Compact {                                                        // 32
  static constexpr RequestClass kClass = RequestClass::Control;
};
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
struct IdsReply {
  std::vector<uint64_t> ids;
  // What the write is done with (its inputs and buffers), handed over for
  // the caller to free after its wait instead of the coordinator; null when
  // there is nothing to hand over.
  std::shared_ptr<void> spent = nullptr;
};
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
