// The node plan: a tree of candidate sources (explicit ids, keys, label
// postings, secondary indexes, scans) with their candidate estimates, the
// ordering key that compares plan nodes, and the estimates of whole trees.
//
// A plan only decides how candidate ids are produced; the executor verifies
// every candidate against the whole query (one an index leaf proved, against
// what the proof leaves open), so every plan of a query gives the same
// answer. Plans are built per call and never cached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/labels.h"
#include "core/prop_value.h"
#include "core/value_keys.h"
#include "engine/access/node_candidates.h"
#include "engine/indexes/index_health_report.h"
#include "index/compound_sidecar_read.h"
#include "index/secondary_index.h"
#include "query/expr/plan_warning.h"

namespace velstrand::query {

// The candidate caps are the candidate readers' own.
inline constexpr uint64_t kCandidateCap = kDefaultCandidateCap;
inline constexpr uint64_t kPlanningProbeBudget = 16384;
inline constexpr uint64_t kStreamProbeCap = 4096;
inline constexpr size_t kMaxStreamedInputs = 16;
inline constexpr size_t kUnionBranchLimit = 256;

// How far a candidate count can be trusted; lower grades are better.
struct CandidateEstimate {
  std::optional<uint64_t> count;
  bool proven_empty = false;
  uint8_t staleness = 3;      // 0 none, 1 low, 2 high, 3 derived
  uint8_t estimate_kind = 4;  // 0 nothing to count, 1 exact, 2 stats + memtables, 3 probed, 4 unknown
  uint8_t confidence = 4;     // 0 exact .. 4 unknown
  bool operator==(const CandidateEstimate&) const = default;

  static CandidateEstimate exact(uint64_t n) { return {n, n == 0, 0, 0, 0}; }
  static CandidateEstimate combined(std::optional<uint64_t> n) {
    return n ? CandidateEstimate{n, false, 3, 3, 2} : CandidateEstimate{std::nullopt, false, 3, 4, 4};
  }
};

// The source kinds are the candidate readers' own.
using NodeSourceKind = NodeLeafSourceKind;

enum class NodeLeafMaterialization : uint8_t {
  Ids = 0,
  Keys = 1,
  Label = 2,
  AnyLabel = 3,
  PropertyEquality = 4,
  PropertyRange = 5,
  TimestampRange = 6,
  CompoundEquality = 7,
  CompoundRange = 8,
  LabelScan = 9,
  FullScan = 10,
};

enum class PlanSourceMode : uint8_t { Eager = 0, Streamed = 1 };

// What explain shows of a compound index leaf.
struct CompoundIndexPlanDetails {
  uint64_t index_id = 0;
  bool edge = false;
  std::optional<std::string> label;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  std::vector<SecondaryIndexFieldManifest> fields;
  bool compound = true;
  uint64_t matched_prefix_len = 0;
  std::optional<SecondaryIndexFieldManifest> range_field;
  uint64_t in_expansions = 0;
  std::optional<uint64_t> estimated_candidates;
  std::string coverage;
  uint64_t residual_predicates = 0;
  bool final_verification = true;
  std::optional<std::string> fallback_reason;
};

// How the executor reads a compound leaf: the declaration and the key
// ranges of its expansion tuples.
struct CompoundLeafAccess {
  SecondaryIndexManifestEntry declaration;
  std::vector<CompoundKeyRange> ranges;
};

struct NodePlanLeaf {
  CandidateEstimate estimate;
  std::string shape_key;
  NodeLeafMaterialization materialization = NodeLeafMaterialization::Ids;
  NodeSourceKind source_kind = NodeSourceKind::ExplicitIds;
  // Ids: the sorted list (the query's ids, or empty for an empty range).
  std::shared_ptr<const std::vector<NodeId>> ids;
  // Label, LabelScan, and the label of index leaves.
  LabelId label = 0;
  // AnyLabel.
  NodeLabelSet labels;
  // Index leaves: the declared index and the predicate.
  uint64_t index_id = 0;
  std::string prop_key;
  PropValue value;
  uint64_t value_hash = 0;
  std::optional<ValueBound> lower;
  std::optional<ValueBound> upper;
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  // Compound leaves: explain's details, and what the executor reads.
  std::shared_ptr<const CompoundIndexPlanDetails> compound;
  std::shared_ptr<const CompoundLeafAccess> compound_access;
};

struct NodePlanNode {
  enum class Kind : uint8_t { EmptyResult, Leaf, BufferedIdSort, Intersect, Union };
  Kind kind = Kind::EmptyResult;
  NodePlanLeaf leaf;                  // Leaf
  std::vector<NodePlanNode> children;  // BufferedIdSort: one; Intersect, Union: any
  PlanSourceMode mode = PlanSourceMode::Eager;

  static NodePlanNode empty() { return {}; }
  static NodePlanNode of_leaf(NodePlanLeaf leaf) {
    NodePlanNode n;
    n.kind = Kind::Leaf;
    n.leaf = std::move(leaf);
    return n;
  }
};

struct NodeQueryPlan {
  std::optional<CandidateEstimate> universe_estimate;
  std::optional<NodePlanNode> fallback_leaf;
  NodePlanNode root;
  std::vector<PlanWarning> warnings;  // ascending, each once
  std::vector<IndexHealthReport> index_health;
  bool streamed = false;
  // Equality-index conjuncts of the filter left to verification. Every
  // answer lies in each one's postings, so the executor may pull them
  // beside the root's candidates and skip the ids they lack before any
  // record is read; verification still decides every survivor. Not part
  // of the plan explain shows.
  std::vector<NodePlanNode> membership_filters;
};

// The ordering key of plan nodes; smaller is better, compared field by field.
struct PlanScore {
  uint64_t work = 0;
  uint64_t estimate = 0;  // unknown counts as the largest value
  uint8_t estimate_kind = 0;
  uint8_t confidence = 0;
  uint8_t staleness = 0;
  uint8_t access_family = 0;
  uint8_t source_rank = 0;
  std::string shape_key;
  auto operator<=>(const PlanScore&) const = default;
};

CandidateEstimate estimate_node_plan_candidates(const NodePlanNode& node);
// estimate_node_plan_candidates(node).count.
inline std::optional<uint64_t> node_plan_count(const NodePlanNode& node) {
  return estimate_node_plan_candidates(node).count;
}
std::string plan_shape_key(const NodePlanNode& node);
PlanScore plan_node_score(const NodePlanNode& node);
// Stable sort by score.
void sort_plan_nodes_by_score(std::vector<NodePlanNode>& nodes);
// The node that sort_plan_nodes_by_score puts first (the earliest of the
// lowest score), found without moving any; `nodes` is not empty.
size_t best_plan_node_index(const std::vector<NodePlanNode>& nodes);

// Nested intersections flattened, EmptyResult absorbing, one input returned
// unchanged. Eager.
NodePlanNode intersect_node_plans(std::vector<NodePlanNode> nodes);
// Nested unions spliced, EmptyResult dropped; none: EmptyResult; one: itself.
NodePlanNode union_node_plans(std::vector<NodePlanNode> nodes);

// Sets every Intersect and Union of the tree to Streamed.
void mark_plan_streamed(NodePlanNode& node);

// A leaf of source kind 3 to 7 anywhere in the tree.
bool node_plan_has_index_leaf(const NodePlanNode& node);
// Every leaf a value-index leaf (kinds 3 to 7); empty connectives fail.
bool node_plan_all_value_index_leaves(const NodePlanNode& node);
bool node_plan_has_label_leaf(const NodePlanNode& node);
bool node_plan_has_any_label_leaf(const NodePlanNode& node);

}  // namespace velstrand::query
