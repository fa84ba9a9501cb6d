// The ids that any source of a view records as deleted: a memtable's
// tombstone visible at the snapshot, or any segment's tombstone set. Built
// once per operation, then probed for the ids read from older sources; the
// sets hash an id by its own value. Memtable and tombstone reads cannot
// fail; the only error is that of a segment without a read interface.
//
// DeletedNodes is the rule the graph reads share for an edge's ends. An
// edge upsert names its ends by id and nothing refuses one onto a deleted
// node, so an edge may sit in a source newer than the tombstone of its
// other end, or in the same one; every read hides it all the same. A node
// is deleted in a view when its newest version there is a tombstone. Node
// ids come from one counter and no write gives a version to an id deleted
// before it (a key upserted again gets a new id; a write that deletes an id
// and upserts it again leaves its memtable's newest version live, and that
// memtable's deleted set without it), so no source newer than a node's
// tombstone holds a version of it: a tombstone in any source is the node's
// newest version, and the test is a probe of each source's tombstone set,
// whatever source the edge came from.
#pragma once

#include <absl/container/inlined_vector.h>

#include "engine/view/read_view.h"
#include "memtable/memtable_listings.h"
#include "util/result.h"

namespace velstrand {

Result<IdSet> gather_deleted_node_ids(const SourceList& sources);
Result<IdSet> gather_deleted_edge_ids(const SourceList& sources);

class DeletedNodes {
 public:
  // The memtables' deleted sets at the snapshot, taken only from memtables
  // that hold a node tombstone; the segments' sets in place, so `sources`
  // must outlive the result.
  static Result<DeletedNodes> gather(const SourceList& sources);

  // False when no source of the view holds a node tombstone.
  bool any() const { return !memtables_.empty() || !segments_.empty(); }
  // Whether a memtable's set was taken (a result kept past its operation
  // should hold none).
  bool holds_memtable_sets() const { return !memtables_.empty(); }

  // True when the node is deleted in the view.
  bool contains(NodeId id) const {
    for (const IdSet& s : memtables_) {
      if (s.contains(id)) return true;
    }
    for (const TombstoneMarks* t : segments_) {
      if (t->contains(id)) return true;
    }
    return false;
  }

 private:
  // Only the sets that hold an id, newest source first.
  absl::InlinedVector<IdSet, 1> memtables_;
  absl::InlinedVector<const TombstoneMarks*, 2> segments_;
};

}  // namespace velstrand
