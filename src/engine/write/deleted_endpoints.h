// Edges written onto a deleted node. An edge upsert names its endpoints by
// id and nothing refuses one whose endpoint is deleted; reads then hide
// the edge, whose other node is a deleted one (DeletedNodes, wherever the
// tombstone sits). The degree cache counts every upsert at both ends, and
// cannot tell which of a node's edges lead to deleted nodes, so such an
// edge also leaves a mark at each end (NodeDegreeDelta::walk_only_edges,
// never taken back): degree questions about those nodes walk the
// adjacency, which hides the edge as neighbour reads do.
//
// The write path and WAL replay take the same sources (the active memtable
// or the one replayed into, the frozen memtables, the segments) before the
// write's ops apply, and see the ops in their order, so that an open marks
// what the write marked.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/records.h"
#include "core/wal_op.h"
#include "degree/degree_cache.h"
#include "engine/runtime/memtable_set.h"
#include "segment/read/segment_source.h"
#include "util/hash.h"
#include "util/result.h"

namespace velstrand {

class DeletedEndpointMarks {
 public:
  DeletedEndpointMarks(const Memtable& active, std::span<const ImmutableMemtable> frozen,
                       std::span<const SegmentReaderHandle> segments);

  // The next op of the write: a node upsert or deletion changes what later
  // edge upserts of the write find; an edge upsert onto a deleted node is
  // noted as op `position` of the write.
  Result<void> see(const WalOp& op, size_t position);
  // An edge upsert of the write that is not a WalOp (an encoded one).
  Result<void> see_edge(NodeId from, NodeId to, size_t position);

  // Adds the marks of the noted upserts at positions below `applied` to
  // `batch`.
  void add_marks(DegreeDeltaMap& batch, size_t applied = SIZE_MAX) const;
  bool empty() const { return noted_.empty(); }

 private:
  Result<bool> deleted(NodeId id);
  bool stored_tombstones();

  const Memtable& active_;
  std::span<const ImmutableMemtable> frozen_;
  std::span<const SegmentReaderHandle> segments_;
  // Some source holds a tombstone: without one, only the write's own
  // deletions are looked at. Found on the first op that needs it.
  std::optional<bool> stored_tombstones_;
  // The nodes the write deleted: true while deleted, false once upserted
  // again.
  absl::flat_hash_map<NodeId, bool, IdHash> written_;
  absl::flat_hash_map<NodeId, bool, IdHash> stored_;
  struct Noted {
    size_t position;
    NodeId from;
    NodeId to;
  };
  std::vector<Noted> noted_;
};

}  // namespace velstrand
