// The byte form of the write-ahead log: generation file names and header,
// frames, and the encoding of each operation kind.
//
// Generation file "wal_<generation>.wal" (generation in decimal):
//   0  4  magic "VLSD"
//   4  4  u32 version, 3
//   8  .. frames, back to back, no trailer
//
// Frame:
//   0  4  u32 length = 8 + operation bytes (covers seq and op)
//   4  4  u32 CRC-32 (IEEE) of the `length` bytes that follow
//   8  8  u64 EngineSeq
//   16 .. operation bytes: a tag byte (the WalOpKind) and the kind's fields
//
// All integers little-endian, f32 as its IEEE-754 bits. Strings are a u16
// length and UTF-8 bytes, blobs a u32 length and bytes. A reader accepts a
// frame only when 8 <= length <= kWalMaxFrameLength and the CRC matches, and
// the encoder refuses any operation whose frame would exceed that bound, so
// nothing is ever written that replay would drop.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/result.h"
#include "core/wal_op.h"

namespace velstrand {

inline constexpr std::array<uint8_t, 4> kWalMagic = {'V', 'L', 'S', 'D'};
inline constexpr uint32_t kWalVersion = 3;
inline constexpr size_t kWalHeaderBytes = 8;
// length + crc; the sequence counts as part of the frame payload.
inline constexpr size_t kWalFramePrefixBytes = 8;
// Frame bytes beyond the operation bytes: length, crc and seq.
inline constexpr size_t kWalFrameOverheadBytes = 16;
inline constexpr uint32_t kWalMaxFrameLength = 67108864;
inline constexpr size_t kWalMaxStringBytes = 65535;
inline constexpr size_t kWalMaxBlobBytes = 67108864;

// One operation with the sequence number its frame carries.
struct SequencedWalOp {
  EngineSeq seq = 0;
  WalOp op;
};

// "wal_7.wal"
std::string wal_generation_file_name(uint64_t generation);
std::string wal_generation_path(const std::string& dir, uint64_t generation);

// "wal_7.wal.damaged-2": the bytes an open cut from the end of generation
// 7's file when whole frames stood behind the damage that ended its replay,
// kept for whoever looks into the damage; `n` counts such cuts from 1. No
// listing of generation files takes it for one.
std::string damaged_wal_tail_path(const std::string& dir, uint64_t generation, uint64_t n);

// A generation file made ahead, holding only its synced header, under a name
// that no listing of generation files takes for one ("wal_<generation>.wal"
// only): renamed to the next generation's name when that generation starts.
// The header names no generation, so the file fits whichever comes next.
inline constexpr std::string_view kPreparedWalFileName = "wal_next.tmp";
std::string prepared_wal_path(const std::string& dir);

// CorruptWal "WAL file too small for header" when `size` bytes cannot hold
// the header.
Result<void> check_wal_header_size(uint64_t size);

// Appends the 8 header bytes.
void put_wal_header(Bytes& out);
// Checks the 8 header bytes: CorruptWal on a wrong magic or version.
Result<void> check_wal_header(std::span<const uint8_t> header);
// Checks a header read from `path` of which `got` bytes arrived: fewer than
// the header is IoError "read {path}: failed to fill whole buffer", then as
// check_wal_header.
Result<void> check_read_wal_header(std::span<const uint8_t> header, size_t got,
                                   std::string_view path);

// The kind's name in messages, e.g. "delete-edge WAL op".
std::string_view wal_op_message_name(WalOpKind kind);

// Empties `scratch` and writes the operation bytes into it. SerializationError
// for a string over 65535 bytes or a property payload over 64 MiB; on failure
// `scratch` holds partial bytes that must not be framed.
Result<void> encode_wal_op(const WalOp& op, Bytes& scratch);

// Frames `op` under `seq` at the end of `out` and returns the frame's size
// (operation bytes + 16). On failure (an encoding error, or a frame longer
// than readers accept) `out` is left exactly as it was.
Result<uint64_t> append_wal_frame(Bytes& out, EngineSeq seq, const WalOp& op);

// --- node upserts encoded ahead of planning ---
//
// A node upsert without vectors can be encoded before its id, label ids and
// times are known: the operation bytes are written with zeros in those
// places and patched once they are decided. The patched bytes are exactly
// what encode_wal_op writes for the same NodeRecord.

// Appends the operation bytes of a node upsert without vectors, holding
// `label_count` zero label ids and zero id and times. SerializationError as
// encode_wal_op for a key over 65535 bytes or a property payload over 64
// MiB, and for a frame longer than readers accept; on failure `out` is left
// exactly as it was.
Result<void> append_node_op_template(Bytes& out, uint8_t label_count, std::string_view key,
                                     float weight, const PropMap& props);
// The same with the properties already in their MessagePack form (as
// encode_props_msgpack writes them), copied as they are.
Result<void> append_encoded_node_op_template(Bytes& out, uint8_t label_count,
                                             std::string_view key, float weight,
                                             std::span<const uint8_t> props_msgpack);

// Writes the id, label ids and times into operation bytes made by
// append_node_op_template (or encode_wal_op) for a node whose label set has
// the template's label count.
void patch_node_op(std::span<uint8_t> op, NodeId id, const NodeLabelSet& labels,
                   int64_t created_at, int64_t updated_at);

// Where the key bytes start in node upsert operation bytes whose label set
// holds `label_count` ids.
size_t node_op_key_at(size_t label_count);

// --- edge upserts encoded ahead of planning ---
//
// The same for an edge upsert: its id, label id and times, and its
// valid_from when the caller left it to default to the creation time, are
// written as zeros and patched once they are decided.

// Appends the operation bytes of an edge upsert between `from` and `to`,
// holding zero id, label id, times and valid_from. SerializationError as
// encode_wal_op for a property payload over 64 MiB (or one without an
// encoding); on failure `out` is left exactly as it was.
Result<void> append_edge_op_template(Bytes& out, NodeId from, NodeId to, float weight,
                                     const PropMap& props, int64_t valid_to);
// The same with the properties already in their MessagePack form.
Result<void> append_encoded_edge_op_template(Bytes& out, NodeId from, NodeId to, float weight,
                                             std::span<const uint8_t> props_msgpack,
                                             int64_t valid_to);

// Writes the id, label id, times and valid_from into operation bytes made by
// append_edge_op_template (or encode_wal_op for an edge upsert).
void patch_edge_op(std::span<uint8_t> op, EdgeId id, LabelId label, int64_t created_at,
                   int64_t updated_at, int64_t valid_from);

// Where the MessagePack bytes of the properties start in edge upsert
// operation bytes; the u32 length stands right before them.
inline constexpr size_t kEdgeOpPropsAt = 1 + 8 + 8 + 8 + 4 + 8 + 8 + 4 + 4;

// Frames operation bytes already encoded under `seq` at the end of `out`,
// as append_wal_frame frames an operation; returns the frame's size.
// SerializationError (and `out` unchanged) for a frame longer than readers
// accept.
Result<uint64_t> append_encoded_wal_frame(Bytes& out, EngineSeq seq, std::span<const uint8_t> op);

// The same frame written at `p`, which has room for kWalFrameOverheadBytes
// plus the operation bytes; the caller has checked the length.
void write_encoded_wal_frame(uint8_t* p, EngineSeq seq, std::span<const uint8_t> op);

// Decodes operation bytes (the frame payload after its sequence). Records
// come back with write_seq 0. CorruptRecord for malformed bytes,
// SerializationError for an undecodable property payload.
Result<WalOp> decode_wal_op(std::span<const uint8_t> bytes);

}  // namespace velstrand
