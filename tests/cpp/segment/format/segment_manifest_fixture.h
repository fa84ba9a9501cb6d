// Small, valid component manifests built by hand (no files behind them) for
// the manifest tests.
#pragma once

#include "manifest/manifest_state.h"
#include "segment/format/component_identity.h"
#include "segment/format/segment_manifest.h"

namespace velstrand::testing {

inline Digest32 filled(uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

// A record whose contract fields follow its kind's row; its component id is
// `id_byte` repeated and its dependency digest matches `deps`.
inline ComponentRecord fixture_record(ComponentKind kind, uint8_t id_byte, ComponentHandle handle,
                                      std::vector<ComponentDependency> deps = {}) {
  const ComponentContract& contract = kind_contract(kind);
  ComponentRecord r;
  r.kind = kind;
  r.component_id = filled(id_byte);
  r.requirement = contract.requirement;
  r.trust_class = contract.trust_class;
  r.handle = std::move(handle);
  r.payload_len = handle_len(r.handle);
  r.payload_digest = filled(static_cast<uint8_t>(~id_byte));
  r.dependency_digest = compute_dependency_digest(deps);
  r.dependencies = std::move(deps);
  r.build_fingerprint = semantic_fingerprint(contract.semantic_name);
  return r;
}

inline constexpr uint8_t kFixtureCoreId = 0xc0;

// Five root components packed into segment.core, a key index, planner
// statistics in a file of their own, and a segment_data_id that matches.
inline SegmentComponentManifest fixture_manifest() {
  using enum ComponentKindCode;
  SegmentComponentManifest m;
  m.segment_id = 12;
  m.generation = 1;
  m.built_at_ms = 1'700'000'000'123;
  m.node_count = 3;
  m.edge_count = 1;
  m.build_kind = SegmentBuildKind::Flush;
  const Digest32 core = filled(kFixtureCoreId);
  uint8_t id = 1;
  uint64_t offset = 0;
  for (auto kind : {NodeRecords, EdgeRecords, NodeMetadata, EdgeMetadata, Tombstones}) {
    m.components.push_back(fixture_record(kind, id++, PackedRangeHandle{core, offset, 8}));
    offset += 8;
  }
  m.components.push_back(fixture_record(ComponentKind(PackedSegmentContainer), kFixtureCoreId,
                                        ExternalHandle{"segment.core", 192, offset + 8}));
  auto digests = compute_segment_data_id(m.segment_id, m.node_count, m.edge_count, m.components);
  m.components.push_back(fixture_record(ComponentKind(KeyIndex), id++,
                                        PackedRangeHandle{core, offset, 8},
                                        {digests->dependency(0)}));
  m.components.push_back(fixture_record(ComponentKind(PlannerStats), id++,
                                        ExternalHandle{"planner_stats.dat", 192, 77},
                                        {digests->dependency(8)}));
  m.segment_data_id = digests->segment_data_id();
  return m;
}

inline SegmentInfo fixture_root(const SegmentComponentManifest& m) {
  return SegmentInfo{m.segment_id, m.node_count, m.edge_count, 10, m.segment_data_id};
}

}  // namespace velstrand::testing
