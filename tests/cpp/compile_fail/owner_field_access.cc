// Changes a runtime owner's field from outside the owner, skipping its
// transitions: must not compile.
#include "engine/runtime/id_counters.h"

namespace velstrand {

void rewind_node_ids(IdCounters& ids) { ids.next_node_id_ = 1; }

}  // namespace velstrand
