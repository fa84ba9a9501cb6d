#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "segment/read/segment_adjacency.h"
#include "core/prop_codec.h"
#include "segment/write/packed_field_sink.h"
#include "segment/read/segment_key_index.h"
#include "segment/read/segment_postings.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_records.h"
#include "segment/read/segment_time_index.h"
#include "segment/read/segment_vectors.h"
#include "segment_fixture.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace segment_reader_test {

using enum ComponentKindCode;
using testing::FixtureSegment;
using testing::TempDir;
using testing::WrittenSegment;

struct Opened {
  TempDir tmp;
  WrittenSegment written;
};

std::unique_ptr<Opened> write(const FixtureSegment& s) {
  auto o = std::make_unique<Opened>();
  auto w = testing::write_fixture_segment(default_env(), o->tmp.file("seg_0007"), s);
  EXPECT_TRUE(w) << w.error().to_string();
  if (w) o->written = std::move(*w);
  return o;
}

Result<std::unique_ptr<LoadedSegment>> open(const Opened& o, Env& env = default_env()) {
  return load_segment(env, o.written.dir, o.written.info, std::nullopt, {});
}

// Batches find each id's row from the previous one's (dense runs, gaps,
// a far jump, ids between and beyond the rows) and read the same nodes as
// point reads, whichever of walk and search the cost rule picks.
TEST(SegmentReader, BatchesOverGappedIdsReadWhatPointReadsRead) {
  FixtureSegment f;
  std::vector<NodeId> held;
  for (NodeId id = 5; id < 400; id += id < 100 ? 1 : 7) held.push_back(id);
  held.push_back(1'000'000);
  for (NodeId id : held) {
    testing::FixtureNode n;
    n.id = id;
    n.labels = {3};
    n.key = fmt::format("n{}", id);
    n.updated_at = static_cast<int64_t>(id) * 10;
    n.props = {{"v", PropValue::int64(static_cast<int64_t>(id))}};
    if (id % 5 == 0) n.props.emplace("z", PropValue::array({PropValue::int64(1)}));
    f.nodes.push_back(std::move(n));
  }
  auto o = write(f);
  auto seg = open(*o);
  ASSERT_TRUE(seg) << seg.error().to_string();
  const LoadedSegment& s = **seg;
  // Sparse (search), dense (walk), and every id around the rows.
  std::vector<std::vector<NodeId>> asks = {{1, 5, 6, 50, 99, 100, 101, 107, 399, 400, 999'999, 1'000'000, 2'000'000},
                                           {}};
  for (NodeId id = 0; id < 420; ++id) asks[1].push_back(id);
  // Strides that skip rows, repeats, and a stride broken by the gapped part.
  asks.emplace_back();
  for (NodeId id = 0; id < 420; id += 3) {
    asks.back().push_back(id);
    if (id % 21 == 0) asks.back().push_back(id);
  }
  for (const std::vector<NodeId>& ids : asks) {
    std::vector<BatchRequest> pending;
    for (size_t i = 0; i < ids.size(); ++i) pending.push_back({i, ids[i]});
    std::vector<std::optional<NodeRecord>> records(ids.size());
    std::vector<std::optional<StoredNodeRecord>> stored(ids.size());
    std::vector<NodeMetaSlot> meta(ids.size());
    const std::string keys[] = {"v"};
    ASSERT_TRUE(s.node_records_batch(pending, records));
    ASSERT_TRUE(s.stored_nodes_batch(pending, keys, stored));
    ASSERT_TRUE(s.node_metadata_batch(pending, meta));
    for (size_t i = 0; i < ids.size(); ++i) {
      auto point = s.get_node(ids[i]);
      ASSERT_TRUE(point);
      ASSERT_EQ(records[i].has_value(), point->has_value()) << ids[i];
      ASSERT_EQ(stored[i].has_value(), point->has_value()) << ids[i];
      ASSERT_EQ(meta[i].state == NodeMetaState::Live, point->has_value()) << ids[i];
      if (!*point) continue;
      EXPECT_EQ(meta[i].updated_at, (*point)->updated_at) << ids[i];
      EXPECT_EQ(records[i]->key, (*point)->key);
      EXPECT_EQ(stored[i]->record.key, (*point)->key);
      // A plain map stays in its bytes, the asked key decoded beside them;
      // another is decoded whole.
      const bool plain = ids[i] % 5 != 0;
      EXPECT_EQ(stored[i]->stored_props.has_value(), plain) << ids[i];
      if (plain) {
        const PropMap decoded = *decode_props_msgpack(*stored[i]->stored_props);
        ASSERT_EQ(decoded.size(), (*point)->props.size()) << ids[i];
        EXPECT_TRUE(prop_values_identical(PropValue::map(decoded), PropValue::map((*point)->props)));
      }
      EXPECT_TRUE(prop_values_identical(stored[i]->record.props.at("v"), (*point)->props.at("v")));
    }
    // The rows the metadata batch reports read the same rows again without
    // a search; the row after each one (another id, or past the table)
    // reads none.
    std::vector<BatchRequest> located;
    std::vector<uint64_t> rows;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (meta[i].state != NodeMetaState::Live) continue;
      located.push_back(pending[i]);
      rows.push_back(meta[i].segment_row);
    }
    NodeRowNeeds needs;
    needs.include_key = true;
    needs.props = PropertyNeeds::of_keys({"v"});
    std::vector<std::optional<NodeRow>> searched(ids.size());
    std::vector<std::optional<NodeRow>> at(ids.size());
    ASSERT_TRUE(s.node_rows_batch(pending, needs, searched));
    auto filled = s.node_rows_at(located, rows, needs, at);
    ASSERT_TRUE(filled) << filled.error().to_string();
    EXPECT_EQ(filled->size(), located.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(at[i].has_value(), searched[i].has_value()) << ids[i];
      if (!at[i]) continue;
      EXPECT_EQ(at[i]->key, searched[i]->key);
      EXPECT_TRUE(prop_values_identical(at[i]->props.at("v"), searched[i]->props.at("v")));
    }
    for (uint64_t& r : rows) ++r;
    std::vector<std::optional<NodeRow>> shifted(ids.size());
    EXPECT_EQ(s.node_rows_at(located, rows, needs, shifted)->size(), 0u);
  }
}

TEST(SegmentReader, EverythingWrittenReadsBack) {
  auto o = write(testing::small_fixture());
  auto seg = open(*o);
  ASSERT_TRUE(seg) << seg.error().to_string();
  const LoadedSegment& s = **seg;
  EXPECT_EQ(s.node_count(), 3u);
  EXPECT_EQ(s.edge_count(), 4u);
  EXPECT_EQ(s.dense_vector_count(), 1u);
  EXPECT_EQ(s.sparse_vector_count(), 1u);

  auto alice = s.get_node(1);
  ASSERT_TRUE(alice && *alice) << (alice ? "absent" : alice.error().to_string());
  EXPECT_EQ((*alice)->key, "alice");
  EXPECT_EQ((*alice)->created_at, 10);
  EXPECT_EQ((*alice)->weight, 1.5f);
  EXPECT_EQ((*alice)->props.at("age").as_int(), 30);
  EXPECT_EQ((*alice)->dense_vector, (DenseVector{0.5f, -1.0f, 2.0f}));
  EXPECT_EQ((*alice)->sparse_vector, (SparseVector{{4, 0.25f}}));
  EXPECT_EQ((*alice)->write_seq, 41u);
  auto bob = s.get_node(2);
  ASSERT_TRUE(bob && *bob);
  EXPECT_EQ(std::vector<LabelId>((*bob)->labels.begin(), (*bob)->labels.end()), (std::vector<LabelId>{3, 5}));
  EXPECT_FALSE((*bob)->dense_vector);
  EXPECT_EQ((*bob)->write_seq, 42u);
  for (NodeId absent : {0u, 3u, 9u}) EXPECT_FALSE(*s.get_node(absent)) << absent;

  auto e10 = s.get_edge(10);
  ASSERT_TRUE(e10 && *e10);
  EXPECT_EQ((*e10)->valid_from, -5);
  EXPECT_EQ((*e10)->valid_to, -1);
  EXPECT_EQ((*e10)->write_seq, 51u);
  EXPECT_EQ((*e10)->props.at("w").as_float(), 0.5);
  EXPECT_EQ((*s.get_edge(11))->valid_to, kValidToOpenEnded);
  EXPECT_FALSE(*s.get_edge(14));

  EXPECT_TRUE(s.node_tombstones().contains(9));
  EXPECT_EQ(s.edge_tombstones().at(14), (DeletionMark{501, 61}));

  // Batches, with a repeated id and a tombstoned one.
  const BatchRequest nodes[] = {{0, 1}, {1, 1}, {2, 3}, {3, 4}, {4, 9}};
  std::vector<std::optional<NodeRecord>> node_slots(5);
  EXPECT_EQ(*s.node_records_batch(nodes, node_slots), (std::vector<uint64_t>{0, 1, 3}));
  EXPECT_EQ(node_slots[1]->key, "alice");
  EXPECT_EQ(node_slots[3]->write_seq, 43u);
  std::vector<NodeMetaSlot> meta(5);
  EXPECT_EQ(*s.node_metadata_batch(nodes, meta), (std::vector<uint64_t>{0, 1, 3}));
  EXPECT_EQ(meta[3].updated_at, 300);
  const BatchRequest edges[] = {{0, 10}, {1, 12}, {2, 13}, {3, 14}};
  std::vector<std::optional<EdgeRecord>> edge_slots(4);
  EXPECT_EQ(*s.edge_records_batch(edges, edge_slots), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(edge_slots[1]->valid_to, 90);
  EXPECT_EQ(edge_slots[2]->write_seq, 54u);

  // Keys under several labels; a key of another label is not found.
  const KeyIndexQuery keys[] = {{0, 3, "alice"}, {1, 3, "bob"}, {2, 5, "alice"}, {3, 5, "bob"},
                                {4, 5, "carol"}};
  EXPECT_EQ(*lookup_key_index(s.unchecked_bytes(KeyIndex), keys),
            (std::vector<std::pair<uint64_t, NodeId>>{{0, 1}, {1, 2}, {3, 2}, {4, 4}}));

  EXPECT_EQ(*collect_label_ids(s.unchecked_bytes(NodeLabelIndex), 5, s.node_tombstones()),
            (std::vector<uint64_t>{2, 4}));
  auto range = find_label_posting_range(s.unchecked_bytes(EdgeLabelIndex), 8);
  ASSERT_TRUE(range && *range);
  EXPECT_EQ((*range)->count, 2u);
  EXPECT_EQ(*seek_label_posting(s.unchecked_bytes(EdgeLabelIndex), **range, 12), 1u);
  EXPECT_FALSE(*find_label_posting_range(s.unchecked_bytes(EdgeLabelIndex), 9));

  EXPECT_EQ(*find_edge_by_triple(s.unchecked_bytes(EdgeTripleIndex), 4, 1, 8), std::optional<EdgeId>(12));
  EXPECT_EQ(*find_edge_by_triple(s.unchecked_bytes(EdgeTripleIndex), 4, 1, 7), std::nullopt);

  // Node 2: outgoing 11 (self loop), 13; incoming 10, 11. Both lists the
  // self loop once.
  const AdjacencyPayloads adj{s.unchecked_bytes(AdjOutIndex), s.unchecked_bytes(AdjOutPostings), s.unchecked_bytes(AdjInIndex),
                              s.unchecked_bytes(AdjInPostings)};
  auto hits = segment_neighbors(adj, 2, EdgeDirection::Both, std::nullopt, s.node_tombstones(),
                                s.edge_tombstones());
  ASSERT_TRUE(hits) << hits.error().to_string();
  std::vector<EdgeId> ids;
  for (const auto& h : *hits) ids.push_back(h.edge_id);
  EXPECT_EQ(ids, (std::vector<EdgeId>{11, 13, 10}));
  EXPECT_EQ(hits->back().valid_to, -1);
  EXPECT_EQ(hits->back().neighbour, 1u);
  const LabelId only8[] = {8};
  EXPECT_EQ(segment_neighbors(adj, 2, EdgeDirection::Outgoing, std::span<const LabelId>(only8),
                              s.node_tombstones(), s.edge_tombstones())->size(), 1u);
  const NodeId probe_nodes[] = {1, 2, 4};
  EXPECT_EQ(*probe_adjacency_index_batch(s.unchecked_bytes(AdjOutIndex), probe_nodes, std::nullopt),
            (std::pair<uint64_t, uint64_t>{4, 4}));

  EXPECT_EQ(*timestamp_range_ids(s.unchecked_bytes(TimestampIndex), 3, 100, 200, s.node_tombstones()),
            (std::vector<NodeId>{1, 2}));
  ASSERT_TRUE(s.edge_field_index_available(EdgeUpdatedAtIndex));
  const PayloadBytes updated = s.unchecked_bytes(EdgeUpdatedAtIndex);
  EXPECT_EQ(*seek_time_index(updated, 4, 8, 135), 3u);
  TimeRange upto_130;
  upto_130.upper = RangeBound<int64_t>{130, true};
  EXPECT_EQ(*count_time_rows(updated, 4, std::nullopt, upto_130), 3u);
  upto_130.upper->inclusive = false;
  EXPECT_EQ(*count_time_rows(updated, 4, LabelId{8}, upto_130), 0u);

  ASSERT_TRUE(s.degree_sidecar());
  EXPECT_EQ(s.degree_sidecar()->find(2)->out_edges, 2);
  EXPECT_EQ(s.degree_sidecar()->find(2)->in_edges, 2);
  EXPECT_FALSE(s.degree_sidecar()->find(3));
  EXPECT_TRUE(std::holds_alternative<PlannerStatsMissing>(s.planner_stats()));
}

// Damage over one fixture: what fails the open, with which text, and what
// only makes a component unavailable.
TEST(SegmentReader, DamageTable) {
  auto flip_first = [](ComponentKindCode target, size_t at, uint8_t value) {
    return [=](ComponentKindCode kind, Bytes& b) {
      if (kind == target) b[at] = value;
    };
  };
  struct Case {
    const char* name;
    std::function<void(ComponentKindCode, Bytes&)> payload;
    std::function<void(SegmentComponentManifest&)> manifest;
    std::function<void(const std::string& dir)> on_disk;
    std::string open_error;  // empty: the open succeeds
    std::optional<std::pair<ComponentKindCode, ComponentAvailability::State>> state = {};
  };
  const Case cases[] = {
      {"missing manifest", nullptr, nullptr,
       [](const std::string& dir) { ASSERT_TRUE(default_env().remove_file(dir + "/segment_manifest.dat")); },
       "corrupt record: unsupported segment format: missing segment_manifest.dat; rebuild the database"},
      {"segment.core header byte", nullptr, nullptr,
       [](const std::string& dir) {
         std::string core = testing::read_file(dir + "/segment.core");
         core[16] ^= 1;  // the header's segment id
         testing::write_file(dir + "/segment.core", core);
       },
       "corrupt record: component identity header does not match manifest for PackedSegmentContainer"},
      {"key index format 2", nullptr,
       [](SegmentComponentManifest& m) {
         for (auto& r : m.components) {
           if (r.kind == ComponentKind(KeyIndex)) r.logical_format_version = 2;
         }
       },
       nullptr, "corrupt record: component KeyIndex has unsupported logical format version 2"},
      {"required kind recorded optional", nullptr,
       [](SegmentComponentManifest& m) {
         for (auto& r : m.components) {
           if (r.kind == ComponentKind(NodeRecords)) r.requirement = ComponentRequirement::optional(1);
         }
       },
       nullptr, "corrupt record: component NodeRecords requirement does not match manifest contract"},
      {"short tombstone entry",
       [](ComponentKindCode kind, Bytes& b) {
         if (kind == Tombstones) b.pop_back();
       },
       nullptr, nullptr, "corrupt record: tombstone entry 1 at offset 33 exceeds file length 57"},
      {"vector metadata count",
       flip_first(NodeVectorMetadata, 0, 2), nullptr, nullptr,
       "corrupt record: segment 7 node vector metadata count 2 does not match node metadata count 3"},
      {"damaged degree file", flip_first(DegreeDelta, 0, 'X'), nullptr, nullptr, "",
       std::pair{DegreeDelta, ComponentAvailability::State::CorruptIdentity}},
      {"degree file removed", nullptr, nullptr,
       [](const std::string& dir) { ASSERT_TRUE(default_env().remove_file(dir + "/degree_delta.dat")); },
       "", std::pair{DegreeDelta, ComponentAvailability::State::Missing}},
      {"damaged weight index",
       [](ComponentKindCode kind, Bytes& b) {
         if (kind == EdgeWeightIndex) b.push_back(0);
       },
       nullptr, nullptr, "", std::pair{EdgeWeightIndex, ComponentAvailability::State::CorruptIdentity}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureSegment f = testing::small_fixture();
    f.mutate_payload = c.payload;
    f.mutate_manifest = c.manifest;
    auto o = write(f);
    if (c.on_disk) c.on_disk(o->written.dir);
    auto seg = open(*o);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(seg);
      EXPECT_EQ(seg.error().to_string(), c.open_error);
      continue;
    }
    ASSERT_TRUE(seg) << seg.error().to_string();
    EXPECT_TRUE(*(*seg)->get_node(1));  // the rest reads as before
    if (c.state) {
      EXPECT_EQ((*seg)->components().get_state(ComponentKind(c.state->first)).state, c.state->second);
    }
  }
}

TEST(SegmentReader, DamagedOptionalComponentsAreRecordedUnavailable) {
  FixtureSegment f = testing::small_fixture();
  f.mutate_payload = [](ComponentKindCode kind, Bytes& b) {
    if (kind == DegreeDelta) b[0] = 'X';
    if (kind == EdgeWeightIndex) b.push_back(0);
  };
  auto o = write(f);
  auto seg = open(*o);
  ASSERT_TRUE(seg) << seg.error().to_string();
  const LoadedSegment& s = **seg;
  EXPECT_FALSE(s.degree_sidecar());
  EXPECT_EQ(s.components().get_state(ComponentKind(DegreeDelta)),
            ComponentAvailability::corrupt_identity("corrupt record: degree sidecar magic mismatch"));
  EXPECT_FALSE(s.edge_field_index_rows(EdgeWeightIndex));
  EXPECT_EQ(s.components().get_state(ComponentKind(EdgeWeightIndex)).debug_text(),
            ComponentAvailability::corrupt_identity(
                "corrupt record: edge_weight_index length 73 does not match count 4 and entry size 16")
                .debug_text());
  // The other field indexes are unaffected.
  EXPECT_EQ(s.edge_field_index_rows(EdgeValidToIndex), std::optional<uint64_t>(4));
}

TEST(SegmentReader, UnreadableManifestIsAnIoErrorNotARebuild) {
  auto o = write(testing::small_fixture());
  FaultInjectionEnv env;
  env.fail_at(FsOp::Stat, 0, EACCES);
  auto seg = open(*o, env);
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().kind(), EngineErrorKind::IoError);
  EXPECT_EQ(seg.error().message().find("rebuild"), std::string::npos) << seg.error().message();
  EXPECT_NE(seg.error().message().find("segment_manifest.dat"), std::string::npos) << seg.error().message();

  // A component file that cannot be opened names the component and the file.
  ASSERT_TRUE(default_env().remove_file(o->written.dir + "/segment.core"));
  auto without_core = open(*o);
  ASSERT_FALSE(without_core);
  EXPECT_EQ(without_core.error().kind(), EngineErrorKind::IoError);
  EXPECT_EQ(without_core.error().message().rfind("open component PackedSegmentContainer at ", 0), 0u)
      << without_core.error().message();
  EXPECT_NE(without_core.error().message().find("/segment.core: "), std::string::npos);
}

TEST(SegmentReader, OptionalComponentWithoutItsDeclarationIsIncompatible) {
  // A weight index built for other source data: its dependency digest no
  // longer matches, the open goes on, the index reads as absent.
  FixtureSegment f = testing::small_fixture();
  f.mutate_manifest = [](SegmentComponentManifest& m) {
    for (auto& r : m.components) {
      if (r.kind == ComponentKind(EdgeValidFromIndex)) {
        r.dependencies = {SourceGroupDependency{4, Digest32{}}};
        r.dependency_digest = compute_dependency_digest(r.dependencies);
      }
    }
  };
  auto o = write(f);
  auto seg = open(*o);
  ASSERT_TRUE(seg) << seg.error().to_string();
  const ComponentAvailability state = (*seg)->components().get_state(ComponentKind(EdgeValidFromIndex));
  EXPECT_EQ(state.state, ComponentAvailability::State::Incompatible);
  EXPECT_EQ(state.reason,
            "corrupt record: component EdgeValidFromIndex dependency digest does not match current "
            "source identity");
  EXPECT_FALSE((*seg)->edge_field_index_available(EdgeValidFromIndex));
  EXPECT_EQ(state.debug_text(),
            "Incompatible { reason: \"corrupt record: component EdgeValidFromIndex dependency digest "
            "does not match current source identity\" }");
}

// Hand-made payloads for the decoders' boundary rules.
TEST(SegmentDecoders, BoundsAndEncodings) {
  const Bytes nine(9, 0);
  EXPECT_TRUE(read_u64_at(nine, 1));
  EXPECT_EQ(read_u64_at(nine, 2).error().message(), "u64 read at offset 2 exceeds data length 9");
  EXPECT_EQ(read_u32_at(nine, UINT64_MAX - 3).error().message(), "u32 offset overflow");
  EXPECT_EQ(read_u32_at({}, UINT64_MAX - 4).error().message(),
            "u32 read at offset 18446744073709551611 exceeds data length 0");
  EXPECT_TRUE(read_byte_slice_at(nine, 9, 0)->empty());

  struct Varint {
    Bytes bytes;
    std::optional<uint64_t> value;
    std::string error;
  };
  const Varint varints[] = {
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, UINT64_MAX, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, uint64_t{1} << 63, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, std::nullopt, "varint too long"},
      {{0x05, 0x80}, std::nullopt, ""},  // read at 1 below
  };
  for (const auto& v : varints) {
    if (v.bytes.size() == 2) {
      EXPECT_EQ(read_varint_u64(v.bytes, 1).error().message(), "varint read at offset 1 exceeds data length 2");
      continue;
    }
    auto r = read_varint_u64(v.bytes, 0);
    if (v.value) {
      EXPECT_EQ(r->first, *v.value);
    } else {
      EXPECT_EQ(r.error().message(), v.error);
    }
  }
  EXPECT_EQ(valid_to_from_code(0), kValidToOpenEnded);
  EXPECT_EQ(valid_to_from_code(1), 0);
  EXPECT_EQ(valid_to_from_code(uint64_t{1} << 63), -1);
  EXPECT_EQ(valid_to_from_code((uint64_t{1} << 63) + 1), INT64_MIN);

  // 1024 rows, 10 probes: T = 400.
  Bytes table;
  for (uint64_t i = 0; i < 1024; ++i) put_le<uint64_t>(table, i);
  EXPECT_TRUE(*prefer_range_scan(table, 0, 1024, 8, 10, 0, 398));
  EXPECT_FALSE(*prefer_range_scan(table, 0, 1024, 8, 10, 0, 399));
  EXPECT_FALSE(*prefer_range_scan(table, 0, 1024, 8, 2, 0, 1));
  EXPECT_TRUE(*prefer_range_scan(table, 0, 2, 8, 3, 0, 1));

  EXPECT_LT(weight_order_key(-1.0f), weight_order_key(-0.0f));
  EXPECT_EQ(weight_order_key(-0.0f), weight_order_key(0.0f));
  EXPECT_LT(weight_order_key(0.0f), weight_order_key(1.0f));
}

TEST(SegmentDecoders, StoredCountsNeverReachPastThePayload) {
  // Counts and offsets at their extremes fail as read errors, without
  // allocating by the stored numbers.
  Bytes huge;
  put_le<uint64_t>(huge, 1);
  put_le<uint32_t>(huge, 3);
  put_le<uint64_t>(huge, 8);
  put_le<uint32_t>(huge, UINT32_MAX);
  EXPECT_EQ(collect_label_ids(huge, 3, {}).error().message(), "u64 read at offset 24 exceeds data length 24");
  EXPECT_EQ(find_label_posting_range(huge, 3).error().message(),
            "label posting index payload [8, 34359738368) exceeds file length 24");
  EXPECT_FALSE(*find_record_index_row(Bytes(7, 0xff), 1));
  EXPECT_EQ(read_node_metadata(Bytes(8, 0), 0).error().message(),
            "node metadata index 0 out of bounds for count 0");
  Bytes meta(20, 0);
  meta[0] = 1;
  EXPECT_EQ(read_node_metadata(meta, 0).error().message(),
            "node metadata header length 20 is shorter than 48");
  EXPECT_EQ(read_edge_metadata({}, 2).error().message(), "u64 read at offset 168 exceeds data length 0");
  EXPECT_EQ(read_dense_vector(Bytes(8, 0), 4, UINT32_MAX).error().message(),
            "f32 read at offset 8 exceeds data length 8");
  TombstoneMarks n, e;
  Bytes tomb(49, 0);
  tomb[0] = 2;
  EXPECT_EQ(parse_tombstone_sets(tomb, n, e).error().message(),
            "tombstone entry 1 at offset 33 exceeds file length 49");
}

// A row read whole where it fits, and field by field where the payload
// ends inside it: the first field past the end names the error.
TEST(SegmentDecoders, AnEdgeRowCutShortFailsAtItsFirstMissingField) {
  Bytes meta;
  put_le<uint64_t>(meta, 1);
  for (uint64_t v : {uint64_t{7}, uint64_t{16}}) put_le<uint64_t>(meta, v);
  put_le<uint32_t>(meta, 5);
  for (uint64_t v : {uint64_t{3}, uint64_t{4}}) put_le<uint64_t>(meta, v);
  put_le<uint32_t>(meta, 9);
  put_le<int64_t>(meta, -11);
  put_le<uint32_t>(meta, std::bit_cast<uint32_t>(2.5f));
  for (int64_t v : {int64_t{-1}, int64_t{1} << 40}) put_le<int64_t>(meta, v);
  put_le<uint64_t>(meta, 42);
  ASSERT_EQ(meta.size(), 8u + 76u);  // the row's fields end where the payload does
  auto row = read_edge_metadata(meta, 0);
  ASSERT_TRUE(row) << row.error().to_string();
  EXPECT_EQ(row->edge_id, 7u);
  EXPECT_EQ(row->data_offset, 16u);
  EXPECT_EQ(row->data_len, 5u);
  EXPECT_EQ(row->from, 3u);
  EXPECT_EQ(row->to, 4u);
  EXPECT_EQ(row->label_id, 9u);
  EXPECT_EQ(row->updated_at, -11);
  EXPECT_EQ(row->weight, 2.5f);
  EXPECT_EQ(row->valid_from, -1);
  EXPECT_EQ(row->valid_to, int64_t{1} << 40);
  EXPECT_EQ(row->last_write_seq, 42u);
  const std::pair<size_t, const char*> cut[] = {
      {83, "u64 read at offset 76 exceeds data length 83"},
      {58, "f32 read at offset 56 exceeds data length 58"},
      {9, "u64 read at offset 8 exceeds data length 9"},
  };
  for (const auto& [len, message] : cut) {
    EXPECT_EQ(read_edge_metadata(std::span(meta).first(len), 0).error().message(), message) << len;
  }
}


TEST(SegmentAvailability, StatesOnlyDowngradeAndUnusableKindsStayOffDisk) {
  using State = ComponentAvailability::State;
  SegmentComponentTable::RecordMap records;
  ComponentRecord meta;
  meta.kind = ComponentKind(DenseHnswMetadata);
  meta.handle = ExternalHandle{"dense_hnsw_meta.dat", 192, 10};
  records.emplace(meta.kind, meta);
  ComponentRecord eq = meta;
  eq.kind = ComponentKind(NodePropertyEqualityIndex, 7);
  eq.handle = ExternalHandle{"secondary_indexes/node_prop_eq_7.dat", 192, 10};
  records.emplace(eq.kind, eq);
  FaultInjectionEnv env;
  SegmentComponentTable t(env, "/nonexistent", 7, std::move(records));

  const ComponentKind sparse(SparsePostingIndex);
  EXPECT_EQ(t.get_state(sparse).state, State::Missing);
  t.mark_failed(sparse, "x");
  EXPECT_EQ(t.get_state(sparse).state, State::Missing);

  const ComponentKind eq7(NodePropertyEqualityIndex, 7), eq8(NodePropertyEqualityIndex, 8);
  t.set_state(eq7, ComponentAvailability::incompatible("first"));
  t.mark_failed(eq7, "second");
  EXPECT_EQ(t.get_state(eq7), ComponentAvailability::incompatible("first"));
  EXPECT_EQ(t.get_state(eq8).state, State::Missing);  // another index id, another entry
  // An unusable state keeps the opener off the disk.
  EXPECT_FALSE(t.open_sidecar_component(nullptr, eq7));
  EXPECT_EQ(env.calls(FsOp::Stat) + env.calls(FsOp::Map), 0u);

  const ComponentKind meta_kind(DenseHnswMetadata), graph_kind(DenseHnswGraph);
  t.set_state(meta_kind, ComponentAvailability::available());
  t.mark_failed(meta_kind, "a");
  t.mark_failed(meta_kind, "b");
  EXPECT_EQ(t.get_state(meta_kind), ComponentAvailability::corrupt_identity("b"));
  t.set_state(meta_kind, ComponentAvailability::incompatible("c"));
  t.mark_pair_failed(meta_kind, graph_kind, "pair");
  EXPECT_EQ(t.get_state(meta_kind), ComponentAvailability::corrupt_identity("pair"));
  EXPECT_EQ(t.get_state(graph_kind).state, State::Missing);  // no record: untouched
}


TEST(SegmentRowFetch, DecodesOnlyWhatIsAsked) {
  // NodeRecords whose first record lost its label count: only a fetch that
  // needs the record bytes sees it.
  FixtureSegment f = testing::small_fixture();
  f.mutate_payload = [](ComponentKindCode kind, Bytes& b) {
    if (kind == NodeRecords) b[8 + 16 * 3] = 0;
  };
  auto o = write(f);
  auto seg = open(*o);
  ASSERT_TRUE(seg) << seg.error().to_string();
  const LoadedSegment& s = **seg;
  const NodeMetadataRow meta = *read_node_metadata(s.unchecked_bytes(NodeMetadata), 0);
  NodeRowNeeds needs;
  needs.vectors = 3;
  auto row = s.fetch_node_row(0, meta, needs);
  ASSERT_TRUE(row) << row.error().to_string();
  EXPECT_EQ(row->id, 1u);
  EXPECT_FALSE(row->key);
  EXPECT_EQ(row->dense_vector, (DenseVector{0.5f, -1.0f, 2.0f}));
  EXPECT_EQ(row->sparse_vector, (SparseVector{{4, 0.25f}}));
  needs.include_key = true;
  EXPECT_EQ(s.fetch_node_row(0, meta, needs).error().message(),
            "node 1 selected-field decode has invalid label count 0");

  const NodeMetadataRow carol = *read_node_metadata(s.unchecked_bytes(NodeMetadata), 2);
  NodeRowNeeds props;
  props.props = PropertyNeeds::of_keys({"name", "absent"});
  props.include_created_at = true;
  auto c = s.fetch_node_row(2, carol, props);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->created_at, 12);
  ASSERT_EQ(c->props.size(), 1u);
  EXPECT_EQ(c->props.at("name").as_string(), "c");

  auto hit = find_record_index_row(s.unchecked_bytes(EdgeRecords), 10);
  ASSERT_TRUE(hit && *hit);
  EdgeRowNeeds edge_needs{PropertyNeeds::all(), true};
  auto e = s.fetch_edge_row((*hit)->row, (*hit)->record_offset, edge_needs);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->created_at, 20);
  EXPECT_EQ(e->valid_to, -1);
  EXPECT_EQ(e->props.at("w").as_float(), 0.5);
}

// NodeRecords rows for ids 1.. with one record each (label 1): the key and
// the property bytes as given.
Bytes node_records(const std::vector<std::pair<std::string, Bytes>>& records) {
  Bytes body;
  std::vector<uint64_t> offsets;
  const uint64_t head = 8 + 16 * records.size();
  for (const auto& [key, props] : records) {
    offsets.push_back(head + body.size());
    body.push_back(1);
    append_le<uint32_t>(body, 1);
    append_le<uint16_t>(body, static_cast<uint16_t>(key.size()));
    body.insert(body.end(), key.begin(), key.end());
    append_le<int64_t>(body, 5);
    append_le<int64_t>(body, 6);
    append_le<uint32_t>(body, std::bit_cast<uint32_t>(1.0f));
    append_le<uint32_t>(body, static_cast<uint32_t>(props.size()));
    body.insert(body.end(), props.begin(), props.end());
  }
  Bytes out;
  append_le<uint64_t>(out, records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    append_le<uint64_t>(out, i + 1);
    append_le<uint64_t>(out, offsets[i]);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The plain bits kept in memory name exactly the rows whose records read
// cleanly with a plain map, and a read told the bit answers as one that
// checks the record and walks the map.
TEST(SegmentReader, KeptPlainBitsAnswerAsTheWalk) {
  Bytes plain, nested;
  ASSERT_TRUE(encode_props_msgpack(PropMap{{"a", PropValue::int64(1)}, {"b", PropValue::string("x")}}, plain));
  ASSERT_TRUE(encode_props_msgpack(PropMap{{"m", PropValue::map(PropMap{{"c", PropValue::boolean(true)}})}}, nested));
  const Bytes records = node_records({
      {"k1", plain},
      {"k2", nested},
      {"k3", Bytes{}},                                  // no map: the decode fails
      {"k\xff", plain},                                 // the key fails the read
  });
  const std::vector<uint64_t> bits = plain_prop_rows(records);
  ASSERT_EQ(bits.size(), 1u);
  EXPECT_EQ(bits[0], 0b0001u);
  const DenseRecordOffsets kept = dense_record_offsets(records, bits);
  ASSERT_EQ(kept.offsets.size(), 4u);
  for (NodeId id = 1; id <= 4; ++id) {
    const RecordIndexHit hit = *kept.find(id);
    EXPECT_EQ(hit.plain_props, row_props_plain(bits, id - 1)) << id;
    EXPECT_EQ(hit.record_offset, (**find_record_index_row(records, id)).record_offset) << id;
    NodeRecord walked, told;
    std::optional<PayloadBytes> walked_plain, told_plain;
    auto a = read_node_record_borrowing_props_into(records, hit.record_offset, id, walked, walked_plain);
    auto b = read_node_record_borrowing_props_into(records, hit.record_offset, id, told, told_plain, hit.plain_props);
    ASSERT_EQ(a.has_value(), b.has_value()) << id;
    if (!a) {
      EXPECT_EQ(a.error().to_string(), b.error().to_string()) << id;
      continue;
    }
    EXPECT_EQ(walked_plain.has_value(), told_plain.has_value()) << id;
    EXPECT_TRUE(prop_values_identical(PropValue::map(walked.props), PropValue::map(told.props))) << id;
    EXPECT_EQ(walked.key, told.key) << id;
  }
  // Rows whose records cannot be reached keep no bits at all; offsets with
  // the top bit set are not kept, so it cannot be mistaken for the flag.
  Bytes cut = records;
  cut.resize(20);
  EXPECT_TRUE(plain_prop_rows(cut).empty());
  Bytes high = records;
  high[16 + 7] |= 0x80;
  EXPECT_TRUE(dense_record_offsets(high, bits).offsets.empty());
}

// Record and key indexes built by hand: count, then the rows.
Bytes record_index(const std::vector<uint64_t>& ids) {
  Bytes out;
  append_le<uint64_t>(out, ids.size());
  for (uint64_t id : ids) {
    append_le<uint64_t>(out, id);
    append_le<uint64_t>(out, 1000 + id);
  }
  return out;
}

Bytes key_index(const std::vector<std::pair<std::string, NodeId>>& keys) {
  Bytes out;
  append_le<uint64_t>(out, keys.size());
  uint64_t at = 8 + 8 * keys.size();
  for (const auto& [key, id] : keys) {
    append_le<uint64_t>(out, at);
    at += 14 + key.size();
  }
  for (const auto& [key, id] : keys) {
    append_le<uint32_t>(out, 3);
    append_le<uint64_t>(out, id);
    append_le<uint16_t>(out, static_cast<uint16_t>(key.size()));
    out.insert(out.end(), key.begin(), key.end());
  }
  return out;
}

TEST(SegmentReader, LookupsOutsideTheIndexRangeAndUnreadableEnds) {
  const Bytes rows = record_index({10, 20, 30});
  for (uint64_t id : {1, 9, 15, 31, 99}) EXPECT_FALSE(*find_record_index_row(rows, id)) << id;
  for (uint64_t id : {10, 20, 30}) EXPECT_EQ((*find_record_index_row(rows, id))->record_offset, 1000 + id);
  // A cut-off last row: rows before it are still found, and the search
  // reports the cut when it reaches it.
  const Bytes cut(rows.begin(), rows.end() - 4);
  EXPECT_EQ((*find_record_index_row(cut, 20))->row, 1u);
  EXPECT_FALSE(find_record_index_row(cut, 30));

  const Bytes keys = key_index({{"b", 1}, {"d", 2}, {"f", 3}});
  auto one = [](const Bytes& p, std::string key) {
    const KeyIndexQuery q{0, 3, std::move(key)};
    return lookup_key_index(p, std::span<const KeyIndexQuery>(&q, 1));
  };
  for (const char* k : {"a", "c", "g"}) EXPECT_TRUE(one(keys, k)->empty()) << k;
  EXPECT_EQ(*one(keys, "f"), (std::vector<std::pair<uint64_t, NodeId>>{{0, 3}}));
  // A last key that is not UTF-8: the first keys are found, the bad one is
  // reported once the search reads it.
  Bytes bad = key_index({{"b", 1}, {"d", 2}, {"f", 3}});
  bad.back() = 0xff;
  EXPECT_EQ(*one(bad, "b"), (std::vector<std::pair<uint64_t, NodeId>>{{0, 1}}));
  ASSERT_FALSE(one(bad, "z"));
  EXPECT_NE(one(bad, "z").error().message().find("invalid UTF-8 in key index"), std::string::npos);

  // A sorted batch's bounds: excluded exactly when the search answers at
  // once, so it is left out only where it would find nothing and fail on
  // nothing.
  struct Range {
    LabelId lo_label;
    const char* lo;
    LabelId hi_label;
    const char* hi;
    bool excluded;
  };
  for (const Range& r :
       {Range{3, "a", 3, "a", true}, Range{3, "g", 3, "z", true}, Range{2, "x", 2, "z", true},
        Range{4, "a", 4, "b", true}, Range{3, "a", 3, "b", false}, Range{3, "c", 3, "e", false},
        Range{3, "e", 3, "z", false}, Range{2, "a", 4, "a", false}}) {
    const KeyIndexQuery lo{0, r.lo_label, r.lo};
    const KeyIndexQuery hi{1, r.hi_label, r.hi};
    EXPECT_EQ(key_index_excludes(keys, lo, hi), r.excluded) << r.lo << " " << r.hi;
    const KeyIndexQuery both[] = {lo, hi};
    if (r.excluded) {
      EXPECT_TRUE(lookup_key_index(keys, both)->empty()) << r.lo << " " << r.hi;
    }
  }
  EXPECT_TRUE(key_index_excludes(key_index({}), {0, 3, "a"}, {1, 3, "z"}));
  // Damaged bounds leave the answer to the search, which reports them.
  EXPECT_FALSE(key_index_excludes(bad, {0, 4, "a"}, {1, 4, "b"}));
  EXPECT_TRUE(key_index_excludes(keys, {0, 4, "a"}, {1, 4, "b"}));
}

TEST(SegmentReader, NarrowedSearchesFindWhatTheFullSearchFinds) {
  // Dense ids, ids with gaps and a run of consecutive ids among gaps: every
  // stored id is found at its row and no other id is.
  std::vector<uint64_t> dense, gappy;
  for (uint64_t i = 0; i < 200; ++i) dense.push_back(100 + i);
  for (uint64_t i = 0; i < 200; ++i) gappy.push_back(i < 50 ? 3 * i : (i < 150 ? 100 + i : 500 + 7 * i));
  for (const auto& ids : {dense, gappy}) {
    Bytes rows;
    append_le<uint64_t>(rows, ids.size());
    for (uint64_t id : ids) {
      append_le<uint64_t>(rows, id);
      append_le<uint64_t>(rows, 1000 + id);
    }
    for (uint64_t i = 0; i < ids.size(); ++i) {
      auto hit = find_record_index_row(rows, ids[i]);
      ASSERT_TRUE(hit && *hit) << ids[i];
      EXPECT_EQ((*hit)->row, i);
      EXPECT_EQ((*hit)->record_offset, 1000 + ids[i]);
    }
    for (uint64_t id = 0; id < ids.back() + 3; ++id) {
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      EXPECT_FALSE(*find_record_index_row(rows, id)) << id;
    }
    // Only the dense rows are kept in memory, and they answer every id as
    // the search does.
    const DenseRecordOffsets kept = dense_record_offsets(rows);
    EXPECT_EQ(kept.offsets.empty(), ids == gappy);
    if (kept.offsets.empty()) continue;
    for (uint64_t id = 0; id < ids.back() + 3; ++id) EXPECT_EQ(kept.find(id), *find_record_index_row(rows, id)) << id;
  }
  // Rows that hold the ids from the first up but out of order, or that do
  // not fit their payload, are not kept.
  for (const bool ordered : {false, true}) {
    Bytes rows;
    append_le<uint64_t>(rows, 3);
    for (uint64_t id : ordered ? std::vector<uint64_t>{5, 6, 7} : std::vector<uint64_t>{5, 7, 6}) {
      append_le<uint64_t>(rows, id);
      append_le<uint64_t>(rows, 1000 + id);
    }
    if (ordered) rows.pop_back();
    EXPECT_TRUE(dense_record_offsets(rows).offsets.empty()) << ordered;
  }
  EXPECT_TRUE(dense_record_offsets({}).offsets.empty());

  // Key searches through the fences agree with the plain search, for keys
  // on a fence, between fences, before the first and after the last entry.
  // A point hit carries the record offset of its node's record index row
  // and that row's plain bit; the last entry's node has no row there and
  // gets neither.
  std::vector<std::pair<std::string, NodeId>> entries;
  for (NodeId i = 0; i < 300; ++i) entries.emplace_back(fmt::format("k{:05}", 2 * i), i + 1);
  const Bytes keys = key_index(entries);
  std::vector<uint64_t> held;
  for (NodeId id = 1; id < 300; ++id) held.push_back(id);
  const Bytes records = record_index(held);
  const std::vector<uint64_t> plain_rows(5, 0x9249249249249249u);
  const KeyIndexFences fences = KeyIndexFences::build(keys, records, plain_rows);
  for (int i = -1; i < 602; ++i) {
    const std::string key = i < 0 ? "a" : fmt::format("k{:05}", i);
    const KeyIndexQuery q{7, 3, key};
    const std::span<const KeyIndexQuery> one(&q, 1);
    auto plain = lookup_key_index(keys, one);
    auto fenced = lookup_key_index(keys, one, [&]() -> const KeyIndexFences& { return fences; });
    auto point = lookup_key_point(keys, records, q, fences);
    ASSERT_TRUE(plain && fenced && point) << key;
    EXPECT_EQ(*plain, *fenced) << key;
    EXPECT_EQ(fenced->size(), i >= 0 && i < 600 && i % 2 == 0 ? 1u : 0u) << key;
    if (fenced->empty()) {
      EXPECT_FALSE(*point) << key;
      continue;
    }
    const NodeId id = fenced->front().second;
    const std::optional<uint64_t> offset = id < 300 ? std::optional<uint64_t>(1000 + id) : std::nullopt;
    EXPECT_EQ(*point, (KeyIndexHit{id, offset, offset && row_props_plain(plain_rows, id - 1)})) << key;
  }
  // Other labels sort around the index's one.
  for (LabelId label : {LabelId{2}, LabelId{4}}) {
    const KeyIndexQuery q{0, label, "k00010"};
    auto fenced = lookup_key_index(keys, std::span<const KeyIndexQuery>(&q, 1),
                                   [&]() -> const KeyIndexFences& { return fences; });
    EXPECT_TRUE(fenced && fenced->empty());
    auto point = lookup_key_point(keys, records, q, fences);
    EXPECT_TRUE(point && !*point);
  }
}

// NodeRecords with real records: count, the rows, then one record per id
// (labels, key, times, weight, an empty property map).
struct HandRecord {
  NodeId id;
  std::vector<LabelId> labels;
  std::string key;
};
Bytes node_records(const std::vector<HandRecord>& records) {
  Bytes head, body;
  append_le<uint64_t>(head, records.size());
  const uint64_t start = 8 + 16 * records.size();
  for (const HandRecord& r : records) {
    append_le<uint64_t>(head, r.id);
    append_le<uint64_t>(head, start + body.size());
    body.push_back(static_cast<uint8_t>(r.labels.size()));
    for (LabelId l : r.labels) append_le<uint32_t>(body, l);
    append_le<uint16_t>(body, static_cast<uint16_t>(r.key.size()));
    body.insert(body.end(), r.key.begin(), r.key.end());
    append_le<int64_t>(body, 1);
    append_le<int64_t>(body, 2);
    append_le<uint32_t>(body, 0x3F800000u);
    append_le<uint32_t>(body, 1);
    body.push_back(0x80);
  }
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

TEST(SegmentReader, KeyProbeAnswersFromTheRecordAsFromTheEntry) {
  // A point probe that finds the node's record through its slot compares the
  // query with the record instead of the entry. Every answer must be the
  // plain search's, with the record offset of the node's row: also where the
  // record disagrees with its entry (another key, the label missing, cut
  // short), so that the entry decides as before, and for a node whose id
  // lies too far above the first to be kept beside its record.
  std::vector<std::pair<std::string, NodeId>> entries;
  std::vector<HandRecord> records;
  const NodeId far = 100 + (NodeId{1} << 24) + 5;
  for (NodeId i = 0; i < 300; ++i) {
    const NodeId id = i == 299 ? far : 100 + i;
    std::string key = fmt::format("k{:05}", 2 * i);
    entries.emplace_back(key, id);
    std::vector<LabelId> labels = i % 3 == 0 ? std::vector<LabelId>{2, 3} : std::vector<LabelId>{3};
    if (i == 40) key = "k00081";  // another key, which no entry names
    if (i == 60) labels = {2};
    records.push_back({id, labels, key});
  }
  Bytes data = node_records(records);
  const uint64_t cut_at = get_le<uint64_t>(data.data() + 8 + 16 * 298 + 8);
  const Bytes keys = key_index(entries);
  for (const bool cut : {false, true}) {
    // Cut: the record before the last ends inside its key.
    const Bytes payload = cut ? Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(cut_at + 8)) : data;
    const KeyIndexFences fences = KeyIndexFences::build(keys, payload);
    for (int i = 0; i < 602; ++i) {
      const std::string key = fmt::format("k{:05}", i);
      const KeyIndexQuery q{0, 3, key};
      auto plain = lookup_key_index(keys, std::span<const KeyIndexQuery>(&q, 1));
      auto point = lookup_key_point(keys, payload, q, fences);
      ASSERT_TRUE(plain && point) << key;
      ASSERT_EQ(plain->size(), i % 2 == 0 && i < 600 ? 1u : 0u) << key;
      if (plain->empty()) {
        EXPECT_FALSE(*point) << key;
        continue;
      }
      const NodeId id = plain->front().second;
      const uint64_t row = id == far ? 299 : id - 100;
      const std::optional<uint64_t> offset = get_le<uint64_t>(payload.data() + 8 + 16 * row + 8);
      EXPECT_EQ(*point, (KeyIndexHit{id, offset, false})) << key << " cut " << cut;
    }
  }
  // The entries are not read where the record answers: with every entry's
  // key overwritten after the build, a node whose record holds its key and
  // label is still found through its slot.
  const KeyIndexFences fences = KeyIndexFences::build(keys, data);
  Bytes scrambled = keys;
  for (uint64_t i = 0; i < entries.size(); ++i) {
    const uint64_t at = get_le<uint64_t>(scrambled.data() + 8 + 8 * i);
    std::fill_n(scrambled.begin() + static_cast<ptrdiff_t>(at + 14), entries[i].first.size(), 'z');
  }
  for (uint64_t i = 0; i < entries.size(); ++i) {
    const KeyIndexQuery q{0, 3, entries[i].first};
    auto point = lookup_key_point(scrambled, data, q, fences);
    ASSERT_TRUE(point) << q.key;
    EXPECT_EQ(point->has_value(), i != 40 && i != 60 && i != 299) << q.key;
  }
}

TEST(SegmentReader, FencedKeySearchMeetsDamageAsThePlainSearchDoes) {
  // One entry's key made invalid UTF-8: the point search must not answer
  // around the damage; where the plain search reports it, so does the fenced
  // one, and every answer it does give is the plain one.
  std::vector<std::pair<std::string, NodeId>> entries;
  for (NodeId i = 0; i < 200; ++i) entries.emplace_back(fmt::format("k{:05}", i), i + 1);
  Bytes keys = key_index(entries);
  const uint64_t damaged = 120;
  const uint64_t at = get_le<uint64_t>(keys.data() + 8 + 8 * damaged);
  keys[at + 14 + 1] = 0xFF;
  const KeyIndexFences fences = KeyIndexFences::build(keys);
  for (NodeId i = 0; i < 200; ++i) {
    const std::string key = fmt::format("k{:05}", i);
    const KeyIndexQuery q{0, 3, key};
    const std::span<const KeyIndexQuery> one(&q, 1);
    auto plain = lookup_key_index(keys, one);
    auto fenced = lookup_key_index(keys, one, [&]() -> const KeyIndexFences& { return fences; });
    auto point = lookup_key_point(keys, {}, q, fences);
    if (i == damaged) {
      EXPECT_FALSE(fenced) << key;
    }
    if (i == damaged) {
      EXPECT_FALSE(point) << key;
    }
    if (!plain) {
      EXPECT_FALSE(fenced) << key;
      EXPECT_FALSE(point) << key;
    } else {
      if (fenced) {
        EXPECT_EQ(*plain, *fenced) << key;
      }
      if (point) {
        EXPECT_EQ(*point ? std::optional<NodeId>((*point)->id) : std::nullopt,
                  plain->empty() ? std::nullopt : std::optional<NodeId>(plain->front().second))
            << key;
      }
    }
  }
}

}  // namespace segment_reader_test
}  // namespace velstrand

namespace velstrand {
namespace segment_reader_test {

// Postings far from the payload's end are decoded without per-byte checks;
// near the end, and when damaged, through the checked reads. Both agree.
TEST(AdjacencyPostings, InPlaceDecodingAgreesWithTheCheckedReads) {
  using Bytes = std::vector<uint8_t>;
  const Bytes weight = {0x00, 0x00, 0x80, 0x3f};  // 1.0f
  struct Case {
    Bytes posting;
    EdgeId previous;
    std::string error;
  };
  const Bytes ten_bytes_max = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  const Bytes too_long = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  auto posting = [&](const Bytes& delta, const Bytes& neighbour, const Bytes& from, const Bytes& code) {
    Bytes b = delta;
    b.insert(b.end(), neighbour.begin(), neighbour.end());
    b.insert(b.end(), weight.begin(), weight.end());
    b.insert(b.end(), from.begin(), from.end());
    b.insert(b.end(), code.begin(), code.end());
    return b;
  };
  const Case cases[] = {
      {posting({0x05}, {0x81, 0x01}, {0x00}, {0x00}), 10, ""},
      {posting({0x01}, ten_bytes_max, ten_bytes_max, {0x02}), 0, ""},
      {posting({0x01}, {0x02}, {0x03}, too_long), 0, "varint too long"},
      {posting(too_long, {0x02}, {0x03}, {0x00}), 0, "varint too long"},
      {posting({0x02}, {0x02}, {0x03}, {0x00}), UINT64_MAX - 1, "adjacency edge id delta overflow"},
  };
  for (const Case& c : cases) {
    for (size_t padding : {size_t{0}, size_t{64}}) {
      Bytes payload = c.posting;
      payload.resize(payload.size() + padding, 0);
      auto fast = decode_adjacency_posting(payload, 0, c.previous);
      auto checked = decode_adjacency_posting_checked(payload, 0, c.previous);
      ASSERT_EQ(fast.has_value(), checked.has_value()) << padding;
      if (!fast) {
        EXPECT_EQ(fast.error().message(), c.error);
        EXPECT_EQ(checked.error().message(), c.error);
        continue;
      }
      EXPECT_TRUE(c.error.empty());
      EXPECT_EQ(fast->second, checked->second);
      EXPECT_EQ(fast->second, c.posting.size());
      const AdjacencyPosting& a = fast->first;
      const AdjacencyPosting& b = checked->first;
      EXPECT_EQ(std::tie(a.edge_id, a.neighbour, a.weight, a.valid_from, a.valid_to),
                std::tie(b.edge_id, b.neighbour, b.weight, b.valid_from, b.valid_to));
    }
  }
}

}  // namespace segment_reader_test
}  // namespace velstrand

namespace velstrand {
namespace segment_reader_test {

// The interpolated search answers what a binary search answers: dense ids,
// runs of one key (a node's rows, one per label), keys bunched at one end,
// probes below, between and above the keys, 24-byte rows behind a count.
TEST(SegmentDecoders, KeyedLowerBoundAgreesWithBinarySearch) {
  std::vector<std::vector<uint64_t>> tables;
  tables.push_back({});
  tables.push_back({7});
  std::vector<uint64_t> dense, runs, skewed;
  for (uint64_t i = 0; i < 3000; ++i) dense.push_back(1000 + i);
  for (uint64_t i = 0; i < 900; ++i) runs.insert(runs.end(), 1 + i % 4, 10 + 3 * i);
  for (uint64_t i = 0; i < 2000; ++i) skewed.push_back(i < 1990 ? i : (uint64_t{1} << 62) + i);
  skewed.push_back(UINT64_MAX);
  tables.push_back(dense);
  tables.push_back(runs);
  tables.push_back(skewed);
  for (const std::vector<uint64_t>& keys : tables) {
    std::vector<uint8_t> index;
    put_le<uint64_t>(index, keys.size());
    for (uint64_t k : keys) {
      put_le<uint64_t>(index, k);
      for (int pad = 0; pad < 16; ++pad) index.push_back(0xAB);
    }
    std::vector<uint64_t> probes = {0, 1, 5, 7, 8, 999, 1000, 2500, 3999, 4000, UINT64_MAX - 1, UINT64_MAX};
    for (uint64_t k : keys) probes.insert(probes.end(), {k - 1, k, k + 1});
    for (uint64_t key : probes) {
      const uint64_t want = std::lower_bound(keys.begin(), keys.end(), key) - keys.begin();
      const auto got = lower_bound_u64_key(index, 8, keys.size(), 24, key);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, want) << "key " << key << " of " << keys.size();
      const auto row = find_adjacency_index_row(index, key);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->has_value(), want < keys.size() && keys[want] == key);
      if (row->has_value()) {
        EXPECT_EQ(**row, want);
      }
    }
  }
  // A count that reaches past the payload is refused, not read.
  std::vector<uint8_t> short_index;
  put_le<uint64_t>(short_index, 50);
  put_le<uint64_t>(short_index, 1);
  EXPECT_FALSE(lower_bound_u64_key(short_index, 8, 50, 24, 30));
}

}  // namespace segment_reader_test
}  // namespace velstrand
