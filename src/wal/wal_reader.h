// Reading one WAL generation file back: the frame scan that replay at open
// runs over a file whose header has already been checked.
//
// The scan trusts frames up to the first one that cannot be trusted (a bad
// length, a short read, a CRC mismatch, a record that does not decode, or a
// broken atomic-batch envelope) and stops there: that is a torn or damaged
// tail, not an error. It fails only on an I/O error reading a length field,
// on a sink error, and on a well-formed data frame outside a batch that does
// not decode, which cannot be a torn tail (CorruptWal "failed to decode WAL
// record: {}").
#pragma once

#include <cstdint>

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
Result<uint64_t> scan_wal_frames(const ReadableFile& file, WalRecordSink sink);

}  // namespace velstrand
