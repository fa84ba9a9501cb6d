// Parsed statements kept for the texts a program sends again and again.
// Parsing is a pure function of the text and the parse limits, so a tree
// kept under both is the tree a new parse would give: nothing the engine
// stores or publishes changes it, and the cache is never invalidated.
//
// One cache serves the process, behind a ForkSafeMutex (a leaf of the lock
// order, ARCHITECTURE.md), held only to find, add or drop an entry; the tree
// is copied out after the mutex is released. It holds at most
// kGqlStatementCacheEntries statements of at most kGqlStatementCacheTextBytes
// bytes each, the oldest dropped first. A text that fails to parse is not
// kept (it is parsed again, and fails the same way, each time), nor is a
// longer text or a tree deeper than a caller's stack may copy
// (kGqlCallerStackNesting).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_parse.h"
#include "util/result.h"

namespace velstrand::gql {

inline constexpr size_t kGqlStatementCacheEntries = 256;
inline constexpr size_t kGqlStatementCacheTextBytes = 4096;

struct GqlParsedStatement {
  GqlStatement statement;
  std::vector<std::string> params;  // collect_gql_statement_params of `statement`
};

// What parse_gql(text, limits) and collect_gql_statement_params give, the
// statement a copy of its own; the same error parse_gql gives.
Result<GqlParsedStatement> parse_gql_cached(std::string_view text, const GqlParseLimits& limits);

}  // namespace velstrand::gql
