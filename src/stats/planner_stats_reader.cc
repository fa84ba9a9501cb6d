// The lenient MessagePack reader of planner_stats.dat payloads.
#include "stats/planner_stats_reader.h"

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/msgpack.h"

namespace velstrand::stats_decode {

Kind kind_of(uint8_t m) {
  // The families in MsgpackType's order; both float widths read as one kind.
  static constexpr std::array<Kind, 12> kKindOfType = {
      Kind::Nil, Kind::Bool, Kind::UInt, Kind::SInt, Kind::Float, Kind::Float,
      Kind::Str, Kind::Bin,  Kind::Array, Kind::Map, Kind::Ext,  Kind::Reserved};
  return kKindOfType[static_cast<size_t>(msgpack_type_of(m))];
}

D<uint8_t> Reader::peek_marker() const {
  if (pos_ >= bytes_.size()) {
    return fail("IO error while reading marker: failed to fill whole buffer");
  }
  return bytes_[pos_];
}

D<std::span<const uint8_t>> Reader::take(size_t n, bool content) {
  if (bytes_.size() - pos_ < n) {
    return fail(content ? "IO error while reading data: unexpected end of file"
                        : "IO error while reading data: failed to fill whole buffer");
  }
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

D<uint64_t> Reader::be(size_t width) {
  auto b = VS_TRY(take(width, false));
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

D<Token> Reader::next() {
  Token t;
  t.marker = VS_TRY(peek_marker());
  ++pos_;
  const uint8_t m = t.marker;
  t.kind = kind_of(m);
  switch (t.kind) {
    case Kind::Reserved:
      return fail("wrong msgpack marker Reserved");
    case Kind::Nil:
      break;
    case Kind::Bool:
      t.bits = m == 0xc3;
      break;
    case Kind::UInt:
      t.bits = m <= 0x7f ? m : VS_TRY(be(size_t{1} << (m - 0xcc)));
      break;
    case Kind::SInt: {
      int64_t v;
      if (m >= 0xe0) {
        v = static_cast<int8_t>(m);
      } else {
        const size_t w = size_t{1} << (m - 0xd0);
        uint64_t raw = VS_TRY(be(w));
        if (w == 1) v = static_cast<int8_t>(raw);
        else if (w == 2) v = static_cast<int16_t>(raw);
        else if (w == 4) v = static_cast<int32_t>(raw);
        else v = static_cast<int64_t>(raw);
      }
      t.negative = v < 0;
      t.bits = static_cast<uint64_t>(v);
      break;
    }
    case Kind::Float:
      if (m == 0xca) {
        uint32_t raw = static_cast<uint32_t>(VS_TRY(be(4)));
        float f;
        std::memcpy(&f, &raw, 4);
        t.f = f;
      } else {
        uint64_t raw = VS_TRY(be(8));
        std::memcpy(&t.f, &raw, 8);
      }
      break;
    case Kind::Str:
    case Kind::Bin: {
      uint64_t len;
      if (m >= 0xa0 && m <= 0xbf) len = m & 0x1f;
      else if (m == 0xd9 || m == 0xc4) len = VS_TRY(be(1));
      else if (m == 0xda || m == 0xc5) len = VS_TRY(be(2));
      else len = VS_TRY(be(4));
      t.data = VS_TRY(take(len, true));
      break;
    }
    case Kind::Array:
    case Kind::Map:
      if (m <= 0x9f) t.count = m & 0x0f;
      else if (m == 0xdc || m == 0xde) t.count = static_cast<uint32_t>(VS_TRY(be(2)));
      else t.count = static_cast<uint32_t>(VS_TRY(be(4)));
      break;
    case Kind::Ext: {
      uint64_t len;
      if (m >= 0xd4) len = size_t{1} << (m - 0xd4);
      else if (m == 0xc7) len = VS_TRY(be(1));
      else if (m == 0xc8) len = VS_TRY(be(2));
      else len = VS_TRY(be(4));
      VS_TRY(take(1, false));  // the type byte
      t.data = VS_TRY(take(len, true));
      break;
    }
  }
  return t;
}

D<void> Reader::enter() {
  if (budget_ <= 1) return fail("depth limit exceeded");
  --budget_;
  return {};
}

D<void> Reader::skip() {
  // Elements still to skip in each open container; bounded by the budget.
  std::vector<uint64_t> open;
  uint64_t pending = 1;
  for (;;) {
    while (pending == 0) {
      if (open.empty()) return {};
      leave();
      pending = open.back();
      open.pop_back();
    }
    --pending;
    Token t = VS_TRY(next());
    if (t.kind == Kind::Array || t.kind == Kind::Map) {
      VS_TRY(enter());
      open.push_back(pending);
      pending = t.kind == Kind::Map ? uint64_t{t.count} * 2 : t.count;
    } else if (t.kind == Kind::Ext) {
      VS_TRY(enter());
      leave();
    }
  }
}

std::string utf8_failure(std::span<const uint8_t> bytes) {
  auto fault = first_utf8_fault(bytes);
  const size_t at = fault ? fault->offset : 0;
  if (fault && fault->incomplete) {
    return fmt::format("string found to be invalid utf8: incomplete utf-8 byte sequence from index {}", at);
  }
  const size_t n = fault ? std::max<size_t>(fault->valid_bytes, 1) : 1;
  return fmt::format("string found to be invalid utf8: invalid utf-8 sequence of {} bytes from index {}", n, at);
}

std::string int_text(const Token& t) {
  return t.negative ? fmt::format("integer `{}`", static_cast<int64_t>(t.bits))
                    : fmt::format("integer `{}`", t.bits);
}

namespace {

std::string float_text(double f) {
  std::string s = fmt::format("{}", f);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return fmt::format("floating point `{}`", s);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

D<std::string> describe(const Token& t) {
  switch (t.kind) {
    case Kind::Nil: return std::string("unit value");
    case Kind::Bool: return fmt::format("boolean `{}`", t.bits ? "true" : "false");
    case Kind::UInt:
    case Kind::SInt: return int_text(t);
    case Kind::Float: return float_text(t.f);
    case Kind::Str: {
      std::string_view s(reinterpret_cast<const char*>(t.data.data()), t.data.size());
      if (first_utf8_fault(t.data)) return fail(utf8_failure(t.data));
      return "string " + quoted(s);
    }
    case Kind::Bin: return std::string("byte array");
    case Kind::Array: return std::string("sequence");
    case Kind::Map: return std::string("map");
    case Kind::Ext: return std::string("newtype struct");
    case Kind::Reserved: break;
  }
  return std::string("reserved");
}

std::string incorrect_length(uint64_t n) {
  return fmt::format("array had incorrect length, expected {}", n);
}

std::string unexpected(const Token& t, std::string_view expected) {
  auto d = describe(t);
  if (!d) return d.error();
  return invalid_type_text(*d, expected);
}

namespace {

bool number_or_scalar_marker(Kind k) {
  return k == Kind::Nil || k == Kind::Bool || k == Kind::UInt || k == Kind::SInt || k == Kind::Float;
}

// The next value, read only when its marker is one of a scalar field's: a
// container, string or reserved marker fails before anything is read.
D<Token> next_scalar(Reader& r) {
  const uint8_t m = VS_TRY(r.peek_marker());
  const Kind k = kind_of(m);
  if (k == Kind::Reserved) return fail("wrong msgpack marker Reserved");
  if (!number_or_scalar_marker(k)) return fail(wrong_msgpack_marker_text(m));
  return r.next();
}

}  // namespace

D<uint64_t> read_unsigned(Reader& r, const char* kind, uint64_t max) {
  const Token t = VS_TRY(next_scalar(r));
  if (t.kind == Kind::UInt || t.kind == Kind::SInt) {
    if (t.negative || t.bits > max) return fail(invalid_value_text(int_text(t), kind));
    return t.bits;
  }
  return fail(invalid_type_text(VS_TRY(describe(t)), kind));
}

D<int64_t> read_signed(Reader& r) {
  const Token t = VS_TRY(next_scalar(r));
  if (t.kind == Kind::UInt || t.kind == Kind::SInt) {
    if (!t.negative && t.bits > static_cast<uint64_t>(INT64_MAX)) {
      return fail(invalid_value_text(int_text(t), "i64"));
    }
    return static_cast<int64_t>(t.bits);
  }
  return fail(invalid_type_text(VS_TRY(describe(t)), "i64"));
}

D<bool> read_bool(Reader& r) {
  const Token t = VS_TRY(next_scalar(r));
  if (t.kind == Kind::Bool) return t.bits != 0;
  return fail(invalid_type_text(VS_TRY(describe(t)), "a boolean"));
}

D<std::string> read_string(Reader& r) {
  Token t = VS_TRY(r.next());
  if (t.kind == Kind::Str || t.kind == Kind::Bin) {
    if (first_utf8_fault(t.data)) {
      if (t.kind == Kind::Str) return fail(utf8_failure(t.data));
      return fail(invalid_value_text("byte array", "a string"));
    }
    return std::string(reinterpret_cast<const char*>(t.data.data()), t.data.size());
  }
  return fail(unexpected(t, "a string"));
}

D<std::vector<uint8_t>> read_byte_string(Reader& r) {
  Token t = VS_TRY(r.next());
  if (t.kind == Kind::Bin) return std::vector<uint8_t>(t.data.begin(), t.data.end());
  if (t.kind != Kind::Array) return fail(unexpected(t, "a sequence"));
  VS_TRY(r.enter());
  std::vector<uint8_t> out;
  out.reserve(std::min<uint32_t>(t.count, 1u << 20));
  for (uint32_t i = 0; i < t.count; ++i) {
    out.push_back(static_cast<uint8_t>(VS_TRY(read_unsigned(r, "u8", 255))));
  }
  r.leave();
  return out;
}

D<RangeKey> read_range_key(Reader& r) {
  constexpr std::string_view kExpect = "an array of length 24";
  Token t = VS_TRY(r.next());
  RangeKey key{};
  if (t.kind == Kind::Bin) {
    if (t.data.size() < 24) return fail(invalid_length_text(t.data.size(), kExpect));
    std::memcpy(key.data(), t.data.data(), 24);
    return key;
  }
  if (t.kind != Kind::Array) return fail(unexpected(t, kExpect));
  VS_TRY(r.enter());
  const uint32_t n = std::min<uint32_t>(t.count, 24);
  for (uint32_t i = 0; i < n; ++i) {
    key[i] = static_cast<uint8_t>(VS_TRY(read_unsigned(r, "u8", 255)));
  }
  if (t.count < 24) return fail(invalid_length_text(t.count, kExpect));
  if (t.count > 24) return fail(incorrect_length(24));
  r.leave();
  return key;
}

D<bool> next_is_nil(Reader& r) {
  const uint8_t m = VS_TRY(r.peek_marker());
  if (m != 0xc0) return false;
  VS_TRY(r.next());
  return true;
}

namespace {

std::string variant_list(std::span<const char* const> names) {
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string lossy(std::span<const uint8_t> bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    auto fault = first_utf8_fault(bytes.subspan(i));
    if (!fault) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), bytes.size() - i);
      break;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + i), fault->offset);
    out += "\xEF\xBF\xBD";
    i += fault->offset + std::max<size_t>(fault->valid_bytes, 1);
    if (fault->incomplete) break;
  }
  return out;
}

// A variant named by str, bin or unsigned int; `t` already read.
D<uint8_t> variant_of(const Token& t, std::span<const char* const> names) {
  if (t.kind == Kind::Str || t.kind == Kind::Bin) {
    std::string_view s(reinterpret_cast<const char*>(t.data.data()), t.data.size());
    for (size_t i = 0; i < names.size(); ++i) {
      if (s == names[i]) return static_cast<uint8_t>(i);
    }
    if (t.kind == Kind::Str && first_utf8_fault(t.data)) return fail(utf8_failure(t.data));
    std::string shown = t.kind == Kind::Bin ? lossy(t.data) : std::string(s);
    return fail(fmt::format("unknown variant `{}`, expected {}", shown, variant_list(names)));
  }
  if (t.kind == Kind::UInt) {
    if (t.bits >= names.size()) {
      return fail(invalid_value_text(int_text(t), fmt::format("variant index 0 <= i < {}", names.size())));
    }
    return static_cast<uint8_t>(t.bits);
  }
  return fail(unexpected(t, "variant identifier"));
}

}  // namespace

D<uint8_t> read_enum(Reader& r, std::span<const char* const> names) {
  Token t = VS_TRY(r.next());
  if (t.kind != Kind::Map) return variant_of(t, names);
  if (t.count != 1) return fail(incorrect_length(t.count));
  Token key = VS_TRY(r.next());
  if (key.kind == Kind::Map) return fail(invalid_type_text("map", "variant identifier"));
  uint8_t v = VS_TRY(variant_of(key, names));
  const uint8_t m = VS_TRY(r.peek_marker());
  if (m != 0xc0) return fail(wrong_msgpack_marker_text(m));
  VS_TRY(r.next());
  return v;
}

}  // namespace velstrand::stats_decode
