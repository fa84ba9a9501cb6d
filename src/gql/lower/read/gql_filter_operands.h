// The operand questions that pattern lowering and the WHERE pushdown ask of
// one comparison: is an operand a constant known before any row is read
// (literals, parameters, and list or map literals of them), can a constant
// stand for a node or edge identity, and which element field the other
// operand names. Also the two equality conjuncts pattern lowering writes
// when a constraint stays in GQL form. Nothing here reads the store.
//
// Errors: a missing parameter (GqlParameter "missing parameter '${}'"), an
// IN list parameter that is not a list, and an identity compared with a
// value that can never be one (GqlParameter from a parameter, else
// GqlSemantic ParameterTypeMismatch). Inputs are never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/prop_value.h"
#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_options.h"
#include "gql/lower/read/gql_lower_expr.h"
#include "util/result.h"

namespace velstrand::gql {

// Absent: the operand is not constant.
Result<std::optional<PropValue>> eval_gql_constant(const GqlExpr& e, const GqlParamMap& params);
// The items of a constant list (a list literal of constants, or a list
// parameter); absent when not constant.
Result<std::optional<std::vector<PropValue>>> eval_gql_constant_list(const GqlExpr& e, const GqlParamMap& params);

// The distinct non-empty texts in first-occurrence order; none when a value
// is not a non-empty text or nothing is left.
std::optional<std::vector<std::string>> constants_to_distinct_strings(const std::vector<PropValue>& values);

struct IdConstant {
  enum class Kind : uint8_t { Id = 0, Impossible = 1, Unusable = 2 };
  Kind kind = Kind::Unusable;
  uint64_t id = 0;
};

struct IdListConstant {
  enum class Kind : uint8_t { Ids = 0, Empty = 1, Unusable = 2 };
  Kind kind = Kind::Unusable;
  std::vector<uint64_t> ids;  // Ids: list order, duplicates kept
};

IdListConstant constants_to_ids(const std::vector<PropValue>& values);
// `label` is "node id", "edge id" or "edge endpoint id"; `value_expr` the
// expression the value came from (its span, and whether it is a parameter).
Result<IdConstant> gql_constant_to_id(const PropValue& value, const GqlExpr& value_expr, std::string_view label);

enum class NodeMetadataField : uint8_t { Id = 0, Labels, ElementKey, Weight, CreatedAt, UpdatedAt };
enum class EdgeMetadataField : uint8_t { Weight = 0, CreatedAt, UpdatedAt, ValidFrom, ValidTo };
enum class EndpointSide : uint8_t { Start = 0, End = 1 };

// What the target operand of a comparison names.
struct FilterTarget {
  enum class Kind : uint8_t {
    NodeProperty = 0, NodeMetadata, EdgeProperty, EdgeEndpointId, EdgeMetadata, NodeId, EdgeId, EdgeType,
  };
  Kind kind = Kind::NodeProperty;
  std::string alias;
  std::string key;  // the properties
  NodeMetadataField node_field = NodeMetadataField::Id;
  EdgeMetadataField edge_field = EdgeMetadataField::Weight;
  EndpointSide side = EndpointSide::Start;
};

// "__node" and "__edge" count as node and edge aliases where the scope does
// not bind them.
std::optional<FilterTarget> classify_filter_target(const GqlExpr& e, const GqlAliasScope& scope);

std::string_view node_metadata_field_name(NodeMetadataField f);
std::string_view edge_metadata_field_name(EdgeMetadataField f);
// "weight(n)".
std::string node_metadata_call_text(NodeMetadataField f, std::string_view alias);

enum class MetadataEqualityFunction : uint8_t { ElementKey = 0, Weight, ValidFrom, ValidTo };

// fn(alias) = value and alias.key = value over a map entry's value.
GqlExpr build_metadata_equality(std::string_view alias, MetadataEqualityFunction fn, const GqlMapEntry& entry);
GqlExpr build_property_equality(std::string_view alias, const GqlMapEntry& entry);

}  // namespace velstrand::gql
