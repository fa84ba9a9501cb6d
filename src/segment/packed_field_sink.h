// Little-endian field writers for segment payloads: appends to a byte
// buffer, and a staging sink that streams a packed component's fields into
// its PackedComponentWriter in 64 KiB pieces (so the digests are fed in
// large slices and no payload is ever held whole).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "segment/segment_core_writer.h"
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
class PackedFieldSink {
 public:
  static constexpr size_t kStageLen = 64 * 1024;

  explicit PackedFieldSink(PackedComponentWriter& writer) : writer_(&writer) {
    stage_.reserve(kStageLen + 256);
  }

  template <typename T>
  void put(T value) {
    append_le(stage_, value);
    if (stage_.size() >= kStageLen) drain();
  }
  void bytes(std::span<const uint8_t> b) {
    if (b.size() >= kStageLen) {
      drain();
      if (status_) status_ = write_packed_component_bytes(*writer_, b);
      return;
    }
    stage_.insert(stage_.end(), b.begin(), b.end());
    if (stage_.size() >= kStageLen) drain();
  }
  void bytes(std::string_view s) {
    bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Room for `n` (at most 256) raw bytes written by the caller at the
  // returned pointer, then commit(k) with the count actually used.
  uint8_t* reserve(size_t n) {
    at_ = stage_.size();
    stage_.resize(at_ + n);
    return stage_.data() + at_;
  }
  void commit(size_t used) {
    stage_.resize(at_ + used);
    if (stage_.size() >= kStageLen) drain();
  }

  const Result<void>& status() const { return status_; }
  // Writes what is staged; the sink's final status.
  Result<void> finish() {
    drain();
    return status_;
  }

 private:
  void drain() {
    if (status_ && !stage_.empty()) status_ = write_packed_component_bytes(*writer_, stage_);
    stage_.clear();
  }

  PackedComponentWriter* writer_;
  std::vector<uint8_t> stage_;
  size_t at_ = 0;
  Result<void> status_;
};

}  // namespace velstrand
