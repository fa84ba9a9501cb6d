// The three projections share one walk: lists and maps are rebuilt element
// by element from an explicit stack (children pushed last first, so the
// first failure met is the first in value order), and every other value is
// handed to the projection's own leaf.
#include "query/exec/rows/output_projection.h"

#include <utility>
#include <vector>

#include "query/expr/element_access.h"

namespace velstrand::query {

namespace {

// The subjects that missing-field errors carry: an element read at a detail level is named by that
// level, one read by a selected projection by "selected", whichever fields were asked for.
constexpr std::string_view kCompactNode = "compact node element";
constexpr std::string_view kFullNode = "full node element";
constexpr std::string_view kCompactEdge = "compact edge element";
constexpr std::string_view kFullEdge = "full edge element";
constexpr std::string_view kSelectedNode = "selected node";
constexpr std::string_view kSelectedEdge = "selected edge";

// Raised when an item with the Auto projection meets the Projected output mode, which gives no
// field selection to apply.
EngineError projected_mode_error() {
  return EngineError::invalid_operation("graph row projected output mode requires selected return projections");
}

// Covers a node, edge or path met under a selection of another kind, and also a non-null scalar
// under any selection.
EngineError selected_kind_error() {
  return EngineError::invalid_operation("graph row selected projection kind does not match expression value");
}

// Null and the six scalar variants, moved across; false for the others.
bool move_scalar(RowValue& s, GraphValue& d) {
  // String and bytes payloads are moved, so the source is spent after a true return. On false
  // neither side has been touched, and the caller can still take the element out of the source.
  switch (s.kind()) {
    case RowValueKind::Null: d = GraphValue::null(); return true;
    case RowValueKind::Bool: d = GraphValue::boolean(s.as_bool()); return true;
    case RowValueKind::Int: d = GraphValue::int64(s.as_int()); return true;
    case RowValueKind::UInt: d = GraphValue::uint64(s.as_uint()); return true;
    case RowValueKind::Float: d = GraphValue::float64(s.as_float()); return true;
    case RowValueKind::String: d = GraphValue::string(std::move(s.as_string())); return true;
    case RowValueKind::Bytes: d = GraphValue::bytes(std::move(s.as_bytes())); return true;
    default: return false;
  }
}

// Rebuilds the list and map structure of `value`; `leaf(RowValue&)` gives
// the output of every other value.
template <typename Leaf>
Result<GraphValue> walk(RowValue value, Leaf&& leaf) {
  // Most values are one leaf: they need no stack.
  if (value.kind() != RowValueKind::List && value.kind() != RowValueKind::Map) return leaf(value);
  // Stays in place until the walk ends: the stack holds raw pointers into this value and into the
  // by-value parameter. A failing leaf leaves the function at once, dropping the partly built
  // result.
  GraphValue out;
  // Pairs a source value with the slot its output goes to. For [1, [2, 3]] the inner list is
  // pushed before 1, so 1 is popped first, then the inner list, which pushes 3 and then 2: the
  // leaves run 1, 2, 3.
  std::vector<std::pair<RowValue*, GraphValue*>> todo{{&value, &out}};
  while (!todo.empty()) {
    // Copied out before the pop, because the pushes below may reallocate the stack.
    auto [s, d] = todo.back();
    todo.pop_back();
    if (s->kind() == RowValueKind::List) {
      auto& from = s->as_list();
      // The list is made at its final size before element addresses are queued, so it never grows
      // under them. An empty source list still yields an empty list, with nothing queued.
      auto& to = d->v.emplace<7>(from.size());
      for (size_t i = from.size(); i > 0; --i) todo.emplace_back(&from[i - 1], &to[i - 1]);
    } else if (s->kind() == RowValueKind::Map) {
      auto& from = s->as_map();
      auto& to = d->v.emplace<8>();
      to.reserve(from.size());  // the queued pointers must stay valid
      // Entries come in the source's order, so the end is the right hint. The placeholder values
      // are filled when their pairs are popped.
      for (auto& [k, e] : from) to.emplace_hint(to.end(), std::move(k), GraphValue());
      // Source and output entries are paired by position, not by key, since the source keys may
      // have been moved from by now. This relies on both maps keeping the same order.
      for (size_t i = from.size(); i > 0; --i) {
        todo.emplace_back(&(from.begin() + (i - 1))->second, &(to.begin() + (i - 1))->second);
      }
    } else {
      *d = VS_TRY(leaf(*s));
    }
  }
  return out;
}

// One field an output reads of a loaded record, when `wanted`.
template <typename Record, typename T>
struct RecordField {
  // One member pointer serves both sides of the move, as the loaded record and the output are of
  // the same type.
  std::optional<T> Record::*member;
  std::string_view name;
  // When false the field is neither checked nor moved: a record that lacks it is no error, and the
  // output keeps its default.
  bool wanted;
};

// Lets the compiler deduce the field type from the member pointer, so one call can mix fields of
// different types.
template <typename Record, typename T>
RecordField<Record, T> record_field(std::optional<T> Record::*member, std::string_view name, bool wanted = true) {
  return {member, name, wanted};
}

// Moves each wanted field of the loaded record into `out`, in order; the
// missing-field error of `subject` names the first one the record lacks.
template <typename Record, typename... T>
Result<void> take_fields(GraphBox<Record>& record, Record& out, std::string_view element, std::string_view subject,
                         RecordField<Record, T>... fields) {
  // Set by the one field that fails. It views the field's name, so no copy is made.
  std::string_view missing;
  auto take = [&](auto f) {
    if (!f.wanted) return true;
    // A record that was not loaded at all is reported under the first wanted field's name. With no
    // field wanted, a null record passes.
    if (!record || !((*record).*f.member)) {
      missing = f.name;
      return false;
    }
    // A moved-from optional still counts as present, so naming a field twice for one record would
    // pass the check above and hand on a spent value.
    out.*f.member = std::move((*record).*f.member);
    return true;
  };
  // The fold runs left to right and stops at the first false, so the fields after a missing one
  // are not moved.
  if ((take(fields) && ...)) return {};
  return Err(missing_loaded_field_error(element, subject, missing));
}

// An element at `detail`: the id always; at Compact and Full its record
// must be loaded, and `take` moves the detail's fields out of it (`full`
// tells the two apart) under the detail's subject.
template <typename Value, typename Id, typename Take>
Result<Value> element_at_detail(Id id, const GraphBox<Value>& record, GraphElementDetail detail,
                                std::string_view element, std::string_view full_subject,
                                std::string_view compact_subject, Take take) {
  Value out;
  out.id = id;
  // Returns before the record is looked at, so an entry that carries just an id is enough here.
  if (detail == GraphElementDetail::IdOnly) return out;
  const bool full = detail == GraphElementDetail::Full;
  const std::string_view subject = full ? full_subject : compact_subject;
  // Checked ahead of the fields so that an absent record is reported as "element" rather than as
  // its first field, and so that the callback may dereference it.
  if (!record) return Err(missing_loaded_field_error(element, subject, "element"));
  VS_TRY(take(out, subject, full));
  return out;
}

Result<GraphValue> path_elements(RowPathValue path, GraphElementDetail detail, bool include_vectors) {
  GraphPathValue out;
  out.node_ids = std::move(path.node_ids);
  out.edge_ids = std::move(path.edge_ids);
  // At IdOnly the node and edge lists stay absent. At the other details they are present even when
  // the path has no edges, and nodes are converted first, so a bad node is reported ahead of a bad
  // edge.
  if (detail != GraphElementDetail::IdOnly) {
    auto& nodes = out.nodes.emplace();
    nodes.reserve(path.nodes.size());
    for (NodeEntry& e : path.nodes) nodes.push_back(VS_TRY(node_element(std::move(e), detail, include_vectors)));
    auto& edges = out.edges.emplace();
    edges.reserve(path.edges.size());
    for (EdgeEntry& e : path.edges) edges.push_back(VS_TRY(edge_element(std::move(e), detail)));
  }
  return GraphValue::path(std::move(out));
}

// Unlike the detail form, the ids are an option here like the rest: the four parts are chosen
// independently, and a part not asked for keeps its default. The node and edge selections apply to
// each element along the path.
Result<GraphValue> path_selected(RowPathValue path, const GraphSelectedPathProjection& s, bool include_vectors) {
  GraphPathValue out;
  if (s.node_ids) out.node_ids = std::move(path.node_ids);
  if (s.edge_ids) out.edge_ids = std::move(path.edge_ids);
  if (s.nodes) {
    auto& nodes = out.nodes.emplace();
    nodes.reserve(path.nodes.size());
    for (NodeEntry& e : path.nodes) nodes.push_back(VS_TRY(select_node_fields(std::move(e), *s.nodes, include_vectors)));
  }
  if (s.edges) {
    auto& edges = out.edges.emplace();
    edges.reserve(path.edges.size());
    for (EdgeEntry& e : path.edges) edges.push_back(VS_TRY(select_edge_fields(std::move(e), *s.edges)));
  }
  return GraphValue::path(std::move(out));
}

}  // namespace

Result<GraphValue> project_row_value(RowValue value, const GraphItemProjection& projection,
                                     const GraphOutputOptions& options) {
  // Null is settled before the projection is looked at, so a null value gives null even where the
  // Auto projection would fail in Projected mode.
  if (value.is_null()) return GraphValue::null();
  switch (projection.kind()) {
    // Auto leaves the choice to the request's output mode, and Elements then means Full detail.
    // The explicit projections below ignore the mode and take just the vector flag from the
    // options.
    case GraphItemProjection::Kind::Auto:
      switch (options.mode) {
        case GraphOutputMode::Ids: return project_value_ids(std::move(value));
        case GraphOutputMode::Elements:
          return project_value_elements(std::move(value), GraphElementDetail::Full, options.include_vectors);
        case GraphOutputMode::Projected: return Err(projected_mode_error());
      }
      return Err(projected_mode_error());
    case GraphItemProjection::Kind::IdOnly: return project_value_ids(std::move(value));
    case GraphItemProjection::Kind::Element:
      return project_value_elements(std::move(value), std::get<GraphElementDetail>(projection.v),
                                    options.include_vectors);
    case GraphItemProjection::Kind::Selected:
      return project_value_selected(std::move(value), std::get<GraphSelectedProjection>(projection.v),
                                    options.include_vectors);
  }
  // Reached when the kind matches none of the cases above.
  return Err(selected_kind_error());
}

GraphValue project_value_ids(RowValue value) {
  auto out = walk(std::move(value), [](RowValue& s) -> Result<GraphValue> {
    GraphValue d;
    if (move_scalar(s, d)) return d;
    switch (s.kind()) {
      case RowValueKind::Node: return GraphValue::node_id(s.as_node().id);
      case RowValueKind::Edge: return GraphValue::edge_id(s.as_edge().id);
      // Scalars, nodes and edges are handled above, and the walk keeps lists and maps to itself,
      // so what remains is a path. Its loaded nodes and edges, if present, are dropped.
      default: {
        RowPathValue p = std::move(s).take_path();
        GraphPathValue ids;
        ids.node_ids = std::move(p.node_ids);
        ids.edge_ids = std::move(p.edge_ids);
        return GraphValue::path(std::move(ids));
      }
    }
  });
  return std::move(*out);  // the leaf never fails
}

// Converts a value that holds no graph element at any depth: [1, [null, 2]] comes back rebuilt,
// while [1, node] gives nullopt. The input is consumed in both cases.
std::optional<GraphValue> project_value_scalar(RowValue value) {
  Result<GraphValue> out = walk(std::move(value), [](RowValue& s) -> Result<GraphValue> {
    GraphValue d;
    if (move_scalar(s, d)) return d;
    // The text is not seen by callers; the error just ends the walk and becomes nullopt.
    return Err(EngineError::invalid_operation("graph element"));
  });
  if (!out) return std::nullopt;
  return std::move(*out);
}

// At IdOnly a node still comes out as a node value with its id set, not as the bare node id that
// project_value_ids gives.
Result<GraphValue> project_value_elements(RowValue value, GraphElementDetail detail, bool include_vectors) {
  return walk(std::move(value), [&](RowValue& s) -> Result<GraphValue> {
    GraphValue d;
    if (move_scalar(s, d)) return d;
    switch (s.kind()) {
      case RowValueKind::Node:
        return GraphValue::node(VS_TRY(node_element(std::move(s).take_node(), detail, include_vectors)));
      case RowValueKind::Edge: return GraphValue::edge(VS_TRY(edge_element(std::move(s).take_edge(), detail)));
      default: return path_elements(std::move(s).take_path(), detail, include_vectors);
    }
  });
}

Result<GraphNodeValue> node_element(NodeEntry entry, GraphElementDetail detail, bool include_vectors) {
  // Refers into the by-value entry, which outlives the callback because element_at_detail runs it
  // before returning.
  GraphBox<GraphNodeValue>& record = entry.node;
  return element_at_detail(
      entry.id, record, detail, "node", kFullNode, kCompactNode,
      [&](GraphNodeValue& out, std::string_view subject, bool full) -> Result<void> {
        // Taken at both details and ahead of the Full fields, so a record lacking both key and
        // props is reported for key.
        VS_TRY(take_fields(record, out, "node", subject, record_field(&GraphNodeValue::labels, "labels"),
                           record_field(&GraphNodeValue::key, "key")));
        if (!full) return {};
        VS_TRY(take_fields(record, out, "node", subject, record_field(&GraphNodeValue::props, "props"),
                           record_field(&GraphNodeValue::weight, "weight"),
                           record_field(&GraphNodeValue::created_at, "created_at"),
                           record_field(&GraphNodeValue::updated_at, "updated_at")));
        // Vectors go across without a presence check: a node that has none is not an error.
        if (include_vectors) {
          out.dense_vector = std::move(record->dense_vector);
          out.sparse_vector = std::move(record->sparse_vector);
        }
        return {};
      });
}

// Takes the endpoints and label at both details; the validity bounds are required at Full alone.
Result<GraphEdgeValue> edge_element(EdgeEntry entry, GraphElementDetail detail) {
  GraphBox<GraphEdgeValue>& record = entry.edge;
  return element_at_detail(
      entry.id, record, detail, "edge", kFullEdge, kCompactEdge,
      [&](GraphEdgeValue& out, std::string_view subject, bool full) -> Result<void> {
        VS_TRY(take_fields(record, out, "edge", subject, record_field(&GraphEdgeValue::from, "from"),
                           record_field(&GraphEdgeValue::to, "to"), record_field(&GraphEdgeValue::label, "label")));
        if (!full) return {};
        return take_fields(record, out, "edge", subject, record_field(&GraphEdgeValue::props, "props"),
                           record_field(&GraphEdgeValue::weight, "weight"),
                           record_field(&GraphEdgeValue::created_at, "created_at"),
                           record_field(&GraphEdgeValue::updated_at, "updated_at"),
                           record_field(&GraphEdgeValue::valid_from, "valid_from"),
                           record_field(&GraphEdgeValue::valid_to, "valid_to"));
      });
}

Result<GraphValue> project_value_selected(RowValue value, const GraphSelectedProjection& selection,
                                          bool include_vectors) {
  return walk(std::move(value), [&](RowValue& s) -> Result<GraphValue> {
    switch (s.kind()) {
      // The null check in project_row_value sees just the outermost value; this one lets nulls
      // inside lists and maps through. Under a node selection [node, null] works, while [node, 5]
      // fails.
      case RowValueKind::Null: return GraphValue::null();
      case RowValueKind::Node:
        // A selection of another kind falls out of the switch to the error below, and the element
        // is not taken.
        if (const auto* n = std::get_if<GraphSelectedNodeProjection>(&selection)) {
          return GraphValue::node(VS_TRY(select_node_fields(std::move(s).take_node(), *n, include_vectors)));
        }
        break;
      case RowValueKind::Edge:
        if (const auto* e = std::get_if<GraphSelectedEdgeProjection>(&selection)) {
          return GraphValue::edge(VS_TRY(select_edge_fields(std::move(s).take_edge(), *e)));
        }
        break;
      case RowValueKind::Path:
        if (const auto* p = std::get_if<GraphSelectedPathProjection>(&selection)) {
          return path_selected(std::move(s).take_path(), *p, include_vectors);
        }
        break;
      default: break;
    }
    return Err(selected_kind_error());
  });
}

Result<GraphNodeValue> select_node_fields(NodeEntry entry, const GraphSelectedNodeProjection& s,
                                          bool include_vectors) {
  GraphNodeValue out;
  auto& record = entry.node;
  // The id comes from the entry, not the record, so a selection of the id alone works on an entry
  // whose record was not loaded.
  if (s.id) out.id = entry.id;
  VS_TRY(take_fields(record, out, "node", kSelectedNode, record_field(&GraphNodeValue::labels, "labels", s.labels),
                     record_field(&GraphNodeValue::key, "key", s.key)));
  // Props sit between the two field groups so that the first missing field is reported in the
  // order labels, key, props, weight, timestamps. A null pointer stands for an absent record and
  // matters just when props are selected.
  out.props = VS_TRY(select_property_map(record ? &record->props : nullptr, s.props, "node", kSelectedNode));
  VS_TRY(take_fields(record, out, "node", kSelectedNode, record_field(&GraphNodeValue::weight, "weight", s.weight),
                     record_field(&GraphNodeValue::created_at, "created_at", s.created_at),
                     record_field(&GraphNodeValue::updated_at, "updated_at", s.updated_at)));
  // The request's flag overrides the selection: with it off, selected vectors are left out without
  // an error.
  if (include_vectors && s.vectors != GraphVectorSelection::None) {
    // The steps above let a null record pass when none of their fields is wanted, so it has to be
    // checked here before the dereferences.
    if (!record) return Err(missing_loaded_field_error("node", kSelectedNode, "element"));
    // The selection is tested bit by bit, so a value carrying both bits moves both vectors.
    const auto bits = static_cast<uint8_t>(s.vectors);
    if (bits & static_cast<uint8_t>(GraphVectorSelection::Dense)) out.dense_vector = std::move(record->dense_vector);
    if (bits & static_cast<uint8_t>(GraphVectorSelection::Sparse)) out.sparse_vector = std::move(record->sparse_vector);
  }
  return out;
}

// Follows the same order as the node form, with the endpoints and label first and the validity
// bounds last. Path projection calls it for the edges along a path too.
Result<GraphEdgeValue> select_edge_fields(EdgeEntry entry, const GraphSelectedEdgeProjection& s) {
  GraphEdgeValue out;
  auto& record = entry.edge;
  constexpr std::string_view e = "edge";
  if (s.id) out.id = entry.id;
  VS_TRY(take_fields(record, out, e, kSelectedEdge, record_field(&GraphEdgeValue::from, "from", s.from),
                     record_field(&GraphEdgeValue::to, "to", s.to), record_field(&GraphEdgeValue::label, "label", s.label)));
  out.props = VS_TRY(select_property_map(record ? &record->props : nullptr, s.props, e, kSelectedEdge));
  VS_TRY(take_fields(record, out, e, kSelectedEdge, record_field(&GraphEdgeValue::weight, "weight", s.weight),
                     record_field(&GraphEdgeValue::created_at, "created_at", s.created_at),
                     record_field(&GraphEdgeValue::updated_at, "updated_at", s.updated_at),
                     record_field(&GraphEdgeValue::valid_from, "valid_from", s.valid_from),
                     record_field(&GraphEdgeValue::valid_to, "valid_to", s.valid_to)));
  return out;
}

Result<std::optional<GraphValueMap>> select_property_map(std::optional<GraphValueMap>* loaded,
                                                         const PropertySelection& selection,
                                                         std::string_view element, std::string_view subject) {
  // No selection gives an absent map and does not look at the loaded one, so props need not have
  // been loaded. A key selection that matches nothing gives a present but empty map instead.
  if (selection.kind == PropertySelection::Kind::None) return std::optional<GraphValueMap>();
  if (loaded == nullptr || !*loaded) return Err(missing_loaded_field_error(element, subject, "props"));
  // Moves the whole map out, leaving the record's props spent.
  if (selection.kind == PropertySelection::Kind::All) return std::optional<GraphValueMap>(std::move(**loaded));
  GraphValueMap out;
  for (const std::string& key : selection.keys) {
    auto it = (*loaded)->find(key);
    // A key the element lacks is skipped, not an error. A repeated key is skipped too, as its
    // value has already been moved out: keys a, z, a over {a: 1, b: 2} give {a: 1}.
    if (it == (*loaded)->end() || out.contains(key)) continue;
    out.emplace(key, std::move(it->second));
  }
  return std::optional<GraphValueMap>(std::move(out));
}

}  // namespace velstrand::query
