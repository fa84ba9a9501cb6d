// The flush worker thread. Per job: copy the declarations and pick the
// memtable to read (the frozen one, or a copy with the missing
// declarations back-filled), create the build directory, build the segment
// (every component synced, segment_manifest.dat last), rename it to its
// final name, sync the parent, work out which declared indexes it covers,
// and hand the result to the publisher. A failure removes the directory it
// names, is sent as a Failed event of stage Build and ends the thread
// (where even that runs out of memory, it is noted in the shared state for
// the coordinator to make the event).
#include <exception>
#include <new>

#include <fmt/format.h>

#include "engine/flush/bg_flush.h"
#include "engine/engine.h"
#include "memtable/memtable_declared_index.h"
#include "segment/format/segment_manifest.h"
#include "segment/sidecar/compound_sidecar_components.h"
#include "segment/sidecar/property_sidecar_components.h"
#include "segment/write/degree_delta_file.h"
#include "segment/write/flush_segment_writer.h"
#include "util/heap_trim.h"
#include "util/memory_retry.h"
#include "util/step_test_hook.h"
#include "util/parallel.h"

namespace velstrand {

namespace {

StepTestHook test_hook;

struct BuildFailure {
  std::string message;
  std::string remove_dir;
  bool out_of_memory = false;
};

// Removes `dir`, unless memory runs out on the way.
bool remove_dir_quietly(Env& env, const std::string& dir) {
  try {
    return static_cast<bool>(env.remove_dir_all(dir));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// A failed segment build, with its cause.
BuildFailure segment_write_failed(std::string_view cause, const std::string& build_dir,
                                  bool out_of_memory) {
  return BuildFailure{fmt::format("segment write failed: {}", cause), build_dir, out_of_memory};
}

// The memtable to flush: the frozen one when it holds every declaration.
MemtableHandle select_flush_source(const BgFlushJob& job,
                                   std::span<const SecondaryIndexManifestEntry> declarations) {
  bool all_present = true;
  for (const SecondaryIndexManifestEntry& d : declarations) {
    if (!memtable_holds_index_declaration(*job.memtable, d.index_id)) {
      all_present = false;
      break;
    }
  }
  if (all_present) return job.memtable;
  MemtableHandle copy = copy_memtable(*job.memtable);
  for (const SecondaryIndexManifestEntry& d : declarations) memtable_add_index_declaration(*copy, d);
  return copy;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  return path.substr(0, slash);
}

// Build, rename, parent sync and coverage of one job.
std::variant<BgFlushOutput, BuildFailure> run_job(Env& env, const BgFlushJob& job,
                                                  std::vector<SecondaryIndexManifestEntry> declarations) {
  auto write_failed = [&](const EngineError& e) {
    return segment_write_failed(e.to_string(), job.build_dir, e.is(EngineErrorKind::OutOfMemory));
  };
  (void)create_dir_all(env, parent_of(job.build_dir));
  MemtableHandle source = select_flush_source(job, declarations);
  if (Result<void> made = create_dir_all(env, job.build_dir); !made) {
    return write_failed(made.error());
  }
  // Both read only their own frozen table.
  FlushLiveMaps live;
  std::vector<DegreeDeltaEntry> deltas;
  par::invoke([&] { live = collect_flush_live_maps(*source); },
              [&] { deltas = degree_delta_entries(job.degree_cache); });
  FlushSegmentInput input;
  input.build_dir = job.build_dir;
  input.segment_id = job.segment_id;
  input.memtable = source.get();
  input.live = &live;
  input.degree_deltas = std::span<const DegreeDeltaEntry>(deltas);
  input.dense_vector = job.dense_vector;
  input.declarations = declarations;
  run_bg_flush_test_hook("build");
  Result<FlushSegmentOutput> written = write_flush_segment(env, input);
  if (!written) return write_failed(written.error());
  Result<SegmentInfo> info =
      complete_flush_segment(env, job.build_dir, job.segment_id, std::move(*written));
  if (!info) return write_failed(info.error());

  if (Result<void> renamed = env.rename(job.build_dir, job.final_dir); !renamed) {
    return BuildFailure{fmt::format("segment rename failed: {}", renamed.error().message()),
                        job.build_dir, renamed.error().is(EngineErrorKind::OutOfMemory)};
  }
  const std::string parent = parent_of(job.final_dir);
  if (parent.empty()) return BuildFailure{"segment final dir is missing a parent", job.final_dir};
  if (Result<void> synced = env.sync_dir(parent); !synced) {
    return BuildFailure{fmt::format("segment parent fsync failed: {}", synced.error().to_string()),
                        job.final_dir, synced.error().is(EngineErrorKind::OutOfMemory)};
  }
  Result<SegmentIndexCoverage> coverage = segment_index_coverage(env, job.final_dir, declarations);
  if (!coverage) {
    return BuildFailure{
        fmt::format("segment maintained index scan failed: {}", coverage.error().to_string()),
        job.final_dir, coverage.error().is(EngineErrorKind::OutOfMemory)};
  }
  BgFlushOutput out;
  out.final_dir = job.final_dir;
  out.declarations = std::move(declarations);
  out.covered_equality_index_ids = std::move(coverage->equality_index_ids);
  out.covered_range_index_ids = std::move(coverage->range_index_ids);
  out.epoch_id = job.epoch_id;
  out.wal_generation_id = job.wal_generation_id;
  out.segment_info = *info;
  out.dense_vector = job.dense_vector;
  return out;
}

}  // namespace

void set_bg_flush_test_hook(BgFlushTestHook hook) { test_hook.set(std::move(hook)); }

void run_bg_flush_test_hook(const char* step) { test_hook.run(step); }

const char* bg_flush_stage_name(BgFlushStage stage) {
  switch (stage) {
    case BgFlushStage::Build:
      return "Build";
    case BgFlushStage::PublishOpenReader:
      return "PublishOpenReader";
    case BgFlushStage::PublishManifest:
      return "PublishManifest";
  }
  return "Build";
}

void send_bg_flush_event(BgFlushShared& shared, BgFlushEvent&& event) {
  if (!shared.events->send(std::move(event))) return;
  shared.events_sent.fetch_add(1);
  signal_bg_flush_change(shared);
}

void signal_bg_flush_change(BgFlushShared& shared) {
  if (std::shared_ptr<DatabaseEngine> engine = shared.engine.lock()) {
    engine->queue.signal_runtime_change();
  }
}

void note_unreported_bg_flush_failure(BgFlushShared& shared, uint64_t epoch_id, uint64_t wal_generation_id,
                                      BgFlushStage stage) {
  shared.unreported_epoch_id.store(epoch_id);
  shared.unreported_wal_generation_id.store(wal_generation_id);
  shared.unreported_stage.store(stage);
  shared.failed_unreported.store(true, std::memory_order_release);
  shared.stop_requested.store(true);
}

std::optional<BgFlushFailed> take_unreported_bg_flush_failure(BgFlushShared& shared) {
  if (!shared.failed_unreported.load(std::memory_order_acquire)) return std::nullopt;
  const BgFlushStage stage = shared.unreported_stage.load();
  BgFlushFailed failed{stage == BgFlushStage::Build ? "segment write failed: std::bad_alloc"
                                                    : "flush publisher failed: std::bad_alloc",
                       shared.unreported_epoch_id.load(), shared.unreported_wal_generation_id.load(), stage,
                       true};
  // Taken once the event is made: where even that runs out, a later turn
  // makes it.
  if (!shared.failed_unreported.exchange(false)) return std::nullopt;
  return failed;
}

Result<SegmentIndexCoverage> segment_index_coverage(
    Env& env, const std::string& dir, std::span<const SecondaryIndexManifestEntry> declarations) {
  SegmentComponentManifest manifest = VS_TRY(read_segment_manifest(env, dir));
  SegmentIndexCoverage out;
  for (const SecondaryIndexManifestEntry& d : declarations) {
    const bool eq = d.kind == SecondaryIndexKind::Equality;
    std::optional<ComponentKindCode> kind = compound_sidecar_kind(d);
    if (!kind) kind = property_sidecar_kind(d);
    if (!kind) continue;
    for (const ComponentRecord& r : manifest.components) {
      if (r.kind == ComponentKind(*kind, d.index_id)) {
        (eq ? out.equality_index_ids : out.range_index_ids).insert(d.index_id);
        break;
      }
    }
  }
  return out;
}

void bg_flush_worker_loop(std::shared_ptr<FlushChannel<BgFlushJob>> jobs,
                          std::shared_ptr<FlushChannel<BgFlushOutput>> outputs,
                          std::shared_ptr<BgFlushShared> shared, BgFlushWorkerContext context) {
  bool kept_heap = false;  // the last build gave no heap back
  for (;;) {
    std::optional<BgFlushJob> job = jobs->receive();
    if (!job || shared->stop_requested.load()) break;
    std::variant<BgFlushOutput, BuildFailure> result;
    // What a build threw, kept without allocating: the failure is made
    // after the handler, once the build's memory is given back.
    ThrownText thrown;
    bool ran_out = false;
    try {
      result = run_job(*context.env, *job, context.indexes->snapshot_declarations());
    } catch (const std::bad_alloc&) {
      thrown.set("std::bad_alloc");
      ran_out = true;
    } catch (const std::exception& e) {
      thrown.set(e.what());
    } catch (...) {
      thrown.set("unknown exception");
    }
    // Where even the failure cannot be made or sent, the thread stops with
    // it noted for the coordinator, which a flush waits for.
    auto stop_unreported = [&] {
      note_unreported_bg_flush_failure(*shared, job->epoch_id, job->wal_generation_id, BgFlushStage::Build);
    };
    if (thrown && !retry_while_out_of_memory([&] {
          result = segment_write_failed(thrown.text(), job->build_dir, ran_out);
        })) {
      (void)remove_dir_quietly(*context.env, job->build_dir);
      stop_unreported();
      break;
    }
    if (std::holds_alternative<BgFlushOutput>(result)) {
      try {
        if (!outputs->send(std::get<BgFlushOutput>(std::move(result)))) break;
      } catch (const std::bad_alloc&) {
        if (!retry_while_out_of_memory([&] { result = segment_write_failed("std::bad_alloc", job->final_dir, true); })) {
          (void)remove_dir_quietly(*context.env, job->final_dir);
          stop_unreported();
          break;
        }
      }
    }
    if (auto* failed = std::get_if<BuildFailure>(&result)) {
      // What is left where memory runs out here, the next open removes.
      (void)remove_dir_quietly(*context.env, failed->remove_dir);
      if (!retry_while_out_of_memory([&] {
            send_bg_flush_event(*shared, BgFlushFailed{failed->message, job->epoch_id, job->wal_generation_id,
                                                       BgFlushStage::Build, failed->out_of_memory});
          })) {
        stop_unreported();
        break;
      }
      shared->stop_requested.store(true);
      break;
    }
    // With the next job already waiting, the heap this one freed is what that
    // one takes again: handing it back now would only have the next build
    // fault in (and the kernel zero) the same pages, on the build's path. It
    // is kept over one build at a time: frees and takes land in the arenas of
    // whichever threads ran them, so a heap kept over several builds piles
    // up. Once no job waits, the process gives it back.
    if (!jobs->has_items() || kept_heap) {
      release_free_heap();
      kept_heap = false;
    } else {
      kept_heap = true;
    }
  }
  // The publisher ends once it has taken what was sent.
  outputs->drop_sender();
  shared->events->drop_sender();
  jobs->drop_receiver();
  shared->threads_running.fetch_sub(1);
  signal_bg_flush_change(*shared);
}

}  // namespace velstrand
