// The commit coordinator: the one thread that changes an open database.
#include "engine/coordinator/commit_coordinator.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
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
#include "engine/flush/bg_flush.h"
#include "util/thread_storage.h"

namespace velstrand {

namespace {

// What one turn's application of finished background work came to.
enum class Drained : uint8_t { Nothing, Progress, OutOfMemory };

// Applies finished background work under the runtime mutex. A closed
// engine has nothing to apply. Retired segments go to the removal thread:
// the next write need not wait for their files. Memory that runs out on
// the way leaves the rest for a later turn.
Drained drain_background(DatabaseEngine& engine) {
  try {
    run_bg_flush_test_hook("apply");
    return drain_bg_flush_events(engine, DirRemovals::InBackground) ? Drained::Progress : Drained::Nothing;
  } catch (const std::bad_alloc&) {
    return Drained::OutOfMemory;
  } catch (const MemtablePoisoned&) {
    // Every request is refused by now; the close applies what is left.
    return Drained::Nothing;
  }
}

// Turns whose background work ran out of memory, in a row. Each is followed
// by a pause that doubles up to a tenth of a second, and then by another
// try, for memory a failing call gives back; a write parked for a flush
// that such a turn would have applied waits through kParkedOutOfMemoryTurns
// of them (under two seconds) and is then answered OutOfMemory.
class OutOfMemoryTurns {
 public:
  static constexpr int kParkedOutOfMemoryTurns = 20;

  void note(Drained drained, CoreWriteQueue& q) {
    if (drained != Drained::OutOfMemory) {
      turns_ = 0;
      return;
    }
    const auto pause = std::chrono::milliseconds(1 << std::min(turns_, 7));
    ++turns_;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, std::chrono::milliseconds(100)));
    q.signal_runtime_change();
  }
  bool parked_write_gives_up() const { return turns_ >= kParkedOutOfMemoryTurns; }

 private:
  int turns_ = 0;
};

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
  OutOfMemoryTurns out_of_memory;

  for (;;) {
    const auto [progress_pending, shutdown] = q.take_next_request(current, waiting_for_progress);

    if (!progress_pending && !current && !shutdown) continue;

    const Drained drained = drain_background(engine);
    out_of_memory.note(drained, q);
    const bool progress = drained == Drained::Progress;

    // Shutting down too: a parked write is retried then, and would be for
    // as long as memory stays short.
    if (waiting_for_progress && !progress && current && out_of_memory.parked_write_gives_up()) {
      if (current->reply) current->reply->send(Err(EngineError::out_of_memory()));
      q.take_done(current->health_key);
      current.reset();
      waiting_for_progress = false;
      continue;
    }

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
    out_of_memory.note(drain_background(engine), q);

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
    return Err(thread_start_error("the commit coordinator thread", e));
  }
  return {};
}

}  // namespace velstrand
