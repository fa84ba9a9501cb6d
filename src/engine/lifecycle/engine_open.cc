// Opening a database, in order: the directory created or checked, locked and
// listed, the manifest selected and its refusals checked, the declarations
// normalized, the listed segments opened and published epochs retired, the
// labels and schemas loaded, the WAL replayed into memtables, the WAL writer
// opened, the index sidecars checked, then the engine started (and a
// background compaction, when the segments make one due).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <set>

#include "core/msgpack.h"
#include "engine/compaction/bg_compaction.h"
#include "engine/coordinator/background.h"
#include "engine/coordinator/commit_coordinator.h"
#include "engine/engine.h"
#include "engine/engine_runtime.h"
#include "engine/labels/label_manifest.h"
#include "engine/schema/schema_catalog.h"
#include "engine/lifecycle/open_replay.h"
#include "manifest/dir_cleanup.h"
#include "manifest/manifest_json.h"
#include "manifest/manifest_load.h"
#include "manifest/manifest_publish.h"
#include "engine/indexes/index_open_check.h"
#include "segment/write/segment_sweep.h"
#include "util/cpu_pool.h"
#include "wal/wal_format.h"

namespace velstrand {

namespace {

// A directory without a manifest must not hold what only a database
// writes: refusing it keeps an old-format or damaged database from being
// overwritten by a fresh one.
Result<void> refuse_artifacts_without_manifest(Env& env, const std::string& path) {
  std::vector<DirEntry> entries = VS_TRY(env.list_dir(path));
  std::vector<std::string> found;
  for (const DirEntry& e : entries) {
    if (e.name == "data.wal") {
      found.push_back(e.name);
    } else if (e.name == kSegmentsDir) {
      found.push_back(std::string(kSegmentsDir) + "/");
    } else if (e.name.size() >= 8 && e.name.starts_with("wal_") && e.name.ends_with(".wal") &&
               is_valid_utf8(e.name)) {
      found.push_back(e.name);
    }
  }
  if (found.empty()) return {};
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return Err(EngineError::manifest(
      fmt::format("database artifacts exist without a manifest label-token schema: {}; old "
                  "numeric-only databases are not migrated",
                  fmt::join(found, ", "))));
}

// The engine's counters stop one below 2^64-1 (the next value must stay
// representable), so a manifest holding the largest value is damaged; taken
// as it is, it would give a database that refuses every write.
Result<void> refuse_counters_at_maximum(const ManifestState& m) {
  constexpr uint64_t kMax = UINT64_MAX;
  auto refuse = [](std::string_view field, uint64_t value) {
    return Err(EngineError::manifest(
        fmt::format("manifest {} is {}, the largest value, which leaves none to allocate", field, value)));
  };
  const std::pair<std::string_view, uint64_t> counters[] = {
      {"next_node_id", m.next_node_id},
      {"next_edge_id", m.next_edge_id},
      {"next_engine_seq", m.next_engine_seq},
      {"next_wal_generation_id", m.next_wal_generation_id},
      {"active_wal_generation_id", m.active_wal_generation_id},
      {"next_secondary_index_id", m.next_secondary_index_id},
  };
  // A pending epoch's generation lies below the active one (manifest
  // validation), so it is never the largest value.
  for (const auto& [field, value] : counters) {
    if (value == kMax) return refuse(field, value);
  }
  return {};
}

// The texts the dense_vector_metric option takes, in DenseMetric's order.
std::string_view dense_metric_option(DenseMetric metric) {
  constexpr std::array<std::string_view, 3> kOptions = {"cosine", "euclidean", "dot_product"};
  const auto i = static_cast<size_t>(metric);
  return i < kOptions.size() ? kOptions[i] : "?";
}

// `config` in the open options' names and texts; the HNSW parameters, which
// no open option sets, only where they differ from `other`'s.
std::string dense_vector_options_text(const DenseVectorConfig& config, const DenseVectorConfig& other) {
  std::string out = fmt::format("dense_vector_dimension={}, dense_vector_metric='{}'", config.dimension,
                                dense_metric_option(config.metric));
  if (!(config.hnsw == other.hnsw)) {
    fmt::format_to(std::back_inserter(out), ", HNSW m={}, ef_construction={}", config.hnsw.m,
                   config.hnsw.ef_construction);
  }
  return out;
}

Result<void> check_dense_vector(ManifestState& manifest, const DbOptions& options, bool& changed) {
  if (manifest.dense_vector) VS_TRY(validate_dense_vector_config(*manifest.dense_vector));
  if (!options.dense_vector) return {};
  VS_TRY(validate_dense_vector_config(*options.dense_vector));
  if (manifest.dense_vector) {
    if (!(*manifest.dense_vector == *options.dense_vector)) {
      return Err(EngineError::invalid_operation(
          fmt::format("dense vector configuration mismatch: the database stores {}; open requested {}",
                      dense_vector_options_text(*manifest.dense_vector, *options.dense_vector),
                      dense_vector_options_text(*options.dense_vector, *manifest.dense_vector))));
    }
    return {};
  }
  manifest.dense_vector = options.dense_vector;
  changed = true;
  return {};
}

Result<void> check_index_declarations(ManifestState& manifest, bool& changed) {
  std::set<uint64_t> ids;
  std::set<std::string> identities;
  uint64_t largest = 0;
  for (const SecondaryIndexManifestEntry& e : manifest.secondary_indexes) {
    VS_TRY(validate_index_target(e.target));
    if (!ids.insert(e.index_id).second) {
      return Err(EngineError::manifest(
          fmt::format("duplicate secondary index id {} in manifest", e.index_id)));
    }
    if (!identities.insert(index_identity_key(e)).second) {
      return Err(EngineError::manifest(fmt::format("duplicate secondary index declaration for {}",
                                                   secondary_index_target_debug(e.target))));
    }
    largest = std::max(largest, e.index_id);
  }
  uint64_t want = std::max<uint64_t>(largest == UINT64_MAX ? largest : largest + 1, 1);
  if (manifest.next_secondary_index_id < want) {
    manifest.next_secondary_index_id = want;
    changed = true;
  }
  return {};
}

Result<void> open_listed_segments(Env& env, const std::string& db_path, const ManifestState& m,
                                  SegmentSet& segments) {
  for (auto it = m.segments.rbegin(); it != m.segments.rend(); ++it) {
    std::string dir = segment_dir_path(db_path, it->id);
    bool exists = VS_TRY(path_exists(env, dir));
    if (!exists) {
      for (const FlushEpochMeta& e : m.pending_flush_epochs) {
        if (e.state == FlushEpochState::PublishedPendingRetire && e.segment_id == it->id) {
          return Err(EngineError::invalid_operation(fmt::format(
              "manifest references published segment {} for pending flush recovery, but {} is "
              "missing",
              it->id, dir)));
        }
      }
      // Skipping it would silently lose the data the manifest says it holds.
      return Err(EngineError::manifest(
          fmt::format("manifest lists segment {} but its directory {} is missing", it->id, dir)));
    }
    segments.add_listed(VS_TRY(open_segment(env, dir, *it, m.dense_vector, m.secondary_indexes)));
  }
  return {};
}

Result<void> retire_published_epochs(Env& env, const std::string& db_path, ManifestState& m) {
  std::vector<FlushEpochMeta> kept;
  std::vector<uint64_t> retired_generations;
  for (const FlushEpochMeta& e : m.pending_flush_epochs) {
    if (e.state != FlushEpochState::PublishedPendingRetire) {
      kept.push_back(e);
      continue;
    }
    if (!e.segment_id) {
      return Err(EngineError::invalid_operation(
          fmt::format("PublishedPendingRetire epoch {} is missing segment_id", e.epoch_id)));
    }
    bool listed = std::any_of(m.segments.begin(), m.segments.end(),
                              [&](const SegmentInfo& s) { return s.id == *e.segment_id; });
    if (!listed) {
      return Err(EngineError::invalid_operation(
          fmt::format("PublishedPendingRetire epoch {} references segment {} that is not "
                      "present in the manifest",
                      e.epoch_id, *e.segment_id)));
    }
    retired_generations.push_back(e.wal_generation_id);
  }
  if (retired_generations.empty()) return {};
  m.pending_flush_epochs = std::move(kept);
  for (uint64_t g : retired_generations) {
    if (!manifest_needs_wal_generation(m, g)) (void)remove_wal_generation_file(env, db_path, g);
  }
  return write_manifest(env, db_path, m);
}

// Installs the selected manifest, or a fresh one for a new database, into
// the runtime; true when the database is new. Refusals come before the
// first change to the directory.
Result<bool> install_opening_manifest(EngineRuntime& rt, Env& env, const std::string& path,
                                      CleanupScope& cleanup_scope) {
  std::optional<ManifestSelection> selection = VS_TRY(select_manifest(env, path));
  if (!selection) {
    VS_TRY(refuse_artifacts_without_manifest(env, path));
    rt.manifest.install(fresh_manifest_state(std::nullopt));
    return true;
  }
  VS_TRY(refuse_counters_at_maximum(selection->state));
  cleanup_scope = cleanup_scope_for(*selection);
  // A state older than the last published one (a newer candidate did not
  // decode) deletes no WAL generation, so it needs no such check.
  if (cleanup_scope == CleanupScope::All) {
    VS_TRY(refuse_unlisted_wal_frames(env, path, selection->state));
  }
  VS_TRY(settle_selected_manifest(env, path, *selection));
  rt.manifest.install(std::move(selection->state));
  return false;
}

// The next generation a freeze allocates must be new. A freeze takes it
// from the manifest on disk, so a raised value is recorded now rather
// than with the next manifest write: a fresh manifest (next generation 0)
// would otherwise hand out the active generation again.
void raise_next_wal_generation(std::optional<uint64_t> on_disk, ManifestState& m, bool& changed) {
  uint64_t highest_generation = m.active_wal_generation_id;
  for (const FlushEpochMeta& e : m.pending_flush_epochs) {
    highest_generation = std::max(highest_generation, e.wal_generation_id);
  }
  // Nor may it be a file left on disk: after a fall-back to an older
  // manifest, a newer state's generation files stay and must not be
  // appended to.
  if (on_disk && *on_disk < UINT64_MAX) {
    highest_generation = std::max(highest_generation, *on_disk);
  }
  uint64_t next_generation =
      highest_generation == UINT64_MAX ? highest_generation : highest_generation + 1;
  if (m.next_wal_generation_id < next_generation) {
    m.next_wal_generation_id = next_generation;
    changed = true;
  }
}

Result<void> publish_opening_manifest(Env& env, const std::string& path, const ManifestState& m, bool is_new) {
  auto written = write_manifest(env, path, m);
  if (!written) {
    // A first publication that failed leaves the directory as it found
    // it, so that the next open starts afresh instead of settling a
    // manifest.tmp that was never synced.
    if (is_new) (void)env.remove_file(join_path(path, std::string(kManifestTmpFile)));
    return Err(written.error());
  }
  return {};
}

// The memtables rebuilt from the WAL, the label tokens it added copied into
// the manifest, and the WAL writer opened after the replayed tail.
Result<void> replay_and_open_wal(EngineRuntime& rt, Env& env, const std::string& path, const DbOptions& options) {
  ManifestState& m = rt.manifest.current_mut();
  rt.memtables.start_active(empty_memtable(), DegreeCache());
  // The manifest records the next sequence; replay raises the last applied
  // one past every operation it applies.
  rt.ids.start_from_manifest(m.next_engine_seq, m.next_node_id, m.next_edge_id);
  VS_TRY(replay_wal_for_open(rt));
  rt.ids.share_replayed();
  {
    std::shared_lock lock(rt.catalog.labels().mutex());
    copy_label_tokens_into_manifest(rt.catalog.labels().tokens_locked(), m);
  }
  return rt.wal.open_writer(env, path, options.wal_sync_mode);
}

Result<void> install_indexes_at_open(EngineRuntime& rt) {
  {
    RuntimeManifest manifest(rt);
    VS_TRY(check_index_sidecars_at_open(manifest, rt.segments));
  }
  VS_TRY(rt.catalog.install_indexes(rt.manifest.current()));
  // The memtables rebuilt from the WAL learn every declaration, in any state.
  for (const auto& d : rt.catalog.indexes().snapshot_declarations()) rt.memtables.add_index_declaration(d);
  for (const SegmentReaderHandle& seg : rt.segments) {
    for (const auto& d : rt.catalog.indexes().snapshot_declarations()) seg->refresh_sidecar_availability(d);
  }
  return build_secondary_index_runtime(rt);
}

// Last, once nothing can fail the open: a failed open leaves the leftovers
// (unlisted segments, stale generations) where they were.
void sweep_leftovers(EngineRuntime& rt, Env& env, const std::string& path, CleanupScope cleanup_scope) {
  const ManifestState& m = rt.manifest.current();
  uint64_t next_segment = clean_up_database_dir(env, path, m, *rt.home.dir_lock(), cleanup_scope,
                                                segment_file_sweep(env));
  sweep_unlisted_index_sidecars(env, path, rt.segments);
  for (const SegmentInfo& s : m.segments) {
    next_segment = std::max(next_segment, s.id == UINT64_MAX ? s.id : s.id + 1);
  }
  rt.ids.start_segments_at(next_segment);
}

}  // namespace

Result<std::unique_ptr<EngineRuntime>> recover_runtime(const std::string& path,
                                                     const DbOptions& options, Env& env) {
  // The CPU pool's workers start here, where a thread that cannot start
  // fails the open, rather than inside some later call, where it could not
  // be returned.
  VS_TRY(start_shared_cpu_pool());
  auto rt = std::make_unique<EngineRuntime>();
  rt->home.place(env, path);

  if (!VS_TRY(path_exists(env, path))) {
    if (!options.create_if_missing) return Err(EngineError::database_not_found(path));
    VS_TRY(create_dir_all(env, path));
  }
  // Held for the engine's whole life; a second open fails here, before it
  // has read or changed anything.
  rt->home.hold_dir_lock(VS_TRY(lock_database_dir(env, path)));
  // Listed before the first change to the directory, which a listing that
  // fails (memory, say) then leaves as it was.
  const std::optional<uint64_t> on_disk = VS_TRY(highest_wal_generation_on_disk(env, path));

  CleanupScope cleanup_scope = CleanupScope::All;
  const bool is_new = VS_TRY(install_opening_manifest(*rt, env, path, cleanup_scope));
  ManifestState& m = rt->manifest.current_mut();

  bool changed = false;
  VS_TRY(check_dense_vector(m, options, changed));
  if (VS_TRY(normalize_schema_manifest(m))) changed = true;
  VS_TRY(check_index_declarations(m, changed));
  raise_next_wal_generation(on_disk, m, changed);
  rt->wal.start_at(m.active_wal_generation_id, m.next_wal_generation_id);
  if (is_new || changed) VS_TRY(publish_opening_manifest(env, path, m, is_new));

  VS_TRY(open_listed_segments(env, path, m, rt->segments));
  VS_TRY(retire_published_epochs(env, path, m));

  rt->catalog.install_labels(VS_TRY(load_label_tokens_from_manifest(m)));
  rt->schema.install(std::make_shared<const SchemaCatalog>(VS_TRY(build_schema_catalog(m))));
  VS_TRY(replay_and_open_wal(*rt, env, path, options));

  rt->catalog.install_dense_vector(m.dense_vector);
  rt->settings = RuntimeSettings(options);
  VS_TRY(install_indexes_at_open(*rt));
  sweep_leftovers(*rt, env, path, cleanup_scope);
  return rt;
}

Result<EngineHandle> open_engine(const std::string& path, const DbOptions& options, Env& env) {
  std::unique_ptr<EngineRuntime> rt = VS_TRY(recover_runtime(path, options, env));
  ReadViewHandle first = build_read_view(*rt, snapshot_label_catalog(rt->catalog.labels()));
  auto engine = std::make_shared<DatabaseEngine>(path, std::move(rt), std::move(first));
  EngineHandle handle(engine);
  // The build worker's thread starts with the open where an index awaits
  // its build: a thread that cannot start is the open's error, and those
  // indexes stay Building for the next open.
  Result<void> indexing;
  {
    RuntimeLock lock(*engine);
    EngineRuntime& runtime = *lock;
    engine->self = engine;
    runtime.home.attach_engine(engine);
    std::vector<uint64_t> building;
    for (const auto& d : runtime.catalog.indexes().snapshot_declarations()) {
      if (d.state == SecondaryIndexState::Building) building.push_back(d.index_id);
    }
    // The build these get checks every sidecar the segments already have in
    // full and builds a damaged one anew: the digest check's word on such a
    // sidecar (whose reader may be replaced by then) would fail an index
    // the build mends, or has mended, depending on which came first. The
    // stale-statistics builds below mend no sidecar and keep the report
    // (payload_digest_check.h).
    std::vector<uint64_t> rebuilt = building;
    std::sort(rebuilt.begin(), rebuilt.end());
    for (uint64_t id : ready_indexes_with_stale_statistics(runtime)) building.push_back(id);
    if (!building.empty()) indexing = start_secondary_index_worker(runtime);
    if (!building.empty() && indexing) static_cast<void>(request_secondary_index_builds(runtime, building));
    // Weak: the check's thread is stopped by close, before the engine goes.
    runtime.payload_checks.start(
        runtime.segments.list(),
        [weak = std::weak_ptr<DatabaseEngine>(engine), rebuilt = std::move(rebuilt)](IndexHealthReport report) {
          if (std::binary_search(rebuilt.begin(), rebuilt.end(), report.index_id)) return;
          if (std::shared_ptr<DatabaseEngine> e = weak.lock()) report_index_health(*e, std::move(report));
        });
    // The segments earlier opens left may make a merge due; it runs in the
    // background and the open does not wait for it. An error only means
    // that none started.
    (void)start_bg_compaction(runtime);
  }
  if (!indexing) {
    (void)close_database(*engine, true);
    return Err(indexing.error());
  }
  // The background flush's threads start now, where a failure is the
  // open's: no write, flush or close then needs a thread to start.
  Result<void> flushing = [&] {
    RuntimeLock lock(*engine);
    return ensure_bg_flush_worker(*lock);
  }();
  if (!flushing) {
    (void)close_database(*engine, true);
    return Err(flushing.error());
  }
  if (auto started = start_commit_coordinator(engine); !started) {
    // Nothing was written since the recovery; the forced close releases the
    // directory and keeps the WAL as it is.
    (void)close_database(*engine, true);
    return Err(started.error());
  }
  return handle;
}

}  // namespace velstrand
