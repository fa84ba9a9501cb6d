// The replaceable global operator new behind FailAllocations, on malloc, and
// the operator delete that matches it (so that a sanitizer, whose own
// operators these replace, sees malloc and free paired).
#include "testing/failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace velstrand::testing {
namespace {

// This state is shared by the whole process, so one FailAllocations can be active at a time;
// constructing a second would reset the counters and the range of the first.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_all_threads{false};
std::atomic<uint64_t> g_counted{0};
std::atomic<uint64_t> g_failed{0};
uint64_t g_first = 0;  // set before g_armed, read after it
uint64_t g_last = 0;
// Marks the thread that armed the failures, so that allocations on other threads are neither
// counted nor failed unless all threads were asked for.
thread_local bool t_armer = false;

// Whether this allocation is to fail: counts it when armed for this thread.
bool should_fail() {
  // The acquire load pairs with the release store in the constructor: a thread that sees true also
  // sees g_first and g_last, which are plain variables.
  if (!g_armed.load(std::memory_order_acquire)) return false;
  if (!t_armer && !g_all_threads.load(std::memory_order_relaxed)) return false;
  // fetch_add returns the old value, so adding 1 numbers the allocations from 1, as g_first
  // expects.
  const uint64_t n = g_counted.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n < g_first || n > g_last) return false;
  g_failed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* allocate(std::size_t size) {
  if (should_fail()) return nullptr;
  // malloc(0) may return null, which the callers would take for a failed allocation.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  if (should_fail()) return nullptr;
  const std::size_t a = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment, as aligned_alloc traditionally requires: 20 bytes at
  // alignment 16 become 35 / 16 * 16 = 32. Size 0 rounds to 0 and is replaced by one full unit
  // below.
  const std::size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

}  // namespace

// Everything is set up before the final release store, since an allocation may be checked as soon
// as g_armed is true.
FailAllocations::FailAllocations(uint64_t nth, uint64_t count, Threads threads) {
  g_counted.store(0, std::memory_order_relaxed);
  g_failed.store(0, std::memory_order_relaxed);
  g_first = nth;
  // The range includes both ends: nth 3 with count 2 fails allocations 3 and 4. If nth + count
  // wraps, the end becomes kForever, because a wrapped end would lie below the start and fail
  // nothing.
  g_last = count == kForever || nth + count < nth ? kForever : nth + count - 1;
  g_all_threads.store(threads == Threads::All, std::memory_order_relaxed);
  t_armer = true;
  g_armed.store(true, std::memory_order_release);
}

FailAllocations::~FailAllocations() { disarm(); }

// Clears the mark of the calling thread only, so it belongs on the thread that constructed the
// object. A second call changes nothing, so the destructor may follow an explicit disarm.
void FailAllocations::disarm() {
  g_armed.store(false, std::memory_order_release);
  t_armer = false;
}

// Disarming leaves both counters as they are, so they can be read afterwards, until the next
// construction sets them to zero.
uint64_t FailAllocations::counted() const { return g_counted.load(std::memory_order_relaxed); }
uint64_t FailAllocations::failed() const { return g_failed.load(std::memory_order_relaxed); }

}  // namespace velstrand::testing

// A null result becomes bad_alloc at once; no new-handler is called.
void* operator new(std::size_t size) {
  void* p = velstrand::testing::allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return ::operator new(size); }
// Being noexcept, the nothrow forms hand the null pointer to the caller.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return velstrand::testing::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return velstrand::testing::allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  void* p = velstrand::testing::allocate_aligned(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return velstrand::testing::allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return velstrand::testing::allocate_aligned(size, align);
}

// Memory from malloc and from aligned_alloc is released by the same free, so every form below can
// ignore its size and alignment arguments.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
