// The buffered output shared by the component writers: an 8 KiB buffer in
// front of a WritableFile that starts with room reserved for the identity
// header, which is written last at offset 0.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "segment/component_header.h"
#include "util/env.h"

namespace velstrand {

inline constexpr size_t kComponentWriteBufferLen = 8192;
// The writeback step of component files (WritableFile::pace_writeback): a
// flush or compaction writes hundreds of MiB while the commit coordinator
// fsyncs the WAL and the manifest, and each of those fsyncs may wait for
// what the disk holds queued ahead of it.
inline constexpr uint64_t kComponentWritebackStep = 2u << 20;

class ComponentFileBuffer {
 public:
  // Places 192 zero bytes in the buffer as pending output and paces the
  // file's writeback by kComponentWritebackStep.
  explicit ComponentFileBuffer(std::unique_ptr<WritableFile> file);

  // Buffers `bytes`; when they do not fit the buffer is written out first,
  // and a slice larger than the buffer goes straight to the file.
  Result<void> write(std::span<const uint8_t> bytes);
  Result<void> flush();
  // Flushes, then fsyncs what is written so far (retrying an interrupted
  // fsync), so a long write need not leave all its writeback to the end.
  Result<void> sync();
  // Flushes, then writes the header at offset 0, fsyncs (retrying an
  // interrupted fsync) and closes the file.
  Result<void> finish(const ComponentHeaderBytes& header);

 private:
  std::unique_ptr<WritableFile> file_;
  std::vector<uint8_t> buffer_;
};

// fsync, retried while it is interrupted.
Result<void> sync_retrying(WritableFile& file);

}  // namespace velstrand
