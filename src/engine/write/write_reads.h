// The reads of the write path, over the commit coordinator's current state:
// every write applied so far, whether or not a view showing it has been
// published yet.
#pragma once

#include <span>
#include <vector>

#include "engine/labels/label_registry.h"
#include "engine/runtime/id_counters.h"
#include "engine/runtime/memtable_set.h"
#include "engine/runtime/segment_set.h"
#include "engine/view/read_view.h"
#include "engine/write/write_plan.h"
#include "util/result.h"

namespace velstrand {

// The runtime's current sources (active memtable, frozen memtables newest
// first, segments newest first) as a SourceList at the last applied
// sequence. It carries no label catalogue. Normally the published sources
// (`published`, the runtime's) are reused; when a freeze or a flush changed
// the runtime's lists since they were published, a private copy with the
// runtime's lists is made.
SourceList current_write_sources(const MemtableSet& memtables, const SegmentSet& segments,
                                 const IdCounters& ids,
                                 std::shared_ptr<const PublishedReadSources> published);
// The same over what planning sees.
SourceList current_write_sources(const PlanningRuntime& runtime);

// Every node id that some source holds live at the snapshot, each once:
// those of the active memtable, then of each frozen memtable, then of each
// segment (through its label postings: every node carries a label). An id
// may be stale for an older source; callers check metadata.
Result<std::vector<NodeId>> all_candidate_node_ids(const SourceList& sources,
                                                   const LabelTokenRegistry& labels);

}  // namespace velstrand
