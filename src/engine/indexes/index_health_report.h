// IndexHealthReport: a problem with a declared index met by a read, carried
// to the write path that records it. Kept apart from the write requests so
// that the read side names it without including them.
#pragma once

#include <cstdint>
#include <optional>

#include "util/engine_error.h"

namespace velstrand {

// report_kind: 0 single-property Equality, 1 single-property Range, 2
// field-list Equality, 3 field-list Range.
struct IndexHealthReport {
  uint8_t report_kind = 0;
  uint64_t index_id = 0;
  std::optional<EngineError> error;
};

}  // namespace velstrand
