// The component files of single-property sidecars.
#include "segment/sidecar/property_sidecar_components.h"

#include <utility>

#include <fmt/format.h>

#include "memtable/memtable_flush_reads.h"
#include "segment/format/component_index_identity.h"
#include "segment/format/component_kind.h"
#include "segment/write/component_writer.h"
#include "stats/planner_stats_index.h"

namespace velstrand {

// Maps a declaration to the component kind of its sidecar, by target first and then by equality or
// range. An edge property declaration of range kind gives EdgePropertyRangeIndex. Any declaration
// kind other than Equality takes the range column, and a target without a row gives nothing.
std::optional<ComponentKindCode> declaration_sidecar_kind(const SecondaryIndexManifestEntry& d) {
  using K = ComponentKindCode;
  using T = SecondaryIndexTargetTag;
  // Per target: its equality kind, then its range kind.
  static constexpr std::pair<T, std::pair<K, K>> kKinds[] = {
      {T::NodeProperty, {K::NodePropertyEqualityIndex, K::NodePropertyRangeIndex}},
      {T::EdgeProperty, {K::EdgePropertyEqualityIndex, K::EdgePropertyRangeIndex}},
      {T::NodeFieldIndex, {K::NodeCompoundEqualityIndex, K::NodeCompoundRangeIndex}},
      {T::EdgeFieldIndex, {K::EdgeCompoundEqualityIndex, K::EdgeCompoundRangeIndex}},
  };
  for (const auto& [target, kinds] : kKinds) {
    if (target == d.target.tag) return d.kind == SecondaryIndexKind::Equality ? kinds.first : kinds.second;
  }
  return std::nullopt;
}

std::optional<ComponentKindCode> property_sidecar_kind(const SecondaryIndexManifestEntry& d) {
  // Compound targets have a kind in the table above but give nothing here. Callers rely on that to
  // skip or refuse declarations this file cannot write.
  return d.target.is_property() ? declaration_sidecar_kind(d) : std::nullopt;
}

// The index id in the name keeps several declarations of one kind apart: id 7 ends in "_7.dat". No
// generation is part of this name.
std::string property_sidecar_relative_path(ComponentKindCode kind, uint64_t index_id) {
  return fmt::format("{}/{}_{}.dat", kSecondaryIndexDirName, kind_contract(kind).file_name, index_id);
}

Result<ComponentRecord> write_property_sidecar_file(Env& env, const std::string& full_path,
                                                    const std::string& relative_path, uint64_t segment_id,
                                                    uint64_t generation,
                                                    const SecondaryIndexManifestEntry& declaration,
                                                    const SegmentSourceDigests& groups, SidecarBytes payload) {
  const std::optional<ComponentKindCode> code = property_sidecar_kind(declaration);
  // Refused before the writer is opened, so a wrong declaration leaves no file behind.
  if (!code) {
    return Err(EngineError::invalid_operation(
        fmt::format("secondary index {} is not a single-property index", declaration.index_id)));
  }
  const ComponentKind kind(*code, declaration.index_id);
  const ComponentContract& contract = kind_contract(kind);
  // The index id goes into the semantic fingerprint, so that value depends on the declaration as
  // well as on the kind.
  const uint64_t params[] = {declaration.index_id};
  ComponentWriter writer = VS_TRY(open_component_writer(
      env, full_path, relative_path, segment_id, kind, generation, contract.requirement,
      contract.trust_class, semantic_fingerprint(contract.semantic_name, params)));
  VS_TRY(write_component_bytes(writer, payload));
  // The dependencies bind the sidecar to the digests of the source groups it was derived from, so
  // `groups` must describe the same segment as the payload.
  const auto deps = sidecar_declaration_dependencies(declaration, groups);
  return finish_component_file(std::move(writer), std::vector<ComponentDependency>(deps.begin(), deps.end()));
}

Result<Bytes> memtable_property_sidecar_payload(const Memtable& memtable,
                                                const SecondaryIndexManifestEntry& declaration) {
  // This choice has to agree with property_sidecar_kind, which names the component the payload is
  // stored as. Both treat everything but Equality as range.
  if (declaration.kind == SecondaryIndexKind::Equality) {
    return encode_equality_sidecar(memtable_live_equality_entries(memtable, declaration.index_id));
  }
  return encode_range_sidecar(memtable_live_range_entries(memtable, declaration.index_id));
}

// The statistics are computed from the encoded payload, so they describe exactly what the sidecar
// holds. A payload that cannot be read leaves both members empty and raises no error.
PropertySidecarStats property_sidecar_planner_stats(const SecondaryIndexManifestEntry& d,
                                                    SidecarBytes payload) {
  PropertySidecarStats out;
  if (!property_sidecar_kind(d)) return out;
  if (d.kind == SecondaryIndexKind::Equality) {
    // Groups come ascending by hash; a sidecar that breaks the order is
    // summed by hash all the same.
    std::vector<ValueFrequency> groups;
    bool ascending = true;
    auto read = visit_equality_sidecar(
        payload,
        [&](uint64_t hash) {
          // The comparison is strict, so a repeated hash also clears the flag: hashes 3, 9, 9 need
          // the merge below although they are sorted.
          ascending = ascending && (groups.empty() || groups.back().value_hash < hash);
          groups.push_back({hash, 0});
        },
        [&](uint64_t, uint64_t) { ++groups.back().count; });
    // Each posting is counted on the group announced last, which relies on a group being visited
    // before its postings.
    if (read && !ascending) {
      // Sorting brings equal hashes next to each other, which the merge needs because it compares
      // only with the last group kept.
      std::stable_sort(groups.begin(), groups.end(),
                       [](const auto& a, const auto& b) { return a.value_hash < b.value_hash; });
      // Merges in place; `w` never passes `i`, so no unread group is overwritten. Hash and count
      // pairs (3,2), (9,1), (9,4) become (3,2), (9,5), and the resize drops the leftover third.
      size_t w = 0;
      for (size_t i = 0; i < groups.size(); ++i) {
        if (w > 0 && groups[w - 1].value_hash == groups[i].value_hash) groups[w - 1].count += groups[i].count;
        else groups[w++] = groups[i];
      }
      groups.resize(w);
    }
    // After a failed read the groups may be incomplete, so they are dropped and not turned into
    // statistics.
    if (read) out.equality = build_equality_index_stats(d, groups, true);
  } else {
    std::vector<RangeKey> keys;
    auto read = visit_range_sidecar(payload, [&](const RangeSidecarEntry& e) { keys.push_back(e.key); });
    if (read) out.range = build_range_index_stats(d, keys, true);
  }
  return out;
}

void add_property_sidecar_planner_stats(const SecondaryIndexManifestEntry& d, SidecarBytes payload,
                                        DeclaredIndexSections& sections) {
  // Only the statistics depend on the Ready state; write_property_sidecar_files writes the file
  // for a declaration in any state.
  if (d.state != SecondaryIndexState::Ready) return;
  PropertySidecarStats s = property_sidecar_planner_stats(d, payload);
  // At most one of the two is set, according to the declaration's kind.
  if (s.equality) sections.equality.push_back(std::move(*s.equality));
  if (s.range) sections.range.push_back(std::move(*s.range));
}

Result<void> write_property_sidecar_files(
    Env& env, const std::string& build_dir, uint64_t segment_id,
    std::span<const SecondaryIndexManifestEntry> declarations, const SegmentSourceDigests& groups,
    absl::FunctionRef<Result<Bytes>(const SecondaryIndexManifestEntry&, ComponentKindCode)> payload_of,
    std::vector<ComponentRecord>& records, DeclaredIndexSections& stats) {
  // The directory is created just before the first file, so a segment without single-property
  // sidecars gets none.
  bool made_dir = false;
  // Two passes put all equality records and statistics before the range ones, each in declaration
  // order. Range 4, equality 7, range 9 are written as 7, 4, 9.
  for (SecondaryIndexKind pass : {SecondaryIndexKind::Equality, SecondaryIndexKind::Range}) {
    for (const SecondaryIndexManifestEntry& d : declarations) {
      if (d.kind != pass) continue;
      const std::optional<ComponentKindCode> code = property_sidecar_kind(d);
      // Compound declarations are passed over without an error.
      if (!code) continue;
      const Bytes payload = VS_TRY(payload_of(d, *code));
      if (!made_dir) {
        VS_TRY(create_dir_all(env, build_dir + "/" + kSecondaryIndexDirName));
        made_dir = true;
      }
      const std::string rel = property_sidecar_relative_path(*code, d.index_id);
      // Files written here start at generation 1. `rel` serves both as the path under the build
      // directory and as the path in the record, so the two cannot differ.
      records.push_back(VS_TRY(
          write_property_sidecar_file(env, build_dir + "/" + rel, rel, segment_id, 1, d, groups, payload)));
      // Added only after the file was written, from the same payload. An error in a later
      // declaration leaves earlier records and statistics in the output vectors, so they are
      // complete only on success.
      add_property_sidecar_planner_stats(d, payload, stats);
    }
  }
  return {};
}

Result<FlushPropertySidecars> write_flush_property_sidecars(
    Env& env, const std::string& build_dir, uint64_t segment_id, const Memtable& memtable,
    std::span<const SecondaryIndexManifestEntry> declarations, const SegmentSourceDigests& groups) {
  FlushPropertySidecars out;
  // `out` is filled by reference and returned only when every sidecar was written; an error
  // discards the partial lists.
  VS_TRY(write_property_sidecar_files(
      env, build_dir, segment_id, declarations, groups,
      [&](const SecondaryIndexManifestEntry& d, ComponentKindCode) {
        // The component kind is not needed here, since the payload builder chooses its encoding
        // from the declaration.
        return memtable_property_sidecar_payload(memtable, d);
      },
      out.records, out.stats));
  return out;
}

}  // namespace velstrand
