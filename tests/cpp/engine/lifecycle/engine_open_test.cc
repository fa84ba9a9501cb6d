/*
 * Checks what open_engine makes of directories in different states: new, missing, already open,
 * left behind by a killed process, or holding a manifest and WAL files written by hand. A test
 * puts a TempDir into the wanted state, either through the engine or with write_manifest and
 * write_file, then opens it and compares error text, file names, the manifest on disk or the
 * published read view. A directory accepts one open handle at a time, so a test that reopens one
 * closes the earlier handle first. Exact error strings are part of what is checked, so rewording a
 * message in the engine means changing it here too.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/read/read_point.h"
#include "engine/indexes/secondary_index_catalog.h"
#include "manifest/manifest_load.h"
#include "manifest/manifest_publish.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_source.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"
#include "wal/wal_format.h"
#include "wal/wal_test_util.h"

namespace velstrand {
namespace engine_open_test {

using testing::TempDir;

// Returns a set so that comparisons do not depend on the order in which the directory is listed.
// Files and directories appear alike under their bare names, so an equality check also catches an
// unexpected extra entry.
std::set<std::string> dir_names(const std::string& path) {
  std::set<std::string> out;
  std::vector<DirEntry> entries = default_env().list_dir(path).value();
  for (const DirEntry& e : entries) out.insert(e.name);
  return out;
}

// Replaces the default group commit mode and leaves the other options at their defaults, so tests
// that use it differ from a plain DbOptions in WAL syncing alone.
DbOptions immediate() {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  return o;
}

TEST(EngineOpen, DefaultsOfTheOptions) {
  DbOptions o;
  EXPECT_TRUE(o.create_if_missing);
  EXPECT_FALSE(o.edge_uniqueness);
  // 134217728 is 128 MiB; the hard cap below, 536870912, is 512 MiB, four times this threshold.
  EXPECT_EQ(o.memtable_flush_threshold, 134217728u);
  EXPECT_EQ(o.compact_after_n_flushes, 4u);
  // std::get throws if the variant holds another mode, so this also proves that group commit is
  // the default. The values are the interval in milliseconds, the soft trigger (2 MiB) and the
  // hard cap (16 MiB).
  EXPECT_EQ(std::get<WalGroupCommit>(o.wal_sync_mode), (WalGroupCommit{50, 2097152, 16777216}));
  EXPECT_EQ(o.memtable_hard_cap_bytes, 536870912u);
  EXPECT_EQ(o.max_immutable_memtables, 4u);
  EXPECT_FALSE(o.dense_vector.has_value());
}

TEST(EngineOpen, NewDirectoryGetsManifestAndActiveWal) {
  TempDir dir;
  std::string path = dir.file("db/nested");  // missing parents are created
  {
    auto h = open_engine(path, DbOptions{});
    ASSERT_TRUE(h) << h.error().to_string();
    // Compared while the database is open: these two names are the whole content, so a new
    // directory has no segments entry and no further working file yet.
    EXPECT_EQ(dir_names(path), (std::set<std::string>{"manifest.current", "wal_0.wal"}));
    ASSERT_TRUE(close_database(**h, false));
  }
  // The outer result tells whether loading worked, the optional inside it whether a manifest was
  // there at all.
  auto m = load_manifest(default_env(), path).value();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->active_wal_generation_id, 0u);
  EXPECT_TRUE(m->segments.empty());
  // Reopen of the database it made.
  auto again = open_engine(path, DbOptions{});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(close_database(**again, false));
}

TEST(EngineOpen, MissingDirectoryWithoutCreate) {
  TempDir dir;
  DbOptions o;
  o.create_if_missing = false;
  auto h = open_engine(dir.file("absent"), o);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "database not found: " + dir.file("absent"));
  // A refused open must not leave an empty directory behind, since a later caller could take it
  // for a database.
  EXPECT_FALSE(path_exists(default_env(), dir.file("absent")).value());
}

TEST(EngineOpen, ArtifactsWithoutManifestAreRefused) {
  TempDir dir;
  ASSERT_TRUE(default_env().create_dir(dir.file("segments")));
  // The two artifacts are the segments directory and a WAL file; notes.txt is an unrelated file
  // that must not be named in the error.
  testing::write_file(dir.file("wal_3.wal"), "");
  testing::write_file(dir.file("notes.txt"), "");
  auto h = open_engine(dir.path(), DbOptions{});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), EngineErrorKind::ManifestError);
  EXPECT_EQ(h.error().message(),
            "database artifacts exist without a manifest label-token schema: segments/, "
            "wal_3.wal; old numeric-only databases are not migrated");
  // The refusal leaves the directory as it was, in particular without a new manifest that would
  // let the next open accept it.
  EXPECT_EQ(dir_names(dir.path()), (std::set<std::string>{"segments", "wal_3.wal", "notes.txt"}));

  // The shortest name that begins with "wal_" and ends with ".wal" counts.
  TempDir other;
  testing::write_file(other.file("wal_.wal"), "");
  auto short_name = open_engine(other.path(), DbOptions{});
  ASSERT_FALSE(short_name);
  // The search text includes the colon before the name and the semicolon after it, so it matches
  // only when this file is the single artifact listed.
  EXPECT_NE(short_name.error().message().find(": wal_.wal;"), std::string::npos)
      << short_name.error().message();
}

TEST(EngineOpen, GroupCommitValuesAreChecked) {
  struct Case {
    WalGroupCommit gc;
    std::string message;
  };
  // The first three cases set one field to zero each. In {5, 10, 0} the cap is also below the
  // trigger, so its message shows that the zero checks come before the comparison. The last case,
  // 20 against 20, shows that the comparison is strict.
  std::vector<Case> cases{
      {{0, 10, 20}, "GroupCommit interval_ms must be > 0"},
      {{5, 0, 20}, "GroupCommit soft_trigger_bytes must be > 0"},
      {{5, 10, 0}, "GroupCommit hard_cap_bytes must be > 0"},
      {{5, 30, 20}, "GroupCommit hard_cap_bytes (20) must be > soft_trigger_bytes (30)"},
      {{5, 20, 20}, "GroupCommit hard_cap_bytes (20) must be > soft_trigger_bytes (20)"},
  };
  // One directory serves all the cases, so a failed open that kept its hold on it would show up as
  // a different error in the next case.
  TempDir dir;
  for (const Case& c : cases) {
    DbOptions o;
    o.wal_sync_mode = c.gc;
    auto h = open_engine(dir.path(), o);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().to_string(), "invalid operation: " + c.message);
  }
  // A failed open released the directory: a valid one succeeds.
  auto ok = open_engine(dir.path(), DbOptions{});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(close_database(**ok, true));
}

TEST(EngineOpen, DenseVectorConfigurationIsKeptAndChecked) {
  TempDir dir;
  DbOptions dense = immediate();
  dense.dense_vector = DenseVectorConfig{8, DenseMetric::Euclidean, {}};
  {
    auto h = open_engine(dir.path(), dense);
    ASSERT_TRUE(h) << h.error().to_string();
    ASSERT_TRUE(close_database(**h, false));
  }
  {
    auto h = open_engine(dir.path(), immediate());  // no dense options: stored one stays
    ASSERT_TRUE(h) << h.error().to_string();
    ASSERT_TRUE(close_database(**h, false));
  }
  // Read from disk after an open that named no dense options, so it shows that such an open
  // neither clears nor replaces the stored configuration.
  EXPECT_EQ(load_manifest(default_env(), dir.path()).value()->dense_vector, dense.dense_vector);

  DbOptions other = immediate();
  // Only the dimension differs, 4 against the stored 8; the metric is the same, yet the message
  // reports both values for each side.
  other.dense_vector = DenseVectorConfig{4, DenseMetric::Euclidean, {}};
  auto mismatch = open_engine(dir.path(), other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "dense vector configuration mismatch: the database stores dense_vector_dimension=8, "
            "dense_vector_metric='euclidean'; open requested dense_vector_dimension=4, "
            "dense_vector_metric='euclidean'");

  DbOptions zero = immediate();
  zero.dense_vector = DenseVectorConfig{0, DenseMetric::Cosine, {}};
  // A fresh directory has no stored configuration, so the error can only come from the check of
  // the requested dimension, not from a mismatch.
  TempDir fresh;
  auto bad = open_engine(fresh.path(), zero);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "dense vector dimension must be > 0");
}

TEST(EngineOpen, SecondOpenOfAnOpenDirectoryFailsAndTouchesNothing) {
  TempDir dir;
  auto first = open_engine(dir.path(), immediate());
  ASSERT_TRUE(first);
  // Taken while the first handle is open, so the comparison after the refused open shows that it
  // neither created nor removed a file under the running database.
  auto before = dir_names(dir.path());
  auto second = open_engine(dir.path(), immediate());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "database directory " + dir.path() + " is already open");
  EXPECT_EQ(dir_names(dir.path()), before);
  ASSERT_TRUE(close_database(**first, false));
  // Closing the first handle releases the directory, so the same call that was just refused now
  // succeeds.
  auto third = open_engine(dir.path(), immediate());
  EXPECT_TRUE(third);
}

TEST(EngineOpen, ListedSegmentThatIsMissingFailsTheOpen) {
  TempDir dir;
  ManifestState m = fresh_manifest_state(std::nullopt);
  SegmentInfo seg;
  seg.id = 3;
  seg.segment_format_version = kSegmentFormatVersion;
  seg.segment_data_id[0] = 1;
  // The manifest lists segment 3 although nothing on disk belongs to it. The directory name pads
  // the id to four digits, hence seg_0003 in the error.
  m.segments.push_back(seg);
  ASSERT_TRUE(write_manifest(default_env(), dir.path(), m));
  auto h = open_engine(dir.path(), immediate());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), EngineErrorKind::ManifestError);
  EXPECT_NE(h.error().message().find("seg_0003"), std::string::npos) << h.error().message();

  // Present on disk: the segment must be opened, and is not skipped either.
  ASSERT_TRUE(create_dir_all(default_env(), dir.file("segments/seg_0003")));
  // An empty directory gets past the check for existence, so the error moves on to the missing
  // segment_manifest.dat. The same path is opened twice, which also needs the first failed open to
  // have let go of it.
  auto present = open_engine(dir.path(), immediate());
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().to_string(),
            "corrupt record: unsupported segment format: missing segment_manifest.dat; rebuild the "
            "database");
}

TEST(EngineOpen, OnlyTmpOrPrevManifestBecomesCurrent) {
  for (const char* only : {"manifest.tmp", "manifest.prev"}) {
    SCOPED_TRACE(only);
    TempDir dir;
    ManifestState m = fresh_manifest_state(std::nullopt);
    // A recognisable value: finding 77 at the end proves that the renamed manifest was taken over
    // and not replaced by a fresh one.
    m.next_node_id = 77;
    ASSERT_TRUE(write_manifest(default_env(), dir.path(), m));
    // The rename leaves no manifest.current, so the open has only the file named by the loop to
    // work from.
    ASSERT_TRUE(default_env().rename(dir.file("manifest.current"), dir.file(only)));
    auto h = open_engine(dir.path(), immediate());
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_TRUE(dir_names(dir.path()).contains("manifest.current"));
    EXPECT_TRUE(close_database(**h, false));
    EXPECT_EQ(load_manifest(default_env(), dir.path()).value()->next_node_id, 77u);
  }
}

// Pending epochs of generations 3 and 5 replay into frozen memtables of
// their own, newest first; the active generation into the active memtable,
// its torn tail cut off. Ids continue after the largest replayed one even
// when the manifest was written before those writes.
TEST(EngineOpen, FrozenEpochsAndActiveGenerationAreReplayed) {
  using wal_testing::frame;
  using wal_testing::header_bytes;
  using wal_testing::node;
  using wal_testing::text;
  TempDir dir;
  ManifestState m = fresh_manifest_state(std::nullopt);
  m.node_label_tokens["A"] = 1;
  m.next_node_label_id = 2;
  // Deliberately behind the WAL files, which hold node 41, so that the id given out at the end
  // shows whether replay moved the counter.
  m.next_node_id = 10;
  m.pending_flush_epochs = {
      {3, 3, FlushEpochState::FrozenPendingFlush, std::nullopt},
      {5, 5, FlushEpochState::FrozenPendingFlush, std::nullopt},
  };
  m.active_wal_generation_id = 6;
  m.next_wal_generation_id = 7;
  ASSERT_TRUE(write_manifest(default_env(), dir.path(), m));
  // The first argument of frame is the sequence number, which runs from 1 to 4 across the three
  // files. Node 41 is written here as "old" and again in generation 5 as "new", so the read below
  // depends on newer memtables being searched first.
  testing::write_file(dir.file("wal_3.wal"),
                      text(header_bytes()) + text(frame(1, node(41, {1}, "old"))) +
                          text(frame(2, node(7, {1}, "seven"))));
  testing::write_file(dir.file("wal_5.wal"),
                      text(header_bytes()) + text(frame(3, node(41, {1}, "new"))));
  const std::string active = text(header_bytes()) + text(frame(4, node(8, {1}, "active")));
  testing::write_file(dir.file("wal_6.wal"), active + "torn");

  auto h = open_engine(dir.path(), immediate());
  ASSERT_TRUE(h) << h.error().to_string();
  // The file has shrunk to exactly the header and one whole frame: the four bytes of "torn" are
  // gone from disk, not merely skipped in memory.
  EXPECT_EQ(default_env().stat(dir.file("wal_6.wal"))->size, active.size());
  {
    auto guard = begin_read(**h);
    const ReadView& view = guard->view();
    const auto& frozen = view.sources->published->frozen;
    ASSERT_EQ(frozen.size(), 2u);
    EXPECT_EQ(frozen[0].wal_generation_id, 5u);
    EXPECT_EQ(frozen[1].wal_generation_id, 3u);
    // The snapshot sequence is the largest one replayed, frame 4 of the active generation, so the
    // first view already covers all the replayed rows.
    EXPECT_EQ(view.sources->snapshot_seq, 4u);
    // One key from each source: 41 must come from generation 5 over generation 3, 7 exists only in
    // generation 3, and 8 only in the active memtable.
    for (auto [id, key] : {std::pair<NodeId, const char*>{41, "new"}, {7, "seven"}, {8, "active"}}) {
      auto n = get_node(view, id).value();
      ASSERT_TRUE(n) << id;
      EXPECT_EQ(n->key, key);
    }
  }
  // The manifest says 10 and the largest replayed node id is 41, so the next id is 42. Using the
  // manifest value alone would later hand out ids that are already taken.
  EXPECT_EQ(upsert_node(**h, testing::node_input("A", "next")).value(), 42u);
  ASSERT_TRUE(close_database(**h, true));
  auto after = load_manifest(default_env(), dir.path()).value();
  // The epochs are still pending after the close, so their WAL files must stay as well: the next
  // open has to replay them again.
  EXPECT_EQ(after->pending_flush_epochs, m.pending_flush_epochs);
  EXPECT_TRUE(path_exists(default_env(), dir.file("wal_3.wal")).value());
  EXPECT_TRUE(path_exists(default_env(), dir.file("wal_5.wal")).value());
}

// A crash that leaves the prepared generation file behind: nothing names
// it, so the reopened database is the one the manifest describes, nothing is
// refused, no generation id is spent on the file, and the clean-up takes it.
TEST(EngineOpen, APreparedWalFileLeftByACrashChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("db");
  const std::string prepared = join_path(path, std::string(kPreparedWalFileName));
  constexpr int kNodes = 2000;
  // The crash is played in a child process, because leaving through _exit runs no destructors and
  // therefore no orderly close. The child reports by exit code instead of by assertions: 2 for the
  // open, 3 for a batch, 4 for the sync.
  const pid_t pid = ::fork();
  if (pid == 0) {
    DbOptions o;
    o.memtable_flush_threshold = 8192;  // a freeze asks for the file
    auto h = open_engine(path, o);
    if (!h) _exit(2);
    for (int b = 0; b < kNodes; b += 100) {
      std::vector<NodeInput> batch;
      for (int i = b; i < b + 100; ++i) batch.push_back(testing::node_input("L", fmt::format("k{}", i)));
      if (!batch_upsert_nodes(**h, std::move(batch))) _exit(3);
    }
    // Waits up to 2000 times 5 ms, about ten seconds, for the file to appear. If it never does,
    // the child still exits with 0 and the parent's check for the file fails.
    for (int i = 0; i < 2000 && !std::filesystem::exists(prepared); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The default mode is group commit, so the writes are synced before the process ends; the
    // parent expects to find all the sampled keys.
    if (!sync_database(**h)) _exit(4);
    _exit(0);  // no close: the file stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_TRUE(std::filesystem::exists(prepared));
  // Loaded before the reopen, because opening may write the manifest; this is the state that the
  // later comparison is measured against.
  const ManifestState before = load_manifest(default_env(), path).value().value();

  auto h = open_engine(path, DbOptions{});
  ASSERT_TRUE(h) << h.error().to_string();
  {
    auto guard = begin_read(**h);
    // Samples every 37th key from k0 to k1998, 55 of the 2000, which reaches early and late
    // batches alike.
    for (int i = 0; i < kNodes; i += 37) {
      auto n = get_node_by_key(guard->view(), "L", "k" + std::to_string(i));
      // The first test is for a lookup that failed, the second for one that worked but found no
      // node.
      ASSERT_TRUE(n && *n) << i;
    }
  }
  const ManifestState after = load_manifest(default_env(), path).value().value();
  EXPECT_EQ(after.active_wal_generation_id, before.active_wal_generation_id);
  EXPECT_EQ(after.next_wal_generation_id, before.next_wal_generation_id);
  // Checked while the database is still open, so the removal belongs to the open and does not wait
  // for the close.
  EXPECT_FALSE(std::filesystem::exists(prepared));
  EXPECT_TRUE(close_database(**h, false));
}

TEST(EngineOpen, IndexDeclarationsReachTheFirstView) {
  TempDir dir;
  ManifestState m = fresh_manifest_state(std::nullopt);
  m.node_label_tokens["Person"] = 1;
  m.next_node_label_id = 2;
  SecondaryIndexManifestEntry eq{5, SecondaryIndexTarget::node_property(1, "age"),
                                 SecondaryIndexKind::Equality, SecondaryIndexState::Building,
                                 std::nullopt};
  // Copies the equality entry, so both declarations have the same target, label id 1 and "age",
  // and only id, kind and state tell them apart.
  SecondaryIndexManifestEntry range = eq;
  range.index_id = 6;
  range.kind = SecondaryIndexKind::Range;
  range.state = SecondaryIndexState::Ready;
  m.secondary_indexes = {eq, range};
  m.next_secondary_index_id = 7;
  ASSERT_TRUE(write_manifest(default_env(), dir.path(), m));

  auto h = open_engine(dir.path(), immediate());
  ASSERT_TRUE(h) << h.error().to_string();
  auto guard = begin_read(**h);
  const PublishedReadSources& p = *guard->view().sources->published;
  ASSERT_EQ(p.declarations.size(), 2u);
  // The kind must decide between the two entries, giving index 6 and not 5. The same lookup with
  // true as its second argument finds nothing, because the declared target is a node property.
  auto found = find_property_index_declaration(*p.catalog, false, 1, "age",
                                               SecondaryIndexKind::Range);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index_id, 6u);
  EXPECT_FALSE(find_property_index_declaration(*p.catalog, true, 1, "age",
                                               SecondaryIndexKind::Range));
  EXPECT_TRUE(p.index_coverage->empty());  // no segments
  EXPECT_EQ(p.staleness, StatsStaleness::Unknown);
  guard->end();
  ASSERT_TRUE(close_database(**h, false));
}

// The payloads of a segment the open finds are verified on the CPU pool
// before any read asks for them, also while the background check is held
// back: a damage behind a digest is found so, and the read of that kind
// is refused with the digest's error, not answered from the bytes; the
// other kinds read as before.
TEST(EngineOpen, PayloadsFoundAtOpenAreVerifiedBeforeAReadAsksForThem) {
  TempDir dir;
  std::vector<NodeId> ids;
  {
    auto h = open_engine(dir.path(), immediate());
    ASSERT_TRUE(h);
    std::vector<NodeInput> nodes;
    for (int i = 0; i < 200; ++i) nodes.push_back(testing::node_input("L", fmt::format("k{}", i)));
    ids = batch_upsert_nodes(**h, std::move(nodes)).value();
    std::vector<EdgeInput> edges;
    // Links the nodes in a ring: node 0 to 1 and so on, with the modulo leading node 199 back to
    // node 0, so there are as many edges as nodes.
    for (size_t i = 0; i < ids.size(); ++i) edges.push_back(EdgeInput{ids[i], ids[(i + 1) % ids.size()], "E"});
    ASSERT_TRUE(batch_upsert_edges(**h, std::move(edges)));
    // Moves the rows into a segment, which the later opens then find on disk; without it the
    // segment list read below would be empty.
    ASSERT_TRUE(flush_database(**h));
    ASSERT_TRUE(close_database(**h, false));
  }
  // Ends the read guard before returning, so the caller keeps only the segment handle and no open
  // read. The at(0) call throws if nothing was flushed.
  auto segment_of = [](DatabaseEngine& db) {
    ReadGuard guard = begin_read(db).value();
    SegmentReaderHandle seg = guard.view().sources->published->segments.at(0);
    guard.end();
    return seg;
  };
  {
    // The middle byte of EdgeRecords in segment.core, behind its digest.
    auto h = open_engine(dir.path(), immediate());
    ASSERT_TRUE(h);
    const SegmentReaderHandle seg = segment_of(**h);
    const LoadedSegment& loaded = *loaded_segment_of(*seg);
    const ComponentRecord* r = loaded.components().find_component_record(ComponentKind(ComponentKindCode::EdgeRecords));
    ASSERT_NE(r, nullptr);
    const auto& range = std::get<PackedRangeHandle>(r->handle);
    const std::string core = loaded.dir() + "/segment.core";
    ASSERT_TRUE(close_database(**h, false));
    // Opened for both reading and writing, which keeps the existing content; output mode alone
    // would truncate the file. The database is closed by now, so the change happens between two
    // opens.
    std::fstream f(core, std::ios::in | std::ios::out | std::ios::binary);
    // The range offset is counted from byte 192 of the file. With offset 1000 and length 400 the
    // damaged byte would be at 192 + 1000 + 200 = 1392.
    f.seekg(static_cast<std::streamoff>(192 + range.offset + range.len / 2));
    // Flipping all eight bits guarantees a different byte, whatever value was there.
    const char byte = static_cast<char>(f.get() ^ 0xFF);
    // Reading moved the position on by one, and a file stream needs a seek between a read and a
    // write, so the same position is set again.
    f.seekp(static_cast<std::streamoff>(192 + range.offset + range.len / 2));
    f.put(byte);
  }
  // Set up before the open, so the background check cannot settle a payload first and the result
  // must come from the other path.
  testing::DigestCheckHold hold("payloads");
  auto h = open_engine(dir.path(), immediate());
  ASSERT_TRUE(h);
  const SegmentReaderHandle seg = segment_of(**h);
  const LoadedSegment& loaded = *loaded_segment_of(*seg);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A payload that failed its digest has to count as settled too, otherwise the damaged
  // EdgeRecords would keep this loop running until the deadline.
  auto settled = [&] {
    for (const ComponentKindCode kind : loaded.digest_payloads()) {
      if (!loaded.payload_settled(kind)) return false;
    }
    return true;
  };
  while (!settled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(settled()) << "no read asked, and the background check is held";
  // Looks at the recorded state before asking for the bytes, so the damage is known to have been
  // found without a read.
  EXPECT_EQ(loaded.components().get_state(ComponentKind(ComponentKindCode::EdgeRecords)).state,
            ComponentAvailability::State::CorruptIdentity);
  const Result<PayloadBytes> edges = loaded.bytes(ComponentKindCode::EdgeRecords);
  ASSERT_FALSE(edges);
  EXPECT_TRUE(edges.error().to_string().find("component EdgeRecords payload SHA-256 does not match") !=
              std::string::npos)
      << edges.error().to_string();
  {
    ReadGuard guard = begin_read(**h).value();
    // Ids come back in input order, so ids[7] is the node with key k7. Reading it shows that the
    // damage closes off only its own component, not the segment.
    auto node = get_node(guard.view(), ids[7]);
    ASSERT_TRUE(node) << node.error().to_string();
    ASSERT_TRUE(node->has_value());
    EXPECT_EQ((*node)->key, "k7");
    guard.end();
  }
  hold.release();
  ASSERT_TRUE(close_database(**h, false));
}

}  // namespace engine_open_test
}  // namespace velstrand
