// The entry of graph-row anchor planning (graph_row_anchor.h), in its steps:
// the planner made for the call, each touched node alias planned once as a
// node query and each required edge's own unbound source (both from the
// shape's memo when it serves this view, and kept there otherwise), then
// each required segment ranked (graph_row_anchor_rank.cc) and its driver,
// edge order and hop sources handed to the plan. Also the explain texts of
// drivers, alternatives and costs, and the fan-out confidence notes.
#include "query/plan/graph_row_anchor.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "query/plan/graph_row_anchor_planner.h"
#include "util/saturating.h"

namespace velstrand::query {

using anchor_planner::NodeCandidate;
using anchor_planner::node_plannable;
using anchor_planner::Planner;

std::string GraphRowInitialDriver::text() const {
  switch (tag) {
    case Tag::EmptyBindingRow: return fmt::format("EmptyBindingRow({})", reason);
    case Tag::NodeAnchor: return fmt::format("NodeAnchor(alias={}, index={})", name, index);
    case Tag::EdgeAnchor: return fmt::format("EdgeAnchor(edge={}, index={})", name, index);
  }
  return {};
}

std::string_view graph_row_alternative_kind_name(GraphRowAlternativeKind kind) {
  switch (kind) {
    case GraphRowAlternativeKind::NodeAnchor: return "NodeAnchor";
    case GraphRowAlternativeKind::EdgeAnchor: return "EdgeAnchor";
    case GraphRowAlternativeKind::RejectedNodeAnchor: return "RejectedNodeAnchor";
    case GraphRowAlternativeKind::RejectedEdgeAnchor: return "RejectedEdgeAnchor";
    case GraphRowAlternativeKind::DeterministicFallback: return "DeterministicFallback";
  }
  return "DeterministicFallback";
}

std::string GraphRowAlternativeCost::text() const {
  return fmt::format(
      "cost_work={}; simulated_frontier={}; fanout_complete={}; confidence_rank={}; stale_risk_rank={}; "
      "hub_risk_rank={}; frontier_capped={}; source_rank={}; canonical_key={}",
      cost_work, simulated_frontier, fanout_complete, confidence_rank, stale_risk_rank, hub_risk_rank,
      frontier_capped, source_rank, canonical_key);
}

std::vector<std::string> assess_fanout_confidence(const ReadView& view, std::optional<int64_t> at_epoch) {
  std::vector<std::string> notes;
  const PublishedReadSources* published = view.sources ? view.sources->published.get() : nullptr;
  if (view.sources && memtables_edge_count(*view.sources) != 0) {
    notes.emplace_back(
        "fanout confidence downgraded because active/immutable memtables are not represented by immutable adjacency "
        "rollups");
  }
  const PlannerStatsSnapshot* stats = published ? published->planner_stats.get() : nullptr;
  if (!stats || stats->adjacency_stats.empty()) {
    notes.emplace_back(
        "missing fanout stats; deterministic legal-source tie-breakers preserve query correctness and logical order");
  } else {
    for (const auto& [key, m] : stats->adjacency_stats) {
      if (!m.coverage.unknown_segments.empty() || !m.coverage.uncovered_segments.empty()) {
        notes.emplace_back("stale or partial adjacency stats coverage; fanout estimates are advisory and downgraded");
        break;
      }
    }
  }
  if (at_epoch || (published && !published->prune_policies.empty())) {
    notes.emplace_back(
        "temporal/prune active state downgrades fanout confidence; final visibility verification remains "
        "authoritative");
  }
  return notes;
}

namespace {

// Node candidates, each planned once: with edges, only the nodes they
// touch can anchor or be weighed. The nodes of an optional group's query
// include every outer one, so planning those again in each group would
// grow with the groups times the nodes.
// A node pattern without ids plans alike in every call of its shape: no
// key of it is resolved per call (a key that finds nothing leaves the
// pattern always false instead).
bool shape_plans_node(const NormalizedNodeQuery& q) {
  return q.ids.empty() && q.keys.empty() && q.filter.kind != FilterKind::AlwaysFalse;
}

Result<void> plan_node_candidates(Planner& p, const GraphRowEdgeSourceMemo::Entry* kept) {
  const ResolvedGraphRowQuery& query = p.query;
  const ReadView& view = p.view;
  const GraphRowOptions& options = p.options;
  p.nodes.resize(query.nodes.size());
  std::vector<uint8_t> touched(query.nodes.size(), query.edges.empty() ? 1 : 0);
  for (uint64_t e = 0; e < query.edges.size(); ++e) {
    const auto [fi, ti] = VS_TRY(p.ends(e));
    touched[fi] = 1;
    touched[ti] = 1;
  }
  bool any_known = false;
  for (size_t i = 0; i < query.nodes.size(); ++i) {
    // A seeded alias's candidates are the incoming rows' ids: nothing to plan.
    if (touched[i] == 0 || query.seeded(i) || !node_plannable(query.nodes[i].query)) continue;
    NodeCandidate& c = p.nodes[i];
    c.planned = true;
    // The limit leaves the shape test alone: a kept plan needs no copy of
    // the node's query.
    const bool from_shape = kept != nullptr && shape_plans_node(query.nodes[i].query) &&
                            i < kept->node_plans.size() && kept->node_plans[i].has_value();
    const auto plan_own = [&] {
      NormalizedNodeQuery q = query.nodes[i].query;
      q.limit = saturating_add(options.max_intermediate_bindings, 1);
      return plan_node_query(view, q);
    };
    Result<NodeQueryPlan> r = from_shape ? Result<NodeQueryPlan>(*kept->node_plans[i]) : plan_own();
    if (!r) {
      c.error = r.error().message();
      continue;
    }
    ++p.counters.node_legal_universe_sources;
    c.count = estimate_node_plan_candidates(r->root).count;
    any_known = any_known || c.count.has_value();
    c.plan = std::move(*r);
  }
  const std::optional<uint64_t> total = any_known ? estimate_full_scan_candidates(view).count : std::nullopt;
  p.selectivity.resize(query.nodes.size());
  for (size_t i = 0; i < query.nodes.size(); ++i) {
    const NodeCandidate& c = p.nodes[i];
    if (query.nodes[i].query.filter.kind == FilterKind::AlwaysFalse || !c.plan || !c.count || !total) continue;
    if (*c.count < *total) p.selectivity[i] = std::make_pair(*c.count, *total);
  }

  return {};
}

// The one thing of a view that changes under it: an index statement's
// removal of memtable postings in place, after which the sources would
// plan without them.
bool postings_intact(const ReadView& view) { return view.sources && memtable_postings_intact(*view.sources); }

// The shape's memo entry when it was planned over this view with the same
// options, else null.
std::shared_ptr<const GraphRowEdgeSourceMemo::Entry> serving_entry(const Planner& p,
                                                                   const GraphRowEdgeSourceMemo* memo) {
  if (memo == nullptr) return nullptr;
  std::shared_ptr<const GraphRowEdgeSourceMemo::Entry> kept = memo->entry.load(std::memory_order_acquire);
  const ReadView& view = p.view;
  const GraphRowOptions& options = p.options;
  if (kept && postings_intact(view) && kept->plans.size() == p.query.edges.size() &&
      kept->node_plans.size() == p.query.nodes.size() && kept->limit == options.max_frontier &&
      kept->node_limit == options.max_intermediate_bindings && kept->full_scan == options.allow_full_scan &&
      kept->explain == p.explain && kept->view.same_as(view)) {
    return kept;
  }
  return nullptr;
}

// Each required edge's own source, once: from the shape's memo entry when
// one serves.
Result<void> plan_unbound_edge_sources(Planner& p, const GraphRowEdgeSourceMemo::Entry* kept) {
  if (kept != nullptr) {
    p.unbound = kept->plans;
    return {};
  }
  for (const ResolvedEdgePattern& e : p.query.edges) {
    p.unbound.push_back(VS_TRY(
        plan_graph_row_edge_source(p.view, p.options.max_frontier, p.options.allow_full_scan, e, {}, {}, p.explain)));
  }
  return {};
}

// Keeps what this planning made for the next call of the shape. Removals
// only ever grow: intact now, the sources were planned with the postings
// throughout.
void keep_shape_plans(const Planner& p, GraphRowEdgeSourceMemo& memo) {
  if (!postings_intact(p.view)) return;
  GraphRowEdgeSourceMemo::Entry e{PlannedViewObjects::of(p.view), p.options.max_frontier, p.options.allow_full_scan,
                                  p.explain, p.unbound, {}, p.options.max_intermediate_bindings};
  e.node_plans.reserve(p.nodes.size());
  for (size_t i = 0; i < p.nodes.size(); ++i) {
    const NodeCandidate& c = p.nodes[i];
    const bool shaped = c.plan && shape_plans_node(p.query.nodes[i].query);
    e.node_plans.push_back(shaped ? c.plan : std::nullopt);
  }
  memo.entry.store(std::make_shared<const GraphRowEdgeSourceMemo::Entry>(std::move(e)), std::memory_order_release);
}

}  // namespace

Result<GraphRowPhysicalPlan> plan_graph_row_anchor(const ReadView& view, const GraphRowOptions& options,
                                                   std::optional<int64_t> at_epoch,
                                                   const ResolvedGraphRowQuery& query, bool explain,
                                                   GraphRowEdgeSourceMemo* edge_sources) {
  Planner p{view, options, at_epoch, query, explain, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, false, false};
  p.hop_cache.assign(3 * query.edges.size(), nullptr);
  p.hop_deferred.assign(3 * query.edges.size(), 0);
  p.label_counts.resize(query.edges.size());
  p.pinned_cache.resize(2 * query.edges.size());
  p.ends_cache.resize(query.edges.size());
  p.basis_cache.resize(2 * query.edges.size());
  p.memtable_edge_total = view.sources ? memtables_edge_count(*view.sources) : 0;
  if (view.sources) {
    p.prune_policies = view.sources->published && !view.sources->published->prune_policies.empty();
  }
  GraphRowPhysicalPlan plan;
  const auto hand_over = [&] {
    plan.counters = p.counters;
    plan.unbound_edge_sources = std::move(p.unbound);
    plan.unbound_limit = options.max_frontier;
    plan.unbound_full_scan = options.allow_full_scan;
    plan.node_plans.reserve(p.nodes.size());
    for (NodeCandidate& c : p.nodes) plan.node_plans.push_back(std::move(c.plan));
    plan.node_plan_limit = saturating_add(options.max_intermediate_bindings, 1);
  };

  const std::shared_ptr<const GraphRowEdgeSourceMemo::Entry> kept = serving_entry(p, edge_sources);
  VS_TRY(plan_node_candidates(p, kept.get()));
  VS_TRY(plan_unbound_edge_sources(p, kept.get()));
  if (edge_sources != nullptr && !kept) keep_shape_plans(p, *edge_sources);

  if (query.edges.empty()) {
    if (query.nodes.size() == 1) {
      plan.initial_driver =
          GraphRowInitialDriver{GraphRowInitialDriver::Tag::NodeAnchor, {}, 0, query.nodes[0].alias};
    }
    plan.planner_notes = assess_fanout_confidence(view, at_epoch);
    hand_over();
    return plan;
  }

  std::vector<std::vector<uint64_t>> groups;
  for (const RequiredEdgeSegment& s : query.required_segments) groups.push_back(s.edges);
  if (groups.empty()) {
    groups.emplace_back();
    for (uint64_t e = 0; e < query.edges.size(); ++e) groups.back().push_back(e);
  }
  plan.edge_sources.assign(query.edges.size(), kEdgeSourceNotPlanned);
  for (uint64_t m = 0; m < groups.size(); ++m) {
    Planner::GroupResult g = VS_TRY(p.rank(groups[m], m));
    if (m == 0) plan.initial_driver = g.segment.driver;
    for (const auto& [e, kind] : g.assignments) {
      if (e < plan.edge_sources.size()) plan.edge_sources[e] = kind;
    }
    plan.physical_edge_order.insert(plan.physical_edge_order.end(), g.segment.edges.begin(), g.segment.edges.end());
    for (GraphRowPlanAlternative& a : g.alternatives) plan.alternatives.push_back(std::move(a));
    plan.required_segments.push_back(std::move(g.segment));
  }
  if (explain) plan.planner_notes = assess_fanout_confidence(view, at_epoch);
  hand_over();
  return plan;
}

}  // namespace velstrand::query
