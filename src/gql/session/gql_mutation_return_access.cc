// The elements a mutation RETURN reads: the batch read-back over one view,
// and the row evaluator's access to one row. Before the commit the staged
// copies of touched elements win over the snapshot and created elements
// are their created-element entries without ids; after it the read-back wins
// and created elements are found by their committed ids.
#include <fmt/format.h>

#include "gql/session/gql_mutation_return_rows.h"
#include "gql/syntax/gql_names.h"
#include "query/exec/rows/binding_hydration.h"
#include "query/expr/gql_values.h"

namespace velstrand::gql {

namespace {

using query::GqlValue;
using query::GraphEdgeValue;
using query::GraphNodeValue;
using query::GraphPathValue;

template <typename Id>
std::optional<Id> committed_id(const std::map<TxnLocalRef, Id>& locals, const TxnLocalRef& local) {
  auto it = locals.find(local);
  if (it == locals.end()) return std::nullopt;
  return it->second;
}

GqlAliasKind kind_of(const GqlMutationPlan& plan, std::string_view alias, bool& known) {
  auto it = plan.bindings.find(alias);
  known = it != plan.bindings.end();
  return known ? it->second.kind : GqlAliasKind::Scalar;
}

// A staged copy as RETURN reads it: a copy the statement changed is
// replaced with a new update time by the commit, so until then it has none
// (and the item reads Null); an unchanged one keeps the version's own.
GraphNodeValue return_staged_node(const GqlNodeCacheEntry& entry, bool include_vectors) {
  GraphNodeValue v = staged_node_value(entry, include_vectors);
  if (!same_node_content(entry.snapshot, entry.staged)) v.updated_at.reset();
  return v;
}

GraphEdgeValue return_staged_edge(const GqlEdgeCacheEntry& entry) {
  GraphEdgeValue v = staged_edge_value(entry);
  if (!same_edge_content(entry.snapshot, entry.staged)) v.updated_at.reset();
  return v;
}

GqlValue property_of(const std::optional<query::GraphValueMap>& props, std::string_view key) {
  if (!props) return GqlValue{};
  auto it = props->find(key);
  if (it == props->end()) return GqlValue{};
  return query::graph_value_to_gql_value(it->second);
}

}  // namespace

Result<HydratedReturnElements> hydrate_return_elements(const ReadView& view, const std::set<NodeId>& nodes,
                                                       const std::set<EdgeId>& edges) {
  HydratedReturnElements out;
  std::vector<NodeId> node_ids(nodes.begin(), nodes.end());
  std::vector<EdgeId> edge_ids(edges.begin(), edges.end());
  std::vector<std::optional<GraphNodeValue>> node_values;
  std::vector<std::optional<GraphEdgeValue>> edge_values;
  if (!node_ids.empty()) {
    query::GraphNodeNeed need{query::PropertySelection::all(), true, true, query::GraphVectorSelection::Both};
    node_values = VS_TRY(query::fetch_node_values_for_need(view, node_ids, need));
  }
  if (!edge_ids.empty()) {
    query::GraphEdgeNeed need{query::PropertySelection::all(), true};
    edge_values = VS_TRY(query::fetch_edge_values_for_need(view, edge_ids, need));
  }
  if (node_values.size() != node_ids.size() || edge_values.size() != edge_ids.size()) {
    return Err(EngineError::invalid_operation("GQL mutation RETURN read-back returned a wrong number of records"));
  }
  for (size_t i = 0; i < node_ids.size(); ++i) {
    if (!node_values[i]) {
      return Err(EngineError::invalid_operation(
          fmt::format("GQL mutation RETURN node {} was not visible in the projection view", node_ids[i])));
    }
    out.nodes.emplace(node_ids[i], std::move(*node_values[i]));
  }
  for (size_t i = 0; i < edge_ids.size(); ++i) {
    if (!edge_values[i]) {
      return Err(EngineError::invalid_operation(
          fmt::format("GQL mutation RETURN edge {} was not visible in the projection view", edge_ids[i])));
    }
    out.edges.emplace(edge_ids[i], std::move(*edge_values[i]));
  }
  return out;
}

std::optional<NodeId> MutationProjectionContext::node_alias_id(std::string_view alias) const {
  if (auto it = row_.created_node_bindings.find(alias); it != row_.created_node_bindings.end()) {
    if (commit_ == nullptr || it->second >= set_.created_nodes.size()) return std::nullopt;
    return committed_id(commit_->node_locals, set_.created_nodes[it->second].local);
  }
  if (auto it = row_.node_bindings.find(alias); it != row_.node_bindings.end()) return it->second;
  return std::nullopt;
}

std::optional<EdgeId> MutationProjectionContext::edge_alias_id(std::string_view alias) const {
  if (auto it = row_.created_edge_bindings.find(alias); it != row_.created_edge_bindings.end()) {
    if (commit_ == nullptr || it->second >= set_.created_edges.size()) return std::nullopt;
    const GqlCreatedEdge& e = set_.created_edges[it->second];
    if (!e.local) return std::nullopt;
    return committed_id(commit_->edge_locals, *e.local);
  }
  if (auto it = row_.edge_bindings.find(alias); it != row_.edge_bindings.end()) return it->second;
  return std::nullopt;
}

Result<GraphNodeValue> MutationProjectionContext::fetch_node(NodeId id) const {
  auto staged = set_.node_cache.find(id);
  if (commit_ == nullptr && staged != set_.node_cache.end()) return return_staged_node(staged->second, include_vectors_);
  if (auto it = hydrated_.nodes.find(id); it != hydrated_.nodes.end()) {
    GraphNodeValue v = it->second;
    if (!include_vectors_) {
      v.dense_vector.reset();
      v.sparse_vector.reset();
    }
    return v;
  }
  if (staged != set_.node_cache.end()) return return_staged_node(staged->second, include_vectors_);
  if (commit_ != nullptr) {
    for (const GqlCreatedNode& n : set_.created_nodes) {
      if (committed_id(commit_->node_locals, n.local) == id) return created_node_value(n, commit_);
    }
  }
  return Err(EngineError::invalid_operation(fmt::format("GQL mutation RETURN node {} was not hydrated", id)));
}

Result<GraphEdgeValue> MutationProjectionContext::fetch_edge(EdgeId id) const {
  auto staged = set_.edge_cache.find(id);
  if (commit_ == nullptr && staged != set_.edge_cache.end()) return return_staged_edge(staged->second);
  if (auto it = hydrated_.edges.find(id); it != hydrated_.edges.end()) return it->second;
  if (staged != set_.edge_cache.end()) return return_staged_edge(staged->second);
  if (commit_ != nullptr) {
    for (const GqlCreatedEdge& e : set_.created_edges) {
      if (e.local && committed_id(commit_->edge_locals, *e.local) == id) return created_edge_value(e, commit_);
    }
  }
  return Err(EngineError::invalid_operation(fmt::format("GQL mutation RETURN edge {} was not hydrated", id)));
}

Result<std::optional<GraphNodeValue>> MutationProjectionContext::node_of(std::string_view alias) const {
  if (commit_ == nullptr) {
    if (auto it = row_.created_node_bindings.find(alias); it != row_.created_node_bindings.end()) {
      if (it->second >= set_.created_nodes.size()) {
        return Err(EngineError::invalid_operation(
            fmt::format("GQL mutation RETURN alias '{}' names created node {} past the created list", alias,
                        it->second)));
      }
      return std::optional<GraphNodeValue>(created_node_value(set_.created_nodes[it->second], nullptr));
    }
  }
  std::optional<NodeId> id = node_alias_id(alias);
  if (!id) return std::optional<GraphNodeValue>{};
  return std::optional<GraphNodeValue>(VS_TRY(fetch_node(*id)));
}

Result<std::optional<GraphEdgeValue>> MutationProjectionContext::edge_of(std::string_view alias) const {
  if (commit_ == nullptr) {
    if (auto it = row_.created_edge_bindings.find(alias); it != row_.created_edge_bindings.end()) {
      if (it->second >= set_.created_edges.size()) {
        return Err(EngineError::invalid_operation(
            fmt::format("GQL mutation RETURN alias '{}' names created edge {} past the created list", alias,
                        it->second)));
      }
      return std::optional<GraphEdgeValue>(created_edge_value(set_.created_edges[it->second], nullptr));
    }
  }
  std::optional<EdgeId> id = edge_alias_id(alias);
  if (!id) return std::optional<GraphEdgeValue>{};
  return std::optional<GraphEdgeValue>(VS_TRY(fetch_edge(*id)));
}

Result<GqlValue> MutationProjectionContext::path_of(std::string_view alias, bool members) const {
  auto it = row_.path_bindings.find(alias);
  if (it == row_.path_bindings.end() || !it->second) return GqlValue{};
  GraphPathValue p;
  p.node_ids = it->second->first;
  p.edge_ids = it->second->second;
  if (members && !ids_only_) {
    std::vector<GraphNodeValue> nodes;
    for (NodeId id : p.node_ids) nodes.push_back(VS_TRY(fetch_node(id)));
    std::vector<GraphEdgeValue> edges;
    for (EdgeId id : p.edge_ids) edges.push_back(VS_TRY(fetch_edge(id)));
    p.nodes = std::move(nodes);
    p.edges = std::move(edges);
  }
  return GqlValue::path(std::move(p));
}

Result<GqlValue> MutationProjectionContext::alias_value(std::string_view alias) const {
  bool known = false;
  switch (kind_of(plan_, alias, known)) {
    case GqlAliasKind::Node: {
      std::optional<GraphNodeValue> n = VS_TRY(node_of(alias));
      return n ? GqlValue::node(std::move(*n)) : GqlValue{};
    }
    case GqlAliasKind::Edge: {
      std::optional<GraphEdgeValue> e = VS_TRY(edge_of(alias));
      return e ? GqlValue::edge(std::move(*e)) : GqlValue{};
    }
    case GqlAliasKind::Path:
      return path_of(alias, true);
    case GqlAliasKind::Scalar:
      if (!known) return GqlValue{};
      return query::scalar_binding_gql_value(alias, row_.scalar_values);
  }
  return GqlValue{};
}

Result<GqlValue> MutationProjectionContext::alias_property(std::string_view alias, std::string_view key) const {
  bool known = false;
  switch (kind_of(plan_, alias, known)) {
    case GqlAliasKind::Node: {
      std::optional<GraphNodeValue> n = VS_TRY(node_of(alias));
      return n ? property_of(n->props, key) : GqlValue{};
    }
    case GqlAliasKind::Edge: {
      std::optional<GraphEdgeValue> e = VS_TRY(edge_of(alias));
      return e ? property_of(e->props, key) : GqlValue{};
    }
    case GqlAliasKind::Path:
      return GqlValue{};
    case GqlAliasKind::Scalar: {
      // A map bound to a scalar alias reads its entry, as a read does.
      if (!known) return GqlValue{};
      GqlValue v = query::scalar_binding_gql_value(alias, row_.scalar_values);
      const auto* map = std::get_if<GqlValue::Map>(&v.v);
      if (map == nullptr) return GqlValue{};
      auto it = map->find(key);
      return it == map->end() ? GqlValue{} : it->second;
    }
  }
  return GqlValue{};
}

Result<GqlValue> MutationProjectionContext::endpoint_id(std::string_view alias, GqlEndpoint endpoint) const {
  bool known = false;
  if (kind_of(plan_, alias, known) != GqlAliasKind::Edge || !known) return GqlValue{};
  std::optional<GraphEdgeValue> e = VS_TRY(edge_of(alias));
  if (!e) return GqlValue{};
  std::optional<NodeId> id = endpoint == GqlEndpoint::Start ? e->from : e->to;
  return id ? GqlValue::uint64(*id) : GqlValue{};
}

Result<GqlValue> MutationProjectionContext::alias_function(std::string_view lowered, std::string_view alias) const {
  // An id is in the row itself: the RETURN hydration skips aliases read only
  // through id(), so fetching the element here would find nothing.
  if (lowered == "id") {
    if (std::optional<NodeId> n = node_alias_id(alias)) return GqlValue::uint64(*n);
    if (std::optional<EdgeId> e = edge_alias_id(alias)) return GqlValue::uint64(*e);
    return GqlValue{};
  }
  bool known = false;
  GqlAliasKind kind = kind_of(plan_, alias, known);
  if (!known) return GqlValue{};
  std::optional<GqlMetadataField> field = gql_metadata_field_from_name(lowered);
  if (kind == GqlAliasKind::Node && (field || lowered == "labels")) {
    std::optional<GraphNodeValue> n = VS_TRY(node_of(alias));
    if (!n) return GqlValue{};
    if (field) return node_metadata_value(*n, *field);
    GqlValue::List labels;
    for (const std::string& l : n->labels.value_or(std::vector<std::string>{})) labels.push_back(GqlValue::string(l));
    return GqlValue::list(std::move(labels));
  }
  if (kind == GqlAliasKind::Edge && (field || lowered == "type")) {
    std::optional<GraphEdgeValue> e = VS_TRY(edge_of(alias));
    if (!e) return GqlValue{};
    if (field) return edge_metadata_value(*e, *field);
    return e->label ? GqlValue::string(*e->label) : GqlValue{};
  }
  if (kind != GqlAliasKind::Path) return GqlValue{};
  GqlValue v = VS_TRY(path_of(alias, false));
  const auto* box = std::get_if<query::GraphBox<GraphPathValue>>(&v.v);
  if (box == nullptr) return GqlValue{};
  const GraphPathValue& p = **box;
  if (lowered == "length") return GqlValue::int64(static_cast<int64_t>(p.edge_ids.size()));
  if (lowered == "nodeids" || lowered == "edgeids") {
    GqlValue::List ids;
    if (lowered == "nodeids") {
      for (NodeId id : p.node_ids) ids.push_back(GqlValue::uint64(id));
    } else {
      for (EdgeId id : p.edge_ids) ids.push_back(GqlValue::uint64(id));
    }
    return GqlValue::list(std::move(ids));
  }
  if (lowered == "startnode" || lowered == "endnode") {
    if (p.node_ids.empty()) return GqlValue{};
    NodeId id = lowered == "startnode" ? p.node_ids.front() : p.node_ids.back();
    if (ids_only_) return GqlValue::uint64(id);
    return GqlValue::node(VS_TRY(fetch_node(id)));
  }
  if (lowered == "nodes") {
    GqlValue::List out;
    for (NodeId id : p.node_ids) out.push_back(ids_only_ ? GqlValue::uint64(id) : GqlValue::node(VS_TRY(fetch_node(id))));
    return GqlValue::list(std::move(out));
  }
  if (lowered == "relationships") {
    GqlValue::List out;
    for (EdgeId id : p.edge_ids) out.push_back(ids_only_ ? GqlValue::uint64(id) : GqlValue::edge(VS_TRY(fetch_edge(id))));
    return GqlValue::list(std::move(out));
  }
  return GqlValue{};
}

}  // namespace velstrand::gql
