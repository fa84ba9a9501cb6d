// Seeded damage of every component of a small segment: bit flips,
// truncations, appended bytes, and counts or offsets set to extremes. The
// damaged payload is written with a matching identity, so the open gets past
// the manifest checks and the decoders meet the damage. Every open and every
// lookup must return a value or an error; run under the sanitizers this also
// proves that no read leaves the payload.
//
// VELSTRAND_SEGMENT_MUTATIONS sets the number of rounds (default 120);
// VELSTRAND_SEGMENT_MUTATION_SEED the first seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

#include "byte_mutation.h"
#include "segment/read/segment_adjacency.h"
#include "segment/read/segment_key_index.h"
#include "segment/read/segment_postings.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_records.h"
#include "segment/read/segment_time_index.h"
#include "segment_fixture.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace segment_mutation_test {

using enum ComponentKindCode;

using testing::env_number;
using testing::mutate_bytes;

// Every lookup of the reader; the answers do not matter, only that each
// one returns.
void read_everything(const LoadedSegment& s) {
  for (NodeId id = 0; id < 16; ++id) {
    (void)s.get_node(id);
    (void)s.get_edge(id);
  }
  // Each request pairs an output slot with an id. Slots 0 to 6 need outputs of seven entries, and
  // id 2 is asked twice, for slots 1 and 2.
  const BatchRequest batch[] = {{0, 1}, {1, 2}, {2, 2}, {3, 4}, {4, 10}, {5, 11}, {6, 13}};
  std::vector<std::optional<NodeRecord>> nodes(7);
  std::vector<std::optional<EdgeRecord>> edges(7);
  std::vector<NodeMetaSlot> meta(7);
  (void)s.node_records_batch(batch, nodes);
  (void)s.edge_records_batch(batch, edges);
  (void)s.node_metadata_batch(batch, meta);
  NodeRowNeeds node_needs{PropertyNeeds::of_keys({"age"}), true, true, 3};
  // These reads go by row instead of id. A fetch needs the metadata or record offset decoded just
  // before it, so a row whose decode fails is skipped.
  for (uint64_t row = 0; row < 4; ++row) {
    if (auto m = read_node_metadata(s.unchecked_bytes(NodeMetadata), row)) (void)s.fetch_node_row(row, *m, node_needs);
    if (auto offset = record_offset_at_row(s.unchecked_bytes(EdgeRecords), row)) {
      (void)s.fetch_edge_row(row, *offset, EdgeRowNeeds{PropertyNeeds::all(), true});
    }
  }
  // The queries are looked up as a batch of four and then with the first one alone, and "bob"
  // appears under both 3 and 5.
  const KeyIndexQuery keys[] = {{0, 3, "alice"}, {1, 3, "bob"}, {2, 5, "bob"}, {3, 5, "carol"}};
  (void)lookup_key_index(s.unchecked_bytes(KeyIndex), keys);
  (void)lookup_key_index(s.unchecked_bytes(KeyIndex), std::span(keys, 1));
  for (auto kind : {NodeLabelIndex, EdgeLabelIndex}) {
    for (LabelId l : {3u, 5u, 7u, 8u}) {
      (void)collect_label_ids(s.unchecked_bytes(kind), l, s.node_tombstones());
      // Both tests are needed before the double dereference: r is empty when the decode fails, and
      // *r is empty when there is no range for the label.
      if (auto r = find_label_posting_range(s.unchecked_bytes(kind), l); r && *r) {
        (void)label_posting_at(s.unchecked_bytes(kind), **r, 0);
        (void)seek_label_posting(s.unchecked_bytes(kind), **r, 11);
      }
    }
  }
  (void)find_edge_by_triple(s.unchecked_bytes(EdgeTripleIndex), 2, 4, 8);
  const AdjacencyPayloads adj{s.unchecked_bytes(AdjOutIndex), s.unchecked_bytes(AdjOutPostings), s.unchecked_bytes(AdjInIndex),
                              s.unchecked_bytes(AdjInPostings)};
  // The same three ids serve the neighbour walks in each direction, the batch probes of both
  // adjacency indexes and the degree lookups at the end.
  const NodeId all[] = {1, 2, 4};
  for (NodeId n : all) {
    for (auto d : {EdgeDirection::Outgoing, EdgeDirection::Incoming, EdgeDirection::Both}) {
      (void)segment_neighbors(adj, n, d, std::nullopt, s.node_tombstones(), s.edge_tombstones());
    }
  }
  (void)probe_adjacency_index_batch(s.unchecked_bytes(AdjOutIndex), all, std::nullopt);
  (void)probe_adjacency_index_batch(s.unchecked_bytes(AdjInIndex), all, std::nullopt);
  (void)timestamp_range_ids(s.unchecked_bytes(TimestampIndex), 3, INT64_MIN, INT64_MAX, s.node_tombstones());
  TimeRange range;
  range.lower = RangeBound<int64_t>{0, false};
  for (auto kind : {EdgeUpdatedAtIndex, EdgeValidFromIndex, EdgeValidToIndex}) {
    // The row count below is dereferenced without a check of its own, so unavailable indexes have
    // to be skipped first.
    if (!s.edge_field_index_available(kind)) continue;
    const uint64_t rows = *s.edge_field_index_rows(kind);
    (void)seek_time_index(s.unchecked_bytes(kind), rows, 8, 0);
    (void)count_time_rows(s.unchecked_bytes(kind), rows, std::nullopt, range);
    (void)count_time_rows(s.unchecked_bytes(kind), rows, LabelId{7}, range);
  }
  if (s.degree_sidecar()) {
    for (NodeId n : all) (void)s.degree_sidecar()->find(n);
  }
}

// Each round writes a fresh fixture segment with one component damaged, tries to open it, reads it
// if it opens, and removes it. A refused open is an accepted outcome; only a failed write or a
// failed removal fails an assertion here.
TEST(SegmentMutation, DamagedComponentsNeverCrashAReader) {
  const uint64_t rounds = env_number("VELSTRAND_SEGMENT_MUTATIONS", 120);
  const uint64_t first_seed = env_number("VELSTRAND_SEGMENT_MUTATION_SEED", 20261217);
  const ComponentKindCode targets[] = {
      NodeRecords,    EdgeRecords,        NodeMetadata,         EdgeMetadata,   Tombstones,
      KeyIndex,       NodeLabelIndex,     EdgeLabelIndex,       EdgeTripleIndex, AdjOutIndex,
      AdjOutPostings, AdjInIndex,         AdjInPostings,        TimestampIndex, EdgeWeightIndex,
      EdgeUpdatedAtIndex, EdgeValidFromIndex, EdgeValidToIndex, NodeVectorMetadata,
      NodeDenseVectorBlob, NodeSparseVectorBlob, DegreeDelta};
  std::cout << "segment mutation: " << rounds << " rounds from seed " << first_seed << "\n";
  testing::TempDir tmp;
  uint64_t opened = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    const uint64_t seed = first_seed + round;
    // The target follows the round number, not the seed. With 22 targets, 120 rounds damage each
    // one five times and the first ten a sixth time. Round 23 uses first_seed + 23 on EdgeRecords,
    // so starting at that seed would damage NodeRecords instead. To repeat a case, keep the first
    // seed and run enough rounds, or move the first seed by a multiple of 22.
    const ComponentKindCode target = targets[round % std::size(targets)];
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", component "
                                    << ComponentKind(target).to_string());
    // Seeding anew in each round makes its damage independent of how many random numbers earlier
    // rounds drew.
    std::mt19937_64 rng(seed);
    testing::FixtureSegment f = testing::small_fixture();
    // The hook holds rng and target by reference, so the segment must be written within this
    // iteration. Payloads of other kinds pass through unchanged.
    f.mutate_payload = [&](ComponentKindCode kind, Bytes& b) {
      if (kind == target) mutate_bytes(rng, b);
    };
    const std::string dir = tmp.file("seg_" + std::to_string(round));
    auto written = testing::write_fixture_segment(default_env(), dir, f);
    ASSERT_TRUE(written) << written.error().to_string();
    auto seg = load_segment(default_env(), dir, written->info, std::nullopt, {});
    // There is no assertion on seg, because an error from load_segment is as good an answer as a
    // segment.
    if (seg) {
      ++opened;
      read_everything(**seg);
    }
    ASSERT_TRUE(default_env().remove_dir_all(dir));
  }
  // This count is reported and not asserted, as it depends on the seeds and on how early the
  // damage is noticed.
  std::cout << "segment mutation: " << opened << " of " << rounds << " damaged segments opened\n";
}

}  // namespace segment_mutation_test
}  // namespace velstrand
