// The stored-state records that engine calls take and give: SegmentInfo (the
// id and counts of a flushed or compacted segment) and PrunePolicy (the
// criteria of a prune and of a named prune policy).
#pragma once

#include "manifest/manifest_state.h"
