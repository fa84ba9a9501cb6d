// Large arrays on huge pages where the system allows them, so that lookups
// spread over many megabytes do not each miss the TLB as well.
#include "util/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>

#include "util/fork_safety.h"
#include "util/parallel.h"

namespace velstrand {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Freed arrays kept for the next allocation of the same size. A memtable
// that replaces a flushed one asks for the arrays its predecessor had (its
// maps start at the size the last one grew to, its arenas take the same
// chunks), and memory the process never touched costs a page fault and a
// page of zeroes per 4 KiB on first touch: about as much as the writes
// themselves. Arrays past the budget are freed, the oldest first. Kept
// arrays are given back to the kernel's lazy free, so under memory
// pressure it takes their pages without writing them anywhere, and an
// array it took comes back as zero pages. Until it takes them they count in
// the process's resident size: the budget is two memtable generations at
// the default flush threshold, whose arrays are what the next ones ask for.
constexpr size_t kKeptBytes = size_t{256} << 20;
constexpr size_t kMaxKept = kKeptBytes / kHugePage;

struct KeptArray {
  void* p = nullptr;
  size_t bytes = 0;  // rounded to whole huge pages
};

// Fixed room, so that keeping an array never allocates.
struct KeptArrays {
  std::array<KeptArray, kMaxKept> arrays{};  // oldest first
  size_t count = 0;
  size_t bytes = 0;
};

// Fresh arrays of one huge page with their pages faulted in, made ahead by
// a refill so that the take of a memtable's next arena or id-slot chunk
// does not fault on the commit coordinator. The cap covers a few hundred
// milliseconds of a bulk load's chunks, which a refill remakes in a few
// milliseconds of one worker. It is a cap of its own beside the kept
// arrays' budget: the arrays kept for a memtable's larger tables, which the
// stock does not serve, are worth more than as many bytes of stocked chunks.
constexpr size_t kStockBytes = size_t{32} << 20;
constexpr size_t kMaxStocked = kStockBytes / kHugePage;

struct Stock {
  std::array<void*, kMaxStocked> arrays{};
  size_t count = 0;
  size_t uses = 0;  // HugePageStockUse objects alive
  // A background refill is queued or running; set by the take that queues
  // it, cleared by the refill's task when it ends.
  bool refill_queued = false;
  // The process whose thread runs a refill, 0 while none does: a child
  // made by fork() has no such thread, and must not wait for it.
  pid_t refill_running = 0;
};

// Guards the kept arrays and the stock. Lock order: ARCHITECTURE.md (a leaf).
ForkSafeMutex g_kept_mu;
KeptArrays g_kept;
Stock g_stock;
// Signalled when a refill stops running. Made as the module loads (a fork
// could copy a set-up made at a first use half made) and never destroyed: a
// refill may end while the process exits.
std::condition_variable_any& g_refill_ended = *new std::condition_variable_any;
std::condition_variable_any& refill_ended() { return g_refill_ended; }

// `bytes` up to whole huge pages; `bytes` leaves room for that.
size_t rounded_bytes(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// A kept array of `rounded` bytes, or null; g_kept_mu held.
void* take_kept_locked(size_t rounded) {
  for (size_t i = g_kept.count; i-- > 0;) {
    if (g_kept.arrays[i].bytes != rounded) continue;
    void* p = g_kept.arrays[i].p;
    std::copy(g_kept.arrays.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              g_kept.arrays.begin() + static_cast<std::ptrdiff_t>(g_kept.count),
              g_kept.arrays.begin() + static_cast<std::ptrdiff_t>(i));
    --g_kept.count;
    g_kept.bytes -= rounded;
    return p;
  }
  return nullptr;
}

// Keeps `p` (of `rounded` bytes, at most the budget); the oldest kept
// arrays make room and land in `evicted`, to be freed outside the lock.
// Returns how many did.
size_t keep(void* p, size_t rounded, std::array<void*, kMaxKept>& evicted) {
  (void)madvise(p, rounded, MADV_FREE);
  std::lock_guard lock(g_kept_mu);
  size_t drop = 0;
  while (drop < g_kept.count &&
         (g_kept.bytes + rounded > kKeptBytes || g_kept.count - drop == kMaxKept)) {
    g_kept.bytes -= g_kept.arrays[drop].bytes;
    evicted[drop] = g_kept.arrays[drop].p;
    ++drop;
  }
  std::copy(g_kept.arrays.begin() + static_cast<std::ptrdiff_t>(drop),
            g_kept.arrays.begin() + static_cast<std::ptrdiff_t>(g_kept.count), g_kept.arrays.begin());
  g_kept.count -= drop;
  g_kept.arrays[g_kept.count++] = KeptArray{p, rounded};
  g_kept.bytes += rounded;
  return drop;
}

// A fresh array's pages, faulted in before it is handed out. Its first
// writer would otherwise take every fault in turn, and on a virtual machine
// a page the process never touched costs about a nanosecond per byte: tens
// of milliseconds for a memtable's key map, with the coordinator waiting.
// Spread over the CPU pool, the faults are taken side by side. One write
// per base page faults it in, or its whole huge page where the system
// gives one; what a fresh array holds is its user's to write. Arrays larger
// than kFaultedBytes are left to fault as they are written, so that one
// that is never filled does not take all its memory at once.
constexpr size_t kBasePage = 4096;
constexpr size_t kFaultGrain = kHugePage / kBasePage;
constexpr size_t kFaultedBytes = size_t{256} << 20;

void fault_in(void* p, size_t rounded) {
  if (rounded > kFaultedBytes) return;
  auto* bytes = static_cast<volatile uint8_t*>(p);
  // The caller waits for the pieces and takes nothing else meanwhile: it
  // may hold locks other work wants.
  par::isolate([&] {
    par::for_each_range(0, rounded / kBasePage, kFaultGrain, [&](size_t first, size_t last) {
      for (size_t page = first; page < last; ++page) bytes[page * kBasePage] = 0;
    });
  });
}

// A fresh array of `rounded` bytes, faulted in as fault_in says, or null
// when none can be mapped: what a take finds nothing retained for, and each
// piece of a refill.
void* map_faulted_array(size_t rounded) {
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) return nullptr;
  // Advice only: without huge pages the array works the same.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  fault_in(p, rounded);
  return p;
}

// Queues the background refill that a take marked as queued, outside
// g_kept_mu. Where none can be queued (no workers in a forked child, or no
// memory for the task) the mark goes, and takes go on mapping fresh arrays.
void queue_refill() {
  bool queued = false;
  try {
    queued = par::post_low_priority([] {
      refill_huge_page_stock();
      std::lock_guard lock(g_kept_mu);
      g_stock.refill_queued = false;
    });
  } catch (const std::bad_alloc&) {
  }
  if (queued) return;
  std::lock_guard lock(g_kept_mu);
  g_stock.refill_queued = false;
}

// A kept array of `rounded` bytes or, for one huge page, a stocked one;
// null when neither is there. A take of one huge page that finds no kept
// array queues a refill unless one is queued.
void* take_retained(size_t rounded) {
  void* p = nullptr;
  bool refill = false;
  {
    std::lock_guard lock(g_kept_mu);
    if (void* kept = take_kept_locked(rounded)) return kept;
    if (rounded != kHugePage || g_stock.uses == 0) return nullptr;
    if (g_stock.count > 0) p = g_stock.arrays[--g_stock.count];
    refill = !g_stock.refill_queued;
    g_stock.refill_queued = true;
  }
  if (refill) queue_refill();
  return p;
}

}  // namespace

void* allocate_huge_page_bytes(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  if (bytes > std::numeric_limits<size_t>::max() - kHugePage) throw std::bad_alloc();
  const size_t rounded = rounded_bytes(bytes);
  if (void* p = take_retained(rounded)) return p;
  if (void* p = map_faulted_array(rounded)) return p;
  throw std::bad_alloc();
}

void free_huge_page_bytes(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kHugePage) {
    ::operator delete(p);
    return;
  }
  // It was allocated, so it was rounded without overflow.
  const size_t rounded = rounded_bytes(bytes);
  if (rounded > kKeptBytes) {
    std::free(p);
    return;
  }
  std::array<void*, kMaxKept> evicted;
  const size_t n = keep(p, rounded, evicted);
  for (size_t i = 0; i < n; ++i) std::free(evicted[i]);
}

size_t kept_huge_page_bytes() {
  std::lock_guard lock(g_kept_mu);
  return g_kept.bytes;
}

HugePageStockUse::HugePageStockUse() {
  std::lock_guard lock(g_kept_mu);
  ++g_stock.uses;
}

HugePageStockUse::~HugePageStockUse() {
  std::array<void*, kMaxStocked> stocked;
  size_t n = 0;
  {
    std::unique_lock lock(g_kept_mu);
    if (--g_stock.uses > 0) return;
    n = g_stock.count;
    std::copy_n(g_stock.arrays.begin(), n, stocked.begin());
    g_stock.count = 0;
    // A running refill finds no use before its next array, and frees the
    // one it is faulting in.
    const pid_t self = current_process_id();
    refill_ended().wait(lock, [self] { return g_stock.refill_running != self; });
  }
  for (size_t i = 0; i < n; ++i) std::free(stocked[i]);
}

size_t stocked_huge_page_bytes() {
  std::lock_guard lock(g_kept_mu);
  return g_stock.count * kHugePage;
}

bool huge_page_stock_refill_queued() {
  std::lock_guard lock(g_kept_mu);
  return g_stock.refill_queued;
}

size_t refill_huge_page_stock() {
  const pid_t self = current_process_id();
  {
    std::lock_guard lock(g_kept_mu);
    if (g_stock.refill_running == self) return 0;
    g_stock.refill_running = self;
  }
  // Whether one more array is wanted; g_kept_mu held.
  const auto wanted = [] { return g_stock.uses > 0 && g_stock.count < kMaxStocked; };
  size_t stocked = 0;
  for (;;) {
    {
      std::lock_guard lock(g_kept_mu);
      if (!wanted()) break;
    }
    // Mapped and faulted in outside the lock: takes go on meanwhile.
    void* p = map_faulted_array(kHugePage);
    if (p == nullptr) break;
    std::unique_lock lock(g_kept_mu);
    if (!wanted()) {
      lock.unlock();
      std::free(p);
      break;
    }
    g_stock.arrays[g_stock.count++] = p;
    ++stocked;
  }
  {
    std::lock_guard lock(g_kept_mu);
    g_stock.refill_running = 0;
  }
  refill_ended().notify_all();
  return stocked;
}

}  // namespace velstrand
