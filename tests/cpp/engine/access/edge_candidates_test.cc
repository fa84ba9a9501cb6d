// The edge candidate reader's dispatch and cap, and the label, triple,
// adjacency and memtable scan readers over layered sources (two segments,
// two frozen memtables and the active memtable), checked against the
// newest visible version of every edge.
#include "engine/access/edge_candidates.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/access/source_list.h"
#include "source_list_fixture.h"

namespace velstrand {
namespace edge_candidates_test {

using namespace velstrand::testing;

// Every edge id the layered fixture ever writes.
constexpr EdgeId kMaxFixtureEdge = 12;

// Builds the expected answers for the reader tests by looking up each fixture id on its own. Ids
// with no visible version stay out of the map. The map iterates in ascending id order, so each
// list filtered from it is ascending too, and the exact comparisons below therefore also pin the
// order in which the readers return their ids.
std::map<EdgeId, EdgeRecord> visible_edges(const SourceList& sources) {
  std::map<EdgeId, EdgeRecord> out;
  for (EdgeId id = 1; id <= kMaxFixtureEdge; ++id) {
    // The result has two layers: the outer one says whether the lookup succeeded, the inner one
    // whether the edge has a visible version. A failed lookup marks the test as failed, but the
    // loop goes on to the next id.
    auto r = lookup_edge_in_sources(sources, id);
    EXPECT_TRUE(r);
    if (r && *r) out.emplace(id, **r);
  }
  return out;
}

EdgeMetadataRecord metadata_of(const EdgeRecord& r) { return r; }

TEST(EdgeCandidates, LabelAndTripleReadersMatchTheNewestVersions) {
  LayeredSources f = layered_sources();
  auto sources = f.b.sources();
  const auto visible = visible_edges(*sources);
  ASSERT_FALSE(visible.empty());
  for (LabelId label : {kKnows, kWorksAt, LabelId{77}}) {
    std::vector<EdgeId> want;
    for (const auto& [id, r] : visible) {
      if (r.label_id == label) want.push_back(id);
    }
    EXPECT_EQ(edge_label_candidates(*sources, label).value(), want) << "label " << label;
  }
  // Triples of current versions and stale ones (edge 7 moved from Knows to
  // WorksAt, edge 2 tombstoned, edge 3 deleted in a frozen memtable).
  std::set<std::tuple<NodeId, NodeId, LabelId>> triples = {{7, 8, kKnows}, {1, 4, kKnows}, {3, 5, kKnows},
                                                           {9, 9, kKnows}};
  // The set drops a triple that is already listed. For the stale triples above, the expected list
  // comes from the same filter over visible versions, so an edge found under its old triple must
  // not be returned there.
  for (const auto& [id, r] : visible) triples.emplace(r.from_id, r.to_id, r.label_id);
  for (const auto& [from, to, label] : triples) {
    std::vector<EdgeId> want;
    for (const auto& [id, r] : visible) {
      if (r.from_id == from && r.to_id == to && r.label_id == label) want.push_back(id);
    }
    EXPECT_EQ(edge_triple_candidates(*sources, from, to, label).value(), want)
        << from << "->" << to << " label " << label;
  }
}

// A verifier that keeps every live edge.
EdgeBatchVerifier verify_live(const SourceList& sources) {
  // The lambda holds the source list by reference, so the list must outlive the verifier. It
  // returns true once out holds target records, leaving the rest of the batch unread, and false
  // when the batch runs out first. The test is on the total size of out, so records already in it
  // count towards target.
  return [&sources](std::span<const EdgeId> batch, VisibilityCache&, std::vector<EdgeMetadataRecord>& out,
                    uint64_t target) -> Result<bool> {
    for (EdgeId id : batch) {
      auto r = VS_TRY(lookup_edge_in_sources(sources, id));
      if (r) out.push_back(metadata_of(*r));
      if (out.size() >= target) return true;
    }
    return false;
  };
}

TEST(EdgeCandidates, AdjacencyPagesReturnEveryAdjacentEdgeOnce) {
  LayeredSources f = layered_sources();
  auto sources = f.b.sources();
  const auto visible = visible_edges(*sources);
  const EdgeBatchVerifier verify = verify_live(*sources);
  for (EdgeDirection dir : {EdgeDirection::Outgoing, EdgeDirection::Incoming, EdgeDirection::Both}) {
    for (NodeId node = 1; node <= 10; ++node) {
      std::vector<EdgeId> want;
      for (const auto& [id, r] : visible) {
        // A self-loop matches as both source and target, but the single condition below adds it
        // once, so direction Both must not return it twice.
        const bool out = r.from_id == node, in = r.to_id == node;
        if ((dir == EdgeDirection::Outgoing && out) || (dir == EdgeDirection::Incoming && in) ||
            (dir == EdgeDirection::Both && (out || in))) {
          want.push_back(id);
        }
      }
      // No limit and a limit of 0 both mean unlimited: everything must come in one page with
      // has_more false. Limits 1 and 2 force paging.
      for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(0),
                                            std::optional<uint64_t>(1), std::optional<uint64_t>(2)}) {
        EdgeAdjacencyRequest req;
        // The same node is given twice, so a reader that walked each endpoint without removing
        // duplicates would return its edges twice and fail the comparison with want.
        req.endpoints = std::make_shared<std::vector<NodeId>>(std::vector<NodeId>{node, node});
        req.direction = dir;
        req.limit = limit;
        std::vector<EdgeId> got;
        // With at most 12 fixture edges, even a limit of 1 needs no more than 12 pages that carry
        // records. The bound of 20 leaves room for that and turns a cursor that does not advance
        // into a failed comparison instead of an endless loop.
        for (int pages = 0; pages < 20; ++pages) {
          EdgeAdjacencyPage page = edge_adjacency_candidates(*sources, req, verify).value();
          for (const auto& r : page.records) got.push_back(r.id);
          if (limit && *limit != 0) {
            EXPECT_LE(page.records.size(), *limit);
          } else {
            EXPECT_FALSE(page.has_more);
          }
          if (!page.has_more) break;
          ASSERT_TRUE(page.next_after);
          // A page that announces more must hold at least one record, since the cursor is the id
          // of its last one. The next page starts after that id, not at it; otherwise the edge
          // would appear twice in got.
          EXPECT_EQ(*page.next_after, page.records.back().id);
          req.after = page.next_after;
        }
        EXPECT_EQ(got, want) << "node " << node << " dir " << static_cast<int>(dir);
      }
    }
  }
  // No endpoints: an empty page, nothing read.
  EdgeAdjacencyRequest none;
  none.endpoints = std::make_shared<std::vector<NodeId>>();
  f.old_segment->failure = EngineError::corrupt_record("damaged");
  auto empty = edge_adjacency_candidates(*sources, none, verify);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->records.empty());
  EXPECT_FALSE(empty->has_more);
}

// For a label leaf the cap is (page limit + 1) * 64, held between 4096 and 65536: limit 99 gives
// 100 * 64 = 6400, limit 10 gives 704 and is raised to 4096, limit 2000 gives 128064 and is cut to
// 65536. An equality leaf uses its estimate within the same range, so 50000 stays and 100000
// becomes 65536. The triple leaf keeps 4096 whatever its estimate.
TEST(EdgeCandidates, CapFollowsEstimatePageLimitAndKind) {
  struct Case {
    std::optional<uint64_t> estimate;
    std::optional<uint64_t> page_limit;
    // When set, the cap grows only if the estimate is strictly below this value: an estimate of
    // 5000 keeps 4096 against a fallback of 5000 and gets 6400 against 5001.
    std::optional<uint64_t> fallback;
    uint8_t basis;
    uint8_t widening;
    EdgeLeafSourceKind kind;
    uint64_t cap;
  };
  const auto label = EdgeLeafSourceKind::EdgeLabelIndex;
  const auto eq = EdgeLeafSourceKind::EdgePropertyEqualityIndex;
  // The UINT64_MAX row guards the "+ 1" on the page limit: if it wrapped to 0, the product would
  // be 0 and the cap 4096 instead of 65536.
  const std::vector<Case> cases = {
      {std::nullopt, 1000, std::nullopt, 0, 0, label, 4096},  // no estimate
      {5000, std::nullopt, std::nullopt, 0, 0, label, 4096},
      {5000, 99, std::nullopt, 0, 0, label, 6400},
      {5000, 99, std::nullopt, 0, 1, label, 6400},
      {5000, 99, std::nullopt, 0, 2, label, 4096},           // widening class 2
      {5000, 99, std::nullopt, 2, 0, label, 4096},           // basis 2
      {5000, 99, 5000, 0, 0, label, 4096},                   // estimate at the fallback
      {5000, 99, 5001, 0, 0, label, 6400},
      {5000, 1000, std::nullopt, 0, 0, label, 1001 * 64},
      {5000, 2000, std::nullopt, 0, 0, label, 65536},
      {5000, 10, std::nullopt, 0, 0, label, 4096},
      {5000, 0, std::nullopt, 0, 0, label, 4096},            // limit 0: none
      {5000, UINT64_MAX, std::nullopt, 0, 0, label, 65536},  // saturates
      {50000, std::nullopt, std::nullopt, 0, 0, eq, 50000},
      {100000, std::nullopt, std::nullopt, 0, 0, eq, 65536},
      {50000, std::nullopt, std::nullopt, 2, 0, eq, 4096},
      {50000, std::nullopt, 100, 0, 0, eq, 4096},
      {50000, std::nullopt, std::nullopt, 0, 0, EdgeLeafSourceKind::EdgeTripleIndex, 4096},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EdgeCandidateLeaf leaf;
    leaf.estimate = c.estimate;
    leaf.estimate_basis = c.basis;
    leaf.limit_widening_class = c.widening;
    leaf.source_kind = c.kind;
    EXPECT_EQ(edge_candidate_cap(c.page_limit, c.fallback, leaf), c.cap) << "case " << i;
  }
}

TEST(EdgeCandidates, DispatchServesExplicitIdsWholeAndRefusesWithoutReading) {
  LayeredSources f = layered_sources();
  auto sources = f.b.sources();
  // Damaged segments prove that a refusal reads nothing.
  f.old_segment->failure = EngineError::corrupt_record("damaged");
  f.new_segment->failure = EngineError::corrupt_record("damaged");

  // A refusal is a successful result without candidates, which callers must tell apart from an
  // error. Here the leaf's access kind alone leads to it.
  EdgeCandidateLeaf scan;
  scan.access = EdgeLeafAccess::FallbackScan;
  scan.source_kind = EdgeLeafSourceKind::FallbackFullEdgeScan;
  auto r = edge_candidate_reader(*sources, std::nullopt, std::nullopt, scan);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->candidates);
  EXPECT_TRUE(r->observations.empty());

  // The 10000 explicit ids are more than the default cap of 4096 and are still returned whole.
  // Both segments are still failing at this point, so the list is handed back without a lookup of
  // its ids.
  EdgeCandidateLeaf ids;
  auto many = std::make_shared<std::vector<EdgeId>>();
  for (EdgeId i = 1; i <= 10000; ++i) many->push_back(i);
  ids.ids = many;
  r = edge_candidate_reader(*sources, std::nullopt, std::nullopt, ids);
  ASSERT_TRUE(r && r->candidates);
  EXPECT_EQ(*r->candidates, *many);

  EdgeCandidateLeaf label;
  label.access = EdgeLeafAccess::Label;
  label.source_kind = EdgeLeafSourceKind::EdgeLabelIndex;
  label.label_id = kKnows;
  // Without a page limit the cap is 4096, and the estimate of 5000 lies above it, so the leaf is
  // refused before the label is read.
  label.estimate = 5000;
  r = edge_candidate_reader(*sources, std::nullopt, std::nullopt, label);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->candidates);
  // With a page limit of 99 the cap is 6400: the label is read, and the
  // damaged segment's error comes back unchanged.
  r = edge_candidate_reader(*sources, 99, std::nullopt, label);
  EXPECT_FALSE(r);
  f.old_segment->failure.reset();
  f.new_segment->failure.reset();
  r = edge_candidate_reader(*sources, 99, std::nullopt, label);
  ASSERT_TRUE(r && r->candidates);
  EXPECT_EQ(*r->candidates, edge_label_candidates(*sources, kKnows).value());
}

// Every reading leaf kind: exactly cap candidates are served, one more is
// not (the delegated readers are asked for cap + 1).
TEST(EdgeCandidates, EveryReaderIsServedAtTheCapAndNotOneAbove) {
  std::vector<EdgeCandidateLeaf> leaves;
  // The returned reference points into the vector and may dangle after the next call, which can
  // reallocate it. Each leaf must therefore be completed before another is added.
  auto add = [&](EdgeLeafAccess access, EdgeLeafSourceKind kind) -> EdgeCandidateLeaf& {
    EdgeCandidateLeaf leaf;
    leaf.access = access;
    leaf.source_kind = kind;
    leaf.label_id = kKnows;
    return leaves.emplace_back(std::move(leaf));
  };
  add(EdgeLeafAccess::Label, EdgeLeafSourceKind::EdgeLabelIndex);
  EdgeCandidateLeaf& triple = add(EdgeLeafAccess::Triple, EdgeLeafSourceKind::EdgeTripleIndex);
  triple.from_id = 1;
  triple.to_id = 2;
  for (EdgeLeafAccess a : {EdgeLeafAccess::FromEndpoints, EdgeLeafAccess::ToEndpoints, EdgeLeafAccess::AnyEndpoints}) {
    EdgeCandidateLeaf& adj = add(a, EdgeLeafSourceKind::AnyEndpointAdjacency);
    // Every matching edge runs from 1 to 2, so the incoming reader has to be anchored at 2 while
    // the others can start from 1.
    const NodeId anchor = a == EdgeLeafAccess::ToEndpoints ? 2 : 1;
    adj.endpoints = std::make_shared<std::vector<NodeId>>(std::vector<NodeId>{anchor});
  }
  EdgeCandidateLeaf& weight = add(EdgeLeafAccess::WeightRange, EdgeLeafSourceKind::EdgeWeightIndex);
  weight.weight_bounds = EdgeWeightBounds{0.5f, 0.5f};
  // The label restriction keeps the extra kWorksAt edge out of the count. Without it a range leaf
  // could match one edge more than the cap and be refused in the first round.
  weight.has_label = true;
  for (EdgeLeafAccess a : {EdgeLeafAccess::UpdatedAtRange, EdgeLeafAccess::ValidFromRange,
                           EdgeLeafAccess::ValidToRange}) {
    EdgeCandidateLeaf& t = add(a, EdgeLeafSourceKind::EdgeUpdatedAtIndex);
    t.has_label = true;
  }

  SourcesBuilder b;
  auto w = b.write_active();
  // Ids run from 1 to the cap, so the last candidate's id equals the number of candidates, and the
  // checks below can compare both size and back() with the same constant.
  for (EdgeId id = 1; id <= kDefaultCandidateCap; ++id) w.put(make_edge(id, 1, 2, kKnows, 1));
  b.write_active().put(make_edge(99999, 5, 6, kWorksAt, 1));  // another label, triple and endpoints
  for (const EdgeCandidateLeaf& leaf : leaves) {
    auto r = edge_candidate_reader(*b.sources(), std::nullopt, std::nullopt, leaf);
    ASSERT_TRUE(r && r->candidates) << static_cast<int>(leaf.access);
    EXPECT_EQ(r->candidates->size(), kDefaultCandidateCap) << static_cast<int>(leaf.access);
    EXPECT_EQ(r->candidates->back(), kDefaultCandidateCap) << static_cast<int>(leaf.access);
  }
  // This edge matches every leaf, taking each from exactly the cap to one above it. The leaves
  // themselves are unchanged, so the extra edge alone turns a served list into a refusal.
  b.write_active().put(make_edge(kDefaultCandidateCap + 1, 1, 2, kKnows, 1));
  for (const EdgeCandidateLeaf& leaf : leaves) {
    auto r = edge_candidate_reader(*b.sources(), std::nullopt, std::nullopt, leaf);
    ASSERT_TRUE(r) << static_cast<int>(leaf.access);
    EXPECT_FALSE(r->candidates) << static_cast<int>(leaf.access);
  }
}

TEST(EdgeCandidates, MemtableScanCursorWalksIdsPresentAtTheSnapshot) {
  SourcesBuilder b;
  b.write_active()
      .put(make_edge(3, 1, 2, kKnows, 1))
      .put(make_edge(5, 1, 2, kKnows, 1))
      .put(make_edge(8, 1, 2, kKnows, 1))
      .del_edge(5);
  // The snapshot is pinned after the deletion of edge 5 and before edge 4 is written, so a scan
  // must skip both: 5 is already gone and 4 does not exist yet.
  b.snapshot = b.seq;
  b.write_active().put(make_edge(4, 1, 2, kKnows, 1));  // after the snapshot
  auto sources = b.sources();
  auto walk = [&](std::optional<EdgeId> after) {
    auto cursors = open_edge_scan_cursors(*sources, after).value();
    // Only the active memtable holds data here, so there is one cursor, even when the start id
    // leaves it nothing to return.
    EXPECT_EQ(cursors.size(), 1u);
    std::vector<EdgeId> got;
    while (auto id = scan_edge_metadata(cursors[0]).value()) got.push_back(*id);
    EXPECT_FALSE(scan_edge_metadata(cursors[0]).value());  // stays exhausted
    return got;
  };
  EXPECT_EQ(walk(std::nullopt), (std::vector<EdgeId>{3, 8}));
  // The start id is exclusive: after 3 comes 8, and after 8 nothing.
  EXPECT_EQ(walk(3), (std::vector<EdgeId>{8}));
  EXPECT_EQ(walk(8), (std::vector<EdgeId>{}));
}


// Memtables only (the segment side is covered over a real database): an
// older frozen copy never outlives a newer memtable's version or deletion.
TEST(EdgeCandidates, MetadataReadersAndBatchFollowTheNewestMemtable) {
  SourcesBuilder b;
  auto weighted = [](EdgeId id, LabelId label, int64_t updated_at, float weight) {
    EdgeRecord r = make_edge(id, 1, 2, label, updated_at);
    r.weight = weight;
    return r;
  };
  MemtableHandle old_frozen = b.add_frozen();
  b.write(old_frozen)
      .put(weighted(1, kKnows, 100, 1.0f))   // moved out of range by the newer frozen memtable
      .put(weighted(2, kKnows, 150, 2.0f))   // deleted in the active memtable
      .put(weighted(3, kKnows, 200, 3.0f))   // only here
      .put(weighted(4, kWorksAt, 120, 4.0f));
  // Added later, so it is newer than old_frozen, and its version of edge 1 hides the one there.
  MemtableHandle new_frozen = b.add_frozen();
  b.write(new_frozen).put(weighted(1, kKnows, 900, 9.0f)).put(weighted(5, kKnows, 100, std::nanf("")));
  b.write_active().del_edge(2).put(weighted(6, kKnows, 199, -0.0f));
  b.snapshot = b.seq;
  b.write_active().put(weighted(3, kKnows, 999, 99.0f));  // after the snapshot
  auto sources = b.sources();

  // Both ends are inclusive, so edge 5 at 100 and edge 3 at 200 qualify. Edge 1 is judged by its
  // newest time, 900, although its older version at 100 would fit, and edge 2 is deleted.
  EXPECT_EQ(edge_updated_at_candidates(*sources, kKnows, EdgeTimeBounds{100, 200, true, true}, 100).value(),
            (std::vector<EdgeId>{3, 5, 6}));
  // With both ends exclusive, edges 5 and 3 drop out at 100 and 200. Without a label, edge 4 at
  // 120 joins edge 6 at 199.
  EXPECT_EQ(edge_updated_at_candidates(*sources, std::nullopt, EdgeTimeBounds{100, 200, false, false}, 100).value(),
            (std::vector<EdgeId>{4, 6}));
  // A NaN weight never qualifies; -0.0 is 0.
  EXPECT_EQ(edge_weight_candidates(*sources, std::nullopt, EdgeWeightBounds{}, 100).value(),
            (std::vector<EdgeId>{1, 3, 4, 6}));
  EXPECT_EQ(edge_weight_candidates(*sources, kKnows, EdgeWeightBounds{0.0f, 0.0f, true, true}, 100).value(),
            (std::vector<EdgeId>{6}));
  // A NaN bound is an error, not an empty range.
  const EdgeWeightBounds nan_bound{std::nanf(""), std::nullopt, true, true};
  EXPECT_FALSE(edge_weight_candidates(*sources, std::nullopt, nan_bound, 100));
  // The limit stops in the newest memtable.
  EXPECT_EQ(edge_valid_from_candidates(*sources, std::nullopt, EdgeTimeBounds{}, 1).value(),
            (std::vector<EdgeId>{6}));

  // Answers are matched to requests by position. The repeated id 3 is filled in both places, while
  // the deleted edge 2 and the never written 42 leave empty slots instead of shortening the
  // result.
  const std::vector<EdgeId> ask = {3, 1, 2, 3, 42};
  auto got = get_edge_metadata_batch(*sources, ask).value();
  ASSERT_EQ(got.size(), 5u);
  ASSERT_TRUE(got[0] && got[3] && got[1]);
  EXPECT_EQ(got[0]->updated_at, 200);  // the write after the snapshot is not seen
  EXPECT_EQ(*got[0], *got[3]);
  EXPECT_EQ(got[1]->updated_at, 900);
  EXPECT_FLOAT_EQ(got[1]->weight, 9.0f);
  EXPECT_FALSE(got[2]);
  EXPECT_FALSE(got[4]);
}

}  // namespace edge_candidates_test
}  // namespace velstrand
