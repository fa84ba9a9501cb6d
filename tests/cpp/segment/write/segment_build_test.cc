/*
 * Builds flush segments from a small in-memory memtable and checks what ends up on disk and what
 * gets refused. The build tests go through build_and_complete, which runs build_flush and then
 * hands its output to complete_flush_segment, so each of them covers both halves in order. The
 * publication checks skip the build: publishable() supplies a list of component records that
 * passes, and the tests add, drop or replace entries before calling the check. The last test
 * repeats the whole build once per file system call, with that one call made to fail.
 */
#include "segment/write/segment_build.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <mutex>

#include "flush_fixture.h"
#include "segment/format/segment_manifest.h"
#include "segment/format/segment_manifest_validate.h"
#include "util/fault_env.h"

namespace velstrand {
namespace segment_build_test {

using namespace velstrand::testing;
using K = ComponentKindCode;

// Three nodes go in and the WalDeleteNode record removes node 3, so a build counts two nodes and
// two edges. Node 1 carries a dense vector and node 2 a sparse one; without the sparse one the two
// posting files would not be expected in the directory.
MemtableHandle mixed_memtable() {
  NodeRecord a = flush_node(1, {3, 9}, "alice");
  a.dense_vector = DenseVector{1.0f, 2.0f};
  NodeRecord b = flush_node(2, {4}, "bob");
  b.sparse_vector = SparseVector{{7, 0.5f}};
  return memtable_of({a, b, flush_node(3, {4}, "gone"), WalDeleteNode{3, 77},
                      flush_edge(10, 1, 2, 7, 2.5f), flush_edge(11, 2, 1, 5, 1.0f, -4, 9)});
}

// One entry for each surviving node, in ascending id order. An out-degree of 1 each fits edge 10
// leaving node 1 and edge 11 leaving node 2.
std::vector<DegreeDeltaEntry> some_deltas() {
  NodeDegreeDelta d;
  d.out_edges = 1;
  return {{1, d}, {2, d}};
}

// An error from the first step is returned unchanged and the second step is not run. The output is
// moved into completion, so a result serves one completion only. The directory name need not match
// the fixed 1: callers also pass plain names such as "a".
Result<SegmentInfo> build_and_complete(Env& env, const Memtable& m, const std::string& dir) {
  auto built = build_flush(env, m, dir, some_deltas());
  if (!built) return std::unexpected(built.error());
  return complete_flush_segment(env, dir, 1, std::move(built->output));
}

TEST(SegmentCompletion, ManifestValidatesAgainstTheReturnedSegmentInfo) {
  TempDir tmp;
  MemtableHandle m = mixed_memtable();
  const std::string dir = segment_build_dir_path(tmp.path(), 1);
  // The number is padded to four digits, and the .tmp suffix marks the directory as a build in
  // progress.
  EXPECT_EQ(dir, tmp.path() + "/segments/seg_0001.tmp");
  auto info = build_and_complete(default_env(), *m, dir);
  // gtest evaluates the streamed text only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->node_count, 2u);
  EXPECT_EQ(info->edge_count, 2u);
  EXPECT_EQ(info->segment_format_version, 10u);

  auto manifest = read_segment_manifest(default_env(), dir);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_TRUE(validate_segment_manifest(*manifest));
  // Ties the two results together: the SegmentInfo handed back to the caller must agree with the
  // manifest read from disk.
  auto roots = verify_segment_manifest_root(*info, *manifest);
  EXPECT_TRUE(roots) << roots.error().to_string();
  EXPECT_EQ(manifest->build_kind, SegmentBuildKind::Flush);
  EXPECT_EQ(manifest->generation, 1u);
  EXPECT_GT(manifest->built_at_ms, 0);
  // Sorted by kind tag: the first record is NodeRecords, the container is
  // the one of kind 34 and degree_delta.dat sits at tag 23; the nodes'
  // sparse vectors bring the two posting files.
  EXPECT_EQ(manifest->components.front().kind.code(), K::NodeRecords);

  auto listing = default_env().list_dir(dir);
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const auto& e : *listing) names.push_back(e.name);
  // Directory listings come in no fixed order, so the names are sorted first. The comparison is
  // exact, which means that a leftover temporary file fails it just as a missing component does.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"degree_delta.dat", "planner_stats.dat",
                                             "segment.core", "segment_manifest.dat",
                                             "sparse_posting_index.dat", "sparse_postings.dat"}));
}

TEST(SegmentCompletion, SameMemtableBuildsIdenticalSegmentsApartFromBuildTime) {
  TempDir tmp;
  MemtableHandle m = mixed_memtable();
  const std::string a = tmp.file("a"), b = tmp.file("b");
  ASSERT_TRUE(build_and_complete(default_env(), *m, a));
  ASSERT_TRUE(build_and_complete(default_env(), *m, b));
  // These two files are compared byte for byte, so nothing that differs between runs, such as the
  // time or the directory, may enter them.
  for (const char* f : {"segment.core", "degree_delta.dat"}) {
    EXPECT_EQ(read_file(a + "/" + f), read_file(b + "/" + f)) << f;
  }
  auto ma = read_segment_manifest(default_env(), a);
  auto mb = read_segment_manifest(default_env(), b);
  ASSERT_TRUE(ma && mb);
  // The build time is the one field allowed to differ. Copying it across leaves any other
  // difference visible in the encoded bytes.
  mb->built_at_ms = ma->built_at_ms;
  EXPECT_EQ(*encode_segment_manifest_file(*ma), *encode_segment_manifest_file(*mb));
}

// The handle's length and payload_len are set from the same value because a mismatch between them
// is refused by the range checks, which would hide the problem a case is after.
ComponentRecord packed(K kind, uint64_t offset, uint64_t len = 8) {
  ComponentRecord r;
  r.kind = kind;
  r.handle = PackedRangeHandle{kZeroDigest, offset, len};
  r.payload_len = len;
  return r;
}

// The payload starts at 192, right behind the identity header; an offset of 0 would be refused for
// the container.
ComponentRecord external(K kind, std::string path, uint64_t len = 8) {
  ComponentRecord r;
  r.kind = kind;
  r.handle = ExternalHandle{std::move(path), 192, len};
  r.payload_len = len;
  return r;
}

// A list that passes: the fourteen required kinds packed back to back and
// the container.
std::vector<ComponentRecord> publishable() {
  // Fourteen kinds of 8 bytes take offsets 0 to 104 and leave offset at 112. The container is then
  // declared 64 bytes longer, 176, so that a case can add a packed record at [120, 128) without
  // overlapping or running past the end. KeyIndex sits at position 5, which one case below relies
  // on.
  std::vector<ComponentRecord> out;
  uint64_t offset = 0;
  for (K k : {K::NodeRecords, K::EdgeRecords, K::NodeMetadata, K::EdgeMetadata, K::Tombstones,
              K::KeyIndex, K::NodeLabelIndex, K::EdgeLabelIndex, K::EdgeTripleIndex,
              K::AdjOutIndex, K::AdjOutPostings, K::AdjInIndex, K::AdjInPostings,
              K::TimestampIndex}) {
    out.push_back(packed(k, offset));
    offset += 8;
  }
  out.push_back(external(K::PackedSegmentContainer, "segment.core", offset + 64));
  // external() leaves the trust class at its default, but the container is accepted only as
  // AuxiliaryBlob.
  out.back().trust_class = TrustClass::AuxiliaryBlob;
  return out;
}

TEST(SegmentCompletion, RequiredComponentCheckRefusals) {
  // The 7 in the text is the segment id passed to check_required_components below.
  const std::string prefix = "corrupt record: refusing to publish segment_manifest.dat for segment 7: ";
  auto drop = [](std::vector<ComponentRecord>& v, K k) {
    std::erase_if(v, [k](const ComponentRecord& r) { return r.kind.code() == k; });
  };
  struct Case {
    std::function<void(std::vector<ComponentRecord>&)> edit;
    std::string message;  // empty: accepted
  };
  // With both TimestampIndex and KeyIndex gone, KeyIndex is the one reported although it was
  // dropped second: the order follows the check, not the edits. An added vector blob needs
  // NodeVectorMetadata beside it, while that metadata alone is accepted.
  const std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[&](auto& v) { drop(v, K::PackedSegmentContainer); }, "missing packed core container"},
      {[&](auto& v) { drop(v, K::TimestampIndex); }, "missing required component TimestampIndex"},
      {[&](auto& v) { drop(v, K::TimestampIndex); drop(v, K::KeyIndex); },
       "missing required component KeyIndex"},
      {[](auto& v) { v[5] = external(K::KeyIndex, "key.dat"); },
       "required component KeyIndex is not packed"},
      {[](auto& v) { v.push_back(packed(K::NodeSparseVectorBlob, 120)); },
       "vector blob component is missing NodeVectorMetadata"},
      {[](auto& v) { v.push_back(packed(K::NodeVectorMetadata, 120)); }, ""},
      {[](auto& v) { v.push_back(external(K::NodeVectorMetadata, "vm.dat")); },
       "vector source truth component NodeVectorMetadata is not packed"},
      {[](auto& v) { v.push_back(external(K::EdgeWeightIndex, "w.dat")); },
       "component EdgeWeightIndex is not allowed as an external file"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case edits a new list, so the edits do not add up.
    auto records = publishable();
    cases[i].edit(records);
    auto r = check_required_components(7, records);
    if (cases[i].message.empty()) {
      EXPECT_TRUE(r) << i << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().to_string(), prefix + cases[i].message) << i;
    }
  }
  // Overlapping optional ranges are refused too (every range is checked).
  auto overlap = publishable();
  // The added range [4, 12) cuts into NodeRecords at [0, 8) and EdgeRecords at [8, 16). This
  // refusal is a ManifestError, unlike the corrupt record errors in the table.
  overlap.push_back(packed(K::EdgeWeightIndex, 4));
  auto r = check_required_components(7, overlap);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(EngineErrorKind::ManifestError)) << r.error().to_string();
}

TEST(SegmentCompletion, SyncsEachComponentDirectoryOnceInPathOrder) {
  TempDir tmp;
  ASSERT_TRUE(create_dir_all(default_env(), tmp.file("secondary_indexes")));
  ASSERT_TRUE(create_dir_all(default_env(), tmp.file("a-b")));
  // Two files share secondary_indexes, which must still be synced once. The records name that
  // directory before a-b, so the expected order comes from sorting and not from the list. Packed
  // records have no file of their own and add no directory.
  std::vector<ComponentRecord> records = publishable();
  records.push_back(external(K::NodePropertyEqualityIndex, "secondary_indexes/node_prop_eq_3.dat"));
  records.push_back(external(K::PlannerStats, "planner_stats.dat"));
  records.push_back(external(K::NodePropertyRangeIndex, "secondary_indexes/node_prop_range_4.dat"));
  records.push_back(external(K::DegreeDelta, "a-b/x.dat"));
  SyncRecordingEnv env;
  ASSERT_TRUE(sync_component_directories(env, records, tmp.path()));
  EXPECT_EQ(env.synced, (std::vector<std::string>{tmp.path(), tmp.file("a-b"),
                                                  tmp.file("secondary_indexes")}));
  // Cleared so that the second call is judged alone; segment.core is then the only external file,
  // which leaves just the segment directory.
  env.synced.clear();
  ASSERT_TRUE(sync_component_directories(env, publishable(), tmp.path()));
  EXPECT_EQ(env.synced, std::vector<std::string>{tmp.path()});
}

// Except those of the advisory planner_stats.dat, which only leave it out.
TEST(SegmentCompletion, EveryFailedFileSystemCallFailsTheBuild) {
  MemtableHandle m = mixed_memtable();
  // A clean run counts the calls of each kind.
  std::array<uint64_t, static_cast<size_t>(FsOp::kCount)> counts{};
  {
    TempDir tmp;
    FaultInjectionEnv env;
    ASSERT_TRUE(build_and_complete(env, *m, segment_build_dir_path(tmp.path(), 1)));
    // The array has one slot per operation, indexed by the enum value, with kCount giving its
    // size.
    for (size_t op = 0; op < counts.size(); ++op) counts[op] = env.calls(static_cast<FsOp>(op));
  }
  uint64_t runs = 0;
  for (size_t op = 0; op < counts.size(); ++op) {
    // skip is the number of calls let through before the failing one. If an operation was counted
    // 3 times, skip takes 0, 1 and 2, and each of the three calls fails in a run of its own.
    for (uint64_t skip = 0; skip < counts[op]; ++skip) {
      // A new directory and environment per run start the call counter at zero and keep the
      // remains of one failed build out of the next.
      TempDir tmp;
      FaultInjectionEnv env;
      env.fail_at(static_cast<FsOp>(op), skip);
      const std::string dir = segment_build_dir_path(tmp.path(), 1);
      auto info = build_and_complete(env, *m, dir);
      // Success despite a fault is accepted only when planner_stats.dat is absent. Such a run is
      // not added to runs.
      if (info && !std::filesystem::exists(dir + "/planner_stats.dat")) continue;
      ASSERT_FALSE(info) << "op " << op << " call " << skip << " was swallowed";
      EXPECT_TRUE(info.error().is(EngineErrorKind::IoError)) << info.error().to_string();
      // The message names the operation and the file.
      EXPECT_NE(info.error().message().find(tmp.path()), std::string::npos)
          << info.error().to_string();
      // Listed through default_env(), which carries no injected fault. A failed build may leave
      // its .tmp directory behind, but nothing under another name.
      auto top = default_env().list_dir(tmp.path());
      ASSERT_TRUE(top);
      for (const auto& e : *top) EXPECT_EQ(e.name, "segments");
      // When the fault hits before the directory is created there is nothing to list, so a failed
      // listing is accepted here.
      auto segs = default_env().list_dir(tmp.file("segments"));
      if (segs) {
        for (const auto& e : *segs) EXPECT_EQ(e.name, "seg_0001.tmp");
      }
      ++runs;
    }
  }
  // Keeps the test from passing without testing anything, as it would if the counts had come out
  // as zero.
  EXPECT_GT(runs, 20u);
}

}  // namespace segment_build_test
}  // namespace velstrand
