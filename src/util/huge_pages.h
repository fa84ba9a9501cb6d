// Large arrays on huge pages where the system allows them, so that lookups
// spread over many megabytes do not each miss the TLB as well. An array of
// at least 2 MiB comes 2 MiB-aligned and advised for huge pages (advice
// only: without them it works the same), rounded up to whole huge pages;
// a smaller one comes from operator new. A fresh large array (up to 256
// MiB) comes with its pages faulted in, on the CPU pool while its caller
// waits. A freed large array is kept, up to a fixed budget, for the next
// allocation of the same rounded size: its contents are then unspecified.
//
// While a database is open (it holds a HugePageStockUse), arrays of one huge
// page (the memtable's arena and id-slot chunks) also come from a stock of
// fresh ones whose pages are already faulted in, so that the commit
// coordinator does not wait for the kernel to zero them. A take of such an
// array that finds no kept one takes one from the stock (or, with the stock
// empty, maps a fresh one as above) and queues a refill on the low-priority
// arena (util/parallel.h), which maps and faults in arrays until the stock
// is full. The stock holds at most 32 MiB, beside the kept arrays' budget.
// When the last
// use goes, the stock is freed; a refill running then is waited for, and a
// queued one maps nothing. A refill that cannot map memory stops, and takes
// map fresh arrays until a later refill succeeds.
#pragma once

#include <cstddef>

namespace velstrand {

void* allocate_huge_page_bytes(size_t bytes);
// `bytes` as given to the allocation of `p`.
void free_huge_page_bytes(void* p, size_t bytes);
// The bytes of the freed arrays kept for reuse (the stock not included).
size_t kept_huge_page_bytes();

// Keeps the stock of faulted-in arrays open for its life (see above).
class HugePageStockUse {
 public:
  HugePageStockUse();
  ~HugePageStockUse();
  HugePageStockUse(const HugePageStockUse&) = delete;
  HugePageStockUse& operator=(const HugePageStockUse&) = delete;
};

// The bytes of the stocked arrays.
size_t stocked_huge_page_bytes();
// True from the queueing of a background refill until it has ended.
bool huge_page_stock_refill_queued();
// One refill on the calling thread, as the background one runs it: maps
// arrays and faults them in until the stock is full, a mapping fails or no
// use is left. Returns how many it stocked; 0 at once
// while another refill runs.
size_t refill_huge_page_stock();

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
