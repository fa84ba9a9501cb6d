// Every file-system call of a compaction failing once in turn (counted on a
// clean run, in which nothing else touches the disk meanwhile): the
// foreground compaction completes or fails cleanly, the background one
// installs or prints one line; either way the reads are what they were,
// the inputs stay in use after a failure, and a reopen reads the same.
//
// VELSTRAND_COMPACTION_FAULT_CASES (a number or "all") bounds the cases of
// each mode; by default 160, spread evenly over the calls.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "compaction/compaction_build.h"
#include "engine/compaction/bg_compaction.h"
#include "engine/compaction/foreground_compaction.h"
#include "engine/engine.h"
#include "engine/read/read_point.h"
#include "engine/write/write_path.h"
#include "engine_test_helpers.h"
#include "manifest/manifest_load.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace compaction_fault_test {

using testing::node_input;
using testing::TempDir;

constexpr size_t kOps = static_cast<size_t>(FsOp::kCount);

DbOptions options() { return testing::compaction_test_options(); }

struct Graph {
  std::vector<NodeId> nodes;
  std::vector<EdgeId> edges;
};

// Three segments: overwrites, a node and an edge deleted, edges across
// segments.
Graph write_graph(DatabaseEngine& db) {
  Graph g;
  auto edge = [&](NodeId a, NodeId b) {
    EdgeInput e;
    e.from_id = a;
    e.to_id = b;
    e.label = "E";
    g.edges.push_back(upsert_edge(db, std::move(e)).value());
  };
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < 4; ++i) {
      NodeInput n = node_input("A", fmt::format("k{}", (s * 3 + i) % 7));
      n.props["s"] = PropValue::int64(s);
      g.nodes.push_back(upsert_node(db, std::move(n)).value());
    }
    edge(g.nodes[0], g.nodes.back());
    if (s == 1) {
      EXPECT_TRUE(delete_node(db, g.nodes[1]));
      EXPECT_TRUE(delete_edge(db, g.edges[0]));
    }
    EXPECT_TRUE(flush_database(db));
  }
  return g;
}

std::string reads(DatabaseEngine& db, const Graph& g) {
  auto guard = begin_read(db);
  if (!guard) return "closed";
  std::string out;
  for (NodeId id : g.nodes) {
    auto n = get_node(guard->view(), id);
    if (!n) return "node read failed: " + n.error().to_string();
    if (!*n) {
      out += fmt::format("{}:-;", id);
      continue;
    }
    out += fmt::format("{}:{}:{}:{};", id, fmt::join((*n)->labels, ","), (*n)->key,
                       (*n)->props.at("s").as_int());
  }
  for (EdgeId id : g.edges) {
    auto e = get_edge(guard->view(), id);
    if (!e) return "edge read failed: " + e.error().to_string();
    out += *e ? fmt::format("{}:{}>{};", id, (*e)->from_id, (*e)->to_id) : fmt::format("{}:-;", id);
  }
  return out;
}

std::vector<uint64_t> segment_ids(DatabaseEngine& db) {
  auto ids = test_seam::segment_ids(db);
  EXPECT_TRUE(ids) << ids.error().to_string();
  return ids.value_or(std::vector<uint64_t>{});
}

// The (op, call) cases to run out of the counts of a clean run: all of
// them up to the bound, else spread evenly.
std::vector<std::pair<size_t, uint64_t>> cases_of(const std::array<uint64_t, kOps>& counts) {
  std::vector<std::pair<size_t, uint64_t>> all;
  for (size_t op = 0; op < kOps; ++op) {
    for (uint64_t i = 0; i < counts[op]; ++i) all.emplace_back(op, i);
  }
  size_t bound = 160;
  if (const char* env = std::getenv("VELSTRAND_COMPACTION_FAULT_CASES")) {
    bound = std::string_view(env) == "all" ? all.size() : std::strtoull(env, nullptr, 10);
  }
  if (all.size() <= bound || bound == 0) return all;
  std::vector<std::pair<size_t, uint64_t>> some;
  for (size_t k = 0; k < bound; ++k) some.push_back(all[k * all.size() / bound]);
  return some;
}

std::array<uint64_t, kOps> call_counts(const FaultInjectionEnv& env) {
  std::array<uint64_t, kOps> c{};
  for (size_t op = 0; op < kOps; ++op) c[op] = env.calls(static_cast<FsOp>(op));
  return c;
}

// Starts a background compaction of every segment at once and waits until
// the coordinator has installed it or given it up.
void run_background_compaction(DatabaseEngine& db) {
  {
    auto started = test_seam::start_background_compaction_now(db);
    ASSERT_TRUE(started) << started.error().to_string();
  }
  for (int i = 0; i < 20000; ++i) {
    auto s = test_seam::compaction_state(db);
    if (!s || !s->background_running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the background compaction was never installed";
}

enum class Mode { Foreground, Background };

class CompactionFault : public ::testing::TestWithParam<Mode> {
 protected:
  // Runs one compaction in the mode; true when it reports success.
  bool compact(DatabaseEngine& db) {
    if (GetParam() == Mode::Foreground) return compact_database(db).has_value();
    run_background_compaction(db);
    return segment_ids(db).size() == 1;
  }
};

TEST_P(CompactionFault, EveryCallFailsOnceAndTheDatabaseStaysWhole) {
  std::array<uint64_t, kOps> counts{};
  std::string expected;
  {
    TempDir dir;
    FaultInjectionEnv env;
    auto h = open_engine(dir.path(), options(), env);
    ASSERT_TRUE(h) << h.error().to_string();
    Graph g = write_graph(**h);
    expected = reads(**h, g);
    auto before = call_counts(env);
    ASSERT_TRUE(compact(**h));
    auto after = call_counts(env);
    for (size_t op = 0; op < kOps; ++op) counts[op] = after[op] - before[op];
    EXPECT_EQ(reads(**h, g), expected);
    ASSERT_TRUE(close_database(**h, false));
  }
  auto cases = cases_of(counts);
  fmt::print("compaction fault cases: {}\n", cases.size());
  size_t failed = 0;
  for (auto [op, index] : cases) {
    SCOPED_TRACE(fmt::format("op {} call {}", op, index));
    TempDir dir;
    FaultInjectionEnv env;
    Graph g;
    {
      auto h = open_engine(dir.path(), options(), env);
      ASSERT_TRUE(h);
      g = write_graph(**h);
      const std::vector<uint64_t> inputs = segment_ids(**h);
      env.fail_at(static_cast<FsOp>(op), index);
      ::testing::internal::CaptureStderr();
      const bool ok = compact(**h);
      std::string printed = ::testing::internal::GetCapturedStderr();
      env.clear_all();
      EXPECT_EQ(reads(**h, g), expected);
      const std::vector<uint64_t> now = segment_ids(**h);
      if (!ok) {
        ++failed;
        EXPECT_TRUE(now == inputs || now.size() == 1) << fmt::format("{}", fmt::join(now, ","));
      }
      if (GetParam() == Mode::Background) {
        const auto lines = std::count(printed.begin(), printed.end(), '\n');
        EXPECT_LE(lines, 1) << printed;
        if (!ok) {
          EXPECT_EQ(lines, 1) << printed;
        }
      }
      // A later compaction still works.
      EXPECT_TRUE(compact_database(**h)) << "after the fault";
      EXPECT_EQ(reads(**h, g), expected);
      ASSERT_TRUE(close_database(**h, false));
    }
    auto reopened = open_engine(dir.path(), options());
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(reads(**reopened, g), expected);
    std::set<std::string> on_disk;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/segments")) {
      on_disk.insert(e.path().filename());
    }
    std::set<std::string> listed;
    for (uint64_t id : segment_ids(**reopened)) listed.insert(fmt::format("seg_{:04}", id));
    EXPECT_EQ(on_disk, listed);
    ASSERT_TRUE(close_database(**reopened, false));
  }
  EXPECT_GT(cases.size(), 20u);
  EXPECT_GT(failed, 0u);
}

// A compaction past the sort budget spills its edge index sorts to the
// build directory: a failed call on the spill file fails the compaction
// with an IoError naming that file (printed, for the background one), the
// inputs stay listed and read as before, and the next compaction succeeds.
TEST_P(CompactionFault, AFailedSpillCallLeavesTheInputsListed) {
  set_compaction_sort_budget_bytes(1);
  struct Restore {
    ~Restore() { set_compaction_sort_budget_bytes(0); }
  } restore;
  for (const FsOp op : {FsOp::OpenWritable, FsOp::Append, FsOp::Read}) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir dir;
    FaultInjectionEnv env;
    auto h = open_engine(dir.path(), options(), env);
    ASSERT_TRUE(h);
    Graph g = write_graph(**h);
    // Enough edges that every sort spills several runs, between nodes
    // that stay.
    for (int s = 0; s < 2; ++s) {
      std::vector<NodeId> ends;
      for (int i = 0; i < 5; ++i) {
        NodeInput n = node_input("B", fmt::format("b{}", s * 5 + i));
        n.props["s"] = PropValue::int64(s);
        ends.push_back(upsert_node(**h, std::move(n)).value());
        g.nodes.push_back(ends.back());
      }
      for (int i = 0; i < 40; ++i) {
        EdgeInput e{.from_id = ends[i % ends.size()], .to_id = ends[(i * 3 + s) % ends.size()],
                    .label = i % 2 ? "E" : "F"};
        g.edges.push_back(upsert_edge(**h, std::move(e)).value());
      }
      ASSERT_TRUE(flush_database(**h));
    }
    const std::string expected = reads(**h, g);
    const std::vector<uint64_t> inputs = segment_ids(**h);
    env.fail_paths_containing(op, std::string(kCompactionSpillFileName), ENOSPC);
    if (GetParam() == Mode::Foreground) {
      auto done = compact_database(**h);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind(), EngineErrorKind::IoError);
      EXPECT_NE(done.error().to_string().find(kCompactionSpillFileName), std::string::npos)
          << done.error().to_string();
    } else {
      ::testing::internal::CaptureStderr();
      run_background_compaction(**h);
      const std::string printed = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(printed.find(kCompactionSpillFileName), std::string::npos) << printed;
    }
    EXPECT_GT(env.calls(op), 0u);
    env.clear_all();
    EXPECT_EQ(segment_ids(**h), inputs);
    EXPECT_EQ(reads(**h, g), expected);
    ASSERT_TRUE(compact_database(**h));
    EXPECT_EQ(segment_ids(**h).size(), 1u);
    EXPECT_EQ(reads(**h, g), expected);
    ASSERT_TRUE(close_database(**h, false));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CompactionFault,
                         ::testing::Values(Mode::Foreground, Mode::Background),
                         [](const auto& param_info) {
                           return param_info.param == Mode::Foreground ? "Foreground" : "Background";
                         });

}  // namespace compaction_fault_test
}  // namespace velstrand
