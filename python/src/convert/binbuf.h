// Readers of the binary batch buffers. The buffer is untrusted input: every
// read first checks that the bytes it needs are there, and a short buffer is
// refused with ValueError "Binary buffer truncated at offset {} (need {}
// bytes, have {})". A failed read leaves the offset unchanged. Values are
// little-endian; a float is taken bit for bit.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "errors.h"

namespace velstrand::py {

class BinBufCursor {
 public:
  explicit BinBufCursor(std::span<const uint8_t> buffer) : buf_(buffer) {}
  // A cursor that starts `offset` bytes into the buffer (at most its size).
  BinBufCursor(std::span<const uint8_t> buffer, size_t offset) : buf_(buffer), offset_(offset) {}

  size_t offset() const { return offset_; }
  size_t remaining() const { return offset_ >= buf_.size() ? 0 : buf_.size() - offset_; }

  PyResult<void> require(size_t n) const {
    // Compared without forming offset + n, which could wrap for a huge n.
    if (n > remaining()) return truncated(n);
    return {};
  }
  PyResult<uint8_t> read_u8() { return read_le<uint8_t>(); }
  PyResult<uint16_t> read_u16() { return read_le<uint16_t>(); }
  PyResult<uint32_t> read_u32() { return read_le<uint32_t>(); }
  PyResult<uint64_t> read_u64() { return read_le<uint64_t>(); }
  PyResult<int64_t> read_i64() { return std::bit_cast<int64_t>(PY_TRY(read_le<uint64_t>())); }
  PyResult<float> read_f32() { return std::bit_cast<float>(PY_TRY(read_le<uint32_t>())); }
  // A view of the next n bytes inside the buffer.
  PyResult<std::span<const uint8_t>> read_bytes(size_t n) {
    if (n > remaining()) return truncated(n);
    std::span<const uint8_t> out = buf_.subspan(offset_, n);
    offset_ += n;
    return out;
  }
  // Reads a value where one is left; false, with the offset unchanged, when
  // fewer bytes are. For scans that word no error of their own.
  template <typename T>
  bool take(T& v) {
    if (sizeof(T) > remaining()) return false;
    std::memcpy(&v, buf_.data() + offset_, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    offset_ += sizeof(T);
    return true;
  }
  // Steps over n bytes; false, with the offset unchanged, when fewer are left.
  bool skip(size_t n) {
    if (n > remaining()) return false;
    offset_ += n;
    return true;
  }

 private:
  template <typename T>
  PyResult<T> read_le() {
    T v;
    if (!take(v)) return truncated(sizeof(T));
    return v;
  }
  // The error of a read of n bytes that are not there.
  [[gnu::cold]] std::unexpected<PyFail> truncated(size_t n) const;

  std::span<const uint8_t> buf_;
  size_t offset_ = 0;
};

}  // namespace velstrand::py
