// The record-bearing components of a flushed segment.
#include "segment/write/flush_record_components.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/prop_codec.h"
#include "memtable/memtable_listings.h"
#include "segment/format/segment_layout.h"
#include "segment/format/segment_manifest.h"
#include "segment/read/segment_metadata.h"
#include "segment/write/flush_index_inputs.h"
#include "segment/write/index_component_writer.h"
#include "segment/write/packed_component_body.h"
#include "segment/write/packed_field_sink.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

// Upper bound for lengths and counts stored as u32. Values are compared with it as uint64_t before
// the narrowing cast, so an oversized one becomes an error rather than a wrapped number.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Appends a u32 length and then the msgpack map to whatever `out` already holds. On failure `out`
// keeps the placeholder and possibly partial bytes, so the caller must discard it.
Result<void> append_props(const PropMap& props, Bytes& out) {
  // The length is known only after encoding, so four zero bytes hold its place and are overwritten
  // at the end. An index is kept rather than a pointer because encoding may reallocate the buffer.
  // With 10 bytes already in `out` and a 3-byte map, the final size is 17 and the length is 17 -
  // 10 - 4 = 3.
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

// Records are encoded once, in blocks of kRecordBlockLen consecutive
// records, each block into its own buffer.
inline constexpr size_t kRecordBlockLen = 4096;

// Encodes every record in parallel, noting each one's length in
// `locations`. The error of the lowest failing row wins, as in a sequential
// pass. Isolated: while it waits, this thread must not pick up the
// collectors running beside the build (they would hold up the container
// stream).
template <typename Record, typename Encode>
Result<std::vector<Bytes>> encode_record_blocks(std::span<const Record> records, Encode& encode,
                                                RecordLocations& locations) {
  // Rounds up, so a short last block still gets a buffer: 4096 records make one block, 4097 make
  // two and none make zero.
  std::vector<Bytes> blocks((records.size() + kRecordBlockLen - 1) / kRecordBlockLen);
  // Lock order: ARCHITECTURE.md (a leaf).
  std::mutex error_mu;
  // Row index and error of the lowest failure so far, guarded by `error_mu`. A failing range stops
  // at its own first bad row while the other ranges run on, so a lower row found later can still
  // replace it.
  std::optional<std::pair<size_t, EngineError>> first_error;
  par::isolate([&] {
    par::for_each_range(0, blocks.size(), 1, [&](size_t first, size_t last) {
      // Scratch buffer reused for the records of this range. The encoder must clear it on entry,
      // as both record encoders here do; otherwise a record's length would include the bytes of
      // the one before.
      Bytes local;
      for (size_t b = first; b < last; ++b) {
        Bytes& out = blocks[b];
        const size_t end = std::min(records.size(), (b + 1) * kRecordBlockLen);
        for (size_t i = b * kRecordBlockLen; i < end; ++i) {
          Result<void> encoded = encode(records[i], local);
          if (encoded && local.size() > kU32Max) {
            encoded = Err(stored_width_error("record length", local.size(), kU32Max));
          }
          if (!encoded) {
            std::lock_guard lock(error_mu);
            if (!first_error || i < first_error->first) first_error.emplace(i, encoded.error());
            return;
          }
          // No lock is needed: each row belongs to one block and each block to one range, so no
          // two threads write the same element of `locations` or the same buffer.
          locations[i].len = static_cast<uint32_t>(local.size());
          out.insert(out.end(), local.begin(), local.end());
        }
      }
    });
  });
  if (first_error) return Err(std::move(first_error->second));
  return blocks;
}

// Count, id index, then the records. The index comes first and needs every
// record's length, so all records are encoded before the first is written;
// each block's buffer is released as soon as it is streamed.
template <typename Record, typename Encode>
Result<RecordLocations> write_records(PackedSegmentWriter& writer, ComponentKindCode kind,
                                      std::span<const Record> records, Encode&& encode) {
  RecordLocations locations(records.size());
  std::vector<Bytes> blocks = VS_TRY(encode_record_blocks(records, encode, locations));
  const uint64_t n = records.size();
  // The first record starts after the 8-byte count and the index. kRecordIndexRowLen has to equal
  // the 16 bytes of id and offset written per row below. With two records of 100 and 50 bytes the
  // offsets are 8 + 32 = 40 and 140.
  uint64_t offset = 8 + kRecordIndexRowLen * n;
  for (RecordLocation& l : locations) {
    l.offset = offset;
    offset += l.len;
  }
  // The body can produce its bytes only once, because it empties the blocks as it goes.
  auto body = [&](PackedFieldSink& sink) -> Result<void> {
    sink.put<uint64_t>(n);
    for (size_t i = 0; i < records.size(); ++i) {
      sink.put<uint64_t>(records[i].id);
      sink.put<uint64_t>(locations[i].offset);
    }
    // The puts report nothing themselves; a failure is picked up from the sink's status, here
    // before any record is streamed.
    VS_TRY(sink.status());
    for (Bytes& block : blocks) {
      sink.bytes(block);
      VS_TRY(sink.status());
      // Swapping with a temporary gives the memory back at once, whereas clear() would keep the
      // capacity until the whole component is written.
      Bytes().swap(block);
    }
    return {};
  };
  VS_TRY(write_packed_component_deferred(writer, kind, {}, body));
  return locations;
}

}  // namespace

// Lays out label count, labels, key length, key, timestamps, weight and properties. The node id is
// not in the record; the component's index holds it. With 2 labels and a 2-byte key the timestamps
// start at 1 + 8 + 2 + 2 = 13 and the property length at 33.
Result<void> encode_node_record(const NodeRecord& node, Bytes& out) {
  out.clear();
  // Checked before the length is narrowed to u16 below. Metadata rows built from the same nodes
  // rely on this check too, since they repeat the cast.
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

// The field order and widths must stay identical to the streamed StoredEdge form below and to
// kEdgeRecordFixedLen, because both writers fill the same component kind. As with nodes, the id
// lives in the index only.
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

// Records, index rows and the returned locations all follow the order of `nodes`; nothing is
// sorted here. Pass the same span, unchanged, to write_node_metadata together with the result.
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

namespace {

// Every edge record up to its properties: from, to, label, created_at,
// updated_at, weight, valid_from, valid_to, then the u32 properties length.
constexpr uint64_t kEdgeRecordFixedLen = 8 + 8 + 4 + 8 + 8 + 4 + 8 + 8 + 4;

// The stored form of a map without entries, which an edge stored without
// properties holds in its record.
std::span<const uint8_t> empty_props_msgpack() {
  // Encoded once, on the first call; C++ makes that initialization thread-safe. The static storage
  // keeps the returned span valid after the call.
  static const Bytes bytes = [] {
    Bytes b;
    (void)encode_props_msgpack(PropMap{}, b);
    return b;
  }();
  return bytes;
}

}  // namespace

// Works in two passes over `edges`: the first fixes every length and offset, the second streams
// the bytes. Both must choose the same property source for a row, in the same order of preference:
// the kept map, then the stored bytes, then the empty map. A mismatch would shift every later
// record away from its indexed offset.
Result<RecordLocations> write_edge_records(PackedSegmentWriter& writer,
                                           std::span<const StoredEdge> edges) {
  // The lengths are known from the borrowed bytes, so the id index is
  // written first and each record is streamed straight from the memtable:
  // nothing is decoded, and no record buffer is filled only to be copied.
  // A map without a stored form (rare: it never passed the log) is encoded
  // here first, its error reported at its row.
  const uint64_t n = edges.size();
  RecordLocations locations(n);
  // Property bytes of the rows with a kept map, appended in row order. The streaming pass relies
  // on that order to consume them one after another.
  std::vector<std::pair<uint64_t, Bytes>> encoded;
  uint64_t offset = 8 + kRecordIndexRowLen * n;
  for (uint64_t i = 0; i < n; ++i) {
    const StoredEdge& e = edges[i];
    uint64_t props_len = e.props_bytes;
    if (e.kept != nullptr) {
      Bytes props;
      VS_TRY(append_props(*e.kept, props));
      // Drops the length prefix that append_props wrote, since the streaming pass writes its own.
      // Going through append_props still gives the same width check and error conversion as the
      // other writer.
      props.erase(props.begin(), props.begin() + 4);
      props_len = props.size();
      encoded.emplace_back(i, std::move(props));
    } else if (e.props_bytes == 0) {
      props_len = empty_props_msgpack().size();
    }
    if (props_len > kU32Max) {
      return Err(stored_width_error("property map length", props_len, kU32Max));
    }
    const uint64_t len = kEdgeRecordFixedLen + props_len;
    // A second check is needed because the fixed part adds 60 bytes: a map of 4294967236 bytes
    // passes the test above but makes a record of 4294967296, one more than u32 can hold.
    if (len > kU32Max) return Err(stored_width_error("record length", len, kU32Max));
    // For two edges the first offset is 8 + 32 = 40. If the first edge has 10 bytes of properties
    // its record takes 70, so the second starts at 110.
    locations[i] = RecordLocation{offset, static_cast<uint32_t>(len)};
    offset += len;
  }
  auto body = [&](PackedFieldSink& sink) -> Result<void> {
    sink.put<uint64_t>(n);
    for (uint64_t i = 0; i < n; ++i) {
      sink.put<uint64_t>(edges[i].id);
      sink.put<uint64_t>(locations[i].offset);
    }
    VS_TRY(sink.status());
    // Moves forward once per row with a kept map, in step with the order in which the first pass
    // filled `encoded`.
    size_t next_encoded = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const StoredEdge& e = edges[i];
      // The size of this span must agree with the `props_bytes` counted in the first pass, as the
      // offsets already written depend on it.
      std::span<const uint8_t> props = e.props_span();
      if (e.kept != nullptr) {
        props = encoded[next_encoded++].second;
      } else if (props.empty()) {
        props = empty_props_msgpack();
      }
      sink.put<uint64_t>(e.from_id);
      sink.put<uint64_t>(e.to_id);
      sink.put<uint32_t>(e.label_id);
      sink.put<int64_t>(e.created_at);
      sink.put<int64_t>(e.updated_at);
      sink.put<float>(e.weight);
      sink.put<int64_t>(e.valid_from);
      sink.put<int64_t>(e.valid_to);
      sink.put<uint32_t>(static_cast<uint32_t>(props.size()));
      sink.bytes(props);
      // Looks at the status after every 4096th record, at i = 4095, 8191 and so on, so a failed
      // write ends the loop early without a test per record. The final return covers the
      // remainder.
      if ((i & 4095) == 4095) VS_TRY(sink.status());
    }
    return sink.status();
  };
  VS_TRY(write_packed_component_deferred(writer, ComponentKindCode::EdgeRecords, {}, body));
  return locations;
}

// Writes a header, fixed-width rows, a table of label offsets and then the label ids. `row_at` is
// called four times per index, in separate passes, so it must return the same row every time and
// should be cheap.
Result<void> write_node_metadata_rows(PackedSegmentWriter& writer, uint64_t n,
                                      absl::FunctionRef<NodeMetadataRow(uint64_t)> row_at) {
  uint64_t fixed_end = 0, label_region = 0;
  // End of the fixed rows, which is also where the label offset table begins. An overflow is
  // refused before anything is written.
  if (__builtin_mul_overflow(n, uint64_t{kNodeMetadataRowLen}, &fixed_end) ||
      __builtin_add_overflow(fixed_end, kNodeMetadataHeaderLen, &fixed_end)) {
    return Err(EngineError::corrupt_record("node metadata offset overflow"));
  }
  // Start of the label ids, past the n + 1 eight-byte label offsets. The header below is 48 bytes,
  // and the one extra offset brings the constant part to 56. For n = 2 the labels start at 56 * 2
  // + 56 = 168.
  if (__builtin_mul_overflow(n, uint64_t{56}, &label_region) ||
      __builtin_add_overflow(label_region, uint64_t{56}, &label_region)) {
    return Err(EngineError::corrupt_record("node metadata label ID offset overflow"));
  }
  // The header carries the total and is streamed first, so the labels are counted in a pass of
  // their own.
  uint64_t label_count = 0;
  for (uint64_t i = 0; i < n; ++i) label_count += row_at(i).labels.len;

  auto body = [&](PackedFieldSink& sink) -> Result<void> {
    sink.put<uint64_t>(n);
    sink.put<uint16_t>(kNodeMetadataRowLen);
    sink.put<uint16_t>(kNodeMetadataLabelOffsetLen);
    sink.put<uint32_t>(0);
    sink.put<uint64_t>(kNodeMetadataHeaderLen);
    sink.put<uint64_t>(fixed_end);
    sink.put<uint64_t>(label_region);
    sink.put<uint64_t>(label_count);
    for (uint64_t i = 0; i < n; ++i) {
      put_fixed_fields(sink, row_at(i), kNodeMetadataFixedFields);
      // Six zero bytes complete the row. The fixed fields and this filler together must come to
      // kNodeMetadataRowLen, or the region offsets in the header would point to the wrong place.
      sink.put<uint32_t>(0);
      sink.put<uint16_t>(0);
    }
    VS_TRY(sink.status());
    // Running totals in label ids, not bytes, with a leading zero. Rows with 2, 0 and 1 labels
    // give 0, 2, 2, 3, so row i owns the ids from entry i up to entry i + 1, and equal neighbours
    // mean no labels.
    uint64_t running = 0;
    sink.put<uint64_t>(running);
    for (uint64_t i = 0; i < n; ++i) {
      running += row_at(i).labels.len;
      sink.put<uint64_t>(running);
    }
    for (uint64_t i = 0; i < n; ++i) {
      // `row_at` returns a temporary, but binding the loop's range to its `labels` member keeps
      // the whole row alive until the inner loop ends.
      for (LabelId label : row_at(i).labels) sink.put<uint32_t>(label);
    }
    return sink.status();
  };
  VS_TRY(write_packed_component_deferred(writer, ComponentKindCode::NodeMetadata, {}, body));
  return {};
}

// Simpler than the node form: a count and then fixed rows, each closed by four zero bytes.
// `row_at` is called once per index, and zero edges leave just the count.
Result<void> write_edge_metadata_rows(PackedSegmentWriter& writer, uint64_t n,
                                      absl::FunctionRef<EdgeMetadataRow(uint64_t)> row_at) {
  const auto body = [&](PackedFieldSink& sink) -> Result<void> {
    sink.put<uint64_t>(n);
    for (uint64_t i = 0; i < n; ++i) {
      put_fixed_fields(sink, row_at(i), kEdgeMetadataFixedFields);
      sink.put<uint32_t>(0);
    }
    return sink.status();
  };
  return write_packed_component_deferred(writer, ComponentKindCode::EdgeMetadata, {}, body);
}

// `locations` must be the result of write_node_records for these same nodes in the same order,
// since the two are matched by position and not by id.
Result<void> write_node_metadata(PackedSegmentWriter& writer, std::span<const NodeRecord> nodes,
                                 const RecordLocations& locations) {
  return write_node_metadata_rows(writer, nodes.size(), [&](uint64_t i) {
    const NodeRecord& r = nodes[i];
    NodeMetadataRow row;
    row.node_id = r.id;
    row.data_offset = locations[i].offset;
    row.data_len = locations[i].len;
    row.updated_at = r.updated_at;
    row.weight = r.weight;
    row.key_len = static_cast<uint16_t>(r.key.size());
    row.last_write_seq = r.write_seq;
    row.labels = r.labels;
    return row;
  });
}

namespace {

// Gives a vector of `count` elements of `width` bytes the next place in its
// kind's blob: its offset there and its stored count, whose width it checks.
Result<void> place_vector_bytes(std::string_view kind, uint64_t count, uint64_t width,
                                uint64_t& running, uint64_t& offset, uint32_t& stored_count) {
  // Runs before `running` changes, so a vector too long for the stored count is refused without
  // moving the position of the next one.
  if (count > kU32Max) {
    return Err(stored_width_error(fmt::format("{} vector length", kind), count, kU32Max));
  }
  offset = running;
  stored_count = static_cast<uint32_t>(count);
  // The product cannot overflow by itself, as the count fits in u32 and the widths passed are 4
  // and 8; only the sum needs the check. Dense vectors of 3 and 2 floats get offsets 0 and 12 and
  // leave `running` at 20.
  if (__builtin_add_overflow(running, width * count, &running)) {
    return Err(EngineError::corrupt_record(fmt::format("{} vector blob offset overflow", kind)));
  }
  return {};
}

// One body serves both edge types because they share the field names it reads. Locations are
// matched by position, so they must come from write_edge_records for the same edges in the same
// order.
template <typename Edge>
Result<void> write_live_edge_metadata(PackedSegmentWriter& writer, std::span<const Edge> edges,
                                      const RecordLocations& locations) {
  return write_edge_metadata_rows(writer, edges.size(), [&](uint64_t i) {
    const Edge& e = edges[i];
    return EdgeMetadataRow{.edge_id = e.id,
                           .data_offset = locations[i].offset,
                           .data_len = locations[i].len,
                           .label_id = e.label_id,
                           .from = e.from_id,
                           .to = e.to_id,
                           .updated_at = e.updated_at,
                           .weight = e.weight,
                           .valid_from = e.valid_from,
                           .valid_to = e.valid_to,
                           .last_write_seq = e.write_seq};
  });
}

}  // namespace

Result<void> write_edge_metadata(PackedSegmentWriter& writer, std::span<const EdgeRecord> edges,
                                 const RecordLocations& locations) {
  return write_live_edge_metadata(writer, edges, locations);
}

Result<void> write_edge_metadata(PackedSegmentWriter& writer, std::span<const StoredEdge> edges,
                                 const RecordLocations& locations) {
  return write_live_edge_metadata(writer, edges, locations);
}

// Sorts copies of the marks by id, leaving the caller's maps untouched, so the output does not
// depend on their iteration order. The count covers both kinds. With two node marks and one edge
// mark the body is 8 + 3 * 25 = 83 bytes.
Result<void> write_tombstone_marks(PackedSegmentWriter& writer, const TombstoneMarks& node_marks,
                                   const TombstoneMarks& edge_marks) {
  using Marks = std::vector<std::pair<uint64_t, DeletionMark>>;
  auto sorted = [](const TombstoneMarks& marks) {
    Marks v(marks.begin(), marks.end());
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return v;
  };
  const Marks nodes = sorted(node_marks);
  const Marks edges = sorted(edge_marks);
  const auto body = [&](PackedFieldSink& sink) -> Result<void> {
    sink.put<uint64_t>(nodes.size() + edges.size());
    // Node marks come before edge marks, each group ascending by id. The kind byte is needed
    // because a node and an edge may carry the same id.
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
  };
  return write_packed_component_deferred(writer, ComponentKindCode::Tombstones, {}, body);
}

Result<void> write_tombstones(PackedSegmentWriter& writer, const Memtable& memtable) {
  return write_tombstone_marks(writer, memtable_node_tombstones(memtable), memtable_edge_tombstones(memtable));
}

// Assigns each vector its place first, then writes the metadata and the two blobs. The blob loops
// must visit the nodes in the order used for the assignment, because the offsets in the metadata
// rest on it.
Result<void> write_vector_components(PackedSegmentWriter& writer,
                                     std::span<const NodeRecord> nodes,
                                     const SegmentSourceDigests& digests) {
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
    // Presence decides the flag, not length: a vector that is present but empty sets the flag with
    // a length of 0, which keeps it distinct from a missing one.
    if (r.dense_vector) {
      VS_TRY(place_vector_bytes("dense", r.dense_vector->size(), 4, dense_running, s.dense_offset,
                                s.dense_len));
      s.flags |= kNodeVectorFlagDense;
      any_dense = true;
    }
    if (r.sparse_vector) {
      // A sparse entry takes 8 bytes, a u32 dimension and a float weight, while the stored count
      // is in entries. Three entries therefore advance the blob position by 24.
      VS_TRY(place_vector_bytes("sparse", r.sparse_vector->size(), 8, sparse_running,
                                s.sparse_offset, s.sparse_count));
      s.flags |= kNodeVectorFlagSparse;
      any_sparse = true;
    }
  }
  // A segment without vectors of a kind still carries its component, with
  // no bytes: the stored empty form, which the readers take as no vectors.
  const ComponentRecord meta = VS_TRY(write_packed_component(
      writer, ComponentKindCode::NodeVectorMetadata, {digests.dependency(0)},
      [&](PackedFieldSink& sink) {
        // The metadata is left empty only if both kinds are absent. With just one kind in use, all
        // rows are written and the other kind's blob has no bytes.
        if (!any_dense && !any_sparse) return sink.status();
        sink.put<uint64_t>(sources.size());
        // One 28-byte row per node in input order, with zeros for a node without vectors. The row
        // holds no id, so its position is what ties it to the node.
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
  // Both blobs name the metadata component as a dependency, so it has to be written first to
  // supply its component id.
  const std::vector<ComponentDependency> blob_deps = {
      digests.dependency(0), ComponentRefDependency{meta.kind, meta.component_id}};
  VS_TRY(write_packed_component(writer, ComponentKindCode::NodeDenseVectorBlob, blob_deps,
                                [&](PackedFieldSink& sink) -> Result<void> {
                                  // Packs the floats back to back with no separators, so a vector
                                  // can be found only through its offset and length in the
                                  // metadata row.
                                  for (const NodeRecord& r : nodes) {
                                    if (!r.dense_vector) continue;
                                    for (float v : *r.dense_vector) sink.put<float>(v);
                                    VS_TRY(sink.status());
                                  }
                                  return {};
                                }));
  VS_TRY(write_packed_component(writer, ComponentKindCode::NodeSparseVectorBlob, blob_deps,
                                [&](PackedFieldSink& sink) -> Result<void> {
                                  for (const NodeRecord& r : nodes) {
                                    if (!r.sparse_vector) continue;
                                    for (const auto& [dim, weight] : *r.sparse_vector) {
                                      sink.put<uint32_t>(dim);
                                      sink.put<float>(weight);
                                    }
                                    VS_TRY(sink.status());
                                  }
                                  return {};
                                }));
  return {};
}

}  // namespace velstrand
