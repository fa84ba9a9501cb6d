// The index build worker.
#include "engine/indexes/index_build_worker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "engine/coordinator/background.h"
#include "engine/engine.h"
#include "engine/engine_runtime.h"
#include "engine/lifecycle/manifest_update.h"
#include "segment/sidecar/compound_sidecar_build.h"
#include "segment/sidecar/compound_sidecar_components.h"
#include "segment/sidecar/planner_stats_publish.h"
#include "segment/sidecar/property_sidecar_build.h"
#include "segment/sidecar/property_sidecar_components.h"
#include "util/cpu_pool.h"
#include "util/thread_storage.h"

namespace velstrand {

namespace {

// An I/O error or memory that ran out passes: the stored data may be sound,
// and a later build may succeed.
bool is_passing(const EngineError& e) {
  return e.is(EngineErrorKind::IoError) || e.is(EngineErrorKind::OutOfMemory);
}

// What a Build needs of the runtime, copied under the runtime mutex.
struct BuildSnapshot {
  SecondaryIndexManifestEntry declaration;
  std::vector<SecondaryIndexManifestEntry> declarations;
  std::optional<DenseVectorConfig> dense_vector;
  // Every listed segment; `covered` when its sidecar reads as usable (it
  // is still checked in full before it is trusted).
  struct Target {
    SegmentReaderHandle reader;
    SegmentInfo info;
    bool covered = false;
  };
  std::vector<Target> missing;
};

struct BuiltSegment {
  uint64_t segment_id = 0;
  SegmentInfo info;
  SegmentReaderHandle reader;
};

struct BuildContext {
  std::weak_ptr<DatabaseEngine> engine;
  Env* env = nullptr;
  std::string path;
  std::shared_ptr<IndexBuildQueue> queue;

  bool stopping() {
    std::lock_guard lock(queue->mu);
    return queue->stop;
  }
};

bool same_declaration(const SecondaryIndexManifestEntry& a, const SecondaryIndexManifestEntry& b) {
  return a.index_id == b.index_id && a.target == b.target && a.kind == b.kind;
}

std::optional<SidecarCoverage> coverage_of(SegmentReader& seg, const SecondaryIndexManifestEntry& d) {
  auto tag = static_cast<uint8_t>(d.target.tag);
  auto kind = static_cast<uint8_t>(d.kind);
  auto c = seg.sidecar_coverage(d.index_id, tag, kind);
  if (!c) {
    seg.refresh_sidecar_availability(d);
    c = seg.sidecar_coverage(d.index_id, tag, kind);
  }
  return c;
}

const SegmentInfo* find_info(const ManifestState& m, uint64_t id) {
  for (const SegmentInfo& i : m.segments) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

// Nothing when the index is gone or no longer Building.
std::optional<BuildSnapshot> snapshot_for_build(const SecondaryIndexRuntime& indexes,
                                                const ManifestState& manifest, const SegmentSet& segments,
                                                uint64_t index_id) {
  BuildSnapshot s;
  s.declarations = indexes.snapshot_declarations();
  auto it = std::find_if(s.declarations.begin(), s.declarations.end(),
                         [&](const auto& d) { return d.index_id == index_id; });
  if (it == s.declarations.end() || it->state != SecondaryIndexState::Building) return std::nullopt;
  s.declaration = *it;
  s.dense_vector = manifest.dense_vector;
  for (const SegmentReaderHandle& seg : segments) {
    const bool covered = coverage_of(*seg, s.declaration) == SidecarCoverage::Available;
    const SegmentInfo* info = find_info(manifest, seg->segment_id());
    if (info != nullptr) s.missing.push_back({seg, *info, covered});
  }
  return s;
}

// Records the index's state in the manifest and the index runtime. The
// caller holds the runtime mutex.
Result<void> record_index_state(RuntimeManifest& manifest, SecondaryIndexRuntime& indexes,
                                const SecondaryIndexManifestEntry& d, SecondaryIndexState state,
                                std::optional<std::string> last_error) {
  std::lock_guard manifest_lock(manifest.mutex());
  ManifestState m = VS_TRY(manifest.load_for_update());
  bool changed = false;
  for (SecondaryIndexManifestEntry& e : m.secondary_indexes) {
    if (!same_declaration(e, d) || e.state != SecondaryIndexState::Building) continue;
    e.state = state;
    e.last_error = std::move(last_error);
    changed = true;
  }
  if (!changed) return {};
  manifest.refresh(m);
  VS_TRY(manifest.write(std::move(m)));
  return indexes.install(manifest.current().secondary_indexes);
}

bool same_segment(const SegmentInfo& info, const LoadedSegment& seg) {
  return info.segment_data_id == seg.segment_data_id() && info.node_count == seg.node_count() &&
         info.edge_count == seg.edge_count();
}

// Swaps in the re-opened readers of segments the runtime still lists with
// the same identity. The caller holds the runtime mutex.
void install_readers(const ManifestState& manifest, SegmentSet& segments, std::vector<BuiltSegment>& built) {
  for (BuiltSegment& b : built) {
    // Only a reader of the segment the runtime still lists, and never one
    // older than the reader it would replace (a later refresh of the same
    // segment may have been installed meanwhile).
    const LoadedSegment* fresh = loaded_segment_of(*b.reader);
    const SegmentInfo* info = find_info(manifest, b.segment_id);
    if (fresh == nullptr || info == nullptr || !same_segment(*info, *fresh)) continue;
    segments.replace_reader(b.segment_id, b.reader, [&](const SegmentReaderHandle& seg) {
      const LoadedSegment* old = loaded_segment_of(*seg);
      return old == nullptr || (same_segment(*info, *old) && old->generation() <= fresh->generation());
    });
  }
}

enum class BuildInstall : uint8_t { Pending, BecameReady, Settled };

// Installs the re-opened readers, then marks the index Ready when every
// segment now has its sidecar. Pending while it is still Building.
BuildInstall install_built_segments(DatabaseEngine& engine, EngineRuntime& rt, const BuildSnapshot& snap,
                                    std::vector<BuiltSegment>& built) {
  install_readers(rt.manifest.current(), rt.segments, built);
  auto current = rt.catalog.indexes().snapshot_declarations();
  auto it = std::find_if(current.begin(), current.end(),
                         [&](const auto& d) { return same_declaration(d, snap.declaration); });
  if (it == current.end() || it->state != SecondaryIndexState::Building) return BuildInstall::Settled;
  bool covered = true;
  for (const SegmentReaderHandle& seg : rt.segments) {
    if (coverage_of(*seg, snap.declaration) != SidecarCoverage::Available) covered = false;
  }
  bool ready = false;
  if (covered) {
    RuntimeManifest manifest(rt);
    ready = record_index_state(manifest, rt.catalog.indexes(), snap.declaration, SecondaryIndexState::Ready,
                               std::nullopt)
                .has_value();
  }
  (void)publish_read_view(engine, rt, PublishMode::RebuildSources);
  return ready ? BuildInstall::BecameReady : BuildInstall::Pending;
}

// The full check of a sidecar the segment already has: one that passes is
// left untouched; one that fails (recorded on the segment) is built anew.
bool sidecar_sound(const SegmentReader& reader, const SecondaryIndexManifestEntry& d) {
  const LoadedSegment* loaded = loaded_segment_of(reader);
  if (loaded == nullptr) return false;
  Result<bool> present = d.target.is_property() ? check_property_sidecar(*loaded, d)
                                                 : validate_existing_compound_sidecar(*loaded, d);
  return present && *present;
}

// One segment: build, publish, re-open and check.
Result<BuiltSegment> build_one(BuildContext& ctx, const BuildSnapshot& snap, const SegmentReaderHandle& reader,
                               const SegmentInfo& info) {
  const LoadedSegment* loaded = loaded_segment_of(*reader);
  if (loaded == nullptr) {
    return Err(EngineError::invalid_operation("segment reader has no stored segment behind it"));
  }
  const std::string dir = segment_dir_path(ctx.path, info.id);
  if (snap.declaration.target.is_property()) {
    VS_TRY(publish_property_sidecar(*ctx.env, dir, *loaded, info, snap.declaration));
  } else {
    VS_TRY(build_compound_sidecar_for_segment(*ctx.env, dir, *loaded, info, snap.declaration));
  }
  SegmentReaderHandle fresh =
      VS_TRY(open_segment(*ctx.env, dir, info, snap.dense_vector, snap.declarations, {.previous = &*reader}));
  for (const auto& d : snap.declarations) fresh->refresh_sidecar_availability(d);
  if (coverage_of(*fresh, snap.declaration) != SidecarCoverage::Available) {
    // Opened once more through the fresh reader's table, for the failing
    // call's own error: an I/O error is the build's error as it is (and
    // retried), not damage. An open that passes now makes it usable.
    const std::optional<ComponentKindCode> code = snap.declaration.target.is_property()
                                                      ? property_sidecar_kind(snap.declaration)
                                                      : compound_sidecar_kind(snap.declaration);
    if (const LoadedSegment* opened = loaded_segment_of(*fresh); opened != nullptr && code) {
      VS_TRY(opened->components().load_component_if_recorded(
          nullptr, ComponentKind(*code, snap.declaration.index_id)));
      fresh->refresh_sidecar_availability(snap.declaration);
    }
  }
  if (coverage_of(*fresh, snap.declaration) != SidecarCoverage::Available) {
    return Err(EngineError::corrupt_record(fmt::format(
        "secondary index {} sidecar of segment {} is not usable after publication", snap.declaration.index_id,
        info.id)));
  }
  return BuiltSegment{info.id, info, std::move(fresh)};
}

// The index a Build just made Ready and the segments it covered then.
struct ReadyIndexRecord {
  std::vector<uint64_t> segment_ids;  // ascending
  SecondaryIndexTarget target;
  uint64_t index_id = 0;
  // Of the Ready entry alone: a later redefinition under the same id no
  // longer matches.
  uint64_t ready_declarations_fingerprint = 0;
  LabelId label_id = 0;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
};

uint64_t single_entry_fingerprint(const SecondaryIndexManifestEntry& e) {
  return hash_index_declarations(collect_ready_index_declarations(std::span(&e, 1)));
}

bool index_entry_matches_record(const SecondaryIndexManifestEntry& e, const ReadyIndexRecord& r) {
  return e.state == SecondaryIndexState::Ready && e.index_id == r.index_id && e.target == r.target &&
         e.target.label_id == r.label_id && e.kind == r.kind &&
         single_entry_fingerprint(e) == r.ready_declarations_fingerprint;
}

// The record of `entry`, now Ready, over the segments `manifest` lists.
// The caller holds the runtime mutex.
ReadyIndexRecord ready_index_record(const ManifestState& manifest, const SecondaryIndexManifestEntry& entry) {
  ReadyIndexRecord r;
  for (const SegmentInfo& i : manifest.segments) r.segment_ids.push_back(i.id);
  std::sort(r.segment_ids.begin(), r.segment_ids.end());
  r.target = entry.target;
  r.index_id = entry.index_id;
  r.ready_declarations_fingerprint = single_entry_fingerprint(entry);
  r.label_id = entry.target.label_id;
  r.kind = entry.kind;
  return r;
}

// What publishing a Ready index's statistics needs, from the runtime's
// current state.
struct IndexPublicationPlan {
  std::vector<SecondaryIndexManifestEntry> ready_declarations;  // ascending index id
  std::vector<uint64_t> segment_ids;                            // the record's, still listed
  std::vector<SegmentInfo> segment_infos;
  std::vector<SecondaryIndexManifestEntry> declarations;        // all states
  SecondaryIndexManifestEntry entry;
  std::optional<DenseVectorConfig> dense_vector;
  // The readers the runtime held of those segments: a reader reopened over
  // one keeps what the old one verified of its payloads.
  std::vector<SegmentReaderHandle> segment_readers;
};

std::optional<IndexPublicationPlan> plan_from_runtime(const SecondaryIndexRuntime& indexes,
                                                      const ManifestState& manifest,
                                                      const ReadyIndexRecord& record) {
  IndexPublicationPlan plan;
  plan.declarations = indexes.snapshot_declarations();
  auto it = std::find_if(plan.declarations.begin(), plan.declarations.end(),
                         [&](const auto& e) { return e.index_id == record.index_id; });
  if (it == plan.declarations.end() || !index_entry_matches_record(*it, record)) return std::nullopt;
  plan.entry = *it;
  for (const auto& e : plan.declarations) {
    if (e.state == SecondaryIndexState::Ready) plan.ready_declarations.push_back(e);
  }
  std::stable_sort(plan.ready_declarations.begin(), plan.ready_declarations.end(),
                   [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
  for (uint64_t id : record.segment_ids) {
    if (const SegmentInfo* info = find_info(manifest, id)) {
      plan.segment_ids.push_back(id);
      plan.segment_infos.push_back(*info);
    }
  }
  if (plan.segment_ids.empty()) return std::nullopt;
  plan.dense_vector = manifest.dense_vector;
  return plan;
}

// Nothing when the engine is gone, the record's entry no longer matches
// or none of its segments is still listed.
std::optional<IndexPublicationPlan> collect_index_build_plan(BuildContext& ctx, const ReadyIndexRecord& record) {
  std::shared_ptr<DatabaseEngine> engine = ctx.engine.lock();
  if (!engine) return std::nullopt;
  RuntimeLock lock(*engine);
  if (!lock) return std::nullopt;
  std::optional<IndexPublicationPlan> plan =
      plan_from_runtime(lock->catalog.indexes(), lock->manifest.current(), record);
  if (!plan) return plan;
  for (uint64_t id : plan->segment_ids) {
    SegmentReaderHandle held;
    for (const SegmentReaderHandle& s : lock->segments.list()) {
      if (s->segment_id() == id) held = s;
    }
    plan->segment_readers.push_back(std::move(held));
  }
  return plan;
}

const SegmentInfo* plan_info(const IndexPublicationPlan& plan, uint64_t id) {
  auto it = std::lower_bound(plan.segment_ids.begin(), plan.segment_ids.end(), id);
  if (it == plan.segment_ids.end() || *it != id) return nullptr;
  return &plan.segment_infos[static_cast<size_t>(it - plan.segment_ids.begin())];
}

const SegmentReader* plan_reader(const IndexPublicationPlan& plan, uint64_t id) {
  auto it = std::lower_bound(plan.segment_ids.begin(), plan.segment_ids.end(), id);
  if (it == plan.segment_ids.end() || *it != id) return nullptr;
  return plan.segment_readers[static_cast<size_t>(it - plan.segment_ids.begin())].get();
}

// The segment opened afresh with the plan's declarations; nothing unless
// its sidecar of the plan's index is usable.
std::optional<BuiltSegment> reopen_covered(BuildContext& ctx, const IndexPublicationPlan& plan,
                                           const SegmentInfo& info) {
  auto reader = open_segment(*ctx.env, segment_dir_path(ctx.path, info.id), info, plan.dense_vector,
                             plan.declarations, {.previous = plan_reader(plan, info.id)});
  if (!reader) return std::nullopt;
  for (const auto& d : plan.ready_declarations) (*reader)->refresh_sidecar_availability(d);
  if (coverage_of(**reader, plan.entry) != SidecarCoverage::Available) return std::nullopt;
  if (loaded_segment_of(**reader) == nullptr) return std::nullopt;
  return BuiltSegment{info.id, info, std::move(*reader)};
}

constexpr int kPublishAttempts = 4;

// Publishes one segment's refreshed statistics, each attempt from a fresh
// plan; a manifest changed meanwhile is tried again, up to four times.
// Gives the last plan used.
std::optional<IndexPublicationPlan> publish_segment_with_retry(BuildContext& ctx, const ReadyIndexRecord& record,
                                                               uint64_t segment_id) {
  std::optional<IndexPublicationPlan> last;
  for (int attempt = 1; !ctx.stopping(); ++attempt) {
    std::optional<IndexPublicationPlan> plan = collect_index_build_plan(ctx, record);
    const SegmentInfo* info = plan ? plan_info(*plan, segment_id) : nullptr;
    std::optional<BuiltSegment> seg = info ? reopen_covered(ctx, *plan, *info) : std::nullopt;
    if (!seg) return std::nullopt;
    Result<OptionalPublishOutcome> outcome = publish_segment_optional_components(
        *ctx.env, segment_dir_path(ctx.path, segment_id), *loaded_segment_of(*seg->reader), plan->entry,
        plan->ready_declarations);
    last = std::move(plan);
    if (outcome || attempt == kPublishAttempts ||
        outcome.error().message().find("changed before optional component publication") == std::string::npos) {
      break;
    }
  }
  return last;
}

// Once the index is Ready: every covered segment's planner statistics are
// refreshed to describe it, one segment at a time, and the re-opened
// readers are installed while the record still matches. A segment whose
// publication fails keeps its old statistics.
void publish_ready_index_segments(BuildContext& ctx, const ReadyIndexRecord& record) {
  std::vector<BuiltSegment> refreshed;
  if (std::optional<IndexPublicationPlan> first = collect_index_build_plan(ctx, record)) {
    for (uint64_t id : first->segment_ids) {
      if (ctx.stopping()) break;
      std::optional<IndexPublicationPlan> last = publish_segment_with_retry(ctx, record, id);
      const SegmentInfo* info = last ? plan_info(*last, id) : nullptr;
      if (info == nullptr) continue;
      if (auto seg = reopen_covered(ctx, *last, *info)) refreshed.push_back(std::move(*seg));
    }
  }
  std::shared_ptr<DatabaseEngine> engine = ctx.engine.lock();
  if (!engine) return;
  RuntimeLock lock(*engine);
  if (!lock) return;
  bool matches = false;
  for (const auto& e : lock->catalog.indexes().snapshot_declarations()) {
    matches = matches || index_entry_matches_record(e, record);
  }
  if (matches) install_readers(lock->manifest.current(), lock->segments, refreshed);
  (void)publish_read_view(*engine, *lock, PublishMode::RebuildSources);
}

constexpr int kPasses = 4;
constexpr int kIoAttempts = 3;

// Builds and installs the missing sidecars; `ready` is set when this
// made the index Ready.
void build_until_ready(BuildContext& ctx, uint64_t index_id,
                       std::optional<ReadyIndexRecord>& ready) {
  for (int pass = 0; pass < kPasses; ++pass) {
    std::optional<BuildSnapshot> snap;
    {
      std::shared_ptr<DatabaseEngine> engine = ctx.engine.lock();
      if (!engine) return;
      RuntimeLock lock(*engine);
      if (!lock) return;
      snap = snapshot_for_build(lock->catalog.indexes(), lock->manifest.current(), lock->segments, index_id);
    }
    if (!snap) return;

    // Segments are independent: each is built and published on a worker
    // of the shared CPU pool.
    std::vector<std::optional<Result<BuiltSegment>>> results(snap->missing.size());
    shared_cpu_pool().parallel_for(0, snap->missing.size(), [&](size_t i) {
      if (ctx.stopping()) return;
      const auto& [reader, info, covered] = snap->missing[i];
      if (covered && sidecar_sound(*reader, snap->declaration)) return;
      Result<BuiltSegment> one = Err(EngineError::io_message("not attempted"));
      for (int attempt = 1; attempt <= kIoAttempts; ++attempt) {
        one = build_one(ctx, *snap, reader, info);
        if (one || !is_passing(one.error()) || ctx.stopping()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
      }
      results[i] = std::move(one);
    });
    if (ctx.stopping()) return;
    std::vector<BuiltSegment> built;
    std::optional<EngineError> failure;
    for (auto& r : results) {
      if (!r) continue;
      if (!*r) {
        // Damage outranks an I/O error: it is what a retry cannot mend.
        if (!failure || is_passing(*failure)) failure = r->error();
        continue;
      }
      built.push_back(std::move(**r));
    }

    std::shared_ptr<DatabaseEngine> engine = ctx.engine.lock();
    if (!engine) return;
    RuntimeLock lock(*engine);
    if (!lock) return;
    EngineRuntime& rt = *lock;
    if (failure) {
      // Damage in the stored data marks the index Failed. An I/O error
      // that outlasted its attempts leaves it Building with the error as
      // its last error, which says why it is not Ready and marks it for
      // another build at the next flush (append_gave_up_index_builds) or
      // open. What was built is installed either way.
      (void)install_built_segments(*engine, rt, *snap, built);
      const SecondaryIndexState state = is_passing(*failure) ? SecondaryIndexState::Building
                                                              : SecondaryIndexState::Failed;
      RuntimeManifest manifest(rt);
      (void)record_index_state(manifest, rt.catalog.indexes(), snap->declaration, state, failure->to_string());
      (void)publish_read_view(*engine, rt, PublishMode::RebuildSources);
      return;
    }
    switch (install_built_segments(*engine, rt, *snap, built)) {
      case BuildInstall::BecameReady:
        // Publishing takes the runtime mutex per segment: not while held.
        for (const auto& e : rt.catalog.indexes().snapshot_declarations()) {
          if (same_declaration(e, snap->declaration) && e.state == SecondaryIndexState::Ready) {
            ready = ready_index_record(rt.manifest.current(), e);
          }
        }
        break;
      case BuildInstall::Settled:
        return;
      case BuildInstall::Pending:
        if (built.empty() && pass > 0) return;  // nothing new to do: wait for the next request
        continue;
    }
    break;
  }
}

// The segments whose statistics do not describe `d`, a Ready index whose
// sidecar they carry: a refresh of their statistics was due and did not
// happen (the process ended between the index becoming Ready and the
// refresh, the refresh failed, or the segment was flushed or compacted
// with statistics built while the index was still Building). Ascending.
// The caller holds the runtime mutex.
std::vector<uint64_t> stale_statistics_segments(const SegmentSet& segments, const ManifestState& manifest,
                                                const SecondaryIndexManifestEntry& d) {
  std::vector<uint64_t> ids;
  if (d.state != SecondaryIndexState::Ready) return ids;
  const auto tag = static_cast<uint8_t>(d.target.tag);
  const auto kind = static_cast<uint8_t>(d.kind);
  for (const SegmentReaderHandle& seg : segments) {
    if (seg->sidecar_coverage(d.index_id, tag, kind) != SidecarCoverage::Available) continue;
    if (find_info(manifest, seg->segment_id()) == nullptr) continue;
    const auto* loaded = std::get_if<PlannerStatsLoaded>(&seg->planner_stats());
    bool names = false;
    if (loaded != nullptr) {
      const SegmentPlannerStatsV1& r = loaded->record;
      auto same = [&](const auto& e) { return e.index_id == d.index_id; };
      const bool sized = !d.target.is_property()
                             ? std::any_of(r.compound_index_stats.begin(), r.compound_index_stats.end(), same)
                         : d.kind == SecondaryIndexKind::Equality
                             ? std::any_of(r.equality_index_stats.begin(), r.equality_index_stats.end(), same)
                             : std::any_of(r.range_index_stats.begin(), r.range_index_stats.end(), same);
      names = sized && std::any_of(r.declared_indexes.begin(), r.declared_indexes.end(), same);
    }
    if (!names) ids.push_back(seg->segment_id());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The record of a Ready index over its segments with stale statistics;
// nothing when there are none.
std::optional<ReadyIndexRecord> stale_statistics_record(BuildContext& ctx, uint64_t index_id) {
  std::shared_ptr<DatabaseEngine> engine = ctx.engine.lock();
  if (!engine) return std::nullopt;
  RuntimeLock lock(*engine);
  if (!lock) return std::nullopt;
  const EngineRuntime& rt = *lock;
  for (const auto& e : rt.catalog.indexes().snapshot_declarations()) {
    if (e.index_id != index_id) continue;
    std::vector<uint64_t> stale = stale_statistics_segments(rt.segments, rt.manifest.current(), e);
    if (stale.empty()) return std::nullopt;
    ReadyIndexRecord r = ready_index_record(rt.manifest.current(), e);
    r.segment_ids = std::move(stale);
    return r;
  }
  return std::nullopt;
}

void run_build(BuildContext& ctx, uint64_t index_id) {
  std::optional<ReadyIndexRecord> ready;
  build_until_ready(ctx, index_id, ready);
  // An index Ready before this request may still owe some segments the
  // refresh of their statistics.
  if (!ready && !ctx.stopping()) ready = stale_statistics_record(ctx, index_id);
  if (!ready) return;
  publish_ready_index_segments(ctx, *ready);
  // A segment that a flush or compaction published while the index was
  // Building carries its sidecar but statistics without the index; the
  // publication above covered only the segments of the build.
  if (ctx.stopping()) return;
  if (std::optional<ReadyIndexRecord> rest = stale_statistics_record(ctx, index_id)) {
    publish_ready_index_segments(ctx, *rest);
  }
}

void run_drop(BuildContext& ctx, const SecondaryIndexManifestEntry& removed) {
  std::vector<uint64_t> ids;
  {
    std::shared_ptr<DatabaseEngine> engine = ctx.engine.lock();
    if (!engine) return;
    RuntimeLock lock(*engine);
    if (!lock) return;
    for (const SegmentInfo& i : lock->manifest.current().segments) ids.push_back(i.id);
  }
  for (uint64_t id : ids) {
    if (ctx.stopping()) return;
    // A segment compacted away meanwhile is gone with its files. Older
    // generations and temporary files of the sidecar go with it (the worker
    // is the only writer of a live segment's sidecar directory).
    const std::string dir = segment_dir_path(ctx.path, id);
    if (remove_index_components(*ctx.env, dir, removed.index_id).value_or(false)) {
      (void)sweep_unlisted_sidecar_files(*ctx.env, dir);
    }
  }
}

void worker_loop(BuildContext ctx) {
  for (;;) {
    IndexBuildRequest request;
    {
      std::unique_lock lock(ctx.queue->mu);
      ctx.queue->cv.wait(lock, [&] { return ctx.queue->stop || !ctx.queue->requests.empty(); });
      if (ctx.queue->stop) break;
      request = std::move(ctx.queue->requests.front());
      ctx.queue->requests.pop_front();
      ctx.queue->running = true;
    }
    try {
      if (const auto* b = std::get_if<index_build::Build>(&request)) {
        run_build(ctx, b->index_id);
      } else {
        run_drop(ctx, std::get<index_build::Drop>(request).removed);
      }
    } catch (const std::bad_alloc&) {
      // Its index stays as the build found it, for a later build to take up.
    } catch (const std::exception& e) {
      std::fprintf(stderr, "index build worker failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "index build worker failed\n");
    }
    std::lock_guard lock(ctx.queue->mu);
    ctx.queue->running = false;
    ctx.queue->cv.notify_all();
  }
  std::lock_guard lock(ctx.queue->mu);
  ctx.queue->running = false;
  ctx.queue->finished.store(true);
  ctx.queue->cv.notify_all();
}

// Starts a worker in `work` when there is none or its thread has ended;
// the worker reaches the engine through `engine`, the files through `env`
// under `db_path`. IoError "cannot start the index build worker thread: ..."
// when its thread cannot start.
Result<IndexBuildWorker*> ensure_secondary_index_worker(IndexWork& work, const std::weak_ptr<DatabaseEngine>& engine,
                                                        Env* env, const std::string& db_path) {
  IndexBuildWorker* running = work.worker();
  if (running != nullptr && !running->queue->finished.load()) return running;
  work.stop();
  auto worker = std::make_shared<IndexBuildWorker>();
  worker->queue = std::make_shared<IndexBuildQueue>();
  BuildContext ctx{engine, env, db_path, worker->queue};
  try {
    worker->thread = start_thread(worker_loop, std::move(ctx));
  } catch (const std::system_error& e) {
    return Err(thread_start_error("the index build worker thread", e));
  }
  work.start(std::move(worker));
  return work.worker();
}

Result<IndexBuildWorker*> ensure_worker(EngineRuntime& rt) {
  return ensure_secondary_index_worker(rt.index_work, rt.home.engine(), &rt.home.env(), rt.home.path());
}

void send(IndexBuildWorker& w, IndexBuildRequest request) {
  std::lock_guard lock(w.queue->mu);
  w.queue->requests.push_back(std::move(request));
  w.queue->cv.notify_all();
}

}  // namespace

IndexBuildWorker::~IndexBuildWorker() {
  if (queue) {
    std::lock_guard lock(queue->mu);
    queue->stop = true;
    queue->requests.clear();
    queue->cv.notify_all();
  }
  if (thread.joinable()) thread.join();
}

bool index_build_worker_idle(const IndexWork& work) {
  const IndexBuildWorker* w = work.worker();
  if (w == nullptr) return true;
  std::lock_guard lock(w->queue->mu);
  return w->queue->finished.load() || (w->queue->requests.empty() && !w->queue->running);
}

void stop_secondary_index_worker(EngineRuntime& runtime) { runtime.index_work.stop(); }

std::vector<uint64_t> ready_indexes_with_stale_statistics(const EngineRuntime& runtime) {
  std::vector<uint64_t> ids;
  for (const auto& d : runtime.catalog.indexes().snapshot_declarations()) {
    if (!stale_statistics_segments(runtime.segments, runtime.manifest.current(), d).empty()) ids.push_back(d.index_id);
  }
  return ids;
}

void append_stale_statistics_builds(const EngineRuntime& runtime, uint64_t segment_id, std::vector<uint64_t>& builds) {
  for (const auto& d : runtime.catalog.indexes().snapshot_declarations()) {
    if (std::find(builds.begin(), builds.end(), d.index_id) != builds.end()) continue;
    const std::vector<uint64_t> stale = stale_statistics_segments(runtime.segments, runtime.manifest.current(), d);
    if (std::binary_search(stale.begin(), stale.end(), segment_id)) builds.push_back(d.index_id);
  }
}

void append_gave_up_index_builds(const EngineRuntime& runtime, std::vector<uint64_t>& builds) {
  for (const auto& d : runtime.catalog.indexes().snapshot_declarations()) {
    if (d.state != SecondaryIndexState::Building || !d.last_error) continue;
    if (std::find(builds.begin(), builds.end(), d.index_id) == builds.end()) builds.push_back(d.index_id);
  }
}

Result<void> start_secondary_index_worker(EngineRuntime& runtime) {
  VS_TRY(ensure_worker(runtime));
  return {};
}

Result<void> request_secondary_index_builds(EngineRuntime& runtime, const std::vector<uint64_t>& index_ids) {
  Result<IndexBuildWorker*> worker = ensure_worker(runtime);
  if (!worker) {
    // No build of these will run: a Building one says why and waits for
    // its declaration anew, as after damage no rebuild mends.
    const std::string reason = worker.error().to_string();
    RuntimeManifest manifest(runtime);
    for (const auto& d : runtime.catalog.indexes().snapshot_declarations()) {
      if (std::find(index_ids.begin(), index_ids.end(), d.index_id) == index_ids.end()) continue;
      static_cast<void>(record_index_state(manifest, runtime.catalog.indexes(), d, SecondaryIndexState::Failed, reason));
    }
    return Err(std::move(worker).error());
  }
  for (uint64_t id : index_ids) send(**worker, index_build::Build{id});
  return {};
}

Result<void> request_secondary_index_drop(EngineRuntime& runtime, const SecondaryIndexManifestEntry& removed) {
  send(*VS_TRY(ensure_worker(runtime)), index_build::Drop{removed});
  return {};
}

}  // namespace velstrand
