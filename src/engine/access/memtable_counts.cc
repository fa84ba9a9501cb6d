// Counts and id lists read from a view's memtables for the planners and
// executors.
#include "engine/access/memtable_counts.h"

#include "memtable/memtable.h"
#include "memtable/memtable_declared_reads.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_property_reads.h"

namespace velstrand {
namespace {

// Runs single-memtable readers over a view's memtables at its snapshot and combines the results.
// The active-memtable functions read one memtable and give 0 without it; the others also visit the
// frozen ones. Each memtable is read by itself and the results are added or listed side by side,
// so a record present in two memtables counts in both. Totals are built with saturating_add and
// stick at the maximum instead of wrapping.
std::optional<MemtableRangeBound> memtable_bound(const std::optional<EncodedRangeBound>& b) {
  if (!b) return std::nullopt;
  return MemtableRangeBound{b->key, b->inclusive};
}

// The node and the edge counts of an equality index differ only by the
// memtable's reader, `kCount`.
template <auto kCount>
uint64_t memtables_equality_count(const SourceList& s, uint64_t index_id, uint64_t value_hash) {
  return sum_memtables(s, [&](const Memtable& m) { return kCount(m, index_id, value_hash, s.snapshot_seq); });
}

// Passes the value itself rather than its hash, so the reader can tell apart values that share a
// hash.
template <auto kCount>
uint64_t active_memtable_value_count(const SourceList& s, uint64_t index_id, std::string_view prop_key,
                                     const PropValue& value) {
  return s.active_memtable ? kCount(*s.active_memtable, index_id, prop_key, value, s.snapshot_seq) : 0;
}

}  // namespace

bool active_memtable_empty(const SourceList& s) {
  // The null test has to come first, because the second operand dereferences the pointer.
  return s.active_memtable == nullptr || memtable_is_empty(*s.active_memtable);
}

uint64_t memtables_visible_node_count(const SourceList& s) {
  return sum_memtables(s, [&](const Memtable& m) { return memtable_visible_node_count(m, s.snapshot_seq); });
}

uint64_t memtables_node_equality_count(const SourceList& s, uint64_t index_id, uint64_t value_hash) {
  return memtables_equality_count<&count_memtable_property_equals>(s, index_id, value_hash);
}

uint64_t active_memtable_node_value_count(const SourceList& s, uint64_t index_id, std::string_view prop_key,
                                          const PropValue& value) {
  return active_memtable_value_count<&count_memtable_property_value>(s, index_id, prop_key, value);
}

uint64_t memtables_edge_equality_count(const SourceList& s, uint64_t index_id, uint64_t value_hash) {
  // This reader is the edge counterpart of count_memtable_property_equals. Both are called with
  // the same arguments, so the compiler would not notice a swap of the two.
  return memtables_equality_count<&memtable_property_equality_count>(s, index_id, value_hash);
}

uint64_t active_memtable_edge_value_count(const SourceList& s, uint64_t index_id, std::string_view prop_key,
                                          const PropValue& value) {
  return active_memtable_value_count<&memtable_property_value_count>(s, index_id, prop_key, value);
}

uint64_t active_memtable_range_count(const SourceList& s, uint64_t index_id,
                                     const std::optional<EncodedRangeBound>& lower,
                                     const std::optional<EncodedRangeBound>& upper) {
  if (!s.active_memtable) return 0;
  return memtable_property_range_count(*s.active_memtable, index_id, memtable_bound(lower), memtable_bound(upper),
                                       std::nullopt, s.snapshot_seq);
}

uint64_t frozen_memtables_range_count(const SourceList& s, uint64_t index_id,
                                      const std::optional<EncodedRangeBound>& lower,
                                      const std::optional<EncodedRangeBound>& upper) {
  // Converted once here instead of again for each frozen memtable.
  const std::optional<MemtableRangeBound> lo = memtable_bound(lower), hi = memtable_bound(upper);
  uint64_t total = 0;
  for (const ImmutableMemtable& f : frozen_memtables(s)) {
    total = saturating_add(total,
                           memtable_property_range_count(*f.memtable, index_id, lo, hi, std::nullopt, s.snapshot_seq));
  }
  return total;
}

uint64_t memtables_timestamp_range_count(const SourceList& s, LabelId label, int64_t from_ms, int64_t to_ms) {
  return sum_memtables(
      s, [&](const Memtable& m) { return memtable_timestamp_range_count(m, label, from_ms, to_ms, s.snapshot_seq); });
}

uint64_t memtables_compound_count(const SourceList& s, uint64_t index_id, std::span<const CompoundKeyRange> walks,
                                  bool is_range) {
  return sum_memtables(s, [&](const Memtable& m) {
    // The inner sum runs over the key ranges of one memtable, the outer one over the memtables: 2
    // walks over 3 memtables make 6 reads. Ranges are counted independently, so overlapping ones
    // would count their shared postings twice.
    uint64_t sum = 0;
    for (const CompoundKeyRange& r : walks) {
      // The range probe takes the upper key before the lower one, the reverse of the equality
      // probe. For equality an absent lower key is passed as empty Bytes.
      const uint64_t c =
          is_range ? memtable_declared_range_count(m, index_id, DeclaredRangeProbe{r.upper, r.lower, r.lower_exclusive},
                                                   s.snapshot_seq)
                   : memtable_declared_equality_count(
                         m, index_id, DeclaredEqualityProbe{r.lower.value_or(Bytes{}), r.upper}, s.snapshot_seq);
      sum = saturating_add(sum, c);
    }
    return sum;
  });
}

// The cap holds for each memtable, not for the total: with cap 100, three memtables of 80 ids
// return 240 ids, while a single one with 101 makes the whole result absent.
std::optional<std::vector<std::vector<NodeId>>> memtables_node_equality_ids(const SourceList& s, uint64_t index_id,
                                                                            uint64_t value_hash,
                                                                            std::optional<uint64_t> cap) {
  std::vector<std::vector<NodeId>> out;
  bool over = false;
  auto memtable = [&](const Memtable& m) {
    if (over) return;
    // Asking for one id more than the cap is what reveals an overflow: with cap 100, a list of 101
    // ids means too many, and no more than that is copied.
    std::vector<NodeId> ids =
        cap ? memtable_property_equality_lookup(m, index_id, value_hash, s.snapshot_seq, *cap + 1)
            : memtable_property_equality_lookup_all(m, index_id, value_hash, s.snapshot_seq);
    if (cap && ids.size() > *cap) {
      over = true;
      return;
    }
    // Since empty lists are left out, a list's place in the result does not tell which memtable it
    // came from.
    if (!ids.empty()) out.push_back(std::move(ids));
  };
  if (s.active_memtable) memtable(*s.active_memtable);
  for (const ImmutableMemtable& f : frozen_memtables(s)) memtable(*f.memtable);
  // Lists gathered before the overflow are dropped too. An absent result means too many ids; an
  // empty one means no memtable had any.
  if (over) return std::nullopt;
  return out;
}

}  // namespace velstrand
