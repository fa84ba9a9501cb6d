// The ids that any source of a view records as deleted: a memtable's
// tombstone visible at the snapshot, or any segment's tombstone set. Built
// once per operation, then probed for the ids read from older sources; the
// sets hash an id by its own value. Memtable and tombstone reads cannot
// fail; the only error is that of a segment without a read interface.
#pragma once

#include "engine/view/read_view.h"
#include "memtable/memtable_listings.h"
#include "util/result.h"

namespace velstrand {

Result<IdSet> gather_deleted_node_ids(const SourceList& sources);
Result<IdSet> gather_deleted_edge_ids(const SourceList& sources);

}  // namespace velstrand
