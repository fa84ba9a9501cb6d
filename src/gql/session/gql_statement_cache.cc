// The statement cache: a map from key (the three parse limits, then the
// text) to the kept entry, and the keys in the order they were added, so
// that the oldest entry goes first when the cache is full.
#include "gql/session/gql_statement_cache.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "gql/syntax/gql_deep_stack.h"
#include "util/fork_safety.h"

namespace velstrand::gql {

namespace {

struct CachedStatement {
  GqlStatement statement;
  std::vector<std::string> params;
};

// The limits as fixed-width bytes ahead of the text: no two (limits, text)
// pairs share a key.
std::string statement_cache_key(std::string_view text, const GqlParseLimits& limits) {
  const uint64_t head[3] = {limits.max_query_bytes, limits.max_ast_depth, limits.max_literal_items};
  std::string key(sizeof head + text.size(), '\0');
  std::memcpy(key.data(), head, sizeof head);
  std::memcpy(key.data() + sizeof head, text.data(), text.size());
  return key;
}

// Guards g_cached_statements and g_cached_statement_order; a leaf of the lock order (ARCHITECTURE.md).
ForkSafeMutex g_statement_cache_mu;
std::unordered_map<std::string, std::shared_ptr<const CachedStatement>> g_cached_statements;
std::deque<std::string> g_cached_statement_order;

std::shared_ptr<const CachedStatement> find_cached_statement(const std::string& key) {
  std::lock_guard lock(g_statement_cache_mu);
  auto it = g_cached_statements.find(key);
  return it == g_cached_statements.end() ? nullptr : it->second;
}

// The entries dropped are released after the mutex is.
void keep_cached_statement(std::string key, std::shared_ptr<const CachedStatement> entry) {
  std::vector<std::shared_ptr<const CachedStatement>> dropped;
  std::lock_guard lock(g_statement_cache_mu);
  if (g_cached_statements.contains(key)) return;
  while (g_cached_statement_order.size() >= kGqlStatementCacheEntries) {
    auto it = g_cached_statements.find(g_cached_statement_order.front());
    if (it != g_cached_statements.end()) {
      dropped.push_back(std::move(it->second));
      g_cached_statements.erase(it);
    }
    g_cached_statement_order.pop_front();
  }
  g_cached_statement_order.push_back(key);
  g_cached_statements.emplace(std::move(key), std::move(entry));
}

}  // namespace

Result<GqlParsedStatement> parse_gql_cached(std::string_view text, const GqlParseLimits& limits) {
  const bool cacheable = text.size() <= kGqlStatementCacheTextBytes;
  std::string key;
  if (cacheable) {
    key = statement_cache_key(text, limits);
    if (std::shared_ptr<const CachedStatement> kept = find_cached_statement(key)) return GqlParsedStatement{kept->statement, kept->params};
  }
  GqlParsedStatement out;
  out.statement = VS_TRY(parse_gql(text, limits));
  out.params = collect_gql_statement_params(out.statement);
  if (cacheable && out.statement.height <= kGqlCallerStackNesting) {
    keep_cached_statement(std::move(key), std::make_shared<const CachedStatement>(CachedStatement{out.statement, out.params}));
  }
  return out;
}

}  // namespace velstrand::gql
