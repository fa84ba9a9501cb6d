// Reading one WAL generation file back: the frame scan that replay at open
// runs over a file whose header has already been checked.
//
// The scan trusts frames up to the first one that cannot be trusted (a bad
// length, a frame cut short by the end of the file, a CRC mismatch, a record
// that does not decode, or a broken atomic-batch envelope) and stops there:
// that is a torn or damaged tail, not an error. It fails on any failed read
// (IoError naming the file and offset, so that the open never cuts the log
// back before frames it could not read), on a sink error, on a well-formed
// data frame outside a batch that does not decode, which cannot be a torn
// tail (CorruptWal "failed to decode WAL record: {}"), and on a kept record
// whose sequence, node id or edge id is the largest value.
#pragma once

#include <cstdint>
#include <string>

#include <absl/functional/function_ref.h>

#include "util/env.h"
#include "util/result.h"
#include "wal/wal_format.h"

namespace velstrand {

// Takes each kept record, batch markers included, in file order as it is
// read. Records of a batch whose commit marker never comes are handed over
// too; they lie beyond the trusted length and the sink must drop them.
using WalRecordSink = absl::FunctionRef<Result<void>(SequencedWalOp&&)>;

// Why a scan ended: at the end of the file, or at the first frame it could
// not trust.
enum class WalScanStop : uint8_t {
  EndOfFile,           // every frame read, no batch left open
  OpenBatchAtEnd,      // the file ends inside an atomic batch
  PartialLength,       // fewer than 4 bytes of a frame length
  ZeroLength,
  LengthTooLarge,      // above kWalMaxFrameLength
  PartialCrc,
  PartialPayload,
  CrcMismatch,
  MissingSequence,     // a payload shorter than its 8-byte sequence
  MalformedMarker,     // a batch marker that does not decode
  UnknownTag,          // no operation tag, or one no version writes
  UndecodableRecord,   // a data record outside a batch that does not decode
  UndecodableInBatch,  // a data record inside a batch that does not decode
  CounterAtMaximum,    // a record whose sequence or id is the largest value
  NestedBegin,
  MalformedBegin,      // first sequence 0 or fewer than two operations
  CommitWithoutBegin,
  CommitMismatch,      // a commit that does not match its begin or count
  BatchNotContiguous,  // a batch record out of sequence or past the count
};

struct WalScanResult {
  // The header plus every frame up to the last kept data frame outside a
  // batch or the last kept commit marker.
  uint64_t trusted_len = 0;
  WalScanStop stop = WalScanStop::EndOfFile;
  // Records handed to the sink.
  uint64_t records = 0;
  // The bytes the scan looked at, from the start of the file: through the
  // end of the frame it stopped at, as far as the file holds it.
  uint64_t examined_len = 0;
  // Where the frame the scan stopped at starts: the file's length when it
  // read to the end.
  uint64_t stop_offset = 0;
  // LengthTooLarge: the length the frame claims.
  uint32_t frame_length = 0;
  // UndecodableRecord, UndecodableInBatch: why the record does not decode;
  // CounterAtMaximum: the refusal, whole.
  std::string detail;
};

// Reads frames from just after the header, hands every kept record to
// `sink`, and says where and why it stopped. `path` names the file in
// errors. Replay and the integrity audit both read a generation through it,
// so they agree on which bytes are trusted.
Result<WalScanResult> scan_wal_file(const ReadableFile& file, const std::string& path, WalRecordSink sink);

// scan_wal_file for replay: the stops that mean damage rather than a torn
// tail (UndecodableRecord: "failed to decode WAL record: {}",
// CounterAtMaximum) fail with CorruptWal, whose message is
// wal_scan_stop_text.
Result<WalScanResult> scan_wal_frames(const ReadableFile& file, const std::string& path, WalRecordSink sink);

// Whether a whole frame (a length readers accept, all its bytes in the
// file, a matching CRC and a sequence) starts anywhere from `from` to the
// end of the file, at any byte: after damage the frames that follow need
// not start where the damaged one claims to end. The bytes hashed are
// bounded by a multiple of the bytes searched; when that runs out the
// answer is yes, since it could not be shown to be no. IoError naming the
// file and offset for a failed read.
Result<bool> whole_wal_frame_from(const ReadableFile& file, const std::string& path, uint64_t from);

// What stopped a scan early, in words: "WAL frame CRC mismatch" and the
// like; empty for EndOfFile.
std::string wal_scan_stop_text(const WalScanResult& scan);

// A failed read of a generation file at `offset`: "read {path} at offset
// {offset}: {cause}".
EngineError wal_read_error(const std::string& path, uint64_t offset, const EngineError& e);

}  // namespace velstrand
