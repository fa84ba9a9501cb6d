/*
 * Renders the planned steps and the run record of a graph-row query as explain text, gathered in
 * one GraphRowPlanNotes. append_plan_steps hands each step to StepRenderer, whose overload for the
 * step's type adds entries, note texts and warnings; append_run_record adds one entry per recorded
 * run item. Entries keep the order of the calls and may repeat, while note texts and warnings pass
 * through push_plan_note_text and push_plan_warning, which drop a text already held. Node and edge
 * plans are first converted to their explain form and then printed by the shared debug-text
 * function.
 */
#include "query/explain/graph_row_plan_notes.h"

#include <algorithm>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "query/explain/edge_explain.h"
#include "query/explain/node_explain.h"
#include "query/explain/plan_debug_text.h"

namespace velstrand::query {

using namespace fmt::literals;

namespace {

template <typename Items>
std::string debug_list(const Items& items) {
  std::vector<std::string> quoted;
  for (const auto& i : items) quoted.push_back(debug_quoted(i));
  // fmt::join only refers to its range, so `quoted` has to stay alive until the format call is
  // done. An empty list prints as "[]".
  return fmt::format("[{}]"_cf, fmt::join(quoted, ", "));
}

// Keeps the order and any repeats of the input, unlike plan_warning_names, which sorts and removes
// duplicates.
std::string warning_names(const std::vector<PlanWarning>& warnings) {
  std::vector<std::string> names;
  for (PlanWarning w : warnings) names.push_back(plan_warning_explain_name(w));
  return debug_list(names);
}

// The planner's own warning names, unquoted.
std::string anchor_warnings_text(const std::vector<PlanWarning>& warnings) {
  // Holds views, so the text behind plan_warning_name has to outlive the format call below.
  std::vector<std::string_view> names;
  for (PlanWarning w : warnings) names.push_back(plan_warning_name(w));
  return fmt::format("[{}]"_cf, fmt::join(names, ", "));
}

// An alias e prints as "alias:e". All edges without an alias share one name, so their entries
// cannot be told apart by it.
std::string edge_alias_note_name(const std::optional<std::string>& alias) {
  return alias ? fmt::format("alias:{}"_cf, *alias) : std::string("hidden-edge");
}

// An absent list and an empty one mean opposite things: absent puts no limit on labels, while
// empty is a filter that has no label left to match. Ids 3 and 7 print as resolved_token_ids=[3,
// 7].
std::string label_filter_text(const std::optional<std::vector<LabelId>>& labels) {
  if (!labels) return "unconstrained";
  if (labels->empty()) return "empty/unknown-label";
  return fmt::format("resolved_token_ids=[{}]"_cf, fmt::join(*labels, ", "));
}

// An optional piece 1 followed by a variable-length piece 2 gives
// "Optional@piece1|VariableLength@piece2". Any kind but Optional prints as VariableLength, so a
// further kind would need its own case.
std::string barrier_text(const std::vector<GraphPrecedingPiece>& barriers) {
  if (barriers.empty()) return "none";
  std::vector<std::string> parts;
  for (const GraphPrecedingPiece& b : barriers) {
    parts.push_back(fmt::format("{}@piece{}"_cf, b.kind == GraphPrecedingPieceKind::Optional ? "Optional" : "VariableLength",
                                b.piece_index));
  }
  return fmt::format("{}"_cf, fmt::join(parts, "|"));
}

std::string edge_order_text(const EdgeAliasOrder& edges) {
  std::vector<std::string> names;
  names.reserve(edges.size());
  for (const std::optional<std::string>& alias : edges) names.push_back(edge_alias_note_name(alias));
  return debug_list(names);
}

void push_entry(GraphRowPlanNotes& notes, std::string kind, std::string detail) {
  notes.entries.push_back(PlanDetailNode{std::move(kind), std::move(detail), {}});
}

}  // namespace

namespace {

// An edge plan as the notes print a driver: its explain form's debug text.
std::string edge_driver_text(const EdgePlanNode& root) {
  return query_plan_node_debug_text(explain_edge_plan_node(root));
}

// An empty list gives an empty string, which is why source_read_detail tests for emptiness before
// calling this and prints something else instead.
std::string edge_driver_list(const std::vector<EdgePlanNode>& roots) {
  std::vector<std::string> texts;
  texts.reserve(roots.size());
  for (const EdgePlanNode& r : roots) texts.push_back(edge_driver_text(r));
  return fmt::format("{}"_cf, fmt::join(texts, "|"));
}

std::string delegated_source_text(const DelegatedEdgeDescription& d) {
  // The doubled braces are format escapes and print as single ones, so the text reads
  // DelegatedEdgeQuery{buckets=...}.
  return fmt::format("DelegatedEdgeQuery{{buckets={}; label_branches={}; drivers={}; planned_modes={}; "
                     "planned_warnings=[{}]}}"_cf,
                     fmt::join(d.buckets, ","), d.label_branches, edge_driver_list(d.drivers),
                     fmt::join(d.planned_modes, "|"), fmt::join(d.planned_warnings, ","));
}

// What was materialized comes from the first of three that is present: the delegated description,
// the list of plans, or the plain text. The prefix goes in front in each case.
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
  // Tests whether a count was recorded, not its value, so a count of zero still prints
  // verified_candidates=0 and hides the subset outcome.
  if (n.verified_candidates) {
    tail = fmt::format("verified_candidates={}"_cf, *n.verified_candidates);
  } else {
    // too_broad wins over recorded subset plans, which are then not printed; "none" stands for an
    // empty list.
    tail = fmt::format("subset_intersection_source_materialized={}"_cf,
                       n.subset_too_broad        ? std::string("too_broad")
                       : n.subset_plans.empty() ? std::string("none")
                                                : edge_driver_list(n.subset_plans));
  }
  // The fourth placeholder is a key, not a value: the note supplies both the name of its skip flag
  // and the flag's setting.
  return fmt::format("planned_driver={}; materialized_source={}; fallback_source={}; {}={}; {}"_cf, n.planned_driver,
                     materialized, n.fallback, n.skip_flag, n.skipped, tail);
}

}  // namespace

void append_run_record(GraphRowPlanNotes& notes, const GraphRowRunRecord& record) {
  for (const GraphRowRunEntry& entry : record.entries) {
    // A runtime note already carries its finished kind and detail and is copied through unchanged.
    // Whatever is not a runtime note must be a source read, since the std::get below throws for
    // any other alternative.
    if (const auto* runtime = std::get_if<GraphRowRuntimeNote>(&entry)) {
      push_entry(notes, runtime->kind, runtime->detail);
      continue;
    }
    const GraphRowSourceReadNote& read = std::get<GraphRowSourceReadNote>(entry);
    push_entry(notes, "GraphRowSourceRead",
               fmt::format("edge={}; choice={}; {}; candidate_ids_after_source={}; every candidate is still "
                           "latest-record verified before binding"_cf,
                           edge_alias_note_name(read.edge_alias), edge_candidate_source_kind_name(read.choice),
                           source_read_detail(read), read.candidates));
  }
}

void push_plan_note_text(GraphRowPlanNotes& notes, std::string text) {
  // Compares whole texts and keeps the first, so the order is that of first appearance and two
  // notes that differ in a single number both stay. The move comes after the search because the
  // search still reads `text`. Each push scans the whole list.
  if (std::find(notes.notes.begin(), notes.notes.end(), text) == notes.notes.end()) notes.notes.push_back(std::move(text));
}

// Same rule as for note texts, but on a separate list: a text held as a note does not stop it from
// being added as a warning.
void push_plan_warning(GraphRowPlanNotes& notes, std::string warning) {
  if (std::find(notes.warnings.begin(), notes.warnings.end(), warning) == notes.warnings.end()) {
    notes.warnings.push_back(std::move(warning));
  }
}

// Two warnings have their own wording in explain output; the rest fall back to the planner's name.
// The wording reaches the warning list and the candidate-source entries alike, while
// anchor_warnings_text bypasses it.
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
  // std::unique drops only neighbours that are equal, so the sort has to come first. Duplicates
  // are judged by the rendered name, not by the enum value.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Names the kinds of check a filter leaves to verification, by walking the whole tree with an
// explicit stack instead of recursion. The stack holds pointers into the caller's filter. AND and
// OR add no name of their own, so an AND of always-true parts gives an empty result.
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
      // Every kind not listed above counts as metadata, which includes any kind added later
      // without a case here.
      default: out.emplace_back("metadata_only"); break;
    }
    // Children are visited whatever the parent's kind. A NOT over a property equality therefore
    // yields both "negated_filter" and "edge_property_projection".
    for (const FilterExpr& c : f->children) stack.push_back(&c);
  }
  // The stack visits the last child first, so sorting is what makes the result independent of the
  // order of the tree; it also puts equal names side by side for std::unique.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string edge_source_text(const EdgeSourceRecord& source) {
  // Checked first, so any recorded options are ignored when the source can match nothing.
  if (source.matches_nothing) return "source=EmptyResult; reason=always_false_or_empty_label_filter";
  std::vector<std::string> texts;
  for (const EdgeSourceOption& o : source.options) {
    texts.push_back(fmt::format("label_id={}; from_bound={}; to_bound={}; source={}; estimated_candidates={}"_cf,
                                debug_optional_count(o.label), o.from_bound, o.to_bound,
                                query_plan_node_debug_text(explain_edge_plan_node(o.root)),
                                debug_optional_count(estimate_edge_plan_candidates(o.root).count)));
  }
  return fmt::format("source=EdgeCandidateSource; {}"_cf, fmt::join(texts, " | "));
}

// The first case that applies decides the text: no source leaves the detail alone, then come
// seeded bindings, a node plan, and last an edge source. A source with both the seeded flag and a
// node plan prints as seeded.
std::string plan_alternative_detail(const GraphRowPlanAlternative& alternative) {
  if (!alternative.source) return alternative.detail;
  const GraphRowAnchorSource& s = *alternative.source;
  if (s.seeded) {
    // The estimate and the warning list are fixed text here; nothing is read from the source
    // beyond its seeded flag.
    return fmt::format("{}; source=SeededBindings; estimated_candidates=None; warnings=[]"_cf, alternative.detail);
  }
  if (s.node_root) {
    return fmt::format("{}; source={}; estimated_candidates={}; warnings={}"_cf, alternative.detail,
                       query_plan_node_debug_text(explain_node_plan_node(*s.node_root)),
                       debug_optional_count(s.node_estimated_candidates), anchor_warnings_text(s.warnings));
  }
  return fmt::format("{}; {}; warnings={}"_cf, alternative.detail, s.edge ? edge_source_text(*s.edge) : std::string(),
                     anchor_warnings_text(s.warnings));
}


namespace {

// The candidate-source entry of one planned query (`head` names what it
// plans: "alias=..; context=.." or "edge=..; context=..; label_id=.."), its
// warnings and the note on its index followups, which names `who` and the
// `what` ("node", "edge") of the planning.
void push_candidate_plan(GraphRowPlanNotes& notes, std::string kind, const std::string& head, const QueryPlanNode& root,
                         std::optional<uint64_t> estimate, const std::vector<PlanWarning>& warnings,
                         uint64_t followups, const std::string& who, std::string_view what) {
  push_entry(notes, std::move(kind),
             fmt::format("{}; source={}; estimated_candidates={}; warnings={}; secondary_index_followups={}"_cf, head,
                         query_plan_node_debug_text(root), debug_optional_count(estimate), warning_names(warnings),
                         followups));
  // Each warning appears twice by design of the output: in the entry's own list, repeats included,
  // and once in the notes-wide list.
  for (PlanWarning w : warnings) push_plan_warning(notes, plan_warning_explain_name(w));
  // Zero followups still print in the entry but add no note. As the note contains `who` and the
  // count, planning the same alias again with the same count adds no second note.
  if (followups > 0) {
    push_plan_note_text(notes, fmt::format("{}; {} candidate planning recorded {} secondary-index read "
                                           "followup(s); execution will enqueue followups from the actual read path"_cf,
                                           who, what, followups));
  }
}

// Renders each kind of step; `notes` receives the entries, notes and
// warnings in step order.
struct StepRenderer {
  // Both members are references, so the renderer must not outlive the notes and options it was
  // built from. The call operators can be const and still append, since constness does not reach
  // through a reference.
  GraphRowPlanNotes& notes;
  const GraphRowOptions& options;

  void operator()(const ResolvedWarningsStep& s) const {
    for (PlanWarning w : s.warnings) push_plan_warning(notes, plan_warning_explain_name(w));
  }

  void operator()(const FixedPathComposeStep& s) const {
    push_entry(notes, "FixedPathCompose",
               fmt::format("path={}; nodes={}; edges={}; stores ID vectors only and hydrates path elements after "
                           "final page selection"_cf,
                           s.path_alias, s.nodes, s.edges));
  }

  void operator()(const OptionalApplyStep& s) const {
    // left_outer and barrier are fixed parts of the text, not values read from the step.
    push_entry(notes, "OptionalApply",
               fmt::format("piece_index={}; pieces={}; introduced_slots={}; dependency_slots={}; left_slots={}; "
                           "left_outer=true; barrier=true; where_present={}; optional filters affect matching only; "
                           "misses null-extend introduced aliases without overwriting outer aliases"_cf,
                           s.piece_index, s.pieces, s.introduced_slots, s.dependency_slots, s.left_slots,
                           s.where_present));
  }

  void operator()(const VariableLengthPathStep& s) const {
    // The caps come from the options, not from the step, and the inserted pieces carry their own
    // trailing space. With a frontier cap of 10, a path cap of 5 and a binding cap of 50 the text
    // reads "caps=max_frontier:10 max_paths_per_start:5 max_intermediate_bindings:50"; with
    // distinct_ends the middle cap goes and "distinct_ends=reachability_walk; " stands in front.
    push_entry(notes, "VariableLengthPath",
               fmt::format("piece_index={}; path={}; from={}; to={}; min_hops={}; max_hops={}; direction={}; "
                           "path_alias={}; edge_alias={}; relationship_simple=true; {}caps=max_frontier:{} "
                           "{}max_intermediate_bindings:{}; "
                           "source_verification=latest_visible_edges_properties_temporal_prune_tombstone_shadow_and_"
                           "endpoint_visibility"_cf,
                           s.piece_index, s.path, s.from_alias, s.to_alias, s.min_hops, s.max_hops,
                           edge_direction_name(s.direction), s.path_alias, s.edge_alias,
                           // A walk enumerates no paths: the path cap has nothing to bound.
                           s.distinct_ends ? "distinct_ends=reachability_walk; " : "", options.max_frontier,
                           s.distinct_ends ? std::string() : fmt::format("max_paths_per_start:{} "_cf,
                                                                         options.max_paths_per_start),
                           options.max_intermediate_bindings));
  }

  void operator()(const GraphRowPhysicalPlanStep& s) const {
    // If incoming_aliases is set, whatever its value, it replaces the text of the initial driver.
    push_entry(notes, "GraphRowPhysicalPlan",
               fmt::format("fanout-aware fixed required executor; nodes={}, fixed_edges={}, "
                           "fixed_path_compositions={}, optional_apply_groups={}, variable_length_paths={}; "
                           "initial_driver={}; physical_edge_order={}; final logical row order/cursor pipeline "
                           "remains independent of physical order"_cf,
                           s.nodes, s.fixed_edges, s.fixed_path_compositions, s.optional_groups,
                           s.variable_length_paths,
                           s.incoming_aliases ? fmt::format("IncomingRows(seeded_node_aliases={})"_cf,
                                                            *s.incoming_aliases)
                                              : s.initial_driver.text(),
                           edge_order_text(s.physical_edge_order)));
  }

  // Output goes in three groups: an entry per segment, an entry per alternative whether chosen or
  // rejected, and then the note texts.
  void operator()(const PlanSegmentsStep& s) const {
    for (const RecordedRequiredSegment& seg : s.segments) {
      push_entry(notes, "GraphRowRequiredSegment",
                 fmt::format("segment={}; barriers_before={}; initial_driver={}; physical_edge_order={}; "
                             "segment-local fanout planning never reorders required fixed pieces across "
                             "optional/VLP barriers"_cf,
                             seg.segment_id, barrier_text(seg.barriers_before), seg.driver.text(),
                             edge_order_text(seg.edge_order)));
    }
    for (const GraphRowPlanAlternative& a : s.alternatives) {
      // An alternative without a decision or a cost still gets both parts, as
      // "decision=not_costed" and "cost=unavailable", so the entry keeps its shape.
      push_entry(notes, "GraphRowPlanAlternative",
                 fmt::format("{}; kind={}; {}; {}; {}"_cf, a.chosen ? "chosen" : "rejected",
                             graph_row_alternative_kind_name(a.kind), plan_alternative_detail(a),
                             a.decision.value_or("decision=not_costed"), a.cost ? a.cost->text() : "cost=unavailable"));
    }
    for (const std::string& n : s.planner_notes) push_plan_note_text(notes, n);
    // Pushed for every step of this type, yet held once at most, because push_plan_note_text drops
    // repeats.
    push_plan_note_text(notes,
                        "graph-row physical planner considers node anchors, edge anchors, endpoint adjacency, edge "
                        "candidate/index sources, reverse expansion, target selectivity, fanout rollups, hub-risk, "
                        "stale/missing stats, and deterministic tie-breakers");
  }

  void operator()(const NodeCandidateStep& s) const {
    const std::string who = fmt::format("alias={}"_cf, s.alias);
    // The number of index health records of the plan serves as the followup count, so one or more
    // of them also produces the followup note. `who` is passed apart from the head because that
    // note names the alias without the context.
    push_candidate_plan(notes, "NodeCandidateSource", fmt::format("{}; context={}"_cf, who, s.context),
                        explain_node_plan_node(s.plan.root), estimate_node_plan_candidates(s.plan.root).count,
                        s.plan.warnings, s.plan.index_health.size(), who, "node");
    push_entry(notes, "NodeVerification",
               fmt::format("alias={}; verifies latest visible node metadata/properties, label filters, keys "
                           "normalized to IDs, tombstones/shadows, prune policy, and stale index candidates"_cf,
                           s.alias));
  }

  void operator()(const InitialRowsStep& s) const {
    // The seeded alias and the segment are both optional, and the four texts cover their
    // combinations. This one is for seeded rows outside a segment, so the test that follows meets
    // a seeded alias only together with a segment.
    if (s.seeded_alias && !s.segment) {
      push_entry(notes, "InitialRows",
                 fmt::format("starts from the incoming rows, which bind {} already; the pieces expand from the ids "
                             "they hold"_cf,
                             *s.seeded_alias));
      return;
    }
    if (s.seeded_alias) {
      push_entry(notes, "InitialRows",
                 fmt::format("{}starts from the incoming rows, which bind {} already; the node alias anchors by the "
                             "ids they hold"_cf,
                             s.segment ? fmt::format("segment={}; "_cf, *s.segment) : std::string(), *s.seeded_alias));
      return;
    }
    // No alias is seeded from here on. Without a segment the rows start from a single empty
    // binding; with one they start from the bindings reached so far.
    if (!s.segment) {
      push_entry(notes, "InitialRows",
                 "starts from one empty binding row because the chosen physical driver is an edge source or "
                 "deterministic no-anchor fallback");
      return;
    }
    push_entry(notes, "InitialRows",
               fmt::format("segment={}; starts from current binding frontier because the chosen physical driver is "
                           "an edge source or deterministic no-anchor fallback"_cf,
                           *s.segment));
  }

  void operator()(const SegmentBarrierStep& s) const {
    // Uses the same barrier_text as the entry for a required segment, so the barriers of a segment
    // read alike in both places.
    push_entry(notes, "RequiredSegmentBarrier",
               fmt::format("segment={}; barriers_before={}; required fixed pieces on either side are planned "
                           "independently and never reordered across this boundary"_cf,
                           s.segment_id, barrier_text(s.barriers_before)));
  }

  // Several step types share the entry kind EdgeCandidateSource and differ in their source= part:
  // this one, a planned candidate, an empty source and a rejected edge. Code that looks entries up
  // by kind has to read the detail to tell them apart.
  void operator()(const ExplicitEdgeIdsStep& s) const {
    push_entry(notes, "EdgeCandidateSource",
               fmt::format("edge={}; source=ExplicitEdgeIds; ids={}; labels={}; current executor verifies latest "
                           "visible edge metadata/properties/endpoints after candidate lookup"_cf,
                           edge_alias_note_name(s.edge_alias), s.ids, label_filter_text(s.label_ids)));
  }

  void operator()(const EdgeCandidateStep& s) const {
    const std::string who = fmt::format("edge={}"_cf, edge_alias_note_name(s.edge_alias));
    // The head carries the label besides the edge and context, so entries for the same edge under
    // different labels stay distinct. Here the followup count is the number of the plan's index
    // observations.
    push_candidate_plan(notes, "EdgeCandidateSource",
                        fmt::format("{}; context={}; label_id={}"_cf, who, s.context, debug_optional_count(s.label)),
                        explain_edge_plan_node(s.plan.root), estimate_edge_plan_candidates(s.plan.root).count,
                        s.plan.warnings, s.plan.index_observations.size(), who, "edge");
  }

  void operator()(const EmptyEdgeSourceStep& s) const {
    // Both reasons share the source EmptyResult; the flag only decides which explanation is given.
    push_entry(notes, "EdgeCandidateSource",
               fmt::format("edge={}; source=EmptyResult; reason={}"_cf, edge_alias_note_name(s.edge_alias),
                           s.unknown_label ? "unknown edge label" : "planned empty edge source"));
  }

  void operator()(const AdjacencyExpansionStep& s) const {
    // Each bound flag follows its own alias, so the arguments alternate between alias and flag,
    // first for the from side and then for the to side. They have to stay in step with the
    // placeholders.
    push_entry(notes, "AdjacencyExpansion",
               fmt::format("edge={}; source=EndpointAdjacency; direction={}; from_alias={} bound={}; "
                           "to_alias={} bound={}; labels={}; uses SourceList adjacency over the current ReadView"_cf,
                           edge_alias_note_name(s.edge_alias), edge_direction_name(s.direction), s.from_alias,
                           s.from_bound, s.to_alias, s.to_bound, label_filter_text(s.label_ids)));
  }

  void operator()(const RejectedUnanchoredEdgeStep& s) const {
    // The warning names no edge, so several rejected edges give one warning but an entry each.
    push_plan_warning(notes, "UnanchoredRequiredEdgeWouldNeedFullScanOptIn");
    push_entry(notes, "EdgeCandidateSource",
               fmt::format("edge={}; source=RejectedUnanchoredEdge; current execution rejects this shape without "
                           "allow_full_scan=true"_cf,
                           edge_alias_note_name(s.edge_alias)));
  }

  void operator()(const EdgeVerificationStep& s) const {
    const std::string name = edge_alias_note_name(s.edge_alias);
    const std::vector<std::string> kinds = residual_predicate_kinds(s.filter);
    // Adds the filter suffix only if some kind was found, so an always-true filter leaves the text
    // without it. An AND of a property equality and a negated property test ends in ";
    // filter_verification=edge_property_projection,negated_filter".
    push_entry(notes, "EdgeVerification",
               fmt::format("edge={}; verifies label membership, temporal validity at effective_at_epoch, endpoint "
                           "visibility, tombstones/shadows, prune policy, stale index candidates/hash collisions, "
                           "semantic numeric equality/range equivalence, metadata predicates, and property "
                           "predicates{}"_cf,
                           name, kinds.empty() ? std::string()
                                               : fmt::format("; filter_verification={}"_cf, fmt::join(kinds, ","))));
    push_entry(notes, "EndpointNodeVerification",
               fmt::format("edge={}; verifies endpoint node aliases {} and {} after binding using latest visible "
                           "node metadata and selected verifier fields; key constraints are normalized to candidate "
                           "IDs without public hydration"_cf,
                           name, s.from_alias, s.to_alias));
  }
};

}  // namespace

// Appends to what `notes` already holds, so entries from earlier calls stay in front, and the note
// and warning texts of those calls count as duplicates here.
void append_plan_steps(GraphRowPlanNotes& notes, const std::vector<GraphRowPlanStep>& steps,
                       const GraphRowOptions& options) {
  const StepRenderer render{notes, options};
  // std::visit needs a call operator that accepts each alternative, so a new step type does not
  // compile until StepRenderer can take it. One renderer serves all steps, as it keeps no state of
  // its own between them.
  for (const GraphRowPlanStep& step : steps) std::visit(render, step);
}

}  // namespace velstrand::query
