#include "wal/wal_reader.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/hash.h"

namespace velstrand {

namespace {

// Reads a file front to back through a large buffer. Frames are decoded in
// place from the buffer; the buffer grows only for a frame larger than it.
class ChunkReader {
 public:
  static constexpr size_t kChunkBytes = 1 << 20;

  ChunkReader(const ReadableFile& file, uint64_t offset) : file_(file), offset_(offset) {
    buf_.resize(kChunkBytes);
  }

  // Makes up to `n` bytes available at view(); returns how many are (fewer
  // only at end of file), or the read error.
  Result<size_t> fill(size_t n) {
    if (end_ - pos_ >= n) return n;
    if (pos_ > 0) {
      std::copy(buf_.begin() + static_cast<ptrdiff_t>(pos_), buf_.begin() + static_cast<ptrdiff_t>(end_),
                buf_.begin());
      end_ -= pos_;
      pos_ = 0;
    }
    if (n > buf_.size()) buf_.resize(n);
    while (end_ < n && !eof_) {
      size_t got = VS_TRY(file_.read_at(offset_, {buf_.data() + end_, buf_.size() - end_}));
      if (got == 0) eof_ = true;
      end_ += got;
      offset_ += got;
    }
    return std::min(n, end_ - pos_);
  }
  const uint8_t* view() const { return buf_.data() + pos_; }
  void consume(size_t n) { pos_ += n; }

 private:
  const ReadableFile& file_;
  uint64_t offset_;
  Bytes buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace

// Reads frames from offset 8 until the first one that cannot be trusted and
// hands every kept record to `sink`, in file order, as it is read. Returns
// the trusted length.
Result<uint64_t> scan_wal_frames(const ReadableFile& file, WalRecordSink sink) {
  uint64_t valid_len = kWalHeaderBytes;
  ChunkReader r(file, kWalHeaderBytes);
  uint64_t offset = kWalHeaderBytes;
  bool in_batch = false;
  EngineSeq batch_first = 0;
  uint32_t batch_count = 0;
  uint32_t batch_seen = 0;
  for (;;) {
    // Only the length field distinguishes an I/O error from the end of the
    // file; every later problem is a torn or damaged tail.
    size_t got = VS_TRY(r.fill(4));
    if (got < 4) break;
    const uint32_t length = get_le<uint32_t>(r.view());
    if (length == 0 || length > kWalMaxFrameLength) break;
    auto body = r.fill(4 + size_t{4} + length);
    if (!body || *body < 8 + size_t{length}) break;
    const uint8_t* p = r.view();
    const uint32_t crc = get_le<uint32_t>(p + 4);
    std::span<const uint8_t> payload(p + 8, length);
    if (length < 8 || crc32_ieee(payload) != crc) break;
    const EngineSeq seq = get_le<uint64_t>(payload.data());
    std::span<const uint8_t> op_bytes = payload.subspan(8);
    auto decoded = decode_wal_op(op_bytes);
    if (!decoded) {
      // A well-formed data frame outside a batch that does not decode is not
      // a torn tail: the open fails rather than dropping acknowledged data.
      const uint8_t tag = op_bytes.empty() ? 0 : op_bytes[0];
      if (tag >= 1 && tag <= 6 && !in_batch) {
        return Err(EngineError::corrupt_wal(
            fmt::format("failed to decode WAL record: {}", decoded.error().to_string())));
      }
      break;
    }
    r.consume(8 + size_t{length});
    offset += uint64_t{length} + 8;
    WalOp& op = *decoded;
    if (const auto* b = std::get_if<WalBeginAtomicBatch>(&op)) {
      if (in_batch || b->first_seq == 0 || b->op_count < 2) break;
      in_batch = true;
      batch_first = b->first_seq;
      batch_count = b->op_count;
      batch_seen = 0;
    } else if (const auto* c = std::get_if<WalCommitAtomicBatch>(&op)) {
      if (!in_batch || batch_seen != c->op_count || batch_first != c->first_seq ||
          batch_count != c->op_count) {
        break;
      }
      in_batch = false;
      valid_len = offset;
    } else if (in_batch) {
      if (batch_seen >= batch_count) break;
      if (batch_first > std::numeric_limits<uint64_t>::max() - batch_seen) break;
      if (seq != batch_first + batch_seen) break;
      ++batch_seen;
    } else {
      valid_len = offset;
    }
    VS_TRY(sink(SequencedWalOp{seq, std::move(op)}));
  }
  // Records of a batch left open lie beyond valid_len; application drops them.
  return valid_len;
}

}  // namespace velstrand
