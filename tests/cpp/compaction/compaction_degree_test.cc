/*
 * Feeds hand-damaged degree sidecar payloads to check_input_degree_file and expects the exact
 * error for each kind of damage. payload_with encodes a valid payload, lets a callback alter its
 * bytes and then reseals it, so that a structural check is reached instead of the CRC failing
 * first. An undamaged payload must pass and report its counts.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "compaction/compaction_build.h"
#include "segment/format/segment_layout.h"
#include "segment/write/degree_delta_file.h"
#include "util/hash.h"

namespace velstrand {
namespace compaction_degree_test {

// A valid payload of `n` entries (node ids 10, 20, ...), changed by
// `damage`, its CRC recomputed unless `fix_crc` is false.
template <typename Damage>
std::vector<uint8_t> payload_with(uint64_t n, Damage&& damage, bool fix_crc = true) {
  std::vector<DegreeDeltaEntry> entries;
  for (uint64_t i = 0; i < n; ++i) {
    NodeDegreeDelta d;
    d.out_edges = 1;
    entries.push_back({10 * (i + 1), d});
  }
  std::vector<uint8_t> p = *encode_degree_delta_payload(entries);
  damage(p);
  if (fix_crc) {
    // The CRC fills the last four bytes and covers everything before them, so it has to be
    // computed after the damage.
    const uint32_t crc = crc32_ieee(std::span(p).first(p.size() - 4));
    std::memcpy(p.data() + p.size() - 4, &crc, 4);
  }
  return p;
}

void put_u64(std::vector<uint8_t>& p, size_t at, uint64_t v) { std::memcpy(p.data() + at, &v, 8); }

TEST(CompactionDegreeCheck, EveryDamageTheOpenMissesIsFound) {
  const size_t blocks = 32;                  // header
  // A block covers 256 entries, so the 257th opens block 1 with node id 2570. Entries then start
  // at byte 32 + 32 = 64, each 64 bytes long.
  const size_t entries = blocks + 16 * 2;    // two blocks for 257 entries
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    const char* message;
  };
  // Entry 5 normally holds node id 60, and 40 puts it below entry 4's 50. The zero cases clear
  // out_edges, the one counter payload_with sets, 8 bytes into the entry.
  const Case cases[] = {
      {"crc", payload_with(3, [](auto& p) { p[40] ^= 1; }, false), "degree sidecar CRC mismatch"},
      {"order", payload_with(257, [&](auto& p) { put_u64(p, entries + 64 * 5, 40); }),
       "degree sidecar node IDs are not strictly sorted at entry 5"},
      {"zero entry", payload_with(257, [&](auto& p) { put_u64(p, entries + 64 * 7 + 8, 0); }),
       "degree sidecar contains zero delta at entry 7"},
      {"zero first entry", payload_with(1, [](auto& p) { put_u64(p, 32 + 16 + 8, 0); }),
       "degree sidecar contains zero delta at entry 0"},
      {"block start", payload_with(257, [&](auto& p) { put_u64(p, blocks + 16 + 8, 255); }),
       "degree sidecar block 1 starts at 255, expected 256"},
      {"block node", payload_with(257, [&](auto& p) { put_u64(p, blocks + 16, 7); }),
       "degree sidecar block 1 first node 7 does not match entry 2570"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_input_degree_file(c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("corrupt record: ") + c.message);
  }
  // Shows that the errors above come from the damage, not from the payload builder.
  auto sound = check_input_degree_file(payload_with(257, [](auto&) {}));
  ASSERT_TRUE(sound) << sound.error().to_string();
  EXPECT_EQ(sound->entries, 257u);
  EXPECT_EQ(sound->blocks, 2u);
}

}  // namespace compaction_degree_test
}  // namespace velstrand
