// The coordinator side of the background flush: starting and stopping the
// two flush threads (bg_flush.h), handing them frozen memtables, applying
// the events they send back, the flush request and the close-time flush.
//
// Everything here runs with the runtime mutex held (or on a runtime taken
// out of the engine by close), except drain_bg_flush_events and
// flush_and_wait, which take the runtime mutex and the queue mutex
// themselves, never both at once.
#include "engine/coordinator/background.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <system_error>

#include <fmt/format.h>

#include "engine/compaction/bg_compaction.h"
#include "engine/engine_runtime.h"
#include "engine/flush/bg_flush.h"
#include "engine/engine.h"
#include "engine/coordinator/engine_control.h"
#include "manifest/manifest_state.h"
#include "segment/write/segment_build.h"
#include "util/memory_retry.h"
#include "util/thread_storage.h"

namespace velstrand {

namespace {

EngineError bg_flush_failure(std::string_view stage, uint64_t epoch_id, uint64_t wal_generation_id,
                             std::string_view message, bool out_of_memory) {
  std::string text = fmt::format("bg flush {} failed for epoch {} wal {}: {}", stage, epoch_id,
                                 wal_generation_id, message);
  if (out_of_memory) return EngineError::out_of_memory(std::move(text));
  return EngineError::invalid_operation(std::move(text));
}

EngineError flush_failure_text(const BgFlushFailure& f) {
  return bg_flush_failure(f.stage, f.epoch_id, f.wal_generation_id, f.message, f.out_of_memory);
}

EngineError failed_event_text(const BgFlushFailed& f) {
  return bg_flush_failure(bg_flush_stage_name(f.stage), f.epoch_id, f.wal_generation_id,
                          f.message, f.out_of_memory);
}

Result<void> enqueue_all_waiting(EngineRuntime& rt) {
  VS_TRY(ensure_bg_flush_worker(rt));
  while (rt.memtables.any_waiting()) VS_TRY(enqueue_flush(rt));
  return {};
}

std::vector<BgFlushEvent> stop_bg_flush_worker(EngineRuntime& rt);

// Demotes the first entry with the id when it has the kind and is not
// Failed, as the publisher did on disk.
void demote_cached(ManifestState& m, std::span<const uint64_t> ids, SecondaryIndexKind kind) {
  for (uint64_t id : ids) {
    for (SecondaryIndexManifestEntry& e : m.secondary_indexes) {
      if (e.index_id != id) continue;
      if (e.kind == kind && e.state != SecondaryIndexState::Failed) {
        e.state = SecondaryIndexState::Building;
        e.last_error.reset();
      }
      break;
    }
  }
}

Result<std::optional<SegmentInfo>> apply_bg_flush_event(EngineRuntime& rt, BgFlushEvent event);

Result<std::optional<SegmentInfo>> apply_published(EngineRuntime& rt, BgFlushPublished p) {
  ManifestState& m = rt.manifest.current_mut();
  demote_cached(m, p.demoted_equality_index_ids, SecondaryIndexKind::Equality);
  demote_cached(m, p.demoted_range_index_ids, SecondaryIndexKind::Range);
  bool listed = false;
  for (const SegmentInfo& s : m.segments) listed = listed || s.id == p.segment_info.id;
  if (!listed) m.segments.push_back(p.segment_info);
  std::erase_if(m.pending_flush_epochs, [&](const FlushEpochMeta& e) {
    return e.epoch_id == p.epoch_id && e.wal_generation_id == p.wal_generation_id;
  });
  // The publisher installed the runtime for the written manifest; when that
  // failed, this is its retry, and the next publication's is the next.
  (void)rt.catalog.install_indexes(m);
  for (const SecondaryIndexManifestEntry& d : rt.catalog.indexes().snapshot_declarations()) {
    p.reader->refresh_sidecar_availability(d);
  }
  rt.segments.add_flushed(std::move(p.reader));
  rt.memtables.retire_flushed(p.epoch_id);
  rt.flush_work.clear_failure_of(p.epoch_id);
  rt.compaction_work.count_flush();
  // An error only means that no compaction started.
  (void)start_bg_compaction(rt);
  std::vector<uint64_t> builds = p.demoted_equality_index_ids;
  builds.insert(builds.end(), p.demoted_range_index_ids.begin(), p.demoted_range_index_ids.end());
  append_stale_statistics_builds(rt, p.segment_info.id, builds);
  append_gave_up_index_builds(rt, builds);
  // A build that cannot start fails each Building index with the reason.
  if (!builds.empty()) static_cast<void>(request_secondary_index_builds(rt, builds));
  rt.flush_work.record_result(p.epoch_id, p.segment_info);
  return std::optional<SegmentInfo>(p.segment_info);
}

Result<std::optional<SegmentInfo>> apply_failed(EngineRuntime& rt, const BgFlushFailed& f) {
  BgFlushFailure latched{bg_flush_stage_name(f.stage), f.epoch_id, f.wal_generation_id, f.message,
                         false, f.out_of_memory};
  rt.flush_work.latch_failure(std::move(latched));
  rt.memtables.clear_in_flight();
  for (BgFlushEvent& left : stop_bg_flush_worker(rt)) (void)apply_bg_flush_event(rt, std::move(left));
  return Err(failed_event_text(f));
}

Result<std::optional<SegmentInfo>> apply_bg_flush_event(EngineRuntime& rt, BgFlushEvent event) {
  const auto [epoch, wal] = std::visit(
      [](const auto& e) { return std::pair<uint64_t, uint64_t>(e.epoch_id, e.wal_generation_id); }, event);
  try {
    if (auto* p = std::get_if<BgFlushPublished>(&event)) return apply_published(rt, std::move(*p));
    return apply_failed(rt, std::get<BgFlushFailed>(event));
  } catch (const std::bad_alloc&) {
  }
  // Memory ran out while the event was applied. The flush counts as failed
  // in publishing, which stops the worker and leaves the epoch's memtable
  // to the next flush's retry: nothing waits for an event that cannot come.
  // Where even that cannot be noted, the epoch at least is no longer in
  // flight, and the next flush sends it again. Tried once: this runs under
  // the runtime mutex, which callers wait for.
  try {
    return apply_failed(rt, BgFlushFailed{"out of memory while the finished flush was applied", epoch, wal,
                                          BgFlushStage::PublishManifest, true});
  } catch (const std::bad_alloc&) {
  }
  rt.memtables.clear_in_flight();
  return Err(EngineError::out_of_memory());
}

// One event already sent, or nothing.
std::optional<BgFlushEvent> take_sent_event(const FlushWork& flush_work) {
  BgFlushWorker* w = flush_work.worker();
  if (w == nullptr) return std::nullopt;
  if (w->shared->events_sent.load() <= w->events_received) {
    // A thread that could not send its failure noted it before it ended.
    if (std::optional<BgFlushFailed> failed = take_unreported_bg_flush_failure(*w->shared)) return *failed;
    return std::nullopt;
  }
  std::optional<BgFlushEvent> e = w->shared->events->try_receive();
  if (e) ++w->events_received;
  return e;
}

std::vector<BgFlushEvent> stop_bg_flush_worker(EngineRuntime& rt) {
  std::vector<BgFlushEvent> left;
  std::shared_ptr<BgFlushWorker> w = rt.flush_work.take_worker();
  if (w) {
    w->shared->stop_requested.store(true);
    if (!w->jobs_closed) {
      w->jobs->drop_sender();
      w->jobs_closed = true;
    }
    // A thread blocked on a full event channel ends once it can send.
    while (w->shared->threads_running.load() > 0) {
      if (std::optional<BgFlushEvent> e = w->shared->events->try_receive()) {
        left.push_back(std::move(*e));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (w->worker_thread.joinable()) w->worker_thread.join();
    if (w->publisher_thread.joinable()) w->publisher_thread.join();
    while (std::optional<BgFlushEvent> e = w->shared->events->try_receive()) {
      left.push_back(std::move(*e));
    }
    w->shared->events->drop_receiver();
  }
  rt.memtables.clear_in_flight();
  return left;
}

// Blocks for the next event and applies it.
Result<std::optional<SegmentInfo>> wait_for_bg_flush_event(EngineRuntime& rt) {
  if (!rt.flush_work.worker()) return Err(EngineError::invalid_operation("no bg flush worker"));
  BgFlushWorker& w = *rt.flush_work.worker();
  std::optional<BgFlushEvent> e = w.shared->events->receive();
  if (e) {
    ++w.events_received;
    auto applied = apply_bg_flush_event(rt, std::move(*e));
    if (!applied) rt.flush_work.report_failure();
    return applied;
  }
  for (BgFlushEvent& left : stop_bg_flush_worker(rt)) (void)apply_bg_flush_event(rt, std::move(left));
  rt.memtables.clear_in_flight();
  if (rt.flush_work.failure()) return Err(bg_flush_failure_error(rt.flush_work).error());
  return Err(bg_flush_worker_died());
}

// The result of a flush of `epoch` applied but not yet handed to its
// waiter, from the runtime's list or the queue.
std::optional<SegmentInfo> take_flush_result(DatabaseEngine& engine, uint64_t epoch) {
  auto found = engine.queue.remove_flush_waiter(epoch);
  if (found && *found) return **found;
  return std::nullopt;
}

}  // namespace

void print_background_failure(const char* what, const EngineError& error) {
  if (error.is(EngineErrorKind::OutOfMemory)) return;
  std::fprintf(stderr, "%s: %s\n", what, error.to_string().c_str());
}

void try_apply_all_bg_flushes(EngineRuntime& rt) {
  while (std::optional<BgFlushEvent> e = take_sent_event(rt.flush_work)) {
    if (auto r = apply_bg_flush_event(rt, std::move(*e)); !r) print_background_failure("try_apply_all_bg_flushes", r.error());
  }
}

Result<void> report_or_retry_bg_flush_failure(EngineRuntime& runtime) {
  if (!runtime.flush_work.failure()) return {};
  if (!runtime.flush_work.failure()->reported) {
    return Err(flush_failure_text(*runtime.flush_work.report_failure()));
  }
  if (runtime.memtables.any_waiting()) VS_TRY(enqueue_all_waiting(runtime));
  return {};
}

Result<void> bg_flush_failure_error(FlushWork& flush_work) {
  const BgFlushFailure* failure = flush_work.report_failure();
  if (failure == nullptr) return {};
  return Err(flush_failure_text(*failure));
}

Result<void> ensure_bg_flush_worker(EngineRuntime& rt) {
  if (rt.flush_work.worker()) return {};
  auto w = std::make_shared<BgFlushWorker>();
  w->jobs = std::make_shared<FlushChannel<BgFlushJob>>(0, 1);
  auto outputs = std::make_shared<FlushChannel<BgFlushOutput>>(1, 1);
  w->shared = std::make_shared<BgFlushShared>();
  w->shared->events = std::make_shared<FlushChannel<BgFlushEvent>>(
      std::max<uint64_t>(rt.settings.max_immutable_memtables(), 4) + 1, 2);
  w->shared->engine = rt.home.engine();
  BgFlushWorkerContext worker_context{&rt.home.env(), rt.catalog.shared_indexes()};
  BgFlushPublisherContext publisher_context{&rt.home.env(),
                                            rt.home.path(),
                                            rt.manifest.shared_mutex(),
                                            rt.catalog.shared_indexes(),
                                            rt.ids.shared(),
                                            rt.catalog.shared_labels()};
  // A thread that cannot be started is an error of the request that needed
  // it; the half-started generation is stopped again.
  try {
    w->worker_thread = start_thread(bg_flush_worker_loop, w->jobs, outputs, w->shared,
                                   std::move(worker_context));
    w->publisher_thread =
        start_thread(bg_flush_publisher_loop, outputs, w->shared, std::move(publisher_context));
  } catch (const std::system_error& e) {
    w->shared->stop_requested.store(true);
    w->jobs->drop_sender();
    if (!w->publisher_thread.joinable()) {
      outputs->drop_sender();
      w->shared->events->drop_sender();
    }
    if (w->worker_thread.joinable()) w->worker_thread.join();
    return Err(thread_start_error("the background flush threads", e));
  }
  rt.flush_work.start(std::move(w));
  return {};
}

bool bg_flush_worker_alive(const FlushWork& flush_work) { return flush_work.worker() != nullptr; }

EngineError bg_flush_worker_died() { return EngineError::invalid_operation("bg flush worker died"); }

EngineError bg_flush_worker_gone(EngineRuntime& rt) {
  for (BgFlushEvent& left : stop_bg_flush_worker(rt)) (void)apply_bg_flush_event(rt, std::move(left));
  if (Result<void> latched = bg_flush_failure_error(rt.flush_work); !latched) return latched.error();
  return bg_flush_worker_died();
}

Result<void> enqueue_flush(EngineRuntime& rt) {
  if (!rt.flush_work.worker()) engine_invariant_failed("bg flush worker must be running before enqueue");
  const ImmutableMemtable* entry = rt.memtables.oldest_waiting();
  if (entry == nullptr) engine_invariant_failed("enqueue_flush: no non-in-flight epoch available");
  const uint64_t id = rt.ids.next_segment_id();
  const std::string segments = join_path(rt.home.path(), std::string(kSegmentsDir));
  if (Result<void> made = create_dir_all(rt.home.env(), segments); !made) {
    return Err(EngineError::io_message(
        fmt::format("create directory {}: {}", segments, made.error().message())));
  }
  BgFlushJob job{segment_build_dir_path(rt.home.path(), id), segment_dir_path(rt.home.path(), id),
                 entry->memtable, entry->degree_deltas, entry->epoch_id, id,
                 entry->wal_generation_id, rt.catalog.dense_vector()};
  if (rt.flush_work.worker()->jobs_closed || !rt.flush_work.worker()->jobs->send(std::move(job))) {
    return Err(bg_flush_worker_gone(rt));
  }
  rt.memtables.mark_oldest_waiting_in_flight();
  rt.ids.take_segment_id();
  return {};
}

bool drain_ready_bg_flush_events_for_runtime(DatabaseEngine& engine, EngineRuntime& rt,
                                             DirRemovals removals) {
  bool applied = false;
  bool republish = false;
  while (std::optional<BgFlushEvent> e = take_sent_event(rt.flush_work)) {
    applied = true;
    const bool published = std::holds_alternative<BgFlushPublished>(*e);
    auto r = apply_bg_flush_event(rt, std::move(*e));
    if (!r) print_background_failure("drain_ready_bg_flush_events_for_runtime", r.error());
    republish = republish || (published && r);
  }
  if (bg_compaction_finished(rt.compaction_work)) {
    applied = true;
    if (take_and_install_bg_compaction(rt)) republish = true;
  }
  (void)publish_read_view(engine, rt,
                          republish ? PublishMode::RebuildSources : PublishMode::RemovalsOnly,
                          removals);
  return applied;
}

bool drain_bg_flush_events(DatabaseEngine& engine, DirRemovals removals) {
  bool applied;
  std::vector<std::pair<uint64_t, SegmentInfo>> results;
  {
    RuntimeLock lock(engine);
    if (!lock) return false;
    applied = drain_ready_bg_flush_events_for_runtime(engine, *lock, removals);
    results = lock->flush_work.take_results();
  }
  // Taken from the runtime, the results have nowhere else to go.
  if (applied || !results.empty()) {
    // Without the memory to keep them the waiters find the epochs gone,
    // and the flush answers without its segment.
    (void)retry_while_out_of_memory([&] { engine.queue.record_completed_flushes(results); });
  }
  return applied;
}

Result<std::optional<SegmentInfo>> flush_and_wait(DatabaseEngine& engine) {
  std::optional<uint64_t> target;
  for (bool first = true;; first = false) {
    if (target) {
      if (std::optional<SegmentInfo> done = take_flush_result(engine, *target)) return done;
    }
    const uint64_t noted = engine.queue.runtime_change_count();
    {
      RuntimeLock lock(engine);
      if (!lock) return Err(EngineError::database_closed());
      EngineRuntime& rt = *lock;
      VS_TRY(report_or_retry_bg_flush_failure(rt));
      bool waiting = false;
      if (target) {
        bool in_flight = false;
        for (const ImmutableMemtable& m : rt.memtables.frozen()) {
          if (m.epoch_id != *target) continue;
          waiting = true;
          in_flight = m.in_flight;
        }
        if (!waiting) {
          if (std::optional<SegmentInfo> r = rt.flush_work.take_result(*target)) return r;
        } else if (!in_flight) {
          // Handed back without an answer (its event could not be applied
          // for want of memory): it goes to the worker again.
          VS_TRY(enqueue_all_waiting(rt));
        }
      } else {
        if (first && rt.memtables.all_empty()) {
          VS_TRY(bg_flush_failure_error(rt.flush_work));
          return std::optional<SegmentInfo>();
        }
        bool froze = false;
        if (!rt.memtables.active_is_empty()) {
          VS_TRY(freeze_active_memtable_for_engine(rt));
          froze = true;
        }
        Result<void> enqueued = enqueue_all_waiting(rt);
        // A failed hand-over may have installed what the stopped worker
        // published.
        if (froze || !enqueued) VS_TRY(publish_read_view(engine, rt, PublishMode::RebuildSources));
        VS_TRY(enqueued);
        target = rt.memtables.frozen().front().epoch_id;
        waiting = true;
      }
      if (!waiting) break;
    }
    if (drain_bg_flush_events(engine)) continue;
    VS_TRY(engine.queue.wait_for_runtime_change(noted));
  }
  // The awaited epoch is gone and its result was taken elsewhere.
  return take_flush_result(engine, *target);
}

void wait_for_pending_flushes(EngineRuntime& rt) {
  while (rt.memtables.any_in_flight() && rt.flush_work.worker()) {
    (void)wait_for_bg_flush_event(rt);
  }
}

Result<void> flush_active_for_close(EngineRuntime& rt) {
  if (bg_compaction_finished(rt.compaction_work)) install_bg_compaction_result(rt);
  try_apply_all_bg_flushes(rt);
  if (rt.memtables.all_empty()) return bg_flush_failure_error(rt.flush_work);
  if (!rt.memtables.active_is_empty()) VS_TRY(freeze_active_memtable_for_engine(rt));
  if (rt.memtables.frozen().empty()) return bg_flush_failure_error(rt.flush_work);
  VS_TRY(enqueue_all_waiting(rt));
  while (rt.memtables.any_in_flight()) VS_TRY(wait_for_bg_flush_event(rt));
  return bg_flush_failure_error(rt.flush_work);
}

void drain_bg_flush(EngineRuntime& runtime) {
  while (runtime.memtables.any_in_flight()) {
    if (!runtime.flush_work.worker()) {
      runtime.memtables.clear_in_flight();
      return;
    }
    if (auto r = wait_for_bg_flush_event(runtime); !r) {
      print_background_failure("drain_bg_flush: error waiting for flush", r.error());
    }
  }
}

void stop_bg_flush_worker_and_apply(EngineRuntime& runtime) {
  try_apply_all_bg_flushes(runtime);
  for (BgFlushEvent& left : stop_bg_flush_worker(runtime)) {
    (void)apply_bg_flush_event(runtime, std::move(left));
  }
}

void install_bg_compaction_result(EngineRuntime& runtime) {
  (void)take_and_install_bg_compaction(runtime);
}

void cancel_bg_compaction(CompactionWork& compaction_work, FlushBacklog& backlog, Env& env,
                          const std::string& db_path) {
  std::shared_ptr<BgCompactionHandle> handle = compaction_work.take_running();
  if (!handle) return;
  handle->shared->cancel.store(true);
  // A compaction giving way to a waiting flush sees it now.
  backlog.wake_all();
  if (handle->thread.joinable()) handle->thread.join();
  // A finished output was never listed: it goes now rather than at the
  // next open's cleanup.
  if (handle->shared->result && *handle->shared->result) {
    handle->shared->result.reset();
    (void)env.remove_dir_all(segment_dir_path(db_path, handle->output_segment_id));
  }
}


BgFlushWorker::~BgFlushWorker() {
  if (!worker_thread.joinable() && !publisher_thread.joinable()) return;
  shared->stop_requested.store(true);
  if (!jobs_closed) jobs->drop_sender();
  if (worker_thread.joinable()) worker_thread.join();
  if (publisher_thread.joinable()) publisher_thread.join();
  shared->events->drop_receiver();
}

}  // namespace velstrand
