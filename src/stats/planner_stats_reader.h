// The lenient MessagePack reader of planner_stats.dat payloads. Records are
// read in array, map or bin form, lists from arrays or bins, enumerations by
// name, index or a one-entry map; every failure is one message text (the
// decode's whole outcome), worded as stored files have always been judged.
//
// Containers read as records, lists, byte strings or keys hold one unit of
// a 1024-unit nesting budget while open; skipped values are walked without
// recursion under the same budget. Nothing is reserved by a declared count
// beyond 1 MiB of elements.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/decode_errors.h"
#include "stats/planner_stats_record.h"

namespace velstrand::stats_decode {

template <typename T>
using D = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

enum class Kind : uint8_t { Nil, Bool, UInt, SInt, Float, Str, Bin, Array, Map, Ext, Reserved };

Kind kind_of(uint8_t marker);

// One value's head: scalars complete, str/bin/ext with their bytes, arrays
// and maps with their counts (elements not read).
struct Token {
  uint8_t marker = 0;
  Kind kind = Kind::Nil;
  bool negative = false;  // SInt/UInt: value below zero
  uint64_t bits = 0;      // integer bits, or the bool
  double f = 0;
  std::span<const uint8_t> data;
  uint32_t count = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  D<uint8_t> peek_marker() const;
  D<Token> next();
  // Skips one whole value (its containers count against the budget).
  D<void> skip();

  // Enter/leave a container that holds a budget unit.
  D<void> enter();
  void leave() { ++budget_; }

 private:
  D<std::span<const uint8_t>> take(size_t n, bool content);
  D<uint64_t> be(size_t width);

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  uint16_t budget_ = 1024;
};

// "integer `5`", "unit value", "string \"x\"", ... for an unexpected value;
// a str that is not UTF-8 yields the UTF-8 failure instead (as error).
D<std::string> describe(const Token& t);
std::string utf8_failure(std::span<const uint8_t> bytes);
std::string int_text(const Token& t);

std::string incorrect_length(uint64_t n);

// An unexpected token where `expected` (a record, list, string, enum, key)
// was due: the invalid-type text, or the UTF-8 failure of a bad str.
std::string unexpected(const Token& t, std::string_view expected);

// Integers of a field of kind `kind` ("u16", "u32", "u64", "i64", "u8").
D<uint64_t> read_unsigned(Reader& r, const char* kind, uint64_t max);
D<int64_t> read_signed(Reader& r);
D<bool> read_bool(Reader& r);
D<std::string> read_string(Reader& r);
D<std::vector<uint8_t>> read_byte_string(Reader& r);
D<RangeKey> read_range_key(Reader& r);
// Nil as absent (peeked), else the inner reader.
D<bool> next_is_nil(Reader& r);

// Enumerations: names in variant order, the stored enum name for bytes.
D<uint8_t> read_enum(Reader& r, std::span<const char* const> names);

// The payload as one record; bytes after it are not looked at.
D<SegmentPlannerStatsV1> decode_planner_stats_payload(std::span<const uint8_t> payload);

}  // namespace velstrand::stats_decode
