// What open does with a directory it cannot fully trust: read errors in the
// WAL and the manifest, a manifest that names a WAL generation without a
// file, and counters stored at their maximum. In every refusal the open
// fails before it changes any file. The databases are closed with force, so
// that their writes stay in the WAL instead of being flushed.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/engine_runtime.h"
#include "engine/engine_test_seam.h"
#include "engine/read/read_point.h"
#include "engine/write/write_path.h"
#include "manifest/manifest_json.h"
#include "manifest/manifest_load.h"
#include "manifest/manifest_publish.h"
#include "testing/armed_env.h"
#include "testing/failing_new.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"
#include "wal/wal_test_util.h"

namespace velstrand {
namespace open_recovery_test {

using testing::ArmedEnv;
using testing::TempDir;

DbOptions immediate() {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  return o;
}

// Every file of the directory (not below it) with its bytes.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  const std::vector<DirEntry> entries = default_env().list_dir(dir).value();
  for (const DirEntry& e : entries) {
    if (!e.is_dir) out[e.name] = testing::read_file(join_path(dir, e.name));
  }
  return out;
}

struct Written {
  std::vector<NodeId> ids;
  std::vector<std::string> keys;
};

// `n` nodes with a `payload_bytes` property each, acknowledged in batches of
// 500, then a clean close.
Written write_nodes(const std::string& dir, size_t n, size_t payload_bytes) {
  Written w;
  auto h = open_engine(dir, immediate());
  EXPECT_TRUE(h) << h.error().to_string();
  if (!h) return w;
  for (size_t done = 0; done < n;) {
    std::vector<NodeInput> batch;
    for (; done < n && batch.size() < 500; ++done) {
      NodeInput in;
      in.labels = {"L"};
      in.key = fmt::format("k{}", done);
      in.props["payload"] = PropValue::string(std::string(payload_bytes, 'p'));
      w.keys.push_back(in.key);
      batch.push_back(std::move(in));
    }
    auto ids = batch_upsert_nodes(**h, std::move(batch));
    EXPECT_TRUE(ids) << ids.error().to_string();
    if (!ids) return w;
    w.ids.insert(w.ids.end(), ids->begin(), ids->end());
  }
  EXPECT_TRUE(close_database(**h, true));
  return w;
}

// How many of the written nodes an open engine serves with their key.
size_t served(DatabaseEngine& db, const Written& w) {
  size_t found = 0;
  auto guard = begin_read(db);
  for (size_t i = 0; i < w.ids.size(); ++i) {
    auto n = get_node(guard->view(), w.ids[i]);
    if (n && *n && (*n)->key == w.keys[i]) ++found;
  }
  return found;
}

// How many of the written nodes a clean open of `dir` holds with their key.
size_t present(const std::string& dir, const Written& w) {
  auto h = open_engine(dir, immediate());
  EXPECT_TRUE(h) << h.error().to_string();
  if (!h) return 0;
  const size_t found = served(**h, w);
  EXPECT_TRUE(close_database(**h, true));
  return found;
}

// A read error in the middle of a 3 MiB generation is no torn tail: the
// open fails naming the file and the offset, the file keeps every byte, and
// the next open without the fault finds every node.
TEST(OpenRecovery, ReadErrorDuringReplayFailsTheOpenAndCutsNothing) {
  TempDir dir;
  const Written w = write_nodes(dir.path(), 3095, 1000);
  ASSERT_EQ(w.ids.size(), 3095u);
  const auto before = files_of(dir.path());
  ASSERT_GT(before.at("wal_0.wal").size(), size_t{3} << 20);

  // Read 0 is the header, 1 the first 1 MiB chunk, 2 the second.
  for (uint64_t skip : {1, 2}) {
    SCOPED_TRACE(skip);
    FaultInjectionEnv faults;
    ArmedEnv env(faults);
    env.arm_on(ArmedEnv::Trigger::OpenReadable, "wal_0.wal", FsOp::Read, skip);
    auto h = open_engine(dir.path(), immediate(), env);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), EngineErrorKind::IoError);
    const std::string where = fmt::format("read {} at offset {}: ", dir.file("wal_0.wal"),
                                          skip == 1 ? 8 : 8 + (1u << 20));
    EXPECT_EQ(h.error().message().rfind(where, 0), 0u) << h.error().message();
    EXPECT_EQ(files_of(dir.path()), before);
  }
  EXPECT_EQ(present(dir.path(), w), w.ids.size());
}

// A manifest.current that exists but cannot be examined or read stops the
// open with that error; manifest.prev (an older state) is not taken in its
// place.
TEST(OpenRecovery, ManifestStatOrReadErrorFailsTheOpenWithoutFallingBack) {
  TempDir dir;
  const Written w = write_nodes(dir.path(), 10, 10);
  ManifestState older = load_manifest(default_env(), dir.path()).value().value();
  older.active_wal_generation_id = 7;
  older.next_wal_generation_id = 8;
  auto text = encode_manifest_json(older);
  ASSERT_TRUE(text);
  testing::write_file(dir.file("manifest.prev"), *text);
  const auto before = files_of(dir.path());

  struct Case {
    ArmedEnv::Trigger trigger;
    FsOp op;
    int err;
  };
  for (const Case& c : {Case{ArmedEnv::Trigger::Stat, FsOp::Stat, EIO},
                        Case{ArmedEnv::Trigger::Stat, FsOp::Stat, EACCES},
                        Case{ArmedEnv::Trigger::OpenReadable, FsOp::OpenReadable, EACCES},
                        Case{ArmedEnv::Trigger::OpenReadable, FsOp::Read, EIO}}) {
    SCOPED_TRACE(c.err);
    FaultInjectionEnv faults;
    ArmedEnv env(faults);
    env.arm_on(c.trigger, "manifest.current", c.op, 0, c.err);
    auto h = open_engine(dir.path(), immediate(), env);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), EngineErrorKind::IoError);
    EXPECT_EQ(h.error().os_errno(), c.err);
    EXPECT_EQ(files_of(dir.path()), before);
  }
  EXPECT_EQ(present(dir.path(), w), w.ids.size());
}

// A manifest that does not decode, with no other candidate, is reported as
// what it is (the file and the reader's error), not as a directory of an old
// format; and nothing takes its place.
TEST(OpenRecovery, UndecodableManifestIsNamedWithItsError) {
  TempDir dir;
  write_nodes(dir.path(), 3, 10);
  std::string text = testing::read_file(dir.file("manifest.current"));
  testing::write_file(dir.file("manifest.current"), text.substr(0, text.size() / 2));
  ASSERT_TRUE(default_env().remove_file(dir.file("manifest.prev")));
  const auto before = files_of(dir.path());

  ::testing::internal::CaptureStderr();
  auto h = open_engine(dir.path(), immediate());
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), EngineErrorKind::ManifestError);
  const std::string prefix = "corrupt manifest at " + dir.file("manifest.current") + ": ";
  EXPECT_EQ(h.error().message().rfind(prefix, 0), 0u) << h.error().message();
  EXPECT_NE(h.error().message().find(" at line "), std::string::npos) << h.error().message();
  EXPECT_EQ(h.error().message().find("numeric-only"), std::string::npos);
  EXPECT_NE(warned.find("warning: corrupt manifest at"), std::string::npos);
  EXPECT_EQ(files_of(dir.path()), before);
}

// A directory holding `files`, with manifest.current replaced by `m` and no
// other manifest candidate.
void lay_out(const std::string& dir, const std::map<std::string, std::string>& files,
             const ManifestState& m) {
  for (const auto& [name, bytes] : files) {
    if (!name.starts_with("manifest.")) testing::write_file(join_path(dir, name), bytes);
  }
  auto text = encode_manifest_json(m);
  ASSERT_TRUE(text) << text.error();
  testing::write_file(join_path(dir, "manifest.current"), *text);
}

// Manifest edits against a database whose writes sit in wal_0.wal. Open must
// never delete a generation file whose frames nothing else holds: where the
// manifest and the directory disagree it fails, naming the files, and
// changes nothing. The flush leftover (frames below every listed generation,
// the active file present) is still cleaned up.
TEST(OpenRecovery, ManifestEditsNeverCostWalFrames) {
  TempDir base;
  const Written w = write_nodes(base.path(), 20, 10);
  const auto files = files_of(base.path());
  const ManifestState original = load_manifest(default_env(), base.path()).value().value();
  const std::string header = wal_testing::text(wal_testing::header_bytes());
  const std::string frames = files.at("wal_0.wal");
  auto frozen = [](uint64_t gen) {
    return FlushEpochMeta{gen, gen, FlushEpochState::FrozenPendingFlush, std::nullopt};
  };

  struct Case {
    std::string name;
    std::function<void(ManifestState&, std::map<std::string, std::string>&)> edit;
    // Empty: the open succeeds. Else every piece must be in the message.
    std::vector<std::string> refused_with;
    size_t nodes_after = 0;                 // on success
    std::set<std::string> wal_files_after;  // on success
  };
  const std::vector<Case> cases{
      {"active id names a generation without a file",
       [](ManifestState& m, auto&) { m.active_wal_generation_id = 1; },
       {"active_wal_generation_id 1", "wal_1.wal, which does not exist", "wal_0.wal holds WAL frames"}},
      {"a digit added to the active id",
       [](ManifestState& m, auto&) { m.active_wal_generation_id = 10; },
       {"active_wal_generation_id 10", "wal_10.wal", "wal_0.wal"}},
      {"active file missing, the pending epoch's file missing too",
       [&](ManifestState& m, auto&) {
         m.active_wal_generation_id = 6;
         m.pending_flush_epochs = {frozen(5)};
       },
       {"active_wal_generation_id 6", "wal_6.wal", "wal_0.wal"}},
      {"unlisted frames above the active generation",
       [&](ManifestState&, auto& f) { f["wal_3.wal"] = frames; },
       {"wal_3.wal holds WAL frames", "active_wal_generation_id 0"}},
      {"unlisted frames between a pending epoch and the active generation",
       [&](ManifestState& m, auto& f) {
         f["wal_2.wal"] = frames;
         f["wal_1.wal"] = f["wal_4.wal"] = header;
         m.pending_flush_epochs = {frozen(1)};
         m.active_wal_generation_id = 4;
       },
       {"wal_2.wal holds WAL frames", "active_wal_generation_id 4"}},
      // Opened, this replayed wal_0.wal twice and let the flush of the
      // epoch delete it at close with the writes acknowledged since.
      {"a pending epoch names the active generation",
       [&](ManifestState& m, auto&) { m.pending_flush_epochs = {frozen(0)}; },
       {"pending flush epoch 0 names WAL generation 0, which is active_wal_generation_id"}},
      {"a pending epoch newer than the active generation",
       [&](ManifestState& m, auto& f) {
         f["wal_3.wal"] = header;
         m.pending_flush_epochs = {frozen(3)};
       },
       {"pending flush epoch 3 of WAL generation 3 is not older than active_wal_generation_id 0"}},
      {"two pending epochs of one generation",
       [&](ManifestState& m, auto& f) {
         f["wal_1.wal"] = header;
         m.active_wal_generation_id = 2;
         m.pending_flush_epochs = {frozen(1), {0, 1, FlushEpochState::FrozenPendingFlush, std::nullopt}};
       },
       {"pending flush epochs 1 and 0 both name WAL generation 1"}},
      {"a published epoch names the active generation",
       [&](ManifestState& m, auto&) {
         m.pending_flush_epochs = {{0, 0, FlushEpochState::PublishedPendingRetire, 1}};
       },
       {"pending flush epoch 0 names WAL generation 0, which is active_wal_generation_id"}},
      {"crash between a freeze's manifest write and its new file",
       [&](ManifestState& m, auto&) {
         m.active_wal_generation_id = 1;
         m.pending_flush_epochs = {frozen(0)};
       },
       {}, 20, {"wal_0.wal", "wal_1.wal"}},
      {"active file missing and no other generation file",
       [&](ManifestState& m, auto& f) {
         f.erase("wal_0.wal");
         m.active_wal_generation_id = 4;
       },
       {}, 0, {"wal_4.wal"}},
      {"an unlisted generation holding only its header",
       [&](ManifestState&, auto& f) { f["wal_3.wal"] = header; },
       {}, 20, {"wal_0.wal"}},
      {"a flush leftover below the active generation",
       [&](ManifestState& m, auto& f) {
         f["wal_1.wal"] = header;
         m.active_wal_generation_id = 1;
       },
       {}, 0, {"wal_1.wal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ManifestState m = original;
    auto laid = files;
    c.edit(m, laid);
    lay_out(dir.path(), laid, m);
    const auto before = files_of(dir.path());
    auto h = open_engine(dir.path(), immediate());
    if (!c.refused_with.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().kind(), EngineErrorKind::ManifestError);
      for (const std::string& piece : c.refused_with) {
        EXPECT_NE(h.error().message().find(piece), std::string::npos) << h.error().message();
      }
      EXPECT_EQ(files_of(dir.path()), before);
      continue;
    }
    ASSERT_TRUE(h) << h.error().to_string();
    ASSERT_TRUE(close_database(**h, true));
    EXPECT_EQ(present(dir.path(), w), c.nodes_after);
    std::set<std::string> wal_files;
    for (const auto& [name, bytes] : files_of(dir.path())) {
      if (name.starts_with("wal_")) wal_files.insert(name);
    }
    EXPECT_EQ(wal_files, c.wal_files_after);
  }
}

// When manifest.current does not decode, open falls back to manifest.prev
// with a warning and deletes no WAL generation. The newer state's generation
// file is kept and never handed out again by a freeze; the next open, whose
// manifest no longer falls back, refuses rather than deleting it.
TEST(OpenRecovery, FallBackKeepsANewerGenerationFile) {
  TempDir dir;
  write_nodes(dir.path(), 5, 10);
  ManifestState older = load_manifest(default_env(), dir.path()).value().value();
  const std::string frames = testing::read_file(dir.file("wal_0.wal"));
  testing::write_file(dir.file("wal_2.wal"), frames);  // the newer state's active file
  testing::write_file(dir.file("manifest.current"), "{\"version\": ");
  auto text = encode_manifest_json(older);
  ASSERT_TRUE(text);
  testing::write_file(dir.file("manifest.prev"), *text);

  ::testing::internal::CaptureStderr();
  {
    // A directory that cannot be listed (here for memory) cannot show that
    // wal_2.wal is there: the open fails, having changed nothing, rather
    // than hand out generation 2.
    const auto before = files_of(dir.path());
    FaultInjectionEnv faults;
    faults.fail_paths_containing(FsOp::ListDir, dir.path(), ENOMEM);
    auto refused = open_engine(dir.path(), immediate(), faults);
    if (refused) {
      ADD_FAILURE() << "the open went on without the listing";
      EXPECT_TRUE(close_database(**refused, true));
    } else {
      EXPECT_EQ(refused.error().os_errno(), ENOMEM) << refused.error().to_string();
    }
    EXPECT_EQ(files_of(dir.path()), before);
  }
  auto h = open_engine(dir.path(), immediate());
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_NE(warned.find("warning: corrupt manifest at " + dir.file("manifest.current")),
            std::string::npos) << warned;
  ASSERT_TRUE(close_database(**h, true));
  EXPECT_EQ(testing::read_file(dir.file("wal_2.wal")), frames);
  EXPECT_EQ(load_manifest(default_env(), dir.path()).value()->next_wal_generation_id, 3u);

  auto again = open_engine(dir.path(), immediate());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EngineErrorKind::ManifestError);
  EXPECT_NE(again.error().message().find("wal_2.wal holds WAL frames"), std::string::npos)
      << again.error().message();
  EXPECT_EQ(testing::read_file(dir.file("wal_2.wal")), frames);
}

// Counters stored at 2^64-1 are refused at open, naming the field or the
// record and the value, before any file changes.
TEST(OpenRecovery, CountersAtTheirMaximumAreRefused) {
  constexpr uint64_t kMax = UINT64_MAX;
  TempDir base;
  write_nodes(base.path(), 3, 10);
  const auto files = files_of(base.path());
  const ManifestState original = load_manifest(default_env(), base.path()).value().value();
  struct Case {
    std::function<void(ManifestState&, std::map<std::string, std::string>&)> edit;
    std::string message;
  };
  auto field = [](std::string_view name) {
    return fmt::format("manifest error: manifest {} is {}, the largest value, which leaves none to "
                       "allocate",
                       name, UINT64_MAX);
  };
  const std::string wal_0 = files.at("wal_0.wal");
  // A CRC-valid frame upserting node `id` at sequence `seq`.
  auto frame_text = [](EngineSeq seq, NodeId id) {
    return wal_testing::text(wal_testing::frame(seq, wal_testing::node(id)));
  };
  const std::vector<Case> cases{
      {[](ManifestState& m, auto&) { m.next_node_id = kMax; }, field("next_node_id")},
      {[](ManifestState& m, auto&) { m.next_edge_id = kMax; }, field("next_edge_id")},
      {[](ManifestState& m, auto&) { m.next_engine_seq = kMax; }, field("next_engine_seq")},
      {[](ManifestState& m, auto&) { m.next_wal_generation_id = kMax; }, field("next_wal_generation_id")},
      {[](ManifestState& m, auto&) { m.active_wal_generation_id = kMax; },
       field("active_wal_generation_id")},
      {[](ManifestState& m, auto&) { m.next_secondary_index_id = kMax; },
       field("next_secondary_index_id")},
      // A pending generation lies below the active one, so it cannot be the
      // largest value; the epoch is refused for being newer.
      {[](ManifestState& m, auto&) {
         m.pending_flush_epochs = {{kMax, kMax, FlushEpochState::FrozenPendingFlush, std::nullopt}};
       },
       "manifest error: pending flush epoch 18446744073709551615 of WAL generation "
       "18446744073709551615 is not older than active_wal_generation_id 0"},
      {[&](ManifestState&, auto& f) { f["wal_0.wal"] += frame_text(kMax, 90); },
       "corrupt WAL: WAL record at offset {} of {} has sequence 18446744073709551615, the "
       "largest value"},
      {[&](ManifestState&, auto& f) { f["wal_0.wal"] += frame_text(90, kMax); },
       "corrupt WAL: WAL record at offset {} of {} has node id 18446744073709551615, the "
       "largest value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    ManifestState m = original;
    auto laid = files;
    c.edit(m, laid);
    lay_out(dir.path(), laid, m);
    const auto before = files_of(dir.path());
    auto h = open_engine(dir.path(), immediate());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().to_string(),
              fmt::format(fmt::runtime(c.message), wal_0.size(), dir.file("wal_0.wal")));
    EXPECT_EQ(files_of(dir.path()), before);
  }
}

// A logged write of an edge that only a segment holds replaces the
// segment's state in the replayed degree cache, as the live write did: the
// deletion takes back what the flushed edge counts at its endpoints.
TEST(OpenRecovery, ReplayTakesPreviousEdgeStatesFromSegments) {
  TempDir dir;
  NodeId a = 0, b = 0;
  {
    auto h = open_engine(dir.path(), immediate());
    ASSERT_TRUE(h) << h.error().to_string();
    NodeInput n;
    n.labels = {"A"};
    n.key = "a";
    a = upsert_node(**h, n).value();
    n.key = "b";
    b = upsert_node(**h, n).value();
    EdgeInput e;
    e.from_id = a;
    e.to_id = b;
    e.label = "R";
    EdgeId edge = upsert_edge(**h, e).value();
    auto flushed = flush_database(**h);
    ASSERT_TRUE(flushed && *flushed) << (flushed ? "nothing flushed" : flushed.error().to_string());
    ASSERT_TRUE(delete_edge(**h, edge));
    ASSERT_TRUE(close_database(**h, true));
  }
  auto rt = recover_runtime(dir.path(), immediate(), default_env());
  ASSERT_TRUE(rt) << rt.error().to_string();
  std::optional<NodeDegreeDelta> from = test_seam::active_degree(**rt, a);
  std::optional<NodeDegreeDelta> to = test_seam::active_degree(**rt, b);
  ASSERT_TRUE(from);
  ASSERT_TRUE(to);
  EXPECT_EQ(*from, (NodeDegreeDelta{.out_edges = -1, .out_weight = -1.0}));
  EXPECT_EQ(*to, (NodeDegreeDelta{.in_edges = -1, .in_weight = -1.0}));
}

// Memory that runs out at any one allocation of an open (replay included)
// fails the open or leaves it serving every acknowledged write, whether the
// writes sit in the active generation (which the open cuts back to what it
// trusts) or in one waiting for its flush (which the flush then retires): a
// record that could not be decoded for want of memory is not damage.
TEST(OpenRecovery, AnOpenShortOfMemoryFailsOrServesEveryWrite) {
  for (const bool waiting_for_flush : {false, true}) {
    SCOPED_TRACE(waiting_for_flush ? "generation waiting for its flush" : "active generation");
    TempDir dir;
    // One batch: the first write of a label logs it with the nodes, each
    // with a property map to decode.
    const Written w = write_nodes(dir.path(), 30, 100);
    ASSERT_EQ(w.ids.size(), 30u);
    if (waiting_for_flush) {
      ManifestState m = load_manifest(default_env(), dir.path()).value().value();
      m.pending_flush_epochs = {FlushEpochMeta{0, 0, FlushEpochState::FrozenPendingFlush, std::nullopt}};
      m.active_wal_generation_id = 1;
      m.next_wal_generation_id = 2;
      testing::write_file(dir.file("wal_1.wal"), wal_testing::text(wal_testing::header_bytes()));
      lay_out(dir.path(), files_of(dir.path()), m);
    }
    uint64_t failed_opens = 0;
    for (uint64_t nth = 1;; ++nth) {
      std::optional<Result<EngineHandle>> h;
      bool failed_one = false;
      {
        testing::FailAllocations fail(nth);
        try {
          h.emplace(open_engine(dir.path(), immediate()));
        } catch (const std::bad_alloc&) {
        }
        failed_one = fail.failed() > 0;
      }
      if (h && *h) {
        EXPECT_EQ(served(***h, w), w.ids.size()) << "allocation " << nth << " failed, yet the open succeeded";
        EXPECT_TRUE(close_database(***h, true));
      } else {
        // A failed open leaves the directory to the next one.
        if (h) {
          EXPECT_EQ((*h).error().message().find("is already open"), std::string::npos) << nth;
        }
        ++failed_opens;
      }
      if (!failed_one || HasFailure()) break;
    }
    EXPECT_GT(failed_opens, 0u);
    EXPECT_EQ(present(dir.path(), w), w.ids.size());
  }
}

}  // namespace open_recovery_test
}  // namespace velstrand
