// Property sidecars of a segment: what the flush writes from the memtable's
// postings equals what the collectors rebuild from the stored records,
// lookups agree with a scan of the records, and publishing into a live
// segment survives a failure at every file-system call; so does publishing
// the segment's refreshed planner statistics once an index is Ready.
#include "segment/sidecar/property_sidecar_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "flush_fixture.h"
#include "memtable/memtable_declared_index.h"
#include "segment/format/segment_manifest.h"
#include "segment/read/segment_source.h"
#include "segment/sidecar/planner_stats_publish.h"
#include "segment/sidecar/property_sidecar_cache.h"
#include "segment/sidecar/property_sidecar_components.h"
#include "util/fault_env.h"

namespace velstrand {
namespace property_sidecar_build_test {

using testing::flush_edge;
using testing::flush_node;
using K = ComponentKindCode;

// The state is Building, for which the flush still writes a sidecar but the planner statistics are
// not refreshed. Tests of the statistics switch their copies to Ready with all_ready.
SecondaryIndexManifestEntry decl(uint64_t id, bool edge, SecondaryIndexKind kind, std::string key) {
  SecondaryIndexManifestEntry d;
  d.index_id = id;
  d.target = edge ? SecondaryIndexTarget::edge_property(1, std::move(key))
                  : SecondaryIndexTarget::node_property(1, std::move(key));
  d.kind = kind;
  d.state = SecondaryIndexState::Building;
  return d;
}

// The ranges are small so that values repeat and the same number turns up in several types: a draw
// of 28 in the float64 case gives 28 / 4 - 5 = 2, which int64 and uint64 can yield too. Strings,
// null and NaN are mixed in to test what the numeric range index leaves out.
PropValue random_value(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return PropValue::int64(static_cast<int64_t>(rng() % 20) - 10);
    case 1: return PropValue::uint64(rng() % 10);
    case 2: return PropValue::float64(static_cast<double>(rng() % 40) / 4 - 5);
    case 3: return PropValue::string(std::to_string(rng() % 5));
    case 4: return PropValue::null();
    default: return PropValue::float64(std::numeric_limits<double>::quiet_NaN());
  }
}

// Next to the segment, the fixture keeps a plain map of what label 1 should hold. Every write to
// the memtable that affects a label 1 value must be mirrored there, as the lookup tests take the
// maps as the truth.
struct Fixture {
  testing::TempDir tmp;
  std::vector<SecondaryIndexManifestEntry> decls = {
      decl(1, false, SecondaryIndexKind::Equality, "v"), decl(2, false, SecondaryIndexKind::Range, "v"),
      decl(3, true, SecondaryIndexKind::Equality, "v"), decl(4, true, SecondaryIndexKind::Range, "v")};
  MemtableHandle memtable = empty_memtable();
  // id -> value, of the label's records that hold the property.
  std::map<uint64_t, PropValue> node_values, edge_values;
  std::string dir;
  SegmentInfo info;
  SegmentReaderHandle reader;

  explicit Fixture(Env& env = default_env()) {
    for (const auto& d : decls) memtable_add_index_declaration(*memtable, d);
    // The seed is fixed and this engine's sequence is set by the standard, so a failure repeats
    // with the same values.
    std::mt19937_64 rng(26);
    EngineSeq seq = 1;
    for (NodeId id = 1; id <= 400; ++id) {
      NodeRecord n = flush_node(id, {id % 5 == 0 ? LabelId{2} : LabelId{1}}, fmt::format("k{}", id));
      // Multiples of 7 hold no property and multiples of 5 carry label 2; both stay out of
      // node_values, though label 2 nodes are written with a value to show that the label filter
      // works.
      if (id % 7 != 0) {
        PropValue v = random_value(rng);
        n.props.emplace("v", v);
        if (id % 5 != 0) node_values[id] = v;
      }
      apply_op_to_memtable(*memtable, n, seq++);
    }
    // Rewrites and deletes: only the newest live version is indexed.
    for (NodeId id = 1; id <= 400; id += 13) {
      // Skipping these ids means a rewrite replaces a value that is already in the map, and
      // neither adds an id nor changes a label. Of the ids 1, 14, 27 and 40, for example, 14 and
      // 40 are passed over.
      if (id % 5 == 0 || id % 7 == 0) continue;
      NodeRecord n = flush_node(id, {1}, fmt::format("k{}", id));
      n.props.emplace("v", PropValue::int64(99));
      node_values[id] = PropValue::int64(99);
      apply_op_to_memtable(*memtable, n, seq++);
    }
    apply_op_to_memtable(*memtable, WalDeleteNode{2, 1000}, seq++);
    // Node 2 was in the map with a value, so the delete has to be mirrored here. This leaves 273
    // nodes.
    node_values.erase(2);
    for (EdgeId id = 1; id <= 100; ++id) {
      EdgeRecord e = flush_edge(id, 1, 3, id % 3 == 0 ? 2 : 1);
      PropValue v = random_value(rng);
      e.props.emplace("v", v);
      // Every edge holds a value, but a third of them carry the other label and must not show up
      // in the edge indexes, which leaves 67.
      if (id % 3 != 0) edge_values[id] = v;
      apply_op_to_memtable(*memtable, e, seq++);
    }
    dir = tmp.file("seg_0001");
    FlushLiveMaps live = collect_flush_live_maps(*memtable);
    FlushSegmentInput in;
    in.build_dir = dir;
    in.segment_id = 1;
    in.memtable = memtable.get();
    in.live = &live;
    in.declarations = decls;
    auto out = write_flush_segment(env, in);
    EXPECT_TRUE(out) << out.error().to_string();
    auto done = complete_flush_segment(env, dir, 1, std::move(*out));
    EXPECT_TRUE(done) << done.error().to_string();
    info = *done;
    reopen(env);
  }

  void reopen(Env& env = default_env()) {
    // The ASSERT leaves only this method, so after a failed open the previous reader stays in
    // place and the caller carries on with it.
    auto r = open_segment(env, dir, info, std::nullopt, decls);
    ASSERT_TRUE(r) << r.error().to_string();
    reader = *r;
  }
  const LoadedSegment& seg() const { return *loaded_segment_of(*reader); }

  // Copies the payload out, so the bytes do not depend on the reader staying open.
  Bytes payload_of(const SecondaryIndexManifestEntry& d) {
    auto kind = *property_sidecar_kind(d);
    auto p = seg().components().open_sidecar_component(nullptr, ComponentKind(kind, d.index_id));
    EXPECT_TRUE(p.has_value());
    auto b = p->bytes();
    return Bytes(b.begin(), b.end());
  }
};

TEST(PropertySidecarBuild, FlushPostingsEqualARebuildFromTheRecords) {
  Fixture f;
  for (const auto& d : f.decls) {
    Bytes written = f.payload_of(d);
    // Built by reading the segment's stored records, a different path from the memtable postings
    // that the flush used. Equal bytes therefore check both the set of ids and their order.
    auto rebuilt = build_property_sidecar_payload(f.seg(), d);
    ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
    EXPECT_EQ(written, *rebuilt) << "index " << d.index_id;
    EXPECT_EQ(*check_property_sidecar(f.seg(), d), true);
  }
}

TEST(PropertySidecarBuild, LookupsAgreeWithAScanOfTheRecords) {
  Fixture f;
  for (bool edge : {false, true}) {
    const auto& values = edge ? f.edge_values : f.node_values;
    // The declarations are laid out as node equality, node range, edge equality, edge range, so
    // the edge pair starts at 2.
    Bytes eq = f.payload_of(f.decls[edge ? 2 : 0]);
    Bytes range = f.payload_of(f.decls[edge ? 3 : 1]);
    std::mt19937_64 rng(3);
    for (int q = 0; q < 60; ++q) {
      PropValue probe = random_value(rng);
      std::vector<uint64_t> want, got;
      // The map is walked in ascending id order and the result is compared without sorting, so the
      // ids read from the equality group must be ascending too.
      for (const auto& [id, v] : values) {
        if (prop_values_equal(v, probe)) want.push_back(id);
      }
      // The sidecar is keyed by hash, so a group holds candidates only. Each one is compared with
      // its real value before it counts, since different values can share a hash. When there is no
      // group, got stays empty and must match an empty scan.
      if (auto g = *find_equality_group(eq, prop_value_hash(probe))) {
        std::vector<uint64_t> candidates = *read_equality_group_ids(eq, *g);
        for (uint64_t id : candidates) {
          auto it = values.find(id);
          ASSERT_NE(it, values.end()) << id;  // never an id without the value's hash
          if (prop_values_equal(it->second, probe)) got.push_back(id);
        }
      }
      EXPECT_EQ(got, want);

      // (-3, 2]
      std::vector<uint64_t> in_range, scanned;
      for (const auto& [id, v] : values) {
        auto lo = compare_numeric_values(v, PropValue::int64(-3));
        auto hi = compare_numeric_values(v, PropValue::int64(2));
        // The lower bound is exclusive and the upper inclusive: -3 is left out, -2.75 and 2 are
        // kept. Values that cannot be compared with a number, or that have no sort key, are not in
        // the range.
        if (lo && hi && *lo > 0 && *hi <= 0 && numeric_range_sort_key(v)) in_range.push_back(id);
      }
      RangeKeyBound lower{*numeric_range_sort_key(PropValue::int64(-3)), RangeBoundKind::Exclusive};
      RangeKeyBound upper{*numeric_range_sort_key(PropValue::int64(2)), RangeBoundKind::Inclusive};
      // The page size of 1000 is above the number of records on either side, so a single page
      // holds the whole range and no resume point is needed.
      auto page = *range_sidecar_scan(range, [](uint64_t) { return false; }, lower, upper, std::nullopt, 1000);
      for (const auto& e : page) scanned.push_back(e.id);
      // The scan returns entries in key order, while the expected list is in id order.
      std::sort(scanned.begin(), scanned.end());
      EXPECT_EQ(scanned, in_range);
    }
  }
}

TEST(PropertySidecarBuild, DamageFoundByTheCheckIsRecordedOnTheSegment) {
  Fixture f;
  const auto& d = f.decls[0];
  const std::string path = f.dir + "/" + property_sidecar_relative_path(*property_sidecar_kind(d), 1);
  {
    // Existing mode edits the file in place, so the size and the manifest stay as they were and
    // only the content is wrong.
    auto file = default_env().open_writable(path, WriteMode::Existing);
    ASSERT_TRUE(file);
    const uint8_t huge[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
    ASSERT_TRUE((*file)->write_at(192, huge));
    ASSERT_TRUE((*file)->close());
  }
  f.reopen();
  auto checked = check_property_sidecar(f.seg(), d);
  ASSERT_FALSE(checked);
  // Recorded: the segment reads the sidecar as unusable from now on.
  EXPECT_FALSE(f.seg().components().get_state(ComponentKind(*property_sidecar_kind(d), 1)).usable());
  // The second check fails as well. It does not fall back to reporting a sidecar that is merely
  // absent.
  EXPECT_FALSE(check_property_sidecar(f.seg(), d));
}

TEST(PropertySidecarCache, CachedLookupsMatchTheRecordsAndDamageIsReportedByEveryLaterLookup) {
  Fixture f;
  const LoadedSegment& seg = f.seg();
  // Equality: every value's group holds exactly the ids whose value has its
  // hash; a seek walks the group in order.
  for (const auto& [id, v] : f.node_values) {
    auto g = lookup_equality_group(seg, 1, false, prop_value_hash(v));
    ASSERT_TRUE(g) << g.error().to_string();
    ASSERT_EQ(g->state, EqualityGroupLookup::State::Group);
    std::vector<uint64_t> walked;
    uint64_t pos = 0, min = 0;
    // Each hit gives a position and an id, and the next seek starts one past both. For a group of
    // 5 and 9, the hit on 5 makes the next seek ask for ids from 6 on, and it returns 9; the seek
    // after that finds nothing and ends the loop. Without the step forward, the same posting would
    // come back forever.
    while (auto hit = *seek_equality_postings(seg, 1, false, g->group, pos, min)) {
      walked.push_back(hit->second);
      pos = hit->first + 1;
      min = hit->second + 1;
    }
    // The group may also hold other ids whose values have the same hash, so this looks for the id
    // among them and does not expect it alone.
    EXPECT_NE(std::find(walked.begin(), walked.end(), id), walked.end());
    EXPECT_EQ(*equality_sidecar_value_count(seg, 1, prop_value_hash(v)), walked.size());
  }
  // NoMatch is an answer from a sidecar that has no such value. Unavailable, as for the undeclared
  // index 77 below, is no answer at all, and a caller must then read the records and not assume
  // that there are no rows.
  EXPECT_EQ(lookup_equality_group(seg, 1, false, prop_value_hash(PropValue::string("absent")))->state,
            EqualityGroupLookup::State::NoMatch);
  EXPECT_EQ(lookup_equality_group(seg, 77, false, 1)->state, EqualityGroupLookup::State::Unavailable);
  EXPECT_TRUE(load_equality_sidecar(seg, 1, false));
  EXPECT_FALSE(load_equality_sidecar(seg, 77, false));

  // Range: pages of 16 through every entry, against the records.
  std::vector<uint64_t> want, got;
  for (const auto& [id, v] : f.edge_values) {
    // Strings and other values without a numeric sort key are left out of the range index.
    if (numeric_range_sort_key(v)) want.push_back(id);
  }
  std::optional<RangeSidecarEntry> resume;
  for (;;) {
    auto page = range_sidecar_ids(seg, 4, true, RangeKeyBound::unbounded(), RangeKeyBound::unbounded(), resume, 16);
    ASSERT_TRUE(page && *page);
    for (const auto& e : **page) got.push_back(e.id);
    // A short page marks the end. If the entries were an exact multiple of 16, one more page would
    // come back empty and end the loop. Otherwise the last entry is the resume point, and the scan
    // goes on after it; a repeated entry would make the final comparison fail.
    if ((*page)->size() < 16) break;
    resume = (*page)->back();
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // Damage met by a lookup: the error once, then unavailable, and the
  // segment's coverage reads Corrupt.
  Fixture g;  // a segment whose sidecar is damaged before its first use
  const std::string gpath = g.dir + "/" + property_sidecar_relative_path(K::EdgePropertyRangeIndex, 4);
  {
    auto file = default_env().open_writable(gpath, WriteMode::Existing);
    ASSERT_TRUE(file);
    auto size = (*file)->size();
    ASSERT_TRUE(size);
    // One byte is cut off the end, so the header stays whole but the file no longer has its
    // recorded length.
    ASSERT_TRUE((*file)->truncate(*size - 1));
    ASSERT_TRUE((*file)->close());
  }
  g.reopen();
  g.reader->refresh_sidecar_availability(g.decls[3]);
  const LoadedSegment& damaged = g.seg();
  auto first = range_sidecar_ids(damaged, 4, true, RangeKeyBound::unbounded(), RangeKeyBound::unbounded(),
                                 std::nullopt, 10);
  if (first) {
    // The identity check at open already refused the shortened file.
    EXPECT_FALSE(*first);
  } else {
    // Later reads report the damage the first one recorded.
    auto second = range_sidecar_ids(damaged, 4, true, RangeKeyBound::unbounded(), RangeKeyBound::unbounded(),
                                    std::nullopt, 10);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), first.error().to_string());
  }
  // Both branches above must lead here: however the damage was found, the planner must not see
  // this index as usable.
  EXPECT_NE(g.reader->sidecar_coverage(4, 1, 1), SidecarCoverage::Available);
}

// Publication into a live segment, failing each file-system call in turn:
// every failure is an error, and the segment reopens either as before or
// with the new sidecar, never half of it; a later attempt succeeds.
TEST(PropertySidecarBuild, PublicationFaultsLeaveTheSegmentConsistent) {
  Fixture f;
  // Covers the same property as index 1 but has a new id, so it needs a file and a manifest record
  // of its own.
  SecondaryIndexManifestEntry added = decl(5, false, SecondaryIndexKind::Equality, "v");
  std::vector<SecondaryIndexManifestEntry> with_added = f.decls;
  with_added.push_back(added);
  for (FsOp op : {FsOp::OpenWritable, FsOp::Append, FsOp::WriteAt, FsOp::Sync, FsOp::Rename, FsOp::SyncDir,
                  FsOp::CreateDir, FsOp::OpenReadable, FsOp::Read, FsOp::Stat}) {
    for (uint64_t skip = 0; skip < 6; ++skip) {
      FaultInjectionEnv env;
      // Ten kinds of call and six positions give 60 rounds. Where publishing makes fewer calls of
      // a kind than skip asks for, the fault does not fire and the publish succeeds, so r may go
      // either way.
      env.fail_at(op, skip);
      Result<void> r = publish_property_sidecar(env, f.dir, f.seg(), f.info, added);
      // The faults are cleared before the state is examined; the checks below also go through the
      // default environment, so they see only what the publish left on disk.
      env.clear_all();
      auto reopened = open_segment(default_env(), f.dir, f.info, std::nullopt, with_added);
      ASSERT_TRUE(reopened) << "op " << int(op) << " skip " << skip << ": " << reopened.error().to_string();
      auto present = check_property_sidecar(*loaded_segment_of(**reopened), added);
      // The result may be true or false, but an error would mean a sidecar that is listed and
      // damaged, the half-published state that must not occur.
      ASSERT_TRUE(present) << present.error().to_string();
      if (!r) {
        // A failure before the manifest's rename leaves it unlisted.
        auto m = read_segment_manifest(default_env(), f.dir);
        ASSERT_TRUE(m);
      }
      // A failed attempt can leave files that the manifest does not list. Sweeping in each round
      // keeps them from piling up and upsetting the file count at the end.
      ASSERT_TRUE(sweep_unlisted_sidecar_files(default_env(), f.dir));
      // This depends on what is on disk and not on r, because a publish can report an error after
      // its manifest has already taken effect. Without the undo, later rounds would start with the
      // index already present.
      if (*present) {
        // Undo for the next round: drop the component again.
        ASSERT_TRUE(*remove_index_components(default_env(), f.dir, added.index_id));
      }
    }
  }
  ASSERT_TRUE(publish_property_sidecar(default_env(), f.dir, f.seg(), f.info, added));
  auto reopened = open_segment(default_env(), f.dir, f.info, std::nullopt, with_added);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(*check_property_sidecar(*loaded_segment_of(**reopened), added));
  // Only listed files stay behind.
  auto listed = read_segment_manifest(default_env(), f.dir);
  ASSERT_TRUE(listed);
  size_t sidecar_records = 0;
  for (const auto& r : listed->components) {
    if (r.kind.has_index_id()) ++sidecar_records;
  }
  auto files = default_env().list_dir(f.dir + "/" + kSecondaryIndexDirName);
  ASSERT_TRUE(files);
  // Compares the directory with the manifest in number: the fixture's four sidecars and the added
  // one, with nothing left over from the failed rounds.
  EXPECT_EQ(files->size(), sidecar_records);
}


// The open checks only headers; damage past the header is found by the
// whole-payload check before the first lookup, which then errs once and
// leaves the sidecar unavailable, so reads fall back to the records.
TEST(PropertySidecarCache, DamagePastTheHeaderPassesTheOpenCheckAndIsCaughtAtFirstUse) {
  struct Case {
    size_t decl;  // index into the fixture's declarations
    uint64_t at;  // payload offset of the damage
  };
  // Equality: group 0's hash above group 1's; range: entry 0's key bytes
  // overwritten (out of order, or no valid key).
  for (const Case c : {Case{0, 8}, Case{3, 8}}) {
    // Each case gets its own segment, because the damage stays in the file and is also recorded on
    // the reader.
    Fixture f;
    const auto& d = f.decls[c.decl];
    const bool eq = d.kind == SecondaryIndexKind::Equality;
    const std::string path = f.dir + "/" + property_sidecar_relative_path(*property_sidecar_kind(d), d.index_id);
    {
      auto file = default_env().open_writable(path, WriteMode::Existing);
      ASSERT_TRUE(file);
      const uint8_t high[8] = {0x05, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      // The offset is counted from the end of the component header, so the header remains valid
      // and the open has nothing to object to.
      ASSERT_TRUE((*file)->write_at(kComponentHeaderLen + c.at, high));
      ASSERT_TRUE((*file)->close());
    }
    f.reopen();
    const LoadedSegment& seg = f.seg();
    const bool edge = d.target.is_edge();
    auto header = check_sidecar_header(seg, d.index_id, edge, eq);
    ASSERT_TRUE(header) << header.error().to_string();
    EXPECT_TRUE(*header);
    // Gives three outcomes: true when the sidecar answered, false when it is unavailable, and an
    // error for damage. VS_TRY returns the error from the lambda, hence the explicit return type.
    // The hash 1 need not exist, as a NoMatch also counts as an answer.
    auto use = [&]() -> Result<bool> {
      if (eq) {
        auto g = VS_TRY(lookup_equality_group(seg, d.index_id, edge, 1));
        return g.state != EqualityGroupLookup::State::Unavailable;
      }
      auto r = VS_TRY(range_sidecar_ids(seg, d.index_id, edge, RangeKeyBound::unbounded(),
                                        RangeKeyBound::unbounded(), std::nullopt, 8));
      return r.has_value();
    };
    auto first = use();
    ASSERT_FALSE(first) << "index " << d.index_id;
    EXPECT_EQ(first.error().kind(), EngineErrorKind::CorruptRecord);
    auto second = use();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), first.error().to_string());
    EXPECT_EQ(seg.components().get_state(ComponentKind(*property_sidecar_kind(d), d.index_id)).state,
              ComponentAvailability::State::CorruptIdentity);
  }
}

// --- refreshed planner statistics of a live segment ---

std::vector<SecondaryIndexManifestEntry> all_ready(std::vector<SecondaryIndexManifestEntry> decls) {
  // The list is taken by value, so the fixture's declarations stay Building and a test can use
  // both forms side by side.
  for (auto& d : decls) d.state = SecondaryIndexState::Ready;
  return decls;
}

// Returns null when the reader holds anything other than loaded statistics. The pointer leads into
// the reader, so it is valid only while that reader is kept.
const SegmentPlannerStatsV1* loaded_stats(const SegmentReaderHandle& reader) {
  const auto* loaded = std::get_if<PlannerStatsLoaded>(&reader->planner_stats());
  return loaded ? &loaded->record : nullptr;
}

TEST(PlannerStatsPublication, SkipsWhatItCannotDescribeAndRefusesADamagedSidecar) {
  Fixture f;
  const auto ready = all_ready(f.decls);
  SecondaryIndexManifestEntry other_kind = ready[0];
  other_kind.kind = SecondaryIndexKind::Range;
  // Index 9 is Ready and will be listed, but no sidecar was ever written for it, so the missing
  // file is the only reason left to skip it.
  SecondaryIndexManifestEntry without_sidecar = decl(9, false, SecondaryIndexKind::Equality, "v");
  without_sidecar.state = SecondaryIndexState::Ready;
  auto with_nine = ready;
  with_nine.push_back(without_sidecar);
  const std::vector<SecondaryIndexManifestEntry> tail(ready.begin() + 1, ready.end());
  // Each case breaks one condition for publishing: the state, the presence in the list, a matching
  // kind, or a sidecar to describe.
  struct Case {
    const char* name;
    SecondaryIndexManifestEntry declaration;
    std::vector<SecondaryIndexManifestEntry> list;
  } cases[] = {
      {"building", f.decls[0], f.decls},
      {"not listed", ready[0], tail},
      {"listed with another kind", other_kind, ready},
      {"no sidecar", without_sidecar, with_nine},
  };
  for (const Case& c : cases) {
    auto r = publish_segment_optional_components(default_env(), f.dir, f.seg(), c.declaration, c.list);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, OptionalPublishOutcome::Skipped) << c.name;
    // Skipping is a success that writes nothing, so the manifest is still the first generation
    // written by the flush.
    EXPECT_EQ(read_segment_manifest(default_env(), f.dir)->generation, 1u) << c.name;
  }

  const std::string path = f.dir + "/" + property_sidecar_relative_path(*property_sidecar_kind(ready[1]), 2);
  {
    auto file = default_env().open_writable(path, WriteMode::Existing);
    ASSERT_TRUE(file);
    const uint8_t huge[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
    ASSERT_TRUE((*file)->write_at(192, huge));
    ASSERT_TRUE((*file)->close());
  }
  // The reader is replaced so that the damaged file is examined afresh and not through what the
  // old reader may already have checked.
  f.reopen();
  auto r = publish_segment_optional_components(default_env(), f.dir, f.seg(), ready[1], ready);
  ASSERT_FALSE(r);
  // Damage is an error where a missing sidecar is only a skip. It is also recorded on the segment,
  // and the manifest is not touched.
  EXPECT_EQ(r.error().kind(), EngineErrorKind::CorruptRecord);
  EXPECT_FALSE(f.seg().components().get_state(ComponentKind(K::NodePropertyRangeIndex, 2)).usable());
  EXPECT_EQ(read_segment_manifest(default_env(), f.dir)->generation, 1u);
}

TEST(PlannerStatsPublication, EachReadyIndexAddsItsSectionUnderANewGeneration) {
  Fixture f;
  const auto ready = all_ready(f.decls);
  // Index 1 is published first, then index 2, giving generations 2 and 3. The reader is reopened
  // after each so that the next publish starts from the manifest just written.
  for (size_t i = 0; i < 2; ++i) {
    auto r = publish_segment_optional_components(default_env(), f.dir, f.seg(), ready[i], ready);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, OptionalPublishOutcome::Published);
    auto m = read_segment_manifest(default_env(), f.dir);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->generation, 2 + i);
    EXPECT_EQ(m->build_kind, SegmentBuildKind::SecondaryIndexRefresh);
    std::vector<std::string> stats_files;
    for (const auto& rec : m->components) {
      if (rec.kind == ComponentKind(K::PlannerStats)) {
        stats_files.push_back(std::get<ExternalHandle>(rec.handle).relative_path);
      }
    }
    // Exactly one statistics record may be listed, and its file name carries the generation padded
    // to 16 digits, so a new file does not overwrite the one still in use.
    EXPECT_EQ(stats_files, std::vector<std::string>{fmt::format("planner_stats.g{:016}.dat", 2 + i)});
    f.reopen();
  }
  // Both the file from the flush and the one from the first round must be gone, since the manifest
  // now lists only that of generation 3.
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/planner_stats.dat"));
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/planner_stats.g0000000000000002.dat"));

  auto reopened = open_segment(default_env(), f.dir, f.info, std::nullopt, ready);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  const SegmentPlannerStatsV1* stats = loaded_stats(*reopened);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->build_kind, PlannerStatsBuildKind::SecondaryIndexRefresh);
  EXPECT_EQ(stats->declared_indexes.size(), 4u);
  EXPECT_FALSE(stats->node_label_stats.empty());
  // The expected values are computed straight from the sidecar payloads, independently of what was
  // published.
  const PropertySidecarStats eq = property_sidecar_planner_stats(ready[0], f.payload_of(ready[0]));
  const PropertySidecarStats range = property_sidecar_planner_stats(ready[1], f.payload_of(ready[1]));
  ASSERT_TRUE(eq.equality && range.range);
  // Guards against a comparison that would pass merely because both sides are empty.
  EXPECT_GT(eq.equality->total_postings, 0u);
  // Index 1 was published in the first round, so finding it here shows that the second publish
  // carried the earlier section over and did not replace it.
  EXPECT_EQ(stats->equality_index_stats, std::vector{*eq.equality});
  EXPECT_EQ(stats->range_index_stats, std::vector{*range.range});
}

TEST(PlannerStatsPublication, FaultsLeaveTheSegmentOpenableWithOldOrNewStatistics) {
  Fixture f;
  const auto ready = all_ready(f.decls);
  int failures = 0;
  for (FsOp op : {FsOp::OpenWritable, FsOp::Append, FsOp::WriteAt, FsOp::Sync, FsOp::Rename, FsOp::SyncDir,
                  FsOp::OpenReadable, FsOp::Read, FsOp::Stat, FsOp::Map}) {
    for (uint64_t skip = 0; skip < 4; ++skip) {
      FaultInjectionEnv env;
      env.fail_at(op, skip);
      auto r = publish_segment_optional_components(env, f.dir, f.seg(), ready[0], ready);
      env.clear_all();
      auto reopened = open_segment(default_env(), f.dir, f.info, std::nullopt, ready);
      ASSERT_TRUE(reopened) << "op " << int(op) << " skip " << skip << ": " << reopened.error().to_string();
      const SegmentPlannerStatsV1* stats = loaded_stats(*reopened);
      // After a successful round the new statistics must load. After a failed one they may be
      // missing, and the segment only has to open.
      if (r) {
        ASSERT_EQ(*r, OptionalPublishOutcome::Published);
        ASSERT_NE(stats, nullptr) << "op " << int(op) << " skip " << skip;
      }
      if (stats) {
        // The same index is published again and again, so more than one section would mean that a
        // repeat was appended where it should replace the old one.
        EXPECT_EQ(stats->equality_index_stats.size(), 1u);
      }
      failures += r ? 0 : 1;
      // A round may have changed the manifest, even one that failed, so the next publish has to
      // start from a reader of the current state.
      f.reopen();
    }
  }
  // Some of the 40 rounds succeed because the fault does not fire. This makes sure that enough of
  // them did fail for the test to mean something.
  EXPECT_GT(failures, 10);
}

}  // namespace property_sidecar_build_test
}  // namespace velstrand
