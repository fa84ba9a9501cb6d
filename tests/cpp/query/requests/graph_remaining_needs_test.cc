// Remaining property needs: the selection rules as a table, the node, edge
// and path differences (vectors as sets, path ids never asked again, parts
// kept or dropped), and the per-alias maps, where an alias the loaded set
// lacks keeps its need and a covered one is left out.
#include "query/requests/graph_remaining_needs.h"

#include <gtest/gtest.h>

namespace velstrand::query {

namespace graph_remaining_needs_test {

using PS = PropertySelection;
using V = GraphVectorSelection;

GraphNodeNeed node(PS props, bool key = false, bool created_at = false, V vectors = V::None) {
  return GraphNodeNeed{std::move(props), key, created_at, vectors};
}

TEST(RemainingNeeds, SelectionRules) {
  struct Case {
    PS wanted, loaded, expected;
  };
  const Case cases[] = {
      {PS::none(), PS::all(), PS::none()},
      {PS::none(), PS::none(), PS::none()},
      {PS::of_keys({"x"}), PS::all(), PS::none()},
      {PS::all(), PS::all(), PS::none()},
      {PS::all(), PS::of_keys({"x"}), PS::all()},
      {PS::all(), PS::none(), PS::all()},
      {PS::of_keys({"x", "y"}), PS::none(), PS::of_keys({"x", "y"})},
      {PS::of_keys({"x", "y"}), PS::of_keys({"y"}), PS::of_keys({"x"})},
      {PS::of_keys({"x", "y"}), PS::of_keys({"y", "x"}), PS::none()},
      // Exact bytes, wanted order, the wanted list's repeats kept.
      {PS::of_keys({"b", "X", "a", "b"}), PS::of_keys({"x", "a"}), PS::of_keys({"b", "X", "b"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remaining_property_selection(c.wanted, c.loaded), c.expected)
        << graph_debug_text(node(c.wanted)) << " minus " << graph_debug_text(node(c.loaded));
  }
}

TEST(RemainingNeeds, NodeAndEdgeDifferences) {
  struct Case {
    const char* name;
    GraphNodeNeed wanted, loaded;
    std::optional<GraphNodeNeed> expected;
  };
  const Case cases[] = {
      {"all keys covered, nothing else", node(PS::of_keys({"x", "y"})), node(PS::of_keys({"x", "y"})), std::nullopt},
      {"both minus dense", node(PS::none(), false, false, V::Both), node(PS::none(), false, false, V::Dense),
       node(PS::none(), false, false, V::Sparse)},
      {"dense minus sparse", node(PS::none(), false, false, V::Dense), node(PS::none(), false, false, V::Sparse),
       node(PS::none(), false, false, V::Dense)},
      {"sparse minus both", node(PS::none(), false, false, V::Sparse), node(PS::none(), false, false, V::Both),
       std::nullopt},
      {"key loaded, created_at not", node(PS::of_keys({"x"}), true, true), node(PS::all(), true, false),
       node(PS::none(), false, true)},
      {"flags not wanted stay clear", node(PS::of_keys({"x"})), node(PS::none(), true, true, V::Both),
       node(PS::of_keys({"x"}))},
  };
  for (const Case& c : cases) EXPECT_EQ(remaining_node_need(c.wanted, c.loaded), c.expected) << c.name;

  EXPECT_EQ(remaining_edge_need({PS::of_keys({"w"}), true}, {PS::of_keys({"w"}), true}), std::nullopt);
  EXPECT_EQ(remaining_edge_need({PS::of_keys({"w"}), true}, {PS::of_keys({"w"}), false}),
            (GraphEdgeNeed{PS::none(), true}));
  EXPECT_EQ(remaining_edge_need({PS::all(), false}, {PS::of_keys({"w"}), true}), (GraphEdgeNeed{PS::all(), false}));
}

TEST(RemainingNeeds, PathParts) {
  // Only ids: dropped, loaded before or not.
  const GraphPathNeed ids_only{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, true};
  EXPECT_EQ(remaining_path_need(ids_only, {}), std::nullopt);
  EXPECT_EQ(remaining_path_need(ids_only, ids_only), std::nullopt);

  // nodes covered, edges not: only the edges part stays, ids cleared.
  GraphPathNeed wanted{std::nullopt, std::nullopt, node(PS::of_keys({"x"})), GraphEdgeNeed{PS::of_keys({"w"}), false},
                       true, true};
  const GraphPathNeed loaded{std::nullopt, std::nullopt, node(PS::all()), std::nullopt, true, false};
  EXPECT_EQ(remaining_path_need(wanted, loaded),
            (GraphPathNeed{std::nullopt, std::nullopt, std::nullopt, GraphEdgeNeed{PS::of_keys({"w"}), false}, false,
                           false}));

  // A part only the wanted need has is kept when it asks for something;
  // an empty one is not.
  const GraphPathNeed start_end{node(PS::none(), true), node(PS::none()), std::nullopt, std::nullopt, false, false};
  EXPECT_EQ(remaining_path_need(start_end, {}),
            (GraphPathNeed{node(PS::none(), true), std::nullopt, std::nullopt, std::nullopt, false, false}));
  EXPECT_EQ(remaining_path_need(start_end, GraphPathNeed{node(PS::none(), true)}), std::nullopt);
}

TEST(RemainingNeeds, PerAliasMaps) {
  GraphPropertyNeeds wanted, loaded;
  wanted.nodes["a"] = node(PS::of_keys({"x", "y"}));
  wanted.nodes["b"] = node(PS::of_keys({"x"}));
  wanted.nodes["c"] = node(PS::none());  // labels only: an empty need, kept when never loaded
  wanted.edges["e"] = {PS::of_keys({"w"}), false};
  wanted.paths["p"] = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, false};
  wanted.paths["q"] = {std::nullopt, std::nullopt, std::nullopt, GraphEdgeNeed{PS::all(), false}, true, false};
  wanted.hidden_edges[0] = {PS::none(), true};
  wanted.hidden_edges[1] = {PS::of_keys({"w"}), false};
  wanted.hidden_paths[2] = {node(PS::none(), true), std::nullopt, std::nullopt, std::nullopt, false, false};

  loaded.nodes["a"] = node(PS::of_keys({"y"}));
  loaded.nodes["b"] = node(PS::of_keys({"x"}), true);
  loaded.edges["e"] = {PS::all(), false};
  loaded.hidden_edges[1] = {PS::of_keys({"w"}), true};

  GraphPropertyNeeds expected;
  expected.nodes["a"] = node(PS::of_keys({"x"}));
  expected.nodes["c"] = node(PS::none());
  expected.paths["q"] = wanted.paths["q"];  // kept unchanged, its flags too
  expected.hidden_edges[0] = {PS::none(), true};
  expected.hidden_paths[2] = wanted.hidden_paths[2];
  EXPECT_EQ(remaining_property_needs(wanted, loaded), expected);
  // Against itself nothing remains, the empty need of c included.
  EXPECT_TRUE(remaining_property_needs(wanted, wanted).empty());
}

}  // namespace graph_remaining_needs_test
}  // namespace velstrand::query
