// Executes one CoreWriteRequest on the commit coordinator.
#include "engine/coordinator/write_dispatch.h"

#include <mutex>
#include <new>
#include <type_traits>

#include "engine/coordinator/background.h"
#include "engine/engine.h"
#include "engine/coordinator/engine_control.h"
#include "engine/engine_runtime.h"
#include "engine/schema/graph_schema.h"
#include "engine/indexes/index_health.h"
#include "engine/indexes/index_statements.h"
#include "engine/schema/schema_publish.h"
#include "engine/write/unapplied_write.h"
#include "engine/write/write_path.h"

namespace velstrand {

namespace {

bool under_pressure(const MemtableSet& memtables, const RuntimeSettings& s) {
  if (s.memtable_hard_cap_bytes() != 0 &&
      memtables.active_bytes() + memtables.frozen_bytes() >= s.memtable_hard_cap_bytes()) {
    return true;
  }
  return s.max_immutable_memtables() != 0 && memtables.frozen().size() >= s.max_immutable_memtables();
}

// Makes sure a flush is running so that the parked request can proceed
// later. Returns the mode reached, and the error that ends the request.
std::pair<PublishMode, Result<void>> start_flush_for_pressure(EngineRuntime& rt) {
  for (const ImmutableMemtable& m : rt.memtables.frozen()) {
    if (m.in_flight) return {PublishMode::RemovalsOnly, {}};
  }
  PublishMode mode = PublishMode::RemovalsOnly;
  if (rt.memtables.frozen().empty()) {
    Result<void> frozen = freeze_active_memtable_for_engine(rt);
    if (!frozen) return {mode, frozen};
    mode = PublishMode::RebuildSources;
  }
  if (auto r = ensure_bg_flush_worker(rt); !r) return {mode, r};
  // A failed hand-over may have installed what the stopped worker published.
  Result<void> enqueued = enqueue_flush(rt);
  return {enqueued ? mode : PublishMode::RebuildSources, std::move(enqueued)};
}

// A memtable that a write which ran out of memory left half-applied takes
// no more requests: each would read or change what no one can trust.
Result<void> refuse_poisoned(const MemtableSet& memtables) {
  if (memtables.any_poisoned()) return Err(memtable_poisoned_error());
  return {};
}

// The requests whose handlers do not exist yet.
HandlerOutcome not_available() {
  return {Err(EngineError::invalid_operation("write path is not available in this build")),
          PublishMode::RemovalsOnly};
}

HandlerOutcome enter_ingest_mode(RuntimeSettings& settings) {
  settings.enter_ingest_mode();
  return {CoreWriteReply(reply::Unit{}), PublishMode::RemovalsOnly};
}

// The handler of a request run under the runtime mutex, by its type.
template <typename R>
HandlerOutcome run_locked(EngineRuntime& rt, CoreWriteRequest& request, const R& r) {
  constexpr RequestClass kClass = R::kClass;
  if constexpr (kClass == RequestClass::DataWrite || kClass == RequestClass::CheckedDataWrite) {
    return run_data_write(rt, request);
  } else if constexpr (std::is_same_v<R, req::SetPrunePolicy>) {
    return run_set_prune_policy(rt, r);
  } else if constexpr (std::is_same_v<R, req::RemovePrunePolicy>) {
    return run_remove_prune_policy(rt, r);
  } else if constexpr (std::is_same_v<R, req::IngestMode>) {
    return enter_ingest_mode(rt.settings);
  } else if constexpr (std::is_same_v<R, req::SetNodeSchema>) {
    return run_set_node_schema(rt, r);
  } else if constexpr (std::is_same_v<R, req::SetEdgeSchema>) {
    return run_set_edge_schema(rt, r);
  } else if constexpr (std::is_same_v<R, req::DropNodeSchema>) {
    return run_drop_node_schema(rt, r);
  } else if constexpr (std::is_same_v<R, req::DropEdgeSchema>) {
    return run_drop_edge_schema(rt, r);
  } else if constexpr (std::is_same_v<R, req::SetGraphSchema>) {
    return run_set_graph_schema(rt, r);
  } else if constexpr (std::is_same_v<R, req::AlterGraphSchema>) {
    return run_alter_graph_schema(rt, r);
  } else if constexpr (std::is_same_v<R, req::DropGraphSchema>) {
    return run_drop_graph_schema(rt, r);
  } else if constexpr (std::is_same_v<R, req::EnsureNodePropertyIndex>) {
    return run_ensure_node_property_index(rt, r);
  } else if constexpr (std::is_same_v<R, req::DropNodePropertyIndex>) {
    return run_drop_node_property_index(rt, r);
  } else if constexpr (std::is_same_v<R, req::EnsureEdgePropertyIndex>) {
    return run_ensure_edge_property_index(rt, r);
  } else if constexpr (std::is_same_v<R, req::DropEdgePropertyIndex>) {
    return run_drop_edge_property_index(rt, r);
  } else if constexpr (std::is_same_v<R, req::IndexHealth>) {
    return run_index_health(rt, r);
  } else {
    static_assert(kClass == RequestClass::Schema || kClass == RequestClass::PropertyIndex ||
                  kClass == RequestClass::IndexHealth);
    return not_available();
  }
}

// Runs one request; nullopt when it was parked.
template <typename R>
std::optional<Result<CoreWriteReply>> dispatch_request(DatabaseEngine& engine,
                                                       CoreWriteRequest& request, const R& r) {
  if constexpr (std::is_same_v<R, req::Sync>) {
    return handle_sync(engine);
  } else if constexpr (R::kClass == RequestClass::Control) {
    {
      RuntimeLock lock(engine);
      if (!lock) return Err(EngineError::database_closed());
      if (auto refused = refuse_poisoned(lock->memtables); !refused) return Err(refused.error());
    }
    return handle_flush_or_compact(engine, request);
  } else {
    RuntimeLock lock(engine);
    if (!lock) return Err(EngineError::database_closed());
    EngineRuntime& rt = *lock;
    if (auto refused = refuse_poisoned(rt.memtables); !refused) return Err(refused.error());

    PublishMode pressure_mode = PublishMode::RemovalsOnly;
    // A data write leaves the retired segments to the removal thread.
    constexpr DirRemovals kRemovals =
        R::kClass == RequestClass::DataWrite || R::kClass == RequestClass::CheckedDataWrite
            ? DirRemovals::InBackground
            : DirRemovals::Here;
    if constexpr (R::kClass == RequestClass::CheckedDataWrite) {
      if (auto failed = report_or_retry_bg_flush_failure(rt); !failed) {
        (void)publish_read_view(engine, rt, PublishMode::RemovalsOnly, kRemovals);
        return Err(failed.error());
      }
      if (under_pressure(rt.memtables, rt.settings)) {
        auto [mode, started] = start_flush_for_pressure(rt);
        auto published = publish_read_view(engine, rt, mode, kRemovals);
        if (!started) return Err(started.error());
        if (!published) return Err(published.error());
        return std::nullopt;
      }
    }

    HandlerOutcome outcome = run_locked(rt, request, r);
    auto published = publish_read_view(engine, rt, max_mode(pressure_mode, outcome.mode),
                                       kRemovals);

    if constexpr (std::is_same_v<R, req::TxnCommit>) {
      if (r.with_read_view && outcome.reply.has_value()) {
        std::shared_ptr<const SourceList> commit_sources;
        if (ReadViewHandle view = engine.load_view()) commit_sources = view->sources;
        lock.unlock();
        if (!published) return Err(published.error());
        if (!commit_sources) engine_invariant_failed("published read view captured for txn commit");
        auto* plain = std::get_if<reply::TxnCommit>(&*outcome.reply);
        if (plain != nullptr) {
          return CoreWriteReply(
              reply::TxnCommitWithView{std::move(plain->result), std::move(commit_sources)});
        }
        return std::move(outcome.reply);
      }
    }
    lock.unlock();
    if (outcome.reply && !published) return Err(published.error());
    return std::move(outcome.reply);
  }
}

}  // namespace

DispatchOutcome dispatch_core_write(DatabaseEngine& engine, QueuedEntry entry) {
  std::optional<Result<CoreWriteReply>> result;
  bool poisoned = false;
  try {
    result = std::visit(
        [&](const auto& r) { return dispatch_request(engine, entry.request, r); }, entry.request);
  } catch (const std::bad_alloc&) {
    // What the request had built was unwound with its locks: its caller
    // hears of it, and the next request is served as any other (unless
    // it left a memtable half-applied, which refuses them). This runs on
    // the coordinator, where nothing may leave the thread, and for a
    // submitter in its place, whose turn must end.
    result.emplace(Err(EngineError::out_of_memory()));
  } catch (LoggedWriteUnapplied& unapplied) {
    result.emplace(Err(std::move(unapplied.error)));
  } catch (const MemtablePoisoned&) {
    poisoned = true;
  }
  if (poisoned) {
    try {
      result.emplace(Err(memtable_poisoned_error()));
    } catch (const std::bad_alloc&) {
      result.emplace(Err(EngineError::out_of_memory()));
    }
  }
  const bool parked = !result.has_value();
  return DispatchOutcome{std::move(entry), parked, std::move(result)};
}

}  // namespace velstrand
