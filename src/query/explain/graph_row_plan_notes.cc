#include "query/explain/graph_row_plan_notes.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "query/exec/page/graph_row_page.h"
#include "query/explain/edge_explain.h"
#include "query/explain/node_explain.h"
#include "query/explain/plan_debug_text.h"
#include "query/plan/edge_planner.h"
#include "query/plan/node_planner.h"
#include "query/requests/edge_query.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

template <typename Items>
std::string debug_list(const Items& items) {
  std::vector<std::string> quoted;
  for (const auto& i : items) quoted.push_back(debug_quoted(i));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

std::string warning_names(const std::vector<PlanWarning>& warnings) {
  std::vector<std::string> names;
  for (PlanWarning w : warnings) names.push_back(plan_warning_explain_name(w));
  return debug_list(names);
}

// The planner's own warning names, unquoted.
std::string anchor_warnings_text(const std::vector<PlanWarning>& warnings) {
  std::vector<std::string_view> names;
  for (PlanWarning w : warnings) names.push_back(plan_warning_name(w));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

std::string edge_alias_note_name(const std::optional<std::string>& alias) {
  return alias ? fmt::format("alias:{}", *alias) : std::string("hidden-edge");
}

std::string edge_note_name(const ResolvedEdgePattern& e) { return edge_alias_note_name(e.alias); }

std::string label_filter_text(const std::optional<std::vector<LabelId>>& labels) {
  if (!labels) return "unconstrained";
  if (labels->empty()) return "empty/unknown-label";
  return fmt::format("resolved_token_ids=[{}]", fmt::join(*labels, ", "));
}

EdgeDirection reverse(EdgeDirection d) {
  if (d == EdgeDirection::Outgoing) return EdgeDirection::Incoming;
  if (d == EdgeDirection::Incoming) return EdgeDirection::Outgoing;
  return d;
}

std::string barrier_text(const std::vector<GraphPrecedingPiece>& barriers) {
  if (barriers.empty()) return "none";
  std::vector<std::string> parts;
  for (const GraphPrecedingPiece& b : barriers) {
    parts.push_back(fmt::format("{}@piece{}", b.kind == GraphPrecedingPieceKind::Optional ? "Optional" : "VariableLength",
                                b.piece_index));
  }
  return fmt::format("{}", fmt::join(parts, "|"));
}

std::string edge_order_text(const ResolvedGraphRowQuery& q, const std::vector<uint64_t>& edges) {
  std::vector<std::string> names;
  for (uint64_t e : edges) names.push_back(e < q.edges.size() ? edge_note_name(q.edges[e]) : std::string("hidden-edge"));
  return debug_list(names);
}

void push_entry(GraphRowPlanNotes& notes, std::string kind, std::string detail) {
  notes.entries.push_back(PlanDetailNode{std::move(kind), std::move(detail), {}});
}

bool node_anchor_candidate(const NormalizedNodeQuery& q) {
  return !q.ids.empty() || q.label_resolution.kind != ResolvedNodeLabelFilter::Kind::Unfiltered ||
         q.filter.kind != FilterKind::AlwaysTrue;
}

Result<NodeQueryPlan> plan_capped(const ReadView& view, const NormalizedNodeQuery& query, uint64_t limit) {
  NormalizedNodeQuery q = query;
  q.limit = limit;
  return plan_node_query(view, q);
}

// The candidate-source entry of one planned query (`head` names what it
// plans: "alias=..; context=.." or "edge=..; context=..; label_id=.."), its
// warnings and the note on its index followups, which names `who` and the
// `what` ("node", "edge") of the planning.
void push_candidate_plan(GraphRowPlanNotes& notes, std::string kind, const std::string& head, const QueryPlanNode& root,
                         std::optional<uint64_t> estimate, const std::vector<PlanWarning>& warnings,
                         uint64_t followups, const std::string& who, std::string_view what) {
  push_entry(notes, std::move(kind),
             fmt::format("{}; source={}; estimated_candidates={}; warnings={}; secondary_index_followups={}", head,
                         query_plan_node_debug_text(root), debug_optional_count(estimate), warning_names(warnings),
                         followups));
  for (PlanWarning w : warnings) push_plan_warning(notes, plan_warning_explain_name(w));
  if (followups > 0) {
    push_plan_note_text(notes, fmt::format("{}; {} candidate planning recorded {} secondary-index read "
                                           "followup(s); execution will enqueue followups from the actual read path",
                                           who, what, followups));
  }
}

Result<void> write_delegated_edge_notes(GraphRowPlanNotes& notes, const ReadView& view, const GraphRowOptions& options,
                                        const ResolvedEdgePattern& edge, std::optional<LabelId> label,
                                        const std::string& context) {
  NormalizedEdgeQuery q;
  q.limit = saturating_add(options.max_frontier, 1);
  q.filter = edge.filter;
  q.ids = edge.edge_ids;
  q.label_id = label;
  q.allow_full_scan = options.allow_full_scan;
  const EdgeQueryPlan plan = VS_TRY(plan_edge_query(view, q));
  const std::string who = fmt::format("edge={}", edge_note_name(edge));
  push_candidate_plan(notes, "EdgeCandidateSource",
                      fmt::format("{}; context={}; label_id={}", who, context, debug_optional_count(label)),
                      explain_edge_plan_node(plan.root), estimate_edge_plan_candidates(plan.root).count, plan.warnings,
                      plan.index_observations.size(), who, "edge");
  return {};
}

Result<void> write_delegated_by_label(GraphRowPlanNotes& notes, const ReadView& view, const GraphRowOptions& options,
                                      const ResolvedEdgePattern& edge, const std::string& context) {
  if (!edge.label_ids) return write_delegated_edge_notes(notes, view, options, edge, std::nullopt, context);
  if (edge.label_ids->empty()) {
    push_entry(notes, "EdgeCandidateSource",
               fmt::format("edge={}; source=EmptyResult; reason=unknown edge label", edge_note_name(edge)));
    return {};
  }
  for (LabelId l : *edge.label_ids) VS_TRY(write_delegated_edge_notes(notes, view, options, edge, l, context));
  return {};
}

void explicit_ids_entry(GraphRowPlanNotes& notes, const ResolvedEdgePattern& edge) {
  push_entry(notes, "EdgeCandidateSource",
             fmt::format("edge={}; source=ExplicitEdgeIds; ids={}; labels={}; current executor verifies latest "
                         "visible edge metadata/properties/endpoints after candidate lookup",
                         edge_note_name(edge), edge.edge_ids.size(), label_filter_text(edge.label_ids)));
}

}  // namespace

namespace {

// An edge plan as the notes print a driver: its explain form's debug text.
std::string edge_driver_text(const EdgePlanNode& root) {
  return query_plan_node_debug_text(explain_edge_plan_node(root));
}

std::string edge_driver_list(const std::vector<EdgePlanNode>& roots) {
  std::vector<std::string> texts;
  texts.reserve(roots.size());
  for (const EdgePlanNode& r : roots) texts.push_back(edge_driver_text(r));
  return fmt::format("{}", fmt::join(texts, "|"));
}

std::string delegated_source_text(const DelegatedEdgeDescription& d) {
  return fmt::format("DelegatedEdgeQuery{{buckets={}; label_branches={}; drivers={}; planned_modes={}; "
                     "planned_warnings=[{}]}}",
                     fmt::join(d.buckets, ","), d.label_branches, edge_driver_list(d.drivers),
                     fmt::join(d.planned_modes, "|"), fmt::join(d.planned_warnings, ","));
}

std::string source_read_detail(const GraphRowSourceReadNote& n) {
  std::string materialized = n.materialized_prefix;
  if (n.delegated) {
    materialized += delegated_source_text(*n.delegated);
  } else if (!n.materialized_plans.empty()) {
    materialized += edge_driver_list(n.materialized_plans);
  } else {
    materialized += n.materialized;
  }
  std::string tail;
  if (n.verified_candidates) {
    tail = fmt::format("verified_candidates={}", *n.verified_candidates);
  } else {
    tail = fmt::format("subset_intersection_source_materialized={}",
                       n.subset_too_broad        ? std::string("too_broad")
                       : n.subset_plans.empty() ? std::string("none")
                                                : edge_driver_list(n.subset_plans));
  }
  return fmt::format("planned_driver={}; materialized_source={}; fallback_source={}; {}={}; {}", n.planned_driver,
                     materialized, n.fallback, n.skip_flag, n.skipped, tail);
}

}  // namespace

void append_run_record(GraphRowPlanNotes& notes, const GraphRowRunRecord& record) {
  for (const GraphRowRunEntry& entry : record.entries) {
    if (const auto* runtime = std::get_if<GraphRowRuntimeNote>(&entry)) {
      push_entry(notes, runtime->kind, runtime->detail);
      continue;
    }
    const GraphRowSourceReadNote& read = std::get<GraphRowSourceReadNote>(entry);
    push_entry(notes, "GraphRowSourceRead",
               fmt::format("edge={}; choice={}; {}; candidate_ids_after_source={}; every candidate is still "
                           "latest-record verified before binding",
                           edge_alias_note_name(read.edge_alias), edge_candidate_source_kind_name(read.choice),
                           source_read_detail(read), read.candidates));
  }
}

void push_plan_note_text(GraphRowPlanNotes& notes, std::string text) {
  if (std::find(notes.notes.begin(), notes.notes.end(), text) == notes.notes.end()) notes.notes.push_back(std::move(text));
}

void push_plan_warning(GraphRowPlanNotes& notes, std::string warning) {
  if (std::find(notes.warnings.begin(), notes.warnings.end(), warning) == notes.warnings.end()) {
    notes.warnings.push_back(std::move(warning));
  }
}

void mark_alias_described(GraphRowPlanNotes& notes, const std::string& alias, const std::vector<NodeId>& ids) {
  notes.described_aliases.insert(alias);
  if (ids.empty()) return;
  std::vector<NodeId> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  notes.alias_candidate_ids[alias] = std::move(sorted);
}

std::string plan_warning_explain_name(PlanWarning warning) {
  switch (warning) {
    case PlanWarning::CompoundIndexPrefixNotSatisfied:
      return "compound secondary index skipped because query predicates do not constrain a left prefix of the "
             "declaration";
    case PlanWarning::StreamedInputBufferCapExceeded: return "streamed_input_buffer_cap_exceeded";
    default: return std::string(plan_warning_name(warning));
  }
}

std::vector<std::string> plan_warning_names(std::span<const PlanWarning> warnings) {
  std::vector<std::string> names;
  for (PlanWarning w : warnings) names.push_back(plan_warning_explain_name(w));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> residual_predicate_kinds(const EdgeFilter& filter) {
  std::vector<std::string> out;
  std::vector<const FilterExpr*> stack{&filter};
  while (!stack.empty()) {
    const FilterExpr* f = stack.back();
    stack.pop_back();
    switch (f->kind) {
      case FilterKind::AlwaysTrue: break;
      case FilterKind::AlwaysFalse: out.emplace_back("always_false"); break;
      case FilterKind::PropertyEquals:
      case FilterKind::PropertyIn:
      case FilterKind::PropertyRange:
      case FilterKind::PropertyExists:
      case FilterKind::PropertyMissing: out.emplace_back("edge_property_projection"); break;
      case FilterKind::And:
      case FilterKind::Or: break;
      case FilterKind::Not: out.emplace_back("negated_filter"); break;
      default: out.emplace_back("metadata_only"); break;
    }
    for (const FilterExpr& c : f->children) stack.push_back(&c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void write_node_candidate_notes(GraphRowPlanNotes& notes, const std::string& alias, const std::string& context,
                                const NodeQueryPlan& plan) {
  const std::string who = fmt::format("alias={}", alias);
  push_candidate_plan(notes, "NodeCandidateSource", fmt::format("{}; context={}", who, context),
                      explain_node_plan_node(plan.root), estimate_node_plan_candidates(plan.root).count, plan.warnings,
                      plan.index_health.size(), who, "node");
  push_entry(notes, "NodeVerification",
             fmt::format("alias={}; verifies latest visible node metadata/properties, label filters, keys normalized "
                         "to IDs, tombstones/shadows, prune policy, and stale index candidates",
                         alias));
}

Result<void> write_edge_notes(GraphRowPlanNotes& notes, const ReadView& view, const GraphRowOptions& options,
                              const ResolvedGraphRowQuery& query, const std::vector<uint8_t>& edge_sources,
                              uint64_t index) {
  const ResolvedEdgePattern& edge = query.edges[index];
  const std::string name = edge_note_name(edge);
  const bool from_bound = notes.described_aliases.contains(edge.from_alias);
  const bool to_bound = notes.described_aliases.contains(edge.to_alias);
  uint8_t choice = index < edge_sources.size() ? edge_sources[index] : kEdgeSourceNotPlanned;

  if (from_bound || to_bound) {
    if (!edge.edge_ids.empty()) {
      explicit_ids_entry(notes, edge);
    } else {
      const auto ids_of = [&](bool bound, const std::string& alias) {
        auto it = notes.alias_candidate_ids.find(alias);
        return bound && it != notes.alias_candidate_ids.end() ? it->second : std::vector<NodeId>();
      };
      std::vector<NodeId> from = ids_of(from_bound, edge.from_alias);
      std::vector<NodeId> to = ids_of(to_bound, edge.to_alias);
      std::vector<NodeId> either;
      if (edge.direction == EdgeDirection::Incoming) std::swap(from, to);
      if (edge.direction == EdgeDirection::Both) {
        std::set_union(from.begin(), from.end(), to.begin(), to.end(), std::back_inserter(either));
        from.clear();
        to.clear();
      }
      if (!from.empty() || !to.empty() || !either.empty()) {
        choice = static_cast<uint8_t>(VS_TRY(
            plan_bound_endpoint_edge_source(view, options.max_frontier, options.allow_full_scan, edge, from, to, either)));
      }
      switch (static_cast<EdgeCandidateSourceKind>(choice)) {
        case EdgeCandidateSourceKind::ExplicitIds: explicit_ids_entry(notes, edge); break;
        case EdgeCandidateSourceKind::EdgeCandidateSource:
          VS_TRY(write_delegated_by_label(notes, view, options, edge, "bound endpoint selective edge candidate source"));
          break;
        case EdgeCandidateSourceKind::EmptyResult:
          push_entry(notes, "EdgeCandidateSource",
                     fmt::format("edge={}; source=EmptyResult; reason=planned empty edge source", name));
          break;
        default: {
          std::vector<EdgeDirection> dirs;
          if (from_bound) dirs.push_back(edge.direction);
          if (to_bound) dirs.push_back(reverse(edge.direction));
          std::sort(dirs.begin(), dirs.end());
          dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
          for (EdgeDirection d : dirs) {
            push_entry(notes, "AdjacencyExpansion",
                       fmt::format("edge={}; source=EndpointAdjacency; direction={}; from_alias={} bound={}; "
                                   "to_alias={} bound={}; labels={}; uses SourceList adjacency over the current ReadView",
                                   name, edge_direction_name(d), edge.from_alias, from_bound, edge.to_alias, to_bound,
                                   label_filter_text(edge.label_ids)));
          }
        }
      }
    }
  } else if (!edge.edge_ids.empty()) {
    explicit_ids_entry(notes, edge);
    VS_TRY(write_delegated_by_label(notes, view, options, edge, "unbound required edge candidate source"));
  } else if (edge.label_ids) {
    VS_TRY(write_delegated_by_label(notes, view, options, edge, "unbound required edge candidate source"));
  } else if (edge.filter.kind == FilterKind::AlwaysTrue && !options.allow_full_scan) {
    push_plan_warning(notes, "UnanchoredRequiredEdgeWouldNeedFullScanOptIn");
    push_entry(notes, "EdgeCandidateSource",
               fmt::format("edge={}; source=RejectedUnanchoredEdge; current execution rejects this shape without "
                           "allow_full_scan=true",
                           name));
  } else {
    VS_TRY(write_delegated_edge_notes(notes, view, options, edge, std::nullopt, "unbound required edge candidate source"));
  }

  const std::vector<std::string> kinds = residual_predicate_kinds(edge.filter);
  push_entry(notes, "EdgeVerification",
             fmt::format("edge={}; verifies label membership, temporal validity at effective_at_epoch, endpoint "
                         "visibility, tombstones/shadows, prune policy, stale index candidates/hash collisions, "
                         "semantic numeric equality/range equivalence, metadata predicates, and property predicates{}",
                         name, kinds.empty() ? std::string() : fmt::format("; filter_verification={}", fmt::join(kinds, ","))));
  push_entry(notes, "EndpointNodeVerification",
             fmt::format("edge={}; verifies endpoint node aliases {} and {} after binding using latest visible node "
                         "metadata and selected verifier fields; key constraints are normalized to candidate IDs "
                         "without public hydration",
                         name, edge.from_alias, edge.to_alias));
  for (const std::string* alias : {&edge.from_alias, &edge.to_alias}) {
    auto it = query.node_index.find(*alias);
    static const std::vector<NodeId> kNone;
    mark_alias_described(notes, *alias, it != query.node_index.end() ? query.nodes[it->second].query.ids : kNone);
  }
  if (edge.alias) notes.described_aliases.insert(*edge.alias);
  return {};
}

std::string edge_source_text(const EdgeSourceRecord& source) {
  if (source.matches_nothing) return "source=EmptyResult; reason=always_false_or_empty_label_filter";
  std::vector<std::string> texts;
  for (const EdgeSourceOption& o : source.options) {
    texts.push_back(fmt::format("label_id={}; from_bound={}; to_bound={}; source={}; estimated_candidates={}",
                                debug_optional_count(o.label), o.from_bound, o.to_bound,
                                query_plan_node_debug_text(explain_edge_plan_node(o.root)),
                                debug_optional_count(estimate_edge_plan_candidates(o.root).count)));
  }
  return fmt::format("source=EdgeCandidateSource; {}", fmt::join(texts, " | "));
}

std::string plan_alternative_detail(const GraphRowPlanAlternative& alternative) {
  if (!alternative.source) return alternative.detail;
  const GraphRowAnchorSource& s = *alternative.source;
  if (s.node_root) {
    return fmt::format("{}; source={}; estimated_candidates={}; warnings={}", alternative.detail,
                       query_plan_node_debug_text(explain_node_plan_node(*s.node_root)),
                       debug_optional_count(s.node_estimated_candidates), anchor_warnings_text(s.warnings));
  }
  return fmt::format("{}; {}; warnings={}", alternative.detail, s.edge ? edge_source_text(*s.edge) : std::string(),
                     anchor_warnings_text(s.warnings));
}

void write_plan_segment_entries(GraphRowPlanNotes& notes, const ResolvedGraphRowQuery& resolved,
                                const GraphRowPhysicalPlan& plan) {
  for (const GraphRowRequiredSegment& s : plan.required_segments) {
    push_entry(notes, "GraphRowRequiredSegment",
               fmt::format("segment={}; barriers_before={}; initial_driver={}; physical_edge_order={}; segment-local "
                           "fanout planning never reorders required fixed pieces across optional/VLP barriers",
                           s.segment_id, barrier_text(s.barriers_before), s.driver.text(),
                           edge_order_text(resolved, s.edges)));
  }
  for (const GraphRowPlanAlternative& a : plan.alternatives) {
    push_entry(notes, "GraphRowPlanAlternative",
               fmt::format("{}; kind={}; {}; {}; {}", a.chosen ? "chosen" : "rejected",
                           graph_row_alternative_kind_name(a.kind), plan_alternative_detail(a),
                           a.decision.value_or("decision=not_costed"), a.cost ? a.cost->text() : "cost=unavailable"));
  }
  for (const std::string& n : plan.planner_notes) push_plan_note_text(notes, n);
  push_plan_note_text(notes,
                      "graph-row physical planner considers node anchors, edge anchors, endpoint adjacency, edge "
                      "candidate/index sources, reverse expansion, target selectivity, fanout rollups, hub-risk, "
                      "stale/missing stats, and deterministic tie-breakers");
}

Result<GraphRowPlanNotes> plan_graph_row_query(const ReadView& view, const NormalizedGraphRowQuery& query,
                                               const GraphRowNotesPage& page, const ResolvedGraphRowQuery& resolved,
                                               const GraphRowPhysicalPlan& plan) {
  GraphRowPlanNotes notes;
  VS_TRY(plan_graph_row_query(view, query, page, resolved, plan, notes));
  return notes;
}

Result<void> plan_graph_row_query(const ReadView& view, const NormalizedGraphRowQuery& query,
                                  const GraphRowNotesPage& page, const ResolvedGraphRowQuery& resolved,
                                  const GraphRowPhysicalPlan& plan, GraphRowPlanNotes& notes) {
  const GraphRowOptions& options = query.options;
  const uint64_t anchor_limit = saturating_add(options.max_intermediate_bindings, 1);

  uint64_t fixed_edges = 0, optional_groups = 0, variable_length = 0;
  for (const GraphPatternPiece& p : query.pieces) {
    switch (p.tag()) {
      case GraphPatternPieceTag::Edge: ++fixed_edges; break;
      case GraphPatternPieceTag::Optional: ++optional_groups; break;
      case GraphPatternPieceTag::VariableLength: ++variable_length; break;
    }
  }
  push_entry(notes, "GraphRowPhysicalPlan",
             fmt::format("fanout-aware fixed required executor; nodes={}, fixed_edges={}, fixed_path_compositions={}, "
                         "optional_apply_groups={}, variable_length_paths={}; initial_driver={}; "
                         "physical_edge_order={}; final logical row order/cursor pipeline remains independent of "
                         "physical order",
                         query.nodes.size(), fixed_edges, query.fixed_path_scopes.size(), optional_groups,
                         variable_length, plan.initial_driver.text(), edge_order_text(resolved, plan.physical_edge_order)));
  write_plan_segment_entries(notes, resolved, plan);

  const bool fast_path = page.paged && query.pieces.empty() && query.nodes.size() == 1 && query.order_by.empty() &&
                         !query.where_ && query.initially_bound_slots.empty();
  if (plan.required_segments.empty()) {
    if (fast_path && !resolved.nodes.empty()) {
      const ResolvedNodePattern& n = resolved.nodes[0];
      const GraphRowPageWindow window =
          VS_TRY(compute_page_window(query.page.skip, query.page.limit, query.logical_row_limit, page.after.has_value(),
                                     page.emitted_rows, options.max_order_materialization));
      NormalizedNodeQuery q = n.query;
      q.after = page.after;
      const NodeQueryPlan p = VS_TRY(plan_capped(view, q, window.row_window));
      write_node_candidate_notes(notes, n.alias, "node-only default-order fast path candidate source", p);
      mark_alias_described(notes, n.alias, n.query.ids);
    } else if (plan.initial_driver.tag == GraphRowInitialDriver::Tag::NodeAnchor &&
               plan.initial_driver.index < resolved.nodes.size()) {
      const ResolvedNodePattern& n = resolved.nodes[plan.initial_driver.index];
      const NodeQueryPlan p = VS_TRY(plan_capped(view, n.query, anchor_limit));
      write_node_candidate_notes(notes, n.alias, "physical initial node driver", p);
      mark_alias_described(notes, n.alias, n.query.ids);
    } else {
      push_entry(notes, "InitialRows",
                 "starts from one empty binding row because the chosen physical driver is an edge source or "
                 "deterministic no-anchor fallback");
    }
  }
  if (!fast_path) {
    for (const ResolvedNodePattern& n : resolved.nodes) {
      if (notes.described_aliases.contains(n.alias) || !node_anchor_candidate(n.query)) continue;
      Result<NodeQueryPlan> p = plan_capped(view, n.query, anchor_limit);
      if (p) write_node_candidate_notes(notes, n.alias, "considered physical node anchor alternative", *p);
    }
  }
  for (const GraphRowRequiredSegment& s : plan.required_segments) {
    if (!s.barriers_before.empty()) {
      push_entry(notes, "RequiredSegmentBarrier",
                 fmt::format("segment={}; barriers_before={}; required fixed pieces on either side are planned "
                             "independently and never reordered across this boundary",
                             s.segment_id, barrier_text(s.barriers_before)));
    }
    if (s.driver.tag == GraphRowInitialDriver::Tag::NodeAnchor && s.driver.index < resolved.nodes.size()) {
      const ResolvedNodePattern& n = resolved.nodes[s.driver.index];
      if (!notes.described_aliases.contains(n.alias)) {
        const NodeQueryPlan p = VS_TRY(plan_capped(view, n.query, anchor_limit));
        write_node_candidate_notes(notes, n.alias,
                                   fmt::format("physical initial node driver for required segment {}", s.segment_id), p);
        mark_alias_described(notes, n.alias, n.query.ids);
      }
    } else {
      push_entry(notes, "InitialRows",
                 fmt::format("segment={}; starts from current binding frontier because the chosen physical driver is "
                             "an edge source or deterministic no-anchor fallback",
                             s.segment_id));
    }
    for (uint64_t e : s.edges) {
      if (e < resolved.edges.size()) VS_TRY(write_edge_notes(notes, view, options, resolved, plan.edge_sources, e));
    }
  }
  if (plan.required_segments.empty()) {
    for (uint64_t e : plan.physical_edge_order) {
      if (e < resolved.edges.size()) VS_TRY(write_edge_notes(notes, view, options, resolved, plan.edge_sources, e));
    }
  }
  return {};
}

}  // namespace velstrand::query
