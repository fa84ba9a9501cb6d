// Node lookups by (label, key) across the sources.
//
// A key index entry of an older source may be stale: the node may since
// have been given another key, lost the label or been deleted in a newer
// source. Hits of the active memtable are final; hits of a frozen memtable
// or a segment are candidates, confirmed against the node's newest
// metadata and record before they become answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "engine/access/source_list.h"
#include "engine/view/read_view.h"
#include "memtable/memtable_apply_batch.h"
#include "util/result.h"

namespace velstrand {

struct NodeKeyRequest {
  LabelId label = 0;
  std::string key;
};

// One optional record per request, in request order: the node's newest
// version visible at the snapshot that carries the label and exactly the
// key. Prune policies are not applied.
Result<std::vector<std::optional<NodeRecord>>> lookup_nodes_by_keys(
    const SourceList& sources, std::span<const NodeKeyRequest> requests);

// The same answers for the writer's planning, keys prehashed (each
// memtable is probed with the hash): only the requests that found a node,
// each with its position in `keys`, in no particular order. A bulk load's
// keys are mostly new, so nothing is kept for the others.
Result<std::vector<NodeKeyHit>> lookup_node_key_hits_for_write(const SourceList& sources,
                                                               std::span<const HashedNodeKey> keys);

// The same answer as lookup_nodes_by_keys for one request, without the
// batch's lists: point reads and per-key write checks take this road.
Result<std::optional<NodeRecord>> lookup_node_by_key(const SourceList& sources, LabelId label,
                                                     std::string_view key);

// The first step of lookup_node_by_key: the active memtable's record for
// the pair, or else the id that the first older source with an entry for
// it names -- not yet confirmed against that node's newest record (the
// caller reads it and checks its label and key). Nothing when no source
// has an entry, or a newer memtable deleted the node an entry names.
struct NodeKeyCandidate {
  std::optional<NodeRecord> active;
  NodeId id = 0;
};
// With `active_props`, an active memtable record comes with its
// properties kept as lookup_stored_node_keeping_props_into keeps them (in
// `*active_props`; reset otherwise). `hint` as find_older_node_key_candidate
// takes it, for a candidate an older source names.
Result<std::optional<NodeKeyCandidate>> find_node_key_candidate(const SourceList& sources, LabelId label,
                                                                std::string_view key,
                                                                std::optional<Bytes>* active_props = nullptr,
                                                                NodeRecordHint* hint = nullptr);

// The part of find_node_key_candidate after the active memtable: the id
// that the first frozen memtable or segment with an entry for the pair
// names, unconfirmed; nothing when none has one or a newer memtable
// deleted the node it names. With `hint`, a segment's answer that knows
// where the node's record is there says so in `*hint` (left as it is
// otherwise), for lookup_node_borrowing_props_into.
Result<std::optional<NodeId>> find_older_node_key_candidate(const SourceList& sources, LabelId label,
                                                            std::string_view key,
                                                            NodeRecordHint* hint = nullptr);

// The node that an upsert by key replaces: it keeps its id and created_at.
struct KeyedNodeIdentity {
  NodeId id = 0;
  int64_t created_at = 0;
  bool operator==(const KeyedNodeIdentity&) const = default;
};

// For the write planner, over the coordinator's current sources.
Result<std::optional<KeyedNodeIdentity>> lookup_node_id_by_key_for_write(
    const SourceList& sources, LabelId label, std::string_view key);

// True when a memtable marks the edge deleted at the snapshot, or one of
// the first `segment_position` segments holds it in its tombstone set.
// Tombstones only: a newer live version does not count.
Result<bool> edge_deleted_in_newer_sources(const SourceList& sources, EdgeId id,
                                           uint64_t segment_position);

}  // namespace velstrand
