/*
 * Walks an expression tree and records, in a map keyed by GqlColumnKey, the hidden row columns its
 * evaluation can look up. walk dispatches on the shape of the node and hands calls to walk_call; a
 * key found on either path ends in add_request, which builds the request and inserts it once. The
 * register functions lead to the same insertion, so callers can mix them with the walk in one map.
 * During the walk, only aliases present in the alias bindings lead to requests; the binding names
 * merely choose which binding a request carries.
 */
#include "gql/lower/read/gql_expr_columns.h"

#include <fmt/format.h>

#include <utility>

#include "gql/syntax/gql_parse.h"
#include "gql/syntax/gql_names.h"

namespace velstrand::gql {

namespace {

std::string binding_of(const std::string& alias, const GqlBindingNames& names) {
  const auto it = names.find(alias);
  return it == names.end() ? alias : it->second;
}

std::string hidden_column(std::string_view alias, std::string_view suffix) {
  return fmt::format("__gql_{}_{}", alias, suffix);
}

// The request of a field or property column key.
GqlColumnRequest request_for(const GqlColumnKey& key, std::string binding) {
  using K = GqlColumnKey;
  using R = GqlColumnRequest;
  // The case numbers are positions in the GqlColumnKey variant, so reordering its alternatives
  // breaks this switch. Any index outside 2 to 4 is taken for an edge field, and std::get throws
  // if it is not one.
  switch (key.v.index()) {
    case 2: {
      const auto& k = std::get<K::NodeProperty>(key.v);
      return {R::NodeProperty{std::move(binding), k.key, hidden_column(k.alias, k.key)}};
    }
    case 3: {
      const auto& k = std::get<K::EdgeProperty>(key.v);
      return {R::EdgeProperty{std::move(binding), k.key, hidden_column(k.alias, k.key)}};
    }
    case 4: {
      const auto& k = std::get<K::NodeField>(key.v);
      return {R::NodeField{std::move(binding), hidden_column(k.alias, query::graph_node_field_name(k.field)), k.field}};
    }
    default: {
      const auto& k = std::get<K::EdgeField>(key.v);
      return {R::EdgeField{std::move(binding), hidden_column(k.alias, query::graph_edge_field_name(k.field)), k.field}};
    }
  }
}

void add_request(GqlColumnKey key, std::string binding, GqlColumnRequests& requests) {
  if (requests.contains(key)) return;
  // Built in its own statement because request_for reads the key that the next line moves into the
  // map.
  GqlColumnRequest request = request_for(key, std::move(binding));
  requests.emplace(std::move(key), std::move(request));
}

void walk(const GqlExpr& e, const GqlAliasBindings& aliases, const GqlBindingNames& names, GqlColumnRequests& out,
          size_t depth);

void walk_call(const GqlExpr::FunctionCall& call, const GqlAliasBindings& aliases, const GqlBindingNames& names,
               GqlColumnRequests& out, size_t depth) {
  // Tried first, since this form nests a call around the alias and the one-variable test below
  // cannot see it. For an edge alias r, the start side requests __gql_r_from; an alias that is not
  // a bound edge falls through to the general walk.
  if (const auto id_of = match_id_of_endpoint_call(call)) {
    const std::string& x = std::get<GqlExpr::Variable>(id_of->variable->node).name;
    const GqlAliasBinding* b = find_alias_binding(aliases, x);
    if (b != nullptr && b->kind == GraphBindingKind::Edge) {
      const GraphEdgeField end = id_of->endpoint == GqlEndpoint::Start ? GraphEdgeField::From : GraphEdgeField::To;
      register_edge_field_column(x, binding_of(x, names), end, out);
      return;
    }
  }
  if (call.args.size() == 1) {
    if (const auto* var = std::get_if<GqlExpr::Variable>(&call.args[0].node)) {
      if (const GqlAliasBinding* b = find_alias_binding(aliases, var->name)) {
        // The walk ends here even when nothing was registered: the argument is a bare alias, which
        // reads no column by itself.
        register_metadata_call_columns(call.function, var->name, b->kind, names, out);
        return;
      }
    }
  }
  for (const GqlExpr& arg : call.args) walk(arg, aliases, names, out, depth + 1);
}

void walk(const GqlExpr& e, const GqlAliasBindings& aliases, const GqlBindingNames& names, GqlColumnRequests& out,
          size_t depth) {
  // The root is walked at depth 1, so a node at depth kGqlMaxNesting is still examined and its
  // children are not.
  if (depth > kGqlMaxNesting) return;
  auto sub = [&](const GqlExpr& child) { walk(child, aliases, names, out, depth + 1); };
  using E = GqlExpr;
  if (const auto* p = std::get_if<E::Property>(&e.node)) {
    if (const auto* var = std::get_if<E::Variable>(&p->base->node)) {
      if (const GqlAliasBinding* b = find_alias_binding(aliases, var->name)) {
        using K = GqlColumnKey;
        if (b->kind == GraphBindingKind::Node) add_request({K::NodeProperty{var->name, p->key}}, binding_of(var->name, names), out);
        if (b->kind == GraphBindingKind::Edge) add_request({K::EdgeProperty{var->name, p->key}}, binding_of(var->name, names), out);
        return;
      }
    }
    // Reached when the base is not a bound alias. Reads inside it still count, such as n.x in {a:
    // n.x}.a.
    sub(*p->base);
  } else if (const auto* call = std::get_if<E::FunctionCall>(&e.node)) {
    walk_call(*call, aliases, names, out, depth);
  } else if (const auto* u = std::get_if<E::Unary>(&e.node)) {
    sub(*u->operand);
  } else if (const auto* n = std::get_if<E::IsNull>(&e.node)) {
    sub(*n->operand);
  } else if (const auto* b = std::get_if<E::Binary>(&e.node)) {
    // Both sides are walked whatever the operator, so a right side that might be skipped at
    // evaluation is covered too.
    sub(*b->left);
    sub(*b->right);
  } else if (const auto* a = std::get_if<E::Aggregate>(&e.node)) {
    if (a->arg) sub(*a->arg);
  } else if (const auto* c = std::get_if<E::Case>(&e.node)) {
    if (c->operand) sub(*c->operand);
    for (const GqlCaseBranch& branch : c->branches) {
      sub(branch.when);
      sub(branch.then);
    }
    if (c->else_expr) sub(*c->else_expr);
  } else if (const auto* l = std::get_if<E::List>(&e.node)) {
    for (const GqlExpr& item : l->items) sub(item);
  } else if (const auto* m = std::get_if<E::Map>(&e.node)) {
    for (const GqlMapEntry& entry : m->map.entries) sub(entry.value);
  }
  // Literals, parameters, aliases alone and EXISTS read no column.
}

}  // namespace

void collect_expr_columns(const GqlExpr& expr, const GqlAliasBindings& aliases, const GqlBindingNames& binding_names,
                          GqlColumnRequests& requests) {
  walk(expr, aliases, binding_names, requests, 1);
}

void register_node_field_column(const std::string& alias, std::string binding, GraphNodeField field,
                                GqlColumnRequests& requests) {
  add_request({GqlColumnKey::NodeField{alias, field}}, std::move(binding), requests);
}

void register_edge_field_column(const std::string& alias, std::string binding, GraphEdgeField field,
                                GqlColumnRequests& requests) {
  add_request({GqlColumnKey::EdgeField{alias, field}}, std::move(binding), requests);
}

void register_metadata_call_columns(query::FunctionId function, const std::string& alias, GraphBindingKind kind,
                                    const GqlBindingNames& binding_names, GqlColumnRequests& requests) {
  // type and labels come before the generic lookup because they ignore the kind: type(r) requests
  // __gql_r_label.
  if (function == query::FunctionId::Type) {
    register_edge_field_column(alias, binding_of(alias, binding_names), GraphEdgeField::Label, requests);
  } else if (function == query::FunctionId::Labels) {
    register_node_field_column(alias, binding_of(alias, binding_names), GraphNodeField::Labels, requests);
  } else if (const auto field = gql_metadata_field(function)) {
    // No key comes back when this kind lacks the field, and the call then adds no request.
    if (auto key = gql_metadata_column(*field, alias, kind)) {
      add_request(std::move(*key), binding_of(alias, binding_names), requests);
    }
  }
}

// The pointer refers into the caller's map and is valid only as long as that entry is.
const GqlAliasBinding* find_alias_binding(const GqlAliasBindings& aliases, std::string_view name) {
  const auto it = aliases.find(name);
  return it == aliases.end() ? nullptr : &it->second;
}

}  // namespace velstrand::gql
