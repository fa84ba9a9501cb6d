// Compound sidecars of a segment: what the flush writes from the memtable's
// postings equals what the grouped builder rebuilds from the stored
// records; publishing into a live segment; the checks record damage so that
// lookups then read the sidecar as absent; the estimates; a sidecar is
// mapped once for its reader's life.
#include "segment/sidecar/compound_sidecar_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "flush_fixture.h"
#include "index/compound_sidecar_read.h"
#include "memtable/memtable_declared_index.h"
#include "segment/format/segment_manifest.h"
#include "segment/read/segment_source.h"
#include "segment/sidecar/compound_sidecar_components.h"
#include "segment/sidecar/compound_sidecar_lookup.h"
#include "segment/sidecar/property_sidecar_cache.h"
#include "util/fault_env.h"

namespace velstrand {
namespace compound_sidecar_build_test {

using testing::flush_edge;
using testing::flush_node;
using F = SecondaryIndexFieldManifest;

// The state is Ready because the flush writes planner statistics only for Ready declarations; a
// test that needs another state changes its own copy.
SecondaryIndexManifestEntry decl(uint64_t id, SecondaryIndexTarget target, SecondaryIndexKind kind) {
  SecondaryIndexManifestEntry d;
  d.index_id = id;
  d.target = std::move(target);
  d.kind = kind;
  d.state = SecondaryIndexState::Ready;
  return d;
}

// The constructor flushes one memtable into segment 1 and opens it, so each test starts from real
// files on disk. The first three declarations are compound (node equality, node range, edge
// equality); the fourth covers a single property and serves as the case without a compound
// sidecar. Members are destroyed in reverse order, so the reader goes before the memtable and the
// directory its files live in.
struct Fixture {
  testing::TempDir tmp;
  std::vector<SecondaryIndexManifestEntry> decls = {
      decl(1, SecondaryIndexTarget::node_field_index(1, {F::property("v"), F::node_metadata(NodeMetadataField::Key)}),
           SecondaryIndexKind::Equality),
      decl(2,
           SecondaryIndexTarget::node_field_index(
               1, {F::node_metadata(NodeMetadataField::Weight), F::node_metadata(NodeMetadataField::Id)}),
           SecondaryIndexKind::Range),
      decl(3, SecondaryIndexTarget::edge_field_index(1, {F::edge_metadata(EdgeMetadataField::To), F::property("v")}),
           SecondaryIndexKind::Equality),
      decl(4, SecondaryIndexTarget::node_property(1, "v"), SecondaryIndexKind::Equality)};
  MemtableHandle memtable = empty_memtable();
  std::string dir;
  SegmentInfo info;
  SegmentReaderHandle reader;

  Fixture() {
    // Declarations go in before any record is applied, so the memtable keeps its postings for them
    // as the writes arrive.
    for (const auto& d : decls) memtable_add_index_declaration(*memtable, d);
    EngineSeq seq = 1;
    for (NodeId id = 1; id <= 200; ++id) {
      NodeRecord n = flush_node(id, {id % 5 == 0 ? LabelId{2} : LabelId{1}, 3}, fmt::format("k{}", id));
      // Nodes whose id is a multiple of 3 hold no v. They still count in index 1, whose entries
      // equal the number of label 1 nodes, so a missing property has to be encoded in the key and
      // not skipped.
      if (id % 3 != 0) n.props.emplace("v", PropValue::int64(static_cast<int64_t>(id % 4)));
      n.weight = static_cast<float>(id % 6);
      apply_op_to_memtable(*memtable, n, seq++);
    }
    // Rewrites 19 nodes: 1, 12, 23 and so on up to 199. Their sequence numbers are higher, so
    // these versions win. Ids 45, 100 and 155 are multiples of 5 and so move from label 2 to label
    // 1, which the expected count of 162 relies on.
    for (NodeId id = 1; id <= 200; id += 11) {
      NodeRecord n = flush_node(id, {1}, fmt::format("k{}", id));
      n.props.emplace("v", PropValue::string("moved"));
      apply_op_to_memtable(*memtable, n, seq++);
    }
    // Node 4 has label 1 and is not among the rewritten ids, so its deletion takes exactly one row
    // out of the label.
    apply_op_to_memtable(*memtable, WalDeleteNode{4, 1000}, seq++);
    for (EdgeId id = 1; id <= 80; ++id) {
      EdgeRecord e = flush_edge(id, 1, 1 + id % 7, id % 4 == 0 ? 2 : 1);
      e.props.emplace("v", PropValue::int64(static_cast<int64_t>(id % 3)));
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
    auto out = write_flush_segment(default_env(), in);
    // This is EXPECT because the fatal ASSERT macros cannot be used in a constructor. The streamed
    // error text is evaluated only on failure, so error() is not called on a successful result.
    EXPECT_TRUE(out) << out.error().to_string();
    info = complete_flush_segment(default_env(), dir, 1, std::move(*out)).value();
    reopen();
  }

  // Opens a new reader over the files as they are now, with nothing carried over from the old one.
  // References taken earlier through seg() belong to the old reader, so fetch them again after
  // this call.
  void reopen(Env& env = default_env()) { reader = open_segment(env, dir, info, std::nullopt, decls).value(); }
  const LoadedSegment& seg() const { return *loaded_segment_of(*reader); }

  // Returns a copy of the sidecar's payload, which stays valid across reopen(). The kind is
  // dereferenced without a check, so d must be one of the compound declarations.
  Bytes payload_of(const SecondaryIndexManifestEntry& d) {
    auto p = seg().components().open_sidecar_component(nullptr, ComponentKind(*compound_sidecar_kind(d), d.index_id));
    EXPECT_TRUE(p.has_value());
    // An empty payload lets the caller's comparison fail in the normal way, where reading through
    // the missing component would be undefined.
    if (!p) return {};
    auto b = p->bytes();
    return Bytes(b.begin(), b.end());
  }

  // Runs the grouped builder over the label 1 rows of this one segment. The result has one entry
  // per declaration, in the order of ds, and each entry can fail by itself. All of ds must be on
  // the side that edge names, or the entries of the other side come back as errors.
  std::vector<Result<CompoundEntryGroup>> rebuild(std::span<const SecondaryIndexManifestEntry* const> ds, bool edge) {
    const LoadedSegment* sources[] = {&seg()};
    if (edge) return build_edge_compound_sidecar_entries(sources, segment_edge_field_rows(seg(), 1).value(), ds);
    return build_node_compound_sidecar_entries(sources, segment_node_field_rows(seg(), 1).value(), ds);
  }
};

TEST(CompoundSidecarBuild, FlushSidecarsEqualARebuildFromTheRecords) {
  Fixture f;
  // Stops at 3 because the fourth declaration has no compound sidecar to compare.
  for (size_t i = 0; i < 3; ++i) {
    const SecondaryIndexManifestEntry& d = f.decls[i];
    const SecondaryIndexManifestEntry* one[] = {&d};
    auto built = f.rebuild(one, d.target.is_edge());
    ASSERT_EQ(built.size(), 1u);
    ASSERT_TRUE(built[0]) << built[0].error().to_string();
    // The payload depends on the declaration as well as the entries, so the context must carry the
    // same fields, id, fingerprint, side and kind that the flush used; otherwise the byte
    // comparison below would fail even with equal entries.
    const CompoundSidecarContext c{d.target.fields, d.index_id, index_declaration_fingerprint(d), d.target.is_edge(),
                                   d.kind};
    EXPECT_EQ(f.payload_of(d), encode_compound_sidecar(c, *built[0]).value()) << "index " << d.index_id;
    EXPECT_EQ(check_compound_sidecar(f.seg(), d).value(), true);
    EXPECT_EQ(validate_existing_compound_sidecar(f.seg(), d).value(), true);
    auto stats = validate_compound_sidecar_stats(f.seg(), d).value();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->coverage, DeclaredIndexRuntimeCoverageState::Available);
    // Ties the stored statistics to the rebuilt entries, so a posting count that drifted from the
    // payload would show up here.
    EXPECT_EQ(stats->total_postings, built[0]->size());
  }
  // Label 1 rows: 160 nodes, 3 moved from label 2 by the rewrites, 1 deleted.
  const SecondaryIndexManifestEntry* node_one[] = {&f.decls[0]};
  EXPECT_EQ(f.rebuild(node_one, false)[0]->size(), 162u);
  // The single-property declaration has no compound sidecar.
  EXPECT_EQ(check_compound_sidecar(f.seg(), f.decls[3]).value(), false);
  // False with no error means there is nothing to check, which callers can tell apart from damage,
  // reported as an error or as Corrupt coverage.
  EXPECT_EQ(validate_existing_compound_sidecar(f.seg(), f.decls[3]).value(), false);
}

TEST(CompoundSidecarBuild, FlushWritesEveryCompoundDeclarationStatisticsForReadyOnes) {
  Fixture f;
  // The order is shuffled and the ids changed so that input order, id order and output order all
  // differ. The input ids run 4, 9, 7, 2; the records come out as 7, 2, 9 and the statistics as 2,
  // 9.
  std::vector<SecondaryIndexManifestEntry> decls = {f.decls[3], f.decls[1], f.decls[0], f.decls[2]};
  decls[1].index_id = 9;  // range, Ready
  decls[2].index_id = 7;  // equality, Building
  decls[2].state = SecondaryIndexState::Building;
  decls[3].index_id = 2;  // edge equality, Ready
  // These ids are declared after the records were applied, yet index 9 must still report all 162
  // postings further down, so adding a declaration late has to cover the rows already in the
  // memtable.
  for (const auto& d : decls) memtable_add_index_declaration(*f.memtable, d);
  const auto m = read_segment_manifest(default_env(), f.dir).value();
  const auto groups = compute_segment_data_id(1, f.info.node_count, f.info.edge_count, m.components).value();
  // A separate directory keeps the fixture's own sidecars untouched. It has to exist before the
  // writer is called.
  const std::string out_dir = f.tmp.file("other");
  ASSERT_TRUE(create_dir_all(default_env(), out_dir));
  auto out = write_flush_compound_sidecars(default_env(), out_dir, 1, *f.memtable, decls, groups);
  ASSERT_TRUE(out) << out.error().to_string();
  // Equality declarations first, then range ones; the property one has none.
  ASSERT_EQ(out->records.size(), 3u);
  // Index 7 comes before index 2, so within the equality group the order is that of the
  // declarations and not of the ids. Being in state Building does not keep index 7 from getting
  // its sidecar.
  EXPECT_EQ(out->records[0].kind, ComponentKind(ComponentKindCode::NodeCompoundEqualityIndex, 7));
  EXPECT_EQ(out->records[1].kind, ComponentKind(ComponentKindCode::EdgeCompoundEqualityIndex, 2));
  EXPECT_EQ(out->records[2].kind, ComponentKind(ComponentKindCode::NodeCompoundRangeIndex, 9));
  // Statistics of the Ready ones, by index id.
  ASSERT_EQ(out->stats.size(), 2u);
  // Index 7 is missing here because it is still Building, and the rest are sorted by id, unlike
  // the records.
  EXPECT_EQ(out->stats[0].index_id, 2u);
  EXPECT_EQ(out->stats[1].index_id, 9u);
  EXPECT_EQ(out->stats[1].total_postings, 162u);
  // Edge range is the one combination that the fixture does not declare, so only its file name is
  // checked, on a copy.
  SecondaryIndexManifestEntry edge_range = f.decls[2];
  edge_range.index_id = 12;
  edge_range.kind = SecondaryIndexKind::Range;
  EXPECT_EQ(sidecar_relative_path(edge_range), "secondary_indexes/edge_compound_range_12.dat");
}

TEST(CompoundSidecarBuild, GroupedBuilderRejectsTheOtherSideAndDropsRepeats) {
  Fixture f;
  // The edge declaration stands first, so a builder that gave up at the first error would also
  // lose the two valid node declarations after it.
  const SecondaryIndexManifestEntry* mixed[] = {&f.decls[2], &f.decls[0], &f.decls[1]};
  auto built = f.rebuild(mixed, false);
  ASSERT_EQ(built.size(), 3u);
  ASSERT_FALSE(built[0]);
  // The message names the declaration by its index id, 3, and not by its position in the list, 0.
  EXPECT_EQ(built[0].error().message(), "compound secondary index unavailable: index 3 is not a node compound declaration");
  ASSERT_TRUE(built[1]);
  ASSERT_TRUE(built[2]);
  // The same row twice gives one pair.
  auto rows = segment_node_field_rows(f.seg(), 1).value();
  // Taken before the repeated row is added: 163 rows go in and 162 pairs must come out.
  const size_t n = rows.size();
  rows.push_back(rows.front());
  const LoadedSegment* sources[] = {&f.seg()};
  const SecondaryIndexManifestEntry* one[] = {&f.decls[1]};
  EXPECT_EQ(build_node_compound_sidecar_entries(sources, rows, one)[0]->size(), n);
  // A row naming a source that is not there fails the declarations that
  // read records, not those over fixed fields only.
  rows.back().source = 5;
  const SecondaryIndexManifestEntry* both[] = {&f.decls[0], &f.decls[1]};
  auto r = build_node_compound_sidecar_entries(sources, rows, both);
  EXPECT_FALSE(r[0]);
  EXPECT_TRUE(r[1]);
}

TEST(CompoundSidecarBuild, PublishingIntoALiveSegmentReplacesTheSidecar) {
  Fixture f;
  const SecondaryIndexManifestEntry& d = f.decls[0];
  // Copied before publishing, since the comparison is made after the reader has been replaced.
  const Bytes before = f.payload_of(d);
  // The segment already holds a sidecar for this index, so this publishes over an existing one.
  // The records have not changed, so the new payload must be byte for byte the old one.
  ASSERT_TRUE(build_compound_sidecar_for_segment(default_env(), f.dir, f.seg(), f.info, d));
  f.reopen();
  EXPECT_EQ(f.payload_of(d), before);
  EXPECT_EQ(validate_existing_compound_sidecar(f.seg(), d).value(), true);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.dir + "/secondary_indexes")) {
    // rfind with position 0 tests for a prefix, so a leftover file with any suffix after the index
    // id would be counted too and make the total 2.
    files += e.path().filename().string().rfind("node_compound_eq_1", 0) == 0;
  }
  EXPECT_EQ(files, 1);
}

TEST(CompoundSidecarBuild, DamageIsRecordedAndLaterLookupsReportIt) {
  Fixture f;
  const SecondaryIndexManifestEntry& d = f.decls[0];
  const CompoundKeyRange all{std::nullopt, false, Bytes{0x41}};
  auto ids = compound_sidecar_ids(f.seg(), d, all, UINT64_MAX).value();
  // There are two layers: the outer result carries errors such as damage, while an empty optional
  // inside it means that no sidecar can answer. This range takes in every entry of the index.
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 162u);
  // Damage the last id of the file, past the payload header.
  const std::string path = f.dir + "/secondary_indexes/node_compound_eq_1.dat";
  {
    // Opening with both in and out keeps the existing contents; out alone would truncate the file.
    // The inner scope closes the stream, so the byte has reached the file before the segment is
    // opened again.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(std::filesystem::file_size(path)) - 3);
    file.put('\x7f');
  }
  // The lookup above already used the sidecar through the old reader. A fresh one has to meet the
  // damage by itself.
  f.reopen();
  // The header check passes; the full one (the payload digest first) does
  // not, and records it.
  EXPECT_EQ(check_compound_sidecar(f.seg(), d).value(), true);
  auto first = compound_sidecar_ids(f.seg(), d, all, UINT64_MAX);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("payload SHA-256 does not match its record"), std::string::npos);
  const auto state = f.seg().components().get_state(ComponentKind(ComponentKindCode::NodeCompoundEqualityIndex, 1));
  EXPECT_EQ(state.state, ComponentAvailability::State::CorruptIdentity);
  // Later lookups report the recorded damage, not a sidecar still to build.
  auto later = compound_sidecar_ids(f.seg(), d, all, UINT64_MAX);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), first.error().to_string());
  // The same header check passed before the lookup. It fails now because the recorded state is
  // consulted, not because the header changed.
  auto header = check_compound_sidecar(f.seg(), d);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().to_string(), first.error().to_string());
  // With damage already recorded this returns false and no error, while the statistics below name
  // the state as Corrupt.
  EXPECT_EQ(validate_existing_compound_sidecar(f.seg(), d).value(), false);
  auto stats = validate_compound_sidecar_stats(f.seg(), d).value();
  EXPECT_EQ(stats->coverage, DeclaredIndexRuntimeCoverageState::Corrupt);

  // Estimates: the damaged segment counts the fallback.
  const LoadedSegment* segs[] = {&f.seg()};
  const CompoundRangeRequest req{Bytes{0x41}, std::nullopt, false};
  EXPECT_EQ(compound_range_sidecar_estimate(segs, d, std::span(&req, 1), std::nullopt, 17), 17u);
  // With no ranges requested nothing can match, so the answer is 0 and the fallback of 17 is not
  // added even for a damaged segment.
  EXPECT_EQ(compound_range_sidecar_estimate(segs, d, {}, std::nullopt, 17), 0u);
}

TEST(CompoundSidecarBuild, EstimatesCountPostingsAndHonourTheSelection) {
  Fixture f;
  // The same segment is listed twice, so the totals show that the estimate adds up per list entry:
  // 2 times 162 postings, or 2 times the fallback of 5.
  const LoadedSegment* segs[] = {&f.seg(), &f.seg()};
  const CompoundRangeRequest all{Bytes{0x41}, std::nullopt, false};
  EXPECT_EQ(compound_range_sidecar_estimate(segs, f.decls[1], std::span(&all, 1), std::nullopt, 5), 2 * 162u);
  // Single-property: the fallback once per segment in scope.
  EXPECT_EQ(compound_range_sidecar_estimate(segs, f.decls[3], std::span(&all, 1), std::nullopt, 5), 10u);
  // The fixture's segment has id 1, so a selection naming 9 leaves both entries out. They add 0
  // and not the fallback, which is for segments in scope that cannot answer.
  EXPECT_EQ(compound_range_sidecar_estimate(segs, f.decls[1], std::span(&all, 1), SegmentSelection{{9}, {}}, 5), 0u);
  EXPECT_EQ(compound_range_sidecar_estimate(segs, f.decls[1], std::span(&all, 1), SegmentSelection{{}, {1}}, 5),
            2 * 162u);
}

// Every use of a sidecar on one reader (the open's header check, the
// availability refresh, lookups, estimates, whole checks, the background
// digest check) takes the one mapping the reader keeps, and so does a
// reader opened afresh over the same files: with every map of a sidecar
// failing after the first round, the later rounds answer alike.
TEST(CompoundSidecarBuild, ASidecarIsMappedOnceForItsSegment) {
  Fixture f;
  FaultInjectionEnv env;
  // Opened again through the fault environment, so that the maps of this reader are counted and
  // can be made to fail.
  f.reopen(env);
  const SecondaryIndexManifestEntry& compound = f.decls[0];
  const SecondaryIndexManifestEntry& property = f.decls[3];
  const CompoundKeyRange all{std::nullopt, false, Bytes{0x41}};
  const CompoundRangeRequest req{Bytes{0x41}, std::nullopt, false};
  const uint64_t v2 = prop_value_hash(PropValue::int64(2));
  // Returns the ids and the posting count so that rounds can be compared as a whole. Checks inside
  // are EXPECT, because a fatal ASSERT returns void and would not compile in a lambda that returns
  // a value.
  auto round = [&](const SegmentReaderHandle& reader) {
    const LoadedSegment& seg = *loaded_segment_of(*reader);
    EXPECT_EQ(check_compound_sidecar(seg, compound).value(), true);
    reader->refresh_sidecar_availability(compound);
    reader->refresh_sidecar_availability(property);
    EXPECT_EQ(reader->sidecar_coverage(compound.index_id, static_cast<uint8_t>(compound.target.tag),
                                       static_cast<uint8_t>(compound.kind)),
              SidecarCoverage::Available);
    EXPECT_EQ(validate_existing_compound_sidecar(seg, compound).value(), true);
    const LoadedSegment* segs[] = {&seg};
    EXPECT_EQ(compound_range_sidecar_estimate(segs, compound, std::span(&req, 1), std::nullopt, 5), 162u);
    for (const ComponentKind& kind : seg.digest_sidecars()) {
      // Reads the payload in steps of 64; the callback answers true each time so the check runs to
      // its end, and an empty string means no damage was found.
      EXPECT_EQ(seg.verify_sidecar_in_pieces(kind, 64, [] { return true; }), std::string());
    }
    auto group = lookup_equality_group(seg, property.index_id, false, v2).value();
    EXPECT_EQ(group.state, EqualityGroupLookup::State::Group);
    return std::pair(compound_sidecar_ids(seg, compound, all, UINT64_MAX).value().value(), group.group.posting_count);
  };
  const auto first = round(f.reader);
  EXPECT_EQ(first.first.size(), 162u);
  // Counted after the first round, by which time every sidecar that round needs has been mapped.
  // The planted failure then turns a second map into a wrong answer, and the count shows that none
  // was even tried.
  const uint64_t maps = env.calls(FsOp::Map);
  env.fail_paths_containing(FsOp::Map, "secondary_indexes");
  EXPECT_EQ(round(f.reader), first);
  EXPECT_EQ(env.calls(FsOp::Map), maps);
  // The failure is still armed, so the new reader can get its sidecars only from the reader passed
  // as previous. Its open may map other files, hence the fresh count taken below.
  SegmentReaderHandle again =
      open_segment(env, f.dir, f.info, std::nullopt, f.decls, {.previous = f.reader.get()}).value();
  const uint64_t opened = env.calls(FsOp::Map);
  EXPECT_EQ(round(again), first);
  EXPECT_EQ(env.calls(FsOp::Map), opened);

  // The mapping goes with the last reader that holds it.
  std::weak_ptr<MappedRegion> mapping =
      f.seg().components().open_sidecar_component(nullptr, ComponentKind(*compound_sidecar_kind(compound), 1))->mapping;
  // The weak pointer does not keep the mapping alive, so from here on only the two readers do.
  // Dropping the first must leave it in place for the second.
  ASSERT_FALSE(mapping.expired());
  f.reader.reset();
  EXPECT_FALSE(mapping.expired());
  again.reset();
  EXPECT_TRUE(mapping.expired());
}

// Damage a read records drops the kept mapping: the sidecar is not mapped
// again, and its reason stays the answer.
TEST(CompoundSidecarBuild, RecordedDamageDropsTheKeptMapping) {
  Fixture f;
  const SecondaryIndexManifestEntry& d = f.decls[0];
  const ComponentKind kind(*compound_sidecar_kind(d), d.index_id);
  std::weak_ptr<MappedRegion> mapping = f.seg().components().open_sidecar_component(nullptr, kind)->mapping;
  // Planted directly, so the file itself is intact. The mapping must go while the reader is still
  // open, and the lookup must repeat this reason word for word without reading the file.
  f.seg().components().mark_failed(kind, "corrupt record: planted");
  EXPECT_TRUE(mapping.expired());
  EXPECT_FALSE(f.seg().components().open_sidecar_component(nullptr, kind));
  auto ids = compound_sidecar_ids(f.seg(), d, CompoundKeyRange{std::nullopt, false, Bytes{0x41}}, UINT64_MAX);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().to_string(), "corrupt record: planted");
}

}  // namespace compound_sidecar_build_test
}  // namespace velstrand
