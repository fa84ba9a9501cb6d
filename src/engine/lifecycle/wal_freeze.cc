// Memtable freeze and WAL rotation.
#include "engine/lifecycle/wal_freeze.h"

#include <algorithm>
#include <utility>

namespace velstrand {

namespace {

void raise_to(uint64_t& field, uint64_t value) { field = std::max(field, value); }

// Steps 4 and 5: the manifest on disk with the old generation listed as a
// frozen epoch and the new one active, `published` being the published
// sequence as step 3 leaves it. Sets `new_gen`.
Result<ManifestState> frozen_epoch_manifest(WalFreezeState& s, EngineSeq published,
                                            uint64_t& new_gen) {
  ManifestEngineCounters counters;
  counters.active_wal_generation_id = s.wal.active_generation();
  counters.next_node_id = s.next_node_id;
  counters.next_edge_id = s.next_edge_id;
  counters.next_engine_seq = published;
  ManifestState m = VS_TRY(load_manifest_for_freeze(s.env, s.dir, counters, s.sync_label_tokens));

  const uint64_t old_gen = s.wal.active_generation();
  // The manifest's counter can trail the generation being written (a
  // directory whose counter was never raised past it); a new generation is
  // always above the old one, or the freeze would reopen the file it froze.
  new_gen = std::max(m.next_wal_generation_id, old_gen + 1);
  m.next_wal_generation_id = new_gen + 1;
  // A freeze whose new file could not be opened has already listed this
  // epoch; listing it twice would make the flush of one epoch look like two.
  const bool listed = std::any_of(m.pending_flush_epochs.begin(), m.pending_flush_epochs.end(),
                                  [old_gen](const FlushEpochMeta& e) { return e.epoch_id == old_gen; });
  if (!listed) {
    m.pending_flush_epochs.push_back(
        FlushEpochMeta{old_gen, old_gen, FlushEpochState::FrozenPendingFlush, std::nullopt});
  }
  m.active_wal_generation_id = new_gen;
  raise_to(m.next_node_id, counters.next_node_id);
  raise_to(m.next_edge_id, counters.next_edge_id);
  raise_to(m.next_engine_seq, counters.next_engine_seq);
  return m;
}

void raise_published_seq(WalFreezeState& s) {
  if (s.published_seq.load() < s.last_used_seq) s.published_seq.store(s.last_used_seq);
}

// Steps 2 to 6 one after the other. Returns the new generation id.
Result<uint64_t> sync_then_publish(WalFreezeState& s) {
  // Step 2: everything appended to the old generation becomes durable.
  VS_TRY(s.wal.make_durable());
  raise_published_seq(s);
  std::lock_guard lock(s.manifest.mutex());
  uint64_t new_gen = 0;
  ManifestState m = VS_TRY(frozen_epoch_manifest(s, s.published_seq.load(), new_gen));
  VS_TRY(write_manifest(s.env, s.dir, m));
  s.manifest.install(std::move(m));
  return new_gen;
}

// Steps 2 to 6 of group commit with their device flushes shared: the sync
// thread is set on the pending bytes at once, the manifest's tmp file is
// written and fsynced while that sync (or one already in flight) runs, and
// the prepared generation file, if one is ready, is renamed to the new
// generation's name between the manifest's renames and its directory fsync,
// which makes both durable. manifest.current changes only after the old
// generation is durable, and a failed sync removes the tmp file again: no
// manifest on disk names the new generation before that. Errors are those of
// the steps in their order (a latched or failed sync before the manifest's).
// When the rename fails, step 7 creates the file as without preparation.
// A manifest mutex held by another publication is waited for after the
// sync, not before it.
Result<uint64_t> sync_beside_publish(WalFreezeState& s) {
  GroupCommitState& g = *s.wal.group_state();
  {
    std::lock_guard lock(g.mu);
    if (g.last_error) return Err(EngineError::wal_sync_failed(*g.last_error));
    if (g.pending_bytes > 0) {
      g.sync_requested = true;
      g.wake.notify_all();
    }
  }
  // Lock order: the manifest mutex, then the group-commit mutex (the sync).
  std::unique_lock lock(s.manifest.mutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    // A flush's publication holds the manifest: the old generation is made
    // durable while it finishes, and the sync below finds nothing pending.
    VS_TRY(group_commit_sync(g));
    raise_published_seq(s);
    lock.lock();
  }
  // Nothing is appended during the freeze, so step 3's value is known now.
  const EngineSeq published = std::max<uint64_t>(s.published_seq.load(), s.last_used_seq);
  uint64_t new_gen = 0;
  Result<ManifestState> edited = frozen_epoch_manifest(s, published, new_gen);
  Result<StagedManifest> staged = [&]() -> Result<StagedManifest> {
    if (!edited) return Err(edited.error());
    return stage_manifest(s.env, s.dir, *edited, true);
  }();
  if (Result<void> synced = group_commit_sync(g); !synced) {
    if (staged) discard_staged_manifest(s.env, s.dir, *staged);
    return Err(std::move(synced).error());
  }
  raise_published_seq(s);
  if (!staged) return Err(std::move(staged).error());

  const bool prepared = take_prepared_wal_file(g);
  bool rename_tried = false;
  auto adopt_prepared = [&] {
    rename_tried = true;
    (void)s.env.rename(prepared_wal_path(s.dir), wal_generation_path(s.dir, new_gen));
  };
  Result<void> written = publish_staged_manifest(
      s.env, s.dir, *staged, prepared ? std::function<void()>(adopt_prepared) : nullptr);
  if (prepared && !rename_tried) give_back_prepared_wal_file(g);
  VS_TRY(written);
  s.manifest.install(std::move(*edited));
  return new_gen;
}

}  // namespace

Result<std::optional<ImmutableMemtable>> freeze_active_memtable(WalFreezeState& s) {
  if (s.memtables.active_is_empty()) return std::optional<ImmutableMemtable>();

  const uint64_t old_gen = s.wal.active_generation();
  uint64_t new_gen = 0;
  // Steps 2 to 6, then step 7: the new generation's file replaces the old
  // writer.
  if (GroupCommitState* group = s.wal.group_state(); group != nullptr && s.env.allows_io_ahead()) {
    Result<uint64_t> published = sync_beside_publish(s);
    Result<void> rotated = published ? s.wal.rotate_to(s.env, s.dir, *published) : Result<void>();
    // The next generation's file is made while this one is written (asked
    // for only once the file taken above, if any, is no longer needed).
    request_wal_preparation(*group, s.env, s.dir);
    new_gen = VS_TRY(std::move(published));
    VS_TRY(std::move(rotated));
  } else {
    new_gen = VS_TRY(sync_then_publish(s));
    VS_TRY(s.wal.rotate_to(s.env, s.dir, new_gen));
  }

  ImmutableMemtable frozen = s.memtables.take_active_for_freeze([&](Memtable& fresh) {
    if (s.register_index_declarations) s.register_index_declarations(fresh);
  });
  frozen.epoch_id = old_gen;
  frozen.wal_generation_id = old_gen;
  return std::optional<ImmutableMemtable>(std::move(frozen));
}

}  // namespace velstrand
