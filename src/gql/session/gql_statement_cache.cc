// The statement caches. The parse trees: a map from key (the three parse
// limits, then the text) to the kept entry, and the keys in the order they
// were added, so that the oldest entry goes first when the cache is full.
// The lowered reads: a map from key to entry, each with its last use; the
// least recently used entries give way to a new one.
#include "gql/session/gql_statement_cache.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/prop_codec.h"
#include "util/field_list.h"
#include "gql/syntax/gql_deep_stack.h"
#include "util/fork_safety.h"

namespace velstrand::gql {

namespace {

using CachedStatement = GqlParsedStatement;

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

std::shared_ptr<const GqlParsedStatement> find_parsed_gql(std::string_view text, const GqlParseLimits& limits) {
  if (text.size() > kGqlStatementCacheTextBytes) return nullptr;
  return find_cached_statement(statement_cache_key(text, limits));
}

Result<GqlParsedStatement> parse_gql_cached(std::string_view text, const GqlParseLimits& limits) {
  const bool cacheable = text.size() <= kGqlStatementCacheTextBytes;
  std::string key;
  if (cacheable) {
    key = statement_cache_key(text, limits);
    if (std::shared_ptr<const CachedStatement> kept = find_cached_statement(key)) return *kept;
  }
  GqlParsedStatement out;
  out.statement = VS_TRY(parse_gql(text, limits));
  out.params = collect_gql_statement_params(out.statement);
  if (cacheable && out.statement.height <= kGqlCallerStackNesting) {
    keep_cached_statement(std::move(key), std::make_shared<const CachedStatement>(CachedStatement{out.statement, out.params}));
  }
  return out;
}

namespace {

void append_u64(std::string& out, uint64_t v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

// The options a kept read was lowered under: every field of GqlOptions but
// the cursor (a call with one is not kept). The key is written from this
// list, and the checks below count the fields of the records, so that a
// new option stops the build until it is listed, wherever it is declared.
constexpr auto kKeyedOptions = std::make_tuple(
    &GqlOptions::allow_full_scan, &GqlOptions::max_rows, &GqlOptions::max_pipeline_rows, &GqlOptions::max_groups,
    &GqlOptions::max_collect_items, &GqlOptions::max_union_branches, &GqlOptions::max_subquery_invocations,
    &GqlOptions::max_subquery_depth, &GqlOptions::max_shortest_path_pairs, &GqlOptions::max_intermediate_bindings,
    &GqlOptions::max_frontier, &GqlOptions::max_path_hops, &GqlOptions::max_paths_per_start,
    &GqlOptions::max_order_materialization, &GqlOptions::max_skip, &GqlOptions::max_cursor_bytes,
    &GqlOptions::max_query_bytes, &GqlOptions::max_param_bytes, &GqlOptions::max_ast_depth,
    &GqlOptions::max_literal_items, &GqlOptions::include_plan, &GqlOptions::profile, &GqlOptions::mode,
    &GqlOptions::max_mutation_rows, &GqlOptions::max_mutation_ops, &GqlOptions::compact_rows,
    &GqlOptions::include_vectors);
// GqlOptions's own fields beyond the pipeline's: the cursor and these.
constexpr size_t kOwnKeyedOptions = 5;

static_assert(aggregate_field_count<query::GraphPipelineOptions>() + kOwnKeyedOptions ==
                  std::tuple_size_v<decltype(kKeyedOptions)>,
              "every pipeline option belongs in the read cache key");
static_assert(aggregate_field_count<GqlOptions>() == 1 + 1 + kOwnKeyedOptions,
              "every GqlOptions field but the cursor belongs in the read cache key");

void append_options(std::string& out, const GqlOptions& o) {
  for_each_stored_field(kKeyedOptions, [&](auto member) {
    const auto& v = o.*member;
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, uint64_t>) {
      append_u64(out, v);
    } else {
      static_assert(sizeof(V) == 1, "a keyed option is a 64-bit count or one byte");
      out.push_back(static_cast<char>(v));
    }
  });
}

// What a kept read is charged beyond its key and its values: the lowered
// form grows with the text, about this many bytes for each byte of the
// key.
constexpr size_t kLoweredBytesPerKeyByte = 8;

size_t values_bytes(const GqlParamMap& values) {
  size_t n = 0;
  for (const auto& [name, v] : values) {
    n += name.size() + sizeof v;
    if (v.tag() == PropTag::String) n += v.as_string().size();
  }
  return n;
}

size_t plan_bytes(const GqlStatementPlan& p) {
  size_t n = sizeof p;
  auto add = [&](const std::vector<std::string>& texts) {
    for (const std::string& t : texts) n += t.size() + sizeof t;
  };
  add(p.columns);
  add(p.warnings);
  add(p.notes);
  if (p.read) {
    if (p.read->native_plan) add(*p.read->native_plan);
    add(p.read->columns);
    add(p.read->pushed_down);
    add(p.read->residual);
    add(p.read->projection);
    add(p.read->row_ops);
    add(p.read->warnings);
    n += p.read->target.size();
  }
  return n;
}

bool same_view(const std::weak_ptr<const ReadView>& kept, const ReadViewHandle& view) {
  return view && !kept.owner_before(view) && !view.owner_before(kept);
}

}  // namespace

std::optional<std::string> gql_read_cache_key(std::string_view text, const GqlOptions& options) {
  if (options.cursor) return std::nullopt;
  std::string key;
  append_options(key, options);
  if (key.size() + text.size() > kGqlReadCacheKeyBytes) return std::nullopt;
  key.append(text);
  return key;
}

GqlStatementCache::Found GqlStatementCache::find(std::string_view key, const ReadViewHandle& view) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  ++hits_;
  it->second.last_use = ++uses_;
  Found out{it->second.read, nullptr};
  if (it->second.plan && same_view(it->second.plan_view, view)) out.plan = it->second.plan;
  return out;
}

void GqlStatementCache::make_room(size_t charge, const Entry* spared, std::vector<Entry>& dropped) {
  while (entries_.size() >= kGqlReadCacheEntries + (spared ? 1 : 0) || charged_ + charge > kGqlReadCacheBytes) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (&it->second == spared) continue;
      if (oldest == entries_.end() || it->second.last_use < oldest->second.last_use) oldest = it;
    }
    if (oldest == entries_.end()) return;
    charged_ -= oldest->second.charge;
    dropped.push_back(std::move(oldest->second));
    entries_.erase(oldest);
  }
}

void GqlStatementCache::keep_read(std::string key, std::shared_ptr<const GqlKeptRead> read) {
  const size_t charge = key.size() * (1 + kLoweredBytesPerKeyByte) + values_bytes(read->values);
  if (charge > kGqlReadCacheBytes) return;
  std::vector<Entry> dropped;
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    charged_ -= it->second.charge;
    dropped.push_back(std::move(it->second));
    entries_.erase(it);
  }
  make_room(charge, nullptr, dropped);
  Entry e;
  e.read = std::move(read);
  e.charge = charge;
  e.last_use = ++uses_;
  charged_ += charge;
  ++kept_;
  entries_.emplace(std::move(key), std::move(e));
}

void GqlStatementCache::keep_plan(std::string_view key, const GqlKeptRead* read, const ReadViewHandle& view,
                                  std::shared_ptr<const GqlStatementPlan> plan) {
  const size_t bytes = plan_bytes(*plan);
  std::vector<Entry> dropped;
  std::shared_ptr<const GqlStatementPlan> replaced;
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.read.get() != read) return;
  Entry& e = it->second;
  const size_t read_charge = e.charge - (e.plan ? plan_bytes(*e.plan) : 0);
  if (read_charge + bytes > kGqlReadCacheBytes) return;
  charged_ -= e.charge;
  e.charge = 0;
  // Others give way to the entry, which is the newest.
  make_room(read_charge + bytes, &e, dropped);
  replaced = std::move(e.plan);
  e.plan = std::move(plan);
  e.plan_view = view;
  e.charge = read_charge + bytes;
  e.last_use = ++uses_;
  charged_ += e.charge;
}

GqlStatementCache::Usage GqlStatementCache::usage() {
  std::lock_guard lock(mu_);
  return Usage{entries_.size(), charged_, hits_, kept_};
}

}  // namespace velstrand::gql
