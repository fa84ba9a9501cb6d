// The wall clock as the engine stamps records with it.
#pragma once

#include <cstdint>

namespace velstrand {

// Milliseconds since the Unix epoch on the wall clock; 0 before the epoch.
uint64_t now_millis();

}  // namespace velstrand
