// The edge plan: a tree of candidate edge-id sources (explicit ids, the
// edge-label, triple and endpoint-adjacency indexes, the weight and time
// indexes, property and compound indexes, two scans) with their candidate
// estimates, the key by which sources and trees are compared, the planner's
// candidate caps, and the small tree helpers the planner, the filter
// planner, the probes and the streamed selection share.
//
// A plan only narrows the candidates: execution verifies every candidate
// edge against the whole query, so every plan of a query gives the same
// answer. Plans are plain values built per call and never cached; the id
// lists inside anchors are shared and immutable, so copies of a plan are
// cheap and share them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/labels.h"
#include "core/prop_value.h"
#include "core/value_keys.h"
#include "engine/access/edge_candidates.h"
#include "engine/access/index_observation.h"
#include "index/secondary_index.h"
#include "query/plan/node_plan.h"
#include "query/expr/plan_warning.h"
#include "util/bytes.h"
#include "util/engine_error.h"

namespace velstrand::query {

inline constexpr uint64_t kEdgeCandidateCap = 4096;
inline constexpr uint64_t kEdgeMaxCandidateCap = 65536;
inline constexpr uint64_t kEdgeProbeBudget = 16384;
// A query with at most this many explicit ids is not filter-planned.
inline constexpr size_t kEdgeFewIdsLimit = 16;
// One above the candidate cap: the probe cost of sources never read whole.
inline constexpr uint64_t kEdgeUnreadableProbeCost = kEdgeCandidateCap + 1;

// How many candidate ids a source or tree yields, with its grades; a
// smaller grade is preferred in every ranking.
struct EdgeCandidateEstimate {
  std::optional<uint64_t> count;
  uint8_t exact_zero = 0;
  uint8_t probed_only = 0;
  uint8_t basis = 3;
  uint8_t confidence = 4;
  uint8_t precision = 4;
  bool operator==(const EdgeCandidateEstimate&) const = default;

  // A known composed count (0, 0, 3, 3, 2), or the unknown form (0, 0, 3, 4, 4).
  static EdgeCandidateEstimate composed(std::optional<uint64_t> n) {
    return n ? EdgeCandidateEstimate{n, 0, 0, 3, 3, 2} : EdgeCandidateEstimate{std::nullopt, 0, 0, 3, 4, 4};
  }
  static EdgeCandidateEstimate empty_result() { return {0, 1, 0, 0, 0, 0}; }
  static EdgeCandidateEstimate exact(uint64_t n) { return {n, 0, 0, 0, 0, 0}; }
};

// The planner's source kinds are the candidate reader's leaf kinds.
using EdgeLegalSourceKind = EdgeLeafSourceKind;

// The variant name ("FromEndpointAdjacency").
std::string_view edge_source_kind_name(EdgeLegalSourceKind kind);
uint64_t edge_kind_base_cost(EdgeLegalSourceKind kind);
uint64_t edge_kind_cost_per_candidate(EdgeLegalSourceKind kind);
uint8_t edge_kind_source_class(EdgeLegalSourceKind kind);
// Weight, time, property and compound index kinds (6 to 9, 11 to 14).
bool is_value_index_kind(EdgeLegalSourceKind kind);

enum class EdgeAnchorTag : uint8_t {
  Ids = 0,
  Label = 1,
  Triple = 2,
  FromEndpoints = 3,
  ToEndpoints = 4,
  AnyEndpoints = 5,
  WeightRange = 6,
  UpdatedAtRange = 7,
  ValidFromRange = 8,
  ValidToRange = 9,
  PropertyEquals = 10,
  PropertyRange = 11,
  CompoundEquality = 12,
  CompoundRange = 13,
  Scan = 14,
};

uint8_t edge_anchor_class(EdgeAnchorTag tag);

// The key ranges a compound leaf reads from the index's sidecars and
// memtable postings, and the facts explain shows. Built once while
// planning and shared by copies of the plan.
struct EdgeCompoundAnchor {
  uint64_t index_id = 0;
  SecondaryIndexManifestEntry declaration;
  // One lookup per expanded equality tuple (CompoundEquality), or one
  // prefix-and-range scan per tuple (CompoundRange), in tuple order.
  std::vector<FieldIndexLookup> field_lookups;
  CompoundIndexPlanDetails details;
};

// What a source reads. Only the fields of `tag` are meaningful:
//   Ids                 ids
//   Label               label
//   Triple              label, from, to
//   *Endpoints          work, nodes, edge_labels (absent: every label)
//   WeightRange         label (optional), weight
//   *Range (times)      label (optional), time (both ends present unless
//                       the ValidAt side leaves one open)
//   PropertyEquals      label, index_id, prop_key, value, value_hashes
//   PropertyRange       label, index_id, prop_key, lower, upper
//   Compound*           compound
//   Scan                nothing
struct EdgeSourceAnchor {
  EdgeAnchorTag tag = EdgeAnchorTag::Scan;
  std::shared_ptr<const std::vector<EdgeId>> ids;
  std::optional<LabelId> label;
  NodeId from = 0;
  NodeId to = 0;
  uint64_t work = 0;
  std::shared_ptr<const std::vector<NodeId>> nodes;
  std::optional<std::vector<LabelId>> edge_labels;
  EdgeWeightBounds weight;
  EdgeTimeBounds time;
  uint64_t index_id = 0;
  std::string prop_key;
  PropValue value;
  std::vector<uint64_t> value_hashes;
  std::optional<ValueBound> lower;
  std::optional<ValueBound> upper;
  std::shared_ptr<const EdgeCompoundAnchor> compound;
};

struct EdgeLegalSource {
  EdgeCandidateEstimate estimate;
  std::string name;  // stable identity; the last tie-break of ranking
  EdgeSourceAnchor anchor;
  EdgeLegalSourceKind kind = EdgeLegalSourceKind::FallbackFullEdgeScan;
};

using CompositionMode = PlanSourceMode;

struct EdgePlanNode {
  enum class Kind : uint8_t { EmptyResult, Source, BufferedIdSort, Intersect, Union };
  Kind kind = Kind::EmptyResult;
  EdgeLegalSource source;               // Source
  std::vector<EdgePlanNode> inputs;     // BufferedIdSort: exactly one; Intersect, Union: any
  CompositionMode mode = CompositionMode::Eager;

  static EdgePlanNode empty() { return {}; }
  static EdgePlanNode of_source(EdgeLegalSource s) {
    EdgePlanNode n;
    n.kind = Kind::Source;
    n.source = std::move(s);
    return n;
  }
  static EdgePlanNode buffered(EdgePlanNode input) {
    EdgePlanNode n;
    n.kind = Kind::BufferedIdSort;
    n.inputs.push_back(std::move(input));
    return n;
  }
  static EdgePlanNode composite(Kind kind, std::vector<EdgePlanNode> inputs, CompositionMode mode) {
    EdgePlanNode n;
    n.kind = kind;
    n.inputs = std::move(inputs);
    n.mode = mode;
    return n;
  }
  bool is_source() const { return kind == Kind::Source; }
};

struct EdgeQueryPlan {
  std::optional<EdgeCandidateEstimate> basic_estimate;
  std::optional<EdgeLegalSource> best_basic_source;
  EdgePlanNode root;
  std::vector<PlanWarning> warnings;  // ascending, each once
  IndexHealthObservations index_observations;
  bool streamed = false;
};

// The order in which sources and trees are preferred: field by field,
// each ascending; an unknown count compares as the largest value.
struct SourceRankKey {
  uint64_t cost = 0;
  uint64_t count = 0;
  uint8_t confidence = 0;
  uint8_t precision = 0;
  uint8_t basis = 0;
  uint8_t anchor_class = 0;
  uint64_t source_class = 0;
  std::string signature;
  auto operator<=>(const SourceRankKey&) const = default;
};

// The outcome of planning one filter node.
struct FilterPlanOutcome {
  enum class Kind : uint8_t { NoSource, EmptyResult, Planned };
  Kind kind = Kind::NoSource;
  bool verify = false;
  // Planned only.
  EdgeCandidateEstimate estimate;
  EdgePlanNode tree;
  std::vector<EdgePlanNode> further;
  Bytes predicate_key;
  bool direct = true;

  static FilterPlanOutcome no_source(bool verify) { return {Kind::NoSource, verify}; }
  static FilterPlanOutcome empty_result(bool verify) { return {Kind::EmptyResult, verify}; }
  static FilterPlanOutcome planned(EdgeCandidateEstimate estimate, EdgePlanNode tree,
                                   std::vector<EdgePlanNode> further, Bytes key, bool direct,
                                   bool verify) {
    FilterPlanOutcome o;
    o.kind = Kind::Planned;
    o.verify = verify;
    o.estimate = estimate;
    o.tree = std::move(tree);
    o.further = std::move(further);
    o.predicate_key = std::move(key);
    o.direct = direct;
    return o;
  }
};

// --- caps ---

// The most candidates the source may yield and still be read whole;
// nothing when its count is unknown (no cap can be met). `value_index`
// states the value-index condition for this use (a leaf's kind, or every
// leaf of a union).
std::optional<uint64_t> effective_candidate_cap(const EdgeCandidateEstimate& estimate, bool value_index,
                                                const std::optional<EdgeCandidateEstimate>& basic_estimate,
                                                std::optional<uint64_t> limit);
// The count is known and within effective_candidate_cap.
bool fits_candidate_cap(const EdgeCandidateEstimate& estimate, bool value_index,
                        const std::optional<EdgeCandidateEstimate>& basic_estimate,
                        std::optional<uint64_t> limit);

// --- tree helpers ---

void append_edge_plan_nodes(std::vector<EdgePlanNode>& to, std::vector<EdgePlanNode> from);
// Nested intersections flattened; any EmptyResult, or no input: EmptyResult;
// one input unchanged; several: an Eager Intersect in list order.
EdgePlanNode intersect_edge_plans(std::vector<EdgePlanNode> nodes);
bool edge_plan_has_compound_leaf(const EdgePlanNode& node);
// Some leaf other than explicit ids, the triple index and the full scan.
bool is_index_backed(const EdgePlanNode& node);
// IndexSkippedAsBroad, then VerifyOnlyFilter, when a candidate has a known
// count and is index-backed.
void warn_skipped_index_sources(const std::vector<EdgePlanNode>& candidates,
                                std::vector<PlanWarning>& warnings);

// --- estimates and ranking ---

EdgeCandidateEstimate estimate_edge_plan_candidates(const EdgePlanNode& node);
// estimate_edge_plan_candidates(node).count.
inline std::optional<uint64_t> edge_plan_count(const EdgePlanNode& node) {
  return estimate_edge_plan_candidates(node).count;
}
SourceRankKey rank_edge_source(const EdgeLegalSource& source);
SourceRankKey summarize_edge_plan(const EdgePlanNode& node);
uint64_t edge_plan_source_class(const EdgePlanNode& node);
std::string edge_plan_signature(const EdgePlanNode& node);
bool edge_plan_all_value_index_leaves(const EdgePlanNode& node);
// Copies share the id lists; everything else is copied.
EdgeLegalSource clone_edge_plan_leaf(const EdgeLegalSource& source);

// 64-bit FNV-1a over whole ids (each id xor-ed in as one word).
uint64_t fnv1a_ids(const std::vector<NodeId>& ids);

}  // namespace velstrand::query
