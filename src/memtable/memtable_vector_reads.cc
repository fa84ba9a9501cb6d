// The reads of one memtable that the dense vector search makes.
#include "memtable/memtable_vector_reads.h"

#include "memtable/memtable_lock.h"
#include "memtable/memtable_tables.h"

namespace velstrand {

namespace {

// Passes the version of `entry` visible at the snapshot to decided(record):
// the record when Live, null when it is a deletion. Nothing is passed when
// no version is visible.
template <typename Decided>
void decide_visible_node(const Versioned<NodeVersion>& entry, EngineSeq snapshot, Decided decided) {
  const NodeVersion* v = entry.visible(snapshot);
  if (v == nullptr) return;
  const StoredNode* r = live_record(*v);
  if (r == nullptr) return decided(nullptr);
  const NodeRecord record = r->decode();
  decided(&record);
}

}  // namespace

void memtable_for_each_visible_node(const Memtable& m, EngineSeq snapshot,
                                    absl::FunctionRef<void(NodeId, const NodeRecord*)> fn) {
  MemtableReadLock t(m);
  for (const auto& [id, flag] : t->node_tombstones) {
    if (visible_true(flag, snapshot)) fn(id, nullptr);
  }
  t->nodes.for_each([&](NodeId id, const Versioned<NodeVersion>& entry) {
    if (tombstoned_at(t->node_tombstones, id, snapshot)) return;
    decide_visible_node(entry, snapshot, [&](const NodeRecord* r) { fn(id, r); });
  });
}

void memtable_decide_nodes(const Memtable& m, std::span<const NodeId> ids, EngineSeq snapshot,
                           absl::FunctionRef<void(size_t, const NodeRecord*)> fn) {
  MemtableReadLock t(m);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (tombstoned_at(t->node_tombstones, ids[i], snapshot)) {
      fn(i, nullptr);
    } else if (const Versioned<NodeVersion>* entry = t->nodes.find(ids[i])) {
      decide_visible_node(*entry, snapshot, [&](const NodeRecord* r) { fn(i, r); });
    }
  }
}

}  // namespace velstrand
