// Decoding of the MessagePack payload of segment_manifest.dat into the four
// wire records. Every record may come positional (an array of its fields in
// declaration order, as the writer produces it) or keyed (a map from field
// names or field positions to values), independently of its neighbours.
// Only shapes are judged here; tag values and lengths are judged by the
// conversion and validation afterwards.
//
// The decoder works on the raw bytes rather than through the shared reader
// because its failure texts name the exact marker-level situation (which
// marker was found, which record or value was expected), and a declared
// container length is never trusted before the elements actually arrive.

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/decode_errors.h"
#include "core/msgpack.h"
#include "segment/format/segment_manifest.h"

namespace velstrand {

namespace {

template <typename T>
using Dec = std::expected<T, std::string>;
using DecErr = std::unexpected<std::string>;

#define DEC_TRY(expr)                                              \
  ({                                                               \
    auto&& dec_try_result_ = (expr);                               \
    if (!dec_try_result_) [[unlikely]]                             \
      return DecErr(std::move(dec_try_result_).error());          \
    std::move(dec_try_result_).value();                            \
  })

constexpr std::string_view kShortRead = "failed to fill whole buffer";
constexpr std::string_view kDigestExpect = "an array of length 32";
constexpr std::string_view kSeqExpect = "a sequence";
constexpr std::string_view kStrExpect = "a string";
constexpr std::string_view kOptionExpect = "option";
constexpr std::string_view kFieldIdExpect = "field identifier";

// Room reserved up front for a list, whatever length it declares.
constexpr size_t kListReserveBytes = 1u << 20;

// Offset of the first byte that breaks UTF-8, or nothing when valid.
std::optional<size_t> utf8_error_offset(std::span<const uint8_t> s) {
  if (auto fault = first_utf8_fault(s)) return fault->offset;
  return std::nullopt;
}

std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

struct Int {
  bool negative = false;
  uint64_t bits = 0;  // the value, or its two's complement when negative
  std::string text() const {
    return negative ? fmt::format("{}", static_cast<int64_t>(bits)) : fmt::format("{}", bits);
  }
};

bool is_int_marker(uint8_t m) { return m <= 0x7f || m >= 0xe0 || (m >= 0xcc && m <= 0xd3); }
bool is_str_marker(uint8_t m) { return (m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb); }
bool is_bin_marker(uint8_t m) { return m >= 0xc4 && m <= 0xc6; }
bool is_array_marker(uint8_t m) { return (m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd; }
bool is_map_marker(uint8_t m) { return (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf; }
bool is_ext_marker(uint8_t m) { return (m >= 0xc7 && m <= 0xc9) || (m >= 0xd4 && m <= 0xd8); }


class Decoder {
 public:
  Decoder(std::span<const uint8_t> in, uint32_t depth) : in_(in), depth_(depth) {}

  Dec<uint8_t> marker() {
    if (pos_ >= in_.size()) return DecErr(fmt::format("IO error while reading marker: {}", kShortRead));
    return in_[pos_++];
  }
  Dec<uint8_t> peek_marker() const {
    if (pos_ >= in_.size()) return DecErr(fmt::format("IO error while reading marker: {}", kShortRead));
    return in_[pos_];
  }
  Dec<std::span<const uint8_t>> data(uint64_t n) {
    if (n > in_.size() - pos_) {
      pos_ = in_.size();
      return DecErr(fmt::format("IO error while reading data: {}", kShortRead));
    }
    auto out = in_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  Dec<uint64_t> be(size_t width) {
    auto b = DEC_TRY(data(width));
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
  }

  Dec<void> enter() {
    if (--depth_ == 0) return DecErr(std::string("depth limit exceeded"));
    return {};
  }
  void leave() { ++depth_; }

  // The integer behind an integer marker.
  Dec<Int> int_after(uint8_t m) {
    if (m <= 0x7f) return Int{false, m};
    if (m >= 0xe0) return Int{true, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(m)))};
    if (m >= 0xcc && m <= 0xcf) {
      uint64_t v = DEC_TRY(be(size_t{1} << (m - 0xcc)));
      return Int{false, v};
    }
    const size_t w = size_t{1} << (m - 0xd0);
    uint64_t raw = DEC_TRY(be(w));
    const int shift = static_cast<int>(64 - 8 * w);
    const int64_t v = static_cast<int64_t>(raw << shift) >> shift;
    return Int{v < 0, static_cast<uint64_t>(v)};
  }

  Dec<uint64_t> str_len(uint8_t m) {
    if (m >= 0xa0 && m <= 0xbf) return m & 0x1f;
    return be(size_t{1} << (m - 0xd9));
  }
  Dec<uint64_t> bin_len(uint8_t m) { return be(size_t{1} << (m - 0xc4)); }
  Dec<uint64_t> array_len(uint8_t m) {
    if (m >= 0x90 && m <= 0x9f) return m & 0x0f;
    return be(m == 0xdc ? 2 : 4);
  }
  Dec<uint64_t> map_len(uint8_t m) {
    if (m >= 0x80 && m <= 0x8f) return m & 0x0f;
    return be(m == 0xde ? 2 : 4);
  }

  // Describes the value behind marker `m` for an "invalid type" message,
  // consuming the data a scalar or string needs to be named.
  Dec<std::string> describe(uint8_t m) {
    if (is_int_marker(m)) {
      Int v = DEC_TRY(int_after(m));
      return fmt::format("integer `{}`", v.text());
    }
    if (m == 0xc0) return std::string("unit value");
    if (m == 0xc2 || m == 0xc3) return fmt::format("boolean `{}`", m == 0xc3);
    if (m == 0xca) {
      uint32_t bits = static_cast<uint32_t>(DEC_TRY(be(4)));
      return fmt::format("floating point `{}`", float_text(std::bit_cast<float>(bits)));
    }
    if (m == 0xcb) {
      uint64_t bits = DEC_TRY(be(8));
      return fmt::format("floating point `{}`", float_text(std::bit_cast<double>(bits)));
    }
    if (is_str_marker(m)) {
      uint64_t n = DEC_TRY(str_len(m));
      auto bytes = DEC_TRY(data(n));
      if (utf8_error_offset(bytes)) return std::string("byte array");
      return fmt::format("string \"{}\"", as_text(bytes));
    }
    if (is_bin_marker(m)) return std::string("byte array");
    if (is_array_marker(m)) return std::string("sequence");
    if (is_map_marker(m)) return std::string("map");
    if (is_ext_marker(m)) return std::string("newtype struct");
    return DecErr(wrong_msgpack_marker_text(m));
  }

  // The message for a value of the wrong type behind marker `m` (or the
  // failure met while reading it to name it).
  std::string type_error(uint8_t m, std::string_view expected) {
    auto what = describe(m);
    if (!what) return std::move(what).error();
    return invalid_type_text(*what, expected);
  }

  // --- value rules ---

  Dec<uint64_t> unsigned_value(std::string_view type, uint64_t max) {
    uint8_t m = DEC_TRY(marker());
    if (!is_int_marker(m)) return DecErr(scalar_mismatch(m, type));
    Int v = DEC_TRY(int_after(m));
    if (v.negative || v.bits > max) {
      return DecErr(invalid_value_text(fmt::format("integer `{}`", v.text()), type));
    }
    return v.bits;
  }

  Dec<int64_t> i64_value() {
    uint8_t m = DEC_TRY(marker());
    if (!is_int_marker(m)) return DecErr(scalar_mismatch(m, "i64"));
    Int v = DEC_TRY(int_after(m));
    if (!v.negative && v.bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return DecErr(invalid_value_text(fmt::format("integer `{}`", v.text()), "i64"));
    }
    return static_cast<int64_t>(v.bits);
  }

  // An integer was expected and `m` is not one: nil, booleans and floats
  // are values of the wrong type, everything else a marker that cannot hold
  // an integer at all.
  std::string scalar_mismatch(uint8_t m, std::string_view type) {
    if (m == 0xc0 || m == 0xc2 || m == 0xc3 || m == 0xca || m == 0xcb) return type_error(m, type);
    return wrong_msgpack_marker_text(m);
  }

  Dec<uint8_t> u8() { return static_cast<uint8_t>(DEC_TRY(unsigned_value("u8", 0xff))); }
  Dec<uint32_t> u32() {
    return static_cast<uint32_t>(DEC_TRY(unsigned_value("u32", 0xffffffffu)));
  }
  Dec<uint64_t> u64() { return unsigned_value("u64", std::numeric_limits<uint64_t>::max()); }

  Dec<Digest32> digest() {
    uint8_t m = DEC_TRY(marker());
    Digest32 out{};
    if (is_array_marker(m)) {
      uint64_t n = DEC_TRY(array_len(m));
      DEC_TRY(enter());
      for (size_t k = 0; k < 32; ++k) {
        if (k >= n) return DecErr(invalid_length_text(k, kDigestExpect));
        out[k] = DEC_TRY(u8());
      }
      if (n > 32) return DecErr(std::string("array had incorrect length, expected 32"));
      leave();
      return out;
    }
    if (is_bin_marker(m)) {
      uint64_t n = DEC_TRY(bin_len(m));
      auto bytes = DEC_TRY(data(n));
      if (n < 32) return DecErr(invalid_length_text(n, kDigestExpect));
      std::memcpy(out.data(), bytes.data(), 32);
      return out;
    }
    return DecErr(type_error(m, kDigestExpect));
  }

  Dec<std::string> text() {
    uint8_t m = DEC_TRY(marker());
    if (is_str_marker(m)) {
      uint64_t n = DEC_TRY(str_len(m));
      auto bytes = DEC_TRY(data(n));
      if (auto bad = utf8_error_offset(bytes)) {
        return DecErr(fmt::format("string found to be invalid utf8: invalid utf-8 sequence from index {}",
                                  *bad));
      }
      return std::string(as_text(bytes));
    }
    if (is_bin_marker(m)) {
      uint64_t n = DEC_TRY(bin_len(m));
      auto bytes = DEC_TRY(data(n));
      if (utf8_error_offset(bytes)) return DecErr(invalid_value_text("byte array", kStrExpect));
      return std::string(as_text(bytes));
    }
    return DecErr(type_error(m, kStrExpect));
  }

  // True (and the nil consumed) when the next value is nil.
  Dec<bool> take_nil() {
    uint8_t m = DEC_TRY(peek_marker());
    if (m != 0xc0) return false;
    ++pos_;
    return true;
  }

  template <typename T, typename F>
  Dec<std::optional<T>> optional(F&& read) {
    if (DEC_TRY(take_nil())) return std::optional<T>{};
    T v = DEC_TRY(read());
    return std::optional<T>(std::move(v));
  }

  // Reads past one value of any type without building it.
  Dec<void> skip() {
    uint8_t m = DEC_TRY(marker());
    if (is_int_marker(m)) {
      DEC_TRY(int_after(m));
      return {};
    }
    if (m == 0xc0 || m == 0xc2 || m == 0xc3) return {};
    if (m == 0xca || m == 0xcb) {
      DEC_TRY(data(m == 0xca ? 4 : 8));
      return {};
    }
    if (is_str_marker(m) || is_bin_marker(m)) {
      uint64_t n = is_str_marker(m) ? DEC_TRY(str_len(m)) : DEC_TRY(bin_len(m));
      DEC_TRY(data(n));
      return {};
    }
    if (is_ext_marker(m)) {
      uint64_t n = 0;
      if (m >= 0xd4) {
        n = uint64_t{1} << (m - 0xd4);
      } else {
        n = DEC_TRY(be(size_t{1} << (m - 0xc7)));
      }
      DEC_TRY(data(n + 1));  // type byte, then the data
      return {};
    }
    if (is_array_marker(m) || is_map_marker(m)) {
      const bool map = is_map_marker(m);
      uint64_t n = map ? DEC_TRY(map_len(m)) : DEC_TRY(array_len(m));
      DEC_TRY(enter());
      for (uint64_t k = 0; k < n * (map ? 2 : 1); ++k) DEC_TRY(skip());
      leave();
      return {};
    }
    return DecErr(wrong_msgpack_marker_text(m));
  }

  template <typename Rec>
  Dec<Rec> record();

  template <typename Rec>
  Dec<std::vector<Rec>> list() {
    uint8_t m = DEC_TRY(marker());
    std::vector<Rec> out;
    if (is_array_marker(m)) {
      uint64_t n = DEC_TRY(array_len(m));
      DEC_TRY(enter());
      out.reserve(static_cast<size_t>(std::min<uint64_t>(n, kListReserveBytes / sizeof(Rec))));
      for (uint64_t k = 0; k < n; ++k) out.push_back(DEC_TRY(record<Rec>()));
      leave();
      return out;
    }
    if (is_bin_marker(m)) {
      uint64_t n = DEC_TRY(bin_len(m));
      auto bytes = DEC_TRY(data(n));
      if (n == 0) return out;
      return DecErr(invalid_type_text(fmt::format("integer `{}`", bytes[0]),
                                      stored_fields(static_cast<const Rec*>(nullptr)).name));
    }
    return DecErr(type_error(m, kSeqExpect));
  }

  // One field by its type.
  Dec<void> read(uint8_t& out) { return assign(out, u8()); }
  Dec<void> read(uint32_t& out) { return assign(out, u32()); }
  Dec<void> read(uint64_t& out) { return assign(out, u64()); }
  Dec<void> read(int64_t& out) { return assign(out, i64_value()); }
  Dec<void> read(Digest32& out) { return assign(out, digest()); }
  Dec<void> read(std::string& out) { return assign(out, text()); }
  template <typename T>
  Dec<void> read(std::optional<T>& out) {
    if (DEC_TRY(take_nil())) {
      out.reset();
      return {};
    }
    T v{};
    DEC_TRY(read(v));
    out = std::move(v);
    return {};
  }
  template <typename T>
  Dec<void> read(std::vector<T>& out) {
    return assign(out, list<T>());
  }
  template <WireRecord T>
  Dec<void> read(T& out) {
    return assign(out, record<T>());
  }

 private:
  template <typename T>
  static Dec<void> assign(T& out, Dec<T> value) {
    if (!value) return std::unexpected(std::move(value).error());
    out = std::move(*value);
    return {};
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  uint32_t depth_;
};

template <typename T>
constexpr bool kIsOptional = false;
template <typename T>
constexpr bool kIsOptional<std::optional<T>> = true;
template <typename T>
constexpr bool kIsList = false;
template <typename T>
constexpr bool kIsList<std::vector<T>> = true;

// What a field expects when a bin stands for its record: integer fields take
// one byte each, every other field fails on the byte with this text.
template <typename M>
constexpr std::string_view bin_expect() {
  if constexpr (kIsOptional<M>) {
    return kOptionExpect;
  } else if constexpr (std::is_same_v<M, Digest32>) {
    return kDigestExpect;
  } else if constexpr (kIsList<M>) {
    return kSeqExpect;
  } else if constexpr (WireRecord<M>) {
    return stored_fields(static_cast<const M*>(nullptr)).name;
  } else {
    static_assert(std::is_integral_v<M>);
    return "";
  }
}

// A record's field names, which of them a map must hold, and what each
// expects of a bin's byte, in stored order.
template <typename Rec>
struct WireTable {
  static constexpr auto stored = stored_fields(static_cast<const Rec*>(nullptr));
  static constexpr size_t N = decltype(stored)::kFieldCount;
  static constexpr auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, N>{f.name...}; }, stored.fields);
  static constexpr auto required = std::apply(
      [](const auto&... f) {
        return std::array<bool, N>{!kIsOptional<typename std::remove_cvref_t<decltype(f)>::Member>...};
      },
      stored.fields);
  static constexpr auto bin = std::apply(
      [](const auto&... f) {
        return std::array<std::string_view, N>{bin_expect<typename std::remove_cvref_t<decltype(f)>::Member>()...};
      },
      stored.fields);
  // "struct X with N elements", the text of a positional record too short.
  static std::string positional() { return fmt::format("{} with {} elements", stored.name, N); }
};

template <typename Rec>
Dec<Rec> Decoder::record() {
  using Table = WireTable<Rec>;
  constexpr size_t N = Table::N;
  auto read_field = [&](Rec& out, size_t k) {
    return with_stored_field(Table::stored.fields, k, [&](const auto& f) { return read(out.*f.member); });
  };
  uint8_t m = DEC_TRY(marker());
  Rec out{};
  if (is_array_marker(m)) {
    uint64_t n = DEC_TRY(array_len(m));
    DEC_TRY(enter());
    for (size_t k = 0; k < N; ++k) {
      if (k >= n) return DecErr(invalid_length_text(k, Table::positional()));
      DEC_TRY(read_field(out, k));
    }
    if (n > N) return DecErr(fmt::format("array had incorrect length, expected {}", N));
    leave();
    return out;
  }
  if (is_map_marker(m)) {
    uint64_t n = DEC_TRY(map_len(m));
    DEC_TRY(enter());
    bool seen[N] = {};
    for (uint64_t e = 0; e < n; ++e) {
      uint8_t km = DEC_TRY(marker());
      std::optional<size_t> field;
      if (is_str_marker(km) || is_bin_marker(km)) {
        uint64_t len = is_str_marker(km) ? DEC_TRY(str_len(km)) : DEC_TRY(bin_len(km));
        auto key = as_text(DEC_TRY(data(len)));
        for (size_t k = 0; k < N; ++k) {
          if (Table::names[k] == key) field = k;
        }
      } else if (km <= 0x7f || (km >= 0xcc && km <= 0xcf)) {
        Int key = DEC_TRY(int_after(km));
        if (key.bits < N) field = static_cast<size_t>(key.bits);
      } else {
        return DecErr(type_error(km, kFieldIdExpect));
      }
      if (!field) {
        DEC_TRY(skip());
        continue;
      }
      if (seen[*field]) {
        return DecErr(fmt::format("duplicate field `{}`", Table::names[*field]));
      }
      seen[*field] = true;
      DEC_TRY(read_field(out, *field));
    }
    for (size_t k = 0; k < N; ++k) {
      if (Table::required[k] && !seen[k]) {
        return DecErr(fmt::format("missing field `{}`", Table::names[k]));
      }
    }
    leave();
    return out;
  }
  if (is_bin_marker(m)) {
    // The bytes stand for the elements of a positional record; every record
    // has a non-integer field early on, so this always ends in a failure.
    uint64_t n = DEC_TRY(bin_len(m));
    auto bytes = DEC_TRY(data(n));
    for (size_t k = 0; k < N; ++k) {
      if (k >= n) return DecErr(invalid_length_text(k, Table::positional()));
      if (!Table::bin[k].empty()) {
        return DecErr(invalid_type_text(fmt::format("integer `{}`", bytes[k]), Table::bin[k]));
      }
    }
    return DecErr(fmt::format("array had incorrect length, expected {}", N));
  }
  return DecErr(type_error(m, Table::stored.name));
}

}  // namespace

EngineError serialization_error_from_msgpack(const MsgpackError& error) {
  return EngineError::serialization(error.message);
}

Result<SegmentComponentManifestWireV1> decode_segment_manifest_payload(
    std::span<const uint8_t> payload, uint32_t depth_budget) {
  Decoder d(payload, depth_budget);
  auto out = d.record<SegmentComponentManifestWireV1>();
  if (!out) return Err(serialization_error_from_msgpack(MsgpackError{std::move(out).error()}));
  return std::move(*out);
}

}  // namespace velstrand
