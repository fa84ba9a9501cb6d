// Selections, needs and sets are merged by copy-then-commit: every insert
// merges into a copy of the entry and stores it only when the merge
// succeeded, and a merge of sets works on copies of the target's maps, so
// a failure never leaves half a merge behind. The expression walk recurses
// over a tree the depth check has bounded.
#include "query/requests/graph_property_needs.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "query/requests/graph_debug_text.h"
#include "query/requests/graph_expr_children.h"
#include "query/requests/graph_request_depth.h"

namespace velstrand::query {

namespace {

// Up to this many keys, duplicates are found by a linear scan.
constexpr size_t kLinearKeyScan = 16;

// Refuses a selection of all properties for a group other than Output; the group's name goes into
// the message, so a Residual need reads "not residual needs".
EngineError all_outside_output(GraphNeedGroup group) {
  return EngineError::invalid_operation(fmt::format(
      "PropertySelection::All is only valid for final output needs, not {} needs", graph_need_group_name(group)));
}

EngineError empty_property_key() {
  return EngineError::invalid_operation("projection property key must not be empty");
}

// Appends each key of `in` that `out` does not hold yet, in order; `out`
// must hold distinct keys. Fails at an empty key.
Result<void> append_distinct_keys(std::vector<std::string>& out, const std::vector<std::string>& in) {
  // The sum bounds how long `out` can grow, so 10 held and 6 new keys still scan linearly while 10
  // and 7 take the hash set. On this path nothing is reserved and no views are kept, so `out` may
  // reallocate freely.
  if (out.size() + in.size() <= kLinearKeyScan) {
    for (const std::string& k : in) {
      if (k.empty()) return Err(empty_property_key());
      if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    }
    return {};
  }
  // Views of the keys of `out` and `in`: with the room reserved, no key
  // moves while the set lives.
  out.reserve(out.size() + in.size());
  // The views point into the strings themselves. A reallocation would move short strings together
  // with their characters and leave the views dangling, so the reserve above has to come first and
  // cover the worst case, in which no key repeats.
  absl::flat_hash_set<std::string_view> seen(out.begin(), out.end());
  for (const std::string& k : in) {
    // Keys before the empty one are already appended when this fails. The callers in this file
    // pass a local list and drop it on error.
    if (k.empty()) return Err(empty_property_key());
    if (seen.insert(k).second) out.push_back(k);
  }
  return {};
}

// An absent incoming part changes nothing, but a present one creates the existing part even if it
// asks for no field: presence alone is a request, as in labels(startNode(p)), which sets `start`
// to an empty need.
Result<void> merge_optional_node(std::optional<GraphNodeNeed>& existing, const std::optional<GraphNodeNeed>& in,
                                 GraphNeedGroup group) {
  if (!in) return {};
  if (!existing) existing.emplace();
  return merge_node_need(*existing, *in, group);
}

Result<void> merge_optional_edge(std::optional<GraphEdgeNeed>& existing, const std::optional<GraphEdgeNeed>& in,
                                 GraphNeedGroup group) {
  if (!in) return {};
  if (!existing) existing.emplace();
  return merge_edge_need(*existing, *in, group);
}

// One overload per need type, so that insert_need can serve the node, edge and path maps with the
// same body.
Result<void> merge_need(GraphNodeNeed& a, const GraphNodeNeed& b, GraphNeedGroup g) { return merge_node_need(a, b, g); }
Result<void> merge_need(GraphEdgeNeed& a, const GraphEdgeNeed& b, GraphNeedGroup g) { return merge_edge_need(a, b, g); }
Result<void> merge_need(GraphPathNeed& a, const GraphPathNeed& b, GraphNeedGroup g) { return merge_path_need(a, b, g); }

// The single way into a needs map for an alias or a hidden occurrence number. Alias maps are
// searched with the string_view as it is; an owned key is built only when a new entry is stored.
template <typename Map, typename Key, typename Need>
Result<void> insert_need(Map& map, const Key& key, const Need& need, GraphNeedGroup group) {
  auto it = map.find(key);
  // A new entry is merged into an empty need rather than stored as given, so it passes the same
  // checks and loses its repeated keys: keys [a, a] are stored as [a]. The merge works on this
  // copy, so an error leaves the map as it was.
  Need merged = it == map.end() ? Need{} : it->second;
  VS_TRY(merge_need(merged, need, group));
  if (it == map.end()) {
    map.emplace(typename Map::key_type(key), std::move(merged));
  } else {
    it->second = std::move(merged);
  }
  return {};
}

// Stops at the first error with the earlier entries already inserted; merge_property_needs_sets
// therefore hands in the maps of a copy.
template <typename Map>
Result<void> insert_all(Map& target, const Map& added, GraphNeedGroup group) {
  for (const auto& [k, need] : added) VS_TRY(insert_need(target, k, need, group));
  return {};
}

// An error returns before the assignment, so `s` then keeps its old value.
Result<void> normalize_in_place(PropertySelection& s, GraphNeedGroup group) {
  s = VS_TRY(normalize_property_selection(s, group));
  return {};
}

// Only the selections of the parts that are present need checking; the node_ids and edge_ids flags
// are valid in every group.
Result<void> validate_path(GraphPathNeed& p, GraphNeedGroup group) {
  if (p.nodes) VS_TRY(normalize_in_place(p.nodes->props, group));
  if (p.edges) VS_TRY(normalize_in_place(p.edges->props, group));
  if (p.start) VS_TRY(normalize_in_place(p.start->props, group));
  if (p.end) VS_TRY(normalize_in_place(p.end->props, group));
  return {};
}

// The walk of collect_expr_property_needs, into a builder.
class ExprNeeds {
 public:
  ExprNeeds(const GraphBindingSchema& schema, GraphNeedsBuilder& needs) : schema_(schema), needs_(needs) {}

  // Post-order walk: children record their reads before the function around them does. For
  // labels(startNode(p)) the inner call records node_ids for p, then the outer one adds the
  // `start` part, and the two merge into one path need.
  Result<void> walk(const GraphExpr& e) {
    switch (e.tag()) {
      case GraphExprTag::Property: return property(*e.as<GraphExpr::Property>());
      case GraphExprTag::NodeField: return node_field(*e.as<GraphExpr::NodeField>());
      case GraphExprTag::EdgeField: return edge_field(*e.as<GraphExpr::EdgeField>());
      case GraphExprTag::PathField: return path_field(*e.as<GraphExpr::PathField>());
      default: break;  // literals, Param, Binding and EXISTS have no children either
    }
    // The first error ends the walk: the children after it are passed over.
    Result<void> r;
    // The callback has no way to stop the iteration, so it tests `r` and skips the remaining
    // children once one has failed.
    for_each_graph_expr_child(e, [&](const GraphExpr& c) {
      if (r) r = walk(c);
    });
    if (!r) return r;
    if (const auto* f = e.as<GraphExpr::Function>()) return function(*f);
    return {};
  }


  Result<void> node(std::string_view alias, const GraphNodeNeed& n) { return needs_.node(alias, n); }
  Result<void> edge(std::string_view alias, const GraphEdgeNeed& n) { return needs_.edge(alias, n); }
  Result<void> path(std::string_view alias, const GraphPathNeed& n) { return needs_.path(alias, n); }

  // The alias kind decides where the key goes: n.age on a node alias adds the key "age" to that
  // node's selection. A path alias is an error that ends the walk, and a kind not listed here
  // records nothing.
  Result<void> property(const GraphExpr::Property& p) {
    switch (lookup_binding_alias(schema_, p.alias).kind) {
      case GraphBindingKind::Node: return node(p.alias, {.props = PropertySelection::of_keys({p.key})});
      case GraphBindingKind::Edge: return edge(p.alias, {.props = PropertySelection::of_keys({p.key})});
      case GraphBindingKind::Path: return Err(graph_path_property_error(p.alias));
      default: return {};
    }
  }

  // Id leaves the alias without an entry, whereas the default case inserts an empty need. The two
  // differ for a reader of the maps: the second makes the alias present although no property or
  // flag is set.
  Result<void> node_field(const GraphExpr::NodeField& f) {
    switch (f.field) {
      case GraphNodeField::Id: return {};
      case GraphNodeField::Key: return node(f.alias, {.key = true});
      case GraphNodeField::CreatedAt: return node(f.alias, {.created_at = true});
      default: return node(f.alias, {});
    }
  }

  Result<void> edge_field(const GraphExpr::EdgeField& f) {
    switch (f.field) {
      case GraphEdgeField::Id: return {};
      case GraphEdgeField::CreatedAt: return edge(f.alias, {.created_at = true});
      default: return edge(f.alias, {});
    }
  }

  // Only the two id lists are recorded as needs; other path fields add no entry for the alias.
  Result<void> path_field(const GraphExpr::PathField& f) {
    switch (f.field) {
      case GraphPathField::NodeIds: return path(f.alias, {.node_ids = true});
      case GraphPathField::EdgeIds: return path(f.alias, {.edge_ids = true});
      default: return {};
    }
  }

  // The reads of the label, type and path functions on their first
  // argument; the alias kinds are not looked up.
  Result<void> function(const GraphExpr::Function& f) {
    if (f.args.empty()) return {};
    const GraphExpr& arg = f.args.front();
    // The function is applied directly to an alias. startNode, endNode and nodes all ask for the
    // same node id list, so startNode(p) + endNode(p) still yields a single flag.
    if (const auto* b = arg.as<GraphExpr::Binding>()) {
      switch (f.id) {
        case FunctionId::Labels: return node(b->alias, {});
        case FunctionId::Type: return edge(b->alias, {});
        case FunctionId::StartNode:
        case FunctionId::EndNode:
        case FunctionId::Nodes: return path(b->alias, {.node_ids = true});
        case FunctionId::Relationships: return path(b->alias, {.edge_ids = true});
        default: return {};
      }
    }
    // What remains is a function around a function of an alias, such as labels(nodes(p)).
    // Returning early on other shapes loses no read of the inner call, because walk has already
    // visited the arguments.
    const auto* inner = arg.as<GraphExpr::Function>();
    if (inner == nullptr || inner->args.empty()) return {};
    const auto* p = inner->args.front().as<GraphExpr::Binding>();
    if (p == nullptr) return {};
    if (f.id == FunctionId::Labels) {
      switch (inner->id) {
        // The empty GraphNodeNeed is a value, not an absent part: it asks for the start node
        // itself with no property, and later merges can add keys to it.
        case FunctionId::StartNode: return path(p->alias, {.start = GraphNodeNeed{}, .node_ids = true});
        case FunctionId::EndNode: return path(p->alias, {.end = GraphNodeNeed{}, .node_ids = true});
        case FunctionId::Nodes: return path(p->alias, {.nodes = GraphNodeNeed{}, .node_ids = true});
        default: return {};
      }
    }
    // type() over relationships() is the one nested form that asks for the edges of a path; node
    // functions inside type() add nothing further.
    if (f.id == FunctionId::Type && inner->id == FunctionId::Relationships) {
      return path(p->alias, {.edges = GraphEdgeNeed{}, .edge_ids = true});
    }
    return {};
  }

  const GraphBindingSchema& schema_;
  GraphNeedsBuilder& needs_;
};

}  // namespace

std::string_view graph_need_group_name(GraphNeedGroup group) {
  switch (group) {
    case GraphNeedGroup::Verifier: return "verifier";
    case GraphNeedGroup::Residual: return "residual";
    case GraphNeedGroup::Order: return "order";
    case GraphNeedGroup::Output: return "output";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer.
  return "unknown";
}

EngineError graph_path_property_error(std::string_view alias) {
  return EngineError::invalid_operation(
      fmt::format("graph row property expression cannot reference path alias '{}'", alias));
}

// Brings a selection to the form the merges rely on: distinct, non-empty keys in order of first
// appearance, so [b, a, b] becomes [b, a]. None and All are rebuilt, which drops keys that came
// along with them. Keys with an empty list stays Keys and does not turn into None.
Result<PropertySelection> normalize_property_selection(const PropertySelection& s, GraphNeedGroup group) {
  switch (s.kind) {
    case PropertySelection::Kind::None: return PropertySelection::none();
    case PropertySelection::Kind::All:
      if (group != GraphNeedGroup::Output) return Err(all_outside_output(group));
      return PropertySelection::all();
    case PropertySelection::Kind::Keys: break;
  }
  PropertySelection out = PropertySelection::of_keys({});
  VS_TRY(append_distinct_keys(out.keys, s.keys));
  return out;
}

// Both sides are normalized before anything is written, so an error leaves `existing` unchanged.
// It also means that an empty incoming key fails even when `existing` is All and would have
// absorbed it.
Result<void> merge_property_selection(PropertySelection& existing, const PropertySelection& incoming,
                                      GraphNeedGroup group) {
  PropertySelection a = VS_TRY(normalize_property_selection(existing, group));
  PropertySelection b = VS_TRY(normalize_property_selection(incoming, group));
  using K = PropertySelection::Kind;
  // All absorbs everything, None gives way to the other side, and two key lists join with the
  // existing keys first: [a, b] and [b, c] give [a, b, c].
  if (a.kind == K::All || b.kind == K::All) {
    existing = PropertySelection::all();
  } else if (a.kind == K::None) {
    existing = std::move(b);
  } else if (b.kind == K::None) {
    // Even with nothing incoming the normalized copy is stored, so repeated keys in `existing`
    // disappear here.
    existing = std::move(a);
  } else {
    VS_TRY(append_distinct_keys(a.keys, b.keys));
    existing = std::move(a);
  }
  return {};
}

// The selection merge is the one step that can fail and runs first, so after an error neither the
// flags nor the vectors have changed.
Result<void> merge_node_need(GraphNodeNeed& existing, const GraphNodeNeed& incoming, GraphNeedGroup group) {
  VS_TRY(merge_property_selection(existing.props, incoming.props, group));
  existing.key = existing.key || incoming.key;
  existing.created_at = existing.created_at || incoming.created_at;
  // The enum values are treated as bit sets: merging 1 with 2 gives 3, and merging a value with
  // itself changes nothing.
  existing.vectors =
      static_cast<GraphVectorSelection>(static_cast<uint8_t>(existing.vectors) | static_cast<uint8_t>(incoming.vectors));
  return {};
}

Result<void> merge_edge_need(GraphEdgeNeed& existing, const GraphEdgeNeed& incoming, GraphNeedGroup group) {
  VS_TRY(merge_property_selection(existing.props, incoming.props, group));
  existing.created_at = existing.created_at || incoming.created_at;
  return {};
}

// The flags and the parts are written one after another into `existing`, so an error in `nodes`
// leaves `start` and `end` already merged. insert_need passes a copy for this reason; another
// caller that wants all or nothing has to do the same.
Result<void> merge_path_need(GraphPathNeed& existing, const GraphPathNeed& incoming, GraphNeedGroup group) {
  existing.node_ids = existing.node_ids || incoming.node_ids;
  existing.edge_ids = existing.edge_ids || incoming.edge_ids;
  VS_TRY(merge_optional_node(existing.start, incoming.start, group));
  VS_TRY(merge_optional_node(existing.end, incoming.end, group));
  VS_TRY(merge_optional_node(existing.nodes, incoming.nodes, group));
  return merge_optional_edge(existing.edges, incoming.edges, group);
}

// This and the four inserts below differ only in the map they choose; a repeated alias or
// occurrence merges with its entry, and an error leaves the map untouched.
Result<void> insert_node_property_need(GraphPropertyNeeds& needs, std::string_view alias, const GraphNodeNeed& need,
                                       GraphNeedGroup group) {
  return insert_need(needs.nodes, alias, need, group);
}

Result<void> insert_edge_property_need(GraphPropertyNeeds& needs, std::string_view alias, const GraphEdgeNeed& need,
                                       GraphNeedGroup group) {
  return insert_need(needs.edges, alias, need, group);
}

Result<void> insert_path_property_need(GraphPropertyNeeds& needs, std::string_view alias, const GraphPathNeed& need,
                                       GraphNeedGroup group) {
  return insert_need(needs.paths, alias, need, group);
}

// Unnamed edges have no alias, so the occurrence number is the key and must be the one the binding
// schema uses for the same piece.
Result<void> insert_hidden_edge_need(GraphPropertyNeeds& needs, uint64_t occurrence, const GraphEdgeNeed& need,
                                     GraphNeedGroup group) {
  return insert_need(needs.hidden_edges, occurrence, need, group);
}

Result<void> insert_hidden_path_need(GraphPropertyNeeds& needs, uint64_t occurrence, const GraphPathNeed& need,
                                     GraphNeedGroup group) {
  return insert_need(needs.hidden_paths, occurrence, need, group);
}

// Takes the set by value and normalizes it in place, so a caller that copies keeps its original on
// error and one that moves gives it up. The first invalid selection decides the error, with named
// entries checked before hidden ones.
Result<GraphPropertyNeeds> validate_property_needs(GraphPropertyNeeds needs, GraphNeedGroup group) {
  for (auto& [k, n] : needs.nodes) VS_TRY(normalize_in_place(n.props, group));
  for (auto& [k, e] : needs.edges) VS_TRY(normalize_in_place(e.props, group));
  for (auto& [k, p] : needs.paths) VS_TRY(validate_path(p, group));
  for (auto& [k, e] : needs.hidden_edges) VS_TRY(normalize_in_place(e.props, group));
  for (auto& [k, p] : needs.hidden_paths) VS_TRY(validate_path(p, group));
  return needs;
}

Result<void> merge_property_needs_sets(GraphPropertyNeeds& target, const GraphPropertyNeeds& added,
                                       GraphNeedGroup group) {
  // All five maps are merged into this copy and moved back at the end. If the paths fail, the
  // nodes and edges merged before them are discarded with it.
  GraphPropertyNeeds merged = target;
  VS_TRY(insert_all(merged.nodes, added.nodes, group));
  VS_TRY(insert_all(merged.edges, added.edges, group));
  VS_TRY(insert_all(merged.paths, added.paths, group));
  VS_TRY(insert_all(merged.hidden_edges, added.hidden_edges, group));
  VS_TRY(insert_all(merged.hidden_paths, added.hidden_paths, group));
  target = std::move(merged);
  return {};
}

// The position in the array is taken as the group, so the sets must stand in the order of the
// GraphNeedGroup values. All is accepted only in the set at the Output position.
Result<GraphPropertyNeedGroups> finalize_property_needs(GraphPropertyNeedGroups groups) {
  GraphPropertyNeedGroups out;
  for (size_t g = 0; g < groups.size(); ++g) {
    out[g] = VS_TRY(validate_property_needs(std::move(groups[g]), static_cast<GraphNeedGroup>(g)));
  }
  return out;
}

// Folds the three node parts into one need that covers them all: a `start` wanting key a and
// `nodes` wanting key b give [a, b]. Without a node part the result is empty, which differs from a
// need that asks for no field.
Result<std::optional<GraphNodeNeed>> merge_hydration_needs(const GraphPathNeed& path) {
  if (!path.start && !path.end && !path.nodes) return std::optional<GraphNodeNeed>();
  GraphNodeNeed merged;
  for (const auto* part : {&path.start, &path.end, &path.nodes}) {
    // Merged as Output so that a part selecting All is accepted, whichever group it was collected
    // for; All in one part then makes the whole result All.
    if (*part) VS_TRY(merge_node_need(merged, **part, GraphNeedGroup::Output));
  }
  return std::optional<GraphNodeNeed>(std::move(merged));
}

// A path has a single edge part, so there is nothing to combine; normalizing still removes
// repeated keys and reports an empty one.
Result<std::optional<GraphEdgeNeed>> hydration_need_from(const GraphPathNeed& path) {
  if (!path.edges) return std::optional<GraphEdgeNeed>();
  GraphEdgeNeed need{VS_TRY(normalize_property_selection(path.edges->props, GraphNeedGroup::Output)),
                     path.edges->created_at};
  return std::optional<GraphEdgeNeed>(std::move(need));
}

// Repeated texts collapse into one. The transparent comparator lets a caller look up a string_view
// without building a string.
std::set<std::string, std::less<>> build_sorted_key_set(const std::vector<std::string>& texts) {
  return std::set<std::string, std::less<>>(texts.begin(), texts.end());
}

Result<void> collect_expr_property_needs(const GraphExpr& expr, const GraphBindingSchema& schema,
                                         GraphPropertyNeeds& needs, GraphNeedGroup group) {
  GraphNeedsBuilder builder(group);
  // The result is held rather than returned at once, because the reads gathered so far must still
  // be merged. If both steps fail, the error of the walk is the one reported. A refusal by the
  // depth check leaves the builder empty, so nothing is added.
  Result<void> walked = collect_expr_property_needs(expr, schema, builder);
  // What the walk read before a failure stays.
  Result<void> merged = std::move(builder).merge_into(needs);
  return walked ? merged : walked;
}

Result<void> collect_expr_property_needs(const GraphExpr& expr, const GraphBindingSchema& schema,
                                         GraphNeedsBuilder& needs) {
  // Must come before the walk, which uses one stack frame or more per nesting level and has no
  // limit of its own.
  VS_TRY(check_graph_expr_depth(expr, nullptr));
  return ExprNeeds(schema, needs).walk(expr);
}

// Adds to the selection in place. insert_need copies the whole entry on each call, which would
// make many single-key reads of one alias costly; here such a read only appends.
Result<void> GraphNeedsBuilder::Selection::add(const PropertySelection& s, GraphNeedGroup group) {
  using K = PropertySelection::Kind;
  if (s.kind == K::None) return {};
  if (s.kind == K::All) {
    if (group != GraphNeedGroup::Output) return Err(all_outside_output(group));
    // Once All is set the single keys no longer matter, so both containers are emptied and later
    // keys are checked but not stored.
    kind = K::All;
    keys.clear();
    seen.clear();
    return {};
  }
  // All keys are checked before the first is stored, so an error leaves the selection as it was.
  for (const std::string& k : s.keys) {
    if (k.empty()) return Err(empty_property_key());
  }
  if (kind == K::All) return {};
  // Set even for an empty list, so adding Keys with no entries turns None into Keys, as
  // merge_property_selection does.
  kind = K::Keys;
  for (const std::string& k : s.keys) {
    // While `seen` is empty and fewer than 16 keys are held, a scan finds duplicates. The first
    // key that arrives with 16 held, new or repeated, fills `seen` from `keys`; from then on
    // `seen` is not empty and decides alone, so both must grow together.
    if (seen.empty() && keys.size() < kLinearKeyScan) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      continue;
    }
    if (seen.empty()) seen.insert(keys.begin(), keys.end());
    if (seen.insert(k).second) keys.push_back(k);
  }
  return {};
}

// Moves the keys out, so a selection can be taken once; a second call would find the list emptied.
PropertySelection GraphNeedsBuilder::Selection::take() {
  switch (kind) {
    case PropertySelection::Kind::None: return PropertySelection::none();
    case PropertySelection::Kind::All: return PropertySelection::all();
    case PropertySelection::Kind::Keys: break;
  }
  return PropertySelection::of_keys(std::move(keys));
}

// The entry of `alias` with `props` added to its selection; a first need
// that fails adds no entry.
template <typename Map>
Result<typename Map::mapped_type*> GraphNeedsBuilder::add_props(Map& map, std::string_view alias,
                                                                 const PropertySelection& props) {
  auto it = map.find(alias);
  // The new entry is built outside the map and stored only after its keys were accepted. The
  // returned pointer is meant for immediate use, before the map changes again.
  if (it == map.end()) {
    typename Map::mapped_type fresh;
    VS_TRY(fresh.props.add(props, group_));
    it = map.emplace(std::string(alias), std::move(fresh)).first;
  } else {
    VS_TRY(it->second.props.add(props, group_));
  }
  return &it->second;
}

// Flags are set only after the selection was accepted, so a refused need changes nothing. The
// vectors stay plain bits here and become the enum again in merge_into.
Result<void> GraphNeedsBuilder::node(std::string_view alias, const GraphNodeNeed& need) {
  Node* n = VS_TRY(add_props(nodes_, alias, need.props));
  n->key = n->key || need.key;
  n->created_at = n->created_at || need.created_at;
  n->vectors |= static_cast<uint8_t>(need.vectors);
  return {};
}

Result<void> GraphNeedsBuilder::edge(std::string_view alias, const GraphEdgeNeed& need) {
  Edge* e = VS_TRY(add_props(edges_, alias, need.props));
  e->created_at = e->created_at || need.created_at;
  return {};
}

// Paths go through the copying insert into `rest_`, which already has the final form; only nodes
// and edges have their own accumulators.
Result<void> GraphNeedsBuilder::path(std::string_view alias, const GraphPathNeed& need) {
  return insert_path_property_need(rest_, alias, need, group_);
}

Result<void> GraphNeedsBuilder::hidden_edge(uint64_t occurrence, const GraphEdgeNeed& need) {
  return insert_hidden_edge_need(rest_, occurrence, need, group_);
}

Result<void> GraphNeedsBuilder::hidden_path(uint64_t occurrence, const GraphPathNeed& need) {
  return insert_hidden_path_need(rest_, occurrence, need, group_);
}

// Callable only on an rvalue, because taking the selections uses the builder up. Aliases are
// committed one at a time, so an error part way leaves the earlier ones in `target`; the paths and
// hidden entries come last and go in as a whole or not at all.
Result<void> GraphNeedsBuilder::merge_into(GraphPropertyNeeds& target) && {
  for (auto& [alias, n] : nodes_) {
    GraphNodeNeed need{n.props.take(), n.key, n.created_at, static_cast<GraphVectorSelection>(n.vectors)};
    VS_TRY(insert_node_property_need(target, alias, need, group_));
  }
  for (auto& [alias, e] : edges_) {
    VS_TRY(insert_edge_property_need(target, alias, GraphEdgeNeed{e.props.take(), e.created_at}, group_));
  }
  return merge_property_needs_sets(target, rest_, group_);
}

namespace {

std::string_view flag(bool b) { return b ? "true" : "false"; }

// Writes the presence of the value as well, so an empty need prints as Some(...) and stays
// distinct from None.
template <typename T>
std::string optional_text(const std::optional<T>& v) {
  return v ? "Some(" + graph_debug_text(*v) + ")" : std::string("None");
}

// Alias keys are quoted and occurrence numbers are not. A length above 1 means that an entry
// already follows the opening brace, so the comma is skipped for the first entry and an empty map
// prints as {}.
template <typename Map>
std::string map_text(const Map& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ", ";
    if constexpr (std::is_same_v<typename Map::key_type, std::string>) {
      out += graph_debug_quoted(k);
    } else {
      out += std::to_string(k);
    }
    out += ": " + graph_debug_text(v);
  }
  return out + "}";
}

}  // namespace

// Doubled braces in the format string print as single ones.
std::string graph_debug_text(const GraphNodeNeed& n) {
  return fmt::format("GraphNodeNeed {{ props: {}, key: {}, created_at: {}, vectors: {} }}", graph_debug_text(n.props),
                     flag(n.key), flag(n.created_at), graph_enum_name(n.vectors));
}

std::string graph_debug_text(const GraphEdgeNeed& e) {
  return fmt::format("GraphEdgeNeed {{ props: {}, created_at: {} }}", graph_debug_text(e.props), flag(e.created_at));
}

std::string graph_debug_text(const GraphPathNeed& p) {
  return fmt::format("GraphPathNeed {{ start: {}, end: {}, nodes: {}, edges: {}, node_ids: {}, edge_ids: {} }}",
                     optional_text(p.start), optional_text(p.end), optional_text(p.nodes), optional_text(p.edges),
                     flag(p.node_ids), flag(p.edge_ids));
}

// Entries appear in the iteration order of the maps, so the text is only as stable as that order.
std::string graph_debug_text(const GraphPropertyNeeds& needs) {
  return fmt::format("GraphPropertyNeeds {{ nodes: {}, edges: {}, paths: {}, hidden_edges: {}, hidden_paths: {} }}",
                     map_text(needs.nodes), map_text(needs.edges), map_text(needs.paths),
                     map_text(needs.hidden_edges), map_text(needs.hidden_paths));
}

}  // namespace velstrand::query
