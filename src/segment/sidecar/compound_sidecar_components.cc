// The component files of compound (field-list) sidecars.
#include "segment/sidecar/compound_sidecar_components.h"

#include <algorithm>

#include <fmt/format.h>

#include "memtable/memtable_flush_reads.h"
#include "segment/format/component_index_identity.h"
#include "segment/format/component_kind.h"
#include "segment/sidecar/property_sidecar_components.h"
#include "segment/write/component_writer.h"
#include "stats/planner_stats_index.h"

namespace velstrand {

namespace {

// Orders by key bytes and ignores the id, which the statistics do not use.
bool key_less(const CompoundSidecarEntry& a, const CompoundSidecarEntry& b) {
  return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
}

}  // namespace

std::optional<ComponentKindCode> compound_sidecar_kind(const SecondaryIndexManifestEntry& d) {
  // The field-list test comes first because declaration_sidecar_kind also knows single-property
  // kinds, which must not pass for compound ones here.
  return d.target.is_field_list() ? declaration_sidecar_kind(d) : std::nullopt;
}

std::string sidecar_relative_path(const SecondaryIndexManifestEntry& d) {
  // Dereferences the kind without a test, so it relies on declaration_sidecar_kind having an
  // answer for the declaration.
  return property_sidecar_relative_path(*declaration_sidecar_kind(d), d.index_id);
}

Result<ComponentRecord> build_compound_sidecar(Env& env, const std::string& full_path,
                                               const std::string& relative_path, uint64_t segment_id,
                                               uint64_t generation, const SecondaryIndexManifestEntry& d,
                                               const SegmentSourceDigests& groups,
                                               std::span<const CompoundSidecarEntry> entries) {
  const std::optional<ComponentKindCode> code = compound_sidecar_kind(d);
  if (!code) {
    return Err(EngineError::invalid_operation(
        "compound secondary index unavailable: declaration uses a single-property sidecar kind"));
  }
  const uint64_t declaration_fingerprint = index_declaration_fingerprint(d);
  // Binds the file to its kind, index id and declaration. No value means these do not fit
  // together, and the call ends before any file exists.
  const std::optional<uint64_t> build_fingerprint = compound_sidecar_fingerprint(*code, d.index_id, d);
  if (!build_fingerprint) {
    return Err(EngineError::invalid_operation(
        "compound secondary index unavailable: declaration does not match sidecar kind"));
  }
  CompoundSidecarContext context{d.target.fields, d.index_id, declaration_fingerprint, d.target.is_edge(), d.kind};
  // The whole payload is assembled (and every key checked) before the file
  // is created.
  const Bytes payload = VS_TRY(encode_compound_sidecar(context, entries));
  const ComponentKind kind(*code, d.index_id);
  // Requirement and trust class come from the kind's contract, so writers of the same kind cannot
  // disagree on them.
  const ComponentContract& contract = kind_contract(kind);
  ComponentWriter writer = VS_TRY(open_component_writer(env, full_path, relative_path, segment_id, kind, generation,
                                                        contract.requirement, contract.trust_class,
                                                        *build_fingerprint));
  VS_TRY(write_component_bytes(writer, payload));
  // The record lists the source digests and the declaration as dependencies, which ties the
  // sidecar to the data and definition it was built from.
  const auto deps = sidecar_declaration_dependencies(d, groups);
  // Takes over the writer; it must not be used after this.
  return finish_component_file(std::move(writer), std::vector<ComponentDependency>(deps.begin(), deps.end()));
}

Result<CompoundIndexPlannerStats> build_compound_sidecar_stats(const SecondaryIndexManifestEntry& d,
                                                               std::span<const CompoundSidecarEntry> entries) {
  CompoundStatsBuilder builder = VS_TRY(CompoundStatsBuilder::create(d));
  // The statistics builder is fed in key order. Input already in order is used as it is; otherwise
  // pointers are sorted, which leaves the caller's entries untouched and copies no keys.
  if (std::is_sorted(entries.begin(), entries.end(), key_less)) {
    for (const CompoundSidecarEntry& e : entries) VS_TRY(builder.add_posting(e.key));
  } else {
    std::vector<const CompoundSidecarEntry*> sorted;
    sorted.reserve(entries.size());
    for (const CompoundSidecarEntry& e : entries) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return key_less(*a, *b); });
    for (const CompoundSidecarEntry* e : sorted) VS_TRY(builder.add_posting(e->key));
  }
  return std::move(builder).finish(DeclaredIndexRuntimeCoverageState::Available);
}

Result<CompoundSidecarOutputs> write_flush_compound_sidecars(
    Env& env, const std::string& build_dir, uint64_t segment_id, const Memtable& memtable,
    std::span<const SecondaryIndexManifestEntry> declarations, const SegmentSourceDigests& groups) {
  CompoundSidecarOutputs out;
  // The directory is made on the first compound declaration, so a segment without any gets no
  // empty directory from here.
  bool made_dir = false;
  // Two passes put equality records before range ones. For range 4, equality 9 and equality 2, the
  // records come out as 9, 2, 4, and the statistics, if all are Ready, as 2, 4, 9.
  for (SecondaryIndexKind pass : {SecondaryIndexKind::Equality, SecondaryIndexKind::Range}) {
    for (const SecondaryIndexManifestEntry& d : declarations) {
      if (d.kind != pass || !compound_sidecar_kind(d)) continue;
      if (!made_dir) {
        VS_TRY(create_dir_all(env, build_dir + "/" + kSecondaryIndexDirName));
        made_dir = true;
      }
      // Live entries come from the memtable by index id; an empty list still writes a sidecar, so
      // "no postings" differs from "never built".
      const std::vector<CompoundSidecarEntry> entries = memtable_live_field_entries(memtable, d.index_id);
      const std::string rel = sidecar_relative_path(d);
      // The file is written under the build directory, but its record holds the relative path.
      // Generation is 1, as this is the segment's first sidecar for the index.
      out.records.push_back(
          VS_TRY(build_compound_sidecar(env, build_dir + "/" + rel, rel, segment_id, 1, d, groups, entries)));
      // An index that is not Ready gets its file but no statistics.
      if (d.state == SecondaryIndexState::Ready) out.stats.push_back(VS_TRY(build_compound_sidecar_stats(d, entries)));
    }
  }
  std::stable_sort(out.stats.begin(), out.stats.end(),
                   [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
  return out;
}

}  // namespace velstrand
