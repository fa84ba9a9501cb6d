// The candidate readers, batch fetches and merged streams over a real
// database: a ready equality and range index on two segments under a
// memtable that moves, deletes and adds nodes.
#include "engine/access/node_candidates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/prop_codec.h"
#include "core/value_keys.h"
#include "engine/access/fetch_rows.h"
#include "engine/access/finds.h"
#include "engine/access/merged_id_stream.h"
#include "engine/access/newest_holder.h"
#include "engine/access/source_list.h"
#include "engine/access/visible_nodes.h"
#include "engine/engine.h"
#include "engine/indexes/index_statements.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace node_candidates_test {

using testing::node_input;
using testing::TempDir;

// The tests below assert exactly two segments after two flushes, so these options must not let a
// compaction join them.
DbOptions options() {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  o.compact_after_n_flushes = 0;
  return o;
}

// Members are destroyed in reverse order, so the engine handle goes before the directory it works
// in. After fill, ids[n] is the node with key "k" plus n for n below 40, and the last entry is the
// node keyed "new".
struct Db {
  TempDir dir;
  EngineHandle h;
  std::vector<NodeId> ids;
  uint64_t eq_index = 0;
  uint64_t range_index = 0;
};

// Writing an existing key again updates that node and keeps its id. This is why fill can ignore
// the result when it rewrites "k0" and still use ids[0] for it.
NodeId put(DatabaseEngine& db, const std::string& key, PropValue age) {
  NodeInput in = node_input("P", key);
  in.props.emplace("age", std::move(age));
  return upsert_node(db, std::move(in)).value();
}

// 40 nodes over two segments (age = i % 4), then in the memtable: node 0
// moved to age 9, node 1 deleted, a new node with age 1.0.
void fill(Db& d) {
  // The ASSERT macros leave the function with a bare return, so this helper has to return void and
  // hand its results back through d.
  d.h = open_engine(d.dir.path(), options()).value();
  DatabaseEngine& db = *d.h;
  d.eq_index = ensure_node_property_index(db, "P", {{SecondaryIndexFieldManifest::property("age")},
                                                   SecondaryIndexKind::Equality})->index_id;
  d.range_index = ensure_node_property_index(db, "P", {{SecondaryIndexFieldManifest::property("age")},
                                                      SecondaryIndexKind::Range})->index_id;
  // Keys k0 to k19 land in the first segment and k20 to k39 in the second. Each of the ages 0 to 3
  // therefore occurs five times in each segment.
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < 20; ++i) {
      const int n = s * 20 + i;
      d.ids.push_back(put(db, fmt::format("k{}", n), PropValue::int64(n % 4)));
    }
    ASSERT_TRUE(flush_database(db));
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The indexes become ready on their own time, so the state is polled until both report Ready.
  // The deadline turns an index that never gets there into a failure instead of a hang.
  for (;;) {
    auto infos = list_node_property_indexes(db).value();
    bool ready = infos.size() == 2;
    for (const auto& i : infos) ready = ready && i.state == SecondaryIndexState::Ready;
    if (ready) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // These writes come after the last flush and stay in the memtable. The segments thus keep
  // outdated postings for nodes 0 and 1, which is what the candidate tests look for.
  put(db, "k0", PropValue::int64(9));
  ASSERT_TRUE(delete_node(db, d.ids[1]));
  d.ids.push_back(put(db, "new", PropValue::float64(1.0)));
}

// Lists the nodes whose current age is the given one. Age 0 gives the nine nodes k4, k8 up to k36,
// and age 1 gives k5, k9 up to k37 plus "new". The order is creation order, which the comparisons
// with sorted results take to be ascending id order.
std::vector<NodeId> expected_age(const Db& d, int age) {
  std::vector<NodeId> out;
  for (int n = 0; n < 40; ++n) {
    // Nodes 0 and 1 are left out by hand, because the memtable moved one to age 9 and deleted the
    // other.
    if (n % 4 == age && n != 0 && n != 1) out.push_back(d.ids[n]);
  }
  if (age == 1) out.push_back(d.ids.back());
  return out;
}

TEST(NodeCandidates, EqualityReadsAreSupersetsThatVerificationNarrows) {
  Db d;
  fill(d);
  ReadGuard guard = begin_read(*d.h).value();
  const SourceList& sources = *guard.view().sources;
  ASSERT_EQ(segment_readers(sources).size(), 2u);
  // Capped: node 0 (stale posting under 0 in a segment) is still a
  // candidate; deleted node 1 is not.
  auto capped = capped_node_property_equality_candidates(sources, d.eq_index, PropValue::uint64(0), 4096);
  // The age was stored as a signed integer and is looked up here as an unsigned 0; the same
  // postings must be found.
  ASSERT_TRUE(capped && capped->candidates);
  std::vector<NodeId> want = expected_age(d, 0);
  // Node 0 has the smallest id, so placing it in front keeps the list sorted. With it there are
  // ten candidates.
  want.insert(want.begin(), d.ids[0]);
  EXPECT_EQ(*capped->candidates, want);
  EXPECT_TRUE(capped->observations.empty());
  // At the cap exactly: served; one below: not served, without observation.
  capped = capped_node_property_equality_candidates(sources, d.eq_index, PropValue::int64(0), want.size());
  // Ten candidates under a cap of ten are served. Under a cap of nine the answer is no candidate
  // list at all, not a list cut to nine.
  EXPECT_TRUE(capped->candidates);
  capped = capped_node_property_equality_candidates(sources, d.eq_index, PropValue::int64(0), want.size() - 1);
  EXPECT_FALSE(capped->candidates);
  EXPECT_TRUE(capped->observations.empty());
  // Full read: the memtable list is confirmed, 1, 1u and 1.0 read alike.
  for (PropValue v : {PropValue::int64(1), PropValue::float64(1.0), PropValue::uint64(1)}) {
    auto full = node_property_equality_candidates(sources, d.eq_index, "age", v);
    ASSERT_TRUE(full);
    auto& lists = std::get<EqualitySourceLists>(*full);
    // The memtable contributes only "new": its version of node 0 has age 9, and for node 1 it
    // holds a deletion.
    EXPECT_EQ(lists.active, (std::vector<NodeId>{d.ids.back()}));
    std::vector<NodeId> all = lists.active;
    for (auto& l : lists.older) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // The older lists are raw segment postings and may still name deleted node 1, so it is removed
    // before comparing. Duplicates are not removed, so an id reported by two sources would make
    // the comparison fail.
    all.erase(std::remove(all.begin(), all.end(), d.ids[1]), all.end());
    EXPECT_EQ(all, expected_age(d, 1));
  }
}

TEST(NodeCandidates, LeafDispatchAndCap) {
  Db d;
  fill(d);
  ReadGuard guard = begin_read(*d.h).value();
  const SourceList& sources = *guard.view().sources;
  NodeCandidateQuery query;
  NodeCandidateLeaf leaf;
  // A label leaf is not answered by this reader. It returns success with no candidates and no
  // observation, which a caller must tell apart from an empty candidate list.
  leaf.payload = NodeLeafPayload::OneLabel;
  auto r = node_candidate_reader(sources, query, std::nullopt, leaf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->candidates);
  EXPECT_TRUE(r->observations.empty());

  leaf.payload = NodeLeafPayload::PropertyRange;
  leaf.source_kind = NodeLeafSourceKind::PropertyRangeIndex;
  leaf.index_id = d.range_index;
  // The flag false makes the bound inclusive, so the nodes with age exactly 3 belong to the
  // result.
  leaf.lower = ValueBound{PropValue::int64(3), false};
  r = node_candidate_reader(sources, query, std::nullopt, leaf);
  ASSERT_TRUE(r && r->candidates);
  std::vector<NodeId> want = expected_age(d, 3);
  want.push_back(d.ids[0]);  // 9, from the memtable
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*r->candidates, want);

  // Only the payload changes here; the index fields of the range leaf stay set. The payload alone
  // must therefore steer the reader to the keys, which it takes from the query and not from the
  // leaf.
  leaf.payload = NodeLeafPayload::Keys;
  query.key_label = guard.view().labels->node_label_id("P").value();
  query.keys = {"k5", "k1", "missing", "k5"};
  r = node_candidate_reader(sources, query, std::nullopt, leaf);
  // Of the four keys, "k5" is asked for twice but yields one id, "k1" is deleted and "missing" was
  // never written.
  EXPECT_EQ(*r->candidates, (std::vector<NodeId>{d.ids[5]}));

  NodeCandidateLeaf capped;
  capped.estimate = 20000;
  capped.source_kind = NodeLeafSourceKind::PropertyEqualityIndex;
  // Without a page or a reference count, the estimate of 20000 is the cap itself.
  EXPECT_EQ(node_candidate_cap({}, std::nullopt, capped), 20000u);
  // The expected 64064 equals 64 times 1001. The same product for the 5000 below would be 320064,
  // and there the result stops at 65536.
  EXPECT_EQ(node_candidate_cap({1000, 0, {}}, std::nullopt, capped), 64064u);
  EXPECT_EQ(node_candidate_cap({5000, 0, {}}, std::nullopt, capped), 65536u);
  EXPECT_EQ(node_candidate_cap({}, 100, capped), 4096u);  // at least the reference
  // With this other estimate basis the cap falls to 4096, although estimate and page are those
  // that gave 64064 above.
  capped.estimate_basis = 2;
  EXPECT_EQ(node_candidate_cap({1000, 0, {}}, std::nullopt, capped), 4096u);
  capped.estimate_basis = 0;
  capped.estimate = 500;
  // For a page of 10 the product would be 64 times 11, or 704, and the estimate is only 500; the
  // cap does not drop below 4096.
  EXPECT_EQ(node_candidate_cap({10, 0, {}}, std::nullopt, capped), 4096u);
}

TEST(NodeCandidates, FetchRowsFollowTheReadOrder) {
  Db d;
  fill(d);
  ReadGuard guard = begin_read(*d.h).value();
  const SourceList& sources = *guard.view().sources;
  NodeFetchOptions opts;
  opts.props = PropertyNeeds::of_keys({"age", "nope"});
  opts.include_key = true;
  // The request mixes a rewritten, a deleted, a repeated and an unknown id. Row i must answer id
  // i, so the misses keep their place as empty slots and the repeated id gets a full row each
  // time.
  std::vector<NodeId> ids = {d.ids[0], d.ids[1], d.ids[7], d.ids[7], 999999, d.ids[30]};
  auto rows = fetch_nodes_by_ids(sources, ids, opts);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), ids.size());
  EXPECT_TRUE(prop_values_equal((*rows)[0]->props.at("age"), PropValue::int64(9)));  // the memtable's version
  EXPECT_FALSE((*rows)[1]);                                      // deleted in the memtable
  EXPECT_EQ((*rows)[2]->key, "k7");
  EXPECT_EQ((*rows)[3]->key, "k7");
  // A field that was not asked for stays unset, even though the node has one.
  EXPECT_FALSE((*rows)[3]->created_at);
  // Asking for a property the node lacks is no error; the key is just missing from the map.
  EXPECT_EQ((*rows)[3]->props.count("nope"), 0u);
  EXPECT_FALSE((*rows)[4]);
  // Node 30 comes from the second segment and has age 30 % 4 = 2.
  EXPECT_TRUE(prop_values_equal((*rows)[5]->props.at("age"), PropValue::int64(2)));
  // The default options ask for neither properties nor key. The row still exists, and its presence
  // alone tells that the node is visible.
  opts = NodeFetchOptions{};
  rows = fetch_nodes_by_ids(sources, std::vector<NodeId>{d.ids[7]}, opts);
  EXPECT_TRUE((*rows)[0]->props.empty());
  EXPECT_FALSE((*rows)[0]->key);
  EXPECT_TRUE(fetch_nodes_by_ids(sources, {}, opts)->empty());
}

TEST(NodeCandidates, EqualitySidecarStreamsSeekAcrossSegments) {
  Db d;
  fill(d);
  ReadGuard guard = begin_read(*d.h).value();
  const SourceList& sources = *guard.view().sources;
  std::vector<SourceIdStream> streams;
  for (const SegmentReaderHandle& s : segment_readers(sources)) {
    // The postings are grouped by the hash of the value, so the stream is opened with the hash and
    // not with the value.
    auto open = open_equality_sidecar_stream(s, d.eq_index, false, prop_value_hash(PropValue::int64(2)));
    ASSERT_TRUE(open && open->available && open->stream);
    // The stream is moved out of the opened result, so each segment hands its own cursor to the
    // merge.
    streams.push_back(std::move(*open->stream));
  }
  MergedIdStream m(std::move(streams));
  std::vector<NodeId> got;
  uint64_t target = 0;
  while (auto id = merge_node_id_streams(m, target).value()) {
    got.push_back(*id);
    target = *id + 1;
  }
  // The streams give raw postings with no check against the memtable. Age 2 is used because nodes
  // 0 and 1, the ones changed there, had ages 0 and 1, so no posting under 2 is outdated.
  EXPECT_EQ(got, expected_age(d, 2));
  // Two misses must stay apart: a hash without postings leaves the index available but gives no
  // stream, while an index id the segment does not have is reported as not available.
  auto none = open_equality_sidecar_stream(segment_readers(sources)[0], d.eq_index, false, 12345);
  EXPECT_TRUE(none->available && !none->stream);
  auto other = open_equality_sidecar_stream(segment_readers(sources)[0], d.range_index + 100, false, 1);
  EXPECT_FALSE(other->available);
}

// A segment's candidate is settled only when no newer source holds a
// version or a tombstone of the id: k0 is rewritten and k1 deleted in the
// newer segment, k2 rewritten and k3 deleted in the memtable.
TEST(NodeCandidates, SettledOnlyWhenNoNewerSourceHoldsTheId) {
  TempDir dir;
  EngineHandle h = open_engine(dir.path(), options()).value();
  DatabaseEngine& db = *h;
  std::vector<NodeId> ids;
  // These eight nodes form the older segment. What follows up to the next flush forms the newer
  // one, and the last two writes stay in the memtable, so the order of the flushes decides which
  // source is newer.
  for (int i = 0; i < 8; ++i) ids.push_back(put(db, fmt::format("k{}", i), PropValue::int64(i)));
  ASSERT_TRUE(flush_database(db));
  put(db, "k0", PropValue::int64(50));
  ASSERT_TRUE(delete_node(db, ids[1]));
  const NodeId later = put(db, "later", PropValue::int64(60));
  ASSERT_TRUE(flush_database(db));
  put(db, "k2", PropValue::int64(52));
  ASSERT_TRUE(delete_node(db, ids[3]));
  ReadGuard guard = begin_read(db).value();
  const SourceList& sources = *guard.view().sources;
  ASSERT_EQ(segment_readers(sources).size(), 2u);
  // Every id as proposed by the older segment, then later and k0 by the
  // newer one, and k4 by a memtable.
  std::vector<NodeId> asked(ids.begin(), ids.end());
  // Positions follow segment_readers, where the newest segment comes first: 1 is the older segment
  // and 0 the newer.
  std::vector<uint32_t> from(ids.size(), 1);
  asked.insert(asked.end(), {later, ids[0], ids[4]});
  from.insert(from.end(), {0, 0, kNotFromSegment});
  auto settled = settled_by_proposing_segment(sources, asked, from);
  ASSERT_TRUE(settled) << settled.error().to_string();
  // k0 to k3 are not settled, since a newer source rewrote or deleted each of them; k4 to k7 are.
  // The newer segment settles both "later" and its own k0, because the memtable holds neither. The
  // final k4 is refused because no segment proposed it.
  EXPECT_EQ(*settled, (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0}));
  // The finds agree: k0's old value and k2's old value are gone.
  for (int v : {0, 2, 4, 50}) {
    auto found = find_nodes(guard.view(), "P", "age", PropValue::int64(v), IdPageRequest{});
    ASSERT_TRUE(found);
    // Value 2 finds nothing because k2 is now 52, and value 0 finds nothing because k0 is now 50.
    EXPECT_EQ(found->ids, v == 4 ? std::vector<NodeId>{ids[4]} : v == 50 ? std::vector<NodeId>{ids[0]}
                                                                          : std::vector<NodeId>{});
  }
}

// The stored forms that stand for a value: every spelling of an equal
// number (and both zeros), decoding to a value that is equal; never a
// spelling that only rounds to it, nothing for NaN.
TEST(NodeCandidates, EqualValueFormsSpellEqualValuesOnly) {
  // This is 2^63, which a double holds exactly and which lies one above INT64_MAX. It therefore
  // has a Float and a UInt form but cannot be an Int.
  const double two63 = 9223372036854775808.0;
  struct Case {
    PropValue value;
    size_t forms;
  };
  const Case cases[] = {
      {PropValue::int64(1), 3},                    // Int, UInt, Float
      {PropValue::float64(1.0), 3},
      {PropValue::int64(-3), 2},                   // no UInt
      {PropValue::int64(0), 4},                    // and Float -0.0
      {PropValue::float64(-0.0), 4},
      {PropValue::uint64(UINT64_MAX), 1},          // the Float rounds up
      {PropValue::int64(INT64_MAX), 2},            // Int and UInt; the Float rounds
      {PropValue::float64(two63), 2},              // Float and UInt; no Int
      {PropValue::float64(2.5), 1},
      {PropValue::float64(std::nan("")), 0},
      {PropValue::float64(INFINITY), 1},
      {PropValue::boolean(true), 1},               // never a number
      {PropValue::string("7"), 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::vector<Bytes> forms = equal_value_forms(cases[i].value);
    // The count is checked first: the loop below passes trivially when there are no forms, as for
    // NaN.
    EXPECT_EQ(forms.size(), cases[i].forms) << "case " << i;
    for (const Bytes& f : forms) {
      auto back = decode_prop_value_msgpack(f);
      ASSERT_TRUE(back);
      EXPECT_TRUE(prop_values_equal(*back, cases[i].value)) << "case " << i;
    }
  }
}

TEST(IndexObservation, OnlyWhatDiffersFromTheView) {
  // The published state is built by hand, without an engine, so each entry has exactly the health
  // it is given here.
  auto published = std::make_shared<PublishedReadSources>();
  SecondaryIndexManifestEntry ready;
  ready.index_id = 1;
  ready.kind = SecondaryIndexKind::Range;
  ready.state = SecondaryIndexState::Ready;
  SecondaryIndexManifestEntry failed = ready;
  failed.index_id = 2;
  failed.state = SecondaryIndexState::Failed;
  // The recorded error is text, so an observed error can match it only by its text. That is why
  // "bad" against index 2 below reports nothing and "worse" does.
  failed.last_error = EngineError::corrupt_record("bad").to_string();
  SecondaryIndexManifestEntry compound = ready;
  compound.index_id = 3;
  compound.kind = SecondaryIndexKind::Equality;
  compound.target.tag = SecondaryIndexTargetTag::NodeFieldIndex;
  published->declarations = {ready, failed, compound};
  SourceList sources;
  sources.published = published;
  // Index 1 is declared Ready but observed without an error value. This still counts as a
  // difference from the view, and the observation carries no error.
  auto missing = observe_index_health(sources, 1, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->report_kind, 1);
  EXPECT_FALSE(missing->error);
  EXPECT_TRUE(observe_index_health(sources, 1, EngineError::corrupt_record("x")));
  EXPECT_FALSE(observe_index_health(sources, 2, EngineError::corrupt_record("bad")));
  EXPECT_TRUE(observe_index_health(sources, 2, EngineError::corrupt_record("worse")));
  // The equality variant looks at the kind of the entry and stays silent for a range index, though
  // the general function reported the same index above.
  EXPECT_FALSE(observe_equality_index_health(sources, 1, std::nullopt));  // a range index
  // An id with no declaration has nothing to be compared with, so no observation is made.
  EXPECT_FALSE(observe_index_health(sources, 9, std::nullopt));
  auto c = observe_equality_index_health(sources, 3, EngineError::corrupt_record("x"));
  ASSERT_TRUE(c);
  // The entry with the NodeFieldIndex target reports kind 2, where the entry with the default
  // target reported 1.
  EXPECT_EQ(c->report_kind, 2);
  // Comparing with nullopt and expecting false means that an observation must be present.
  EXPECT_FALSE(observe_equality_index_health(sources, 3, EngineError::io_errno(ENOENT)) == std::nullopt);
}

}  // namespace node_candidates_test
}  // namespace velstrand

namespace velstrand {
namespace node_candidates_test {

TEST(NodeCandidates, TimestampCandidatesAndTimeFindsPage) {
  Db d;
  fill(d);
  ReadGuard guard = begin_read(*d.h).value();
  const SourceList& sources = *guard.view().sources;
  const LabelId p = guard.view().labels->node_label_id("P").value();
  auto all = fetch_nodes_by_ids(sources, d.ids, NodeFetchOptions{}).value();
  // Starting from the opposite extremes lets the first live row set both ends. Afterwards lo and
  // hi are the tightest inclusive range that covers every live node.
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  std::vector<NodeId> live;
  for (size_t i = 0; i < all.size(); ++i) {
    // The slot of deleted node 1 is empty. Of the 41 ids, 40 are live.
    if (!all[i]) continue;
    live.push_back(d.ids[i]);
    lo = std::min(lo, all[i]->updated_at);
    hi = std::max(hi, all[i]->updated_at);
  }
  std::sort(live.begin(), live.end());
  // Node 0's older version in a segment is stale and verified away; the
  // deleted node 1 is gone.
  EXPECT_EQ(node_timestamp_candidates(sources, p, lo, hi, 4097).value(), live);
  // The lower end lies above the upper one, which must give an empty list and not an error.
  EXPECT_TRUE(node_timestamp_candidates(sources, p, hi, lo - 1, 4097).value().empty());
  // The limit returns what was collected, unverified, once reached.
  EXPECT_EQ(node_timestamp_candidates(sources, p, lo, hi, 3).value().size(), 3u);

  std::vector<NodeId> paged;
  IdPageRequest req{2, std::nullopt};
  size_t pages = 0;
  for (;;) {
    IdPage page = find_nodes_by_time_range(sources, p, lo, hi, req).value();
    ++pages;
    ASSERT_LE(page.ids.size(), 2u);
    paged.insert(paged.end(), page.ids.begin(), page.ids.end());
    if (!page.next_cursor) break;
    // The cursor is passed back unchanged. The next page starts strictly after it, so no id is
    // repeated.
    req.after = page.next_cursor;
  }
  EXPECT_EQ(paged, live);
  // With 40 live nodes and two per page this is 41 / 2 = 20 pages. The last page is full and still
  // has no cursor, so a full page alone does not mean that more follows.
  EXPECT_EQ(pages, (live.size() + 1) / 2);  // the last page has no cursor
  // A limit of 0 returns everything after the cursor: live[3] itself is left out and the list
  // starts at live[4].
  EXPECT_EQ(find_nodes_by_time_range(sources, p, lo, hi, IdPageRequest{0, live[3]}).value().ids,
            std::vector<NodeId>(live.begin() + 4, live.end()));
}

TEST(NodeCandidates, VisibleNodeSetsAgreeOnEveryPath) {
  Db d;
  fill(d);
  ReadGuard guard = begin_read(*d.h).value();
  const SourceList& sources = *guard.view().sources;
  const LabelId p = guard.view().labels->node_label_id("P").value();
  auto live = nodes_by_labels(sources, p).value();
  // A filter left at its defaults restricts nothing. All nodes carry label P here, so it must give
  // the same list as the label listing and the filter for P.
  ResolvedNodeLabelFilter any;
  EXPECT_EQ(collect_visible_node_ids(sources, any, std::nullopt).value(), live);
  // An empty list of cutoffs must act like no cutoffs at all and prune nothing.
  EXPECT_EQ(collect_visible_node_ids(sources, any, std::vector<PruneCutoff>{}).value(), live);
  ResolvedNodeLabelFilter labels;
  labels.kind = ResolvedNodeLabelFilter::Kind::Labels;
  labels.labels.ids[0] = p;
  labels.labels.len = 1;
  EXPECT_EQ(collect_visible_node_ids(sources, labels, std::nullopt).value(), live);
  ResolvedNodeLabelFilter nothing;
  nothing.kind = ResolvedNodeLabelFilter::Kind::MatchNothing;
  EXPECT_TRUE(collect_visible_node_ids(sources, nothing, std::nullopt).value().empty());
  std::vector<NodeId> asked = {d.ids[1], d.ids[5], d.ids[5], d.ids[2], 999999};
  // The result is a set: sorted, with the repeated id once, and without the deleted and the
  // unknown id. The order of the request is lost.
  EXPECT_EQ(visible_node_set(sources, asked, any, std::nullopt).value(), (std::vector<NodeId>{d.ids[2], d.ids[5]}));
  auto kept = collect_segment_node_ids(segment_readers(sources)[0]).value();
  // The second call must return the same list object and not an equal copy. Holding the first
  // result keeps its address in use, so matching pointers cannot come from reused memory.
  EXPECT_EQ(kept.get(), collect_segment_node_ids(segment_readers(sources)[0]).value().get());
  EXPECT_EQ(kept->size(), 20u);

  // The label page reader: candidates failing verification do not count.
  auto odd_only = [](std::span<const NodeId> batch, std::vector<NodeId>& out, uint64_t target) -> Result<bool> {
    // The callback receives candidates in batches, appends those that pass and returns true once
    // the output reaches the target, which ends the read.
    for (NodeId id : batch) {
      if (id % 2 == 1) out.push_back(id);
      if (out.size() >= target) return true;
    }
    return false;
  };
  std::vector<NodeId> odd;
  for (NodeId id : live) {
    if (id % 2 == 1) odd.push_back(id);
  }
  std::vector<LabelId> one = {p};
  IdPage page = node_label_page_reader(sources, one, IdPageRequest{3, std::nullopt}, odd_only).value();
  EXPECT_EQ(page.ids, std::vector<NodeId>(odd.begin(), odd.begin() + 3));
  // The cursor is the last id returned, although even ids were examined and dropped on the way.
  EXPECT_EQ(page.next_cursor, odd[2]);
  page = node_label_page_reader(sources, one, IdPageRequest{std::nullopt, odd[2]}, odd_only).value();
  EXPECT_EQ(page.ids, std::vector<NodeId>(odd.begin() + 3, odd.end()));
  EXPECT_FALSE(page.next_cursor);
  // Starting after the last live node leaves no candidates; the page is empty and has no cursor,
  // so a paging loop ends.
  page = node_label_page_reader(sources, one, IdPageRequest{3, live.back()}, odd_only).value();
  EXPECT_TRUE(page.ids.empty());
  EXPECT_FALSE(page.next_cursor);
}

}  // namespace node_candidates_test
}  // namespace velstrand
