/*
 * Encodes live records, deletion marks and vectors into the packed components of a segment. The
 * record writers come first: they return the offset and length of each record, and the metadata
 * writers look these up by position, so both must get the same records in the same order. Each
 * component goes through write_packed, which opens it, lets a body stream fields into a sink and
 * then finishes it. Single puts are not checked; bodies read the sink's status at intervals and
 * stop at an error.
 */
#include "segment/flush_record_components.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/prop_codec.h"
#include "memtable/memtable_listings.h"
#include "segment/flush_index_inputs.h"
#include "segment/index_component_writer.h"
#include "segment/packed_field_sink.h"
#include "segment/segment_layout.h"
#include "segment/segment_manifest.h"

namespace velstrand {
namespace {

// Limit for lengths and counts stored in four bytes, tested before they are narrowed.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Runs `body` between opening and finishing one component. An error from the body or the sink
// returns early, before the component is finished, so no ComponentRecord exists for a partial
// payload. The fingerprint comes from the kind's semantic name alone, with no parameters.
template <typename Body>
Result<ComponentRecord> write_packed(PackedSegmentWriter& writer, ComponentKindCode kind,
                                     std::vector<ComponentDependency> deps, Body&& body) {
  const ComponentContract& contract = kind_contract(kind);
  const uint64_t fingerprint = semantic_fingerprint(contract.semantic_name);
  PackedComponentWriter component = VS_TRY(start_packed_component(writer));
  PackedFieldSink sink(component);
  VS_TRY(body(sink));
  // Must come before the component is moved away below, because the sink was built on it.
  VS_TRY(sink.finish());
  return finish_packed_component(std::move(component), kind, std::move(deps), fingerprint,
                                 contract.requirement, contract.trust_class);
}

// Writes a four-byte length followed by the encoded map. The length is known only after encoding,
// so a zero holds its place and is overwritten at the end. The place is kept as an index because
// `out` may reallocate while it grows. With the length at 40 and a 5-byte map, `out` ends at 49
// and 49 - 40 - 4 gives 5.
Result<void> append_props(const PropMap& props, Bytes& out) {
  const size_t len_at = out.size();
  append_le<uint32_t>(out, 0);
  auto encoded = encode_props_msgpack(props, out);
  if (!encoded) return Err(serialization_error_from_msgpack(encoded.error()));
  const uint64_t len = out.size() - len_at - 4;
  if (len > kU32Max) return Err(stored_width_error("property map length", len, kU32Max));
  const uint32_t len32 = static_cast<uint32_t>(len);
  std::memcpy(out.data() + len_at, &len32, 4);
  return {};
}

// Encodes records[begin, end) in parallel: with `window` null only their
// lengths are noted in `locations`; otherwise each record is placed at its
// offset (relative to records[begin]) in `window`. The error of the lowest
// failing row wins, as in a sequential pass. Isolated: while it waits, this
// thread must not pick up the collectors running beside the build (they
// would hold up the container stream).
template <typename Record, typename Encode>
Result<void> encode_records_parallel(std::span<const Record> records, size_t begin, size_t end,
                                     Encode& encode, RecordLocations& locations, Bytes* window) {
  std::mutex error_mu;
  std::optional<std::pair<size_t, EngineError>> first_error;
  // Offsets in `locations` count from the start of the payload, while the window starts at its
  // first record; subtracting this converts one to the other. The range test avoids reading
  // locations[begin] when there are no records.
  const uint64_t base = window != nullptr && begin < end ? locations[begin].offset : 0;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, 1024), [&](const auto& range) {
      // Shared by the rows of one range to save allocations. `encode` therefore has to clear it
      // first, as both record encoders do; otherwise lengths would add up from row to row.
      Bytes local;
      for (size_t i = range.begin(); i < range.end(); ++i) {
        Result<void> encoded = encode(records[i], local);
        if (encoded && local.size() > kU32Max) {
          encoded = Err(stored_width_error("record length", local.size(), kU32Max));
        }
        // The index with the first pass's offsets is already written by now, and each slot in the
        // window is exactly that long. A record of another length would spill into its neighbour
        // or leave a gap.
        if (encoded && window != nullptr && local.size() != locations[i].len) {
          encoded = Err(EngineError::corrupt_record("record encoding changed between passes"));
        }
        if (!encoded) {
          std::lock_guard lock(error_mu);
          if (!first_error || i < first_error->first) first_error.emplace(i, encoded.error());
          // Ends this range only; other ranges carry on. Since a range runs upwards, its first
          // failure is its lowest, and the minimum over the ranges is the lowest overall.
          return;
        }
        if (window == nullptr) {
          // Each row belongs to one range, so elements and window slots are written without a
          // lock.
          locations[i].len = static_cast<uint32_t>(local.size());
        } else {
          std::memcpy(window->data() + (locations[i].offset - base), local.data(), local.size());
        }
      }
    });
  });
  if (first_error) return Err(std::move(first_error->second));
  return {};
}

// Count, id index, then the records. Each record is encoded once to learn
// its length (for the index, which comes first) and once more to write it,
// in windows of at most kRecordWindowBytes encoded in parallel and then
// streamed, so the record area is never in memory as a whole.
inline constexpr uint64_t kRecordWindowBytes = 8u << 20;

template <typename Record, typename Encode>
Result<RecordLocations> write_records(PackedSegmentWriter& writer, ComponentKindCode kind,
                                      std::span<const Record> records, Encode&& encode) {
  RecordLocations locations(records.size());
  VS_TRY(encode_records_parallel(records, 0, records.size(), encode, locations, nullptr));
  const uint64_t n = records.size();
  // The records start behind the count and the index. With two records of 100 and 50 bytes and the
  // 16-byte index rows written below, the offsets are 8 + 32 = 40 and 140.
  uint64_t offset = 8 + kRecordIndexRowLen * n;
  for (RecordLocation& l : locations) {
    l.offset = offset;
    offset += l.len;
  }
  Bytes window;
  auto body = [&](PackedFieldSink& sink) -> Result<void> {
    sink.put<uint64_t>(n);
    for (size_t i = 0; i < records.size(); ++i) {
      sink.put<uint64_t>(records[i].id);
      sink.put<uint64_t>(locations[i].offset);
    }
    // Stops before the second encoding pass if the index could not be written.
    VS_TRY(sink.status());
    size_t begin = 0;
    while (begin < records.size()) {
      // A window takes its first record whatever its size, so the loop always advances and a
      // record above the limit gets a window of its own. Records of 5, 3 and 1 MiB make two
      // windows: 5 + 3 just fits, and the last goes alone.
      size_t end = begin + 1;
      uint64_t bytes = locations[begin].len;
      while (end < records.size() && bytes + locations[end].len <= kRecordWindowBytes) {
        bytes += locations[end++].len;
      }
      // Bytes left from the previous window need no clearing: the records lie back to back and
      // their lengths add up to exactly this size.
      window.resize(bytes);
      VS_TRY(encode_records_parallel(records, begin, end, encode, locations, &window));
      sink.bytes(window);
      VS_TRY(sink.status());
      begin = end;
    }
    return {};
  };
  VS_TRY(write_packed(writer, kind, {}, body));
  return locations;
}

}  // namespace

// Neither the id nor the write sequence is in the record; the id is in the index, and both are in
// the metadata rows. Two labels and a 3-byte key take 1 + 8 + 2 + 3 bytes, then 20 for the times
// and the weight, so the property length starts at byte 34.
Result<void> encode_node_record(const NodeRecord& node, Bytes& out) {
  out.clear();
  // Keeps the two-byte key length below from being cut off.
  if (node.key.size() > kMaxNodeKeyBytes) return Err(node_key_too_long_error());
  append_le<uint8_t>(out, node.labels.len);
  for (LabelId label : node.labels) append_le<uint32_t>(out, label);
  append_le<uint16_t>(out, static_cast<uint16_t>(node.key.size()));
  out.insert(out.end(), node.key.begin(), node.key.end());
  append_le<int64_t>(out, node.created_at);
  append_le<int64_t>(out, node.updated_at);
  append_le<float>(out, node.weight);
  return append_props(node.props, out);
}

// The fields before the properties have fixed widths, so the property length is at byte 56 in
// every edge record.
Result<void> encode_edge_record(const EdgeRecord& edge, Bytes& out) {
  out.clear();
  append_le<uint64_t>(out, edge.from_id);
  append_le<uint64_t>(out, edge.to_id);
  append_le<uint32_t>(out, edge.label_id);
  append_le<int64_t>(out, edge.created_at);
  append_le<int64_t>(out, edge.updated_at);
  append_le<float>(out, edge.weight);
  append_le<int64_t>(out, edge.valid_from);
  append_le<int64_t>(out, edge.valid_to);
  return append_props(edge.props, out);
}

Result<RecordLocations> write_node_records(PackedSegmentWriter& writer,
                                           std::span<const NodeRecord> nodes) {
  return write_records(writer, ComponentKindCode::NodeRecords, nodes,
                       [](const NodeRecord& r, Bytes& out) { return encode_node_record(r, out); });
}

Result<RecordLocations> write_edge_records(PackedSegmentWriter& writer,
                                           std::span<const EdgeRecord> edges) {
  return write_records(writer, ComponentKindCode::EdgeRecords, edges,
                       [](const EdgeRecord& r, Bytes& out) { return encode_edge_record(r, out); });
}

// Payload order is header, one fixed row per node, n + 1 label offsets, then the label ids.
// `locations` must come from write_node_records for these same nodes.
Result<void> write_node_metadata(PackedSegmentWriter& writer, std::span<const NodeRecord> nodes,
                                 const RecordLocations& locations) {
  const uint64_t n = nodes.size();
  uint64_t fixed_end = 0, label_region = 0;
  if (__builtin_mul_overflow(n, uint64_t{kNodeMetadataRowLen}, &fixed_end) ||
      __builtin_add_overflow(fixed_end, kNodeMetadataHeaderLen, &fixed_end)) {
    return Err(EngineError::corrupt_record("node metadata offset overflow"));
  }
  // Equals fixed_end plus the offset table. Header and rows are 48 bytes each as written below, so
  // the sum is 48n + 48 + 8(n + 1) = 56n + 56. For two nodes, fixed_end is 144 and the labels
  // start at 168. A change to the row or header width has to change this 56 too.
  if (__builtin_mul_overflow(n, uint64_t{56}, &label_region) ||
      __builtin_add_overflow(label_region, uint64_t{56}, &label_region)) {
    return Err(EngineError::corrupt_record("node metadata label ID offset overflow"));
  }
  uint64_t label_count = 0;
  for (const NodeRecord& r : nodes) label_count += r.labels.len;

  auto body = [&](PackedFieldSink& sink) -> Result<void> {
    sink.put<uint64_t>(n);
    sink.put<uint16_t>(kNodeMetadataRowLen);
    sink.put<uint16_t>(kNodeMetadataLabelOffsetLen);
    sink.put<uint32_t>(0);
    sink.put<uint64_t>(kNodeMetadataHeaderLen);
    sink.put<uint64_t>(fixed_end);
    sink.put<uint64_t>(label_region);
    sink.put<uint64_t>(label_count);
    for (size_t i = 0; i < nodes.size(); ++i) {
      const NodeRecord& r = nodes[i];
      sink.put<uint64_t>(r.id);
      sink.put<uint64_t>(locations[i].offset);
      sink.put<uint32_t>(locations[i].len);
      sink.put<int64_t>(r.updated_at);
      sink.put<float>(r.weight);
      // Loses nothing: write_node_records has already failed on a longer key before `locations`
      // could exist.
      sink.put<uint16_t>(static_cast<uint16_t>(r.key.size()));
      sink.put<uint64_t>(r.write_seq);
      sink.put<uint32_t>(0);
      sink.put<uint16_t>(0);
    }
    VS_TRY(sink.status());
    // Offsets count labels, not bytes, and node i owns the range from entry i to entry i + 1.
    // Label counts 2, 0, 1 give 0, 2, 2, 3; the extra last entry equals label_count and closes the
    // final node's range.
    uint64_t running = 0;
    sink.put<uint64_t>(running);
    for (const NodeRecord& r : nodes) {
      running += r.labels.len;
      sink.put<uint64_t>(running);
    }
    for (const NodeRecord& r : nodes) {
      for (LabelId label : r.labels) sink.put<uint32_t>(label);
    }
    return sink.status();
  };
  VS_TRY(write_packed(writer, ComponentKindCode::NodeMetadata, {}, body));
  return {};
}

// A count and then rows of 80 bytes, so row i starts at 8 + 80i. The creation time is not repeated
// here; it is only in the edge record.
Result<void> write_edge_metadata(PackedSegmentWriter& writer, std::span<const EdgeRecord> edges,
                                 const RecordLocations& locations) {
  VS_TRY(write_packed(writer, ComponentKindCode::EdgeMetadata, {}, [&](PackedFieldSink& sink) {
    sink.put<uint64_t>(edges.size());
    for (size_t i = 0; i < edges.size(); ++i) {
      const EdgeRecord& e = edges[i];
      sink.put<uint64_t>(e.id);
      sink.put<uint64_t>(locations[i].offset);
      sink.put<uint32_t>(locations[i].len);
      sink.put<uint64_t>(e.from_id);
      sink.put<uint64_t>(e.to_id);
      sink.put<uint32_t>(e.label_id);
      sink.put<int64_t>(e.updated_at);
      sink.put<float>(e.weight);
      sink.put<int64_t>(e.valid_from);
      sink.put<int64_t>(e.valid_to);
      sink.put<uint64_t>(e.write_seq);
      sink.put<uint32_t>(0);
    }
    return sink.status();
  }));
  return {};
}

Result<void> write_tombstones(PackedSegmentWriter& writer, const Memtable& memtable) {
  using Marks = std::vector<std::pair<uint64_t, DeletionMark>>;
  // Sorting by id makes the output independent of the order in which the memtable hands out its
  // marks.
  auto sorted = [](TombstoneMarks marks) {
    Marks v(marks.begin(), marks.end());
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return v;
  };
  const Marks nodes = sorted(memtable_node_tombstones(memtable));
  const Marks edges = sorted(memtable_edge_tombstones(memtable));
  VS_TRY(write_packed(writer, ComponentKindCode::Tombstones, {}, [&](PackedFieldSink& sink) {
    sink.put<uint64_t>(nodes.size() + edges.size());
    // Node marks come before edge marks, each group ascending by id. Rows take 25 bytes, so after
    // two node marks the edge rows start at 8 + 50 = 58. The pairs hold pointers, so neither list
    // is copied.
    for (const auto& [kind, marks] : {std::pair{kTombstoneKindNode, &nodes},
                                      std::pair{kTombstoneKindEdge, &edges}}) {
      for (const auto& [id, mark] : *marks) {
        sink.put<uint8_t>(kind);
        sink.put<uint64_t>(id);
        sink.put<int64_t>(mark.deleted_at);
        sink.put<uint64_t>(mark.seq);
      }
    }
    return sink.status();
  }));
  return {};
}

// A first pass gives each vector its byte offset within its blob; the metadata and the blobs are
// then written from that plan.
Result<void> write_vector_components(PackedSegmentWriter& writer,
                                     std::span<const NodeRecord> nodes,
                                     const SegmentSourceDigests& digests) {
  // One per node, with all fields zero for a node without vectors, so row i of the metadata
  // belongs to node i.
  struct Source {
    uint64_t dense_offset = 0;
    uint64_t sparse_offset = 0;
    uint32_t dense_len = 0;
    uint32_t sparse_count = 0;
    uint8_t flags = 0;
  };
  std::vector<Source> sources(nodes.size());
  uint64_t dense_running = 0, sparse_running = 0;
  bool any_dense = false, any_sparse = false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeRecord& r = nodes[i];
    Source& s = sources[i];
    if (r.dense_vector) {
      const uint64_t len = r.dense_vector->size();
      if (len > kU32Max) return Err(stored_width_error("dense vector length", len, kU32Max));
      // The flag, not the length, tells an empty vector from an absent one.
      s.flags |= kNodeVectorFlagDense;
      s.dense_offset = dense_running;
      s.dense_len = static_cast<uint32_t>(len);
      // Only the running sum can overflow, as the length was just limited to 32 bits. Dense
      // lengths 3, none and 2 give offsets 0 and 12 and a total of 20 bytes.
      if (__builtin_add_overflow(dense_running, 4 * len, &dense_running)) {
        return Err(EngineError::corrupt_record("dense vector blob offset overflow"));
      }
      any_dense = true;
    }
    if (r.sparse_vector) {
      const uint64_t count = r.sparse_vector->size();
      if (count > kU32Max) return Err(stored_width_error("sparse vector length", count, kU32Max));
      s.flags |= kNodeVectorFlagSparse;
      s.sparse_offset = sparse_running;
      s.sparse_count = static_cast<uint32_t>(count);
      // An entry takes 8 bytes: a four-byte dimension and a four-byte weight.
      if (__builtin_add_overflow(sparse_running, 8 * count, &sparse_running)) {
        return Err(EngineError::corrupt_record("sparse vector blob offset overflow"));
      }
      any_sparse = true;
    }
  }
  // Without any vector no component is written at all, not even empty metadata.
  if (!any_dense && !any_sparse) return {};

  // Written before the blobs because they list its component id as a dependency, and that id is
  // known only once it is finished.
  const ComponentRecord meta = VS_TRY(write_packed(
      writer, ComponentKindCode::NodeVectorMetadata, {digests.dependency(0)},
      [&](PackedFieldSink& sink) {
        sink.put<uint64_t>(sources.size());
        for (const Source& s : sources) {
          sink.put<uint8_t>(s.flags);
          sink.put<uint8_t>(0);
          sink.put<uint16_t>(0);
          sink.put<uint64_t>(s.dense_offset);
          sink.put<uint32_t>(s.dense_len);
          sink.put<uint64_t>(s.sparse_offset);
          sink.put<uint32_t>(s.sparse_count);
        }
        return sink.status();
      }));
  const std::vector<ComponentDependency> blob_deps = {
      digests.dependency(0), ComponentRefDependency{meta.kind, meta.component_id}};
  if (any_dense) {
    auto body = [&](PackedFieldSink& sink) -> Result<void> {
                          // Must visit the nodes in the order of the offset pass, since the blob
                          // holds no ids or lengths of its own.
                          for (const NodeRecord& r : nodes) {
                            if (!r.dense_vector) continue;
                            for (float v : *r.dense_vector) sink.put<float>(v);
                            VS_TRY(sink.status());
                          }
                          return {};
                        };
    VS_TRY(write_packed(writer, ComponentKindCode::NodeDenseVectorBlob, blob_deps, body));
  }
  if (any_sparse) {
    auto body = [&](PackedFieldSink& sink) -> Result<void> {
                          for (const NodeRecord& r : nodes) {
                            if (!r.sparse_vector) continue;
                            // Dimensions and weights alternate, matching the 8 bytes per entry
                            // counted above.
                            for (const auto& [dim, weight] : *r.sparse_vector) {
                              sink.put<uint32_t>(dim);
                              sink.put<float>(weight);
                            }
                            VS_TRY(sink.status());
                          }
                          return {};
                        };
    VS_TRY(write_packed(writer, ComponentKindCode::NodeSparseVectorBlob, blob_deps, body));
  }
  return {};
}

}  // namespace velstrand
