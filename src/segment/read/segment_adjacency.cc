// AdjOutIndex / AdjInIndex and their postings.
#include "segment/read/segment_adjacency.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "segment/read/adjacency_ids.h"

namespace velstrand {

// Finds a node's rows in an adjacency index, through a directory or by key search, then decodes
// the postings each row points at, one after another because every edge id is a delta from the one
// before. segment_neighbors runs that path over the outgoing index, the incoming one or both,
// filtering by label and tombstone; probe_adjacency_index_batch stops at the rows and adds up
// their counts. Unreadable or malformed bytes come back as error results, while a directory that
// cannot be built is simply left out and the lookup searches instead.
Result<std::pair<uint64_t, uint64_t>> read_varint_u64(PayloadBytes p, uint64_t position) {
  uint64_t value = 0;
  for (uint64_t i = 0; i < 10; ++i) {
    const uint64_t at = position + i;
    if (position >= p.size() || at >= p.size()) {
      // The message names the start of the varint, not the byte that ran out: a varint starting at
      // offset 9 of 10 bytes and continuing past it reports 9.
      return Err(segment_corrupt(fmt::format("varint read at offset {} exceeds data length {}",
                                             position, p.size())));
    }
    const uint8_t b = p[at];
    if (i == 9) {
      if (b & 0x80) return Err(segment_corrupt("varint too long"));
      // Nine bytes have filled 63 bits, so one bit is left; bits 1 to 6 of the tenth byte are
      // ignored, not rejected.
      value |= static_cast<uint64_t>(b & 1) << 63;
      return std::pair{value, uint64_t{10}};
    }
    // Low groups come first: bytes 0xAC 0x02 give 44 + (2 << 7) = 300, with 2 bytes read.
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return std::pair{value, i + 1};
  }
  return Err(segment_corrupt("varint too long"));  // not reached
}

// Also the fallback of decode_adjacency_posting, which hands over its original position, so the
// posting is decoded again from its first byte and the error comes from here. Fields have no
// length prefix: each read starts where the last one ended, so their order is the format.
Result<std::pair<AdjacencyPosting, uint64_t>> decode_adjacency_posting_checked(PayloadBytes p,
                                                                               uint64_t at,
                                                                               EdgeId previous) {
  AdjacencyPosting out;
  auto [delta, n1] = VS_TRY(read_varint_u64(p, at));
  // Deltas 5 then 3 give ids 5 and 8. A wrapped sum would pass off a small id as a later edge, so
  // it is an error.
  if (__builtin_add_overflow(previous, delta, &out.edge_id)) {
    return Err(segment_corrupt("adjacency edge id delta overflow"));
  }
  at += n1;  // inside the payload, no overflow
  auto [neighbour, n2] = VS_TRY(read_varint_u64(p, at));
  out.neighbour = neighbour;
  at += n2;
  out.weight = VS_TRY(read_f32_at(p, at));
  at += 4;
  auto [from, n3] = VS_TRY(read_varint_u64(p, at));
  out.valid_from = static_cast<int64_t>(from);
  at += n3;
  auto [code, n4] = VS_TRY(read_varint_u64(p, at));
  out.valid_to = valid_to_from_code(code);
  return std::pair{out, at + n4};
}

Result<AdjacencyIndexRow> read_adjacency_index_row(PayloadBytes index, uint64_t t) {
  const uint64_t at = VS_TRY(fixed_row_offset(t, 24, 8, "u64", 24));
  using T = AdjacencyIndexRow;
  // The packed fields take 8 + 4 + 8 + 4 = 24 bytes; the count is 32 bits in the index and widened
  // here.
  static constexpr std::tuple kFixed{fixed_field<uint64_t>(&T::node, 0), fixed_field<uint32_t>(&T::label, 8),
                                     fixed_field<uint64_t>(&T::posting_offset, 12),
                                     fixed_field<uint32_t>(&T::posting_count, 20)};
  return read_fixed_row<T>(index, at, kFixed);
}

Result<std::optional<uint64_t>> find_adjacency_index_row(PayloadBytes index, NodeId node) {
  const uint64_t rows = leading_count(index);
  // A node has one row per label, so the lower bound lands on the first of them.
  const uint64_t first = VS_TRY(lower_bound_u64_key(index, 8, rows, 24, node));
  // Every key is smaller, or the index is empty; there is no row to read a key from.
  if (first == rows) return std::nullopt;
  const uint64_t key = VS_TRY(read_u64_at(index, 8 + 24 * first));
  if (key != node) return std::nullopt;
  return first;
}

std::optional<AdjacencyRowDirectory> AdjacencyRowDirectory::build(PayloadBytes index) {
  const AdjacencyIndexRows rows(index);
  const uint64_t n = rows.count();
  // Row numbers are stored in 32 bits and kAbsent is reserved, so n must stay below it.
  if (n == 0 || n >= AdjacencyRowDirectory::kAbsent) return std::nullopt;
  const Result<AdjacencyIndexRow> first = rows.row(0);
  const Result<AdjacencyIndexRow> last = rows.row(n - 1);
  if (!first || !last || last->node < first->node) return std::nullopt;
  // A few words per row at most: ids spread wider are searched.
  const uint64_t span = last->node - first->node;
  // With 100 rows the limit is 464: a span of 463 is accepted and fills a table of 464 slots.
  if (span >= 4 * n + 64) return std::nullopt;
  AdjacencyRowDirectory d;
  d.first_ = first->node;
  d.rows_.assign(span + 1, kAbsent);
  NodeId previous = first->node;
  for (uint64_t t = 0; t < n; ++t) {
    const Result<AdjacencyIndexRow> row = rows.row(t);
    // These bounds also keep the slot index below inside rows_, whatever the middle rows hold.
    if (!row || row->node < previous || row->node > last->node) return std::nullopt;
    uint32_t& slot = d.rows_[row->node - d.first_];
    // Later rows of the same node leave the slot alone: nodes 10, 10, 12 give 0, absent, 2.
    if (slot == kAbsent) slot = static_cast<uint32_t>(t);
    previous = row->node;
  }
  return d;
}

// `index` is used only by the call that builds, so callers must pass the same one for a direction
// every time. The pointer leads into this object and lives no longer than it.
const AdjacencyRowDirectory* AdjacencyRowDirectories::get(bool incoming, PayloadBytes index) const {
  Slot& s = slots_[incoming ? 1 : 0];
  uint8_t state = s.state.load(std::memory_order_acquire);
  if (state == 0) {
    std::call_once(s.once, [&] {
      // The table is written before the release store; a thread that loads state 1 with acquire
      // therefore sees it complete.
      s.table = AdjacencyRowDirectory::build(index);
      s.state.store(s.table ? 1 : 2, std::memory_order_release);
    });
    state = s.state.load(std::memory_order_acquire);
  }
  return state == 1 ? &*s.table : nullptr;
}

bool adjacency_label_admitted(const AdjacencyLabels& labels, LabelId label) {
  if (!labels) return true;
  // A list that is present but empty admits no label.
  return std::find(labels->begin(), labels->end(), label) != labels->end();
}

Result<bool> adjacency_prefers_walk(PayloadBytes index, std::span<const NodeId> nodes) {
  // front() and back() need a non-empty span; for_each_adjacency_row returns early on an empty
  // one.
  return prefer_range_scan(index, 8, leading_count(index), 24, nodes.size(), nodes.front(),
                           nodes.back());
}

Result<std::vector<AdjacencyHit>> segment_neighbors(const AdjacencyPayloads& p, NodeId node,
                                                    EdgeDirection direction,
                                                    const AdjacencyLabels& labels,
                                                    const TombstoneMarks& node_tombstones,
                                                    const TombstoneMarks& edge_tombstones) {
  std::vector<AdjacencyHit> hits;
  absl::flat_hash_set<EdgeId> self_loops;
  auto pass = [&](bool incoming) -> Result<void> {
    const NodeId one[] = {node};
    const PayloadBytes postings = p.postings(incoming);
    return for_each_adjacency_row(
        p.index(incoming), one, labels, [&](const AdjacencyIndexRow& row) -> Result<void> {
          VS_TRY(for_each_row_posting(postings, row, [&](const AdjacencyPosting& posting) {
            if (edge_tombstones.contains(posting.edge_id) ||
                node_tombstones.contains(posting.neighbour)) {
              // False means carry on with the next posting; true would end the row's walk.
              return false;
            }
            if (direction == EdgeDirection::Both && posting.neighbour == node) {
              if (!incoming) {
                self_loops.insert(posting.edge_id);
              } else if (self_loops.contains(posting.edge_id)) {
                return false;
              }
            }
            hits.push_back({posting.neighbour, posting.edge_id, posting.valid_from,
                            posting.valid_to, row.label, posting.weight});
            return false;
          }));
          return {};
        },
        p.directory(incoming));
  };
  // Outgoing must run first, since it fills self_loops for the incoming pass.
  if (direction != EdgeDirection::Incoming) VS_TRY(pass(false));
  if (direction != EdgeDirection::Outgoing) VS_TRY(pass(true));
  return hits;
}

Result<std::pair<uint64_t, uint64_t>> probe_adjacency_index_batch(PayloadBytes index,
                                                                  std::span<const NodeId> nodes,
                                                                  const AdjacencyLabels& labels) {
  uint64_t sum = 0, rows = 0;
  VS_TRY(for_each_adjacency_row(index, nodes, labels, [&](const AdjacencyIndexRow& row) -> Result<void> {
    // Counts come from the rows alone, so tombstoned edges are included.
    if (row.posting_count == 0) return {};
    if (__builtin_add_overflow(sum, row.posting_count, &sum)) sum = UINT64_MAX;
    if (rows != UINT64_MAX) ++rows;
    return {};
  }));
  return std::pair{sum, rows};
}

}  // namespace velstrand
