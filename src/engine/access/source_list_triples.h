// Edge lookups by triple (from, to, edge label), one or a batch, and the
// reading of a segment's EdgeTripleIndex.
//
// A triple index entry of an older source may be stale: the edge may have
// moved to another triple, or been deleted, in a newer source that never
// held the old triple. An edge found through an older source's triple is
// therefore reported only when no newer source holds a version or a
// tombstone of it; otherwise its newest record is looked up and reported
// only if it still has the triple.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/records.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand {

struct EdgeTripleKey {
  NodeId from_id = 0;
  NodeId to_id = 0;
  LabelId label_id = 0;
  auto operator<=>(const EdgeTripleKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const EdgeTripleKey& t) {
    return H::combine(std::move(h), t.from_id, t.to_id, t.label_id);
  }
};

inline EdgeTripleKey triple_of(const EdgeRecord& r) { return {r.from_id, r.to_id, r.label_id}; }

// --- EdgeTripleIndex component: u64 row count, then 28-byte rows (from u64,
// to u64, label u32, edge id u64), little-endian, sorted by the triple ---

inline constexpr uint64_t kTripleIndexRowBytes = 28;

// The row count, or 0 for a component shorter than 8 bytes.
uint64_t triple_index_row_count(std::span<const uint8_t> index);
// CorruptRecord when the row does not fit the component.
Result<EdgeTripleKey> read_triple_index_row(std::span<const uint8_t> index, uint64_t row);
Result<EdgeId> read_triple_index_edge_id(std::span<const uint8_t> index, uint64_t row);
// The first row whose triple is not below `key` (`strictly_above`: above
// it); the row count when there is none.
Result<uint64_t> triple_index_lower_bound(std::span<const uint8_t> index, uint64_t rows,
                                          const EdgeTripleKey& key, bool strictly_above = false);

// --- lookups ---

// The edge that holds the triple at the snapshot, or nothing. Where several
// edges hold one triple, any one of them.
Result<std::optional<EdgeRecord>> find_edge_by_triple(const SourceList& sources, NodeId from_id,
                                                      NodeId to_id, LabelId label);

// One optional record per requested triple, in request order; repeated
// triples get equal records.
Result<std::vector<std::optional<EdgeRecord>>> find_edges_by_triples(
    const SourceList& sources, std::span<const EdgeTripleKey> triples);

// One pending request of the batch lookup.
struct TripleRequest {
  uint64_t position = 0;
  EdgeTripleKey triple;
};

// Answers from one memtable what it can: a triple whose entry visible at
// the snapshot names an edge whose visible version is a record. Stores the
// records into `results` and returns the entries it did not answer, in
// their order. Repeated triples are looked up once.
std::vector<TripleRequest> memtable_find_edges_by_triples(
    const Memtable& m, std::span<const TripleRequest> pending, EngineSeq snapshot,
    std::span<std::optional<EdgeRecord>> results);

}  // namespace velstrand
