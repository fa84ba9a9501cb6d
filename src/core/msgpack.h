// A small MessagePack codec shared by every stored form that uses it
// (property values, WAL operations, the segment component manifest, planner
// statistics). The writer appends the shortest encodings into a growable
// buffer; the reader decodes from a byte span without copying, checks every
// length against the remaining input before use and never allocates more
// than the input could justify.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.h"

namespace velstrand {

// A decoder (or encoder) failure, with a human-readable message. Callers turn
// it into the engine error of their context (usually SerializationError).
struct MsgpackError {
  std::string message;
  bool operator==(const MsgpackError&) const = default;
};

template <typename T>
using MsgpackResult = std::expected<T, MsgpackError>;

// Appends MessagePack to a caller-owned buffer. Integers and lengths always
// take their shortest encoding; multi-byte numbers are big-endian.
//
// A length or count above 2^32 - 1 cannot be encoded: the header is not
// written and the writer latches an error, which `status()` reports. Callers
// that may see such sizes check `status()` once at the end.
class MsgpackWriter {
 public:
  explicit MsgpackWriter(Bytes& out) : out_(out) {}

  void nil();
  void boolean(bool b);
  void uint(uint64_t v);           // shortest unsigned form
  void sint(int64_t v);            // non-negative values use the unsigned forms
  void float64(double v);          // always CB + 8 bytes of the bit pattern
  void float32(float v);           // always CA + 4 bytes of the bit pattern
  void str_header(size_t len);
  void str(std::string_view s);    // header + bytes
  void bin_header(size_t len);
  void bin(std::span<const uint8_t> b);
  void array_header(size_t count);
  void map_header(size_t count);
  void raw(std::span<const uint8_t> b);

  Bytes& buffer() { return out_; }
  bool failed() const { return error_.has_value(); }
  MsgpackResult<void> status() const;

 private:
  // Writes `marker` followed by the low `width` bytes of `v`, big-endian.
  void put(uint8_t marker, uint64_t v, int width);
  bool check_len(size_t len, const char* what);
  // array_header and map_header: the fix form below 16, else 16- or 32-bit.
  void container_header(size_t count, bool map);

  Bytes& out_;
  std::optional<MsgpackError> error_;
};

// The family of the next value, by its marker byte. `UInt` covers the
// unsigned encodings (positive fixint, CC to CF); `NegInt` the signed ones
// (negative fixint, D0 to D3), whose value may still be zero or more.
enum class MsgpackType : uint8_t {
  Nil, Bool, UInt, NegInt, Float32, Float64, Str, Bin, Array, Map, Ext, Invalid
};

// An integer of any encoding: `negative` is set exactly when the value is
// below zero, and then `bits` holds its two's-complement pattern
// (static_cast<int64_t>(bits) is the value); otherwise `bits` is the value.
struct MsgpackInt {
  bool negative = false;
  uint64_t bits = 0;
};

// Reads MessagePack values from the front of a span. A failed read consumes
// nothing, so a caller may peek, try one form and fall back to another.
class MsgpackReader {
 public:
  explicit MsgpackReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t offset() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

  // Type of the next value without consuming it; an error at end of input.
  MsgpackResult<MsgpackType> peek_type() const;
  // The next marker byte without consuming it; an error at end of input.
  MsgpackResult<uint8_t> peek_marker() const;

  MsgpackResult<void> read_nil();
  MsgpackResult<bool> read_bool();
  // Any integer encoding whose value fits (negative values refused).
  MsgpackResult<uint64_t> read_uint();
  // Any integer encoding whose value fits in i64.
  MsgpackResult<int64_t> read_int();
  // Any integer encoding, full range of both signed and unsigned values.
  MsgpackResult<MsgpackInt> read_any_int();
  MsgpackResult<double> read_float64();  // CB only
  MsgpackResult<float> read_float32();   // CA only
  // CB as is, CA widened, or any integer converted to the nearest double.
  MsgpackResult<double> read_number_as_double();
  // String header and bytes (bytes not checked for UTF-8 here).
  MsgpackResult<std::string_view> read_str();
  MsgpackResult<std::span<const uint8_t>> read_bin();
  // Container headers; each returned count is checked against the remaining
  // input (every element takes at least one byte, a map entry two), so a
  // caller may size a buffer by the count without trusting the input.
  MsgpackResult<uint32_t> read_array_header();
  MsgpackResult<uint32_t> read_map_header();
  // Skips one whole value, nested containers included, without recursion.
  // Entering a container takes one level of `depth_budget`; entering one
  // when only one level is left fails.
  MsgpackResult<void> skip_value(uint32_t depth_budget = 1024);

 private:
  MsgpackResult<std::span<const uint8_t>> take(size_t n);
  MsgpackError type_error(const char* expected) const;
  MsgpackResult<uint32_t> read_container_header(bool map);

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// The family a marker byte starts.
MsgpackType msgpack_type_of(uint8_t marker);

// Describes the value family a marker byte starts, for error messages
// ("integer", "string", "map", ...).
std::string_view msgpack_marker_kind(uint8_t marker);

// The marker's format name (FixPos(0), U8, FixStr(3), ...) and the text
// "wrong msgpack marker {name}" of a marker that cannot start what a
// decoder expected.
std::string msgpack_marker_name(uint8_t marker);
std::string wrong_msgpack_marker_text(uint8_t marker);

// The decoders' two common failures: input ending inside a value, and a
// value of another family than the one expected at that point.
MsgpackError msgpack_truncated_error();
MsgpackError msgpack_type_error(uint8_t marker, std::string_view expected);

// Whether every byte of `s` is below 0x80 (and so valid UTF-8): a word at a
// time, with no loop for text of at most eight bytes.
inline bool is_ascii_text(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    high |= w;
  }
  if (i < n) {
    if (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p + n - 8, 8);
      high |= w;
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      high |= a | b;
    } else {
      for (; i < n; ++i) high |= static_cast<uint8_t>(p[i]);
    }
  }
  return (high & 0x8080808080808080ULL) == 0;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Where strict UTF-8 first breaks: `offset` is the index of the sequence's
// first byte, `valid_bytes` how many of its bytes were acceptable before the
// offending one (0 for a byte that cannot start a sequence), `incomplete`
// whether the text ends inside the sequence instead.
struct Utf8Fault {
  size_t offset = 0;
  size_t valid_bytes = 0;
  bool incomplete = false;
};
std::optional<Utf8Fault> first_utf8_fault(std::span<const uint8_t> s);

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF, not a
// surrogate: the caller's input rules guarantee it).
void append_utf8(std::string& out, uint32_t cp);

}  // namespace velstrand
