// Stored property maps of scalar values, walked in place. Most stored
// property maps hold only nulls, booleans, numbers and strings, written by
// prop_codec's encoder with their keys in ascending order; for those the
// stored bytes can be read entry by entry without building a PropMap.
//
// walk_plain_props accepts exactly the maps whose decode_props_msgpack
// result it can reproduce entry for entry: a map whose keys (valid UTF-8)
// ascend strictly by unsigned bytes, each value the bare Null form or a
// one-entry variant map of Bool, Int, UInt, Float (CB only) or String
// (valid UTF-8). Anything else -- nested values, Bytes, repeated or
// unordered keys, the older spellings the decoder also reads, damage --
// makes it return false, and the caller decodes with decode_props_msgpack,
// which reads every form and reports every fault. Bytes after the map are
// not examined, as by the decoder.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "core/msgpack.h"
#include "core/prop_value.h"

namespace velstrand {

// One scalar entry value; only the member of `tag` is set.
struct PlainPropValue {
  PropTag tag = PropTag::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;
};

// The decoded PropValue of a plain value.
PropValue plain_prop_value(const PlainPropValue& v);
// The plain form of `v`, its string viewing v's; a value of any other kind
// (bytes, a list, a map) carries only its tag.
PlainPropValue plain_prop_view(const PropValue& v);

namespace plain_props_detail {

// A cursor over the bytes; every read is bounds-checked.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;

  bool take(size_t n, const uint8_t*& at) {
    if (static_cast<size_t>(end - p) < n) return false;
    at = p;
    p += n;
    return true;
  }
  // The next 8 bytes as a little-endian word, at least 8 being left.
  uint64_t peek8() const { return get_le<uint64_t>(p); }
  bool u8(uint8_t& out) {
    if (p == end) return false;
    out = *p++;
    return true;
  }
  template <typename T>
  bool be(T& out) {
    const uint8_t* at = nullptr;
    if (!take(sizeof(T), at)) return false;
    T v = 0;
    for (size_t k = 0; k < sizeof(T); ++k) v = static_cast<T>((v << 8) | at[k]);
    out = v;
    return true;
  }
  // A str value of any width.
  bool str(std::string_view& out) {
    uint8_t m = 0;
    if (!u8(m)) return false;
    uint32_t n = 0;
    if ((m & 0xe0) == 0xa0) {
      n = m & 0x1f;
    } else if (m == 0xd9) {
      uint8_t x = 0;
      if (!u8(x)) return false;
      n = x;
    } else if (m == 0xda) {
      uint16_t x = 0;
      if (!be(x)) return false;
      n = x;
    } else if (m == 0xdb) {
      if (!be(n)) return false;
    } else {
      return false;
    }
    const uint8_t* at = nullptr;
    if (!take(n, at)) return false;
    out = std::string_view(reinterpret_cast<const char*>(at), n);
    return true;
  }
  // Any integer encoding: `neg` when the value is below zero (then `bits`
  // is its two's complement), as MsgpackReader::read_any_int.
  bool integer(bool& neg, uint64_t& bits) {
    uint8_t m = 0;
    if (!u8(m)) return false;
    neg = false;
    if (m <= 0x7f) return bits = m, true;
    if (m >= 0xe0) return neg = true, bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(m))), true;
    switch (m) {
      case 0xcc: { uint8_t x; if (!be(x)) return false; bits = x; return true; }
      case 0xcd: { uint16_t x; if (!be(x)) return false; bits = x; return true; }
      case 0xce: { uint32_t x; if (!be(x)) return false; bits = x; return true; }
      case 0xcf: { uint64_t x; if (!be(x)) return false; bits = x; return true; }
      case 0xd0: { uint8_t x; if (!be(x)) return false; int64_t v = static_cast<int8_t>(x); neg = v < 0; bits = static_cast<uint64_t>(v); return true; }
      case 0xd1: { uint16_t x; if (!be(x)) return false; int64_t v = static_cast<int16_t>(x); neg = v < 0; bits = static_cast<uint64_t>(v); return true; }
      case 0xd2: { uint32_t x; if (!be(x)) return false; int64_t v = static_cast<int32_t>(x); neg = v < 0; bits = static_cast<uint64_t>(v); return true; }
      case 0xd3: { uint64_t x; if (!be(x)) return false; int64_t v = static_cast<int64_t>(x); neg = v < 0; bits = x; return true; }
      default: return false;
    }
  }
};

// The leading bytes of an {"Int": ..} variant (81 a3 'I' 'n' 't', under
// the mask) and of a {"String": ..} one (81 a6 'S' 't' 'r' 'i' 'n' 'g'),
// as Cursor::peek8 reads them.
constexpr uint64_t kIntVariantHead = 0x746e49a381;
constexpr uint64_t kIntVariantMask = 0xffffffffff;
constexpr uint64_t kStringVariantHead = 0x676e69727453a681;

inline bool valid_utf8(std::string_view s) {
  // ASCII needs no further look; the rest goes to the shared check.
  return is_ascii_text(s) || is_valid_utf8(s);
}

// `a < b` by unsigned bytes, a proper prefix first, as string_view orders
// them; property keys are short and mostly differ early, so the bytes are
// compared here rather than in a library call.
inline bool bytes_less(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// `s == text` for a literal, compared inline.
template <size_t N>
inline bool same_text(std::string_view s, const char (&text)[N]) {
  if (s.size() != N - 1) return false;
  for (size_t i = 0; i + 1 < N; ++i) {
    if (s[i] != text[i]) return false;
  }
  return true;
}

// The rest of an Int variant, after its name.
inline bool int_variant(Cursor& c, PlainPropValue& out) {
  bool neg = false;
  uint64_t bits = 0;
  if (!c.integer(neg, bits)) return false;
  if (!neg && bits > static_cast<uint64_t>(INT64_MAX)) return false;
  out.tag = PropTag::Int;
  out.i = static_cast<int64_t>(bits);
  return true;
}

// The rest of a String variant, after its name.
inline bool string_variant(Cursor& c, PlainPropValue& out) {
  if (!c.str(out.s) || !valid_utf8(out.s)) return false;
  out.tag = PropTag::String;
  return true;
}

inline bool value(Cursor& c, PlainPropValue& out) {
  uint8_t m = 0;
  if (c.p == c.end) return false;
  m = *c.p;
  if (m == 0x81 && c.end - c.p >= 8) {
    // The two commonest variants, {"Int": ..} and {"String": ..}, told
    // by their leading bytes in one load: the same bytes the steps below
    // read them by.
    const uint64_t w = c.peek8();
    if ((w & kIntVariantMask) == kIntVariantHead) {
      c.p += 5;
      return int_variant(c, out);
    }
    if (w == kStringVariantHead) {
      c.p += 8;
      return string_variant(c, out);
    }
  }
  if (m == 0xa4) {
    std::string_view name;
    if (!c.str(name) || !same_text(name, "Null")) return false;
    out.tag = PropTag::Null;
    return true;
  }
  if (m != 0x81) return false;
  ++c.p;
  std::string_view name;
  if (!c.str(name)) return false;
  if (same_text(name, "Int")) return int_variant(c, out);
  if (same_text(name, "String")) return string_variant(c, out);
  if (same_text(name, "Float")) {
    uint8_t marker = 0;
    uint64_t x = 0;
    if (!c.u8(marker) || marker != 0xcb || !c.be(x)) return false;
    out.tag = PropTag::Float;
    std::memcpy(&out.f, &x, sizeof x);
    return true;
  }
  if (same_text(name, "Bool")) {
    uint8_t x = 0;
    if (!c.u8(x) || (x != 0xc2 && x != 0xc3)) return false;
    out.tag = PropTag::Bool;
    out.b = x == 0xc3;
    return true;
  }
  if (same_text(name, "UInt")) {
    bool neg = false;
    uint64_t bits = 0;
    if (!c.integer(neg, bits) || neg) return false;
    out.tag = PropTag::UInt;
    out.u = bits;
    return true;
  }
  return false;
}

// Reads a map's header (fixmap, map 16 or map 32) into `n`, its entry
// count. False for anything else or too few bytes.
inline bool map_header(Cursor& c, uint32_t& n) {
  uint8_t m = 0;
  if (!c.u8(m)) return false;
  if ((m & 0xf0) == 0x80) {
    n = m & 0x0f;
    return true;
  }
  if (m == 0xde) {
    uint16_t x = 0;
    if (!c.be(x)) return false;
    n = x;
    return true;
  }
  return m == 0xdf && c.be(n);
}

}  // namespace plain_props_detail

// Calls `visit(std::string_view key, const PlainPropValue& value)` for each
// entry in stored (= key) order; `visit` returns false to stop the walk,
// which then returns false too. True when the whole map was plain and
// visited. A false return may come after some entries were visited.
template <typename Visit>
bool walk_plain_props(std::span<const uint8_t> bytes, Visit&& visit) {
  plain_props_detail::Cursor c{bytes.data(), bytes.data() + bytes.size()};
  uint32_t n = 0;
  if (!plain_props_detail::map_header(c, n)) return false;
  std::string_view previous;
  PlainPropValue v;
  for (uint32_t k = 0; k < n; ++k) {
    std::string_view key;
    if (!c.str(key) || !plain_props_detail::valid_utf8(key)) return false;
    if (k > 0 && !plain_props_detail::bytes_less(previous, key)) return false;
    if (!plain_props_detail::value(c, v)) return false;
    if (!visit(key, static_cast<const PlainPropValue&>(v))) return false;
    previous = key;
  }
  return true;
}

// True when `bytes` hold a map walk_plain_props reads whole.
inline bool is_plain_props(std::span<const uint8_t> bytes) {
  return walk_plain_props(bytes, [](std::string_view, const PlainPropValue&) { return true; });
}

}  // namespace velstrand
