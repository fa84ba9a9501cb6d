// Whole-memtable edge passes at a snapshot: the edges whose visible version
// passes a test, and the ordered walk of edge ids present at the snapshot.
#include "memtable/memtable_edge_scans.h"

#include "memtable/memtable_tables.h"

namespace velstrand {

std::vector<EdgeId> memtable_edge_ids_where(const Memtable& m, EngineSeq snapshot,
                                            absl::FunctionRef<bool(const EdgeRecord&)> keep,
                                            uint64_t limit) {
  std::vector<EdgeId> ids;
  if (limit == 0) return ids;
  MemtableReadLock t(m);
  // Stops at the limit by leaving the rest of the walk to no-op calls.
  t->edges.for_each([&](EdgeId id, const EdgeVersions& entry) {
    if (ids.size() >= limit) return;
    const std::optional<StoredEdge> r = entry.visible(snapshot).stored(id);
    if (!r || !keep(r->decode(false))) return;
    ids.push_back(id);
  });
  return ids;
}

std::optional<EdgeId> memtable_next_edge_id(const Memtable& m, EngineSeq snapshot,
                                            std::optional<EdgeId> after) {
  MemtableReadLock t(m);
  // Every present edge sits, present, in the run of its label at the
  // snapshot: the smallest of the runs' next ids is the next edge.
  std::optional<EdgeId> best;
  for (const auto& [label, run] : t->edge_label_runs) {
    std::optional<EdgeId> next = run.first_after(after, [&](EdgeId id, const PresenceFlag& flag) {
      return (best && id >= *best) || visible_true(flag, snapshot);
    });
    if (next && (!best || *next < *best)) best = next;
  }
  return best;
}

}  // namespace velstrand
