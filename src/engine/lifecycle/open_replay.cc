// The WAL side of open.
#include "engine/lifecycle/open_replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "engine/engine_runtime.h"
#include "engine/labels/wal_label_tokens.h"
#include "engine/lifecycle/wal_replay.h"

namespace velstrand {

Result<void> replay_wal_for_open(EngineRuntime& rt) {
  std::vector<std::pair<uint64_t, uint64_t>> epochs;  // (WAL generation, epoch id)
  for (const FlushEpochMeta& e : rt.manifest.current().pending_flush_epochs) {
    if (e.state == FlushEpochState::FrozenPendingFlush) {
      epochs.emplace_back(e.wal_generation_id, e.epoch_id);
    }
  }
  std::sort(epochs.begin(), epochs.end());

  RegistryWalTokens tokens(rt.catalog.shared_labels());
  EngineSeq max_seq = rt.ids.last_applied_seq();
  auto note_ids = [&](const ReplayedGeneration& g) {
    rt.ids.raise_past_replayed(g.max_node_id, g.max_edge_id);
  };
  // Previous edge states come from the memtables replayed so far (rt.memtables.frozen()
  // holds only those, newest first) and from the segments open has opened.
  for (const auto& [generation, epoch_id] : epochs) {
    ReplaySources sources{rt.memtables.frozen(), rt.segments.list()};
    ReplayedGeneration g = VS_TRY(replay_wal_generation(rt.home.env(), rt.home.path(), generation,
                                                        rt.manifest.current().dense_vector, tokens, max_seq,
                                                        sources));
    note_ids(g);
    // Its flush removes the file: damage with frames behind it is kept now.
    if (g.stop_offset) {
      VS_TRY(keep_damaged_wal_tail(rt.home.env(), rt.home.path(), generation, g.valid_len, *g.stop_offset,
                                   DamagedTail::KeptOnce));
    }
    rt.memtables.add_replayed(ImmutableMemtable{g.memtable, g.degree_cache, epoch_id, generation, false});
  }
  ReplaySources sources{rt.memtables.frozen(), rt.segments.list()};
  ReplayedGeneration active = VS_TRY(replay_wal_generation(
      rt.home.env(), rt.home.path(), rt.wal.active_generation(), rt.manifest.current().dense_vector, tokens, max_seq,
      sources));
  note_ids(active);
  rt.memtables.start_active(active.memtable, active.degree_cache);
  VS_TRY(truncate_active_wal(rt.home.env(), rt.home.path(), rt.wal.active_generation(), active.valid_len,
                             active.stop_offset));
  rt.ids.note_applied(max_seq);
  return {};
}

}  // namespace velstrand
