// The index build worker through the engine: a build that meets I/O errors
// leaves the index Building with the error as its last error (the next
// flush or open builds it), never Failed; index health reports move a ready
// index to Failed or back to Building (and the worker rebuilds it), and a
// sidecar whose damage a read recorded is reported as that damage by every
// later read; the listing order of the statements.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/access/finds.h"
#include "engine/indexes/index_statements.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace index_build_test {

using testing::node_input;
using testing::TempDir;

DbOptions options() {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  o.compact_after_n_flushes = 0;
  return o;
}

PropertyIndexSpec age_spec(SecondaryIndexKind kind = SecondaryIndexKind::Equality) {
  return PropertyIndexSpec{{SecondaryIndexFieldManifest::property("age")}, kind};
}

void fill(DatabaseEngine& db, int segments) {
  int n = 0;
  for (int s = 0; s < segments; ++s) {
    for (int i = 0; i < 30; ++i, ++n) {
      NodeInput in = node_input("P", fmt::format("k{}", n));
      in.props.emplace("age", PropValue::int64(n % 5));
      ASSERT_TRUE(upsert_node(db, std::move(in)));
    }
    ASSERT_TRUE(flush_database(db));
  }
}

// The states of the node indexes once none is Building any more (or the
// time is up).
std::vector<NodePropertyIndexInfo> settled(DatabaseEngine& db, int limit_ms = 20000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    auto infos = list_node_property_indexes(db).value();
    bool building = false;
    for (const auto& i : infos) building = building || i.state == SecondaryIndexState::Building;
    if (!building || std::chrono::steady_clock::now() > until) return infos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Two segments, reopened on `env` with `op` failing for good, and an index
// declared over them whose build has given up: the handle, once the
// listing shows the index's last error (or the time is up).
EngineHandle open_with_gave_up_build(const TempDir& dir, FaultInjectionEnv& env, FsOp op) {
  {
    auto h = open_engine(dir.path(), options());
    EXPECT_TRUE(h);
    fill(**h, 2);
    EXPECT_TRUE(close_database(**h, false));
  }
  EngineHandle h = open_engine(dir.path(), options(), env).value();
  env.fail_at(op, 0, EIO, /*sticky=*/true);
  auto info = ensure_node_property_index(*h, "P", age_spec());
  EXPECT_TRUE(info) << info.error().to_string();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!list_node_property_indexes(*h).value().at(0).last_error && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return h;
}

// The one index Ready, its last error gone; then the database closed.
void expect_built_and_close(DatabaseEngine& db) {
  auto infos = settled(db);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].state, SecondaryIndexState::Ready);
  EXPECT_EQ(infos[0].last_error, std::nullopt);
  EXPECT_TRUE(close_database(db, false));
}

// Calls the declaration's manifest write does not make, and the build does.
constexpr FsOp kBuildOps[] = {FsOp::CreateDir, FsOp::WriteAt, FsOp::Map};

TEST(IndexBuild, ABuildThatGaveUpOnIoErrorsSaysWhyAndTheNextFlushOrOpenBuildsIt) {
  for (bool by_flush : {false, true}) {
    for (FsOp op : kBuildOps) {
      SCOPED_TRACE(fmt::format("op {} by {}", static_cast<int>(op), by_flush ? "flush" : "open"));
      TempDir dir;
      FaultInjectionEnv env;
      EngineHandle h = open_with_gave_up_build(dir, env, op);
      auto infos = list_node_property_indexes(*h).value();
      ASSERT_EQ(infos.size(), 1u);
      EXPECT_EQ(infos[0].state, SecondaryIndexState::Building);
      ASSERT_TRUE(infos[0].last_error);
      EXPECT_TRUE(infos[0].last_error->starts_with("I/O error: ")) << *infos[0].last_error;
      env.clear_all();
      if (by_flush) {
        // The flush writes the index's sidecar into its own segment; the
        // older segments are built because the flush asks for the build.
        NodeInput late = node_input("P", "late");
        late.props.emplace("age", PropValue::int64(1));
        ASSERT_TRUE(upsert_node(*h, std::move(late)));
        ASSERT_TRUE(flush_database(*h));
        expect_built_and_close(*h);
      } else {
        (void)close_database(*h, true);
        auto reopened = open_engine(dir.path(), options());
        ASSERT_TRUE(reopened) << reopened.error().to_string();
        expect_built_and_close(**reopened);
      }
    }
  }
}

// The first read through a damaged sidecar records the damage on its
// segment; every later read of that segment reports the same damage, never
// a missing sidecar that would send the index back to Building (and have
// the worker quietly build it again).
TEST(IndexBuild, ACachedDamagedSidecarIsReportedAsDamageByEveryRead) {
  TempDir dir;
  uint64_t index_id = 0;
  {
    auto h = open_engine(dir.path(), options());
    ASSERT_TRUE(h);
    fill(**h, 2);
    index_id = ensure_node_property_index(**h, "P", age_spec()).value().index_id;
    ASSERT_EQ(settled(**h)[0].state, SecondaryIndexState::Ready);
    ASSERT_TRUE(close_database(**h, false));
  }
  std::optional<std::filesystem::path> victim;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (e.path().parent_path().filename() == "secondary_indexes" &&
        name.starts_with("node_prop_eq_" + std::to_string(index_id))) {
      victim = e.path();
    }
  }
  ASSERT_TRUE(victim);
  {
    // The first group's value hash, past the header the open checks.
    std::fstream f(*victim, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(192 + 8);
    const char ff[8] = {'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff'};
    f.write(ff, sizeof ff);
  }
  // The reads, not the background digest check, meet the damage here.
  testing::DigestCheckHold hold;
  auto h = open_engine(dir.path(), options());
  ASSERT_TRUE(h);
  ASSERT_EQ(list_node_property_indexes(**h).value()[0].state, SecondaryIndexState::Ready);
  std::vector<IndexHealthReport> reports;
  {
    ReadGuard guard = begin_read(**h).value();
    for (int read = 0; read < 2; ++read) {
      NodeFindPage page = find_nodes(guard.view(), "P", "age", PropValue::int64(2), IdPageRequest{}).value();
      EXPECT_EQ(page.ids.size(), 12u) << "read " << read;
      ASSERT_TRUE(page.report) << "read " << read;
      ASSERT_TRUE(page.report->error) << "read " << read;
      reports.push_back(*page.report);
    }
  }
  const std::string damage = reports[0].error->to_string();
  EXPECT_EQ(reports[1].error->to_string(), damage);
  for (IndexHealthReport& r : reports) {
    report_index_health(**h, std::move(r));
    ASSERT_TRUE(sync_database(**h));
  }
  auto infos = settled(**h);
  EXPECT_EQ(infos[0].state, SecondaryIndexState::Failed);
  EXPECT_EQ(infos[0].last_error, damage);
  // A close waits for the check to stop.
  hold.release();
  ASSERT_TRUE(close_database(**h, false));
}

// Each call of a build, failing from there on: whichever read of the
// sidecars meets the fault (the build's own, or the open of what it just
// published), the index is never Failed: nothing is blamed on the data.
TEST(IndexBuild, EveryFailingCallOfABuildIsAnIoErrorNotDamage) {
  auto filled = [](const std::string& path) {
    auto h = open_engine(path, options());
    ASSERT_TRUE(h);
    fill(**h, 1);
    ASSERT_TRUE(close_database(**h, false));
  };
  for (FsOp op : {FsOp::OpenReadable, FsOp::Map}) {
    uint64_t build_calls = 0;
    {
      TempDir dir;
      filled(dir.path());
      FaultInjectionEnv env;
      auto h = open_engine(dir.path(), options(), env);
      ASSERT_TRUE(h);
      const uint64_t before = env.calls(op);
      ASSERT_TRUE(ensure_node_property_index(**h, "P", age_spec()));
      ASSERT_EQ(settled(**h)[0].state, SecondaryIndexState::Ready);
      build_calls = env.calls(op) - before;
      ASSERT_TRUE(close_database(**h, false));
    }
    ASSERT_GT(build_calls, 0u);
    for (uint64_t call = 0; call < build_calls; ++call) {
      SCOPED_TRACE(fmt::format("op {} call {}", static_cast<int>(op), call));
      TempDir dir;
      filled(dir.path());
      FaultInjectionEnv env;
      auto h = open_engine(dir.path(), options(), env);
      ASSERT_TRUE(h);
      env.fail_at(op, call, EIO, /*sticky=*/true);
      auto ensured = ensure_node_property_index(**h, "P", age_spec());
      if (ensured) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto infos = list_node_property_indexes(**h).value();
        ASSERT_EQ(infos.size(), 1u);
        // Ready when the failing call came after the build (its statistics).
        EXPECT_NE(infos[0].state, SecondaryIndexState::Failed) << infos[0].last_error.value_or("");
      } else {
        EXPECT_TRUE(ensured.error().is(EngineErrorKind::IoError)) << ensured.error().to_string();
      }
      env.clear_all();
      ASSERT_TRUE(close_database(**h, true));
    }
  }
}

TEST(IndexBuild, HealthReportsFailOrRebuildAReadyIndex) {
  TempDir dir;
  auto h = open_engine(dir.path(), options());
  ASSERT_TRUE(h);
  fill(**h, 2);
  auto info = ensure_node_property_index(**h, "P", age_spec(SecondaryIndexKind::Range)).value();
  ASSERT_EQ(settled(**h)[0].state, SecondaryIndexState::Ready);

  // A report of the other kind is ignored.
  report_index_health(**h, IndexHealthReport{0, info.index_id, EngineError::corrupt_record("x")});
  ASSERT_TRUE(sync_database(**h));
  EXPECT_EQ(settled(**h)[0].state, SecondaryIndexState::Ready);

  report_index_health(**h, IndexHealthReport{1, info.index_id, EngineError::corrupt_record("bad bytes")});
  ASSERT_TRUE(sync_database(**h));
  auto failed = settled(**h)[0];
  EXPECT_EQ(failed.state, SecondaryIndexState::Failed);
  EXPECT_EQ(failed.last_error, "corrupt record: bad bytes");

  // Missing: back to Building, and the worker makes it Ready again.
  report_index_health(**h, IndexHealthReport{1, info.index_id, std::nullopt});
  ASSERT_TRUE(sync_database(**h));
  auto again = settled(**h)[0];
  EXPECT_EQ(again.state, SecondaryIndexState::Ready);
  EXPECT_EQ(again.last_error, std::nullopt);
  ASSERT_TRUE(close_database(**h, false));
}

TEST(IndexStatements, EnsureResetsAFailedIndexAndListingsSortByLabelFieldsKindId) {
  TempDir dir;
  auto h = open_engine(dir.path(), options());
  ASSERT_TRUE(h);
  ASSERT_TRUE(ensure_node_label(**h, "A"));
  ASSERT_TRUE(ensure_node_label(**h, "B"));
  using F = SecondaryIndexFieldManifest;
  auto b = ensure_node_property_index(**h, "B", age_spec()).value();
  auto meta = ensure_node_property_index(**h, "A", {{F::node_metadata(NodeMetadataField::Id)}, SecondaryIndexKind::Equality}).value();
  auto range = ensure_node_property_index(**h, "A", age_spec(SecondaryIndexKind::Range)).value();
  auto eq = ensure_node_property_index(**h, "A", age_spec()).value();
  auto longer = ensure_node_property_index(**h, "A", {{F::property("age"), F::property("b")}, SecondaryIndexKind::Equality}).value();
  std::vector<uint64_t> ids;
  const auto listed = list_node_property_indexes(**h).value();
  for (const auto& i : listed) ids.push_back(i.index_id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{eq.index_id, range.index_id, longer.index_id, meta.index_id, b.index_id}));
  EXPECT_TRUE(list_edge_property_indexes(**h).value().empty());

  report_index_health(**h, IndexHealthReport{0, eq.index_id, EngineError::corrupt_record("bad")});
  ASSERT_TRUE(sync_database(**h));
  auto reset = ensure_node_property_index(**h, "A", age_spec()).value();
  EXPECT_EQ(reset.index_id, eq.index_id);
  EXPECT_EQ(reset.state, SecondaryIndexState::Building);
  EXPECT_EQ(reset.last_error, std::nullopt);
  ASSERT_TRUE(close_database(**h, false));
}

// An open that fails after the sidecar check leaves the sidecar files it
// found: a leftover no segment lists is removed only by an open that goes
// through.
TEST(IndexBuild, AFailedOpenKeepsAnUnlistedSidecarFile) {
  TempDir dir;
  uint64_t index_id = 0;
  {
    auto h = open_engine(dir.path(), options());
    ASSERT_TRUE(h);
    fill(**h, 2);
    index_id = ensure_node_property_index(**h, "P", age_spec()).value().index_id;
    ASSERT_EQ(settled(**h)[0].state, SecondaryIndexState::Ready);
    ASSERT_TRUE(close_database(**h, false));
  }
  std::vector<std::filesystem::path> sidecars;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.path().parent_path().filename() == "secondary_indexes" &&
        e.path().filename().string().starts_with("node_prop_eq_" + std::to_string(index_id))) {
      sidecars.push_back(e.path());
    }
  }
  ASSERT_GE(sidecars.size(), 2u);
  // One segment loses its sidecar, so the open's check writes the manifest
  // (the index goes back to Building); the other gets a stray file.
  std::filesystem::remove(sidecars[0]);
  const std::filesystem::path stray = sidecars[1].parent_path() / "node_prop_eq_99.tmp";
  std::ofstream(stray) << "left by a build that did not publish";
  {
    FaultInjectionEnv env(default_env());
    env.fail_paths_containing(FsOp::OpenWritable, "manifest");
    auto h = open_engine(dir.path(), options(), env);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().is(EngineErrorKind::IoError)) << h.error().to_string();
  }
  EXPECT_TRUE(std::filesystem::exists(stray));
  auto h = open_engine(dir.path(), options());
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(stray));
  expect_built_and_close(**h);
}

}  // namespace index_build_test
}  // namespace velstrand
