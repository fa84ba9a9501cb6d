// The node plan.
#include "query/plan/node_plan.h"

#include <algorithm>
#include <limits>

#include "query/plan/candidate_counts.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

// A leaf's work is base plus count times per_candidate: 100 candidates cost 8 + 2 * 100 = 208
// through an equality index and 24 + 3 * 100 = 324 through a label index. The rank becomes the
// score's source_rank, a late tie-break.
struct SourceCost {
  uint64_t base;
  uint64_t per_candidate;
  uint8_t rank;
};

SourceCost source_cost(NodeSourceKind kind) {
  switch (kind) {
    case NodeSourceKind::ExplicitIds: return {1, 1, 0};
    case NodeSourceKind::KeyLookup: return {2, 1, 1};
    case NodeSourceKind::NodeLabelIndex: return {24, 3, 6};
    case NodeSourceKind::PropertyEqualityIndex: return {8, 2, 2};
    case NodeSourceKind::PropertyRangeIndex: return {12, 2, 4};
    case NodeSourceKind::CompoundEqualityIndex: return {8, 2, 3};
    case NodeSourceKind::CompoundRangeIndex: return {12, 2, 3};
    case NodeSourceKind::TimestampIndex: return {12, 2, 5};
    case NodeSourceKind::FallbackNodeLabelScan: return {24, 3, 7};
    case NodeSourceKind::FallbackFullNodeScan: return {64, 4, 8};
  }
  // A value that matches no case costs the maximum, so it loses to a source with a smaller known
  // cost.
  return {UINT64_MAX, UINT64_MAX, 255};
}

// Tie-break group, lower first, reached only when work, estimate and its three grades are equal.
// Property, timestamp and compound leaves take the default 3; plan_node_score gives connectives 4,
// between those and the label and full scans at 5.
uint8_t access_family(NodeLeafMaterialization m) {
  using M = NodeLeafMaterialization;
  switch (m) {
    case M::Ids: return 1;
    case M::Keys: return 2;
    case M::Label:
    case M::AnyLabel:
    case M::LabelScan:
    case M::FullScan: return 5;
    default: return 3;
  }
}

bool is_index_kind(NodeSourceKind k) {
  auto v = static_cast<uint8_t>(k);
  return v >= 3 && v <= 7;
}

// Depth-first search that stops at the first match. EmptyResult has no children and its leaf
// member is not looked at, so it yields false.
template <typename Pred>
bool any_leaf(const NodePlanNode& n, Pred pred) {
  if (n.kind == NodePlanNode::Kind::Leaf) return pred(n.leaf);
  for (const NodePlanNode& c : n.children) {
    if (any_leaf(c, pred)) return true;
  }
  return false;
}

}  // namespace

CandidateEstimate estimate_node_plan_candidates(const NodePlanNode& node) {
  using Kind = NodePlanNode::Kind;
  switch (node.kind) {
    case Kind::EmptyResult: return CandidateEstimate::exact(0);
    case Kind::Leaf: return node.leaf.estimate;
    case Kind::BufferedIdSort: return estimate_node_plan_candidates(node.children[0]);
    // An intersection holds no more ids than its smallest input and a union no more than the sum,
    // where ids shared by branches count repeatedly. Both are graded as derived, and a zero count
    // here does not set proven_empty.
    case Kind::Intersect: return CandidateEstimate::combined(smallest_count(node.children, node_plan_count));
    case Kind::Union: return CandidateEstimate::combined(summed_count(node.children, node_plan_count));
  }
  return CandidateEstimate::combined(std::nullopt);
}

// Textual form of the tree and the last field of the score. Children keep their order, so an
// Intersect of label 7 and ids gives "and:label:7|ids|", while the reverse order gives another
// key.
std::string plan_shape_key(const NodePlanNode& node) {
  using Kind = NodePlanNode::Kind;
  switch (node.kind) {
    case Kind::EmptyResult: return "empty";
    case Kind::Leaf: return node.leaf.shape_key;
    case Kind::BufferedIdSort: return "buffered:" + plan_shape_key(node.children[0]);
    case Kind::Intersect:
    case Kind::Union: {
      std::string out = node.kind == Kind::Intersect ? "and:" : "or:";
      for (const NodePlanNode& c : node.children) out += plan_shape_key(c) + "|";
      return out;
    }
  }
  return {};
}

PlanScore plan_node_score(const NodePlanNode& node) {
  using Kind = NodePlanNode::Kind;
  PlanScore s;
  // The sort itself costs nothing in the model: a buffered range scores exactly as its single
  // child, which must exist.
  if (node.kind == Kind::BufferedIdSort) return plan_node_score(node.children[0]);
  CandidateEstimate e = estimate_node_plan_candidates(node);
  s.estimate = e.count.value_or(UINT64_MAX);
  s.estimate_kind = e.estimate_kind;
  s.confidence = e.confidence;
  s.staleness = e.staleness;
  s.shape_key = plan_shape_key(node);
  switch (node.kind) {
    case Kind::EmptyResult: s.work = 0; break;
    case Kind::Leaf: {
      SourceCost c = source_cost(node.leaf.source_kind);
      // The arithmetic saturates, so a huge count ends at the maximum instead of wrapping round to
      // a small, attractive cost. An unknown count takes the maximum too.
      s.work = e.count ? saturating_add(c.base, saturating_mul(*e.count, c.per_candidate)) : UINT64_MAX;
      s.source_rank = c.rank;
      s.access_family = access_family(node.leaf.materialization);
      break;
    }
    case Kind::Intersect:
    case Kind::Union: {
      uint64_t work = 16;
      uint8_t rank = node.kind == Kind::Union ? 4 : 255;
      for (const NodePlanNode& c : node.children) {
        auto n = estimate_node_plan_candidates(c).count;
        // Each child adds twice its count: children of 10 and 50 give 16 + 20 + 100 = 136. An
        // unknown child adds 2^63 - 2, so one stays just below saturation and two reach it. Counts
        // from 2^63 up would overflow when doubled.
        uint64_t add = !n ? (uint64_t{1} << 63) - 2 : (*n >= (uint64_t{1} << 63) ? UINT64_MAX : *n * 2);
        work = saturating_add(work, add);
        // An intersection is ranked by its best child, while a union keeps the fixed rank 4.
        if (node.kind == Kind::Intersect) rank = std::min(rank, plan_node_score(c).source_rank);
      }
      s.work = e.count ? work : UINT64_MAX;
      s.access_family = 4;
      s.source_rank = node.children.empty() ? 0 : rank;
      break;
    }
    default: break;
  }
  return s;
}

void sort_plan_nodes_by_score(std::vector<NodePlanNode>& nodes) {
  if (nodes.size() < 2) return;
  std::vector<std::pair<PlanScore, size_t>> keyed;
  keyed.reserve(nodes.size());
  // Scores are computed once per node and paired with the old position, because scoring walks the
  // whole subtree and would otherwise be repeated in each comparison.
  for (size_t i = 0; i < nodes.size(); ++i) keyed.emplace_back(plan_node_score(nodes[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Nodes already in order (the common case of a few alternatives) stay
  // where they are: the nodes are large, and moving them all costs more
  // than the sort.
  bool moved = false;
  for (size_t i = 0; i < keyed.size() && !moved; ++i) moved = keyed[i].second != i;
  if (!moved) return;
  std::vector<NodePlanNode> out;
  out.reserve(nodes.size());
  for (auto& [score, i] : keyed) out.push_back(std::move(nodes[i]));
  nodes = std::move(out);
}

size_t best_plan_node_index(const std::vector<NodePlanNode>& nodes) {
  if (nodes.size() < 2) return 0;
  size_t best = 0;
  PlanScore best_score = plan_node_score(nodes[0]);
  for (size_t i = 1; i < nodes.size(); ++i) {
    PlanScore score = plan_node_score(nodes[i]);
    // The strict comparison keeps the earliest of equal scores, which is the node the stable sort
    // would put first.
    if (score < best_score) {
      best = i;
      best_score = std::move(score);
    }
  }
  return best;
}

namespace {

// The flattened Intersect or Union of `nodes`: inputs of the same kind are
// lifted into it and a single input stands alone. An EmptyResult empties
// an Intersect and drops out of a Union.
NodePlanNode combine_node_plans(std::vector<NodePlanNode> nodes, NodePlanNode::Kind kind) {
  std::vector<NodePlanNode> kids;
  for (NodePlanNode& n : nodes) {
    if (n.kind == NodePlanNode::Kind::EmptyResult) {
      // One input without candidates settles the whole intersection; in a union it adds nothing
      // and is skipped.
      if (kind == NodePlanNode::Kind::Intersect) return NodePlanNode::empty();
      continue;
    }
    if (n.kind == kind) {
      // One level is enough, since inputs built by this function are already flat.
      for (NodePlanNode& c : n.children) kids.push_back(std::move(c));
    } else {
      kids.push_back(std::move(n));
    }
  }
  if (kids.empty()) return NodePlanNode::empty();
  if (kids.size() == 1) return std::move(kids[0]);
  // The new node starts Eager even when a lifted input was Streamed, so mark_plan_streamed has to
  // run after combining.
  NodePlanNode out;
  out.kind = kind;
  out.children = std::move(kids);
  return out;
}

}  // namespace

NodePlanNode intersect_node_plans(std::vector<NodePlanNode> nodes) {
  return combine_node_plans(std::move(nodes), NodePlanNode::Kind::Intersect);
}

NodePlanNode union_node_plans(std::vector<NodePlanNode> nodes) {
  return combine_node_plans(std::move(nodes), NodePlanNode::Kind::Union);
}

// Leaves and BufferedIdSort nodes keep their mode, but the walk goes on through them to reach
// nested connectives.
void mark_plan_streamed(NodePlanNode& node) {
  if (node.kind == NodePlanNode::Kind::Intersect || node.kind == NodePlanNode::Kind::Union) {
    node.mode = PlanSourceMode::Streamed;
  }
  for (NodePlanNode& c : node.children) mark_plan_streamed(c);
}

bool node_plan_has_index_leaf(const NodePlanNode& node) {
  return any_leaf(node, [](const NodePlanLeaf& l) { return is_index_kind(l.source_kind); });
}

bool node_plan_all_value_index_leaves(const NodePlanNode& node) {
  using Kind = NodePlanNode::Kind;
  switch (node.kind) {
    // An EmptyResult child therefore also makes the connective above it fail.
    case Kind::EmptyResult: return false;
    case Kind::Leaf: return is_index_kind(node.leaf.source_kind);
    default:
      if (node.children.empty()) return false;
      for (const NodePlanNode& c : node.children) {
        if (!node_plan_all_value_index_leaves(c)) return false;
      }
      return true;
  }
}

bool node_plan_has_label_leaf(const NodePlanNode& node) {
  using M = NodeLeafMaterialization;
  return any_leaf(node, [](const NodePlanLeaf& l) {
    return l.materialization == M::Label || l.materialization == M::AnyLabel ||
           l.materialization == M::LabelScan;
  });
}

bool node_plan_has_any_label_leaf(const NodePlanNode& node) {
  return any_leaf(node, [](const NodePlanLeaf& l) {
    return l.materialization == NodeLeafMaterialization::AnyLabel;
  });
}

}  // namespace velstrand::query
