// The background compaction: after every compact_after_n_flushes applied
// flushes (and with at least two segments) a run of adjacent segments that
// fills a size tier (compaction_select.h, with compact_after_n_flushes as
// the fanout) is merged into one on a thread of its own, then installed on
// the coordinator at the run's place in the age order. The segments the
// store holds are looked at too, at open, at each flush and after each
// installation, so that opens too short to count that many flushes merge
// as one long open would. A run that reaches
// the oldest segment drops its tombstones and applies the prune rules; one
// of newer segments keeps the tombstones that may hide older versions and
// prunes nothing.
// Once started it gives way while frozen memtables wait for their flush:
// at each step of the merge it waits until none is frozen, up to
// kCompactionYieldLimit in all and only while fewer than
// kCompactionYieldFactor times compact_after_n_flushes flushes were
// published since it started and while they go on being published, so
// that it neither takes the cores and the disk the flushes need nor falls
// behind without end; and only while the segments, those listed at its
// start and one per flush published since, stay below the policy's target
// (compaction_segment_target), which it holds at the writes' cost.
//
// Thread: started by start_bg_compaction (runtime mutex held), never once
// the runtime is closing. It uses only its job: its own readers of the
// input segments, the build and final directories of its output id. It
// never touches the runtime, the manifest or the published view; it ends
// by setting the done flag and waking the coordinator
// (signal_runtime_change, queue mutex only). An exception escaping the
// body is caught: the result is "panicked" and the done flag is set all
// the same.
//
// Joined by install_bg_compaction_result (coordinator once done; the
// orderly close waits for it) or cancel_bg_compaction (forced close, the
// runtime's release: the cancel flag is set first, checked before and
// after the merge and at each of its steps).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compaction/compaction_merge.h"
#include "engine/compaction/compaction_install.h"
#include "engine/compaction/compaction_stats.h"
#include "engine/runtime/background_work.h"
#include "engine/runtime/flush_backlog.h"
#include "util/result.h"

namespace velstrand {

class DatabaseEngine;
struct EngineRuntime;

// A background compaction gives way to waiting flushes for at most this
// long in all, and only until this many times compact_after_n_flushes
// flushes were published since it started; it stops for good once no
// flush was published for kCompactionYieldStall while it waited (a failed
// flush leaves its memtable frozen until the next attempt).
inline constexpr std::chrono::seconds kCompactionYieldLimit{30};
inline constexpr uint64_t kCompactionYieldFactor = 16;
inline constexpr std::chrono::seconds kCompactionYieldStall{5};

struct BgCompactionJob {
  Env* env = nullptr;
  std::string db_path;
  std::vector<CompactionInput> snapshot;  // newest first, adjacent
  std::vector<ResolvedPrunePolicy> rules;
  CompactionReach reach = CompactionReach::AllSegmentsBesideMemtables;
  std::vector<SecondaryIndexManifestEntry> declarations;
  uint64_t output_segment_id = 0;
  std::optional<DenseVectorConfig> dense_vector;
  std::weak_ptr<DatabaseEngine> engine;
  // The frozen memtables it gives way to (null: it never waits), and the
  // publishes after which it no longer does.
  std::shared_ptr<FlushBacklog> backlog;
  uint64_t yield_flushes = 0;
  // The segments listed when it started, and the count from which it gives
  // way no more (0: always gives way).
  uint64_t segments_at_start = 0;
  uint64_t segment_target = 0;
};

struct BgCompactionOutput {
  SegmentReaderHandle reader;
  std::vector<std::string> retired_dirs;     // snapshot order
  std::vector<SegmentInfo> input_infos;      // snapshot order
  std::vector<std::pair<uint64_t, std::string>> failed_equality_indexes;
  std::vector<std::pair<uint64_t, std::string>> failed_range_indexes;
  std::set<uint64_t> covered_equality_ids;
  std::set<uint64_t> covered_range_ids;
  SegmentInfo output_info;
  CompactionStats stats;
};

// What the thread shares with its handle. `result` and `panicked` are
// written by the thread before `done`, read only after the join.
struct BgCompactionShared {
  std::atomic<bool> cancel{false};
  // Set when something waits for the compaction (close, a foreground
  // compaction): it gives way no more.
  std::atomic<bool> hurry{false};
  std::atomic<bool> done{false};
  std::optional<Result<BgCompactionOutput>> result;
  bool panicked = false;
  bool out_of_memory = false;  // what the body threw was std::bad_alloc
};

// Held in the runtime's CompactionWork from the start until it is taken to be
// installed or discarded.
struct BgCompactionHandle {
  std::thread thread;
  std::shared_ptr<BgCompactionShared> shared;
  uint64_t output_segment_id = 0;
  // A handle dropped unjoined cancels and joins its thread.
  ~BgCompactionHandle();
};

// The automatic trigger, checked at open, after each applied flush and
// after each installed compaction. Does nothing (success) unless no
// compaction runs, the runtime is not closing, compact_after_n_flushes is
// not 0, at least two segments exist, a run fills a tier and it is due:
// flushes_since_compaction reached compact_after_n_flushes, or the
// segments alone make it so (compaction_due_by_segments: a full tier above
// the smallest one, or more small segments than the count, as a backlog
// left while a merge ran or opens too short to count that far leave
// them). Never waits for the merge. ManifestError
// "background compaction snapshot missing root segment info" when a reader
// has no SegmentInfo (nothing changed); a prune-rule error after the output
// id was reserved and the counter reset. A thread that cannot be started
// leaves no handle. Takes the whole runtime: the job copies what it needs
// from the settings, the segments, the manifest, the labels and the indexes.
Result<void> start_bg_compaction(EngineRuntime& runtime);

// The thread's body, exposed for tests: merge, rename, sync, open and check.
// Whatever it created is removed again before it returns an error.
Result<BgCompactionOutput> run_bg_compaction(const BgCompactionJob& job,
                                             const BgCompactionShared& shared);

// Joins the thread and installs its output: the manifest, the readers, the
// retired directories, the index states and builds, last_compaction_ms;
// then checks the trigger again. Failures are printed to standard error
// and leave the runtime as it was. The stats of an installed compaction.
// Takes the whole runtime: an installation changes the manifest, the
// segments, the indexes and their builds, and starts the next compaction.
std::optional<CompactionStats> install_bg_compaction(EngineRuntime& runtime,
                                                     std::shared_ptr<BgCompactionHandle> handle);

// Takes the handle out of the runtime and installs it (nothing without one).
std::optional<CompactionStats> take_and_install_bg_compaction(EngineRuntime& runtime);

// The running compaction, if any, gives way no more (and a wait of it ends
// now): something waits for it.
void hurry_bg_compaction(EngineRuntime& runtime);

// True when a handle is present and its thread has ended.
bool bg_compaction_finished(const CompactionWork& work);

// Test hook: called by both compactions right before the merge ("merge")
// and, by the background thread, right after it ("merged"), right before
// it gives way to a waiting flush ("yield") and when it goes on again
// ("resume"); by the installation right before its manifest write
// ("install") and right after it ("installed"); whatever it throws at
// "merge" or "merged" unwinds that step.
// Empty in production.
using CompactionTestHook = std::function<void(const char* step)>;
void set_compaction_test_hook(CompactionTestHook hook);
void run_compaction_test_hook(const char* step);

}  // namespace velstrand
