#include "util/huge_pages.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/address_space.h"

namespace velstrand {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBudget = 256 * kMiB;
constexpr size_t kStockCap = 32 * kMiB;

// The tests of kept arrays hold no HugePageStockUse, so no stock is kept and
// no refill runs beside them: what they count is the kept arrays alone.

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
  EXPECT_EQ(stocked_huge_page_bytes(), 0u);
  EXPECT_LE(kept_huge_page_bytes(), kBudget);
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

// The stock's tests each run in a process of their own (gtest re-runs the
// test there from its start), with no array kept by another test and the
// CPU pool's threads fresh: they can then say exactly what is stocked.
void in_fresh_process(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Waits until no background refill is queued; false after 60 s (a refill
// that never ends).
bool refill_ended() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (huge_page_stock_refill_queued()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t base_pages(size_t bytes) { return bytes / static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

TEST(HugePageStock, ATakeBehindTheKeptArraysQueuesARefillThatFillsTheStock) {
  in_fresh_process([] {
    void* before_use = allocate_huge_page_bytes(2 * kMiB);
    EXPECT_FALSE(huge_page_stock_refill_queued()) << "no stock without a use";
    {
      HugePageStockUse use;
      // The stock is empty: the take maps a fresh array, and queues a refill.
      void* fresh = allocate_huge_page_bytes(2 * kMiB);
      EXPECT_EQ(resident_pages(fresh, 2 * kMiB), base_pages(2 * kMiB));
      ASSERT_TRUE(refill_ended());
      EXPECT_EQ(stocked_huge_page_bytes(), kStockCap);
      // A kept array is taken before the stock, and queues nothing.
      free_huge_page_bytes(fresh, 2 * kMiB);
      EXPECT_EQ(allocate_huge_page_bytes(2 * kMiB), fresh);
      EXPECT_FALSE(huge_page_stock_refill_queued());
      EXPECT_EQ(stocked_huge_page_bytes(), kStockCap);
      // The next comes from the stock, faulted in, and the refill makes up for it.
      void* stocked = allocate_huge_page_bytes(2 * kMiB);
      EXPECT_EQ(resident_pages(stocked, 2 * kMiB), base_pages(2 * kMiB));
      ASSERT_TRUE(refill_ended());
      EXPECT_EQ(stocked_huge_page_bytes(), kStockCap);
      // Other sizes do not come from the stock.
      void* larger = allocate_huge_page_bytes(4 * kMiB);
      EXPECT_FALSE(huge_page_stock_refill_queued());
      free_huge_page_bytes(larger, 4 * kMiB);
      free_huge_page_bytes(stocked, 2 * kMiB);
      free_huge_page_bytes(fresh, 2 * kMiB);
    }
    // The last use frees the stock.
    EXPECT_EQ(stocked_huge_page_bytes(), 0u);
    free_huge_page_bytes(before_use, 2 * kMiB);
  });
}

// The stock has a cap of its own: beside a full stock the kept arrays still
// grow to their whole budget, and an array above the budget is not kept.
TEST(HugePageStock, AFullStockLeavesTheKeptArraysTheirBudget) {
  in_fresh_process([] {
    HugePageStockUse use;
    ASSERT_EQ(refill_huge_page_stock(), kStockCap / (2 * kMiB));
    EXPECT_EQ(refill_huge_page_stock(), 0u) << "a full stock takes no more";
    std::vector<void*> arrays;
    for (int i = 0; i < 40; ++i) arrays.push_back(allocate_huge_page_bytes(8 * kMiB));
    for (void* p : arrays) free_huge_page_bytes(p, 8 * kMiB);
    EXPECT_EQ(stocked_huge_page_bytes(), kStockCap);
    EXPECT_EQ(kept_huge_page_bytes(), kBudget);
    void* big = allocate_huge_page_bytes(kBudget + 2 * kMiB);
    free_huge_page_bytes(big, kBudget + 2 * kMiB);
    EXPECT_EQ(kept_huge_page_bytes(), kBudget);
  });
}

// Takes on several threads race refills on others (the background one and
// direct calls): every array handed out is distinct, faulted in and
// writable, and the stock never passes its cap.
TEST(HugePageStock, RefillsRacingTakesHandOutEachArrayOnce) {
  in_fresh_process([] {
    HugePageStockUse use;
    std::atomic<bool> stop{false};
    std::atomic<bool> over_cap{false};
    std::thread refiller([&] {
      while (!stop.load()) {
        refill_huge_page_stock();
        if (stocked_huge_page_bytes() > kStockCap) over_cap.store(true);
      }
    });
    constexpr int kThreads = 4;
    constexpr int kEach = 24;
    std::vector<std::vector<void*>> taken(kThreads);
    std::vector<std::thread> takers;
    std::atomic<int> unfaulted{0};
    for (int t = 0; t < kThreads; ++t) {
      takers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          void* p = allocate_huge_page_bytes(2 * kMiB);
          if (resident_pages(p, 2 * kMiB) != base_pages(2 * kMiB)) unfaulted.fetch_add(1);
          std::memset(p, t + 1, 2 * kMiB);
          taken[static_cast<size_t>(t)].push_back(p);
          if (stocked_huge_page_bytes() > kStockCap) over_cap.store(true);
        }
      });
    }
    for (std::thread& t : takers) t.join();
    stop.store(true);
    refiller.join();
    EXPECT_FALSE(over_cap.load());
    EXPECT_EQ(unfaulted.load(), 0);
    std::set<void*> distinct;
    for (int t = 0; t < kThreads; ++t) {
      for (void* p : taken[static_cast<size_t>(t)]) {
        distinct.insert(p);
        // No other taker wrote over it.
        const auto* bytes = static_cast<const uint8_t*>(p);
        EXPECT_TRUE(bytes[0] == t + 1 && bytes[2 * kMiB - 1] == t + 1);
      }
    }
    EXPECT_EQ(distinct.size(), size_t{kThreads} * kEach);
    for (const auto& arrays : taken) {
      for (void* p : arrays) free_huge_page_bytes(p, 2 * kMiB);
    }
    ASSERT_TRUE(refill_ended());
    EXPECT_LE(kept_huge_page_bytes(), kBudget);
    EXPECT_LE(stocked_huge_page_bytes(), kStockCap);
  });
}

// The last use going while a refill is queued or running (a database
// closed during a bulk load): the stock is empty once the use is gone, and
// a refill that starts later stocks nothing.
TEST(HugePageStock, TheLastUseGoingWhileARefillRunsLeavesNoStock) {
  in_fresh_process([] {
    for (int round = 0; round < 20; ++round) {
      void* p = nullptr;
      {
        HugePageStockUse use;
        p = allocate_huge_page_bytes(2 * kMiB);  // queues a refill
        if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      EXPECT_EQ(stocked_huge_page_bytes(), 0u) << round;
      ASSERT_TRUE(refill_ended());
      EXPECT_EQ(stocked_huge_page_bytes(), 0u) << round;
      EXPECT_EQ(refill_huge_page_stock(), 0u) << "no use, no refill";
      // The next round's take must find no kept array, or it queues nothing.
      std::free(p);
    }
  });
}

// A refill that cannot map memory stocks nothing and stops; the take then
// maps a fresh array of its own once memory can be had.
TEST(HugePageStock, ARefillThatCannotMapLeavesTheTakeAFreshArray) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator ends the process on an allocation it cannot
  // make (and here its report hangs, unable to map memory for itself),
  // where the C library's returns null: the child is told to return null.
  const char* given = std::getenv("ASAN_OPTIONS");
  const std::optional<std::string> options = given ? std::optional<std::string>(given) : std::nullopt;
  ASSERT_EQ(setenv("ASAN_OPTIONS", (options.value_or("") + ":allocator_may_return_null=1").c_str(), 1), 0);
#endif
  in_fresh_process([] {
    HugePageStockUse use;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    const size_t mapped = testing::mapped_bytes();
    ASSERT_GT(mapped, 0u);
    rlimit tight = saved;
    tight.rlim_cur = mapped + kMiB;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const size_t stocked = refill_huge_page_stock();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(stocked, 0u);
    EXPECT_EQ(stocked_huge_page_bytes(), 0u);
    void* p = allocate_huge_page_bytes(2 * kMiB);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(resident_pages(p, 2 * kMiB), base_pages(2 * kMiB));
    std::memset(p, 7, 2 * kMiB);
    ASSERT_TRUE(refill_ended());
    free_huge_page_bytes(p, 2 * kMiB);
  });
#if defined(__SANITIZE_ADDRESS__)
  if (options) {
    setenv("ASAN_OPTIONS", options->c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
#endif
}

}  // namespace
}  // namespace velstrand
