// The audit of the segments a database manifest lists.
#include "scrub/segment_scrub.h"

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "scrub/component_scrub.h"
#include "scrub/node_semantic_scrub.h"
#include "segment/format/segment_manifest_validate.h"
#include "util/cpu_pool.h"
#include "util/parallel.h"

namespace velstrand {

Result<std::vector<uint8_t>> read_file_for_scrub(Env& env, const std::string& path) {
  auto file = VS_TRY(env.open_regular_readable(path));
  // Grown as the bytes arrive, never reserved by the size the file claims.
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(kScrubReadChunk);
  uint64_t pos = 0;
  while (true) {
    size_t got = VS_TRY(file->read_at(pos, chunk));
    if (got == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(got));
    pos += got;
    if (got < chunk.size()) break;  // short only at the end of the file
  }
  return out;
}

namespace {

// The segment manifest's generation as the directory holds it now, if it
// reads and decodes.
std::optional<uint64_t> current_segment_generation(Env& env, const std::string& dir) {
  auto bytes = read_file_for_scrub(env, join_path(dir, std::string(kSegmentManifestFileName)));
  if (!bytes) return std::nullopt;
  auto m = decode_segment_manifest(*bytes);
  if (!m) return std::nullopt;
  return m->generation;
}

}  // namespace

std::expected<SegmentComponentManifest, ComponentScrubFinding> read_segment_manifest_for_scrub(
    Env& env, const std::string& dir) {
  auto unreadable = [](ComponentScrubFindingType type, std::string detail) {
    return std::unexpected(ComponentScrubFinding{"segment_manifest", type, std::move(detail)});
  };
  auto bytes = read_file_for_scrub(env, join_path(dir, std::string(kSegmentManifestFileName)));
  if (!bytes) {
    return unreadable(ComponentScrubFindingType::FileMissing,
                      fmt::format("cannot read segment manifest: {}", scrub_error_text(bytes.error())));
  }
  auto manifest = decode_segment_manifest(*bytes);
  if (!manifest) {
    return unreadable(ComponentScrubFindingType::IoError,
                      fmt::format("cannot decode segment manifest: {}", manifest.error().to_string()));
  }
  return std::move(*manifest);
}

namespace {

// One pass over the segment; `generation` is set to the segment manifest
// generation the pass audited, when it got that far.
SegmentScrubResult scrub_segment_once(Env& env, const std::string& db_dir, const ManifestState& manifest,
                                      const SegmentInfo& info, std::optional<uint64_t>& generation) {
  SegmentScrubResult result;
  result.segment_id = info.id;
  const std::string dir = segment_dir_path(db_dir, info.id);
  auto single = [&](std::string kind, ComponentScrubFindingType type, std::string detail) {
    result.findings.push_back({std::move(kind), type, std::move(detail)});
    return result;
  };

  auto st = env.stat(dir);
  if (!st) {
    if (is_not_found(st.error())) {
      return single("segment", ComponentScrubFindingType::FileMissing,
                    fmt::format("segment directory does not exist: {}", dir));
    }
    return single("segment", ComponentScrubFindingType::FileMissing,
                  fmt::format("cannot stat segment directory {}: {}", dir, scrub_error_text(st.error())));
  }
  auto seg_manifest = read_segment_manifest_for_scrub(env, dir);
  if (!seg_manifest) {
    result.findings.push_back(std::move(seg_manifest).error());
    return result;
  }
  generation = seg_manifest->generation;
  if (auto root = verify_segment_manifest_root(info, *seg_manifest); !root) {
    result.findings.push_back({"segment", ComponentScrubFindingType::SegmentIdentityMismatch,
                               root.error().message()});
  }
  // The container's digest, each component file's digest and the semantic
  // pass read the segment independently: they run side by side (every
  // component file is a task of its own, its digest a stream of its own),
  // their findings kept in record order, then the semantic pass's.
  std::vector<const ComponentRecord*> external_records;
  for (const ComponentRecord& record : seg_manifest->components) {
    if (is_external_component_file(record)) external_records.push_back(&record);
  }
  PackedScrubOutcome packed;
  std::vector<std::vector<ComponentScrubFinding>> external(external_records.size());
  std::vector<uint64_t> external_digested(external_records.size(), 0);
  std::vector<ComponentScrubFinding> semantic;
  {
    par::TaskGroup group;
    group.run([&] { semantic = scrub_semantic_checks(env, dir, manifest, info); });
    for (size_t i = 0; i < external_records.size(); ++i) {
      group.run([&, i] {
        external[i] = scrub_external_component(env, dir, *external_records[i], *seg_manifest,
                                               external_digested[i]);
      });
    }
    packed = scrub_component_payloads(env, dir, *seg_manifest, result.bytes_digested);
    group.wait();
  }
  for (uint64_t n : external_digested) result.bytes_digested += n;
  result.components_ok += packed.components_ok;
  for (auto& f : packed.findings) result.findings.push_back(std::move(f));
  for (auto& found : external) result.add_component(found);
  result.add_component(semantic);
  return result;
}

}  // namespace

SegmentScrubResult scrub_segment(Env& env, const std::string& db_dir, const ManifestState& manifest,
                                 const SegmentInfo& info) {
  // An open database refreshes a segment's statistics and sidecars by
  // publishing a new segment manifest generation and removing the files the
  // old one listed. A pass that read the old list while that happened finds
  // those files gone: when the generation moved under a pass with findings,
  // the segment is audited again (generations only grow, so this ends).
  constexpr int kPasses = 4;
  const std::string dir = segment_dir_path(db_dir, info.id);
  for (int pass = 1;; ++pass) {
    std::optional<uint64_t> generation;
    SegmentScrubResult result = scrub_segment_once(env, db_dir, manifest, info, generation);
    if (pass == kPasses || result.findings.empty() || !generation) return result;
    const std::optional<uint64_t> now = current_segment_generation(env, dir);
    if (!now || *now == *generation) return result;
  }
}

ScrubReport scrub_segments(Env& env, const std::string& db_dir, const ManifestState& manifest) {
  const auto start = std::chrono::steady_clock::now();
  ScrubReport report;
  report.segments.resize(manifest.segments.size());
  if (!manifest.segments.empty()) {
    // Each segment's audit waits on its own tasks (the next piece read, the
    // range digests); isolated, a waiting thread takes only those, never a
    // whole other segment, which would hold this segment's container digest
    // (the longest chain of the audit) until that other one ended.
    shared_cpu_pool().parallel_for(0, manifest.segments.size(), [&](size_t i) {
      par::isolate([&] { report.segments[i] = scrub_segment(env, db_dir, manifest, manifest.segments[i]); });
    });
  }
  for (const SegmentScrubResult& s : report.segments) report.add(s);
  report.duration_ms = elapsed_ms(start, std::chrono::steady_clock::now());
  return report;
}

}  // namespace velstrand
