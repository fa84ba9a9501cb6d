// The walk over a batch of node keys that the batch key reads and the
// write path's key probes share. Only src/memtable/ includes this header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "memtable/memtable_tables.h"

namespace velstrand {

// Calls hit(i, version) for every i of `which` whose key entry names a Live
// version at the snapshot; `hashed(key)` is the key's PrehashedKey. Entries
// are fetched `ahead` keys ahead. The read lock is held for a run of keys
// at a time, so a waiting writer waits for one run only. An i outside
// `keys` or past `result_count` stops the process.
template <typename Key, typename Hashed, typename Hit>
void for_each_live_key_holder(const Memtable& m, std::span<const Key> keys,
                              std::span<const uint64_t> which, EngineSeq snapshot,
                              size_t result_count, size_t ahead, Hashed hashed, Hit hit) {
  constexpr size_t kKeysPerHold = 1024;
  for (uint64_t i : which) {
    if (i >= keys.size() || i >= result_count) {
      memtable_invariant_failure("key probe position outside the request list");
    }
  }
  for (size_t first = 0; first < which.size(); first += kKeysPerHold) {
    const size_t last = std::min(which.size(), first + kKeysPerHold);
    MemtableReadLock t(m);
    // The key map of the label run being probed: a bulk load names one label.
    LabelId run_label = 0;
    const KeyEntryMap* run_map = nullptr;
    bool run_known = false;
    auto map_of = [&](LabelId label) -> const KeyEntryMap* {
      if (!run_known || label != run_label) {
        auto lit = t->node_key_index.find(label);
        run_map = lit == t->node_key_index.end() ? nullptr : &lit->second;
        run_label = label;
        run_known = true;
      }
      return run_map;
    };
    // A memtable whose keys all lie on one side of a key holds no entry for
    // it: memtables written one after another by a growing database mostly
    // hold disjoint key ranges, and a read walks them all until one holds
    // the key. Such a key is neither hashed nor looked up.
    auto prefetch = [&](size_t j) {
      const Key& k = keys[which[j]];
      if (!t->may_hold_node_key(k.key)) return;
      if (const KeyEntryMap* map = map_of(k.label)) map->prefetch(hashed(k));
    };
    for (size_t j = first; j < std::min(last, first + ahead); ++j) prefetch(j);
    for (size_t j = first; j < last; ++j) {
      if (j + ahead < last) prefetch(j + ahead);
      const uint64_t i = which[j];
      const Key& k = keys[i];
      if (!t->may_hold_node_key(k.key)) continue;
      const KeyEntryMap* map = map_of(k.label);
      if (map == nullptr) continue;
      auto kit = map->find(hashed(k));
      if (kit == map->end()) continue;
      const StoredNode r = key_holder_at(kit->second, t->nodes, snapshot);
      if (r.bytes != nullptr) hit(i, r);
    }
  }
}

}  // namespace velstrand
