// Statistics of an open engine and the listing of its prune policies, read from
// the runtime state under the runtime mutex.
#include "engine/engine_stats.h"

#include <algorithm>

#include "engine/engine_runtime.h"
#include "engine/view/runtime_read.h"
#include "memtable/memtable_listings.h"

namespace velstrand {
namespace {

uint64_t oldest_retained_generation(uint64_t active_generation, const ManifestState& manifest,
                                    const MemtableSet& memtables) {
  uint64_t oldest = active_generation;
  for (const FlushEpochMeta& e : manifest.pending_flush_epochs) {
    oldest = std::min(oldest, e.wal_generation_id);
  }
  // A frozen memtable's generation is always a pending epoch; counted here
  // too so the figure never runs ahead of what is still kept on disk.
  for (const ImmutableMemtable& f : memtables.frozen()) oldest = std::min(oldest, f.wal_generation_id);
  return oldest;
}

// The whole runtime: the figures come from the WAL, the memtables, the
// segments, the manifest, the compaction and the payload check.
EngineStats collect_stats(const EngineRuntime& rt) {
  EngineStats s;
  s.group_commit = rt.wal.group_commit();
  if (s.group_commit) s.pending_wal_bytes = rt.wal.pending_bytes();
  s.segment_count = rt.segments.size();
  if (rt.memtables.active()) {
    s.node_tombstone_count = memtable_node_tombstones(*rt.memtables.active()).size();
    s.edge_tombstone_count = memtable_edge_tombstones(*rt.memtables.active()).size();
    s.active_memtable_bytes = rt.memtables.active_bytes();
  }
  s.last_compaction_ms = rt.compaction_work.last_installed_ms();
  s.immutable_memtable_bytes = rt.memtables.frozen_bytes();
  s.immutable_memtable_count = rt.memtables.frozen().size();
  s.pending_flush_count = static_cast<uint64_t>(
      std::count_if(rt.memtables.frozen().begin(), rt.memtables.frozen().end(), [](const auto& f) { return f.in_flight; }));
  s.active_wal_generation_id = rt.wal.active_generation();
  s.oldest_retained_wal_generation_id =
      oldest_retained_generation(rt.wal.active_generation(), rt.manifest.current(), rt.memtables);
  if (std::optional<uint64_t> n = rt.payload_checks.unverified()) s.unverified_component_count = *n;
  return s;
}

}  // namespace

Result<EngineStats> read_engine_stats(DatabaseEngine& engine) {
  return with_runtime_read(engine,
                           [](const EngineRuntime& rt) -> Result<EngineStats> { return collect_stats(rt); });
}

Result<std::vector<NamedPrunePolicy>> list_engine_prune_policies(DatabaseEngine& engine) {
  return with_runtime_read(engine, [](const EngineRuntime& rt) {
    return list_prune_policies(rt.manifest.current().prune_policies, rt.catalog.labels());
  });
}

}  // namespace velstrand
