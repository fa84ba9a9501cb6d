// The edge metadata, declared-index and compound readers, the metadata
// batch, endpoint visibility and segment scan cursors over a real
// database: 40 edges on two segments with ready equality, range and
// compound indexes, under a memtable that updates, deletes and adds edges.
// Every reader is checked against the newest visible version of each edge.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "engine/access/edge_candidates.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/engine.h"
#include "engine/indexes/compound_lookup.h"
#include "engine/indexes/index_statements.h"
#include "engine_test_helpers.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_source.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace edge_index_candidates_test {

using testing::node_input;
using testing::TempDir;
using F = SecondaryIndexFieldManifest;

struct Db {
  TempDir dir;
  EngineHandle h;
  std::vector<NodeId> nodes;
  std::vector<EdgeId> edges;  // every id ever written
  uint64_t eq_index = 0;
  uint64_t range_index = 0;
  uint64_t compound_index = 0;
};

EdgeInput edge_input(const Db& d, int i, const char* label) {
  EdgeInput e{d.nodes[i % 10], d.nodes[i / 10], label, {}, static_cast<float>(i) * 0.5f - 5.0f, 1000 + i,
              std::nullopt};
  if (i % 5 != 0) e.valid_to = 5000 + i;
  e.props.emplace("color", PropValue::string(fmt::format("c{}", i % 4)));
  e.props.emplace("score", PropValue::int64(i));
  return e;
}

void wait_ready(DatabaseEngine& db) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto infos = list_edge_property_indexes(db).value();
    bool ready = infos.size() == 3;
    for (const auto& i : infos) ready = ready && i.state == SecondaryIndexState::Ready;
    if (ready) return;
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Edge i goes from node i % 10 to node i / 10, label "S" when i % 3 == 0,
// else "R". Two segments of 20 edges; then in the memtable edge 4 moves to
// score 100, colour c9 and weight 50, edge 5 is deleted and edge 40 added.
void fill(Db& d) {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  o.compact_after_n_flushes = 0;
  o.edge_uniqueness = true;
  d.h = open_engine(d.dir.path(), o).value();
  DatabaseEngine& db = *d.h;
  for (int i = 0; i < 10; ++i) d.nodes.push_back(upsert_node(db, node_input("P", fmt::format("n{}", i))).value());
  d.eq_index = ensure_edge_property_index(db, "R", {{F::property("color")}, SecondaryIndexKind::Equality})->index_id;
  d.range_index = ensure_edge_property_index(db, "R", {{F::property("score")}, SecondaryIndexKind::Range})->index_id;
  d.compound_index = ensure_edge_property_index(
      db, "R", {{F::edge_metadata(EdgeMetadataField::From), F::property("score")}, SecondaryIndexKind::Range})
                         ->index_id;
  for (int s = 0; s < 2; ++s) {
    for (int i = s * 20; i < s * 20 + 20; ++i) {
      d.edges.push_back(upsert_edge(db, edge_input(d, i, i % 3 == 0 ? "S" : "R")).value());
    }
    ASSERT_TRUE(flush_database(db));
  }
  wait_ready(db);
  EdgeInput moved = edge_input(d, 4, "R");
  moved.props["color"] = PropValue::string("c9");
  moved.props["score"] = PropValue::int64(100);
  moved.weight = 50.0f;
  ASSERT_EQ(upsert_edge(db, std::move(moved)).value(), d.edges[4]);
  ASSERT_TRUE(delete_edge(db, d.edges[5]));
  EdgeInput added{d.nodes[0], d.nodes[9], "R", {}, -0.0f, 1040, std::nullopt};
  added.props.emplace("color", PropValue::string("c1"));
  added.props.emplace("score", PropValue::float64(15.0));
  d.edges.push_back(upsert_edge(db, std::move(added)).value());
}

struct Visible {
  std::vector<EdgeRecord> records;  // ascending by id
  LabelId r = 0;
  LabelId s = 0;
};

Visible visible(const Db& d, const SourceList& sources, const ReadView& view) {
  Visible v;
  v.r = view.labels->edge_label_id("R").value();
  v.s = view.labels->edge_label_id("S").value();
  for (EdgeId id : d.edges) {
    if (auto r = lookup_edge_in_sources(sources, id).value()) v.records.push_back(*r);
  }
  return v;
}

std::vector<EdgeId> ids_where(const Visible& v, const std::function<bool(const EdgeRecord&)>& keep) {
  std::vector<EdgeId> out;
  for (const EdgeRecord& r : v.records) {
    if (keep(r)) out.push_back(r.id);
  }
  return out;
}

const PropValue* prop(const EdgeRecord& r, const char* key) {
  auto it = r.props.find(key);
  return it == r.props.end() ? nullptr : &it->second;
}

double number(const PropValue& v) {
  if (v.tag() == PropTag::Int) return static_cast<double>(v.as_int());
  if (v.tag() == PropTag::UInt) return static_cast<double>(v.as_uint());
  return v.as_float();
}

bool has_string(const EdgeRecord& r, const char* key, const char* text) {
  const PropValue* p = prop(r, key);
  return p != nullptr && p->tag() == PropTag::String && p->as_string() == text;
}

TEST(EdgeIndexCandidates, MetadataReadersMatchTheNewestVersions) {
  Db d;
  fill(d);
  ReadGuard guard = begin_read(*d.h).value();
  const SourceList& sources = *guard.view().sources;
  ASSERT_EQ(segment_readers(sources).size(), 2u);
  const Visible v = visible(d, sources, guard.view());
  for (std::optional<LabelId> label : {std::optional<LabelId>(), std::optional<LabelId>(v.r)}) {
    auto of_label = [&](const EdgeRecord& r) { return !label || r.label_id == *label; };
    // Weight: -0.0 bounds select what 0.0 selects; edge 4 moved to 50.
    const std::vector<EdgeWeightBounds> weights = {
        {-0.0f, 2.0f, true, false},        {0.0f, 2.0f, true, false}, {std::nullopt, -3.0f, true, true},
        {40.0f, std::nullopt, false, true}, {-1.0f, -1.0f, true, true}};
    for (const EdgeWeightBounds& b : weights) {
      EXPECT_EQ(edge_weight_candidates(sources, label, b, 4097).value(),
                ids_where(v, [&](const EdgeRecord& r) { return of_label(r) && edge_weight_in_bounds(r.weight, b); }));
    }
    // valid_from / valid_to: inclusive and exclusive ends, open-ended edges.
    const int64_t open = std::numeric_limits<int64_t>::max();
    const std::vector<EdgeTimeBounds> froms = {
        {1010, 1020, true, false}, {1010, 1020, false, true}, {std::nullopt, 1005, true, true}};
    for (const EdgeTimeBounds& b : froms) {
      EXPECT_EQ(edge_valid_from_candidates(sources, label, b, 4097).value(),
                ids_where(v, [&](const EdgeRecord& r) { return of_label(r) && edge_time_in_bounds(r.valid_from, b); }));
    }
    const std::vector<EdgeTimeBounds> tos = {
        {5010, std::nullopt, true, true}, {open, open, true, true}, {5000, open, true, false}};
    for (const EdgeTimeBounds& b : tos) {
      EXPECT_EQ(edge_valid_to_candidates(sources, label, b, 4097).value(),
                ids_where(v, [&](const EdgeRecord& r) { return of_label(r) && edge_time_in_bounds(r.valid_to, b); }));
    }
    // updated_at: the edge updated in the memtable is found at its new time
    // only.
    const int64_t moved_at = lookup_edge_in_sources(sources, d.edges[4]).value()->updated_at;
    for (const EdgeTimeBounds& b : {EdgeTimeBounds{moved_at, std::nullopt, true, true},
                                    EdgeTimeBounds{std::nullopt, moved_at, true, false}}) {
      EXPECT_EQ(edge_updated_at_candidates(sources, label, b, 4097).value(),
                ids_where(v, [&](const EdgeRecord& r) { return of_label(r) && edge_time_in_bounds(r.updated_at, b); }));
    }
  }
  // The limit ends the read: callers see limit ids and know the leaf is
  // past its cap.
  EXPECT_EQ(edge_valid_from_candidates(sources, std::nullopt, EdgeTimeBounds{}, 3).value().size(), 3u);
  EXPECT_TRUE(edge_weight_candidates(sources, std::nullopt, EdgeWeightBounds{}, 0).value().empty());
}

TEST(EdgeIndexCandidates, DeclaredIndexReadersMatchTheNewestVersions) {
  Db d;
  fill(d);
  ReadGuard guard = begin_read(*d.h).value();
  const SourceList& sources = *guard.view().sources;
  const Visible v = visible(d, sources, guard.view());
  auto of_r = [&](const EdgeRecord& r) { return r.label_id == v.r; };
  for (const char* colour : {"c0", "c1", "c9", "none"}) {
    const std::vector<uint64_t> hashes = {prop_value_hash(PropValue::string(colour))};
    LeafCandidates got = edge_property_equality_candidates(sources, d.eq_index, hashes, 4096).value();
    ASSERT_TRUE(got.candidates) << colour;
    EXPECT_EQ(*got.candidates, ids_where(v, [&](const EdgeRecord& r) {
                return of_r(r) && has_string(r, "color", colour);
              })) << colour;
    EXPECT_TRUE(got.observations.empty());
  }
  // Two value keys: their union. A cap below the answer: not served.
  const std::vector<uint64_t> two = {prop_value_hash(PropValue::string("c2")),
                                     prop_value_hash(PropValue::string("c3"))};
  const auto want_two = ids_where(v, [&](const EdgeRecord& r) {
    return of_r(r) && (has_string(r, "color", "c2") || has_string(r, "color", "c3"));
  });
  EXPECT_EQ(*edge_property_equality_candidates(sources, d.eq_index, two, 4096).value().candidates, want_two);
  EXPECT_FALSE(edge_property_equality_candidates(sources, d.eq_index, two, want_two.size() - 1).value().candidates);
  EXPECT_EQ(*edge_property_equality_candidates(sources, d.eq_index, {}, 4096).value().candidates,
            std::vector<EdgeId>{});

  struct RangeCase {
    std::optional<ValueBound> lower, upper;
  };
  const std::vector<RangeCase> ranges = {
      {ValueBound{PropValue::int64(10), true}, ValueBound{PropValue::int64(20), true}},
      {ValueBound{PropValue::uint64(10), false}, ValueBound{PropValue::float64(20.0), false}},
      {ValueBound{PropValue::int64(90), false}, std::nullopt},  // edge 4's new score only
      {std::nullopt, ValueBound{PropValue::int64(4), false}},   // not edge 4's old score
  };
  for (size_t i = 0; i < ranges.size(); ++i) {
    const RangeCase& c = ranges[i];
    auto in = [&](const EdgeRecord& r) {
      if (!of_r(r)) return false;
      const double x = number(*prop(r, "score"));
      if (c.lower && (c.lower->exclusive ? x <= number(c.lower->value) : x < number(c.lower->value))) return false;
      if (c.upper && (c.upper->exclusive ? x >= number(c.upper->value) : x > number(c.upper->value))) return false;
      return true;
    };
    EdgeRangeCandidatesRead got =
        edge_property_range_candidates(sources, d.range_index, c.lower, c.upper, 4097).value();
    ASSERT_TRUE(got.ids) << i;
    EXPECT_EQ(*got.ids, ids_where(v, in)) << i;
    EXPECT_FALSE(got.observation);
  }
  EXPECT_EQ(edge_property_range_candidates(sources, d.range_index, std::nullopt, std::nullopt, 3).value().ids->size(),
            3u);
  // A bound that is not a finite number is an error, not a crash.
  EXPECT_FALSE(edge_property_range_candidates(sources, d.range_index, ValueBound{PropValue::float64(NAN), false},
                                              std::nullopt, 10));
}

TEST(EdgeIndexCandidates, CompoundLeavesDropOnlyDeletedEdges) {
  Db d;
  fill(d);
  ReadGuard guard = begin_read(*d.h).value();
  const SourceList& sources = *guard.view().sources;
  const Visible v = visible(d, sources, guard.view());
  const SecondaryIndexManifestEntry* decl = nullptr;
  for (const auto& e : sources.published->declarations) {
    if (e.index_id == d.compound_index) decl = &e;
  }
  ASSERT_TRUE(decl);
  auto probe = [&](NodeId from, int64_t lo, int64_t hi) {
    CompoundLookup q{{CompoundFieldValue::uint64(from)}, CompoundFieldValue::property(PropValue::int64(lo)), true,
                     CompoundFieldValue::property(PropValue::int64(hi)), true};
    const CompoundKeyRange range = compound_lookup_key_range(*decl, q).value();
    return FieldIndexLookup(DeclaredRangeProbe{range.upper, range.lower, range.lower_exclusive});
  };
  EdgeCandidateLeaf leaf;
  leaf.access = EdgeLeafAccess::CompoundRange;
  leaf.source_kind = EdgeLeafSourceKind::CompoundRangeIndex;
  leaf.index_id = d.compound_index;
  leaf.declaration_kind = SecondaryIndexKind::Range;
  // From node 4, scores 0..40: edges 4 (stale: its score moved to 100, but
  // a candidate all the same), 14, 24, 34 minus the S ones; from node 5 the
  // deleted edge 5 is gone.
  leaf.field_lookups = {probe(d.nodes[4], 0, 40), probe(d.nodes[5], 0, 40), probe(d.nodes[4], 0, 40)};
  LeafCandidates got = edge_candidate_reader(sources, std::nullopt, std::nullopt, leaf).value();
  ASSERT_TRUE(got.candidates);
  std::vector<EdgeId> want;
  for (int i : {4, 14, 25, 34, 35}) {
    if (i % 3 != 0) want.push_back(d.edges[i]);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*got.candidates, want);
  EXPECT_TRUE(got.observations.empty());
  leaf.field_lookups.clear();
  got = edge_candidate_reader(sources, std::nullopt, std::nullopt, leaf).value();
  ASSERT_TRUE(got.candidates);
  EXPECT_TRUE(got.candidates->empty());
  (void)v;
}

TEST(EdgeIndexCandidates, MetadataBatchAndEndpointVisibility) {
  Db d;
  fill(d);
  ASSERT_TRUE(delete_node(*d.h, d.nodes[7]));
  ReadGuard guard = begin_read(*d.h).value();
  const SourceList& sources = *guard.view().sources;
  EXPECT_TRUE(get_edge_metadata_batch(sources, {}).value().empty());
  // Repeats, the memtable's update, the deletion, a segment edge, an
  // unknown id.
  const std::vector<EdgeId> ask = {d.edges[4], d.edges[5], d.edges[30], d.edges[4], 999999, d.edges[40]};
  auto got = get_edge_metadata_batch(sources, ask).value();
  ASSERT_EQ(got.size(), ask.size());
  for (size_t i = 0; i < ask.size(); ++i) {
    auto r = lookup_edge_in_sources(sources, ask[i]).value();
    ASSERT_EQ(got[i].has_value(), r.has_value()) << i;
    if (!r) continue;
    EXPECT_EQ(*got[i], r->meta()) << i;
  }
  EXPECT_FLOAT_EQ(got[0]->weight, 50.0f);
  EXPECT_FALSE(got[1]);
  // A dense batch (segments walk their rows) and a sparse one near the end
  // of a segment (segments search) give the same answers.
  for (const std::vector<EdgeId>& batch :
       {std::vector<EdgeId>(d.edges.rbegin(), d.edges.rend()), std::vector<EdgeId>{d.edges[38], d.edges[39]}}) {
    auto rows = get_edge_metadata_batch(sources, batch).value();
    ASSERT_EQ(rows.size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      auto r = lookup_edge_in_sources(sources, batch[i]).value();
      ASSERT_EQ(rows[i].has_value(), r.has_value()) << batch[i];
      if (r) {
        EXPECT_EQ(rows[i]->updated_at, r->updated_at) << batch[i];
      }
      if (r) {
        EXPECT_EQ(rows[i]->to_id, r->to_id) << batch[i];
      }
    }
  }

  VisibilityCache cache;
  std::vector<EdgeMetadataRecord> records = {*got[0], *got[2]};
  records.push_back(EdgeMetadataRecord{{d.nodes[7], d.nodes[1]}, 0, 1});  // the deleted endpoint
  ASSERT_TRUE(verify_edge_visibility(cache, sources, records, std::nullopt));
  EXPECT_EQ(cache.lookup(d.nodes[7]), false);
  EXPECT_EQ(cache.lookup(d.nodes[4]), true);
  EXPECT_FALSE(cache.lookup(d.nodes[8]));
  EXPECT_TRUE(cache.endpoints_visible(*got[0]));
  EXPECT_FALSE(cache.endpoints_visible(records.back()));
  // A prune cutoff over the node label hides every endpoint not yet cached.
  PruneCutoff all;
  all.has_label = true;
  all.label = guard.view().labels->node_label_id("P").value();
  std::vector<EdgeMetadataRecord> more = {EdgeMetadataRecord{{d.nodes[8], d.nodes[4]}, 0, 2}};
  ASSERT_TRUE(verify_edge_visibility(cache, sources, more, std::vector<PruneCutoff>{all}));
  EXPECT_EQ(cache.lookup(d.nodes[8]), false);
  EXPECT_EQ(cache.lookup(d.nodes[4]), true);  // cached before
}

// One segment and no node in the memtable: once the segment has built its
// map of live nodes, the memo answers from it what the node metadata batch
// answers (visibility and row), for ids held, deleted, never written and
// past every id, keeps "never looked up" for the others, and a later call
// with cutoffs tests only the nodes it newly meets.
TEST(EdgeIndexCandidates, EndpointVisibilityOfALoneSegmentEqualsTheMetadataBatch) {
  TempDir dir;
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  o.compact_after_n_flushes = 0;
  EngineHandle h = open_engine(dir.path(), o).value();
  std::vector<NodeInput> inputs;
  for (int i = 0; i < 5000; ++i) inputs.push_back(node_input("P", fmt::format("n{}", i)));
  const std::vector<NodeId> nodes = batch_upsert_nodes(*h, std::move(inputs)).value();
  for (int i = 3; i < 5000; i += 7) ASSERT_TRUE(delete_node(*h, nodes[i]));
  ASSERT_TRUE(flush_database(*h));
  ReadGuard guard = begin_read(*h).value();
  const SourceList& sources = *guard.view().sources;
  ASSERT_EQ(segment_readers(sources).size(), 1u);
  const LoadedSegment* seg = loaded_segment_of(*segment_readers(sources).front());
  ASSERT_NE(seg, nullptr);
  std::vector<NodeId> ids;
  for (NodeId id = 0; id < nodes.back() + 5; ++id) ids.push_back(id);
  ids.push_back(nodes.back() + 1'000'000);
  const std::vector<NodeMetadataEntry> want = get_node_metadata_batch(sources, ids).value();
  std::vector<EdgeMetadataRecord> records;
  for (size_t i = 0; i + 1 < ids.size(); i += 2) records.push_back(EdgeMetadataRecord{{ids[i], ids[i + 1]}, 0, i + 1});
  const std::span<const EdgeMetadataRecord> half(records.data(), records.size() / 2);
  // The first `asked` ids as the batch says, the rest up to `upto` never
  // looked up.
  auto check = [&](const VisibilityCache& cache, size_t asked, size_t upto) {
    for (size_t i = 0; i < upto; ++i) {
      if (i >= asked) {
        EXPECT_FALSE(cache.lookup(ids[i])) << ids[i];
        continue;
      }
      const bool live = want[i].state == NodeMetadataState::Live;
      EXPECT_EQ(cache.lookup(ids[i]), live) << ids[i];
      EXPECT_EQ(cache.segment_row(ids[i]), live ? want[i].segment_row : kNoSegmentRow) << ids[i];
    }
  };
  // Per cache a call of one node, one of half the records and one of all:
  // the first cache's first call comes before the map, its second builds
  // it; later caches take a call as small as the first one into the hash
  // map and the others into the map's bits.
  const EdgeMetadataRecord one[] = {{{ids[1], ids[1]}, 0, 1}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    VisibilityCache cache;
    ASSERT_TRUE(verify_edge_visibility(cache, sources, one, std::nullopt));
    EXPECT_EQ(cache.lookup(ids[1]), want[1].state == NodeMetadataState::Live);
    EXPECT_FALSE(cache.lookup(ids[2]));
    EXPECT_EQ(seg->node_liveness(0) != nullptr, round > 0);
    ASSERT_TRUE(verify_edge_visibility(cache, sources, half, std::nullopt));
    check(cache, 2 * half.size(), ids.size());
    ASSERT_TRUE(verify_edge_visibility(cache, sources, records, std::nullopt));
    check(cache, 2 * records.size(), ids.size());
  }
  // A cutoff hiding every P node: the nodes met before keep their answers.
  PruneCutoff all;
  all.has_label = true;
  all.label = guard.view().labels->node_label_id("P").value();
  VisibilityCache cache;
  ASSERT_TRUE(verify_edge_visibility(cache, sources, half, std::nullopt));
  ASSERT_TRUE(verify_edge_visibility(cache, sources, records, std::vector<PruneCutoff>{all}));
  check(cache, 2 * half.size(), 2 * half.size());
  for (size_t i = 2 * half.size(); i < 2 * records.size(); ++i) EXPECT_EQ(cache.lookup(ids[i]), false) << ids[i];
}

TEST(EdgeIndexCandidates, SegmentScanCursorsReportEveryStoredId) {
  Db d;
  fill(d);
  ReadGuard guard = begin_read(*d.h).value();
  const SourceList& sources = *guard.view().sources;
  auto cursors = open_edge_scan_cursors(sources, std::nullopt).value();
  ASSERT_EQ(cursors.size(), 3u);  // active memtable and two segments
  std::vector<std::vector<EdgeId>> per_source(cursors.size());
  for (size_t c = 0; c < cursors.size(); ++c) {
    while (auto id = scan_edge_metadata(cursors[c]).value()) per_source[c].push_back(*id);
    EXPECT_TRUE(std::is_sorted(per_source[c].begin(), per_source[c].end()));
  }
  // The memtable holds edge 4's update and the new edge; each segment its
  // 20 edges (the deleted edge 5 included: shadowing is the merger's).
  EXPECT_EQ(per_source[0], (std::vector<EdgeId>{d.edges[4], d.edges[40]}));
  EXPECT_EQ(per_source[1], std::vector<EdgeId>(d.edges.begin() + 20, d.edges.begin() + 40));
  EXPECT_EQ(per_source[2], std::vector<EdgeId>(d.edges.begin(), d.edges.begin() + 20));
  // Resumed after an id, a segment cursor starts at the first row above it.
  auto resumed = open_edge_scan_cursors(sources, d.edges[25]).value();
  EXPECT_EQ(scan_edge_metadata(resumed[1]).value(), d.edges[26]);
  EXPECT_EQ(scan_edge_metadata(resumed[0]).value(), d.edges[40]);
  resumed = open_edge_scan_cursors(sources, d.edges[39]).value();
  EXPECT_FALSE(scan_edge_metadata(resumed[1]).value());
  EXPECT_FALSE(scan_edge_metadata(resumed[2]).value());
}


// A declared index whose sidecar no segment has (a fresh declaration the
// build worker has not reached): every reader refuses, with an observation
// only when the view records something else than "building, no error".
TEST(EdgeIndexCandidates, AMissingSidecarRefusesWithAnObservation) {
  Db d;
  fill(d);
  ReadGuard guard = begin_read(*d.h).value();
  const SourceList& sources = *guard.view().sources;
  auto declared = [&](uint64_t id) {
    for (const auto& e : sources.published->declarations) {
      if (e.index_id == id) return e;
    }
    ADD_FAILURE() << "no declaration " << id;
    return SecondaryIndexManifestEntry{};
  };
  for (SecondaryIndexState state : {SecondaryIndexState::Ready, SecondaryIndexState::Building}) {
    const bool observed = state == SecondaryIndexState::Ready;
    auto published = std::make_shared<PublishedReadSources>(*sources.published);
    for (uint64_t id : {d.eq_index, d.range_index, d.compound_index}) {
      SecondaryIndexManifestEntry copy = declared(id);
      copy.index_id = id + 1000;
      copy.state = state;
      copy.last_error.reset();
      published->declarations.push_back(copy);
    }
    SourceList fresh = sources;
    fresh.published = published;

    const std::vector<uint64_t> hashes = {prop_value_hash(PropValue::string("c1"))};
    LeafCandidates eq = edge_property_equality_candidates(fresh, d.eq_index + 1000, hashes, 4096).value();
    EXPECT_FALSE(eq.candidates);
    ASSERT_EQ(eq.observations.size(), observed ? 1u : 0u);
    if (observed) {
      EXPECT_EQ(eq.observations[0].index_id, d.eq_index + 1000);
      EXPECT_EQ(eq.observations[0].report_kind, 0);
      EXPECT_FALSE(eq.observations[0].error);
    }

    EdgeRangeCandidatesRead range = edge_property_range_candidates(
        fresh, d.range_index + 1000, ValueBound{PropValue::int64(0), false}, std::nullopt, 4097).value();
    EXPECT_FALSE(range.ids);
    EXPECT_EQ(range.observation.has_value(), observed);
    if (observed) {
      EXPECT_EQ(range.observation->report_kind, 1);
    }

    EdgeCandidateLeaf leaf;
    leaf.access = EdgeLeafAccess::CompoundRange;
    leaf.source_kind = EdgeLeafSourceKind::CompoundRangeIndex;
    leaf.index_id = d.compound_index + 1000;
    leaf.declaration_kind = SecondaryIndexKind::Range;
    leaf.field_lookups = {FieldIndexLookup(DeclaredRangeProbe{Bytes{0xff}, std::nullopt, false})};
    LeafCandidates compound = edge_candidate_reader(fresh, std::nullopt, std::nullopt, leaf).value();
    EXPECT_FALSE(compound.candidates);
    ASSERT_EQ(compound.observations.size(), observed ? 1u : 0u);
    if (observed) {
      EXPECT_EQ(compound.observations[0].report_kind, 3);
    }
  }
}

}  // namespace edge_index_candidates_test
}  // namespace velstrand
