// Binding-row hydration in three phases, nodes, edges, paths: per alias,
// collect the ids its rows bind, fetch them once from the view's sources
// with the alias's need, convert each found row once, then merge the
// values into every row that binds one of them.
#include "query/exec/rows/binding_hydration.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/record_view.h"
#include "query/expr/element_access.h"
#include "query/expr/prop_value_walk.h"

namespace velstrand::query {

namespace {

PropertyNeeds fetch_props(const PropertySelection& s) {
  switch (s.kind) {
    case PropertySelection::Kind::None: return PropertyNeeds::none();
    case PropertySelection::Kind::Keys: return PropertyNeeds::of_keys(s.keys);
    case PropertySelection::Kind::All: return PropertyNeeds::all();
  }
  return PropertyNeeds::none();
}

// Labels, weight and updated_at have no switch here, since they come with a record's metadata row.
// The vector selection is passed on by its numeric value, so the enum's values have to match what
// the fetch expects in that byte.
NodeFetchOptions node_fetch_options(const GraphNodeNeed& need) {
  NodeFetchOptions o;
  o.props = fetch_props(need.props);
  o.include_key = need.key;
  o.include_created_at = need.created_at;
  o.vectors = static_cast<uint8_t>(need.vectors);
  return o;
}

EdgeFetchOptions edge_fetch_options(const GraphEdgeNeed& need) {
  EdgeFetchOptions o;
  o.props = fetch_props(need.props);
  o.include_created_at = need.created_at;
  return o;
}

// Names come out in the set's iteration order. One label id the catalog can't name fails the whole
// record instead of being left out.
Result<std::vector<std::string>> node_label_names(NodeId id, const NodeLabelSet& set, const LabelCatalog& labels) {
  std::vector<std::string> names;
  names.reserve(set.size());
  for (LabelId label : set) {
    const std::string* name = labels.node_label_name(label);
    if (name == nullptr) {
      return Err(EngineError::invalid_operation(
          fmt::format("node record {} references missing node label_id {}", id, label)));
    }
    names.push_back(*name);
  }
  return names;
}

// Whether the need reads only some properties besides what a record's
// metadata row holds (labels, weight, updated_at): such values are built
// straight from the visited records, with no row in between.
bool needs_only_listed_properties(const GraphNodeNeed& need) {
  return need.props.kind == PropertySelection::Kind::Keys && !need.key && !need.created_at &&
         need.vectors == GraphVectorSelection::None;
}

// The fetched values land in optionals for callers outside the slots, and
// in boxes for the slots, whose entries then take them without a move.
template <typename Value>
Value& place(std::optional<Value>& out) {
  return out.emplace();
}
template <typename Value>
Value& place(GraphBox<Value>& out) {
  out = GraphBox<Value>(Value{});
  return *out;
}

// The values node_value_from_row makes of the rows of such a need. A label
// error is the one of the first position that has one, after any error of
// the read, as when every row is fetched before any is converted.
template <typename Out>
Result<std::vector<Out>> visit_node_values(const ReadView& view, std::span<const NodeId> ids,
                                           const GraphNodeNeed& need, std::span<const uint64_t> segment_rows) {
  const std::vector<std::string>& keys = need.props.keys;
  std::vector<Out> out(ids.size());
  std::optional<EngineError> label_error;
  size_t label_error_at = SIZE_MAX;
  auto visit = [&](size_t i, const NodeLabelSet& set, int64_t updated_at, float weight,
                   std::span<const PropValue* const> values) {
    // The visit need not follow position order, because the lowest failing position is kept. After
    // an error at 5, position 8 is skipped, since the result is lost anyway, but 2 is still
    // checked and replaces the error if a label of its own can't be named.
    if (i > label_error_at) return;
    auto names = node_label_names(ids[i], set, *view.labels);
    if (!names) {
      label_error = std::move(names.error());
      label_error_at = i;
      return;
    }
    GraphNodeValue& v = place(out[i]);
    v.id = ids[i];
    v.labels = std::move(*names);
    // The map is created even when the node has none of the keys, so loaded but empty props differ
    // from props that were never loaded.
    GraphValueMap& props = v.props.emplace();
    size_t present = 0;
    for (const PropValue* value : values) present += value != nullptr;
    props.reserve(present);
    for (size_t k = 0; k < keys.size(); ++k) {
      // An absent property adds no entry instead of a Null one. values[k] belongs to keys[k].
      if (values[k] != nullptr) convert_prop_value_into(*values[k], props.emplace(keys[k], GraphValue()).first->second);
    }
    v.weight = weight;
    v.updated_at = updated_at;
  };
  VS_TRY(visit_node_properties(*view.sources, ids, keys, segment_rows, visit));
  if (label_error) return Err(std::move(*label_error));
  return out;
}

// The fetch of one node need, from the metadata rows `visibility` (when
// given) found for the ids.
template <typename Out>
Result<std::vector<Out>> fetch_node_values_seen(const ReadView& view, std::span<const NodeId> ids,
                                                const GraphNodeNeed& need, const VisibilityCache* visibility) {
  // Stays empty without visibility results; otherwise it holds one entry per id in the order of
  // ids, so that entry i describes ids[i] in both fetch paths below.
  std::vector<uint64_t> segment_rows;
  if (visibility != nullptr && !visibility->visible.empty()) {
    segment_rows.reserve(ids.size());
    for (NodeId id : ids) segment_rows.push_back(visibility->segment_row(id));
  }
  if (needs_only_listed_properties(need)) return visit_node_values<Out>(view, ids, need, segment_rows);
  auto rows = VS_TRY(fetch_nodes_by_ids(*view.sources, ids, node_fetch_options(need), segment_rows));
  std::vector<Out> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]) place(out[i]) = VS_TRY(node_value_from_row(ids[i], *rows[i], *view.labels));
  }
  return out;
}

template <typename Out>
Result<std::vector<Out>> fetch_edge_values_into(const ReadView& view, std::span<const EdgeId> ids,
                                                const GraphEdgeNeed& need) {
  auto rows = VS_TRY(fetch_edges_by_ids(*view.sources, ids, edge_fetch_options(need)));
  std::vector<Out> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]) place(out[i]) = VS_TRY(edge_value_from_row(ids[i], *rows[i], *view.labels));
  }
  return out;
}

// The converted values of sorted distinct `ids`, position by position;
// empty where no visible version exists.
template <typename Value>
struct FetchedValues {
  // values[i] belongs to ids[i]; the two must keep the same length and order, as position indexes
  // one with what it finds in the other.
  std::vector<uint64_t> ids;
  std::vector<GraphBox<Value>> values;

  // The pointer is into the box kept here, so it is good only until that box is moved out or the
  // struct goes away.
  const Value* find(uint64_t id) const {
    const uint32_t p = position(id);
    return p == UINT32_MAX ? nullptr : values[p].get();
  }
  // The position of id's value, UINT32_MAX when it has none.
  uint32_t position(uint64_t id) const {
    // Binary search, hence the sorted ids. With ids 3 and 8 and no visible version of 8,
    // position(3) is 0, position(8) lands on an empty box and gives UINT32_MAX, and so does
    // position(5), whose lower bound is 8.
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) return UINT32_MAX;
    const size_t p = static_cast<size_t>(it - ids.begin());
    return values[p] ? static_cast<uint32_t>(p) : UINT32_MAX;
  }
};

Result<FetchedValues<GraphNodeValue>> fetch_node_values(const ReadView& view, std::vector<NodeId> ids,
                                                        const GraphNodeNeed& need,
                                                        const VisibilityCache* visibility = nullptr) {
  FetchedValues<GraphNodeValue> out;
  // The fetch reads ids first, and only afterwards are they moved into the result; the other order
  // would fetch for an emptied list.
  out.values = VS_TRY(fetch_node_values_seen<GraphBox<GraphNodeValue>>(view, ids, need, visibility));
  out.ids = std::move(ids);
  return out;
}

Result<FetchedValues<GraphEdgeValue>> fetch_edge_values(const ReadView& view, std::vector<EdgeId> ids,
                                                        const GraphEdgeNeed& need) {
  FetchedValues<GraphEdgeValue> out;
  out.values = VS_TRY(fetch_edge_values_into<GraphBox<GraphEdgeValue>>(view, ids, need));
  out.ids = std::move(ids);
  return out;
}

}  // namespace

Result<std::vector<std::optional<GraphNodeValue>>> fetch_node_values_for_need(const ReadView& view,
                                                                              std::span<const NodeId> ids,
                                                                              const GraphNodeNeed& need) {
  return fetch_node_values_seen<std::optional<GraphNodeValue>>(view, ids, need, nullptr);
}

Result<std::vector<std::optional<GraphEdgeValue>>> fetch_edge_values_for_need(const ReadView& view,
                                                                              std::span<const EdgeId> ids,
                                                                              const GraphEdgeNeed& need) {
  return fetch_edge_values_into<std::optional<GraphEdgeValue>>(view, ids, need);
}

namespace {

// Binds the fetched value of every Bound slot at `slot` that has one; the
// binder merges it into what the slot holds. The last row to bind a value
// takes it whole, the others a copy: most values serve one row.
template <typename List, typename Value, typename Entry, typename Bind>
Result<void> merge_fetched(std::span<GraphBindingRow> rows, SlotRef slot, List GraphBindingRow::*member,
                           FetchedValues<Value>& fetched, Bind bind) {
  constexpr uint32_t kNone = UINT32_MAX;
  // at keeps each row's position in fetched, and uses counts the rows per value. Both are filled
  // before anything is bound, because the second loop moves boxes out and a moved-out box can no
  // longer be relied on to show that its id had a value.
  std::vector<uint32_t> at(rows.size(), kNone);
  std::vector<uint32_t> uses(fetched.ids.size(), 0);
  for (size_t r = 0; r < rows.size(); ++r) {
    const List& slots = rows[r].*member;
    // Slots in any other state are left as they are, and so are bound ids without a fetched value.
    if (slots.state(slot.index) != SlotState::Bound) continue;
    const uint32_t p = fetched.position(slots.id(slot.index));
    if (p == kNone) continue;
    at[r] = p;
    ++uses[p];
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    if (at[r] == kNone) continue;
    List& slots = rows[r].*member;
    const uint64_t id = slots.id(slot.index);
    GraphBox<Value>& value = fetched.values[at[r]];
    // Rows binding 7, 9 and 7 give uses of 2 and 1: the first row copies 7 and leaves 1, the
    // second moves 9 out, the third brings 7 to 0 and moves it. The decrement must happen exactly
    // once per counted row, or a box is moved while a later row still needs it.
    if (--uses[at[r]] == 0) {
      VS_TRY(bind(slots, slot.index, slot.kind, Entry(id, std::move(value))));
    } else {
      VS_TRY(bind(slots, slot.index, slot.kind, Entry(id, *value)));
    }
  }
  return {};
}

// Brings ids into the form FetchedValues needs; unique removes only neighbouring duplicates, so
// the sort must come first.
void sort_distinct(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

Result<void> hydrate_node_alias(const ReadView& view, std::span<GraphBindingRow> rows, SlotRef slot,
                                const GraphNodeNeed& need, const VisibilityCache* visibility) {
  // These ids go into FetchedValues unchanged, so they have to be sorted already when they are
  // returned here.
  auto ids = VS_TRY(collect_node_slot_ids(rows, slot.index, slot.kind));
  if (ids.empty()) return {};
  auto fetched = VS_TRY(fetch_node_values(view, std::move(ids), need, visibility));
  return merge_fetched<NodeSlotList, GraphNodeValue, NodeEntry>(rows, slot, &GraphBindingRow::node_slots, fetched,
                                                               bind_node_slot);
}

Result<void> hydrate_edge_alias(const ReadView& view, std::span<GraphBindingRow> rows, SlotRef slot,
                                const GraphEdgeNeed& need) {
  auto ids = VS_TRY(collect_edge_slot_ids(rows, slot.index, slot.kind));
  if (ids.empty()) return {};
  auto fetched = VS_TRY(fetch_edge_values(view, std::move(ids), need));
  return merge_fetched<EdgeSlotList, GraphEdgeValue, EdgeEntry>(rows, slot, &GraphBindingRow::edge_slots, fetched,
                                                               bind_edge_slot);
}

// Collects the ids of all rows' paths first, so a node or edge shared by several paths is fetched
// once, then rebuilds each path from entries. Paths take copies of the fetched values and leave
// the boxes in place, because the same id can occur again in another row or at another position of
// the path.
Result<void> hydrate_path_alias(const ReadView& view, std::span<GraphBindingRow> rows, SlotRef slot,
                                const GraphPathNeed& need) {
  const auto node_need = VS_TRY(merge_hydration_needs(need));
  const auto edge_need = VS_TRY(hydration_need_from(need));
  FetchedValues<GraphNodeValue> nodes;
  FetchedValues<GraphEdgeValue> edges;
  if (node_need) {
    std::vector<NodeId> ids;
    for (const GraphBindingRow& row : rows) {
      const RowPathValue* path = VS_TRY(lookup_path_slot(row, slot.index, slot.kind));
      if (path == nullptr || path->node_ids.empty()) continue;
      // The whole list includes both ends, so start and end add nothing here.
      if (need.nodes) {
        ids.insert(ids.end(), path->node_ids.begin(), path->node_ids.end());
        continue;
      }
      // A one-node path pushes the same id twice when both ends are needed; sort_distinct below
      // folds them.
      if (need.start) ids.push_back(path->node_ids.front());
      if (need.end) ids.push_back(path->node_ids.back());
    }
    sort_distinct(ids);
    if (!ids.empty()) nodes = VS_TRY(fetch_node_values(view, std::move(ids), *node_need));
  }
  if (edge_need) {
    std::vector<EdgeId> ids;
    for (const GraphBindingRow& row : rows) {
      const RowPathValue* path = VS_TRY(lookup_path_slot(row, slot.index, slot.kind));
      if (path != nullptr) ids.insert(ids.end(), path->edge_ids.begin(), path->edge_ids.end());
    }
    sort_distinct(ids);
    if (!ids.empty()) edges = VS_TRY(fetch_edge_values(view, std::move(ids), *edge_need));
  }
  for (GraphBindingRow& row : rows) {
    const RowPathValue* path = VS_TRY(lookup_path_slot(row, slot.index, slot.kind));
    if (path == nullptr) continue;
    std::vector<NodeEntry> node_entries;
    node_entries.reserve(path->node_ids.size());
    for (NodeId id : path->node_ids) {
      const GraphNodeValue* v = nodes.find(id);
      // An id with no value gets an entry of the id alone. For a path 4, 5, 6 with only start and
      // end needed, 4 and 6 are fetched and 5 stays a bare id, unless another row's path starts or
      // ends at 5.
      node_entries.push_back(v ? NodeEntry(id, *v) : NodeEntry(id));
    }
    std::vector<EdgeEntry> edge_entries;
    edge_entries.reserve(path->edge_ids.size());
    for (EdgeId id : path->edge_ids) {
      const GraphEdgeValue* v = edges.find(id);
      edge_entries.push_back(v ? EdgeEntry(id, *v) : EdgeEntry(id));
    }
    // The slot is overwritten only after the assembly has read the ids through path, which was
    // looked up in this same row.
    auto assembled = VS_TRY(
        build_synthetic_path(path->node_ids, path->edge_ids, std::move(node_entries), std::move(edge_entries)));
    VS_TRY(bind_path_slot(row.path_slots, slot.index, slot.kind, std::move(assembled)));
  }
  return {};
}

bool needs_anything(const GraphPathNeed& need) { return need.start || need.end || need.nodes || need.edges; }

}  // namespace

// Rows are changed in place, alias by alias, so after an error the aliases done before it keep
// their hydrated values, and a caller can take the rows as neither untouched nor complete.
Result<void> hydrate_binding_rows(const ReadView& view, std::span<GraphBindingRow> rows,
                                  const GraphBindingSchema& schema, const GraphPropertyNeeds& needs,
                                  const VisibilityCache* visibility) {
  for (const auto& [alias, need] : needs.nodes) {
    const SlotRef slot = lookup_binding_alias(schema, alias);
    // An alias the schema doesn't hold is passed over, not treated as an error.
    if (slot.kind == GraphBindingKind::NoSlot) continue;
    VS_TRY(hydrate_node_alias(view, rows, slot, need, visibility));
  }
  for (const auto& [alias, need] : needs.edges) {
    const SlotRef slot = lookup_binding_alias(schema, alias);
    if (slot.kind == GraphBindingKind::NoSlot) continue;
    VS_TRY(hydrate_edge_alias(view, rows, slot, need));
  }
  for (const auto& [alias, need] : needs.paths) {
    // A path need with nothing set would only rebuild each path from bare ids, so it is skipped
    // before the lookup.
    if (!needs_anything(need)) continue;
    const SlotRef slot = lookup_binding_alias(schema, alias);
    if (slot.kind == GraphBindingKind::NoSlot) continue;
    VS_TRY(hydrate_path_alias(view, rows, slot, need));
  }
  return {};
}

// Takes every field from the row whatever the need was; a field the fetch left unset carries over
// as the row has it.
Result<GraphNodeValue> node_value_from_row(NodeId id, const NodeRow& row, const LabelCatalog& labels) {
  GraphNodeValue v;
  v.id = id;
  v.labels = VS_TRY(node_label_names(id, row.labels, labels));
  v.key = row.key;
  v.props = convert_property_map(row.props);
  v.weight = row.weight;
  v.created_at = row.created_at;
  v.updated_at = row.updated_at;
  v.dense_vector = row.dense_vector;
  v.sparse_vector = row.sparse_vector;
  return v;
}

// The label is looked up before anything is copied, and an id the catalog can't name fails the
// edge, since an edge value has exactly one label.
Result<GraphEdgeValue> edge_value_from_row(EdgeId id, const EdgeRow& row, const LabelCatalog& labels) {
  const std::string* label = labels.edge_label_name(row.label_id);
  if (label == nullptr) {
    return Err(EngineError::invalid_operation(missing_edge_label_text(id, row.label_id)));
  }
  GraphEdgeValue v;
  v.id = id;
  v.from = row.from_id;
  v.to = row.to_id;
  v.label = *label;
  v.props = convert_property_map(row.props);
  v.weight = row.weight;
  v.created_at = row.created_at;
  v.updated_at = row.updated_at;
  v.valid_from = row.valid_from;
  v.valid_to = row.valid_to;
  return v;
}

// Each property is emplaced as a default value and then converted in place, which saves building a
// value elsewhere and moving it in. The hint at the end bears on speed, not on the resulting
// entries.
GraphValueMap convert_property_map(const PropMap& props) {
  GraphValueMap out;
  out.reserve(props.size());
  for (const auto& [k, e] : props) convert_prop_value_into(e, out.emplace_hint(out.end(), k, GraphValue())->second);
  return out;
}

}  // namespace velstrand::query
