// The reads of one memtable that the dense vector search makes.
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
  t->nodes.for_each([&](NodeId id, const Versioned<NodeVersion>& entry) {
    if (tombstoned_at(t->node_tombstones, id, snapshot)) return;
    const NodeVersion* v = entry.visible(snapshot);
    if (v == nullptr) return;
    const StoredNode* r = live_record(*v);
    if (r == nullptr) {
      fn(id, nullptr);
      return;
    }
    const NodeRecord record = r->decode();
    fn(id, &record);
  });
}

void memtable_decide_nodes(const Memtable& m, std::span<const NodeId> ids, EngineSeq snapshot,
                           absl::FunctionRef<void(size_t, const NodeRecord*)> fn) {
  MemtableReadLock t(m);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (tombstoned_at(t->node_tombstones, ids[i], snapshot)) {
      fn(i, nullptr);
      continue;
    }
    const Versioned<NodeVersion>* entry = t->nodes.find(ids[i]);
    if (entry == nullptr) continue;
    const NodeVersion* v = entry->visible(snapshot);
    if (v == nullptr) continue;
    const StoredNode* r = live_record(*v);
    if (r == nullptr) {
      fn(i, nullptr);
      continue;
    }
    const NodeRecord record = r->decode();
    fn(i, &record);
  }
}

}  // namespace velstrand
