// The wall clock as the engine stamps records with it.
#include "util/clock.h"

#include <chrono>

namespace velstrand {

uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace velstrand
