// Field-list index probes against one memtable at a snapshot.
#include "memtable/memtable_declared_reads.h"

#include <algorithm>

#include "memtable/memtable_tables.h"

namespace velstrand {
namespace {

// An empty prefix matches every key.
bool starts_with(const Bytes& key, const Bytes& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// The shared walk: `visit` gets the id of every selected entry in map order.
template <typename Visit>
void walk_field_postings(const Memtable& m, uint64_t index_id, const Bytes* start,
                         bool start_exclusive, const Bytes& end, EngineSeq snapshot, Visit visit) {
  // A start above the end selects no key.
  if (start != nullptr && *start > end) return;
  // Held until the walk ends, so `visit` runs under the lock and should stay short.
  MemtableReadLock t(m);
  auto it = t->field_postings.find(index_id);
  if (it == t->field_postings.end()) return;
  const FieldPostingMap& map = it->second;
  // Entries are ordered by key, then id. Id 0 is the lowest, so the walk begins at the first
  // record of the start key and misses none of them.
  auto e = start == nullptr ? map.begin() : map.lower_bound(FieldPostingKey{*start, 0});
  for (; e != map.end() && e->first.key < end; ++e) {
    // Skips instead of stopping, because the start key and its extensions come before the other
    // selected keys. With start 05 and end 07, the keys 05 and 05 01 are passed over and 06 is
    // visited.
    if (start_exclusive && start != nullptr && starts_with(e->first.key, *start)) continue;
    if (visible_true(e->second, snapshot)) visit(e->first.id);
  }
}

}  // namespace

std::vector<uint64_t> memtable_declared_equality_ids(const Memtable& m, uint64_t index_id,
                                                     const DeclaredEqualityProbe& probe,
                                                     EngineSeq snapshot) {
  std::vector<uint64_t> ids;
  // The start is inclusive, so extensions of the start key below `end` are selected too.
  walk_field_postings(m, index_id, &probe.start, false, probe.end, snapshot,
                      [&](uint64_t id) { ids.push_back(id); });
  return ids;
}

std::vector<uint64_t> memtable_declared_range_ids(const Memtable& m, uint64_t index_id,
                                                  const DeclaredRangeProbe& probe,
                                                  EngineSeq snapshot) {
  std::vector<uint64_t> ids;
  // Without a start the null pointer makes the walk begin at the index's first entry.
  walk_field_postings(m, index_id, probe.start ? &*probe.start : nullptr, probe.start_exclusive,
                      probe.end, snapshot, [&](uint64_t id) { ids.push_back(id); });
  return ids;
}

uint64_t memtable_declared_equality_count(const Memtable& m, uint64_t index_id,
                                          const DeclaredEqualityProbe& probe, EngineSeq snapshot) {
  uint64_t count = 0;
  // Counts through the same walk that lists the ids, which keeps both results equal without
  // building a list.
  walk_field_postings(m, index_id, &probe.start, false, probe.end, snapshot,
                      [&](uint64_t) { ++count; });
  return count;
}

uint64_t memtable_declared_range_count(const Memtable& m, uint64_t index_id,
                                       const DeclaredRangeProbe& probe, EngineSeq snapshot) {
  uint64_t count = 0;
  // Passes the same bounds as memtable_declared_range_ids; a change to one must be made to the
  // other.
  walk_field_postings(m, index_id, probe.start ? &*probe.start : nullptr, probe.start_exclusive,
                      probe.end, snapshot, [&](uint64_t) { ++count; });
  return count;
}

}  // namespace velstrand
