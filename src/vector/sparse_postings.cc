// The inverted form of a segment's sparse vectors.
#include "vector/sparse_postings.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace velstrand {
namespace {

// Turns per-node sparse vectors into lists of postings per dimension, writes them as an index and
// a data payload, and scores queries against those payloads. On the build side, postings are added
// to a map, sorted, then written; the writer does not test node order, so sorting must come first.
// On the read side, the two check functions judge the files' structure, while the contents of a
// list are tested as add_list walks it. Query and stored dimensions are expected in ascending
// order, which the binary searches and merges rely on.
EngineError corrupt(std::string message) { return EngineError::corrupt_record(std::move(message)); }

// Copying through memcpy allows any address: the 8-byte offset of an index entry starts 4 bytes
// into it, so it is often unaligned.
template <typename T>
T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void put_le(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.insert(out.end(), b, b + sizeof v);
}

// One dimension's list: `offset` is in bytes into the postings payload, `count` is in postings.
struct IndexEntry {
  uint32_t dim = 0;
  uint64_t offset = 0;
  uint32_t count = 0;
};

// Reads entry i of an index whose length was checked (8 + 16n bytes).
IndexEntry entry_at(std::span<const uint8_t> index, uint64_t i) {
  const uint8_t* p = index.data() + 8 + kSparseIndexEntrySize * i;
  return {load_le<uint32_t>(p), load_le<uint64_t>(p + 4), load_le<uint32_t>(p + 12)};
}

// Needs at least 8 bytes; callers test the length first.
uint64_t entry_count(std::span<const uint8_t> index) { return load_le<uint64_t>(index.data()); }

// The first entry whose dimension id is at least `dim` (`above`: greater).
uint64_t lower_entry(std::span<const uint8_t> index, uint64_t n, uint32_t dim, bool above) {
  // Halves the range [lo, hi), returning n when no entry qualifies. For dimensions 2, 5, 9 and dim
  // 5 the answer is 1, or 2 with `above`, so the two calls together enclose the entries equal to
  // dim.
  uint64_t lo = 0, hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint32_t d = entry_at(index, mid).dim;
    if (above ? d <= dim : d < dim) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Adds one matched list into `acc`, testing its contents.
Result<void> add_list(std::span<const uint8_t> postings, const IndexEntry& e, float query_weight,
                      SparseAccumulator& acc) {
  uint64_t bytes = 0, end = 0;
  // The end is computed with overflow tests, because a wrapped value could look as if it were
  // inside the buffer.
  if (__builtin_mul_overflow(uint64_t{e.count}, kSparsePostingSize, &bytes) ||
      __builtin_add_overflow(e.offset, bytes, &end)) {
    return Err(sparse_posting_range_overflow_error());
  }
  if (end > postings.size()) {
    return Err(corrupt(fmt::format("sparse posting range [{}, {}) exceeds buffer length {}", e.offset,
                                   end, postings.size())));
  }
  const uint8_t* p = postings.data() + e.offset;
  uint64_t previous = 0;
  for (uint32_t i = 0; i < e.count; ++i, p += kSparsePostingSize) {
    const uint64_t node = load_le<uint64_t>(p);
    const float w = load_le<float>(p + 8);
    // Tested before the sign, as NaN would pass the comparison with zero.
    if (!std::isfinite(w)) {
      return Err(corrupt(
          fmt::format("sparse posting dimension {} node {} has non-finite weight", e.dim, node)));
    }
    if (w < 0.0f) {
      return Err(
          corrupt(fmt::format("sparse posting dimension {} node {} has negative weight", e.dim, node)));
    }
    // Strict order means a node adds to its score at most once per dimension. An error here leaves
    // the sums already added in `acc`, so its contents are partial after a failure.
    if (i > 0 && node <= previous) {
      return Err(corrupt(fmt::format(
          "sparse posting dimension {} node IDs are not strictly increasing at {}", e.dim, node)));
    }
    previous = node;
    float& score = acc[node];
    // The same expression as in sparse_dot, with dimensions taken in query order, so rounding
    // follows the same steps on both paths.
    score = w * query_weight + score;
  }
  return {};
}

}  // namespace

EngineError sparse_posting_index_size_overflow_error() {
  return corrupt("sparse posting index size overflow");
}
EngineError sparse_posting_end_overflow_error() { return corrupt("sparse posting end overflow"); }
EngineError sparse_posting_data_offset_overflow_error() {
  return corrupt("sparse posting data offset overflow");
}
EngineError sparse_posting_range_overflow_error() { return corrupt("sparse posting range overflow"); }

// Appends without ordering or looking for repeats; sort_sparse_postings does both afterwards.
void add_sparse_postings(SparseDimensionMap& map, uint64_t node, const SparseVector& vector) {
  for (const auto& [dim, w] : vector) map[dim].push_back({node, w});
}

Result<void> sort_sparse_postings(SparseDimensionMap& map) {
  for (auto& [dim, list] : map) {
    std::sort(list.begin(), list.end(),
              [](const SparsePosting& a, const SparsePosting& b) { return a.node < b.node; });
    // After sorting, equal nodes are neighbours, so one pass finds a repeat. The error ends the
    // work with the remaining lists untouched.
    auto dup = std::adjacent_find(list.begin(), list.end(),
                                  [](const SparsePosting& a, const SparsePosting& b) {
                                    return a.node == b.node;
                                  });
    if (dup != list.end()) {
      return Err(corrupt(
          fmt::format("sparse posting dimension {} has duplicate node {}", dim, dup->node)));
    }
  }
  return {};
}

// Entries follow the map's iteration order, and readers need ascending dimensions. An error can
// come after some chunks have been handed over, so the output is complete only on success.
Result<void> write_sparse_postings(const SparsePostingByteSink& index,
                                   const SparsePostingByteSink& postings,
                                   const SparseDimensionMap& map) {
  // An empty map writes no bytes, not even a zero count, and the checks below accept two empty
  // payloads.
  if (map.empty()) return {};
  // Bytes go to the sinks in chunks rather than one call per posting.
  constexpr size_t kChunk = 64 * 1024;
  std::vector<uint8_t> index_buf, postings_buf;
  index_buf.reserve(std::min<size_t>(kChunk, 8 + kSparseIndexEntrySize * map.size()));
  put_le<uint64_t>(index_buf, map.size());
  uint64_t total = 0;
  for (const auto& [dim, list] : map) {
    // An entry with a zero count would be rejected by validate_sparse_posting_files.
    if (list.empty()) {
      return Err(corrupt(fmt::format("sparse posting dimension {} has no postings", dim)));
    }
    if (list.size() > std::numeric_limits<uint32_t>::max()) {
      return Err(corrupt(fmt::format("sparse posting dimension {} has {} postings, more than {}", dim,
                                     list.size(), std::numeric_limits<uint32_t>::max())));
    }
    put_le<uint32_t>(index_buf, dim);
    // `total` is still the sum of the earlier lists, hence this list's start. Lists of 2 and 3
    // postings at 12 bytes each get offsets 0 and 24, and the total ends at 60.
    put_le<uint64_t>(index_buf, total);
    put_le<uint32_t>(index_buf, static_cast<uint32_t>(list.size()));
    if (index_buf.size() >= kChunk) {
      VS_TRY(index(index_buf));
      index_buf.clear();
    }
    for (const SparsePosting& p : list) {
      if (!std::isfinite(p.weight)) {
        return Err(corrupt(fmt::format("sparse posting dimension {} for node {} has non-finite weight",
                                       dim, p.node)));
      }
      if (p.weight < 0.0f) {
        return Err(corrupt(
            fmt::format("sparse posting dimension {} for node {} has negative weight", dim, p.node)));
      }
      put_le<uint64_t>(postings_buf, p.node);
      put_le<float>(postings_buf, p.weight);
      // Tested after a whole posting, so a chunk may run slightly past the limit: 5461 postings
      // fill 65532 bytes, and the next one brings 65544 and a flush.
      if (postings_buf.size() >= kChunk) {
        VS_TRY(postings(postings_buf));
        postings_buf.clear();
      }
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t{list.size()}, kSparsePostingSize, &bytes) ||
        __builtin_add_overflow(total, bytes, &total)) {
      return Err(sparse_posting_data_offset_overflow_error());
    }
  }
  // What remains below the chunk size is sent here; small maps are written entirely by these two
  // calls.
  if (!index_buf.empty()) VS_TRY(index(index_buf));
  if (!postings_buf.empty()) VS_TRY(postings(postings_buf));
  return {};
}

// Costs the same for any number of dimensions: it reads the count and compares lengths, without
// visiting entries or postings.
std::optional<EngineError> check_sparse_posting_files(std::span<const uint8_t> index,
                                                      uint64_t postings_len,
                                                      uint64_t sparse_vectors) {
  const uint64_t len = index.size();
  if (len == 0 && postings_len == 0) return std::nullopt;
  if (len == 0) return corrupt("sparse postings data exists without sparse posting index");
  if (postings_len == 0) return corrupt("sparse posting index exists without sparse postings data");
  if (sparse_vectors == 0) return corrupt("segment has sparse posting files but no sparse vectors");
  if (len < 8) return corrupt(fmt::format("sparse posting index too short: {} bytes", len));
  const uint64_t n = entry_count(index);
  // The bound keeps the size formula from wrapping: 16 x 2^60 is 2^64, while the largest count let
  // through gives 2^64 - 8.
  if (n >= (uint64_t{1} << 60)) return sparse_posting_index_size_overflow_error();
  if (len != 8 + kSparseIndexEntrySize * n) {
    return corrupt(fmt::format("sparse posting index size {} does not match expected {}", len,
                               8 + kSparseIndexEntrySize * n));
  }
  if (n == 0) return corrupt("sparse posting index has zero dimensions");
  if (postings_len % kSparsePostingSize != 0) {
    return corrupt(fmt::format("sparse postings data length {} is not aligned to posting entry size {}",
                               postings_len, kSparsePostingSize));
  }
  return std::nullopt;
}

// Goes further than check_sparse_posting_files by visiting each index entry, but does not look at
// node ids or weights.
Result<void> validate_sparse_posting_files(std::span<const uint8_t> index,
                                           std::span<const uint8_t> postings) {
  const uint64_t len = index.size();
  const uint64_t data_len = postings.size();
  if (len == 0 && data_len == 0) return {};
  if (len == 0) return Err(corrupt("sparse postings data exists without sparse posting index"));
  if (data_len == 0) return Err(corrupt("sparse posting index exists without sparse postings data"));
  if (len < 8) return Err(corrupt(fmt::format("sparse posting index too short: {} bytes", len)));
  const uint64_t n = entry_count(index);
  if (n >= (uint64_t{1} << 60)) return Err(sparse_posting_index_size_overflow_error());
  if (len != 8 + kSparseIndexEntrySize * n) {
    return Err(corrupt(fmt::format("sparse posting index size {} does not match expected {}", len,
                                   8 + kSparseIndexEntrySize * n)));
  }
  auto trailing = [&](uint64_t expected) {
    return corrupt(fmt::format(
        "sparse postings data has trailing or unreferenced bytes: expected {}, got {}", expected,
        data_len));
  };
  // The data is not empty at this point, so with no dimensions all of it is unreferenced.
  if (n == 0) return Err(trailing(0));
  uint64_t previous_end = 0;
  uint32_t previous_dim = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const IndexEntry e = entry_at(index, i);
    if (e.count == 0) {
      return Err(corrupt(fmt::format("sparse posting dimension {} has zero posting count", e.dim)));
    }
    if (i > 0 && e.dim <= previous_dim) {
      return Err(corrupt(
          fmt::format("sparse posting dimensions are not strictly increasing at {}", e.dim)));
    }
    // Each list must start where the previous one ended, which excludes both gaps and overlaps.
    // Counts 2 and 3 require offsets 0 and 24.
    if (e.offset != previous_end) {
      return Err(corrupt(fmt::format("sparse posting dimension {} offset {} does not match expected {}",
                                     e.dim, e.offset, previous_end)));
    }
    // count < 2^32, so 12 x count cannot overflow; the sum can.
    uint64_t end = 0;
    if (__builtin_add_overflow(e.offset, kSparsePostingSize * e.count, &end)) {
      return Err(sparse_posting_end_overflow_error());
    }
    if (end > data_len) {
      return Err(corrupt(fmt::format("sparse posting dimension {} range [{}, {}) exceeds data length {}",
                                     e.dim, e.offset, end, data_len)));
    }
    previous_end = end;
    previous_dim = e.dim;
  }
  // The lists must use up the data exactly: if they end at 60 and the payload has 72 bytes, this
  // fails. It also covers a length that is not a whole number of postings.
  if (previous_end != data_len) return Err(trailing(previous_end));
  return {};
}

// Compares an estimate for one binary search per query dimension with the length of a merge. With
// 10 query dimensions and 1000 indexed ones, 4 x 10 x 10 bits gives 400, so a window of 300 is
// merged and one of 500 is looked up.
bool sparse_lookup_uses_merge(uint64_t query_dims, uint64_t index_dims, uint64_t window) {
  if (query_dims < 3 || index_dims < 2) return false;
  const uint64_t w = std::max(window, query_dims);
  const uint64_t bits = std::bit_width(index_dims - 1);
  uint64_t four_q = 0, b = 0;
  if (__builtin_mul_overflow(query_dims, uint64_t{4}, &four_q) ||
      __builtin_mul_overflow(four_q, bits, &b)) {
    // An estimate too large for 64 bits exceeds any window, so merging wins.
    return true;
  }
  return b > w;
}

// Adds to what `acc` already holds and does not clear it. Dimensions missing from the index
// contribute nothing and are no error.
Result<void> accumulate_sparse_posting_lists(std::span<const uint8_t> index,
                                             std::span<const uint8_t> postings,
                                             const SparseVector& query, SparseAccumulator& acc) {
  if (query.empty()) return {};
  if (index.size() < 8) {
    return Err(corrupt(fmt::format("u64 read at offset {} exceeds buffer length {}", 0, index.size())));
  }
  const uint64_t n = entry_count(index);
  // Protects the entry reads that follow; the count is bounded first so that the multiplication
  // cannot wrap.
  if (n >= (uint64_t{1} << 60) || index.size() < 8 + kSparseIndexEntrySize * n) {
    return Err(corrupt(fmt::format("u32 read at offset {} exceeds buffer length {}", index.size(),
                                   index.size())));
  }
  const uint64_t q = query.size();
  bool merge = false;
  uint64_t lo = 0, hi = 0;
  if (q >= 3 && n >= 2) {
    // The window runs from the query's lowest dimension to its highest. With indexed dimensions 2,
    // 5, 9, 12, 20 and a query from 5 to 12, lo is 1 and hi is 4, so a merge would walk 3 entries.
    lo = lower_entry(index, n, query.front().first, false);
    hi = lower_entry(index, n, query.back().first, true);
    merge = sparse_lookup_uses_merge(q, n, hi > lo ? hi - lo : 0);
  }
  if (merge) {
    uint64_t i = lo;
    size_t j = 0;
    while (i < hi && j < query.size()) {
      // The side with the smaller dimension advances, and both advance on a match, so neither list
      // is walked twice.
      const IndexEntry e = entry_at(index, i);
      if (e.dim < query[j].first) {
        ++i;
      } else if (query[j].first < e.dim) {
        ++j;
      } else {
        VS_TRY(add_list(postings, e, query[j].second, acc));
        ++i;
        ++j;
      }
    }
    return {};
  }
  for (const auto& [dim, weight] : query) {
    const uint64_t at = lower_entry(index, n, dim, false);
    // No indexed dimension is as large as this one, and later query dimensions are larger still,
    // so the rest can be skipped.
    if (at == n) break;
    const IndexEntry e = entry_at(index, at);
    if (e.dim != dim) continue;
    VS_TRY(add_list(postings, e, weight, acc));
  }
  return {};
}

// Walks both vectors once, so each must be in ascending dimension order. Query {1: 2, 4: 3} with
// stored {4: 0.5, 7: 1} shares dimension 4 and gives 1.5; with nothing shared or an empty side the
// result is 0.
float sparse_dot(const SparseVector& query, const SparseVector& stored) {
  float score = 0.0f;
  size_t i = 0, j = 0;
  while (i < query.size() && j < stored.size()) {
    if (query[i].first < stored[j].first) {
      ++i;
    } else if (stored[j].first < query[i].first) {
      ++j;
    } else {
      score = stored[j].second * query[i].second + score;
      ++i;
      ++j;
    }
  }
  return score;
}

}  // namespace velstrand
