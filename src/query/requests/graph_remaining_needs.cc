/*
 * Subtracts the needs an earlier load already met from the needs now wanted, entry by entry, and
 * returns what is left as a new set without touching either input. `remaining_property_needs` runs
 * five maps through `remaining_map`, giving each a test for entries the loaded set lacks and a
 * difference function for entries both sets hold. Path differences split into node and edge
 * differences, and those end in `remaining_property_selection`. An empty optional is the signal,
 * at each of these levels, that an entry or part drops out.
 */
#include "query/requests/graph_remaining_needs.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <absl/container/flat_hash_set.h>

namespace velstrand::query {

namespace {

using SelectionKind = PropertySelection::Kind;

bool asks_for_anything(const GraphNodeNeed& n) {
  return n.key || n.created_at || n.props.kind != SelectionKind::None || n.vectors != GraphVectorSelection::None;
}
bool asks_for_anything(const GraphEdgeNeed& e) { return e.created_at || e.props.kind != SelectionKind::None; }

template <typename Need>
std::optional<Need> remaining_part(const std::optional<Need>& wanted, const std::optional<Need>& loaded) {
  if (!wanted) return std::nullopt;
  // A path part with nothing set is dropped here, unlike an alias entry with nothing set, which
  // `remaining_property_needs` keeps when the loaded set lacks the alias.
  if (!loaded) return asks_for_anything(*wanted) ? wanted : std::nullopt;
  if constexpr (std::is_same_v<Need, GraphNodeNeed>) {
    return remaining_node_need(*wanted, *loaded);
  } else {
    return remaining_edge_need(*wanted, *loaded);
  }
}

// Each wanted entry the loaded map lacks as it is; each both have by
// `diff`, kept when it remains.
template <typename Map, typename Keep, typename Diff>
Map remaining_map(const Map& wanted, const Map& loaded, Keep keep, Diff diff) {
  Map out;
  for (const auto& [key, need] : wanted) {
    const auto it = loaded.find(key);
    if (it == loaded.end()) {
      if (keep(need)) out.emplace(key, need);
    } else if (auto rest = diff(need, it->second)) {
      out.emplace(key, std::move(*rest));
    }
  }
  return out;
}

bool has_path_part(const GraphPathNeed& p) { return p.start || p.end || p.nodes || p.edges; }

}  // namespace

PropertySelection remaining_property_selection(const PropertySelection& wanted, const PropertySelection& loaded) {
  if (wanted.kind == SelectionKind::None || loaded.kind == SelectionKind::All) return PropertySelection::none();
  // Nothing is subtracted from All: with `x` already loaded the whole selection is still asked
  // for, `x` included.
  if (wanted.kind == SelectionKind::All) return PropertySelection::all();
  if (loaded.kind == SelectionKind::None) return wanted;
  // The set holds views into `loaded.keys`, which outlives it. Wanted [x, y, x, z] over loaded [y]
  // gives [x, x, z].
  const absl::flat_hash_set<std::string_view> have(loaded.keys.begin(), loaded.keys.end());
  std::vector<std::string> keys;
  for (const std::string& k : wanted.keys) {
    if (!have.contains(k)) keys.push_back(k);
  }
  return keys.empty() ? PropertySelection::none() : PropertySelection::of_keys(std::move(keys));
}

std::optional<GraphNodeNeed> remaining_node_need(const GraphNodeNeed& wanted, const GraphNodeNeed& loaded) {
  GraphNodeNeed out;
  out.props = remaining_property_selection(wanted.props, loaded.props);
  out.key = wanted.key && !loaded.key;
  out.created_at = wanted.created_at && !loaded.created_at;
  // The selection is handled as two bits: wanted 3 with loaded 1 gives 3 & ~1 & 3 = 2. The
  // complement is taken on a promoted int, so the final mask confines the result to those bits.
  out.vectors = static_cast<GraphVectorSelection>(static_cast<uint8_t>(wanted.vectors) &
                                                  ~static_cast<uint8_t>(loaded.vectors) & 3u);
  if (!asks_for_anything(out)) return std::nullopt;
  return out;
}

std::optional<GraphEdgeNeed> remaining_edge_need(const GraphEdgeNeed& wanted, const GraphEdgeNeed& loaded) {
  GraphEdgeNeed out;
  out.props = remaining_property_selection(wanted.props, loaded.props);
  out.created_at = wanted.created_at && !loaded.created_at;
  if (!asks_for_anything(out)) return std::nullopt;
  return out;
}

std::optional<GraphPathNeed> remaining_path_need(const GraphPathNeed& wanted, const GraphPathNeed& loaded) {
  GraphPathNeed out;
  out.start = remaining_part(wanted.start, loaded.start);
  out.end = remaining_part(wanted.end, loaded.end);
  out.nodes = remaining_part(wanted.nodes, loaded.nodes);
  out.edges = remaining_part(wanted.edges, loaded.edges);
  if (!has_path_part(out)) return std::nullopt;
  return out;
}

GraphPropertyNeeds remaining_property_needs(const GraphPropertyNeeds& wanted, const GraphPropertyNeeds& loaded) {
  // An empty need still loads an entry's basic record, so an alias or hidden edge the loaded set
  // lacks must stay even when its need has nothing set.
  const auto keep_all = [](const auto&) { return true; };
  const auto keep_path = [](const GraphPathNeed& p) { return has_path_part(p); };
  GraphPropertyNeeds out;
  out.nodes = remaining_map(wanted.nodes, loaded.nodes, keep_all, remaining_node_need);
  out.edges = remaining_map(wanted.edges, loaded.edges, keep_all, remaining_edge_need);
  out.paths = remaining_map(wanted.paths, loaded.paths, keep_path, remaining_path_need);
  out.hidden_edges = remaining_map(wanted.hidden_edges, loaded.hidden_edges, keep_all, remaining_edge_need);
  out.hidden_paths = remaining_map(wanted.hidden_paths, loaded.hidden_paths, keep_path, remaining_path_need);
  return out;
}

}  // namespace velstrand::query
