// GraphPropertyNeeds: what a graph-row query needs hydrated, per alias and
// per hidden occurrence slot: which properties, whether a node's key,
// creation time or vectors or an edge's creation time, and which node and
// edge lists of a path. A query holds one set per GraphNeedGroup; the
// executor merges them into the hydration request of each stage.
//
// The operations here build, merge and check sets. Each takes the group the
// set belongs to, which decides whether PropertySelection::All is legal
// (only in the output group). Selections are normalized on every merge:
// keys non-empty, distinct, in first-occurrence order. A failed insert or
// merge leaves its target exactly as it was.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_projection.h"
#include "util/result.h"

namespace velstrand::query {

// The four sets of a query, in this order.
enum class GraphNeedGroup : uint8_t { Verifier = 0, Residual = 1, Order = 2, Output = 3 };

// "verifier", "residual", "order", "output".
std::string_view graph_need_group_name(GraphNeedGroup group);

// Reading a node's labels, weight or update time needs the empty need (an
// entry with nothing set); reading its id needs no entry.
struct GraphNodeNeed {
  PropertySelection props;
  bool key = false;
  bool created_at = false;
  GraphVectorSelection vectors = GraphVectorSelection::None;
  bool operator==(const GraphNodeNeed&) const = default;
};

struct GraphEdgeNeed {
  PropertySelection props;
  bool created_at = false;
  bool operator==(const GraphEdgeNeed&) const = default;
};

struct GraphPathNeed {
  std::optional<GraphNodeNeed> start;  // the first node
  std::optional<GraphNodeNeed> end;    // the last node
  std::optional<GraphNodeNeed> nodes;  // every node
  std::optional<GraphEdgeNeed> edges;  // every edge
  bool node_ids = false;
  bool edge_ids = false;
  bool operator==(const GraphPathNeed&) const = default;
};

// One needs set: an entry for every alias or hidden occurrence that
// anything needs, keyed by alias (byte order) or occurrence number.
struct GraphPropertyNeeds {
  std::map<std::string, GraphNodeNeed, std::less<>> nodes;
  std::map<std::string, GraphEdgeNeed, std::less<>> edges;
  std::map<std::string, GraphPathNeed, std::less<>> paths;
  std::map<uint64_t, GraphEdgeNeed> hidden_edges;
  std::map<uint64_t, GraphPathNeed> hidden_paths;

  bool empty() const {
    return nodes.empty() && edges.empty() && paths.empty() && hidden_edges.empty() && hidden_paths.empty();
  }
  bool operator==(const GraphPropertyNeeds&) const = default;
};

// Indexed by GraphNeedGroup.
using GraphPropertyNeedGroups = std::array<GraphPropertyNeeds, 4>;

// The one-line debug text, in the form of the request types'
// (graph_debug_text.h): GraphPropertyNeeds { nodes: {"a": GraphNodeNeed {
// props: Keys(["x"]), key: false, created_at: false, vectors: None }},
// edges: {}, paths: {}, hidden_edges: {}, hidden_paths: {} }.
std::string graph_debug_text(const GraphNodeNeed& n);
std::string graph_debug_text(const GraphEdgeNeed& e);
std::string graph_debug_text(const GraphPathNeed& p);
std::string graph_debug_text(const GraphPropertyNeeds& needs);

// --- selections and needs ---

// None stays None; All only in the output group, else "PropertySelection::All
// is only valid for final output needs, not {group} needs"; Keys without
// repeats, "projection property key must not be empty" for an empty key.
Result<PropertySelection> normalize_property_selection(const PropertySelection& s, GraphNeedGroup group);
// All wins; None yields to the other; Keys are the existing ones followed by
// the incoming ones not among them. `existing` is unchanged on failure.
Result<void> merge_property_selection(PropertySelection& existing, const PropertySelection& incoming,
                                      GraphNeedGroup group);
// Field by field: selections merged, flags OR-ed, vectors united; a path's
// absent incoming parts leave the existing ones, present ones merge into
// the existing part (or the empty need). On failure `existing` may hold a
// partial merge: the inserts below merge into copies.
Result<void> merge_node_need(GraphNodeNeed& existing, const GraphNodeNeed& incoming, GraphNeedGroup group);
Result<void> merge_edge_need(GraphEdgeNeed& existing, const GraphEdgeNeed& incoming, GraphNeedGroup group);
Result<void> merge_path_need(GraphPathNeed& existing, const GraphPathNeed& incoming, GraphNeedGroup group);

// Merge the need into the entry of the alias or occurrence (created when
// absent); a failure leaves the set as it was.
Result<void> insert_node_property_need(GraphPropertyNeeds& needs, std::string_view alias, const GraphNodeNeed& need,
                                       GraphNeedGroup group);
Result<void> insert_edge_property_need(GraphPropertyNeeds& needs, std::string_view alias, const GraphEdgeNeed& need,
                                       GraphNeedGroup group);
Result<void> insert_path_property_need(GraphPropertyNeeds& needs, std::string_view alias, const GraphPathNeed& need,
                                       GraphNeedGroup group);
Result<void> insert_hidden_edge_need(GraphPropertyNeeds& needs, uint64_t occurrence, const GraphEdgeNeed& need,
                                     GraphNeedGroup group);
Result<void> insert_hidden_path_need(GraphPropertyNeeds& needs, uint64_t occurrence, const GraphPathNeed& need,
                                     GraphNeedGroup group);

// Collects the inserts of one group in their order and merges them into a
// set with one insert per node or edge alias: the set ends as if each need
// had been inserted in turn, at a cost linear in the keys (an insert per
// read would copy and recheck the alias's growing key list each time).
// Path and hidden occurrence needs are merged as they come. Each call fails
// as its insert would, leaving the builder as it was.
class GraphNeedsBuilder {
 public:
  explicit GraphNeedsBuilder(GraphNeedGroup group) : group_(group) {}

  Result<void> node(std::string_view alias, const GraphNodeNeed& need);
  Result<void> edge(std::string_view alias, const GraphEdgeNeed& need);
  Result<void> path(std::string_view alias, const GraphPathNeed& need);
  Result<void> hidden_edge(uint64_t occurrence, const GraphEdgeNeed& need);
  Result<void> hidden_path(uint64_t occurrence, const GraphPathNeed& need);

  // Everything collected, inserted into `target` entry by entry; the first
  // failing insert ends it.
  Result<void> merge_into(GraphPropertyNeeds& target) &&;

 private:
  // A selection being merged: keys distinct, in first-occurrence order.
  struct Selection {
    PropertySelection::Kind kind = PropertySelection::Kind::None;
    std::vector<std::string> keys;
    absl::flat_hash_set<std::string> seen;  // the keys, once there are many

    Result<void> add(const PropertySelection& s, GraphNeedGroup group);
    PropertySelection take();
  };
  struct Node {
    Selection props;
    bool key = false;
    bool created_at = false;
    uint8_t vectors = 0;
  };
  struct Edge {
    Selection props;
    bool created_at = false;
  };

  template <typename Map>
  Result<typename Map::mapped_type*> add_props(Map& map, std::string_view alias, const PropertySelection& props);

  GraphNeedGroup group_;
  std::map<std::string, Node, std::less<>> nodes_;
  std::map<std::string, Edge, std::less<>> edges_;
  GraphPropertyNeeds rest_;  // paths and hidden occurrences
};

// --- sets ---

// Every selection normalized for the group: nodes, edges, paths,
// hidden_edges, hidden_paths, each in key order (a path's parts nodes,
// edges, start, end). The first failure is returned.
Result<GraphPropertyNeeds> validate_property_needs(GraphPropertyNeeds needs, GraphNeedGroup group);
// Every entry of `added` merged into `target` by the insert rules; on
// failure `target` keeps its old content.
Result<void> merge_property_needs_sets(GraphPropertyNeeds& target, const GraphPropertyNeeds& added,
                                       GraphNeedGroup group);
// The four sets validated, each for its own group, in group order.
Result<GraphPropertyNeedGroups> finalize_property_needs(GraphPropertyNeedGroups groups);

// The need with which every node of a path is hydrated: start, end and
// nodes merged (output group); absent when the path needs no node part.
Result<std::optional<GraphNodeNeed>> merge_hydration_needs(const GraphPathNeed& path);
// The need with which every edge of a path is hydrated: `edges` with its
// selection normalized for output; absent without `edges`.
Result<std::optional<GraphEdgeNeed>> hydration_need_from(const GraphPathNeed& path);

// The texts sorted by bytes, duplicates collapsed.
std::set<std::string, std::less<>> build_sorted_key_set(const std::vector<std::string>& texts);

// --- expressions ---

// Adds the needs of every alias `expr` reads into `needs`, with `group`:
// property reads of node and edge aliases (a path alias fails with "graph
// row property expression cannot reference path alias '{}'"; scalar, hidden
// and unknown aliases add nothing), node, edge and path fields under the
// alias as written, and the reads of the label, type and path functions.
// Alias kinds against field kinds are binding's check, not this one's. The
// first failure ends the walk; what was inserted before it stays. Refuses
// an expression deeper than the nesting cap.
Result<void> collect_expr_property_needs(const GraphExpr& expr, const GraphBindingSchema& schema,
                                         GraphPropertyNeeds& needs, GraphNeedGroup group);
// The same into a builder, with the builder's group.
Result<void> collect_expr_property_needs(const GraphExpr& expr, const GraphBindingSchema& schema,
                                         GraphNeedsBuilder& needs);

// "graph row property expression cannot reference path alias '{}'", which
// binding reports for the same read.
EngineError graph_path_property_error(std::string_view alias);

}  // namespace velstrand::query
