// The front door of the GQL subsystem: parse one statement, or list the
// parameters it references. Both are pure functions of their arguments and
// may run on any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gql/syntax/gql_ast.h"
#include "util/result.h"

namespace velstrand::gql {

struct GqlOptions;

struct GqlParseLimits {
  uint64_t max_query_bytes = 1048576;
  // Largest nesting depth, at least 1. Whatever its value, nesting never
  // goes beyond kGqlMaxNesting.
  uint64_t max_ast_depth = 256;
  uint64_t max_literal_items = 10000;
};

// The fixed ceiling of the statement-wide nesting counter (expression
// levels, CALL and EXISTS bodies) and of the tree's height; max_ast_depth
// can only lower it.
inline constexpr uint64_t kGqlMaxNesting = 1024;

// Refuses a max_ast_depth of 0, then a text longer than max_query_bytes,
// then lexes and parses. Errors are GqlParse or GqlUnsupported.
Result<GqlStatement> parse_gql(std::string_view text, const GqlParseLimits& limits);

GqlParseLimits gql_parse_limits(const GqlOptions& options);

// The names (without '$') of every parameter the statement references,
// sorted bytewise, each once; or the error parse_gql gives.
Result<std::vector<std::string>> collect_gql_query_params(std::string_view text,
                                                          const GqlParseLimits& limits);
// The same names from a statement already parsed: what a caller that keeps
// the tree for the driver lists without parsing the text again.
std::vector<std::string> collect_gql_statement_params(const GqlStatement& s);

using GqlParamNameSet = std::set<std::string, std::less<>>;

GqlParamNameSet collect_gql_schema_params(const GqlSchemaStatement& s);
void collect_gql_clause_params(const std::vector<GqlClause>& clauses, GqlParamNameSet& out);
void collect_gql_expr_params(const GqlExpr& e, GqlParamNameSet& out);
void collect_gql_map_or_param_params(const GqlMapOrParameter& v, GqlParamNameSet& out);

}  // namespace velstrand::gql
