// The audit of a database's WAL generations: each file stat-ed, its header
// checked and its frames read by the scan replay uses, each problem graded
// by the generation's role.
#include "scrub/wal_scan.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "scrub/component_scrub.h"
#include "wal/wal_format.h"
#include "wal/wal_reader.h"

namespace velstrand {

namespace {

// Audits WAL generations one reference at a time and returns one result per reference, in the
// order given. For each, GenerationAudit stats the file, lets scan_frames fill a FileScan, and
// turns that outcome into findings whose severity mostly comes from RoleGrader. The grader reads
// the finished segment results, so the segments have to be audited before this runs. Role
// conflicts are gathered over all references first, because a later reference can conflict with an
// earlier one.
enum class Outcome : uint8_t { Clean, Recoverable, Corrupt };

// The lengths start at zero and are raised only as far as the scan gets. A file whose header is
// never accepted therefore keeps durable_len 0, and its whole length is reported as trailing.
struct FileScan {
  Outcome outcome = Outcome::Clean;
  std::string message;
  uint64_t file_len = 0;
  uint64_t durable_len = 0;
  uint64_t records_checked = 0;
  uint64_t bytes_checked = 0;
};

// The header checked here, then the frames through the WAL reader's scan,
// the one that replay runs: the audit trusts exactly the bytes replay
// trusts, and grades where the scan stopped. A data record that does not
// decode is damage, not a torn tail, inside a batch too.
void scan_frames(const ReadableFile& file, const std::string& path, FileScan& s) {
  // Changes only the outcome and message, so counters already stored in `s` survive an early exit.
  auto stop = [&](Outcome o, std::string m) {
    s.outcome = o;
    s.message = std::move(m);
  };
  uint8_t header[kWalHeaderBytes];
  auto got = file.read_at(0, header);
  if (!got) return stop(Outcome::Corrupt, fmt::format("I/O error reading WAL header: {}", scrub_error_text(got.error())));
  s.bytes_checked = *got;
  // The caller has already tested the stat-ed size, but the file can shrink before this read. Only
  // the first `*got` bytes of the buffer are set, so the header check must not run on a short
  // read.
  if (*got < kWalHeaderBytes) return stop(Outcome::Corrupt, "WAL file too small for header");
  if (auto h = check_wal_header(header); !h) return stop(Outcome::Corrupt, h.error().to_string());
  // Set before the frame scan so that, if the scan returns an error, the accepted header still
  // counts as durable and only the bytes after it as trailing.
  s.durable_len = kWalHeaderBytes;
  // The callback accepts and drops each operation, since the audit wants only the scan's totals
  // and its stopping point.
  auto scan = scan_wal_file(file, path, [](SequencedWalOp&&) -> Result<void> { return {}; });
  if (!scan) {
    const EngineError& e = scan.error();
    if (e.is(EngineErrorKind::IoError)) {
      return stop(Outcome::Corrupt, fmt::format("I/O error reading WAL frames: {}", scrub_error_text(e)));
    }
    return stop(Outcome::Corrupt, scrub_error_text(e));
  }
  s.durable_len = scan->trusted_len;
  s.records_checked = scan->records;
  s.bytes_checked = scan->examined_len;
  switch (scan->stop) {
    case WalScanStop::EndOfFile: return;
    case WalScanStop::UndecodableRecord:
    case WalScanStop::UndecodableInBatch:
    case WalScanStop::CounterAtMaximum: return stop(Outcome::Corrupt, wal_scan_stop_text(*scan));
    // Any stop reason not named above lands here as recoverable, including one added to
    // WalScanStop later, so a new kind of real damage needs its own case in the Corrupt group.
    default: return stop(Outcome::Recoverable, wal_scan_stop_text(*scan));
  }
}

// How bad a missing or damaged generation is, by its role: a retired one
// whose segment is sound is only a warning, and so is a missing active one
// while no memtable waits on a flush.
class RoleGrader {
 public:
  // The manifest and the segment results are borrowed, not copied, and must outlive the grader.
  // The frozen-epoch test does not depend on the reference, so it is done once here.
  RoleGrader(const ManifestState& manifest, std::span<const SegmentScrubResult> segments)
      : manifest_(manifest),
        segments_(segments),
        any_frozen_(std::any_of(
            manifest.pending_flush_epochs.begin(), manifest.pending_flush_epochs.end(),
            [](const FlushEpochMeta& e) { return e.state == FlushEpochState::FrozenPendingFlush; })) {}

  ScrubSeverity absent(const WalScrubReference& ref) const {
    switch (ref.role) {
      case WalScrubRole::PublishedPendingRetire:
        return segment_sound(ref) ? ScrubSeverity::Warning : ScrubSeverity::Error;
      case WalScrubRole::FrozenPendingFlush: return ScrubSeverity::Error;
      case WalScrubRole::Active: return any_frozen_ ? ScrubSeverity::Error : ScrubSeverity::Warning;
    }
    // Reached only if the role holds a value outside the enumerators, which is then graded as the
    // worst case.
    return ScrubSeverity::Error;
  }

  // Stricter than absent() for the active generation: with no frozen epoch, a missing active file
  // is a Warning but a damaged one is still an Error.
  ScrubSeverity damaged(const WalScrubReference& ref) const {
    if (ref.role == WalScrubRole::PublishedPendingRetire) {
      return segment_sound(ref) ? ScrubSeverity::Warning : ScrubSeverity::Error;
    }
    return ScrubSeverity::Error;
  }

 private:
  // Sound means that the reference names a segment, the manifest lists it, and its audit result
  // has no findings. A segment without a result counts as unsound, so passing an empty span makes
  // every retired generation's problem an Error.
  bool segment_sound(const WalScrubReference& ref) const {
    if (!ref.segment_id) return false;
    bool listed = std::any_of(manifest_.segments.begin(), manifest_.segments.end(),
                              [&](const SegmentInfo& s) { return s.id == *ref.segment_id; });
    if (!listed) return false;
    for (const SegmentScrubResult& r : segments_) {
      if (r.segment_id == *ref.segment_id) return r.findings.empty();
    }
    return false;
  }

  const ManifestState& manifest_;
  std::span<const SegmentScrubResult> segments_;
  const bool any_frozen_;
};

// The working state for one reference. It holds references to the caller's `ref`, `grade` and
// `res`, so it must not outlive them, and `name` becomes the component kind of each finding it
// adds.
struct GenerationAudit {
  const WalScrubReference& ref;
  const RoleGrader& grade;
  std::string name;
  std::string path;
  WalScrubResult& res;

  void add(DatabaseScrubFindingType type, ScrubSeverity sev, std::string detail) {
    res.findings.push_back({name, type, sev, std::move(detail)});
  }
  void add_missing() {
    add(DatabaseScrubFindingType::WalMissing, grade.absent(ref),
        fmt::format("manifest references missing WAL generation {} at {}", ref.generation_id, path));
  }

  // The file is stat-ed twice: the first answers whether it exists, the
  // second (taken just before the read) gives the length the scan grades.
  void audit_file(Env& env) {
    auto st = env.stat(path);
    if (!st) {
      if (is_not_found(st.error())) {
        add_missing();
      } else {
        add(DatabaseScrubFindingType::WalCorrupt, grade.damaged(ref),
            fmt::format("cannot stat WAL generation {} at {}: {}", ref.generation_id, path,
                        scrub_error_text(st.error())));
      }
      return;
    }
    FileScan scan;
    auto again = env.stat(path);
    if (!again) {
      if (is_not_found(again.error())) {
        add_missing();
      } else {
        // Here file_len stays 0, so only the WalCorrupt finding below is added, with the severity
        // for damage rather than absence.
        scan.outcome = Outcome::Corrupt;
        scan.message = fmt::format("cannot stat WAL file: {}", scrub_error_text(again.error()));
      }
    } else {
      scan_contents(env, again->size, scan);
    }
    res.file_len = scan.file_len;
    res.durable_len = scan.durable_len;
    // The file can grow between the stat and the scan, so durable_len may exceed file_len, and a
    // plain subtraction would wrap. With file_len 1000, a durable_len of 900 gives 100 trailing
    // bytes and one of 1200 gives 0.
    res.trailing_bytes = scan.file_len > scan.durable_len ? scan.file_len - scan.durable_len : 0;
    res.records_checked = scan.records_checked;
    res.bytes_checked = scan.bytes_checked;
    // The `again` test matters because file_len is also 0 when the second stat failed. Without it,
    // a file that vanished between the two stats would get a second WalMissing finding.
    if (scan.file_len == 0 && again) {
      add(DatabaseScrubFindingType::WalMissing, grade.absent(ref),
          fmt::format("WAL generation {} exists but is zero bytes", ref.generation_id));
    }
    if (scan.outcome == Outcome::Recoverable) {
      add(DatabaseScrubFindingType::WalTrailingBytes, ScrubSeverity::Warning,
          fmt::format("WAL generation {} has recoverable trailing bytes after durable offset {}: {}",
                      ref.generation_id, scan.durable_len, scan.message));
    } else if (scan.outcome == Outcome::Corrupt) {
      add(DatabaseScrubFindingType::WalCorrupt, grade.damaged(ref),
          fmt::format("WAL generation {} is corrupt: {}", ref.generation_id, scan.message));
    }
  }

  void scan_contents(Env& env, uint64_t file_len, FileScan& scan) {
    scan.file_len = file_len;
    // Leaves the outcome Clean on purpose: audit_file reports an empty file as WalMissing, and a
    // Corrupt outcome would add a second finding for it.
    if (file_len == 0) return;
    if (file_len < kWalHeaderBytes) {
      scan.outcome = Outcome::Corrupt;
      scan.message = "WAL file too small for header";
      scan.bytes_checked = file_len;
      return;
    }
    auto file = env.open_regular_readable(path);
    if (!file) {
      scan.outcome = Outcome::Corrupt;
      scan.message = fmt::format("cannot open WAL file: {}", scrub_error_text(file.error()));
      return;
    }
    scan_frames(**file, path, scan);
  }

  // Expects roles already free of duplicates, so two entries mean a real conflict. If generation 7
  // is referenced as Active and as FrozenPendingFlush, both of its results carry this finding,
  // with the names in order of first reference.
  void audit_roles(const std::vector<WalScrubRole>& gen_roles) {
    if (gen_roles.size() < 2) return;
    std::string names;
    for (size_t i = 0; i < gen_roles.size(); ++i) {
      if (i > 0) names += ", ";
      names += wal_role_name(gen_roles[i]);
    }
    add(DatabaseScrubFindingType::WalCorrupt, ScrubSeverity::Error,
        fmt::format("WAL generation {} is referenced by multiple manifest roles: {}", ref.generation_id, names));
  }
};

}  // namespace

std::vector<WalScrubResult> scan_wal_generation_for_scrub(Env& env, const std::string& db_dir,
                                                          const ManifestState& manifest,
                                                          std::span<const SegmentScrubResult> segments,
                                                          std::span<const WalScrubReference> refs) {
  // Role conflicts: a generation that the manifest names in two roles.
  absl::flat_hash_map<uint64_t, std::vector<WalScrubRole>> roles;
  for (const WalScrubReference& ref : refs) {
    auto& list = roles[ref.generation_id];
    // Keeps each role once, so two references to a generation in the same role are not taken for a
    // conflict.
    if (std::find(list.begin(), list.end(), ref.role) == list.end()) list.push_back(ref.role);
  }
  const RoleGrader grade(manifest, segments);
  std::vector<WalScrubResult> results;
  results.reserve(refs.size());
  for (const WalScrubReference& ref : refs) {
    WalScrubResult res{ref};
    std::string name = wal_generation_file_name(ref.generation_id);
    std::string path = join_path(db_dir, name);
    // `path` was built from `name` on the line before, so `name` can be moved only now.
    GenerationAudit audit{ref, grade, std::move(name), std::move(path), res};
    audit.audit_file(env);
    audit.audit_roles(roles[ref.generation_id]);
    // The audit writes through its reference to `res`, so the result is moved out only after both
    // audit steps are done.
    results.push_back(std::move(res));
  }
  return results;
}

}  // namespace velstrand
