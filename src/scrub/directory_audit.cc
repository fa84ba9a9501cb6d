// The audit of a database directory named by its path, without opening the
// database.
#include "scrub/directory_audit.h"

#include <algorithm>
#include <optional>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/decimal_text.h"
#include "core/msgpack.h"
#include "manifest/manifest_json.h"
#include "manifest/manifest_load.h"
#include "scrub/component_scrub.h"
#include "scrub/segment_scrub.h"
#include "scrub/wal_scan.h"
#include "segment/format/segment_manifest.h"
#include "util/cpu_pool.h"
#include "util/hash.h"
#include "util/utf8.h"
#include "wal/wal_format.h"

namespace velstrand {

namespace {

// Checks a database directory from its files alone and gathers what it finds in one
// DatabaseScrubReport. scrub_database_path picks a manifest through select_candidate; that
// manifest drives the segment and WAL checks and supplies the names against which directory
// listings are matched. Names that match nothing become orphans, and the manifest is read again at
// the end to see whether it changed meanwhile. A damaged manifest candidate becomes a finding and
// not an Err. With no usable manifest the orphan passes still run and treat every segment and WAL
// name as unreferenced.
constexpr std::string_view kSegmentsDirName = "segments";

struct Candidate {
  ManifestCandidate which;
  std::string name;
};

// The manifest the audit goes by. Path, length and digest belong to the raw bytes as first read,
// so that the end of scrub_database_path can compare the file with them; the state is the decoded
// form after normalising.
struct Selected {
  ManifestCandidate which;
  std::string name;
  std::string path;
  ManifestState state;
  uint64_t len = 0;
  Sha256Digest sha{};
};

// Takes the first candidate, in the order current, tmp, prev, that can be read, decoded,
// normalised and validated. One that fails leaves an Error finding and the next is tried; an
// absent one gets no finding of its own. If manifest.current is missing and manifest.tmp is good,
// this adds just the ManifestFallbackUsed warning.
std::optional<Selected> select_candidate(Env& env, const std::string& dir, DatabaseScrubReport& report) {
  const Candidate candidates[] = {
      {ManifestCandidate::Current, std::string(manifest_candidate_file(ManifestCandidate::Current))},
      {ManifestCandidate::Tmp, std::string(manifest_candidate_file(ManifestCandidate::Tmp))},
      {ManifestCandidate::Prev, std::string(manifest_candidate_file(ManifestCandidate::Prev))},
  };
  for (size_t i = 0; i < std::size(candidates); ++i) {
    const Candidate& c = candidates[i];
    const std::string path = join_path(dir, c.name);
    auto bytes = read_file_for_scrub(env, path);
    if (!bytes) {
      if (is_not_found(bytes.error())) continue;
      report.findings.push_back({c.name, DatabaseScrubFindingType::ManifestFileInvalid, ScrubSeverity::Error,
                                 fmt::format("cannot read {}: {}", c.name, scrub_error_text(bytes.error()))});
      continue;
    }
    auto state = [&]() -> Result<ManifestState> {
      ManifestState s = VS_TRY(decode_manifest_json_for_scrub(*bytes));
      VS_TRY(normalize_schema_manifest(s));
      VS_TRY(validate_manifest_state(s));
      return s;
    }();
    if (!state) {
      report.findings.push_back({c.name, DatabaseScrubFindingType::ManifestFileInvalid, ScrubSeverity::Error,
                                 fmt::format("{} is invalid: {}", c.name, state.error().to_string())});
      continue;
    }
    if (i > 0) {
      report.findings.push_back(
          {"manifest", DatabaseScrubFindingType::ManifestFallbackUsed, ScrubSeverity::Warning,
           fmt::format("selected {} after an earlier manifest candidate was absent or invalid", c.name)});
    }
    return Selected{c.which, c.name, path, *std::move(state), bytes->size(), sha256(*bytes)};
  }
  return std::nullopt;
}

// The raw path goes to the file system and the text path into the report, since a name whose
// invalid bytes were replaced could no longer be opened. The id is empty when the rest of the name
// does not parse as a decimal number.
struct Orphan {
  std::optional<uint64_t> segment_id;
  std::string raw_path;  // opened by its bytes
  std::string path;      // as text
};

// Reports one unreferenced segment directory and, if the options ask for it, checks its
// components. A checked orphan gets exactly one further finding of its own in the report:
// OrphanSegmentScrubSkipped when its segment manifest cannot be read, otherwise
// OrphanSegmentUnpinned.
void audit_orphan(Env& env, const Orphan& orphan, const ScrubPathOptions& options,
                  DatabaseScrubReport& report) {
  report.findings.push_back({"segment", DatabaseScrubFindingType::OrphanSegment, ScrubSeverity::Warning,
                             fmt::format("segment artifact is not referenced by the selected manifest: {}",
                                         orphan.path)});
  if (!options.include_orphan_segments) return;
  OrphanSegmentScrubResult result;
  result.segment_id = orphan.segment_id;
  result.path = orphan.path;
  result.semantic_checks_skipped = true;
  // Moves `result` into the report, so nothing may use `result` after a call; the caller returns
  // at once.
  auto skipped = [&](std::string kind, ComponentScrubFindingType type, std::string detail) {
    result.findings.push_back({std::move(kind), type, std::move(detail)});
    report.findings.push_back({"segment", DatabaseScrubFindingType::OrphanSegmentScrubSkipped,
                               ScrubSeverity::Warning,
                               fmt::format("orphan segment could not be component-scrubbed: {}", orphan.path)});
    report.orphan_segments.push_back(std::move(result));
  };
  auto manifest = read_segment_manifest_for_scrub(env, orphan.raw_path);
  if (!manifest) {
    ComponentScrubFinding f = std::move(manifest).error();
    return skipped(std::move(f.component_kind), f.finding_type, std::move(f.detail));
  }
  PackedScrubOutcome packed = scrub_component_payloads(env, orphan.raw_path, *manifest, result.bytes_digested);
  result.components_ok += packed.components_ok;
  for (auto& f : packed.findings) result.findings.push_back(std::move(f));
  for (const ComponentRecord& record : manifest->components) {
    if (!is_external_component_file(record)) continue;
    auto found = scrub_external_component(env, orphan.raw_path, record, *manifest, result.bytes_digested);
    result.add_component(found);
  }
  report.findings.push_back(
      {"segment", DatabaseScrubFindingType::OrphanSegmentUnpinned, ScrubSeverity::Warning,
       fmt::format("orphan segment was component-scrubbed without root manifest semantic checks: {}",
                   orphan.path)});
  report.add(result);
  report.orphan_segments.push_back(std::move(result));
}

// Passes each unreferenced seg_ directory to audit_orphan. A listing that fails ends the pass
// without a finding, and symbolic links are neither reported nor followed.
void audit_orphan_segments(Env& env, const std::string& dir, const std::optional<Selected>& selected,
                           const ScrubPathOptions& options, DatabaseScrubReport& report) {
  const std::string segments_dir = join_path(dir, std::string(kSegmentsDirName));
  auto entries = env.list_dir(segments_dir);
  if (!entries) return;
  // A listed segment is matched by the exact name its directory has.
  absl::flat_hash_set<std::string> listed;
  if (selected) {
    // Ids are padded to at least four digits: 7 gives seg_0007 and 12345 gives seg_12345.
    for (const SegmentInfo& s : selected->state.segments) listed.insert(fmt::format("seg_{:04}", s.id));
  }
  std::vector<Orphan> orphans;
  for (const DirEntry& e : *entries) {
    if (!e.is_dir || e.is_symlink) continue;
    const std::string text = lossy_utf8(e.name);
    std::string_view rest = text;
    if (!rest.starts_with("seg_")) continue;
    rest.remove_prefix(4);
    bool temporary = false;
    if (rest.size() >= 4 && rest.ends_with(".tmp")) {
      rest.remove_suffix(4);
      temporary = true;
    }
    std::optional<uint64_t> id = parse_u64_decimal_text(rest);
    // The raw name must match exactly: with segment 7 in the manifest, seg_7 and seg_0007.tmp are
    // still orphans. The text form would not do here, as different raw names can give the same
    // text.
    if (id && !temporary && listed.contains(e.name)) continue;
    orphans.push_back({id, join_path(segments_dir, e.name), join_path(segments_dir, text)});
  }
  // Sorting by raw path keeps the order of the findings independent of the order in which the
  // directory was listed.
  std::sort(orphans.begin(), orphans.end(),
            [](const Orphan& a, const Orphan& b) { return a.raw_path < b.raw_path; });
  for (const Orphan& o : orphans) audit_orphan(env, o, options, report);
}

// Reports files named wal_*.wal that belong to no expected generation, without opening them.
// `expected` is empty when no manifest was selected, and then every such file is reported.
void audit_orphan_wals(Env& env, const std::string& dir, const absl::flat_hash_set<uint64_t>& expected,
                       DatabaseScrubReport& report) {
  auto entries = env.list_dir(dir);
  if (!entries) return;
  absl::flat_hash_set<std::string> names;
  for (uint64_t g : expected) names.insert(wal_generation_file_name(g));
  std::vector<std::pair<std::string, std::string>> orphans;  // raw path, text path
  for (const DirEntry& e : *entries) {
    if (e.is_dir || e.is_symlink) continue;
    const std::string text = lossy_utf8(e.name);
    if (text.size() < 8 || !text.starts_with("wal_") || !text.ends_with(".wal")) continue;
    // Matched by the exact name the generation's file has.
    if (names.contains(e.name)) continue;
    orphans.emplace_back(join_path(dir, e.name), join_path(dir, text));
  }
  std::sort(orphans.begin(), orphans.end());
  for (const auto& [raw, text] : orphans) {
    report.findings.push_back({"wal", DatabaseScrubFindingType::OrphanWal, ScrubSeverity::Warning,
                               fmt::format("WAL artifact is not referenced by the selected manifest: {}", text)});
  }
}

}  // namespace

// Copies valid sequences whole and replaces invalid bytes one at a time, so the bytes 61 ff fe 62
// become an a, two replacement characters and a b.
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<ManifestState> decode_manifest_json_for_scrub(std::span<const uint8_t> bytes) {
  auto state = decode_manifest_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!state) return Err(EngineError::manifest(fmt::format("parse: {}", state.error().to_string())));
  return *std::move(state);
}

Result<DatabaseScrubReport> scrub_database_path(Env& env, const std::string& path,
                                                const ScrubPathOptions& options) {
  // The segments are checked on the CPU pool's workers: where no open has
  // started them, they start here, and a thread that cannot start fails
  // this call rather than leaving the check serial without a word.
  VS_TRY(start_shared_cpu_pool());
  const auto start = std::chrono::steady_clock::now();
  auto st = env.stat(path);
  if (!st) {
    if (is_not_found(st.error())) {
      return Err(EngineError::database_not_found(fmt::format("database path does not exist: {}", path)));
    }
    return Err(st.error());
  }
  if (!st->is_dir) {
    return Err(EngineError::invalid_operation(fmt::format("database path is not a directory: {}", path)));
  }
  // The listing itself is not used. It turns a directory that cannot be listed into an error here,
  // since the orphan passes below return quietly when their own listing fails.
  VS_TRY(env.list_dir(path));

  DatabaseScrubReport report;
  std::optional<Selected> selected = select_candidate(env, path, report);
  absl::flat_hash_set<uint64_t> expected_generations;
  if (!selected) {
    report.findings.push_back({"manifest", DatabaseScrubFindingType::ManifestMissing, ScrubSeverity::Error,
                               "no valid manifest could be selected from manifest.current, manifest.tmp, "
                               "or manifest.prev"});
  } else {
    const ManifestState& m = selected->state;
    report.manifest = ManifestScrubSummary{selected->which, m.segments.size(), m.pending_flush_epochs.size(),
                                           m.active_wal_generation_id, m.next_wal_generation_id};
    // The totals are copied while `segments` is still whole, then its segment list is moved out.
    // report.segments must be filled before the WAL scan, which takes it as an argument.
    ScrubReport segments = scrub_segments(env, path, m);
    report.totals() = segments;
    report.segments = std::move(segments.segments);

    // One reference for the active generation, without epoch or segment, and one for each pending
    // flush epoch. An epoch in a state other than FrozenPendingFlush is taken as
    // PublishedPendingRetire.
    std::vector<WalScrubReference> refs;
    refs.push_back({m.active_wal_generation_id, WalScrubRole::Active, std::nullopt, std::nullopt});
    for (const FlushEpochMeta& e : m.pending_flush_epochs) {
      refs.push_back({e.wal_generation_id,
                      e.state == FlushEpochState::FrozenPendingFlush ? WalScrubRole::FrozenPendingFlush
                                                                     : WalScrubRole::PublishedPendingRetire,
                      e.epoch_id, e.segment_id});
    }
    // Filled even when validate_wal is off, because the orphan pass needs the set either way. Two
    // references to the same generation leave one entry.
    for (const WalScrubReference& r : refs) expected_generations.insert(r.generation_id);
    if (options.validate_wal) {
      report.wal_generations = scan_wal_generation_for_scrub(env, path, m, report.segments, refs);
      for (const WalScrubResult& w : report.wal_generations) {
        // Copied, not moved: the findings stay with their generation as well as in the report's
        // own list.
        report.findings.insert(report.findings.end(), w.findings.begin(), w.findings.end());
        report.total_wal_records_checked += w.records_checked;
        report.total_wal_bytes_checked += w.bytes_checked;
      }
    }
  }
  audit_orphan_segments(env, path, selected, options, report);
  audit_orphan_wals(env, path, expected_generations, report);

  // Runs after the other checks so that it covers the time they took. The digest catches a rewrite
  // of equal length, for which the message shows the same number twice, as in 512->512. A file
  // renamed away since it was selected gives the reread finding instead.
  if (options.check_manifest_stability && selected) {
    auto again = read_file_for_scrub(env, selected->path);
    if (!again) {
      report.findings.push_back({"manifest", DatabaseScrubFindingType::ManifestChangedDuringScrub,
                                 ScrubSeverity::Warning,
                                 fmt::format("selected manifest {} could not be reread at end of scrub: {}",
                                             selected->name, scrub_error_text(again.error()))});
    } else if (again->size() != selected->len || sha256(*again) != selected->sha) {
      report.findings.push_back({"manifest", DatabaseScrubFindingType::ManifestChangedDuringScrub,
                                 ScrubSeverity::Warning,
                                 fmt::format("selected manifest {} changed during scrub: length {}->{}",
                                             selected->name, selected->len, again->size())});
    }
  }
  report.duration_ms = elapsed_ms(start, std::chrono::steady_clock::now());
  return report;
}

}  // namespace velstrand
