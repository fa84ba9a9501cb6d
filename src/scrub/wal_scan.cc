#include "scrub/wal_scan.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "scrub/component_scrub.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "wal/wal_format.h"

namespace velstrand {

namespace {

enum class Outcome : uint8_t { Clean, Recoverable, Corrupt };

struct FileScan {
  Outcome outcome = Outcome::Clean;
  std::string message;
  uint64_t file_len = 0;
  uint64_t durable_len = 0;
  uint64_t records_checked = 0;
  uint64_t bytes_checked = 0;
};

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t le64(const uint8_t* p) {
  return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32;
}

// Reads up to `n` bytes at `pos`, as many as the file still has.
struct Reader {
  const ReadableFile& file;
  uint64_t pos = 0;
  uint64_t* counted;
  Result<size_t> read(std::span<uint8_t> out) {
    size_t got = VS_TRY(file.read_at(pos, out));
    pos += got;
    *counted += got;
    return got;
  }
};

void scan_frames(const ReadableFile& file, FileScan& s) {
  auto stop = [&](Outcome o, std::string m) {
    s.outcome = o;
    s.message = std::move(m);
  };
  Reader r{file, 0, &s.bytes_checked};
  uint8_t header[kWalHeaderBytes];
  auto got = r.read(header);
  if (!got) return stop(Outcome::Corrupt, fmt::format("I/O error reading WAL header: {}", scrub_error_text(got.error())));
  if (*got < kWalHeaderBytes) return stop(Outcome::Corrupt, "WAL file too small for header");
  if (auto h = check_wal_header(header); !h) return stop(Outcome::Corrupt, h.error().to_string());
  s.durable_len = kWalHeaderBytes;
  uint64_t offset = kWalHeaderBytes;

  struct Batch {
    EngineSeq first_seq;
    uint32_t op_count;
    uint32_t seen;
  };
  std::optional<Batch> batch;
  std::vector<uint8_t> payload;
  while (true) {
    uint8_t len_bytes[4];
    got = r.read(len_bytes);
    if (!got) return stop(Outcome::Corrupt, fmt::format("I/O error reading WAL frame length: {}", scrub_error_text(got.error())));
    if (*got == 0) {
      if (batch) return stop(Outcome::Recoverable, "incomplete WAL atomic batch at end of file");
      return;
    }
    if (*got < 4) return stop(Outcome::Recoverable, "partial WAL frame length at end of file");
    const uint32_t length = le32(len_bytes);
    if (length == 0) return stop(Outcome::Recoverable, "zero-length WAL frame");
    if (length > kWalMaxFrameLength) {
      return stop(Outcome::Recoverable, fmt::format("WAL frame payload length {} exceeds maximum {}", length,
                                                    kWalMaxFrameLength));
    }
    uint8_t crc_bytes[4];
    got = r.read(crc_bytes);
    if (!got) return stop(Outcome::Corrupt, fmt::format("I/O error reading WAL frame CRC: {}", scrub_error_text(got.error())));
    if (*got < 4) return stop(Outcome::Recoverable, "partial WAL frame CRC at end of file");
    // Never more than the file holds, whatever the length claims: a
    // shorter rest is a torn tail.
    const uint64_t left = s.file_len > r.pos ? s.file_len - r.pos : 0;
    payload.resize(static_cast<size_t>(std::min<uint64_t>(length, left)));
    got = r.read(payload);
    if (!got) return stop(Outcome::Corrupt, fmt::format("I/O error reading WAL frame payload: {}", scrub_error_text(got.error())));
    if (*got < length) return stop(Outcome::Recoverable, "partial WAL frame payload at end of file");
    std::span<const uint8_t> frame(payload.data(), length);
    if (crc32_ieee(frame) != le32(crc_bytes)) return stop(Outcome::Recoverable, "WAL frame CRC mismatch");
    if (frame.size() < 8) return stop(Outcome::Recoverable, "WAL frame is missing engine sequence prefix");
    const EngineSeq seq = le64(frame.data());
    auto op = decode_wal_op(frame.subspan(8));
    if (!op) {
      std::optional<uint8_t> tag;
      if (frame.size() > 8) tag = frame[8];
      if (tag && (*tag == 7 || *tag == 8)) return stop(Outcome::Recoverable, "malformed WAL atomic marker");
      if (!tag || *tag == 0 || *tag > 8) return stop(Outcome::Recoverable, "unknown WAL operation tag");
      return stop(Outcome::Corrupt, fmt::format("failed to decode WAL record: {}", op.error().to_string()));
    }
    offset += uint64_t{length} + 8;
    if (const auto* begin = std::get_if<WalBeginAtomicBatch>(&*op)) {
      if (batch) return stop(Outcome::Recoverable, "nested WAL atomic batch begin");
      if (begin->first_seq == 0 || begin->op_count < 2) {
        return stop(Outcome::Recoverable, "malformed WAL atomic batch begin marker");
      }
      batch = Batch{begin->first_seq, begin->op_count, 0};
    } else if (const auto* commit = std::get_if<WalCommitAtomicBatch>(&*op)) {
      if (!batch) return stop(Outcome::Recoverable, "WAL atomic batch commit without begin");
      if (commit->first_seq != batch->first_seq || commit->op_count != batch->op_count ||
          batch->seen != batch->op_count) {
        return stop(Outcome::Recoverable, "WAL atomic batch commit does not match begin");
      }
      batch.reset();
      s.durable_len = offset;
    } else if (batch) {
      const bool overflow = batch->first_seq > std::numeric_limits<EngineSeq>::max() - batch->seen;
      if (batch->seen >= batch->op_count || overflow || seq != batch->first_seq + batch->seen) {
        return stop(Outcome::Recoverable, "WAL atomic batch sequence is not contiguous");
      }
      ++batch->seen;
    } else {
      s.durable_len = offset;
    }
    ++s.records_checked;
  }
}

}  // namespace

std::vector<WalScrubResult> scan_wal_generation_for_scrub(Env& env, const std::string& db_dir,
                                                          const ManifestState& manifest,
                                                          std::span<const SegmentScrubResult> segments,
                                                          std::span<const WalScrubReference> refs) {
  // Role conflicts: a generation that the manifest names in two roles.
  absl::flat_hash_map<uint64_t, std::vector<WalScrubRole>> roles;
  for (const WalScrubReference& ref : refs) {
    auto& list = roles[ref.generation_id];
    if (std::find(list.begin(), list.end(), ref.role) == list.end()) list.push_back(ref.role);
  }
  const bool any_frozen = std::any_of(
      manifest.pending_flush_epochs.begin(), manifest.pending_flush_epochs.end(),
      [](const FlushEpochMeta& e) { return e.state == FlushEpochState::FrozenPendingFlush; });
  auto segment_sound = [&](const WalScrubReference& ref) {
    if (!ref.segment_id) return false;
    bool listed = std::any_of(manifest.segments.begin(), manifest.segments.end(),
                              [&](const SegmentInfo& s) { return s.id == *ref.segment_id; });
    if (!listed) return false;
    for (const SegmentScrubResult& r : segments) {
      if (r.segment_id == *ref.segment_id) return r.findings.empty();
    }
    return false;
  };
  auto graded_absent = [&](const WalScrubReference& ref) {
    switch (ref.role) {
      case WalScrubRole::PublishedPendingRetire:
        return segment_sound(ref) ? ScrubSeverity::Warning : ScrubSeverity::Error;
      case WalScrubRole::FrozenPendingFlush: return ScrubSeverity::Error;
      case WalScrubRole::Active: return any_frozen ? ScrubSeverity::Error : ScrubSeverity::Warning;
    }
    return ScrubSeverity::Error;
  };
  auto graded_damaged = [&](const WalScrubReference& ref) {
    if (ref.role == WalScrubRole::PublishedPendingRetire) {
      return segment_sound(ref) ? ScrubSeverity::Warning : ScrubSeverity::Error;
    }
    return ScrubSeverity::Error;
  };

  std::vector<WalScrubResult> results;
  results.reserve(refs.size());
  for (const WalScrubReference& ref : refs) {
    WalScrubResult res;
    res.generation_id = ref.generation_id;
    res.role = ref.role;
    res.epoch_id = ref.epoch_id;
    res.segment_id = ref.segment_id;
    const std::string name = wal_generation_file_name(ref.generation_id);
    const std::string path = join_path(db_dir, name);
    auto add = [&](DatabaseScrubFindingType type, ScrubSeverity sev, std::string detail) {
      res.findings.push_back({name, type, sev, std::move(detail)});
    };

    auto st = env.stat(path);
    if (!st) {
      if (is_not_found(st.error())) {
        add(DatabaseScrubFindingType::WalMissing, graded_absent(ref),
            fmt::format("manifest references missing WAL generation {} at {}", ref.generation_id, path));
      } else {
        add(DatabaseScrubFindingType::WalCorrupt, graded_damaged(ref),
            fmt::format("cannot stat WAL generation {} at {}: {}", ref.generation_id, path,
                        scrub_error_text(st.error())));
      }
    } else {
      FileScan scan;
      auto again = env.stat(path);
      if (!again) {
        if (is_not_found(again.error())) {
          add(DatabaseScrubFindingType::WalMissing, graded_absent(ref),
              fmt::format("manifest references missing WAL generation {} at {}", ref.generation_id, path));
        } else {
          scan.outcome = Outcome::Corrupt;
          scan.message = fmt::format("cannot stat WAL file: {}", scrub_error_text(again.error()));
        }
      } else {
        scan.file_len = again->size;
        if (scan.file_len > 0 && scan.file_len < kWalHeaderBytes) {
          scan.outcome = Outcome::Corrupt;
          scan.message = "WAL file too small for header";
          scan.bytes_checked = scan.file_len;
        } else if (scan.file_len > 0) {
          auto file = env.open_regular_readable(path);
          if (!file) {
            scan.outcome = Outcome::Corrupt;
            scan.message = fmt::format("cannot open WAL file: {}", scrub_error_text(file.error()));
          } else {
            scan_frames(**file, scan);
          }
        }
      }
      res.file_len = scan.file_len;
      res.durable_len = scan.durable_len;
      res.trailing_bytes = scan.file_len > scan.durable_len ? scan.file_len - scan.durable_len : 0;
      res.records_checked = scan.records_checked;
      res.bytes_checked = scan.bytes_checked;
      if (scan.file_len == 0 && again) {
        add(DatabaseScrubFindingType::WalMissing, graded_absent(ref),
            fmt::format("WAL generation {} exists but is zero bytes", ref.generation_id));
      }
      if (scan.outcome == Outcome::Recoverable) {
        add(DatabaseScrubFindingType::WalTrailingBytes, ScrubSeverity::Warning,
            fmt::format("WAL generation {} has recoverable trailing bytes after durable offset {}: {}",
                        ref.generation_id, scan.durable_len, scan.message));
      } else if (scan.outcome == Outcome::Corrupt) {
        add(DatabaseScrubFindingType::WalCorrupt, graded_damaged(ref),
            fmt::format("WAL generation {} is corrupt: {}", ref.generation_id, scan.message));
      }
    }
    const auto& gen_roles = roles[ref.generation_id];
    if (gen_roles.size() >= 2) {
      std::string names;
      for (size_t i = 0; i < gen_roles.size(); ++i) {
        if (i > 0) names += ", ";
        names += wal_role_name(gen_roles[i]);
      }
      add(DatabaseScrubFindingType::WalCorrupt, ScrubSeverity::Error,
          fmt::format("WAL generation {} is referenced by multiple manifest roles: {}", ref.generation_id,
                      names));
    }
    results.push_back(std::move(res));
  }
  return results;
}

}  // namespace velstrand
