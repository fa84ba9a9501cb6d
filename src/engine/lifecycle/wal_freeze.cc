#include "engine/lifecycle/wal_freeze.h"

#include <algorithm>
#include <utility>

namespace velstrand {

namespace {

// Step 2: everything appended to the old generation becomes durable.
Result<void> make_wal_durable(WalFreezeState& s) {
  if (s.group != nullptr) return group_commit_sync(*s.group);
  return s.immediate.value().sync();
}

void raise_to(uint64_t& field, uint64_t value) { field = std::max(field, value); }

// Steps 4 to 6, under the manifest mutex. Returns the new generation id.
Result<uint64_t> publish_frozen_epoch(WalFreezeState& s) {
  std::lock_guard lock(s.manifest_mutex);
  ManifestEngineCounters counters;
  counters.active_wal_generation_id = s.active_wal_generation_id;
  counters.next_node_id = s.next_node_id;
  counters.next_edge_id = s.next_edge_id;
  counters.next_engine_seq = s.published_seq.load();
  ManifestState m = VS_TRY(load_manifest_for_freeze(s.env, s.dir, counters, s.sync_label_tokens));

  const uint64_t old_gen = s.active_wal_generation_id;
  // The manifest's counter can trail the generation being written (a
  // directory whose counter was never raised past it); a new generation is
  // always above the old one, or the freeze would reopen the file it froze.
  const uint64_t new_gen = std::max(m.next_wal_generation_id, old_gen + 1);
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

  VS_TRY(write_manifest(s.env, s.dir, m));
  s.cached_manifest = std::move(m);
  return new_gen;
}

// Step 7: the new generation file replaces the old writer.
Result<void> rotate_writer(WalFreezeState& s, uint64_t new_gen) {
  if (s.group != nullptr) {
    std::unique_lock lock = lock_idle_group_commit(*s.group);
    WalWriter next = VS_TRY(open_wal_generation(s.env, s.dir, new_gen));
    // Synced in step 2 and nothing appended since: closing loses nothing.
    (void)s.group->writer.close();
    s.group->writer = std::move(next);
    return {};
  }
  WalWriter next = VS_TRY(open_wal_generation(s.env, s.dir, new_gen));
  (void)s.immediate.value().close();
  s.immediate = std::move(next);
  return {};
}

}  // namespace

Result<std::optional<ImmutableMemtable>> freeze_active_memtable(WalFreezeState& s) {
  if (memtable_is_empty(*s.active_memtable)) return std::optional<ImmutableMemtable>();

  VS_TRY(make_wal_durable(s));
  if (s.published_seq.load() < s.last_used_seq) s.published_seq.store(s.last_used_seq);

  const uint64_t old_gen = s.active_wal_generation_id;
  const uint64_t new_gen = VS_TRY(publish_frozen_epoch(s));
  VS_TRY(rotate_writer(s, new_gen));
  s.active_wal_generation_id = new_gen;

  MemtableHandle fresh = memtable_sized_like(*s.active_memtable);
  if (s.register_index_declarations) s.register_index_declarations(*fresh);
  ImmutableMemtable frozen;
  frozen.memtable = std::exchange(s.active_memtable, std::move(fresh));
  frozen.degree_deltas = std::exchange(s.active_degrees, new_degree_cache());
  frozen.epoch_id = old_gen;
  frozen.wal_generation_id = old_gen;
  return std::optional<ImmutableMemtable>(std::move(frozen));
}

}  // namespace velstrand
