// The values of GQL schema maps and OPTIONS: map literals and parameter
// values read into SchemaLiteral, a small value tree in which every value
// keeps its source span (a parameter's whole value carries the span of its
// reference), and the readers the schema compiler applies to it. Only
// literals and parameters are accepted. Every failure is GqlSemantic
// InvalidParameter at the span of the offending value, except a missing
// parameter (GqlParameter).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/prop_value.h"
#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_options.h"
#include "util/result.h"

namespace velstrand::gql {

struct SchemaLiteralEntry;

struct SchemaLiteral {
  // The order of PropTag.
  enum class Kind : uint8_t { Null = 0, Bool, Int, UInt, Float, String, Bytes, List, Map };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  PropBytes bytes;
  std::vector<SchemaLiteral> list;
  std::vector<SchemaLiteralEntry> map;  // literal: source order, duplicates kept
  SourceSpan span;
};

struct SchemaLiteralEntry {
  std::string key;
  SchemaLiteral value;
  SourceSpan key_span;
};

// The allowed keys present in a map, each once.
using SchemaFieldMap = std::map<std::string, const SchemaLiteralEntry*, std::less<>>;

struct SchemaCompileContext {
  const GqlParamMap* params = nullptr;
  std::set<std::string> referenced;
  std::map<std::string, SourceSpan, std::less<>> first_use;
};

EngineError schema_refusal(std::string message, SourceSpan span);

Result<SchemaLiteral> resolve_schema_map_value(SchemaCompileContext& ctx, const GqlMapOrParameter& value,
                                               std::string_view expected);
Result<SchemaFieldMap> schema_field_map(const SchemaLiteral& literal, std::string_view context,
                                        std::initializer_list<std::string_view> allowed);
Result<void> check_duplicate_schema_target(std::set<std::string>& seen, const std::string& label,
                                           std::string_view kind_word, SourceSpan span);
Result<PropValue> prop_value_from_schema_literal(const SchemaLiteral& literal);

// Field readers over a field map (absent or null: none).
Result<std::optional<uint64_t>> literal_u64_field(const SchemaFieldMap& fields, std::string_view key);
Result<std::optional<int64_t>> literal_i64_field(const SchemaFieldMap& fields, std::string_view key);
// A boolean field: `fallback` when absent, a Bool otherwise (null refused).
Result<bool> literal_bool_field(const SchemaFieldMap& fields, std::string_view key, bool fallback);
Result<std::vector<std::string>> literal_string_list(const SchemaLiteral& value, std::string_view name);

}  // namespace velstrand::gql
