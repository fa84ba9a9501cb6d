/*
 * Pins the byte layout of WAL operations and of the frames around them, and what happens to input
 * that breaks the rules. Expected bytes are built by hand with the little-endian put helpers and
 * compared with the encoder's output; the decoder is checked by round trips and by a table of
 * broken records. Operation templates that are filled in later must end up as the same bytes the
 * record encoder writes. An append that fails, on a size limit or for lack of memory, must leave
 * the output buffer as it was.
 */
#include "wal/wal_format.h"

#include <bit>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "testing/failing_new.h"
#include "util/hash.h"
#include "wal_test_util.h"

namespace velstrand {
namespace wal_format_test {

using namespace wal_testing;

// Stores the bit pattern as a little-endian u32, so the comparison is exact down to the sign of
// zero.
void put_f32(Bytes& b, float f) { put_le<uint32_t>(b, std::bit_cast<uint32_t>(f)); }

TEST(WalFormat, DeleteNodeFrameLayout) {
  Bytes f = frame(0x0102030405060708ull, WalDeleteNode{42, -5});
  ASSERT_EQ(f.size(), 33u);
  // The length leaves out itself and the checksum: 8 bytes of sequence number, 1 of tag, 8 of id
  // and 8 of the signed value make 25, and the whole frame is 33.
  EXPECT_EQ(get_le<uint32_t>(f.data()), 25u);
  // The checksum covers the same 25 bytes, sequence number included, but not the length field.
  EXPECT_EQ(get_le<uint32_t>(f.data() + 4), crc32_ieee({f.data() + 8, 25}));
  EXPECT_EQ(get_le<uint64_t>(f.data() + 8), 0x0102030405060708ull);
  EXPECT_EQ(f[16], 3);
  EXPECT_EQ(get_le<uint64_t>(f.data() + 17), 42u);
  EXPECT_EQ(get_le<int64_t>(f.data() + 25), -5);
}

TEST(WalFormat, CrcIsStandardIeee) {
  // The check value of CRC-32/ISO-HDLC.
  EXPECT_EQ(crc32_ieee(as_bytes("123456789")), 0xCBF43926u);
}

TEST(WalFormat, UpsertNodeLayout) {
  NodeRecord n = node(7, {5});
  n.weight = 0.5f;
  Bytes expected = {1};
  put_le<uint64_t>(expected, 7);
  expected.push_back(1);
  put_le<uint32_t>(expected, 5);
  // An empty key still takes its two length bytes.
  put_le<uint16_t>(expected, 0);
  // 1000 and 2000 are the times the node helper fills in.
  put_le<int64_t>(expected, 1000);
  put_le<int64_t>(expected, 2000);
  put_f32(expected, 0.5f);
  put_le<uint32_t>(expected, 1);
  expected.push_back(0x80);  // empty MessagePack map
  expected.push_back(0);     // vector flags
  EXPECT_EQ(op_bytes(n), expected);
  // With one label and an empty key the fixed part is 1 + 8 + 1 + 4 + 2 + 8 + 8 + 4 + 4 + 1 = 41
  // bytes; the empty map adds one.
  EXPECT_EQ(expected.size(), 41u + 1);
  // A frame adds 16 bytes: length 4, checksum 4, sequence number 8.
  EXPECT_EQ(frame(1, n).size(), expected.size() + 16);

  // With both vectors: flags 3, the dense count and components, then the
  // sparse count and pairs.
  n.labels = *node_label_set_from_ids(std::vector<LabelId>{2, 9});
  n.key = "k";
  n.props["a"] = PropValue::int64(1);
  n.dense_vector = DenseVector{1.0f, -2.0f};
  n.sparse_vector = SparseVector{{3, 0.25f}};
  Bytes props;
  ASSERT_TRUE(encode_props_msgpack(n.props, props));
  Bytes b = op_bytes(n);
  // Offset of the property length: tag, id, label count, two labels, key length, one key byte, two
  // times and the weight, 41 in total.
  size_t at = 1 + 8 + 1 + 8 + 2 + 1 + 8 + 8 + 4;
  EXPECT_EQ(get_le<uint32_t>(b.data() + 10), 2u);
  EXPECT_EQ(get_le<uint32_t>(b.data() + 14), 9u);
  EXPECT_EQ(get_le<uint32_t>(b.data() + at), props.size());
  at += 4 + props.size();
  // After the properties come the flags byte, the dense count, two floats, the sparse count and
  // one index-value pair.
  ASSERT_EQ(b.size(), at + 1 + 4 + 8 + 4 + 8);
  EXPECT_EQ(b[at], 3);
  EXPECT_EQ(get_le<uint32_t>(b.data() + at + 1), 2u);
  EXPECT_EQ(get_le<uint32_t>(b.data() + at + 5), std::bit_cast<uint32_t>(1.0f));
  // The sparse count starts 13 bytes after the flags: 1 for the flags, 4 for the dense count and 8
  // for its two floats.
  EXPECT_EQ(get_le<uint32_t>(b.data() + at + 13), 1u);
  EXPECT_EQ(get_le<uint32_t>(b.data() + at + 17), 3u);
}

TEST(WalFormat, UpsertEdgeLayout) {
  EdgeRecord e = edge(11, 1, 2, 4);
  e.weight = 2.0f;
  e.valid_from = -3;
  e.valid_to = 77;
  Bytes expected = {2};
  put_le<uint64_t>(expected, 11);
  put_le<uint64_t>(expected, 1);
  put_le<uint64_t>(expected, 2);
  put_le<uint32_t>(expected, 4);
  put_le<int64_t>(expected, 1000);
  put_le<int64_t>(expected, 2000);
  put_f32(expected, 2.0f);
  put_le<uint32_t>(expected, 1);
  expected.push_back(0x80);
  // The validity range follows the properties, so its offset depends on their length.
  put_le<int64_t>(expected, -3);
  put_le<int64_t>(expected, 77);
  EXPECT_EQ(op_bytes(e), expected);
  // 69 is the tag, three ids, the label, two times, the weight, the property length and the
  // validity range: 1 + 24 + 4 + 16 + 4 + 4 + 16.
  EXPECT_EQ(expected.size(), 69u + 1);
}

TEST(WalFormat, SmallOperationLayouts) {
  Bytes label = {5};
  put_le<uint16_t>(label, 3);
  put_bytes(label, "Foo");
  put_le<uint32_t>(label, 12);
  EXPECT_EQ(op_bytes(WalEnsureNodeLabel{"Foo", 12}), label);
  // Node and edge labels share one payload form, so the tag alone tells them apart; the same holds
  // for the two batch markers below.
  label[0] = 6;
  EXPECT_EQ(op_bytes(WalEnsureEdgeLabel{"Foo", 12}), label);

  Bytes marker = {7};
  put_le<uint64_t>(marker, 9);
  put_le<uint32_t>(marker, 3);
  EXPECT_EQ(op_bytes(WalBeginAtomicBatch{9, 3}), marker);
  marker[0] = 8;
  EXPECT_EQ(op_bytes(WalCommitAtomicBatch{9, 3}), marker);
  EXPECT_EQ(op_bytes(WalDeleteEdge{1, 2}).size(), 17u);
}

TEST(WalFormat, EveryKindRoundTrips) {
  NodeRecord full = node(3, {1, 4, 8}, "key \xC3\xA9");
  full.props["s"] = PropValue::string("x");
  full.props["n"] = PropValue::array({PropValue::uint64(5), PropValue::null()});
  full.dense_vector = DenseVector{0.5f, 1.5f, -0.0f};
  full.sparse_vector = SparseVector{{1, 1.0f}, {7, 2.0f}};
  EdgeRecord e = edge(8, 3, 4, 2);
  e.props["w"] = PropValue::float64(2.5);
  const std::vector<WalOp> ops = {node(1),
                                  full,
                                  e,
                                  WalDeleteNode{5, 6},
                                  WalDeleteEdge{7, -8},
                                  WalEnsureNodeLabel{"Person", 3},
                                  WalEnsureEdgeLabel{"KNOWS", 4},
                                  WalBeginAtomicBatch{10, 2},
                                  WalCommitAtomicBatch{10, 2}};
  for (const auto& op : ops) {
    Bytes b = op_bytes(op);
    auto decoded = decode_wal_op(b);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->index(), op.index());
    // Comparing re-encoded bytes is stricter than comparing floats: the -0.0 above would equal 0.0
    // as a value but not as bytes.
    EXPECT_EQ(op_bytes(*decoded), b);
  }
}

// With no vectors the flags byte is the last one, so a node operation may also end right after its
// properties. The decoder must read that as "no vectors" and not as a truncated record.
TEST(WalFormat, NodeWithoutFlagsByteHasNoVectors) {
  NodeRecord n = node(1);
  n.dense_vector = DenseVector{1.0f};
  Bytes b = op_bytes(node(1));
  b.pop_back();  // drop the flags byte
  auto decoded = decode_wal_op(b);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  const auto& got = std::get<NodeRecord>(*decoded);
  EXPECT_FALSE(got.dense_vector);
  EXPECT_FALSE(got.sparse_vector);
  // The operation bytes hold no sequence number, as it sits in the frame, so the decoded record
  // keeps 0 here.
  EXPECT_EQ(got.write_seq, 0u);
}

// Node bytes up to and including the labels, for hand-built bad records.
Bytes node_prefix(std::vector<uint32_t> labels, uint8_t count) {
  // The count is written as given and need not match the labels, which lets a case claim two
  // labels and supply one.
  Bytes b = {1};
  put_le<uint64_t>(b, 1);
  b.push_back(count);
  for (uint32_t l : labels) put_le<uint32_t>(b, l);
  return b;
}

TEST(WalFormat, DecodeErrors) {
  Bytes flags4 = op_bytes(node(1));
  // The flags byte comes last here. Bits 1 and 2 stand for the dense and the sparse vector; 4 is
  // neither.
  flags4.back() = 4;
  Bytes edge_extra = op_bytes(WalDeleteEdge{1, 2});
  edge_extra.push_back(0);
  Bytes bad_utf8 = {5, 1, 0, 0xFF, 1, 0, 0, 0};
  Bytes huge_blob = op_bytes(edge(1, 1, 2));
  // The property length of an edge starts at byte 49, after 1 + 24 + 4 + 16 + 4 bytes. The cut
  // record then claims one byte more than 64 MiB and holds none of it, so the size limit must be
  // tested before the bytes left.
  huge_blob.resize(49);
  put_le<uint32_t>(huge_blob, 67108865);
  Bytes dense_count = op_bytes(node(1));
  // Flags 1 promises a dense vector. Its count is 4294967295 but one float follows, so decoding
  // has to stop at the second; room reserved for the full count would be about 16 GiB.
  dense_count.back() = 1;
  put_le<uint32_t>(dense_count, 0xFFFFFFFF);  // far more than the bytes left
  put_f32(dense_count, 1.0f);
  Bytes bad_props = op_bytes(node(1));
  // The sum is 40, the place of the one-byte empty map.
  bad_props[1 + 8 + 1 + 4 + 2 + 8 + 8 + 4 + 4] = 0xC1;  // never-used MessagePack byte
  Bytes short_edge = op_bytes(edge(1, 1, 2));
  // Tag, id and first endpoint use 17 bytes, which leaves 3 of the 8 needed for the second
  // endpoint.
  short_edge.resize(20);

  struct Case {
    Bytes bytes;
    EngineErrorKind kind;
    std::string message;
  };
  // The texts also fix the order of the checks. A count of 11 is refused before any label is read,
  // and labels 0 and 5 pass the sorting check before the reserved id 0 is refused.
  const std::vector<Case> cases = {
      {{}, EngineErrorKind::CorruptRecord, "unexpected EOF reading u8"},
      {{0}, EngineErrorKind::CorruptRecord, "unknown op tag: 0"},
      {{9}, EngineErrorKind::CorruptRecord, "unknown op tag: 9"},
      {node_prefix({}, 0), EngineErrorKind::CorruptRecord, "node WAL label_count must be at least 1"},
      {node_prefix({}, 11), EngineErrorKind::CorruptRecord,
       "node WAL label_count 11 exceeds maximum 10"},
      {node_prefix({3, 3}, 2), EngineErrorKind::CorruptRecord,
       "node WAL label IDs must be sorted ascending and unique"},
      {node_prefix({0, 5}, 2), EngineErrorKind::CorruptRecord,
       "invalid node WAL label set: invalid operation: node label token ID 0 is reserved"},
      {node_prefix({1}, 2), EngineErrorKind::CorruptRecord, "unexpected EOF reading u32"},
      {node_prefix({1}, 1), EngineErrorKind::CorruptRecord, "unexpected EOF reading u16"},
      {flags4, EngineErrorKind::CorruptRecord, "invalid vector flags on node WAL op: 0b00000100"},
      {dense_count, EngineErrorKind::CorruptRecord, "unexpected EOF reading f32"},
      {bad_props, EngineErrorKind::SerializationError, ""},
      {edge_extra, EngineErrorKind::CorruptRecord, "unexpected trailing bytes in delete-edge WAL op"},
      {bad_utf8, EngineErrorKind::CorruptRecord, "invalid UTF-8 in string"},
      {{5, 4, 0, 'a'}, EngineErrorKind::CorruptRecord, "unexpected EOF reading string"},
      {huge_blob, EngineErrorKind::CorruptRecord, "bytes payload too large: 67108865 (max 67108864)"},
      {short_edge, EngineErrorKind::CorruptRecord, "unexpected EOF reading u64"},
      {{7, 1, 0, 0, 0, 0, 0, 0, 0}, EngineErrorKind::CorruptRecord, "unexpected EOF reading u32"},
      {{3, 1, 0, 0, 0, 0, 0, 0, 0, 1}, EngineErrorKind::CorruptRecord, "unexpected EOF reading i64"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = decode_wal_op(cases[i].bytes);
    ASSERT_FALSE(r) << "case " << i;
    EXPECT_EQ(r.error().kind(), cases[i].kind) << "case " << i << ": " << r.error().to_string();
    // An empty message means that just the error kind is compared, as for the broken property map.
    if (!cases[i].message.empty()) {
      EXPECT_EQ(r.error().message(), cases[i].message) << "case " << i;
    }
  }
}

TEST(WalFormat, EncoderRefusesWhatReplayWouldDrop) {
  // The byte already in the buffer shows that a refused append neither adds to it nor clears it.
  Bytes out = {0xAA};
  NodeRecord long_key = node(1);
  // One byte more than the u16 key length can express.
  long_key.key.assign(65536, 'k');
  auto r = append_wal_frame(out, 1, long_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "serialization error: string too long: 65536 bytes (max 65535)");
  EXPECT_EQ(out, Bytes{0xAA});

  auto r2 = append_wal_frame(out, 1, WalEnsureEdgeLabel{std::string(70000, 'x'), 1});
  ASSERT_FALSE(r2);
  EXPECT_EQ(out, Bytes{0xAA});

  // A property map the decoder could not read back.
  EdgeRecord bad_text = edge(1, 1, 2);
  bad_text.props["s"] = PropValue::string("\xFF");
  auto r5 = append_wal_frame(out, 1, bad_text);
  ASSERT_FALSE(r5);
  EXPECT_EQ(r5.error().kind(), EngineErrorKind::SerializationError);
  EXPECT_EQ(out, Bytes{0xAA});

  // A property payload exactly at its own 64 MiB bound, whose frame is not.
  NodeRecord big = node(1);
  big.props["b"] = PropValue::bytes(PropBytes(70000, 0));
  Bytes probe;
  ASSERT_TRUE(encode_props_msgpack(big.props, probe));
  // Measured with 70000 bytes because MessagePack uses a four-byte length above 65535; a small
  // probe would have a shorter header and give the wrong overhead for the large payload.
  const size_t overhead = probe.size() - 70000;
  big.props["b"] = PropValue::bytes(PropBytes(67108864 - overhead, 0));
  auto r3 = append_wal_frame(out, 1, big);
  ASSERT_FALSE(r3);
  // The length that counts is 8 for the sequence number, 41 for the fixed part of the node and
  // 67108864 for the properties, which gives 67108913.
  EXPECT_EQ(r3.error().to_string(),
            "serialization error: WAL frame too large: 67108913 bytes (max 67108864)");
  EXPECT_EQ(out, Bytes{0xAA});

  // One byte more breaks the limit on the properties themselves, and that is reported ahead of the
  // frame's length.
  big.props["b"] = PropValue::bytes(PropBytes(67108864 - overhead + 1, 0));
  auto r4 = append_wal_frame(out, 1, big);
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().message(), "bytes payload too large: 67108865 bytes (max 67108864)");
  EXPECT_EQ(out, Bytes{0xAA});
}

// Props of every kind the encoder writes, nested.
PropMap rich_props() {
  PropMap inner;
  inner["deep"] = PropValue::array({PropValue::null(), PropValue::boolean(false)});
  PropMap m;
  m["name"] = PropValue::string("n\xc3\xa4me \xe2\x82\xac");
  m["age"] = PropValue::int64(-42);
  // This value does not fit a signed 64-bit integer, so it needs the unsigned form.
  m["big"] = PropValue::uint64(UINT64_MAX);
  m["ratio"] = PropValue::float64(0.1);
  m["raw"] = PropValue::bytes(PropBytes{0, 1, 255});
  m["list"] = PropValue::array({PropValue::int64(1), PropValue::string("two")});
  m["nested"] = PropValue::map(std::move(inner));
  m["ok"] = PropValue::boolean(true);
  m["none"] = PropValue::null();
  return m;
}

// A template patched with a record's id, labels and times, then framed, is
// the frame the record encoder writes for that record.
TEST(WalFormat, PatchedNodeTemplateFramesAsTheRecord) {
  struct Case {
    std::vector<LabelId> labels;
    std::string key;
    float weight;
    PropMap props;
  };
  // The cases run from an empty key and no properties to the maximum of ten labels, with an id
  // above the signed 32-bit range and a key whose length needs both bytes.
  const Case cases[] = {
      {{1}, "", 1.0f, {}},
      {{3}, "user00000001", 0.25f, rich_props()},
      {{1, 2, 7, 9, 11, 12, 13, 20, 30, 4000000000u}, std::string(300, 'k'), -3.5f, rich_props()},
  };
  for (const Case& c : cases) {
    NodeRecord n = node(0x0102030405060708ull, c.labels, c.key);
    n.created_at = -17;
    n.updated_at = INT64_MAX;
    n.weight = c.weight;
    n.props = c.props;
    Bytes op = {0xEE};  // bytes before the template stay
    // The template takes the number of labels, not their ids, because the number alone fixes where
    // the later fields lie.
    ASSERT_TRUE(append_node_op_template(op, n.labels.len, n.key, n.weight, n.props));
    // Taken after the append, since growing the buffer can move it; the buffer must not grow again
    // while this view is in use.
    std::span<uint8_t> t = std::span<uint8_t>(op).subspan(1);
    patch_node_op(t, n.id, n.labels, n.created_at, n.updated_at);
    EXPECT_EQ(Bytes(t.begin(), t.end()), op_bytes(n)) << c.key;

    // The key's offset moves by four bytes per label: 1 + 8 + 1 + 4 + 2 = 16 for one label.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data()) + node_op_key_at(n.labels.len),
                          n.key.size()),
              n.key);

    Bytes framed = {0xAA};
    auto size = append_encoded_wal_frame(framed, 99, t);
    ASSERT_TRUE(size);
    // The returned size is that of the new frame, without the byte that was there before.
    EXPECT_EQ(*size, framed.size() - 1);
    EXPECT_EQ(Bytes(framed.begin() + 1, framed.end()), frame(99, n));
  }
}

// The same for an edge template: endpoints, weight, props and valid_to
// written ahead, the rest patched.
TEST(WalFormat, PatchedEdgeTemplateFramesAsTheRecord) {
  struct Case {
    float weight;
    PropMap props;
    int64_t valid_from;
    int64_t valid_to;
  };
  const Case cases[] = {
      {1.0f, {}, -17, kValidToOpenEnded},
      {-3.5f, rich_props(), 5, 1000},
      {0.25f, rich_props(), INT64_MIN, INT64_MIN},
  };
  for (const Case& c : cases) {
    EdgeRecord e;
    e.id = 0x0102030405060708ull;
    e.from_id = 0x1112131415161718ull;
    e.to_id = 7;
    e.label_id = 4000000000u;
    e.created_at = -17;
    e.updated_at = INT64_MAX;
    e.weight = c.weight;
    e.props = c.props;
    e.valid_from = c.valid_from;
    e.valid_to = c.valid_to;
    Bytes op = {0xEE};  // bytes before the template stay
    ASSERT_TRUE(append_edge_op_template(op, e.from_id, e.to_id, e.weight, e.props, e.valid_to));
    std::span<uint8_t> t = std::span<uint8_t>(op).subspan(1);
    // The start of validity is patched in here, while its end was already written with the
    // template.
    patch_edge_op(t, e.id, e.label_id, e.created_at, e.updated_at, e.valid_from);
    EXPECT_EQ(Bytes(t.begin(), t.end()), op_bytes(e));

    // The properties' stored form starts at kEdgeOpPropsAt.
    Bytes props;
    ASSERT_TRUE(encode_props_msgpack(e.props, props));
    // This offset can be a constant because nothing of variable length precedes an edge's
    // properties, unlike a node's labels and key.
    EXPECT_EQ(Bytes(t.begin() + kEdgeOpPropsAt, t.begin() + kEdgeOpPropsAt + props.size()), props);
  }

  Bytes out = {0xAA};
  PropMap big;
  // The map, key and length headers bring the properties to 24 bytes below their limit; the 77
  // bytes of sequence number and fixed edge fields then push the frame over its own.
  big["b"] = PropValue::bytes(PropBytes(67108864 - 32, 0));
  auto frame_len = append_edge_op_template(out, 1, 2, 1.0f, big, kValidToOpenEnded);
  ASSERT_FALSE(frame_len);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the byte count open.
  EXPECT_EQ(frame_len.error().message().rfind("WAL frame too large", 0), 0u);
  EXPECT_EQ(out, Bytes{0xAA});
}

TEST(WalFormat, NodeTemplateRefusesWhatTheEncoderRefuses) {
  Bytes out = {0xAA};
  auto key = append_node_op_template(out, 1, std::string(65536, 'k'), 1.0f, {});
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "string too long: 65536 bytes (max 65535)");
  EXPECT_EQ(out, Bytes{0xAA});

  // A payload that fits as a blob but makes the frame too long.
  PropMap big;
  big["b"] = PropValue::bytes(PropBytes(67108864 - 32, 0));
  auto frame_len = append_node_op_template(out, 1, "", 1.0f, big);
  ASSERT_FALSE(frame_len);
  EXPECT_EQ(frame_len.error().message().rfind("WAL frame too large", 0), 0u);
  EXPECT_EQ(out, Bytes{0xAA});

}

// An append that runs out of memory at any of its allocations leaves the
// buffer it appends to byte for byte as it was; when the append finishes it
// holds exactly the frame or operation bytes it would have held anyway.
TEST(WalFormat, AnAppendThatRunsOutOfMemoryLeavesItsBufferAsItWas) {
  NodeRecord n = node(7, {1, 2}, "key");
  n.props = rich_props();
  // Makes the record large, so that the appends have to ask for memory well beyond the small
  // buffer they start with.
  n.props["pad"] = PropValue::string(std::string(70000, 'p'));
  n.dense_vector = DenseVector(3000, 0.5f);
  n.sparse_vector = SparseVector{{1, 0.5f}, {9, 0.25f}};
  EdgeRecord e = edge(8, 1, 2);
  e.props = rich_props();
  const Bytes op = op_bytes(n);
  // Made ahead: a record converted to an op for each call would be copied
  // (and freed) under the failing allocations.
  const WalOp node_op = n, edge_op = e;
  using Append = std::function<bool(Bytes&)>;
  const std::vector<std::pair<std::string, Append>> appends = {
      {"node frame", [&](Bytes& out) { return bool(append_wal_frame(out, 5, node_op)); }},
      {"edge frame", [&](Bytes& out) { return bool(append_wal_frame(out, 5, edge_op)); }},
      {"encoded frame", [&](Bytes& out) { return bool(append_encoded_wal_frame(out, 5, op)); }},
      {"node template",
       [&](Bytes& out) { return bool(append_node_op_template(out, n.labels.len, n.key, 1.0f, n.props)); }},
      {"edge template", [&](Bytes& out) { return bool(append_edge_op_template(out, 1, 2, 1.0f, e.props, 9)); }},
  };
  // The starting content is a whole frame, as in a log buffer that already holds earlier records.
  const Bytes before = frame(1, WalDeleteNode{1, 2});
  for (const auto& [name, append] : appends) {
    SCOPED_TRACE(name);
    Bytes whole = before;
    // The result of an undisturbed run, against which successful runs are compared below.
    ASSERT_TRUE(append(whole));
    const uint64_t failing_runs = testing::for_each_failed_allocation([&](uint64_t nth) {
      std::optional<Bytes> out;
      try {
        out.emplace(before);  // its capacity is its size: the append must grow it
      } catch (const std::bad_alloc&) {
        // The copy itself ran out of memory, so there is no buffer to check in this run.
        return;
      }
      bool appended = false;
      try {
        // Failure may come back as a value or as an exception; in both cases the flag stays false
        // and the old content is expected.
        appended = append(*out);
      } catch (const std::bad_alloc&) {
      }
      EXPECT_EQ(*out, appended ? whole : before) << "allocation " << nth;
    });
    // One run is spent on the copy of the starting buffer, so more than one means that the append
    // itself was hit.
    EXPECT_GT(failing_runs, 1u);
  }
}

TEST(WalFormat, HeaderChecks) {
  EXPECT_EQ(wal_generation_file_name(0), "wal_0.wal");
  EXPECT_EQ(wal_generation_file_name(18446744073709551615ull), "wal_18446744073709551615.wal");
  EXPECT_TRUE(check_wal_header(header_bytes()));
  // Eight zero bytes are wrong in both magic and version; the magic is reported, so it is checked
  // first.
  auto magic = check_wal_header(Bytes(8, 0));
  ASSERT_FALSE(magic);
  EXPECT_EQ(magic.error().to_string(),
            "corrupt WAL: invalid WAL magic: expected [86, 76, 83, 68], got [0, 0, 0, 0]");
  Bytes v2 = header_bytes();
  // The version follows the four magic bytes, low byte first, so this turns 3 into 2.
  v2[4] = 2;
  auto version = check_wal_header(v2);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "unsupported WAL version: expected 3, got 2");
}

}  // namespace wal_format_test
}  // namespace velstrand
