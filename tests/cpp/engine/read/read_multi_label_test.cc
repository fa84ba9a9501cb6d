// Node listings and counts by several labels: intersection of stale
// postings across sources, verification, prune visibility and paging.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "engine/read/read_multi_label.h"
#include "source_list_fixture.h"

namespace velstrand {
namespace read_multi_label_test {

using testing::kCompany;
using testing::kPerson;
using testing::label_set;
using testing::make_node;

using Ids = std::vector<uint64_t>;

constexpr LabelId kThird = 3;

// An error fails the test and is turned into an empty page, so the loop in all_pages still ends.
IdPage page_of(const SourceList& sources, const NodeLabelSet& labels, IdPageRequest request) {
  auto r = node_ids_by_label_set(sources, labels, request);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(IdPage{});
}

// Every page from the start; a cursor must be the page's last id and must
// be set exactly when more ids follow.
Ids all_pages(const SourceList& sources, const NodeLabelSet& labels, uint64_t limit,
              const Ids& expected) {
  // The caller passes the complete expected list, because whether a cursor is due depends on how
  // many ids are still to come.
  Ids out;
  std::optional<uint64_t> after;
  for (int guard = 0; guard < 1000; ++guard) {
    IdPage p = page_of(sources, labels, {limit, after});
    EXPECT_LE(p.ids.size(), limit);
    out.insert(out.end(), p.ids.begin(), p.ids.end());
    // The page has already been added to out, so equal sizes mean that nothing follows. Five ids
    // with limit 5 must give one full page without a cursor.
    EXPECT_EQ(p.next_cursor.has_value(), out.size() < expected.size()) << "limit " << limit;
    if (!p.next_cursor) return out;
    EXPECT_EQ(p.next_cursor, p.ids.back());
    after = p.next_cursor;
  }
  ADD_FAILURE() << "paging did not end";
  return out;
}

// Builds a filter as if every name had been resolved, with no unknown labels.
ResolvedNodeLabelFilter filter_of(NodeLabelSet labels, NodeLabelFilterMode mode) {
  return ResolvedNodeLabelFilter{ResolvedNodeLabelFilter::Kind::Labels, labels, mode, 0};
}

// Postings that newer sources contradict: node 2 lost Company, node 3
// gained it, node 10 was deleted, node 7 is light.
testing::SourcesBuilder stale_postings() {
  testing::SourcesBuilder b;
  auto seg = b.add_segment();
  seg->put(make_node(1, {kPerson, kCompany}, "k1", 1))
      .put(make_node(2, {kPerson, kCompany}, "k2", 1))
      .put(make_node(3, {kPerson}, "k3", 1))
      .put(make_node(4, {kCompany}, "k4", 1))
      .put(make_node(10, {kPerson, kCompany}, "k10", 1));
  // The segment still lists node 2 under both labels and node 3 under one. Only these newer
  // versions show what the nodes carry now.
  b.write(b.add_frozen())
      .put(make_node(2, {kPerson}, "k2", 2))
      .put(make_node(3, {kPerson, kCompany}, "k3", 2))
      .put(make_node(5, {kPerson, kCompany}, "k5", 2));
  b.write_active()
      .del_node(10)
      .put(make_node(6, {kPerson, kCompany}, "k6", 3))
      .put(make_node(7, {kPerson, kCompany}, "k7", 3, 0.25f));
  return b;
}

TEST(ReadMultiLabel, ListsNodesCarryingEveryLabelInTheirNewestVersion) {
  auto b = stale_postings();
  auto sources = b.sources();
  const NodeLabelSet both = label_set({kPerson, kCompany});
  // Node 2 lost a label, 4 has only one and 10 is deleted. Node 7 is light but stays, as no policy
  // is set yet.
  const Ids expected = {1, 3, 5, 6, 7};
  EXPECT_EQ(page_of(*sources, both, {}), (IdPage{expected, std::nullopt}));
  for (uint64_t limit = 1; limit <= 6; ++limit) {
    EXPECT_EQ(all_pages(*sources, both, limit, expected), expected) << limit;
  }
  EXPECT_EQ(page_of(*sources, both, {2, 3}), (IdPage{{5, 6}, 6}));
  EXPECT_EQ(page_of(*sources, both, {0, 5}), (IdPage{{6, 7}, std::nullopt}));
  // The limit equals the number of ids, so the full page is also the last and has no cursor.
  EXPECT_EQ(page_of(*sources, both, {5, std::nullopt}), (IdPage{expected, std::nullopt}));
  EXPECT_EQ(page_of(*sources, both, {3, 7}), (IdPage{{}, std::nullopt}));
  EXPECT_EQ(page_of(*sources, label_set({kPerson, kThird}), {}), (IdPage{}));

  ReadView view = b.view();
  EXPECT_EQ(count_nodes_by_labels(view, filter_of(both, NodeLabelFilterMode::All)), Result<uint64_t>(5));
  // Nodes 1 to 7 carry at least one of the labels. Those with both are counted once, and the
  // deleted node 10 is not counted.
  EXPECT_EQ(count_nodes_by_labels(view, filter_of(both, NodeLabelFilterMode::Any)), Result<uint64_t>(7));
  // A filter that can match nothing gives a count of zero, while the unfiltered one below is an
  // error, since this count needs labels.
  EXPECT_EQ(count_nodes_by_labels(view, ResolvedNodeLabelFilter{ResolvedNodeLabelFilter::Kind::MatchNothing,
                                                                {}, NodeLabelFilterMode::All, 1}),
            Result<uint64_t>(0));
  EXPECT_FALSE(count_nodes_by_labels(view, ResolvedNodeLabelFilter{}).has_value());
}

TEST(ReadMultiLabel, PrunePoliciesHideNodesAndPagesFillPastThem) {
  auto b = stale_postings();
  // Hides node 7, whose weight of 0.25 is under the maximum. Node 8, added next, keeps the number
  // of visible nodes at five.
  b.policies["light"] = ResolvedPrunePolicy{std::nullopt, 0.5f, std::nullopt};
  b.write_active().put(make_node(8, {kPerson, kCompany}, "k8", 3));
  auto sources = b.sources();
  const NodeLabelSet both = label_set({kPerson, kCompany});
  const Ids expected = {1, 3, 5, 6, 8};
  EXPECT_EQ(page_of(*sources, both, {}).ids, expected);
  // Node 7 is skipped and 8 takes its place, so the page is full. Nothing visible follows, so
  // there is no cursor.
  EXPECT_EQ(page_of(*sources, both, {2, 5}), (IdPage{{6, 8}, std::nullopt}));
  for (uint64_t limit = 1; limit <= 5; ++limit) {
    EXPECT_EQ(all_pages(*sources, both, limit, expected), expected) << limit;
  }
  EXPECT_EQ(count_nodes_by_labels(b.view(), filter_of(both, NodeLabelFilterMode::All)),
            Result<uint64_t>(5));
}

TEST(ReadMultiLabel, ActiveMemtableAloneIsReadWithoutMetadata) {
  testing::SourcesBuilder b;
  // Later writes replace earlier ones within the same memtable: node 2 gains its second label, 1
  // loses one and 3 is deleted, which leaves only node 2.
  b.write_active()
      .put(make_node(1, {kPerson, kCompany}, "a", 1))
      .put(make_node(2, {kPerson}, "b", 1))
      .put(make_node(3, {kPerson, kCompany}, "c", 1))
      .del_node(3)
      .put(make_node(4, {kCompany}, "d", 1))
      .put(make_node(2, {kPerson, kCompany}, "b", 2))
      .put(make_node(1, {kPerson}, "a", 2));
  auto sources = b.sources();
  EXPECT_EQ(page_of(*sources, label_set({kPerson, kCompany}), {}).ids, Ids{2});
}

TEST(ReadMultiLabel, DamagedSegmentFailsTheListing) {
  auto b = stale_postings();
  auto sources = b.sources();
  // Set after the list was built, yet it reaches that list through the shared segment. Listing and
  // count must both fail rather than answer from the newer sources.
  b.segments.back()->failure = EngineError::corrupt_record("damaged");
  EXPECT_FALSE(node_ids_by_label_set(*sources, label_set({kPerson, kCompany}), {}).has_value());
  EXPECT_FALSE(count_nodes_by_labels(b.view(), filter_of(label_set({kPerson, kCompany}),
                                                         NodeLabelFilterMode::All))
                   .has_value());
}

// Random versions over three sources against a model of each node's newest
// labels; every pair and the triple of labels, every few page sizes.
TEST(ReadMultiLabel, AgreesWithTheNewestVersionsOfRandomLayers) {
  // The fixed seed keeps the layers the same in every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  testing::SourcesBuilder b;
  std::map<NodeId, std::set<LabelId>> newest;  // absent: deleted or never written
  auto random_labels = [&] {
    std::vector<LabelId> l;
    for (LabelId id : {kPerson, kCompany, kThird}) {
      if (rng() % 2) l.push_back(id);
    }
    // All three draws fail one time in eight; the fallback gives every node at least one label.
    if (l.empty()) l.push_back(kThird);
    return l;
  };
  // Also records the labels in the model, so each record built here must be written at once and
  // the layers filled from oldest to newest. The last call for an id is then its newest version.
  auto node = [&](NodeId id, const std::vector<LabelId>& labels) {
    NodeRecord r = make_node(id, {}, fmt::format("k{}", id), 1);
    for (LabelId l : labels) r.labels.ids[r.labels.len++] = l;
    newest[id] = std::set<LabelId>(labels.begin(), labels.end());
    return r;
  };
  auto seg = b.add_segment();
  for (NodeId id = 1; id <= 300; ++id) seg->put(node(id, random_labels()));
  auto frozen = b.add_frozen();
  for (int i = 0; i < 120; ++i) {
    // Reaches past the segment's 300 ids, so some writes create nodes and some deletions name
    // nodes that never existed.
    NodeId id = 1 + rng() % 330;
    if (rng() % 4 == 0) {
      b.write(frozen).del_node(id);
      newest.erase(id);
    } else {
      b.write(frozen).put(node(id, random_labels()));
    }
  }
  // The active memtable comes last and overrides both older layers, again with some ids that none
  // of them holds.
  for (int i = 0; i < 60; ++i) {
    NodeId id = 1 + rng() % 340;
    if (rng() % 4 == 0) {
      b.write_active().del_node(id);
      newest.erase(id);
    } else {
      b.write_active().put(node(id, random_labels()));
    }
  }
  auto sources = b.sources();
  for (NodeLabelSet labels : {label_set({kPerson, kCompany}), label_set({kCompany, kThird}),
                              label_set({kPerson, kCompany, kThird})}) {
    // The map iterates in id order, so the expected list is ascending, as the pages must be.
    Ids expected;
    for (const auto& [id, l] : newest) {
      if (std::all_of(labels.begin(), labels.end(), [&](LabelId x) { return l.contains(x); })) {
        expected.push_back(id);
      }
    }
    // Makes sure the random layers left something to find, as an empty list would agree with a
    // listing that returns nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(page_of(*sources, labels, {}).ids, expected);
    for (uint64_t limit : {1, 7, 64}) EXPECT_EQ(all_pages(*sources, labels, limit, expected), expected);
  }
}

}  // namespace read_multi_label_test
}  // namespace velstrand
