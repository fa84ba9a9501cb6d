// Broken internal invariants stop the engine: they are programming errors,
// never errors returned to users.
#include "util/invariant.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace velstrand {

void engine_invariant_failed(std::string_view what) {
  fmt::print(stderr, "velstrand: broken invariant: {}\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace velstrand
