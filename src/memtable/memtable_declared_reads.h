// Field-list index probes against one memtable at a snapshot. A probe selects
// a range of field-list keys (unsigned bytes, a prefix before its
// extensions); every record id of a selected key is selected. Ids come in
// key order and, within a key, ascending; nothing is deduplicated. A count
// equals the length of the matching id list. An index without postings here
// gives an empty list and 0. Each call takes the read lock once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "memtable/memtable.h"
#include "util/bytes.h"

namespace velstrand {

// Keys at least `start` and less than `end`.
struct DeclaredEqualityProbe {
  Bytes start;
  Bytes end;
};

// Keys less than `end` and, with a start, at least the start; an exclusive
// start also leaves out every key that begins with the start's bytes.
struct DeclaredRangeProbe {
  Bytes end;
  std::optional<Bytes> start;
  bool start_exclusive = false;
};

std::vector<uint64_t> memtable_declared_equality_ids(const Memtable& m, uint64_t index_id,
                                                     const DeclaredEqualityProbe& probe,
                                                     EngineSeq snapshot);
std::vector<uint64_t> memtable_declared_range_ids(const Memtable& m, uint64_t index_id,
                                                  const DeclaredRangeProbe& probe,
                                                  EngineSeq snapshot);
uint64_t memtable_declared_equality_count(const Memtable& m, uint64_t index_id,
                                          const DeclaredEqualityProbe& probe, EngineSeq snapshot);
uint64_t memtable_declared_range_count(const Memtable& m, uint64_t index_id,
                                       const DeclaredRangeProbe& probe, EngineSeq snapshot);

}  // namespace velstrand
