// Little-endian field writers for segment payloads: appends to a byte
// buffer, and a staging sink that streams a packed component's fields into
// its PackedComponentWriter in 256 KiB pieces (so the digests are fed in
// large slices and no payload is ever held whole).
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "segment/write/segment_core_writer.h"
#include "util/bytes.h"

namespace velstrand {

template <typename T>
inline void append_le(Bytes& out, T value) {
  static_assert(std::endian::native == std::endian::little);
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// Not thread-safe. The first failed write is latched: later fields are
// dropped and status() reports it. Callers check status() at row
// boundaries and once more through finish().
// Appends the fields of `row` in list order, each as its stored type (the
// list must have no gaps: fixed_fields_end).
template <typename Sink, typename R, typename... F>
void put_fixed_fields(Sink& sink, const R& row, const std::tuple<F...>& fields) {
  std::apply(
      [&](const auto&... f) {
        (sink.template put<typename std::remove_cvref_t<decltype(f)>::StoredType>(row.*f.member), ...);
      },
      fields);
}

class PackedFieldSink {
 public:
  static constexpr size_t kStageLen = 256 * 1024;

  explicit PackedFieldSink(PackedComponentWriter& writer)
      : writer_(&writer), stage_(new uint8_t[kCapacity]) {}

  // Every call leaves fewer than kStageLen bytes staged, so a field or a
  // reserve() of at most kReserveMax bytes always fits.
  template <typename T>
  void put(T value) {
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(stage_.get() + len_, &value, sizeof(T));
    len_ += sizeof(T);
    if (len_ >= kStageLen) drain();
  }
  void bytes(std::span<const uint8_t> b) {
    if (b.size() >= kStageLen) {
      drain();
      if (status_) status_ = write_packed_component_bytes(*writer_, b);
      return;
    }
    if (b.size() > kCapacity - len_) drain();
    if (!b.empty()) std::memcpy(stage_.get() + len_, b.data(), b.size());
    len_ += b.size();
    if (len_ >= kStageLen) drain();
  }
  void bytes(std::string_view s) {
    bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Room for `n` (at most kReserveMax) raw bytes written by the caller at the
  // returned pointer, then commit(k) with the count actually used.
  uint8_t* reserve(size_t n) {
    assert(n <= kReserveMax);
    (void)n;
    return stage_.get() + len_;
  }
  void commit(size_t used) {
    len_ += used;
    if (len_ >= kStageLen) drain();
  }

  const Result<void>& status() const { return status_; }
  // Writes what is staged; the sink's final status.
  Result<void> finish() {
    drain();
    return status_;
  }

 private:
  static constexpr size_t kReserveMax = 256;
  static constexpr size_t kCapacity = kStageLen + kReserveMax;

  void drain() {
    if (status_ && len_ != 0) {
      status_ = write_packed_component_bytes(*writer_, std::span<const uint8_t>(stage_.get(), len_));
    }
    len_ = 0;
  }

  PackedComponentWriter* writer_;
  std::unique_ptr<uint8_t[]> stage_;
  size_t len_ = 0;
  Result<void> status_;
};

// The same fields appended to a byte buffer, for a component body encoded
// off the writing thread and written whole later: a body templated on its
// sink gives the same bytes through either. Cannot fail.
class BufferFieldSink {
 public:
  explicit BufferFieldSink(Bytes& out) : out_(&out) {}

  template <typename T>
  void put(T value) {
    append_le(*out_, value);
  }
  void bytes(std::span<const uint8_t> b) { out_->insert(out_->end(), b.begin(), b.end()); }
  void bytes(std::string_view s) {
    bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  const Result<void>& status() const { return status_; }

 private:
  Bytes* out_;
  Result<void> status_;
};

}  // namespace velstrand
