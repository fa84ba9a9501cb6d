/*
 * Keeps one file that is written front to back and then read at offsets. The first append opens
 * it, finish_writes swaps the writer for a reader, and read_exact fails until that has happened.
 * The created_ flag decides whether the destructor still has a file to remove.
 */
#include "compaction/compaction_spill_sort.h"

#include <fmt/format.h>

namespace velstrand {

SpillFile::~SpillFile() {
  writer_.reset();
  reader_.reset();
  if (created_) (void)env_->remove_file(path_);
}

Result<void> SpillFile::append(std::span<const uint8_t> bytes) {
  if (!writer_) {
    // Truncate: a file left by an earlier attempt in this directory is
    // not ours to continue.
    writer_ = VS_TRY(env_->open_writable(path_, WriteMode::Truncate));
    // Set only once the open has succeeded, so a failed open leaves the destructor nothing to
    // remove.
    created_ = true;
  }
  VS_TRY(writer_->append(bytes));
  size_ += bytes.size();
  return {};
}

Result<void> SpillFile::finish_writes() {
  if (writer_) {
    VS_TRY(writer_->close());
    writer_.reset();
  }
  reader_ = VS_TRY(env_->open_readable(path_));
  return {};
}

Result<void> SpillFile::read_exact(uint64_t offset, std::span<uint8_t> out) const {
  if (!reader_) return Err(EngineError::io_message(IoOp::Read, path_, "spill file is not open for reading"));
  size_t done = 0;
  while (done < out.size()) {
    // A read may return fewer bytes than asked for, so the loop continues from `done`.
    const size_t n = VS_TRY(reader_->read_at(offset + done, out.subspan(done)));
    if (n == 0) {
      return Err(EngineError::io_message(
          IoOp::Read, path_,
          fmt::format("short read: {} of {} bytes at offset {}", done, out.size(), offset)));
    }
    done += n;
  }
  return {};
}

Result<void> SpillFile::remove() {
  writer_.reset();
  reader_.reset();
  VS_TRY(env_->remove_file(path_));
  // Cleared only after the removal succeeds; otherwise the destructor tries again.
  created_ = false;
  return {};
}

}  // namespace velstrand
