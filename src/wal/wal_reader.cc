// The WAL generation frame scan that replay and the integrity audit share,
// and the words for where it stopped.
#include "wal/wal_reader.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/hash.h"

namespace velstrand {

EngineError wal_read_error(const std::string& path, uint64_t offset, const EngineError& e) {
  const std::string where = fmt::format("{} at offset {}", path, offset);
  if (e.os_errno() != 0) return EngineError::io_errno(IoOp::Read, where, e.os_errno());
  return EngineError::io_message(IoOp::Read, where, e.message());
}

namespace {

// Reads a file front to back through a large buffer. Frames are decoded in
// place from the buffer; the buffer grows only for a frame larger than it.
class ChunkReader {
 public:
  static constexpr size_t kChunkBytes = 1 << 20;

  ChunkReader(const ReadableFile& file, const std::string& path, uint64_t offset)
      : file_(file), path_(path), offset_(offset) {
    buf_.resize(kChunkBytes);
  }

  // Makes up to `n` bytes available at view(); returns how many are (fewer
  // only at end of file), or the read error naming the file and offset.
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
      auto read = file_.read_at(offset_, {buf_.data() + end_, buf_.size() - end_});
      if (!read) return Err(wal_read_error(path_, offset_, read.error()));
      const size_t got = *read;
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
  const std::string& path_;
  uint64_t offset_;
  Bytes buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// A kept record whose sequence or id is the largest value: the engine never
// writes one (the counters stop below it), and accepting it would leave a
// database that refuses every later write.
std::optional<EngineError> counter_at_maximum(const std::string& path, uint64_t offset,
                                              EngineSeq seq, const WalOp& op) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto refuse = [&](std::string_view what, uint64_t value) {
    return EngineError::corrupt_wal(fmt::format("WAL record at offset {} of {} has {} {}, the largest value",
                                                offset, path, what, value));
  };
  if (seq == kMax) return refuse("sequence", seq);
  if (const auto* n = std::get_if<NodeRecord>(&op); n && n->id == kMax) return refuse("node id", n->id);
  if (const auto* d = std::get_if<WalDeleteNode>(&op); d && d->id == kMax) return refuse("node id", d->id);
  if (const auto* e = std::get_if<EdgeRecord>(&op); e && e->id == kMax) return refuse("edge id", e->id);
  if (const auto* d = std::get_if<WalDeleteEdge>(&op); d && d->id == kMax) return refuse("edge id", d->id);
  return std::nullopt;
}

}  // namespace

// Reads frames from offset 8 until the first one that cannot be trusted and
// hands every kept record to `sink`, in file order, as it is read. Only the
// end of the file or damaged bytes end the scan early: a failed read fails
// it, so that the open never cuts the log back to a point before frames it
// could not read.
Result<WalScanResult> scan_wal_file(const ReadableFile& file, const std::string& path, WalRecordSink sink) {
  WalScanResult out;
  out.trusted_len = kWalHeaderBytes;
  ChunkReader r(file, path, kWalHeaderBytes);
  uint64_t offset = kWalHeaderBytes;
  bool in_batch = false;
  EngineSeq batch_first = 0;
  uint32_t batch_count = 0;
  uint32_t batch_seen = 0;
  uint64_t frame_at = offset;
  auto stop = [&](WalScanStop why, uint64_t examined) -> Result<WalScanResult> {
    out.stop = why;
    out.examined_len = examined;
    out.stop_offset = frame_at;
    return std::move(out);
  };
  for (;;) {
    frame_at = offset;
    size_t got = VS_TRY(r.fill(4));
    if (got == 0) return stop(in_batch ? WalScanStop::OpenBatchAtEnd : WalScanStop::EndOfFile, offset);
    if (got < 4) return stop(WalScanStop::PartialLength, offset + got);
    const uint32_t length = get_le<uint32_t>(r.view());
    if (length == 0) return stop(WalScanStop::ZeroLength, offset + 4);
    if (length > kWalMaxFrameLength) {
      out.frame_length = length;
      return stop(WalScanStop::LengthTooLarge, offset + 4);
    }
    const size_t body = VS_TRY(r.fill(4 + size_t{4} + length));
    if (body < 8) return stop(WalScanStop::PartialCrc, offset + body);
    if (body < 8 + size_t{length}) return stop(WalScanStop::PartialPayload, offset + body);
    const uint64_t frame_end = offset + 8 + length;
    const uint8_t* p = r.view();
    const uint32_t crc = get_le<uint32_t>(p + 4);
    std::span<const uint8_t> payload(p + 8, length);
    if (crc32_ieee(payload) != crc) return stop(WalScanStop::CrcMismatch, frame_end);
    if (length < 8) return stop(WalScanStop::MissingSequence, frame_end);
    const EngineSeq seq = get_le<uint64_t>(payload.data());
    std::span<const uint8_t> op_bytes = payload.subspan(8);
    auto decoded = decode_wal_op(op_bytes);
    if (!decoded) {
      const std::optional<uint8_t> tag = op_bytes.empty() ? std::nullopt : std::optional<uint8_t>(op_bytes[0]);
      if (tag && (*tag == 7 || *tag == 8)) return stop(WalScanStop::MalformedMarker, frame_end);
      if (!tag || *tag == 0 || *tag > 8) return stop(WalScanStop::UnknownTag, frame_end);
      // A well-formed data frame outside a batch that does not decode is not
      // a torn tail: the open fails rather than dropping acknowledged data.
      out.detail = decoded.error().to_string();
      return stop(in_batch ? WalScanStop::UndecodableInBatch : WalScanStop::UndecodableRecord, frame_end);
    }
    r.consume(8 + size_t{length});
    const uint64_t frame_offset = offset;
    const uint64_t trusted_before = out.trusted_len;
    offset = frame_end;
    WalOp& op = *decoded;
    if (const auto* b = std::get_if<WalBeginAtomicBatch>(&op)) {
      if (in_batch) return stop(WalScanStop::NestedBegin, frame_end);
      if (b->first_seq == 0 || b->op_count < 2) return stop(WalScanStop::MalformedBegin, frame_end);
      in_batch = true;
      batch_first = b->first_seq;
      batch_count = b->op_count;
      batch_seen = 0;
    } else if (const auto* c = std::get_if<WalCommitAtomicBatch>(&op)) {
      if (!in_batch) return stop(WalScanStop::CommitWithoutBegin, frame_end);
      if (batch_seen != c->op_count || batch_first != c->first_seq || batch_count != c->op_count) {
        return stop(WalScanStop::CommitMismatch, frame_end);
      }
      in_batch = false;
      out.trusted_len = offset;
    } else if (in_batch) {
      if (batch_seen >= batch_count || batch_first > std::numeric_limits<uint64_t>::max() - batch_seen ||
          seq != batch_first + batch_seen) {
        return stop(WalScanStop::BatchNotContiguous, frame_end);
      }
      ++batch_seen;
    } else {
      out.trusted_len = offset;
    }
    if (auto refused = counter_at_maximum(path, frame_offset, seq, op)) {
      out.trusted_len = trusted_before;
      out.detail = refused->message();
      return stop(WalScanStop::CounterAtMaximum, frame_end);
    }
    VS_TRY(sink(SequencedWalOp{seq, std::move(op)}));
    ++out.records;
  }
}

Result<bool> whole_wal_frame_from(const ReadableFile& file, const std::string& path, uint64_t from) {
  const uint64_t size = VS_TRY(file.size());
  if (from >= size) return false;
  // Most offsets fail at their length (junk rarely holds a small one); the
  // few that pass cost a CRC over their claimed bytes. Random bytes make
  // that quadratic in the length searched, hence the bound.
  const uint64_t searched = size - from;
  uint64_t hash_budget = 16 * searched + (uint64_t{64} << 20);
  ChunkReader window(file, path, from);
  Bytes scratch;
  for (uint64_t p = from; p + kWalFrameOverheadBytes <= size; ++p) {
    if (VS_TRY(window.fill(kWalFramePrefixBytes)) < kWalFramePrefixBytes) return false;
    const uint32_t length = get_le<uint32_t>(window.view());
    const uint32_t crc = get_le<uint32_t>(window.view() + 4);
    window.consume(1);
    if (length < 8 || length > kWalMaxFrameLength || length > size - p - kWalFramePrefixBytes) continue;
    if (length > hash_budget) return true;
    hash_budget -= length;
    // The payload is hashed in pieces read beside the window.
    scratch.resize(std::min<size_t>(length, ChunkReader::kChunkBytes));
    uint32_t sum = 0;
    for (uint64_t at = p + kWalFramePrefixBytes, left = length; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, scratch.size()));
      auto read = file.read_at(at, {scratch.data(), n});
      if (!read) return Err(wal_read_error(path, at, read.error()));
      if (*read < n) return false;  // the file shrank under the search
      sum = crc32_ieee({scratch.data(), n}, sum);
      at += n;
      left -= n;
    }
    if (sum == crc) return true;
  }
  return false;
}

// Records of a batch left open lie beyond the trusted length; application
// drops them.
Result<WalScanResult> scan_wal_frames(const ReadableFile& file, const std::string& path, WalRecordSink sink) {
  WalScanResult scan = VS_TRY(scan_wal_file(file, path, sink));
  if (scan.stop == WalScanStop::UndecodableRecord || scan.stop == WalScanStop::CounterAtMaximum) {
    return Err(EngineError::corrupt_wal(wal_scan_stop_text(scan)));
  }
  return scan;
}

std::string wal_scan_stop_text(const WalScanResult& scan) {
  switch (scan.stop) {
    case WalScanStop::EndOfFile: return "";
    case WalScanStop::OpenBatchAtEnd: return "incomplete WAL atomic batch at end of file";
    case WalScanStop::PartialLength: return "partial WAL frame length at end of file";
    case WalScanStop::ZeroLength: return "zero-length WAL frame";
    case WalScanStop::LengthTooLarge:
      return fmt::format("WAL frame payload length {} exceeds maximum {}", scan.frame_length, kWalMaxFrameLength);
    case WalScanStop::PartialCrc: return "partial WAL frame CRC at end of file";
    case WalScanStop::PartialPayload: return "partial WAL frame payload at end of file";
    case WalScanStop::CrcMismatch: return "WAL frame CRC mismatch";
    case WalScanStop::MissingSequence: return "WAL frame is missing engine sequence prefix";
    case WalScanStop::MalformedMarker: return "malformed WAL atomic marker";
    case WalScanStop::UnknownTag: return "unknown WAL operation tag";
    case WalScanStop::UndecodableRecord:
    case WalScanStop::UndecodableInBatch: return fmt::format("failed to decode WAL record: {}", scan.detail);
    case WalScanStop::CounterAtMaximum: return scan.detail;
    case WalScanStop::NestedBegin: return "nested WAL atomic batch begin";
    case WalScanStop::MalformedBegin: return "malformed WAL atomic batch begin marker";
    case WalScanStop::CommitWithoutBegin: return "WAL atomic batch commit without begin";
    case WalScanStop::CommitMismatch: return "WAL atomic batch commit does not match begin";
    case WalScanStop::BatchNotContiguous: return "WAL atomic batch sequence is not contiguous";
  }
  return "unknown WAL scan stop";
}

}  // namespace velstrand
