// Copy and destruction of the value unions through the value_tree walks:
// each union names its direct children (list elements, map values, and for
// GraphValue the property values of hydrated elements) and copies itself
// one level at a time.
#include "query/expr/graph_value.h"

#include <fmt/format.h>

#include "query/expr/element_fields.h"

namespace velstrand::query {

// Supplies the hooks that let the value_tree walks copy and destroy nested values without
// recursion, plus the nesting-limit error and the kind names used in messages. For destruction,
// has_children tells whether a value holds anything and take_children moves the children into a
// caller's vector, leaving their containers empty. For copying, copy_shallow rebuilds one level
// and queues a (source, destination) pair per child, to be filled later. The queued pointers refer
// into containers that are still being built, so these must reach full size before the first pair
// is queued.
EngineError value_nesting_error() {
  return EngineError::invalid_operation(
      fmt::format("graph row value nests deeper than {} levels", kMaxRequestNesting));
}

namespace {

// List and map children of RowValue: variants 7 and 8.
template <typename T>
bool list_or_map_has_children(const T& x) {
  if (x.v.index() == 7) return !x.as_list().empty();
  if (x.v.index() == 8) return !x.as_map().empty();
  return false;
}

template <typename T>
void take_list_or_map_children(T& x, std::vector<T>& out) {
  if (x.v.index() == 7) {
    auto& list = x.as_list();
    for (auto& e : list) out.push_back(std::move(e));
    // Emptying the container makes has_children() false, so the same value offers no children a
    // second time.
    list.clear();
  } else if (x.v.index() == 8) {
    auto& map = x.as_map();
    for (auto& [k, e] : map) out.push_back(std::move(e));
    map.clear();
  }
}

// Copies `src` except for its list elements and map values, which stay
// default and are queued.
template <typename T>
void copy_list_or_map_shallow(T& dst, const T& src, std::vector<std::pair<const T*, T*>>& todo) {
  if (src.v.index() == 7) {
    const auto& from = src.as_list();
    // Sized at once with Null elements and never resized, so the queued addresses hold. For [1,
    // [2]] this creates two Nulls and queues two pairs; the 2 is queued only when the second pair
    // is itself copied.
    auto& to = dst.v.template emplace<7>(from.size());
    for (size_t i = 0; i < from.size(); ++i) todo.emplace_back(&from[i], &to[i]);
  } else if (src.v.index() == 8) {
    const auto& from = src.as_map();
    auto& to = dst.v.template emplace<8>();
    to.reserve(from.size());  // the queued pointers must stay valid
    for (const auto& [k, e] : from) {
      // The source iterates in ascending key order, so the end is the right hint for each
      // insertion.
      auto it = to.emplace_hint(to.end(), k, T());
      todo.emplace_back(&e, &it->second);
    }
  } else {
    // Must not be reached with a list or map: assigning one here would copy its elements through
    // their own copy operations, bringing recursion back.
    dst.v = src.v;
  }
}

using GraphTodo = std::vector<std::pair<const GraphValue*, GraphValue*>>;

void take_props(std::optional<GraphValueMap>& props, std::vector<GraphValue>& out) {
  if (!props) return;
  for (auto& [k, e] : *props) out.push_back(std::move(e));
  // The map is emptied but stays present, as an absent map means the properties were not loaded.
  props->clear();
}

void copy_props_shallow(std::optional<GraphValueMap>& dst, const std::optional<GraphValueMap>& src,
                        GraphTodo& todo) {
  // Absent properties stay absent, while a present but empty map is still created below, so copies
  // keep the two apart.
  if (!src) return;
  auto& to = dst.emplace();
  to.reserve(src->size());  // the queued pointers must stay valid
  for (const auto& [k, e] : *src) {
    auto it = to.emplace_hint(to.end(), k, GraphValue());
    todo.emplace_back(&e, &it->second);
  }
}

// Nodes and edges alike: the property map queues its values, every other
// field copies whole.
template <typename Element>
void copy_element_shallow(Element& d, const Element& s, GraphTodo& todo) {
  // Properties and the staged flag are handled separately below. A field added to an element must
  // be covered by one of these three steps or copies lose it.
  for_each_plain_field(d, s, [](auto& to, const auto& from) { to = from; });
  copy_props_shallow(d.props, s.props, todo);
  d.staged = s.staged;
}

bool props_nonempty(const std::optional<GraphValueMap>& props) { return props && !props->empty(); }

}  // namespace

// --- GraphValue ---

GraphValue& GraphValue::operator=(const GraphValue& other) { return value_tree::copy_assign(*this, other); }

void GraphValue::drop_children() { value_tree::drop_children(*this); }

bool GraphValue::has_children() const {
  switch (kind()) {
    case GraphValueKind::List: return !as_list().empty();
    case GraphValueKind::Map: return !as_map().empty();
    case GraphValueKind::Node: {
      const auto& box = node_box();
      // The box is empty after a move, hence the test before looking inside.
      return box && props_nonempty(box->props);
    }
    case GraphValueKind::Edge: {
      const auto& box = edge_box();
      return box && props_nonempty(box->props);
    }
    case GraphValueKind::Path: {
      const auto& box = path_box();
      // A coarse answer: hydrated nodes or edges count even when none of them has a property, so
      // take_children may then yield nothing.
      return box && (box->nodes || box->edges);
    }
    default: return false;
  }
}

void GraphValue::take_children(std::vector<GraphValue>& out) {
  switch (kind()) {
    case GraphValueKind::List: {
      auto& list = as_list();
      for (auto& e : list) out.push_back(std::move(e));
      list.clear();
      break;
    }
    case GraphValueKind::Map: {
      auto& map = as_map();
      for (auto& [k, e] : map) out.push_back(std::move(e));
      map.clear();
      break;
    }
    // The box is dereferenced untested, so has_children() must have returned true first.
    case GraphValueKind::Node: take_props(node_box()->props, out); break;
    case GraphValueKind::Edge: take_props(edge_box()->props, out); break;
    case GraphValueKind::Path: {
      auto& path = *path_box();
      if (path.nodes) {
        // Path elements are not GraphValues themselves, so their property values become direct
        // children of the path.
        for (auto& n : *path.nodes) take_props(n.props, out);
      }
      if (path.edges) {
        for (auto& e : *path.edges) take_props(e.props, out);
      }
      break;
    }
    default: break;
  }
}

void GraphValue::copy_shallow(const GraphValue& src, GraphTodo& todo) {
  switch (src.kind()) {
    case GraphValueKind::List:
    case GraphValueKind::Map: copy_list_or_map_shallow(*this, src, todo); break;
    // Starts from an empty element rather than a copy of the source, whose property map would
    // otherwise be copied recursively.
    case GraphValueKind::Node: copy_element_shallow(*v.emplace<11>(GraphNodeValue{}), *src.node_box(), todo); break;
    case GraphValueKind::Edge: copy_element_shallow(*v.emplace<12>(GraphEdgeValue{}), *src.edge_box(), todo); break;
    case GraphValueKind::Path: {
      const auto& s = *src.path_box();
      auto& d = *v.emplace<13>(GraphPathValue{});
      d.node_ids = s.node_ids;
      d.edge_ids = s.edge_ids;
      if (s.nodes) {
        // An empty but present vector stays present, with size 0.
        auto& nodes = d.nodes.emplace(s.nodes->size());
        for (size_t i = 0; i < nodes.size(); ++i) copy_element_shallow(nodes[i], (*s.nodes)[i], todo);
      }
      if (s.edges) {
        auto& edges = d.edges.emplace(s.edges->size());
        for (size_t i = 0; i < edges.size(); ++i) copy_element_shallow(edges[i], (*s.edges)[i], todo);
      }
      break;
    }
    default: v = src.v; break;
  }
}

// --- RowValue ---

RowValue& RowValue::operator=(const RowValue& other) { return value_tree::copy_assign(*this, other); }

void RowValue::drop_children() { value_tree::drop_children(*this); }

bool RowValue::has_children() const { return list_or_map_has_children(*this); }
void RowValue::take_children(std::vector<RowValue>& out) { take_list_or_map_children(*this, out); }
// Nodes, edges and paths are copied whole here. Their properties are GraphValues, not RowValues,
// so they never enter this queue and are copied by GraphValue's own walk.
void RowValue::copy_shallow(const RowValue& src, std::vector<std::pair<const RowValue*, RowValue*>>& todo) {
  copy_list_or_map_shallow(*this, src, todo);
}

std::string_view row_value_kind_name(RowValueKind kind) {
  switch (kind) {
    case RowValueKind::Null: return "Null";
    case RowValueKind::Bool: return "Bool";
    case RowValueKind::Int: return "Int";
    case RowValueKind::UInt: return "UInt";
    case RowValueKind::Float: return "Float";
    case RowValueKind::String: return "String";
    case RowValueKind::Bytes: return "Bytes";
    case RowValueKind::List: return "List";
    case RowValueKind::Map: return "Map";
    case RowValueKind::Node: return "Node";
    case RowValueKind::Edge: return "Edge";
    case RowValueKind::Path: return "Path";
  }
  // Reached only by a number outside the enumeration, cast to the kind.
  return "?";
}

}  // namespace velstrand::query
