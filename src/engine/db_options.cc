// DbOptions: the options of one open database, fixed for the life of the
// engine.
#include "engine/db_options.h"

#include <fmt/format.h>

namespace velstrand {

Result<void> validate_wal_sync_mode(const WalSyncMode& mode) {
  const auto* gc = std::get_if<WalGroupCommit>(&mode);
  if (gc == nullptr) return {};
  if (gc->interval_ms == 0) {
    return Err(EngineError::invalid_operation("GroupCommit interval_ms must be > 0"));
  }
  if (gc->soft_trigger_bytes == 0) {
    return Err(EngineError::invalid_operation("GroupCommit soft_trigger_bytes must be > 0"));
  }
  if (gc->hard_cap_bytes == 0) {
    return Err(EngineError::invalid_operation("GroupCommit hard_cap_bytes must be > 0"));
  }
  // Equal values are refused too: with both at 1000 bytes the call fails, with a cap of 1001 it
  // passes. A cap of 0 never gets this far, so it is reported with its own text and not as a
  // failed comparison.
  if (gc->hard_cap_bytes <= gc->soft_trigger_bytes) {
    return Err(EngineError::invalid_operation(
        fmt::format("GroupCommit hard_cap_bytes ({}) must be > soft_trigger_bytes ({})",
                    gc->hard_cap_bytes, gc->soft_trigger_bytes)));
  }
  return {};
}

}  // namespace velstrand
