// A compaction whose edge index lists pass the sort budget streams them
// through sorts that spill runs to the build directory: its output is the
// same bytes, file for file, as the in-memory build's, and it leaves no
// spill file behind. A failed spill write or read fails the merge with an
// IoError that names the spill file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "compaction/compaction_build.h"
#include "compaction_fixture.h"
#include "segment/format/segment_manifest.h"
#include "util/fault_env.h"

namespace velstrand {
namespace compaction_spill_test {

using namespace velstrand::testing;

// Sets the process-wide sort budget for one scope.
struct SortBudget {
  explicit SortBudget(size_t bytes) { set_compaction_sort_budget_bytes(bytes); }
  ~SortBudget() { set_compaction_sort_budget_bytes(0); }
};

// Three flushes of edges between 200 nodes under `labels` edge labels, with
// NaN and repeated weights, equal and distinct times, bounded validity,
// overwrites and deletes (so the standard merge runs).
struct Spilling : CompactionInputs {
  explicit Spilling(uint32_t labels) {
    EdgeId next_edge = 1000;
    for (int s = 0; s < 3; ++s) {
      std::vector<WalOp> ops;
      if (s == 0) {
        for (NodeId id = 1; id <= 200; ++id) ops.push_back(node_v(id, {LabelId(1 + id % 2)}, fmt::format("n{}", id)));
      }
      for (int i = 0; i < 900; ++i) {
        const uint64_t k = uint64_t(s) * 7919 + i * 31;
        const NodeId from = 1 + k % 200, to = 1 + (k / 7) % 200;
        const float weight = i % 13 == 0 ? std::numeric_limits<float>::quiet_NaN() : float(k % 5) * 0.5f;
        EdgeRecord e = flush_edge(next_edge++, from, to, 1 + LabelId(k % labels), weight,
                                  int64_t(k % 3) * 10, i % 4 == 0 ? int64_t(1000 + k % 9) : kValidToOpenEnded);
        e.updated_at = int64_t(100 + k % 17);
        ops.push_back(std::move(e));
      }
      if (s > 0) {
        // Overwrite and delete some of the first flush's edges.
        for (EdgeId id = 1000 + s; id < 1900; id += 11) {
          ops.push_back(flush_edge(id, 1 + id % 200, 1 + (id / 3) % 200, 1, 2.0f));
        }
        for (EdgeId id = 1005 + s; id < 1900; id += 17) ops.push_back(WalDeleteEdge{id, 500});
      }
      flush(std::move(ops));
    }
  }
};

// Three flushes of fresh nodes and edges whose ids do not meet: the fast
// merge takes their rows whole.
struct Disjoint : CompactionInputs {
  Disjoint() {
    for (int s = 0; s < 3; ++s) {
      std::vector<WalOp> ops;
      const NodeId first = 1 + NodeId(s) * 100;
      for (NodeId id = first; id < first + 100; ++id) {
        ops.push_back(node_v(id, {LabelId(1 + id % 2)}, fmt::format("n{}", id)));
      }
      for (int i = 0; i < 700; ++i) {
        const uint64_t k = uint64_t(i) * 37 + s;
        ops.push_back(flush_edge(EdgeId(s) * 1000 + 1 + i, first + k % 100, 1 + (k / 3) % 300,
                                 1 + LabelId(k % 3), float(k % 7) * 0.25f, int64_t(k % 5),
                                 i % 3 == 0 ? int64_t(100 + k % 11) : kValidToOpenEnded));
      }
      flush(std::move(ops));
    }
  }
};

std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[std::filesystem::relative(e.path(), dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The fast merge takes the newest `fast_inputs` inputs; 0 runs the
// standard merge of all of them.
Result<CompactionMergeOutput> run_merge(Env& env, CompactionInputs& f, const std::string& dir,
                                        size_t fast_inputs) {
  if (fast_inputs > 0) {
    return fast_merge_compaction_segments(env, dir, 900, std::span(f.inputs).first(fast_inputs),
                                          std::nullopt, {});
  }
  auto plan = build_compaction_merge_plan(f.inputs, {}, 10'000);
  if (!plan) return Err(plan.error());
  return merge_compaction_segments(env, dir, 900, f.inputs, std::move(*plan), std::nullopt, true, {});
}

// Both directories hold the same files with the same bytes, but for the
// segment manifest's build time.
void expect_same_files(CompactionInputs& f, const std::string& a_dir, const std::string& b_dir) {
  const auto a = files_of(a_dir);
  const auto b = files_of(b_dir);
  EXPECT_FALSE(b.contains(std::string(kCompactionSpillFileName)));
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [file, bytes] : a) {
    ASSERT_TRUE(b.contains(file)) << file;
    if (file != kSegmentManifestFileName) {
      EXPECT_TRUE(b.at(file) == bytes) << file;
      continue;
    }
    // The segment manifest differs only in its build time.
    auto manifest = read_segment_manifest(f.env, b_dir);
    ASSERT_TRUE(manifest);
    manifest->built_at_ms = read_segment_manifest(f.env, a_dir)->built_at_ms;
    auto encoded = encode_segment_manifest_file(*manifest);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(std::string(encoded->begin(), encoded->end()), bytes);
  }
}

// The merge with the whole lists writes the same bytes, file for file, as
// the streamed one with 16-entry runs (over a hundred per sort) and as the
// streamed one whose adjacency sorts stay in memory (a budget of 64 bytes
// an edge, 32 for each of two sorts: past an adjacency entry's 16, below
// the whole lists' 256), and no spill file stays.
void expect_same_bytes(CompactionInputs& f, const std::string& name, size_t fast_inputs) {
  auto whole = run_merge(f.env, f, f.out_dir("whole" + name), fast_inputs);
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_GT(whole->info.edge_count, 900u);
  for (const size_t bytes : {size_t{1}, size_t{64} * whole->info.edge_count}) {
    SCOPED_TRACE(fmt::format("budget {}", bytes));
    const std::string streamed = fmt::format("streamed{}{}", bytes, name);
    {
      SortBudget budget(bytes);
      ASSERT_LT(bytes, kEdgeIndexListBytesPerEdge * whole->info.edge_count);
      auto out = run_merge(f.env, f, f.out_dir(streamed), fast_inputs);
      ASSERT_TRUE(out) << out.error().to_string();
    }
    expect_same_files(f, f.out_dir("whole" + name), f.out_dir(streamed));
  }
}

// Standard and fast merges, one edge label and three, and a fast merge of
// disjoint inputs (their rows taken whole).
TEST(CompactionSpill, OutputPastTheBudgetIsTheInMemoryBuildsBytes) {
  for (const uint32_t labels : {1u, 3u}) {
    Spilling f(labels);
    for (const size_t fast : {0, 1}) {
      SCOPED_TRACE(fmt::format("labels {} fast {}", labels, fast));
      expect_same_bytes(f, fmt::format("{}{}", labels, fast), fast);
    }
  }
  Disjoint f;
  SCOPED_TRACE("disjoint");
  expect_same_bytes(f, "disjoint", f.inputs.size());
}

// Past the batches the adjacency components are written in (64Ki keys),
// with groups running across them.
TEST(CompactionSpill, ManyEdgesWriteTheInMemoryBuildsBytes) {
  CompactionInputs f;
  for (int s = 0; s < 2; ++s) {
    std::vector<WalOp> ops;
    if (s == 0) {
      for (NodeId id = 1; id <= 3000; ++id) ops.push_back(node_v(id, {1}, fmt::format("n{}", id)));
    }
    for (EdgeId i = 0; i < 40000; ++i) {
      const uint64_t k = i * 7919 + uint64_t(s) * 13;
      ops.push_back(flush_edge(1 + i + EdgeId(s) * 40000, 1 + k % 500, 1 + (k / 11) % 3000, 1 + LabelId(k % 2),
                               float(k % 3), int64_t(k % 4), i % 5 == 0 ? int64_t(50 + k % 7) : kValidToOpenEnded));
    }
    f.flush(std::move(ops));
  }
  expect_same_bytes(f, "many", 0);
}

TEST(CompactionSpill, AFailedSpillCallFailsTheMergeNamingTheFile) {
  Spilling f(3);
  SortBudget budget(1);
  int n = 0;
  for (const FsOp op : {FsOp::OpenWritable, FsOp::Append, FsOp::OpenReadable, FsOp::Read, FsOp::Remove}) {
    SCOPED_TRACE(static_cast<int>(op));
    FaultInjectionEnv env;
    env.fail_paths_containing(op, std::string(kCompactionSpillFileName), ENOSPC);
    auto out = run_merge(env, f, f.out_dir(fmt::format("fail{}", n++)), 0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), EngineErrorKind::IoError);
    EXPECT_NE(out.error().to_string().find(kCompactionSpillFileName), std::string::npos)
        << out.error().to_string();
    EXPECT_GT(env.calls(op), 0u);
  }
}

}  // namespace compaction_spill_test
}  // namespace velstrand
