// The need walk (by value variant and item projection), the grouped
// fetches and the merge of fetched records into values.
#include "query/exec/rows/value_hydration.h"

#include <algorithm>
#include <vector>

#include "query/exec/rows/binding_hydration.h"
#include "query/expr/binding_row.h"

namespace velstrand::query {

namespace {

// The id is left out of the test because every entry carries it without a record. One other
// selected field is enough to make a fetch necessary.
bool selects_beyond_id(const GraphSelectedNodeProjection& p) {
  return p.labels || p.key || p.weight || p.created_at || p.updated_at || p.vectors != GraphVectorSelection::None ||
         p.props.kind != PropertySelection::Kind::None;
}

bool selects_beyond_id(const GraphSelectedEdgeProjection& p) {
  return p.from || p.to || p.label || p.weight || p.created_at || p.updated_at || p.valid_from || p.valid_to ||
         p.props.kind != PropertySelection::Kind::None;
}

// What differs between the node and the edge needs of a projection: the
// selection that names the element, the part of a path selection that
// applies to it, and the needs of a full, a compact and a selected element.
template <typename Need>
struct NeedOf;

// The brace lists are positional: properties, key, created_at, vectors. Labels, weight and
// updated_at have no flag of their own, so a selection of labels alone gives the same need as
// `compact()`. A new field in the need must be added to all three functions in the same place.
template <>
struct NeedOf<GraphNodeNeed> {
  using Selected = GraphSelectedNodeProjection;
  // A member pointer lets `need_for` pick the node or the edge part of a path selection with one
  // piece of code.
  static constexpr auto kPathPart = &GraphSelectedPathProjection::nodes;
  static GraphNodeNeed full(const GraphOutputOptions& o) {
    return GraphNodeNeed{PropertySelection::all(), true, true,
                         o.include_vectors ? GraphVectorSelection::Both : GraphVectorSelection::None};
  }
  static GraphNodeNeed compact() {
    return GraphNodeNeed{PropertySelection::none(), true, false, GraphVectorSelection::None};
  }
  static GraphNodeNeed selected(const Selected& p) { return GraphNodeNeed{p.props, p.key, p.created_at, p.vectors}; }
};

// Positional too: properties, then created_at. The options go unused in `full` because an edge
// need has no vectors; the parameter keeps the call the same for both kinds.
template <>
struct NeedOf<GraphEdgeNeed> {
  using Selected = GraphSelectedEdgeProjection;
  static constexpr auto kPathPart = &GraphSelectedPathProjection::edges;
  static GraphEdgeNeed full(const GraphOutputOptions&) { return GraphEdgeNeed{PropertySelection::all(), true}; }
  static GraphEdgeNeed compact() { return GraphEdgeNeed{PropertySelection::none(), false}; }
  static GraphEdgeNeed selected(const Selected& p) { return GraphEdgeNeed{p.props, p.created_at}; }
};

// The element detail a projection asks of nodes, edges and path entries:
// none, Compact or Full.
std::optional<GraphElementDetail> element_detail(const GraphItemProjection& p, const GraphOutputOptions& o) {
  // Auto asks for records in Elements mode alone; Ids and Projected both give none, so nothing is
  // fetched for them.
  if (p.kind() == GraphItemProjection::Kind::Auto) {
    return o.mode == GraphOutputMode::Elements ? std::optional(GraphElementDetail::Full) : std::nullopt;
  }
  if (p.kind() != GraphItemProjection::Kind::Element) return std::nullopt;
  const GraphElementDetail d = std::get<GraphElementDetail>(p.v);
  // IdOnly becomes none here, so callers have just Compact and Full to tell apart.
  return d == GraphElementDetail::IdOnly ? std::nullopt : std::optional(d);
}

// The need of a bound element (or, `in_path`, of a path's elements) of
// the projection; none when it reads no more than the id.
template <typename Need>
std::optional<Need> need_for(const GraphItemProjection& p, const GraphOutputOptions& o, bool in_path) {
  using Of = NeedOf<Need>;
  // A detail applies alike to bound elements and path entries, so `in_path` matters for selections
  // alone. There the kind must match: a node selection gives no edge need, and a path selection
  // without its edges part gives none for the path's edges.
  if (auto d = element_detail(p, o)) return *d == GraphElementDetail::Full ? Of::full(o) : Of::compact();
  if (p.kind() != GraphItemProjection::Kind::Selected) return std::nullopt;
  const auto& sel = std::get<GraphSelectedProjection>(p.v);
  const typename Of::Selected* element = nullptr;
  if (!in_path) {
    element = std::get_if<typename Of::Selected>(&sel);
  } else if (const auto* path = std::get_if<GraphSelectedPathProjection>(&sel); path && path->*Of::kPathPart) {
    // Points into the projection held by the caller, so nothing is copied until the need itself is
    // built.
    element = &*(path->*Of::kPathPart);
  }
  if (element && selects_beyond_id(*element)) return Of::selected(*element);
  return std::nullopt;
}

// Whether the record's properties hold every key the need reads.
bool props_cover(const std::optional<GraphValueMap>& props, const PropertySelection& need) {
  // A loaded map does not tell whether it is the whole map, so All is never covered and leads to a
  // fetch.
  if (need.kind == PropertySelection::Kind::All) return false;
  if (need.kind != PropertySelection::Kind::Keys) return true;
  // Comes before the key loop, so even an empty key list needs a loaded map, as
  // `select_property_map` does.
  if (!props) return false;
  for (const std::string& k : need.keys) {
    // A missing key may be absent from the element or merely not loaded. With keys {name, age} and
    // a map holding just name, the answer is false and the element is fetched.
    if (!props->contains(k)) return false;
  }
  return true;
}

// Whether an attached record certainly holds what the need reads.
bool record_covers(const GraphNodeValue& v, const GraphNodeNeed& need) {
  // The need has no flags for these three, so it cannot say whether they are read. They are
  // required each time, at the price of a fetch that may turn out unneeded.
  if (!v.labels || !v.weight || !v.updated_at) return false;
  if ((need.key && !v.key) || (need.created_at && !v.created_at)) return false;
  // Even attached vectors do not count, since the record does not show whether they are complete.
  if (need.vectors != GraphVectorSelection::None) return false;
  return props_cover(v.props, need.props);
}

bool record_covers(const GraphEdgeValue& v, const GraphEdgeNeed& need) {
  if (!v.from || !v.to || !v.label || !v.weight || !v.updated_at || !v.valid_from || !v.valid_to) return false;
  if (need.created_at && !v.created_at) return false;
  return props_cover(v.props, need.props);
}

// Merges into a copy, so a failing merge leaves the need already stored for the id unchanged. A
// first need is stored as it is.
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

// An entry without a record is recorded whenever there is a need; one with a record is skipped
// only if that record covers it.
Result<void> record_node(const NodeEntry& e, const std::optional<GraphNodeNeed>& need, ValueHydrationNeeds& needs) {
  if (!need || (e.node && record_covers(*e.node, *need))) return {};
  return record_need(needs.nodes, e.id, *need, merge_node_need);
}

Result<void> record_edge(const EdgeEntry& e, const std::optional<GraphEdgeNeed>& need, ValueHydrationNeeds& needs) {
  if (!need || (e.edge && record_covers(*e.edge, *need))) return {};
  return record_need(needs.edges, e.id, *need, merge_edge_need);
}

// Needs {3: A, 5: B, 9: A} become the groups A: [3, 9] and B: [5], hence two fetches. The ids of a
// group ascend because the map is walked in key order.
template <typename Value, typename Need, typename Fetch>
Result<void> fetch_grouped(const ReadView& view, const std::map<uint64_t, Need>& needs,
                           absl::flat_hash_map<uint64_t, Value>& out, Fetch fetch) {
  std::vector<std::pair<Need, std::vector<uint64_t>>> groups;
  for (const auto& [id, need] : needs) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == need; });
    if (g == groups.end()) {
      groups.emplace_back(need, std::vector<uint64_t>{});
      // Taken anew after `emplace_back`, which may move the groups and invalidate older iterators.
      g = groups.end() - 1;
    }
    g->second.push_back(id);
  }
  for (const auto& [need, ids] : groups) {
    // The result is read by position: `values[i]` must belong to `ids[i]`, with an empty entry
    // where there is no record.
    auto values = VS_TRY(fetch(view, ids, need));
    for (size_t i = 0; i < ids.size(); ++i) {
      if (values[i]) out.insert_or_assign(ids[i], std::move(*values[i]));
    }
  }
  return {};
}

// The fetched record of element `id`, merged into the bound one or
// attached where none was bound.
template <typename Value, typename Merge>
void merge_fetched_record(GraphBox<Value>& record, uint64_t id, const absl::flat_hash_map<uint64_t, Value>& fetched,
                   Merge merge) {
  auto it = fetched.find(id);
  // An element that was not fetched keeps what it carries; a field still lacking then shows up as
  // an error in the projection.
  if (it == fetched.end()) return;
  if (record) {
    merge(*record, it->second);
  } else {
    // Built from the map's record without consuming it, because the same element may occur again
    // in this value or in another cell.
    record = GraphBox<Value>(it->second);
  }
}

void merge_fetched_node(NodeEntry& e, const HydratedValueMaps& maps) {
  merge_fetched_record(e.node, e.id, maps.nodes, merge_node_value);
}

void merge_fetched_edge(EdgeEntry& e, const HydratedValueMaps& maps) {
  merge_fetched_record(e.edge, e.id, maps.edges, merge_edge_value);
}

}  // namespace

// The four needs depend on the projection and not on the value, so they are computed once for the
// whole walk. Elements in nested lists and maps use the first two, path entries the last two.
Result<void> collect_value_hydration_needs(const RowValue& value, const GraphItemProjection& projection,
                                           const GraphOutputOptions& options, ValueHydrationNeeds& needs) {
  const std::optional<GraphNodeNeed> node_need = need_for<GraphNodeNeed>(projection, options, false);
  const std::optional<GraphEdgeNeed> edge_need = need_for<GraphEdgeNeed>(projection, options, false);
  const std::optional<GraphNodeNeed> path_node_need = need_for<GraphNodeNeed>(projection, options, true);
  const std::optional<GraphEdgeNeed> path_edge_need = need_for<GraphEdgeNeed>(projection, options, true);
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
          // A path may have more ids than entries. With three node ids and one entry, the second
          // and third are recorded from bare entries, which carry no record and so cover nothing.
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
        // Only the part above `base` is turned round; values waiting below it keep their turn. For
        // [a, b] the stack ends in b, a, and a is popped first, so the first merge error is the
        // first in value order.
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

// Empty needs form no groups and cause no fetch. Nodes are loaded first, and an error there ends
// the call before any edge is read.
Result<HydratedValueMaps> hydrate_value_refs(const ReadView& view, const ValueHydrationNeeds& needs) {
  HydratedValueMaps maps;
  VS_TRY(fetch_grouped(view, needs.nodes, maps.nodes, fetch_node_values_for_need));
  VS_TRY(fetch_grouped(view, needs.edges, maps.edges, fetch_edge_values_for_need));
  return maps;
}

Result<RowValue> materialize_hydrated_value(RowValue value, const HydratedValueMaps& maps) {
  // With nothing fetched there is nothing to merge, and paths are returned without being rebuilt.
  if (maps.nodes.empty() && maps.edges.empty()) return value;
  // The pointers lead into `value` itself and stay valid because the walk never resizes a list or
  // a map; it changes just entries and the contents of paths.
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
          // Fills out missing entries, so that both lists end up as long as their id lists before
          // the path is rebuilt.
          nodes.push_back(i < p.nodes.size() ? std::move(p.nodes[i]) : NodeEntry(p.node_ids[i]));
          merge_fetched_node(nodes.back(), maps);
        }
        for (size_t i = 0; i < p.edge_ids.size(); ++i) {
          edges.push_back(i < p.edges.size() ? std::move(p.edges[i]) : EdgeEntry(p.edge_ids[i]));
          merge_fetched_edge(edges.back(), maps);
        }
        // The id lists are moved out only here, after both loops have read them. A failing rebuild
        // ends the call, and the half-moved value is dropped with it.
        p = VS_TRY(build_synthetic_path(std::move(p.node_ids), std::move(p.edge_ids), std::move(nodes), std::move(edges)));
        break;
      }
      case RowValueKind::List:
        // No reversing as in the need walk: each merge touches its own element alone, so the order
        // does not affect the resulting value.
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
