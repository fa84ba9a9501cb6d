// The refreshed statistics of an existing segment, built when an index's
// sidecar is published for it.
#include "stats/planner_stats_refresh.h"

#include <algorithm>

namespace velstrand {
namespace {

using Kind = PlannerStatsDeclaredIndexKind;

// Looks for a property declaration that still agrees on id, kind, label and key. The declaration's
// state is not tested, so one that is not Ready yet also keeps its entry.
bool property_declared(std::span<const SecondaryIndexManifestEntry> decls, uint64_t id, SecondaryIndexKind kind,
                       uint32_t label, const std::string& key) {
  return std::any_of(decls.begin(), decls.end(), [&](const auto& d) {
    return d.index_id == id && d.kind == kind && d.target.is_property() && d.target.label_id == label &&
           d.target.prop_key == key;
  });
}

// Besides id, kind, target and label, the field count and the fingerprint computed from the
// declaration must match, so an index id reused with other fields does not keep the old
// statistics.
bool compound_declared(std::span<const SecondaryIndexManifestEntry> decls, const CompoundIndexPlannerStats& c) {
  return std::any_of(decls.begin(), decls.end(), [&](const auto& d) {
    return d.index_id == c.index_id && static_cast<Kind>(d.kind) == c.kind && d.target.is_field_list() &&
           static_cast<PlannerStatsDeclaredIndexTarget>(d.target.tag) == c.target &&
           d.target.label_id == c.target_label_id && d.target.fields.size() == c.field_count &&
           index_declaration_fingerprint(d) == c.field_fingerprint;
  });
}

}  // namespace

// Starts from a stored or rebuilt record, prunes and extends its three index sections, sorts them,
// then rewrites the header to match the current declarations before encoding.
Result<std::optional<Bytes>> build_refresh_planner_stats(const PlannerStatsRefreshInput& in) {
  SegmentPlannerStatsV1 r;
  bool reused = false;
  if (in.stored) {
    PlannerStatsLoad load = decode_planner_stats_file(*in.stored, in.segment);
    // A stored file that does not load is no error here; it leads to the rebuild below, and the
    // metadata rows are not read when it does load.
    if (auto* loaded = std::get_if<PlannerStatsLoaded>(&load)) {
      r = std::move(loaded->record);
      reused = true;
    }
  }
  if (!reused) {
    const std::vector<StatsNodeRow> nodes = VS_TRY(in.node_rows());
    const std::vector<StatsEdgeRow> edges = VS_TRY(in.edge_rows());
    PlannerStatsParts parts = build_structure_planner_stats(nodes, edges);
    r = assemble_planner_stats(std::move(parts), {}, in.segment.segment_id, PlannerStatsBuildKind::SecondaryIndexRefresh,
                               in.declarations);
    // The segment's own facts replace the node and edge counts that the assembly left in the
    // record.
    r.node_count = in.segment.node_count;
    r.edge_count = in.segment.edge_count;
  }
  const auto& decls = in.declarations;
  // The index being built loses its old entry even if that is still valid. Otherwise the push
  // below would give two entries for one id, of which the merge uses the first.
  std::erase_if(r.equality_index_stats, [&](const EqualityIndexPlannerStats& e) {
    return e.index_id == in.index_id || !e.sidecar_present_at_build ||
           !property_declared(decls, e.index_id, SecondaryIndexKind::Equality, e.target_label_id, e.prop_key);
  });
  if (in.equality) r.equality_index_stats.push_back(*in.equality);
  std::erase_if(r.range_index_stats, [&](const RangeIndexPlannerStats& e) {
    return e.index_id == in.index_id || !e.sidecar_present_at_build ||
           !property_declared(decls, e.index_id, SecondaryIndexKind::Range, e.target_label_id, e.prop_key);
  });
  if (in.range) r.range_index_stats.push_back(*in.range);
  std::erase_if(r.compound_index_stats, [&](const CompoundIndexPlannerStats& c) {
    return c.index_id == in.index_id || c.coverage != DeclaredIndexRuntimeCoverageState::Available ||
           !compound_declared(decls, c);
  });
  if (in.compound) r.compound_index_stats.push_back(*in.compound);
  // The new entry was appended last and has to move into place: ids 3 and 9 followed by a new 5
  // become 3, 5, 9.
  auto by_id = [](const auto& a, const auto& b) { return a.index_id < b.index_id; };
  std::stable_sort(r.equality_index_stats.begin(), r.equality_index_stats.end(), by_id);
  std::stable_sort(r.range_index_stats.begin(), r.range_index_stats.end(), by_id);
  std::stable_sort(r.compound_index_stats.begin(), r.compound_index_stats.end(), [](const auto& a, const auto& b) {
    return std::pair(a.index_id, a.kind) < std::pair(b.index_id, b.kind);
  });
  // Set for a reused record too, which may still carry the kind of an earlier flush or compaction.
  r.build_kind = PlannerStatsBuildKind::SecondaryIndexRefresh;
  r.built_at_ms = 0;
  // Must follow the current declarations: with the old list, the merge would not find the new
  // index and would count its section as uncovered.
  r.declared_indexes = declared_index_fingerprints(decls);
  r.declaration_fingerprint = hash_index_declarations(collect_ready_index_declarations(decls));
  // The flag can be raised here but not cleared: a stored true stays true, and incomplete general
  // property statistics also set it.
  r.truncated = r.truncated || !r.general_property_stats_complete;
  return encode_planner_stats_file(std::move(r));
}

}  // namespace velstrand
