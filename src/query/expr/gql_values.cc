#include "query/expr/gql_values.h"

#include <utility>
#include <vector>

#include "query/expr/prop_value_walk.h"

namespace velstrand::query {

GqlValue prop_value_to_gql_value(const PropValue& value) {
  GqlValue out;
  convert_prop_value_into(value, out);
  return out;
}

// Children are queued as (source, destination) pairs; a destination list
// is sized before its items are queued, and a map reserved, so that the
// queued pointers stay valid.
GqlValue graph_value_to_gql_value(GraphValue value) {
  GqlValue out;
  std::vector<std::pair<GraphValue*, GqlValue*>> todo{{&value, &out}};
  while (!todo.empty()) {
    auto [s, d] = todo.back();
    todo.pop_back();
    switch (s->kind()) {
      case GraphValueKind::Null: break;
      case GraphValueKind::Bool: d->v.emplace<1>(std::get<1>(s->v)); break;
      case GraphValueKind::Int: d->v.emplace<2>(std::get<2>(s->v)); break;
      case GraphValueKind::UInt: d->v.emplace<3>(std::get<3>(s->v)); break;
      case GraphValueKind::Float: d->v.emplace<4>(std::get<4>(s->v)); break;
      case GraphValueKind::String: d->v.emplace<5>(std::move(std::get<5>(s->v))); break;
      case GraphValueKind::Bytes: d->v.emplace<6>(std::move(std::get<6>(s->v))); break;
      case GraphValueKind::List: {
        auto& from = std::get<7>(s->v);
        auto& to = d->v.emplace<7>(from.size());
        for (size_t i = from.size(); i > 0; --i) todo.emplace_back(&from[i - 1], &to[i - 1]);
        break;
      }
      case GraphValueKind::Map: {
        auto& from = std::get<8>(s->v);
        auto& to = d->v.emplace<8>();
        to.reserve(from.size());
        for (auto& [k, e] : from) todo.emplace_back(&e, &to.emplace_hint(to.end(), std::move(k), GqlValue())->second);
        break;
      }
      case GraphValueKind::NodeId: d->v.emplace<3>(std::get<9>(s->v)); break;
      case GraphValueKind::EdgeId: d->v.emplace<3>(std::get<10>(s->v)); break;
      case GraphValueKind::Node: d->v.emplace<9>(std::move(std::get<11>(s->v))); break;
      case GraphValueKind::Edge: d->v.emplace<10>(std::move(std::get<12>(s->v))); break;
      case GraphValueKind::Path: d->v.emplace<11>(std::move(std::get<13>(s->v))); break;
    }
  }
  return out;
}

GqlValue scalar_binding_gql_value(std::string_view alias, const GqlScalarBindings& bindings) {
  const auto it = bindings.find(alias);
  if (it == bindings.end()) return GqlValue{};
  return graph_value_to_gql_value(it->second);
}

EngineError unary_input_error(SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                   "unary scalar expression requires scalar or null input", span);
}

}  // namespace velstrand::query
