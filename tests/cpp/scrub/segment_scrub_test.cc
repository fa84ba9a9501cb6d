// The audit of one real flushed segment read through scrub_database_path:
// its component files beside segment.core are hashed each on its own task,
// and what each one finds still comes under its own record, in record
// order, with the texts of a one-after-the-other pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "manifest/manifest_state.h"
#include "scrub/directory_audit.h"
#include "segment/format/component_header.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"
#include "util/hash.h"

namespace velstrand {
namespace segment_scrub_test {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

using T = ComponentScrubFindingType;
using Found = std::vector<std::tuple<std::string, T, std::string>>;

// A closed database of one flushed segment: segment.core, degree_delta.dat
// and planner_stats.dat.
class SegmentScrub : public ::testing::Test {
 protected:
  void SetUp() override {
    DbOptions options;
    options.compact_after_n_flushes = 0;
    auto h = open_engine(dir.path(), options);
    ASSERT_TRUE(h) << h.error().to_string();
    NodeId ids[2];
    for (int i = 0; i < 2; ++i) {
      NodeInput n;
      n.labels = {"A"};
      n.key = fmt::format("k{}", i);
      ids[i] = upsert_node(**h, std::move(n)).value();
    }
    EdgeInput e;
    e.from_id = ids[0];
    e.to_id = ids[1];
    e.label = "R";
    ASSERT_TRUE(upsert_edge(**h, std::move(e)));
    ASSERT_TRUE(flush_database(**h));
    ASSERT_TRUE(close_database(**h, false));
  }

  std::string file(const std::string& name) const {
    return join_path(segment_dir_path(dir.path(), 1), name);
  }

  // Flips the last byte of a component file (inside its payload) and
  // returns the short digest of the payload as it is now.
  std::string damage(const std::string& name) {
    std::string bytes = read_file(file(name));
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    write_file(file(name), bytes);
    std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(bytes.data()) + kComponentHeaderLen,
                                     bytes.size() - kComponentHeaderLen);
    return short_digest(sha256(payload));
  }

  Found segment_findings(Env& env) {
    auto report = scrub_database_path(env, dir.path(), ScrubPathOptions{});
    EXPECT_TRUE(report) << report.error().to_string();
    Found out;
    if (!report) return out;
    EXPECT_EQ(report->segments.size(), 1u);
    for (const SegmentScrubResult& s : report->segments) {
      for (const ComponentScrubFinding& f : s.findings) out.emplace_back(f.component_kind, f.finding_type, f.detail);
    }
    return out;
  }

  TempDir dir;
};

TEST_F(SegmentScrub, EachDamagedComponentFileUnderItsOwnRecord) {
  EXPECT_EQ(segment_findings(default_env()), Found{});
  const std::string degree = damage("degree_delta.dat");
  const std::string stats = damage("planner_stats.dat");
  Found found = segment_findings(default_env());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(std::get<0>(found[0]), "DegreeDelta");
  EXPECT_EQ(std::get<0>(found[1]), "PlannerStats");
  const std::string got[] = {degree, stats};
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(std::get<1>(found[i]), T::PayloadDigestMismatch);
    const std::string& detail = std::get<2>(found[i]);
    EXPECT_TRUE(detail.starts_with("payload SHA-256 mismatch: expected ")) << detail;
    EXPECT_TRUE(detail.ends_with(fmt::format(", got {}", got[i]))) << detail;
  }
}

TEST_F(SegmentScrub, ReadErrorOfAComponentFileNamesTheCallAndTheFile) {
  FaultInjectionEnv env;
  env.fail_paths_containing(FsOp::Read, "planner_stats.dat", EIO);
  const std::string error = fmt::format("read {}: Input/output error (os error 5)", file("planner_stats.dat"));
  EXPECT_EQ(segment_findings(env),
            (Found{{"PlannerStats", T::IdentityHeaderMismatch, "cannot decode identity header: " + error},
                   {"PlannerStats", T::IoError, "I/O error computing payload digest: " + error}}));
}

}  // namespace segment_scrub_test
}  // namespace velstrand
