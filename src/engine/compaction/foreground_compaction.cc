// The foreground compaction, in order: flush everything and wait out a
// background compaction (runtime mutex released meanwhile); with the mutex
// kept from then on, stop with fewer than two segments (unless the one
// holds an edge onto a node it lacks); set the manual
// flag; sum the inputs, collect the prune rules, choose the merge; reserve
// the output id; report progress and merge; rename, sync, open and check
// the output; write the manifest; swap the readers; clear the flag, reset
// the flush counter and publish.
#include "engine/compaction/foreground_compaction.h"

#include <mutex>

#include <fmt/format.h>

#include "engine/compaction/bg_compaction.h"
#include "engine/compaction/compaction_install.h"
#include "engine/compaction/compaction_rules.h"
#include "engine/coordinator/background.h"
#include "engine/engine.h"
#include "engine/engine_runtime.h"
#include "engine/flush/bg_flush.h"
#include "segment/write/segment_build.h"

namespace velstrand {

namespace {

// The engine whose compaction this thread runs with a progress callback.
thread_local const DatabaseEngine* compacting_engine = nullptr;

class CallbackScope {
 public:
  explicit CallbackScope(const DatabaseEngine& engine) : previous_(compacting_engine) {
    compacting_engine = &engine;
  }
  ~CallbackScope() { compacting_engine = previous_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const DatabaseEngine* previous_;
};

// Step 1: until everything is flushed and no background compaction
// remains; then the runtime mutex is held, locked in `lock`.
Result<void> flush_until_quiet(DatabaseEngine& engine, RuntimeLock& lock) {
  for (;;) {
    const uint64_t noted = engine.queue.runtime_change_count();
    lock = RuntimeLock(engine);
    if (!lock) return Err(EngineError::database_closed());
    EngineRuntime& rt = *lock;
    if (!rt.memtables.all_empty()) {
      lock.unlock();
      VS_TRY(flush_and_wait(engine));
      continue;
    }
    if (!rt.compaction_work.running()) return {};
    // Waited for now: it gives way to flushes no more.
    hurry_bg_compaction(rt);
    lock.unlock();
    if (drain_bg_flush_events(engine)) continue;
    VS_TRY(engine.queue.wait_for_runtime_change(noted));
  }
}

struct Reporter {
  const CompactionProgressCallback* sink;
  Result<void> operator()(CompactionPhase phase, uint64_t segments_processed,
                          uint64_t total_segments, uint64_t records_processed,
                          uint64_t total_records) const {
    if (sink == nullptr) return {};
    if (!(*sink)(CompactionProgress{phase, segments_processed, total_segments, records_processed,
                                    total_records})) {
      return Err(EngineError::compaction_cancelled());
    }
    return {};
  }
};

struct MergeDone {
  CompactionMergeOutput output;
  uint64_t nodes_auto_pruned = 0;
  uint64_t edges_auto_pruned = 0;
};

// Steps 7 and 8: the reports and the chosen merge into `build_dir`.
Result<MergeDone> report_and_merge(Env& env, const std::string& build_dir, uint64_t id,
                                   const std::vector<SegmentReaderHandle>& inputs,
                                   const std::vector<ResolvedPrunePolicy>& rules,
                                   const std::vector<SecondaryIndexManifestEntry>& declarations,
                                   const std::optional<DenseVectorConfig>& dense, bool standard,
                                   uint64_t nt, uint64_t et, const Reporter& report) {
  using P = CompactionPhase;
  const uint64_t n = inputs.size();
  VS_TRY(create_dir_all(env, build_dir));
  MergeDone done;
  if (standard) {
    if (!compaction_inputs_have_tombstones(inputs)) {
      VS_TRY(report(P::CollectingTombstones, n, n, 0, 0));
    } else {
      for (uint64_t i = 1; i <= n; ++i) VS_TRY(report(P::CollectingTombstones, i, n, 0, 0));
    }
    VS_TRY(report(P::MergingNodes, 0, n, 0, nt));
    CompactionMergePlan plan = VS_TRY(build_compaction_merge_plan(inputs, rules));
    done.nodes_auto_pruned = plan.auto_pruned_nodes.size();
    done.edges_auto_pruned = plan.edges_auto_pruned;
    VS_TRY(report(P::MergingNodes, n, n, nt, nt));
    VS_TRY(report(P::MergingEdges, n, n, et, et));
    VS_TRY(report(P::WritingOutput, 0, 1, 0, nt + et));
    run_compaction_test_hook("merge");
    done.output = VS_TRY(merge_compaction_segments(env, build_dir, id, inputs, std::move(plan),
                                                   dense, rules.empty(), declarations));
    return done;
  }
  VS_TRY(report(P::CollectingTombstones, n, n, 0, 0));
  uint64_t rows = 0;
  for (uint64_t i = 0; i < n; ++i) {
    rows += compaction_input_node_rows(*inputs[i]);
    VS_TRY(report(P::MergingNodes, i + 1, n, rows, nt));
  }
  rows = 0;
  for (uint64_t i = 0; i < n; ++i) {
    rows += compaction_input_edge_rows(*inputs[i]);
    VS_TRY(report(P::MergingEdges, i + 1, n, rows, et));
  }
  VS_TRY(report(P::WritingOutput, 0, 1, 0, nt + et));
  run_compaction_test_hook("merge");
  done.output =
      VS_TRY(fast_merge_compaction_segments(env, build_dir, id, inputs, dense, declarations));
  return done;
}

EngineError degree_missing(uint64_t id) {
  return EngineError::corrupt_record(
      fmt::format("compaction output segment {} degree sidecar is missing or invalid", id));
}

// Steps 4 to 16 with the runtime mutex held and segments worth compacting.
Result<CompactionStats> compact_locked(EngineRuntime& rt, const Reporter& report,
                                       std::chrono::steady_clock::time_point& start) {
  start = std::chrono::steady_clock::now();
  if (!rt.memtables.all_empty()) VS_TRY(flush_active_for_close(rt));
  Env& env = rt.home.env();
  const std::vector<SegmentReaderHandle> inputs = rt.segments.list();
  std::vector<CompactionInput> snapshot = compaction_snapshot(rt.segments, rt.manifest.current(), rt.home.path());
  if (snapshot.size() < inputs.size()) {
    return Err(EngineError::manifest("compaction snapshot missing root segment info"));
  }
  uint64_t nt = 0, et = 0;
  for (const CompactionInput& in : snapshot) {
    nt += in.info.node_count;
    et += in.info.edge_count;
  }
  const bool has_tombstones = compaction_inputs_have_tombstones(inputs);
  const std::vector<ResolvedPrunePolicy> rules =
      VS_TRY(collect_compaction_prune_rules(rt.catalog.labels(), rt.manifest.current()));
  const std::vector<SecondaryIndexManifestEntry> declarations = rt.catalog.indexes().snapshot_declarations();
  const bool degree_optional = !rules.empty() || compaction_inputs_lack_degree_sidecar(inputs);
  // Nothing is left in memory and every segment is an input: this merge
  // alone may drop an edge onto a node no source holds.
  const bool standard = compaction_needs_standard_merge(inputs, has_tombstones, !rules.empty()) ||
                        compaction_inputs_lack_edge_ends(inputs);

  VS_TRY(create_dir_all(env, join_path(rt.home.path(), std::string(kSegmentsDir))));
  const uint64_t id = rt.ids.take_segment_id();
  const std::string build_dir = segment_build_dir_path(rt.home.path(), id);
  const std::string final_dir = segment_dir_path(rt.home.path(), id);
  // An id is given back only when its directory is gone, and only while no
  // later id was taken (nothing else takes one under the runtime mutex).
  auto give_back = [&](bool gone) {
    if (gone) rt.ids.give_back_segment_id(id);
  };

  Result<MergeDone> merged = report_and_merge(env, build_dir, id, inputs, rules, declarations,
                                              rt.catalog.dense_vector(), standard, nt, et, report);
  if (!merged) {
    give_back(remove_compaction_dir(env, build_dir));
    return Err(merged.error());
  }
  if (auto failed = rename_compaction_output(env, build_dir, final_dir)) {
    give_back(failed->dirs_gone);
    return Err(failed->error);
  }
  auto fail_after_rename = [&](EngineError e) -> Result<CompactionStats> {
    give_back(remove_compaction_dir(env, final_dir));
    return Err(std::move(e));
  };
  const SegmentInfo& info = merged->output.info;
  Result<SegmentIndexCoverage> coverage = segment_index_coverage(env, final_dir, declarations);
  if (!coverage) return fail_after_rename(coverage.error());
  Result<SegmentReaderHandle> reader =
      open_segment(env, final_dir, info, rt.catalog.dense_vector(), declarations, {.written = true});
  if (!reader) return fail_after_rename(reader.error());
  if (!degree_optional && !compaction_output_has_degree_sidecar(**reader)) {
    return fail_after_rename(degree_missing(id));
  }

  CompactionManifestChange change;
  std::set<uint64_t> input_ids;
  std::vector<std::string> input_dirs;
  for (const CompactionInput& in : snapshot) {
    change.inputs.push_back(in.info);
    input_ids.insert(in.info.id);
    input_dirs.push_back(in.dir);
  }
  change.output = info;
  change.failed_equality_indexes = merged->output.failed_equality_indexes;
  change.failed_range_indexes = merged->output.failed_range_indexes;
  // A Ready index the output has no sidecar for goes back to Building, as
  // after a flush, so that no read trusts a sidecar that is not there.
  change.covered.emplace(std::move(coverage->equality_index_ids),
                         std::move(coverage->range_index_ids));
  RuntimeManifest manifest(rt);
  auto written = write_compaction_manifest(manifest, change);
  if (auto* e = std::get_if<CompactionManifestError>(&written)) {
    reader->reset();
    // Nothing lists the output when the manifest was not written; after a
    // write no reload could check, the next open's cleanup decides.
    if (e->failure != CompactionManifestFailure::Unknown) {
      give_back(remove_compaction_dir(env, final_dir));
    }
    return Err(*e->error);
  }
  install_compaction_readers(rt.catalog.indexes(), rt.manifest.current(), rt.segments, rt.removals,
                             rt.home.path(), input_ids, input_dirs, std::move(*reader), "compaction");
  rt.compaction_work.note_installed(compaction_wall_clock_ms());
  const CompactionManifestWritten& w = std::get<CompactionManifestWritten>(written);
  std::vector<uint64_t> builds = w.demoted_equality;
  builds.insert(builds.end(), w.demoted_range.begin(), w.demoted_range.end());
  append_stale_statistics_builds(rt, info.id, builds);
  // A build that cannot start fails each Building index with the reason.
  if (!builds.empty()) static_cast<void>(request_secondary_index_builds(rt, builds));
  return compaction_stats(inputs.size(), nt, et, info, compaction_elapsed_ms(start),
                          merged->nodes_auto_pruned, merged->edges_auto_pruned);
}

// Two segments or more; or one that holds an edge onto a node it does not
// hold, which only this compaction drops.
bool worth_compacting(const std::vector<SegmentReaderHandle>& segments) {
  return segments.size() >= 2 || (segments.size() == 1 && compaction_inputs_lack_edge_ends(segments));
}

}  // namespace

Result<void> check_not_in_compaction_callback(const DatabaseEngine& engine) {
  if (compacting_engine != &engine) return {};
  return Err(EngineError::invalid_operation(
      "a compaction progress callback cannot call into the database it is compacting"));
}

Result<std::optional<CompactionStats>> run_foreground_compaction(
    DatabaseEngine& engine, const CompactionProgressCallback* progress) {
  RuntimeLock lock;
  VS_TRY(flush_until_quiet(engine, lock));
  EngineRuntime& rt = *lock;
  (void)take_and_install_bg_compaction(rt);
  try_apply_all_bg_flushes(rt);
  if (!worth_compacting(rt.segments.list())) {
    VS_TRY(publish_read_view(engine, rt, PublishMode::RemovalsOnly));
    return std::optional<CompactionStats>();
  }
  rt.compaction_work.begin_manual();
  std::chrono::steady_clock::time_point start;
  Result<CompactionStats> stats = compact_locked(rt, Reporter{progress}, start);
  rt.compaction_work.end_manual();
  VS_TRY(publish_read_view(engine, rt,
                           stats ? PublishMode::RebuildSources : PublishMode::RemovalsOnly));
  if (!stats) return Err(stats.error());
  return std::optional<CompactionStats>(*stats);
}

Result<std::optional<CompactionStats>> compact_with_progress(DatabaseEngine& engine,
                                                             CompactionProgressCallback progress) {
  if (!engine.in_owner_process()) return Err(used_after_fork_error(engine.owner_pid));
  VS_TRY(check_not_in_compaction_callback(engine));
  VS_TRY(engine.queue.pause());
  Result<std::optional<CompactionStats>> result;
  {
    CallbackScope scope(engine);
    result = run_foreground_compaction(engine, &progress);
  }
  end_manual_compaction(engine);
  return result;
}

void end_manual_compaction(DatabaseEngine& engine) {
  engine.queue.resume();
}

Result<std::optional<CompactionStats>> compact_database(DatabaseEngine& engine) {
  auto r = VS_TRY(submit_expecting<reply::OptionalCompaction>(
      engine, req::Compact{}, "compact must return optional compaction stats"));
  if (!r.stats) return std::optional<CompactionStats>();
  return std::optional<CompactionStats>(*r.stats);
}

Result<std::optional<CompactionStats>> end_ingest(DatabaseEngine& engine) {
  auto r = VS_TRY(submit_expecting<reply::OptionalCompaction>(
      engine, req::EndIngest{}, "end_ingest must return optional compaction stats"));
  if (!r.stats) return std::optional<CompactionStats>();
  return std::optional<CompactionStats>(*r.stats);
}

}  // namespace velstrand
