// The byte form of the write-ahead log: generation file names and header,
// frames, and the encoding of each operation kind.
#include "wal/wal_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/msgpack.h"
#include "core/prop_codec.h"
#include "util/append_rollback.h"
#include "util/env.h"
#include "util/hash.h"

namespace velstrand {

// Generation 7 gives "wal_7.wal".
std::string wal_generation_file_name(uint64_t generation) {
  return fmt::format("wal_{}.wal", generation);
}

std::string wal_generation_path(const std::string& dir, uint64_t generation) {
  return join_path(dir, wal_generation_file_name(generation));
}

// Generation 3 with n = 0 gives "wal_3.wal.damaged-0"; the suffix follows the full log name, so
// the result no longer ends in ".wal".
std::string damaged_wal_tail_path(const std::string& dir, uint64_t generation, uint64_t n) {
  return join_path(dir, fmt::format("{}.damaged-{}", wal_generation_file_name(generation), n));
}

std::string prepared_wal_path(const std::string& dir) {
  return join_path(dir, std::string(kPreparedWalFileName));
}

// check_wal_header reads this back: four magic bytes, then the version at offset 4.
void put_wal_header(Bytes& out) {
  put_bytes(out, kWalMagic);
  put_le<uint32_t>(out, kWalVersion);
}

// Takes a bare size, so it can run on a file length before a byte is read. A size above the
// header's passes.
Result<void> check_wal_header_size(uint64_t size) {
  if (size < kWalHeaderBytes) {
    return Err(EngineError::corrupt_wal("WAL file too small for header"));
  }
  return {};
}

// The size test has to come first: taking four bytes from a shorter span, or reading the version
// behind them, would run past its end.
Result<void> check_wal_header(std::span<const uint8_t> header) {
  VS_TRY(check_wal_header_size(header.size()));
  std::span<const uint8_t> magic = header.first(4);
  if (!std::equal(magic.begin(), magic.end(), kWalMagic.begin())) {
    return Err(EngineError::corrupt_wal(
        fmt::format("invalid WAL magic: expected [{}], got [{}]", fmt::join(kWalMagic, ", "),
                    fmt::join(magic, ", "))));
  }
  uint32_t version = get_le<uint32_t>(header.data() + 4);
  if (version != kWalVersion) {
    return Err(EngineError::corrupt_wal(
        fmt::format("unsupported WAL version: expected {}, got {}", kWalVersion, version)));
  }
  return {};
}

// `got` is how much of `header` the read filled. It is tested before the contents, so that
// unfilled buffer bytes are not judged as magic or version; a short read is reported as an I/O
// error, not as a corrupt log.
Result<void> check_read_wal_header(std::span<const uint8_t> header, size_t got,
                                   std::string_view path) {
  if (got < kWalHeaderBytes) {
    return Err(EngineError::io_message(IoOp::Read, path, "failed to fill whole buffer"));
  }
  return check_wal_header(header);
}

// The switch has no default, so a compiler can warn when a new kind lacks a name. The last return
// serves values outside the enum.
std::string_view wal_op_message_name(WalOpKind kind) {
  switch (kind) {
    case WalOpKind::UpsertNode: return "node WAL op";
    case WalOpKind::UpsertEdge: return "edge WAL op";
    case WalOpKind::DeleteNode: return "delete-node WAL op";
    case WalOpKind::DeleteEdge: return "delete-edge WAL op";
    case WalOpKind::EnsureNodeLabel: return "ensure-node-label WAL op";
    case WalOpKind::EnsureEdgeLabel: return "ensure-edge-label WAL op";
    case WalOpKind::BeginAtomicBatch: return "begin-atomic-batch WAL op";
    case WalOpKind::CommitAtomicBatch: return "commit-atomic-batch WAL op";
  }
  return "WAL op";
}

// ---------------------------------------------------------------- encoding

namespace {

// Appends `v` little-endian in one step (the encoder's hot path).
template <typename T>
void le(Bytes& out, T v) {
  // The cast keeps the two's complement bits, so signed times and unsigned ids share one path.
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  if constexpr (std::endian::native != std::endian::little) u = std::byteswap(u);
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &u, sizeof(T));
}


// Callers narrow the size to u16 after this test, so kWalMaxStringBytes must not exceed 65535.
Result<void> check_string(std::string_view s) {
  if (s.size() > kWalMaxStringBytes) {
    return Err(EngineError::serialization(
        fmt::format("string too long: {} bytes (max {})", s.size(), kWalMaxStringBytes)));
  }
  return {};
}

// `payload` counts the sequence and the operation bytes.
Result<void> check_frame_length(size_t payload) {
  // The frame writers narrow the payload length to u32 after this test, so the limit has to fit
  // one.
  if (payload > kWalMaxFrameLength) {
    return Err(EngineError::serialization(
        fmt::format("WAL frame too large: {} bytes (max {})", payload, kWalMaxFrameLength)));
  }
  return {};
}

// The test precedes the first append, so a string that is too long adds nothing. "ab" becomes the
// bytes 2, 0, 97, 98: a byte count without a terminator.
Result<void> put_string(Bytes& out, std::string_view s) {
  VS_TRY(check_string(s));
  le<uint16_t>(out, static_cast<uint16_t>(s.size()));
  put_bytes(out, s);
  return {};
}

// The property map as a blob: a u32 length, then its MessagePack form written
// in place (no intermediate buffer).
Result<void> put_props_blob(Bytes& out, const PropMap& props) {
  // The place of the length is kept as an index, not a pointer, because encoding the map may
  // reallocate `out`.
  size_t len_at = out.size();
  le<uint32_t>(out, 0);
  MsgpackResult<void> r;
  try {
    r = encode_props_msgpack(props, out);
  } catch (const std::bad_alloc&) {
    // Memory is this write's error, returned, not thrown: a frame's builder
    // cuts back what it appended when an append fails.
    return Err(EngineError::out_of_memory());
  }
  if (!r) return Err(EngineError::serialization(std::move(r.error().message)));
  // The 4 is the length field itself: with len_at 10 and 17 bytes in `out` afterwards, the blob
  // holds 3 bytes.
  size_t len = out.size() - len_at - 4;
  if (len > kWalMaxBlobBytes) {
    return Err(EngineError::serialization(
        fmt::format("bytes payload too large: {} bytes (max {})", len, kWalMaxBlobBytes)));
  }
  uint32_t len32 = static_cast<uint32_t>(len);
  // Low byte first: a length of 300 is stored as 44, 1, 0, 0.
  for (size_t i = 0; i < 4; ++i) out[len_at + i] = static_cast<uint8_t>(len32 >> (8 * i));
  return {};
}

// The same for a map already in its MessagePack form.
Result<void> put_props_blob(Bytes& out, std::span<const uint8_t> props_msgpack) {
  if (props_msgpack.size() > kWalMaxBlobBytes) {
    return Err(EngineError::serialization(fmt::format(
        "bytes payload too large: {} bytes (max {})", props_msgpack.size(), kWalMaxBlobBytes)));
  }
  // The bytes go in unparsed, so they must be a form decode_props_msgpack accepts; otherwise
  // decode_wal_op fails on this operation.
  le<uint32_t>(out, static_cast<uint32_t>(props_msgpack.size()));
  out.insert(out.end(), props_msgpack.begin(), props_msgpack.end());
  return {};
}

// The count is in elements, not bytes. The caller appends the elements right after it.
Result<void> put_count(Bytes& out, size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    return Err(EngineError::serialization(
        fmt::format("vector too long: {} elements (max {})", n, std::numeric_limits<uint32_t>::max())));
  }
  le<uint32_t>(out, static_cast<uint32_t>(n));
  return {};
}

// Grows `out` by `n` bytes and returns where they start; fixed-width runs
// of fields are stored through it in one step.
uint8_t* grow(Bytes& out, size_t n) {
  // The offset is taken before the resize, which may move the buffer. For the same reason the
  // returned pointer holds only until the next append to `out`.
  const size_t at = out.size();
  out.resize(at + n);
  return out.data() + at;
}

// Writes into room that is already there and returns the position after the field, so calls can be
// nested: store(store(p, a), b) puts a first, then b. Unlike le, it does not grow a buffer.
template <typename T>
uint8_t* store(uint8_t* p, T v) {
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  if constexpr (std::endian::native != std::endian::little) u = std::byteswap(u);
  std::memcpy(p, &u, sizeof(T));
  return p + sizeof(T);
}

// Stores the bit pattern, not a converted number, so -0.0 keeps its sign; OpReader::f32 reverses
// it.
uint8_t* store_f32(uint8_t* p, float v) { return store<uint32_t>(p, std::bit_cast<uint32_t>(v)); }


// decode_node reads the fields in exactly this order, and the node template and patch_node_op
// repeat the layout up to the properties, so a change here has to be made in all of them. The
// fixed part is sized in one go: two labels and the key "ab" take 41 bytes.
Result<void> encode_node(Bytes& out, const NodeRecord& n) {
  VS_TRY(check_string(n.key));
  // id, label count, labels, key, created_at, updated_at, weight
  uint8_t* p = grow(out, 8 + 1 + 4 * size_t{n.labels.len} + 2 + n.key.size() + 8 + 8 + 4);
  p = store<uint64_t>(p, n.id);
  *p++ = n.labels.len;
  // Labels go out in the set's own order; decode_node accepts them only if strictly ascending.
  for (LabelId id : n.labels) p = store<uint32_t>(p, id);
  p = store<uint16_t>(p, static_cast<uint16_t>(n.key.size()));
  if (!n.key.empty()) std::memcpy(p, n.key.data(), n.key.size());
  p += n.key.size();
  p = store<int64_t>(p, n.created_at);
  p = store<int64_t>(p, n.updated_at);
  store_f32(p, n.weight);
  // From here `p` may dangle, since the blob can reallocate `out`; each vector below gets a fresh
  // pointer from grow.
  VS_TRY(put_props_blob(out, n.props));
  // Bit 0 marks a dense vector, bit 1 a sparse one, and they follow in that order. The byte is
  // written even when it is 0. A vector that is present but empty sets its bit and has count 0,
  // which keeps it apart from an absent one.
  out.push_back(static_cast<uint8_t>((n.dense_vector ? 1 : 0) | (n.sparse_vector ? 2 : 0)));
  if (n.dense_vector) {
    VS_TRY(put_count(out, n.dense_vector->size()));
    uint8_t* d = grow(out, 4 * n.dense_vector->size());
    for (float v : *n.dense_vector) d = store_f32(d, v);
  }
  if (n.sparse_vector) {
    VS_TRY(put_count(out, n.sparse_vector->size()));
    // Eight bytes per pair: the u32 dimension, then the f32 weight.
    uint8_t* d = grow(out, 8 * n.sparse_vector->size());
    for (const auto& [dim, w] : *n.sparse_vector) d = store_f32(store<uint32_t>(d, dim), w);
  }
  return {};
}

// 48 fixed bytes come before the properties, so behind the tag byte the blob's length field sits
// at offset 49. The edge template and patch_edge_op depend on these positions.
Result<void> encode_edge(Bytes& out, const EdgeRecord& e) {
  uint8_t* p = grow(out, 8 + 8 + 8 + 4 + 8 + 8 + 4);
  p = store<uint64_t>(p, e.id);
  p = store<uint64_t>(p, e.from_id);
  p = store<uint64_t>(p, e.to_id);
  p = store<uint32_t>(p, e.label_id);
  p = store<int64_t>(p, e.created_at);
  p = store<int64_t>(p, e.updated_at);
  store_f32(p, e.weight);
  VS_TRY(put_props_blob(out, e.props));
  // The validity times follow the variable-length blob, so they are found from the end of the
  // operation, as patch_edge_op does. The old `p` is not reused because the blob may have moved
  // the buffer.
  p = grow(out, 16);
  p = store<int64_t>(p, e.valid_from);
  store<int64_t>(p, e.valid_to);
  return {};
}

// Appends the operation bytes to `out`; partial bytes stay on failure.
Result<void> put_wal_op(Bytes& out, const WalOp& op) {
  // The tag is the enum's numeric value, so renumbering WalOpKind would change how existing logs
  // read.
  out.push_back(static_cast<uint8_t>(wal_op_kind(op)));
  return std::visit(
      [&out](const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NodeRecord>) {
          return encode_node(out, v);
        } else if constexpr (std::is_same_v<T, EdgeRecord>) {
          return encode_edge(out, v);
        } else if constexpr (std::is_same_v<T, WalDeleteNode> || std::is_same_v<T, WalDeleteEdge>) {
          // decode_delete reads the id and then the time, in this same order.
          le<uint64_t>(out, v.id);
          le<int64_t>(out, v.deleted_at);
          return {};
        } else if constexpr (std::is_same_v<T, WalEnsureNodeLabel> ||
                             std::is_same_v<T, WalEnsureEdgeLabel>) {
          VS_TRY(put_string(out, v.name));
          le<uint32_t>(out, v.label_id);
          return {};
        } else {
          // A new alternative in WalOp stops the build here instead of being encoded as a batch
          // mark.
          static_assert(std::is_same_v<T, WalBeginAtomicBatch> ||
                        std::is_same_v<T, WalCommitAtomicBatch>);
          le<uint64_t>(out, v.first_seq);
          le<uint32_t>(out, v.op_count);
          return {};
        }
      },
      op);
}

}  // namespace

// Yields the bare operation bytes, the form append_encoded_wal_frame takes. Earlier contents of
// `scratch` are dropped, and after a failure it may hold a partial operation.
Result<void> encode_wal_op(const WalOp& op, Bytes& scratch) {
  scratch.clear();
  return put_wal_op(scratch, op);
}

// Returns the size of the whole frame. A delete has 17 operation bytes (tag, id, time), so with
// the sequence its payload is 25 and the result is 25 + kWalFramePrefixBytes.
Result<uint64_t> append_wal_frame(Bytes& out, EngineSeq seq, const WalOp& op) {
  // Length and CRC are patched in once the operation bytes are known, so the
  // operation is encoded straight into its final place; until they are, the
  // frame starts with a zero length, which must never stay in `out`.
  AppendRollback rollback(out);
  const size_t start = rollback.start();
  // Makes room for length, CRC and sequence together, and fills in just the sequence, which sits
  // behind the other two.
  store<uint64_t>(grow(out, kWalFrameOverheadBytes) + kWalFramePrefixBytes, seq);
  VS_TRY(put_wal_op(out, op));
  const size_t payload = out.size() - start - kWalFramePrefixBytes;  // seq + op
  VS_TRY(check_frame_length(payload));
  // Placed after the last step that can return an error: an early return above leaves the rollback
  // armed, and it cuts the partial frame off.
  rollback.keep();
  // The pointer is taken only now, since encoding the operation may have moved the buffer.
  uint8_t* p = out.data() + start;
  uint32_t len = static_cast<uint32_t>(payload);
  // The CRC covers the sequence and the operation, but not the length field.
  uint32_t crc = crc32_ieee({p + kWalFramePrefixBytes, payload});
  for (size_t i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(len >> (8 * i));
    p[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  return static_cast<uint64_t>(payload + kWalFramePrefixBytes);
}

// ---------------------------------------------------------------- node templates

namespace {

// Byte positions inside node upsert operation bytes: the tag, then the id
// and the label count; the label ids follow, then the key's u16 length.
constexpr size_t kNodeOpIdAt = 1;
// One tag byte and eight id bytes come before it.
constexpr size_t kNodeOpLabelCountAt = 9;
constexpr size_t kNodeOpLabelsAt = 10;

// With two labels the key length is at 10 + 8 = 18.
size_t node_op_key_len_at(size_t label_count) { return kNodeOpLabelsAt + 4 * label_count; }

// `Props` is a PropMap or its MessagePack bytes, whichever put_props_blob takes.
// Appends the op bytes `fill` writes, checking that their frame fits; on any
// error or throw `out` is cut back to where it was, so no partial op remains.
template <typename Fill>
Result<void> append_op_template(Bytes& out, Fill fill) {
  AppendRollback rollback(out);
  // `fill` has to append to this same `out`, because the size test below measures its growth.
  VS_TRY(fill());
  // The frame adds the sequence to the operation bytes.
  VS_TRY(check_frame_length(out.size() - rollback.start() + 8));
  // Patching a template overwrites fields without changing its length, so the size test passed
  // here still holds for each patched copy.
  rollback.keep();
  return {};
}

// `Props` is a PropMap or its MessagePack bytes, whichever put_props_blob takes.
template <typename Props>
Result<void> append_node_op_template_with(Bytes& out, uint8_t label_count, std::string_view key,
                                          float weight, const Props& props) {
  return append_op_template(out, [&]() -> Result<void> {
    VS_TRY(check_string(key));
    uint8_t* p = grow(out, 1 + 8 + 1 + 4 * size_t{label_count} + 2 + key.size() + 8 + 8 + 4);
    // Clears the whole grown run, so the id, the label ids and the two times read as zero until
    // patch_node_op sets them.
    std::memset(p, 0, out.data() + out.size() - p);
    p[0] = static_cast<uint8_t>(WalOpKind::UpsertNode);
    p[kNodeOpLabelCountAt] = label_count;
    // Steps over the zeroed id and label ids to the key length.
    p += node_op_key_len_at(label_count);
    p = store<uint16_t>(p, static_cast<uint16_t>(key.size()));
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!key.empty()) std::memcpy(p, key.data(), key.size());
    // The 16 steps over created_at and updated_at.
    p += key.size() + 16;
    store_f32(p, weight);
    VS_TRY(put_props_blob(out, props));
    out.push_back(0);  // no vectors
    return {};
  });
}

}  // namespace

// The result has the layout put_wal_op gives a node with `label_count` labels and no vectors. One
// template can be copied and patched for many nodes that share key length, weight and properties,
// as long as the key bytes are set per node through node_op_key_at.
Result<void> append_node_op_template(Bytes& out, uint8_t label_count, std::string_view key,
                                     float weight, const PropMap& props) {
  return append_node_op_template_with(out, label_count, key, weight, props);
}

Result<void> append_encoded_node_op_template(Bytes& out, uint8_t label_count,
                                             std::string_view key, float weight,
                                             std::span<const uint8_t> props_msgpack) {
  return append_node_op_template_with(out, label_count, key, weight, props_msgpack);
}

// `op` must be node upsert bytes whose label count equals the size of `labels`; the count byte is
// not rewritten, and a different number of labels would make the key length be read from the wrong
// place. With one label and the key "ab", the key length is at 14 and the times are at 18 and 26.
void patch_node_op(std::span<uint8_t> op, NodeId id, const NodeLabelSet& labels,
                   int64_t created_at, int64_t updated_at) {
  uint8_t* p = op.data();
  store<uint64_t>(p + kNodeOpIdAt, id);
  uint8_t* l = p + kNodeOpLabelsAt;
  for (LabelId label : labels) l = store<uint32_t>(l, label);
  // The key length comes from the bytes themselves, so the caller need not pass it.
  const uint16_t key_len = get_le<uint16_t>(l);
  uint8_t* t = l + 2 + key_len;
  store<int64_t>(store<int64_t>(t, created_at), updated_at);
}

// Skips the u16 length: with one label the key's first byte is at 16.
size_t node_op_key_at(size_t label_count) { return node_op_key_len_at(label_count) + 2; }

namespace {

// Byte positions inside edge upsert operation bytes, after the tag: the id,
// the endpoints, the label id and the two times; valid_from is the second
// field from the end.
constexpr size_t kEdgeOpIdAt = 1;
// The tag and three 8-byte ids come before it: 1 + 24 = 25.
constexpr size_t kEdgeOpLabelAt = 25;
constexpr size_t kEdgeOpValidFromFromEnd = 16;

template <typename Props>
Result<void> append_edge_op_template_with(Bytes& out, NodeId from, NodeId to, float weight,
                                          const Props& props, int64_t valid_to) {
  return append_op_template(out, [&]() -> Result<void> {
    // The 4 bytes left out are the blob's length field, which put_props_blob appends itself.
    uint8_t* p = grow(out, kEdgeOpPropsAt - 4);
    std::memset(p, 0, kEdgeOpPropsAt - 4);
    p[0] = static_cast<uint8_t>(WalOpKind::UpsertEdge);
    store<uint64_t>(p + kEdgeOpIdAt + 8, from);
    store<uint64_t>(p + kEdgeOpIdAt + 16, to);
    // Past the label id and both times: 25 + 4 + 16 = 45.
    store_f32(p + kEdgeOpLabelAt + 4 + 16, weight);
    VS_TRY(put_props_blob(out, props));
    // valid_from stays 0 until patch_edge_op sets it, while valid_to is final in the template.
    store<int64_t>(store<int64_t>(grow(out, 16), 0), valid_to);
    return {};
  });
}

}  // namespace

// The endpoints, weight, properties and valid_to are fixed here; the id, label, both times and
// valid_from are left zero for patch_edge_op.
Result<void> append_edge_op_template(Bytes& out, NodeId from, NodeId to, float weight,
                                     const PropMap& props, int64_t valid_to) {
  return append_edge_op_template_with(out, from, to, weight, props, valid_to);
}

Result<void> append_encoded_edge_op_template(Bytes& out, NodeId from, NodeId to, float weight,
                                             std::span<const uint8_t> props_msgpack,
                                             int64_t valid_to) {
  return append_edge_op_template_with(out, from, to, weight, props_msgpack, valid_to);
}

// `op` must span exactly one edge operation, because valid_from is located from its end; extra
// bytes behind it would shift the write.
void patch_edge_op(std::span<uint8_t> op, EdgeId id, LabelId label, int64_t created_at,
                   int64_t updated_at, int64_t valid_from) {
  uint8_t* p = op.data();
  store<uint64_t>(p + kEdgeOpIdAt, id);
  // Three neighbouring fields in one chain: the label at 25, created_at at 29, updated_at at 37.
  store<int64_t>(store<int64_t>(store<uint32_t>(p + kEdgeOpLabelAt, label), created_at), updated_at);
  store<int64_t>(p + op.size() - kEdgeOpValidFromFromEnd, valid_from);
}

// The size is tested before `out` grows, so an oversized operation leaves it untouched without a
// rollback. `op` must not point into `out`, since growing may move those bytes.
Result<uint64_t> append_encoded_wal_frame(Bytes& out, EngineSeq seq, std::span<const uint8_t> op) {
  const size_t payload = op.size() + 8;
  VS_TRY(check_frame_length(payload));
  write_encoded_wal_frame(grow(out, kWalFrameOverheadBytes + op.size()), seq, op);
  return static_cast<uint64_t>(payload + kWalFramePrefixBytes);
}

// `p` needs room for kWalFrameOverheadBytes + op.size() bytes, and the size limit must have been
// tested by the caller. The sequence and operation are stored before the CRC is computed, as it is
// taken over the bytes in place.
void write_encoded_wal_frame(uint8_t* p, EngineSeq seq, std::span<const uint8_t> op) {
  const size_t payload = op.size() + 8;
  store<uint64_t>(p + kWalFramePrefixBytes, seq);
  if (!op.empty()) std::memcpy(p + kWalFrameOverheadBytes, op.data(), op.size());
  const uint32_t crc = crc32_ieee({p + kWalFramePrefixBytes, payload});
  store<uint32_t>(store<uint32_t>(p, static_cast<uint32_t>(payload)), crc);
}

// ---------------------------------------------------------------- decoding

namespace {

EngineError eof(std::string_view what) {
  return EngineError::corrupt_record(fmt::format("unexpected EOF reading {}", what));
}

// A forward cursor over one operation. Each read moves past its field, so the order of calls is
// the format; a field cut short gives a corrupt-record error naming the type that was being read.
class OpReader {
 public:
  explicit OpReader(std::span<const uint8_t> bytes) : r_(bytes) {}

  Result<uint8_t> u8() { return fixed<uint8_t>("u8"); }
  Result<uint32_t> u32() { return fixed<uint32_t>("u32"); }
  Result<uint64_t> u64() { return fixed<uint64_t>("u64"); }
  Result<int64_t> i64() { return fixed<int64_t>("i64"); }
  Result<float> f32() { return std::bit_cast<float>(VS_TRY(fixed<uint32_t>("f32"))); }
  Result<std::string> string() {
    const uint16_t len = VS_TRY(fixed<uint16_t>("u16"));
    std::span<const uint8_t> b;
    if (!r_.take(len, b)) return Err(eof("string"));
    std::string_view s = as_text(b);
    if (!is_valid_utf8(s)) return Err(EngineError::corrupt_record("invalid UTF-8 in string"));
    return std::string(s);
  }
  // The limit is tested before the bytes are taken. The result is a view, not a copy, and props
  // decodes it at once.
  Result<std::span<const uint8_t>> blob() {
    uint32_t len = VS_TRY(u32());
    if (len > kWalMaxBlobBytes) {
      return Err(EngineError::corrupt_record(
          fmt::format("bytes payload too large: {} (max {})", len, kWalMaxBlobBytes)));
    }
    std::span<const uint8_t> b;
    if (!r_.take(len, b)) return Err(eof("bytes"));
    return b;
  }
  Result<PropMap> props() {
    std::span<const uint8_t> b = VS_TRY(blob());
    auto decoded = decode_props_msgpack(b);
    // Properties that do not decode give a serialization error, unlike the corrupt-record errors
    // of the other fields.
    if (!decoded) return Err(EngineError::serialization(std::move(decoded.error().message)));
    return std::move(*decoded);
  }
  size_t remaining() const { return r_.remaining(); }

 private:
  // A little-endian fixed-width field; `what` names it in the EOF error.
  template <class T>
  Result<T> fixed(std::string_view what) {
    T v;
    if (!r_.le(v)) return Err(eof(what));
    return v;
  }

  ByteReader r_;
};

// Mirrors encode_node field by field. Bytes left over at the end are not noticed here but by
// decode_wal_op.
Result<NodeRecord> decode_node(OpReader& r) {
  NodeRecord n;
  n.id = VS_TRY(r.u64());
  uint8_t count = VS_TRY(r.u8());
  if (count == 0) return Err(EngineError::corrupt_record("node WAL label_count must be at least 1"));
  // Has to precede the loop, which indexes an array of kMaxNodeLabels entries by this count.
  if (count > kMaxNodeLabels) {
    return Err(EngineError::corrupt_record(
        fmt::format("node WAL label_count {} exceeds maximum {}", count, kMaxNodeLabels)));
  }
  std::array<LabelId, kMaxNodeLabels> ids{};
  for (size_t i = 0; i < count; ++i) {
    ids[i] = VS_TRY(r.u32());
    // Strictly ascending: 3, 5, 5 fails at the third id, so duplicates are refused along with
    // wrong order.
    if (i > 0 && ids[i] <= ids[i - 1]) {
      return Err(EngineError::corrupt_record("node WAL label IDs must be sorted ascending and unique"));
    }
  }
  auto labels = build_node_label_set({ids.data(), count});
  if (!labels) {
    return Err(EngineError::corrupt_record(
        fmt::format("invalid node WAL label set: {}", labels.error().to_string())));
  }
  n.labels = *labels;
  n.key = VS_TRY(r.string());
  n.created_at = VS_TRY(r.i64());
  n.updated_at = VS_TRY(r.i64());
  n.weight = VS_TRY(r.f32());
  n.props = VS_TRY(r.props());
  // Older writers stopped after the properties: no flags byte, no vectors.
  if (r.remaining() == 0) return n;
  uint8_t flags = VS_TRY(r.u8());
  // Only bits 0 and 1 have a meaning, so 3 is the largest valid value.
  if (flags > 3) {
    return Err(EngineError::corrupt_record(
        fmt::format("invalid vector flags on node WAL op: {:#010b}", flags)));
  }
  if (flags & 1) {
    uint32_t d = VS_TRY(r.u32());
    DenseVector dense;
    // Never reserve more than the remaining bytes could fill.
    dense.reserve(std::min<size_t>(d, r.remaining() / 4));
    // A count larger than the data ends in an EOF error: d = 1000 with 12 bytes left reserves 3
    // values and fails on the fourth read.
    for (uint32_t i = 0; i < d; ++i) dense.push_back(VS_TRY(r.f32()));
    n.dense_vector = std::move(dense);
  }
  if (flags & 2) {
    uint32_t s = VS_TRY(r.u32());
    SparseVector sparse;
    // A pair takes 8 bytes, so the same bound divides by 8.
    sparse.reserve(std::min<size_t>(s, r.remaining() / 8));
    for (uint32_t i = 0; i < s; ++i) {
      uint32_t dim = VS_TRY(r.u32());
      float w = VS_TRY(r.f32());
      sparse.emplace_back(dim, w);
    }
    n.sparse_vector = std::move(sparse);
  }
  return n;
}

// Mirrors encode_edge. Unlike a node, an edge has no shorter form: missing validity times are an
// EOF error.
Result<EdgeRecord> decode_edge(OpReader& r) {
  EdgeRecord e;
  e.id = VS_TRY(r.u64());
  e.from_id = VS_TRY(r.u64());
  e.to_id = VS_TRY(r.u64());
  e.label_id = VS_TRY(r.u32());
  e.created_at = VS_TRY(r.i64());
  e.updated_at = VS_TRY(r.i64());
  e.weight = VS_TRY(r.f32());
  e.props = VS_TRY(r.props());
  e.valid_from = VS_TRY(r.i64());
  e.valid_to = VS_TRY(r.i64());
  return e;
}

// The node and edge twins of an op kind share one field layout. A braced
// list evaluates its elements in order, so the fields are read in order.
template <class Op>
Result<WalOp> decode_delete(OpReader& r) {
  return WalOp(Op{VS_TRY(r.u64()), VS_TRY(r.i64())});
}

// The name comes first, then the label id, as put_wal_op writes them.
template <class Op>
Result<WalOp> decode_ensure_label(OpReader& r) {
  return WalOp(Op{VS_TRY(r.string()), VS_TRY(r.u32())});
}

template <class Op>
Result<WalOp> decode_batch_mark(OpReader& r) {
  return WalOp(Op{VS_TRY(r.u64()), VS_TRY(r.u32())});
}

Result<WalOp> decode_fields(OpReader& r, WalOpKind kind) {
  switch (kind) {
    case WalOpKind::UpsertNode: return WalOp(VS_TRY(decode_node(r)));
    case WalOpKind::UpsertEdge: return WalOp(VS_TRY(decode_edge(r)));
    case WalOpKind::DeleteNode: return decode_delete<WalDeleteNode>(r);
    case WalOpKind::DeleteEdge: return decode_delete<WalDeleteEdge>(r);
    case WalOpKind::EnsureNodeLabel: return decode_ensure_label<WalEnsureNodeLabel>(r);
    case WalOpKind::EnsureEdgeLabel: return decode_ensure_label<WalEnsureEdgeLabel>(r);
    case WalOpKind::BeginAtomicBatch: return decode_batch_mark<WalBeginAtomicBatch>(r);
    case WalOpKind::CommitAtomicBatch: return decode_batch_mark<WalCommitAtomicBatch>(r);
  }
  // decode_wal_op lets through only tags 1 to 8; this return covers a kind that matches no case.
  return Err(EngineError::corrupt_record("unknown op tag"));
}

}  // namespace

// Expects the bytes of exactly one operation, starting at its tag, without the frame's length, CRC
// or sequence.
Result<WalOp> decode_wal_op(std::span<const uint8_t> bytes) {
  OpReader r(bytes);
  uint8_t tag = VS_TRY(r.u8());
  if (tag < 1 || tag > 8) {
    return Err(EngineError::corrupt_record(fmt::format("unknown op tag: {}", tag)));
  }
  auto kind = static_cast<WalOpKind>(tag);
  WalOp op = VS_TRY(decode_fields(r, kind));
  // Leftover bytes mean the fields and the length disagree, so the operation is refused. A node
  // that ends after its properties passes, as nothing remains then either.
  if (r.remaining() != 0) {
    return Err(EngineError::corrupt_record(
        fmt::format("unexpected trailing bytes in {}", wal_op_message_name(kind))));
  }
  return op;
}

}  // namespace velstrand
