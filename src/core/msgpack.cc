// A small MessagePack codec shared by every stored form that uses it (property
// values, WAL operations, the segment component manifest, planner statistics).
#include "core/msgpack.h"

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "core/decode_errors.h"
#include "util/utf8.h"

namespace velstrand {

namespace {

// Encodes and decodes MessagePack over plain byte buffers, and checks or produces UTF-8. Reading
// turns on the marker byte: type_of classifies it, width_of gives the size of the number behind it
// and load_be reads that number, while parse_int serves the integer reads. MsgpackReader advances
// pos_ only once a value has passed its checks, so a failed read leaves the position where it was.
// MsgpackWriter picks the encoding by size and sends multi-byte numbers through put; an oversized
// length latches error_, so its caller has to consult status() before using the buffer.
MsgpackError truncated() { return msgpack_truncated_error(); }

// Payload width of a length/count field or a number behind a marker; the
// caller has already classified the marker.
constexpr int width_of(uint8_t marker) {
  // Markers that carry their value or length in themselves, and the fixext markers, fall to 0, so
  // 1 + width_of(m) is then just the marker byte.
  switch (marker) {
    case 0xc4: case 0xc7: case 0xcc: case 0xd0: case 0xd9: return 1;
    case 0xc5: case 0xc8: case 0xcd: case 0xd1: case 0xda: case 0xdc: case 0xde: return 2;
    case 0xc6: case 0xc9: case 0xca: case 0xce: case 0xd2: case 0xdb: case 0xdd: case 0xdf: return 4;
    case 0xcb: case 0xcf: case 0xd3: return 8;
    default: return 0;
  }
}

// The caller must already have checked that `width` bytes are present. For example, 01 2c with
// width 2 gives 0x012c, which is 300.
uint64_t load_be(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// The range tests run in ascending order and each relies on the ones before it: 0x95 reaches the
// Array test only because the UInt and Map tests have already turned it down. What is left for the
// switch is 0xc0 to 0xdf.
MsgpackType type_of(uint8_t m) {
  if (m <= 0x7f) return MsgpackType::UInt;
  if (m <= 0x8f) return MsgpackType::Map;
  if (m <= 0x9f) return MsgpackType::Array;
  if (m <= 0xbf) return MsgpackType::Str;
  if (m >= 0xe0) return MsgpackType::NegInt;
  switch (m) {
    case 0xc0: return MsgpackType::Nil;
    case 0xc2: case 0xc3: return MsgpackType::Bool;
    case 0xc4: case 0xc5: case 0xc6: return MsgpackType::Bin;
    case 0xc7: case 0xc8: case 0xc9: return MsgpackType::Ext;
    case 0xca: return MsgpackType::Float32;
    case 0xcb: return MsgpackType::Float64;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: return MsgpackType::UInt;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: return MsgpackType::NegInt;
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: return MsgpackType::Ext;
    case 0xd9: case 0xda: case 0xdb: return MsgpackType::Str;
    case 0xdc: case 0xdd: return MsgpackType::Array;
    case 0xde: case 0xdf: return MsgpackType::Map;
    default: return MsgpackType::Invalid;  // 0xc1
  }
}

// NotInt and Truncated stay apart so that the reader can report a wrong type and a cut-off input
// with different errors.
enum class IntStatus : uint8_t { Ok, NotInt, Truncated };

// `value` and `size` mean something only when `status` is Ok.
struct ParsedInt {
  IntStatus status = IntStatus::NotInt;
  MsgpackInt value;
  size_t size = 0;  // bytes taken, marker included
};

// Works on a span and moves no position. Each reader method applies its own range check first and
// adds `size` to pos_ afterwards, which is how a refused integer stays unread. Empty input gives
// Truncated, so a NotInt result guarantees that a marker byte exists.
ParsedInt parse_int(std::span<const uint8_t> in) {
  ParsedInt r;
  if (in.empty()) {
    r.status = IntStatus::Truncated;
    return r;
  }
  const uint8_t m = in[0];
  if (m <= 0x7f) return {IntStatus::Ok, {false, m}, 1};
  // The marker is itself the value as a signed byte: 0xe0 is -32 and 0xff is -1. Widening through
  // int64_t fills the upper bits, as MsgpackInt requires for negative values.
  if (m >= 0xe0) return {IntStatus::Ok, {true, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(m)))}, 1};
  const bool is_unsigned = m >= 0xcc && m <= 0xcf;
  const bool is_signed = m >= 0xd0 && m <= 0xd3;
  if (!is_unsigned && !is_signed) return r;
  const int w = width_of(m);
  // The size includes the marker, hence the 1 + w.
  if (in.size() < static_cast<size_t>(1 + w)) {
    r.status = IntStatus::Truncated;
    return r;
  }
  uint64_t raw = load_be(in.data() + 1, w);
  if (is_signed) {
    // Sign-extend the w-byte two's-complement value to 64 bits.
    const int shift = 64 - 8 * w;
    // The left shift is done on the unsigned value and the right shift on the signed one, so the
    // sign bit is copied down. For d1 fe d4, raw is 0xfed4 and shift is 48, which yields -300.
    const int64_t v = static_cast<int64_t>(raw << shift) >> shift;
    // The sign comes from the value and not from the marker: d0 05 yields a non-negative 5, which
    // read_uint then accepts.
    return {IntStatus::Ok, {v < 0, static_cast<uint64_t>(v)}, static_cast<size_t>(1 + w)};
  }
  return {IntStatus::Ok, {false, raw}, static_cast<size_t>(1 + w)};
}

std::string int_text(const MsgpackInt& v) {
  return v.negative ? fmt::format("{}", static_cast<int64_t>(v.bits)) : fmt::format("{}", v.bits);
}

// The bytes of a nil, bool, integer or float value behind marker `m`; 0 for
// any other kind of value.
size_t fixed_scalar_size(uint8_t m) {
  switch (type_of(m)) {
    case MsgpackType::Nil:
    case MsgpackType::Bool: return 1;
    case MsgpackType::UInt:
    case MsgpackType::NegInt:
    case MsgpackType::Float32:
    // Fixints have width 0 here and so take one byte, while 0xcd takes three.
    case MsgpackType::Float64: return 1 + width_of(m);
    default: return 0;
  }
}

// The bytes of a one-entry map of a short string and a fixed-width scalar,
// the stored form of most property values ({"Int": 5}), at the front of
// `in`; 0 when the value has another form or does not fit.
size_t variant_scalar_size(std::span<const uint8_t> in, uint32_t depth_budget) {
  // A budget of 1 or less also returns 0, which sends skip_value to its general walk, where the
  // depth error is raised. {"Int": 5} is 81 a3 49 6e 74 05: the value marker sits at index 5 and
  // takes one byte, so the result is 6.
  if (in.size() < 3 || in[0] != 0x81 || depth_budget <= 1 || in[1] < 0xa0 || in[1] > 0xbf) return 0;
  const size_t at = 2 + (in[1] & 0x1f);
  if (in.size() <= at) return 0;
  const size_t value = fixed_scalar_size(in[at]);
  if (value == 0 || in.size() < at + value) return 0;
  return at + value;
}

// The bytes of the ext value at the front of `in` (marker, type byte,
// length and data).
MsgpackResult<size_t> ext_size(std::span<const uint8_t> in) {
  // `in` must not be empty.
  const uint8_t m = in[0];
  size_t len = 0;
  size_t hdr = 2;  // marker and type byte
  if (m >= 0xd4 && m <= 0xd8) {
    // The five fixext markers stand for 1, 2, 4, 8 and 16 data bytes: 0xd6 gives 1 << 2, which is
    // 4.
    len = size_t{1} << (m - 0xd4);
  } else {
    // In these forms the length field comes between the marker and the type byte. With 0xc7 and a
    // length of 3, hdr becomes 3 and the whole value takes 6 bytes.
    const int w = width_of(m);
    if (in.size() < static_cast<size_t>(1 + w)) return std::unexpected(truncated());
    len = load_be(in.data() + 1, w);
    hdr += w;
  }
  // The first comparison keeps the subtraction in the second from wrapping below zero.
  if (in.size() < hdr || in.size() - hdr < len) return std::unexpected(truncated());
  return hdr + len;
}

}  // namespace

MsgpackType msgpack_type_of(uint8_t marker) { return type_of(marker); }

std::string msgpack_marker_name(uint8_t m) {
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
  if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
  if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<int8_t>(m));
  // Indexed by marker minus 0xc0, so the order must follow the marker values up to 0xdf: 0xcc
  // lands on index 12, "U8". The range tests above keep every other marker away from the table.
  static constexpr std::string_view kNames[] = {
      "Null",   "Reserved", "False",    "True",    "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",  "Ext32",    "F32",      "F64",     "U8",      "U16",     "U32",     "U64",
      "I8",     "I16",      "I32",      "I64",     "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",   "Str16",    "Str32",   "Array16", "Array32", "Map16",   "Map32"};
  return std::string(kNames[m - 0xc0]);
}

std::string wrong_msgpack_marker_text(uint8_t marker) {
  return fmt::format("wrong msgpack marker {}", msgpack_marker_name(marker));
}

std::string_view msgpack_marker_kind(uint8_t marker) {
  switch (type_of(marker)) {
    case MsgpackType::Nil: return "nil";
    case MsgpackType::Bool: return "boolean";
    // UInt and NegInt differ in encoding only, so a message calls both an integer.
    case MsgpackType::UInt:
    case MsgpackType::NegInt: return "integer";
    case MsgpackType::Float32:
    case MsgpackType::Float64: return "float";
    case MsgpackType::Str: return "string";
    case MsgpackType::Bin: return "byte array";
    case MsgpackType::Array: return "sequence";
    case MsgpackType::Map: return "map";
    case MsgpackType::Ext: return "extension";
    case MsgpackType::Invalid: break;
  }
  return "reserved marker 0xc1";
}

// ---------------------------------------------------------------- writer

void MsgpackWriter::put(uint8_t marker, uint64_t v, int width) {
  // Room for the marker and at most eight bytes of payload.
  uint8_t buf[9];
  buf[0] = marker;
  // Takes the highest of the low `width` bytes first: 300 with width 2 is written as 01 2c.
  for (int i = 0; i < width; ++i) buf[1 + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  out_.insert(out_.end(), buf, buf + 1 + width);
}

bool MsgpackWriter::check_len(size_t len, const char* what) {
  if (len <= std::numeric_limits<uint32_t>::max()) return true;
  // Only the first failure is kept, so status() names the length that started the trouble and not
  // a later one.
  if (!error_) {
    error_ = MsgpackError{fmt::format("{} of {} exceeds the MessagePack limit of {}", what, len,
                                      std::numeric_limits<uint32_t>::max())};
  }
  return false;
}

MsgpackResult<void> MsgpackWriter::status() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

void MsgpackWriter::nil() { out_.push_back(0xc0); }

void MsgpackWriter::boolean(bool b) { out_.push_back(b ? 0xc3 : 0xc2); }

// Each bound is the largest value the form can hold: 255 becomes cc ff, and 256 becomes cd 01 00.
void MsgpackWriter::uint(uint64_t v) {
  if (v <= 0x7f) {
    out_.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    put(0xcc, v, 1);
  } else if (v <= 0xffff) {
    put(0xcd, v, 2);
  } else if (v <= 0xffffffffULL) {
    put(0xce, v, 4);
  } else {
    put(0xcf, v, 8);
  }
}

void MsgpackWriter::sint(int64_t v) {
  if (v >= 0) {
    uint(static_cast<uint64_t>(v));
  } else if (v >= -32) {
    // The low byte of a value from -32 to -1 is exactly its negative fixint marker, for example
    // 0xff for -1.
    out_.push_back(static_cast<uint8_t>(v));
  } else if (v >= -128) {
    // put keeps only the low bytes of the two's-complement pattern, and parse_int restores the
    // upper ones by sign extension: -33 is written as d0 df.
    put(0xd0, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768) {
    put(0xd1, static_cast<uint64_t>(v), 2);
  } else if (v >= std::numeric_limits<int32_t>::min()) {
    put(0xd2, static_cast<uint64_t>(v), 4);
  } else {
    put(0xd3, static_cast<uint64_t>(v), 8);
  }
}

// Stores the bit pattern and not a converted number, so details such as the sign of a zero are
// kept.
void MsgpackWriter::float64(double v) { put(0xcb, std::bit_cast<uint64_t>(v), 8); }

void MsgpackWriter::float32(float v) { put(0xca, std::bit_cast<uint32_t>(v), 4); }

void MsgpackWriter::str_header(size_t len) {
  if (!check_len(len, "string length")) return;
  // The short form has five bits for the length, so 31 is its maximum; a 32-byte string starts
  // with d9 20.
  if (len < 32) {
    out_.push_back(static_cast<uint8_t>(0xa0 | len));
  } else if (len <= 0xff) {
    put(0xd9, len, 1);
  } else if (len <= 0xffff) {
    put(0xda, len, 2);
  } else {
    put(0xdb, len, 4);
  }
}

void MsgpackWriter::str(std::string_view s) {
  str_header(s.size());
  // An error latched by an earlier call also stops the bytes here, so after a failure the buffer
  // cannot be taken as complete MessagePack.
  if (failed()) return;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  out_.insert(out_.end(), p, p + s.size());
}

void MsgpackWriter::bin_header(size_t len) {
  if (!check_len(len, "binary length")) return;
  // Binary data has no short form, so even an empty value takes two bytes, c4 00.
  if (len <= 0xff) {
    put(0xc4, len, 1);
  } else if (len <= 0xffff) {
    put(0xc5, len, 2);
  } else {
    put(0xc6, len, 4);
  }
}

void MsgpackWriter::bin(std::span<const uint8_t> b) {
  bin_header(b.size());
  if (failed()) return;
  out_.insert(out_.end(), b.begin(), b.end());
}

void MsgpackWriter::container_header(size_t count, bool map) {
  if (!check_len(count, map ? "map count" : "array count")) return;
  const uint8_t fix = map ? 0x80 : 0x90;
  // The 32-bit marker directly follows the 16-bit one in both families, which is why wide + 1
  // below is enough. An array of 16 elements starts with dc 00 10.
  const uint8_t wide = map ? 0xde : 0xdc;
  if (count < 16) {
    out_.push_back(static_cast<uint8_t>(fix | count));
  } else if (count <= 0xffff) {
    put(wide, count, 2);
  } else {
    put(static_cast<uint8_t>(wide + 1), count, 4);
  }
}

void MsgpackWriter::array_header(size_t count) { container_header(count, false); }

void MsgpackWriter::map_header(size_t count) { container_header(count, true); }

// Adds no header and checks nothing: the caller must make sure the bytes fit the header or
// container count already written.
void MsgpackWriter::raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

// ---------------------------------------------------------------- reader

MsgpackError msgpack_truncated_error() {
  return MsgpackError{"unexpected end of MessagePack input"};
}

MsgpackError msgpack_type_error(uint8_t marker, std::string_view expected) {
  return MsgpackError{invalid_type_text(msgpack_marker_kind(marker), expected)};
}

// Reads the byte at pos_, so it may be called only while input remains and before pos_ is moved
// past the marker.
MsgpackError MsgpackReader::type_error(const char* expected) const {
  return msgpack_type_error(bytes_[pos_], expected);
}

MsgpackResult<std::span<const uint8_t>> MsgpackReader::take(size_t n) {
  if (remaining() < n) return std::unexpected(truncated());
  auto s = bytes_.subspan(pos_, n);
  pos_ += n;
  return s;
}

MsgpackResult<uint8_t> MsgpackReader::peek_marker() const {
  if (at_end()) return std::unexpected(truncated());
  return bytes_[pos_];
}

MsgpackResult<MsgpackType> MsgpackReader::peek_type() const {
  if (at_end()) return std::unexpected(truncated());
  return type_of(bytes_[pos_]);
}

MsgpackResult<void> MsgpackReader::read_nil() {
  if (at_end()) return std::unexpected(truncated());
  if (bytes_[pos_] != 0xc0) return std::unexpected(type_error("nil"));
  ++pos_;
  return {};
}

MsgpackResult<bool> MsgpackReader::read_bool() {
  if (at_end()) return std::unexpected(truncated());
  const uint8_t m = bytes_[pos_];
  if (m != 0xc2 && m != 0xc3) return std::unexpected(type_error("a boolean"));
  ++pos_;
  return m == 0xc3;
}

MsgpackResult<MsgpackInt> MsgpackReader::read_any_int() {
  const ParsedInt p = parse_int(rest());
  if (p.status == IntStatus::Truncated) return std::unexpected(truncated());
  // Empty input was already reported as Truncated, so type_error has a marker to read.
  if (p.status == IntStatus::NotInt) return std::unexpected(type_error("an integer"));
  pos_ += p.size;
  return p.value;
}

MsgpackResult<uint64_t> MsgpackReader::read_uint() {
  const ParsedInt p = parse_int(rest());
  if (p.status == IntStatus::Truncated) return std::unexpected(truncated());
  if (p.status == IntStatus::NotInt) return std::unexpected(type_error("u64"));
  // Refused before pos_ moves, so the caller can still read the same integer with read_int or
  // read_any_int.
  if (p.value.negative) {
    return std::unexpected(
        MsgpackError{fmt::format("invalid value: integer `{}`, expected u64", int_text(p.value))});
  }
  pos_ += p.size;
  return p.value.bits;
}

MsgpackResult<int64_t> MsgpackReader::read_int() {
  const ParsedInt p = parse_int(rest());
  if (p.status == IntStatus::Truncated) return std::unexpected(truncated());
  if (p.status == IntStatus::NotInt) return std::unexpected(type_error("i64"));
  // Only the unsigned 64-bit form can get this far out of range, starting at 2^63; the other
  // encodings fit.
  if (!p.value.negative && p.value.bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::unexpected(
        MsgpackError{fmt::format("invalid value: integer `{}`, expected i64", int_text(p.value))});
  }
  pos_ += p.size;
  return static_cast<int64_t>(p.value.bits);
}

MsgpackResult<double> MsgpackReader::read_float64() {
  if (at_end()) return std::unexpected(truncated());
  if (bytes_[pos_] != 0xcb) return std::unexpected(type_error("f64"));
  // Nine bytes are the marker and its eight-byte pattern. The marker is tested first, so a wrong
  // type is reported as such even when the input is short.
  if (remaining() < 9) return std::unexpected(truncated());
  const double v = std::bit_cast<double>(load_be(bytes_.data() + pos_ + 1, 8));
  pos_ += 9;
  return v;
}

MsgpackResult<float> MsgpackReader::read_float32() {
  if (at_end()) return std::unexpected(truncated());
  if (bytes_[pos_] != 0xca) return std::unexpected(type_error("f32"));
  if (remaining() < 5) return std::unexpected(truncated());
  const float v = std::bit_cast<float>(static_cast<uint32_t>(load_be(bytes_.data() + pos_ + 1, 4)));
  pos_ += 5;
  return v;
}

MsgpackResult<double> MsgpackReader::read_number_as_double() {
  if (at_end()) return std::unexpected(truncated());
  const uint8_t m = bytes_[pos_];
  // The two float reads advance pos_ themselves; only the integer path below has to do it here.
  if (m == 0xcb) return read_float64();
  if (m == 0xca) {
    auto f = read_float32();
    if (!f) return std::unexpected(f.error());
    return static_cast<double>(*f);
  }
  const ParsedInt p = parse_int(rest());
  if (p.status == IntStatus::Truncated) return std::unexpected(truncated());
  if (p.status == IntStatus::NotInt) return std::unexpected(type_error("f64"));
  pos_ += p.size;
  // Integer-to-double conversion rounds to nearest under the default mode.
  return p.value.negative ? static_cast<double>(static_cast<int64_t>(p.value.bits))
                          : static_cast<double>(p.value.bits);
}

// The view points into the input, so it is usable only as long as those bytes live.
MsgpackResult<std::string_view> MsgpackReader::read_str() {
  if (at_end()) return std::unexpected(truncated());
  const uint8_t m = bytes_[pos_];
  size_t len = 0;
  size_t hdr = 1;
  if (m >= 0xa0 && m <= 0xbf) {
    len = m & 0x1f;
  } else if (m >= 0xd9 && m <= 0xdb) {
    const int w = width_of(m);
    if (remaining() < static_cast<size_t>(1 + w)) return std::unexpected(truncated());
    len = load_be(bytes_.data() + pos_ + 1, w);
    hdr += w;
  } else {
    return std::unexpected(type_error("a string"));
  }
  // hdr is known to fit by now, so the subtraction cannot wrap, and comparing this way avoids
  // adding a length taken from the input to a position.
  if (remaining() - hdr < len) return std::unexpected(truncated());
  std::string_view s = as_text(bytes_.subspan(pos_ + hdr, len));
  pos_ += hdr + len;
  return s;
}

// Like read_str, this hands out a view of the input bytes.
MsgpackResult<std::span<const uint8_t>> MsgpackReader::read_bin() {
  if (at_end()) return std::unexpected(truncated());
  const uint8_t m = bytes_[pos_];
  if (m < 0xc4 || m > 0xc6) return std::unexpected(type_error("a byte array"));
  const int w = width_of(m);
  if (remaining() < static_cast<size_t>(1 + w)) return std::unexpected(truncated());
  const size_t len = load_be(bytes_.data() + pos_ + 1, w);
  if (remaining() - 1 - w < len) return std::unexpected(truncated());
  auto s = bytes_.subspan(pos_ + 1 + w, len);
  pos_ += 1 + w + len;
  return s;
}

MsgpackResult<uint32_t> MsgpackReader::read_container_header(bool map) {
  if (at_end()) return std::unexpected(truncated());
  const uint8_t m = bytes_[pos_];
  // Kept in 64 bits so that doubling a 32-bit map count below cannot overflow.
  uint64_t count = 0;
  size_t hdr = 1;
  // `map` decides which markers are accepted, so an array header where a map is expected ends in
  // the type error.
  if (map && m >= 0x80 && m <= 0x8f) {
    count = m & 0x0f;
  } else if (!map && m >= 0x90 && m <= 0x9f) {
    count = m & 0x0f;
  } else if ((map && (m == 0xde || m == 0xdf)) || (!map && (m == 0xdc || m == 0xdd))) {
    const int w = width_of(m);
    if (remaining() < static_cast<size_t>(1 + w)) return std::unexpected(truncated());
    count = load_be(bytes_.data() + pos_ + 1, w);
    hdr += w;
  } else {
    return std::unexpected(type_error(map ? "a map" : "a sequence"));
  }
  // Every element takes at least one byte, so a count beyond what remains is
  // a lie; refusing it here keeps callers from reserving on its word.
  const uint64_t min_bytes = map ? count * 2 : count;
  if (min_bytes > remaining() - hdr) {
    return std::unexpected(MsgpackError{fmt::format(
        "{} of {} {} exceeds the {} bytes remaining", map ? "map" : "array", count,
        map ? "entries" : "elements", remaining() - hdr)});
  }
  // Only the header is consumed; the elements are left for the caller to read.
  pos_ += hdr;
  return static_cast<uint32_t>(count);
}

MsgpackResult<uint32_t> MsgpackReader::read_array_header() { return read_container_header(false); }

MsgpackResult<uint32_t> MsgpackReader::read_map_header() { return read_container_header(true); }

MsgpackResult<void> MsgpackReader::skip_value(uint32_t depth_budget) {
  // The walk moves pos_ value by value, so every failure goes through `fail`, which puts it back
  // to the start of the outermost value.
  const size_t start = pos_;
  auto fail = [&](MsgpackError e) -> MsgpackResult<void> {
    pos_ = start;
    return std::unexpected(std::move(e));
  };
  // The common forms, a fixed-width scalar or one wrapped in a variant map,
  // need no container stack; anything else takes the general walk.
  if (!at_end()) {
    if (const size_t skip = fixed_scalar_size(bytes_[pos_])) {
      if (remaining() < skip) return fail(truncated());
      pos_ += skip;
      return {};
    }
    if (const size_t skip = variant_scalar_size(bytes_.subspan(pos_), depth_budget)) {
      pos_ += skip;
      return {};
    }
  }
  // Values still to skip at each open container level; the bottom entry is
  // the one value asked for.
  // Stored values are mostly one-entry variant maps a level or two deep:
  // those levels live inline.
  absl::InlinedVector<uint64_t, 8> pending;
  // For [1, [2]], stored as 92 01 91 02, the stack goes from {1} to {0, 2}, then {0, 1}, {0, 0, 1}
  // and {0, 0, 0}, and then empties from the top.
  pending.push_back(1);
  uint32_t levels_left = depth_budget;
  while (!pending.empty()) {
    // The innermost container is finished, so its nesting level is given back; sibling containers
    // therefore do not add up against the budget.
    if (pending.back() == 0) {
      pending.pop_back();
      ++levels_left;
      continue;
    }
    // The value is counted off before its contents are walked, so the parent's count is already
    // right when a nested container is popped.
    --pending.back();
    if (at_end()) return fail(truncated());
    const uint8_t m = bytes_[pos_];
    const MsgpackType t = type_of(m);
    size_t skip = fixed_scalar_size(m);
    switch (t) {
      case MsgpackType::Nil:
      case MsgpackType::Bool:
      case MsgpackType::UInt:
      case MsgpackType::NegInt:
      case MsgpackType::Float32:
      case MsgpackType::Float64:
        break;
      case MsgpackType::Str: {
        auto s = read_str();
        if (!s) return fail(s.error());
        // read_str has moved pos_ past the value, so the shared advance below must not run; the
        // byte array case does the same.
        continue;
      }
      case MsgpackType::Bin: {
        auto b = read_bin();
        if (!b) return fail(b.error());
        continue;
      }
      case MsgpackType::Ext: {
        auto n = ext_size(bytes_.subspan(pos_));
        if (!n) return fail(n.error());
        skip = *n;
        break;
      }
      case MsgpackType::Array:
      case MsgpackType::Map: {
        // With a budget of 2 one container may be open and a second inside it is refused, which is
        // why the message reports depth_budget - 1.
        if (levels_left <= 1) {
          return fail(MsgpackError{fmt::format("depth limit exceeded: more than {} nested containers",
                                               depth_budget == 0 ? 0 : depth_budget - 1)});
        }
        auto n = read_container_header(t == MsgpackType::Map);
        if (!n) return fail(n.error());
        --levels_left;
        // Keys and values are skipped alike, so a map of 3 entries adds 6 pending values. An empty
        // container adds 0 and is popped on the next pass.
        pending.push_back(t == MsgpackType::Map ? uint64_t{*n} * 2 : *n);
        continue;
      }
      case MsgpackType::Invalid:
        return fail(MsgpackError{"invalid MessagePack marker 0xc1"});
    }
    // Needed for the scalars, whose size comes from the marker alone; ext_size has already checked
    // its own.
    if (remaining() < skip) return fail(truncated());
    pos_ += skip;
  }
  return {};
}

// ---------------------------------------------------------------- UTF-8

std::optional<Utf8Fault> first_utf8_fault(std::span<const uint8_t> s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs dominate property text; test eight bytes at a time.
    if (i + 8 <= n) {
      // Copying into a local avoids an unaligned read. The mask tests the top bit of each byte, so
      // byte order does not matter.
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const Utf8Lead lead = utf8_lead(c);
    // A byte that cannot start a sequence is reported with no acceptable bytes before it.
    if (lead.length == 0) return Utf8Fault{i, 0, false};
    for (size_t k = 1; k < lead.length; ++k) {
      // Text that ends here was acceptable so far: a final e2 82 gives 2 valid bytes and
      // `incomplete` set.
      if (i + k >= n) return Utf8Fault{i, k, true};
      const uint8_t b = s[i + k];
      // The second byte has a range that depends on the lead byte, which is where overlong forms
      // and surrogates are caught; later bytes need only the 10xxxxxx pattern. For c3 28 the fault
      // is at the lead byte's offset with 1 valid byte.
      const bool bad = k == 1 ? (b < lead.second_lo || b > lead.second_hi) : (b & 0xc0) != 0x80;
      if (bad) return Utf8Fault{i, k, false};
    }
    i += lead.length;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, uint32_t cp) {
  static constexpr unsigned char kLead[] = {0x00, 0xc0, 0xe0, 0xf0};
  // `tail` is the number of continuation bytes, each carrying six bits; the lead byte takes the
  // bits above them. U+20AC has a tail of 2 and becomes e2 82 ac.
  const int tail = cp < 0x80 ? 0 : cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  out.push_back(static_cast<char>(kLead[tail] | (cp >> (6 * tail))));
  for (int k = tail - 1; k >= 0; --k) {
    out.push_back(static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3f)));
  }
}

bool is_valid_utf8(std::string_view s) {
  // Keys and most stored text are ASCII: one pass of word tests.
  return is_ascii_text(s) || !first_utf8_fault({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace velstrand
