#include "util/hash.h"

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "testing/child_process.h"
#include "testing/failing_new.h"

namespace velstrand {
namespace hash_test {

using velstrand::testing::FailAllocations;

// The digest library's allocations through operator new, where a
// FailAllocations reaches them; each block keeps its size before it.
constexpr size_t kHeader = 16;
uint64_t g_crypto_allocations = 0;
void* crypto_malloc(size_t n, const char*, int) {
  ++g_crypto_allocations;
  void* p = ::operator new(n + kHeader, std::nothrow);
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  return static_cast<char*>(p) + kHeader;
}
void crypto_free(void* p, const char*, int) {
  if (p != nullptr) ::operator delete(static_cast<char*>(p) - kHeader);
}
void* crypto_realloc(void* p, size_t n, const char* file, int line) {
  if (p == nullptr) return crypto_malloc(n, file, line);
  if (n == 0) {
    crypto_free(p, file, line);
    return nullptr;
  }
  void* q = crypto_malloc(n, file, line);
  if (q == nullptr) return nullptr;
  size_t old = 0;
  std::memcpy(&old, static_cast<char*>(p) - kHeader, sizeof old);
  std::memcpy(q, p, std::min(old, n));
  crypto_free(p, file, line);
  return q;
}

constexpr Sha256Digest kAbc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                               0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                               0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

enum Outcome : int { kSound = 0, kNoneFailed = 1, kWrongDigest = 2, kLibraryAllocated = 3, kCannotCount = 4 };

// In a child of its own, where the library has allocated nothing yet, with
// the n-th allocation and every later one failing: a hash fails as for
// memory or works, the one after it (memory back) works, and the library
// allocated nothing for either: it has no set-up that memory running out,
// or a fork, could leave half made.
int hash_with_failing_allocation(uint64_t n) {
  if (CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) != 1) return kCannotCount;
  uint64_t failed = 0;
  {
    FailAllocations fail(n, FailAllocations::kForever);
    try {
      if (sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3)) != kAbc) return kWrongDigest;
    } catch (const std::bad_alloc&) {
    }
    failed = fail.failed();
  }
  Sha256 later;
  later.update(std::string_view("abc"));
  if (later.finish() != kAbc) return kWrongDigest;
  if (g_crypto_allocations != 0) return kLibraryAllocated;
  return failed == 0 ? kNoneFailed : kSound;
}

// Every allocation of a process's first hashes fails in turn, each run in
// a process of its own: none ends the process or leaves a later hash
// failing, and the library is never asked for memory.
TEST(Sha256, FirstHashesNeedNoSetUpOfTheLibrary) {
  uint64_t n = 1;
  for (;; ++n) {
    const int outcome = velstrand::testing::run_child([n] { return hash_with_failing_allocation(n); });
    if (outcome == kCannotCount) GTEST_SKIP() << "the library allocated before the test";
    if (outcome == kNoneFailed) break;
    ASSERT_EQ(outcome, kSound) << "allocation " << n;
  }
  EXPECT_GE(n, 2u);
}

}  // namespace hash_test
}  // namespace velstrand
