// Segments built by the flush writer from frozen memtables, listed in the
// manifest and opened with the database: every landed read sees what the
// memtables held. The older segment holds four nodes and four edges; the
// newer one rewrites node 1 and deletes node 4 and edge 12.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/wal_op.h"
#include "degree/degree_cache.h"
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
#include "segment/read/source_list_segment.h"
#include "segment/write/degree_delta_file.h"
#include "segment/write/flush_segment_writer.h"
#include "segment/write/segment_build.h"
#include "source_list_fixture.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace segment_round_trip_test {

// The same numbers appear in the manifest's token tables, which give them their names. The
// manifests' next label ids, 6 and 9, must stay above the largest number of each kind.
constexpr LabelId kPersonL = 3, kRobotL = 5, kKnowsL = 7, kLikesL = 8;

NodeRecord node(NodeId id, std::initializer_list<LabelId> labels, std::string key,
                int64_t updated_at) {
  NodeRecord r;
  r.id = id;
  r.labels = testing::label_set(labels);
  r.key = std::move(key);
  r.created_at = 10;
  r.updated_at = updated_at;
  return r;
}

// Times and weights follow from the id, so expected values can be computed: edge 13 has updated_at
// 43 and weight 3.25. Multiples of 0.25 this small are exact in a float, which lets the tests
// compare weights with plain equality.
EdgeRecord edge(EdgeId id, NodeId from, NodeId to, LabelId label, int64_t valid_to) {
  EdgeRecord r;
  r.id = id;
  r.from_id = from;
  r.to_id = to;
  r.label_id = label;
  r.created_at = 20;
  r.updated_at = 30 + static_cast<int64_t>(id);
  r.weight = 0.25f * static_cast<float>(id);
  r.valid_from = 5;
  r.valid_to = valid_to;
  return r;
}

// Walks both maps in step, so they must iterate in the same key order. The size check has to come
// first, as the loop only watches the end of a.
bool same_props(const PropMap& a, const PropMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !prop_values_identical(ia->second, ib->second)) return false;
  }
  return true;
}

// Builds `m` into segments/seg_{id:04} with the flush writer and its
// completion, as the flush worker does.
Result<SegmentInfo> flush_to_segment(const std::string& db, uint64_t id, const Memtable& m,
                                     const std::vector<DegreeDeltaEntry>& deltas) {
  const std::string build = segment_build_dir_path(db, id);
  // The input keeps pointers to the memtable and to these maps and a span over the deltas. All of
  // them must stay alive until the segment is written.
  FlushLiveMaps live = collect_flush_live_maps(m);
  FlushSegmentInput in;
  in.build_dir = build;
  in.segment_id = id;
  in.memtable = &m;
  in.live = &live;
  in.degree_deltas = std::span<const DegreeDeltaEntry>(deltas);
  FlushSegmentOutput out = VS_TRY(write_flush_segment(default_env(), in));
  SegmentInfo info = VS_TRY(complete_flush_segment(default_env(), build, id, std::move(out)));
  // The rename comes last, so the directory name the engine looks for appears only once the files
  // are complete. The parent directory must already exist, which is why each test creates
  // "segments" first.
  VS_TRY(default_env().rename(build, segment_dir_path(db, id)));
  return info;
}

// The engine handle is declared after the directory, so it is destroyed first and the files are
// still there while the engine closes.
struct FlushedDb {
  testing::TempDir tmp;
  EngineHandle db;
};

// Returns a value, which rules out the ASSERT macros, so failures are recorded with EXPECT. If a
// step fails the result still comes back, but with an empty db; each test therefore checks db
// before using it.
std::unique_ptr<FlushedDb> flushed_db() {
  auto f = std::make_unique<FlushedDb>();
  const std::string& path = f->tmp.path();
  EXPECT_TRUE(default_env().create_dir(path + "/segments"));

  NodeRecord alice = node(1, {kPersonL}, "alice", 100);
  alice.props = {{"age", PropValue::int64(30)}, {"tags", PropValue::array({PropValue::string("x")})}};
  // The vector has three elements, matching the dimension given in the manifest and in the options
  // below.
  alice.dense_vector = DenseVector{0.5f, -1.0f, 2.0f};
  NodeRecord bob = node(2, {kPersonL, kRobotL}, "bob", 200);
  bob.props = {{"name", PropValue::string("Bob")}};
  EdgeRecord e10 = edge(10, 1, 2, kKnowsL, -1);  // invalidated at -1
  e10.props = {{"since", PropValue::int64(2001)}};
  MemtableHandle older = empty_memtable();
  const WalOp older_ops[] = {alice,
                             bob,
                             node(3, {kRobotL}, "carol", 300),
                             node(4, {kPersonL}, "dave", 400),
                             e10,
                             edge(11, 2, 2, kLikesL, kValidToOpenEnded),
                             edge(12, 4, 1, kKnowsL, kValidToOpenEnded),
                             edge(13, 2, 3, kLikesL, 0)};
  EngineSeq seq = 1;
  // Sequences follow the order of the array: alice is written at 1, bob at 2 and edge 13 at 8.
  // Later tests check these numbers, so reordering the operations changes their results.
  for (const WalOp& op : older_ops) apply_op_to_memtable(*older, op, seq++);
  DegreeDeltaMap deltas;
  // Counts for node 2: edges 11 and 13 leave it, 10 and 11 enter it, and 11 is a self loop that
  // counts on both sides and once as a loop.
  add_node_degree_delta(deltas, 2, NodeDegreeDelta{.out_edges = 2, .in_edges = 2, .self_loops = 1});
  const std::vector<DegreeDeltaEntry> older_deltas =
      degree_delta_entries(degree_cache_from_deltas(deltas));
  auto s1 = flush_to_segment(path, 1, *older, older_deltas);
  EXPECT_TRUE(s1) << s1.error().to_string();

  MemtableHandle newer = empty_memtable();
  // The new version carries only an age. It replaces the record as a whole, so the tags and the
  // vector of the older version must not show through in reads over all sources.
  NodeRecord alice2 = node(1, {kPersonL}, "alice", 900);
  alice2.props = {{"age", PropValue::int64(31)}};
  // Sequences 50 to 52 lie above all those of the older segment, with a gap in which a test can
  // place a snapshot.
  apply_op_to_memtable(*newer, alice2, 50);
  apply_op_to_memtable(*newer, WalDeleteNode{4, 950}, 51);
  apply_op_to_memtable(*newer, WalDeleteEdge{12, 950}, 52);
  auto s2 = flush_to_segment(path, 2, *newer, {});
  EXPECT_TRUE(s2) << s2.error().to_string();
  if (!s1 || !s2) return f;

  ManifestState m = fresh_manifest_state(DenseVectorConfig{.dimension = 3});
  m.node_label_tokens = {{"Person", kPersonL}, {"Robot", kRobotL}};
  m.edge_label_tokens = {{"KNOWS", kKnowsL}, {"LIKES", kLikesL}};
  m.next_node_label_id = 6;
  m.next_edge_label_id = 9;
  // Each counter is above every value already used: nodes go up to 4, edges up to 13 and sequences
  // up to 52.
  m.next_node_id = 10;
  m.next_edge_id = 20;
  m.next_engine_seq = 100;
  // The manifest lists the older segment first, while segment_readers gives the newer one at
  // position 0. The tests rely on that reversal.
  m.segments = {*s1, *s2};
  EXPECT_TRUE(write_manifest(default_env(), path, m));
  DbOptions options;
  options.wal_sync_mode = WalImmediate{};
  options.dense_vector = DenseVectorConfig{.dimension = 3};
  auto db = open_engine(path, options);
  EXPECT_TRUE(db) << db.error().to_string();
  if (db) f->db = std::move(*db);
  return f;
}

TEST(SegmentRoundTrip, PointReadsSeeWhatWasFlushed) {
  auto f = flushed_db();
  ASSERT_TRUE(f->db);
  auto guard = begin_read(*f->db);
  ASSERT_TRUE(guard) << guard.error().to_string();
  // The view is a reference obtained from the guard, so the guard has to stay in scope for as long
  // as v is used.
  const ReadView& v = guard->view();

  auto alice = get_node(v, 1);
  ASSERT_TRUE(alice && *alice) << (alice ? "absent" : alice.error().to_string());
  EXPECT_EQ((*alice)->updated_at, 900);  // the newer segment's version
  EXPECT_TRUE(same_props((*alice)->props, PropMap{{"age", PropValue::int64(31)}}));
  EXPECT_FALSE((*alice)->dense_vector);
  auto bob = get_node(v, 2);
  ASSERT_TRUE(bob && *bob);
  EXPECT_EQ((*bob)->labels, (std::vector<std::string>{"Person", "Robot"}));
  EXPECT_TRUE(same_props((*bob)->props, PropMap{{"name", PropValue::string("Bob")}}));
  EXPECT_EQ((*bob)->created_at, 10);
  EXPECT_FALSE(*get_node(v, 4));  // deleted in the newer segment

  // Keys under either label of a node with two.
  for (const char* label : {"Person", "Robot"}) {
    auto by_key = get_node_by_key(v, label, "bob");
    ASSERT_TRUE(by_key && *by_key) << label;
    EXPECT_EQ((*by_key)->id, 2u);
  }
  // Carol exists but only as a Robot; a key is looked up under the given label and not across all
  // labels.
  EXPECT_FALSE(*get_node_by_key(v, "Person", "carol"));
  EXPECT_FALSE(*get_node_by_key(v, "Person", "dave"));
  const NodeKeyName keys[] = {{"Robot", "carol"}, {"Person", "alice"}, {"Person", "zed"}};
  auto batch = get_nodes_by_keys(v, keys);
  ASSERT_TRUE(batch) << batch.error().to_string();
  // Results follow the order of the requested keys, and the unknown key leaves an empty slot at
  // its own position.
  EXPECT_EQ((*batch)[0]->id, 3u);
  EXPECT_EQ((*batch)[1]->updated_at, 900);
  EXPECT_FALSE((*batch)[2]);

  struct EdgeCase {
    EdgeId id;
    bool present;
    int64_t valid_to;
  };
  // Edges 10 and 13 have validity ends of -1 and 0 and are still returned, so a point read does
  // not filter by validity time. The time given for edge 12 is not looked at, because the loop
  // moves on when an edge is absent.
  for (const EdgeCase& c : {EdgeCase{10, true, -1}, EdgeCase{11, true, kValidToOpenEnded},
                            EdgeCase{12, false, 0}, EdgeCase{13, true, 0}}) {
    auto e = get_edge(v, c.id);
    ASSERT_TRUE(e) << e.error().to_string();
    ASSERT_EQ(e->has_value(), c.present) << c.id;
    if (!c.present) continue;
    EXPECT_EQ((*e)->valid_to, c.valid_to) << c.id;
    EXPECT_EQ((*e)->valid_from, 5) << c.id;
    EXPECT_EQ((*e)->weight, 0.25f * static_cast<float>(c.id)) << c.id;
  }
  EXPECT_TRUE(same_props((**get_edge(v, 10)).props, PropMap{{"since", PropValue::int64(2001)}}));

  auto triple = get_edge_by_triple(v, 2, 3, "LIKES");
  ASSERT_TRUE(triple && *triple);
  EXPECT_EQ((*triple)->id, 13u);
  EXPECT_FALSE(*get_edge_by_triple(v, 4, 1, "KNOWS"));  // edge 12 deleted
  // Edge 10 joins these two nodes but as KNOWS, so the label must be part of the match.
  EXPECT_FALSE(*get_edge_by_triple(v, 1, 2, "LIKES"));
}

TEST(SegmentRoundTrip, BorrowingPointReadsMatchTheCopyingOnes) {
  auto f = flushed_db();
  ASSERT_TRUE(f->db);
  auto guard = begin_read(*f->db);
  ASSERT_TRUE(guard) << guard.error().to_string();
  const ReadView& v = guard->view();
  // Key indexes this small have no tables to build: every key read is
  // short from the start.
  EXPECT_TRUE(key_reads_are_short(v));
  // Node 4 is deleted and node 5 was never written; for both, the borrowing read must report
  // absence just as the copying one does.
  for (NodeId id : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(id);
    auto copied = get_node(v, id);
    ASSERT_TRUE(copied) << copied.error().to_string();
    NodeViewParts parts;
    BorrowedPropBytes props;
    auto found = read_node_borrowed(v, id, parts, props);
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(*found, copied->has_value());
    if (!*found) continue;
    EXPECT_EQ(props.form, PropBytesForm::Plain);
    // The borrowed bytes lie outside parts, so they are copied in before the parts are turned into
    // a view. The plain form checked above is what allows them to be taken as they are.
    parts.stored.stored_props.emplace(props.bytes.begin(), props.bytes.end());
    auto view = node_view_from_parts(std::move(parts));
    ASSERT_TRUE(view) << view.error().to_string();
    EXPECT_EQ(view->key, (*copied)->key);
    EXPECT_EQ(view->updated_at, (*copied)->updated_at);
    EXPECT_EQ(view->labels, (*copied)->labels);
    EXPECT_TRUE(same_props(view->props, (*copied)->props));
    NodeViewParts by_key;
    BorrowedPropBytes key_props;
    auto keyed = read_node_by_key_borrowed(v, view->labels.front(), view->key, by_key, key_props);
    ASSERT_TRUE(keyed && *keyed);
    EXPECT_EQ(by_key.stored.record.id, id);
    // Equal addresses show that the read by key and the read by id borrow the same stored bytes,
    // and that neither made a copy.
    EXPECT_EQ(key_props.bytes.data(), props.bytes.data());
  }
  NodeViewParts parts;
  BorrowedPropBytes props;
  EXPECT_FALSE(*read_node_by_key_borrowed(v, "Person", "dave", parts, props));  // deleted
  // A label name the database does not know is an ordinary miss and not an error.
  EXPECT_FALSE(*read_node_by_key_borrowed(v, "Nobody", "alice", parts, props));
}

TEST(SegmentRoundTrip, KeyReadsThroughALargeIndexAnswerAsReadsById) {
  // An older segment of 100 keyed nodes (large enough for key tables, whose
  // hits name the record) under a newer one that rewrites node 7, deletes
  // node 8 and gives node 9 another key: a key read must still let the newer
  // segment decide. Once with a vector on one node (its row is then read
  // from the record index), once without.
  for (const bool with_vector : {false, true}) {
    SCOPED_TRACE(with_vector);
    testing::TempDir tmp;
    ASSERT_TRUE(default_env().create_dir(tmp.path() + "/segments"));
    MemtableHandle older = empty_memtable();
    // The key is padded to three digits, so node 7 is "k007". The node id also serves as the
    // sequence, which keeps the older segment at 1 to 100, below the 200 to 202 of the newer one.
    for (NodeId id = 1; id <= 100; ++id) {
      NodeRecord r = node(id, {kPersonL}, fmt::format("k{:03}", id), 100);
      r.props = {{"n", PropValue::int64(static_cast<int64_t>(id))}};
      if (with_vector && id == 5) r.dense_vector = DenseVector{1.0f, 2.0f, 3.0f};
      apply_op_to_memtable(*older, r, id);
    }
    MemtableHandle newer = empty_memtable();
    NodeRecord seven = node(7, {kPersonL}, "k007", 900);
    seven.props = {{"n", PropValue::int64(700)}};
    apply_op_to_memtable(*newer, seven, 200);
    apply_op_to_memtable(*newer, WalDeleteNode{8, 950}, 201);
    apply_op_to_memtable(*newer, node(9, {kPersonL}, "moved", 960), 202);
    auto s1 = flush_to_segment(tmp.path(), 1, *older, {});
    auto s2 = flush_to_segment(tmp.path(), 2, *newer, {});
    ASSERT_TRUE(s1 && s2);
    ManifestState m = fresh_manifest_state(DenseVectorConfig{.dimension = 3});
    m.node_label_tokens = {{"Person", kPersonL}};
    m.next_node_label_id = 6;
    m.next_node_id = 200;
    m.next_engine_seq = 1000;
    m.segments = {*s1, *s2};
    ASSERT_TRUE(write_manifest(default_env(), tmp.path(), m));
    DbOptions options;
    options.dense_vector = DenseVectorConfig{.dimension = 3};
    auto db = open_engine(tmp.path(), options);
    ASSERT_TRUE(db) << db.error().to_string();
    auto guard = begin_read(**db);
    ASSERT_TRUE(guard);
    const ReadView& v = guard->view();
    // This has to be asked before any key read. The lookup of "k008" that follows is the first
    // one, and after it key reads are expected to be short.
    EXPECT_FALSE(key_reads_are_short(v));
    EXPECT_FALSE(*get_node_by_key(v, "Person", "k008"));  // deleted by the newer segment
    EXPECT_TRUE(key_reads_are_short(v));
    EXPECT_FALSE(*get_node_by_key(v, "Person", "k009"));  // the key moved on
    // The new key leads to node 9, while "k009" above finds nothing although the older segment
    // still holds it.
    EXPECT_EQ((*get_node_by_key(v, "Person", "moved"))->id, 9u);
    for (NodeId id = 1; id <= 100; ++id) {
      // Node 8 is deleted and node 9 is no longer found under its old key, so neither can pass the
      // comparison below.
      if (id == 8 || id == 9) continue;
      SCOPED_TRACE(id);
      const std::string key = fmt::format("k{:03}", id);
      auto by_id = get_node(v, id);
      ASSERT_TRUE(by_id && *by_id);
      NodeViewParts parts;
      BorrowedPropBytes props;
      auto found = read_node_by_key_borrowed(v, "Person", key, parts, props);
      ASSERT_TRUE(found && *found) << key;
      EXPECT_EQ(parts.stored.record.id, id);
      // In the pass with a vector only node 5 has one; for the other nodes both sides must be
      // without.
      EXPECT_EQ(parts.stored.record.dense_vector, (*by_id)->dense_vector);
      auto by_key = get_node_by_key(v, "Person", key);
      ASSERT_TRUE(by_key && *by_key);
      EXPECT_EQ((*by_key)->updated_at, (*by_id)->updated_at);
      EXPECT_TRUE(same_props((*by_key)->props, (*by_id)->props));
      // Node 7 must show 700 from the newer segment, although the older segment's key entry also
      // matches "k007".
      EXPECT_EQ((*by_key)->props.at("n").as_int(), id == 7 ? 700 : static_cast<int64_t>(id));
    }
  }
}

TEST(SegmentRoundTrip, ASegmentWithoutKeysBuildsNoKeyTables) {
  testing::TempDir tmp;
  ASSERT_TRUE(default_env().create_dir(tmp.path() + "/segments"));
  MemtableHandle edges_only = empty_memtable();
  // Edges can be applied without their end nodes: nodes 1 and 2 are never written, so the segment
  // has no node key at all.
  apply_op_to_memtable(*edges_only, edge(10, 1, 2, kKnowsL, kValidToOpenEnded), 1);
  auto s1 = flush_to_segment(tmp.path(), 1, *edges_only, {});
  ASSERT_TRUE(s1) << s1.error().to_string();
  ManifestState m = fresh_manifest_state(DenseVectorConfig{.dimension = 3});
  m.node_label_tokens = {{"Person", kPersonL}};
  m.edge_label_tokens = {{"KNOWS", kKnowsL}};
  m.next_node_label_id = 6;
  m.next_edge_label_id = 9;
  m.next_node_id = 10;
  m.next_edge_id = 20;
  m.next_engine_seq = 100;
  m.segments = {*s1};
  ASSERT_TRUE(write_manifest(default_env(), tmp.path(), m));
  DbOptions options;
  options.dense_vector = DenseVectorConfig{.dimension = 3};
  auto db = open_engine(tmp.path(), options);
  ASSERT_TRUE(db) << db.error().to_string();
  auto guard = begin_read(**db);
  ASSERT_TRUE(guard);
  // No key read would build anything: every one is short from the start.
  EXPECT_TRUE(key_reads_are_short(guard->view()));
  // The label is declared in the manifest, so the miss comes from the absent key and not from an
  // unknown label name.
  EXPECT_FALSE(*get_node_by_key(guard->view(), "Person", "alice"));
}

TEST(SegmentRoundTrip, ALargeKeyIndexGetsItsTablesWithoutAKeyRead) {
  // A segment with more keys than are read in place: its tables (and its
  // record rows, kept beside them) are built in the background once it is
  // published, so that no read waits for them; reads meanwhile search the
  // payload. Every answer, before the tables and after, is the read by id,
  // and a key or id that no node holds finds nothing.
  constexpr NodeId kNodes = 13000;
  testing::TempDir tmp;
  ASSERT_TRUE(default_env().create_dir(tmp.path() + "/segments"));
  MemtableHandle nodes = empty_memtable();
  for (NodeId id = 1; id <= kNodes; ++id) {
    apply_op_to_memtable(*nodes, node(id, {kPersonL}, fmt::format("k{:06}", id), 100), id);
  }
  auto s1 = flush_to_segment(tmp.path(), 1, *nodes, {});
  ASSERT_TRUE(s1) << s1.error().to_string();
  ManifestState m = fresh_manifest_state(DenseVectorConfig{.dimension = 3});
  m.node_label_tokens = {{"Person", kPersonL}};
  m.next_node_label_id = 6;
  m.next_node_id = kNodes + 1;
  // Ids double as sequences here, so the last one used is 13000 and the next must be 13001.
  m.next_engine_seq = kNodes + 1;
  m.segments = {*s1};
  ASSERT_TRUE(write_manifest(default_env(), tmp.path(), m));
  DbOptions options;
  options.dense_vector = DenseVectorConfig{.dimension = 3};
  auto db = open_engine(tmp.path(), options);
  ASSERT_TRUE(db) << db.error().to_string();
  auto guard = begin_read(**db);
  ASSERT_TRUE(guard);
  const ReadView& v = guard->view();
  // One set of checks is run before and after the tables are built, so both ways of searching must
  // give the same answers.
  auto check_keys = [&] {
    // The probes are the first and the last node and two between them, 4097 and 6500.
    for (NodeId id : {NodeId{1}, NodeId{4097}, kNodes / 2, kNodes}) {
      auto by_key = get_node_by_key(v, "Person", fmt::format("k{:06}", id));
      ASSERT_TRUE(by_key && *by_key) << id;
      EXPECT_EQ((*by_key)->id, id);
      NodeViewParts parts;
      BorrowedPropBytes props;
      auto found = read_node_by_key_borrowed(v, "Person", fmt::format("k{:06}", id), parts, props);
      ASSERT_TRUE(found && *found) << id;
      EXPECT_EQ(parts.stored.record.id, id);
      auto by_id = get_node(v, id);
      ASSERT_TRUE(by_id && *by_id) << id;
      EXPECT_EQ((*by_id)->key, fmt::format("k{:06}", id));
    }
    // These ids lie directly outside the stored range of 1 to 13000.
    for (NodeId absent : {NodeId{0}, kNodes + 1}) EXPECT_FALSE(*get_node(v, absent)) << absent;
    // The absent keys fall at different places in the sort order: "a" and "k000000" before the
    // first key, "k999999" after the last, and "k0000015" between "k000001" and "k000002", sharing
    // the whole of the former as its prefix.
    for (const std::string key : {"k000000", "k0000015", "k999999", "a"}) {
      auto by_key = get_node_by_key(v, "Person", key);
      ASSERT_TRUE(by_key) << key;
      EXPECT_FALSE(*by_key) << key;
    }
  };
  check_keys();
  // Whichever came first, the tables get built without another key read.
  for (int i = 0; i < 3000 && !key_reads_are_short(v); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(key_reads_are_short(v));
  check_keys();
}

TEST(SegmentRoundTrip, VectorsAndWriteSeqsComeFromTheSegment) {
  // Only the older segment: alice's vector and the write sequences the
  // metadata rows recorded.
  auto f = flushed_db();
  ASSERT_TRUE(f->db);
  auto guard = begin_read(*f->db);
  ASSERT_TRUE(guard);
  const SourceList& s = *guard->view().sources;
  ASSERT_EQ(segment_readers(s).size(), 2u);
  const SegmentReadSource* older = *segment_read_source(*segment_readers(s)[1]);
  // Reading the segment directly skips the newer one, so the old version of node 1 is still there
  // with its vector and tags.
  auto alice = older->get_segment_node(1);
  ASSERT_TRUE(alice && *alice) << (alice ? "absent" : alice.error().to_string());
  EXPECT_EQ((*alice)->dense_vector, (DenseVector{0.5f, -1.0f, 2.0f}));
  EXPECT_TRUE(prop_values_identical((*alice)->props.at("tags"), PropValue::array({PropValue::string("x")})));

  const NodeId ids[] = {1, 2, 4, 9};
  auto nodes = get_nodes_batch(s, ids);
  ASSERT_TRUE(nodes) << nodes.error().to_string();
  // The write sequence belongs to the version returned: 50 for the rewritten node 1 and 2 for bob,
  // who was the second operation applied. Deleted node 4 and unknown node 9 leave empty slots.
  EXPECT_EQ((*nodes)[0]->write_seq, 50u);
  EXPECT_EQ((*nodes)[1]->write_seq, 2u);
  EXPECT_FALSE((*nodes)[2]);
  EXPECT_FALSE((*nodes)[3]);
  auto single = lookup_node_in_sources(s, 100, 2);
  ASSERT_TRUE(single && *single);
  EXPECT_EQ((*single)->write_seq, 2u);
  const EdgeId edge_ids[] = {13, 12, 10};
  auto edges = get_edges_batch(s, edge_ids);
  ASSERT_TRUE(edges) << edges.error().to_string();
  // Edges come back in the order asked for, 13, 12, 10, and not in id order.
  EXPECT_EQ((*edges)[0]->valid_to, 0);
  EXPECT_FALSE((*edges)[1]);
  EXPECT_EQ((*edges)[2]->valid_to, -1);

  const DegreeSidecarHandle* degrees = older->degree_sidecar();
  EXPECT_NE(degrees, nullptr) << "the degree file should load";
}

TEST(SegmentRoundTrip, ListingsCountsAndPages) {
  auto f = flushed_db();
  ASSERT_TRUE(f->db);
  auto guard = begin_read(*f->db);
  ASSERT_TRUE(guard);
  const SourceList& s = *guard->view().sources;

  // Dave also had this label in the older segment, but his deletion in the newer one takes him off
  // the list. Bob has two labels and appears under both.
  EXPECT_EQ(*collect_node_ids_by_labels(s, kPersonL), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(*collect_node_ids_by_labels(s, kRobotL), (std::vector<NodeId>{2, 3}));
  EXPECT_EQ(*nodes_by_labels(s, kPersonL), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(*edges_by_label(s, kKnowsL), (std::vector<EdgeId>{10}));
  EXPECT_EQ(*edges_by_label(s, kLikesL), (std::vector<EdgeId>{11, 13}));
  EXPECT_EQ(*count_edges_by_label(s, kLikesL), 2u);
  // Edges 10 and 12 were both written as KNOWS; the count must leave out 12, which only the newer
  // segment marks as deleted.
  EXPECT_EQ(*count_edges_by_label(s, kKnowsL), 1u);

  auto first = page_node_label_ids(s, kRobotL, IdPageRequest{.limit = 1});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->ids, (std::vector<uint64_t>{2}));
  // A cursor is given because node 3 is still to come. It names the last id returned, and the next
  // request resumes after it.
  ASSERT_TRUE(first->next_cursor);
  auto second = page_node_label_ids(s, kRobotL, IdPageRequest{.limit = 5, .after = first->next_cursor});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ids, (std::vector<uint64_t>{3}));
  EXPECT_FALSE(second->next_cursor);
  auto edge_page = edges_by_label_paged(s, kLikesL, IdPageRequest{.limit = 1});
  ASSERT_TRUE(edge_page);
  EXPECT_EQ(edge_page->ids, (std::vector<uint64_t>{11}));
}

TEST(SegmentRoundTrip, AdjacencyTriplesAndTimeSeeks) {
  auto f = flushed_db();
  ASSERT_TRUE(f->db);
  auto guard = begin_read(*f->db);
  ASSERT_TRUE(guard);
  const SourceList& s = *guard->view().sources;

  const NodeId two[] = {2};
  // For node 2, edge 10 comes in, 13 goes out and 11 does both. Read in both directions, the self
  // loop must still be listed once.
  EXPECT_EQ(*gather_adjacent_edges(s, two, EdgeDirection::Both, std::nullopt, 100),
            (std::vector<EdgeId>{10, 11, 13}));
  EXPECT_EQ(*gather_adjacent_edges(s, two, EdgeDirection::Outgoing, std::nullopt, 100),
            (std::vector<EdgeId>{11, 13}));
  const NodeId one[] = {1};
  EXPECT_EQ(*gather_adjacent_edges(s, one, EdgeDirection::Incoming, std::nullopt, 100),
            (std::vector<EdgeId>{}));  // edge 12 is deleted
  auto found = find_edge_by_triple(s, 2, 2, kLikesL);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, 11u);

  const SegmentReadSource* older = *segment_read_source(*segment_readers(s)[1]);
  auto hits = older->segment_neighbors(2, EdgeDirection::Both, std::nullopt);
  ASSERT_TRUE(hits) << hits.error().to_string();
  std::vector<EdgeId> hit_edges;
  for (const AdjacencyHit& h : *hits) hit_edges.push_back(h.edge_id);
  // The hits are sorted first, so the check does not depend on the order in which the segment
  // returns them.
  std::sort(hit_edges.begin(), hit_edges.end());
  EXPECT_EQ(hit_edges, (std::vector<EdgeId>{10, 11, 13}));  // the self loop once
  const LabelId knows[] = {kKnowsL};
  auto knows_hits = older->segment_neighbors(4, EdgeDirection::Outgoing, std::span(knows));
  ASSERT_TRUE(knows_hits);
  ASSERT_EQ(knows_hits->size(), 1u);
  // Read on its own, the older segment still shows edge 12; the deletion takes effect only when
  // the sources are combined.
  EXPECT_EQ((*knows_hits)[0].edge_id, 12u);  // this segment's own state

  // Node time index: dave (400) is tombstoned only in the newer segment.
  EXPECT_EQ(*older->timestamp_range_ids(kPersonL, 100, 400), (std::vector<NodeId>{1, 2, 4}));
  // The range holds bob at 200 and stops one short of dave at 400, where the call before it
  // included both ends.
  EXPECT_EQ(*older->timestamp_range_ids(kPersonL, 150, 399), (std::vector<NodeId>{2}));
  const SegmentReadSource* newer = *segment_read_source(*segment_readers(s)[0]);
  // The newer segment lists only its own version of node 1, at 900. The deletion of node 4 at 950
  // falls in the range but adds no row.
  EXPECT_EQ(*newer->timestamp_range_ids(kPersonL, 0, 1000), (std::vector<NodeId>{1}));

  // Edge time indexes: rows (label, time, id); valid_to -1 sorts first.
  auto row = older->seek_edge_time_index("edge_valid_to_index", kKnowsL, std::nullopt);
  ASSERT_TRUE(row && *row) << (row ? "none" : row.error().to_string());
  auto index = *older->edge_time_index("edge_valid_to_index");
  ASSERT_TRUE(index);
  // Rows start after the first 8 bytes and take 20 each: a 4-byte label, an 8-byte time and an
  // 8-byte id, so row 1 begins at byte 28. The wide fields are not aligned, hence the copies. The
  // lambda holds index by reference and reads whichever index that variable currently names.
  auto at_row = [&](uint64_t r) {
    const uint8_t* p = index->data() + 8 + r * 20;
    uint32_t label;
    int64_t time;
    uint64_t id;
    std::memcpy(&label, p, 4);
    std::memcpy(&time, p + 4, 8);
    std::memcpy(&id, p + 12, 8);
    return std::tuple<uint32_t, int64_t, uint64_t>(label, time, id);
  };
  EXPECT_EQ(at_row(**row), (std::tuple<uint32_t, int64_t, uint64_t>(kKnowsL, -1, 10)));
  // The LIKES edges were updated at 41 and 43. A seek to 42 matches neither and must land on the
  // next row, edge 13 at 43.
  auto updated = older->seek_edge_time_index("edge_updated_at_index", kLikesL, 42);
  ASSERT_TRUE(updated && *updated);
  auto upd_index = *older->edge_time_index("edge_updated_at_index");
  // Reassigning the captured variable points at_row at the second index.
  index = upd_index;
  EXPECT_EQ(at_row(**updated), (std::tuple<uint32_t, int64_t, uint64_t>(kLikesL, 43, 13)));
  // Edges 11 and 13 are both valid from 5. The range runs from 5 to 5 with both ends included, so
  // it counts two.
  EXPECT_EQ(older->edge_field_index_probe("edge_valid_from_index", kLikesL, TimeRange{RangeBound<int64_t>{5, true}, RangeBound<int64_t>{5, true}}), 2u);
}

TEST(SegmentRoundTrip, CommitSeesANodeRewrittenInASegmentAfterTheSnapshot) {
  // The snapshot saw only the older segment (node 1 written at seq 1); by
  // commit time the newer segment holds node 1 written at seq 50.
  auto f = flushed_db();
  ASSERT_TRUE(f->db);
  auto guard = begin_read(*f->db);
  ASSERT_TRUE(guard);
  const SourceList& now = *guard->view().sources;
  auto snapshot = std::make_shared<SourceList>(now);
  // The published state is copied before its segments are cut down to the older one, so the
  // current sources keep both and can stand for the state at commit time.
  auto older_only = std::make_shared<PublishedReadSources>(*now.published);
  older_only->segments = {segment_readers(now)[1]};
  snapshot->published = older_only;
  // Sequence 20 lies above everything in the older segment, which ends at 8, and below the 50 of
  // the rewrite. Node 1 therefore counts as changed after the snapshot.
  snapshot->snapshot_seq = 20;

  TxnCommitPayload payload;
  payload.snapshot = snapshot;
  payload.snapshot_seq = 20;
  TxnCommitState state(payload, now);
  auto changed = check_node_unchanged(state, 1);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(),
            "transaction conflict: node 1 changed after transaction begin");
  // Success here shows that the check goes by each node's own last write and does not refuse every
  // node just because a segment was added.
  EXPECT_TRUE(check_node_unchanged(state, 2)) << "node 2 was last written at seq 2";
}

}  // namespace segment_round_trip_test
}  // namespace velstrand
