// The background compaction: the trigger (start_bg_compaction), the
// thread body (run_bg_compaction: open the inputs, choose and run the
// merge, rename, sync, check and open the output) and the installation on
// the coordinator (install_bg_compaction: join, manifest, readers, retired
// directories, index states, trigger again).
#include "engine/compaction/bg_compaction.h"

#include <cstdio>
#include <exception>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "compaction/compaction_select.h"
#include "engine/compaction/compaction_rules.h"
#include "engine/coordinator/background.h"
#include "engine/engine.h"
#include "engine/engine_runtime.h"
#include "engine/flush/bg_flush.h"
#include "segment/write/segment_build.h"
#include "util/env.h"
#include "util/heap_trim.h"
#include "util/memory_retry.h"
#include "util/step_test_hook.h"
#include "util/thread_storage.h"

namespace velstrand {

namespace {

StepTestHook test_hook;

void notify_bg_compaction_done(BgCompactionShared& shared, const std::weak_ptr<DatabaseEngine>& engine) {
  shared.done.store(true);
  if (std::shared_ptr<DatabaseEngine> e = engine.lock()) e->queue.signal_runtime_change();
}

void bg_compaction_thread_main(std::shared_ptr<const BgCompactionJob> job,
                               std::shared_ptr<BgCompactionShared> shared) {
  bool thrown = false;
  try {
    shared->result = run_bg_compaction(*job, *shared);
  } catch (const std::bad_alloc&) {
    thrown = true;
    shared->out_of_memory = true;
  } catch (...) {
    thrown = true;
  }
  if (thrown) {
    shared->result.reset();
    shared->panicked = true;
    // Nothing lists the output yet: what it left is removed now rather than
    // at the next open. Outside the handler, the merge's memory is given
    // back (the paths allocate).
    (void)retry_while_out_of_memory([&] {
      (void)job->env->remove_dir_all(segment_build_dir_path(job->db_path, job->output_segment_id));
      (void)job->env->remove_dir_all(segment_dir_path(job->db_path, job->output_segment_id));
    });
  }
  // The merge's buffers are freed by now; the installation only reads.
  release_free_heap();
  notify_bg_compaction_done(*shared, job->engine);
}

bool runtime_closing(const CompactionWork& work, const std::weak_ptr<DatabaseEngine>& owner) {
  if (work.closing()) return true;
  std::shared_ptr<DatabaseEngine> engine = owner.lock();
  return engine && engine->read_gate.state() != ReadGateState::Open;
}

EngineError degree_missing(uint64_t id) {
  return EngineError::corrupt_record(
      fmt::format("background compaction output segment {} degree sidecar is missing or invalid", id));
}

}  // namespace

void set_compaction_test_hook(CompactionTestHook hook) { test_hook.set(std::move(hook)); }

void run_compaction_test_hook(const char* step) { test_hook.run(step); }

BgCompactionHandle::~BgCompactionHandle() {
  if (!thread.joinable()) return;
  shared->cancel.store(true);
  thread.join();
}

void hurry_bg_compaction(EngineRuntime& rt) {
  BgCompactionHandle* running = rt.compaction_work.running();
  if (running == nullptr) return;
  running->shared->hurry.store(true);
  rt.memtables.backlog()->wake_all();
}

bool bg_compaction_finished(const CompactionWork& work) {
  return work.running() && work.running()->shared->done.load();
}

namespace {

std::vector<uint64_t> snapshot_records(const std::vector<CompactionInput>& snapshot) {
  std::vector<uint64_t> records;
  records.reserve(snapshot.size());
  for (const CompactionInput& in : snapshot) records.push_back(in.info.node_count + in.info.edge_count);
  return records;
}

}  // namespace

Result<void> start_bg_compaction(EngineRuntime& rt) {
  const uint32_t compact_after = rt.settings.compact_after_n_flushes();
  if (rt.compaction_work.manual() || rt.compaction_work.running() || compact_after == 0 || rt.segments.size() < 2) {
    return {};
  }
  // No compaction thread may outlive close, so none starts once it began.
  if (runtime_closing(rt.compaction_work, rt.home.engine())) return {};
  const bool counted = rt.compaction_work.flushes_since_compaction() >= compact_after;
  std::vector<CompactionInput> snapshot = compaction_snapshot(rt.segments, rt.manifest.current(), rt.home.path());
  if (snapshot.size() < rt.segments.size()) {
    if (!counted) return {};
    return Err(EngineError::manifest("background compaction snapshot missing root segment info"));
  }
  // The count begins at 0 with each open: without the segments' own word,
  // a store opened for a write or two at a time would never merge.
  const std::vector<uint64_t> records = snapshot_records(snapshot);
  const std::optional<CompactionRun> run = choose_compaction_run(records, compact_after);
  if (!run) return {};
  if (!counted && (rt.compaction_work.failed() || !compaction_due_by_segments(*run, records, compact_after))) {
    return {};
  }
  const uint64_t output_id = rt.ids.take_segment_id();
  rt.compaction_work.reset_flush_count();
  auto job = std::make_shared<BgCompactionJob>();
  Result<std::vector<ResolvedPrunePolicy>> rules =
      collect_compaction_prune_rules(rt.catalog.labels(), rt.manifest.current());
  if (!rules) {
    rt.compaction_work.note_failed();
    return Err(rules.error());
  }
  job->rules = std::move(*rules);
  // A merge of newer segments prunes nothing: a pruned node's older
  // version would come back from a segment left out.
  if (!run->includes_oldest) job->rules.clear();
  // Writes go on beside the merge: a memtable may hold an edge's end that
  // no segment holds, so only compact() drops such an edge.
  job->reach = run->includes_oldest ? CompactionReach::AllSegmentsBesideMemtables : CompactionReach::NewerSegments;
  job->env = &rt.home.env();
  job->db_path = rt.home.path();
  const auto first = snapshot.begin() + static_cast<ptrdiff_t>(run->first);
  job->snapshot.assign(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<ptrdiff_t>(run->count)));
  job->declarations = rt.catalog.indexes().snapshot_declarations();
  job->output_segment_id = output_id;
  job->dense_vector = rt.catalog.dense_vector();
  job->engine = rt.home.engine();
  job->backlog = rt.memtables.backlog();
  job->yield_flushes = uint64_t{compact_after} * kCompactionYieldFactor;
  job->segments_at_start = records.size();
  job->segment_target = compaction_segment_target(records, compact_after);

  auto handle = std::make_shared<BgCompactionHandle>();
  handle->shared = std::make_shared<BgCompactionShared>();
  handle->output_segment_id = output_id;
  try {
    handle->thread = start_thread(bg_compaction_thread_main, std::shared_ptr<const BgCompactionJob>(job),
                                 handle->shared);
  } catch (const std::system_error& e) {
    rt.compaction_work.note_failed();
    return Err(thread_start_error("the compaction thread", e));
  }
  rt.compaction_work.start(std::move(handle));
  return {};
}

namespace {

// Giving way to the frozen memtables that wait for their flush: the writes
// wait for those flushes once the frozen memtables fill the hard cap, and a
// merge beside them takes the cores and the disk they need. Not once the
// segments reach the policy's target: the merge then goes on at the
// writes' cost, which is what keeps the count bounded through a bulk load.
// Called between steps of the merge; also where a cancel is seen.
class MergeYield {
 public:
  MergeYield(const BgCompactionJob& job, const BgCompactionShared& shared)
      : job_(job), shared_(shared), published_at_start_(job.backlog ? job.backlog->published() : 0) {}

  Result<void> operator()() {
    if (shared_.cancel.load()) return Err(EngineError::compaction_cancelled());
    if (!job_.backlog || stalled_ || job_.backlog->waiting() == 0 || yielded_ >= kCompactionYieldLimit || over()) {
      return {};
    }
    run_compaction_test_hook("yield");
    const FlushBacklog::Waited waited =
        job_.backlog->wait_while_waiting(kCompactionYieldLimit - yielded_, kCompactionYieldStall, [this] { return over(); });
    yielded_ += waited.time;
    stalled_ = waited.stalled;
    run_compaction_test_hook("resume");
    if (shared_.cancel.load()) return Err(EngineError::compaction_cancelled());
    return {};
  }

  std::chrono::steady_clock::duration yielded() const { return yielded_; }

 private:
  // The segments listed now: those at the start and a flush's for every
  // publish since (a segment target of 0: no target).
  bool over_target() const {
    return job_.segment_target != 0 &&
           job_.segments_at_start + (job_.backlog->published() - published_at_start_) >= job_.segment_target;
  }

  bool over() const {
    return shared_.cancel.load() || shared_.hurry.load() || over_target() ||
           job_.backlog->published() - published_at_start_ >= job_.yield_flushes;
  }

  const BgCompactionJob& job_;
  const BgCompactionShared& shared_;
  const uint64_t published_at_start_;
  std::chrono::steady_clock::duration yielded_{};
  bool stalled_ = false;
};

struct OpenedInputs {
  std::vector<SegmentReaderHandle> readers;
  uint64_t nodes = 0;
  uint64_t edges = 0;
};

Result<OpenedInputs> open_compaction_inputs(const BgCompactionJob& job) {
  OpenedInputs in;
  for (const CompactionInput& input : job.snapshot) {
    in.readers.push_back(VS_TRY(open_segment(*job.env, input.dir, input.info, job.dense_vector, job.declarations,
                                             {.read_through = true})));
    in.nodes += input.info.node_count;
    in.edges += input.info.edge_count;
  }
  return in;
}

struct PrunedCounts {
  uint64_t nodes = 0;
  uint64_t edges = 0;
};

// The merge into `build_dir`: the standard merge with its plan where the
// inputs need one (tombstones, prune rules), the fast merge otherwise.
Result<CompactionMergeOutput> merge_inputs(const BgCompactionJob& job, const BgCompactionShared& shared,
                                           const std::vector<SegmentReaderHandle>& inputs, const std::string& build_dir,
                                           const CompactionStep& step, PrunedCounts& pruned) {
  Env& env = *job.env;
  const uint64_t id = job.output_segment_id;
  const bool has_rules = !job.rules.empty();
  const bool standard = compaction_needs_standard_merge(inputs, compaction_inputs_have_tombstones(inputs), has_rules);
  if (shared.cancel.load()) return Err(EngineError::compaction_cancelled());
  VS_TRY(create_dir_all(env, build_dir));
  if (standard) {
    CompactionMergePlan plan = VS_TRY(build_compaction_merge_plan(inputs, job.rules, job.reach));
    VS_TRY(step());
    pruned.nodes = plan.auto_pruned_nodes.size();
    pruned.edges = plan.edges_auto_pruned;
    run_compaction_test_hook("merge");
    return merge_compaction_segments(env, build_dir, id, inputs, std::move(plan), job.dense_vector, !has_rules,
                                     job.declarations, step);
  }
  run_compaction_test_hook("merge");
  CompactionMergeOutput out =
      VS_TRY(fast_merge_compaction_segments(env, build_dir, id, inputs, job.dense_vector, job.declarations, step));
  if (shared.cancel.load()) return Err(EngineError::compaction_cancelled());
  return out;
}

struct OpenedOutput {
  SegmentReaderHandle reader;
  SegmentIndexCoverage coverage;
};

// The renamed output's index coverage read and the output opened as the
// view will hold it; the caller removes the directory on failure.
Result<OpenedOutput> open_compaction_output(const BgCompactionJob& job, const std::string& final_dir,
                                            const SegmentInfo& info, bool degree_optional) {
  Env& env = *job.env;
  OpenedOutput out;
  out.coverage = VS_TRY(segment_index_coverage(env, final_dir, job.declarations));
  out.reader = VS_TRY(open_segment(env, final_dir, info, job.dense_vector, job.declarations, {.written = true}));
  if (!degree_optional && !compaction_output_has_degree_sidecar(*out.reader)) {
    return Err(degree_missing(job.output_segment_id));
  }
  for (const SecondaryIndexManifestEntry& d : job.declarations) out.reader->refresh_sidecar_availability(d);
  return out;
}

}  // namespace

Result<BgCompactionOutput> run_bg_compaction(const BgCompactionJob& job,
                                             const BgCompactionShared& shared) {
  const auto start = std::chrono::steady_clock::now();
  MergeYield yield(job, shared);
  const CompactionStep step = [&yield] { return yield(); };
  VS_TRY(step());
  Env& env = *job.env;
  OpenedInputs inputs = VS_TRY(open_compaction_inputs(job));
  const bool degree_optional = !job.rules.empty() || compaction_inputs_lack_degree_sidecar(inputs.readers);

  VS_TRY(create_dir_all(env, join_path(job.db_path, std::string(kSegmentsDir))));
  const uint64_t id = job.output_segment_id;
  const std::string build_dir = segment_build_dir_path(job.db_path, id);
  const std::string final_dir = segment_dir_path(job.db_path, id);

  PrunedCounts pruned;
  Result<CompactionMergeOutput> merged = merge_inputs(job, shared, inputs.readers, build_dir, step, pruned);
  if (merged) {
    try {
      run_compaction_test_hook("merged");
    } catch (...) {
      (void)remove_compaction_dir(env, build_dir);
      throw;
    }
  }
  if (!merged) {
    (void)remove_compaction_dir(env, build_dir);
    return Err(merged.error());
  }
  if (auto failed = rename_compaction_output(env, build_dir, final_dir)) return Err(failed->error);
  Result<OpenedOutput> opened = open_compaction_output(job, final_dir, merged->info, degree_optional);
  if (!opened) {
    (void)remove_compaction_dir(env, final_dir);
    return Err(opened.error());
  }

  BgCompactionOutput out;
  out.reader = std::move(opened->reader);
  for (const CompactionInput& in : job.snapshot) {
    out.retired_dirs.push_back(in.dir);
    out.input_infos.push_back(in.info);
  }
  out.failed_equality_indexes = std::move(merged->failed_equality_indexes);
  out.failed_range_indexes = std::move(merged->failed_range_indexes);
  out.covered_equality_ids = std::move(opened->coverage.equality_index_ids);
  out.covered_range_ids = std::move(opened->coverage.range_index_ids);
  out.output_info = merged->info;
  // The time it took, less the time it gave way.
  out.stats = compaction_stats(inputs.readers.size(), inputs.nodes, inputs.edges, merged->info,
                               compaction_elapsed_ms(start + yield.yielded()), pruned.nodes, pruned.edges);
  out.stats.output_segment_id = id;
  return out;
}

std::optional<CompactionStats> install_bg_compaction(EngineRuntime& rt,
                                                     std::shared_ptr<BgCompactionHandle> handle) {
  if (!handle) return std::nullopt;
  if (handle->thread.joinable()) handle->thread.join();
  BgCompactionShared& shared = *handle->shared;
  if (shared.panicked || !shared.result) {
    // A merge that ran out of memory is no panic: it is tried again later.
    if (!shared.out_of_memory) std::fprintf(stderr, "Background compaction thread panicked\n");
    rt.compaction_work.note_failed();
    return std::nullopt;
  }
  if (!*shared.result) {
    print_background_failure("Background compaction failed", shared.result->error());
    if (shared.result->error().kind() != EngineErrorKind::CompactionCancelled) rt.compaction_work.note_failed();
    return std::nullopt;
  }
  BgCompactionOutput out = std::move(**shared.result);
  shared.result.reset();
  const std::string output_dir = segment_dir_path(rt.home.path(), out.output_info.id);

  CompactionManifestChange change;
  change.inputs = out.input_infos;
  change.output = out.output_info;
  change.failed_equality_indexes = out.failed_equality_indexes;
  change.failed_range_indexes = out.failed_range_indexes;
  change.covered.emplace(out.covered_equality_ids, out.covered_range_ids);
  change.check_inputs = true;
  run_compaction_test_hook("install");
  auto written = [&] {
    // On the commit coordinator, which every queued write waits for.
    ForegroundSyncScope foreground;
    RuntimeManifest manifest(rt);
    return write_compaction_manifest(manifest, change);
  }();
  if (auto* e = std::get_if<CompactionManifestError>(&written)) {
    switch (e->failure) {
      case CompactionManifestFailure::LoadFailed:
        print_background_failure("Background compaction: manifest load failed", *e->error);
        break;
      case CompactionManifestFailure::InputsChanged:
        break;
      case CompactionManifestFailure::WriteFailed:
      case CompactionManifestFailure::Unknown:
        print_background_failure("Background compaction: manifest write failed", *e->error);
        break;
    }
    if (e->failure != CompactionManifestFailure::InputsChanged) rt.compaction_work.note_failed();
    // Only a directory that no manifest on disk can list is removed; after a
    // write that no reload could check, the next open's cleanup decides.
    out.reader.reset();
    if (e->failure != CompactionManifestFailure::Unknown) (void)remove_compaction_dir(rt.home.env(), output_dir);
    return std::nullopt;
  }
  CompactionManifestWritten& w = std::get<CompactionManifestWritten>(written);
  run_compaction_test_hook("installed");

  std::set<uint64_t> input_ids;
  for (const SegmentInfo& in : out.input_infos) input_ids.insert(in.id);
  install_compaction_readers(rt.catalog.indexes(), rt.manifest.current(), rt.segments, rt.removals,
                             rt.home.path(), input_ids, out.retired_dirs, std::move(out.reader),
                             "Background compaction");
  rt.compaction_work.note_installed(compaction_wall_clock_ms());
  std::vector<uint64_t> builds = w.demoted_equality;
  builds.insert(builds.end(), w.demoted_range.begin(), w.demoted_range.end());
  append_stale_statistics_builds(rt, out.output_info.id, builds);
  // A build that cannot start fails each Building index with the reason.
  if (!builds.empty()) static_cast<void>(request_secondary_index_builds(rt, builds));
  (void)start_bg_compaction(rt);
  return out.stats;
}

std::optional<CompactionStats> take_and_install_bg_compaction(EngineRuntime& rt) {
  std::shared_ptr<BgCompactionHandle> handle = rt.compaction_work.take_running();
  return install_bg_compaction(rt, std::move(handle));
}

}  // namespace velstrand
