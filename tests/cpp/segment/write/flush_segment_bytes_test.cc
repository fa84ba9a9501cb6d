// Pins the bytes a flush build writes for one mixed memtable: segment.core,
// degree_delta.dat, every component's id and payload digest, and the
// segment data id. Any change to how the writer encodes, buffers or hashes
// that alters a stored byte or digest fails here; the expected values were
// taken from the writer as it stood before its I/O and hashing were
// reworked, so a deliberate layout change must update them.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "degree/degree_cache.h"
#include "flush_fixture.h"
#include "segment/write/degree_delta_file.h"
#include "util/fault_env.h"
#include "util/hash.h"

namespace velstrand {
namespace flush_segment_bytes_test {

using namespace velstrand::testing;

std::string hex(const Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string file_digest(const std::string& path) {
  const std::string bytes = read_file(path);
  return hex(sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
}

// About 8 MB of segment: 10000 nodes (labels, keys, a string and an int
// property, every 7th a dense and every 11th a sparse vector), 30000 edges
// with a property, some of each deleted, and their degree deltas. Enough
// for the record areas and indexes to span many write buffers.
struct MixedMemtable {
  MemtableHandle m = empty_memtable();
  std::vector<DegreeDeltaEntry> degrees;

  MixedMemtable() {
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    auto next = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state >> 33;
    };
    constexpr uint64_t kNodes = 10000, kEdges = 30000;
    EngineSeq seq = 1;
    for (NodeId id = 1; id <= kNodes; ++id) {
      NodeRecord r = flush_node(id, {static_cast<LabelId>(1 + id % 5)}, fmt::format("n{}", id),
                                static_cast<int64_t>(next() % 100000));
      if (id % 3 == 0) r.labels.ids[r.labels.len++] = 9;
      r.weight = static_cast<float>(next() % 1000) / 7.0f;
      r.props["bio"] = PropValue::string(std::string(200 + next() % 600, 'a' + id % 26));
      r.props["age"] = PropValue::int64(static_cast<int64_t>(next() % 90));
      if (id % 7 == 0) r.dense_vector = DenseVector{1.5f, static_cast<float>(id), -2.0f};
      if (id % 11 == 0) r.sparse_vector = SparseVector{{3, 0.5f}, {static_cast<uint32_t>(id), 2.0f}};
      apply_op_to_memtable(*m, r, seq++);
    }
    DegreeDeltaMap deltas;
    for (EdgeId id = 1; id <= kEdges; ++id) {
      EdgeRecord e = flush_edge(id, 1 + next() % kNodes, 1 + next() % kNodes,
                                static_cast<LabelId>(1 + id % 4),
                                static_cast<float>(next() % 100) / 3.0f,
                                static_cast<int64_t>(next() % 1000),
                                id % 5 == 0 ? static_cast<int64_t>(5000 + next() % 1000)
                                            : kValidToOpenEnded);
      if (id % 13 == 0) e.valid_to = -1;
      e.props["since"] = PropValue::int64(static_cast<int64_t>(next()));
      const WalOp op{e};
      apply_op_to_memtable(*m, op, seq++);
      apply_edge_degree_delta(op, std::nullopt, deltas);
    }
    for (NodeId id = 17; id <= kNodes; id += 97) apply_op_to_memtable(*m, WalDeleteNode{id, 777}, seq++);
    for (EdgeId id = 5; id <= kEdges; id += 89) apply_op_to_memtable(*m, WalDeleteEdge{id, 888}, seq++);
    degrees = degree_delta_entries(degree_cache_from_deltas(deltas));
  }
};

// One digest of a build's component records: each one's id and payload
// digest in turn.
std::string component_records_digest(const std::vector<ComponentRecord>& components) {
  Sha256 records;
  for (const ComponentRecord& r : components) {
    records.update(r.component_id);
    if (r.payload_digest) records.update(*r.payload_digest);
  }
  return hex(records.finish());
}

// The POSIX Env lets the files beside segment.core be written while
// segment.core is finished; the fault Env makes every call come in one
// order. Both must write the same bytes.
template <typename Check>
void in_both_write_orders(Check&& check) {
  {
    SCOPED_TRACE("side files beside segment.core");
    check(default_env());
  }
  {
    SCOPED_TRACE("every file call in one order");
    FaultInjectionEnv ordered;
    check(ordered);
  }
}

TEST(FlushSegmentBytes, MixedMemtableBuildsToPinnedBytesAndDigests) {
  MixedMemtable f;
  in_both_write_orders([&](Env& env) {
    TempDir tmp;
    auto built = build_flush(env, *f.m, tmp.file("b"), f.degrees);
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(file_digest(built->dir + "/segment.core"),
              "d76bbc7bc9f06af10f294ae62971ba0eeaa6d5a3c0f9cf90e50376b1212104dd");
    EXPECT_EQ(file_digest(built->dir + "/degree_delta.dat"),
              "4214d359e98bce9dade4322319e6f82327de464b987c5c23e7e0a5ecbc888592");
    EXPECT_EQ(component_records_digest(built->output.components),
              "f6f4e8aa1232a3f5c0ff2b661cbcfd3081100d426445f35098c2d16972253009");
    EXPECT_EQ(hex(built->output.source_groups.segment_data_id()),
              "faea2e715eb67e605194d77c012d7e3294d1e6353cb0175b2172dc9adffccf0d");
  });
}

// The edge side of a flush on the shapes its reads take apart: node ids
// below and far above the dense span the adjacency heads and the degree
// counters start at, nodes with edges of several labels, edges put again
// (moved to other ends, relabelled, deleted), edges of older ids first put
// here after newer ones of their node, self-loops, bounded validity, and
// degree deltas added by many writes. Pinned like the mixed memtable, with
// values taken from the writer before its edge reads were reworked.
struct SpreadEdgeMemtable {
  MemtableHandle m = empty_memtable();
  std::vector<DegreeDeltaEntry> degrees;

  SpreadEdgeMemtable() {
    uint64_t state = 0x2545f4914f6cdd1dULL;
    auto next = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state >> 33;
    };
    // Mostly a span from 10'000'000 on (the first put fixes where the
    // dense spans lie), some ids just below it, some far below and some
    // far above.
    auto node = [&] {
      const uint64_t r = next() % 100;
      if (r < 4) return NodeId{1 + next() % 900};
      if (r < 8) return NodeId{(uint64_t{1} << 40) + next() % 3000};
      if (r < 10) return NodeId{10'000'000 + (uint64_t{5} << 20) + next() % 500};
      if (r < 14) return NodeId{10'000'000 - 1 - next() % 3000};
      return NodeId{10'000'000 + next() % 6000};
    };
    EngineSeq seq = 1;
    DegreeCache cache;
    DegreeDeltaMap batch;
    std::map<EdgeId, EdgeRecord> live;
    auto put = [&](EdgeRecord e) {
      auto it = live.find(e.id);
      std::optional<EdgeDegreeState> previous;
      if (it != live.end()) previous = edge_degree_state(it->second);
      const WalOp op{e};
      apply_op_to_memtable(*m, op, seq);
      apply_edge_degree_delta(op, previous, batch);
      live[e.id] = e;
    };
    auto end_write = [&] {
      cache.add(batch, seq++);
      batch.clear();
    };
    put(flush_edge(2'000'000, 10'000'000, 10'000'001, 1));
    end_write();
    constexpr EdgeId kFirst = 3'000'000, kEdges = 24'000;
    for (EdgeId i = 0; i < kEdges; ++i) {
      const NodeId from = node();
      const NodeId to = next() % 50 == 0 ? from : node();
      EdgeRecord e = flush_edge(kFirst + i, from, to, static_cast<LabelId>(1 + next() % 3),
                                static_cast<float>(next() % 64) / 4.0f,
                                next() % 9 == 0 ? static_cast<int64_t>(next() % 500) : 0,
                                next() % 11 == 0 ? static_cast<int64_t>(1000 + next() % 500)
                                                 : kValidToOpenEnded);
      e.updated_at = 100 + static_cast<int64_t>(i / 1000);
      e.props["n"] = PropValue::int64(static_cast<int64_t>(i));
      put(e);
      if (i % 1000 == 999) end_write();
    }
    // Older ids, as edges first written to an older source, put after
    // newer ones of the same nodes.
    for (EdgeId i = 0; i < 500; ++i) {
      put(flush_edge(1'000'000 + i * 7, node(), node(), static_cast<LabelId>(1 + i % 3)));
      if (i % 100 == 99) end_write();
    }
    end_write();
    // Put again: moved, relabelled, reweighted, and deleted.
    for (EdgeId i = 0; i < kEdges; i += 1 + next() % 9) {
      EdgeRecord e = live.at(kFirst + i);
      switch (next() % 4) {
        case 0: e.from_id = node(); break;
        case 1: e.label_id = 1 + (e.label_id % 3); break;
        case 2: e.weight += 0.5f; break;
        default: {
          const WalOp op{WalDeleteEdge{e.id, 900}};
          apply_op_to_memtable(*m, op, seq);
          apply_edge_degree_delta(op, edge_degree_state(e), batch);
          live.erase(e.id);
          continue;
        }
      }
      e.updated_at = 900;
      put(e);
      if (i % 2000 < 9) end_write();
    }
    end_write();
    degrees = degree_delta_entries(cache);
  }
};

TEST(FlushSegmentBytes, SpreadEdgeMemtableBuildsToPinnedBytesAndDigests) {
  SpreadEdgeMemtable f;
  in_both_write_orders([&](Env& env) {
    TempDir tmp;
    auto built = build_flush(env, *f.m, tmp.file("b"), f.degrees);
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(file_digest(built->dir + "/segment.core"),
              "0eeb8b6fe79f3a0b14307c29adb8ab1209ca2f4c48d5d66def152bc11b8ac0bd");
    EXPECT_EQ(file_digest(built->dir + "/degree_delta.dat"),
              "1625ce6e90ec87882e3f8d88e747c113303e9b785379b29e24a797110c3fc87b");
    EXPECT_EQ(file_digest(built->dir + "/planner_stats.dat"),
              "3266a14fc08057b43cfea885253f594d6eedf238083ccba0186e590f0383dd19");
    EXPECT_EQ(component_records_digest(built->output.components),
              "70e696b2535defee75a32efc12bdfa9ccce5ee9dfc248f5d228c2a6a1baa17b8");
  });
}

// segment.core is written in several chunks behind the build: a failed
// append of any of them, the first and the last included, fails the build
// with the file named, however far the build has run past it. A failed
// append of the advisory planner_stats.dat only leaves that file out.
TEST(FlushSegmentBytes, FailedAppendOfAnyChunkFailsTheBuild) {
  MixedMemtable f;
  uint64_t appends = 0;
  {
    TempDir tmp;
    FaultInjectionEnv env;
    ASSERT_TRUE(build_flush(env, *f.m, tmp.file("b"), f.degrees));
    appends = env.calls(FsOp::Append);
  }
  ASSERT_GE(appends, 3u);  // the header room and at least two chunks
  for (uint64_t skip = 0; skip < appends; ++skip) {
    TempDir tmp;
    FaultInjectionEnv env;
    env.fail_at(FsOp::Append, skip);
    auto built = build_flush(env, *f.m, tmp.file("b"), f.degrees);
    if (built && !std::filesystem::exists(tmp.file("b") + "/planner_stats.dat")) {
      for (const auto& r : built->output.components) EXPECT_NE(r.kind.code(), ComponentKindCode::PlannerStats);
      continue;
    }
    ASSERT_FALSE(built) << "append " << skip << " was swallowed";
    EXPECT_TRUE(built.error().is(EngineErrorKind::IoError)) << built.error().to_string();
    EXPECT_NE(built.error().message().find(tmp.file("b")), std::string::npos)
        << built.error().to_string();
  }
}

}  // namespace flush_segment_bytes_test
}  // namespace velstrand
