// The contract check of one component record against its kind's row: what
// requirement, trust class and format it must have, which dependencies and
// build fingerprint it must have been built with, and its component id.
// A component built for other source data, other index declarations or
// other vector settings fails here and is never read.
#include <fmt/format.h>

#include "segment/format/component_index_identity.h"
#include "segment/read/segment_reader.h"
#include "segment/sidecar/planner_stats_component.h"

namespace velstrand {

namespace {

using enum ComponentKindCode;

EngineError contract_error(const ComponentRecord& r, std::string_view what) {
  return EngineError::corrupt_record(fmt::format("component {} {}", r.kind.to_string(), what));
}

// The declaration a sidecar of `kind` serves: same index id and the kind's
// target. The index kind is not compared (the dependency carries it).
const SecondaryIndexManifestEntry* find_declaration(
    ComponentKindCode kind, uint64_t index_id, std::span<const SecondaryIndexManifestEntry> indexes) {
  SecondaryIndexTargetTag tag{};
  switch (kind) {
    case NodePropertyEqualityIndex:
    case NodePropertyRangeIndex: tag = SecondaryIndexTargetTag::NodeProperty; break;
    case EdgePropertyEqualityIndex:
    case EdgePropertyRangeIndex: tag = SecondaryIndexTargetTag::EdgeProperty; break;
    case NodeCompoundEqualityIndex:
    case NodeCompoundRangeIndex: tag = SecondaryIndexTargetTag::NodeFieldIndex; break;
    default: tag = SecondaryIndexTargetTag::EdgeFieldIndex; break;
  }
  for (const auto& d : indexes) {
    if (d.index_id == index_id && d.target.tag == tag) return &d;
  }
  return nullptr;
}

}  // namespace

std::optional<EngineError> check_component_contract(
    const ComponentRecord& r, uint64_t segment_id, const SegmentSourceDigests& groups,
    const SegmentComponentTable::RecordMap& records,
    const std::optional<DenseVectorConfig>& dense_vector,
    std::span<const SecondaryIndexManifestEntry> indexes) {
  const ComponentKindCode kind = r.kind.code();
  const ComponentContract& contract = kind_contract(kind);
  if (r.requirement != contract.requirement) {
    return contract_error(r, "requirement does not match manifest contract");
  }
  if (r.trust_class != contract.trust_class) {
    return contract_error(r, "trust class does not match manifest contract");
  }
  if (r.logical_format_version != kLogicalFormatVersion) {
    return contract_error(
        r, fmt::format("has unsupported logical format version {}", r.logical_format_version));
  }

  std::vector<ComponentDependency> deps;
  uint64_t fingerprint = semantic_fingerprint(contract.semantic_name);
  switch (kind) {
    case NodeRecords: case EdgeRecords: case NodeMetadata: case EdgeMetadata: case Tombstones:
    case PackedSegmentContainer:
      break;
    case KeyIndex: case NodeLabelIndex: case TimestampIndex: case NodePropertyHashMetadata:
    case NodeVectorMetadata:
      deps.push_back(groups.dependency(0));
      break;
    case EdgeLabelIndex: case EdgeTripleIndex: case AdjOutIndex: case AdjOutPostings:
    case AdjInIndex: case AdjInPostings:
      deps.push_back(groups.dependency(1));
      break;
    case LegacyNodePropertyIndex: deps.push_back(groups.dependency(2)); break;
    case EdgeWeightIndex: case EdgeUpdatedAtIndex: case EdgeValidFromIndex: case EdgeValidToIndex:
      deps.push_back(groups.dependency(4));
      break;
    case DegreeDelta: deps.push_back(groups.dependency(5)); break;
    // Planner statistics depend on the whole segment's data id and on the
    // Ready declarations they were built against.
    case PlannerStats:
      deps = planner_stats_dependencies(groups, indexes);
      fingerprint = planner_stats_semantic_fingerprint(indexes);
      break;
    case NodeDenseVectorBlob:
    case NodeSparseVectorBlob: {
      auto meta = records.find(ComponentKind(NodeVectorMetadata));
      if (meta == records.end()) {
        return EngineError::corrupt_record("vector blob missing metadata component");
      }
      deps.push_back(groups.dependency(0));
      deps.push_back(ComponentRefDependency{ComponentKind(NodeVectorMetadata), meta->second.component_id});
      break;
    }
    case DenseHnswMetadata: case DenseHnswGraph:
      deps.push_back(groups.dependency(6));
      deps.push_back(DenseVectorSettingsDependency{dense_vector_settings_fingerprint(dense_vector)});
      break;
    case SparsePostingIndex: case SparsePostings:
      deps.push_back(groups.dependency(7));
      deps.push_back(SparseVectorSettingsDependency{sparse_vector_settings_fingerprint()});
      break;
    case NodePropertyEqualityIndex: case NodePropertyRangeIndex: case EdgePropertyEqualityIndex:
    case EdgePropertyRangeIndex: case NodeCompoundEqualityIndex: case NodeCompoundRangeIndex:
    case EdgeCompoundEqualityIndex: case EdgeCompoundRangeIndex: {
      const SecondaryIndexManifestEntry* decl = find_declaration(kind, r.kind.index_id(), indexes);
      if (decl == nullptr) return contract_error(r, "has no matching secondary index declaration");
      for (const auto& d : sidecar_declaration_dependencies(*decl, groups)) deps.push_back(d);
      const uint64_t id = r.kind.index_id();
      if (kind == NodeCompoundEqualityIndex || kind == NodeCompoundRangeIndex ||
          kind == EdgeCompoundEqualityIndex || kind == EdgeCompoundRangeIndex) {
        // The first declaration of the kind's own index kind decides; none
        // leaves a fingerprint no component carries.
        fingerprint = 0;
        for (const auto& d : indexes) {
          if (auto fp = compound_sidecar_fingerprint(kind, id, d)) {
            fingerprint = *fp;
            break;
          }
        }
      } else {
        const uint64_t params[] = {id};
        fingerprint = semantic_fingerprint(contract.semantic_name, params);
      }
      break;
    }
  }
  const Digest32 dep_digest = compute_dependency_digest(deps);
  if (dep_digest != r.dependency_digest) {
    return contract_error(r, "dependency digest does not match current source identity");
  }
  if (fingerprint != r.build_fingerprint) {
    return contract_error(r, "build fingerprint does not match current semantics");
  }
  const Digest32 id = compute_component_id(segment_id, r.kind, r.kind.index_id(), kLogicalFormatVersion,
                                           r.payload_len, r.payload_digest, r.dependency_digest,
                                           r.build_fingerprint);
  if (id != r.component_id) return contract_error(r, "id does not match expected identity fields");
  return std::nullopt;
}

}  // namespace velstrand
