// Seeded damage of one component of one input, written with a matching
// identity so the open gets past the manifest checks. Whatever opens is
// merged both ways, beside an undamaged newer input: every plan and merge
// must return a value or an error, and under the sanitizers no read may
// leave a payload.
//
// VELSTRAND_COMPACTION_MUTATIONS sets the number of rounds (default 60);
// VELSTRAND_COMPACTION_MUTATION_SEED the first seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "segment/byte_mutation.h"
#include "compaction/compaction_fixture.h"
#include "compaction/compaction_merge.h"
#include "segment/format/component_header.h"
#include "segment/segment_fixture.h"
#include "segment/read/segment_reader.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace compaction_damage_test {

using enum ComponentKindCode;

using testing::env_number;
using testing::mutate_bytes;

TEST(CompactionDamage, DamagedInputsNeverCrashAMerge) {
  const uint64_t rounds = env_number("VELSTRAND_COMPACTION_MUTATIONS", 60);
  const uint64_t first_seed = env_number("VELSTRAND_COMPACTION_MUTATION_SEED", 20261217);
  const ComponentKindCode targets[] = {NodeRecords,        EdgeRecords,         NodeMetadata,
                                       EdgeMetadata,       Tombstones,          NodeVectorMetadata,
                                       NodeDenseVectorBlob, NodeSparseVectorBlob, DegreeDelta};
  std::cout << "compaction mutation: " << rounds << " rounds from seed " << first_seed << "\n";
  testing::TempDir tmp;
  Env& env = default_env();

  testing::FixtureSegment clean = testing::small_fixture();
  clean.segment_id = 8;
  for (auto& n : clean.nodes) n.id += 100;
  for (auto& n : clean.nodes) n.key += "-new";
  for (auto& e : clean.edges) {
    e.id += 100;
    e.from += 100;
    e.to += 100;
  }
  auto newer = testing::write_fixture_segment(env, tmp.file("newer"), clean);
  ASSERT_TRUE(newer) << newer.error().to_string();
  auto newer_seg = open_segment(env, newer->dir, newer->info, std::nullopt, {});
  ASSERT_TRUE(newer_seg) << newer_seg.error().to_string();

  uint64_t opened = 0, merged = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    const uint64_t seed = first_seed + round;
    const ComponentKindCode target = targets[round % std::size(targets)];
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", component "
                                      << ComponentKind(target).to_string());
    std::mt19937_64 rng(seed);
    testing::FixtureSegment f = testing::small_fixture();
    f.node_tombstones.clear();
    f.edge_tombstones.clear();
    if (round % 2 == 1) f.node_tombstones = {{9, DeletionMark{500, 60}}};
    f.mutate_payload = [&](ComponentKindCode kind, Bytes& b) {
      if (kind == target) mutate_bytes(rng, b);
    };
    const std::string dir = tmp.file("seg_" + std::to_string(round));
    auto written = testing::write_fixture_segment(env, dir, f);
    ASSERT_TRUE(written) << written.error().to_string();
    auto seg = open_segment(env, dir, written->info, std::nullopt, {});
    if (seg) {
      ++opened;
      const std::vector<SegmentReaderHandle> inputs = {*newer_seg, *seg};
      const bool tombstones = compaction_inputs_have_tombstones(inputs);
      (void)compaction_needs_standard_merge(inputs, tombstones, false);
      (void)compaction_inputs_lack_degree_sidecar(inputs);
      if (auto plan = build_compaction_merge_plan(inputs, {})) {
        auto out = merge_compaction_segments(env, dir + ".std", 50, inputs, std::move(*plan),
                                             std::nullopt, true, {});
        if (out) {
          ++merged;
          EXPECT_TRUE(open_segment(env, dir + ".std", out->info, std::nullopt, {}));
        }
      }
      auto fast = fast_merge_compaction_segments(env, dir + ".fast", 51, inputs, std::nullopt, {});
      (void)fast;
    }
  }
  std::cout << "compaction mutation: " << opened << " opened, " << merged << " merged of "
            << rounds << "\n";
}

// One flipped bit in the last byte of a component the merges read, its
// record and digest left as they were: the damaged value still reads (every
// reopen below succeeds), so only the payload digest tells. Either merge
// fails naming the segment and the component instead of writing the value
// into an output with fresh digests.
TEST(CompactionDamage, EitherMergeRefusesAnInputThatNoLongerMatchesItsDigest) {
  using testing::CompactionInputs;
  auto node = [](NodeId id, std::string value) {
    NodeRecord n = testing::node_v(id, {1}, fmt::format("k{}", id));
    n.props["v"] = PropValue::string(std::move(value));
    return n;
  };
  for (ComponentKindCode kind : {NodeRecords, EdgeRecords, NodeMetadata, EdgeMetadata, Tombstones,
                                 NodeSparseVectorBlob}) {
    SCOPED_TRACE(ComponentKind(kind).to_string());
    CompactionInputs f;
    NodeRecord with_vector = node(1, "one");
    with_vector.sparse_vector = SparseVector{{3, 0.5f}};
    EdgeRecord edge = testing::flush_edge(10, 1, 2, 7);
    edge.props["p"] = PropValue::string("ten");
    f.flush({with_vector, node(2, "two"), edge, WalDeleteNode{50, 300}});
    f.flush({node(3, "three"), testing::flush_edge(11, 3, 1, 7)});

    const ComponentRecord* record =
        testing::loaded(f.inputs.back()).components().find_component_record(ComponentKind(kind));
    ASSERT_NE(record, nullptr);
    const auto& range = std::get<PackedRangeHandle>(record->handle);
    ASSERT_GT(range.len, 0u);
    const std::string core = f.dirs[0] + "/segment.core";
    std::string bytes = testing::read_file(core);
    bytes[kComponentHeaderLen + range.offset + range.len - 1] ^= 1;
    testing::write_file(core, bytes);
    if (kind == Tombstones) {
      // The open parses the tombstone sets: it verifies them first.
      auto reopened = open_segment(f.env, f.dirs[0], f.infos[0], std::nullopt, {});
      ASSERT_FALSE(reopened);
      EXPECT_TRUE(reopened.error().to_string().starts_with(
          "corrupt record: segment 1 component Tombstones payload SHA-256 does not match its record"))
          << reopened.error().to_string();
      continue;
    }
    f.reopen(0);
    ASSERT_TRUE(f.inputs.back());

    const std::string message = fmt::format(
        "corrupt record: segment 1 component {} payload SHA-256 does not match its record",
        ComponentKind(kind).to_string());
    // Either before any read has hashed the component, or after a read
    // found it damaged: the merge reuses that read's finding.
    for (const bool read_first : {false, true}) {
      SCOPED_TRACE(read_first ? "after a read" : "unread");
      if (read_first) {
        auto read = testing::loaded(f.inputs.back()).bytes(kind);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), message);
      }
      auto plan = build_compaction_merge_plan(f.inputs, {});
      ASSERT_TRUE(plan) << plan.error().to_string();
      const std::string standard_dir = f.out_dir(read_first ? "standard-read" : "standard");
      const std::string fast_dir = f.out_dir(read_first ? "fast-read" : "fast");
      auto standard = merge_compaction_segments(f.env, standard_dir, 900, f.inputs, std::move(*plan),
                                                std::nullopt, true, {});
      ASSERT_FALSE(standard);
      EXPECT_EQ(standard.error().to_string(), message);
      auto fast = fast_merge_compaction_segments(f.env, fast_dir, 901, f.inputs, std::nullopt, {});
      ASSERT_FALSE(fast);
      EXPECT_EQ(fast.error().to_string(), message);
      EXPECT_FALSE(path_exists(f.env, fast_dir + "/segment_manifest.dat").value());
    }
  }
}

}  // namespace compaction_damage_test
}  // namespace velstrand
