// AdjOutIndex / AdjInIndex and their postings.
//
// Index (little-endian): u64 row count R, then R rows of 24 bytes: node id
// u64 (source for out, target for in), edge label u32, posting offset u64
// into the postings payload, posting count u32; ascending by (node, label).
// Postings: per edge, varint edge-id delta within the row (from 0), varint
// neighbour id, f32 weight, varint of valid_from's 64 bits, varint valid_to
// code: 0 open-ended, 2^63 for -1, otherwise valid_to + 1. Varints are
// unsigned LEB128, at most ten bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "memtable/memtable.h"
#include "memtable/memtable_listings.h"
#include "segment/format/segment_layout.h"
#include "segment/read/segment_read_primitives.h"

namespace velstrand {

// (value, bytes read).
Result<std::pair<uint64_t, uint64_t>> read_varint_u64(PayloadBytes p, uint64_t position);

struct AdjacencyPosting {
  EdgeId edge_id = 0;
  NodeId neighbour = 0;
  float weight = 0.0f;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};

// Decodes the posting at `position` after `previous_edge`; returns the
// posting and the next position.
inline Result<std::pair<AdjacencyPosting, uint64_t>> decode_adjacency_posting(PayloadBytes postings,
                                                                              uint64_t position,
                                                                              EdgeId previous_edge);
// The same with every read bounds-checked (the path of postings near the
// payload's end and of damaged ones, which it reports).
Result<std::pair<AdjacencyPosting, uint64_t>> decode_adjacency_posting_checked(PayloadBytes postings,
                                                                               uint64_t position,
                                                                               EdgeId previous_edge);

struct AdjacencyIndexRow {
  NodeId node = 0;
  LabelId label = 0;
  uint64_t posting_offset = 0;
  uint64_t posting_count = 0;
};

Result<AdjacencyIndexRow> read_adjacency_index_row(PayloadBytes index, uint64_t row);

// First row of the node, or nothing.
Result<std::optional<uint64_t>> find_adjacency_index_row(PayloadBytes index, NodeId node);

// A table from node id to the node's first row in one adjacency index, for
// an index whose node ids lie close together (as counters do): a node's
// rows are then found with one read instead of a search of the index.
class AdjacencyRowDirectory {
 public:
  // Nothing when the ids spread over more than a few times the rows, or a
  // row is unreadable or out of order (the search then meets and reports
  // it as before).
  static std::optional<AdjacencyRowDirectory> build(PayloadBytes index);

  // As find_adjacency_index_row.
  std::optional<uint64_t> first_row(NodeId node) const {
    const uint64_t at = node - first_;
    if (at >= rows_.size() || rows_[at] == kAbsent) return std::nullopt;
    return rows_[at];
  }

 private:
  static constexpr uint32_t kAbsent = UINT32_MAX;
  NodeId first_ = 0;
  std::vector<uint32_t> rows_;
};

// The directories of one segment's two indexes, each built by the first read
// that asks for it and kept while the segment is open.
class AdjacencyRowDirectories {
 public:
  // The directory of the outgoing or incoming `index`, or null where it
  // has none.
  const AdjacencyRowDirectory* get(bool incoming, PayloadBytes index) const;

 private:
  struct Slot {
    std::once_flag once;
    std::atomic<uint8_t> state{0};  // 0 not asked yet, 1 built, 2 none
    std::optional<AdjacencyRowDirectory> table;
  };
  mutable std::array<Slot, 2> slots_;
};

// Absent: every label; present: the listed ones only.
using AdjacencyLabels = std::optional<std::span<const LabelId>>;

// Calls `visit(row)` for every row of the sorted, distinct `nodes` whose
// label passes `labels`, in index order (walk or per-node search).
// With a `directory` of the index, each node's rows are looked up in it.
template <typename Visit>
Result<void> for_each_adjacency_row(PayloadBytes index, std::span<const NodeId> nodes,
                                    const AdjacencyLabels& labels, Visit&& visit,
                                    const AdjacencyRowDirectory* directory = nullptr);

struct AdjacencyHit {
  NodeId neighbour = 0;
  EdgeId edge_id = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  LabelId label = 0;
  float weight = 0.0f;
};

struct AdjacencyPayloads {
  PayloadBytes out_index, out_postings, in_index, in_postings;
  // The segment's row directories; null: rows are found by searching.
  const AdjacencyRowDirectories* directories = nullptr;

  PayloadBytes index(bool incoming) const { return incoming ? in_index : out_index; }
  PayloadBytes postings(bool incoming) const { return incoming ? in_postings : out_postings; }
  const AdjacencyRowDirectory* directory(bool incoming) const {
    return directories == nullptr ? nullptr : directories->get(incoming, index(incoming));
  }
};

// The node's hits in this segment, skipping tombstoned edges and
// neighbours; under Both a self loop is listed once, from the outgoing pass.
Result<std::vector<AdjacencyHit>> segment_neighbors(const AdjacencyPayloads& p, NodeId node,
                                                    EdgeDirection direction,
                                                    const AdjacencyLabels& labels,
                                                    const TombstoneMarks& node_tombstones,
                                                    const TombstoneMarks& edge_tombstones);

// (sum of posting counts, rows with a non-zero count), saturating.
Result<std::pair<uint64_t, uint64_t>> probe_adjacency_index_batch(PayloadBytes index,
                                                                  std::span<const NodeId> nodes,
                                                                  const AdjacencyLabels& labels);

// --- template body ---

namespace detail {
// An unsigned LEB128 from `q`, which has ten readable bytes: the ten-byte
// rule of read_varint_u64 (only bit 0 of a tenth byte counts); false for a
// longer one.
inline bool varint_in_bounds(const uint8_t*& q, uint64_t& value) {
  uint64_t b = *q++;
  value = b & 0x7f;
  if ((b & 0x80) == 0) return true;
  for (int shift = 7; shift < 63; shift += 7) {
    b = *q++;
    value |= (b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  b = *q++;
  if ((b & 0x80) != 0) return false;
  value |= (b & 1) << 63;
  return true;
}
}  // namespace detail

inline Result<std::pair<AdjacencyPosting, uint64_t>> decode_adjacency_posting(PayloadBytes p, uint64_t at,
                                                                              EdgeId previous) {
  // Four varints of at most ten bytes and the four weight bytes.
  constexpr uint64_t kLongestPosting = 44;
  if (at < p.size() && p.size() - at >= kLongestPosting) {
    const uint8_t* q = p.data() + at;
    uint64_t delta = 0, neighbour = 0, from = 0, code = 0;
    AdjacencyPosting out;
    bool ok = detail::varint_in_bounds(q, delta) && !__builtin_add_overflow(previous, delta, &out.edge_id) &&
              detail::varint_in_bounds(q, neighbour);
    if (ok) {
      out.neighbour = neighbour;
      out.weight = std::bit_cast<float>(detail::load_le<uint32_t>(q));
      q += 4;
      ok = detail::varint_in_bounds(q, from) && detail::varint_in_bounds(q, code);
    }
    if (ok) {
      out.valid_from = static_cast<int64_t>(from);
      out.valid_to = valid_to_from_code(code);
      return std::pair{out, at + static_cast<uint64_t>(q - (p.data() + at))};
    }
  }
  return decode_adjacency_posting_checked(p, at, previous);
}

// Calls `visit(posting)` for the postings of one index row, in order, until
// it returns true; the result says whether it did. The first damaged
// posting ends the walk with its error.
template <typename Visit>
[[gnu::always_inline]] inline Result<bool> for_each_row_posting(PayloadBytes postings,
                                                                const AdjacencyIndexRow& row,
                                                                Visit&& visit) {
  uint64_t at = row.posting_offset;
  EdgeId previous = 0;
  for (uint64_t k = 0; k < row.posting_count; ++k) {
    const auto [posting, next] = VS_TRY(decode_adjacency_posting(postings, at, previous));
    at = next;
    previous = posting.edge_id;
    if (visit(posting)) return true;
  }
  return false;
}

bool adjacency_label_admitted(const AdjacencyLabels& labels, LabelId label);
Result<bool> adjacency_prefers_walk(PayloadBytes index, std::span<const NodeId> nodes);

template <typename Visit>
Result<void> for_each_adjacency_row(PayloadBytes index, std::span<const NodeId> nodes,
                                    const AdjacencyLabels& labels, Visit&& visit,
                                    const AdjacencyRowDirectory* directory) {
  const uint64_t rows = leading_count(index);
  if (rows == 0 || nodes.empty()) return {};
  auto run = [&](uint64_t t, NodeId node) -> Result<uint64_t> {
    for (; t < rows; ++t) {
      const AdjacencyIndexRow row = VS_TRY(read_adjacency_index_row(index, t));
      if (row.node != node) break;
      if (adjacency_label_admitted(labels, row.label)) VS_TRY(visit(row));
    }
    return t;
  };
  if (directory != nullptr) {
    for (NodeId node : nodes) {
      if (const std::optional<uint64_t> first = directory->first_row(node)) VS_TRY(run(*first, node));
    }
    return {};
  }
  if (VS_TRY(adjacency_prefers_walk(index, nodes))) {
    // The forward scan starts at the first node's rows, not at row 0.
    uint64_t t = VS_TRY(lower_bound_u64_key(index, 8, rows, 24, nodes.front()));
    for (NodeId node : nodes) {
      while (true) {
        if (t >= rows) return {};
        const AdjacencyIndexRow row = VS_TRY(read_adjacency_index_row(index, t));
        if (row.node >= node) break;
        ++t;
      }
      t = VS_TRY(run(t, node));
    }
    return {};
  }
  for (NodeId node : nodes) {
    if (auto first = VS_TRY(find_adjacency_index_row(index, node))) VS_TRY(run(*first, node));
  }
  return {};
}

}  // namespace velstrand
