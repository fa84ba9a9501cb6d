// The buffered output shared by the component writers.
#include "segment/write/component_file_buffer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace velstrand {

void AlignedBytes::reserve(size_t n) {
  if (n <= capacity_) return;
  std::unique_ptr<uint8_t, Free> grown(static_cast<uint8_t*>(::operator new(n, std::align_val_t{kDirectWriteAlign})));
  if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = n;
}

void AlignedBytes::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) reserve(std::max(2 * capacity_, size_ + bytes.size()));
  std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

ComponentFileBuffer::ComponentFileBuffer(std::unique_ptr<WritableFile> file, WriteCaching caching)
    : file_(std::move(file)),
      around_cache_pending_(caching == WriteCaching::AroundCache),
      copy_runs_(caching == WriteCaching::AroundCache) {
  buffer_.reserve(kComponentWriteBufferLen);
  static constexpr std::array<uint8_t, kComponentHeaderLen> kNoHeaderYet{};
  buffer_.append(kNoHeaderYet);
  file_->pace_writeback(kComponentWritebackStep, kComponentWritebackWindow);
}

Result<void> ComponentFileBuffer::write(std::span<const uint8_t> bytes) {
  if (written_ + buffer_.size() + bytes.size() < kComponentPageRun) {
    // Short of the first run nothing can be a huge page: a slice larger
    // than the buffer goes straight to the file.
    if (bytes.size() > kComponentWriteBufferLen - buffer_.size()) {
      VS_TRY(flush());
      if (bytes.size() >= kComponentWriteBufferLen) {
        VS_TRY(file_->append(bytes));
        written_ += bytes.size();
        return {};
      }
    }
    buffer_.append(bytes);
    return {};
  }
  while (!bytes.empty()) {
    if (!copy_runs_ && buffer_.empty() && written_ % kComponentPageRun == 0 &&
        bytes.size() >= kComponentPageRun) {
      // Whole runs straight from the caller's bytes.
      const size_t whole = static_cast<size_t>(bytes.size() / kComponentPageRun * kComponentPageRun);
      VS_TRY(file_->append(bytes.first(whole)));
      written_ += whole;
      bytes = bytes.subspan(whole);
      continue;
    }
    VS_TRY(buffer_toward_run(bytes));
  }
  return {};
}

Result<void> ComponentFileBuffer::buffer_toward_run(std::span<const uint8_t>& bytes) {
  const uint64_t pending_end = written_ + buffer_.size();
  const uint64_t run_end = (pending_end / kComponentPageRun + 1) * kComponentPageRun;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), run_end - pending_end));
  if (buffer_.size() + take > buffer_.capacity()) {
    // Doubling, up to the run: small files keep a small buffer. A buffer
    // that copies whole runs holds one from the start.
    const uint64_t grown = copy_runs_ ? kComponentPageRun : std::max(2 * buffer_.capacity(), buffer_.size() + take);
    buffer_.reserve(static_cast<size_t>(std::min<uint64_t>(grown, run_end - written_)));
  }
  buffer_.append(bytes.first(take));
  bytes = bytes.subspan(take);
  if (written_ + buffer_.size() == run_end) VS_TRY(flush());
  return {};
}

Result<void> ComponentFileBuffer::flush() {
  if (buffer_.empty()) return {};
  if (around_cache_pending_ && written_ % kComponentPageRun == 0 && written_ != 0) {
    // From the second run on: the first holds the header, written last.
    around_cache_pending_ = false;
    (void)file_->write_around_cache();
  }
  VS_TRY(file_->append(buffer_));
  written_ += buffer_.size();
  buffer_.clear();
  return {};
}

Result<void> ComponentFileBuffer::sync() { return sync_retrying(*file_); }

Result<void> ComponentFileBuffer::finish(const ComponentHeaderBytes& header) {
  VS_TRY(flush());
  VS_TRY(file_->write_at(0, header));
  VS_TRY(sync_retrying(*file_));
  return file_->close();
}

Result<void> sync_retrying(WritableFile& file) {
  for (;;) {
    auto r = file.sync();
    if (r || r.error().os_errno() != EINTR) return r;
  }
}

}  // namespace velstrand
