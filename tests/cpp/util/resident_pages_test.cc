/*
 * Maps one cached file twice, prepares only one mapping with map_resident_pages, and compares the
 * minor faults of reading each; a second test passes heap memory and empty spans.
 */
#include "util/resident_pages.h"

#include <sys/resource.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/env.h"

namespace velstrand {
namespace {

using testing::TempDir;

constexpr size_t kPage = 4096;
constexpr size_t kPages = 1024;

long minor_faults() {
  // RUSAGE_THREAD counts the calling thread alone, so faults of other threads do not blur the
  // difference.
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// Reads one byte of every page; returns the minor faults it took and adds
// the bytes to `sum`.
long touch_every_page(std::span<const uint8_t> bytes, uint64_t& sum) {
  // Volatile makes each read happen, between the two fault counts.
  const volatile uint8_t* p = bytes.data();
  const long before = minor_faults();
  for (size_t at = 0; at < bytes.size(); at += kPage) sum += p[at];
  return minor_faults() - before;
}

TEST(ResidentPages, CachedPagesOfAMappingReadWithoutFaultsAndUnchanged) {
  TempDir dir;
  std::string text(kPages * kPage, '\0');
  // The pattern repeats every 251 bytes, out of step with pages: page 0 starts with 0, page 1 with
  // 4096 * 131 % 251 = 189.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 % 251);
  // Just written: the system caches the whole file.
  testing::write_file(dir.file("m"), text);
  auto warmed = default_env().map_readonly(dir.file("m"));
  auto cold = default_env().map_readonly(dir.file("m"));
  ASSERT_TRUE(warmed && cold);
  map_resident_pages((*warmed)->bytes());
  uint64_t a = 0;
  uint64_t b = 0;
  const long warmed_faults = touch_every_page((*warmed)->bytes(), a);
  const long cold_faults = touch_every_page((*cold)->bytes(), b);
  EXPECT_EQ(a, b);
  // Only the order is checked, since the kernel may map several neighbouring pages on one fault.
  EXPECT_LT(warmed_faults, cold_faults);
  EXPECT_EQ(std::string((*warmed)->bytes().begin(), (*warmed)->bytes().end()), text);
}

TEST(ResidentPages, MemoryThatIsNoFileMappingAndEmptySpansAreLeftAlone) {
  std::vector<uint8_t> heap(3 * kPage + 17, 7);
  map_resident_pages(heap);
  map_resident_pages({});
  map_resident_pages(std::span<const uint8_t>(heap).subspan(5, 1));
  for (uint8_t v : heap) ASSERT_EQ(v, 7);
}

}  // namespace
}  // namespace velstrand
