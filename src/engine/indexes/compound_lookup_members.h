// The label members a compound lookup scans where no postings serve.
#pragma once

#include <cstdint>
#include <vector>

#include "index/secondary_index.h"
#include "memtable/memtable.h"

namespace velstrand {

// Appends the ids whose membership in the declaration's label (node label
// set, or edge label) is visible in `memtable` at `snapshot`, ascending.
void memtable_label_members(const Memtable& memtable, const SecondaryIndexManifestEntry& declaration,
                            EngineSeq snapshot, std::vector<uint64_t>& out);

}  // namespace velstrand
