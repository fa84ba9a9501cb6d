// Binding-row hydration over a real database whose records live in two
// segments and the memtable, with updates, deletes and a reopen between
// them: every hydrated slot equals the newest visible record read back by
// id, cut to what the need selects; slots without a visible record stay
// bare; merges only add fields.
#include "query/exec/rows/binding_hydration.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/engine.h"
#include "engine/labels/label_registry.h"
#include "engine/read/read_point.h"
#include "query/exec/graph_value_text.h"
#include "query/node_query_test_util.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace binding_hydration_test {

using graph_value_text::text;
using testing::TempDir;
using K = GraphBindingKind;

// Builds properties that differ per node and cover signed, unsigned, string and nested values. For
// i = 3 they are n: 3, s: "v3" and deep: [3u, {x: 3}].
PropMap props_of(int64_t i) {
  PropMap deep;
  deep.emplace("x", PropValue::int64(i));
  PropMap p;
  p.emplace("n", PropValue::int64(i));
  p.emplace("s", PropValue::string("v" + std::to_string(i)));
  p.emplace("deep", PropValue::array({PropValue::uint64(static_cast<uint64_t>(i)), PropValue::map(deep)}));
  return p;
}

// Nodes k0..k7 and a ring of edges i -> i+1 in a first segment; a second
// segment updates k1, deletes k2 and edge 3; the memtable updates k4,
// deletes k5 and edge 0 and adds k8. With `reopen` the database is closed
// and opened again before the read, so the memtable comes from the WAL.
struct Fixture {
  TempDir dir;
  // Declared after dir, so it is destroyed first and the engine handle is gone before the
  // directory is.
  EngineHandle db;
  // Position i holds the id returned when ki was first written. k8 is appended last and so sits at
  // index 8, which the row builder relies on.
  std::vector<NodeId> nodes;
  std::vector<EdgeId> edges;

  explicit Fixture(bool reopen) {
    db = node_query_test_util::open_unattended_engine(dir.path());
    for (int64_t i = 0; i < 8; ++i) nodes.push_back(put_node(i % 3 == 0 ? "Q" : "P", i, props_of(i)));
    for (size_t i = 0; i < 8; ++i) {
      EdgeInput e;
      e.from_id = nodes[i];
      // The modulo closes the ring: edge 7 runs from k7 back to k0.
      e.to_id = nodes[(i + 1) % 8];
      e.label = i % 2 ? "R" : "S";
      e.props.emplace("w", PropValue::float64(0.5 * static_cast<double>(i)));
      edges.push_back(upsert_edge(*db, std::move(e)).value());
    }
    EXPECT_TRUE(flush_database(*db));
    PropMap updated;
    updated.emplace("n", PropValue::int64(100));
    updated.emplace("t", PropValue::boolean(true));
    put_node("P", 1, updated);
    EXPECT_TRUE(delete_node(*db, nodes[2]));
    EXPECT_TRUE(delete_edge(*db, edges[3]));
    EXPECT_TRUE(flush_database(*db));
    PropMap active;
    active.emplace("n", PropValue::int64(44));
    put_node("Q", 4, active);
    EXPECT_TRUE(delete_node(*db, nodes[5]));
    EXPECT_TRUE(delete_edge(*db, edges[0]));
    nodes.push_back(put_node("P", 8, props_of(8)));
    if (reopen) {
      EXPECT_TRUE(close_database(*db, false));
      // The ids collected above are used unchanged after the reopen, so the tests also depend on
      // ids surviving it.
      db = node_query_test_util::open_unattended_engine(dir.path());
    }
  }

  NodeId put_node(const char* label, int64_t i, PropMap props) {
    NodeInput n;
    n.labels = {label};
    n.key = "k" + std::to_string(i);
    n.props = std::move(props);
    // Multiples of 0.25 are exact in a float, for example 0.75 for k3, so the weight adds no
    // rounding to the compared texts.
    n.weight = 0.25f * static_cast<float>(i);
    return upsert_node(*db, std::move(n)).value();
  }
};

// Binding slots shared by the tests. An index counts within its kind of slot, not over the whole
// schema: p is added fourth yet is path slot 0, as the unbound-slot error below shows. The last
// argument is false for a alone, and a is the one slot these tests do not bind to Null.
struct Schema {
  GraphBindingSchema s;
  SlotRef a, b, e, p;
  Schema() {
    a = add_binding_slot(s, "a", K::Node, false).value();
    b = add_binding_slot(s, "b", K::Node, true).value();
    e = add_binding_slot(s, "e", K::Edge, true).value();
    p = add_binding_slot(s, "p", K::Path, true).value();
  }
};

// One row per edge of the ring, deleted ones included: a = from, b = to,
// e = the edge, p = the one-hop path; then a row whose b, e and p are Null.
std::vector<GraphBindingRow> ring_rows(const Fixture& f, const Schema& sc) {
  // Entries are bound with ids alone, so each slot starts bare and whatever text it shows later
  // was put there by hydration. Deleted ids can be bound too, because binding here takes the id
  // without a record.
  std::vector<GraphBindingRow> rows;
  for (size_t i = 0; i < f.edges.size(); ++i) {
    GraphBindingRow r = new_binding_row(sc.s);
    const NodeId from = f.nodes[i], to = f.nodes[(i + 1) % 8];
    EXPECT_TRUE(bind_node_slot(r.node_slots, sc.a.index, K::Node, NodeEntry(from)));
    EXPECT_TRUE(bind_node_slot(r.node_slots, sc.b.index, K::Node, NodeEntry(to)));
    EXPECT_TRUE(bind_edge_slot(r.edge_slots, sc.e.index, K::Edge, EdgeEntry(f.edges[i])));
    EXPECT_TRUE(bind_path_slot(r.path_slots, sc.p.index, K::Path, validate_path_ids({from, to}, {f.edges[i]}).value()));
    rows.push_back(std::move(r));
  }
  // k8 is an end of no edge, so this ninth row is the one place where it gets hydrated.
  GraphBindingRow r = new_binding_row(sc.s);
  EXPECT_TRUE(bind_node_slot(r.node_slots, sc.a.index, K::Node, NodeEntry(f.nodes[8])));
  for (SlotRef ref : {sc.b, sc.e, sc.p}) EXPECT_TRUE(bind_null_slot(r, sc.s, ref.index, ref.kind));
  rows.push_back(std::move(r));
  return rows;
}

// Cuts a full property map down the way a selection should. A listed key that the record lacks
// adds no entry, not even a null one: keys {"s", "missing"} on k0 give just s. A selection that is
// neither all nor keys gives an empty map.
PropMap select_props(const PropMap& all, const PropertySelection& s) {
  if (s.kind == PropertySelection::Kind::All) return all;
  PropMap out;
  if (s.kind == PropertySelection::Kind::Keys) {
    for (const auto& k : s.keys) {
      if (auto it = all.find(k); it != all.end()) out.emplace(k, it->second);
    }
  }
  return out;
}

// The brute answer: the node read back by id, with what `need` selects;
// empty when the read finds no visible node.
std::string expected_node(const ReadView& view, NodeId id, const GraphNodeNeed& need) {
  // Two layers are unwrapped here: value() takes the result of the read itself, and the optional
  // inside says whether a visible node was found.
  auto got = get_node(view, id).value();
  if (!got) return "bare";
  GraphNodeValue v;
  v.id = id;
  v.labels = got->labels;
  // Key and creation time appear only on request, while labels, weight and update time are set
  // under any need, so hydration must always load those. Vectors are not filled in, since the
  // needs compared through this function select none.
  if (need.key) v.key = got->key;
  v.props = convert_property_map(select_props(got->props, need.props));
  v.weight = got->weight;
  if (need.created_at) v.created_at = got->created_at;
  v.updated_at = got->updated_at;
  return text(v);
}

// The edge counterpart of expected_node. Endpoints, label, weight, update time and validity are
// set whatever the need says; only the properties and the creation time depend on it.
std::string expected_edge(const ReadView& view, EdgeId id, const GraphEdgeNeed& need) {
  auto got = get_edge(view, id).value();
  if (!got) return "bare";
  GraphEdgeValue v;
  v.id = id;
  v.from = got->from_id;
  v.to = got->to_id;
  v.label = got->label;
  v.props = convert_property_map(select_props(got->props, need.props));
  v.weight = got->weight;
  if (need.created_at) v.created_at = got->created_at;
  v.updated_at = got->updated_at;
  v.valid_from = got->valid_from;
  v.valid_to = got->valid_to;
  return text(v);
}

// Reduces a slot to one string so that it compares directly with expected_node. A bound slot
// without a loaded value gives "bare", the same word used there for a node that is not visible,
// while "null" and "unbound" stay distinct from it.
std::string node_text(const NodeSlot& s) {
  if (s.state != SlotState::Bound) return s.state == SlotState::Null ? "null" : "unbound";
  return s.value.node ? text(*s.value.node) : "bare";
}
std::string edge_text(const EdgeSlot& s) {
  if (s.state != SlotState::Bound) return s.state == SlotState::Null ? "null" : "unbound";
  return s.value.edge ? text(*s.value.edge) : "bare";
}

// The parameter is passed to Fixture as its reopen flag.
class BindingHydration : public ::testing::TestWithParam<bool> {};

TEST_P(BindingHydration, SlotsEqualTheNewestVisibleRecordsUnderEachNeed) {
  Fixture f(GetParam());
  Schema sc;
  // The view is a reference into the guard, so the guard must stay alive as long as the view is
  // used. Hydration and the expected reads share this view and therefore see the same state.
  auto guard = begin_read(*f.db).value();
  const ReadView& view = guard.view();
  // Three widths of need: everything, a few listed keys, and no properties at all. The listed keys
  // include one that no record has, and t, which is written only by the update of k1.
  const std::vector<std::pair<GraphNodeNeed, GraphEdgeNeed>> needs_table = {
      {{PropertySelection::all(), true, true, GraphVectorSelection::None}, {PropertySelection::all(), true}},
      {{PropertySelection::of_keys({"s", "t", "missing"}), false, false, GraphVectorSelection::None},
       {PropertySelection::of_keys({"w"}), false}},
      {{PropertySelection::none(), true, false, GraphVectorSelection::None}, {PropertySelection::none(), false}},
  };
  for (const auto& [node_need, edge_need] : needs_table) {
    SCOPED_TRACE(graph_debug_text(node_need));
    // Rows are built anew for each need because hydration only adds fields. Reused rows would keep
    // the properties loaded by the first, widest need and no longer match the narrower
    // expectations.
    auto rows = ring_rows(f, sc);
    GraphPropertyNeeds needs;
    // Sharing one need between a and b makes the same record land in two rows: k1 is b in row 0
    // and a in row 1.
    needs.nodes.emplace("a", node_need);
    needs.nodes.emplace("b", node_need);
    needs.edges.emplace("e", edge_need);
    ASSERT_TRUE(hydrate_binding_rows(view, rows, sc.s, needs));
    ASSERT_EQ(rows.size(), 9u);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(node_text(rows[i].node_slots[sc.a.index]), expected_node(view, f.nodes[i], node_need)) << i;
      EXPECT_EQ(node_text(rows[i].node_slots[sc.b.index]), expected_node(view, f.nodes[(i + 1) % 8], node_need));
      EXPECT_EQ(edge_text(rows[i].edge_slots[sc.e.index]), expected_edge(view, f.edges[i], edge_need)) << i;
      // The path needs nothing here and stays bare.
      EXPECT_FALSE(rows[i].path_slots[sc.p.index].value.nodes[0].node);
    }
    EXPECT_EQ(node_text(rows[8].node_slots[sc.a.index]), expected_node(view, f.nodes[8], node_need));
    // Slot b has a need here as well, but a Null slot must stay Null instead of turning bare.
    EXPECT_EQ(node_text(rows[8].node_slots[sc.b.index]), "null");
  }
  // Deleted records leave their slots bare: node k2, k5, edges 0 and 3.
  auto rows = ring_rows(f, sc);
  GraphPropertyNeeds needs;
  needs.nodes.emplace("a", GraphNodeNeed{});
  needs.edges.emplace("e", GraphEdgeNeed{});
  ASSERT_TRUE(hydrate_binding_rows(view, rows, sc.s, needs));
  // The loop above compares two reads of one view, which would also agree if both wrongly returned
  // a deleted record. Fixed words rule that out. Row i has node ki in a and edge i in e, so the
  // row numbers are also the deleted ones.
  for (size_t i : {2, 5}) EXPECT_EQ(node_text(rows[i].node_slots[sc.a.index]), "bare");
  for (size_t i : {0, 3}) EXPECT_EQ(edge_text(rows[i].edge_slots[sc.e.index]), "bare");
}

TEST_P(BindingHydration, PathNeedsLoadTheirEndsOrEveryElement) {
  Fixture f(GetParam());
  Schema sc;
  auto guard = begin_read(*f.db).value();
  const ReadView& view = guard.view();
  const GraphNodeNeed node_need{PropertySelection::of_keys({"n"}), true, false, GraphVectorSelection::None};
  const GraphEdgeNeed edge_need{PropertySelection::all(), false};
  struct Case {
    const char* name;
    // The needs are, in order, for the start node, the end node, every node and every edge of the
    // path.
    GraphPathNeed need;
    // Which parts should be loaded. The flag edge covers the middle node as well as both edges,
    // because the one case that loads the edges also asks for all nodes.
    bool first, last, edge;
  };
  const Case cases[] = {
      {"end only", {std::nullopt, node_need, std::nullopt, std::nullopt}, false, true, false},
      {"start only", {node_need, std::nullopt, std::nullopt, std::nullopt}, true, false, false},
      {"nodes and edges", {std::nullopt, std::nullopt, node_need, edge_need}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A two-hop path 0 -> 1 -> 2 whose middle node is no path's end.
    std::vector<GraphBindingRow> rows;
    GraphBindingRow r = new_binding_row(sc.s);
    ASSERT_TRUE(bind_node_slot(r.node_slots, sc.a.index, K::Node, NodeEntry(f.nodes[0])));
    // The path runs k6, k7, k0 over edges 6 and 7, across the point where the ring closes. The
    // fixture deletes none of them; with a deleted element, "bare" would be expected either way
    // and the case would prove nothing.
    ASSERT_TRUE(bind_path_slot(r.path_slots, sc.p.index, K::Path,
                               validate_path_ids({f.nodes[6], f.nodes[7], f.nodes[0]}, {f.edges[6], f.edges[7]}).value()));
    rows.push_back(std::move(r));
    // A row with a Null path sits in the same batch, so the need for p has to pass over it without
    // failing.
    GraphBindingRow nulls = new_binding_row(sc.s);
    ASSERT_TRUE(bind_node_slot(nulls.node_slots, sc.a.index, K::Node, NodeEntry(f.nodes[1])));
    ASSERT_TRUE(bind_null_slot(nulls, sc.s, sc.p.index, K::Path));
    rows.push_back(std::move(nulls));
    GraphPropertyNeeds needs;
    needs.paths.emplace("p", c.need);
    ASSERT_TRUE(hydrate_binding_rows(view, rows, sc.s, needs));
    const RowPathValue& path = rows[0].path_slots[sc.p.index].value;
    ASSERT_EQ(path.nodes.size(), 3u);
    // The expected text for position i: the record read by id if this case loads it, otherwise
    // "bare".
    auto node_or_bare = [&](size_t i, bool loaded) {
      return loaded ? expected_node(view, path.node_ids[i], node_need) : std::string("bare");
    };
    auto got = [&](size_t i) { return path.nodes[i].node ? text(*path.nodes[i].node) : std::string("bare"); };
    EXPECT_EQ(got(0), node_or_bare(0, c.first));
    EXPECT_EQ(got(1), node_or_bare(1, c.edge));
    EXPECT_EQ(got(2), node_or_bare(2, c.last));
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(path.edges[i].edge ? text(*path.edges[i].edge) : "bare",
                c.edge ? expected_edge(view, path.edge_ids[i], edge_need) : "bare");
    }
    EXPECT_EQ(rows[1].path_slots[sc.p.index].state, SlotState::Null);
    EXPECT_EQ(node_text(rows[0].node_slots[sc.a.index]), "bare");  // no need for a
  }
}

// Runs each parameterized test twice, with false on the live database and with true after a
// reopen.
INSTANTIATE_TEST_SUITE_P(LiveAndReopened, BindingHydration, ::testing::Bool());

// With one segment, the node rows an edge step's visibility check found are
// where the hydration of a need of listed properties reads its records:
// a row that holds another id, or lies past the segment's end, is searched
// for instead, and the ids the memtable decided come from it.
TEST(BindingHydrationSeenRows, KnownRowsGiveTheNewestVisibleRecords) {
  TempDir dir;
  EngineHandle db = node_query_test_util::open_unattended_engine(dir.path());
  std::vector<NodeId> nodes;
  // The label and key depend on i alone, so calling this again with 2 writes to the node that
  // already exists.
  auto put = [&](int64_t i, PropMap props) {
    NodeInput n;
    n.labels = {i % 2 ? "P" : "Q"};
    n.key = "k" + std::to_string(i);
    n.props = std::move(props);
    return upsert_node(*db, std::move(n)).value();
  };
  for (int64_t i = 0; i < 6; ++i) nodes.push_back(put(i, props_of(i)));
  std::vector<EdgeId> edges;
  for (size_t i = 0; i < nodes.size(); ++i) {
    EdgeInput e;
    e.from_id = nodes[i];
    // With six nodes edge 5 leads from k5 back to k0, so each node is an end of some edge and the
    // visibility check meets all of them.
    e.to_id = nodes[(i + 1) % nodes.size()];
    e.label = "R";
    edges.push_back(upsert_edge(*db, std::move(e)).value());
  }
  ASSERT_TRUE(flush_database(*db));
  PropMap updated;
  updated.emplace("s", PropValue::string("memtable"));
  // Left unflushed on purpose: this version has to stay in the memtable, and a second flush would
  // also break the one-segment setup.
  put(2, updated);
  auto guard = begin_read(*db).value();
  const ReadView& view = guard.view();
  std::vector<EdgeMetadataRecord> records;
  const auto found = get_edge_metadata_batch(*view.sources, edges).value();
  // No edge is deleted in this test, so each entry of the batch is present and can be
  // dereferenced.
  for (const auto& r : found) records.push_back(*r);
  VisibilityCache seen;
  ASSERT_TRUE(verify_edge_visibility(seen, *view.sources, records, std::nullopt));
  // k1 exists only in the segment, so its row is known; k2 was decided by the memtable and has
  // none. The first check is an assertion because k1's row is planted on k0 further down, where a
  // missing row would make that case empty.
  ASSERT_NE(seen.segment_row(nodes[1]), kNoSegmentRow);
  EXPECT_EQ(seen.segment_row(nodes[2]), kNoSegmentRow);

  Schema sc;
  const GraphNodeNeed need{PropertySelection::of_keys({"s", "missing", "n"}), false, false, GraphVectorSelection::None};
  GraphPropertyNeeds needs;
  needs.nodes.emplace("a", need);
  // Hydrates fresh rows with the help of seen and compares them with reads by id that are not
  // given seen, so a misused row shows up as a difference.
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    std::vector<GraphBindingRow> rows;
    for (NodeId id : nodes) {
      rows.push_back(new_binding_row(sc.s));
      ASSERT_TRUE(bind_node_slot(rows.back().node_slots, sc.a.index, K::Node, NodeEntry(id)));
    }
    ASSERT_TRUE(hydrate_binding_rows(view, rows, sc.s, needs, &seen));
    for (size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(node_text(rows[i].node_slots[sc.a.index]), expected_node(view, nodes[i], need)) << i;
    }
  };
  check("rows as found");
  // k0 now claims the row of k1: a row that exists but holds another id.
  seen.visible[nodes[0]].segment_row = seen.segment_row(nodes[1]);
  // Row 2^40 is far beyond a segment of six nodes. These edits remain in seen, so the unaltered
  // check has to run first.
  seen.visible[nodes[4]].segment_row = uint64_t{1} << 40;
  check("a row of another id and one past the end");
}

TEST(BindingHydrationMerge, RepeatedHydrationAndLoadedFieldsOnlyAddFields) {
  Fixture f(false);
  Schema sc;
  auto guard = begin_read(*f.db).value();
  const ReadView& view = guard.view();
  std::vector<GraphBindingRow> rows(1, new_binding_row(sc.s));
  // Node k0 already carries a loaded n that disagrees with the store.
  GraphNodeValue loaded;
  // The optional map must be created, even if empty, before anything can be inserted through it.
  loaded.props.emplace();
  loaded.props->emplace("n", GraphValue::string("kept"));
  ASSERT_TRUE(bind_node_slot(rows[0].node_slots, sc.a.index, K::Node, NodeEntry(f.nodes[0], loaded)));
  GraphPropertyNeeds first, second;
  // The first need overlaps the loaded n and adds s; the second adds deep and the key. Neither
  // asks for the creation time.
  first.nodes.emplace("a", GraphNodeNeed{PropertySelection::of_keys({"n", "s"}), false, false, {}});
  second.nodes.emplace("a", GraphNodeNeed{PropertySelection::of_keys({"deep"}), true, false, {}});
  ASSERT_TRUE(hydrate_binding_rows(view, rows, sc.s, first));
  ASSERT_TRUE(hydrate_binding_rows(view, rows, sc.s, second));
  const GraphNodeValue& v = *rows[0].node_slots.node(sc.a.index);
  // The store has n = 0 for k0, yet 'kept' survives: a field already loaded wins over the stored
  // one. s comes from the first call and is still there after the second, which adds deep.
  EXPECT_EQ(text(GraphValue::map(*v.props)), "{deep: [0u, {x: 0}], n: 'kept', s: 'v0'}");
  EXPECT_EQ(v.key, "k0");
  EXPECT_FALSE(v.created_at);
}

TEST(BindingHydrationErrors, SlotAndCatalogueFailures) {
  Fixture f(false);
  Schema sc;
  auto guard = begin_read(*f.db).value();
  const ReadView& view = guard.view();
  // Takes the rows by value, so each call hydrates its own copy and unbound can be passed
  // repeatedly. Returns "ok" or the error message.
  auto run = [&](std::vector<GraphBindingRow> rows, auto fill) -> std::string {
    GraphPropertyNeeds needs;
    fill(needs);
    auto r = hydrate_binding_rows(view, rows, sc.s, needs);
    return r ? "ok" : r.error().message();
  };
  GraphBindingRow unbound = new_binding_row(sc.s);
  const GraphPathNeed end_need{std::nullopt, GraphNodeNeed{}, std::nullopt, std::nullopt};
  EXPECT_EQ(run({unbound}, [&](GraphPropertyNeeds& n) { n.paths.emplace("p", end_need); }),
            "graph row path slot 0 is unbound");
  // An empty batch checks nothing; an alias the schema lacks is skipped.
  EXPECT_EQ(run({}, [&](GraphPropertyNeeds& n) {
              // Slot a holds nodes, so this need would be a kind error with any row present, as
              // shown below; with no rows it goes unnoticed.
              n.edges.emplace("a", GraphEdgeNeed{});
              n.paths.emplace("p", end_need);
            }),
            "ok");
  EXPECT_EQ(run({unbound}, [](GraphPropertyNeeds& n) { n.nodes.emplace("nobody", GraphNodeNeed{}); }), "ok");
  // Slot a is unbound as well, but the error names the kind, so the kind of the slot is checked
  // before its state.
  EXPECT_EQ(run({unbound}, [](GraphPropertyNeeds& n) { n.edges.emplace("a", GraphEdgeNeed{}); }),
            "graph row binding slot has kind Node, expected Edge");
  EXPECT_EQ(run({unbound}, [](GraphPropertyNeeds& n) { n.nodes.emplace("e", GraphNodeNeed{}); }),
            "graph row binding slot has kind Edge, expected Node");

  const LabelCatalog no_labels{LabelTokens{}};
  NodeRow node;
  // Stores the id and raises the length in one step: the first free position takes 7 and len grows
  // by one. Setting the id alone would leave the row without a label to look up.
  node.labels.ids[node.labels.len++] = 7;
  EXPECT_EQ(node_value_from_row(4, node, no_labels).error().message(),
            "node record 4 references missing node label_id 7");
  EdgeRow edge;
  edge.label_id = 3;
  EXPECT_EQ(edge_value_from_row(9, edge, no_labels).error().message(),
            "edge record 9 references missing edge-label label_id 3");
}

TEST(BindingHydrationValues, PropertyMapsConvertAtEveryDepth) {
  PropMap inner;
  inner.emplace("b", PropValue::bytes({1, 2}));
  inner.emplace("f", PropValue::float64(1.5));
  PropMap p;
  p.emplace("z", PropValue::null());
  p.emplace("a", PropValue::array({PropValue::map(inner), PropValue::array({PropValue::boolean(false)})}));
  p.emplace("u", PropValue::uint64(7));
  // z is inserted first but printed last, since the maps print in key order. The u in 7u and the F
  // in F1.5 keep number types apart, so a conversion that changed the type would fail even with an
  // equal value.
  EXPECT_EQ(text(GraphValue::map(convert_property_map(p))), "{a: [{b: b2, f: F1.5}, [false]], u: 7u, z: null}");
}

}  // namespace binding_hydration_test
}  // namespace velstrand::query
