// The segment's planner statistics component (kind PlannerStats, file
// planner_stats.dat).
#include "segment/sidecar/planner_stats_component.h"

#include <algorithm>

#include "segment/format/component_kind.h"
#include "segment/read/segment_metadata.h"
#include "segment/read/segment_reader.h"
#include "segment/write/component_writer.h"
#include "segment/write/segment_build.h"
#include "stats/planner_stats_refresh.h"
#include "util/bytes.h"

namespace velstrand {
namespace {

// Writes, describes, loads and refreshes a segment's planner statistics. The dependency list and
// the semantic fingerprint both start from the same Ready declarations, filtered and sorted by
// index id here, so the order a caller passes distinct ids in does not alter either. A build
// encodes its record, writes the image and attaches both identities. An open goes the other way,
// through the segment's component table into the decoder, and a later index build asks for a
// refreshed image made from new index statistics, the stored record and the segment's metadata
// rows.
std::vector<const SecondaryIndexManifestEntry*> ready_by_id(
    std::span<const SecondaryIndexManifestEntry> declarations) {
  std::vector<const SecondaryIndexManifestEntry*> ready;
  for (const auto& d : declarations) {
    if (d.state == SecondaryIndexState::Ready) ready.push_back(&d);
  }
  std::stable_sort(ready.begin(), ready.end(),
                   [](const auto* a, const auto* b) { return a->index_id < b->index_id; });
  return ready;
}

// Every row of a metadata payload, each as `pick` takes it from its
// decoded row; the count is the payload's leading u64.
template <typename Row, typename Read, typename Pick>
Result<std::vector<Row>> stats_rows_of(PayloadBytes meta, Read&& read, Pick&& pick) {
  std::vector<Row> rows;
  // A payload shorter than its 8-byte count is taken as zero rows, so it gives an empty list and
  // not an error.
  const uint64_t n = meta.size() >= 8 ? get_le<uint64_t>(meta.data()) : 0;
  // The first row that fails to read ends the call with its error, and the rows gathered so far
  // are dropped.
  for (uint64_t i = 0; i < n; ++i) rows.push_back(pick(VS_TRY(read(meta, i))));
  return rows;
}

}  // namespace

std::vector<ComponentDependency> planner_stats_dependencies(
    const SegmentSourceDigests& groups, std::span<const SecondaryIndexManifestEntry> declarations) {
  std::vector<ComponentDependency> deps;
  deps.push_back(groups.dependency(8));
  for (const auto* d : ready_by_id(declarations)) {
    // The fingerprint sits beside the id so that an index redefined under the same id still
    // changes the dependency.
    deps.push_back(IndexDeclarationDependency{
        d->index_id, index_declaration_fingerprint(*d),
        d->target.is_edge() ? SecondaryIndexTargetKind::Edge : SecondaryIndexTargetKind::Node, d->kind});
  }
  return deps;
}

// Ready ids 7 and 3 give the five parameters [2, 3, fp3, 7, fp7]. A declaration that leaves Ready
// changes both the leading count and the list.
uint64_t planner_stats_semantic_fingerprint(std::span<const SecondaryIndexManifestEntry> declarations) {
  const auto ready = ready_by_id(declarations);
  std::vector<uint64_t> params;
  params.reserve(1 + 2 * ready.size());
  params.push_back(ready.size());
  for (const auto* d : ready) {
    params.push_back(d->index_id);
    params.push_back(index_declaration_fingerprint(*d));
  }
  return semantic_fingerprint(kind_contract(ComponentKind(ComponentKindCode::PlannerStats)).semantic_name,
                              params);
}

Result<ComponentRecord> write_planner_stats_file(Env& env, const std::string& build_dir,
                                                 uint64_t segment_id, const SegmentSourceDigests& groups,
                                                 std::span<const SecondaryIndexManifestEntry> declarations,
                                                 std::span<const uint8_t> image) {
  const ComponentKind kind(ComponentKindCode::PlannerStats);
  const ComponentContract& contract = kind_contract(kind);
  // The fingerprint goes in when the writer is created and the dependencies when it is finished.
  // Both must come from the same `declarations`, or the record would describe two different index
  // sets.
  ComponentWriter writer = VS_TRY(create_component_file(
      env, build_dir, segment_id, std::string(contract.file_name), kind, contract.requirement,
      contract.trust_class, planner_stats_semantic_fingerprint(declarations)));
  VS_TRY(write_component_bytes(writer, image));
  return finish_component_file(std::move(writer), planner_stats_dependencies(groups, declarations));
}

std::optional<ComponentRecord> write_segment_planner_stats(
    Env& env, const std::string& build_dir, uint64_t segment_id, const SegmentSourceDigests& groups,
    std::span<const SecondaryIndexManifestEntry> declarations, SegmentPlannerStatsV1 record) {
  auto image = encode_planner_stats_file(std::move(record));
  // Two outcomes end here alike: the encoder failed, or it succeeded and gave no image. Nothing
  // has been written yet, so there is no file to remove.
  if (!image || !*image) return std::nullopt;
  auto written = write_planner_stats_file(env, build_dir, segment_id, groups, declarations, **image);
  if (!written) {
    // No record names a half-written file; it must not outlive the build.
    const std::string name(kind_contract(ComponentKind(ComponentKindCode::PlannerStats)).file_name);
    (void)env.remove_file(build_dir + "/" + name);
    return std::nullopt;
  }
  return std::move(*written);
}

PlannerStatsLoad load_segment_planner_stats(SegmentComponentTable& table, const PlannerStatsSegmentFacts& facts) {
  const ComponentKind kind(ComponentKindCode::PlannerStats);
  // A segment whose table has no record of this kind is answered before any open is tried.
  if (table.find_component_record(kind) == nullptr) return PlannerStatsMissing{};
  auto payload = table.open_sidecar_component(nullptr, kind);
  if (!payload) {
    // The failed open carries no reason itself, so the reason is read from the state kept in the
    // table. Missing stays Missing, and every other state becomes Corrupt with its text.
    const ComponentAvailability state = table.get_state(kind);
    if (state.state == ComponentAvailability::State::Missing) return PlannerStatsMissing{};
    return PlannerStatsCorrupt{state.debug_text()};
  }
  // A payload without a mapping is handed to the decoder as an empty span, so its outcome is the
  // decoder's decision as well.
  const std::span<const uint8_t> bytes = payload->mapping ? payload->bytes() : std::span<const uint8_t>();
  PlannerStatsLoad load = decode_planner_stats_file(bytes, facts);
  // The message is recorded in the segment's table as well as returned, so both give the same
  // reason.
  if (auto* bad = std::get_if<PlannerStatsCorrupt>(&load)) {
    table.set_state(kind, ComponentAvailability::corrupt_identity(bad->message));
  }
  return load;
}

// `declarations` and `stored` are views and the row sources capture `segment` by reference, so all
// three must stay alive until this returns. The input is local and is used up by the one call at
// the end.
Result<std::optional<Bytes>> refresh_segment_planner_stats(
    const LoadedSegment& segment, std::span<const SecondaryIndexManifestEntry> declarations,
    uint64_t index_id, std::optional<EqualityIndexPlannerStats> equality,
    std::optional<RangeIndexPlannerStats> range, std::optional<CompoundIndexPlannerStats> compound,
    std::optional<std::span<const uint8_t>> stored) {
  using enum ComponentKindCode;
  PlannerStatsRefreshInput in;
  in.equality = std::move(equality);
  in.range = std::move(range);
  in.compound = std::move(compound);
  in.segment = {segment.segment_id(), segment.node_count(), segment.edge_count()};
  in.declarations = declarations;
  in.index_id = index_id;
  // Passed as a callable, so the metadata rows are decoded when the refresh asks for them and not
  // while the input is filled in.
  in.node_rows = [&]() -> Result<std::vector<StatsNodeRow>> {
    return stats_rows_of<StatsNodeRow>(segment.unchecked_bytes(NodeMetadata), read_node_metadata, [](const NodeMetadataRow& row) {
      return StatsNodeRow{row.node_id, row.labels, row.updated_at};
    });
  };
  in.edge_rows = [&]() -> Result<std::vector<StatsEdgeRow>> {
    return stats_rows_of<StatsEdgeRow>(segment.unchecked_bytes(EdgeMetadata), read_edge_metadata, [](const EdgeMetadataRow& row) {
      return StatsEdgeRow{row.from, row.to, row.label_id};
    });
  };
  in.stored = stored;
  return build_refresh_planner_stats(in);
}

}  // namespace velstrand
