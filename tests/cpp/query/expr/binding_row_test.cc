/*
 * Checks the row that carries graph bindings through a query: filling its slots, merging a
 * repeated binding, null extension, copying between rows, and turning slots into sort-atom keys.
 * Most tests start from Fixture, whose schema gives the slots their numbers; an index means
 * something only together with its kind. Refusals are compared by full message text, so the
 * wording is pinned, and where a call breaks two rules at once, so is the order of the checks.
 * Steps inside a test build on the slot states left by the steps before them.
 */
#include "query/expr/binding_row.h"

#include <gtest/gtest.h>

#include "query/expr/row_keys.h"

namespace velstrand::query {
namespace binding_row_test {

using K = GraphBindingKind;

// n: node, nullable; m: node; e: edge, nullable; p: path, nullable; s and
// t: scalars, t nullable; one hidden occurrence, nullable.
struct Fixture {
  GraphBindingSchema schema;
  GraphBindingRow row;
  // Indexes count separately for each kind, in the order of these calls: n is Node 0, m Node 1, e
  // Edge 0, p Path 0. The scalars are s at 0, t at 1 and the internal column at 2, and the
  // occurrence is Hidden 0. The tests use these numbers as literals, so a slot added in the middle
  // shifts what they address.
  Fixture() {
    (void)add_binding_slot(schema, "n", K::Node, true).value();
    (void)add_binding_slot(schema, "m", K::Node, false).value();
    (void)add_binding_slot(schema, "e", K::Edge, true).value();
    (void)add_binding_slot(schema, "p", K::Path, true).value();
    (void)add_binding_slot(schema, "s", K::Scalar, false).value();
    (void)add_binding_slot(schema, "t", K::Scalar, true).value();
    (void)add_internal_scalar_slot(schema, "hidden col", false).value();
    (void)add_hidden_occurrence_slot(schema, "anon edge", true).value();
    // The row comes last because its slot lists take their sizes from the finished schema.
    row = new_binding_row(schema);
  }
};

// Success and refusal become one string, so the case tables can list "ok" next to error texts. For
// Result<void> this plain overload is chosen over the template below.
std::string message(const Result<void>& r) { return r ? "ok" : r.error().message(); }
template <typename T>
std::string message(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

GraphValueMap props(std::vector<std::pair<std::string, int64_t>> entries) {
  GraphValueMap m;
  for (auto& [k, v] : entries) m.emplace(k, GraphValue::int64(v));
  return m;
}

// Needs loaded props that contain the key, since neither is tested before the dereference.
// std::get throws if the stored value is not an int64.
int64_t prop(const GraphNodeValue& n, const std::string& key) { return std::get<int64_t>(n.props->find(key)->second.v); }

// The packed lists keep each slot's state, id and side content apart from
// its neighbours', through growth (which moves the state bytes behind the
// words), shrinking, copies and turning a slot Null.
TEST(BindingRows, PackedSlotsKeepEachSlotThroughResizeCopyAndNull) {
  NodeSlotList nodes;
  nodes.resize(3);
  GraphNodeValue hydrated;
  hydrated.props = props({{"a", 1}});
  // Bound with an id but no loaded value, which is why node(0) is null below while id(0) still
  // reads 7.
  nodes.set(0, NodeSlot{SlotState::Bound, NodeEntry(7)});
  nodes.set(1, NodeSlot{SlotState::Null, {}});
  // The one slot here with side content; after the growth to 20 it must still be found under index
  // 2 and not under a neighbour.
  nodes.set(2, NodeSlot{SlotState::Bound, NodeEntry(9, hydrated)});
  nodes.resize(20);
  ASSERT_EQ(nodes.size(), 20u);
  EXPECT_EQ(nodes.state(0), SlotState::Bound);
  EXPECT_EQ(nodes.id(0), 7u);
  EXPECT_EQ(nodes.node(0), nullptr);
  EXPECT_EQ(nodes.state(1), SlotState::Null);
  EXPECT_EQ(nodes.id(2), 9u);
  ASSERT_NE(nodes.node(2), nullptr);
  EXPECT_EQ(prop(*nodes.node(2), "a"), 1);
  // Slots added by growth start Unbound, whatever the bytes held before the move.
  for (size_t i = 3; i < 20; ++i) EXPECT_EQ(nodes.state(i), SlotState::Unbound) << i;

  NodeSlotList copy;
  copy.resize(4);
  // Source and target positions differ (2 to 3, then 1 to 0), so mixing up the two indexes would
  // show in the checks below.
  copy.copy_slot(3, nodes, 2);
  copy.copy_slot(0, nodes, 1);
  EXPECT_EQ(copy.state(0), SlotState::Null);
  EXPECT_EQ(copy.id(3), 9u);
  ASSERT_NE(copy.node(3), nullptr);
  EXPECT_NE(copy.node(3), nodes.node(2));  // a copy, not shared
  // Emptying the source has to drop its loaded value along with the state. The copy in slot 3
  // still reads a = 1 afterwards, which could not hold if the two shared storage.
  nodes.set_state_empty(2, SlotState::Null);
  EXPECT_EQ(nodes.node(2), nullptr);
  EXPECT_EQ(prop(*copy.node(3), "a"), 1);
  // Slot 2 is Null at this point. Cutting the list to two slots and growing it again must give an
  // Unbound slot, not bring the old Null back.
  nodes.resize(2);
  nodes.resize(3);
  EXPECT_EQ(nodes.state(2), SlotState::Unbound);
  EXPECT_EQ(nodes.node(2), nullptr);

  HiddenSlotList hidden;
  // An edge occurrence is just an id, read with id(); a path occurrence needs two id lists and is
  // reached through path(), which is null for the edge.
  hidden.push_back(HiddenSlot{SlotState::Bound, EdgeOccurrence{12}});
  hidden.push_back(HiddenSlot{SlotState::Bound, PathOccurrence{{1, 2}, {5}}});
  EXPECT_EQ(hidden.path(0), nullptr);
  EXPECT_EQ(hidden.id(0), 12u);
  ASSERT_NE(hidden.path(1), nullptr);
  EXPECT_EQ(hidden.path(1)->edge_ids, std::vector<EdgeId>{5});
  // Indexing hands out the slot in its unpacked form, with the occurrence as a variant again.
  EXPECT_EQ(std::get<PathOccurrence>(hidden[1].value).node_ids, (std::vector<NodeId>{1, 2}));
}

TEST(BindingRows, NewRowsFollowTheSchema) {
  Fixture f;
  EXPECT_EQ(f.row.node_slots.size(), 2u);
  EXPECT_EQ(f.row.edge_slots.size(), 1u);
  EXPECT_EQ(f.row.path_slots.size(), 1u);
  // Three and not two: the internal column lives in the scalar list beside s and t.
  EXPECT_EQ(f.row.scalar_slots.size(), 3u);
  EXPECT_EQ(f.row.hidden_slots.size(), 1u);
  EXPECT_EQ(f.row.node_slots[0].state, SlotState::Unbound);
  EXPECT_EQ(lookup_binding_alias(f.schema, "m"), (SlotRef{1, K::Node}));
  // The internal column has a slot but its name is no alias, so a lookup by that name finds
  // nothing.
  EXPECT_EQ(lookup_binding_alias(f.schema, "hidden col").kind, K::NoSlot);
}

TEST(BindingRows, RebindingMergesLoadedFields) {
  Fixture f;
  GraphNodeValue first;
  first.props = props({{"a", 1}});
  ASSERT_TRUE(bind_node_slot(f.row.node_slots, 0, K::Node, NodeEntry(7, std::move(first))));
  GraphNodeValue second;
  second.labels = std::vector<std::string>{"Person"};
  second.props = props({{"a", 2}, {"b", 3}});
  second.key = "k7";
  // A second binding with the same id fills gaps and never overwrites: a stays 1 although 2 is
  // offered, while b, the labels and the key were missing and are taken over.
  ASSERT_TRUE(bind_node_slot(f.row.node_slots, 0, K::Node, NodeEntry(7, std::move(second))));
  const GraphNodeValue& bound = *f.row.node_slots.node(0);
  EXPECT_EQ(*bound.id, 7u);  // filled in from the entry
  EXPECT_EQ(*bound.labels, std::vector<std::string>{"Person"});
  EXPECT_EQ(*bound.key, "k7");
  EXPECT_EQ(prop(bound, "a"), 1);
  EXPECT_EQ(prop(bound, "b"), 3);
  // An unhydrated rebinding changes nothing; a hydrated one onto a bare
  // entry is taken whole.
  ASSERT_TRUE(bind_node_slot(f.row.node_slots, 0, K::Node, NodeEntry(7)));
  EXPECT_EQ(prop(*f.row.node_slots[0].value.node, "a"), 1);
  ASSERT_TRUE(bind_node_slot(f.row.node_slots, 1, K::Node, NodeEntry(8)));
  GraphNodeValue later;
  later.weight = 2.5f;
  // Slot 1 held the bare id 8, so there is nothing to merge with and the weight arrives with the
  // whole new value.
  ASSERT_TRUE(bind_node_slot(f.row.node_slots, 1, K::Node, NodeEntry(8, std::move(later))));
  EXPECT_EQ(*f.row.node_slots[1].value.node->weight, 2.5f);
  // Edges merge the same way.
  GraphEdgeValue e1;
  e1.props = props({{"w", 1}});
  ASSERT_TRUE(bind_edge_slot(f.row.edge_slots, 0, K::Edge, EdgeEntry(4, std::move(e1))));
  GraphEdgeValue e2;
  e2.props = props({{"w", 9}, {"x", 5}});
  e2.from = 1;
  // w was loaded first and stays 1 against the offered 9; x and from were missing, so they come in
  // as 5 and 1.
  ASSERT_TRUE(bind_edge_slot(f.row.edge_slots, 0, K::Edge, EdgeEntry(4, std::move(e2))));
  const GraphEdgeValue& edge = *f.row.edge_slots.edge(0);
  EXPECT_EQ(*edge.from, 1u);
  EXPECT_EQ(std::get<int64_t>(edge.props->find("w")->second.v), 1);
  EXPECT_EQ(std::get<int64_t>(edge.props->find("x")->second.v), 5);
}

TEST(BindingRows, BinderRefusalsLeaveTheSlotAsItWas) {
  Fixture f;
  // Occupies m with id 8, which turns the later bind of id 7 into a conflict.
  ASSERT_TRUE(bind_node_slot(f.row.node_slots, 1, K::Node, NodeEntry(8)));
  GraphNodeValue six;
  // The loaded value claims id 6 while its entry will say 5; a binder must refuse such a pair
  // instead of choosing one.
  six.id = 6;
  struct Case {
    const char* what;
    Result<void> result;
    const char* expected;
  };
  // The binds run while this array is built, top to bottom, and the loop below compares texts
  // afterwards. The row has two node slots and one edge slot, so Node 2 and Edge 1 are the first
  // indexes past the end.
  Case cases[] = {
      {"conflict", bind_node_slot(f.row.node_slots, 1, K::Node, NodeEntry(7)), "graph row conflicting node binding"},
      {"element id", bind_node_slot(f.row.node_slots, 0, K::Node, NodeEntry(5, six)),
       "graph row node element id 6 does not match binding id 5"},
      {"kind", bind_node_slot(f.row.node_slots, 0, K::Edge, NodeEntry(5)),
       "graph row binding slot has kind Edge, expected Node"},
      {"edge binder kind", bind_edge_slot(f.row.edge_slots, 0, K::Hidden, EdgeEntry(5)),
       "graph row binding slot has kind HiddenOccurrence, expected Edge"},
      {"bounds", bind_node_slot(f.row.node_slots, 2, K::Node, NodeEntry(5)), "graph row node slot 2 is out of bounds"},
      {"edge bounds", bind_edge_slot(f.row.edge_slots, 1, K::Edge, EdgeEntry(5)), "graph row edge slot 1 is out of bounds"},
      {"path kind", bind_path_slot(f.row.path_slots, 0, K::Node, RowPathValue{{1}, {}, {}, {}}),
       "graph row binding slot has kind Node, expected Path"},
  };
  for (Case& c : cases) EXPECT_EQ(message(c.result), c.expected) << c.what;
  // The conflicting id 7 left 8 in place, and the refused binds on slot 0 left it Unbound: a
  // refusal must come before anything is written.
  EXPECT_EQ(f.row.node_slots[1].value.id, 8u);
  EXPECT_EQ(f.row.node_slots[0].state, SlotState::Unbound);
}

TEST(BindingRows, NullExtension) {
  Fixture f;
  ASSERT_TRUE(bind_null_slot(f.row, f.schema, 0, K::Node));
  ASSERT_TRUE(bind_null_slot(f.row, f.schema, 0, K::Node));  // again: still null
  // Null is a final answer for the binders, unlike Unbound: a real id offered later is refused,
  // not stored.
  EXPECT_EQ(message(bind_node_slot(f.row.node_slots, 0, K::Node, NodeEntry(7))),
            "graph row null node binding cannot be rebound");
  ASSERT_TRUE(bind_null_slot(f.row, f.schema, 0, K::Edge));
  EXPECT_EQ(message(bind_edge_slot(f.row.edge_slots, 0, K::Edge, EdgeEntry(7))),
            "graph row null edge binding cannot be rebound");
  ASSERT_TRUE(bind_null_slot(f.row, f.schema, 0, K::Path));
  EXPECT_EQ(message(bind_path_slot(f.row.path_slots, 0, K::Path, RowPathValue{{1}, {}, {}, {}})),
            "graph row null path binding cannot be rebound");
  EXPECT_TRUE(binding_slot_is_null(f.row, 0, K::Node).value());
  // A Null slot reads as the value Null without an error; reading an Unbound slot fails, as
  // SlotReads shows.
  EXPECT_EQ(binding_value_at(f.row, 0, K::Node).value().kind(), RowValueKind::Null);
  ASSERT_TRUE(bind_null_slot(f.row, f.schema, 0, K::Hidden));
  EXPECT_TRUE(binding_slot_is_null(f.row, 0, K::Hidden).value());

  // Refusals in their order: schema, nullable, row, state.
  GraphBindingRow short_row;
  // short_row has no slots at all, so this bind breaks two rules. The answer names the nullable
  // rule, which shows that it is tested before the row's bounds.
  EXPECT_EQ(message(bind_null_slot(short_row, f.schema, 1, K::Node)), "graph row binding 'm' is not nullable");
  EXPECT_EQ(message(bind_null_slot(short_row, f.schema, 2, K::Scalar)), "graph row binding 'hidden col' is not nullable");
  // Scalar 3 lies past the end of both schema and row, and the schema's complaint wins.
  EXPECT_EQ(message(bind_null_slot(f.row, f.schema, 3, K::Scalar)),
            "graph row slot Scalar:3 is not part of the binding schema");
  EXPECT_EQ(message(bind_null_slot(f.row, f.schema, 1, K::Hidden)),
            "graph row slot HiddenOccurrence:1 is not part of the binding schema");
  // t is in the schema and nullable, so the missing slot in the row is the first thing left to
  // refuse.
  EXPECT_EQ(message(bind_null_slot(short_row, f.schema, 1, K::Scalar)), "graph row scalar slot 1 is out of bounds");
  EXPECT_EQ(message(bind_null_slot(short_row, f.schema, 0, K::Hidden)), "graph row hidden slot 0 is out of bounds");
  // Sets the slot directly, so that the bind passes the schema, nullable and bounds tests and
  // fails on the state, the last of them.
  f.row.scalar_slots[1] = ScalarSlot{SlotState::Bound, RowValue::int64(1)};
  EXPECT_EQ(message(bind_null_slot(f.row, f.schema, 1, K::Scalar)),
            "graph row binding 't' is already bound and cannot be set to null");
}

TEST(BindingRows, SlotReads) {
  Fixture f;
  EXPECT_EQ(message(binding_value_at(f.row, 2, K::Scalar)), "graph row scalar slot 2 is unbound");
  EXPECT_EQ(message(binding_value_at(f.row, 3, K::Scalar)), "graph row scalar slot 3 is out of bounds");
  // Index 99 is out of bounds as well, but the kind is refused before the index is looked at.
  EXPECT_EQ(message(binding_value_at(f.row, 99, K::Hidden)), "graph row hidden occurrence slots are not expression bindings");
  // The null test does accept hidden slots, unlike the value read above, and so gets as far as
  // checking the index.
  EXPECT_EQ(message(binding_slot_is_null(f.row, 1, K::Hidden)), "graph row hidden slot 1 is out of bounds");
  // Unbound is not Null: the answer is false, and no error is raised.
  EXPECT_FALSE(binding_slot_is_null(f.row, 0, K::Hidden).value());
  GraphNodeValue v;
  v.key = "k";
  ASSERT_TRUE(bind_node_slot(f.row.node_slots, 0, K::Node, NodeEntry(3, std::move(v))));
  const RowValue node = binding_value_at(f.row, 0, K::Node).value();
  EXPECT_EQ(node.as_node().id, 3u);
  EXPECT_EQ(*node.as_node().node->key, "k");  // the hydrated value comes along
  f.row.scalar_slots[0] = ScalarSlot{SlotState::Bound, RowValue::string("x")};
  EXPECT_EQ(binding_value_at(f.row, 0, K::Scalar).value().as_string(), "x");
}

TEST(BindingRows, PathsBindValidateAndMerge) {
  Fixture f;
  // Gives a bare entry when a is absent, otherwise an entry with a loaded value holding that one
  // property.
  auto entry = [](NodeId id, std::optional<int64_t> a) {
    if (!a) return NodeEntry(id);
    GraphNodeValue v;
    v.props = props({{"a", *a}});
    return NodeEntry(id, std::move(v));
  };
  // Three node ids need two edge ids. The last two lists hold the entries for nodes and edges, and
  // may stay empty.
  RowPathValue first{{1, 2, 3}, {10, 11}, {}, {}};
  first.nodes.push_back(entry(1, 1));
  first.nodes.push_back(entry(2, std::nullopt));
  first.nodes.push_back(entry(3, 3));
  ASSERT_TRUE(bind_path_slot(f.row.path_slots, 0, K::Path, std::move(first)));
  // Same ids, fewer entries: only the common prefix merges.
  RowPathValue again{{1, 2, 3}, {10, 11}, {}, {}};
  again.nodes.push_back(entry(1, 100));
  again.nodes.push_back(entry(2, 2));
  // Merged position by position: node 1 keeps 1 against 100, node 2 was bare and takes 2, and node
  // 3 has no counterpart and keeps 3.
  ASSERT_TRUE(bind_path_slot(f.row.path_slots, 0, K::Path, std::move(again)));
  const RowPathValue& bound = f.row.path_slots[0].value;
  ASSERT_EQ(bound.nodes.size(), 3u);
  EXPECT_EQ(prop(*bound.nodes[0].node, "a"), 1);
  EXPECT_EQ(prop(*bound.nodes[1].node, "a"), 2);
  EXPECT_EQ(prop(*bound.nodes[2].node, "a"), 3);
  // One differing edge id, 12 for 11, makes it another path, even though the nodes agree.
  EXPECT_EQ(message(bind_path_slot(f.row.path_slots, 0, K::Path, RowPathValue{{1, 2, 3}, {10, 12}, {}, {}})),
            "graph row conflicting path binding");
  // Entries in the wrong order, or with a wrong element id.
  RowPathValue wrong{{1, 2}, {10}, {}, {}};
  // A list shorter than the ids is accepted, as the rebinding above shows. What fails here is
  // position 0 holding entry 2 where the path has node 1.
  wrong.nodes.push_back(NodeEntry(2));
  EXPECT_EQ(message(validate_path_entries(wrong)), "graph row path node values must match node id order");
  RowPathValue wrong_edge{{1, 2}, {10}, {}, {}};
  // The node entries are empty here and the check still goes on to the edges, so an empty list
  // passes.
  wrong_edge.edges.push_back(EdgeEntry(11));
  EXPECT_EQ(message(validate_path_entries(wrong_edge)), "graph row path edge values must match edge id order");
  GraphEdgeValue claims;
  // The entry's own id, 10, matches the path; the disagreement is between the entry and its loaded
  // value.
  claims.id = 12;
  RowPathValue mismatch{{1, 2}, {10}, {}, {}};
  mismatch.edges.push_back(EdgeEntry(10, std::move(claims)));
  EXPECT_EQ(message(validate_path_entries(mismatch)), "graph row edge element id 12 does not match binding id 10");
}

TEST(BindingRows, SyntheticPaths) {
  struct Case {
    const char* what;
    std::vector<NodeId> nodes;
    std::vector<EdgeId> edges;
    std::vector<NodeId> node_entries;
    std::vector<EdgeId> edge_entries;
    const char* expected;
  };
  // The row without nodes also breaks the count rule, with 0 node ids for 0 edge ids, so its
  // message shows that the node check comes first. The other bad rows break one rule each.
  Case cases[] = {
      {"no nodes", {}, {}, {}, {}, "graph row path must contain at least one node id"},
      {"counts", {1, 2}, {}, {1, 2}, {},
       "graph row path must have exactly one more node id than edge id, got 2 node id(s) and 0 edge id(s)"},
      {"node entries", {1, 2}, {9}, {1}, {9}, "graph row synthetic path has 2 node ids but 1 node values"},
      {"edge entries", {1, 2}, {9}, {1, 2}, {}, "graph row synthetic path has 1 edge ids but 0 edge values"},
      {"node order", {1, 2}, {9}, {2, 1}, {9}, "graph row synthetic path node values must match node id order"},
      {"edge order", {1, 2}, {9}, {1, 2}, {8}, "graph row synthetic path edge values must match edge id order"},
      {"good", {1, 2}, {9}, {1, 2}, {9}, "ok"},
  };
  for (const Case& c : cases) {
    std::vector<NodeEntry> nodes;
    // The value is loaded but carries no id, which gives the builder an id to fill in.
    for (NodeId id : c.node_entries) nodes.emplace_back(id, GraphNodeValue{});
    std::vector<EdgeEntry> edges;
    for (EdgeId id : c.edge_entries) edges.emplace_back(id);
    auto r = build_synthetic_path(c.nodes, c.edges, std::move(nodes), std::move(edges));
    EXPECT_EQ(message(r), c.expected) << c.what;
    if (r) {  // element ids filled in
      EXPECT_EQ(*r->nodes[1].node->id, 2u);
    }
  }
}

TEST(BindingRows, CopiesAndIdCollection) {
  Fixture f;
  GraphBindingRow other = new_binding_row(f.schema);
  ASSERT_TRUE(bind_node_slot(other.node_slots, 0, K::Node, NodeEntry(9)));
  ASSERT_TRUE(bind_null_slot(other, f.schema, 1, K::Scalar));
  ASSERT_TRUE(bind_node_slot(f.row.node_slots, 1, K::Node, NodeEntry(4)));
  const SlotRef copy_list[] = {{0, K::Node}, {1, K::Scalar}, {1, K::Node}};
  // The first row is the target and the second the source; one list may mix kinds.
  ASSERT_TRUE(copy_binding_slots(f.row, other, copy_list));
  EXPECT_EQ(f.row.node_slots[0].value.id, 9u);
  EXPECT_EQ(f.row.scalar_slots[1].state, SlotState::Null);
  // A copy replaces and does not merge: the id 4 bound above is gone, because the source slot was
  // Unbound.
  EXPECT_EQ(f.row.node_slots[1].state, SlotState::Unbound);  // copied as unbound
  // Stops at the first slot out of bounds; earlier copies stay.
  GraphBindingRow small;
  small.node_slots.resize(1);
  const SlotRef bad[] = {{0, K::Node}, {1, K::Node}};
  // Here the target is too short. Slot 0 was copied before slot 1 was refused, so a caller that
  // gets an error holds a partly changed row.
  EXPECT_EQ(message(copy_binding_slots(small, other, bad)), "graph row node slot 1 is out of bounds");
  EXPECT_EQ(small.node_slots[0].value.id, 9u);
  // With the roles swapped it is the source that is too short, and the message is the same.
  EXPECT_EQ(message(copy_binding_slots(other, small, bad)), "graph row node slot 1 is out of bounds");
  EXPECT_TRUE(copy_binding_slots(small, other, {}));

  std::vector<GraphBindingRow> rows(4, new_binding_row(f.schema));
  ASSERT_TRUE(bind_node_slot(rows[0].node_slots, 0, K::Node, NodeEntry(9)));
  ASSERT_TRUE(bind_node_slot(rows[1].node_slots, 0, K::Node, NodeEntry(3)));
  ASSERT_TRUE(bind_node_slot(rows[2].node_slots, 0, K::Node, NodeEntry(9)));
  ASSERT_TRUE(bind_null_slot(rows[3], f.schema, 0, K::Node));
  // The rows hold 9, 3, 9 and Null: the result is sorted, names 9 once and leaves out the Null.
  EXPECT_EQ(collect_node_slot_ids(rows, 0, K::Node).value(), (std::vector<NodeId>{3, 9}));
  EXPECT_EQ(message(collect_node_slot_ids(rows, 0, K::Edge)), "graph row binding slot has kind Edge, expected Node");
  EXPECT_EQ(message(collect_node_slot_ids(rows, 2, K::Node)), "graph row node slot 2 is out of bounds");
  // Kind Edge is refused above but passes here, because without rows there is nothing to check.
  EXPECT_TRUE(collect_node_slot_ids({}, 0, K::Edge).value().empty());
}

TEST(RowKeys, SlotAtomsAndLogicalKeys) {
  Fixture f;
  GraphNodeValue v;
  v.key = "a";
  ASSERT_TRUE(bind_node_slot(f.row.node_slots, 0, K::Node, NodeEntry(5, std::move(v))));
  ASSERT_TRUE(bind_null_slot(f.row, f.schema, 0, K::Edge));
  ASSERT_TRUE(bind_path_slot(f.row.path_slots, 0, K::Path, RowPathValue{{1, 2}, {7}, {}, {}}));
  RowValue::List list;
  list.push_back(RowValue::uint64(1));
  f.row.scalar_slots[0] = ScalarSlot{SlotState::Bound, RowValue::list(std::move(list))};
  f.row.hidden_slots.set(0, HiddenSlot{SlotState::Bound, EdgeOccurrence{12}});
  const GraphRowKeyItem items[] = {{"n", 0, K::Node}, {"e", 0, K::Edge}, {"p", 0, K::Path}, {"s", 0, K::Scalar},
                                   {"anon", 0, K::Hidden}};
  // One atom per item, in item order.
  const SortAtomList key = slot_key_atoms(f.row, items).value();
  ASSERT_EQ(key.size(), 5u);
  EXPECT_TRUE(sort_atoms_identical(key[0], CursorSortAtom::node_id(5)));
  // A Null slot still has a key, the Null atom; an Unbound one is refused further down.
  EXPECT_TRUE(key[1].is_null());
  EXPECT_TRUE(sort_atoms_identical(key[2], CursorSortAtom::path({1, 2}, {7})));
  EXPECT_EQ(key[3].kind(), SortAtomKind::List);  // a list is a key, though not an order value
  EXPECT_TRUE(sort_atoms_identical(key[4], CursorSortAtom::edge_id(12)));
  // The same node with other hydrated fields keys the same.
  GraphBindingRow bare = new_binding_row(f.schema);
  ASSERT_TRUE(bind_node_slot(bare.node_slots, 0, K::Node, NodeEntry(5)));
  // The span of length 1 keeps just the item for n, since the other slots of this new row are
  // Unbound.
  EXPECT_TRUE(sort_atoms_identical(slot_key_atoms(bare, std::span(items, 1)).value()[0], key[0]));

  const GraphRowKeyItem unbound_node[] = {{"m", 1, K::Node}};
  // An unbound node is reported by the item's alias, an unbound scalar below by its slot index.
  EXPECT_EQ(message(slot_key_atoms(f.row, unbound_node)), "graph row binding 'm' is unbound in final logical row key");
  const GraphRowKeyItem unbound_scalar[] = {{"t", 1, K::Scalar}};
  EXPECT_EQ(message(slot_key_atoms(f.row, unbound_scalar)), "graph row scalar slot 1 is unbound");
  const GraphRowKeyItem beyond[] = {{"x", 3, K::Path}};
  EXPECT_EQ(message(slot_key_atoms(f.row, beyond)), "graph row path slot 3 is out of bounds");
  // Scalar 2 is the fixture's internal column; NaN has no place in an order, so it cannot become a
  // key atom.
  f.row.scalar_slots[2] = ScalarSlot{SlotState::Bound, RowValue::float64(std::nan(""))};
  const GraphRowKeyItem nan_item[] = {{"c", 2, K::Scalar}};
  EXPECT_EQ(message(slot_key_atoms(f.row, nan_item)), "graph row non-finite floats are not valid in order contexts");

  // Through the schema: the alias comes from the slot.
  const SlotRef refs[] = {{0, K::Node}, {1, K::Node}};
  // n is bound and passes; m fails under its own name although the SlotRef holds nothing but index
  // and kind.
  EXPECT_EQ(message(slot_ref_key_atoms(f.row, f.schema, refs)), "graph row binding 'm' is unbound in final logical row key");
  const SlotRef missing[] = {{2, K::Node}};
  EXPECT_EQ(message(slot_ref_key_atoms(f.row, f.schema, missing)), "graph row slot Node:2 is not part of the binding schema");

  // Positional keys order by position.
  StageKeyDescription positional{true, 0, {}};
  // 255 and 256 differ in their second byte. Compared low byte first, 256 (00 01) would sort
  // before 255 (ff 00), so this pair shows whether keys follow the number.
  const auto k255 = logical_row_key(positional, 255, f.row).value();
  const auto k256 = logical_row_key(positional, 256, f.row).value();
  EXPECT_EQ(compare_sort_atoms(k255[0], k256[0]), -1);
  StageKeyDescription ordered{true, 1, {{"n", 0, K::Node}}};
  // With an item listed, the first atom is that slot's node id, 5, and not the position 3.
  EXPECT_TRUE(sort_atoms_identical(logical_row_key(ordered, 3, f.row).value()[0], CursorSortAtom::node_id(5)));
}

}  // namespace binding_row_test
}  // namespace velstrand::query
