#include "engine/sources/source_list_memtable.h"

// The label-membership map has no public cursor read; this one walks it
// through the memtable's own lock guard and table layout.
#include "memtable/memtable_tables.h"

namespace velstrand {

std::optional<NodeId> memtable_next_label_member(const Memtable& m, LabelId label,
                                                 std::optional<NodeId> after, EngineSeq snapshot) {
  MemtableReadLock t(m);
  const auto& postings = t->node_label_postings;
  auto it = after ? postings.upper_bound(LabelIdKey{label, *after})
                  : postings.lower_bound(LabelIdKey{label, 0});
  for (; it != postings.end() && it->first.label == label; ++it) {
    if (visible_true(it->second, snapshot)) return it->first.id;
  }
  return std::nullopt;
}

}  // namespace velstrand
