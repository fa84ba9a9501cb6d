// The index build worker through the engine: a build that meets I/O errors
// leaves the index Building (the next open builds it), never Failed; index
// health reports move a ready index to Failed or back to Building (and the
// worker rebuilds it); the listing order of the statements.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "engine/engine.h"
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
      NodeInput in = node_input("P", "k" + std::to_string(n));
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

TEST(IndexBuild, IoErrorsLeaveTheIndexBuildingAndTheNextOpenBuildsIt) {
  // Calls the declaration's manifest write does not make, and the build does.
  for (FsOp op : {FsOp::CreateDir, FsOp::WriteAt, FsOp::Map}) {
    TempDir dir;
    {
      auto h = open_engine(dir.path(), options());
      ASSERT_TRUE(h);
      fill(**h, 2);
      ASSERT_TRUE(close_database(**h, false));
    }
    {
      FaultInjectionEnv env;
      auto h = open_engine(dir.path(), options(), env);
      ASSERT_TRUE(h);
      env.fail_at(op, 0, EIO, /*sticky=*/true);
      auto info = ensure_node_property_index(**h, "P", age_spec());
      ASSERT_TRUE(info) << info.error().to_string();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto infos = list_node_property_indexes(**h).value();
      ASSERT_EQ(infos.size(), 1u);
      EXPECT_EQ(infos[0].state, SecondaryIndexState::Building) << "op " << static_cast<int>(op);
      env.clear_all();
      (void)close_database(**h, true);
    }
    auto h = open_engine(dir.path(), options());
    ASSERT_TRUE(h) << h.error().to_string();
    auto infos = settled(**h);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].state, SecondaryIndexState::Ready) << "op " << static_cast<int>(op);
    ASSERT_TRUE(close_database(**h, false));
  }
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

}  // namespace index_build_test
}  // namespace velstrand
