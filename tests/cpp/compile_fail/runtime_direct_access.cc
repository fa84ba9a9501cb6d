// Reaches the engine's runtime without holding its lock: must not compile.
#include "engine/engine.h"

namespace velstrand {

uint64_t next_node_id_unlocked(DatabaseEngine& engine) { return engine.runtime_->next_node_id; }

}  // namespace velstrand
