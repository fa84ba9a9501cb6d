/*
 * Bytes collect in a fixed-size buffer that opens with zeroed room for the header, so payload
 * bytes land at their final offsets from the start. finish() drains that buffer before overwriting
 * offset 0, because the placeholder itself may still be pending. File errors go straight back to
 * the caller.
 */
#include "segment/component_file_buffer.h"

#include <cerrno>


namespace velstrand {

ComponentFileBuffer::ComponentFileBuffer(std::unique_ptr<WritableFile> file)
    : file_(std::move(file)) {
  buffer_.reserve(kComponentWriteBufferLen);
  buffer_.assign(kComponentHeaderLen, 0);
  file_->pace_writeback(kComponentWritebackStep);
}

Result<void> ComponentFileBuffer::write(std::span<const uint8_t> bytes) {
  // The buffer never outgrows its reserved length, so this subtraction cannot wrap; an exact fit
  // is still buffered.
  if (bytes.size() > kComponentWriteBufferLen - buffer_.size()) {
    VS_TRY(flush());
    if (bytes.size() >= kComponentWriteBufferLen) return file_->append(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> ComponentFileBuffer::flush() {
  if (buffer_.empty()) return {};
  VS_TRY(file_->append(buffer_));
  buffer_.clear();
  return {};
}

Result<void> ComponentFileBuffer::sync() {
  VS_TRY(flush());
  return sync_retrying(*file_);
}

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
