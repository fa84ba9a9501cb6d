#include "memtable/memtable_vector_reads.h"

#include "memtable/memtable_lock.h"
#include "memtable/memtable_tables.h"

namespace velstrand {

void memtable_for_each_visible_node(const Memtable& m, EngineSeq snapshot,
                                    absl::FunctionRef<void(NodeId, const NodeRecord*)> fn) {
  MemtableReadLock t(m);
  for (const auto& [id, flag] : t->node_tombstones) {
    if (visible_true(flag, snapshot)) fn(id, nullptr);
  }
  for (const auto& [id, entry] : t->nodes) {
    if (tombstoned_at(t->node_tombstones, id, snapshot)) continue;
    const NodeVersion* v = entry.visible(snapshot);
    if (v != nullptr) fn(id, live_record(*v));
  }
}

void memtable_decide_nodes(const Memtable& m, std::span<const NodeId> ids, EngineSeq snapshot,
                           absl::FunctionRef<void(size_t, const NodeRecord*)> fn) {
  MemtableReadLock t(m);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (tombstoned_at(t->node_tombstones, ids[i], snapshot)) {
      fn(i, nullptr);
      continue;
    }
    auto it = t->nodes.find(ids[i]);
    if (it == t->nodes.end()) continue;
    const NodeVersion* v = it->second.visible(snapshot);
    if (v != nullptr) fn(i, live_record(*v));
  }
}

}  // namespace velstrand
