/*
 * Checks that node and edge batches encoded from MessagePack property bytes come out as they do
 * from the same inputs' property maps. props_of builds repeatable props from an index, the sample
 * functions wrap them in inputs, and encode_props_of moves the maps into one byte buffer with a
 * span per input. Tests then compare the two results, either for a whole batch or for pieces built
 * entry by entry and joined. Encoding empties parts of the inputs, so copies must be taken before
 * it runs.
 */
#include <gtest/gtest.h>

#include <tuple>

#include <fmt/format.h>

#include "core/prop_codec.h"
#include "engine/write/edge_pre_encode.h"
#include "engine/write/node_pre_encode.h"
#include "memtable/memtable_apply_batch.h"
#include "memtable/stored_node_props.h"
#include "wal/wal_format.h"
#include "write_fixture.h"

namespace velstrand {
namespace encoded_props_test {

using testing::edge_in;
using testing::node_in;

// The index picks the shape: 5 gives n = -5, a 5-character s, ints, a 300-character long and wide;
// 15 adds the nested array a and has a 70000-character long.
PropMap props_of(int i) {
  PropMap m;
  // Returns before the later cases, so 20, 40 and 60 stay empty although they are multiples of 5.
  if (i % 4 == 0) return m;
  m["n"] = PropValue::int64(i * (i % 2 == 0 ? 1 : -1));
  m["s"] = PropValue::string(std::string(i % 40, 's'));
  if (i % 3 == 0) {
    // -0.0 equals 0.0 as a number, so a lost sign shows up only because the tests compare encoded
    // bytes.
    PropMap inner{{"f", PropValue::float64(-0.0)}, {"b", PropValue::bytes(PropBytes{0, 0x80, 0xff})}};
    PropArray items{PropValue::null(), PropValue::boolean(true), PropValue::map(std::move(inner))};
    m["a"] = PropValue::array(std::move(items));
  }
  if (i % 5 == 0) {
    // Every width of the integer, string, array and map headers, and UInt,
    // which only the general reader takes.
    PropArray ints;
    // The values sit on both sides of MessagePack's size steps: 127 and -32 are the last that fit
    // in one byte, 128 and -33 the first that do not, and 65536 and -40000 no longer fit in 16
    // bits.
    for (int64_t v : {int64_t{127}, int64_t{128}, int64_t{65536}, int64_t{1} << 40, INT64_MAX,
                      int64_t{-32}, int64_t{-33}, int64_t{-129}, int64_t{-40000}, INT64_MIN}) {
      ints.push_back(PropValue::int64(v));
    }
    m["ints"] = PropValue::array(std::move(ints));
    // A length of 300 needs a 16-bit length field, and 70000, past 65535, a 32-bit one.
    m["long"] = PropValue::string(std::string(i % 3 == 0 ? 70000 : 300, 'l'));
    PropMap wide;
    // Twenty entries are more than the 15 that MessagePack's one-byte map header can count.
    for (int k = 0; k < 20; ++k) wide[fmt::format("w{}", k)] = PropValue::float64(k / 3.0);
    m["wide"] = PropValue::map(std::move(wide));
    // Multiples of 20 have already returned, so this applies to 10, 30, 50 and so on.
    if (i % 10 == 0) m["u"] = PropValue::uint64(UINT64_MAX);
  }
  return m;
}

// n nodes with two label lists, runs of one list and the props above.
std::vector<NodeInput> sample_nodes(int n) {
  std::vector<NodeInput> nodes;
  for (int i = 0; i < n; ++i) {
    // The label lists go AB, AC, AC, AB, AC, AC, so runs of one and of two entries alternate.
    nodes.push_back(node_in({"A", i % 3 == 0 ? "B" : "C"}, fmt::format("k{}", i), 0.5f));
    nodes.back().props = props_of(i);
  }
  return nodes;
}

// n edges with the props above, every other one with an end of validity.
std::vector<EdgeInput> sample_edges(int n) {
  std::vector<EdgeInput> edges;
  for (int i = 0; i < n; ++i) {
    edges.push_back(edge_in(i + 1, i + 2, "E", 2.0f));
    edges.back().props = props_of(i);
    // Edge 0 ends at 1000 and edge 2 at 1002; odd edges leave valid_to unset.
    if (i % 2 == 0) edges.back().valid_to = 1000 + i;
  }
  return edges;
}

// The caller's MessagePack bytes of each input's props, the inputs' own
// props left empty.
template <typename Input>
EncodedPropsBatch encode_props_of(std::vector<Input>& inputs) {
  EncodedPropsBatch batch;
  for (Input& input : inputs) {
    EncodedPropsBatch::Span s;
    // The start is noted before the encoder appends, so the growth of the shared buffer is this
    // input's length.
    s.at = batch.bytes.size();
    EXPECT_TRUE(encode_props_msgpack(input.props, batch.bytes));
    s.bytes = batch.bytes.size() - s.at;
    s.count = static_cast<uint32_t>(input.props.size());
    batch.spans.push_back(s);
    // Cleared after its size was counted, so an encoder that still read the map would find nothing
    // and fail the comparison.
    input.props = {};
  }
  return batch;
}

// Batches small and large (the worker pool's) encode from the caller's
// bytes exactly as from the maps; a span kept in its input, or spans that
// do not match the inputs, leave the batch unencoded.
TEST(EncodedProps, NodeBatchesEncodeAsFromTheirMaps) {
  for (int n : {3, 1500}) {
    std::vector<NodeInput> nodes = sample_nodes(n);
    // Copied while the maps are still there, since encode_props_of clears them in nodes.
    std::vector<NodeInput> from_maps = nodes;
    const PreEncodedNodes want = pre_encode_node_batch(from_maps);
    EncodedPropsBatch batch = encode_props_of(nodes);
    // The successful call below takes the labels out of nodes, so the refusal checks need inputs
    // that still have theirs.
    std::vector<NodeInput> kept = nodes;
    const PreEncodedNodes got = pre_encode_node_batch(nodes, batch);
    // Stops here on a refused batch, whose empty entries the loop would index out of range.
    ASSERT_EQ(got.entries.size(), static_cast<size_t>(n));
    EXPECT_EQ(got.ops, want.ops);
    EXPECT_EQ(got.stored_props, want.stored_props);
    EXPECT_EQ(got.label_names, want.label_names);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(got.entries[i].prop_count, want.entries[i].prop_count) << i;
      EXPECT_EQ(got.entries[i].props_at, want.entries[i].props_at) << i;
      EXPECT_EQ(got.entries[i].key_hash, want.entries[i].key_hash) << i;
      EXPECT_TRUE(nodes[i].labels.empty());
    }

    EncodedPropsBatch one_kept = batch;
    // Flagging just the last span shows that one is enough to refuse the whole batch.
    one_kept.spans[n - 1].in_input = true;
    EXPECT_TRUE(pre_encode_node_batch(kept, one_kept).empty());
    EncodedPropsBatch short_batch = batch;
    short_batch.spans.pop_back();
    EXPECT_TRUE(pre_encode_node_batch(kept, short_batch).empty());
    // A refusal must leave the inputs as they were, so that they can still be encoded another way.
    EXPECT_EQ(kept[0].labels, (std::vector<std::string>{"A", "B"}));
  }
}

TEST(EncodedProps, EdgeBatchesEncodeAsFromTheirMaps) {
  for (int n : {3, 1500}) {
    std::vector<EdgeInput> edges = sample_edges(n);
    std::vector<EdgeInput> from_maps = edges;
    const PreEncodedEdges want = pre_encode_edge_batch(from_maps);
    EncodedPropsBatch batch = encode_props_of(edges);
    const PreEncodedEdges got = pre_encode_edge_batch(edges, batch);
    ASSERT_EQ(got.entries.size(), static_cast<size_t>(n));
    EXPECT_EQ(got.ops, want.ops);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(got.entries[i].prop_count, want.entries[i].prop_count) << i;
      EXPECT_EQ(got.entries[i].props_bytes, want.entries[i].props_bytes) << i;
    }
    // The first span is flagged here, where the node test flags the last.
    batch.spans[0].in_input = true;
    EXPECT_TRUE(pre_encode_edge_batch(edges, batch).empty());
  }
}

// Pieces that a caller encodes entry by entry and joins are the batch the
// inputs encode to, whatever the cuts (at a change of label list, inside a
// run of one list, a piece of one entry, an empty piece) and whatever the
// buffers joined into held before.
TEST(EncodedProps, NodePiecesJoinAsTheBatch) {
  const int n = 1500;
  std::vector<NodeInput> nodes = sample_nodes(n);
  std::vector<NodeInput> from_maps = nodes;
  const PreEncodedNodes want = pre_encode_node_batch(from_maps);
  ASSERT_EQ(want.entries.size(), static_cast<size_t>(n));
  PreEncodedNodes got;
  // Longer than the result and filled with junk, so a join that appended or failed to shrink would
  // show in the comparison.
  got.ops.assign(want.ops.size() + 99, 0xee);
  got.stored_props.assign(7, 0xee);
  got.entries.resize(n + 5, PreEncodedNodes::Entry{1, 2, 3, 4, 5, 6, 7, 8});
  got.label_names = {{"X"}};
  std::vector<PreEncodedNodes> pieces;
  // Cuts are exclusive end indexes: 1, 2, 3, 3, 4 give nodes 0, 1 and 2 alone, an empty piece,
  // then node 3 alone. The cut at 2 splits the AC run of nodes 1 and 2.
  for (const std::vector<int>& cuts : {std::vector<int>{n}, {1, 2, 3, 3, 4, 700, n}, {256, 512, n}}) {
    pieces.resize(cuts.size());
    // The node index i runs on across pieces; an end equal to the previous one therefore adds no
    // entry.
    for (size_t p = 0, i = 0; p < cuts.size(); ++p) {
      for (; i < static_cast<size_t>(cuts[p]); ++i) {
        Bytes msgpack;
        ASSERT_TRUE(encode_props_msgpack(nodes[i].props, msgpack));
        ASSERT_TRUE(append_pre_encoded_node(pieces[p], nodes[i].labels, nodes[i].key,
                                            nodes[i].weight, msgpack,
                                            static_cast<uint32_t>(nodes[i].props.size())));
      }
    }
    join_pre_encoded_nodes(pieces, got);
    // The pieces are reused for the next set of cuts, so entries left in them would be joined
    // twice.
    for (const PreEncodedNodes& piece : pieces) EXPECT_TRUE(piece.empty() && piece.ops.empty());
    EXPECT_EQ(got.ops, want.ops);
    EXPECT_EQ(got.stored_props, want.stored_props);
    EXPECT_EQ(got.label_names, want.label_names);
    ASSERT_EQ(got.entries.size(), want.entries.size());
    for (int i = 0; i < n; ++i) {
      const PreEncodedNodes::Entry& g = got.entries[i];
      const PreEncodedNodes::Entry& w = want.entries[i];
      // Offsets are compared too: an entry from a later piece must give its place in the joined
      // buffers, as in the single batch.
      EXPECT_EQ(std::tie(g.op_at, g.op_bytes, g.props_at, g.props_bytes, g.prop_count, g.key_hash,
                         g.label_names_at, g.label_count),
                std::tie(w.op_at, w.op_bytes, w.props_at, w.props_bytes, w.prop_count, w.key_hash,
                         w.label_names_at, w.label_count))
          << i;
    }
  }
  // What the batch road refuses, an entry refuses.
  PreEncodedNodes refused;
  // 0x80 is MessagePack's empty map and agrees with the count of 0, so the refusals below come
  // from having no labels, eleven labels or a 70000-byte key.
  const Bytes empty_map = {0x80};
  EXPECT_FALSE(append_pre_encoded_node(refused, {}, "k", 1.0f, empty_map, 0));
  EXPECT_FALSE(append_pre_encoded_node(refused, std::vector<std::string>(11, "A"), "k", 1.0f,
                                       empty_map, 0));
  EXPECT_FALSE(append_pre_encoded_node(refused, std::vector<std::string>{"A"},
                                       std::string(70000, 'k'), 1.0f, empty_map, 0));
}

TEST(EncodedProps, EdgePiecesJoinAsTheBatch) {
  const int n = 1500;
  std::vector<EdgeInput> edges = sample_edges(n);
  std::vector<EdgeInput> from_maps = edges;
  const PreEncodedEdges want = pre_encode_edge_batch(from_maps);
  ASSERT_EQ(want.entries.size(), static_cast<size_t>(n));
  PreEncodedEdges got;
  got.ops.assign(want.ops.size() + 99, 0xee);
  got.entries.resize(n + 5, PreEncodedEdges::Entry{1, 2, 3, 4});
  std::vector<PreEncodedEdges> pieces;
  // The repeated 1 makes the second piece empty. This round also relies on the first join having
  // emptied pieces[0], or its edges would appear twice.
  for (const std::vector<int>& cuts : {std::vector<int>{n}, {1, 1, 700, n}}) {
    pieces.resize(cuts.size());
    for (size_t p = 0, i = 0; p < cuts.size(); ++p) {
      for (; i < static_cast<size_t>(cuts[p]); ++i) {
        const EdgeInput& e = edges[i];
        Bytes msgpack;
        ASSERT_TRUE(encode_props_msgpack(e.props, msgpack));
        ASSERT_TRUE(append_pre_encoded_edge(pieces[p], e.from_id, e.to_id, e.weight, msgpack,
                                            static_cast<uint32_t>(e.props.size()), e.valid_to));
      }
    }
    join_pre_encoded_edges(pieces, got);
    EXPECT_EQ(got.ops, want.ops);
    ASSERT_EQ(got.entries.size(), want.entries.size());
    for (int i = 0; i < n; ++i) {
      const PreEncodedEdges::Entry& g = got.entries[i];
      const PreEncodedEdges::Entry& w = want.entries[i];
      EXPECT_EQ(std::tie(g.op_at, g.op_bytes, g.props_bytes, g.prop_count),
                std::tie(w.op_at, w.op_bytes, w.props_bytes, w.prop_count))
          << i;
    }
  }
  PreEncodedEdges refused;
  Bytes big;
  // The string alone is as long as the limit, so the key and headers around it push the encoded
  // map over.
  PropMap map{{"big", PropValue::string(std::string(kWalMaxBlobBytes, 'x'))}};
  ASSERT_TRUE(encode_props_msgpack(map, big));
  EXPECT_FALSE(append_pre_encoded_edge(refused, 1, 2, 1.0f, big, 1, std::nullopt));
}

// The direct reader takes what encode_props_msgpack writes (so that the
// batches above do not all go the general way) and leaves the rest.
TEST(EncodedProps, StoredFormStraightFromMessagePack) {
  // None of these is a multiple of 4 or 10, so no map is empty and none holds a UInt.
  for (int i : {1, 3, 5, 15}) {
    const PropMap props = props_of(i);
    Bytes msgpack;
    ASSERT_TRUE(encode_props_msgpack(props, msgpack));
    Bytes want;
    encode_stored_node_props(props, want);
    // The leading 7 shows that the reader appends to what the buffer holds; the comparison skips
    // it.
    Bytes got = {7};
    ASSERT_TRUE(encode_stored_node_props_from_msgpack(msgpack, got)) << i;
    EXPECT_EQ(Bytes(got.begin() + 1, got.end()), want) << i;
  }
  Bytes with_uint;
  ASSERT_TRUE(encode_props_msgpack(props_of(10), with_uint));
  Bytes trailing;
  ASSERT_TRUE(encode_props_msgpack(props_of(3), trailing));
  // 0xc0 is a valid nil, so the input is refused for having a value after the map, not for a
  // malformed byte.
  trailing.push_back(0xc0);
  // Drops the nil and the map's last three bytes, leaving a map that ends early.
  Bytes cut(trailing.begin(), trailing.end() - 4);
  for (const Bytes& left : {with_uint, trailing, cut}) {
    Bytes out = {7};
    EXPECT_FALSE(encode_stored_node_props_from_msgpack(left, out));
    // A refused input must leave no partial output behind the 7.
    EXPECT_EQ(out, Bytes{7});
  }
}

// A map over the log's limit is refused from the bytes as from the map.
TEST(EncodedProps, AnOversizedMapLeavesTheBatch) {
  std::vector<NodeInput> nodes = {node_in({"A"}, "a")};
  nodes[0].props["big"] = PropValue::string(std::string(kWalMaxBlobBytes, 'x'));
  std::vector<NodeInput> from_maps = nodes;
  EXPECT_TRUE(pre_encode_node_batch(from_maps).empty());
  EncodedPropsBatch batch = encode_props_of(nodes);
  EXPECT_TRUE(pre_encode_node_batch(nodes, batch).empty());
  // The refused batch still holds the props, by now their sole copy besides from_maps, and they
  // must decode in full.
  Result<PropMap> back = decode_encoded_props(batch, batch.spans[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("big").as_string().size(), kWalMaxBlobBytes);
}

}  // namespace encoded_props_test
}  // namespace velstrand
