// The pieces every paging cursor is made of: sort atoms in their binary
// form, the reader the cursor decoders share, the FNV-1a checksum of the
// envelope and the unpadded base64url text.
//
// Every integer of a cursor payload is big-endian. An atom is a tag byte
// (its SortAtomKind) and its payload: Bool one byte; Number the 24 key
// bytes; String and Bytes a u32 length and the bytes; NodeId and EdgeId a
// u64; Path the u64 hop count, then the node ids and the edge ids, each a
// u32 count and u64 values; List a nested atom list; Map a u32 entry count
// and per entry a u32 key length, the key bytes and the value as a nested
// atom list of exactly one atom. An atom list is a u32 count and the atoms.
//
// A cursor comes back from the caller, so decoding trusts nothing: every
// count is checked against the bytes that remain before memory is reserved
// for it, lists and maps nest at most kMaxRequestNesting deep (the atoms this
// system writes come from values that nest no deeper), and every failure is
// InvalidCursor.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "query/expr/sort_atom.h"
#include "util/bytes.h"
#include "util/result.h"

namespace velstrand::query {

// Reads a payload up to, not including, its checksum. A read past the end
// fails with "truncated cursor payload" and leaves the position unchanged.
class CursorReader {
 public:
  explicit CursorReader(std::span<const uint8_t> payload) : data_(payload) {}

  Result<std::span<const uint8_t>> read_bytes(size_t n);
  Result<uint8_t> read_u8();
  Result<uint16_t> read_u16();
  Result<uint32_t> read_u32();
  Result<int64_t> read_i64();
  Result<uint64_t> read_u64();
  Result<unsigned __int128> read_u128();
  // A u32 length, then that many bytes.
  Result<std::span<const uint8_t>> read_byte_field();

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }

 private:
  template <typename T>
  Result<T> read_be();

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Appends the u32 count and the atoms. InvalidOperation when a count or a
// length does not fit its u32 ("graph row cursor sort key is too large",
// "graph row cursor byte field is too large", "graph row cursor id vector is
// too large", "graph row cursor map sort atom is too large"); the caller
// then drops the buffer.
Result<void> encode_sort_atoms(Bytes& out, std::span<const CursorSortAtom> atoms);

// The atom list at the reader's position (InvalidCursor on any damage).
Result<SortAtomList> decode_sort_atoms(CursorReader& reader);

// FNV-1a 64 of the payload, appended big-endian.
void append_cursor_checksum(Bytes& payload);
// Whether the last eight bytes are the checksum of the bytes before them
// (false when there are fewer than eight).
bool cursor_checksum_matches(std::span<const uint8_t> bytes);

// Unpadded base64url (RFC 4648 section 5).
std::string encode_base64url(std::span<const uint8_t> bytes);
// The bytes of an unpadded base64url text; exactly one text is accepted for
// each byte string (leftover bits must be zero). InvalidCursor: "malformed
// base64url cursor", "padded base64 is not valid for graph row cursors",
// "invalid base64url cursor byte", "non-zero trailing base64 cursor bits".
Result<Bytes> decode_base64url_cursor(std::string_view text);

}  // namespace velstrand::query
