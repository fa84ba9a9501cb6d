#include "engine/lifecycle/wal_replay.h"

#include <gtest/gtest.h>

#include "memtable/memtable_point_reads.h"
#include "source_list_fixture.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"
#include "util/hash.h"
#include "test_label_tokens.h"
#include "wal/wal_test_util.h"

namespace velstrand {
namespace wal_replay_test {

using namespace wal_testing;
using testing::TempDir;
constexpr EngineSeq kNewest = std::numeric_limits<EngineSeq>::max();

class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tokens_.register_node_label("Person", 1, 0));
    ASSERT_TRUE(tokens_.register_edge_label("KNOWS", 1, 0));
  }
  std::string path(uint64_t gen) const { return dir_.file(wal_generation_file_name(gen)); }
  void write_gen(uint64_t gen, const Bytes& frames) {
    testing::write_file(path(gen), text(concat({header_bytes(), frames})));
  }
  Result<ReplayedGeneration> replay(uint64_t gen, ReplaySources sources = {}) {
    return replay_wal_generation(env_, dir_.path(), gen, dense_, tokens_, max_seq_, sources);
  }
  static bool has_node(const ReplayedGeneration& r, NodeId id) {
    return memtable_get_node_at(*r.memtable, id, kNewest).has_value();
  }
  static std::vector<NodeId> nodes(const ReplayedGeneration& r, NodeId up_to) {
    std::vector<NodeId> out;
    for (NodeId id = 1; id <= up_to; ++id) {
      if (has_node(r, id)) out.push_back(id);
    }
    return out;
  }

  TempDir dir_;
  FaultInjectionEnv env_;
  TestLabelTokens tokens_;
  std::optional<DenseVectorConfig> dense_;
  EngineSeq max_seq_ = 0;
};

TEST_F(Replay, AbsentEmptyAndHeaderOnlyFiles) {
  auto absent = replay(1);
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_EQ(absent->valid_len, 0u);
  EXPECT_TRUE(memtable_is_empty(*absent->memtable));
  ASSERT_TRUE(truncate_active_wal(env_, dir_.path(), 1, 0));
  EXPECT_FALSE(*path_exists(env_, path(1)));

  testing::write_file(path(2), "");
  auto empty = replay(2);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->valid_len, 0u);
  ASSERT_TRUE(truncate_active_wal(env_, dir_.path(), 2, 0));
  EXPECT_EQ(testing::read_file(path(2)), "");

  write_gen(3, {});
  auto header_only = replay(3);
  ASSERT_TRUE(header_only);
  EXPECT_EQ(header_only->valid_len, 8u);
  EXPECT_EQ(max_seq_, 0u);

  testing::write_file(path(4), "VLSD\x03");
  auto tiny = replay(4);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().to_string(), "corrupt WAL: WAL file too small for header");
}

TEST_F(Replay, OnlyAMissingFileCountsAsAbsent) {
  write_gen(1, frame(1, node(1)));
  env_.fail_at(FsOp::Stat, 0, EACCES);
  auto r = replay(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::IoError);
  env_.fail_at(FsOp::Stat, 0, EACCES);
  EXPECT_FALSE(truncate_active_wal(env_, dir_.path(), 1, 8));
  env_.fail_at(FsOp::Read, 1);  // the header read succeeds, the frame read fails
  auto io = replay(1);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), EngineErrorKind::IoError);
}

// A read that fails is not the end of the log: wherever it hits (the header,
// a length field, the middle of a frame larger than the read buffer), the
// replay fails with the file and the offset of the failed read, and the
// file is left as it was.
TEST_F(Replay, FailedReadFailsWithFileAndOffset) {
  NodeRecord big = node(1);
  big.props["blob"] = PropValue::string(std::string(1536 * 1024, 'b'));
  const Bytes f1 = frame(1, big), f2 = frame(2, node(2));
  write_gen(1, concat({f1, f2}));
  const std::string before = testing::read_file(path(1));
  struct Case {
    uint64_t skip;    // reads before the failing one; the header read is 0
    uint64_t offset;  // where the failing read starts
  };
  for (const Case& c : {Case{0, 0}, Case{1, 8}, Case{2, 8 + (1u << 20)}}) {
    SCOPED_TRACE(c.skip);
    env_.fail_at(FsOp::Read, c.skip);
    auto r = replay(1);
    env_.clear_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineErrorKind::IoError);
    EXPECT_EQ(r.error().message().rfind(fmt::format("read {} at offset {}: ", path(1), c.offset), 0), 0u)
        << r.error().message();
    EXPECT_EQ(testing::read_file(path(1)), before);
  }
  auto ok = replay(1);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(nodes(*ok, 2), (std::vector<NodeId>{1, 2}));
}

// The engine's counters stop below 2^64-1, so a trusted record carrying it
// is damage, and taking it would leave a database that refuses every write.
// The same value in a frame the scan does not keep (past a bad CRC) is tail.
TEST_F(Replay, RecordsWithACounterAtItsMaximumAreRefused) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const Bytes f1 = frame(1, node(1));
  struct Case {
    Bytes frame;
    std::string what;
  };
  std::vector<Case> cases{
      {frame(kMax, node(2)), "sequence"},
      {frame(2, node(kMax)), "node id"},
      {frame(2, WalDeleteNode{kMax, 5}), "node id"},
      {frame(2, edge(kMax, 1, 1)), "edge id"},
      {frame(2, WalDeleteEdge{kMax, 5}), "edge id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_gen(1, concat({f1, c.frame}));
    auto r = replay(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("corrupt WAL: WAL record at offset {} of {} has {} {}, the largest value",
                          8 + f1.size(), path(1), c.what, kMax));
  }
  Bytes damaged = frame(kMax, node(2));
  damaged.back() ^= 0x01;
  write_gen(1, concat({f1, damaged}));
  auto tail = replay(1);
  ASSERT_TRUE(tail) << tail.error().to_string();
  EXPECT_EQ(tail->valid_len, 8 + f1.size());
}

TEST_F(Replay, TornTailIsReplayedUpToTheLastCompleteFrame) {
  const Bytes f1 = frame(1, node(1)), f2 = frame(2, node(2)), f3 = frame(3, node(3));
  const Bytes all = concat({f1, f2, f3});
  const size_t kept = 8 + f1.size() + f2.size();
  // Cuts inside the last frame's length, CRC, sequence and operation bytes.
  for (size_t cut : {size_t{2}, size_t{6}, size_t{12}, f3.size() - 1}) {
    SCOPED_TRACE(cut);
    write_gen(1, Bytes(all.begin(), all.end() - static_cast<ptrdiff_t>(f3.size() - cut)));
    max_seq_ = 0;
    auto r = replay(1);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(nodes(*r, 3), (std::vector<NodeId>{1, 2}));
    EXPECT_EQ(r->valid_len, kept);
    EXPECT_EQ(max_seq_, 2u);
    ASSERT_TRUE(truncate_active_wal(env_, dir_.path(), 1, r->valid_len));
    EXPECT_EQ(testing::read_file(path(1)), text(concat({header_bytes(), f1, f2})));
  }
}

TEST_F(Replay, DamagedFrameEndsReplayThere) {
  const Bytes f1 = frame(1, node(1)), f3 = frame(3, node(3));
  Bytes bad_crc = frame(2, node(2));
  bad_crc[20] ^= 0x01;
  Bytes zero_len(16, 0);
  Bytes tag9 = frame(2, WalDeleteNode{2, 0});
  // Rewrite the tag to 9 and fix the CRC so that only the tag is wrong.
  tag9[16] = 9;
  {
    uint32_t crc = crc32_ieee({tag9.data() + 8, tag9.size() - 8});
    for (int i = 0; i < 4; ++i) tag9[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  Bytes short_payload = {4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  {
    uint32_t crc = crc32_ieee({short_payload.data() + 8, 4});
    for (int i = 0; i < 4; ++i) short_payload[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  for (const Bytes& bad : {bad_crc, zero_len, tag9, short_payload}) {
    write_gen(1, concat({f1, bad, f3}));
    auto r = replay(1);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(nodes(*r, 3), (std::vector<NodeId>{1}));  // frame 3 is lost with the damage
    EXPECT_EQ(r->valid_len, 8 + f1.size());
  }
}

// The cut at open keeps what it removes in a file beside the log when whole
// frames stand behind the damage that ended replay (the log followed by the
// kept file is the log as it was); a torn tail, with nothing whole behind
// it, is cut with nothing kept.
TEST_F(Replay, CutKeepsWhatItRemovesWhenWholeFramesFollowTheDamage) {
  const Bytes f1 = frame(1, node(1)), f3 = frame(3, node(3)), f4 = frame(4, node(4));
  const std::string kept1 = damaged_wal_tail_path(dir_.path(), 1, 1);
  auto cut = [&](const Bytes& frames) -> Result<ReplayedGeneration> {
    write_gen(1, frames);
    auto r = replay(1);
    if (r) VS_TRY(truncate_active_wal(env_, dir_.path(), 1, r->valid_len, r->stop_offset));
    return r;
  };
  // A frame an append left half-made: length and CRC still zero, its
  // sequence written, then some of its operation bytes.
  Bytes half_made = frame(2, node(2));
  std::fill_n(half_made.begin(), 8, 0);
  half_made.resize(half_made.size() - 5);
  Bytes bad_crc = frame(2, node(2));
  bad_crc[20] ^= 0x01;
  Bytes past_the_end = frame(2, node(2));  // a length that runs past the file
  past_the_end[2] = 0x10;
  Bytes junk(1001, 'x');
  for (const Bytes& damage : {half_made, Bytes(16, 0), bad_crc, past_the_end, junk}) {
    SCOPED_TRACE(damage.size());
    const Bytes after = concat({damage, f3, f4});
    auto r = cut(concat({f1, after}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(nodes(*r, 4), (std::vector<NodeId>{1}));
    EXPECT_EQ(testing::read_file(path(1)), text(concat({header_bytes(), f1})));
    EXPECT_EQ(testing::read_file(kept1), text(after));
    ASSERT_TRUE(env_.remove_file(kept1));
  }
  // Each damaged open keeps its own file.
  ASSERT_TRUE(cut(concat({f1, half_made, f3})));
  ASSERT_TRUE(cut(concat({f1, half_made, f4})));
  EXPECT_EQ(testing::read_file(kept1), text(concat({half_made, f3})));
  EXPECT_EQ(testing::read_file(damaged_wal_tail_path(dir_.path(), 1, 2)), text(concat({half_made, f4})));
  ASSERT_TRUE(env_.remove_file(kept1));
  ASSERT_TRUE(env_.remove_file(damaged_wal_tail_path(dir_.path(), 1, 2)));

  // Torn tails: a frame cut short, zeros where the file grew, a batch whose
  // commit never came, the damaged frame's bytes alone.
  const Bytes open_batch = concat({frame(2, WalBeginAtomicBatch{2, 2}), frame(2, node(2)), frame(3, node(3))});
  for (const Bytes& tail : {Bytes(f3.begin(), f3.end() - 3), Bytes(4096, 0), open_batch, bad_crc, junk}) {
    SCOPED_TRACE(tail.size());
    auto r = cut(concat({f1, tail}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(testing::read_file(path(1)), text(concat({header_bytes(), f1})));
    EXPECT_FALSE(*path_exists(env_, kept1));
  }
}

// A frozen generation is not cut, and its flush removes it: its damaged
// tail is kept once, however many opens replay it first.
TEST_F(Replay, AFrozenGenerationsDamagedTailIsKeptOnce) {
  const Bytes f1 = frame(1, node(1)), f3 = frame(3, node(3));
  write_gen(1, f1);
  auto clean = replay(1);
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_FALSE(clean->stop_offset);  // read to the end: nothing to keep

  const Bytes damaged = concat({f1, Bytes(16, 0), f3});
  write_gen(1, damaged);
  for (int open = 0; open < 2; ++open) {
    auto r = replay(1);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->stop_offset);
    ASSERT_TRUE(keep_damaged_wal_tail(env_, dir_.path(), 1, r->valid_len, *r->stop_offset,
                                      DamagedTail::KeptOnce));
  }
  EXPECT_EQ(testing::read_file(damaged_wal_tail_path(dir_.path(), 1, 1)), text(concat({Bytes(16, 0), f3})));
  EXPECT_FALSE(*path_exists(env_, damaged_wal_tail_path(dir_.path(), 1, 2)));
  EXPECT_EQ(testing::read_file(path(1)), text(concat({header_bytes(), damaged})));
}

// Keeping the cut bytes fails the open rather than cutting without them:
// the error names the operation and the kept file, the log stays whole and
// no partial copy stays behind.
TEST_F(Replay, CutFailsWhenWhatItRemovesCannotBeKept) {
  const Bytes f1 = frame(1, node(1)), f3 = frame(3, node(3));
  const Bytes damaged = concat({f1, Bytes(16, 0), f3});
  const std::string kept = damaged_wal_tail_path(dir_.path(), 1, 1);
  struct Case {
    FsOp op;
    std::string fragment;
    std::string starts;
  };
  for (const Case& c : {Case{FsOp::OpenWritable, ".damaged-", "open " + kept},
                        Case{FsOp::Append, ".damaged-", "write " + kept},
                        Case{FsOp::Sync, ".damaged-", "fsync " + kept},
                        Case{FsOp::SyncDir, dir_.path(), "fsync " + dir_.path()}}) {
    SCOPED_TRACE(c.starts);
    write_gen(1, damaged);
    auto r = replay(1);
    ASSERT_TRUE(r) << r.error().to_string();
    env_.fail_paths_containing(c.op, c.fragment);
    auto failed = truncate_active_wal(env_, dir_.path(), 1, r->valid_len, r->stop_offset);
    env_.clear_all();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), EngineErrorKind::IoError);
    EXPECT_TRUE(failed.error().to_string().find(c.starts) != std::string::npos) << failed.error().to_string();
    EXPECT_EQ(testing::read_file(path(1)), text(concat({header_bytes(), damaged})));
    EXPECT_FALSE(*path_exists(env_, kept));
  }
}

TEST_F(Replay, UndecodableDataFrameFailsOutsideABatchOnly) {
  // A well-formed frame with tag 1 whose node payload is malformed.
  Bytes op = op_bytes(node(5));
  op[9] = 0;  // label count 0
  Bytes bad = {};
  put_le<uint32_t>(bad, static_cast<uint32_t>(op.size() + 8));
  Bytes body;
  put_le<uint64_t>(body, 2);
  put_bytes(body, op);
  put_le<uint32_t>(bad, crc32_ieee(body));
  put_bytes(bad, body);

  write_gen(1, concat({frame(1, node(1)), bad}));
  auto r = replay(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "corrupt WAL: failed to decode WAL record: corrupt record: node WAL label_count must be "
            "at least 1");

  // Inside a batch the same damage only ends replay, before the batch.
  write_gen(1, concat({frame(1, node(1)), frame(2, WalBeginAtomicBatch{2, 2}), bad}));
  auto in_batch = replay(1);
  ASSERT_TRUE(in_batch) << in_batch.error().to_string();
  EXPECT_EQ(nodes(*in_batch, 5), (std::vector<NodeId>{1}));
  EXPECT_EQ(in_batch->valid_len, 8 + frame(1, node(1)).size());
}

TEST_F(Replay, AtomicBatches) {
  const Bytes before = frame(1, node(1));
  auto batch = [](EngineSeq first, std::vector<NodeId> ids, bool commit, uint32_t commit_count) {
    Bytes out = frame(first, WalBeginAtomicBatch{first, static_cast<uint32_t>(ids.size())});
    for (size_t i = 0; i < ids.size(); ++i) out = concat({out, frame(first + i, node(ids[i]))});
    if (commit) out = concat({out, frame(first, WalCommitAtomicBatch{first, commit_count})});
    return out;
  };
  const Bytes complete = batch(2, {2, 3, 4}, true, 3);

  write_gen(1, concat({before, complete}));
  auto ok = replay(1);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(nodes(*ok, 9), (std::vector<NodeId>{1, 2, 3, 4}));
  EXPECT_EQ(ok->valid_len, 8 + before.size() + complete.size());

  // Without its commit marker the batch is dropped whole and cut away.
  write_gen(1, concat({before, batch(2, {2, 3, 4}, false, 0)}));
  auto torn = replay(1);
  ASSERT_TRUE(torn);
  EXPECT_EQ(nodes(*torn, 9), (std::vector<NodeId>{1}));
  EXPECT_EQ(torn->valid_len, 8 + before.size());
  ASSERT_TRUE(truncate_active_wal(env_, dir_.path(), 1, torn->valid_len));
  EXPECT_EQ(testing::read_file(path(1)), text(concat({header_bytes(), before})));

  // A commit count that differs from the begin marker's, or a gap in the
  // sequences, stops replay at that frame; later frames are lost.
  Bytes gap = concat({frame(2, WalBeginAtomicBatch{2, 2}), frame(2, node(2)), frame(4, node(3)),
                      frame(2, WalCommitAtomicBatch{2, 2})});
  for (const Bytes& bad : {batch(2, {2, 3}, true, 3), gap}) {
    write_gen(1, concat({before, bad, frame(9, node(9))}));
    auto r = replay(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(nodes(*r, 9), (std::vector<NodeId>{1}));
    EXPECT_EQ(r->valid_len, 8 + before.size());
  }
}

TEST_F(Replay, DegreeDeltasFollowTheBatchOrder) {
  // Edge 7 lives in an older (frozen) memtable; a batch upserts edge 8 and
  // deletes it again, then deletes edge 7.
  auto frozen = empty_memtable();
  apply_op_to_memtable(*frozen, edge(7, 1, 2), 1);
  std::vector<ImmutableMemtable> older = {ImmutableMemtable{frozen, {}, 0, 0, false}};
  write_gen(2, concat({frame(5, WalBeginAtomicBatch{5, 3}), frame(5, edge(8, 3, 4)),
                       frame(6, WalDeleteEdge{8, 0}), frame(7, WalDeleteEdge{7, 0}),
                       frame(5, WalCommitAtomicBatch{5, 3})}));
  auto r = replay(2, {older, {}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->degree_cache.find(3), std::nullopt);
  EXPECT_EQ(r->degree_cache.find(4), std::nullopt);
  ASSERT_NE(r->degree_cache.find(1), std::nullopt);
  EXPECT_EQ(*r->degree_cache.find(1), (NodeDegreeDelta{.out_edges = -1, .out_weight = -1.0}));
  EXPECT_EQ(*r->degree_cache.find(2), (NodeDegreeDelta{.in_edges = -1, .in_weight = -1.0}));
  EXPECT_EQ(max_seq_, 7u);
  EXPECT_EQ(r->max_edge_id, 8u);
  EXPECT_FALSE(r->max_node_id);

  // Segments are asked last, and only for edges no memtable knows: edge 7
  // in the segment is shadowed by the frozen memtable's copy.
  auto segment = std::make_shared<testing::FakeSegment>(1);
  segment->put(testing::make_edge(20, 10, 11, 1, 20)).put(testing::make_edge(7, 30, 31, 1, 20));
  segment->seal();
  std::vector<SegmentReaderHandle> segments = {segment};
  write_gen(3, concat({frame(8, WalDeleteEdge{7, 0}), frame(9, WalDeleteEdge{20, 0})}));
  auto seg = replay(3, {older, segments});
  ASSERT_TRUE(seg) << seg.error().to_string();
  EXPECT_EQ(seg->degree_cache.find(10)->out_edges, -1);
  EXPECT_EQ(seg->degree_cache.find(11)->in_edges, -1);
  EXPECT_EQ(seg->degree_cache.find(1)->out_edges, -1);
  EXPECT_EQ(seg->degree_cache.find(30), std::nullopt);

  // A segment read error fails the replay rather than counting as absent.
  segment->failure = EngineError::corrupt_record("damaged");
  EXPECT_FALSE(replay(3, {older, segments}));
}

TEST_F(Replay, LabelCatalogue) {
  // A label ensured in an older generation is known to a younger one.
  write_gen(1, concat({frame(1, WalEnsureNodeLabel{"City", 5}), frame(2, node(1, {5}))}));
  write_gen(2, frame(3, node(2, {1, 5})));
  ASSERT_TRUE(replay(1));
  auto young = replay(2);
  ASSERT_TRUE(young) << young.error().to_string();
  EXPECT_TRUE(has_node(*young, 2));
  EXPECT_EQ(tokens_.node_space.first_generation.at("City"), 1u);

  write_gen(3, frame(4, node(3, {6})));
  auto missing = replay(3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "corrupt WAL: node record 3 references missing node label label_id 6");
  write_gen(3, frame(4, edge(9, 1, 2, 4)));
  auto missing_edge = replay(3);
  ASSERT_FALSE(missing_edge);
  EXPECT_EQ(missing_edge.error().message(), "edge record 9 references missing edge-label label_id 4");

  // A batch whose second ensure conflicts registers nothing.
  write_gen(4, concat({frame(5, WalBeginAtomicBatch{5, 2}), frame(5, WalEnsureEdgeLabel{"LIVES", 7}),
                       frame(6, WalEnsureEdgeLabel{"KNOWS", 8}), frame(5, WalCommitAtomicBatch{5, 2})}));
  auto conflict = replay(4);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind(), EngineErrorKind::CorruptWal);
  EXPECT_FALSE(tokens_.has_edge_label_id(7));
}

TEST_F(Replay, ReplayedVectorsAreRevalidated) {
  NodeRecord n = node(1, {1}, "k");
  n.dense_vector = DenseVector{1.0f, 2.0f};
  write_gen(1, frame(1, n));
  auto none = replay(1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "corrupt WAL: invalid vector payload for replayed node 1 (key=k): invalid operation: "
            "dense vector writes are not configured; open the database with a dense vector "
            "dimension before writing dense vectors");
  dense_ = DenseVectorConfig{3};
  auto other = replay(1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "invalid vector payload for replayed node 1 (key=k): invalid operation: dense vector "
            "length 2 does not match configured dimension 3");
  dense_ = DenseVectorConfig{2};
  EXPECT_TRUE(replay(1));

  // Sparse vectors come back in canonical form.
  NodeRecord s = node(2);
  s.sparse_vector = SparseVector{{5, 1.0f}, {2, 0.5f}, {5, 1.0f}};
  write_gen(2, frame(2, s));
  auto sparse = replay(2);
  ASSERT_TRUE(sparse);
  auto got = memtable_get_node_at(*sparse->memtable, 2, kNewest);
  ASSERT_TRUE(got && got->sparse_vector);
  EXPECT_EQ(*got->sparse_vector, (SparseVector{{2, 0.5f}, {5, 2.0f}}));
}

TEST_F(Replay, SequenceWatermark) {
  write_gen(1, concat({frame(5, node(1)), frame(6, WalBeginAtomicBatch{6, 2}), frame(6, node(2)),
                       frame(7, node(3)), frame(6, WalCommitAtomicBatch{6, 2})}));
  max_seq_ = 100;
  ASSERT_TRUE(replay(1));
  EXPECT_EQ(max_seq_, 100u);
  max_seq_ = 3;
  auto r = replay(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(max_seq_, 7u);
  EXPECT_EQ(r->max_node_id, 3u);
}

}  // namespace wal_replay_test
}  // namespace velstrand
