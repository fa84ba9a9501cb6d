// The two files of a segment's dense HNSW graph, after their 192-byte identity
// headers, little-endian.
#include "vector/dense_hnsw_format.h"

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/bytes.h"

namespace velstrand {
namespace {

// Turns a built graph into bytes and reads it back piece by piece from raw spans. The writer sends
// a header and fixed-width point records to one sink and the neighbour lists to another, with each
// record's graph_offset tying a point to its lists. On reading, load_dense_hnsw_meta validates the
// header against the configuration. The readers then resolve a point record, a list inside the
// graph, an entry of that list, or a vector in the blob. They keep no state between calls, and an
// offset outside its span comes back as a corrupt-record error.
constexpr std::array<uint8_t, 4> kMagic = {0x44, 0x48, 0x4E, 0x57};  // "DHNW"

EngineError corrupt(std::string message) { return EngineError::corrupt_record(std::move(message)); }

EngineError together() { return corrupt("dense HNSW files must appear together"); }

template <typename T>
Result<T> read_at(std::span<const uint8_t> bytes, uint64_t offset, std::string_view type) {
  // The offset is compared first so that the subtraction cannot wrap. With 10 bytes, a u32 at
  // offset 8 fails because only 2 bytes remain.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    return Err(corrupt(fmt::format("{} read at offset {} exceeds data length {}", type, offset,
                                   bytes.size())));
  }
  return get_le<T>(bytes.data() + offset);
}

}  // namespace

// Accepts tags 0 to 2. The check comes before the cast, so a stray byte from a file never becomes
// a DenseMetric.
std::optional<DenseMetric> decode_dense_metric(uint8_t tag) {
  if (tag > 2) return std::nullopt;
  return static_cast<DenseMetric>(tag);
}

// Metric and dimension are taken from the arguments, not from the fields of the same name in
// `index`. The first sink error ends the write, and whatever the sinks already received stays with
// them.
Result<void> write_dense_hnsw_files(const DenseHnswByteSink& meta, const DenseHnswByteSink& graph,
                                    uint32_t dimension, DenseMetric metric,
                                    const DenseHnswIndex& index) {
  Bytes head;
  // The fields add up to 36 bytes with no gaps; load_dense_hnsw_meta reads them back at fixed
  // offsets, so order and widths must change in both places.
  head.insert(head.end(), kMagic.begin(), kMagic.end());
  put_le<uint32_t>(head, kDenseHnswVersion);
  put_le<uint64_t>(head, index.point_count);
  put_le<uint32_t>(head, index.entry_point);
  put_le<uint16_t>(head, index.max_level);
  put_le<uint16_t>(head, index.m);
  put_le<uint16_t>(head, index.ef_construction);
  put_le<uint8_t>(head, static_cast<uint8_t>(metric));
  put_le<uint8_t>(head, 0);
  put_le<uint32_t>(head, dimension);
  put_le<uint32_t>(head, 0);
  VS_TRY(meta(head));

  // Written in bounded chunks so that a large segment never holds a second
  // copy of its graph.
  constexpr size_t kChunk = 1 << 16;
  Bytes buf;
  buf.reserve(kChunk + kDenseHnswPointLen);
  // Hands the buffer over once it holds at least kChunk bytes, or whatever is left when forced. An
  // empty buffer never reaches the sink.
  auto flush = [&](const DenseHnswByteSink& sink, bool force) -> Result<void> {
    if (buf.empty() || (!force && buf.size() < kChunk)) return {};
    VS_TRY(sink(buf));
    buf.clear();
    return {};
  };
  // Each record takes 32 bytes, the last 6 of them zero padding, so read_dense_hnsw_point can find
  // a record by multiplication alone.
  for (const DenseHnswPoint& p : index.points) {
    put_le<uint64_t>(buf, p.node_id);
    put_le<uint64_t>(buf, p.vector_offset);
    put_le<uint64_t>(buf, p.graph_offset);
    put_le<uint16_t>(buf, p.level);
    put_le<uint16_t>(buf, 0);
    put_le<uint32_t>(buf, 0);
    VS_TRY(flush(meta, false));
  }
  // Both files share `buf`, so the remaining point records must leave it here; otherwise they
  // would end up at the start of the graph file.
  VS_TRY(flush(meta, true));
  for (size_t i = 0; i < index.points.size(); ++i) {
    const auto& lists = index.levels[i];
    // A point's lists lie back to back from level 0 upward, in the order build_dense_hnsw used to
    // sum graph_offset. Each takes 4 + 4 * count bytes, so lists of 3 and 2 entries take 16 and
    // 12.
    for (size_t l = 0; l <= index.points[i].level && l < lists.size(); ++l) {
      // The count has 16 bits. The builder's cap on m keeps a level-0 list at 65534 entries or
      // fewer.
      put_le<uint16_t>(buf, static_cast<uint16_t>(lists[l].size()));
      put_le<uint16_t>(buf, 0);
      for (uint64_t n : lists[l]) put_le<uint32_t>(buf, static_cast<uint32_t>(n));
      VS_TRY(flush(graph, false));
    }
  }
  return flush(graph, true);
}

// Both files empty means the segment has no index, which is not an error; just one empty is. Of
// the graph only the length is known here, so ranges inside it are checked later, by
// read_neighbor_list.
Result<std::optional<DenseHnswHeader>> load_dense_hnsw_meta(
    std::span<const uint8_t> meta, uint64_t graph_len, uint64_t dense_vector_count,
    const std::optional<DenseVectorConfig>& config) {
  if (meta.empty()) {
    if (graph_len == 0) return std::optional<DenseHnswHeader>{};
    return Err(together());
  }
  if (graph_len == 0) return Err(together());
  if (dense_vector_count == 0) return Err(corrupt("segment has dense HNSW files but no dense vectors"));
  // Must precede the fixed-offset reads below, which do no bounds checks of their own.
  if (meta.size() < kDenseHnswMetaHeaderLen) {
    return Err(corrupt(fmt::format("dense HNSW metadata too short: {} bytes", meta.size())));
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), meta.begin())) {
    const std::array<unsigned, 4> shown = {meta[0], meta[1], meta[2], meta[3]};
    return Err(corrupt(fmt::format("dense HNSW metadata has invalid magic [{}]", fmt::join(shown, ", "))));
  }
  const uint32_t version = get_le<uint32_t>(meta.data() + 4);
  if (version != kDenseHnswVersion) {
    return Err(corrupt(fmt::format("dense HNSW metadata version {} is unsupported (expected {})",
                                   version, kDenseHnswVersion)));
  }
  const uint8_t tag = meta[26];
  const std::optional<DenseMetric> metric = decode_dense_metric(tag);
  if (!metric) return Err(corrupt(fmt::format("invalid dense HNSW metric tag {}", tag)));
  DenseHnswHeader h;
  h.point_count = get_le<uint64_t>(meta.data() + 8);
  h.entry_point = get_le<uint32_t>(meta.data() + 16);
  h.max_level = get_le<uint16_t>(meta.data() + 20);
  h.m = get_le<uint16_t>(meta.data() + 22);
  h.ef_construction = get_le<uint16_t>(meta.data() + 24);
  h.metric = *metric;
  h.dimension = get_le<uint32_t>(meta.data() + 28);
  if (h.point_count == 0) return Err(corrupt("dense HNSW metadata has zero points"));
  if (h.point_count != dense_vector_count) {
    return Err(corrupt(fmt::format("dense HNSW point count {} does not match dense vector count {}",
                                   h.point_count, dense_vector_count)));
  }
  // The graph was built for one metric, dimension, m and ef_construction, so a configuration that
  // differs in any of them is refused rather than adapted to.
  if (!config) return Err(corrupt("dense HNSW files require DbOptions::dense_vector to be configured"));
  if (h.metric != config->metric) {
    return Err(corrupt(fmt::format("dense HNSW metric {} does not match configured metric {}",
                                   dense_metric_name(h.metric), dense_metric_name(config->metric))));
  }
  if (h.dimension != config->dimension) {
    return Err(corrupt(fmt::format("dense HNSW dimension {} does not match configured dimension {}",
                                   h.dimension, config->dimension)));
  }
  if (h.m != config->hnsw.m) {
    return Err(corrupt(fmt::format("dense HNSW m {} does not match configured m {}", h.m, config->hnsw.m)));
  }
  if (h.ef_construction != config->hnsw.ef_construction) {
    return Err(corrupt(fmt::format("dense HNSW ef_construction {} does not match configured ef_construction {}",
                                   h.ef_construction, config->hnsw.ef_construction)));
  }
  uint64_t expected = 0;
  // The count comes from the file, so the product is checked for overflow before it is compared
  // with the real size.
  if (__builtin_mul_overflow(h.point_count, kDenseHnswPointLen, &expected) ||
      __builtin_add_overflow(expected, kDenseHnswMetaHeaderLen, &expected)) {
    return Err(corrupt("dense HNSW metadata size overflow"));
  }
  // An exact match rejects both a truncated file and trailing bytes. Ten points need 320 bytes
  // after the header.
  if (meta.size() != expected) {
    return Err(corrupt(fmt::format("dense HNSW metadata size {} does not match expected {}",
                                   meta.size(), expected)));
  }
  if (h.entry_point >= h.point_count) {
    return Err(corrupt(fmt::format("dense HNSW entry point {} out of range for {} points",
                                   h.entry_point, h.point_count)));
  }
  return std::optional<DenseHnswHeader>{h};
}

Result<DenseHnswPoint> read_dense_hnsw_point(std::span<const uint8_t> meta, uint64_t index) {
  // An index so large that its record offset wraps reads as out of range.
  uint64_t base = 0;
  if (__builtin_mul_overflow(index, kDenseHnswPointLen, &base) ||
      __builtin_add_overflow(base, kDenseHnswMetaHeaderLen, &base) || base > UINT64_MAX - 32) {
    // Leaves room to add the field offsets below without wrapping, while still lying far beyond
    // any real file, so the first read_at fails.
    base = UINT64_MAX - 32;
  }
  DenseHnswPoint p;
  p.node_id = VS_TRY(read_at<uint64_t>(meta, base, "u64"));
  p.vector_offset = VS_TRY(read_at<uint64_t>(meta, base + 8, "u64"));
  p.graph_offset = VS_TRY(read_at<uint64_t>(meta, base + 16, "u64"));
  p.level = VS_TRY(read_at<uint16_t>(meta, base + 24, "u16"));
  return p;
}

// Lists have no index of their own, so the walk steps over each lower level by its count. From
// offset 100 with 3 entries at level 0, level 1 starts at 116 and its entries at 120.
Result<NeighborList> read_neighbor_list(std::span<const uint8_t> graph, uint64_t graph_offset,
                                        uint16_t level, uint64_t wanted) {
  // A point has no list above its own top level; the result is empty and the graph is not touched.
  // It also bounds the loop below to at most level + 1 passes.
  if (wanted > level) return NeighborList{};
  const uint64_t len = graph.size();
  uint64_t o = graph_offset;
  for (uint64_t l = 0;; ++l) {
    if (o > UINT64_MAX - 2) return Err(corrupt("dense HNSW u16 offset overflow"));
    if (o + 2 > len) {
      return Err(corrupt(fmt::format("u16 read at offset {} exceeds data length {}", o, len)));
    }
    if (o > UINT64_MAX - 4) return Err(corrupt("dense HNSW neighbor header overflow"));
    const uint64_t count = get_le<uint16_t>(graph.data() + o);
    const uint64_t start = o + 4;
    // The count is at most 65535, so 4 * count cannot overflow and only the addition needs a
    // check.
    if (start > UINT64_MAX - 4 * count) return Err(corrupt("dense HNSW neighbor range overflow"));
    const uint64_t end = start + 4 * count;
    if (end > len) {
      return Err(corrupt(fmt::format("dense HNSW neighbor range [{}, {}) exceeds graph length {}",
                                     start, end, len)));
    }
    // Returned only after the whole range was found to lie inside the graph; the offset points
    // past the 4-byte list header, at the first entry.
    if (l == wanted) return NeighborList{start, count};
    o = end;
  }
}

// `j` must be below list.count. The checks here cover only the end of the graph, so a larger `j`
// could read bytes belonging to the next list.
Result<uint32_t> read_neighbor_entry(std::span<const uint8_t> graph, const NeighborList& list,
                                     uint64_t j) {
  uint64_t p = 0;
  if (__builtin_mul_overflow(j, uint64_t{4}, &p) || __builtin_add_overflow(p, list.offset, &p) ||
      p > UINT64_MAX - 4) {
    return Err(corrupt("dense HNSW u32 offset overflow"));
  }
  if (p + 4 > graph.size()) {
    return Err(corrupt(fmt::format("u32 read at offset {} exceeds data length {}", p, graph.size())));
  }
  return get_le<uint32_t>(graph.data() + p);
}

// Returns a view into `blob` without copying, so the blob must outlive the span. Dimension 3 at
// offset 8 covers bytes 8 to 20, end excluded.
Result<std::span<const float>> dense_vector_slice(std::span<const uint8_t> blob,
                                                  uint64_t vector_offset, uint64_t dimension) {
  // From 2^62 components on, 4 * dimension would wrap to a small number and pass the range check.
  if (dimension >= (uint64_t{1} << 62)) return Err(corrupt("dense HNSW vector byte count overflow"));
  const uint64_t bytes = 4 * dimension;
  if (vector_offset > UINT64_MAX - bytes) return Err(corrupt("dense HNSW dense vector range overflow"));
  const uint64_t end = vector_offset + bytes;
  if (end > blob.size()) {
    return Err(corrupt(fmt::format("dense vector range [{}, {}) exceeds dense blob length {}",
                                   vector_offset, end, blob.size())));
  }
  const uint8_t* start = blob.data() + vector_offset;
  // Tests the address in memory, not the offset, so the result also depends on where the blob
  // itself begins.
  if (reinterpret_cast<uintptr_t>(start) % alignof(float) != 0) {
    return Err(corrupt(fmt::format("dense vector offset {} is not aligned for f32", vector_offset)));
  }
  static_assert(std::endian::native == std::endian::little, "stored floats are read in place");
  return std::span<const float>(reinterpret_cast<const float*>(start), static_cast<size_t>(dimension));
}

}  // namespace velstrand
