// The vocabulary of segment components.
#include "segment/component_kind.h"

#include <array>

#include <fmt/format.h>

namespace velstrand {

namespace {

// Nothing in a row repeats its ordinal, so its position in the table is its identity. A misplaced
// row would give one kind the name and contract of another.
struct KindRow {
  std::string_view variant;
  ComponentContract contract;
};

constexpr ComponentRequirement R = ComponentRequirement::required();
// The argument is the fallback tag handed to ComponentRequirement::optional, the same number that
// requirement_from_tags accepts up to kMaxFallbackTag.
constexpr ComponentRequirement O(uint8_t f) { return ComponentRequirement::optional(f); }

using enum TrustClass;
using enum ComponentStorage;

// One row per ordinal; the stored format depends on this order.
constexpr std::array<KindRow, kComponentKindCount> kKinds = {{
    {"NodeRecords", {R, Records, 1, "flush.nodes", Packed, ""}},
    {"EdgeRecords", {R, Records, 1, "flush.edges", Packed, ""}},
    {"NodeMetadata", {R, Metadata, 1, "flush.node_meta", Packed, ""}},
    {"EdgeMetadata", {R, Metadata, 1, "flush.edge_meta", Packed, ""}},
    {"Tombstones", {R, Metadata, 1, "flush.tombstones", Packed, ""}},
    {"KeyIndex", {R, CoreIndex, 1, "flush.key_index", Packed, ""}},
    {"NodeLabelIndex", {R, CoreIndex, 1, "flush.node_label_index", Packed, ""}},
    {"EdgeLabelIndex", {R, CoreIndex, 1, "flush.edge_label_index", Packed, ""}},
    {"EdgeTripleIndex", {R, CoreIndex, 1, "flush.edge_triple_index", Packed, ""}},
    {"AdjOutIndex", {R, CoreIndex, 1, "flush.adj_out_idx", Packed, ""}},
    {"AdjOutPostings", {R, CoreIndex, 1, "flush.adj_out_dat", Packed, ""}},
    {"AdjInIndex", {R, CoreIndex, 1, "flush.adj_in_idx", Packed, ""}},
    {"AdjInPostings", {R, CoreIndex, 1, "flush.adj_in_dat", Packed, ""}},
    {"TimestampIndex", {R, CoreIndex, 1, "flush.timestamp_index", Packed, ""}},
    {"LegacyNodePropertyIndex", {O(4), SecondaryIndex, 1, "flush.prop_index", File, ""}},
    {"NodePropertyHashMetadata", {O(4), SecondaryIndex, 1, "flush.node_prop_hashes", File, ""}},
    {"NodePropertyEqualityIndex",
     {O(4), SecondaryIndex, 1, "semantic.node_prop_eq.v2", Sidecar, "node_prop_eq"}},
    {"NodePropertyRangeIndex",
     {O(4), SecondaryIndex, 1, "semantic.node_prop_range.v2", Sidecar, "node_prop_range"}},
    {"EdgeWeightIndex", {O(1), SecondaryIndex, 1, "flush.edge_weight_index", Packed, ""}},
    {"EdgeUpdatedAtIndex", {O(1), SecondaryIndex, 1, "flush.edge_updated_at_index", Packed, ""}},
    {"EdgeValidFromIndex", {O(1), SecondaryIndex, 1, "flush.edge_valid_from_index", Packed, ""}},
    {"EdgeValidToIndex", {O(1), SecondaryIndex, 1, "flush.edge_valid_to_index", Packed, ""}},
    {"DegreeDelta", {O(3), TrustClass::DegreeDelta, 1, "flush.degree_delta", File, "degree_delta.dat"}},
    {"PlannerStats",
     {O(6), TrustClass::PlannerStats, 1, "flush.planner_stats", File, "planner_stats.dat"}},
    {"NodeVectorMetadata", {R, AuxiliaryBlob, 1, "flush.node_vector_meta", Packed, ""}},
    {"NodeDenseVectorBlob", {R, AuxiliaryBlob, 1, "flush.node_dense_vectors", Packed, ""}},
    {"NodeSparseVectorBlob", {R, AuxiliaryBlob, 1, "flush.node_sparse_vectors", Packed, ""}},
    {"DenseHnswMetadata",
     {O(5), VectorIndex, 1, "flush.dense_hnsw_meta", File, "dense_hnsw_meta.dat"}},
    {"DenseHnswGraph",
     {O(5), VectorIndex, 1, "flush.dense_hnsw_graph", File, "dense_hnsw_graph.dat"}},
    {"SparsePostingIndex",
     {O(5), VectorIndex, 1, "flush.sparse_posting_index", File, "sparse_posting_index.dat"}},
    {"SparsePostings", {O(5), VectorIndex, 1, "flush.sparse_postings", File, "sparse_postings.dat"}},
    {"EdgePropertyEqualityIndex",
     {O(4), SecondaryIndex, 1, "semantic.edge_prop_eq.v2", Sidecar, "edge_prop_eq"}},
    {"EdgePropertyRangeIndex",
     {O(4), SecondaryIndex, 1, "semantic.edge_prop_range.v2", Sidecar, "edge_prop_range"}},
    {"PackedSegmentContainer",
     {R, AuxiliaryBlob, 1, "flush.packed_segment_container", File, "segment.core"}},
    {"NodeCompoundEqualityIndex",
     {O(4), SecondaryIndex, 1, "semantic.node_compound_eq.v1", Sidecar, "node_compound_eq"}},
    {"NodeCompoundRangeIndex",
     {O(4), SecondaryIndex, 1, "semantic.node_compound_range.v1", Sidecar,
      "node_compound_range"}},
    {"EdgeCompoundEqualityIndex",
     {O(4), SecondaryIndex, 1, "semantic.edge_compound_eq.v1", Sidecar, "edge_compound_eq"}},
    {"EdgeCompoundRangeIndex",
     {O(4), SecondaryIndex, 1, "semantic.edge_compound_range.v1", Sidecar,
      "edge_compound_range"}},
}};

// The storage column and the packed-kind predicate must agree.
constexpr bool storage_matches_packing() {
  for (uint32_t i = 0; i < kComponentKindCount; ++i) {
    auto code = static_cast<ComponentKindCode>(i);
    // Both predicates are compared in each direction, so a Packed row for an unpacked kind fails
    // just as a packed kind with a File row does. File rows pass when the kind is neither packed
    // nor keyed by an index id.
    if ((kKinds[i].contract.storage == Packed) != kind_code_is_packed(code)) return false;
    if ((kKinds[i].contract.storage == Sidecar) != kind_code_has_index_id(code)) return false;
  }
  return true;
}
// This stops the build on a mismatch, but it looks at storage alone. Two Packed rows swapped with
// each other would still pass, so the order of the table has to be kept by hand.
static_assert(storage_matches_packing());

}  // namespace

// The code indexes the table without a bounds check, so it must be below kComponentKindCount.
// Codes made from stored tags get that check in component_kind_from_tag.
std::string_view component_kind_variant_name(ComponentKindCode code) {
  return kKinds[static_cast<size_t>(code)].variant;
}

// A kind without an index id prints as its bare name, such as DegreeDelta. One with an id prints
// like NodePropertyEqualityIndex { index_id: 7 }.
std::string ComponentKind::to_string() const {
  auto name = component_kind_variant_name(code_);
  if (!has_index_id()) return std::string(name);
  return fmt::format("{} {{ index_id: {} }}", name, index_id_);
}

// The reference points into the static table, so it stays valid for the whole run and callers may
// keep it. The precondition on the code is the same as for the variant name.
const ComponentContract& kind_contract(ComponentKindCode code) {
  return kKinds[static_cast<size_t>(code)].contract;
}

// There are three outcomes: a kind, an empty optional for a tag outside the table, and an error
// for a known tag whose index id is missing or unexpected. Callers must test both the Result and
// the optional inside it.
Result<std::optional<ComponentKind>> component_kind_from_tag(uint32_t kind_tag,
                                                             std::optional<uint64_t> index_id) {
  // Stored tags are ordinals plus one. Tag 0 has to be turned away before the subtraction, which
  // would wrap around in unsigned arithmetic. Tag 1 gives ordinal 0, NodeRecords, and tag 17 gives
  // ordinal 16, NodePropertyEqualityIndex, which needs an index id.
  if (kind_tag == 0 || kind_tag > kComponentKindCount) return std::optional<ComponentKind>{};
  auto code = static_cast<ComponentKindCode>(kind_tag - 1);
  if (kind_code_has_index_id(code)) {
    // Presence is what counts here, not the value: an index id of 0 is accepted.
    if (!index_id) {
      return Err(EngineError::manifest(
          fmt::format("component kind tag {} requires index_id", kind_tag)));
    }
    return std::optional<ComponentKind>(ComponentKind(code, *index_id));
  }
  // A stray id is refused instead of dropped, so a tag and id pair is never quietly read as a
  // different identity.
  if (index_id) {
    return Err(EngineError::manifest(
        fmt::format("component kind tag {} does not accept index_id", kind_tag)));
  }
  return std::optional<ComponentKind>(ComponentKind(code));
}

Result<ComponentRequirement> requirement_from_tags(uint8_t requirement_tag, uint8_t fallback_tag) {
  switch (requirement_tag) {
    case kRequirementTagRequired:
      // A required component has nothing to fall back to, so a nonzero fallback tag is a
      // contradiction and the pair is rejected.
      if (fallback_tag != 0) {
        return Err(EngineError::manifest("required component must use empty fallback tag"));
      }
      return ComponentRequirement::required();
    case kRequirementTagOptional:
      // The upper bound is inclusive, and 0 passes as well, so an optional component may carry the
      // empty fallback tag.
      if (fallback_tag > kMaxFallbackTag) {
        return Err(EngineError::manifest(
            fmt::format("unknown component fallback tag {}", fallback_tag)));
      }
      return ComponentRequirement::optional(fallback_tag);
    default:
      return Err(EngineError::manifest(
          fmt::format("unknown component requirement tag {}", requirement_tag)));
  }
}

Result<TrustClass> trust_class_from_tag(uint8_t tag) {
  // The range check must come before the cast, because converting an arbitrary byte would yield a
  // value that names no enumerator.
  if (tag < 1 || tag > 8) {
    return Err(EngineError::manifest(fmt::format("unknown component trust class tag {}", tag)));
  }
  // Trust class tags are shifted by one against the enum: tag 1 becomes value 0 and tag 8 becomes
  // value 7.
  return static_cast<TrustClass>(tag - 1);
}

Result<SegmentBuildKind> build_kind_from_tag(uint8_t tag) {
  if (tag < 1 || tag > 4) {
    return Err(EngineError::manifest(
        fmt::format("unknown component manifest build kind tag {}", tag)));
  }
  // Unlike trust classes, build kinds are cast without subtracting one, so the enum values equal
  // the stored tags 1 to 4.
  return static_cast<SegmentBuildKind>(tag);
}

}  // namespace velstrand
