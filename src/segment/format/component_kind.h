// The vocabulary of segment components: the 38 component kinds with their
// stored tags, semantic names and contract rows, and the small tagged values
// a component record carries (requirement, trust class, build kind).
//
// A kind's ordinal (0..37) is its in-memory code; on disk every kind is
// written as its kind tag, ordinal + 1 (1..38). Tag 0 and tags above 38 name
// no kind: a reader keeps such records aside instead of failing on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/enum_list.h"
#include "util/result.h"

namespace velstrand {

enum class ComponentStorage : uint8_t {
  Packed,   // a range of segment.core
  File,     // a file of its own in the segment directory
  Sidecar,  // secondary_indexes/<stem>_<index id>.dat
};

// Order is the ordinal and therefore part of the stored format. Each row:
// the kind, then its contract row (kind_contract): requirement (R required,
// O(n) optional with fallback tag n), trust class, logical format version,
// semantic name, storage, and the file name or stem.
#define VS_COMPONENT_KINDS(X) \
  X(NodeRecords, R, Records, 1, "flush.nodes", Packed, "") \
  X(EdgeRecords, R, Records, 1, "flush.edges", Packed, "") \
  X(NodeMetadata, R, Metadata, 1, "flush.node_meta", Packed, "") \
  X(EdgeMetadata, R, Metadata, 1, "flush.edge_meta", Packed, "") \
  X(Tombstones, R, Metadata, 1, "flush.tombstones", Packed, "") \
  X(KeyIndex, R, CoreIndex, 1, "flush.key_index", Packed, "") \
  X(NodeLabelIndex, R, CoreIndex, 1, "flush.node_label_index", Packed, "") \
  X(EdgeLabelIndex, R, CoreIndex, 1, "flush.edge_label_index", Packed, "") \
  X(EdgeTripleIndex, R, CoreIndex, 1, "flush.edge_triple_index", Packed, "") \
  X(AdjOutIndex, R, CoreIndex, 1, "flush.adj_out_idx", Packed, "") \
  X(AdjOutPostings, R, CoreIndex, 1, "flush.adj_out_dat", Packed, "") \
  X(AdjInIndex, R, CoreIndex, 1, "flush.adj_in_idx", Packed, "") \
  X(AdjInPostings, R, CoreIndex, 1, "flush.adj_in_dat", Packed, "") \
  X(TimestampIndex, R, CoreIndex, 1, "flush.timestamp_index", Packed, "") \
  X(LegacyNodePropertyIndex, O(4), SecondaryIndex, 1, "flush.prop_index", File, "") \
  X(NodePropertyHashMetadata, O(4), SecondaryIndex, 1, "flush.node_prop_hashes", File, "") \
  X(NodePropertyEqualityIndex, O(4), SecondaryIndex, 1, "semantic.node_prop_eq.v2", Sidecar, "node_prop_eq") \
  X(NodePropertyRangeIndex, O(4), SecondaryIndex, 1, "semantic.node_prop_range.v2", Sidecar, "node_prop_range") \
  X(EdgeWeightIndex, O(1), SecondaryIndex, 1, "flush.edge_weight_index", Packed, "") \
  X(EdgeUpdatedAtIndex, O(1), SecondaryIndex, 1, "flush.edge_updated_at_index", Packed, "") \
  X(EdgeValidFromIndex, O(1), SecondaryIndex, 1, "flush.edge_valid_from_index", Packed, "") \
  X(EdgeValidToIndex, O(1), SecondaryIndex, 1, "flush.edge_valid_to_index", Packed, "") \
  X(DegreeDelta, O(3), TrustClass::DegreeDelta, 1, "flush.degree_delta", File, "degree_delta.dat") \
  X(PlannerStats, O(6), TrustClass::PlannerStats, 1, "flush.planner_stats", File, "planner_stats.dat") \
  X(NodeVectorMetadata, R, AuxiliaryBlob, 1, "flush.node_vector_meta", Packed, "") \
  X(NodeDenseVectorBlob, R, AuxiliaryBlob, 1, "flush.node_dense_vectors", Packed, "") \
  X(NodeSparseVectorBlob, R, AuxiliaryBlob, 1, "flush.node_sparse_vectors", Packed, "") \
  X(DenseHnswMetadata, O(5), VectorIndex, 1, "flush.dense_hnsw_meta", File, "dense_hnsw_meta.dat") \
  X(DenseHnswGraph, O(5), VectorIndex, 1, "flush.dense_hnsw_graph", File, "dense_hnsw_graph.dat") \
  X(SparsePostingIndex, O(5), VectorIndex, 1, "flush.sparse_posting_index", File, "sparse_posting_index.dat") \
  X(SparsePostings, O(5), VectorIndex, 1, "flush.sparse_postings", File, "sparse_postings.dat") \
  X(EdgePropertyEqualityIndex, O(4), SecondaryIndex, 1, "semantic.edge_prop_eq.v2", Sidecar, "edge_prop_eq") \
  X(EdgePropertyRangeIndex, O(4), SecondaryIndex, 1, "semantic.edge_prop_range.v2", Sidecar, "edge_prop_range") \
  X(PackedSegmentContainer, R, AuxiliaryBlob, 1, "flush.packed_segment_container", File, "segment.core") \
  X(NodeCompoundEqualityIndex, O(4), SecondaryIndex, 1, "semantic.node_compound_eq.v1", Sidecar, "node_compound_eq") \
  X(NodeCompoundRangeIndex, O(4), SecondaryIndex, 1, "semantic.node_compound_range.v1", Sidecar, "node_compound_range") \
  X(EdgeCompoundEqualityIndex, O(4), SecondaryIndex, 1, "semantic.edge_compound_eq.v1", Sidecar, "edge_compound_eq") \
  X(EdgeCompoundRangeIndex, O(4), SecondaryIndex, 1, "semantic.edge_compound_range.v1", Sidecar, "edge_compound_range")

enum class ComponentKindCode : uint8_t { VS_COMPONENT_KINDS(VS_ENUMERATOR) };

inline constexpr uint32_t kComponentKindCount = 38;

#define VS_COMPONENT_KIND_STORAGE(name, requirement, trust, version, semantic, storage, file) \
  ComponentStorage::storage,
inline constexpr ComponentStorage kComponentKindStorage[] = {VS_COMPONENT_KINDS(VS_COMPONENT_KIND_STORAGE)};
#undef VS_COMPONENT_KIND_STORAGE
static_assert(std::size(kComponentKindStorage) == kComponentKindCount);

constexpr bool kind_code_has_storage(ComponentKindCode code, ComponentStorage storage) {
  const auto i = static_cast<size_t>(code);
  return i < kComponentKindCount && kComponentKindStorage[i] == storage;
}

// True for the eight kinds that serve one secondary-index declaration and so
// carry its index id: the sidecar kinds.
constexpr bool kind_code_has_index_id(ComponentKindCode code) {
  return kind_code_has_storage(code, ComponentStorage::Sidecar);
}

// One component kind. For the eight index kinds every index id makes a
// different kind; for the others the id is always 0, so plain member-wise
// equality is the kind equality.
class ComponentKind {
 public:
  constexpr ComponentKind(ComponentKindCode code, uint64_t index_id = 0)  // NOLINT: implicit
      : code_(code), index_id_(kind_code_has_index_id(code) ? index_id : 0) {}

  constexpr ComponentKindCode code() const { return code_; }
  constexpr uint32_t ordinal() const { return static_cast<uint32_t>(code_); }
  constexpr bool has_index_id() const { return kind_code_has_index_id(code_); }
  // 0 for kinds without an index id.
  constexpr uint64_t index_id() const { return index_id_; }
  constexpr std::optional<uint64_t> optional_index_id() const {
    return has_index_id() ? std::optional<uint64_t>(index_id_) : std::nullopt;
  }

  constexpr bool operator==(const ComponentKind&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const ComponentKind& k) {
    return H::combine(std::move(h), k.code_, k.index_id_);
  }

  // "NodeRecords", or "NodePropertyEqualityIndex { index_id: 7 }".
  std::string to_string() const;

 private:
  ComponentKindCode code_;
  uint64_t index_id_;
};

std::string_view component_kind_variant_name(ComponentKindCode code);

// Stored tag: ordinal + 1.
constexpr uint32_t kind_to_tag(ComponentKind kind) { return kind.ordinal() + 1; }
constexpr uint32_t kind_to_tag(ComponentKindCode code) { return static_cast<uint32_t>(code) + 1; }

// The kind of a stored tag and optional index id. No kind (an empty optional)
// for tag 0 and tags above 38; ManifestError when an index kind comes without
// an id or another kind with one.
Result<std::optional<ComponentKind>> component_kind_from_tag(uint32_t kind_tag,
                                                             std::optional<uint64_t> index_id);

constexpr bool kind_has_index_id(ComponentKind kind) { return kind.has_index_id(); }

// True for the 21 kinds that are always written as ranges of segment.core.
constexpr bool kind_code_is_packed(ComponentKindCode code) {
  return kind_code_has_storage(code, ComponentStorage::Packed);
}
constexpr bool kind_is_packed(ComponentKind kind) { return kind_code_is_packed(kind.code()); }

// --- requirement ---

// Required, or optional with a fallback tag 0..7 naming the degraded read
// path a reader takes without the component. Held in one byte: 255 for
// Required, 0..6 for fallback tags 1..7 and 7 for fallback tag 0.
class ComponentRequirement {
 public:
  static constexpr ComponentRequirement required() { return ComponentRequirement(255); }
  // `fallback_tag` must be 0..7.
  static constexpr ComponentRequirement optional(uint8_t fallback_tag) {
    return ComponentRequirement(fallback_tag == 0 ? 7 : static_cast<uint8_t>(fallback_tag - 1));
  }

  constexpr bool is_required() const { return code_ == 255; }
  // 0 for Required.
  constexpr uint8_t fallback_tag() const {
    if (code_ == 255) return 0;
    return code_ == 7 ? 0 : static_cast<uint8_t>(code_ + 1);
  }
  constexpr bool operator==(const ComponentRequirement&) const = default;

 private:
  explicit constexpr ComponentRequirement(uint8_t code) : code_(code) {}
  uint8_t code_;
};

inline constexpr uint8_t kRequirementTagRequired = 1;
inline constexpr uint8_t kRequirementTagOptional = 2;
inline constexpr uint8_t kMaxFallbackTag = 7;

// Requirement tag first, then the fallback tag; ManifestError with the
// stored-value messages.
Result<ComponentRequirement> requirement_from_tags(uint8_t requirement_tag, uint8_t fallback_tag);

struct RequirementTags {
  uint8_t requirement_tag;
  uint8_t fallback_tag;
  bool operator==(const RequirementTags&) const = default;
};
constexpr RequirementTags requirement_to_tags(ComponentRequirement r) {
  return r.is_required() ? RequirementTags{kRequirementTagRequired, 0}
                         : RequirementTags{kRequirementTagOptional, r.fallback_tag()};
}

// --- trust class ---

// Held as tag - 1; the stored tag is 1..8.
enum class TrustClass : uint8_t {
  Records = 0,         // node and edge records
  Metadata = 1,        // node and edge metadata, tombstones
  CoreIndex = 2,       // key, label, triple, adjacency, timestamp indexes
  SecondaryIndex = 3,  // property, edge-metadata, compound and legacy indexes
  DegreeDelta = 4,
  PlannerStats = 5,
  VectorIndex = 6,     // dense HNSW and sparse posting structures
  AuxiliaryBlob = 7,   // vector metadata and blobs, the packed container
};

constexpr uint8_t trust_class_to_tag(TrustClass t) { return static_cast<uint8_t>(t) + 1; }
Result<TrustClass> trust_class_from_tag(uint8_t tag);

// --- build kind of a whole component manifest ---

enum class SegmentBuildKind : uint8_t {
  Flush = 1,
  Compaction = 2,
  SecondaryIndexRefresh = 3,
  // Accepted when reading; nothing in this system writes it.
  Reserved4 = 4,
};

constexpr uint8_t build_kind_to_tag(SegmentBuildKind k) { return static_cast<uint8_t>(k); }
Result<SegmentBuildKind> build_kind_from_tag(uint8_t tag);

// --- contract row ---

struct ComponentContract {
  ComponentRequirement requirement;
  TrustClass trust_class;
  uint32_t logical_format_version;
  std::string_view semantic_name;
  ComponentStorage storage;
  // The file name for File storage ("" for the two legacy kinds, which have
  // none), the stem for Sidecar storage, "" for Packed.
  std::string_view file_name;
};

const ComponentContract& kind_contract(ComponentKindCode code);
inline const ComponentContract& kind_contract(ComponentKind kind) {
  return kind_contract(kind.code());
}

inline constexpr uint32_t kLogicalFormatVersion = 1;

}  // namespace velstrand
