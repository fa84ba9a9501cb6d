#include "util/huge_pages.h"

#include <sys/mman.h>

#include <cstdlib>
#include <limits>
#include <new>

namespace velstrand {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void* allocate_huge_page_bytes(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  if (bytes > std::numeric_limits<size_t>::max() - kHugePage) throw std::bad_alloc();
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
  // Advice only: without huge pages the array works the same.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void free_huge_page_bytes(void* p, size_t bytes) {
  if (bytes < kHugePage) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

}  // namespace velstrand
