// Point, batch, key and triple lookups over the layered fixture: every case
// names the source whose version (or tombstone) must decide.
#include <gtest/gtest.h>

#include <limits>

#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_keys.h"
#include "engine/access/source_list_triples.h"
#include "memtable/memtable_point_reads.h"
#include "source_list_fixture.h"

namespace velstrand {
namespace source_list_lookup_test {

using testing::kActive;
using testing::kCompany;
using testing::kKnows;
using testing::kNewFrozen;
using testing::kNewSegment;
using testing::kOldFrozen;
using testing::kOldSegment;
using testing::kPerson;
using testing::kWorksAt;
using testing::layered_sources;

constexpr int64_t kGone = -1;  // absent: deleted or tombstoned
constexpr int64_t kNever = -2;  // absent: no source holds the id

struct NodeCase {
  NodeId id;
  int64_t mark;  // updated_at of the deciding version, or kGone / kNever
};

// Why each case holds is in the fixture: the newest source that holds a
// version or a tombstone decides.
const NodeCase kNodeCases[] = {
    {1, kOldSegment},    // only the oldest segment holds it
    {2, kGone},          // newer segment's tombstone hides the older record
    {3, kNewSegment},    // newer segment's version wins
    {4, kGone},          // deleted in the old frozen memtable
    {5, kNewFrozen},     // updated in both frozen memtables
    {6, kGone},          // deleted in the active memtable
    {7, kOldFrozen},     // active version written after the snapshot
    {8, kActive + 1},    // deleted and written again in the active memtable
    {9, kNever},         // created after the snapshot only
    {10, kGone},         // deleted in the new frozen memtable, live below
    {11, kNever},        // never written
    {12, kNewFrozen},    // deleted in the old frozen memtable, then recreated
};

TEST(SourceListLookup, NodeByIdBatchAndMetadataAgreeOnNewestSource) {
  auto f = layered_sources();
  auto sources = f.b.sources();
  std::vector<NodeId> ids;
  for (const auto& c : kNodeCases) ids.push_back(c.id);
  // Unsorted with repeats: answers follow the request positions.
  std::vector<NodeId> request(ids.rbegin(), ids.rend());
  request.insert(request.end(), ids.begin(), ids.end());

  auto batch = get_nodes_batch(*sources, request);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  auto meta = get_node_metadata_batch(*sources, request);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  ASSERT_EQ(batch->size(), request.size());

  for (size_t i = 0; i < request.size(); ++i) {
    const NodeCase& c = kNodeCases[i < ids.size() ? ids.size() - 1 - i : i - ids.size()];
    SCOPED_TRACE(::testing::Message() << "node " << c.id << " at position " << i);
    ASSERT_EQ(request[i], c.id);
    auto single = lookup_node_in_sources(*sources, sources->snapshot_seq, c.id);
    ASSERT_TRUE(single.has_value());
    const auto& b = (*batch)[i];
    const auto& m = (*meta)[i];
    // The borrowing road: the same answer, its property bytes where the
    // deciding source keeps them.
    NodeRecord borrowed;
    BorrowedPropBytes props;
    auto found = lookup_node_borrowing_props_into(*sources, c.id, borrowed, props);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(*found, c.mark >= 0);
    if (c.mark >= 0) {
      EXPECT_EQ(borrowed.updated_at, c.mark);
      EXPECT_EQ(borrowed.labels, b->labels);
      const PropMap got =
          props.form == PropBytesForm::Memtable ? decode_memtable_node_props(props.bytes) : borrowed.props;
      EXPECT_TRUE(prop_values_identical(PropValue::map(got), PropValue::map(b->props)));
      EXPECT_EQ(props.form, c.mark >= kOldFrozen ? PropBytesForm::Memtable : PropBytesForm::None);
    }
    if (c.mark >= 0) {
      ASSERT_TRUE(single->has_value());
      EXPECT_EQ((*single)->updated_at, c.mark);
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ(b->updated_at, c.mark);
      EXPECT_EQ(m.state, NodeMetadataState::Live);
      EXPECT_EQ(m.updated_at, c.mark);
      EXPECT_EQ(m.labels, b->labels);
    } else {
      EXPECT_FALSE(single->has_value());
      EXPECT_FALSE(b.has_value());
      EXPECT_EQ(m.state, c.mark == kGone ? NodeMetadataState::Deleted : NodeMetadataState::Absent);
    }
  }
  EXPECT_EQ((*batch)[ids.size() + 2]->labels, testing::label_set({kCompany}));
}

TEST(SourceListLookup, EdgeByIdAndBatchAgreeOnNewestSource) {
  struct Case {
    EdgeId id;
    int64_t mark;
    LabelId label;
  };
  const Case cases[] = {
      {1, kOldSegment, kKnows}, {2, kGone, 0},          {3, kGone, 0},
      {4, kActive, kKnows},     {5, kOldFrozen, kKnows},  // deleted after the snapshot
      {6, kGone, 0},            {7, kNewFrozen, kWorksAt}, {8, kActive, kKnows},
      {9, kOldSegment, kKnows}, {99, kGone, 0},
  };
  auto f = layered_sources();
  auto sources = f.b.sources();
  std::vector<EdgeId> ids;
  for (const auto& c : cases) ids.push_back(c.id);
  auto batch = get_edges_batch(*sources, ids);
  ASSERT_TRUE(batch.has_value());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "edge " << cases[i].id);
    auto single = lookup_edge_in_sources(*sources, cases[i].id);
    ASSERT_TRUE(single.has_value());
    ASSERT_EQ(single->has_value(), cases[i].mark >= 0);
    ASSERT_EQ((*batch)[i].has_value(), cases[i].mark >= 0);
    if (cases[i].mark < 0) continue;
    EXPECT_EQ((*single)->updated_at, cases[i].mark);
    EXPECT_EQ((*single)->label_id, cases[i].label);
    EXPECT_EQ((*batch)[i]->updated_at, cases[i].mark);
  }
}

TEST(SourceListLookup, ActiveOnlyAndEmptyLookupsNeedNoSegmentButDamageIsReported) {
  auto f = layered_sources();
  f.old_segment->failure = EngineError::corrupt_record("damaged");
  f.new_segment->failure = EngineError::corrupt_record("damaged");
  auto sources = f.b.sources();

  // Settled by the memtables: the damaged segments are never read.
  const NodeId settled[] = {8, 5, 6, 8, 4};
  auto batch = get_nodes_batch(*sources, settled);
  ASSERT_TRUE(batch.has_value());
  EXPECT_TRUE((*batch)[0].has_value());
  EXPECT_FALSE((*batch)[2].has_value());
  EXPECT_TRUE(get_nodes_batch(*sources, {})->empty());
  EXPECT_TRUE(lookup_node_in_sources(*sources, sources->snapshot_seq, 5).has_value());
  EXPECT_EQ(f.old_segment->reads + f.new_segment->reads, 0u);

  // A lookup that reaches a damaged segment fails, even where an older
  // segment would answer: the damaged one might hold a newer version.
  f.old_segment->failure.reset();
  auto one = lookup_node_in_sources(*sources, sources->snapshot_seq, 1);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().to_string(), "corrupt record: damaged");
  EXPECT_FALSE(get_node_metadata_batch(*sources, std::vector<NodeId>{8, 1}).has_value());
  EXPECT_FALSE(lookup_edge_in_sources(*sources, 9).has_value());
}

TEST(SourceListLookup, EdgeShadowingByNewerSources) {
  auto f = layered_sources();
  auto sources = f.b.sources();
  // `deleted`: the tombstone-only twin, which a newer live version does not
  // satisfy.
  struct Case {
    EdgeId id;
    uint64_t segment_position;
    bool shadowed;
    bool deleted;
  };
  const Case cases[] = {
      {8, 0, true, false},   // the active memtable holds a version
      {3, 0, true, true},    // deleted in a frozen memtable
      {2, 0, false, false},  // only segments hold it: position 0 asks the memtables alone
      {2, 1, true, true},    // the newer segment tombstones it
      {1, 1, false, false},  // the newer segment does not hold it
      {4, 1, true, false},   // held by the newer segment (and the active memtable)
      {5, 0, true, false},   // old frozen memtable's version; its delete is after the snapshot
      {6, 0, true, true},    // deleted in the active memtable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "edge " << c.id << " position " << c.segment_position);
    auto r = edge_shadowed_by_newer_sources(*sources, c.id, c.segment_position);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.shadowed);
    EXPECT_EQ(edge_deleted_in_newer_sources(*sources, c.id, c.segment_position),
              Result<bool>(c.deleted));
  }
  f.new_segment->failure = EngineError::corrupt_record("damaged");
  EXPECT_FALSE(edge_shadowed_by_newer_sources(*sources, 9, 1).has_value());
  EXPECT_EQ(edge_shadowed_by_newer_sources(*sources, 9, 0), Result<bool>(false));
}

TEST(SourceListLookup, PreviousEdgeStateReadsNewestStateWithoutSnapshot) {
  auto f = layered_sources();
  auto sources = f.b.sources();
  auto prev = [&](EdgeId id) {
    auto r = previous_edge_state(*sources->active_memtable, frozen_memtables(*sources),
                                 segment_readers(*sources), id);
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::nullopt);
  };
  EXPECT_FALSE(prev(5));   // deleted after the view's snapshot: the newest state counts
  EXPECT_FALSE(prev(3));   // deleted in a frozen memtable, live in a segment
  EXPECT_FALSE(prev(2));   // tombstoned by the newer segment
  EXPECT_FALSE(prev(99));  // never written
  ASSERT_TRUE(prev(4));
  EXPECT_EQ(prev(4)->updated_at, kActive);
  EXPECT_EQ(prev(7)->updated_at, kNewFrozen);
  // From the segment's record bytes.
  EXPECT_EQ(prev(1), (EdgeDegreeState{{1, 3, kOldSegment, 11, std::numeric_limits<int64_t>::max(), 0.5f},
                                      3}));

  Bytes short_record(40, 0);
  auto bad = decode_edge_degree_state(short_record);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "corrupt record: i64 read at offset 40 exceeds data length 40");
}

TEST(SourceListLookup, KeyLookupsConfirmOlderSourcesAgainstNewestRecord) {
  struct Case {
    LabelId label;
    const char* key;
    NodeId id;  // 0: nothing
    int64_t mark;
  };
  const Case cases[] = {
      {kPerson, "k1", 1, kOldSegment},   // key only in the oldest segment
      {kPerson, "k2", 0, 0},             // node tombstoned by the newer segment
      {kPerson, "k3", 0, 0},             // node lost the label in the newer segment
      {kCompany, "k3", 3, kNewSegment},
      {kPerson, "k4", 0, 0},             // deleted in a frozen memtable
      {kPerson, "old5", 0, 0},           // re-keyed in the newer frozen memtable
      {kPerson, "new5", 5, kNewFrozen},
      {kPerson, "k6", 0, 0},             // frozen hit, deleted in the active memtable
      {kPerson, "k7", 7, kOldFrozen},    // re-keyed only after the snapshot
      {kPerson, "k7new", 0, 0},
      {kPerson, "k8", 8, kActive + 1},
      {kPerson, "k9", 0, 0},
      {kPerson, "k10", 0, 0},
      {kPerson, "k12", 12, kNewFrozen},
      {kCompany, "k1", 0, 0},
      {kPerson, "k1", 1, kOldSegment},   // a repeated request gets the same answer
  };
  auto f = layered_sources();
  auto sources = f.b.sources();
  std::vector<NodeKeyRequest> requests;
  for (const auto& c : cases) requests.push_back({c.label, c.key});
  auto found = lookup_nodes_by_keys(*sources, requests);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_EQ(found->size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << cases[i].label << "/" << cases[i].key);
    ASSERT_EQ((*found)[i].has_value(), cases[i].id != 0);
    // The one-key road gives the batch's answer.
    auto one = lookup_node_by_key(*sources, cases[i].label, cases[i].key);
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    ASSERT_EQ(one->has_value(), cases[i].id != 0);
    if (cases[i].id == 0) continue;
    EXPECT_EQ((*found)[i]->id, cases[i].id);
    EXPECT_EQ((*found)[i]->updated_at, cases[i].mark);
    EXPECT_EQ((*one)->id, cases[i].id);
    EXPECT_EQ((*one)->updated_at, cases[i].mark);
  }

  // The write planner sees everything applied, published or not.
  f.b.snapshot.reset();
  auto current = f.b.sources();
  EXPECT_EQ(lookup_node_id_by_key_for_write(*current, kPerson, "k7new"),
            (Result<std::optional<KeyedNodeIdentity>>(KeyedNodeIdentity{7, 7})));
  EXPECT_EQ(lookup_node_id_by_key_for_write(*current, kPerson, "k7"),
            (Result<std::optional<KeyedNodeIdentity>>(std::nullopt)));

  f.new_segment->failure = EngineError::corrupt_record("damaged");
  EXPECT_FALSE(lookup_nodes_by_keys(*sources, requests).has_value());
  EXPECT_FALSE(lookup_node_by_key(*sources, kPerson, "k1").has_value());
}

struct TripleCase {
  EdgeTripleKey triple;
  EdgeId id;  // 0: nothing
  int64_t mark;
};

const TripleCase kTripleCases[] = {
    {{1, 3, kKnows}, 1, kOldSegment},
    {{1, 4, kKnows}, 0, 0},             // tombstoned by the newer segment
    {{3, 5, kKnows}, 0, 0},             // deleted in a frozen memtable
    {{5, 1, kKnows}, 4, kActive},       // updated in the active memtable
    {{7, 10, kKnows}, 5, kOldFrozen},   // deleted only after the snapshot
    {{6, 7, kKnows}, 0, 0},             // deleted in the active memtable
    {{7, 8, kKnows}, 0, 0},             // relabelled in a newer memtable
    {{7, 8, kWorksAt}, 7, kNewFrozen},
    {{1, 5, kKnows}, 0, 0},             // moved to another target in the active memtable
    {{1, 7, kKnows}, 8, kActive},
    {{3, 1, kKnows}, 9, kOldSegment},
    {{9, 9, kKnows}, 0, 0},
    {{1, 3, kKnows}, 1, kOldSegment},   // repeated
};

void expect_triple_answers(const std::vector<std::optional<EdgeRecord>>& got) {
  ASSERT_EQ(got.size(), std::size(kTripleCases));
  for (size_t i = 0; i < got.size(); ++i) {
    const TripleCase& c = kTripleCases[i];
    SCOPED_TRACE(::testing::Message() << "triple " << c.triple.from_id << "->" << c.triple.to_id
                                      << " label " << c.triple.label_id);
    ASSERT_EQ(got[i].has_value(), c.id != 0);
    if (c.id == 0) continue;
    EXPECT_EQ(got[i]->id, c.id);
    EXPECT_EQ(got[i]->updated_at, c.mark);
  }
}

TEST(SourceListLookup, TripleLookupsSingleAndBatchAgree) {
  auto f = layered_sources();
  auto sources = f.b.sources();
  std::vector<EdgeTripleKey> triples;
  std::vector<std::optional<EdgeRecord>> singles;
  for (const auto& c : kTripleCases) {
    triples.push_back(c.triple);
    auto one = find_edge_by_triple(*sources, c.triple.from_id, c.triple.to_id, c.triple.label_id);
    ASSERT_TRUE(one.has_value());
    singles.push_back(*one);
  }
  expect_triple_answers(singles);
  auto batch = find_edges_by_triples(*sources, triples);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  expect_triple_answers(*batch);
  EXPECT_TRUE(find_edges_by_triples(*sources, {})->empty());

  f.new_segment->failure = EngineError::corrupt_record("damaged");
  EXPECT_FALSE(find_edges_by_triples(*sources, triples).has_value());
  EXPECT_FALSE(find_edge_by_triple(*sources, 3, 1, kKnows).has_value());
  f.new_segment->failure.reset();

  // A segment without a triple index answers nothing; older ones still do.
  f.new_segment->drop_triple_index();
  EXPECT_EQ((*find_edge_by_triple(*sources, 3, 1, kKnows))->id, 9u);
  EXPECT_EQ((*find_edges_by_triples(*sources, std::vector<EdgeTripleKey>{{3, 1, kKnows}}))[0]->id,
            9u);
}

// A segment whose triple index lists an edge that the same segment
// tombstones passes the triple on: an older segment's edge of that triple
// (edges created without uniqueness) answers.
TEST(SourceListLookup, TripleTombstonedInItsOwnSegmentIsAskedOfOlderSegments) {
  testing::SourcesBuilder b;
  b.add_segment()->put(testing::make_edge(20, 1, 2, kKnows, kOldSegment));
  b.add_segment()->put(testing::make_edge(10, 1, 2, kKnows, kNewSegment)).tombstone_edge(10);
  auto sources = b.sources();
  auto one = find_edge_by_triple(*sources, 1, 2, kKnows);
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->id, 20u);
  const EdgeTripleKey twice[] = {{1, 2, kKnows}, {1, 2, kKnows}};
  auto batch = find_edges_by_triples(*sources, twice);
  ASSERT_TRUE(batch.has_value());
  ASSERT_TRUE((*batch)[0].has_value() && (*batch)[1].has_value());
  EXPECT_EQ((*batch)[0]->id, 20u);
  EXPECT_EQ((*batch)[1]->id, 20u);
}

TEST(SourceListLookup, TripleBatchDenseAndSparseSegmentReadsAgree) {
  testing::SourcesBuilder b;
  auto seg = b.add_segment();
  for (EdgeId e = 1; e <= 100; ++e) seg->put(testing::make_edge(e, e, e + 1, kKnows, 1));
  seg->tombstone_edge(30);
  auto sources = b.sources();
  // Dense: many adjacent rows (walked in step); sparse: far apart (searched).
  std::vector<EdgeTripleKey> dense, sparse = {{1, 2, kKnows}, {50, 51, kKnows}, {99, 100, kKnows}};
  for (NodeId n = 10; n <= 40; ++n) dense.push_back({n, n + 1, kKnows});
  dense.push_back({20, 21, kKnows});
  dense.push_back({20, 22, kKnows});
  for (const auto& request : {dense, sparse}) {
    auto got = find_edges_by_triples(*sources, request);
    ASSERT_TRUE(got.has_value());
    for (size_t i = 0; i < request.size(); ++i) {
      const auto& t = request[i];
      bool exists = t.to_id == t.from_id + 1 && t.from_id != 30;
      ASSERT_EQ((*got)[i].has_value(), exists) << t.from_id << "->" << t.to_id;
      if (exists) {
        EXPECT_EQ((*got)[i]->id, t.from_id);
      }
    }
  }
}

TEST(SourceListLookup, TripleIndexRowsAreBoundsChecked) {
  Bytes index;
  put_le<uint64_t>(index, 2);  // claims two rows, holds one and a half
  for (int i = 0; i < 28 + 10; ++i) index.push_back(0);
  EXPECT_TRUE(read_triple_index_row(index, 0).has_value());
  auto bad = read_triple_index_row(index, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "corrupt record: u64 read at offset 44 exceeds data length 46");
  EXPECT_EQ(read_triple_index_row(index, std::numeric_limits<uint64_t>::max()).error().to_string(),
            "corrupt record: u64 offset overflow");
  EXPECT_EQ(triple_index_row_count(Bytes(7, 0)), 0u);
}

}  // namespace source_list_lookup_test
}  // namespace velstrand
