// Adjacency streams merged across sources, adjacent-edge gathering and the
// deleted-id sets.
#include <gtest/gtest.h>

#include <set>

#include "engine/access/source_list_adjacency.h"
#include "engine/access/source_list_deleted.h"
#include "source_list_fixture.h"

namespace velstrand {
namespace source_list_adjacency_test {

using testing::kKnows;
using testing::kWorksAt;
using testing::layered_sources;
using testing::make_edge;

// Checks how edge ids around a set of nodes are combined from layered memtables and segments,
// where newer sources replace or delete what older ones hold. Most cases run through two helpers,
// merged() for the pull-based stream and gathered() for the one-call read, and expect the same
// ascending, duplicate-free list from both. Other tests look at the separate streams beneath the
// merge, at limits and read errors, and at the sets of deleted ids.
std::vector<EdgeId> merged(const SourceList& sources, std::vector<NodeId> nodes,
                           EdgeDirection direction, AdjacencyLabelFilter labels = std::nullopt,
                           std::optional<EdgeId> after = std::nullopt) {
  auto stream = MergedAdjacencyStream::open(sources, nodes, direction, labels, after);
  EXPECT_TRUE(stream.has_value());
  std::vector<EdgeId> out;
  while (stream) {
    auto next = stream->next();
    EXPECT_TRUE(next.has_value());
    // An error and the end of the stream both stop the loop, but the error has already failed the
    // expectation above. Ids are kept in the order they arrive, so comparing vectors also checks
    // sorting and repeats.
    if (!next || !*next) break;
    out.push_back(**next);
  }
  return out;
}

// A failed read is reported and then yields an empty list, so tests that expect an error call
// gather_adjacent_edges directly. The default limit is the largest uint64_t, in effect no limit.
std::vector<EdgeId> gathered(const SourceList& sources, std::vector<NodeId> nodes,
                             EdgeDirection direction, AdjacencyLabelFilter labels = std::nullopt,
                             uint64_t limit = UINT64_MAX) {
  auto r = gather_adjacent_edges(sources, nodes, direction, labels, limit);
  EXPECT_TRUE(r.has_value());
  return r.value_or(std::vector<EdgeId>{});
}

TEST(SourceListAdjacency, MergeKeepsNewestSourceAndDropsShadowedEdges) {
  auto f = layered_sources();
  auto sources = f.b.sources();
  // The filter refers to these arrays through a span and does not own them, so they must outlive
  // the cases.
  const LabelId knows[] = {kKnows};
  const LabelId works[] = {kWorksAt};
  struct Case {
    const char* what;
    std::vector<NodeId> nodes;
    EdgeDirection direction;
    AdjacencyLabelFilter labels;
    std::vector<EdgeId> expected;
  };
  // Having no filter accepts every label, while an empty filter accepts none. For the repeated
  // nodes, node 1 gives {1, 4, 8, 9} and node 7 gives {5, 7, 8}; edge 8 joins the two and appears
  // once in the union.
  const std::vector<Case> cases = {
      // 2: tombstoned by the newer segment; 8: moved away from 5 in the
      // active memtable, still leaving node 1.
      {"out of 1", {1}, EdgeDirection::Outgoing, std::nullopt, {1, 8}},
      {"into 1", {1}, EdgeDirection::Incoming, std::nullopt, {4, 9}},
      {"both of 1", {1}, EdgeDirection::Both, std::nullopt, {1, 4, 8, 9}},
      // 7 was relabelled by the newer frozen memtable: only its new label counts.
      {"out of 7", {7}, EdgeDirection::Outgoing, std::nullopt, {5, 7}},
      {"out of 7, knows", {7}, EdgeDirection::Outgoing, knows, {5}},
      {"out of 7, works at", {7}, EdgeDirection::Outgoing, works, {7}},
      // 6 is deleted in the active memtable; 8 arrives through it.
      {"into 7", {7}, EdgeDirection::Incoming, std::nullopt, {8}},
      {"empty filter", {1}, EdgeDirection::Both, std::span<const LabelId>(), {}},
      {"repeated nodes", {7, 1, 1, 7}, EdgeDirection::Both, std::nullopt, {1, 4, 5, 7, 8, 9}},
      {"no nodes", {}, EdgeDirection::Both, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(merged(*sources, c.nodes, c.direction, c.labels), c.expected);
    EXPECT_EQ(gathered(*sources, c.nodes, c.direction, c.labels), c.expected);
  }
  // The resume point is exclusive: from {1, 4, 8, 9}, resuming after 4 leaves {8, 9}.
  EXPECT_EQ(merged(*sources, {1}, EdgeDirection::Both, std::nullopt, 4), (std::vector<EdgeId>{8, 9}));
  // Without nodes there are no streams at all, rather than one empty stream for each source.
  EXPECT_TRUE(open_adjacency_edge_streams(*sources, {}, EdgeDirection::Both, std::nullopt,
                                          std::nullopt)
                  ->empty());
}

TEST(SourceListAdjacency, PerSourceStreamsAreTaggedAndResumeAfterPoint) {
  auto f = layered_sources();
  auto sources = f.b.sources();
  const NodeId nodes[] = {1};
  auto streams = open_adjacency_edge_streams(*sources, nodes, EdgeDirection::Both, std::nullopt, 1);
  ASSERT_TRUE(streams.has_value());
  // Sources without a match still get a stream, so positions stay in step with the source order,
  // newest first. This must stop the test on failure because the loop indexes both tables below by
  // position.
  ASSERT_EQ(streams->size(), 5u);
  const SourceKind kinds[] = {SourceKind::ActiveMemtable, SourceKind::FrozenMemtable,
                              SourceKind::FrozenMemtable, SourceKind::Segment, SourceKind::Segment};
  // These streams are raw: 4 and 8 come from two sources, and the oldest segment still yields 2
  // although a newer one tombstones it. Dropping repeats and shadowed edges is left to the merge.
  const std::vector<EdgeId> per_source[] = {{4, 8}, {}, {}, {4, 8}, {2, 9}};
  for (size_t p = 0; p < streams->size(); ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ((*streams)[p].kind, kinds[p]);
    std::vector<EdgeId> ids;
    while (auto id = *next_adjacency_edge((*streams)[p].stream)) ids.push_back(*id);
    EXPECT_EQ(ids, per_source[p]);  // never the resume point 1 or below
  }
}

TEST(SourceListAdjacency, SelfLoopsAndEdgesInsideTheNodeSetComeOnce) {
  testing::SourcesBuilder b;
  auto seg = b.add_segment();
  // Edge 1 is a self loop stored in both sources, so it could surface once per direction and once
  // per source. Edges 2 and 3 join nodes 5 and 6, so with both nodes requested each is reached
  // from either end.
  seg->put(make_edge(1, 5, 5, kKnows, 1)).put(make_edge(3, 6, 5, kKnows, 1));
  b.write_active().put(make_edge(1, 5, 5, kKnows, 2)).put(make_edge(2, 5, 6, kKnows, 2));
  auto sources = b.sources();
  for (auto nodes : {std::vector<NodeId>{5}, std::vector<NodeId>{5, 6}}) {
    EXPECT_EQ(merged(*sources, nodes, EdgeDirection::Both), (std::vector<EdgeId>{1, 2, 3}));
    EXPECT_EQ(gathered(*sources, nodes, EdgeDirection::Both), (std::vector<EdgeId>{1, 2, 3}));
  }
}

TEST(SourceListAdjacency, GatherStopsInTheSourceThatReachesTheLimit) {
  auto f = layered_sources();
  auto sources = f.b.sources();
  // Set after the source list was built; the list shares this segment, so its reads fail from here
  // on. The limited result below is {8}, although the full answer is {1, 8}: a limit keeps what
  // the newest sources hold, not the smallest ids.
  f.new_segment->failure = EngineError::corrupt_record("damaged");
  // The active memtable holds 8: no older source is read.
  EXPECT_EQ(gathered(*sources, {1}, EdgeDirection::Outgoing, std::nullopt, 1),
            (std::vector<EdgeId>{8}));
  // Without the limit the damaged segment is reached, and its error ends it.
  auto all = gather_adjacent_edges(*sources, std::vector<NodeId>{1}, EdgeDirection::Outgoing,
                                   std::nullopt, UINT64_MAX);
  // The edge already found in the active memtable is not returned as a partial result.
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().to_string(), "corrupt record: damaged");
  // The merged stream reports the damage when it is opened, before any id is pulled.
  EXPECT_FALSE(MergedAdjacencyStream::open(*sources, std::vector<NodeId>{1}, EdgeDirection::Both,
                                           std::nullopt, std::nullopt)
                   .has_value());
}

TEST(SourceListAdjacency, DeletedIdSetsUniteEverySource) {
  auto f = layered_sources();
  auto sources = f.b.sources();
  auto nodes = gather_deleted_node_ids(*sources);
  // The ids are compared as sets below, so the test does not depend on the order in which they are
  // returned.
  auto edges = gather_deleted_edge_ids(*sources);
  ASSERT_TRUE(nodes.has_value() && edges.has_value());
  // 12 is recreated in a newer memtable but stays in the union; the active
  // memtable's delete of edge 5 came after the snapshot.
  EXPECT_EQ(std::set<uint64_t>(nodes->begin(), nodes->end()), (std::set<uint64_t>{2, 4, 6, 10, 12}));
  // Edge 5 is missing here because its delete is newer than the snapshot.
  EXPECT_EQ(std::set<uint64_t>(edges->begin(), edges->end()), (std::set<uint64_t>{2, 3, 6}));
  // With no sources added, the result is a successful empty set, not an error.
  EXPECT_TRUE(gather_deleted_node_ids(*testing::SourcesBuilder().sources())->empty());
}

}  // namespace source_list_adjacency_test
}  // namespace velstrand
