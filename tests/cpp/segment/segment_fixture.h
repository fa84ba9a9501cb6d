// A small test-side segment writer: encodes a handful of nodes, edges and
// tombstones into every packed component of segment.core plus
// degree_delta.dat, and writes segment_manifest.dat, all through the landed
// container, component and manifest writers. Hooks let a test change one
// payload before it is written (its identity then matches the changed
// bytes, so the damage reaches the decoders) or one manifest record.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/prop_codec.h"
#include "core/records.h"
#include "manifest/manifest_state.h"
#include "memtable/memtable_point_reads.h"
#include "segment/format/component_identity.h"
#include "segment/format/component_paths.h"
#include "segment/format/segment_layout.h"
#include "segment/format/segment_manifest.h"
#include "segment/write/component_writer.h"
#include "segment/write/segment_core_writer.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace velstrand::testing {

// One live node as plain values. An empty optional in dense or sparse means no vector at all,
// which the vector metadata flags differently from a vector that is present but has no elements.
struct FixtureNode {
  NodeId id = 0;
  std::vector<LabelId> labels;
  std::string key;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  float weight = 1.0f;
  PropMap props;
  std::optional<DenseVector> dense;
  std::optional<SparseVector> sparse;
  EngineSeq write_seq = 0;
};

// One live edge. With its defaults it weighs 1.0, starts at time 0 and stays open-ended, so a test
// sets just the fields it cares about.
struct FixtureEdge {
  EdgeId id = 0;
  NodeId from = 0;
  NodeId to = 0;
  LabelId label = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  float weight = 1.0f;
  int64_t valid_from = 0;
  int64_t valid_to = kValidToOpenEnded;
  PropMap props;
  EngineSeq write_seq = 0;
};

// Describes a whole segment for write_fixture_segment. The record and metadata tables keep the
// order given here and nothing checks it, so ascending ids are a precondition the test must meet.
struct FixtureSegment {
  uint64_t segment_id = 7;
  std::vector<FixtureNode> nodes;  // ascending ids
  std::vector<FixtureEdge> edges;  // ascending ids
  std::vector<std::pair<NodeId, DeletionMark>> node_tombstones;
  std::vector<std::pair<EdgeId, DeletionMark>> edge_tombstones;
  // When false, neither degree_delta.dat nor its manifest entry is produced.
  bool degree_file = true;
  // Called once for each component written, so the hook has to test the kind itself. Each encoder
  // starts again from the fixture, so changing one payload leaves the others describing the
  // unchanged data.
  std::function<void(ComponentKindCode, Bytes&)> mutate_payload;
  std::function<void(SegmentComponentManifest&)> mutate_manifest;
};

// What a test needs to open the segment again. The ids and counts in info are copied from the
// manifest after mutate_manifest has run, so they carry its changes too.
struct WrittenSegment {
  std::string dir;
  SegmentInfo info;
  SegmentComponentManifest manifest;
};

namespace fixture_detail {

// Writes the bit pattern instead of converting the number, so values such as -0.0 and infinity
// reach the file bit for bit.
inline void put_f32(Bytes& b, float f) { put_le<uint32_t>(b, std::bit_cast<uint32_t>(f)); }
inline void put_f64(Bytes& b, double f) { put_le<uint64_t>(b, std::bit_cast<uint64_t>(f)); }
// Emits seven bits per byte, lowest first, with the top bit set on all but the last byte. 300
// becomes 0xAC 0x02, and 0 still takes one byte because the final push is unconditional.
inline void put_varint(Bytes& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}
// Maps valid_to to an unsigned code in which 0 stands for open-ended and other values are shifted
// up by one, so 90 becomes 91. A plain shift would turn -1 into 0 and make it read as open-ended,
// hence its own code with just the top bit set.
inline uint64_t valid_to_code(int64_t v) {
  if (v == kValidToOpenEnded) return 0;
  if (v == -1) return uint64_t{1} << 63;
  return static_cast<uint64_t>(v) + 1;
}
inline Bytes props_bytes(const PropMap& p) {
  Bytes out;
  (void)encode_props_msgpack(p, out);
  return out;
}

// Count, (id, offset) index, records.
inline Bytes record_file(const std::vector<std::pair<uint64_t, Bytes>>& records) {
  Bytes out;
  put_le<uint64_t>(out, records.size());
  // Offsets count from the start of the file, so the first record begins right after the count and
  // the 16-byte index entries. Two records of 30 and 50 bytes get offsets 40 and 70.
  uint64_t offset = 8 + 16 * records.size();
  for (const auto& [id, bytes] : records) {
    put_le<uint64_t>(out, id);
    put_le<uint64_t>(out, offset);
    offset += bytes.size();
  }
  for (const auto& [id, bytes] : records) out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// Encodes each node as labels, key, times, weight and properties, with a count or length ahead of
// each variable part. The label count is one byte and the key length two, so a node must stay
// within 255 labels and 65535 key bytes.
inline Bytes node_records(const FixtureSegment& s) {
  std::vector<std::pair<uint64_t, Bytes>> records;
  for (const auto& n : s.nodes) {
    Bytes r;
    r.push_back(static_cast<uint8_t>(n.labels.size()));
    for (LabelId l : n.labels) put_le<uint32_t>(r, l);
    put_le<uint16_t>(r, static_cast<uint16_t>(n.key.size()));
    r.insert(r.end(), n.key.begin(), n.key.end());
    put_le<int64_t>(r, n.created_at);
    put_le<int64_t>(r, n.updated_at);
    put_f32(r, n.weight);
    const Bytes props = props_bytes(n.props);
    put_le<uint32_t>(r, static_cast<uint32_t>(props.size()));
    r.insert(r.end(), props.begin(), props.end());
    records.emplace_back(n.id, std::move(r));
  }
  return record_file(records);
}

// A record is 60 fixed bytes followed by the encoded properties. The edge id is absent because the
// index in record_file holds it. Kept separate from edge_records so that edge_metadata can measure
// one record.
inline Bytes edge_record(const FixtureEdge& e) {
  Bytes r;
  put_le<uint64_t>(r, e.from);
  put_le<uint64_t>(r, e.to);
  put_le<uint32_t>(r, e.label);
  put_le<int64_t>(r, e.created_at);
  put_le<int64_t>(r, e.updated_at);
  put_f32(r, e.weight);
  put_le<int64_t>(r, e.valid_from);
  put_le<int64_t>(r, e.valid_to);
  const Bytes props = props_bytes(e.props);
  put_le<uint32_t>(r, static_cast<uint32_t>(props.size()));
  r.insert(r.end(), props.begin(), props.end());
  return r;
}

inline Bytes edge_records(const FixtureSegment& s) {
  std::vector<std::pair<uint64_t, Bytes>> records;
  for (const auto& e : s.edges) records.emplace_back(e.id, edge_record(e));
  return record_file(records);
}

// Builds a 48-byte header, one 48-byte entry per node, a table of n + 1 label offsets, and then
// the label ids of all nodes back to back.
inline Bytes node_metadata(const FixtureSegment& s) {
  const uint64_t n = s.nodes.size();
  Bytes out;
  put_le<uint64_t>(out, n);
  put_le<uint16_t>(out, 48);
  put_le<uint16_t>(out, 8);
  put_le<uint32_t>(out, 0);
  uint64_t label_ids = 0;
  for (const auto& node : s.nodes) label_ids += node.labels.size();
  // Start positions of the three sections. The offset table takes 8 * (n + 1) bytes, which gives
  // 56 + 56 * n for the label ids; with three nodes the sections start at 48, 192 and 224.
  put_le<uint64_t>(out, 48);
  put_le<uint64_t>(out, 48 + 48 * n);
  put_le<uint64_t>(out, 56 + 56 * n);
  put_le<uint64_t>(out, label_ids);
  // Encodes the records again just to read their offsets back, so the metadata points at the same
  // bytes that the NodeRecords component holds when no hook has changed it.
  const Bytes records = node_records(s);
  for (size_t i = 0; i < n; ++i) {
    const auto& node = s.nodes[i];
    // Index entry i starts at 8 + 16 * i and its offset field sits 8 bytes further in. A record
    // ends where the next one starts, and the last one ends with the file.
    const uint64_t offset = get_le<uint64_t>(records.data() + 16 + 16 * i);
    const uint64_t end = i + 1 < n ? get_le<uint64_t>(records.data() + 32 + 16 * i) : records.size();
    put_le<uint64_t>(out, node.id);
    put_le<uint64_t>(out, offset);
    put_le<uint32_t>(out, static_cast<uint32_t>(end - offset));
    put_le<int64_t>(out, node.updated_at);
    put_f32(out, node.weight);
    put_le<uint16_t>(out, static_cast<uint16_t>(node.key.size()));
    put_le<uint64_t>(out, node.write_seq);
    // Padding that brings the entry from 42 to 48 bytes, as the section positions above assume.
    out.insert(out.end(), 6, 0);
  }
  // Running totals with a leading 0, so the labels of node i lie between entries i and i + 1.
  // Label counts of 1, 2 and 1 give 0, 1, 3, 4. Totals count ids, not bytes.
  uint64_t running = 0;
  put_le<uint64_t>(out, 0);
  for (const auto& node : s.nodes) put_le<uint64_t>(out, running += node.labels.size());
  for (const auto& node : s.nodes) {
    for (LabelId l : node.labels) put_le<uint32_t>(out, l);
  }
  return out;
}

// Writes a count and one 80-byte entry per edge. Offsets are read back from a fresh encoding of
// all records, while each length comes from encoding that edge alone.
inline Bytes edge_metadata(const FixtureSegment& s) {
  Bytes out;
  put_le<uint64_t>(out, s.edges.size());
  const Bytes records = edge_records(s);
  for (size_t i = 0; i < s.edges.size(); ++i) {
    const auto& e = s.edges[i];
    put_le<uint64_t>(out, e.id);
    put_le<uint64_t>(out, get_le<uint64_t>(records.data() + 16 + 16 * i));
    put_le<uint32_t>(out, static_cast<uint32_t>(edge_record(e).size()));
    put_le<uint64_t>(out, e.from);
    put_le<uint64_t>(out, e.to);
    put_le<uint32_t>(out, e.label);
    put_le<int64_t>(out, e.updated_at);
    put_f32(out, e.weight);
    put_le<int64_t>(out, e.valid_from);
    put_le<int64_t>(out, e.valid_to);
    put_le<uint64_t>(out, e.write_seq);
    put_le<uint32_t>(out, 0);
  }
  return out;
}

// Writes 25-byte entries, nodes (kind 0) before edges (kind 1). The kind byte is needed because a
// node and an edge may share an id. Within a kind the fixture's order is kept.
inline Bytes tombstones(const FixtureSegment& s) {
  Bytes out;
  put_le<uint64_t>(out, s.node_tombstones.size() + s.edge_tombstones.size());
  auto put = [&](uint8_t kind, uint64_t id, const DeletionMark& m) {
    out.push_back(kind);
    put_le<uint64_t>(out, id);
    put_le<int64_t>(out, m.deleted_at);
    put_le<uint64_t>(out, m.seq);
  };
  for (const auto& [id, m] : s.node_tombstones) put(0, id, m);
  for (const auto& [id, m] : s.edge_tombstones) put(1, id, m);
  return out;
}

// Decides whether the vector components are written at all. It tests presence, not size, so a node
// with an empty vector counts.
inline bool has_vectors(const FixtureSegment& s) {
  return std::any_of(s.nodes.begin(), s.nodes.end(), [](const auto& n) { return n.dense || n.sparse; });
}

// Vector metadata, dense blob, sparse blob.
inline std::array<Bytes, 3> vectors(const FixtureSegment& s) {
  std::array<Bytes, 3> out;
  put_le<uint64_t>(out[0], s.nodes.size());
  for (const auto& n : s.nodes) {
    // Bit 0 marks a dense vector and bit 1 a sparse one, so a node with both gets 3. The flags are
    // what tells a missing vector from one stored at offset 0, since both write a zero offset.
    out[0].push_back(static_cast<uint8_t>((n.dense ? 1 : 0) | (n.sparse ? 2 : 0)));
    out[0].insert(out[0].end(), 3, 0);
    // Blob sizes are taken before this node's values are appended below, which makes them the
    // start offsets of its vectors. Offsets are in bytes, but the lengths count elements: floats
    // for dense, dimension and weight pairs for sparse.
    put_le<uint64_t>(out[0], n.dense ? out[1].size() : 0);
    put_le<uint32_t>(out[0], n.dense ? static_cast<uint32_t>(n.dense->size()) : 0);
    put_le<uint64_t>(out[0], n.sparse ? out[2].size() : 0);
    put_le<uint32_t>(out[0], n.sparse ? static_cast<uint32_t>(n.sparse->size()) : 0);
    if (n.dense) for (float f : *n.dense) put_f32(out[1], f);
    if (n.sparse) {
      for (auto [d, w] : *n.sparse) {
        put_le<uint32_t>(out[2], d);
        put_f32(out[2], w);
      }
    }
  }
  return out;
}

// Makes one entry per label of each node, sorted by label, then key, then node id. A node without
// labels does not appear.
inline Bytes key_index(const FixtureSegment& s) {
  std::vector<std::tuple<LabelId, std::string, NodeId>> entries;
  for (const auto& n : s.nodes) {
    for (LabelId l : n.labels) entries.emplace_back(l, n.key, n.id);
  }
  std::sort(entries.begin(), entries.end());
  Bytes out;
  put_le<uint64_t>(out, entries.size());
  // An offset table precedes the entries because keys vary in length; each entry is 14 bytes plus
  // its key. With four entries the first offset is 40, and a five-letter key there puts the second
  // at 59.
  uint64_t offset = 8 + 8 * entries.size();
  for (const auto& [l, k, id] : entries) {
    put_le<uint64_t>(out, offset);
    offset += 14 + k.size();
  }
  for (const auto& [l, k, id] : entries) {
    put_le<uint32_t>(out, l);
    put_le<uint64_t>(out, id);
    put_le<uint16_t>(out, static_cast<uint16_t>(k.size()));
    out.insert(out.end(), k.begin(), k.end());
  }
  return out;
}

// Writes a 16-byte header per label, in the map's label order, and then all id lists. Two labels
// with two ids each get list offsets 40 and 56. Ids keep the caller's order, which is ascending
// when the fixture is.
inline Bytes label_index(const std::map<LabelId, std::vector<uint64_t>>& groups) {
  Bytes out;
  put_le<uint64_t>(out, groups.size());
  uint64_t offset = 8 + 16 * groups.size();
  for (const auto& [l, ids] : groups) {
    put_le<uint32_t>(out, l);
    put_le<uint64_t>(out, offset);
    put_le<uint32_t>(out, static_cast<uint32_t>(ids.size()));
    offset += 8 * ids.size();
  }
  for (const auto& [l, ids] : groups) {
    for (uint64_t id : ids) put_le<uint64_t>(out, id);
  }
  return out;
}

// Index and postings of one direction.
inline std::pair<Bytes, Bytes> adjacency(const FixtureSegment& s, bool incoming) {
  std::map<std::pair<NodeId, LabelId>, std::vector<const FixtureEdge*>> groups;
  // Groups by the node at the near end and the label, so a self loop lands under the same key in
  // both directions. The map fixes the group order, and edges inside a group keep the fixture's
  // order.
  for (const auto& e : s.edges) groups[{incoming ? e.to : e.from, e.label}].push_back(&e);
  Bytes index, postings;
  put_le<uint64_t>(index, groups.size());
  for (const auto& [key, edges] : groups) {
    put_le<uint64_t>(index, key.first);
    put_le<uint32_t>(index, key.second);
    // This offset is relative to the start of the postings component, not to the index that stores
    // it.
    put_le<uint64_t>(index, postings.size());
    put_le<uint32_t>(index, static_cast<uint32_t>(edges.size()));
    // Restarting at 0 for each group makes its first id absolute, so a group can be decoded alone.
    // Edges 10 and 11 are stored as 10 and 1. A descending id would wrap to a huge difference.
    EdgeId previous = 0;
    for (const FixtureEdge* e : edges) {
      put_varint(postings, e->id - previous);
      previous = e->id;
      put_varint(postings, incoming ? e->from : e->to);
      put_f32(postings, e->weight);
      // A negative start time wraps to a large unsigned value and takes ten varint bytes; it has
      // no special code as valid_to does.
      put_varint(postings, static_cast<uint64_t>(e->valid_from));
      put_varint(postings, valid_to_code(e->valid_to));
    }
  }
  return {index, postings};
}

// Sorts by from, to, label and edge id, so parallel edges between the same nodes sit together and
// are ordered by id.
inline Bytes triple_index(const FixtureSegment& s) {
  std::vector<std::tuple<NodeId, NodeId, LabelId, EdgeId>> rows;
  for (const auto& e : s.edges) rows.emplace_back(e.from, e.to, e.label, e.id);
  std::sort(rows.begin(), rows.end());
  Bytes out;
  put_le<uint64_t>(out, rows.size());
  for (const auto& [f, t, l, id] : rows) {
    put_le<uint64_t>(out, f);
    put_le<uint64_t>(out, t);
    put_le<uint32_t>(out, l);
    put_le<uint64_t>(out, id);
  }
  return out;
}

// Shared by the node timestamp index and the three edge time indexes. It takes the rows by value
// to sort its own copy; times compare as signed numbers, so -5 comes before 0 within a label.
inline Bytes time_index(std::vector<std::tuple<LabelId, int64_t, uint64_t>> rows) {
  std::sort(rows.begin(), rows.end());
  Bytes out;
  put_le<uint64_t>(out, rows.size());
  for (const auto& [l, t, id] : rows) {
    put_le<uint32_t>(out, l);
    put_le<int64_t>(out, t);
    put_le<uint64_t>(out, id);
  }
  return out;
}

// Sorts by label and then by the integer key of the weight. Edges with a NaN weight are left out,
// so the row count can be lower than the edge count.
inline Bytes weight_index(const FixtureSegment& s) {
  std::vector<std::tuple<LabelId, uint32_t, EdgeId>> rows;
  for (const auto& e : s.edges) {
    if (!std::isnan(e.weight)) rows.emplace_back(e.label, weight_order_key(e.weight), e.id);
  }
  std::sort(rows.begin(), rows.end());
  Bytes out;
  put_le<uint64_t>(out, rows.size());
  for (const auto& [l, k, id] : rows) {
    put_le<uint32_t>(out, l);
    put_le<uint32_t>(out, k);
    put_le<uint64_t>(out, id);
  }
  return out;
}

// Plain degree counts of the edges (the reader checks only the shape).
inline Bytes degree_delta(const FixtureSegment& s) {
  std::map<NodeId, std::array<int64_t, 2>> degrees;
  // Slot 0 counts outgoing and slot 1 incoming edges; a self loop raises both. Nodes without edges
  // get no row.
  for (const auto& e : s.edges) {
    ++degrees[e.from][0];
    ++degrees[e.to][1];
  }
  // Rounds up to blocks of 256 rows: 300 nodes need 2 blocks, and no nodes need none.
  const uint64_t n = degrees.size(), b = (n + 255) / 256;
  Bytes out = {'V', 'L', 'D', 'D', 'L', 'T', '0', '1'};
  put_le<uint32_t>(out, 1);
  put_le<uint32_t>(out, 256);
  put_le<uint64_t>(out, n);
  put_le<uint64_t>(out, b);
  uint64_t i = 0;
  for (const auto& [id, d] : degrees) {
    // The block table comes before the rows and holds the first node id of each block with its row
    // number, here 0, 256 and so on. This condition yields exactly b entries.
    if (i % 256 == 0) {
      put_le<uint64_t>(out, id);
      put_le<uint64_t>(out, i);
    }
    ++i;
  }
  for (const auto& [id, d] : degrees) {
    put_le<uint64_t>(out, id);
    put_le<int64_t>(out, d[0]);
    put_le<int64_t>(out, d[1]);
    put_f64(out, static_cast<double>(d[0]));
    put_f64(out, static_cast<double>(d[1]));
    put_le<int64_t>(out, 0);
    put_f64(out, 0.0);
    put_le<int64_t>(out, 0);
  }
  // The checksum is computed before put_le appends it, so it covers all the preceding bytes but
  // not itself.
  put_le<uint32_t>(out, crc32_ieee(out));
  return out;
}

}  // namespace fixture_detail

// Writes the segment into `dir` (created with its parents).
inline Result<WrittenSegment> write_fixture_segment(Env& env, const std::string& dir,
                                                    const FixtureSegment& s) {
  namespace d = fixture_detail;
  using enum ComponentKindCode;
  auto w = VS_TRY(open_segment_core_writer(env, dir, s.segment_id));
  // Runs one payload through the hook and writes it into the container. The bytes are taken by
  // value so that the hook can resize or overwrite them freely.
  auto pack = [&](ComponentKindCode kind, Bytes bytes,
                  std::vector<ComponentDependency> deps) -> Result<void> {
    if (s.mutate_payload) s.mutate_payload(kind, bytes);
    auto c = VS_TRY(start_packed_component(w));
    VS_TRY(write_packed_component_bytes(c, bytes));
    const ComponentContract& contract = kind_contract(kind);
    (void)finish_packed_component(std::move(c), kind, std::move(deps),
                                  semantic_fingerprint(contract.semantic_name), contract.requirement,
                                  contract.trust_class);
    return {};
  };
  VS_TRY(pack(NodeRecords, d::node_records(s), {}));
  VS_TRY(pack(EdgeRecords, d::edge_records(s), {}));
  VS_TRY(pack(NodeMetadata, d::node_metadata(s), {}));
  VS_TRY(pack(EdgeMetadata, d::edge_metadata(s), {}));
  VS_TRY(pack(Tombstones, d::tombstones(s), {}));
  // Digests over the five components packed so far. The vector components need them as a
  // dependency, so they cannot wait for the final digests computed below.
  SegmentSourceDigests g0 =
      VS_TRY(compute_segment_data_id(s.segment_id, s.nodes.size(), s.edges.size(), w.records()));
  if (d::has_vectors(s)) {
    auto v = d::vectors(s);
    VS_TRY(pack(NodeVectorMetadata, v[0], {g0.dependency(0)}));
    // Has to be read right after the vector metadata is packed, because back() names another
    // component once a blob follows.
    const Digest32 meta_id = w.records().back().component_id;
    const ComponentDependency meta_dep = ComponentRefDependency{NodeVectorMetadata, meta_id};
    // A blob that would be empty is skipped, so a segment with dense vectors alone has no sparse
    // component.
    if (!v[1].empty()) VS_TRY(pack(NodeDenseVectorBlob, v[1], {g0.dependency(0), meta_dep}));
    if (!v[2].empty()) VS_TRY(pack(NodeSparseVectorBlob, v[2], {g0.dependency(0), meta_dep}));
  }
  // Computed again now that any vector components are among the records. The indexes below depend
  // on these digests, so a new source component has to be packed above this point.
  const SegmentSourceDigests g =
      VS_TRY(compute_segment_data_id(s.segment_id, s.nodes.size(), s.edges.size(), w.records()));

  std::map<LabelId, std::vector<uint64_t>> node_labels, edge_labels;
  // Rows for the time indexes. ts gets one row per label of a node, while the other three get one
  // row per edge.
  std::vector<std::tuple<LabelId, int64_t, uint64_t>> ts, upd, from, to;
  for (const auto& n : s.nodes) {
    for (LabelId l : n.labels) {
      node_labels[l].push_back(n.id);
      ts.emplace_back(l, n.updated_at, n.id);
    }
  }
  for (const auto& e : s.edges) {
    edge_labels[e.label].push_back(e.id);
    upd.emplace_back(e.label, e.updated_at, e.id);
    from.emplace_back(e.label, e.valid_from, e.id);
    to.emplace_back(e.label, e.valid_to, e.id);
  }
  VS_TRY(pack(KeyIndex, d::key_index(s), {g.dependency(0)}));
  VS_TRY(pack(NodeLabelIndex, d::label_index(node_labels), {g.dependency(0)}));
  VS_TRY(pack(TimestampIndex, d::time_index(ts), {g.dependency(0)}));
  VS_TRY(pack(EdgeLabelIndex, d::label_index(edge_labels), {g.dependency(1)}));
  VS_TRY(pack(EdgeTripleIndex, d::triple_index(s), {g.dependency(1)}));
  auto [out_index, out_postings] = d::adjacency(s, false);
  auto [in_index, in_postings] = d::adjacency(s, true);
  VS_TRY(pack(AdjOutPostings, out_postings, {g.dependency(1)}));
  VS_TRY(pack(AdjOutIndex, out_index, {g.dependency(1)}));
  VS_TRY(pack(AdjInPostings, in_postings, {g.dependency(1)}));
  VS_TRY(pack(AdjInIndex, in_index, {g.dependency(1)}));
  VS_TRY(pack(EdgeWeightIndex, d::weight_index(s), {g.dependency(4)}));
  VS_TRY(pack(EdgeUpdatedAtIndex, d::time_index(upd), {g.dependency(4)}));
  VS_TRY(pack(EdgeValidFromIndex, d::time_index(from), {g.dependency(4)}));
  VS_TRY(pack(EdgeValidToIndex, d::time_index(to), {g.dependency(4)}));

  SegmentComponentManifest m;
  if (s.degree_file) {
    Bytes bytes = d::degree_delta(s);
    // The hook runs after the checksum was appended, so a test that changes a byte but wants to
    // get past the checksum must recompute the last four bytes.
    if (s.mutate_payload) s.mutate_payload(DegreeDelta, bytes);
    const ComponentContract& c = kind_contract(DegreeDelta);
    auto cw = VS_TRY(open_component_writer(env, join_path(dir, "degree_delta.dat"), "degree_delta.dat",
                                           s.segment_id, DegreeDelta, 1, c.requirement, c.trust_class,
                                           semantic_fingerprint(c.semantic_name)));
    VS_TRY(write_component_bytes(cw, bytes));
    m.components.push_back(VS_TRY(finish_component_file(std::move(cw), {g.dependency(5)})));
  }
  // Gives up the writer, so all packing must be finished by now. The packed components follow the
  // degree file's entry in the manifest.
  for (auto& r : VS_TRY(write_packed_segment_container(std::move(w)))) m.components.push_back(std::move(r));
  m.segment_id = s.segment_id;
  m.node_count = s.nodes.size();
  m.edge_count = s.edges.size();
  m.segment_data_id = g.segment_data_id();
  // Comes after all fields are filled in, so the hook can override any of them, and before the
  // write, so the change reaches the disk.
  if (s.mutate_manifest) s.mutate_manifest(m);
  VS_TRY(write_segment_manifest(env, dir, m));
  return WrittenSegment{dir, SegmentInfo{m.segment_id, m.node_count, m.edge_count, 10, m.segment_data_id}, m};
}

// Three nodes (one with vectors, one with two labels), four edges (a self
// loop, an edge with valid_to -1), a node and an edge tombstone.
inline FixtureSegment small_fixture() {
  FixtureSegment s;
  // Id 3 is left unused, so a node's position in the tables differs from its id. Node 2 has two
  // labels and appears twice in the key index.
  s.nodes = {
      {.id = 1, .labels = {3}, .key = "alice", .created_at = 10, .updated_at = 100, .weight = 1.5f,
       .props = {{"age", PropValue::int64(30)}}, .dense = DenseVector{0.5f, -1.0f, 2.0f},
       .sparse = SparseVector{{4, 0.25f}}, .write_seq = 41},
      {.id = 2, .labels = {3, 5}, .key = "bob", .created_at = 11, .updated_at = 200, .write_seq = 42},
      {.id = 4, .labels = {5}, .key = "carol", .created_at = 12, .updated_at = 300,
       .props = {{"name", PropValue::string("c")}}, .write_seq = 43},
  };
  // Edge 10 covers a negative start time and the special code for -1. Edges 10 and 11 both arrive
  // at node 2 with label 7, which gives one incoming group with an id difference.
  s.edges = {
      {.id = 10, .from = 1, .to = 2, .label = 7, .created_at = 20, .updated_at = 110, .weight = 2.0f,
       .valid_from = -5, .valid_to = -1, .props = {{"w", PropValue::float64(0.5)}}, .write_seq = 51},
      {.id = 11, .from = 2, .to = 2, .label = 7, .updated_at = 120, .write_seq = 52},
      {.id = 12, .from = 4, .to = 1, .label = 8, .updated_at = 130, .valid_from = 3, .valid_to = 90,
       .write_seq = 53},
      {.id = 13, .from = 2, .to = 4, .label = 8, .updated_at = 140, .write_seq = 54},
  };
  // The deleted ids 9 and 14 belong to no live node or edge above.
  s.node_tombstones = {{9, DeletionMark{500, 60}}};
  s.edge_tombstones = {{14, DeletionMark{501, 61}}};
  return s;
}

}  // namespace velstrand::testing
