// Atom lists in and out of cursor payloads, the payload reader, the
// checksum and base64url. The atom walks recurse, at most kMaxRequestNesting
// levels deep.
#include "query/expr/cursor_text.h"

#include <fmt/format.h>

#include "core/value_keys.h"
#include "query/expr/shared_helpers.h"
#include "query/expr/unicode_text.h"
#include "util/hash.h"

namespace velstrand::query {

namespace {

// Converts sort atoms to and from the binary cursor payload, and the payload to and from
// checksummed base64url text. encode_sort_atoms and decode_sort_atoms start mutually recursive
// walks at depth 0, and the two sides must agree byte for byte on tags, counts and nesting.
// Decoding pulls its input through CursorReader, whose position moves forward as fields are read.
// A payload is built by encoding the atoms, then appending the checksum over everything before it,
// then encoding the text; reading undoes these steps in reverse.
void put_u32(Bytes& out, uint32_t v) { put_be(out, v); }
void put_u64(Bytes& out, uint64_t v) { put_be(out, v); }

// The first size that no longer fits a u32, so the size checks compare with >=.
constexpr uint64_t kU32Limit = uint64_t{1} << 32;

Result<void> put_byte_field(Bytes& out, std::span<const uint8_t> bytes) {
  if (bytes.size() >= kU32Limit) {
    return Err(EngineError::invalid_operation("graph row cursor byte field is too large"));
  }
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

// A view of the same characters, not a copy, so the string must outlive its use.
std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Result<void> put_ids(Bytes& out, std::span<const uint64_t> ids) {
  if (ids.size() >= kU32Limit) return Err(EngineError::invalid_operation("graph row cursor id vector is too large"));
  put_u32(out, static_cast<uint32_t>(ids.size()));
  for (uint64_t id : ids) put_u64(out, id);
  return {};
}

Result<void> encode_list(Bytes& out, std::span<const CursorSortAtom> atoms, size_t depth);

Result<void> encode_atom(Bytes& out, const CursorSortAtom& atom, size_t depth) {
  // decode_atom matches these tags as the literals 0 to 9, so renumbering SortAtomKind would break
  // decoding.
  out.push_back(static_cast<uint8_t>(atom.kind()));
  switch (atom.kind()) {
    case SortAtomKind::Null: return {};
    case SortAtomKind::Bool: out.push_back(atom.as_bool() ? 1 : 0); return {};
    case SortAtomKind::Number: out.insert(out.end(), atom.as_number().begin(), atom.as_number().end()); return {};
    case SortAtomKind::String: return put_byte_field(out, as_bytes(atom.as_string()));
    case SortAtomKind::Bytes: return put_byte_field(out, atom.as_bytes());
    case SortAtomKind::NodeId: put_u64(out, atom.as_node_id()); return {};
    case SortAtomKind::EdgeId: put_u64(out, atom.as_edge_id()); return {};
    case SortAtomKind::Path: {
      const PathSortAtom& p = atom.as_path();
      // Written although it equals the edge count in a well-formed path; decode_atom uses it to
      // cross-check both id lists.
      put_u64(out, p.hop_count);
      VS_TRY(put_ids(out, p.node_ids));
      return put_ids(out, p.edge_ids);
    }
    case SortAtomKind::List:
      // depth counts the lists and maps already entered, so kMaxRequestNesting levels pass and one
      // more fails. The tag is already in the buffer by then, which is why a failed buffer must be
      // dropped.
      if (depth >= kMaxRequestNesting) return Err(value_nesting_error());
      return encode_list(out, atom.as_list(), depth + 1);
    case SortAtomKind::Map: {
      if (depth >= kMaxRequestNesting) return Err(value_nesting_error());
      const SortAtomMap& m = atom.as_map();
      if (m.size() >= kU32Limit) return Err(EngineError::invalid_operation("graph row cursor map sort atom is too large"));
      put_u32(out, static_cast<uint32_t>(m.size()));
      for (const auto& [key, value] : m) {
        VS_TRY(put_byte_field(out, as_bytes(key)));
        // A count of 1 makes the value a one-atom list, which decode_atom reads back with
        // decode_list.
        put_u32(out, 1);
        VS_TRY(encode_atom(out, value, depth + 1));
      }
      return {};
    }
  }
  return {};
}

Result<void> encode_list(Bytes& out, std::span<const CursorSortAtom> atoms, size_t depth) {
  if (atoms.size() >= kU32Limit) return Err(EngineError::invalid_operation("graph row cursor sort key is too large"));
  put_u32(out, static_cast<uint32_t>(atoms.size()));
  // The depth is passed on unchanged, because the List case of encode_atom has already added the
  // level.
  for (const auto& a : atoms) VS_TRY(encode_atom(out, a, depth));
  return {};
}

Result<std::vector<uint64_t>> read_ids(CursorReader& r) {
  const uint32_t n = VS_TRY(r.read_u32());
  // Widened before multiplying: a count of 2^29 times 8 would wrap to 0 in 32 bits and pass.
  // Checking before the reserve keeps a short payload from asking for a huge allocation.
  if (uint64_t{n} * 8 > r.remaining()) return Err(cursor_error("cursor u64 vector length exceeds remaining payload"));
  std::vector<uint64_t> ids;
  ids.reserve(n);
  for (uint32_t i = 0; i < n; ++i) ids.push_back(VS_TRY(r.read_u64()));
  return ids;
}

Result<SortAtomList> decode_list(CursorReader& r, size_t depth);

Result<CursorSortAtom> decode_atom(CursorReader& r, size_t depth) {
  const uint8_t tag = VS_TRY(r.read_u8());
  switch (tag) {
    case 0: return CursorSortAtom::null();
    case 1: {
      const uint8_t b = VS_TRY(r.read_u8());
      // Refusing other bytes leaves one encoding for each bool.
      if (b > 1) return Err(cursor_error(fmt::format("invalid bool sort atom value {}", b)));
      return CursorSortAtom::boolean(b == 1);
    }
    case 2: {
      const auto bytes = VS_TRY(r.read_bytes(24));
      if (validate_numeric_range_key(bytes)) return Err(cursor_error("invalid numeric sort atom"));
      NumericRangeSortKey key;
      std::copy(bytes.begin(), bytes.end(), key.begin());
      return CursorSortAtom::number(key);
    }
    case 3: {
      const auto bytes = VS_TRY(r.read_byte_field());
      return CursorSortAtom::string(std::string(bytes.begin(), bytes.end()));
    }
    case 4: {
      const auto bytes = VS_TRY(r.read_byte_field());
      return CursorSortAtom::bytes(Bytes(bytes.begin(), bytes.end()));
    }
    case 5: return CursorSortAtom::node_id(VS_TRY(r.read_u64()));
    case 6: return CursorSortAtom::edge_id(VS_TRY(r.read_u64()));
    case 7: {
      PathSortAtom p;
      p.hop_count = VS_TRY(r.read_u64());
      p.node_ids = VS_TRY(read_ids(r));
      p.edge_ids = VS_TRY(read_ids(r));
      // This comparison must come first. It ties hop_count to the size of a real vector, so the
      // hop_count + 1 below cannot wrap to 0 and match an empty node list. Two hops need two edge
      // ids and three node ids.
      if (p.edge_ids.size() != p.hop_count) {
        return Err(cursor_error("cursor path sort atom hop count does not match edge count"));
      }
      if (p.node_ids.size() != p.hop_count + 1) {
        return Err(cursor_error("cursor path sort atom node count must equal edge count plus one"));
      }
      return CursorSortAtom::path(std::move(p));
    }
    case 8:
      if (depth >= kMaxRequestNesting) {
        return Err(cursor_error(fmt::format("cursor sort atoms nest deeper than {} levels", kMaxRequestNesting)));
      }
      return CursorSortAtom::list(VS_TRY(decode_list(r, depth + 1)));
    case 9: {
      // Tested before the entries are read, so nesting in the payload cannot drive the recursion
      // past the limit.
      if (depth >= kMaxRequestNesting) {
        return Err(cursor_error(fmt::format("cursor sort atoms nest deeper than {} levels", kMaxRequestNesting)));
      }
      const uint32_t n = VS_TRY(r.read_u32());
      // Each entry takes more than one byte, so a count above the remaining bytes cannot be
      // honest; this bounds the reserve below.
      if (n > r.remaining()) return Err(cursor_error("cursor map sort atom count exceeds remaining payload"));
      SortAtomMap m;
      m.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        const auto key = VS_TRY(r.read_byte_field());
        const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
        if (!utf8_valid(text)) return Err(cursor_error("cursor map key is not UTF-8"));
        SortAtomList value = VS_TRY(decode_list(r, depth + 1));
        if (value.size() != 1) return Err(cursor_error("cursor map value did not contain exactly one sort atom"));
        m.emplace_back(std::string(key.begin(), key.end()), std::move(value[0]));
      }
      return CursorSortAtom::map(std::move(m));
    }
    default: return Err(cursor_error(fmt::format("invalid sort atom tag {}", tag)));
  }
}

Result<SortAtomList> decode_list(CursorReader& r, size_t depth) {
  const uint32_t n = VS_TRY(r.read_u32());
  // Every atom has at least its tag byte, so the remaining bytes are an upper bound for the count.
  if (n > r.remaining()) return Err(cursor_error("cursor sort atom count exceeds remaining payload"));
  SortAtomList atoms;
  atoms.reserve(n);
  for (uint32_t i = 0; i < n; ++i) atoms.push_back(VS_TRY(decode_atom(r, depth)));
  return atoms;
}

// The position of a character is its six-bit value; base64url_value is the inverse and must change
// with it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// --- reader ---

Result<std::span<const uint8_t>> CursorReader::read_bytes(size_t n) {
  size_t end = 0;
  // n can come from the payload, so the sum is checked for overflow before it is compared with the
  // size. pos_ moves only after both checks pass.
  if (__builtin_add_overflow(pos_, n, &end)) return Err(cursor_error("cursor payload offset overflow"));
  if (end > data_.size()) return Err(cursor_error("truncated cursor payload"));
  auto out = data_.subspan(pos_, n);
  pos_ = end;
  return out;
}

template <typename T>
Result<T> CursorReader::read_be() {
  const auto bytes = VS_TRY(read_bytes(sizeof(T)));
  T v = 0;
  // Folds the bytes in from the most significant: 0x12 then 0x34 gives 0x1234. The cast brings
  // narrow types back from int after the shift.
  for (uint8_t b : bytes) v = static_cast<T>((v << 8) | b);
  return v;
}

Result<uint8_t> CursorReader::read_u8() { return read_be<uint8_t>(); }
Result<uint16_t> CursorReader::read_u16() { return read_be<uint16_t>(); }
Result<uint32_t> CursorReader::read_u32() { return read_be<uint32_t>(); }
Result<uint64_t> CursorReader::read_u64() { return read_be<uint64_t>(); }
// Keeps the bit pattern, so eight 0xFF bytes read as -1.
Result<int64_t> CursorReader::read_i64() { return static_cast<int64_t>(VS_TRY(read_be<uint64_t>())); }
Result<unsigned __int128> CursorReader::read_u128() { return read_be<unsigned __int128>(); }

Result<std::span<const uint8_t>> CursorReader::read_byte_field() {
  const size_t start = pos_;
  const uint32_t n = VS_TRY(read_u32());
  auto bytes = read_bytes(n);
  // read_u32 has already moved past the length, so the position is put back to make a failed field
  // look unread.
  if (!bytes) pos_ = start;
  return bytes;
}

// --- atoms ---

Result<void> encode_sort_atoms(Bytes& out, std::span<const CursorSortAtom> atoms) { return encode_list(out, atoms, 0); }

// Stops right after the last atom; bytes that follow stay in the reader for the caller.
Result<SortAtomList> decode_sort_atoms(CursorReader& reader) { return decode_list(reader, 0); }

// --- envelope ---

void append_cursor_checksum(Bytes& payload) { put_u64(payload, fnv1a64(payload)); }

bool cursor_checksum_matches(std::span<const uint8_t> bytes) {
  // Guards the subtraction below, which would wrap for fewer than eight bytes.
  if (bytes.size() < 8) return false;
  const size_t n = bytes.size() - 8;
  uint64_t stored = 0;
  for (size_t i = n; i < bytes.size(); ++i) stored = (stored << 8) | bytes[i];
  return fnv1a64(bytes.first(n)) == stored;
}

std::string encode_base64url(std::span<const uint8_t> bytes) {
  std::string out;
  // The exact text length, rounded up: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    // Takes the 24 bits six at a time from the top: "Man" is 0x4D616E, split into 19, 22, 5 and
    // 46, which gives "TWFu".
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte fills two characters and leaves four zero bits at the end: 0xFF splits into 63 and
  // 48, which gives "_w".
  if (bytes.size() - i == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    // Sixteen bits fill three characters, with two zero bits at the end.
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<Bytes> decode_base64url_cursor(std::string_view text) {
  // A single leftover character carries six bits, too few for a byte, so no byte string encodes to
  // such a length.
  if (text.size() % 4 == 1) return Err(cursor_error("malformed base64url cursor"));
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  // Holds the bits not yet output. At most 6 are left over after a step, so it never holds more
  // than 12.
  uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    if (c == '=') return Err(cursor_error("padded base64 is not valid for graph row cursors"));
    const int v = base64url_value(c);
    if (v < 0) return Err(cursor_error("invalid base64url cursor byte"));
    bits = (bits << 6) | static_cast<uint32_t>(v);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> bit_count));
      // Drops the bits just output, so that what is left at the end is exactly the unused tail
      // tested below.
      bits &= (1u << bit_count) - 1;
    }
  }
  // "_w" decodes to 0xFF with four zero bits left. "_x" would give the same byte with a leftover
  // 1, and is refused so that one byte string has one text.
  if (bits != 0) return Err(cursor_error("non-zero trailing base64 cursor bits"));
  return out;
}

}  // namespace velstrand::query
