// Node vectors.
#include "segment/read/segment_vectors.h"

#include <fmt/format.h>

namespace velstrand {

namespace {

// Where row `i` of NodeVectorMetadata starts (after the u64 count), or
// false when that offset does not fit in 64 bits.
bool node_vector_row_offset(uint64_t i, uint64_t& r) {
  // The addition runs only after the multiplication succeeded, and r is meaningful only when the
  // result is true. Row 3 starts at 3 * 28 + 8 = 92.
  return !__builtin_mul_overflow(i, uint64_t{28}, &r) && !__builtin_add_overflow(r, 8, &r);
}

}  // namespace

// Returns the fields exactly as stored, without masking by flags. validate_node_vector_components
// depends on that to notice offsets or counts left behind under a cleared flag.
Result<NodeVectorEntry> decode_node_vector_row(PayloadBytes meta, uint64_t i) {
  const uint64_t r = VS_TRY(fixed_row_offset(i, 28, 8, "u8", 28));
  using T = NodeVectorEntry;
  static constexpr std::tuple kFixed{fixed_field<uint8_t>(&T::flags, 0), fixed_field<uint64_t>(&T::dense_offset, 4),
                                     fixed_field<uint32_t>(&T::dense_len, 12),
                                     fixed_field<uint64_t>(&T::sparse_offset, 16),
                                     fixed_field<uint32_t>(&T::sparse_count, 24)};
  return read_fixed_row<T>(meta, r, kFixed);
}

void prefetch_node_vector_row(PayloadBytes meta, uint64_t row) {
  uint64_t r = 0;
  // The offset helper must run first, since it sets r. Only the start of the row is checked
  // against the payload, which is enough for a hint that yields no data.
  if (!node_vector_row_offset(row, r) || r >= meta.size()) return;
  __builtin_prefetch(meta.data() + r);
}

Result<NodeVectorEntry> read_node_vector_metadata(PayloadBytes meta, uint64_t row) {
  // A segment without vector metadata is not an error here: the default entry has zero lengths, so
  // the node reads as having no vectors.
  if (meta.empty()) return NodeVectorEntry{};
  NodeVectorEntry e = VS_TRY(decode_node_vector_row(meta, row));
  // Clearing the fields lets callers test the length alone and ignore the flags. With flags 2,
  // only the sparse offset and count survive.
  if ((e.flags & 1) == 0) e.dense_offset = 0, e.dense_len = 0;
  if ((e.flags & 2) == 0) e.sparse_offset = 0, e.sparse_count = 0;
  return e;
}

Result<DenseVector> read_dense_vector(PayloadBytes blob, uint64_t offset, uint64_t count) {
  // Bound the buffer by the bytes that can exist, not by the stored count.
  const PayloadBytes bytes = VS_TRY([&]() -> Result<PayloadBytes> {
    uint64_t size = 0;
    // Comparing offset with UINT64_MAX - size tests the sum for overflow without computing it, so
    // offset + size below cannot wrap.
    if (__builtin_mul_overflow(count, uint64_t{4}, &size) || offset > UINT64_MAX - size) {
      return Err(read_overflow_error("f32"));
    }
    if (offset + size > blob.size()) {
      // Names the first value that does not fit completely rather than the start of the vector.
      // For a 10-byte blob, offset 0 and count 3, two values fit and the error points at byte 8.
      // An offset past the blob is reported as it is.
      const uint64_t first_bad = offset + 4 * ((blob.size() > offset ? blob.size() - offset : 0) / 4);
      return Err(read_out_of_range_error("f32", first_bad, blob.size()));
    }
    return blob.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
  }());
  DenseVector out(static_cast<size_t>(count));
  for (size_t k = 0; k < out.size(); ++k) {
    // The bits are reinterpreted, not converted as a number: 0x3F800000 becomes 1.0.
    out[k] = std::bit_cast<float>(detail::load_le<uint32_t>(bytes.data() + 4 * k));
  }
  return out;
}

// Each pair takes 8 bytes, and the whole range is checked before the output is allocated, so a
// damaged count fails here instead of requesting a huge buffer.
Result<SparseVector> read_sparse_vector(PayloadBytes blob, uint64_t offset, uint64_t count) {
  uint64_t size = 0;
  if (__builtin_mul_overflow(count, uint64_t{8}, &size) || offset > UINT64_MAX - size) {
    return Err(read_overflow_error("u32"));
  }
  if (offset + size > blob.size()) {
    // Counts the complete pairs that fit, so the error can name the exact field that runs out.
    // With offset 0 and count 2, a 14-byte blob holds the second dimension but not its weight,
    // giving an f32 error at 12; a 10-byte blob gives a u32 error at 8.
    const uint64_t whole = (blob.size() > offset ? blob.size() - offset : 0) / 8;
    const uint64_t at = offset + 8 * whole;
    // The pair that does not fit: its dimension, or else its weight.
    if (at + 4 > blob.size()) return Err(read_out_of_range_error("u32", at, blob.size()));
    return Err(read_out_of_range_error("f32", at + 4, blob.size()));
  }
  SparseVector out(static_cast<size_t>(count));
  const uint8_t* p = blob.data() + offset;
  for (size_t k = 0; k < out.size(); ++k) {
    out[k] = {detail::load_le<uint32_t>(p + 8 * k),
              std::bit_cast<float>(detail::load_le<uint32_t>(p + 8 * k + 4))};
  }
  return out;
}

// Goes through the masked entry, so a vector whose flag is clear is never read. The dense vector
// is assigned before the sparse blob is touched, so after an error the record may be partly
// filled.
Result<void> read_node_vectors(PayloadBytes meta, PayloadBytes dense, PayloadBytes sparse,
                               uint64_t row, NodeRecord& record) {
  const NodeVectorEntry e = VS_TRY(read_node_vector_metadata(meta, row));
  if (e.dense_len != 0) record.dense_vector = VS_TRY(read_dense_vector(dense, e.dense_offset, e.dense_len));
  if (e.sparse_count != 0) {
    record.sparse_vector = VS_TRY(read_sparse_vector(sparse, e.sparse_offset, e.sparse_count));
  }
  return {};
}

// Makes one pass over the entries while tracking where the next dense and sparse payload must
// begin, then compares the totals with the blob lengths. Only the metadata bytes are read; the
// blobs are known here by length alone.
Result<NodeVectorCounts> validate_node_vector_components(uint64_t s, PayloadBytes meta,
                                                         uint64_t dense_len, uint64_t sparse_len,
                                                         uint64_t n) {
  const uint64_t a = meta.size();
  // Absent metadata is accepted only when both blobs are empty too, whatever the node count n is.
  if (a == 0) {
    if (dense_len == 0 && sparse_len == 0) return NodeVectorCounts{};
    return Err(segment_corrupt(fmt::format("segment {} has vector blobs without node vector metadata", s)));
  }
  if (a < 8) {
    return Err(segment_corrupt(fmt::format("segment {} node vector metadata too short: {} bytes", s, a)));
  }
  const uint64_t stored = leading_count(meta);
  // Entry i belongs to node row i, so the counts have to agree before any entry can be attributed
  // to a node.
  if (stored != n) {
    return Err(segment_corrupt(fmt::format(
        "segment {} node vector metadata count {} does not match node metadata count {}", s, stored, n)));
  }
  uint64_t expected_size = VS_TRY(checked_mul(n, 28, "node vector metadata size overflow"));
  expected_size = VS_TRY(checked_add(expected_size, 8, "node vector metadata size overflow"));
  if (a != expected_size) {
    return Err(segment_corrupt(fmt::format(
        "segment {} node vector metadata size {} does not match expected {}", s, a, expected_size)));
  }
  NodeVectorCounts counts;
  uint64_t next_dense = 0, next_sparse = 0;
  struct Side {
    std::string_view name;
    uint64_t blob_len;
  };
  for (uint64_t i = 0; i < n; ++i) {
    const NodeVectorEntry e = VS_TRY(decode_node_vector_row(meta, i));
    // Only bits 0 and 1 have a meaning, so a value of 4 or more has some other bit set.
    if (e.flags >= 4) {
      return Err(segment_corrupt(
          fmt::format("segment {} node vector entry {} has invalid flags {:#010b}", s, i, e.flags)));
    }
    // Serves both kinds; `expected` and `counter` are references into the totals of the side being
    // checked. If the first dense vector has 3 values, it must start at 0 and moves expected to
    // 12; a next one of 2 values must start at 12 and moves it to 20.
    auto check = [&](bool present, uint64_t offset, uint64_t count, uint64_t width,
                     uint64_t& expected, const Side& side, uint64_t& counter) -> Result<void> {
      // An absent payload must be stored as zeros and leaves the expected offset alone, so the
      // next present entry continues where the last present one ended.
      if (!present) {
        if (offset != 0 || count != 0) {
          return Err(segment_corrupt(fmt::format(
              "segment {} node vector entry {} has {} payload without {} flag", s, i, side.name, side.name)));
        }
        return {};
      }
      if (offset != expected) {
        return Err(segment_corrupt(fmt::format(
            "segment {} node vector entry {} {} offset {} does not match expected {}", s, i,
            side.name, offset, expected)));
      }
      uint64_t end = 0;
      if (__builtin_mul_overflow(count, width, &end) || __builtin_add_overflow(end, offset, &end)) {
        return Err(segment_corrupt(fmt::format("{} vector range overflow", side.name)));
      }
      if (end > side.blob_len) {
        return Err(segment_corrupt(fmt::format(
            "segment {} node vector entry {} {} range [{}, {}) exceeds blob length {}", s, i,
            side.name, offset, end, side.blob_len)));
      }
      // A flagged entry of zero length counts as present although it takes no bytes.
      ++counter;
      expected = end;
      return {};
    };
    VS_TRY(check(e.flags & 1, e.dense_offset, e.dense_len, 4, next_dense, {"dense", dense_len},
                 counts.dense));
    VS_TRY(check(e.flags & 2, e.sparse_offset, e.sparse_count, 8, next_sparse,
                 {"sparse", sparse_len}, counts.sparse));
  }
  // Reached only when the flagged entries all have zero length, because any longer one has already
  // exceeded the empty blob in the loop.
  if (counts.dense > 0 && dense_len == 0) {
    return Err(segment_corrupt(fmt::format("segment {} references dense vectors but dense blob is missing", s)));
  }
  if (counts.sparse > 0 && sparse_len == 0) {
    return Err(segment_corrupt(fmt::format("segment {} references sparse vectors but sparse blob is missing", s)));
  }
  if (counts.dense == 0 && dense_len != 0) {
    return Err(segment_corrupt(fmt::format("segment {} has orphaned dense vector blob", s)));
  }
  if (counts.sparse == 0 && sparse_len != 0) {
    return Err(segment_corrupt(fmt::format("segment {} has orphaned sparse vector blob", s)));
  }
  // Present entries run back to back from 0 and none passes the blob's end, so a difference here
  // means bytes after the last entry.
  if (counts.dense > 0 && dense_len != next_dense) {
    return Err(segment_corrupt(fmt::format(
        "segment {} dense vector blob has trailing or unreferenced bytes: expected {}, got {}", s,
        next_dense, dense_len)));
  }
  if (counts.sparse > 0 && sparse_len != next_sparse) {
    return Err(segment_corrupt(fmt::format(
        "segment {} sparse vector blob has trailing or unreferenced bytes: expected {}, got {}", s,
        next_sparse, sparse_len)));
  }
  return counts;
}

}  // namespace velstrand
