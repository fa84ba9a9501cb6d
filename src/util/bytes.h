// Little- and big-endian integer helpers for the binary formats, and a
// bounds-checked cursor for decoding untrusted bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velstrand {

using Bytes = std::vector<uint8_t>;

template <typename T>
inline void put_le(Bytes& out, T v) {
  static_assert(std::is_integral_v<T>);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(static_cast<std::make_unsigned_t<T>>(v) >> (8 * i)));
}

// Most significant byte first, appended in one step (a push per byte
// checks the capacity eight times). Grown, then copied into: where an
// insert at the end grew a full vector, GCC 12 at -O3 took the move of the
// elements after the end (none) for a copy past the old buffer
// (-Warray-bounds).
template <typename T>
inline void put_be(Bytes& out, T v) {
  static_assert(std::is_integral_v<T>);
  uint8_t b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) {
    b[i] = static_cast<uint8_t>(static_cast<std::make_unsigned_t<T>>(v) >> (8 * (sizeof(T) - 1 - i)));
  }
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, b, sizeof(T));
}

template <typename T>
inline T get_le(const uint8_t* p) {
  std::make_unsigned_t<T> v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // One unaligned load: GCC does not merge the byte loop below at -O2.
    std::memcpy(&v, p, sizeof(T));
  } else {
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
  }
  return static_cast<T>(v);
}

template <typename T>
inline T get_be(const uint8_t* p) {
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<std::make_unsigned_t<T>>((v << 8) | p[i]);
  return static_cast<T>(v);
}

inline void put_bytes(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
inline void put_bytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reads from a byte span without ever passing its end. Each getter returns
// false (and consumes nothing) when too few bytes remain.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t offset() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

  template <typename T>
  bool le(T& out) {
    return get<T, get_le<T>>(out);
  }
  template <typename T>
  bool be(T& out) {
    return get<T, get_be<T>>(out);
  }
  bool take(size_t n, std::span<const uint8_t>& out) {
    if (remaining() < n) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  template <typename T, T (*Decode)(const uint8_t*)>
  bool get(T& out) {
    if (remaining() < sizeof(T)) return false;
    out = Decode(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return true;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace velstrand
