// Segments opened from disk behind the landed read paths: two segments (the
// newer one rewrites a node and tombstones what the older one holds) under
// an empty memtable, read through the source-list reads and the commit
// conflict check.
#include <gtest/gtest.h>

#include "../segment/segment_fixture.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_adjacency.h"
#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_keys.h"
#include "engine/access/source_list_labels.h"
#include "engine/access/source_list_triples.h"
#include "engine/engine.h"
#include "engine/read/read_listings.h"
#include "engine/read/read_point.h"
#include "engine/txn/txn.h"
#include "engine/txn/txn_commit_state.h"
#include "manifest/manifest_publish.h"
#include "source_list_fixture.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace segment_source_test {

using testing::FixtureSegment;

// Checks that reads over a source list return what segment files on disk hold, with the newer file
// overriding the older. two_segments() writes both segments into a temporary directory, opens them
// and lists them in a source list with an empty memtable, and the first three tests start from
// that. The last test takes another path: it names one segment in a manifest and reads it through
// a fully opened engine. The directory is the first member here so that it is destroyed last,
// after the source list and the readers.
struct TwoSegments {
  testing::TempDir tmp;
  SegmentReaderHandle older, newer;
  std::shared_ptr<const SourceList> sources;
};

// Failures are reported with EXPECT because a function that returns a value cannot use ASSERT. A
// failed open gives a null handle, so each test asserts the handles it uses before going on. The
// directory name appends the id to seg_000, so segment 8 lands in seg_0008.
SegmentReaderHandle open_written(const testing::TempDir& tmp, const FixtureSegment& f) {
  const std::string dir = tmp.file("segments/seg_000" + std::to_string(f.segment_id));
  auto written = testing::write_fixture_segment(default_env(), dir, f);
  EXPECT_TRUE(written) << written.error().to_string();
  auto reader = open_segment(default_env(), dir, written->info, std::nullopt, {});
  EXPECT_TRUE(reader) << reader.error().to_string();
  return reader ? *reader : nullptr;
}

std::unique_ptr<TwoSegments> two_segments() {
  auto t = std::make_unique<TwoSegments>();
  t->older = open_written(t->tmp, testing::small_fixture());
  FixtureSegment newer;
  newer.segment_id = 8;
  // Node 1 is written again under the same id and key, with write_seq 90 against 41 in the older
  // segment, so a read that picks the wrong copy shows up in updated_at and write_seq.
  newer.nodes = {{.id = 1, .labels = {3}, .key = "alice", .created_at = 10, .updated_at = 900,
                  .write_seq = 90}};
  newer.node_tombstones = {{4, DeletionMark{950, 95}}};
  newer.edge_tombstones = {{12, DeletionMark{950, 96}}};
  t->newer = open_written(t->tmp, newer);
  auto published = std::make_shared<PublishedReadSources>();
  // Newest first: the reads below expect the copy of node 1 and the tombstones in the first
  // segment to override the second.
  published->segments = {t->newer, t->older};
  published->active_memtable = empty_memtable();
  auto list = std::make_shared<SourceList>();
  list->published = published;
  list->active_memtable = published->active_memtable;
  list->labels = testing::test_label_catalog();
  // The snapshot lies above write_seq 90, so the rewritten node 1 is visible to these reads.
  list->snapshot_seq = 100;
  t->sources = std::move(list);
  return t;
}

TEST(SegmentSources, LandedReadsSeeWhatTheSegmentsHold) {
  auto t = two_segments();
  ASSERT_TRUE(t->older && t->newer);
  const SourceList& s = *t->sources;

  auto alice = lookup_node_in_sources(s, 100, 1);
  // Results have two layers: the outer one says whether the read succeeded, the inner one whether
  // the record was found. Absence is therefore checked by dereferencing once and expecting an
  // empty inner value.
  ASSERT_TRUE(alice && *alice);
  EXPECT_EQ((*alice)->updated_at, 900);  // the newer segment wins
  EXPECT_EQ((*alice)->write_seq, 90u);
  EXPECT_FALSE(*lookup_node_in_sources(s, 100, 4));  // hidden by the newer tombstone
  auto bob = lookup_node_in_sources(s, 100, 2);
  ASSERT_TRUE(bob && *bob);
  EXPECT_EQ((*bob)->labels.size(), 2u);

  auto e10 = lookup_edge_in_sources(s, 10);
  ASSERT_TRUE(e10 && *e10);
  EXPECT_EQ((*e10)->valid_to, -1);
  EXPECT_FALSE(*lookup_edge_in_sources(s, 12));

  // The requests are deliberately unsorted, include a miss and reach bob through both of his
  // labels. Answers must stay in request order, with an empty slot for the miss: slot 2 is empty
  // and slots 0 and 3 both hold node 2.
  const NodeKeyRequest keys[] = {{5, "bob"}, {3, "alice"}, {5, "carol"}, {3, "bob"}};
  auto by_key = lookup_nodes_by_keys(s, keys);
  ASSERT_TRUE(by_key) << by_key.error().to_string();
  ASSERT_EQ(by_key->size(), 4u);
  EXPECT_EQ((*by_key)[0]->id, 2u);
  EXPECT_EQ((*by_key)[1]->updated_at, 900);
  EXPECT_FALSE((*by_key)[2]);
  EXPECT_EQ((*by_key)[3]->id, 2u);

  EXPECT_EQ(*collect_node_ids_by_labels(s, 5), (std::vector<NodeId>{2}));
  // Node 1 is stored in both segments but must be listed once.
  EXPECT_EQ(*collect_node_ids_by_labels(s, 3), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(*edges_by_label(s, 8), (std::vector<EdgeId>{13}));

  // Edge 13 joins node 2 to node 4 and is still found although node 4 is tombstoned: at this level
  // a node's tombstone does not hide its edges, which need tombstones of their own.
  auto triple = find_edge_by_triple(s, 2, 4, 8);
  ASSERT_TRUE(triple && *triple);
  EXPECT_EQ((*triple)->id, 13u);
  EXPECT_FALSE(*find_edge_by_triple(s, 4, 1, 8));

  const NodeId two[] = {2};
  // The last argument is a limit on the number of edges, not a snapshot; with three matches, 100
  // cuts nothing off.
  EXPECT_EQ(*gather_adjacent_edges(s, two, EdgeDirection::Both, std::nullopt, 100),
            (std::vector<EdgeId>{10, 11, 13}));
  const NodeId one[] = {1};
  EXPECT_EQ(*gather_adjacent_edges(s, one, EdgeDirection::Incoming, std::nullopt, 100),
            (std::vector<EdgeId>{}));  // edge 12 is tombstoned

  // Slots line up with the requested ids, so the tombstoned node 4 and the absent node 5 leave
  // empty slots instead of shortening the result.
  const NodeId batch[] = {1, 2, 4, 5};
  auto nodes = get_nodes_batch(s, batch);
  ASSERT_TRUE(nodes) << nodes.error().to_string();
  EXPECT_EQ((*nodes)[0]->write_seq, 90u);
  EXPECT_EQ((*nodes)[1]->key, "bob");
  EXPECT_FALSE((*nodes)[2]);
  EXPECT_FALSE((*nodes)[3]);
  const EdgeId edge_batch[] = {10, 12, 13};
  auto edges = get_edges_batch(s, edge_batch);
  ASSERT_TRUE(edges) << edges.error().to_string();
  EXPECT_TRUE((*edges)[0] && !(*edges)[1] && (*edges)[2]);

  // Reads the older segment alone, without the source list, so nothing from the newer segment
  // takes part.
  auto neighbours = segment_read_source(*t->older).value()->segment_neighbors(
      2, EdgeDirection::Both, std::nullopt);
  ASSERT_TRUE(neighbours) << neighbours.error().to_string();
  EXPECT_EQ(neighbours->size(), 3u);  // the self loop once
  EXPECT_EQ(t->newer->tombstoned_node_ids(), (std::vector<NodeId>{4}));
}

TEST(SegmentSources, CommitSeesANodeRewrittenInASegmentAfterTheSnapshot) {
  // The snapshot saw only the older segment (node 1 written at seq 41);
  // by commit time the newer segment holds node 1 written at seq 90.
  auto t = two_segments();
  ASSERT_TRUE(t->older && t->newer);
  auto snapshot = std::make_shared<SourceList>(*t->sources);
  // Copying the source list copies just the pointer to the published sources. They need a copy of
  // their own before the segment list is replaced, or the commit-time view in t->sources would
  // lose the newer segment too.
  auto older_only = std::make_shared<PublishedReadSources>(*snapshot->published);
  older_only->segments = {t->older};
  snapshot->published = older_only;
  // 50 falls between the last write of node 2 (42) and the rewrite of node 1 (90), so exactly one
  // of the two nodes changed after the snapshot.
  snapshot->snapshot_seq = 50;

  TxnCommitPayload payload;
  payload.snapshot = snapshot;
  payload.snapshot_seq = 50;
  // The payload carries the view from transaction begin, and the second argument is the view at
  // commit time.
  TxnCommitState state(payload, *t->sources);
  auto changed = check_node_unchanged(state, 1);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(), "transaction conflict: node 1 changed after transaction begin");
  EXPECT_TRUE(check_node_unchanged(state, 2)) << "node 2 was last written at seq 42";
}

TEST(SegmentSources, SidecarRefreshRecordsCoverage) {
  auto t = two_segments();
  ASSERT_TRUE(t->older);
  SecondaryIndexManifestEntry decl;
  decl.index_id = 5;
  decl.target = SecondaryIndexTarget::node_property(3, "age");
  // Before the refresh nothing is recorded for index 5. Afterwards the answer is an explicit
  // Missing, which callers can tell apart from an index the segment was never asked about.
  EXPECT_FALSE(t->older->sidecar_coverage(5, 0, 0));
  t->older->refresh_sidecar_availability(decl);
  EXPECT_EQ(t->older->sidecar_coverage(5, 0, 0), SidecarCoverage::Missing);
}

TEST(SegmentSources, DatabaseOpenReadsTheListedSegment) {
  testing::TempDir tmp;
  const FixtureSegment f = testing::small_fixture();
  auto written = testing::write_fixture_segment(default_env(), tmp.file("segments/seg_0007"), f);
  ASSERT_TRUE(written) << written.error().to_string();
  ManifestState m = fresh_manifest_state(std::nullopt);
  m.node_label_tokens = {{"Person", 3}, {"Robot", 5}};
  m.edge_label_tokens = {{"KNOWS", 7}, {"LIKES", 8}};
  // The next ids start above those in use: node labels end at 5 and edge labels at 8, so new ones
  // begin at 6 and 9.
  m.next_node_label_id = 6;
  m.next_edge_label_id = 9;
  m.next_node_id = 10;
  m.next_edge_id = 15;
  m.next_engine_seq = 100;
  // The manifest entry needs the info returned by the segment write, so the segment is written
  // first, and the manifest must be in place before the engine opens the directory.
  m.segments.push_back(written->info);
  ASSERT_TRUE(write_manifest(default_env(), tmp.path(), m));
  DbOptions options;
  options.wal_sync_mode = WalImmediate{};
  auto db = open_engine(tmp.path(), options);
  ASSERT_TRUE(db) << db.error().to_string();
  {
    // The inner block ends the read guard before the database is closed.
    auto guard = begin_read(**db);
    ASSERT_TRUE(guard) << guard.error().to_string();
    auto bob = get_node_by_key(guard->view(), "Robot", "bob");
    ASSERT_TRUE(bob && *bob) << (bob ? "absent" : bob.error().to_string());
    EXPECT_EQ((*bob)->id, 2u);
    // The segment stores label ids; the names come from the manifest's tokens, where 3 is Person
    // and 5 is Robot.
    EXPECT_EQ((*bob)->labels, (std::vector<std::string>{"Person", "Robot"}));
    auto alice = get_node(guard->view(), 1);
    ASSERT_TRUE(alice && *alice);
    // All three values are exact in binary floating point, so comparing with equality is sound.
    EXPECT_EQ((*alice)->dense_vector, (DenseVector{0.5f, -1.0f, 2.0f}));
    auto edge = get_edge(guard->view(), 10);
    ASSERT_TRUE(edge && *edge);
    EXPECT_EQ((*edge)->valid_to, -1);
  }
  EXPECT_TRUE(close_database(**db, false));
}

}  // namespace segment_source_test
}  // namespace velstrand
