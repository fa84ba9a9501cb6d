// Constant evaluation, identity conversion and target classification of
// comparison operands.
#include "gql/lower/read/gql_filter_operands.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "gql/syntax/gql_ast.h"
#include "gql/bind/gql_semantic.h"
#include "gql/lower/read/gql_param_slots.h"
#include "util/enum_text.h"

namespace velstrand::gql {

using query::GraphBindingKind;

namespace {

// Exclusive upper bound for turning a float into an id. 2^64 is exact as a double, while the
// largest uint64_t is not and would round up to it; casting a float of this size or more to
// uint64_t is undefined.
constexpr double kTwoTo64 = 18446744073709551616.0;

EngineError missing_parameter(const std::string& name, std::string_view expected, SourceSpan span) {
  return EngineError::gql_parameter(name, std::string(expected), fmt::format("missing parameter '${}'", name), span);
}

// The binding kind of an alias, with the hidden names where unbound.
std::optional<GraphBindingKind> alias_kind(std::string_view alias, const GqlAliasScope& scope) {
  // The scope wins: an alias __node that the scope binds as an edge counts as an edge.
  auto it = scope.find(alias);
  if (it != scope.end()) return it->second;
  if (alias == "__node") return GraphBindingKind::Node;
  if (alias == "__edge") return GraphBindingKind::Edge;
  return std::nullopt;
}

const std::string* variable_name(const GqlExpr& e) {
  const auto* v = std::get_if<GqlExpr::Variable>(&e.node);
  return v == nullptr ? nullptr : &v->name;
}

std::optional<FilterTarget> classify_call(const GqlExpr::FunctionCall& call, const GqlAliasScope& scope) {
  // Must come before the argument check below, which accepts only a bare variable and would refuse
  // the nested endpoint call. Once the form matches, the answer is final: an alias that is not an
  // edge gives no target.
  if (auto id_of = match_id_of_endpoint_call(call)) {
    const std::string* x = variable_name(*id_of->variable);
    if (x == nullptr) return std::nullopt;
    auto it = scope.find(*x);
    bool edge = it != scope.end() ? it->second == GraphBindingKind::Edge : *x == "__edge";
    if (!edge) return std::nullopt;
    FilterTarget t{FilterTarget::Kind::EdgeEndpointId, *x};
    t.side = id_of->endpoint == GqlEndpoint::Start ? EndpointSide::Start : EndpointSide::End;
    return t;
  }
  if (call.args.size() != 1) return std::nullopt;
  const std::string* x = variable_name(call.args[0]);
  if (x == nullptr) return std::nullopt;
  // Absent for an unbound alias; node and edge are then both false, and type, which tests neither,
  // is the only function that can still name a target.
  std::optional<GraphBindingKind> kind = alias_kind(*x, scope);
  bool node = kind == GraphBindingKind::Node;
  bool edge = kind == GraphBindingKind::Edge;
  auto node_meta = [&](NodeMetadataField f) {
    FilterTarget t{FilterTarget::Kind::NodeMetadata, *x};
    t.node_field = f;
    return t;
  };
  auto edge_meta = [&](EdgeMetadataField f) {
    FilterTarget t{FilterTarget::Kind::EdgeMetadata, *x};
    t.edge_field = f;
    return t;
  };
  // A field both nodes and edges carry.
  auto either_meta = [&](NodeMetadataField n, EdgeMetadataField e) -> std::optional<FilterTarget> {
    if (node) return node_meta(n);
    if (edge) return edge_meta(e);
    return std::nullopt;
  };
  using F = query::FunctionId;
  switch (call.function) {
    case F::Labels:
      if (node) return node_meta(NodeMetadataField::Labels);
      return std::nullopt;
    case F::Type: return FilterTarget{FilterTarget::Kind::EdgeType, *x};
    case F::Id:
      if (node) return FilterTarget{FilterTarget::Kind::NodeId, *x};
      if (edge) return FilterTarget{FilterTarget::Kind::EdgeId, *x};
      return std::nullopt;
    case F::ElementKey:
      if (node) return node_meta(NodeMetadataField::ElementKey);
      return std::nullopt;
    case F::Weight: return either_meta(NodeMetadataField::Weight, EdgeMetadataField::Weight);
    case F::CreatedAt: return either_meta(NodeMetadataField::CreatedAt, EdgeMetadataField::CreatedAt);
    case F::UpdatedAt: return either_meta(NodeMetadataField::UpdatedAt, EdgeMetadataField::UpdatedAt);
    case F::ValidFrom:
      if (edge) return edge_meta(EdgeMetadataField::ValidFrom);
      return std::nullopt;
    case F::ValidTo:
      if (edge) return edge_meta(EdgeMetadataField::ValidTo);
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

// Three outcomes: an error, an empty optional for an expression that is not constant, or a value.
// One item that is not constant makes the whole list or map not constant. Items are taken left to
// right and the first obstacle decides: with $p missing, [n.x, $p] is not constant while [$p, n.x]
// is an error.
Result<std::optional<PropValue>> eval_gql_constant(const GqlExpr& e, const GqlParamMap& params) {
  if (const auto* lit = std::get_if<GqlExpr::Literal>(&e.node)) return std::optional<PropValue>(gql_literal_as<PropValue>(lit->value));
  if (const auto* p = std::get_if<GqlExpr::Parameter>(&e.node)) {
    auto it = params.find(p->name);
    if (it == params.end()) return Err(EngineError::gql_missing_parameter(p->name, e.span));
    // Noted as soon as the lookup succeeds, before the enclosing literal is known to be constant:
    // [$a, n.x] notes a and still yields no constant.
    note_gql_param_by_value(p->name);
    return std::optional<PropValue>(it->second);
  }
  if (const auto* list = std::get_if<GqlExpr::List>(&e.node)) {
    PropArray items;
    items.reserve(list->items.size());
    for (const GqlExpr& item : list->items) {
      std::optional<PropValue> v = VS_TRY(eval_gql_constant(item, params));
      if (!v) return std::optional<PropValue>();
      items.push_back(std::move(*v));
    }
    return std::optional<PropValue>(PropValue::array(std::move(items)));
  }
  if (const auto* map = std::get_if<GqlExpr::Map>(&e.node)) {
    PropMap entries;
    for (const GqlMapEntry& entry : map->map.entries) {
      std::optional<PropValue> v = VS_TRY(eval_gql_constant(entry.value, params));
      if (!v) return std::optional<PropValue>();
      // A repeated key keeps its last value: {a: 1, a: 2} becomes {a: 2}.
      entries.insert_or_assign(entry.key, std::move(*v));
    }
    return std::optional<PropValue>(PropValue::map(std::move(entries)));
  }
  return std::optional<PropValue>();
}

// Takes the list apart one level only: [[1, 2], 3] gives two items, the first an array. A literal
// that is no list, such as 5, comes back as not constant rather than as an error.
Result<std::optional<std::vector<PropValue>>> eval_gql_constant_list(const GqlExpr& e, const GqlParamMap& params) {
  using Out = std::optional<std::vector<PropValue>>;
  if (const auto* p = std::get_if<GqlExpr::Parameter>(&e.node)) {
    auto it = params.find(p->name);
    if (it == params.end()) return Err(missing_parameter(p->name, "list", e.span));
    note_gql_param_by_value(p->name);
    if (it->second.tag() != PropTag::Array) {
      return Err(EngineError::gql_parameter(p->name, "list",
                                            fmt::format("parameter '${}' must be a list for IN", p->name), e.span));
    }
    return Out(it->second.as_array());
  }
  if (const auto* list = std::get_if<GqlExpr::List>(&e.node)) {
    std::vector<PropValue> items;
    items.reserve(list->items.size());
    for (const GqlExpr& item : list->items) {
      std::optional<PropValue> v = VS_TRY(eval_gql_constant(item, params));
      if (!v) return Out();
      items.push_back(std::move(*v));
    }
    return Out(std::move(items));
  }
  return Out();
}

// A single unfit value voids the whole result instead of being left out. ["A", "B", "A"] gives A
// and B; ["A", 1] and an empty list give none.
std::optional<std::vector<std::string>> constants_to_distinct_strings(const std::vector<PropValue>& values) {
  std::vector<std::string> out;
  for (const PropValue& v : values) {
    if (v.tag() != PropTag::String || v.as_string().empty()) return std::nullopt;
    bool seen = false;
    for (const std::string& s : out) seen = seen || s == v.as_string();
    if (!seen) out.push_back(v.as_string());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Numbers that can equal no id are dropped, since other items can still match; a value that is not
// a finite number voids the whole list. [3, -1, 2.5, 7.0] gives the ids 3 and 7, [-1] gives Empty,
// and [3, null] gives Unusable with no ids. Unlike gql_constant_to_id, no error is raised for a
// text.
IdListConstant constants_to_ids(const std::vector<PropValue>& values) {
  IdListConstant out;
  for (const PropValue& v : values) {
    switch (v.tag()) {
      case PropTag::Int:
        if (v.as_int() >= 0) out.ids.push_back(static_cast<uint64_t>(v.as_int()));
        break;
      case PropTag::UInt:
        out.ids.push_back(v.as_uint());
        break;
      case PropTag::Float: {
        double f = v.as_float();
        // Tested before the range checks, which infinity and NaN would merely fail and so be
        // dropped like a number that matches nothing.
        if (!std::isfinite(f)) return IdListConstant{};
        if (f == 0.0) {
          out.ids.push_back(0);
        } else if (f > 0.0 && f == std::floor(f) && f < kTwoTo64) {
          out.ids.push_back(static_cast<uint64_t>(f));
        }
        break;
      }
      default:
        return IdListConstant{};
    }
  }
  // Empty covers both an empty input and one whose numbers were all dropped.
  out.kind = out.ids.empty() ? IdListConstant::Kind::Empty : IdListConstant::Kind::Ids;
  return out;
}

Result<IdConstant> gql_constant_to_id(const PropValue& value, const GqlExpr& value_expr, std::string_view label) {
  using K = IdConstant::Kind;
  switch (value.tag()) {
    case PropTag::Int:
      if (value.as_int() < 0) return IdConstant{K::Impossible};
      return IdConstant{K::Id, static_cast<uint64_t>(value.as_int())};
    case PropTag::UInt:
      return IdConstant{K::Id, value.as_uint()};
    case PropTag::Float: {
      double f = value.as_float();
      if (!std::isfinite(f)) return IdConstant{K::Unusable};
      if (f == 0.0) return IdConstant{K::Id, 0};
      // The bound keeps the cast defined: 1e20 is whole but too large, and falls through to
      // Impossible.
      if (f > 0.0 && f == std::floor(f) && f < kTwoTo64) return IdConstant{K::Id, static_cast<uint64_t>(f)};
      return IdConstant{K::Impossible};
    }
    case PropTag::Null:
      return IdConstant{K::Unusable};
    default: {
      std::string message = fmt::format("{} must be a non-negative integer", label);
      if (const auto* p = std::get_if<GqlExpr::Parameter>(&value_expr.node)) {
        return Err(EngineError::gql_parameter(p->name, "compatible scalar", std::move(message), value_expr.span));
      }
      return Err(EngineError::gql_semantic(GqlSemanticCode::ParameterTypeMismatch, std::move(message), value_expr.span));
    }
  }
}

// Only one step from a bare alias qualifies: n.age is a target, n.address.city is not, because its
// base is itself a property.
std::optional<FilterTarget> classify_filter_target(const GqlExpr& e, const GqlAliasScope& scope) {
  if (const auto* p = std::get_if<GqlExpr::Property>(&e.node)) {
    const std::string* v = variable_name(*p->base);
    if (v == nullptr) return std::nullopt;
    std::optional<GraphBindingKind> kind = alias_kind(*v, scope);
    if (kind == GraphBindingKind::Node) return FilterTarget{FilterTarget::Kind::NodeProperty, *v, p->key};
    if (kind == GraphBindingKind::Edge) return FilterTarget{FilterTarget::Kind::EdgeProperty, *v, p->key};
    return std::nullopt;
  }
  if (const auto* call = std::get_if<GqlExpr::FunctionCall>(&e.node)) return classify_call(*call, scope);
  return std::nullopt;
}

// Names stand in enumerator order, so a new enumerator needs its name at the same position. The
// spelling is createdAt here, but created_at in the hidden columns.
std::string_view node_metadata_field_name(NodeMetadataField f) {
  static constexpr std::array<std::string_view, 6> kNames = {"id",     "labels",    "elementKey",
                                                             "weight", "createdAt", "updatedAt"};
  return enum_text(f, kNames);
}

std::string_view edge_metadata_field_name(EdgeMetadataField f) {
  static constexpr std::array<std::string_view, 5> kNames = {"weight", "createdAt", "updatedAt", "validFrom",
                                                             "validTo"};
  return enum_text(f, kNames);
}

std::string node_metadata_call_text(NodeMetadataField f, std::string_view alias) {
  return fmt::format("{}({})", node_metadata_field_name(f), alias);
}

GqlExpr build_metadata_equality(std::string_view alias, MetadataEqualityFunction fn, const GqlMapEntry& entry) {
  using F = query::FunctionId;
  // Indexed by the numeric value of fn, so the order must follow MetadataEqualityFunction: Weight
  // is 1 and picks the second entry.
  static constexpr F kFunctions[] = {F::ElementKey, F::Weight, F::ValidFrom, F::ValidTo};
  GqlExpr var{GqlExpr::Variable{std::string(alias)}, entry.key_span};
  GqlExpr::FunctionCall call = gql_function_call(kFunctions[static_cast<size_t>(fn)], entry.key_span);
  call.args.push_back(std::move(var));
  GqlExpr left{std::move(call), entry.key_span};
  // The value is cloned because the map entry is const and keeps its own tree, while the new
  // expression owns its operands.
  GqlExpr::Binary eq{GqlBinaryOp::Eq, Box<GqlExpr>(std::move(left)), Box<GqlExpr>(clone_gql_expr(entry.value))};
  return GqlExpr{std::move(eq), entry.span};
}

// For alias n and the entry age: 30 this builds n.age = 30. Alias and property carry the span of
// the whole entry, whereas the metadata form gives its call the span of the key.
GqlExpr build_property_equality(std::string_view alias, const GqlMapEntry& entry) {
  GqlExpr var{GqlExpr::Variable{std::string(alias)}, entry.span};
  GqlExpr left{GqlExpr::Property{Box<GqlExpr>(std::move(var)), entry.key, entry.key_span}, entry.span};
  GqlExpr::Binary eq{GqlBinaryOp::Eq, Box<GqlExpr>(std::move(left)), Box<GqlExpr>(clone_gql_expr(entry.value))};
  return GqlExpr{std::move(eq), entry.span};
}

}  // namespace velstrand::gql
