#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <random>

#include <fmt/format.h>

#include "degree/degree_cache.h"
#include "util/bytes.h"
#include "util/fault_env.h"
#include "core/prop_codec.h"
#include "engine/write/edge_pre_encode.h"
#include "engine/write/node_pre_encode.h"
#include "wal/wal_format.h"
#include "write_fixture.h"

namespace velstrand {
namespace write_execute_test {

using testing::edge_in;
using testing::node_in;
using testing::WriteRuntime;

struct Frame {
  EngineSeq seq;
  WalOpKind kind;
};

// Every frame of the active WAL generation, in file order.
std::vector<Frame> wal_frames(WriteRuntime& w) {
  std::string bytes = testing::read_file(
      wal_generation_path(w.dir().path(), w.active_wal_generation_id()));
  std::vector<Frame> out;
  size_t at = kWalHeaderBytes;
  auto u32 = [&](size_t o) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + o, 4);
    return v;
  };
  while (at + 16 <= bytes.size()) {
    uint32_t len = u32(at);
    uint64_t seq;
    std::memcpy(&seq, bytes.data() + at + 8, 8);
    auto op = decode_wal_op(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(bytes.data()) + at + 16, len - 8));
    EXPECT_TRUE(op);
    if (!op) break;
    out.push_back(Frame{seq, wal_op_kind(*op)});
    at += 8 + len;
  }
  return out;
}

// Property maps compare by their encoding.
Bytes packed(const PropMap& props) {
  Bytes out;
  EXPECT_TRUE(encode_props_msgpack(props, out));
  return out;
}

// Every frame of the active WAL generation, whole, in file order.
std::vector<Bytes> raw_frames(WriteRuntime& w) {
  std::string bytes = testing::read_file(
      wal_generation_path(w.dir().path(), w.active_wal_generation_id()));
  std::vector<Bytes> out;
  for (size_t at = kWalHeaderBytes; at + 16 <= bytes.size();) {
    uint32_t len;
    std::memcpy(&len, bytes.data() + at, 4);
    out.emplace_back(bytes.begin() + at, bytes.begin() + at + 8 + len);
    at += 8 + len;
  }
  return out;
}

// The operation of a whole frame, with its times cleared, framed again by
// the record encoder: two writes made at different moments compare equal.
Bytes without_times(const Bytes& f) {
  uint64_t seq;
  std::memcpy(&seq, f.data() + 8, 8);
  auto op = decode_wal_op(std::span<const uint8_t>(f).subspan(16));
  EXPECT_TRUE(op);
  if (!op) return {};
  if (auto* n = std::get_if<NodeRecord>(&*op)) n->created_at = n->updated_at = 0;
  if (auto* e = std::get_if<EdgeRecord>(&*op)) {
    if (e->valid_from == e->created_at) e->valid_from = 0;
    e->created_at = e->updated_at = 0;
  }
  Bytes out;
  EXPECT_TRUE(append_wal_frame(out, seq, *op));
  return out;
}

// Each encoded frame is what the record encoder writes for its own
// operation, and the plain road's frame but for the times; returns the
// decoded operations.
std::vector<WalOp> expect_frames_as_plain(const std::vector<Bytes>& encoded, const std::vector<Bytes>& plain) {
  std::vector<WalOp> ops;
  EXPECT_EQ(plain.size(), encoded.size());
  for (size_t i = 0; i < encoded.size() && i < plain.size(); ++i) {
    const Bytes& f = encoded[i];
    uint64_t seq;
    std::memcpy(&seq, f.data() + 8, 8);
    auto op = decode_wal_op(std::span<const uint8_t>(f).subspan(16));
    EXPECT_TRUE(op) << i;
    if (!op) return ops;
    Bytes again;
    EXPECT_TRUE(append_wal_frame(again, seq, *op));
    EXPECT_EQ(again, f) << "frame " << i;
    EXPECT_EQ(without_times(f), without_times(plain[i])) << "frame " << i;
    ops.push_back(std::move(*op));
  }
  return ops;
}

// A node batch encoded in its caller's thread logs, byte for byte, the
// frames the record encoder writes for its ops, and the same ops the plain
// road logs: labels allocated and existing, a key named twice, a stored
// node updated, properties of every kind.
TEST(WriteExecute, EncodedNodeBatchLogsWhatThePlainRoadLogs) {
  PropMap rich;
  rich["name"] = PropValue::string("n\xc3\xa4me");
  rich["n"] = PropValue::int64(-7);
  rich["u"] = PropValue::uint64(UINT64_MAX);
  rich["f"] = PropValue::float64(2.5);
  rich["raw"] = PropValue::bytes(PropBytes{0, 255});
  rich["list"] = PropValue::array({PropValue::null(), PropValue::boolean(true)});
  rich["map"] = PropValue::map(PropMap{{"x", PropValue::string("y")}});
  auto batch = [&] {
    std::vector<NodeInput> nodes = {node_in({"A", "B"}, "rich"), node_in({"A"}, "plain", 0.5f),
                                    node_in({"A"}, "rich", 2.0f), node_in({"C"}, "stored"),
                                    node_in({"D"}, "")};
    nodes[0].props = rich;
    nodes[2].props["v"] = PropValue::int64(2);
    nodes[3].props["after"] = PropValue::boolean(false);
    return nodes;
  };

  struct Road {
    WriteRuntime w;
    NodeRecord stored;
    std::vector<NodeId> ids;
    std::vector<Bytes> frames;  // the batch's
  };
  Road roads[2];
  for (int encoded = 0; encoded < 2; ++encoded) {
    Road& r = roads[encoded];
    NodeInput first = node_in({"C"}, "stored");
    first.props["before"] = PropValue::int64(1);
    r.stored = *r.w.node(r.w.upsert(first));
    const size_t before = raw_frames(r.w).size();
    std::vector<NodeInput> nodes = batch();
    Result<CoreWriteReply> reply;
    if (encoded) {
      PreEncodedNodes pre = pre_encode_node_batch(nodes);
      ASSERT_EQ(pre.entries.size(), nodes.size());
      EXPECT_TRUE(nodes[0].props.empty());
      reply = r.w.write_spent(req::BatchUpsertNodes{std::move(nodes), std::move(pre)});
    } else {
      reply = r.w.write(req::BatchUpsertNodes{std::move(nodes)});
    }
    ASSERT_TRUE(reply) << reply.error().to_string();
    r.ids = std::get<reply::IdsReply>(*reply).ids;
    std::vector<Bytes> all = raw_frames(r.w);
    r.frames.assign(all.begin() + before, all.end());
  }
  const Road& plain = roads[0];
  const Road& encoded = roads[1];
  EXPECT_EQ(encoded.ids, plain.ids);
  EXPECT_EQ(encoded.ids[0], encoded.ids[2]);
  EXPECT_EQ(encoded.ids[3], encoded.stored.id);
  // begin, three label registrations, five nodes, commit
  ASSERT_EQ(encoded.frames.size(), 10u);
  for (const WalOp& op : expect_frames_as_plain(encoded.frames, plain.frames)) {
    if (const auto* n = std::get_if<NodeRecord>(&op); n && n->id == encoded.stored.id) {
      EXPECT_EQ(n->created_at, encoded.stored.created_at);
    }
  }

  // The memtable holds the versions the frames describe, and so does replay.
  WriteRuntime& w = roads[1].w;
  for (int pass = 0; pass < 2; ++pass) {
    std::optional<NodeRecord> n = w.node(encoded.ids[0]);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->key, "rich");
    EXPECT_EQ(n->weight, 2.0f);
    EXPECT_EQ(packed(n->props), packed(PropMap{{"v", PropValue::int64(2)}}));
    EXPECT_EQ(n->labels.size(), 1u);
    std::optional<NodeRecord> s = w.node(encoded.stored.id);
    ASSERT_TRUE(s);
    EXPECT_EQ(packed(s->props), packed(PropMap{{"after", PropValue::boolean(false)}}));
    EXPECT_EQ(s->created_at, encoded.stored.created_at);
    w.reopen();
  }
}

// An edge batch encoded in its caller's thread logs, byte for byte, the
// frames the record encoder writes for its ops, and the same ops the plain
// road logs; the memtable, the degree cache and replay hold the same. The
// encoded batch planned from a const request (which gets the inputs'
// props back) takes the plain road. With edge uniqueness a stored edge and
// a triple named twice keep one id; a batch of 700 takes the parallel
// apply and the sharded degree deltas, one of 2500 without uniqueness the
// parallel planning and framing. Batches of one label take a shorter way
// to their label ids; a second, shorter batch reuses the first one's
// buffers.
TEST(WriteExecute, EncodedEdgeBatchWritesWhatThePlainRoadWrites) {
  PropMap rich;
  rich["name"] = PropValue::string("n\xc3\xa4me");
  rich["u"] = PropValue::uint64(UINT64_MAX);
  rich["raw"] = PropValue::bytes(PropBytes{0, 255});
  rich["list"] = PropValue::array({PropValue::null(), PropValue::float64(2.5)});
  constexpr NodeId kNodes = 40;
  struct Case {
    bool unique;
    size_t size;
    bool one_label = false;
    size_t second = 0;  // the size of a second batch, if any
  };
  for (const Case c : {Case{true, 6}, Case{false, 6}, Case{true, 700}, Case{false, 700},
                       Case{false, 2500}, Case{false, 3000, true, 2200}}) {
    SCOPED_TRACE(::testing::Message() << "unique " << c.unique << ", size " << c.size
                                      << ", one label " << c.one_label);
    // "R" is stored before the batch; "S" is registered by it.
    const char* s_label = c.one_label ? "R" : "S";
    auto batch = [&](size_t size) {
      std::mt19937_64 rng(size);
      std::vector<EdgeInput> edges = {edge_in(1, 2, "R", 2.0f), edge_in(2, 3, s_label),
                                      edge_in(1, 3, "R", 0.5f), edge_in(2, 3, s_label, 4.0f),
                                      edge_in(3, 3, "R"),       edge_in(4, 1, "R")};
      edges[0].props = rich;
      edges[1].valid_from = 5;
      edges[1].valid_to = 1000;
      edges[3].props["v"] = PropValue::int64(2);
      edges[5].valid_to = 4'000'000'000'000;
      while (edges.size() < size) {
        edges.push_back(edge_in(1 + rng() % kNodes, 1 + rng() % kNodes, rng() % 2 ? "R" : s_label,
                                static_cast<float>(rng() % 5)));
        if (rng() % 3 == 0) edges.back().props["i"] = PropValue::int64(static_cast<int64_t>(edges.size()));
      }
      return edges;
    };
    struct Road {
      std::unique_ptr<WriteRuntime> w;
      EdgeRecord stored;
      std::vector<EdgeId> ids;
      std::vector<Bytes> frames;  // the batch's
    };
    // Plain, encoded, encoded but planned from a const request.
    Road roads[3];
    for (int road = 0; road < 3; ++road) {
      Road& r = roads[road];
      DbOptions o = testing::immediate_options();
      o.edge_uniqueness = c.unique;
      r.w = std::make_unique<WriteRuntime>(o);
      EdgeInput first = edge_in(1, 2, "R");
      first.props["before"] = PropValue::int64(1);
      r.stored = *r.w->edge(r.w->connect(first));
      const size_t before = raw_frames(*r.w).size();
      for (size_t size : {c.size, c.second}) {
        if (size == 0) continue;
        std::vector<EdgeInput> edges = batch(size);
        Result<CoreWriteReply> reply;
        if (road == 0) {
          reply = r.w->write(req::BatchUpsertEdges{std::move(edges)});
        } else {
          PreEncodedEdges pre = pre_encode_edge_batch(edges);
          ASSERT_EQ(pre.entries.size(), edges.size());
          EXPECT_TRUE(edges[0].props.empty());
          req::BatchUpsertEdges request{std::move(edges), std::move(pre)};
          reply = road == 1 ? r.w->write_spent(std::move(request)) : r.w->write(request);
        }
        ASSERT_TRUE(reply) << reply.error().to_string();
        if (r.ids.empty()) r.ids = std::get<reply::IdsReply>(*reply).ids;
      }
      std::vector<Bytes> all = raw_frames(*r.w);
      r.frames.assign(all.begin() + before, all.end());
    }
    const Road& plain = roads[0];
    for (int road = 1; road < 3; ++road) {
      const Road& encoded = roads[road];
      SCOPED_TRACE(road);
      EXPECT_EQ(encoded.ids, plain.ids);
      // Each batch's begin, its label registration, the edges, commit.
      const size_t batches = c.second == 0 ? 1 : 2;
      const size_t labels = c.one_label ? 0 : 1;
      ASSERT_EQ(encoded.frames.size(), c.size + c.second + batches * 2 + labels);
      expect_frames_as_plain(encoded.frames, plain.frames);
    }
    const Road& encoded = roads[1];
    EXPECT_EQ(encoded.ids[1] == encoded.ids[3], c.unique);
    EXPECT_EQ(encoded.ids[0] == encoded.stored.id, c.unique);

    // The versions the frames describe and the degrees of the plain road,
    // in the memtable and again after replay.
    WriteRuntime& w = *roads[1].w;
    WriteRuntime& p = *roads[0].w;
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      std::optional<EdgeRecord> e0 = w.edge(encoded.ids[0]);
      ASSERT_TRUE(e0);
      EXPECT_EQ(packed(e0->props), packed(rich));
      // An upsert under uniqueness keeps the stored edge's creation time; a
      // new edge's may fall in the same clock tick.
      if (c.unique) {
        EXPECT_EQ(e0->created_at, encoded.stored.created_at);
      } else {
        EXPECT_GE(e0->created_at, encoded.stored.created_at);
      }
      std::optional<EdgeRecord> e3 = w.edge(encoded.ids[3]);
      ASSERT_TRUE(e3);
      EXPECT_EQ(packed(e3->props), packed(PropMap{{"v", PropValue::int64(2)}}));
      EXPECT_EQ(e3->valid_from, e3->created_at);
      std::optional<EdgeRecord> e1 = w.edge(encoded.ids[1]);
      ASSERT_TRUE(e1);
      EXPECT_EQ(e1->valid_from, c.unique ? e1->created_at : 5);
      for (size_t i = 0; i < plain.ids.size(); ++i) {
        std::optional<EdgeRecord> a = w.edge(encoded.ids[i]);
        std::optional<EdgeRecord> b = p.edge(plain.ids[i]);
        ASSERT_TRUE(a && b) << i;
        EXPECT_EQ(std::tie(a->from_id, a->to_id, a->label_id, a->weight, a->valid_to),
                  std::tie(b->from_id, b->to_id, b->label_id, b->weight, b->valid_to))
            << i;
        EXPECT_EQ(packed(a->props), packed(b->props)) << i;
      }
      for (NodeId n = 1; n <= kNodes; ++n) EXPECT_EQ(w.degree(n), p.degree(n)) << "node " << n;
      w.reopen();
      p.reopen();
    }
  }
}

TEST(WriteExecute, FramingAndSequenceNumbers) {
  WriteRuntime w;
  ASSERT_TRUE(w.write(req::EnsureNodeLabel{"A"}));
  size_t frames = wal_frames(w).size();
  EngineSeq seq = w.ids().last_applied_seq;

  // A label that exists: no op, no frame, no sequence number, no view.
  EXPECT_EQ(w.ok<reply::LabelIdReply>(req::EnsureNodeLabel{"A"}).id, 1u);
  EXPECT_EQ(w.last_mode(), PublishMode::RemovalsOnly);
  EXPECT_EQ(wal_frames(w).size(), frames);
  EXPECT_EQ(w.ids().last_applied_seq, seq);

  // One op: one plain record.
  NodeId n = w.upsert(node_in({"A"}, "a"));
  EXPECT_EQ(w.last_mode(), PublishMode::KeepLabels);
  auto f = wal_frames(w);
  ASSERT_EQ(f.size(), frames + 1);
  EXPECT_EQ(f.back().seq, seq + 1);
  EXPECT_EQ(f.back().kind, WalOpKind::UpsertNode);
  EXPECT_EQ(w.node(n)->write_seq, seq + 1);

  // Two ops (a new label and the node): one atomic batch whose markers
  // carry the first sequence.
  w.upsert(node_in({"B"}, "b"));
  EXPECT_EQ(w.last_mode(), PublishMode::FreshLabels);
  f = wal_frames(w);
  ASSERT_EQ(f.size(), frames + 5);
  std::vector<WalOpKind> kinds;
  std::vector<EngineSeq> seqs;
  for (size_t i = frames + 1; i < f.size(); ++i) {
    kinds.push_back(f[i].kind);
    seqs.push_back(f[i].seq);
  }
  EXPECT_EQ(kinds, (std::vector<WalOpKind>{WalOpKind::BeginAtomicBatch, WalOpKind::EnsureNodeLabel,
                                           WalOpKind::UpsertNode, WalOpKind::CommitAtomicBatch}));
  EXPECT_EQ(seqs, (std::vector<EngineSeq>{seq + 2, seq + 2, seq + 3, seq + 2}));
  EXPECT_EQ(w.ids().last_applied_seq, seq + 3);
  EXPECT_EQ(w.ids().shared_applied_seq, seq + 3);
  EXPECT_EQ(w.ids().shared_next_node_id, w.ids().next_node_id);
}

TEST(WriteExecute, LaterOpsOfOneWriteSeeEarlierOnes) {
  DbOptions o = testing::immediate_options();
  o.edge_uniqueness = true;
  WriteRuntime w(o);
  w.connect(edge_in(1, 2, "R", 1.0f));
  // Two versions of one stored edge in one batch count it once, with the
  // last weight.
  w.ok<reply::IdsReply>(req::BatchUpsertEdges{{edge_in(1, 2, "R", 2.0f), edge_in(1, 2, "R", 3.0f)}});
  EXPECT_EQ(w.degree(1).out_edges, 1);
  EXPECT_EQ(w.degree(1).out_weight, 3.0);
  EXPECT_EQ(w.degree(2).in_edges, 1);

  // Upserted and deleted in one write: the delete takes back what the
  // upsert added, not what the store held.
  GraphPatchInput p;
  p.edge_upserts = {edge_in(5, 6, "R", 7.0f)};
  p.edge_deletes = {w.ids().next_edge_id};
  w.ok<reply::Patch>(req::GraphPatch{p});
  EXPECT_TRUE(w.degree(5).is_zero());
  EXPECT_TRUE(w.degree(6).is_zero());
}

TEST(WriteExecute, FailedAppendLeavesNoTrace) {
  // Immediate mode fails at the fsync after the frames reached the file.
  // (A group-commit write only buffers its frames, so the file cannot fail
  // it; the sync thread's failures are the group-commit tests'.)
  struct Case {
    const char* name;
    DbOptions options;
    FsOp op;
    size_t torn_bytes;
  };
  const Case cases[] = {
      {"immediate", testing::immediate_options(), FsOp::Sync, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjectionEnv env;
    WriteRuntime w(c.options, env);
    NodeId kept = w.upsert(node_in({"A"}, "kept"));
    const EngineSeq seq = w.ids().last_applied_seq;
    const LabelId next_label = w.next_node_label_id();
    // Nothing pending, so the WAL sync thread writes nothing meanwhile.
    ASSERT_TRUE(w.sync_group_commit_wal());

    std::vector<NodeInput> lost;
    for (int i = 0; i < 400; ++i) lost.push_back(node_in({"Fresh"}, "lost" + std::to_string(i)));
    env.fail_at(c.op, 0, EIO, false, c.torn_bytes);
    std::string error = w.error_of(req::BatchUpsertNodes{lost});
    EXPECT_TRUE(error.starts_with("I/O error")) << error;
    EXPECT_EQ(w.ids().last_applied_seq, seq);
    EXPECT_FALSE(w.node_label("Fresh"));
    EXPECT_EQ(w.active_node_ids().size(), 1u);

    // The next write gets the same sequence numbers and label token, and a
    // new node id.
    NodeId next = w.upsert(node_in({"Fresh"}, "next"));
    EXPECT_EQ(w.ids().last_applied_seq, seq + 2);
    EXPECT_EQ(*w.node_label("Fresh"), next_label);
    EXPECT_GT(next, kept + lost.size());
    ASSERT_TRUE(w.sync_group_commit_wal());

    w.reopen();
    EXPECT_TRUE(w.node(kept));
    EXPECT_TRUE(w.node(next));
    EXPECT_FALSE(w.node(kept + 1));
    EXPECT_EQ(w.node(next)->key, "next");
    EXPECT_EQ(*w.node_label("Fresh"), next_label);
    EXPECT_EQ(w.active_node_ids().size(), 2u);
    EXPECT_GT(w.upsert(node_in({"A"}, "after")), next);
  }
}

TEST(WriteExecute, FailedUndoOfAnImmediateWriteSaysItMayBeApplied) {
  // The fsync fails and so does the truncate that should take the frame
  // back: the write is not applied now, yet it is in the log and comes back
  // at the next open, which the error says.
  FaultInjectionEnv env;
  WriteRuntime w(testing::immediate_options(), env);
  NodeId kept = w.upsert(node_in({"A"}, "kept"));
  env.fail_at(FsOp::Sync, 0);
  env.fail_at(FsOp::Truncate, 0);
  std::string error = w.error_of(req::UpsertNode{node_in({"Fresh"}, "maybe")});
  EXPECT_TRUE(error.starts_with("I/O error: fsync ")) << error;
  EXPECT_NE(error.find("the write may have been applied"), std::string::npos) << error;
  EXPECT_FALSE(w.node(kept + 1));
  EXPECT_FALSE(w.node_label("Fresh"));

  w.reopen(default_env());
  ASSERT_TRUE(w.node(kept + 1));
  EXPECT_EQ(w.node(kept + 1)->key, "maybe");
  EXPECT_TRUE(w.node_label("Fresh"));
}

TEST(WriteExecute, LatchedGroupCommitErrorFailsBeforeAppending) {
  WriteRuntime w(DbOptions{});
  w.upsert(node_in({"A"}, "a"));
  const EngineSeq seq = w.ids().last_applied_seq;
  ASSERT_TRUE(w.latch_wal_sync_failure("WAL sync failed 5 consecutive times, last error: disk"));
  EXPECT_EQ(w.error_of(req::UpsertNode{node_in({"A"}, "b")}),
            "WAL sync failed: WAL sync failed 5 consecutive times, last error: disk");
  EXPECT_EQ(w.ids().last_applied_seq, seq);
  EXPECT_EQ(w.active_node_ids().size(), 1u);
}

TEST(WriteExecute, EngineStateErrorStopsTheApply) {
  WriteRuntime w;
  w.upsert(node_in({"A"}, "a"));
  const EngineSeq seq = w.ids().last_applied_seq;
  WritePlan plan;
  NodeRecord good;
  good.id = 50;
  good.labels = *node_label_set_from_ids(std::vector<LabelId>{1});
  NodeRecord bad = good;
  bad.id = 51;
  bad.labels = *node_label_set_from_ids(std::vector<LabelId>{999});
  plan.ops = {good, bad};
  plan.counters_at_plan = w.counters_for_plan();
  ExecutedWrite done = execute_planned_write(w.rt(), std::move(plan));
  ASSERT_FALSE(done.reply);
  EXPECT_EQ(done.reply.error().to_string(),
            "invalid operation: node label_id 999 does not exist in the node label catalog");
  EXPECT_EQ(w.ids().last_applied_seq, seq + 2);
  EXPECT_EQ(w.ids().shared_applied_seq, seq);
  EXPECT_TRUE(w.node(50));
  EXPECT_FALSE(w.node(51));
}

TEST(WriteExecute, FlushTriggerAtTheThreshold) {
  FaultInjectionEnv env;
  DbOptions o = testing::immediate_options();
  o.memtable_flush_threshold = 0;
  WriteRuntime w(o, env);
  // The freeze would fail from here on: writes show whether it was tried.
  env.fail_at(FsOp::Rename, 0, EIO, true);
  std::vector<NodeInput> many;
  for (int i = 0; i < 2000; ++i) many.push_back(node_in({"A"}, fmt::format("k{}", i)));
  ASSERT_TRUE(w.write(req::BatchUpsertNodes{many}));  // 0: never frozen

  const uint64_t size = w.active_generation_bytes();
  w.set_memtable_flush_threshold(size + 1);
  EXPECT_TRUE(w.write(req::BatchUpsertNodes{}));
  w.set_memtable_flush_threshold(size);
  EXPECT_FALSE(w.write(req::BatchUpsertNodes{}));

  // A write whose trigger fails is applied all the same, and asks for the
  // publication that shows it.
  auto r = w.write(req::UpsertNode{node_in({"A"}, "visible")});
  ASSERT_FALSE(r);
  EXPECT_GE(w.last_mode(), PublishMode::KeepLabels);
  EXPECT_EQ(w.frozen().count, 0u);
  bool found = false;
  for (NodeId id : w.active_node_ids()) {
    found = found || w.node(id)->key == "visible";
  }
  EXPECT_TRUE(found);
  // Label edits that change nothing do not run the trigger.
  EXPECT_TRUE(w.write(req::EnsureNodeLabel{"A"}));
}

TEST(WriteExecute, ReplayRebuildsTheDegreesTheWritesLeft) {
  WriteRuntime w;
  EdgeId a = w.connect(edge_in(1, 2, "R", 2.0f));
  w.connect(edge_in(2, 2, "R", 1.5f));
  EdgeInput bounded = edge_in(3, 1, "S", 4.0f);
  bounded.valid_to = 10;
  w.connect(bounded);
  ASSERT_TRUE(w.write(req::InvalidateEdge{a, 5}));
  EdgeId b = w.connect(edge_in(1, 3, "R"));
  GraphPatchInput p;
  p.edge_upserts = {edge_in(3, 2, "R", 0.5f)};
  p.edge_deletes = {b};
  ASSERT_TRUE(w.write(req::GraphPatch{p}));
  ASSERT_TRUE(w.write(req::DeleteEdge{12345}));

  std::vector<NodeDegreeDelta> live;
  for (NodeId n = 1; n <= 3; ++n) live.push_back(w.degree(n));
  EXPECT_EQ(live[1].self_loops, 1);
  EXPECT_EQ(live[0].walk_only_edges, 2);
  w.reopen();
  for (NodeId n = 1; n <= 3; ++n) EXPECT_EQ(w.degree(n), live[n - 1]) << n;
}


// The degree sums a walk over every stored edge gives: each live edge
// contributes what it would as a fresh write.
std::map<NodeId, NodeDegreeDelta> walked_degrees(WriteRuntime& w) {
  DegreeDeltaMap sums;
  for (EdgeId id = 1; id < w.ids().next_edge_id; ++id) {
    if (std::optional<EdgeRecord> e = w.edge(id)) apply_edge_degree_delta(*e, std::nullopt, sums);
  }
  return {sums.begin(), sums.end()};
}

std::map<NodeId, NodeDegreeDelta> cached_degrees(WriteRuntime& w, NodeId nodes) {
  std::map<NodeId, NodeDegreeDelta> out;
  for (NodeId n = 1; n <= nodes; ++n) {
    if (NodeDegreeDelta d = w.total_degree(n); !d.is_zero()) out.emplace(n, d);
  }
  return out;
}

// Random edge writes of every kind; `step` runs after each write.
template <typename Step>
void random_edge_writes(WriteRuntime& w, uint32_t seed, int writes, NodeId nodes, Step step) {
  std::mt19937 rng(seed);
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(1, n)(rng); };
  auto some_edge = [&] {
    EdgeInput e = edge_in(pick(nodes), pick(nodes), pick(2) == 1 ? "R" : "S",
                          static_cast<float>(pick(8)) * 0.25f);
    if (pick(5) == 1) e.valid_to = static_cast<int64_t>(pick(1000));
    if (pick(7) == 1) e.valid_from = static_cast<int64_t>(pick(1000));
    return e;
  };
  for (int i = 0; i < writes; ++i) {
    const EdgeId known = w.ids().next_edge_id - 1;
    Result<CoreWriteReply> r;
    switch (pick(6)) {
      case 1:
      case 2:
        r = w.write(req::UpsertEdge{some_edge()});
        break;
      case 3: {
        std::vector<EdgeInput> many;
        for (uint64_t k = pick(6); k > 0; --k) many.push_back(some_edge());
        r = w.write(req::BatchUpsertEdges{many});
        break;
      }
      case 4:
        r = w.write(req::DeleteEdge{known ? pick(known) : 1});
        break;
      case 5:
        r = w.write(req::InvalidateEdge{known ? pick(known) : 1, static_cast<int64_t>(pick(100))});
        break;
      default: {
        // Several ops on one edge inside one write.
        GraphPatchInput p;
        p.edge_upserts = {some_edge(), some_edge()};
        if (known) {
          const EdgeId e = pick(known);
          p.edge_invalidations = {{e, static_cast<int64_t>(pick(100))}};
          p.edge_deletes = {e};
        }
        r = w.write(req::GraphPatch{p});
      }
    }
    // Refused writes (an edge already gone, a time before the edge's) leave
    // nothing behind; the comparison covers them too.
    (void)r;
    step(i);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(WriteExecute, DegreeCacheEqualsTheWalk) {
  constexpr NodeId kNodes = 12;
  {
    // Across frozen memtables: the cache sums of all of them.
    WriteRuntime w;
    for (NodeId n = 1; n <= kNodes; ++n) w.upsert(node_in({"A"}, fmt::format("n{}", n)));
    random_edge_writes(w, 11, 300, kNodes, [&](int i) {
      if (i % 40 == 39) w.freeze_in_memory();
      ASSERT_EQ(cached_degrees(w, kNodes), walked_degrees(w)) << "after write " << i;
    });
  }
  {
    // Across WAL replay, and across freezes that rotate the log.
    WriteRuntime w;
    for (NodeId n = 1; n <= kNodes; ++n) w.upsert(node_in({"A"}, fmt::format("n{}", n)));
    random_edge_writes(w, 12, 200, kNodes, [&](int i) {
      if (i % 50 == 49) {
        w.reopen();
        ASSERT_EQ(cached_degrees(w, kNodes), walked_degrees(w)) << "replayed after write " << i;
      }
    });
    ASSERT_EQ(cached_degrees(w, kNodes), walked_degrees(w));
  }
}

// Writes of 512 ops or more take their degree deltas shard by shard. With
// edge uniqueness and few nodes a batch writes many of its edges several
// times, so states carry forward inside the write; the second batch finds
// the edges stored, the patch deletes and invalidates some of them.
TEST(WriteExecute, LargeWritesKeepTheCacheEqualToTheWalk) {
  constexpr NodeId kNodes = 12;
  WriteRuntime w;
  w.set_edge_uniqueness(true);
  for (NodeId n = 1; n <= kNodes; ++n) w.upsert(node_in({"A"}, fmt::format("n{}", n)));
  std::mt19937 rng(5);
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(1, n)(rng); };
  auto some_edges = [&](size_t count) {
    std::vector<EdgeInput> out;
    for (size_t i = 0; i < count; ++i) {
      EdgeInput e = edge_in(pick(kNodes), pick(kNodes), pick(2) == 1 ? "R" : "S",
                            static_cast<float>(pick(8)) * 0.25f);
      if (pick(5) == 1) e.valid_to = static_cast<int64_t>(pick(1000));
      out.push_back(std::move(e));
    }
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(w.write(req::BatchUpsertEdges{some_edges(700)}));
    ASSERT_EQ(cached_degrees(w, kNodes), walked_degrees(w)) << "batch " << round;
  }
  GraphPatchInput p;
  p.edge_upserts = some_edges(600);
  const EdgeId known = w.ids().next_edge_id - 1;
  for (EdgeId e = 1; e <= known; e += 7) p.edge_deletes.push_back(e);
  for (EdgeId e = 3; e <= known; e += 11) {
    if (e % 7 != 1) p.edge_invalidations.push_back({e, std::numeric_limits<int64_t>::max() / 2});
  }
  ASSERT_TRUE(w.write(req::GraphPatch{p}));
  ASSERT_EQ(cached_degrees(w, kNodes), walked_degrees(w)) << "patch";
  w.reopen();
  EXPECT_EQ(cached_degrees(w, kNodes), walked_degrees(w)) << "replayed";
}

// With edge uniqueness, a batch naming one triple several times writes one
// fresh edge several times: the cache counts it once, with the last weight.
TEST(WriteExecute, OneFreshEdgeWrittenTwiceInABatchCountsOnce) {
  WriteRuntime w;
  w.set_edge_uniqueness(true);
  for (const char* key : {"a", "b", "c"}) w.upsert(node_in({"A"}, key));
  ASSERT_TRUE(w.write(req::BatchUpsertEdges{{edge_in(1, 2, "R", 1.0f), edge_in(2, 3, "R", 1.0f),
                                             edge_in(1, 2, "R", 3.0f), edge_in(1, 2, "R", 5.0f)}}));
  EXPECT_EQ(cached_degrees(w, 3), walked_degrees(w));
  EXPECT_EQ(w.degree(1).out_edges, 1);
  EXPECT_EQ(w.degree(1).out_weight, 5.0);
  EXPECT_EQ(w.degree(2).in_edges, 1);
}

TEST(WriteExecute, DegreesOfOpsAppliedBeforeAnEngineStateErrorStay) {
  WriteRuntime w;
  w.upsert(node_in({"A"}, "a"));
  w.upsert(node_in({"A"}, "b"));
  EdgeId first = w.connect(edge_in(1, 2, "R", 2.0f));
  std::optional<EdgeRecord> edge = w.edge(first);
  ASSERT_TRUE(edge);
  WritePlan plan;
  edge->id = first + 1;
  NodeRecord bad;
  bad.id = 51;
  bad.labels = *node_label_set_from_ids(std::vector<LabelId>{999});
  plan.ops = {*edge, bad};
  plan.counters_at_plan = w.counters_for_plan();
  w.set_next_edge_id(first + 2);
  ASSERT_FALSE(execute_planned_write(w.rt(), std::move(plan)).reply);
  ASSERT_TRUE(w.edge(first + 1));
  EXPECT_EQ(cached_degrees(w, 2), walked_degrees(w));
  EXPECT_EQ(w.degree(1).out_edges, 2);
}

}  // namespace write_execute_test
}  // namespace velstrand
