// Schema literal values: conversion of map literals, expressions and
// parameter values into SchemaLiteral, the field map with its allowed keys,
// the duplicate-target check, the scalar field readers and the conversion of
// a literal into a stored value (with the tagged uint and bytes forms).
#include "gql/lower/ddl/gql_schema_literal.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/decimal_text.h"

namespace velstrand::gql {

namespace {

using Kind = SchemaLiteral::Kind;

constexpr std::string_view kOnlyLiterals = "schema maps and OPTIONS accept only literal values and parameters";
constexpr std::string_view kFiniteLiteral = "schema float literals must be finite";

// Copies a parameter value into the literal tree, one case per tag and recursing for arrays and
// maps. All nested items and map keys get the same span, because a parameter has no source
// positions of its own inside it; a refusal deep in a list therefore points at the reference to
// the parameter.
Result<SchemaLiteral> literal_from_param(const PropValue& value, SourceSpan span) {
  SchemaLiteral out;
  out.span = span;
  switch (value.tag()) {
    // A null needs no assignment, as a fresh SchemaLiteral already has kind Null.
    case PropTag::Null: break;
    case PropTag::Bool: out.kind = Kind::Bool; out.b = value.as_bool(); break;
    case PropTag::Int: out.kind = Kind::Int; out.i = value.as_int(); break;
    case PropTag::UInt: out.kind = Kind::UInt; out.u = value.as_uint(); break;
    case PropTag::Float:
      // Infinity and NaN are refused here as they are for literals in the text, and the recursion
      // applies the same check to floats nested in arrays and maps.
      if (!std::isfinite(value.as_float())) {
        return Err(schema_refusal("schema parameter floats must be finite", span));
      }
      out.kind = Kind::Float;
      out.f = value.as_float();
      break;
    case PropTag::String: out.kind = Kind::String; out.s = value.as_string(); break;
    case PropTag::Bytes: out.kind = Kind::Bytes; out.bytes = value.as_bytes(); break;
    case PropTag::Array:
      out.kind = Kind::List;
      for (const PropValue& item : value.as_array()) out.list.push_back(VS_TRY(literal_from_param(item, span)));
      break;
    case PropTag::Map:
      out.kind = Kind::Map;
      for (const auto& [key, item] : value.as_map()) {
        out.map.push_back(SchemaLiteralEntry{key, VS_TRY(literal_from_param(item, span)), span});
      }
      break;
  }
  return out;
}

Result<SchemaLiteral> resolve_parameter(SchemaCompileContext& ctx, const std::string& name, SourceSpan span,
                                        std::string_view expected) {
  // The name is recorded before the lookup, so a parameter that turns out to be missing still
  // counts as referenced. Since emplace leaves an existing entry alone, first_use keeps the span
  // of the earliest resolved reference when a name occurs several times.
  ctx.referenced.insert(name);
  ctx.first_use.emplace(name, span);
  auto it = ctx.params->find(name);
  if (it == ctx.params->end()) {
    return Err(EngineError::gql_parameter(name, std::string(expected),
                                          fmt::format("missing parameter '${}'", name), span));
  }
  return literal_from_param(it->second, span);
}

// Declared ahead because expressions and maps call each other: a map's entry values are
// expressions, and an expression may itself be a map.
Result<SchemaLiteral> literal_from_map(SchemaCompileContext& ctx, const GqlMapLiteral& map);

// Accepts literals, parameters, a minus sign directly before a numeric literal, and lists and maps
// built from these. Each accepted form returns from its own branch, and whatever is left reaches
// the refusal at the end.
Result<SchemaLiteral> literal_from_expr(SchemaCompileContext& ctx, const GqlExpr& e) {
  SchemaLiteral out;
  out.span = e.span;
  if (const auto* lit = std::get_if<GqlExpr::Literal>(&e.node)) {
    const GqlLiteral& v = lit->value;
    // The case numbers are the positions of the alternatives in the GqlLiteral variant, so
    // reordering that variant means changing this switch too. Position 0 leaves the result as
    // Null, and the default branch expects a string.
    switch (v.index()) {
      case 0: break;
      case 1: out.kind = Kind::Bool; out.b = std::get<bool>(v); break;
      case 2: out.kind = Kind::Int; out.i = std::get<int64_t>(v); break;
      case 3:
        if (!std::isfinite(std::get<double>(v))) return Err(schema_refusal(std::string(kFiniteLiteral), e.span));
        out.kind = Kind::Float;
        out.f = std::get<double>(v);
        break;
      default: out.kind = Kind::String; out.s = std::get<std::string>(v); break;
    }
    return out;
  }
  if (const auto* p = std::get_if<GqlExpr::Parameter>(&e.node)) {
    return resolve_parameter(ctx, p->name, e.span, "literal-compatible schema value");
  }
  // A negative number arrives as a negation around a positive literal, so -5 is folded here into
  // the Int -5. Negating anything else, such as a parameter or a string, falls through to the
  // final refusal.
  if (const auto* u = std::get_if<GqlExpr::Unary>(&e.node); u != nullptr && u->op == GqlUnaryOp::Neg) {
    if (const auto* lit = std::get_if<GqlExpr::Literal>(&u->operand->node)) {
      if (const auto* i = std::get_if<int64_t>(&lit->value)) {
        // The smallest int64 has no positive counterpart, and negating it would be signed
        // overflow, which is undefined behaviour in C++.
        if (*i == std::numeric_limits<int64_t>::min()) {
          return Err(schema_refusal("negative integer literal overflow", e.span));
        }
        out.kind = Kind::Int;
        out.i = -*i;
        return out;
      }
      if (const auto* f = std::get_if<double>(&lit->value)) {
        if (!std::isfinite(*f)) return Err(schema_refusal(std::string(kFiniteLiteral), e.span));
        out.kind = Kind::Float;
        out.f = -*f;
        return out;
      }
    }
  }
  if (const auto* list = std::get_if<GqlExpr::List>(&e.node)) {
    out.kind = Kind::List;
    for (const GqlExpr& item : list->items) out.list.push_back(VS_TRY(literal_from_expr(ctx, item)));
    return out;
  }
  if (const auto* m = std::get_if<GqlExpr::Map>(&e.node)) return literal_from_map(ctx, m->map);
  return Err(schema_refusal(std::string(kOnlyLiterals), e.span));
}

Result<SchemaLiteral> literal_from_map(SchemaCompileContext& ctx, const GqlMapLiteral& map) {
  SchemaLiteral out;
  out.kind = Kind::Map;
  out.span = map.span;
  for (const GqlMapEntry& entry : map.entries) {
    // Entries are appended as written, without looking for repeated keys. That check is left to
    // schema_field_map and prop_value_from_schema_literal, which can then report the span of the
    // repeated key.
    out.map.push_back(SchemaLiteralEntry{entry.key, VS_TRY(literal_from_expr(ctx, entry.value)), entry.key_span});
  }
  return out;
}

// Builds the value of a tagged map once the caller has found a type entry naming the tag. For
// example {type: 'uint', value: '7'} becomes the unsigned integer 7, and {type: 'bytes', value:
// [1, 255]} becomes two bytes.
Result<PropValue> tagged_value(const SchemaLiteral& map, std::string_view tag) {
  if (map.map.size() != 2) {
    return Err(schema_refusal(fmt::format("tagged {} literal must contain exactly type and value", tag), map.span));
  }
  const SchemaLiteral* value = nullptr;
  // The two entries may come in either order. With exactly two entries, one of them known to be
  // type, a map that repeats type has no value entry and is refused below.
  if (map.map[0].key == "value") value = &map.map[0].value;
  else if (map.map[1].key == "value") value = &map.map[1].value;
  if (value == nullptr) return Err(schema_refusal(fmt::format("tagged {} literal requires value", tag), map.span));
  if (tag == "uint") {
    // The number is given as text because integer literals are held as int64, while a string such
    // as '18446744073709551615' can carry the full unsigned range.
    if (value->kind != Kind::String) {
      return Err(schema_refusal("tagged uint value must be a decimal string", value->span));
    }
    std::optional<uint64_t> parsed = parse_u64_decimal_text(value->s);
    if (!parsed) return Err(schema_refusal("tagged uint value must fit in u64", value->span));
    return PropValue::uint64(*parsed);
  }
  if (value->kind != Kind::List) return Err(schema_refusal("tagged bytes value must be a list", value->span));
  PropBytes bytes;
  for (const SchemaLiteral& item : value->list) {
    // A list written in the query yields Int items, while one from a parameter may also hold UInt
    // items, so both kinds are accepted. The range check comes before the cast to uint8_t, which
    // would otherwise wrap 256 to 0.
    bool in_range = (item.kind == Kind::Int && item.i >= 0 && item.i <= 255) ||
                    (item.kind == Kind::UInt && item.u <= 255);
    if (!in_range) return Err(schema_refusal("tagged bytes values must be integers in [0, 255]", item.span));
    bytes.push_back(static_cast<uint8_t>(item.kind == Kind::Int ? static_cast<uint64_t>(item.i) : item.u));
  }
  return PropValue::bytes(std::move(bytes));
}

}  // namespace

EngineError schema_refusal(std::string message, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidParameter, std::move(message), span);
}

Result<SchemaLiteral> resolve_schema_map_value(SchemaCompileContext& ctx, const GqlMapOrParameter& value,
                                               std::string_view expected) {
  if (const auto* map = std::get_if<GqlMapLiteral>(&value.v)) return literal_from_map(ctx, *map);
  const auto& p = std::get<GqlMapOrParameter::Parameter>(value.v);
  return resolve_parameter(ctx, p.name, p.span, expected);
}

// Indexes a map by key and refuses unknown or repeated keys. The result holds pointers to the
// entries of `literal`, so that literal must outlive the field map and its entries must not be
// moved or changed meanwhile.
Result<SchemaFieldMap> schema_field_map(const SchemaLiteral& literal, std::string_view context,
                                        std::initializer_list<std::string_view> allowed) {
  if (literal.kind != Kind::Map) return Err(schema_refusal(fmt::format("{} must be a map", context), literal.span));
  SchemaFieldMap fields;
  for (const SchemaLiteralEntry& entry : literal.map) {
    bool known = false;
    for (std::string_view key : allowed) known = known || key == entry.key;
    if (!known) {
      return Err(schema_refusal(fmt::format("unknown {} field '{}'", context, entry.key), entry.key_span));
    }
    // emplace does not overwrite, so a false second member means the key was already present, and
    // the error carries the span of the later occurrence.
    if (!fields.emplace(entry.key, &entry).second) {
      return Err(schema_refusal(fmt::format("duplicate {} field '{}'", context, entry.key), entry.key_span));
    }
  }
  return fields;
}

Result<void> check_duplicate_schema_target(std::set<std::string>& seen, const std::string& label,
                                           std::string_view kind_word, SourceSpan span) {
  // The set belongs to the caller and gathers labels across calls, so duplicates are found only
  // among targets checked against the same set.
  if (!seen.insert(label).second) {
    return Err(schema_refusal(fmt::format("duplicate {} schema target '{}'", kind_word, label), span));
  }
  return {};
}

Result<PropValue> prop_value_from_schema_literal(const SchemaLiteral& literal) {
  switch (literal.kind) {
    case Kind::Null: return PropValue::null();
    case Kind::Bool: return PropValue::boolean(literal.b);
    case Kind::Int: return PropValue::int64(literal.i);
    case Kind::UInt: return PropValue::uint64(literal.u);
    case Kind::Float: return PropValue::float64(literal.f);
    case Kind::String: return PropValue::string(literal.s);
    case Kind::Bytes: return PropValue::bytes(literal.bytes);
    case Kind::List: {
      PropArray items;
      for (const SchemaLiteral& item : literal.list) items.push_back(VS_TRY(prop_value_from_schema_literal(item)));
      return PropValue::array(std::move(items));
    }
    case Kind::Map: break;
  }
  // Only the first type entry decides whether the map is tagged. With {type: 'person', value: 1}
  // the loop stops and an ordinary map is built, whereas a type of 'uint' or 'bytes' commits to
  // the tagged form, and extra fields are then an error. Nested maps pass through here as well, so
  // tagged values also work inside lists and maps.
  for (const SchemaLiteralEntry& entry : literal.map) {
    if (entry.key != "type") continue;
    if (entry.value.kind == Kind::String && (entry.value.s == "uint" || entry.value.s == "bytes")) {
      return tagged_value(literal, entry.value.s);
    }
    break;
  }
  PropMap map;
  for (const SchemaLiteralEntry& entry : literal.map) {
    // Checked before the value is converted, so a repeated key is reported ahead of any problem in
    // its value.
    if (map.contains(entry.key)) {
      return Err(schema_refusal(fmt::format("duplicate map literal field '{}'", entry.key), entry.key_span));
    }
    map.emplace(entry.key, VS_TRY(prop_value_from_schema_literal(entry.value)));
  }
  return PropValue::map(std::move(map));
}

// Accepts either integer kind, so 5 from the query text and an unsigned 5 from a parameter read
// the same. Floats are refused even when whole, such as 5.0.
Result<std::optional<uint64_t>> literal_u64_field(const SchemaFieldMap& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end() || it->second->value.kind == Kind::Null) return std::optional<uint64_t>();
  const SchemaLiteral& v = it->second->value;
  if (v.kind == Kind::UInt) return std::optional<uint64_t>(v.u);
  if (v.kind == Kind::Int && v.i >= 0) return std::optional<uint64_t>(static_cast<uint64_t>(v.i));
  return Err(schema_refusal(fmt::format("{} must be a non-negative integer", key), v.span));
}

Result<std::optional<int64_t>> literal_i64_field(const SchemaFieldMap& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end() || it->second->value.kind == Kind::Null) return std::optional<int64_t>();
  const SchemaLiteral& v = it->second->value;
  if (v.kind == Kind::Int) return std::optional<int64_t>(v.i);
  if (v.kind == Kind::UInt) {
    // The limit is cast to unsigned so that both sides compare as uint64. 9223372036854775807
    // passes and converts exactly, while 9223372036854775808 is refused.
    if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Err(schema_refusal(fmt::format("{} must fit in i64", key), v.span));
    }
    return std::optional<int64_t>(static_cast<int64_t>(v.u));
  }
  return Err(schema_refusal(fmt::format("{} must be an integer", key), v.span));
}

Result<bool> literal_bool_field(const SchemaFieldMap& fields, std::string_view key, bool fallback) {
  auto it = fields.find(key);
  if (it == fields.end()) return fallback;
  const SchemaLiteral& v = it->second->value;
  if (v.kind != Kind::Bool) return Err(schema_refusal(fmt::format("{} must be a boolean", key), v.span));
  return v.b;
}

// Takes the literal itself instead of a field map, so a caller deals with an absent field first. A
// null is refused like any other non-list, an empty list gives an empty vector, and order and
// duplicates are kept.
Result<std::vector<std::string>> literal_string_list(const SchemaLiteral& value, std::string_view name) {
  if (value.kind != Kind::List) {
    return Err(schema_refusal(fmt::format("{} must be a list of strings", name), value.span));
  }
  std::vector<std::string> out;
  for (const SchemaLiteral& item : value.list) {
    if (item.kind != Kind::String) return Err(schema_refusal(fmt::format("{} must be a string", name), item.span));
    out.push_back(item.s);
  }
  return out;
}

}  // namespace velstrand::gql
