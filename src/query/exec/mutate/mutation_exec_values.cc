// Evaluated values into stored properties, and the statement state's small
// shared rules.
#include <cmath>

#include <fmt/format.h>

#include "query/exec/mutate/mutation_exec.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

EngineError not_finite_error() {
  return EngineError::invalid_operation("GQL CREATE property floats must be finite");
}
EngineError element_error() {
  return EngineError::invalid_operation("GQL CREATE properties cannot store graph elements or paths");
}

// The two value unions share their first nine variants (scalars, List,
// Map); what follows differs. `leaf` handles the variants past Map.
template <typename Value, typename Leaf>
Result<PropValue> to_prop_value(const Value& root, Leaf leaf) {
  PropValue out;
  // Depth first, first child first: the first bad value in list order and
  // ascending key order is the one reported.
  std::vector<std::pair<const Value*, PropValue*>> todo{{&root, &out}};
  while (!todo.empty()) {
    // The pair is copied out before the pop, because the pushes below may reuse or reallocate the
    // stack's storage.
    auto [src, dst] = todo.back();
    todo.pop_back();
    switch (src->v.index()) {
      case 0: *dst = PropValue::null(); break;
      case 1: *dst = PropValue::boolean(src->as_bool()); break;
      case 2: *dst = PropValue::int64(src->as_int()); break;
      case 3: *dst = PropValue::uint64(src->as_uint()); break;
      case 4: {
        double f = src->as_float();
        if (!std::isfinite(f)) return Err(not_finite_error());
        *dst = PropValue::float64(f);
        break;
      }
      case 5: *dst = PropValue::string(src->as_string()); break;
      case 6: *dst = PropValue::bytes(src->as_bytes()); break;
      case 7: {
        const auto& items = src->as_list();
        *dst = PropValue::array(PropArray(items.size()));
        // The array gets its full size before any element address is taken and is not resized
        // afterwards, so the pointers on the stack stay valid. They must point into dst itself,
        // which is why the array is fetched back after the assignment.
        PropArray& array = std::get<PropArray>(dst->v);
        // Pushed in reverse because the stack pops the last entry first: for [x, y], y is pushed
        // and then x, so x and everything nested in it is converted before y.
        for (size_t i = items.size(); i-- > 0;) todo.emplace_back(&items[i], &array[i]);
        break;
      }
      case 8: {
        const auto& entries = src->as_map();
        *dst = PropValue::map(PropMap{});
        PropMap& map = std::get<PropMap>(dst->v);
        std::vector<std::pair<const Value*, PropValue*>> children;
        children.reserve(entries.size());
        for (const auto& [key, value] : entries) {
          // Each key first gets a null placeholder whose address the walk fills in later, so those
          // addresses must survive the emplaces that follow.
          children.emplace_back(&value, &map.emplace(key, PropValue::null()).first->second);
        }
        for (size_t i = children.size(); i-- > 0;) todo.push_back(children[i]);
        break;
      }
      default: VS_TRY(leaf(*src, *dst)); break;
    }
  }
  return out;
}

}  // namespace

// Ids turn into plain unsigned integers, so a stored node id can't be told from an ordinary number
// when read back. Any other kind past Map is refused.
Result<PropValue> graph_value_to_prop_value(const query::GraphValue& value) {
  return to_prop_value(value, [](const query::GraphValue& v, PropValue& out) -> Result<void> {
    switch (v.kind()) {
      case query::GraphValueKind::NodeId: out = PropValue::uint64(v.as_node_id()); return {};
      case query::GraphValueKind::EdgeId: out = PropValue::uint64(v.as_edge_id()); return {};
      default: return Err(element_error());
    }
  });
}

Result<std::optional<TxnNodeRef>> resolve_create_endpoint(const GqlMutationRow& row, std::string_view alias,
                                                          const std::vector<GqlCreatedNode>& created_nodes) {
  // Created bindings are looked up first, so an alias present in both maps resolves to the created
  // node.
  if (auto created = row.created_node_bindings.find(alias); created != row.created_node_bindings.end()) {
    if (created->second >= created_nodes.size()) {
      return Err(EngineError::invalid_operation("GQL created mutation target is missing"));
    }
    return std::optional<TxnNodeRef>(TxnNodeRef(created_nodes[created->second].local));
  }
  if (auto bound = row.node_bindings.find(alias); bound != row.node_bindings.end()) {
    // An empty optional is a success that tells the caller the endpoint is null; an alias found in
    // neither map is an error instead.
    if (!bound->second) return std::optional<TxnNodeRef>{};
    return std::optional<TxnNodeRef>(TxnNodeRef(*bound->second));
  }
  return Err(EngineError::invalid_operation(
      fmt::format("GQL CREATE endpoint alias '{}' was not materialized", alias)));
}

EngineError mutation_cap_error(std::string_view cap_name, uint64_t attempted, uint64_t cap) {
  return EngineError::invalid_operation(
      fmt::format("GQL mutation {} exceeded: attempted {}, cap {}", cap_name, attempted, cap));
}

// A refused charge leaves used as it was. With cap 10 and used 8, charging 3 fails reporting 11
// attempted, and charging 2 then still succeeds, as reaching the cap exactly is allowed. The
// saturating sum keeps a huge request from wrapping round to a small number that would pass.
Result<void> GqlMutationBudget::charge(uint64_t ops) {
  const uint64_t attempted = saturating_add(used, ops);
  if (attempted > cap) return Err(mutation_cap_error("max_mutation_ops", attempted, cap));
  used = attempted;
  return {};
}

}  // namespace velstrand::query
