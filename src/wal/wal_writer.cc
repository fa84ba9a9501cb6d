// WalWriter: the append handle of one open WAL generation file, and the
// functions that open, append to and remove generation files.
#include "wal/wal_writer.h"

#include <algorithm>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "util/append_rollback.h"

namespace velstrand {

WalWriter::WalWriter(std::unique_ptr<WritableFile> file, uint64_t durable_len)
    : file_(std::move(file)), durable_len_(durable_len) {}

Result<void> WalWriter::check_usable() const {
  if (!latched_) return {};
  // The sync thread meets the latch too, with memory perhaps still out.
  try {
    return Err(*latched_);
  } catch (const std::bad_alloc&) {
    return Err(EngineError::out_of_memory());
  }
}

namespace {

// A file call that fails builds its error's text, and that can run out of
// memory too: the call has failed all the same (part of a write may be in
// the file), so the writer's undo must still run rather than be skipped by
// the exception.
template <typename Call>
Result<void> file_call(Call&& call) noexcept {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return Err(EngineError::out_of_memory());
  }
}

}  // namespace

Result<void> WalWriter::write_pending() {
  if (written_ == pending_.size()) return {};
  VS_TRY(file_call([&] { return file_->append(std::span<const uint8_t>(pending_).subspan(written_)); }));
  written_ = pending_.size();
  return {};
}

EngineError WalWriter::roll_back(uint64_t keep, EngineError cause) {
  pending_.resize(std::min<uint64_t>(keep, pending_.size()));
  written_ = 0;
  // Whatever part of the failed write reached the file goes, together with
  // any unsynced bytes before it (they are rewritten from memory): a torn
  // frame would end replay there and hide every later frame, and a frame
  // whose write was reported as failed must not come back at replay.
  Result<void> cut = file_call([&]() -> Result<void> {
    VS_TRY(file_->truncate(durable_len_));
    return file_->sync();
  });
  if (cut) return cause;
  return latch(std::move(cut).error(), cause);
}

EngineError WalWriter::latch(EngineError undo, const EngineError& cause) noexcept {
  // The failed write's frames may still be in the file, whole, and come back
  // at the next open: the caller must not take the failure for "not written".
  // Later calls write nothing, so their failure is a plain one.
  try {
    latched_ = EngineError::io_with_note(
        undo, "; WAL writer disabled: a failed write could not be undone");
    return EngineError::io_with_note(
        cause, fmt::format("; outcome unknown, the write may have been applied: could not undo it: {}",
                           undo.message()));
  } catch (const std::bad_alloc&) {
    // The latch holds without its note (moving the error allocates nothing),
    // and the caller hears that memory ran out rather than a plain failure.
    if (!latched_) latched_ = std::move(undo);
    return EngineError::out_of_memory();
  }
}

Result<void> WalWriter::rejoin_in_flight() {
  if (in_flight_.empty()) return {};
  // On a failed allocation insert leaves both buffers as they were.
  try {
    in_flight_.insert(in_flight_.end(), pending_.begin(), pending_.end());
  } catch (const std::bad_alloc&) {
    return Err(EngineError::out_of_memory());
  }
  pending_.swap(in_flight_);
  in_flight_.clear();
  return {};
}

Result<void> WalWriter::maybe_spill(uint64_t keep, WalSpill spill) {
  // The file belongs to write_in_flight while a sync is in flight, and the
  // bytes of a failed one wait to be written first; bytes handed to it now
  // would land before the in-flight ones.
  if (spill == WalSpill::kAtSync || sync_in_flight_ || !in_flight_.empty() ||
      pending_.size() - written_ <= kBufferBytes) {
    return {};
  }
  if (auto r = write_pending(); !r) return Err(roll_back(keep, std::move(r).error()));
  return {};
}

Result<uint64_t> WalWriter::append_record(EngineSeq seq, const WalOp& op, WalSpill spill) {
  VS_TRY(check_usable());
  const uint64_t before = pending_.size();
  uint64_t n = VS_TRY(append_wal_frame(pending_, seq, op));
  VS_TRY(maybe_spill(before, spill));
  return n;
}

Result<uint64_t> WalWriter::append_framed(std::span<const uint8_t> frames, WalSpill spill) {
  VS_TRY(check_usable());
  if (frames.empty()) return 0;
  const uint64_t before = pending_.size();
  pending_.insert(pending_.end(), frames.begin(), frames.end());
  VS_TRY(maybe_spill(before, spill));
  return frames.size();
}

Result<uint64_t> WalWriter::append_batch(std::span<const SequencedWalOp> ops, WalSpill spill) {
  if (ops.empty()) return 0;
  if (ops.size() == 1) return append_record(ops[0].seq, ops[0].op, spill);
  if (ops.size() > std::numeric_limits<uint32_t>::max()) {
    return Err(EngineError::invalid_operation("atomic WAL batch op_count exceeds u32::MAX"));
  }
  const EngineSeq first = ops[0].seq;
  if (first == 0) {
    return Err(EngineError::invalid_operation("atomic WAL batch first sequence must be nonzero"));
  }
  for (size_t i = 0; i < ops.size(); ++i) {
    if (first > std::numeric_limits<uint64_t>::max() - i) {
      return Err(EngineError::invalid_operation("atomic WAL batch sequence range overflows u64"));
    }
    if (ops[i].seq != first + i) {
      return Err(EngineError::invalid_operation("atomic WAL batch sequences must be contiguous"));
    }
  }
  VS_TRY(check_usable());
  const auto count = static_cast<uint32_t>(ops.size());
  // Framed completely in memory first, so that no check, encoding failure
  // or allocation that throws can leave part of a batch behind.
  AppendRollback rollback(pending_);
  const uint64_t before = rollback.start();
  VS_TRY(append_wal_frame(pending_, first, WalBeginAtomicBatch{first, count}));
  for (const auto& o : ops) VS_TRY(append_wal_frame(pending_, o.seq, o.op));
  VS_TRY(append_wal_frame(pending_, first, WalCommitAtomicBatch{first, count}));
  rollback.keep();
  VS_TRY(maybe_spill(before, spill));
  return pending_.size() - before;
}

Result<void> WalWriter::sync_keeping(uint64_t keep) {
  VS_TRY(check_usable());
  VS_TRY(rejoin_in_flight());
  auto fsync = [&] { return file_call([&] { return file_->sync(); }); };
  if (pending_.empty()) {
    // Nothing of ours is unsynced; an fsync still makes sure of the file.
    if (auto r = fsync(); !r) return Err(roll_back(0, std::move(r).error()));
    return {};
  }
  if (auto r = write_pending(); !r) return Err(roll_back(keep, std::move(r).error()));
  if (auto r = fsync(); !r) return Err(roll_back(keep, std::move(r).error()));
  durable_len_ += pending_.size();
  pending_.clear();
  written_ = 0;
  return {};
}

Result<void> WalWriter::sync() { return sync_keeping(unsynced_bytes()); }

Result<void> WalWriter::begin_sync() {
  VS_TRY(check_usable());
  VS_TRY(rejoin_in_flight());
  // The spare buffer's capacity is reused for the appends made meanwhile.
  in_flight_.swap(pending_);
  pending_.clear();
  in_flight_written_ = written_;
  written_ = 0;
  sync_in_flight_ = true;
  return {};
}

Result<void> WalWriter::write_in_flight() {
  if (in_flight_written_ < in_flight_.size()) {
    VS_TRY(file_call([&] {
      return file_->append(std::span<const uint8_t>(in_flight_).subspan(in_flight_written_));
    }));
    in_flight_written_ = in_flight_.size();
  }
  return file_call([&] { return file_->sync(); });
}

Result<void> WalWriter::end_sync(Result<void> written) {
  sync_in_flight_ = false;
  if (written) {
    // Nothing appended meanwhile reached the file (no spill in flight), so
    // written_ is still 0 and the file ends at the new durable length.
    durable_len_ += in_flight_.size();
    in_flight_.clear();
    in_flight_written_ = 0;
    return {};
  }
  // This runs on the sync thread, where memory may be out and nobody else
  // would undo what it leaves: the cut comes first and nothing here
  // allocates. The in-flight bytes stay where they are, ahead of those
  // appended meanwhile, and join them at the next call that syncs.
  in_flight_written_ = 0;
  return Err(roll_back(pending_.size(), std::move(written).error()));
}

Result<void> WalWriter::close() {
  if (!file_) return {};
  auto r = file_->close();
  file_.reset();
  return r;
}

// ---------------------------------------------------------------- free functions

Result<WalWriter> open_wal_generation(Env& env, const std::string& dir, uint64_t generation) {
  const std::string path = wal_generation_path(dir, generation);
  auto file = VS_TRY(env.open_writable(path, WriteMode::Append));
  const uint64_t size = VS_TRY(file->size());
  if (size == 0) {
    WalWriter writer(std::move(file), 0);
    // The header goes through the same path as frames, so a failed write or
    // fsync leaves an empty file rather than a partial header.
    put_wal_header(writer.pending_);
    VS_TRY(writer.sync());
    // The file's directory entry is made durable too: frames acknowledged
    // into it would otherwise go with it in a crash that loses the entry.
    if (Result<void> synced = env.sync_dir(dir); !synced) {
      // Nothing is in the file yet; taking it away again leaves the
      // directory of a failed open as it was.
      (void)writer.close();
      (void)env.remove_file(path);
      return Err(std::move(synced).error());
    }
    return writer;
  }
  VS_TRY(check_wal_header_size(size));
  auto reader = VS_TRY(env.open_readable(path));
  uint8_t header[kWalHeaderBytes];
  size_t n = VS_TRY(reader->read_at(0, header));
  VS_TRY(check_read_wal_header(header, n, path));
  return WalWriter(std::move(file), size);
}

Result<void> prepare_wal_file(Env& env, const std::string& dir) {
  const std::string path = prepared_wal_path(dir);
  auto write = [&]() -> Result<void> {
    auto file = VS_TRY(env.open_writable(path, WriteMode::Truncate));
    Bytes header;
    put_wal_header(header);
    VS_TRY(file->append(header));
    VS_TRY(file->sync());
    return file->close();
  };
  Result<void> r = write();
  if (!r) (void)env.remove_file(path);
  return r;
}

Result<uint64_t> append_wal_record(WalWriter& writer, EngineSeq seq, const WalOp& op) {
  return writer.append_record(seq, op);
}

Result<uint64_t> append_atomic_wal_batch(WalWriter& writer, std::span<const SequencedWalOp> ops) {
  return writer.append_batch(ops);
}

Result<void> remove_wal_generation_file(Env& env, const std::string& dir, uint64_t generation) {
  const std::string path = wal_generation_path(dir, generation);
  if (!env.stat(path)) return {};
  return env.remove_file(path);
}

}  // namespace velstrand
