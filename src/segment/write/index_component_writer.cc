// The packed index components of a segment.
#include "segment/write/index_component_writer.h"

#include <bit>
#include <limits>

#include <fmt/format.h>

#include "segment/format/segment_layout.h"
#include "segment/write/packed_component_body.h"
#include "segment/write/packed_field_sink.h"

namespace velstrand {
namespace {

// Upper bound for every count that is stored in a u32 field; a count of exactly this value still
// passes the checks.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// One packed component: aligned start, the body's fields, then the record
// with the kind's contract values and the semantic fingerprint of its name.
template <typename Body>
Result<void> write_packed(PackedSegmentWriter& writer, ComponentKindCode kind,
                          const SourceGroupDependency& dep, Body&& body) {
  // The component is tied to a single source group, so each caller passes the one group its
  // payload is derived from.
  return write_packed_component_deferred(writer, kind, {dep}, std::forward<Body>(body));
}

// The layout is a u64 group count, one fixed-length row per group, then the ids of all groups back
// to back. Groups and ids are written in the order given, with no sorting here. An empty list
// gives just the eight-byte zero count.
template <typename Sink>
Result<void> write_label_posting_index(Sink& sink, const std::vector<LabelMembers>& groups) {
  // All counts are checked before the first put, so an oversized group is reported before any
  // bytes reach the sink.
  for (const LabelMembers& g : groups) {
    if (g.ids.size() > kU32Max) return Err(stored_width_error("label posting count", g.ids.size(), kU32Max));
  }
  const uint64_t count = groups.size();
  sink.template put<uint64_t>(count);
  // Offsets count from the start of the payload, so the first id list begins right after the count
  // and the rows. With two groups of 3 and 1 ids, the first offset is 8 + 2 * kLabelGroupRowLen
  // and the second is 24 more.
  uint64_t offset = 8 + kLabelGroupRowLen * count;
  for (const LabelMembers& g : groups) {
    put_label_group_row(sink, g.label, offset, g.ids.size());
    offset += 8 * g.ids.size();
  }
  VS_TRY(sink.status());
  // The ids must follow in the same group order as the rows, because the offsets above were summed
  // in that order. Checking the status after each group ends the work early once the sink has
  // failed.
  for (const LabelMembers& g : groups) {
    for (uint64_t id : g.ids) sink.template put<uint64_t>(id);
    VS_TRY(sink.status());
  }
  return {};
}

Result<void> write_adjacency_postings(PackedFieldSink& sink, const AdjacencyDirection& dir) {
  for (const AdjacencyGroup& g : dir.groups) {
    // The delta base restarts at zero for each group, so a group can be decoded from its own
    // offset without reading the one before. Edge ids 100, 103 and 110 are stored as 100, 3 and 7.
    // Ids must ascend within a group: a smaller id would wrap the unsigned subtraction into a huge
    // delta.
    uint64_t previous = 0;
    for (uint64_t i = g.begin; i < g.end; ++i) {
      put_adjacency_posting(sink, previous, dir.postings[i]);
      previous = dir.postings[i].edge;
    }
    VS_TRY(sink.status());
  }
  return {};
}

// The offsets are copied from the groups, not measured while the postings are written. Whoever
// fills them must therefore count the same lengths that encode_adjacency_posting produces, in the
// same group order.
Result<void> write_adjacency_index(PackedFieldSink& sink, const AdjacencyDirection& dir) {
  for (const AdjacencyGroup& g : dir.groups) {
    if (g.end - g.begin > kU32Max) return Err(stored_width_error("adjacency posting count", g.end - g.begin, kU32Max));
  }
  sink.put<uint64_t>(dir.groups.size());
  for (const AdjacencyGroup& g : dir.groups) put_adjacency_index_row(sink, g.node, g.label, g.offset, g.end - g.begin);
  return sink.status();
}

// Rows keep the order of the input, so the caller has to supply them already sorted as the index
// needs.
Result<void> write_edge_time_index(PackedFieldSink& sink, const std::vector<EdgeTimeEntry>& rows) {
  sink.put<uint64_t>(rows.size());
  for (const EdgeTimeEntry& e : rows) put_edge_time_row(sink, e);
  return sink.status();
}

template <typename Sink>
Result<void> write_key_index(Sink& sink, const std::vector<NodeKeyMembership>& keys) {
  const uint64_t count = keys.size();
  sink.template put<uint64_t>(count);
  // Entries start after the count and one u64 offset per key. For keys "ab" and "xyz" the offsets
  // are 24 and 40: the first entry takes 14 fixed bytes plus 2 for its key, and the second ends at
  // 57. entry_len must equal 14 plus the key length, or every later offset points to the wrong
  // place.
  uint64_t offset = 8 + 8 * count;
  for (const NodeKeyMembership& k : keys) {
    sink.template put<uint64_t>(offset);
    offset += k.entry_len;
  }
  VS_TRY(sink.status());
  for (const NodeKeyMembership& k : keys) {
    // The length field is a u16, so 65535 bytes is the longest key accepted. This check runs after
    // the offset table was put, so on an error the sink already holds part of the payload.
    if (k.key.size() > std::numeric_limits<uint16_t>::max()) {
      return Err(stored_width_error("node key length", k.key.size(), std::numeric_limits<uint16_t>::max()));
    }
    sink.template put<uint32_t>(k.label);
    sink.template put<uint64_t>(k.node);
    sink.template put<uint16_t>(static_cast<uint16_t>(k.key.size()));
    sink.bytes(k.key);
    VS_TRY(sink.status());
  }
  return {};
}

// Each row takes 20 bytes, 4 + 8 + 8, and kTimestampRowLen has to agree because the buffer size is
// computed from it.
template <typename Sink>
Result<void> write_timestamp_index(Sink& sink, const std::vector<NodeTimestampEntry>& timestamps) {
  sink.template put<uint64_t>(timestamps.size());
  for (const NodeTimestampEntry& t : timestamps) {
    sink.template put<uint32_t>(t.label);
    sink.template put<int64_t>(t.updated_at);
    sink.template put<uint64_t>(t.id);
  }
  return sink.status();
}

}  // namespace

void put_edge_triple_row(PackedFieldSink& sink, const EdgeTripleEntry& t) {
  sink.put<uint64_t>(t.from);
  sink.put<uint64_t>(t.to);
  sink.put<uint32_t>(t.label);
  sink.put<uint64_t>(t.edge);
}

// Returns the number of bytes written; `out` must have room for kAdjacencyPostingMaxLen.
// `previous` is the edge id of the preceding posting in the group, or 0 for the first.
size_t encode_adjacency_posting(uint8_t* out, EdgeId previous, const AdjacencyPostingEntry& p) {
  uint32_t n = put_varint(out, p.edge - previous);
  n += put_varint(out + n, p.neighbour);
  const uint32_t bits = std::bit_cast<uint32_t>(p.weight);
  // The varints before it leave the weight at an arbitrary alignment, so its bits are copied
  // rather than stored through a u32 pointer.
  std::memcpy(out + n, &bits, 4);
  n += 4;
  // The cast keeps the bit pattern, so a negative time such as -1 becomes 2^64 - 1 and takes the
  // longest varint.
  n += put_varint(out + n, static_cast<uint64_t>(p.valid_from));
  n += put_varint(out + n, valid_to_code(p.valid_to));
  return n;
}

void put_adjacency_posting(PackedFieldSink& sink, EdgeId previous, const AdjacencyPostingEntry& p) {
  // Space for the longest posting is reserved first, then only the bytes actually encoded are
  // committed.
  sink.commit(encode_adjacency_posting(sink.reserve(kAdjacencyPostingMaxLen), previous, p));
}

void put_adjacency_index_row(PackedFieldSink& sink, NodeId node, LabelId label, uint64_t offset,
                             uint64_t count) {
  sink.put<uint64_t>(node);
  sink.put<uint32_t>(label);
  sink.put<uint64_t>(offset);
  // The cast would drop high bits, so callers check the count against the u32 range first, as
  // write_adjacency_index does.
  sink.put<uint32_t>(static_cast<uint32_t>(count));
}

void put_edge_weight_row(PackedFieldSink& sink, const EdgeWeightEntry& w) {
  sink.put<uint32_t>(w.label);
  sink.put<uint32_t>(w.key);
  sink.put<uint64_t>(w.edge);
}

void put_edge_time_row(PackedFieldSink& sink, const EdgeTimeEntry& e) {
  sink.put<uint32_t>(e.label);
  sink.put<int64_t>(e.time);
  sink.put<uint64_t>(e.edge);
}

// A key of 70000 bytes, for example, reads "node key length 70000 exceeds maximum of 65535".
EngineError stored_width_error(std::string_view what, uint64_t value, uint64_t max) {
  return EngineError::serialization(fmt::format("{} {} exceeds maximum of {}", what, value, max));
}

Result<void> write_node_index_components(PackedSegmentWriter& writer,
                                         const SegmentSourceDigests& digests,
                                         const NodeIndexInputs& inputs) {
  const SourceGroupDependency group0 = digests.dependency(0);
  VS_TRY(write_packed(writer, ComponentKindCode::KeyIndex, group0,
                      [&](PackedFieldSink& sink) { return write_key_index(sink, inputs.keys); }));
  VS_TRY(write_packed(writer, ComponentKindCode::NodeLabelIndex, group0, [&](PackedFieldSink& sink) {
    return write_label_posting_index(sink, inputs.label_groups);
  }));
  VS_TRY(write_packed(writer, ComponentKindCode::TimestampIndex, group0, [&](PackedFieldSink& sink) {
    return write_timestamp_index(sink, inputs.timestamps);
  }));
  return {};
}

// Needs no writer, so the encoding can be done apart from the container. The three payloads
// succeed or fail independently, and each error stays in its own field until
// write_encoded_node_index_components reaches it.
EncodedNodeIndexes encode_node_index_components(const NodeIndexInputs& inputs) {
  EncodedNodeIndexes out;
  // Each payload's size is known from its entries, so each buffer is
  // allocated once.
  auto encode = [](Result<Bytes>& to, uint64_t len, auto&& body) {
    Bytes bytes;
    bytes.reserve(len);
    BufferFieldSink sink(bytes);
    Result<void> done = body(sink);
    if (done) {
      // The target receives either the complete payload or the error, never a partly filled
      // buffer.
      to = std::move(bytes);
    } else {
      to = Err(std::move(done).error());
    }
  };
  // Mirrors the layout of write_key_index: for the keys "ab" and "xyz" this gives 8 + 16 + 16 + 17
  // = 57.
  uint64_t key_len = 8 + 8 * uint64_t{inputs.keys.size()};
  for (const NodeKeyMembership& k : inputs.keys) key_len += k.entry_len;
  encode(out.key_index, key_len, [&](BufferFieldSink& sink) { return write_key_index(sink, inputs.keys); });
  uint64_t label_len = 8 + kLabelGroupRowLen * uint64_t{inputs.label_groups.size()};
  for (const LabelMembers& g : inputs.label_groups) label_len += 8 * uint64_t{g.ids.size()};
  encode(out.label_index, label_len,
         [&](BufferFieldSink& sink) { return write_label_posting_index(sink, inputs.label_groups); });
  encode(out.timestamp_index, 8 + kTimestampRowLen * uint64_t{inputs.timestamps.size()},
         [&](BufferFieldSink& sink) { return write_timestamp_index(sink, inputs.timestamps); });
  return out;
}

// Keeps the component order of write_node_index_components, so both routes lay out the container
// alike.
Result<void> write_encoded_node_index_components(PackedSegmentWriter& writer,
                                                 const SegmentSourceDigests& digests,
                                                 const EncodedNodeIndexes& encoded) {
  const SourceGroupDependency group0 = digests.dependency(0);
  auto whole = [](const Result<Bytes>& payload) {
    return [&payload](PackedFieldSink& sink) -> Result<void> {
      // A stored encoding failure surfaces here, when its component's turn comes, and the
      // components after it are not started.
      if (!payload) return Err(payload.error());
      sink.bytes(std::span<const uint8_t>(*payload));
      return sink.status();
    };
  };
  VS_TRY(write_packed(writer, ComponentKindCode::KeyIndex, group0, whole(encoded.key_index)));
  VS_TRY(write_packed(writer, ComponentKindCode::NodeLabelIndex, group0, whole(encoded.label_index)));
  VS_TRY(write_packed(writer, ComponentKindCode::TimestampIndex, group0, whole(encoded.timestamp_index)));
  return {};
}

// The label, triple and adjacency components depend on source group 1, the weight and time
// components on group 4. The first failure ends the sequence.
Result<void> write_edge_index_components(PackedSegmentWriter& writer,
                                         const SegmentSourceDigests& digests,
                                         const EdgeIndexInputs& inputs) {
  const SourceGroupDependency group1 = digests.dependency(1);
  const SourceGroupDependency group4 = digests.dependency(4);
  VS_TRY(write_packed(writer, ComponentKindCode::EdgeLabelIndex, group1, [&](PackedFieldSink& sink) {
    return write_label_posting_index(sink, inputs.label_groups);
  }));
  VS_TRY(write_packed(writer, ComponentKindCode::EdgeTripleIndex, group1, [&](PackedFieldSink& sink) {
    sink.put<uint64_t>(inputs.triples.size());
    for (const EdgeTripleEntry& t : inputs.triples) put_edge_triple_row(sink, t);
    return sink.status();
  }));
  // Each direction's postings, then its index: out, then in.
  struct DirectionComponents {
    ComponentKindCode postings;
    ComponentKindCode index;
    const AdjacencyDirection& rows;
  };
  for (const DirectionComponents& d :
       {DirectionComponents{ComponentKindCode::AdjOutPostings, ComponentKindCode::AdjOutIndex, inputs.out},
        DirectionComponents{ComponentKindCode::AdjInPostings, ComponentKindCode::AdjInIndex, inputs.in}}) {
    VS_TRY(write_packed(writer, d.postings, group1,
                        [&](PackedFieldSink& sink) { return write_adjacency_postings(sink, d.rows); }));
    VS_TRY(write_packed(writer, d.index, group1,
                        [&](PackedFieldSink& sink) { return write_adjacency_index(sink, d.rows); }));
  }
  VS_TRY(write_packed(writer, ComponentKindCode::EdgeWeightIndex, group4, [&](PackedFieldSink& sink) {
    sink.put<uint64_t>(inputs.weights.size());
    for (const EdgeWeightEntry& w : inputs.weights) put_edge_weight_row(sink, w);
    return sink.status();
  }));
  const std::pair<ComponentKindCode, const std::vector<EdgeTimeEntry>*> time_indexes[] = {
      {ComponentKindCode::EdgeUpdatedAtIndex, &inputs.updated_at},
      {ComponentKindCode::EdgeValidFromIndex, &inputs.valid_from},
      {ComponentKindCode::EdgeValidToIndex, &inputs.valid_to}};
  for (const auto& [kind, entries] : time_indexes) {
    VS_TRY(write_packed(writer, kind, group4, [&](PackedFieldSink& sink) {
      return write_edge_time_index(sink, *entries);
    }));
  }
  return {};
}

}  // namespace velstrand
