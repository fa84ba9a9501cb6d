// The label members a compound lookup scans where no postings serve.
#include "engine/indexes/compound_lookup_members.h"

#include "memtable/memtable_property_reads.h"

namespace velstrand {

// Walks the label's edges or nodes one lookup at a time, using each id found as the cursor for the
// next, and appends to `out` without clearing it.
void memtable_label_members(const Memtable& m, const SecondaryIndexManifestEntry& d, EngineSeq snapshot,
                            std::vector<uint64_t>& out) {
  std::optional<uint64_t> after;
  for (;;) {
    // The two lookups take `snapshot` and `after` in opposite orders.
    std::optional<uint64_t> next = d.target.is_edge()
                                       ? memtable_next_edge_of_label(m, d.target.label_id, snapshot, after)
                                       : memtable_next_label_member(m, d.target.label_id, after, snapshot);
    if (!next) return;
    out.push_back(*next);
    // Without this the next lookup would repeat the same arguments and the loop would not advance.
    after = next;
  }
}

}  // namespace velstrand
