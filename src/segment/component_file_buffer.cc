#include "segment/component_file_buffer.h"

#include <cerrno>

#include "segment/io_context.h"

namespace velstrand {

ComponentFileBuffer::ComponentFileBuffer(std::unique_ptr<WritableFile> file, std::string path)
    : file_(std::move(file)), path_(std::move(path)) {
  buffer_.reserve(kComponentWriteBufferLen);
  buffer_.assign(kComponentHeaderLen, 0);
}

Result<void> ComponentFileBuffer::write(std::span<const uint8_t> bytes) {
  if (bytes.size() > kComponentWriteBufferLen - buffer_.size()) {
    VS_TRY(flush());
    if (bytes.size() >= kComponentWriteBufferLen) {
      return with_io_context(file_->append(bytes), "write", path_);
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> ComponentFileBuffer::flush() {
  if (buffer_.empty()) return {};
  VS_TRY(with_io_context(file_->append(buffer_), "write", path_));
  buffer_.clear();
  return {};
}

Result<void> ComponentFileBuffer::finish(const ComponentHeaderBytes& header) {
  VS_TRY(flush());
  VS_TRY(with_io_context(file_->write_at(0, header), "write header of", path_));
  VS_TRY(with_io_context(sync_retrying(*file_), "sync", path_));
  return with_io_context(file_->close(), "close", path_);
}

Result<void> sync_retrying(WritableFile& file) {
  for (;;) {
    auto r = file.sync();
    if (r || r.error().os_errno() != EINTR) return r;
  }
}

}  // namespace velstrand
