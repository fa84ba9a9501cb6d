// The background flush through the engine: a failing file-system call of a
// flush or its publication, and a throwing worker or publisher, fail the
// flush request (or are repaired by it) and the next request succeeds; a
// Ready index the new segment does not cover goes back to Building; a
// segment's index coverage comes from its component manifest.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/flush/bg_flush.h"
#include "engine/engine.h"
#include "manifest/manifest_load.h"
#include "manifest/manifest_publish.h"
#include "segment/format/component_identity.h"
#include "segment/format/segment_manifest.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"
#include "testing/watchdog.h"
#include "util/fault_env.h"

namespace velstrand {
namespace bg_flush_test {

using testing::node_input;
using testing::TempDir;

DbOptions immediate() {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  return o;
}

class BgFlush : public ::testing::Test {
 protected:
  void TearDown() override { set_bg_flush_test_hook({}); }
  TempDir dir_;
};

// Each call of one flush request (counted on a clean run: nothing else
// runs meanwhile, so the calls come in a fixed order) fails once in turn.
TEST_F(BgFlush, EveryCallOfAFlushFailsOnceAndTheNextFlushSucceeds) {
  constexpr size_t kOps = static_cast<size_t>(FsOp::kCount);
  auto write_some = [](DatabaseEngine& db) {
    std::vector<NodeId> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(upsert_node(db, node_input("A", std::to_string(i))).value());
    return ids;
  };
  std::array<uint64_t, kOps> flush_calls{};
  {
    TempDir dir;
    FaultInjectionEnv env;
    auto h = open_engine(dir.path(), immediate(), env);
    ASSERT_TRUE(h);
    write_some(**h);
    std::array<uint64_t, kOps> before{};
    for (size_t op = 0; op < kOps; ++op) before[op] = env.calls(static_cast<FsOp>(op));
    ASSERT_TRUE(flush_database(**h));
    for (size_t op = 0; op < kOps; ++op) {
      flush_calls[op] = env.calls(static_cast<FsOp>(op)) - before[op];
    }
    ASSERT_TRUE(close_database(**h, false));
  }
  size_t cases = 0;
  for (size_t op = 0; op < kOps; ++op) {
    for (uint64_t index = 0; index < flush_calls[op]; ++index, ++cases) {
      SCOPED_TRACE(fmt::format("op {} call {}", op, index));
      TempDir dir;
      FaultInjectionEnv env;
      std::vector<NodeId> ids;
      {
        auto h = open_engine(dir.path(), immediate(), env);
        ASSERT_TRUE(h);
        ids = write_some(**h);
        env.fail_at(static_cast<FsOp>(op), index);
        auto first = flush_database(**h);
        // The freeze's own calls fail the request with their I/O error; the
        // background's come as the latched flush failure.
        if (!first) {
          const EngineError& e = first.error();
          EXPECT_TRUE(e.is(EngineErrorKind::IoError) ||
                      (e.is(EngineErrorKind::InvalidOperation) &&
                       e.message().starts_with("bg flush ")))
              << e.to_string();
        }
        env.clear_all();
        auto second = flush_database(**h);
        ASSERT_TRUE(second) << second.error().to_string();
        EXPECT_TRUE(first ? !*second : second->has_value());
        ASSERT_TRUE(close_database(**h, false));
      }
      auto reopened = open_engine(dir.path(), immediate());
      ASSERT_TRUE(reopened) << reopened.error().to_string();
      for (NodeId id : ids) EXPECT_TRUE(testing::read_node(**reopened, id)) << id;
      ASSERT_TRUE(close_database(**reopened, false));
    }
  }
  EXPECT_GT(cases, 20u);
}

// The coordinator runs out of memory at every turn that would apply a
// finished flush: a write parked for room is answered OutOfMemory after a
// bounded number of tries rather than left waiting, and once memory is back
// the flush is applied and writes go on.
TEST_F(BgFlush, AWriteParkedWhileMemoryStaysShortIsAnsweredOutOfMemory) {
  std::atomic<bool> short_of_memory = true;
  set_bg_flush_test_hook([&](const char* step) {
    if (short_of_memory && std::string_view(step) == "apply") throw std::bad_alloc();
  });
  DbOptions o = immediate();
  o.max_immutable_memtables = 1;
  o.memtable_flush_threshold = 1;  // every write freezes its memtable
  auto h = open_engine(dir_.path(), o);
  ASSERT_TRUE(h) << h.error().to_string();
  velstrand::testing::Watchdog watchdog("a write parked while memory stays short", std::chrono::seconds(60));
  std::optional<EngineError> refused;
  for (int i = 0; i < 100 && !refused; ++i) {
    Result<NodeId> written = upsert_node(**h, node_input("A", std::to_string(i)));
    if (!written) refused = written.error();
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->is(EngineErrorKind::OutOfMemory)) << refused->to_string();
  short_of_memory = false;
  EXPECT_TRUE(upsert_node(**h, node_input("A", "after")));
  ASSERT_TRUE(close_database(**h, false));
}

TEST_F(BgFlush, AThrowingThreadFailsTheFlushAndTheNextSucceeds) {
  struct Case {
    const char* step;
    const char* stage;
    bool out_of_memory;  // std::bad_alloc, else a runtime_error "boom"
  };
  for (const Case& c : {Case{"build", "bg flush Build failed", false},
                        Case{"publish", "bg flush PublishManifest failed", false},
                        Case{"build", "bg flush Build failed", true},
                        Case{"publish", "bg flush PublishManifest failed", true}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.step, c.out_of_memory));
    TempDir dir;
    auto h = open_engine(dir.path(), immediate());
    ASSERT_TRUE(h) << h.error().to_string();
    NodeId id = upsert_node(**h, node_input("A", "a")).value();
    std::atomic<int> thrown{0};
    set_bg_flush_test_hook([&](const char* step) {
      if (std::string_view(step) != c.step || thrown++ != 0) return;
      if (c.out_of_memory) throw std::bad_alloc();
      throw std::runtime_error("boom");
    });
    auto failed = flush_database(**h);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find(c.stage), std::string::npos) << failed.error().message();
    EXPECT_NE(failed.error().message().find(c.out_of_memory ? "std::bad_alloc" : "boom"), std::string::npos);
    // Memory that ran out is named as memory, whichever thread it ran out on.
    EXPECT_EQ(failed.error().kind(),
              c.out_of_memory ? EngineErrorKind::OutOfMemory : EngineErrorKind::InvalidOperation);
    EXPECT_TRUE(testing::read_node(**h, id)) << "the frozen memtable stays readable";

    auto again = flush_database(**h);
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_TRUE(*again);
    EXPECT_EQ((*again)->node_count, 1u);
    set_bg_flush_test_hook({});
    ASSERT_TRUE(close_database(**h, false));

    auto reopened = open_engine(dir.path(), immediate());
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(testing::read_node(**reopened, id));
    ASSERT_TRUE(close_database(**reopened, false));
  }
}

TEST_F(BgFlush, AReadyCompoundIndexStaysReadyAndAFailedOneKeepsItsError) {
  ManifestState m = fresh_manifest_state(std::nullopt);
  m.node_label_tokens = {{"A", 1}};
  m.next_node_label_id = 2;
  SecondaryIndexManifestEntry ready;
  ready.index_id = 5;
  // A field-list index: the flush writes its compound sidecar, so the new
  // segment covers it.
  ready.target = SecondaryIndexTarget::node_field_index(
      1, {SecondaryIndexFieldManifest::property("age"),
          SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::UpdatedAt)});
  ready.state = SecondaryIndexState::Ready;
  SecondaryIndexManifestEntry failed = ready;
  failed.index_id = 6;
  failed.kind = SecondaryIndexKind::Range;
  failed.state = SecondaryIndexState::Failed;
  failed.last_error = "kept";
  m.secondary_indexes = {ready, failed};
  m.next_secondary_index_id = 7;
  ASSERT_TRUE(write_manifest(default_env(), dir_.path(), m));

  auto h = open_engine(dir_.path(), immediate());
  ASSERT_TRUE(h) << h.error().to_string();
  ASSERT_TRUE(upsert_node(**h, node_input("A", "a")));
  auto info = flush_database(**h);
  ASSERT_TRUE(info && *info) << (info ? "nothing flushed" : info.error().to_string());
  auto on_disk = load_manifest(default_env(), dir_.path()).value().value();
  ASSERT_EQ(on_disk.secondary_indexes.size(), 2u);
  EXPECT_EQ(on_disk.secondary_indexes[0].state, SecondaryIndexState::Ready);
  EXPECT_EQ(on_disk.secondary_indexes[1].state, SecondaryIndexState::Failed);
  EXPECT_EQ(on_disk.secondary_indexes[1].last_error, "kept");
  {
    auto decl = test_seam::index_declarations(**h);
    ASSERT_TRUE(decl) << decl.error().to_string();
    EXPECT_EQ(decl->manifest.secondary_indexes[0].state, SecondaryIndexState::Ready);
    ASSERT_FALSE(decl->runtime_states.empty());
    EXPECT_EQ(decl->runtime_states[0], SecondaryIndexState::Ready);
    EXPECT_TRUE(decl->manifest.pending_flush_epochs.empty());
  }
  ASSERT_TRUE(close_database(**h, false));
}

// Writes that freeze memtables faster than flushes end while every flush
// fails: each failed write names the flush's failing call and its file, as
// the latched failure reports it, whichever request meets it first.
TEST_F(BgFlush, WritesMeetTheFlushesIoErrorNotADeadWorker) {
  FaultInjectionEnv env;
  DbOptions o = immediate();
  o.memtable_flush_threshold = 2048;
  o.max_immutable_memtables = 2;
  o.compact_after_n_flushes = 0;
  auto h = open_engine(dir_.path(), o, env);
  ASSERT_TRUE(h) << h.error().to_string();
  env.fail_paths_containing(FsOp::OpenWritable, "seg_");
  std::vector<NodeId> written;
  std::map<std::string, int> failures;
  for (int i = 0; i < 3000; ++i) {
    auto r = upsert_node(**h, node_input("A", fmt::format("k{:06}", i)));
    if (r) {
      written.push_back(*r);
    } else {
      ++failures[r.error().message()];
    }
  }
  ASSERT_FALSE(failures.empty());
  for (const auto& [message, count] : failures) {
    EXPECT_TRUE(message.starts_with("bg flush Build failed for epoch ") &&
                message.find("seg_") != std::string::npos &&
                message.find("Input/output error") != std::string::npos)
        << count << " x " << message;
  }
  env.clear_all();
  auto flushed = flush_database(**h);
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  for (NodeId id : written) ASSERT_TRUE(testing::read_node(**h, id)) << id;
  ASSERT_TRUE(close_database(**h, false));
}

// The coverage reads only the component manifest, so a manifest listing
// hand-made index records is the whole fixture.
TEST(SegmentIndexCoverage, OnlyAComponentOfTheDeclarationsKindAndIdCovers) {
  using K = ComponentKindCode;
  auto decl = [](uint64_t id, SecondaryIndexTarget target, SecondaryIndexKind kind) {
    SecondaryIndexManifestEntry e;
    e.index_id = id;
    e.target = std::move(target);
    e.kind = kind;
    return e;
  };
  const auto eq = SecondaryIndexKind::Equality, range = SecondaryIndexKind::Range;
  const auto node_age = SecondaryIndexTarget::node_property(1, "age");
  const auto edge_w = SecondaryIndexTarget::edge_property(2, "w");
  const auto node_fields = SecondaryIndexTarget::node_field_index(
      1, {SecondaryIndexFieldManifest::property("age"),
          SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::CreatedAt)});
  const auto edge_fields = SecondaryIndexTarget::edge_field_index(
      2, {SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField::Weight)});
  struct Case {
    const char* name;
    std::vector<ComponentKind> components;
    std::vector<SecondaryIndexManifestEntry> declarations;
    std::set<uint64_t> equality, range;
  } cases[] = {
      {"no declared indexes", {ComponentKind(K::NodePropertyEqualityIndex, 5)}, {}, {}, {}},
      {"declared, no sidecar", {}, {decl(5, node_age, eq)}, {}, {}},
      {"the sidecar is another index id's",
       {ComponentKind(K::NodePropertyEqualityIndex, 6)},
       {decl(5, node_age, eq)},
       {},
       {}},
      {"the sidecar is of the other kind",
       {ComponentKind(K::NodePropertyEqualityIndex, 5), ComponentKind(K::EdgeCompoundRangeIndex, 9)},
       {decl(5, node_age, range), decl(9, edge_fields, eq)},
       {},
       {}},
      {"a node compound range index",
       {ComponentKind(K::NodeCompoundRangeIndex, 7)},
       {decl(7, node_fields, range)},
       {},
       {7}},
      {"every target, some covered",
       {ComponentKind(K::NodePropertyRangeIndex, 3), ComponentKind(K::EdgePropertyEqualityIndex, 4),
        ComponentKind(K::NodeCompoundEqualityIndex, 8), ComponentKind(K::EdgeCompoundRangeIndex, 9),
        ComponentKind(K::EdgePropertyRangeIndex, 10)},
       {decl(3, node_age, range), decl(4, edge_w, eq), decl(8, node_fields, eq),
        decl(9, edge_fields, range), decl(11, edge_w, range)},
       {4, 8},
       {3, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SegmentComponentManifest m;
    m.segment_id = 1;
    uint8_t n = 0;
    for (ComponentKind kind : c.components) {
      ComponentRecord r;
      r.kind = kind;
      r.component_id[0] = ++n;
      r.requirement = ComponentRequirement::optional(0);
      r.handle = ExternalHandle{fmt::format("secondary_indexes/x{}.dat", n), 0, 0};
      r.dependency_digest = compute_dependency_digest(r.dependencies);
      m.components.push_back(std::move(r));
    }
    ASSERT_TRUE(write_segment_manifest(default_env(), dir.path(), m));
    auto covered = segment_index_coverage(default_env(), dir.path(), c.declarations);
    ASSERT_TRUE(covered) << covered.error().to_string();
    EXPECT_EQ(covered->equality_index_ids, c.equality);
    EXPECT_EQ(covered->range_index_ids, c.range);
  }
  // Without a component manifest the reader's error comes back as it is.
  TempDir empty;
  auto missing = segment_index_coverage(default_env(), empty.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            read_segment_manifest(default_env(), empty.path()).error().to_string());
}

}  // namespace bg_flush_test
}  // namespace velstrand
