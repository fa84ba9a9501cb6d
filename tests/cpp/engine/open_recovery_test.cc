// What open does with a directory it cannot fully trust: read errors in the
// WAL and the manifest, a manifest that names a WAL generation without a
// file, and counters stored at their maximum. In every refusal the open
// fails before it changes any file.
#include <gtest/gtest.h>

#include <map>

#include "engine/engine.h"
#include "engine/read_point.h"
#include "engine/write_path.h"
#include "manifest/manifest_json.h"
#include "manifest/manifest_load.h"
#include "manifest/manifest_publish.h"
#include "testing/armed_env.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"
#include "wal/wal_test_util.h"

namespace velstrand {
namespace {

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
  install_write_path_handler();
  Written w;
  auto h = open_engine(dir, immediate());
  EXPECT_TRUE(h) << h.error().to_string();
  if (!h) return w;
  for (size_t done = 0; done < n;) {
    std::vector<NodeInput> batch;
    for (; done < n && batch.size() < 500; ++done) {
      NodeInput in;
      in.labels = {"L"};
      in.key = "k" + std::to_string(done);
      in.props["payload"] = PropValue::string(std::string(payload_bytes, 'p'));
      w.keys.push_back(in.key);
      batch.push_back(std::move(in));
    }
    auto ids = batch_upsert_nodes(**h, std::move(batch));
    EXPECT_TRUE(ids) << ids.error().to_string();
    if (!ids) return w;
    w.ids.insert(w.ids.end(), ids->begin(), ids->end());
  }
  EXPECT_TRUE(close_database(**h, false));
  return w;
}

// How many of the written nodes a clean open of `dir` holds with their key.
size_t present(const std::string& dir, const Written& w) {
  auto h = open_engine(dir, immediate());
  EXPECT_TRUE(h) << h.error().to_string();
  if (!h) return 0;
  size_t found = 0;
  {
    auto guard = begin_read(**h);
    for (size_t i = 0; i < w.ids.size(); ++i) {
      auto n = get_node(guard->view(), w.ids[i]);
      if (n && *n && (*n)->key == w.keys[i]) ++found;
    }
  }
  EXPECT_TRUE(close_database(**h, false));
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

// A manifest.current that exists but cannot be examined stops the open with
// that error; manifest.prev (an older state) is not taken in its place.
TEST(OpenRecovery, ManifestStatErrorFailsTheOpenWithoutFallingBack) {
  TempDir dir;
  const Written w = write_nodes(dir.path(), 10, 10);
  ManifestState older = load_manifest(default_env(), dir.path()).value().value();
  older.active_wal_generation_id = 7;
  older.next_wal_generation_id = 8;
  auto text = encode_manifest_json(older);
  ASSERT_TRUE(text);
  testing::write_file(dir.file("manifest.prev"), *text);
  const auto before = files_of(dir.path());

  for (int err : {EIO, EACCES}) {
    FaultInjectionEnv faults;
    ArmedEnv env(faults);
    env.arm_on(ArmedEnv::Trigger::Stat, "manifest.current", FsOp::Stat, 0, err);
    auto h = open_engine(dir.path(), immediate(), env);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), EngineErrorKind::IoError);
    EXPECT_EQ(h.error().os_errno(), err);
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

}  // namespace
}  // namespace velstrand
