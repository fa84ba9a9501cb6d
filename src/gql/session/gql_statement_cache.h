// Statements kept for the texts a program sends again and again, at two
// levels: the parse trees of the process, and each open database's lowered
// reads.
//
// Parsed statements.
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
//
// Lowered reads. A read query's semantic pass, parameter budgets and
// lowering are a pure function of the text, the options and the values of
// the parameters it references (they read no store, no catalogue and no
// clock: gql_lower_read.h). A read is kept under the text and the options
// alone, with the values it was lowered with and how lowering used each
// (gql_param_slots.h): a later call binds its own values into it, and
// lowers again only when a value a choice of lowering hung on differs, the
// kept read then giving way to the new one. What reads the database
// (planning on the view, cost estimates, index choice, schema checks) runs
// on every call, so an index made or dropped, a schema or a label changed
// between two calls is seen by the second. An explain's plan also depends
// on the view it was planned on and on the values: it is kept beside its
// read with that view and given again only while the same view is
// published (every commit, flush, compaction, index or schema change
// publishes a new one) to a call with the values the read was lowered
// with.
//
// Each open database keeps its own cache (DatabaseEngine::statement_cache)
// of at most kGqlReadCacheEntries reads and kGqlReadCacheBytes charged
// bytes, the least recently used giving way. It is made on first use under
// a read, so that close, which drops it after the reads have left, never
// leaves one behind, and never used in a child made by fork, which must not
// take the mutex a thread of the parent may have held. A key longer than
// kGqlReadCacheKeyBytes is not kept, nor is a call with a cursor (each
// page's is new), nor a tree deeper than a caller's stack may free.
// Thread-safe: one mutex (a leaf of the lock order, ARCHITECTURE.md), held
// only to find, touch or add an entry; kept reads and plans are immutable
// and shared with the calls that use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/api/query_cache_slot.h"
#include "engine/view/read_view.h"
#include "gql/lower/gql_result.h"
#include "gql/lower/read/gql_lower_read.h"
#include "gql/lower/read/gql_param_slots.h"
#include "gql/syntax/gql_parse.h"
#include "util/result.h"

namespace velstrand::gql {

struct GqlParsedStatement {
  GqlStatement statement;
  std::vector<std::string> params;  // collect_gql_statement_params of `statement`
};

inline constexpr size_t kGqlStatementCacheEntries = 256;
inline constexpr size_t kGqlStatementCacheTextBytes = 4096;

// What parse_gql(text, limits) and collect_gql_statement_params give, the
// statement a copy of its own; the same error parse_gql gives.
Result<GqlParsedStatement> parse_gql_cached(std::string_view text, const GqlParseLimits& limits);
// The statement parse_gql_cached keeps for `text` and `limits`, shared with
// the cache; null when none is kept.
std::shared_ptr<const GqlParsedStatement> find_parsed_gql(std::string_view text, const GqlParseLimits& limits);

inline constexpr size_t kGqlReadCacheEntries = 64;
inline constexpr size_t kGqlReadCacheBytes = size_t{4} << 20;
inline constexpr size_t kGqlReadCacheKeyBytes = 16384;

// The key of a read: every option, then the text. None when the call is
// not kept: a cursor, or a key longer than kGqlReadCacheKeyBytes.
std::optional<std::string> gql_read_cache_key(std::string_view text, const GqlOptions& options);

class GqlStatementCache final : public QueryCacheSlot {
 public:
  struct Found {
    std::shared_ptr<const GqlKeptRead> read;  // null when not kept
    // The explain's plan, when one was kept for `view`.
    std::shared_ptr<const GqlStatementPlan> plan;
  };
  Found find(std::string_view key, const ReadViewHandle& view);
  // Keeps `read` under `key`, in place of any read (and its plan) kept
  // there.
  void keep_read(std::string key, std::shared_ptr<const GqlKeptRead> read);
  // Keeps the plan of `read`, kept under `key`, as planned on `view`, in
  // place of any plan it had; nothing when `read` is no longer the one kept
  // there (another call may have lowered the text for other values).
  void keep_plan(std::string_view key, const GqlKeptRead* read, const ReadViewHandle& view,
                 std::shared_ptr<const GqlStatementPlan> plan);

  // For tests: the reads kept and their charged bytes, the finds that
  // found one and the reads kept so far.
  struct Usage {
    size_t entries = 0;
    size_t bytes = 0;
    uint64_t hits = 0;
    uint64_t kept = 0;
  };
  Usage usage();

 private:
  struct Entry {
    std::shared_ptr<const GqlKeptRead> read;
    std::weak_ptr<const ReadView> plan_view;
    std::shared_ptr<const GqlStatementPlan> plan;
    size_t charge = 0;
    uint64_t last_use = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Drops the least recently used entries but `spared` until `charge` more
  // bytes and one more entry fit. The dropped entries go to `dropped`, to be
  // released after the mutex is.
  void make_room(size_t charge, const Entry* spared, std::vector<Entry>& dropped);

  // Lock order: ARCHITECTURE.md (GQL lowered-read cache mutex, a leaf).
  std::mutex mu_;
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
  size_t charged_ = 0;
  uint64_t uses_ = 0;
  uint64_t hits_ = 0;
  uint64_t kept_ = 0;
};

}  // namespace velstrand::gql
