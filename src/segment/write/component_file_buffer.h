// The buffered output shared by the component writers: a buffer in front of
// a WritableFile that starts with room reserved for the identity header,
// which is written last at offset 0.
//
// Past the first kComponentPageRun bytes, bytes reach the file in whole runs
// of kComponentPageRun that start at a multiple of it, except where flush()
// or finish() writes what is pending.
// Reads map segment files, and the page cache keeps a run written in one
// call as one huge page where it can, which the mapping then maps without
// a page table level: a random read of a record or an index entry then
// costs a cache miss, not a TLB miss and a page walk as well.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "segment/format/component_header.h"
#include "util/env.h"

namespace velstrand {

// The buffer's first capacity: small component files never grow it.
inline constexpr size_t kComponentWriteBufferLen = 8192;
// The unit of a component file's writes (see above), the size of a huge
// page.
inline constexpr uint64_t kComponentPageRun = 2u << 20;
// The writeback step and window of component files
// (WritableFile::pace_writeback): a flush or compaction writes hundreds of
// MiB while the commit coordinator fsyncs the WAL and the manifest, and each
// of those fsyncs may wait for what the disk holds queued ahead of it. The
// window bounds that queue (32 MiB: some 50 ms of a disk that writes
// 600 MB/s); it is wide enough that the file's writer seldom waits for the
// disk, where a window of three steps stopped segment.core's writer for up
// to a third of a merge, and the building thread behind it for room in the
// payload queue. bench/python/compaction_bench.py measures the merge and a
// WAL commit's latency during one.
inline constexpr uint64_t kComponentWritebackStep = 2u << 20;
inline constexpr uint64_t kComponentWritebackWindow = 32u << 20;

class ComponentFileBuffer {
 public:
  // Places 192 zero bytes in the buffer as pending output and paces the
  // file's writeback by kComponentWritebackStep and
  // kComponentWritebackWindow.
  explicit ComponentFileBuffer(std::unique_ptr<WritableFile> file);

  // Buffers `bytes` and writes out every whole run they complete; the
  // runs they span whole go to the file straight from `bytes`. Before the
  // first run boundary the buffer holds kComponentWriteBufferLen and a
  // slice larger than that goes straight to the file.
  Result<void> write(std::span<const uint8_t> bytes);
  // Writes out everything pending.
  Result<void> flush();
  // Fsyncs what has reached the file (retrying an interrupted fsync), so a
  // long write need not leave all its writeback to the end; the pending
  // part of a run stays buffered.
  Result<void> sync();
  // Flushes, then writes the header at offset 0, fsyncs (retrying an
  // interrupted fsync) and closes the file.
  Result<void> finish(const ComponentHeaderBytes& header);

 private:
  std::unique_ptr<WritableFile> file_;
  // The pending bytes, from file offset written_.
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;
};

// fsync, retried while it is interrupted.
Result<void> sync_retrying(WritableFile& file);

}  // namespace velstrand
