// The need walk (by value variant and item projection), the grouped
// fetches and the merge of fetched records into values.
#include "query/exec/rows/value_hydration.h"

#include <algorithm>
#include <vector>

#include "query/exec/rows/binding_hydration.h"
#include "query/expr/binding_row.h"

namespace velstrand::query {

namespace {

bool selects_beyond_id(const GraphSelectedNodeProjection& p) {
  return p.labels || p.key || p.weight || p.created_at || p.updated_at || p.vectors != GraphVectorSelection::None ||
         p.props.kind != PropertySelection::Kind::None;
}

bool selects_beyond_id(const GraphSelectedEdgeProjection& p) {
  return p.from || p.to || p.label || p.weight || p.created_at || p.updated_at || p.valid_from || p.valid_to ||
         p.props.kind != PropertySelection::Kind::None;
}

GraphNodeNeed hydration_node_need(const GraphSelectedNodeProjection& p) {
  return GraphNodeNeed{p.props, p.key, p.created_at, p.vectors};
}

GraphEdgeNeed hydration_edge_need(const GraphSelectedEdgeProjection& p) { return GraphEdgeNeed{p.props, p.created_at}; }

GraphNodeNeed full_node_need(const GraphOutputOptions& o) {
  return GraphNodeNeed{PropertySelection::all(), true, true,
                       o.include_vectors ? GraphVectorSelection::Both : GraphVectorSelection::None};
}

GraphNodeNeed compact_node_need() { return GraphNodeNeed{PropertySelection::none(), true, false, GraphVectorSelection::None}; }

// The element detail a projection asks of nodes, edges and path entries:
// none, Compact or Full.
std::optional<GraphElementDetail> element_detail(const GraphItemProjection& p, const GraphOutputOptions& o) {
  if (p.kind() == GraphItemProjection::Kind::Auto) {
    return o.mode == GraphOutputMode::Elements ? std::optional(GraphElementDetail::Full) : std::nullopt;
  }
  if (p.kind() != GraphItemProjection::Kind::Element) return std::nullopt;
  const GraphElementDetail d = std::get<GraphElementDetail>(p.v);
  return d == GraphElementDetail::IdOnly ? std::nullopt : std::optional(d);
}

std::optional<GraphNodeNeed> node_need_for(const GraphItemProjection& p, const GraphOutputOptions& o, bool in_path) {
  if (auto d = element_detail(p, o)) return *d == GraphElementDetail::Full ? full_node_need(o) : compact_node_need();
  if (p.kind() != GraphItemProjection::Kind::Selected) return std::nullopt;
  const auto& sel = std::get<GraphSelectedProjection>(p.v);
  if (!in_path) {
    const auto* n = std::get_if<GraphSelectedNodeProjection>(&sel);
    if (n && selects_beyond_id(*n)) return hydration_node_need(*n);
    return std::nullopt;
  }
  const auto* path = std::get_if<GraphSelectedPathProjection>(&sel);
  if (path && path->nodes && selects_beyond_id(*path->nodes)) return hydration_node_need(*path->nodes);
  return std::nullopt;
}

std::optional<GraphEdgeNeed> edge_need_for(const GraphItemProjection& p, const GraphOutputOptions& o, bool in_path) {
  if (auto d = element_detail(p, o)) {
    return *d == GraphElementDetail::Full ? GraphEdgeNeed{PropertySelection::all(), true}
                                          : GraphEdgeNeed{PropertySelection::none(), false};
  }
  if (p.kind() != GraphItemProjection::Kind::Selected) return std::nullopt;
  const auto& sel = std::get<GraphSelectedProjection>(p.v);
  if (!in_path) {
    const auto* e = std::get_if<GraphSelectedEdgeProjection>(&sel);
    if (e && selects_beyond_id(*e)) return hydration_edge_need(*e);
    return std::nullopt;
  }
  const auto* path = std::get_if<GraphSelectedPathProjection>(&sel);
  if (path && path->edges && selects_beyond_id(*path->edges)) return hydration_edge_need(*path->edges);
  return std::nullopt;
}

// Whether an attached record certainly holds what the need reads.
bool record_covers(const GraphNodeValue& v, const GraphNodeNeed& need) {
  if (!v.labels || !v.weight || !v.updated_at) return false;
  if ((need.key && !v.key) || (need.created_at && !v.created_at)) return false;
  if (need.vectors != GraphVectorSelection::None) return false;
  if (need.props.kind == PropertySelection::Kind::All) return false;
  if (need.props.kind == PropertySelection::Kind::Keys) {
    if (!v.props) return false;
    for (const std::string& k : need.props.keys) {
      if (!v.props->contains(k)) return false;
    }
  }
  return true;
}

bool record_covers(const GraphEdgeValue& v, const GraphEdgeNeed& need) {
  if (!v.from || !v.to || !v.label || !v.weight || !v.updated_at || !v.valid_from || !v.valid_to) return false;
  if (need.created_at && !v.created_at) return false;
  if (need.props.kind == PropertySelection::Kind::All) return false;
  if (need.props.kind == PropertySelection::Kind::Keys) {
    if (!v.props) return false;
    for (const std::string& k : need.props.keys) {
      if (!v.props->contains(k)) return false;
    }
  }
  return true;
}

template <typename Need, typename Merge>
Result<void> record_need(std::map<uint64_t, Need>& map, uint64_t id, const Need& need, Merge merge) {
  auto it = map.find(id);
  if (it == map.end()) {
    map.emplace(id, need);
    return {};
  }
  Need merged = it->second;
  VS_TRY(merge(merged, need, GraphNeedGroup::Output));
  it->second = std::move(merged);
  return {};
}

Result<void> record_node(const NodeEntry& e, const std::optional<GraphNodeNeed>& need, ValueHydrationNeeds& needs) {
  if (!need || (e.node && record_covers(*e.node, *need))) return {};
  return record_need(needs.nodes, e.id, *need, merge_node_need);
}

Result<void> record_edge(const EdgeEntry& e, const std::optional<GraphEdgeNeed>& need, ValueHydrationNeeds& needs) {
  if (!need || (e.edge && record_covers(*e.edge, *need))) return {};
  return record_need(needs.edges, e.id, *need, merge_edge_need);
}

template <typename Value, typename Need, typename Fetch>
Result<void> fetch_grouped(const ReadView& view, const std::map<uint64_t, Need>& needs,
                           absl::flat_hash_map<uint64_t, Value>& out, Fetch fetch) {
  std::vector<std::pair<Need, std::vector<uint64_t>>> groups;
  for (const auto& [id, need] : needs) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == need; });
    if (g == groups.end()) {
      groups.emplace_back(need, std::vector<uint64_t>{});
      g = groups.end() - 1;
    }
    g->second.push_back(id);
  }
  for (const auto& [need, ids] : groups) {
    auto values = VS_TRY(fetch(view, ids, need));
    for (size_t i = 0; i < ids.size(); ++i) {
      if (values[i]) out.insert_or_assign(ids[i], std::move(*values[i]));
    }
  }
  return {};
}

void merge_fetched_node(NodeEntry& e, const HydratedValueMaps& maps) {
  auto it = maps.nodes.find(e.id);
  if (it == maps.nodes.end()) return;
  if (e.node) {
    merge_node_value(*e.node, it->second);
  } else {
    e.node = GraphBox<GraphNodeValue>(it->second);
  }
}

void merge_fetched_edge(EdgeEntry& e, const HydratedValueMaps& maps) {
  auto it = maps.edges.find(e.id);
  if (it == maps.edges.end()) return;
  if (e.edge) {
    merge_edge_value(*e.edge, it->second);
  } else {
    e.edge = GraphBox<GraphEdgeValue>(it->second);
  }
}

}  // namespace

Result<void> collect_value_hydration_needs(const RowValue& value, const GraphItemProjection& projection,
                                           const GraphOutputOptions& options, ValueHydrationNeeds& needs) {
  const std::optional<GraphNodeNeed> node_need = node_need_for(projection, options, false);
  const std::optional<GraphEdgeNeed> edge_need = edge_need_for(projection, options, false);
  const std::optional<GraphNodeNeed> path_node_need = node_need_for(projection, options, true);
  const std::optional<GraphEdgeNeed> path_edge_need = edge_need_for(projection, options, true);
  std::vector<const RowValue*> stack{&value};
  while (!stack.empty()) {
    const RowValue* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case RowValueKind::Node: VS_TRY(record_node(v->as_node(), node_need, needs)); break;
      case RowValueKind::Edge: VS_TRY(record_edge(v->as_edge(), edge_need, needs)); break;
      case RowValueKind::Path: {
        const RowPathValue& p = v->as_path();
        for (size_t i = 0; i < p.node_ids.size(); ++i) {
          VS_TRY(record_node(i < p.nodes.size() ? p.nodes[i] : NodeEntry(p.node_ids[i]), path_node_need, needs));
        }
        for (size_t i = 0; i < p.edge_ids.size(); ++i) {
          VS_TRY(record_edge(i < p.edges.size() ? p.edges[i] : EdgeEntry(p.edge_ids[i]), path_edge_need, needs));
        }
        break;
      }
      case RowValueKind::List: {
        // Children in order: pushed last to first.
        const size_t base = stack.size();
        for (const RowValue& e : v->as_list()) stack.push_back(&e);
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
        break;
      }
      case RowValueKind::Map: {
        const size_t base = stack.size();
        for (const auto& [k, e] : v->as_map()) stack.push_back(&e);
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
        break;
      }
      default: break;
    }
  }
  return {};
}

Result<HydratedValueMaps> hydrate_value_refs(const ReadView& view, const ValueHydrationNeeds& needs) {
  HydratedValueMaps maps;
  VS_TRY(fetch_grouped(view, needs.nodes, maps.nodes, fetch_node_values_for_need));
  VS_TRY(fetch_grouped(view, needs.edges, maps.edges, fetch_edge_values_for_need));
  return maps;
}

Result<RowValue> materialize_hydrated_value(RowValue value, const HydratedValueMaps& maps) {
  if (maps.nodes.empty() && maps.edges.empty()) return value;
  std::vector<RowValue*> stack{&value};
  while (!stack.empty()) {
    RowValue* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case RowValueKind::Node: merge_fetched_node(std::get<NodeEntry>(v->v), maps); break;
      case RowValueKind::Edge: merge_fetched_edge(std::get<EdgeEntry>(v->v), maps); break;
      case RowValueKind::Path: {
        RowPathValue& p = *std::get<GraphBox<RowPathValue>>(v->v);
        std::vector<NodeEntry> nodes;
        std::vector<EdgeEntry> edges;
        for (size_t i = 0; i < p.node_ids.size(); ++i) {
          nodes.push_back(i < p.nodes.size() ? std::move(p.nodes[i]) : NodeEntry(p.node_ids[i]));
          merge_fetched_node(nodes.back(), maps);
        }
        for (size_t i = 0; i < p.edge_ids.size(); ++i) {
          edges.push_back(i < p.edges.size() ? std::move(p.edges[i]) : EdgeEntry(p.edge_ids[i]));
          merge_fetched_edge(edges.back(), maps);
        }
        p = VS_TRY(build_synthetic_path(std::move(p.node_ids), std::move(p.edge_ids), std::move(nodes), std::move(edges)));
        break;
      }
      case RowValueKind::List:
        for (RowValue& e : v->as_list()) stack.push_back(&e);
        break;
      case RowValueKind::Map:
        for (auto& [k, e] : v->as_map()) stack.push_back(&e);
        break;
      default: break;
    }
  }
  return value;
}

}  // namespace velstrand::query
