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

#include "query/requests/graph_binding_schema.h"
#include "query/requests/graph_expr.h"
#include "query/requests/graph_projection.h"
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

// "graph row property expression cannot reference path alias '{}'", which
// binding reports for the same read.
EngineError graph_path_property_error(std::string_view alias);

}  // namespace velstrand::query
