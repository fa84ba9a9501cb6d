// Publishing the manifest, and the read-modify-write through which every change
// of it starts.
#include "manifest/manifest_publish.h"

#include <fmt/format.h>

#include <cerrno>

#include "manifest/manifest_json.h"
#include "util/bytes.h"

namespace velstrand {

namespace {

std::string manifest_path(const std::string& db_dir, std::string_view file) {
  return join_path(db_dir, std::string(file));
}

// When manifest.current is gone but manifest.tmp would be selected, the tmp
// file is the newest published state: move it into place before the next
// publication truncates it.
// Only ENOENT means a file is absent: any other failure to look at one
// stops the publication, which would otherwise decide on a guess (skip the
// recovery, or replace manifest.current without keeping it as prev).
Result<void> recover_pending_tmp(Env& env, const std::string& db_dir) {
  const std::string current = manifest_path(db_dir, kManifestCurrentFile);
  const std::string tmp = manifest_path(db_dir, kManifestTmpFile);
  if (VS_TRY(path_exists(env, current)) || !VS_TRY(path_exists(env, tmp))) return {};
  auto loaded = VS_TRY(read_manifest_file_quietly(env, tmp));
  if (!loaded) return {};  // a torn leftover: nothing to keep
  VS_TRY(env.rename(tmp, current));
  return env.sync_dir(db_dir);
}

Result<void> write_manifest_tmp(Env& env, const std::string& db_dir, const std::string& text) {
  auto file = VS_TRY(env.open_writable(manifest_path(db_dir, kManifestTmpFile), WriteMode::Truncate));
  VS_TRY(file->append(as_bytes(text)));
  VS_TRY(file->sync());
  return file->close();
}

void raise_to(uint64_t& field, uint64_t engine_value) {
  if (engine_value > field) field = engine_value;
}

Result<ManifestState> load_existing(Env& env, const std::string& db_dir,
                                    const ManifestEngineCounters& counters) {
  auto state = VS_TRY(load_manifest(env, db_dir));
  if (!state) return Err(EngineError::manifest("manifest missing"));
  raise_to(state->next_wal_generation_id, counters.next_wal_generation_id);
  raise_to(state->active_wal_generation_id, counters.active_wal_generation_id);
  return std::move(*state);
}

}  // namespace

Result<StagedManifest> stage_manifest(Env& env, const std::string& db_dir,
                                      const ManifestState& state, bool write_tmp_now) {
  auto text = encode_manifest_json(state);
  if (!text) return Err(EngineError::manifest("serialize: " + text.error()));

  VS_TRY(recover_pending_tmp(env, db_dir));

  StagedManifest staged;
  staged.text = std::move(*text);
  // Without manifest.current the selection would take the complete tmp
  // file, so it is written only once whatever it must wait for is done.
  if (write_tmp_now && VS_TRY(path_exists(env, manifest_path(db_dir, kManifestCurrentFile)))) {
    VS_TRY(write_manifest_tmp(env, db_dir, staged.text));
    staged.tmp_written = true;
  }
  return staged;
}

Result<void> publish_staged_manifest(Env& env, const std::string& db_dir,
                                     const StagedManifest& staged,
                                     const std::function<void()>& before_dir_sync) {
  if (!staged.tmp_written) VS_TRY(write_manifest_tmp(env, db_dir, staged.text));
  const std::string tmp = manifest_path(db_dir, kManifestTmpFile);
  const std::string current = manifest_path(db_dir, kManifestCurrentFile);
  const std::string prev = manifest_path(db_dir, kManifestPrevFile);
  // Crash window: from here until the rename below there may be no
  // manifest.current; the selection then takes the complete tmp file.
  if (VS_TRY(path_exists(env, current))) {
    if (VS_TRY(path_exists(env, prev))) VS_TRY(env.remove_file(prev));
    VS_TRY(env.rename(current, prev));
  }
  VS_TRY(env.rename(tmp, current));
  if (before_dir_sync) before_dir_sync();
  return env.sync_dir(db_dir);
}

void discard_staged_manifest(Env& env, const std::string& db_dir, const StagedManifest& staged) {
  if (staged.tmp_written) (void)env.remove_file(manifest_path(db_dir, kManifestTmpFile));
}

Result<void> write_manifest(Env& env, const std::string& db_dir, const ManifestState& state) {
  StagedManifest staged = VS_TRY(stage_manifest(env, db_dir, state, false));
  return publish_staged_manifest(env, db_dir, staged, nullptr);
}

Result<void> settle_selected_manifest(Env& env, const std::string& db_dir,
                                      const ManifestSelection& selection) {
  switch (selection.candidate) {
    case ManifestCandidate::Current:
      if (selection.changed) return write_manifest(env, db_dir, selection.state);
      return {};
    case ManifestCandidate::Tmp:
      if (selection.changed) return write_manifest(env, db_dir, selection.state);
      VS_TRY(env.rename(manifest_path(db_dir, kManifestTmpFile),
                        manifest_path(db_dir, kManifestCurrentFile)));
      return env.sync_dir(db_dir);
    case ManifestCandidate::Prev: return write_manifest(env, db_dir, selection.state);
  }
  return {};
}

std::optional<uint64_t> label_token_merge_limit(uint64_t active_wal_generation_id) {
  if (active_wal_generation_id == 0) return std::nullopt;
  return active_wal_generation_id - 1;
}

Result<ManifestState> load_manifest_for_update(Env& env, const std::string& db_dir,
                                               const ManifestEngineCounters& counters,
                                               const LabelTokenMerge& merge_label_tokens) {
  ManifestState state = VS_TRY(load_existing(env, db_dir, counters));
  merge_label_tokens(state, label_token_merge_limit(counters.active_wal_generation_id));
  return state;
}

Result<ManifestState> load_manifest_for_freeze(Env& env, const std::string& db_dir,
                                               const ManifestEngineCounters& counters,
                                               const LabelTokenSync& sync_label_tokens) {
  ManifestState state = VS_TRY(load_existing(env, db_dir, counters));
  sync_label_tokens(state);
  return state;
}

void refresh_manifest_from_engine(ManifestState& state, const ManifestEngineCounters& counters,
                                  const LabelTokenMerge& merge_label_tokens) {
  raise_to(state.next_node_id, counters.next_node_id);
  raise_to(state.next_edge_id, counters.next_edge_id);
  raise_to(state.next_engine_seq, counters.next_engine_seq);
  merge_label_tokens(state, label_token_merge_limit(counters.active_wal_generation_id));
}

Result<std::unique_ptr<DirLock>> lock_database_dir(Env& env, const std::string& db_dir) {
  auto lock = env.lock_dir(db_dir);
  if (!lock && (lock.error().os_errno() == EWOULDBLOCK || lock.error().os_errno() == EAGAIN)) {
    return Err(EngineError::invalid_operation(
        fmt::format("database directory {} is already open", db_dir)));
  }
  return lock;
}

}  // namespace velstrand
