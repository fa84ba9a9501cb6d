// Pipeline compilation, in the order of compile_graph_pipeline:
//   1. the entry checks of the page and the caps, and the nesting cap of
//      the whole request (nested bodies and Union branches included), so
//      that no later walk recurses past it;
//   2. the referenced parameters: collected from every stage, looked up in
//      name order and bounded with one pair of running totals;
//   3. the stages, each against a copy of the running schema, which only a
//      stage that compiled completely replaces; element-bearing scalar
//      slots follow each stage's carry;
//   4. the terminal records (columns, schema, return items, output needs,
//      order) of the terminal Project(Return) or Union;
//   5. the four fingerprints a native cursor is matched against, at the top
//      level only: a nested body's are filled on demand
//      (ensure_pipeline_fingerprints).
#include "query/plan/pipeline_compile.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "query/expr/shared_helpers.h"
#include "query/plan/pipeline_stages.h"
#include "query/requests/graph_bind.h"
#include "query/requests/graph_pattern_needs.h"
#include "query/requests/graph_request_depth.h"
#include "query/requests/graph_row_normalize.h"
#include "query/requests/graph_validate_expr.h"

namespace velstrand::query {

namespace {

Result<void> check_entry(const GraphPipelineQuery& q) {
  const GraphPipelineOptions& o = q.options;
  if (q.stages.empty()) return Err(invalid("graph pipeline requires at least one stage"));
  if (q.page.limit == 0) return Err(invalid("graph pipeline page limit must be greater than zero"));
  if (q.page.limit > o.max_rows) {
    return Err(invalid(fmt::format("graph pipeline page limit {} exceeds max_rows {}", q.page.limit, o.max_rows)));
  }
  if (q.page.skip > o.max_skip) {
    return Err(invalid(fmt::format("graph pipeline page skip {} exceeds max_skip {}", q.page.skip, o.max_skip)));
  }
  if (o.max_pipeline_rows == 0 || o.max_groups == 0 || o.max_shortest_path_pairs == 0 ||
      o.max_paths_per_start == 0 || o.max_intermediate_bindings == 0) {
    return Err(invalid("graph pipeline row, group, and path caps must be greater than zero"));
  }
  return {};
}

Result<GraphReferencedParams> check_referenced_params(const GraphPipelineQuery& q) {
  GraphParamNames names;
  collect_graph_pipeline_params(q, names);
  GraphReferencedParams params = VS_TRY(lookup_referenced_params(names, q));
  PipelineParamTotals totals;
  for (const auto& [name, value] : params) VS_TRY(check_pipeline_param(name, value, q.options, totals));
  return params;
}

// --- Match ---

// A node-only stage may bring one node alias that nothing binds yet.
Result<std::vector<GraphPatternPiece>> check_unconnected_node_aliases(const GraphPipelineMatchStage& stage,
                                                                      const GraphBindingSchema& current) {
  if (!stage.pieces.empty()) return stage.pieces;
  uint64_t unbound = 0;
  for (const GraphNodePattern& n : stage.nodes) {
    if (lookup_binding_alias(current, n.alias).kind == GraphBindingKind::NoSlot) ++unbound;
  }
  if (unbound > 1) {
    return Err(invalid("graph pipeline node-only Match stages may introduce at most one unconnected node alias"));
  }
  return std::vector<GraphPatternPiece>{};
}

// Every named node slot of the incoming rows that the stage does not name
// becomes a bare pattern, so that the stage's rows keep it bound.
void seed_incoming_node_aliases(const GraphBindingSchema& current, std::vector<GraphNodePattern>& nodes) {
  std::set<std::string, std::less<>> named;
  for (const GraphNodePattern& n : nodes) named.insert(n.alias);
  for (const GraphBindingSlot& s : current.slots) {
    if (s.kind != GraphBindingKind::Node || !s.alias || named.contains(*s.alias)) continue;
    GraphNodePattern seeded;
    seeded.alias = *s.alias;
    nodes.push_back(std::move(seeded));
  }
}

GraphRowQuery match_row_query(const GraphPipelineQuery& q, std::vector<GraphNodePattern> nodes,
                              std::vector<GraphPatternPiece> pieces, std::optional<GraphExpr> where) {
  const GraphPipelineOptions& o = q.options;
  GraphRowQuery r;
  r.at_epoch = q.at_epoch;
  r.nodes = std::move(nodes);
  r.pieces = std::move(pieces);
  r.where_ = std::move(where);
  r.return_items = GraphReturn::star();
  r.page.cursor = std::nullopt;
  r.page.skip = 0;
  r.page.limit = std::max<uint64_t>(1, o.max_intermediate_bindings - 1);
  r.options = graph_row_options_of(o);
  r.options.max_page_limit = std::max<uint64_t>(1, std::max(o.max_rows, o.max_intermediate_bindings));
  r.params = q.params;
  r.output = q.output;
  return r;
}

Result<OptionalCandidateFilter> compile_optional_candidate_filter(const GraphBindingSchema& stage_schema,
                                                                  const GraphPipelineQuery& q, uint64_t depth,
                                                                  const GraphExpr& predicate) {
  OptionalCandidateFilter f;
  f.schema = stage_schema;
  GraphExpr rewritten = VS_TRY(validate_graph_expr(predicate, q.params));
  f.exists = VS_TRY(compile_exists_subqueries(rewritten, f.schema, q, depth));
  GraphPropertyNeeds needs;
  VS_TRY(collect_expr_property_needs(rewritten, f.schema, needs, GraphNeedGroup::Residual));
  f.needs = VS_TRY(validate_property_needs(std::move(needs), GraphNeedGroup::Residual));
  f.predicate = VS_TRY(resolve_expr_bindings(f.schema, rewritten));
  return f;
}

Result<CompiledMatchStage> compile_match_stage(const GraphPipelineMatchStage& stage,
                                               const GraphBindingSchema& current, const GraphPipelineQuery& q,
                                               uint64_t depth) {
  if (!stage.optional && stage.optional_candidate_where) {
    return Err(invalid("GraphPipelineMatchStage optional_candidate_where requires optional=true"));
  }
  std::vector<GraphNodePattern> nodes = stage.nodes;
  std::vector<GraphPatternPiece> pieces = VS_TRY(check_unconnected_node_aliases(stage, current));
  std::optional<GraphExpr> where;
  if (stage.where_) where = VS_TRY(validate_graph_expr(*stage.where_, q.params));
  std::vector<GraphEdgeDistinctGroup> distinct;
  if (stage.distinct_edges) {
    GraphEdgeDistinctGroup g;
    if (stage.optional) g.scope.push_back(0);
    for (uint64_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].optional() == nullptr) g.pieces.push_back(i);
    }
    distinct.push_back(std::move(g));
  }
  if (stage.optional) {
    GraphOptionalGroup group;
    group.pieces = std::move(pieces);
    group.where_ = std::move(where);
    pieces.clear();
    pieces.emplace_back(std::move(group));
    where.reset();
  }
  seed_incoming_node_aliases(current, nodes);
  VS_TRY(check_node_alias_names(nodes));
  VS_TRY(check_edge_alias_names(pieces));
  GraphRowQuery row_query = match_row_query(q, std::move(nodes), std::move(pieces), std::move(where));

  CompiledMatchStage m;
  m.query = VS_TRY(normalize_graph_row_query(std::move(row_query), {}, std::nullopt, {}, current.slots, distinct,
                                             stage.product_of_parts));
  const GraphBindingSchema& stage_schema = m.query.schema;
  m.output_schema = stage_schema;
  m.cursor_key = VS_TRY(ensure_pipeline_cursor_key(m.output_schema));
  m.input_carry = VS_TRY(build_slot_carry(current, stage_schema));
  m.output_carry = VS_TRY(build_slot_carry(stage_schema, m.output_schema));
  m.carried_slots = carry_targets(m.input_carry);
  m.new_nullable_slots = new_nullable_slots(stage_schema.slots, m.carried_slots);
  if (stage.optional_candidate_where) {
    m.optional_candidate_filter =
        VS_TRY(compile_optional_candidate_filter(stage_schema, q, depth, *stage.optional_candidate_where));
  }
  m.optional = stage.optional;
  return m;
}

// --- Project and the terminal records ---

// The output slot of every item that passes an element-bearing slot
// through unchanged (plain mode: its source; grouping: a bare Binding).
std::vector<SlotRef> passed_element_slots(const CompiledProjectStage& p, const GraphProjectStage& stage,
                                          const std::vector<SlotRef>& old_set) {
  const std::set<SlotRef> in(old_set.begin(), old_set.end());
  std::vector<SlotRef> out;
  for (size_t i = 0; i < p.columns.size(); ++i) {
    const ProjectColumn& c = p.columns[i];
    std::optional<SlotRef> from = c.source;
    if (!from && p.aggregation && stage.items.kind == GraphReturn::Kind::Items && i < stage.items.items.size()) {
      if (const auto* b = stage.items.items[i].expr.as<GraphExpr::Binding>()) {
        const SlotRef ref = lookup_binding_alias(p.input_schema, b->alias);
        if (ref.kind != GraphBindingKind::NoSlot) from = ref;
      }
    }
    if (from && in.contains(*from)) out.push_back(c.slot);
  }
  return out;
}

struct TerminalRecords {
  std::vector<std::string> columns;
  GraphBindingSchema output_schema;
  std::vector<ResolvedReturnItem> return_items;
  GraphPropertyNeeds output_needs;
  std::vector<BoundOrderItem> order;
};

// Whether returning Binding(name) under `projection` needs nothing of the
// rows: a scalar column read as it is (a selected projection still names
// what it materializes).
bool column_needs_nothing(const GraphBindingSchema& schema, const std::string& name,
                          const GraphItemProjection& projection) {
  return projection.kind() != GraphItemProjection::Kind::Selected &&
         lookup_binding_alias(schema, name).kind == GraphBindingKind::Scalar;
}

// Each column is returned under its own name through Binding(name), with
// its projection.
Result<void> resolve_terminal_items(TerminalRecords& t, const std::vector<GraphItemProjection>& projections,
                                    const GraphPipelineQuery& q) {
  std::vector<GraphProjectItem> items;
  items.reserve(t.columns.size());
  bool needs_nothing = true;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    items.push_back(GraphProjectItem{GraphExpr::binding(t.columns[i]), t.columns[i], projections[i]});
    needs_nothing = needs_nothing && column_needs_nothing(t.output_schema, t.columns[i], projections[i]);
  }
  if (!needs_nothing) {
    GraphPropertyNeedGroups needs = VS_TRY(collect_graph_row_property_needs(
        t.output_schema, GraphNodePatternFilterRefs{}, {}, std::nullopt, {}, items, q.output.include_vectors,
        q.output.mode));
    t.output_needs = std::move(needs[static_cast<size_t>(GraphNeedGroup::Output)]);
  }
  t.return_items.reserve(items.size());
  for (const GraphProjectItem& item : items) {
    t.return_items.push_back(
        ResolvedReturnItem{item.projection, VS_TRY(resolve_expr_bindings(t.output_schema, item.expr))});
  }
  return {};
}

// A hidden sort key stays in the stage's rows for the order and the
// cursor, and is not returned.
Result<TerminalRecords> terminal_from_projection(const CompiledProjectStage& p, const GraphPipelineQuery& q) {
  TerminalRecords t;
  t.output_schema = p.output_schema;
  std::vector<GraphItemProjection> projections;
  projections.reserve(p.columns.size());
  for (const ProjectColumn& c : p.columns) {
    if (is_gql_sort_key_alias(c.name)) continue;
    t.columns.push_back(c.name);
    projections.push_back(c.projection);
  }
  VS_TRY(resolve_terminal_items(t, projections, q));
  t.order = p.order;
  return t;
}

Result<TerminalRecords> terminal_from_union(const CompiledUnionStage& u, const GraphPipelineQuery& q) {
  TerminalRecords t;
  t.columns = u.columns;
  t.output_schema = u.output_schema;
  VS_TRY(resolve_terminal_items(t, u.projections, q));
  return t;
}

// Whether `p` keeps of its input rows only the first of each distinct
// binding: a DISTINCT projection, or grouping whose every aggregate is
// DISTINCT over an argument (the groups and their DISTINCT sets are the
// same from those rows alone, met in the same order).
bool reads_rows_distinct(const CompiledProjectStage& p) {
  if (!p.aggregation) return p.distinct;
  const std::vector<ProjectAggregateCall>& calls = p.aggregation->aggregate_calls;
  return std::all_of(calls.begin(), calls.end(), [](const ProjectAggregateCall& c) { return c.distinct && c.arg; });
}

}  // namespace

Result<CompiledGraphPipeline> compile_nested_graph_pipeline(const GraphPipelineQuery& query,
                                                            GraphBindingSchema input_schema, uint64_t depth) {
  VS_TRY(check_entry(query));
  VS_TRY(check_graph_pipeline_depth(query));
  CompiledGraphPipeline out;
  out.referenced_params = VS_TRY(check_referenced_params(query));

  // The schema of the rows the next stage receives: the input, then the
  // output schema of the stage compiled last (`stages` is reserved, so the
  // pointer stays valid).
  out.stages.reserve(query.stages.size());
  const GraphBindingSchema* current = &input_schema;
  std::vector<SlotRef> element_slots;
  std::optional<TerminalRecords> terminal;
  bool terminal_compiled = false;
  for (size_t i = 0; i < query.stages.size(); ++i) {
    const GraphPipelineStage& s = query.stages[i];
    const bool last = i + 1 == query.stages.size();
    switch (s.tag()) {
      case GraphPipelineStageTag::Match: {
        CompiledMatchStage m =
            VS_TRY(compile_match_stage(std::get<GraphPipelineMatchStage>(s.v), *current, query, depth));
        element_slots = translate_slot_set(translate_slot_set(element_slots, m.input_carry), m.output_carry);
        out.stages.emplace_back(GraphBox<CompiledMatchStage>(std::move(m)));
        current = &match_stage_if(out.stages.back())->output_schema;
        break;
      }
      case GraphPipelineStageTag::Project: {
        const auto& stage = std::get<GraphProjectStage>(s.v);
        if (stage.kind == GraphProjectKind::Return && !last) {
          return Err(invalid("terminal Project(Return) must be the final graph pipeline stage"));
        }
        CompiledProjectStage p = VS_TRY(compile_project_stage(stage, *current, query, depth));
        if (CompiledMatchStage* m = out.stages.empty() ? nullptr : match_stage_if(out.stages.back())) {
          m->query.rows_read_distinct = !m->optional && reads_rows_distinct(p);
        }
        if (stage.kind == GraphProjectKind::Return) {
          terminal = VS_TRY(terminal_from_projection(p, query));
          terminal_compiled = true;
        }
        std::vector<SlotRef> next = translate_slot_set(element_slots, p.carry);
        for (const SlotRef& ref : passed_element_slots(p, stage, element_slots)) {
          if (std::find(next.begin(), next.end(), ref) == next.end()) next.push_back(ref);
        }
        element_slots = std::move(next);
        current = &std::get<CompiledProjectStage>(out.stages.emplace_back(std::move(p))).output_schema;
        break;
      }
      case GraphPipelineStageTag::ShortestPath: {
        CompiledShortestPathStage sp =
            VS_TRY(compile_shortest_path_stage(std::get<GraphShortestPathStage>(s.v), *current, query));
        element_slots = translate_slot_set(element_slots, sp.carry);
        current = &std::get<CompiledShortestPathStage>(out.stages.emplace_back(std::move(sp))).output_schema;
        break;
      }
      case GraphPipelineStageTag::Call: {
        CompiledCallStage c = VS_TRY(compile_call_stage(std::get<GraphSubqueryStage>(s.v), *current, query, depth));
        std::vector<SlotRef> next = translate_slot_set(element_slots, c.outer_carry);
        const std::vector<SlotRef>& inner = c.pipeline->element_scalar_slots;
        for (const SlotCarry& carry : c.output_carry) {
          if (std::find(inner.begin(), inner.end(), carry.from) != inner.end() &&
              std::find(next.begin(), next.end(), carry.to) == next.end()) {
            next.push_back(carry.to);
          }
        }
        element_slots = std::move(next);
        out.has_call_stage = true;
        current = &std::get<CompiledCallStage>(out.stages.emplace_back(std::move(c))).output_schema;
        break;
      }
      case GraphPipelineStageTag::Union: {
        if (!last) return Err(invalid("GraphUnionStage must be the final graph pipeline stage"));
        CompiledUnionStage u = VS_TRY(compile_union_stage(std::get<GraphUnionStage>(s.v), *current, query, depth));
        terminal = VS_TRY(terminal_from_union(u, query));
        terminal_compiled = true;
        element_slots = u.element_scalar_slots;
        current = &std::get<CompiledUnionStage>(out.stages.emplace_back(std::move(u))).output_schema;
        break;
      }
    }
  }
  if (!terminal_compiled) return Err(invalid("graph pipeline requires a terminal Project(Return) stage"));
  if (!terminal) return Err(invalid("graph pipeline terminal stage left no terminal records"));
  out.output_needs = std::move(terminal->output_needs);
  out.options = query.options;
  out.page = query.page;
  out.input_schema = std::move(input_schema);
  out.output_schema = std::move(terminal->output_schema);
  out.columns = std::move(terminal->columns);
  out.element_scalar_slots = std::move(element_slots);
  out.return_items = std::move(terminal->return_items);
  out.order = std::move(terminal->order);
  out.output = query.output;
  return out;
}

Result<void> ensure_pipeline_fingerprints(CompiledGraphPipeline& compiled, const GraphPipelineQuery& query) {
  if (compiled.fingerprints_ready) return {};
  const GraphRowFingerprints f = VS_TRY(
      fingerprint_graph_pipeline(query, compiled.columns, compiled.referenced_params, compiled.order.size()));
  compiled.query_fingerprint = f.query;
  compiled.order_fingerprint = f.order;
  compiled.output_fingerprint = f.output;
  compiled.params_fingerprint = f.params;
  compiled.fingerprints_ready = true;
  return {};
}

Result<CompiledGraphPipeline> compile_graph_pipeline(const GraphPipelineQuery& query,
                                                     GraphBindingSchema input_schema, uint64_t depth) {
  CompiledGraphPipeline out = VS_TRY(compile_nested_graph_pipeline(query, std::move(input_schema), depth));
  VS_TRY(ensure_pipeline_fingerprints(out, query));
  return out;
}

namespace {

// The ids and keys of the node patterns of `stages` into the Match stages
// compiled from them, Union branches included, and the top level's read
// epoch (a branch's Match stages have none). A Match stage's patterns are
// the request's in order, then those it seeds: false, leaving `compiled`
// part done, where they are not.
bool take_match_values(const std::vector<GraphPipelineStage>& stages, std::vector<CompiledPipelineStage>& compiled,
                       const std::optional<int64_t>* at_epoch) {
  if (stages.size() != compiled.size()) return false;
  for (size_t i = 0; i < stages.size(); ++i) {
    if (const auto* m = std::get_if<GraphPipelineMatchStage>(&stages[i].v)) {
      CompiledMatchStage* c = match_stage_if(compiled[i]);
      if (c == nullptr || c->query.nodes.size() < m->nodes.size()) return false;
      for (size_t n = 0; n < m->nodes.size(); ++n) {
        GraphNodePattern& to = c->query.nodes[n];
        if (to.alias != m->nodes[n].alias) return false;
        to.ids = m->nodes[n].ids;
        to.keys = m->nodes[n].keys;
      }
      if (at_epoch) c->query.at_epoch = *at_epoch;
    } else if (const auto* u = std::get_if<GraphUnionStage>(&stages[i].v)) {
      auto* c = std::get_if<CompiledUnionStage>(&compiled[i]);
      if (c == nullptr || c->branches.size() != u->branches.size()) return false;
      for (size_t b = 0; b < u->branches.size(); ++b) {
        if (!take_match_values(u->branches[b].stages, c->branches[b].pipeline->stages, nullptr)) return false;
      }
    }
  }
  return true;
}

}  // namespace

Result<std::optional<CompiledGraphPipeline>> compile_prepared_graph_pipeline(const GraphPipelineQuery& query,
                                                                              const CompiledGraphPipeline& prepared) {
  // The rebind makes the entry checks, before it changes the copy.
  CompiledGraphPipeline out = prepared;
  if (!VS_TRY(rebind_prepared_graph_pipeline(query, out))) return std::nullopt;
  return out;
}

Result<bool> rebind_prepared_graph_pipeline(const GraphPipelineQuery& query, CompiledGraphPipeline& compiled) {
  VS_TRY(check_entry(query));
  if (!take_match_values(query.stages, compiled.stages, &query.at_epoch)) return false;
  compiled.page = query.page;
  // Only a page that reads them fills them (pipeline_run.h): the values
  // taken above are in the query fingerprint.
  compiled.fingerprints_ready = false;
  return true;
}

namespace {

bool is_numbered(std::string_view alias, std::string_view prefix) {
  if (!alias.starts_with(prefix) || alias.size() == prefix.size()) return false;
  return std::all_of(alias.begin() + prefix.size(), alias.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_gql_anonymous_node_alias(std::string_view alias) { return is_numbered(alias, "__gql_anon_node_"); }
bool is_gql_sort_key_alias(std::string_view alias) { return is_numbered(alias, "__gql_sort_"); }

Result<void> check_node_alias_names(const std::vector<GraphNodePattern>& nodes) {
  for (const GraphNodePattern& n : nodes) {
    if (!is_gql_anonymous_node_alias(n.alias)) VS_TRY(reject_reserved_alias(n.alias, "node alias"));
  }
  return {};
}

// Optional groups recurse; the request passed the nesting cap.
Result<void> check_edge_alias_names(const std::vector<GraphPatternPiece>& pieces) {
  for (const GraphPatternPiece& p : pieces) {
    if (const GraphEdgePattern* e = p.edge()) {
      if (e->alias) VS_TRY(reject_reserved_alias(*e->alias, "edge alias"));
    } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
      if (v->path_alias) VS_TRY(reject_reserved_alias(*v->path_alias, "path alias"));
      if (v->edge_alias) VS_TRY(reject_reserved_alias(*v->edge_alias, "edge alias"));
    } else {
      VS_TRY(check_edge_alias_names(p.optional()->pieces));
    }
  }
  return {};
}

GraphRowOptions graph_row_options_of(const GraphPipelineOptions& o) {
  GraphRowOptions r;
  r.allow_full_scan = o.allow_full_scan;
  r.max_intermediate_bindings = std::min(o.max_pipeline_rows, o.max_intermediate_bindings);
  if (o.max_pipeline_rows < o.max_intermediate_bindings) {
    r.bindings_cap_option = "max_pipeline_rows";
  } else if (o.max_pipeline_rows == o.max_intermediate_bindings) {
    r.bindings_cap_option = "max_intermediate_bindings and max_pipeline_rows";
  }
  r.max_frontier = o.max_frontier;
  r.max_path_hops = o.max_path_hops;
  r.max_paths_per_start = o.max_paths_per_start;
  r.max_page_limit = o.max_rows;
  r.max_order_materialization = o.max_order_materialization;
  r.max_cursor_bytes = o.max_cursor_bytes;
  r.max_query_bytes = o.max_query_bytes;
  r.include_plan = o.include_plan;
  r.profile = o.profile;
  return r;
}

}  // namespace velstrand::query
