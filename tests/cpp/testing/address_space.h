// The process's address space, for tests that cut RLIMIT_AS just above what
// is mapped so that the next allocations fail.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace velstrand::testing {

// The address space in use (VmSize of /proc/self/status); 0 when unknown.
inline size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

}  // namespace velstrand::testing
