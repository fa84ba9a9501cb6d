#include "engine/coordinator/write_dispatch.h"

#include <mutex>

#include "engine/coordinator/background.h"
#include "engine/engine.h"
#include "engine/coordinator/engine_control.h"
#include "util/fork_safety.h"

namespace velstrand {

namespace {

// Guards the installed handler (installed once, read per request); fork-safe,
// so that a child's own database finds it free.
ForkSafeMutex handler_mu;
CoreRequestHandler& installed_handler() {
  static CoreRequestHandler handler;
  return handler;
}

HandlerOutcome run_handler(DatabaseEngine& engine, EngineRuntime& runtime,
                           const CoreWriteRequest& request) {
  CoreRequestHandler handler;
  {
    std::lock_guard lock(handler_mu);
    handler = installed_handler();
  }
  if (!handler) {
    return {Err(EngineError::invalid_operation("write path is not available in this build")),
            PublishMode::RemovalsOnly};
  }
  return handler(engine, runtime, request);
}

bool under_pressure(const EngineRuntime& rt) {
  if (rt.memtable_hard_cap_bytes != 0 &&
      memtable_approx_bytes(*rt.active_memtable) + rt.frozen_bytes >= rt.memtable_hard_cap_bytes) {
    return true;
  }
  return rt.max_immutable_memtables != 0 && rt.frozen.size() >= rt.max_immutable_memtables;
}

// Makes sure a flush is running so that the parked request can proceed
// later. Returns the mode reached, and the error that ends the request.
std::pair<PublishMode, Result<void>> start_flush_for_pressure(EngineRuntime& rt) {
  for (const ImmutableMemtable& m : rt.frozen) {
    if (m.in_flight) return {PublishMode::RemovalsOnly, {}};
  }
  PublishMode mode = PublishMode::RemovalsOnly;
  if (rt.frozen.empty()) {
    Result<void> frozen = freeze_active_memtable_for_engine(rt);
    if (!frozen) return {mode, frozen};
    mode = PublishMode::RebuildSources;
  }
  if (auto r = ensure_bg_flush_worker(rt); !r) return {mode, r};
  return {mode, enqueue_flush(rt)};
}

DispatchOutcome done(QueuedEntry entry, Result<CoreWriteReply> result) {
  return DispatchOutcome{std::move(entry), false, std::move(result)};
}

}  // namespace

void set_core_request_handler(CoreRequestHandler handler) {
  std::lock_guard lock(handler_mu);
  installed_handler() = std::move(handler);
}

DispatchOutcome dispatch_core_write(DatabaseEngine& engine, QueuedEntry entry) {
  const CoreWriteRequest& request = entry.request;
  if (std::holds_alternative<req::Sync>(request)) {
    return done(std::move(entry), handle_sync(engine));
  }
  if (std::holds_alternative<req::Flush>(request) ||
      std::holds_alternative<req::EndIngest>(request) ||
      std::holds_alternative<req::Compact>(request)) {
    auto result = handle_flush_or_compact(engine, request);
    return done(std::move(entry), std::move(result));
  }

  std::unique_lock lock(engine.runtime_mu);
  if (!engine.runtime) return done(std::move(entry), Err(EngineError::database_closed()));
  EngineRuntime& rt = *engine.runtime;

  PublishMode pressure_mode = PublishMode::RemovalsOnly;
  if (is_checked_data_write(request)) {
    if (auto failed = report_or_retry_bg_flush_failure(rt); !failed) {
      (void)publish_read_view(engine, rt, PublishMode::RemovalsOnly);
      return done(std::move(entry), Err(failed.error()));
    }
    if (under_pressure(rt)) {
      auto [mode, started] = start_flush_for_pressure(rt);
      auto published = publish_read_view(engine, rt, mode);
      if (!started) return done(std::move(entry), Err(started.error()));
      if (!published) return done(std::move(entry), Err(published.error()));
      return DispatchOutcome{std::move(entry), true, std::nullopt};
    }
  }

  HandlerOutcome outcome;
  if (std::holds_alternative<req::IngestMode>(request)) {
    if (!rt.ingest_mode) {
      rt.saved_compact_after_n_flushes = rt.compact_after_n_flushes;
      rt.ingest_mode = true;
    }
    rt.compact_after_n_flushes = 0;
    outcome = {CoreWriteReply(reply::Unit{}), PublishMode::RemovalsOnly};
  } else {
    outcome = run_handler(engine, rt, request);
  }

  auto published = publish_read_view(engine, rt, max_mode(pressure_mode, outcome.mode));

  std::shared_ptr<const SourceList> commit_sources;
  const auto* commit = std::get_if<req::TxnCommit>(&request);
  bool want_view = commit != nullptr && commit->with_read_view && outcome.reply.has_value();
  if (want_view) {
    if (ReadViewHandle view = engine.load_view()) commit_sources = view->sources;
  }
  lock.unlock();

  if (!outcome.reply) return done(std::move(entry), std::move(outcome.reply));
  if (!published) return done(std::move(entry), Err(published.error()));
  if (want_view) {
    if (!commit_sources) engine_invariant_failed("published read view captured for txn commit");
    auto* plain = std::get_if<reply::TxnCommit>(&*outcome.reply);
    if (plain != nullptr) {
      return done(std::move(entry), CoreWriteReply(reply::TxnCommitWithView{
                                        std::move(plain->result), std::move(commit_sources)}));
    }
  }
  return done(std::move(entry), std::move(outcome.reply));
}

}  // namespace velstrand
