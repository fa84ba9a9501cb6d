// Seeded byte mutations of a planner_stats.dat image: every damaged image
// decodes to Loaded, Missing or Corrupt, never to a crash. Most mutations
// rewrite the envelope's length and checksum so the payload decoder and the
// validation see the damage. VELSTRAND_STATS_MUTATION_SEED picks the seed.
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stats/planner_stats_file.h"
#include "util/hash.h"

namespace velstrand {
namespace planner_stats_mutation_test {

// The record and the facts {3, 4, 2} in the mutation test belong together: segment id 3, four
// nodes, two edges. The counts inside agree as well, because the decoder must accept the undamaged
// image. Change one number and its partners have to follow. range_index_stats stays empty here;
// the byte test adds an entry of its own.
SegmentPlannerStatsV1 rich_record() {
  SegmentPlannerStatsV1 r;
  r.segment_id = 3;
  r.node_count = 4;
  r.edge_count = 2;
  r.general_property_sampled_node_count = 4;
  r.general_property_stats_complete = true;
  r.declared_indexes.push_back({1, PlannerStatsDeclaredIndexTarget::NodeProperty,
                                PlannerStatsDeclaredIndexKind::Equality, 1, "a", 0, 0});
  r.declared_indexes.push_back({2, PlannerStatsDeclaredIndexTarget::NodeFieldIndex,
                                PlannerStatsDeclaredIndexKind::Range, 1, "", 77, 2});
  r.node_label_stats.push_back({1, 4, 1, 4, -3, 900});
  // The two buckets hold 2 + 2 = 4 timestamps, the count of the entry, and start at its bounds -3
  // and 900.
  r.timestamp_stats.push_back({1, 4, -3, 900, {{-3, 2}, {900, 2}}});
  RangeKey k{};
  k[0] = 2;
  PropertyPlannerStats p;
  p.label_id = 1;
  p.prop_key = "a";
  p.present_count = 4;
  p.value_kind_counts.int_count = 4;
  p.exact_distinct_count = 2;
  // Counts 3 + 1 use up present_count 4 exactly, with the larger count first.
  p.top_values = {{5, 3}, {6, 1}};
  p.numeric_summaries.push_back({4, k, k, {{k, 4}}});
  r.property_stats.push_back(p);
  r.equality_index_stats.push_back({1, 1, "a", 4, 2, 3, {{5, 3}}, true});
  r.adjacency_stats.push_back({PlannerStatsDirection::Outgoing, std::nullopt, 1, 2, 2, 2, 2, 2, 2, {{1, 2}}});
  r.adjacency_stats.push_back({PlannerStatsDirection::Incoming, 7, 2, 2, 1, 1, 1, 1, 1, {{2, 1}, {3, 1}}});
  r.node_id_sample = {1, 2, 3, 4};
  CompoundIndexPlannerStats c;
  c.index_id = 2;
  c.kind = PlannerStatsDeclaredIndexKind::Range;
  c.target_label_id = 1;
  c.field_fingerprint = 77;
  c.field_count = 2;
  c.total_postings = 4;
  c.distinct_full_keys = 3;
  c.prefix_stats.push_back({1, 2, 3, {{{1, 2, 3}, 3}, {{1, 2, 4}, 1}}});
  c.range_stats.push_back({1, 1, 4, k, k, {{k, 4}}});
  r.compound_index_stats.push_back(c);
  return r;
}

// Makes a damaged payload look intact to the envelope: bytes 12 to 19 receive the payload length
// and bytes 20 to 23 its CRC, both with the low byte first. A payload of 300 bytes stores 2c 01
// and six zeros. An image shorter than the 28-byte header is left alone, since the subtraction
// would wrap and the writes would run past its end.
void reseal(Bytes& image) {
  if (image.size() < 28) return;
  const uint64_t len = image.size() - 28;
  for (int i = 0; i < 8; ++i) image[12 + i] = static_cast<uint8_t>(len >> (8 * i));
  // The CRC covers only what follows the header, so writing the length first does not affect it.
  const uint32_t crc = crc32_ieee(std::span<const uint8_t>(image).subspan(28));
  for (int i = 0; i < 4; ++i) image[20 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

TEST(PlannerStatsMutation, DamagedImagesNeverCrash) {
  const Bytes good = *encode_planner_stats(rich_record());
  const PlannerStatsSegmentFacts facts{3, 4, 2};
  // The undamaged image has to load first. Otherwise every round could end in Corrupt for a reason
  // unrelated to the mutations.
  ASSERT_TRUE(std::holds_alternative<PlannerStatsLoaded>(decode_planner_stats_file(good, facts)));

  uint64_t seed = 20261217;
  if (const char* s = std::getenv("VELSTRAND_STATS_MUTATION_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::mt19937_64 rng(seed);
  size_t loaded = 0, corrupt = 0;
  for (int round = 0; round < 20000; ++round) {
    // Each round starts again from the good image, so damage is limited to this round's one to
    // four edits.
    Bytes b = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // A truncation or erase can leave just the header. The size test then ends the loop before the
    // modulo below would divide by zero.
    for (int e = 0; e < edits && b.size() > 28; ++e) {
      // Offsets begin at 28, so an edit never touches the header; only reseal changes it.
      const size_t at = 28 + rng() % (b.size() - 28);
      switch (rng() % 5) {
        case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: b[at] = static_cast<uint8_t>(rng()); break;
        case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
        case 3: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: b.resize(at); break;
      }
    }
    // About three rounds in four are resealed. The others keep the old length and checksum, which
    // exercises the envelope's own checks.
    if (rng() % 4 != 0) reseal(b);
    PlannerStatsLoad load = decode_planner_stats_file(b, facts);
    // Loaded is an allowed outcome: an edit can write back the same byte or produce another legal
    // value.
    if (std::holds_alternative<PlannerStatsLoaded>(load)) ++loaded;
    if (auto* c = std::get_if<PlannerStatsCorrupt>(&load)) {
      ++corrupt;
      EXPECT_FALSE(c->message.empty());
    }
  }
  // Shows that the run did reach the rejecting paths; the seed in the message lets a failing run
  // be repeated.
  EXPECT_GT(corrupt, 0u) << "seed " << seed;
}

}  // namespace planner_stats_mutation_test
}  // namespace velstrand
namespace velstrand {
namespace planner_stats_mutation_test {

// Every record type and value form of the file in one image, pinned byte for
// byte: the encoder may change shape, never its output.
TEST(PlannerStatsFile, EveryRecordTypeKeepsItsBytes) {
  SegmentPlannerStatsV1 r = rich_record();
  RangeKey k{};
  k[0] = 3;
  k[23] = 0xff;
  // The buckets add up to the 300 entries. Index 9 has no declaration and 300 exceeds the four
  // nodes, which does not matter here because the record is encoded and never decoded.
  r.range_index_stats.push_back({9, 2, "b", 300, k, k, {{k, 200}, {k, 100}}, false});
  // This value and the two after it need wide integers: -70000 does not fit in 16 signed bits, the
  // fingerprint has its top bit set, and 65536 is the first value beyond 16 unsigned bits.
  r.built_at_ms = -70000;
  r.declaration_fingerprint = 0xcbf29ce484222325u;
  r.general_property_sampled_raw_bytes = 65536;
  auto img = encode_planner_stats(r);
  ASSERT_TRUE(img);
  std::string hex;
  // Two digits per byte, with a leading zero, keep each byte at a fixed place in the string.
  for (uint8_t b : *img) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex,
      "564c505354303100020000004f02000000000000a4a0821200000000dc00150203a5466c757368d2fffeee90cfcbf29c"
      "e484222325929701ac4e6f646550726f7065727479a8457175616c69747901a16100009702ae4e6f64654669656c6449"
      "6e646578a552616e676501a04d020402c2c304ce00010000c2919601040104fdcd038491950104fdcd03849292fd0292"
      "cd038402919a01a161b04465636c61726564457175616c69747904009900000400000000000002c09292050392060191"
      "9404dc0018020000000000000000000000000000000000000000000000dc001802000000000000000000000000000000"
      "00000000000000009192dc00180200000000000000000000000000000000000000000000000491980101a16104020391"
      "920503c391980902a162cd012cdc00180300000000000000000000000000000000000000000000ccffdc001803000000"
      "00000000000000000000000000000000000000ccff9292dc001803000000000000000000000000000000000000000000"
      "00ccffccc892dc00180300000000000000000000000000000000000000000000ccff64c2929aa84f7574676f696e67c0"
      "01020202020202919201029aa8496e636f6d696e670702020101010101929202019203019401020304919b02ae4e6f64"
      "654669656c64496e64657801a552616e67654d0204039194010203929293010203039293010204019196010104dc0018"
      "020000000000000000000000000000000000000000000000dc0018020000000000000000000000000000000000000000"
      "0000009192dc001802000000000000000000000000000000000000000000000004a9417661696c61626c65");
}

}  // namespace planner_stats_mutation_test
}  // namespace velstrand
