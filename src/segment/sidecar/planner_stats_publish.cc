// The refreshed planner statistics of a live segment, published once an index
// it carries a sidecar for has become Ready.
#include "segment/sidecar/planner_stats_publish.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "segment/format/component_kind.h"
#include "segment/format/component_list.h"
#include "segment/format/component_paths.h"
#include "segment/format/segment_manifest.h"
#include "segment/read/component_payload.h"
#include "segment/sidecar/compound_sidecar_build.h"
#include "segment/sidecar/compound_sidecar_components.h"
#include "segment/sidecar/planner_stats_component.h"
#include "segment/sidecar/property_sidecar_build.h"
#include "segment/sidecar/property_sidecar_components.h"
#include "segment/write/component_writer.h"

namespace velstrand {

namespace {

// Rebuilds a segment's planner statistics around one index and swaps them in through the manifest.
// The index's own statistics come from its sidecar once that has been checked, the previous
// statistics are read back as the stored record, and the refreshed image goes to a temporary file.
// The manifest is then read a second time; if its ids and generation still match the first read,
// the file is renamed and listed, and the old one is removed. A failure before the manifest write
// leaves the old manifest in place.
constexpr const char* kPlannerStatsFile = "planner_stats.dat";

std::string join(const std::string& dir, const std::string& rel) { return dir + "/" + rel; }

// Callers recognise a concurrent manifest change by this text, so the wording is part of the
// interface.
EngineError changed(uint64_t segment_id) {
  return EngineError::corrupt_record(
      fmt::format("segment {} changed before optional component publication", segment_id));
}

// The payload of the manifest's planner statistics when its file is there
// and matches its record; nothing otherwise. Only an I/O error other than
// a missing file, or a payload range that overflows, is an error.
Result<std::optional<Bytes>> previous_planner_stats(Env& env, const std::string& dir,
                                                    const SegmentComponentManifest& m) {
  auto it = std::find_if(m.components.begin(), m.components.end(), [](const ComponentRecord& r) {
    return r.kind == ComponentKind(ComponentKindCode::PlannerStats);
  });
  if (it == m.components.end()) return std::optional<Bytes>();
  const auto* handle = std::get_if<ExternalHandle>(&it->handle);
  // A record without a file of its own counts as having no previous statistics.
  if (handle == nullptr) return std::optional<Bytes>();
  const std::string path = join(dir, handle->relative_path);
  uint64_t end = 0;
  // Checked before mapping so that an overflowing range is reported as an error; after mapping,
  // most failures would merely count as no previous statistics.
  if (__builtin_add_overflow(handle->payload_offset, handle->payload_len, &end)) {
    return Err(EngineError::corrupt_record(fmt::format("component payload range overflows for {}", path)));
  }
  Result<ComponentPayload> payload = map_external_component(env, dir, m.segment_id, *it);
  if (!payload) {
    // A missing file or damaged content falls through to nothing, and the refresh goes on without
    // a stored record. Other I/O failures and lack of memory say nothing about the content, so
    // they stop the publication.
    if ((payload.error().is(EngineErrorKind::IoError) || payload.error().is(EngineErrorKind::OutOfMemory)) &&
        !is_not_found(payload.error())) {
      return Err(std::move(payload).error());
    }
    return std::optional<Bytes>();
  }
  const auto bytes = payload->bytes();
  // Copied because `payload` is local and the view into it ends with this function.
  return std::optional<Bytes>(Bytes(bytes.begin(), bytes.end()));
}

}  // namespace

Result<OptionalPublishOutcome> publish_segment_optional_components(
    Env& env, const std::string& dir, const LoadedSegment& seg, const SecondaryIndexManifestEntry& declaration,
    std::span<const SecondaryIndexManifestEntry> ready_in) {
  using enum OptionalPublishOutcome;
  if (declaration.state != SecondaryIndexState::Ready) return Skipped;
  // This filtered, sorted copy feeds the refresh, the fingerprint and the dependencies alike, so
  // the three agree on the set of indexes.
  std::vector<SecondaryIndexManifestEntry> ready;
  for (const auto& d : ready_in) {
    if (d.state == SecondaryIndexState::Ready) ready.push_back(d);
  }
  std::stable_sort(ready.begin(), ready.end(),
                   [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
  // The id alone is not enough: if id 5 is now listed as a range index while `declaration`
  // describes an equality index 5, the declaration is out of date and the segment is skipped.
  const bool listed = std::any_of(ready.begin(), ready.end(), [&](const SecondaryIndexManifestEntry& d) {
    return d.index_id == declaration.index_id && d.kind == declaration.kind && d.target == declaration.target;
  });
  if (!listed) return Skipped;
  PropertySidecarStats stats;
  std::optional<CompoundIndexPlannerStats> compound;
  if (compound_sidecar_kind(declaration)) {
    // The compound statistics, from the sidecar checked in full; a damaged
    // one is recorded on the segment and left out.
    compound = VS_TRY(validate_compound_sidecar_stats(seg, declaration));
    // Statistics that exist but whose coverage is not Available are skipped too, before the
    // manifest is read.
    if (!compound || compound->coverage != DeclaredIndexRuntimeCoverageState::Available) return Skipped;
  } else {
    if (!property_sidecar_kind(declaration)) return Skipped;
    // The index's statistics, from the sidecar checked in full.
    if (!VS_TRY(check_property_sidecar(seg, declaration))) return Skipped;
    const ComponentKind sidecar_kind(*property_sidecar_kind(declaration), declaration.index_id);
    // The check above returns just a yes or no, so the sidecar is opened again here for its bytes.
    std::optional<ComponentPayload> sidecar = seg.components().open_sidecar_component(nullptr, sidecar_kind);
    if (!sidecar) return Skipped;
    stats = property_sidecar_planner_stats(declaration, sidecar->bytes());
    // The sidecar passed its validation yet gave neither kind of statistics. It is marked failed
    // on the segment and reported as an error, where an absent sidecar would be a skip.
    if (!stats.equality && !stats.range) {
      const std::string reason = fmt::format("secondary index {} sidecar of segment {} does not read back",
                                             declaration.index_id, seg.segment_id());
      seg.components().mark_failed(sidecar_kind, reason);
      return Err(EngineError::corrupt_record(reason));
    }
  }

  const SegmentComponentManifest m1 = VS_TRY(read_segment_manifest(env, dir));
  // The digests are recomputed from the manifest's component records, and they also become the
  // source dependencies of the new component.
  const SegmentSourceDigests groups =
      VS_TRY(compute_segment_data_id(m1.segment_id, m1.node_count, m1.edge_count, m1.components));
  // The manifest must name the loaded segment, agree with its own recomputed id and carry the data
  // id the segment was opened with. Otherwise statistics drawn from `seg` would be attached to
  // other data.
  if (m1.segment_id != seg.segment_id() || groups.segment_data_id() != m1.segment_data_id ||
      m1.segment_data_id != seg.segment_data_id()) {
    return Err(EngineError::corrupt_record(
        fmt::format("segment {} source identity changed before optional publication", seg.segment_id())));
  }

  const std::optional<Bytes> previous = VS_TRY(previous_planner_stats(env, dir, m1));
  std::optional<std::span<const uint8_t>> stored;
  // `stored` is a view into `previous`, which therefore has to outlive the refresh call.
  if (previous) stored = std::span<const uint8_t>(*previous);
  // A compound index arrives with `stats` empty, and a single-property one with `compound` empty.
  const std::optional<Bytes> image =
      VS_TRY(refresh_segment_planner_stats(seg, ready, declaration.index_id, std::move(stats.equality),
                                           std::move(stats.range), std::move(compound), stored));
  // No file has been created at this point, so there is nothing to clean up.
  if (!image) return Unchanged;

  // A new generation's file beside the old one, written under a temporary
  // name and renamed once the manifest is known to be unchanged.
  const uint64_t generation = m1.generation == UINT64_MAX ? UINT64_MAX : m1.generation + 1;
  // `rel` is the final name and goes into the record at once, while the bytes are written under
  // `tmp`. With m1 at generation 4, both names are made for generation 5.
  const std::string rel = generation_file_name(kPlannerStatsFile, generation);
  const std::string tmp = refresh_temp_file_name(kPlannerStatsFile, generation);
  const ComponentKind kind(ComponentKindCode::PlannerStats);
  const ComponentContract& contract = kind_contract(kind);
  ComponentWriter writer = VS_TRY(open_component_writer(env, join(dir, tmp), rel, m1.segment_id, kind, generation,
                                                        contract.requirement, contract.trust_class,
                                                        planner_stats_semantic_fingerprint(ready)));
  VS_TRY(write_component_bytes(writer, *image));
  ComponentRecord record =
      VS_TRY(finish_component_file(std::move(writer), planner_stats_dependencies(groups, ready)));

  // Read again because the refresh and the write take time. If the first read saw generation 4 and
  // this one sees 5, another publication came between, and writing back a list based on the first
  // read would lose its records.
  SegmentComponentManifest m = VS_TRY(read_segment_manifest(env, dir));
  if (m.segment_id != m1.segment_id || m.segment_data_id != m1.segment_data_id ||
      m.generation != m1.generation) {
    return Err(changed(m1.segment_id));
  }
  VS_TRY(env.rename(join(dir, tmp), join(dir, rel)));
  // The rename is made durable before the manifest is written, so that a crash cannot leave a
  // manifest naming a file whose directory entry was lost.
  VS_TRY(fsync_directory(env, dir));

  // The old paths are collected before their records are dropped from the list below. A path equal
  // to `rel` is left out, since after the rename that name holds the new file.
  std::vector<std::string> superseded;
  for (const ComponentRecord& r : m.components) {
    if (r.kind != kind) continue;
    if (const auto* h = std::get_if<ExternalHandle>(&r.handle); h && h->relative_path != rel) {
      superseded.push_back(h->relative_path);
    }
  }
  remove_planner_stats_components(m.components);
  // The old records go before the new one is added, so the new statistics do not sit beside the
  // ones they replace.
  push_component_record(m.components, std::move(record));
  m.generation = generation;
  m.built_at_ms = now_unix_ms();
  m.build_kind = SegmentBuildKind::SecondaryIndexRefresh;
  VS_TRY(write_segment_manifest(env, dir, m));
  // The new manifest is durable: the statistics it no longer lists are
  // garbage (readers that opened the segment before hold their own copy).
  for (const std::string& f : superseded) (void)env.remove_file(join(dir, f));
  return Published;
}

}  // namespace velstrand
