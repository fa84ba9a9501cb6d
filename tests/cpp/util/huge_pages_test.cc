#include "util/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace velstrand {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(HugePageArrays, AFreedArrayServesTheNextOfItsRoundedSize) {
  void* a = allocate_huge_page_bytes(3 * kMiB);
  std::memset(a, 0xab, 3 * kMiB);
  free_huge_page_bytes(a, 3 * kMiB);
  const size_t kept = kept_huge_page_bytes();
  // A size of the same rounding takes it back, writable as before.
  void* b = allocate_huge_page_bytes(4 * kMiB - 1);
  EXPECT_EQ(b, a);
  EXPECT_EQ(kept_huge_page_bytes(), kept - 4 * kMiB);
  std::memset(b, 0xcd, 4 * kMiB - 1);
  // Another size gets an array of its own.
  void* c = allocate_huge_page_bytes(6 * kMiB);
  EXPECT_NE(c, b);
  std::memset(c, 1, 6 * kMiB);
  free_huge_page_bytes(c, 6 * kMiB);
  free_huge_page_bytes(b, 4 * kMiB - 1);
}

TEST(HugePageArrays, KeptBytesStayWithinTheBudgetAndOversizedArraysAreFreed) {
  std::vector<void*> arrays;
  for (int i = 0; i < 150; ++i) arrays.push_back(allocate_huge_page_bytes(2 * kMiB));
  for (void* p : arrays) free_huge_page_bytes(p, 2 * kMiB);
  EXPECT_LE(kept_huge_page_bytes(), 256 * kMiB);
  EXPECT_GE(kept_huge_page_bytes(), 250 * kMiB);
  // The newest were kept: the last array freed is the first one given back.
  EXPECT_EQ(allocate_huge_page_bytes(2 * kMiB), arrays.back());
  free_huge_page_bytes(arrays.back(), 2 * kMiB);
  const size_t kept = kept_huge_page_bytes();
  void* big = allocate_huge_page_bytes(300 * kMiB);
  free_huge_page_bytes(big, 300 * kMiB);
  EXPECT_EQ(kept_huge_page_bytes(), kept);
}

// The pages of `p` that are resident.
size_t resident_pages(void* p, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core((bytes + page - 1) / page);
  if (mincore(p, bytes, in_core.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in_core) n += c & 1;
  return n;
}

TEST(HugePageArrays, AFreshArrayComesFaultedIn) {
  // A size no other test asks for, so that no kept array serves it.
  const size_t bytes = 14 * kMiB;
  void* p = allocate_huge_page_bytes(bytes);
  EXPECT_EQ(resident_pages(p, bytes), bytes / static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  free_huge_page_bytes(p, bytes);
}

TEST(HugePageArrays, SmallArraysAreNotKept) {
  const size_t before = kept_huge_page_bytes();
  void* p = allocate_huge_page_bytes(1000);
  free_huge_page_bytes(p, 1000);
  EXPECT_EQ(kept_huge_page_bytes(), before);
}

}  // namespace
}  // namespace velstrand
