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

// Reads frames from just after the header and returns the trusted length:
// the header plus every frame up to the last kept data frame outside a batch
// or the last kept commit marker.
// `path` names the file in errors.
Result<uint64_t> scan_wal_frames(const ReadableFile& file, const std::string& path, WalRecordSink sink);

// A failed read of a generation file at `offset`: "read {path} at offset
// {offset}: {cause}".
EngineError wal_read_error(const std::string& path, uint64_t offset, const EngineError& e);

}  // namespace velstrand
