// A small MessagePack codec shared by every stored form that uses it
// (property values, the segment component manifest, planner statistics).
// The writer appends the shortest encodings into a growable buffer; the
// reader decodes from a byte span without copying, checks every length
// against the remaining input before use and never allocates more than the
// input could justify.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace velstrand {

// A decoder (or encoder) failure, with a human-readable message. Callers turn
// it into the engine error of their context (usually SerializationError).
struct MsgpackError {
  std::string message;
};

template <typename T>
using MsgpackResult = std::expected<T, MsgpackError>;

class MsgpackWriter {
 public:
  explicit MsgpackWriter(Bytes& out) : out_(out) {}
  void nil();
  void boolean(bool b);
  void uint(uint64_t v);           // shortest unsigned form
  void sint(int64_t v);            // non-negative values use the unsigned forms
  void float64(double v);          // always CB + 8 bytes
  void float32(float v);           // always CA + 4 bytes
  void str_header(uint32_t len);
  void str(std::string_view s);    // header + bytes
  void bin_header(uint32_t len);
  void bin(std::span<const uint8_t> b);
  void array_header(uint32_t count);
  void map_header(uint32_t count);
  void raw(std::span<const uint8_t> b);
  Bytes& buffer() { return out_; }

 private:
  Bytes& out_;
};

enum class MsgpackType : uint8_t {
  Nil, Bool, UInt, NegInt, Float32, Float64, Str, Bin, Array, Map, Ext, Invalid
};

// Reads MessagePack values from the front of a span.
class MsgpackReader {
 public:
  explicit MsgpackReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t offset() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  // Type of the next value without consuming it; an error at end of input.
  MsgpackResult<MsgpackType> peek_type() const;

  MsgpackResult<void> read_nil();
  MsgpackResult<bool> read_bool();
  // Any integer encoding whose value fits (negative values refused).
  MsgpackResult<uint64_t> read_uint();
  // Any integer encoding whose value fits in i64.
  MsgpackResult<int64_t> read_int();
  // An integer of any encoding as (negative?, magnitude-or-value) for callers
  // that need the full range: returns the raw value and whether it is signed
  // negative.
  MsgpackResult<std::pair<bool, uint64_t>> read_any_int();
  MsgpackResult<double> read_float64();  // CB only
  MsgpackResult<float> read_float32();   // CA only
  // String header and bytes (bytes not checked for UTF-8 here).
  MsgpackResult<std::string_view> read_str();
  MsgpackResult<std::span<const uint8_t>> read_bin();
  // Container headers; each returned count is checked against the remaining
  // input (every element takes at least one byte; a map entry two).
  MsgpackResult<uint32_t> read_array_header();
  MsgpackResult<uint32_t> read_map_header();
  // Skips one whole value (nested containers included), with a depth bound.
  MsgpackResult<void> skip_value(uint32_t depth_budget = 1024);

 private:
  MsgpackResult<uint8_t> take_u8();
  MsgpackResult<std::span<const uint8_t>> take(size_t n);
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

bool is_valid_utf8(std::string_view s);

}  // namespace velstrand
