#include "convert/binbuf.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace velstrand::py {

PyResult<void> BinBufCursor::require(size_t n) const {
  // Compared without forming offset + n, which could wrap for a huge n.
  if (n > remaining()) {
    return value_error(fmt::format("Binary buffer truncated at offset {} (need {} bytes, have {})",
                                   offset_, n, remaining()));
  }
  return {};
}

template <typename T>
PyResult<T> BinBufCursor::read_le() {
  PY_TRY(require(sizeof(T)));
  T v;
  std::memcpy(&v, buf_.data() + offset_, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  offset_ += sizeof(T);
  return v;
}

PyResult<uint8_t> BinBufCursor::read_u8() { return read_le<uint8_t>(); }
PyResult<uint16_t> BinBufCursor::read_u16() { return read_le<uint16_t>(); }
PyResult<uint32_t> BinBufCursor::read_u32() { return read_le<uint32_t>(); }
PyResult<uint64_t> BinBufCursor::read_u64() { return read_le<uint64_t>(); }
PyResult<int64_t> BinBufCursor::read_i64() {
  return std::bit_cast<int64_t>(PY_TRY(read_le<uint64_t>()));
}
PyResult<float> BinBufCursor::read_f32() {
  return std::bit_cast<float>(PY_TRY(read_le<uint32_t>()));
}

PyResult<std::span<const uint8_t>> BinBufCursor::read_bytes(size_t n) {
  PY_TRY(require(n));
  std::span<const uint8_t> out = buf_.subspan(offset_, n);
  offset_ += n;
  return out;
}

}  // namespace velstrand::py
