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
#include <new>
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

// Whether a component file's whole runs go to the disk around the page
// cache (WritableFile::write_around_cache): for compaction's output, whose
// writer otherwise spends most of its time allocating and filling page
// cache pages that nothing reads before they are written back, while the
// cached copies push the pages reads use out of the cache. A flush's output
// stays cached: the next compaction reads it soon.
enum class WriteCaching : uint8_t { Cached, AroundCache };

// Bytes in memory aligned as writes around the page cache need; appends
// copy with memcpy.
class AlignedBytes {
 public:
  AlignedBytes() = default;
  AlignedBytes(AlignedBytes&&) noexcept = default;
  AlignedBytes& operator=(AlignedBytes&&) noexcept = default;
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  void reserve(size_t n);
  // Grows by doubling where the room is short.
  void append(std::span<const uint8_t> bytes);
  operator std::span<const uint8_t>() const { return {data(), size_}; }

 private:
  struct Free {
    void operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t{kDirectWriteAlign}); }
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class ComponentFileBuffer {
 public:
  // Places 192 zero bytes in the buffer as pending output and paces the
  // file's writeback by kComponentWritebackStep and
  // kComponentWritebackWindow. With AroundCache, the runs after the first
  // are written from the buffer (aligned) around the page cache; the first
  // run, which the header is written into last, and the tail stay cached.
  explicit ComponentFileBuffer(std::unique_ptr<WritableFile> file,
                               WriteCaching caching = WriteCaching::Cached);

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
  // Buffers the bytes up to the next run boundary or all of them, and
  // writes the run out when it is whole.
  Result<void> buffer_toward_run(std::span<const uint8_t>& bytes);

  std::unique_ptr<WritableFile> file_;
  // The pending bytes, from file offset written_.
  AlignedBytes buffer_;
  uint64_t written_ = 0;
  // AroundCache asked, and the file not yet asked to take it.
  bool around_cache_pending_ = false;
  // Runs are copied into the buffer whole: writes around the cache need
  // aligned memory, which the caller's bytes need not be.
  bool copy_runs_ = false;
};

// fsync, retried while it is interrupted.
Result<void> sync_retrying(WritableFile& file);

}  // namespace velstrand
