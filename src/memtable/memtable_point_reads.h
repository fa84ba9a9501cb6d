// Reads of one memtable that answer for one id, key or triple, or a list of
// ids, as of a snapshot sequence. For its own memtable a read tells one of
// three things: live here (with the data), deleted here (which hides every
// older source), or absent here (ask the next older source). Single-record
// reads return only the live case; pair them with the tombstone tests.
//
// Every function takes the read lock for its one call (a batch: for the
// whole batch) and cannot fail. The largest u64 as snapshot reads the newest
// state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/edge_state.h"
#include "core/records.h"
#include "memtable/memtable.h"
#include "util/bytes.h"

namespace velstrand {

struct DeletionMark {
  int64_t deleted_at = 0;
  EngineSeq seq = 0;
  bool operator==(const DeletionMark&) const = default;
};

enum class MemtableEdgeState : uint8_t { Live = 0, Deleted = 1, Absent = 2 };

// One request of a batch read: `position` indexes the caller's output slots;
// an id may appear at several positions.
struct BatchRequest {
  uint64_t position = 0;
  uint64_t id = 0;
  bool operator==(const BatchRequest&) const = default;
};

enum class NodeMetaState : uint8_t { Live = 0, Deleted = 1, Absent = 2 };

// The caller fills every slot with Absent before asking the first source.
// updated_at, labels and weight are meaningful only when Live.
// segment_row is the row of the node's metadata entry when a segment
// decided the slot (kNoSegmentRow otherwise): a later read of the same view
// finds the entry there without searching for it.
inline constexpr uint64_t kNoSegmentRow = UINT64_MAX;
struct NodeMetaSlot {
  NodeMetaState state = NodeMetaState::Absent;
  int64_t updated_at = 0;
  NodeLabelSet labels;
  float weight = 0.0f;
  uint64_t segment_row = kNoSegmentRow;
};

struct PropertyNeeds {
  enum class Kind : uint8_t { None, Keys, All };
  Kind kind = Kind::None;
  std::vector<std::string> keys;  // for Keys

  static PropertyNeeds none() { return {}; }
  static PropertyNeeds all() { return {Kind::All, {}}; }
  static PropertyNeeds of_keys(std::vector<std::string> k) { return {Kind::Keys, std::move(k)}; }
};

struct NodeRowNeeds {
  PropertyNeeds props;
  bool include_key = false;
  bool include_created_at = false;
  uint8_t vectors = 0;  // 0 none, 1 dense only, 2 sparse only, 3 both
};

struct EdgeRowNeeds {
  PropertyNeeds props;
  bool include_created_at = false;
};

// A node as query execution holds it; optional fields only when asked for.
struct NodeRow {
  std::optional<int64_t> created_at;
  std::optional<std::string> key;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
  NodeId id = 0;
  int64_t updated_at = 0;
  NodeLabelSet labels;
  float weight = 1.0f;
  PropMap props;
};

struct EdgeRow : EdgeMeta {
  std::optional<int64_t> created_at;
  PropMap props;
  bool operator==(const EdgeRow&) const = delete;
};

// Selects a record's properties: None an empty map, All a copy, Keys the
// named ones present in `props` (absent names skipped, repeats once).
PropMap project_record_properties(const PropMap& props, const PropertyNeeds& needs);

// --- single-id reads ---

std::optional<NodeRecord> memtable_get_node_at(const Memtable& m, NodeId id, EngineSeq snapshot);
// memtable_get_node_at and memtable_node_deleted_at under one lock: Live
// fills `out`; Deleted hides every older source; Absent asks the next one.
NodeMetaState memtable_node_at(const Memtable& m, NodeId id, EngineSeq snapshot,
                               std::optional<NodeRecord>& out);
// memtable_node_at with the properties left where the memtable keeps them,
// in its own stored form: on Live, `out` holds the version without its
// properties and `props` its property bytes, which only
// decode_memtable_node_props reads, valid for the memtable's life (its
// arena never moves what it handed out).
NodeMetaState memtable_node_at_borrowing_props(const Memtable& m, NodeId id, EngineSeq snapshot,
                                               NodeRecord& out, std::span<const uint8_t>& props);
// Property bytes of memtable_node_at_borrowing_props, decoded.
PropMap decode_memtable_node_props(std::span<const uint8_t> props);
std::optional<EdgeRecord> memtable_get_edge_at(const Memtable& m, EdgeId id, EngineSeq snapshot);
std::optional<DeletionMark> memtable_node_deletion_at(const Memtable& m, NodeId id,
                                                      EngineSeq snapshot);
std::optional<DeletionMark> memtable_edge_deletion_at(const Memtable& m, EdgeId id,
                                                      EngineSeq snapshot);
// The only single-id read that also consults the tombstones.
MemtableEdgeState memtable_edge_state_at(const Memtable& m, EdgeId id, EngineSeq snapshot);
// For each of `ids` whose `held` flag is still 0, sets it to 1 when
// memtable_edge_state_at would not answer Absent. One read lock for the
// whole span, so a listing pays it once per block of ids.
void memtable_mark_edges_held_at(const Memtable& m, std::span<const EdgeId> ids,
                                 EngineSeq snapshot, std::span<uint8_t> held);
std::optional<EdgeMeta> memtable_edge_metadata_at(const Memtable& m, EdgeId id,
                                                  EngineSeq snapshot);
// Newest value only; ignores snapshots and history.
std::optional<EdgeDegreeState> memtable_edge_state(const Memtable& m, EdgeId id);

// --- tombstone tests ---

bool memtable_node_deleted_at(const Memtable& m, NodeId id, EngineSeq snapshot);
bool memtable_edge_deleted_at(const Memtable& m, EdgeId id, EngineSeq snapshot);

// --- key and triple lookups ---

// The node the key entry names at the snapshot, if that node is Live there.
// The record is not checked again for the label or the key.
std::optional<NodeRecord> memtable_get_node_by_key_at(const Memtable& m, LabelId label,
                                                      std::string_view key, EngineSeq snapshot);
// memtable_get_node_by_key_at as memtable_node_at_borrowing_props reads:
// true with `out` and `props` filled, false when nothing is found.
bool memtable_get_node_by_key_borrowing_props(const Memtable& m, LabelId label, std::string_view key,
                                              EngineSeq snapshot, NodeRecord& out,
                                              std::span<const uint8_t>& props);
// The id of the record memtable_get_node_by_key_at finds, nothing decoded.
std::optional<NodeId> memtable_node_id_by_key_at(const Memtable& m, LabelId label, std::string_view key,
                                                 EngineSeq snapshot);
// As above, but returns the id, and only when the record still carries the
// label and exactly the key.
std::optional<NodeId> memtable_lookup_node_key(const Memtable& m, LabelId label,
                                               std::string_view key, EngineSeq snapshot);
// One key of a batch lookup; the key borrows the caller's string.
struct MemtableKeyRef {
  LabelId label = 0;
  std::string_view key;
};

// memtable_get_node_by_key_at for each key `keys[i]`, i in `which`: a hit
// fills results[i], a miss leaves it as it was. The entries of later keys
// are fetched while earlier ones are read. An index outside `keys` or
// `results` stops the process.
void memtable_get_nodes_by_keys_at(const Memtable& m, std::span<const MemtableKeyRef> keys,
                                   std::span<const uint64_t> which, EngineSeq snapshot,
                                   std::span<std::optional<NodeRecord>> results);
// The same, giving the id of the record each key entry names.
void memtable_node_ids_by_keys_at(const Memtable& m, std::span<const MemtableKeyRef> keys,
                                  std::span<const uint64_t> which, EngineSeq snapshot,
                                  std::span<std::optional<NodeId>> results);

std::optional<EdgeRecord> memtable_find_edge_by_triple(const Memtable& m, NodeId from_id,
                                                       NodeId to_id, LabelId label,
                                                       EngineSeq snapshot);

// --- batch reads ---
//
// Each fills the slots it can settle and returns the unresolved requests in
// request order. A Deleted id settles its request (its record slot stays as
// the caller made it); an Absent id is passed on once per occurrence. Each
// distinct id is looked up once. A position outside `slots` stops the
// process.

std::vector<BatchRequest> memtable_get_nodes_at(const Memtable& m,
                                                std::span<const BatchRequest> requests,
                                                EngineSeq snapshot,
                                                std::span<std::optional<NodeRecord>> slots);
std::vector<BatchRequest> memtable_get_edges_at(const Memtable& m,
                                                std::span<const BatchRequest> requests,
                                                EngineSeq snapshot,
                                                std::span<std::optional<EdgeRecord>> slots);
std::vector<BatchRequest> memtable_fetch_nodes_batch(const Memtable& m,
                                                     std::span<const BatchRequest> requests,
                                                     EngineSeq snapshot, const NodeRowNeeds& needs,
                                                     std::span<std::optional<NodeRow>> slots);
std::vector<BatchRequest> memtable_fetch_edges_batch(const Memtable& m,
                                                     std::span<const BatchRequest> requests,
                                                     EngineSeq snapshot, const EdgeRowNeeds& needs,
                                                     std::span<std::optional<EdgeRow>> slots);
// Also consults node tombstones when the version map shows nothing.
std::vector<BatchRequest> memtable_node_metadata_batch(const Memtable& m,
                                                       std::span<const BatchRequest> requests,
                                                       EngineSeq snapshot,
                                                       std::span<NodeMetaSlot> slots);

}  // namespace velstrand
