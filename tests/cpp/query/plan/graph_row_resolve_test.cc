// Resolution of graph-row queries over a small database whose nodes lie in
// a segment and in the active memtable, one of them deleted after the
// flush: keys found in either source, keys under unknown labels or of no
// node, explicit ids merged with found ones, unknown pattern labels, and
// node aliases the binding schema does not give a node slot.
#include "query/plan/graph_row_resolve.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "query/node_query_test_util.h"
#include "query/requests/graph_row_normalize.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace graph_row_resolve_test {

using testing::TempDir;

// Opens one small database and checks how resolving a normalized graph-row query turns node
// patterns into node queries. Db writes and flushes before it adds the last node and the delete,
// so key lookups have to combine both sources. pattern() and normalized() build the input, and the
// tests resolve it against the view of a read guard that stays open while the view is used. The
// results are compared as ids, filters, positions and warnings, or as the error text once an alias
// no longer agrees with the binding schema.
struct Db {
  TempDir dir;
  EngineHandle db;
  NodeId alice = 0;  // Person, in the segment
  NodeId bob = 0;    // Person, in the memtable
  NodeId carol = 0;  // Person, flushed, then deleted
  NodeId city = 0;   // City with the key "alice"

  Db() {
    db = node_query_test_util::open_unattended_engine(dir.path());
    alice = add("Person", "alice");
    carol = add("Person", "carol");
    city = add("City", "alice");
    // The flush is the dividing line: alice, carol and city go to the segment, while bob and
    // carol's delete come after it and stay in the memtable. EXPECT is used because a constructor
    // cannot contain ASSERT.
    EXPECT_TRUE(flush_database(*db));
    bob = add("Person", "bob");
    EXPECT_TRUE(delete_node(*db, carol));
  }
  NodeId add(std::string label, std::string key) {
    NodeInput n;
    n.labels.push_back(std::move(label));
    n.key = std::move(key);
    return upsert_node(*db, std::move(n)).value();
  }
};

GraphNodePattern pattern(std::string alias, std::vector<NodeId> ids, std::vector<NodeKeyQuery> keys,
                         std::optional<std::string> label = std::nullopt) {
  GraphNodePattern n;
  n.alias = std::move(alias);
  n.ids = std::move(ids);
  n.keys = std::move(keys);
  if (label) n.label_filter = NodeLabelFilter{{*label}, NodeLabelFilterMode::Any};
  return n;
}

NormalizedGraphRowQuery normalized(std::vector<GraphNodePattern> nodes, std::vector<GraphPatternPiece> pieces = {}) {
  GraphRowQuery q;
  q.nodes = std::move(nodes);
  q.pieces = std::move(pieces);
  // The option travels with the query into the resolved node queries, where the first test reads
  // it back as allow_full_scan.
  q.options.allow_full_scan = true;
  auto r = normalize_graph_row_query(q);
  EXPECT_TRUE(r) << r.error().to_string();
  return std::move(r).value();
}

TEST(GraphRowResolve, KeysAndIdsBecomeSortedCandidateIdsOrTheFalseFilter) {
  Db d;
  ReadGuard guard = begin_read(*d.db).value();
  const ReadView& view = guard.view();
  // Larger than bob by construction, so the sorted expectation {d.bob, far} holds whatever ids the
  // engine hands out.
  const NodeId far = d.bob + 1000;
  struct Case {
    const char* name;
    GraphNodePattern node;
    std::vector<NodeId> ids;
    bool matches_nothing;
  };
  // In the first case {far, bob, far} plus a key that finds bob collapses to {bob, far}. Empty ids
  // have two meanings that the last field separates: a pattern without keys or ids is
  // unrestricted, while keys that all miss must give the AlwaysFalse filter, or a failed lookup
  // would read as "no restriction".
  const std::vector<Case> cases = {
      {"ids merged with a found key", pattern("n", {far, d.bob, far}, {{"Person", "bob"}}), {d.bob, far}, false},
      {"key found in the segment", pattern("n", {}, {{"Person", "alice"}}), {d.alice}, false},
      {"same key under another label", pattern("n", {}, {{"City", "alice"}}), {d.city}, false},
      {"key of a deleted node", pattern("n", {}, {{"Person", "carol"}}), {}, true},
      {"key of no node", pattern("n", {}, {{"Person", "nobody"}}), {}, true},
      {"a second key resolves", pattern("n", {}, {{"Person", "nobody"}, {"Person", "bob"}}), {d.bob}, false},
      {"unknown key label beside a found key", pattern("n", {}, {{"Ghost", "alice"}, {"Person", "bob"}}), {d.bob},
       false},
      {"only an unknown key label", pattern("n", {}, {{"Ghost", "alice"}}), {}, true},
      {"unknown key label beside an id", pattern("n", {far}, {{"Ghost", "alice"}}), {far}, false},
      {"no keys, no ids", pattern("n", {}, {}), {}, false},
      {"unknown pattern label", pattern("n", {d.bob}, {}, "Ghost"), {d.bob}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedGraphRowQuery r = resolve_graph_row_query(view, normalized({c.node})).value();
    ASSERT_EQ(r.nodes.size(), 1u);
    const NormalizedNodeQuery& q = r.nodes[0].query;
    EXPECT_EQ(q.ids, c.ids);
    // Keys are fully replaced by ids during resolution, including those that found nothing.
    EXPECT_TRUE(q.keys.empty());
    EXPECT_FALSE(q.has_limit());
    EXPECT_FALSE(q.after.has_value());
    EXPECT_TRUE(q.allow_full_scan);
    // For the unknown pattern label the ids stay {bob} and the filter alone says that nothing
    // matches.
    EXPECT_EQ(q.filter.kind == FilterKind::AlwaysFalse, c.matches_nothing);
    EXPECT_EQ(r.nodes[0].alias, "n");
    EXPECT_EQ(r.nodes[0].slot, (SlotRef{0, GraphBindingKind::Node}));
  }
}

TEST(GraphRowResolve, NodesKeepQueryOrderAndUnknownLabelsWarnOnceAfterTheLowering) {
  Db d;
  ReadGuard guard = begin_read(*d.db).value();
  GraphEdgePattern e;
  e.alias = "e";
  e.from_alias = "a";
  e.to_alias = "c";
  e.label_filter = {"NOPE"};
  // Copied after the label is set, so both edges carry the unknown label and the single edge
  // warning below stands for two causes.
  GraphEdgePattern f = e;
  f.alias = "f";
  f.to_alias = "b";
  // The order c, a, b is deliberately not alphabetical, so node_index shows that positions follow
  // the query.
  NormalizedGraphRowQuery q = normalized(
      {pattern("c", {}, {}, "Ghost"), pattern("a", {}, {{"Person", "alice"}}, "Person"), pattern("b", {}, {}, "Other")},
      {e, f});
  auto resolved = resolve_graph_row_query(guard.view(), q);
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  const ResolvedGraphRowQuery& r = *resolved;
  ASSERT_EQ(r.nodes.size(), 3u);
  EXPECT_EQ(r.nodes[0].alias, "c");
  EXPECT_EQ(r.nodes[1].alias, "a");
  EXPECT_EQ(r.node_index.at("c"), 0u);
  EXPECT_EQ(r.node_index.at("a"), 1u);
  EXPECT_EQ(r.node_index.at("b"), 2u);
  EXPECT_EQ(r.nodes[1].query.ids, std::vector<NodeId>{d.alice});
  EXPECT_NE(r.nodes[1].query.filter.kind, FilterKind::AlwaysFalse);
  EXPECT_EQ(r.nodes[2].query.filter.kind, FilterKind::AlwaysFalse);
  ASSERT_EQ(r.edges.size(), 2u);
  // Two edges and two nodes have unknown labels, yet each kind of warning appears once, the edge
  // one first.
  EXPECT_EQ(r.warnings, (std::vector<PlanWarning>{PlanWarning::UnknownEdgeLabel, PlanWarning::UnknownNodeLabel}));
}

TEST(GraphRowResolve, AliasesWithoutANodeSlotAreRefusedByName) {
  Db d;
  ReadGuard guard = begin_read(*d.db).value();
  GraphEdgePattern e;
  e.alias = "e";
  e.from_alias = "a";
  e.to_alias = "b";
  NormalizedGraphRowQuery q = normalized({pattern("a", {}, {}), pattern("b", {}, {})}, {e});

  // The alias is changed after normalization, so the binding schema still describes the old names
  // and 'e' still leads to the edge's slot.
  NormalizedGraphRowQuery to_edge = q;
  to_edge.nodes[1].alias = "e";
  auto r = resolve_graph_row_query(guard.view(), to_edge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::InvalidOperation);
  EXPECT_EQ(r.error().message(), "graph row node alias 'e' resolved to a non-node binding slot");

  // Taken from the untouched q, so this copy has just one fault: a name the schema lacks, reported
  // differently from a slot of the wrong kind.
  NormalizedGraphRowQuery missing = q;
  missing.nodes[0].alias = "zz";
  r = resolve_graph_row_query(guard.view(), missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "graph row node alias 'zz' is missing from binding schema");
}

}  // namespace graph_row_resolve_test
}  // namespace velstrand::query
