// WalWriter: the append handle of one open WAL generation file, and the
// functions that open, append to and remove generation files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/bytes.h"
#include "util/env.h"
#include "util/result.h"
#include "wal/wal_format.h"

namespace velstrand {

// Appends frames to one generation file. Used by one thread at a time (the
// holder of the engine runtime in immediate mode, the holder of the
// group-commit mutex otherwise), except that write_in_flight runs beside
// the appends of a sync in flight (see begin_sync).
//
// Every byte appended since the last successful sync stays in memory until a
// sync succeeds; once more than kBufferBytes of them wait, they are handed to
// the file, unless the append says to leave the file to the next sync
// (WalSpill::kAtSync). A failed write or fsync never leaves bytes in the file that replay
// would accept, or a torn frame that would hide later frames: the file is cut
// back to its length at the last successful sync and the cut is fsynced; the
// bytes of the append that failed are dropped, while those of earlier appends
// stay in memory and are written again by the next flush. When the cut itself
// fails, the failed call's error says that its outcome is unknown ("the write
// may have been applied"): its frames can still be in the file and come back
// at the next open. The writer is then latched: every later call fails with
// the cut's error and writes nothing, until the generation is opened again
// (replay then cuts any torn tail).
// When an append hands waiting bytes to the file. Group commit leaves every
// file write to its sync (the sync thread's, or an explicit one), so that the
// appender only copies the frames into memory and the copy into the page
// cache runs beside the appends rather than in them; nothing changes for
// durability, which comes only with a sync in either case.
enum class WalSpill : uint8_t { kWhenFull, kAtSync };

class WalWriter {
 public:
  static constexpr size_t kBufferBytes = 8192;

  // `file` is positioned at its end, `durable_len` bytes long.
  WalWriter(std::unique_ptr<WritableFile> file, uint64_t durable_len);
  WalWriter(WalWriter&&) noexcept = default;
  WalWriter& operator=(WalWriter&&) noexcept = default;

  // Frames one operation; returns the frame size (operation bytes + 16). On
  // an encoding error nothing is appended; on an I/O error (the buffer
  // spilling into the file) the operation is not in the log, unless the
  // error says that the outcome is unknown (see above).
  Result<uint64_t> append_record(EngineSeq seq, const WalOp& op,
                                 WalSpill spill = WalSpill::kWhenFull);
  // Frames an atomic batch (see append_atomic_wal_batch); returns its bytes.
  Result<uint64_t> append_batch(std::span<const SequencedWalOp> ops,
                                WalSpill spill = WalSpill::kWhenFull);

  // Appends one write's frames, already framed (a plain frame, or a begin
  // marker, the operations and a commit marker: the bytes append_batch
  // would make), in one piece; returns their size. I/O errors as
  // append_record.
  Result<uint64_t> append_framed(std::span<const uint8_t> frames,
                                 WalSpill spill = WalSpill::kWhenFull);

  // Hands every waiting byte to the file, then fsyncs it. On failure all
  // appended bytes stay pending for the next attempt.
  Result<void> sync();
  // Like sync, but on failure only the first `keep` pending bytes are kept:
  // the frames appended after them are dropped, as if never appended. Used
  // when the caller reports the failure of those frames to their writer.
  Result<void> sync_keeping(uint64_t keep);

  // The sync of group commit, in three steps so that appends go on while the
  // file is written and fsynced. begin_sync (under the caller's lock) takes
  // every pending byte into the in-flight buffer; write_in_flight (without
  // the lock) hands what of it the file lacks to the file and fsyncs;
  // end_sync (under the lock again) counts the bytes durable, or on failure
  // cuts the file back as a failed sync does and puts the in-flight bytes
  // back in front of those appended meanwhile, for the next attempt. While a
  // sync is in flight, appends keep their bytes in memory (no spill), and
  // the caller makes no other call that reaches the file (sync, close) and
  // does not replace the writer. end_sync allocates nothing, so a sync that
  // failed for want of memory still leaves the file cut back; the next
  // sync, of either form, first puts the bytes back together and fails with
  // OutOfMemory, changing nothing, while it cannot.
  Result<void> begin_sync();
  Result<void> write_in_flight();
  Result<void> end_sync(Result<void> written);

  // Bytes appended since the last successful sync, in flight or not.
  uint64_t unsynced_bytes() const { return pending_.size() + in_flight_.size(); }
  // File length at the last successful sync.
  uint64_t durable_length() const { return durable_len_; }
  // The error that latched the writer, if any.
  const std::optional<EngineError>& latched_error() const { return latched_; }

  // Closes the file without syncing; callers that let a writer go sync first.
  Result<void> close();

 private:
  friend Result<WalWriter> open_wal_generation(Env&, const std::string&, uint64_t);

  Result<void> check_usable() const;
  // Writes the waiting bytes to the file.
  Result<void> write_pending();
  // After a failed write or fsync: cut the file back to durable_len_ and keep
  // the first `keep` pending bytes. Returns `cause`, or when the cut fails
  // the latch's error (see latch).
  EngineError roll_back(uint64_t keep, EngineError cause);
  // Latches the writer after the cut that should undo `cause` failed with
  // `undo`; returns the error of the failed call. Latches even when memory
  // for the notes runs out.
  EngineError latch(EngineError undo, const EngineError& cause) noexcept;
  // Puts the bytes of a failed group-commit sync back in front of pending_.
  // OutOfMemory, with both buffers unchanged, when that cannot allocate.
  Result<void> rejoin_in_flight();
  // Spills to the file when more than kBufferBytes wait and `spill` allows
  // it; on failure drops everything after `keep`.
  Result<void> maybe_spill(uint64_t keep, WalSpill spill);

  std::unique_ptr<WritableFile> file_;
  uint64_t durable_len_ = 0;
  // Frames appended since the last successful sync; the first `written_` of
  // them have been handed to the file.
  Bytes pending_;
  size_t written_ = 0;
  // The bytes of the sync in flight (appended before pending_'s), the first
  // in_flight_written_ of them already in the file; touched only by
  // write_in_flight between begin_sync and end_sync. After a failed sync
  // they wait here, none of them in the file, until rejoin_in_flight.
  Bytes in_flight_;
  size_t in_flight_written_ = 0;
  bool sync_in_flight_ = false;
  std::optional<EngineError> latched_;
};

// Opens the generation file for appending, creating it with its header
// (written and fsynced, then the directory fsynced) when missing or empty;
// when the directory fsync fails the file is removed again. A failed header
// write or fsync leaves an empty file. IoError for file-system
// failures; CorruptWal for a file of 1 to 7 bytes or a bad header. Frames are
// not examined.
Result<WalWriter> open_wal_generation(Env& env, const std::string& dir, uint64_t generation);

// Writes the prepared file (kPreparedWalFileName): created or truncated, the
// header written and fsynced. Its directory entry is not synced: the rename
// that gives it a generation's name is made durable with that name. On
// failure the file is removed again (best effort).
Result<void> prepare_wal_file(Env& env, const std::string& dir);

// Frames one operation behind the writer's earlier frames; returns the bytes
// appended. Does not flush or sync.
Result<uint64_t> append_wal_record(WalWriter& writer, EngineSeq seq, const WalOp& op);

// Appends `ops` all-or-nothing: none gives 0 bytes, one a plain frame, two or
// more a begin marker, the operations and a commit marker, all handed over in
// one piece. InvalidOperation (nothing appended) unless the sequences are
// nonzero and contiguous. Does not flush or sync.
Result<uint64_t> append_atomic_wal_batch(WalWriter& writer, std::span<const SequencedWalOp> ops);

// Removes a retired generation file. A file that cannot be examined (absent)
// counts as removed; an unlink failure is IoError.
Result<void> remove_wal_generation_file(Env& env, const std::string& dir, uint64_t generation);

}  // namespace velstrand
