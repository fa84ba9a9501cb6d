// The buffered output shared by the component writers.
#include "segment/write/component_file_buffer.h"

#include <algorithm>
#include <cerrno>

namespace velstrand {

ComponentFileBuffer::ComponentFileBuffer(std::unique_ptr<WritableFile> file)
    : file_(std::move(file)) {
  buffer_.reserve(kComponentWriteBufferLen);
  buffer_.assign(kComponentHeaderLen, 0);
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
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  while (!bytes.empty()) {
    const uint64_t pending_end = written_ + buffer_.size();
    const uint64_t run_end = (pending_end / kComponentPageRun + 1) * kComponentPageRun;
    if (buffer_.empty() && written_ % kComponentPageRun == 0 && bytes.size() >= kComponentPageRun) {
      // Whole runs straight from the caller's bytes.
      const size_t whole = static_cast<size_t>(bytes.size() / kComponentPageRun * kComponentPageRun);
      VS_TRY(file_->append(bytes.first(whole)));
      written_ += whole;
      bytes = bytes.subspan(whole);
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), run_end - pending_end));
    if (buffer_.size() + take > buffer_.capacity()) {
      // Doubling, up to the run: small files keep a small buffer.
      buffer_.reserve(static_cast<size_t>(
          std::min<uint64_t>(std::max(2 * buffer_.capacity(), buffer_.size() + take), run_end - written_)));
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (written_ + buffer_.size() == run_end) VS_TRY(flush());
  }
  return {};
}

Result<void> ComponentFileBuffer::flush() {
  if (buffer_.empty()) return {};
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
