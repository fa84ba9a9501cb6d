// Large arrays on huge pages where the system allows them, so that lookups
// spread over many megabytes do not each miss the TLB as well. An array of
// at least 2 MiB comes 2 MiB-aligned and advised for huge pages (advice
// only: without them it works the same), rounded up to whole huge pages;
// a smaller one comes from operator new. A fresh large array (up to 256
// MiB) comes with its pages faulted in, on the CPU pool while its caller
// waits. A freed large array is kept, up to a fixed budget, for the next
// allocation of the same rounded size: its contents are then unspecified.
#pragma once

#include <cstddef>

namespace velstrand {

void* allocate_huge_page_bytes(size_t bytes);
// `bytes` as given to the allocation of `p`.
void free_huge_page_bytes(void* p, size_t bytes);
// The bytes of the freed arrays kept for reuse.
size_t kept_huge_page_bytes();

template <typename T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_huge_page_bytes(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { free_huge_page_bytes(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace velstrand
