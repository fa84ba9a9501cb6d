// The commit coordinator: the one thread that changes an open database.
#include "engine/coordinator/commit_coordinator.h"

#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <pthread.h>

#include "engine/coordinator/background.h"
#include "engine/engine.h"
#include "engine/coordinator/write_dispatch.h"
#include "engine/engine_runtime.h"
#include "util/thread_storage.h"

namespace velstrand {

namespace {

// Applies finished background work under the runtime mutex; true on
// progress. A closed engine has nothing to apply. Retired segments go to
// the removal thread: the next write need not wait for their files. Memory
// that runs out on the way leaves the rest for a later turn, which comes
// after a pause.
bool drain_background(DatabaseEngine& engine) {
  try {
    return drain_bg_flush_events(engine, DirRemovals::InBackground);
  } catch (const std::bad_alloc&) {
  } catch (const MemtablePoisoned&) {
    // Every request is refused by now; the close applies what is left.
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engine.queue.signal_runtime_change();
  return false;
}

// A parked request waits for a flush to be published; that can only happen
// while the flush worker runs. Without it the request would wait forever,
// and close with it.
bool flush_can_progress(DatabaseEngine& engine) {
  RuntimeLock lock(engine);
  return lock && bg_flush_worker_alive(lock->flush_work);
}

// Why a parked request cannot go on: the flush failure that stopped the
// worker, when one is latched. A flush the stopped worker published on its
// way out is installed, and the view rebuilt over it.
EngineError parked_request_error(DatabaseEngine& engine) {
  try {
    RuntimeLock lock(engine);
    if (!lock) return bg_flush_worker_died();
    EngineError error = bg_flush_worker_gone(*lock);
    (void)publish_read_view(engine, *lock, PublishMode::RebuildSources,
                            DirRemovals::InBackground);
    return error;
  } catch (const std::bad_alloc&) {
    return EngineError::out_of_memory();
  }
}

}  // namespace

void commit_coordinator_loop(DatabaseEngine& engine) {
  CoreWriteQueue& q = engine.queue;
  std::optional<QueuedEntry> current;
  bool waiting_for_progress = false;

  for (;;) {
    const auto [progress_pending, shutdown] = q.take_next_request(current, waiting_for_progress);

    if (!progress_pending && !current && !shutdown) continue;

    bool progress = drain_background(engine);

    if (waiting_for_progress && !progress && !shutdown) continue;

    if (!current) {
      if (shutdown) {
        if (!progress) break;
        continue;
      }
      waiting_for_progress = false;
      continue;
    }

    QueuedEntry entry = std::move(*current);
    current.reset();
    // Under shutdown a parked request is retried all the same.
    if (!(shutdown && waiting_for_progress && !progress)) waiting_for_progress = false;

    DispatchOutcome outcome = dispatch_core_write(engine, std::move(entry));
    if (outcome.parked) {
      if (flush_can_progress(engine)) {
        current = std::move(outcome.entry);
        waiting_for_progress = true;
        continue;
      }
      outcome.parked = false;
      outcome.result = Err(parked_request_error(engine));
      waiting_for_progress = false;
    }

    // The caller's answer goes out before the background events are
    // applied: they are not its business, and its next request (or its
    // next batch's encoding) need not wait for them. The request still
    // counts as running until the events are applied, so close waits for
    // them.
    if (outcome.entry.reply) outcome.entry.reply->send(std::move(*outcome.result));
    (void)drain_background(engine);

    q.take_done(outcome.entry.health_key);
  }

  q.coordinator_exited();
}

void coordinator_thread_main(std::shared_ptr<DatabaseEngine> engine) {
  pthread_setname_np(pthread_self(), "vs-coordinator");
  commit_coordinator_loop(*engine);
  engine.reset();
}

namespace {

// Only data writes run in the coordinator's place: a control request waits
// for background work that the coordinator's own turns apply.
bool runs_inline(const CoreWriteRequest& request) {
  return std::visit(
      [](const auto& r) {
        constexpr RequestClass kClass = std::decay_t<decltype(r)>::kClass;
        return kClass == RequestClass::DataWrite || kClass == RequestClass::CheckedDataWrite;
      },
      request);
}

}  // namespace

Result<CoreWriteReply> submit_to_coordinator(DatabaseEngine& engine, CoreWriteRequest request) {
  if (!runs_inline(request)) return engine.queue.submit(std::move(request));
  // The coordinator had nothing pending, so there is no background event to
  // apply first (one sent meanwhile it applies after this turn). A request
  // held back goes to the coordinator, which parks it.
  return engine.queue.submit_or_run_inline(
      std::move(request), [&](QueuedEntry& entry) -> std::optional<Result<CoreWriteReply>> {
        DispatchOutcome outcome = dispatch_core_write(engine, std::move(entry));
        if (outcome.parked) {
          entry = std::move(outcome.entry);
          return std::nullopt;
        }
        return std::move(outcome.result);
      });
}

Result<void> start_commit_coordinator(const std::shared_ptr<DatabaseEngine>& engine) {
  std::lock_guard slot(engine->coordinator_mu);
  if (engine->coordinator) return {};
  engine->queue.coordinator_starting();
  // A thread that cannot be started (resource limits) is an error of the
  // open, never an exception leaving the engine.
  try {
    engine->coordinator = start_thread(coordinator_thread_main, engine);
  } catch (const std::system_error& e) {
    engine->queue.coordinator_exited();
    return Err(EngineError::io_message(fmt::format("cannot start the commit coordinator thread: {}", e.what())));
  }
  return {};
}

}  // namespace velstrand
