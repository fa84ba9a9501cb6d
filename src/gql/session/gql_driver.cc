// The drivers: the checks of the statement's kind in order (a cursor
// first, then the read-only mode; a read query's semantic pass, its
// parameter budgets and its lowering; a mutation's lowering into its
// plan), then the stage of that kind.
#include "gql/session/gql_driver.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "engine/engine.h"

#include "gql/lower/ddl/gql_ddl_route.h"
#include "gql/syntax/gql_deep_stack.h"
#include "gql/session/gql_mutation_execute.h"
#include "gql/session/gql_mutation_explain.h"
#include "gql/lower/write/gql_mutation_plan.h"
#include "gql/bind/gql_param_limits.h"
#include "gql/syntax/gql_parse.h"
#include "gql/session/gql_read_run.h"
#include "gql/session/gql_statement_cache.h"
#include "gql/bind/gql_semantic.h"
#include "gql/lower/read/gql_lower_read.h"
#include "gql/lower/read/gql_param_slots.h"
#include "query/expr/nesting.h"
#include "query/requests/graph_request_depth.h"

namespace velstrand::gql {

namespace {

uint64_t stage_ns(GqlClock::time_point since) {
  auto d = GqlClock::now() - since;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

bool publishes_graph_type(const GqlSchemaStatement& s) {
  return std::holds_alternative<GqlSchemaStatement::Alter>(s.v) ||
         std::holds_alternative<GqlSchemaStatement::DropGraphType>(s.v);
}

// The refusals that hold before any data is read.
Result<void> check_statement_rules(const GqlStatement& s, const GqlOptions& o) {
  bool read_only = o.mode == GqlMode::ReadOnly;
  if (s.pattern_pieces > query::kMaxPatternPieces) {
    return Err(EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                         query::pattern_pieces_message(s.pattern_pieces), s.pattern_pieces_span));
  }
  switch (s.kind) {
    case GqlStatementKind::Mutation:
      if (o.cursor) return Err(EngineError::invalid_cursor("GQL mutation statements do not accept cursors"));
      if (read_only) {
        return Err(EngineError::gql_semantic(GqlSemanticCode::ReadOnlyViolation,
                                             "GQL mutation statements are not allowed when mode is ReadOnly",
                                             s.span));
      }
      return {};
    case GqlStatementKind::Schema:
      if (o.cursor) return Err(EngineError::invalid_cursor("GQL schema statements do not accept cursors"));
      if (read_only && publishes_graph_type(std::get<GqlSchemaStatement>(s.body))) {
        return Err(EngineError::invalid_operation("GQL schema publication is not allowed in ReadOnly mode"));
      }
      return {};
    case GqlStatementKind::Index:
      if (o.cursor) return Err(EngineError::invalid_cursor("GQL index statements do not accept cursors"));
      if (read_only && !std::holds_alternative<GqlIndexStatement::Show>(std::get<GqlIndexStatement>(s.body).v)) {
        return Err(EngineError::invalid_operation("GQL index management is not allowed in ReadOnly mode"));
      }
      return {};
    default:
      return {};
  }
}

// Where a read's lowered form is kept: the engine's statement cache and
// the key of this call, when the call may be kept (a text, a tree shallow
// enough to be freed on any stack, a key the cache takes), and what the
// cache held under the key. A plan is kept under the key only for the
// values the kept read was lowered with: `planned` is that read when the
// call's values are its own.
struct ReadCacheSlot {
  std::optional<std::string> key;
  GqlStatementCache::Found found;
  const GqlKeptRead* planned = nullptr;
};

ReadCacheSlot find_cached_read(DatabaseEngine& engine, std::optional<std::string_view> text, const GqlStatement& s,
                               const GqlOptions& options, bool wants_plan) {
  ReadCacheSlot slot;
  if (!text || s.height > kGqlCallerStackNesting || !engine.in_owner_process()) return slot;
  slot.key = gql_read_cache_key(*text, options);
  if (!slot.key) return slot;
  if (auto cache = loaded_cache_slot<GqlStatementCache>(engine.statement_cache)) {
    slot.found = cache->find(*slot.key, wants_plan ? engine.load_view() : nullptr);
  }
  return slot;
}

// The cache is made under a read, so that close never leaves one behind.
void keep_cached_read(DatabaseEngine& engine, ReadCacheSlot& slot, const std::shared_ptr<const GqlKeptRead>& read) {
  if (!slot.key) return;
  Result<ReadGuard> guard = begin_read(engine);
  if (guard) ensured_cache_slot<GqlStatementCache>(engine.statement_cache)->keep_read(*slot.key, read);
}

// The checks a new lowering would make of this call's values before it
// lowers: the parameter budgets, then the depth of every value.
Result<void> check_call_values(const GqlLoweredRead& read, const GqlParamMap& params, const GqlOptions& options) {
  VS_TRY(check_gql_param_limits(read.analyzed.referenced_params, read.analyzed.param_spans, params, options));
  return check_gql_param_depths(params, &read.analyzed.param_spans);
}

// The steps of a read query that need no data: the semantic pass, the
// parameter budgets and lowering, on a large stack when the tree is deep;
// then `then` with the lowered read and its cache slot, on the same stack.
// A read kept in the engine's statement cache under the same text and
// options skips the three steps when it stands for the call's values,
// bound into a copy where they take a slot of it.
// `owned`, when not null, is the statement's query, which the caller gives
// up: the semantic pass takes it instead of a copy.
template <typename T, typename F>
Result<T> with_lowered_read(DatabaseEngine& engine, std::optional<std::string_view> text, const GqlStatement& s,
                            GqlQuery* owned, const GqlParamMap& params, const GqlOptions& options, bool wants_plan,
                            F then) {
  return run_gql_walk(s.height, [&]() -> Result<T> {
    ReadCacheSlot slot = find_cached_read(engine, text, s, options, wants_plan);
    if (const std::shared_ptr<const GqlKeptRead>& kept = slot.found.read) {
      GqlBoundRead bound = bind_gql_kept_read(*kept, params);
      if (bound.same || bound.bound) {
        VS_TRY(check_call_values(kept->read, params, options));
        if (bound.same) {
          slot.planned = kept.get();
          return then(kept->read, nullptr, slot, 0, 0);
        }
        slot.found.plan = nullptr;
        return then(kept->read, &*bound.bound, slot, 0, 0);
      }
    }
    // The kept plan is the kept read's, which these values no longer take.
    slot.found.plan = nullptr;
    bool timed = options.profile;
    GqlClock::time_point stage = GqlClock::now();
    auto kept = std::make_shared<GqlKeptRead>();
    uint64_t bind_ns = 0;
    uint64_t lower_ns = 0;
    {
      GqlParamUseLog log(kept->uses);
      GqlAnalyzedQuery analyzed = VS_TRY(owned ? analyze_gql_read_query(std::move(*owned), params)
                                               : analyze_gql_read_query(std::get<GqlQuery>(s.body), params));
      bind_ns = timed ? stage_ns(stage) : 0;
      VS_TRY(check_gql_param_limits(analyzed.referenced_params, analyzed.param_spans, params, options));
      stage = GqlClock::now();
      kept->read = VS_TRY(lower_gql_read_query(std::move(analyzed), params, options));
      lower_ns = timed ? stage_ns(stage) : 0;
    }
    if (slot.key) kept->values = params;
    keep_cached_read(engine, slot, kept);
    slot.planned = kept.get();
    return then(kept->read, nullptr, slot, bind_ns, lower_ns);
  });
}

// A read's explain: the plan kept for the view still published, or one
// planned now and kept with the view it was planned on when no other was
// published meanwhile.
Result<std::shared_ptr<const GqlStatementPlan>> explain_read(DatabaseEngine& engine, const GqlLoweredRead& read,
                                                             const GqlGraphRowBinding* bound, const ReadCacheSlot& slot,
                                                             const GqlOptions& options) {
  if (slot.found.plan) return slot.found.plan;
  const ReadViewHandle before = slot.key && slot.planned ? engine.load_view() : nullptr;
  auto plan = std::make_shared<const GqlStatementPlan>(VS_TRY(explain_gql_read(engine, read, bound, options)));
  if (before && engine.load_view() == before) {
    Result<ReadGuard> guard = begin_read(engine);
    if (guard) ensured_cache_slot<GqlStatementCache>(engine.statement_cache)->keep_plan(*slot.key, slot.planned, before, plan);
  }
  return plan;
}

}  // namespace

std::string_view gql_result_kind_name(GqlResultKind kind) {
  return gql_statement_kind_name(static_cast<GqlStatementKind>(kind));
}

namespace {

// The query or mutation of `owned` (null or `s` itself, which the caller
// gives up), for the lowering to take instead of a copy.
template <typename Body>
Body* owned_body(GqlStatement* owned) {
  return owned != nullptr ? std::get_if<Body>(&owned->body) : nullptr;
}

Result<GqlResult> execute_statement(DatabaseEngine& engine, std::optional<std::string_view> text, const GqlStatement& s,
                                    GqlStatement* owned, const GqlParamMap& params, const GqlOptions& options) {
  GqlClock::time_point start = GqlClock::now();
  VS_TRY(check_statement_rules(s, options));
  if (s.kind == GqlStatementKind::Schema || s.kind == GqlStatementKind::Index) return run_gql_ddl_statement(engine, s, params, options);
  if (std::holds_alternative<GqlQuery>(s.body)) {
    return with_lowered_read<GqlResult>(engine, text, s, owned_body<GqlQuery>(owned), params, options, false,
                                        [&](const GqlLoweredRead& read, const GqlGraphRowBinding* bound,
                                            const ReadCacheSlot&, uint64_t bind_ns, uint64_t lower_ns) {
                                          return run_gql_read(engine, read, bound, options, start, bind_ns, lower_ns);
                                        });
  }
  // Mutations: lowered and run on a large stack when the tree is deep. The
  // plan a caller asks for is explained before anything is written, from a
  // plan of its own (explain consumes the read it describes); only a
  // mutation lowered once is taken from the caller.
  const auto& mutation = std::get<GqlMutationStatement>(s.body);
  GqlMutationStatement* taken = options.include_plan ? nullptr : owned_body<GqlMutationStatement>(owned);
  return run_gql_walk(s.height, [&]() -> Result<GqlResult> {
    GqlMutationPlan plan = VS_TRY(taken ? prepare_gql_mutation(std::move(*taken), params, options)
                                        : prepare_gql_mutation(mutation, params, options));
    std::optional<GqlStatementPlan> explained;
    if (options.include_plan) {
      explained = VS_TRY(explain_gql_mutation(engine, VS_TRY(prepare_gql_mutation(mutation, params, options)),
                                              params, options));
    }
    GqlResult out = VS_TRY(execute_gql_mutation(engine, plan, params, options, start));
    out.plan = std::move(explained);
    return out;
  });
}

using SharedPlan = std::shared_ptr<const GqlStatementPlan>;

Result<SharedPlan> shared_plan(Result<GqlStatementPlan> plan) {
  if (!plan) return Err(std::move(plan).error());
  return std::make_shared<const GqlStatementPlan>(std::move(*plan));
}

// Explain reads no row and writes nothing.
Result<SharedPlan> explain_statement(DatabaseEngine& engine, std::optional<std::string_view> text, const GqlStatement& s,
                                     GqlStatement* owned, const GqlParamMap& params, const GqlOptions& options) {
  VS_TRY(check_statement_rules(s, options));
  if (s.kind == GqlStatementKind::Schema || s.kind == GqlStatementKind::Index) {
    return shared_plan(explain_gql_ddl_statement(s, params, options));
  }
  if (std::holds_alternative<GqlQuery>(s.body)) {
    return with_lowered_read<SharedPlan>(engine, text, s, owned_body<GqlQuery>(owned), params, options, true,
                                         [&](const GqlLoweredRead& read, const GqlGraphRowBinding* bound,
                                             const ReadCacheSlot& slot, uint64_t, uint64_t) {
                                           return explain_read(engine, read, bound, slot, options);
                                         });
  }
  const auto& mutation = std::get<GqlMutationStatement>(s.body);
  GqlMutationStatement* taken = owned_body<GqlMutationStatement>(owned);
  return run_gql_walk(s.height, [&]() -> Result<SharedPlan> {
    GqlMutationPlan plan = VS_TRY(taken ? prepare_gql_mutation(std::move(*taken), params, options)
                                        : prepare_gql_mutation(mutation, params, options));
    return shared_plan(explain_gql_mutation(engine, std::move(plan), params, options));
  });
}

Result<GqlStatementPlan> plan_copy(Result<SharedPlan> plan) {
  if (!plan) return Err(std::move(plan).error());
  return **plan;
}

}  // namespace

Result<GqlResult> execute_gql_statement(DatabaseEngine& engine, const GqlStatement& statement,
                                        const GqlParamMap& params, const GqlOptions& options) {
  return execute_statement(engine, std::nullopt, statement, nullptr, params, options);
}

Result<GqlResult> execute_gql_statement(DatabaseEngine& engine, GqlStatement&& statement, const GqlParamMap& params,
                                        const GqlOptions& options) {
  return execute_statement(engine, std::nullopt, statement, &statement, params, options);
}

Result<GqlResult> execute_gql_statement(DatabaseEngine& engine, std::string_view text, const GqlStatement& statement,
                                        const GqlParamMap& params, const GqlOptions& options) {
  return execute_statement(engine, text, statement, nullptr, params, options);
}

Result<GqlStatementPlan> explain_gql_statement(DatabaseEngine& engine, const GqlStatement& statement,
                                               const GqlParamMap& params, const GqlOptions& options) {
  return plan_copy(explain_statement(engine, std::nullopt, statement, nullptr, params, options));
}

Result<GqlStatementPlan> explain_gql_statement(DatabaseEngine& engine, GqlStatement&& statement,
                                               const GqlParamMap& params, const GqlOptions& options) {
  return plan_copy(explain_statement(engine, std::nullopt, statement, &statement, params, options));
}

Result<GqlStatementPlan> explain_gql_statement(DatabaseEngine& engine, std::string_view text,
                                               const GqlStatement& statement, const GqlParamMap& params,
                                               const GqlOptions& options) {
  return plan_copy(explain_statement(engine, text, statement, nullptr, params, options));
}

Result<std::shared_ptr<const GqlStatementPlan>> explain_gql_statement_kept(DatabaseEngine& engine,
                                                                           std::string_view text,
                                                                           const GqlStatement& statement,
                                                                           const GqlParamMap& params,
                                                                           const GqlOptions& options) {
  return explain_statement(engine, text, statement, nullptr, params, options);
}

}  // namespace velstrand::gql
