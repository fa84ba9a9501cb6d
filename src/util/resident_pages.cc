#include "util/resident_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace velstrand {

namespace {

// The residency of this many pages is asked at a time, so that the vector
// mincore fills stays a fixed size whatever the mapping's.
constexpr size_t kWindowPages = 4096;
// Pages mapped in by one call: the call holds the address space's lock
// (shared) while it runs, and a thread that maps or unmaps memory meanwhile,
// as an allocation of the open does, waits for it to end.
constexpr size_t kPopulatePages = 64;

}  // namespace

void map_resident_pages(std::span<const uint8_t> bytes) {
#ifdef MADV_POPULATE_READ
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0 || bytes.empty()) return;
  const auto page = static_cast<uintptr_t>(page_size);
  const auto first = reinterpret_cast<uintptr_t>(bytes.data());
  const uintptr_t start = first / page * page;
  const uintptr_t end = (first + bytes.size() + page - 1) / page * page;
  std::array<unsigned char, kWindowPages> resident{};
  for (uintptr_t window = start; window < end; window += kWindowPages * page) {
    const size_t pages = static_cast<size_t>(std::min<uintptr_t>(kWindowPages, (end - window) / page));
    if (::mincore(reinterpret_cast<void*>(window), pages * page, resident.data()) != 0) return;
    for (size_t i = 0; i < pages;) {
      if ((resident[i] & 1) == 0) {
        ++i;
        continue;
      }
      size_t run = i;
      while (run < pages && run - i < kPopulatePages && (resident[run] & 1) != 0) ++run;
      // A page dropped from the cache since mincore is read back in: rare,
      // and the read a later touch would have made anyway.
      (void)::madvise(reinterpret_cast<void*>(window + i * page), (run - i) * page, MADV_POPULATE_READ);
      i = run;
    }
  }
#else
  (void)bytes;
#endif
}

}  // namespace velstrand
