// What an expression evaluated on a mutation row reads: the aliases of the
// row as the statement has staged them (created elements as their CREATE
// made them, existing ones as their staged copies in the statement's
// caches), and the value of an expression slot, taken from the row or
// evaluated on it.
#include <fmt/format.h>

#include "gql/session/gql_mutation_apply.h"
#include "gql/syntax/gql_names.h"
#include "query/exec/rows/binding_hydration.h"
#include "query/expr/gql_values.h"

namespace velstrand::gql {

using query::GqlValue;
using query::GraphEdgeValue;
using query::GraphNodeValue;
using query::GraphPathValue;
using query::GraphValue;

namespace {

// Reports a bound id whose element is not in the statement's cache. Callers keep this apart from
// an alias bound to nothing, which gives null, so that a gap in the cache is not shown as a
// missing value.
EngineError not_hydrated(std::string_view kind, uint64_t id) {
  return EngineError::invalid_operation(fmt::format("GQL mutation RETURN {} {} was not hydrated", kind, id));
}

// A missing property reads as null and is not an error.
GqlValue prop_or_null(const PropMap& props, std::string_view key) {
  auto it = props.find(key);
  return it == props.end() ? GqlValue::null() : query::prop_value_to_gql_value(it->second);
}

// A template, so that it takes both the node ids and the edge ids of a path.
GqlValue id_list(const auto& ids) {
  GqlValue::List out;
  out.reserve(ids.size());
  for (uint64_t id : ids) out.push_back(GqlValue::uint64(id));
  return GqlValue::list(std::move(out));
}

}  // namespace

// Copies nested values with an explicit work list instead of recursion, so deep nesting does not
// use up the call stack. Each entry pairs a source with the slot it fills; for [1, [2]] the outer
// list gets two slots, then each slot is filled when its pair is popped. On false, `out` may be
// partly written and must not be used.
bool gql_scalar_to_graph_value(const GqlValue& root, GraphValue& out) {
  std::vector<std::pair<const GqlValue*, GraphValue*>> todo{{&root, &out}};
  while (!todo.empty()) {
    auto [src, dst] = todo.back();
    todo.pop_back();
    // The case numbers are positions in GqlValue's variant, so they must change with it if its
    // alternatives are reordered.
    switch (src->v.index()) {
      case 0: *dst = GraphValue::null(); break;
      case 1: *dst = GraphValue::boolean(src->as_bool()); break;
      case 2: *dst = GraphValue::int64(src->as_int()); break;
      case 3: *dst = GraphValue::uint64(src->as_uint()); break;
      case 4: *dst = GraphValue::float64(src->as_float()); break;
      case 5: *dst = GraphValue::string(src->as_string()); break;
      case 6: *dst = GraphValue::bytes(src->as_bytes()); break;
      case 7: {
        const GqlValue::List& items = src->as_list();
        *dst = GraphValue::list(GraphValue::List(items.size()));
        GraphValue::List& list = dst->as_list();
        // The list already has its final size, so the slot addresses stay valid while they wait.
        // Pairs are popped last first, which does not matter, as each writes only its own slot.
        for (size_t i = 0; i < items.size(); ++i) todo.emplace_back(&items[i], &list[i]);
        break;
      }
      case 8: {
        const GqlValue::Map& entries = src->as_map();
        *dst = GraphValue::map(GraphValue::Map{});
        GraphValue::Map& map = dst->as_map();
        map.reserve(entries.size());
        // Keys arrive in order, so every entry is appended; the children are
        // filled once the map no longer moves.
        for (const auto& [key, value] : entries) map.emplace_hint(map.end(), key, GraphValue::null());
        // Both maps hold the same keys in the same order, so walking them side by side pairs each
        // source value with its slot without a lookup.
        auto from = entries.begin();
        for (auto to = map.begin(); to != map.end(); ++to, ++from) todo.emplace_back(&from->second, &to->second);
        break;
      }
      // Any other alternative, such as a node, edge or path, has no plain form here. One nested
      // deep inside a list or map fails the whole conversion.
      default: return false;
    }
  }
  return true;
}

// Builds the whole value of an alias for this row. The plan gives the alias's kind, and the row
// then says which element it stands for. Created elements are found by index, existing ones by id
// in the caches, so changes staged by the statement are visible.
Result<GqlValue> GqlMutationRowAccess::alias_value(std::string_view alias) const {
  auto binding = plan_.bindings.find(alias);
  if (binding == plan_.bindings.end()) return GqlValue::null();
  switch (binding->second.kind) {
    case GqlAliasKind::Node: {
      // Created bindings are tried first: such an element is found by its position in
      // created_nodes, not by an id in the node cache.
      if (auto c = row_.created_node_bindings.find(alias); c != row_.created_node_bindings.end()) {
        if (c->second >= elements_.created_nodes->size()) {
          return Err(EngineError::invalid_operation("GQL created mutation target is missing"));
        }
        return GqlValue::node(created_node_value((*elements_.created_nodes)[c->second], nullptr));
      }
      auto b = row_.node_bindings.find(alias);
      // No entry and an entry without an id both mean that the alias has no node on this row,
      // which reads as null.
      if (b == row_.node_bindings.end() || !b->second) return GqlValue::null();
      auto entry = elements_.node_cache->find(*b->second);
      if (entry == elements_.node_cache->end()) return Err(not_hydrated("node", *b->second));
      return GqlValue::node(staged_node_value(entry->second.staged, false));
    }
    case GqlAliasKind::Edge: {
      if (auto c = row_.created_edge_bindings.find(alias); c != row_.created_edge_bindings.end()) {
        if (c->second >= elements_.created_edges->size()) {
          return Err(EngineError::invalid_operation("GQL created mutation target is missing"));
        }
        return GqlValue::edge(created_edge_value((*elements_.created_edges)[c->second], nullptr));
      }
      auto b = row_.edge_bindings.find(alias);
      if (b == row_.edge_bindings.end() || !b->second) return GqlValue::null();
      auto entry = elements_.edge_cache->find(*b->second);
      if (entry == elements_.edge_cache->end()) return Err(not_hydrated("edge", *b->second));
      return GqlValue::edge(staged_edge_value(entry->second.staged));
    }
    case GqlAliasKind::Path: {
      // A path value carries ids only, so no cache is consulted here. The nodes and edges
      // themselves are looked up when nodes() or relationships() asks for them.
      auto p = row_.path_bindings.find(alias);
      if (p == row_.path_bindings.end() || !p->second) return GqlValue::null();
      GraphPathValue path;
      path.node_ids = p->second->first;
      path.edge_ids = p->second->second;
      return GqlValue::path(std::move(path));
    }
    case GqlAliasKind::Scalar: return query::scalar_binding_gql_value(alias, row_.scalar_values);
  }
  return GqlValue::null();
}

// Resolves the alias in the same order as alias_value, but reads the one property straight from
// the staged properties and so avoids building a whole node or edge value.
Result<GqlValue> GqlMutationRowAccess::alias_property(std::string_view alias, std::string_view key) const {
  auto binding = plan_.bindings.find(alias);
  if (binding == plan_.bindings.end()) return GqlValue::null();
  if (binding->second.kind == GqlAliasKind::Node) {
    if (auto c = row_.created_node_bindings.find(alias); c != row_.created_node_bindings.end()) {
      if (c->second >= elements_.created_nodes->size()) {
        return Err(EngineError::invalid_operation("GQL created mutation target is missing"));
      }
      return prop_or_null((*elements_.created_nodes)[c->second].props, key);
    }
    auto b = row_.node_bindings.find(alias);
    if (b == row_.node_bindings.end() || !b->second) return GqlValue::null();
    auto entry = elements_.node_cache->find(*b->second);
    if (entry == elements_.node_cache->end()) return Err(not_hydrated("node", *b->second));
    return prop_or_null(entry->second.staged.props, key);
  }
  if (binding->second.kind == GqlAliasKind::Edge) {
    if (auto c = row_.created_edge_bindings.find(alias); c != row_.created_edge_bindings.end()) {
      if (c->second >= elements_.created_edges->size()) {
        return Err(EngineError::invalid_operation("GQL created mutation target is missing"));
      }
      return prop_or_null((*elements_.created_edges)[c->second].props, key);
    }
    auto b = row_.edge_bindings.find(alias);
    if (b == row_.edge_bindings.end() || !b->second) return GqlValue::null();
    auto entry = elements_.edge_cache->find(*b->second);
    if (entry == elements_.edge_cache->end()) return Err(not_hydrated("edge", *b->second));
    return prop_or_null(entry->second.staged.props, key);
  }
  // A scalar alias holding a map reads the entry, as reads do.
  if (binding->second.kind == GqlAliasKind::Scalar) {
    auto s = row_.scalar_values.find(alias);
    // The kind is tested before as_map(), so a property read on a scalar that is not a map gives
    // null.
    if (s == row_.scalar_values.end() || s->second.kind() != query::GraphValueKind::Map) return GqlValue::null();
    const GraphValue::Map& map = s->second.as_map();
    auto it = map.find(key);
    return it == map.end() ? GqlValue::null() : query::graph_value_to_gql_value(it->second);
  }
  // What is left is a path alias, which has no properties.
  return GqlValue::null();
}

// Needs only the id stored on the edge, so unlike startNode() and endNode() in alias_function it
// does not require the endpoint node to be cached. An alias that is not an edge on this row, or an
// endpoint without an id, gives null.
Result<GqlValue> GqlMutationRowAccess::endpoint_id(std::string_view alias, GqlEndpoint endpoint) const {
  GqlValue edge = VS_TRY(alias_value(alias));
  const auto* e = std::get_if<query::GraphBox<GraphEdgeValue>>(&edge.v);
  if (e == nullptr) return GqlValue::null();
  const std::optional<NodeId>& id = endpoint == GqlEndpoint::Start ? (*e)->from : (*e)->to;
  return id ? GqlValue::uint64(*id) : GqlValue::null();
}

// Branches on the value found and not on the planned kind, so an alias that is null on this row
// skips every branch and gives null. `lowered` must already be in lowercase.
Result<GqlValue> GqlMutationRowAccess::alias_function(std::string_view lowered, std::string_view alias) const {
  GqlValue value = VS_TRY(alias_value(alias));
  const std::optional<GqlMetadataField> field = gql_metadata_field_from_name(lowered);
  if (const auto* n = std::get_if<query::GraphBox<GraphNodeValue>>(&value.v)) {
    if (field) return node_metadata_value(**n, *field);
    if (lowered == "labels") {
      GqlValue::List out;
      // Labels that are not set give an empty list, not null. value_or returns a copy, which the
      // range-for keeps alive for the whole loop.
      for (const std::string& l : (*n)->labels.value_or(std::vector<std::string>{})) out.push_back(GqlValue::string(l));
      return GqlValue::list(std::move(out));
    }
    return GqlValue::null();
  }
  if (const auto* e = std::get_if<query::GraphBox<GraphEdgeValue>>(&value.v)) {
    if (field) return edge_metadata_value(**e, *field);
    if (lowered == "type") return (*e)->label ? GqlValue::string(*(*e)->label) : GqlValue::null();
    if (lowered == "startnode" || lowered == "endnode") {
      const std::optional<NodeId>& id = lowered == "startnode" ? (*e)->from : (*e)->to;
      if (!id) return GqlValue::null();
      // The function returns the whole node, so the endpoint must be in the node cache; an id
      // without an entry is an error.
      auto entry = elements_.node_cache->find(*id);
      if (entry == elements_.node_cache->end()) return Err(not_hydrated("node", *id));
      return GqlValue::node(staged_node_value(entry->second.staged, false));
    }
    return GqlValue::null();
  }
  if (const auto* p = std::get_if<query::GraphBox<GraphPathValue>>(&value.v)) {
    const GraphPathValue& path = **p;
    // The length counts edges, not nodes: a path of 3 nodes and 2 edges has length 2.
    if (lowered == "length") return GqlValue::uint64(path.edge_ids.size());
    if (lowered == "nodeids") return id_list(path.node_ids);
    if (lowered == "edgeids") return id_list(path.edge_ids);
    if (lowered == "nodes") {
      GqlValue::List out;
      // The list follows the path's order, and a node visited twice appears twice. One id missing
      // from the cache fails the whole call, so a shortened list is never returned.
      for (NodeId id : path.node_ids) {
        auto entry = elements_.node_cache->find(id);
        if (entry == elements_.node_cache->end()) return Err(not_hydrated("node", id));
        out.push_back(GqlValue::node(staged_node_value(entry->second.staged, false)));
      }
      return GqlValue::list(std::move(out));
    }
    if (lowered == "relationships") {
      GqlValue::List out;
      // Same rule as for nodes: every edge of the path must be cached, and the staged copies are
      // what is returned.
      for (EdgeId id : path.edge_ids) {
        auto entry = elements_.edge_cache->find(id);
        if (entry == elements_.edge_cache->end()) return Err(not_hydrated("edge", id));
        out.push_back(GqlValue::edge(staged_edge_value(entry->second.staged)));
      }
      return GqlValue::list(std::move(out));
    }
  }
  return GqlValue::null();
}

}  // namespace velstrand::gql
