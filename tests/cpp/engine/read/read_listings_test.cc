// Node label filters, node and edge label listings and their paging, and
// the metadata listings.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "engine/access/source_list_batch.h"
#include "engine/read/read_listings.h"
#include "engine/read/read_metadata_listings.h"
#include "source_list_fixture.h"

namespace velstrand {
namespace read_listings_test {

using testing::kActive;
using testing::kCompany;
using testing::kKnows;
using testing::kPerson;
using testing::kWorksAt;
using testing::layered_sources;
using testing::make_edge;
using testing::make_node;

using Ids = std::vector<uint64_t>;

// Unwraps a page. An error fails the test and becomes an empty page without a cursor, which also
// ends a paging loop.
IdPage page(const Result<IdPage>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(IdPage{});
}

IdPage id_page(Ids ids, std::optional<uint64_t> cursor) { return IdPage{std::move(ids), cursor}; }

// Follows next_cursor from the start; checks each page against the limit.
template <typename Pager>
Ids all_pages(Pager pager, uint64_t limit) {
  // Pages are joined in the order received, so comparing the result with the expected list also
  // checks order and repeats across page borders. The limit must be above zero, since zero asks
  // for everything and would break the size check.
  Ids out;
  std::optional<uint64_t> after;
  // The bound turns a cursor that never advances into a test failure instead of an endless loop.
  for (int guard = 0; guard < 1000; ++guard) {
    IdPage p = page(pager(IdPageRequest{limit, after}));
    EXPECT_LE(p.ids.size(), limit);
    out.insert(out.end(), p.ids.begin(), p.ids.end());
    if (!p.next_cursor) return out;
    // The cursor is the last id handed out, and the next page starts strictly after it.
    EXPECT_EQ(p.next_cursor, p.ids.back());
    after = p.next_cursor;
  }
  ADD_FAILURE() << "paging did not end";
  return out;
}

TEST(ReadListings, NodeLabelFilterResolutionAndMatching) {
  auto catalog = testing::test_label_catalog();
  using Kind = ResolvedNodeLabelFilter::Kind;
  using Mode = NodeLabelFilterMode;
  auto resolve = [&](std::vector<std::string> names, Mode mode) {
    return resolve_node_label_filter(*catalog, NodeLabelFilter{std::move(names), mode});
  };
  EXPECT_EQ(resolve_node_label_filter(*catalog, std::nullopt)->kind, Kind::Unfiltered);
  // Under Any an unknown name is dropped and counted, so "Nobody" leaves the two known labels and
  // an unknown count of 1.
  auto any = resolve({"Nobody", "Company", "Person"}, Mode::Any);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(*any, (ResolvedNodeLabelFilter{Kind::Labels, testing::label_set({kPerson, kCompany}),
                                           Mode::Any, 1}));
  // Under All one unknown name is enough to rule out every node, although "Person" is known.
  EXPECT_EQ(resolve({"Person", "Nobody"}, Mode::All)->kind, Kind::MatchNothing);
  // Any with no known name left also matches nothing, and the count of unknown names is still
  // reported.
  EXPECT_EQ(resolve({"Nobody"}, Mode::Any)->unknown_label_count, 1u);
  EXPECT_EQ(resolve({"Nobody"}, Mode::Any)->kind, Kind::MatchNothing);
  // An empty or repeated label list is an error, unlike an unknown name, which only changes what
  // the filter matches.
  EXPECT_EQ(resolve({}, Mode::Any).error().to_string(),
            "invalid operation: node label set must contain at least one label");
  EXPECT_EQ(resolve({"Person", "Person"}, Mode::All).error().to_string(),
            "invalid operation: node label set contains duplicate label 'Person'");

  const auto all = *resolve({"Person", "Company"}, Mode::All);
  struct Case {
    // Points at filters held by the test body, which must outlive the table; two entries point
    // inside the result any.
    const ResolvedNodeLabelFilter* filter;
    NodeLabelSet labels;
    bool matches;
  };
  const ResolvedNodeLabelFilter unfiltered, nothing{Kind::MatchNothing, {}, Mode::All, 1};
  const Case cases[] = {
      {&unfiltered, {}, true},
      {&nothing, testing::label_set({kPerson}), false},
      {&all, testing::label_set({kPerson, kCompany}), true},
      {&all, testing::label_set({kPerson}), false},
      {&*any, testing::label_set({kCompany}), true},
      {&*any, testing::label_set({7}), false},
      {&*any, {}, false},
  };
  // A node without labels passes only the unfiltered case, and a label outside the set does not
  // satisfy Any.
  for (const Case& c : cases) EXPECT_EQ(label_filter_matches(*c.filter, c.labels), c.matches);
}

TEST(ReadListings, NodeLabelListingsVerifyAndPageAcrossSources) {
  auto f = layered_sources();
  auto sources = f.b.sources();
  const Ids person = {1, 5, 7, 8, 12};
  EXPECT_EQ(nodes_by_labels(*sources, kPerson), Result<Ids>(person));
  auto records = get_nodes_by_labels(*sources, kPerson);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), person.size());
  // Index 3 is node 8, and its timestamp shows that the record comes from the version in the
  // active memtable, not from an older source.
  EXPECT_EQ((*records)[3].updated_at, kActive + 1);

  auto pager = [&](const IdPageRequest& r) { return page_node_label_ids(*sources, kPerson, r); };
  // With five ids, limits 1 to 6 cover uneven last pages, a page that ends exactly on the last id,
  // and a limit larger than the list.
  for (uint64_t limit = 1; limit <= 6; ++limit) EXPECT_EQ(all_pages(pager, limit), person) << limit;
  EXPECT_EQ(page(pager({2, std::nullopt})), id_page({1, 5}, 5));
  // A limit of zero means no limit, so the whole list comes back without a cursor.
  EXPECT_EQ(page(pager({0, std::nullopt})), id_page(person, std::nullopt));
  // The cursor need not be a listed id. 6 is absent, and the page starts at the next listed id, 7.
  EXPECT_EQ(page(pager({std::nullopt, 6})), id_page({7, 8, 12}, std::nullopt));
  EXPECT_EQ(page(pager({3, 12})), id_page({}, std::nullopt));
  // A label that no node carries gives an empty page, not an error.
  EXPECT_EQ(page(nodes_by_labels_paged(*sources, 99, {2, std::nullopt})), id_page({}, std::nullopt));

  auto paged = get_nodes_by_labels_paged(*sources, kPerson, {2, 5});
  ASSERT_TRUE(paged.has_value());
  ASSERT_EQ(paged->records.size(), 2u);
  EXPECT_EQ(paged->records[0].id, 7u);
  // The cursor is the id of the last record on the page, here 8, because 12 still follows.
  EXPECT_EQ(paged->next_cursor, 8u);

  // The list built earlier shares the segment object, so the failure set here reaches it. Both
  // forms must return the error rather than list what the other sources hold.
  f.old_segment->failure = EngineError::corrupt_record("damaged");
  EXPECT_FALSE(page_node_label_ids(*sources, kPerson, {2, std::nullopt}).has_value());
  EXPECT_FALSE(nodes_by_labels(*sources, kPerson).has_value());
}

TEST(ReadListings, LabelWhoseMembersWereAllDeletedListsNothing) {
  testing::SourcesBuilder b;
  auto seg = b.add_segment();
  for (NodeId id = 1; id <= 3; ++id) seg->put(make_node(id, {kCompany}, "c", 1));
  // The segment's postings still name all three nodes; only the deletions in the newer memtable
  // show that they are gone.
  b.write_active().del_node(1).del_node(2).del_node(3);
  auto sources = b.sources();
  EXPECT_EQ(nodes_by_labels(*sources, kCompany), Result<Ids>(Ids{}));
  EXPECT_EQ(page(nodes_by_labels_paged(*sources, kCompany, {2, std::nullopt})), id_page({}, std::nullopt));
}

TEST(ReadListings, PagingWithPrunePoliciesFillsPagesPastHiddenIds) {
  testing::SourcesBuilder b;
  for (NodeId id = 1; id <= 5; ++id) {
    // Node 3 is the only one light enough for the policy added below.
    b.write_active().put(make_node(id, {kPerson}, "k", 1, id == 3 ? 0.1f : 1.0f));
  }
  b.policies["light"] = ResolvedPrunePolicy{std::nullopt, 0.5f, std::nullopt};
  auto sources = b.sources();
  auto paged = [&](std::optional<uint64_t> limit, std::optional<uint64_t> after) {
    return page(nodes_by_labels_paged(*sources, kPerson, {limit, after}));
  };
  EXPECT_EQ(paged(2, std::nullopt), id_page({1, 2}, 2));
  // Node 3 is passed over and 5 fills the page. Because the page is full it carries a cursor,
  // although nothing follows 5, and the next request returns the empty page that ends the paging.
  EXPECT_EQ(paged(2, 2), id_page({4, 5}, 5));
  EXPECT_EQ(paged(2, 5), id_page({}, std::nullopt));
  EXPECT_EQ(paged(0, std::nullopt), id_page({1, 2, 4, 5}, std::nullopt));
  EXPECT_EQ(nodes_by_labels(*sources, kPerson), Result<Ids>(Ids{1, 2, 4, 5}));
  const NodeId ids[] = {3, 4, 99};
  // The result holds the ids to leave out, not those to keep. Node 4 is visible and 99 does not
  // exist, so neither is in it.
  auto hidden = filter_visible_node_ids(*sources, ids);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ(hidden->size(), 1u);
  EXPECT_TRUE(hidden->contains(3));

  b.write_active().del_node(5);
  auto fewer = b.sources();
  // After the deletion the page cannot be filled: it holds only 4, and a page short of its limit
  // has no cursor.
  EXPECT_EQ(page(nodes_by_labels_paged(*fewer, kPerson, {2, 2})), id_page({4}, std::nullopt));
}

// Pages are taken from a fresh view each time while writes, label changes
// and freezes go on in between: the pages stay ascending, never repeat an
// id, return only ids listed at their own view, and return every id that
// stayed listed throughout exactly once (and never one that was hidden
// throughout). Node label ids, node pages under a prune policy that hides
// light nodes, and edge label pages (edges also move between endpoints).
TEST(ReadListings, PagingWhileWritesAndFreezesGoOnReturnsStableIdsOnce) {
  enum class Listing { NodeLabelIds, PrunedNodePages, EdgeLabelPages };
  const std::pair<Listing, const char*> listings[] = {
      {Listing::NodeLabelIds, "node label ids"},
      {Listing::PrunedNodePages, "node pages under a prune policy"},
      {Listing::EdgeLabelPages, "edge label pages"},
  };
  for (const auto& [listing, what] : listings) {
    SCOPED_TRACE(what);
    const bool edges = listing == Listing::EdgeLabelPages;
    const bool prune = listing == Listing::PrunedNodePages;
    testing::SourcesBuilder b;
    if (prune) b.policies["light"] = ResolvedPrunePolicy{std::nullopt, 0.5f, std::nullopt};
    // Holds for each id whether the listing under test should return it now. Every write goes
    // through put or del below, so that model and memtable change together.
    std::map<uint64_t, bool> listed;  // the model
    // Ids hit by the random writes. Its size also feeds the edge endpoints in put.
    std::map<uint64_t, bool> touched;
    auto put = [&](uint64_t id, bool member, bool light) {
      if (edges) {
        // The source endpoint depends on how many ids have been touched, so writing an edge again
        // can move it. Edge 10 starts at 3 with none touched and at 4 once four are, since 4 % 3
        // adds 1.
        b.write_active().put(make_edge(id, id % 7 + touched.size() % 3, id % 11,
                                       member ? kKnows : kWorksAt, 1));
        listed[id] = member;
      } else {
        b.write_active().put(
            make_node(id, {member ? kPerson : kCompany}, "k", 1, light ? 0.1f : 1.0f));
        // A light node counts as unlisted only when the policy is in force; in the plain id
        // listing its weight has no effect.
        listed[id] = member && !(prune && light);
      }
    };
    auto del = [&](uint64_t id) {
      if (edges) {
        b.write_active().del_edge(id);
      } else {
        b.write_active().del_node(id);
      }
      listed[id] = false;
    };
    auto pager = [&](const SourceList& sources, const IdPageRequest& r) {
      switch (listing) {
        case Listing::NodeLabelIds:
          return page_node_label_ids(sources, kPerson, r);
        case Listing::PrunedNodePages:
          return nodes_by_labels_paged(sources, kPerson, r);
        case Listing::EdgeLabelPages:
          break;
      }
      return edges_by_label_paged(sources, kKnows, r);
    };
    // Forty ids, of which every fourth is light and so hidden from the start in the prune case.
    // They are frozen; the thirteen ids written next lie between them in the active memtable, so
    // pages must merge both.
    for (uint64_t id = 10; id <= 400; id += 10) put(id, true, id % 40 == 0);
    b.freeze();
    for (uint64_t id = 15; id <= 400; id += 30) put(id, true, false);
    // Copied before the random writes, because listed keeps changing and the final check needs the
    // state at the start.
    const std::map<uint64_t, bool> seeded = listed;

    // The fixed seed makes each run, and each of the three listings, draw the same sequence of
    // numbers.
    std::mt19937_64 rng(7);
    Ids seen;
    std::optional<uint64_t> after;
    for (int round = 0; round < 200; ++round) {
      auto sources = b.sources();
      IdPage p = page(pager(*sources, {3, after}));
      for (uint64_t id : p.ids) {
        // Checked before this round's writes, while the model still matches the view the page came
        // from. An id the model has never seen is added as false and fails here.
        EXPECT_TRUE(listed[id]) << id;
        // Strictly ascending across all pages, which also rules out repeats.
        EXPECT_TRUE(seen.empty() || id > seen.back()) << id;
        seen.push_back(id);
      }
      if (!p.next_cursor) break;
      after = p.next_cursor;
      // Writes around the cursor, then now and then a freeze.
      for (int w = 0; w < 4; ++w) {
        // Covers ids on both sides of the cursor, including ones that were never seeded and ones
        // above the highest seed.
        uint64_t id = 1 + rng() % 420;
        // An id written during the paging may rightly be returned or missed, depending on when the
        // cursor passes it, so the final count skips it.
        touched[id] = true;
        switch (rng() % 3) {
          case 0: put(id, true, rng() % 4 == 0); break;
          case 1: put(id, false, false); break;
          default: del(id); break;
        }
      }
      // Freezes after rounds 4, 9, 14 and so on, so the cursor has to stay valid when the set of
      // sources changes.
      if (round % 5 == 4) b.freeze();
    }
    // Seeding accounts for one frozen memtable, so at least two freezes must have fallen between
    // pages for the test to mean anything.
    EXPECT_GE(b.frozen.size(), 3u);
    for (const auto& [id, was_listed] : seeded) {
      if (touched.contains(id)) continue;
      // Untouched ids must appear exactly once, or not at all if they were hidden from the start,
      // as the light nodes are in the prune case.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), id), was_listed ? 1 : 0) << id;
    }
  }
}

// A view's pages stay at its snapshot while the coordinator keeps writing
// into the active memtable that the view shares.
TEST(ReadListings, PagesStayAtTheirSnapshotWhileTheActiveMemtableTakesWrites) {
  testing::SourcesBuilder b;
  auto frozen = b.add_frozen();
  // Even ids go to the frozen memtable and odd ids to the active one, so each page draws on both.
  for (NodeId id = 2; id <= 200; id += 2) b.write(frozen).put(make_node(id, {kPerson}, "k", 1));
  for (NodeId id = 1; id <= 199; id += 2) b.write_active().put(make_node(id, {kPerson}, "k", 1));
  auto sources = b.sources();
  // Taken before the writer starts, as the fixed answer for every later pass.
  const Ids expected = *nodes_by_labels(*sources, kPerson);
  ASSERT_EQ(expected.size(), 200u);

  // Until the join only this thread may use b; the main thread reads just sources and expected. No
  // ASSERT may stand between here and the join, since an early return would destroy a running
  // thread and end the program.
  std::thread writer([&] {
    // Deletes, relabels and new members, all above the view's snapshot.
    for (NodeId id = 1; id <= 400; ++id) {
      // Of every three ids one is deleted, one stays or becomes a Person, and one becomes a
      // Company. Ids above 200 are new.
      if (id % 3 == 0) {
        b.write_active().del_node(id);
      } else {
        b.write_active().put(make_node(id, {id % 3 == 1 ? kPerson : kCompany}, "k", 2));
      }
    }
  });
  for (int pass = 0; pass < 20; ++pass) {
    auto pager = [&](const IdPageRequest& r) { return page_node_label_ids(*sources, kPerson, r); };
    // Each pass takes 29 pages of up to 7 ids, giving the writer many chances to change the
    // memtable between two pages.
    EXPECT_EQ(all_pages(pager, 7), expected);
  }
  writer.join();
  // A new view must differ, for example by losing node 3. Otherwise the passes above would hold
  // even if no write had taken effect.
  EXPECT_NE(*nodes_by_labels(*b.sources(), kPerson), expected);
}

TEST(ReadListings, EdgeLabelListingsLetTheNewestSourceDecide) {
  auto f = layered_sources();
  auto sources = f.b.sources();
  // Gathering order: active [4, 8], old frozen [5], old segment [1, 9]. 2, 3
  // and 6 are deleted in newer sources; 7 moved to another label; 4 and 8
  // appear in the newer segment too, but once.
  EXPECT_EQ(edges_by_label(*sources, kKnows), Result<Ids>(Ids{4, 8, 5, 1, 9}));
  EXPECT_EQ(edges_by_label(*sources, kWorksAt), Result<Ids>(Ids{7}));
  EXPECT_EQ(count_edges_by_label(*sources, kKnows), Result<uint64_t>(5));
  auto records = get_edges_by_label(*sources, kKnows);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 5u);
  EXPECT_EQ((*records)[0].updated_at, kActive);

  auto pager = [&](const IdPageRequest& r) { return edges_by_label_paged(*sources, kKnows, r); };
  // Pages ascend by id, unlike the full listing, which keeps the gathering order: 4 comes from the
  // active memtable and 1 from the oldest source, yet 1 is first.
  EXPECT_EQ(page(pager({2, std::nullopt})), id_page({1, 4}, 4));
  EXPECT_EQ(page(pager({2, 4})), id_page({5, 8}, 8));
  // One id remains, so the page is short and has no cursor.
  EXPECT_EQ(page(pager({2, 8})), id_page({9}, std::nullopt));
  EXPECT_EQ(page(pager({0, 1})), id_page({4, 5, 8, 9}, std::nullopt));
  EXPECT_EQ(page(pager({2, 9})), id_page({}, std::nullopt));
  for (uint64_t limit = 1; limit <= 6; ++limit) {
    EXPECT_EQ(all_pages(pager, limit), (Ids{1, 4, 5, 8, 9})) << limit;
  }
  auto paged = get_edges_by_label_paged(*sources, kKnows, {2, 4});
  ASSERT_TRUE(paged.has_value());
  EXPECT_EQ(paged->records.size(), 2u);
  EXPECT_EQ(paged->next_cursor, 8u);

  // One unreadable source fails both the full listing and the paged one; neither returns a partial
  // result.
  f.old_segment->failure = EngineError::corrupt_record("damaged");
  EXPECT_FALSE(edges_by_label(*sources, kKnows).has_value());
  EXPECT_FALSE(edges_by_label_paged(*sources, kKnows, {2, std::nullopt}).has_value());
}

TEST(ReadListings, EdgeListingsAgreeWithRecordsAfterDeleteAndRecreate) {
  testing::SourcesBuilder b;
  auto old_seg = b.add_segment();
  old_seg->put(make_edge(1, 1, 2, kKnows, 1)).put(make_edge(2, 1, 3, kKnows, 1));
  auto new_seg = b.add_segment();
  // The tombstones sit in a later segment than the edges, so the older postings for 1 and 2 must
  // not count by themselves.
  new_seg->tombstone_edge(1).tombstone_edge(2);
  // Edge 1 comes back; edge 3's only edges of its label were deleted.
  b.write_active().put(make_edge(1, 1, 2, kKnows, 2)).put(make_edge(3, 2, 3, kWorksAt, 2)).del_edge(3);
  auto sources = b.sources();
  EXPECT_EQ(edges_by_label(*sources, kKnows), Result<Ids>(Ids{1}));
  // A request with neither limit nor cursor returns everything in one page.
  EXPECT_EQ(page(edges_by_label_paged(*sources, kKnows, {})), id_page({1}, std::nullopt));
  EXPECT_EQ(get_edges_by_label(*sources, kKnows)->size(), 1u);
  // Edge 3 was written and deleted in the same memtable, so the count is zero, not an error.
  EXPECT_EQ(count_edges_by_label(*sources, kWorksAt), Result<uint64_t>(0));
}

TEST(ReadListings, PrunePolicyAndLabelListings) {
  LabelTokens tokens;
  ASSERT_TRUE(register_node_label_token(tokens, "Zeta", 1, std::nullopt).has_value());
  ASSERT_TRUE(register_node_label_token(tokens, "Alpha", 2, std::nullopt).has_value());
  ASSERT_TRUE(register_edge_label_token(tokens, "LINKS", 1, std::nullopt).has_value());
  LabelTokenRegistry registry(tokens);

  std::map<std::string, PrunePolicy, std::less<>> policies;
  // Inserted out of order; the listing must come back sorted by policy name. Between them the
  // entries cover age only, weight only, and both with a label.
  policies["b"] = PrunePolicy{1000, std::nullopt, "Alpha"};
  policies["a"] = PrunePolicy{std::nullopt, 0.5f, std::nullopt};
  policies["c"] = PrunePolicy{5, 0.25f, "Zeta"};
  auto listed = list_prune_policies(policies, registry);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<NamedPrunePolicy>{{"a", std::nullopt, 0.5f, std::nullopt},
                                                     {"b", 1000, std::nullopt, "Alpha"},
                                                     {"c", 5, 0.25f, "Zeta"}}));
  EXPECT_TRUE(list_prune_policies({}, registry)->empty());
  // A single policy whose label is not registered fails the whole listing instead of being left
  // out, and the error names the label.
  policies["d"] = PrunePolicy{5, std::nullopt, "Gone"};
  EXPECT_EQ(list_prune_policies(policies, registry).error().to_string(),
            "manifest error: prune policy references missing node label 'Gone'");

  // By id, whatever the names.
  using Listing = std::vector<std::pair<std::string, LabelId>>;
  EXPECT_EQ(list_node_labels(registry), (Listing{{"Zeta", 1}, {"Alpha", 2}}));
  EXPECT_EQ(list_edge_labels(registry), (Listing{{"LINKS", 1}}));
  EXPECT_TRUE(list_edge_labels(LabelTokenRegistry()).empty());
  // Two entries share id 3, so the name decides between them and "b" goes before "bb".
  Listing ties = {{"bb", 3}, {"b", 3}, {"a", 4}, {"c", 1}};
  sort_label_listing(ties);
  EXPECT_EQ(ties, (Listing{{"c", 1}, {"b", 3}, {"bb", 3}, {"a", 4}}));
}

}  // namespace read_listings_test
}  // namespace velstrand
