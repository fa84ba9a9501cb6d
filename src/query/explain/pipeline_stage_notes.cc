/*
 * Builds explain text from compiled Project, Call, Match and ShortestPath stages: one "key=value;
 * ..." detail line per stage and, for the first three, a list of separate notes. The functions
 * only read the stage and the run figures handed to them; they keep no state between calls and run
 * nothing. Project's line and notes share one alias classification, so the two agree, and figure()
 * and joined_or_none() supply the placeholder words. Aliases gathered in a std::set print in byte
 * order, while names taken from columns or slots keep their stage order.
 */
#include "query/explain/pipeline_stage_notes.h"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/exec/stages/pipeline_exists.h"
#include "query/explain/pipeline_explain.h"
#include "query/plan/pipeline_schema.h"

namespace velstrand::query {

namespace {

// Keeps a figure that was not given apart from a measured zero: nullopt prints "n/a", 0 prints
// "0".
std::string figure(std::optional<uint64_t> v) { return v ? std::to_string(*v) : "n/a"; }

// Joins without a space, so {"a", "b"} gives "a,b". Fields that call fmt::join directly print
// nothing after the "=" when the list is empty, where this one prints "none".
std::string joined_or_none(const std::vector<std::string>& v) {
  return v.empty() ? "none" : fmt::format("{}", fmt::join(v, ","));
}

struct ItemAliases {
  std::vector<std::string> preserved;
  std::vector<std::string> created;
};

// The source test comes first, so a column with a source is preserved even when its slot is a
// scalar. A column with neither a source nor a scalar slot lands in no list, so the two lists
// together can be shorter than the columns.
ItemAliases item_aliases(const CompiledProjectStage& stage) {
  ItemAliases a;
  for (const ProjectColumn& c : stage.columns) {
    if (c.source) {
      a.preserved.push_back(c.name);
    } else if (c.slot.kind == GraphBindingKind::Scalar) {
      a.created.push_back(c.name);
    }
  }
  return a;
}

// Shortest text that reads back to the same double, without an exponent.
std::string plain_float(double v) {
  // The default format is already the shortest round-trip text, so a value such as 0.5 returns at
  // once; only very large or very small values bring an exponent.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of("eE") == std::string::npos) return s;
  // Takes the first precision whose text parses back to v. For 1e-07, precisions 0 to 6 print only
  // zeros and fail, and 7 gives "0.0000001". For 1e+20, precision 0 already succeeds with all
  // digits written out.
  for (int precision = 0; precision <= 1100; ++precision) {
    std::string f = fmt::format("{:.{}f}", v, precision);
    if (std::stod(f) == v) return f;
  }
  return s;
}

}  // namespace

namespace {

// Walks nested pieces with an explicit stack instead of recursion. Pieces come off last first,
// which does not matter because the result is a set. Aliases already in `out` stay, and a repeated
// endpoint is stored once.
void collect_piece_endpoint_aliases(const std::vector<GraphPatternPiece>& pieces, std::set<std::string, std::less<>>& out) {
  std::vector<const GraphPatternPiece*> todo;
  // The stack holds pointers into the caller's vectors, so the pieces must not be changed or moved
  // during the walk.
  for (const GraphPatternPiece& p : pieces) todo.push_back(&p);
  while (!todo.empty()) {
    const GraphPatternPiece* p = todo.back();
    todo.pop_back();
    if (const GraphEdgePattern* e = p->edge()) {
      out.insert(e->from_alias);
      out.insert(e->to_alias);
    } else if (const GraphVariableLengthPattern* v = p->variable_length()) {
      out.insert(v->from_alias);
      out.insert(v->to_alias);
    } else {
      // This branch takes whatever is not an edge or variable-length piece to be an optional group
      // and dereferences it untested. A new kind of piece needs its own branch ahead of this one.
      for (const GraphPatternPiece& inner : p->optional()->pieces) todo.push_back(&inner);
    }
  }
}

// The two sets are disjoint: an alias that is seeded is never also carried.
struct IncomingAliases {
  std::set<std::string, std::less<>> seeded;
  std::set<std::string, std::less<>> carried;
};

// Sorts the aliases arriving through input_carry by whether the pattern really uses them. With
// nodes a and b and scalar x coming in, an edge from a to c, and no constraint on b, seeded is {a}
// and carried is {b, x}.
IncomingAliases incoming_aliases(const CompiledMatchStage& stage) {
  const NormalizedGraphRowQuery& q = stage.query;
  std::set<std::string, std::less<>> constrained;
  collect_piece_endpoint_aliases(q.pieces, constrained);
  for (const GraphNodePattern& n : q.nodes) {
    // A label filter with an empty label list does not constrain the node. A node without any of
    // these can still count as constrained, through the endpoints collected above.
    if (!n.ids.empty() || !n.keys.empty() || (n.label_filter && !n.label_filter->labels.empty()) || n.filter) {
      constrained.insert(n.alias);
    }
  }
  IncomingAliases out;
  for (const SlotCarry& c : stage.input_carry) {
    // The lookup uses the destination slot, so the alias is the one known to the match query's own
    // schema. Carries whose slot has no entry or no alias are skipped in both loops.
    const GraphBindingSlot* e = binding_entry_for_slot(q.schema, c.to);
    if (e && e->alias && e->kind == GraphBindingKind::Node && constrained.contains(*e->alias)) out.seeded.insert(*e->alias);
  }
  // Needs `seeded` to be complete, hence a second pass: an alias that reaches several slots then
  // cannot end up in both sets, whatever the carry order.
  for (const SlotCarry& c : stage.input_carry) {
    const GraphBindingSlot* e = binding_entry_for_slot(q.schema, c.to);
    if (e && e->alias && !out.seeded.contains(*e->alias)) out.carried.insert(*e->alias);
  }
  return out;
}

// Gives two lines for one subquery, both starting with `prefix`, which therefore carries its own
// trailing space ("optional "). One imported alias is enough for "correlated"; without imports the
// line reads "uncorrelated" and "imports=none". The nested pipeline must be set, as it is
// dereferenced.
std::vector<std::string> exists_lines(const char* prefix, const CompiledExistsSubquery& e) {
  return {fmt::format("{}EXISTS subquery {}: mode={}, imports={}, internal_limit={}, physical_exists_probe={}, "
                      "invocation_cap={}, cache=canonical-correlation-key",
                      prefix, e.result_name, e.imports.aliases.empty() ? "uncorrelated" : "correlated",
                      joined_or_none(e.imports.aliases), e.internal_limit, exists_body_is_probed(*e.pipeline),
                      e.pipeline->options.max_subquery_invocations),
          fmt::format("{}EXISTS subquery {} nested stages: {}", prefix, e.result_name,
                      pipeline_stage_kind_names(e.pipeline->stages))};
}

}  // namespace

// Compares names, not slots: an input alias that the output binds again to another expression
// counts as kept. With input a, b, c and output c, a, the result is {b}. Unnamed slots on either
// side are ignored.
std::vector<std::string> project_dropped_aliases(const CompiledProjectStage& stage) {
  std::set<std::string, std::less<>> out_names;
  for (const GraphBindingSlot& s : stage.output_schema.slots) {
    if (s.alias) out_names.insert(*s.alias);
  }
  std::vector<std::string> dropped;
  for (const GraphBindingSlot& s : stage.input_schema.slots) {
    if (s.alias && !out_names.contains(*s.alias)) dropped.push_back(*s.alias);
  }
  return dropped;
}

std::string project_stage_detail(const CompiledProjectStage& stage, const StageRunFigures& f) {
  const ProjectAggregation* agg = stage.aggregation ? &*stage.aggregation : nullptr;
  const ItemAliases a = item_aliases(stage);
  // Arguments match the keys by position alone, so a new key needs its argument at the same place;
  // a swap would still compile and print under the wrong key. Without an aggregation the three
  // counts after `aggregate` print 0, and `aggregate=false` tells this from an aggregation with no
  // group keys.
  return fmt::format(
      "columns={}; input_rows={}; output_rows={}; distinct={}; aggregate={}; group_keys={}; aggregate_calls={}; "
      "aggregate_order_outputs={}; aggregate_distinct_keys={}; filter={}; exists_predicates={}; "
      "subquery_invocations={}; subquery_cache_hits={}; order_items={}; skip={}; limit={}; preserved={}; "
      "created_scalars={}; dropped={}",
      fmt::join(stage.column_names, ","), figure(f.input_rows), figure(f.output_rows), stage.distinct,
      agg != nullptr, agg ? agg->group_keys.size() : 0, agg ? agg->aggregate_calls.size() : 0,
      agg ? agg->aggregate_order_outputs.size() : 0, figure(f.aggregate_distinct_keys), stage.filter.has_value(),
      stage.exists_predicates.size(), figure(f.subquery_invocations), figure(f.subquery_cache_hits),
      stage.order.size(), stage.skip, stage.limit ? std::to_string(*stage.limit) : "none",
      fmt::join(a.preserved, ","), fmt::join(a.created, ","), fmt::join(project_dropped_aliases(stage), ","));
}

// Unlike the detail line, which prints each key in any case, a note appears only when the stage
// has the feature it speaks of.
std::vector<std::string> project_stage_notes(const CompiledProjectStage& stage) {
  std::vector<std::string> notes;
  const ItemAliases a = item_aliases(stage);
  if (!a.preserved.empty()) notes.push_back(fmt::format("preserved aliases: {}", fmt::join(a.preserved, ",")));
  if (!a.created.empty()) notes.push_back(fmt::format("created scalar aliases: {}", fmt::join(a.created, ",")));
  std::vector<std::string> texts;
  for (const ProjectColumn& c : stage.columns) {
    // Columns without text are left out here, though they may still be named in the alias notes
    // above.
    if (c.text) texts.push_back(fmt::format("{} := {}", c.name, *c.text));
  }
  if (!texts.empty()) notes.push_back(fmt::format("scalar expressions: {}", fmt::join(texts, ", ")));
  if (stage.distinct) {
    notes.push_back(fmt::format(
        "DISTINCT uses {} visible output slot(s) and preserves first occurrence order before projection-local row ops",
        stage.visible_slots.size()));
  }
  if (const ProjectAggregation* agg = stage.aggregation ? &*stage.aggregation : nullptr) {
    // An aggregation without keys still forms one group over the whole input, so it is named
    // instead of showing an empty key list.
    if (agg->group_keys.empty()) {
      notes.push_back("aggregate grouping: global group");
    } else {
      std::vector<std::string> keys;
      for (const ProjectGroupKey& k : agg->group_keys) keys.push_back(k.text);
      notes.push_back(fmt::format("aggregate group keys: {}", fmt::join(keys, ", ")));
    }
    std::vector<std::string> calls;
    // One flag for all calls: the DISTINCT note appears once, even when several calls are
    // distinct.
    bool distinct = false;
    for (const ProjectAggregateCall& c : agg->aggregate_calls) {
      calls.push_back(c.label);
      distinct = distinct || c.distinct;
    }
    notes.push_back(fmt::format("aggregate calls: {}", fmt::join(calls, ", ")));
    if (distinct) notes.push_back("aggregate DISTINCT uses per-group canonical key sets capped by max_groups");
    if (!agg->aggregate_order_outputs.empty()) {
      notes.push_back(fmt::format("aggregate ORDER BY materializes {} hidden output slot(s)",
                                  agg->aggregate_order_outputs.size()));
    }
  }
  const std::vector<std::string> dropped = project_dropped_aliases(stage);
  if (!dropped.empty()) notes.push_back(fmt::format("dropped aliases: {}", fmt::join(dropped, ",")));
  if (stage.filter) notes.emplace_back("projection filter evaluated after output aliases are bound");
  for (const CompiledExistsSubquery& e : stage.exists_predicates) {
    // The returned vector lives until the loop ends, so its strings can be moved out instead of
    // copied.
    for (std::string& line : exists_lines("", e)) notes.push_back(std::move(line));
  }
  // The limit is tested for presence, not value, so a limit of 0 still gets the note. A skip of 5
  // alone prints "order_items=0, skip=5, limit=none".
  if (!stage.order.empty() || stage.skip > 0 || stage.limit) {
    notes.push_back(fmt::format("row ops: order_items={}, skip={}, limit={}", stage.order.size(), stage.skip,
                                stage.limit ? std::to_string(*stage.limit) : "none"));
  }
  // Both conditions are needed: a cursor key in the output schema, and at least one slot carried
  // over from the input.
  if (find_pipeline_cursor_key(stage.output_schema) && !stage.carry.empty()) {
    notes.push_back("internal cursor key preserved for deterministic paging");
  }
  return notes;
}

// Names only the kinds of the nested stages; their details are not expanded here. The nested
// pipeline must be set, since its options and stages are read.
std::string call_stage_detail(const CompiledCallStage& stage, const StageRunFigures& f) {
  return fmt::format(
      "mode=inner_apply; correlation={}; imports={}; columns={}; input_rows={}; output_rows={}; invocations={}; "
      "cache_hits={}; invocation_cap={}; nested_stages={}",
      stage.imports.aliases.empty() ? "uncorrelated" : "correlated", joined_or_none(stage.imports.aliases),
      fmt::join(stage.columns, ","), figure(f.input_rows), figure(f.output_rows), figure(f.subquery_invocations),
      figure(f.subquery_cache_hits), stage.pipeline->options.max_subquery_invocations,
      pipeline_stage_kind_names(stage.pipeline->stages));
}

// The first two notes are fixed text. An empty column list reads "none" here, while the detail
// line leaves its `columns=` blank.
std::vector<std::string> call_stage_notes(const CompiledCallStage& stage) {
  return {"CALL uses native inner-apply subquery execution",
          "correlation cache key uses shared canonical graph key semantics",
          fmt::format("import aliases: {}", joined_or_none(stage.imports.aliases)),
          fmt::format("output columns: {}", joined_or_none(stage.columns))};
}

std::string match_stage_detail(const CompiledMatchStage& stage, std::optional<uint64_t> rows) {
  const IncomingAliases a = incoming_aliases(stage);
  const auto& f = stage.optional_candidate_filter;
  // The predicate count is 0 both without a filter and with a filter that has no subqueries; the
  // flag printed before it tells the two apart.
  return fmt::format(
      "graph-row-backed match stage; seeded_node_aliases={}; carried_aliases={}; rows={}; "
      "optional_candidate_filter={}; optional_candidate_exists_predicates={}",
      fmt::join(a.seeded, ","), fmt::join(a.carried, ","), figure(rows), f.has_value(), f ? f->exists.size() : 0);
}

// Without a candidate filter the stage has a single note, and `filter` is ignored even when given.
std::vector<std::string> match_stage_notes(const CompiledMatchStage& stage,
                                           const std::optional<OptionalFilterFigures>& filter) {
  std::vector<std::string> notes{"match executed through the Phase 32 graph-row runtime"};
  if (!stage.optional_candidate_filter) return notes;
  // The figures are present or missing as a whole, so the line shows either numbers throughout or
  // "n/a" throughout.
  const auto n = [&](uint64_t OptionalFilterFigures::*m) {
    return filter ? std::to_string((*filter).*m) : std::string("n/a");
  };
  notes.push_back(fmt::format(
      "optional candidate filter: input_rows={}; candidate_rows={}; passed_rows={}; preserved_miss_rows={}; "
      "synthesized_miss_rows={}; subquery_invocations={}; subquery_cache_hits={}; left_outer=true",
      n(&OptionalFilterFigures::input_rows), n(&OptionalFilterFigures::candidate_rows),
      n(&OptionalFilterFigures::passed_rows), n(&OptionalFilterFigures::preserved_miss_rows),
      n(&OptionalFilterFigures::synthesized_miss_rows), n(&OptionalFilterFigures::subquery_invocations),
      n(&OptionalFilterFigures::subquery_cache_hits)));
  for (const CompiledExistsSubquery& e : stage.optional_candidate_filter->exists) {
    for (std::string& line : exists_lines("optional ", e)) notes.push_back(std::move(line));
  }
  return notes;
}

std::vector<std::string> stage_visible_columns(const GraphBindingSchema& schema) {
  std::vector<std::string> out;
  // Relies on visible_slots() returning only slots that exist in this schema and have an alias,
  // since both are dereferenced.
  for (SlotRef s : visible_slots(schema.slots)) out.push_back(*schema.slot(s)->alias);
  return out;
}

// A fixed endpoint shows only its kind, never the id or key itself. Whatever is neither a Slot nor
// a uint64_t is reported as a key, so a further alternative in the variant would need its own
// test.
std::string shortest_path_endpoint_text(const CompiledShortestPathEndpoint& e) {
  if (const auto* s = std::get_if<CompiledShortestPathEndpoint::Slot>(&e.v)) return fmt::format("alias({})", s->alias);
  return std::holds_alternative<uint64_t>(e.v) ? "node_id" : "node_key";
}

std::string shortest_path_stage_detail(const CompiledShortestPathStage& stage, uint64_t default_max_paths,
                                       const ShortestPathFigures& f) {
  const char* direction = stage.direction == EdgeDirection::Outgoing   ? "Outgoing"
                          : stage.direction == EdgeDirection::Incoming ? "Incoming"
                                                                       : "Both";
  // An empty filter prints as "*"; {"A", "B"} prints as "A|B".
  const std::string labels = stage.edge_label_filter.empty() ? "*" : fmt::format("{}", fmt::join(stage.edge_label_filter, "|"));
  // The path cap applies to All mode only: an unset cap with a default of 100 prints "100", while
  // One mode prints "none" even if the stage holds a cap.
  const std::string max_paths = stage.mode == GraphShortestPathMode::All
                                    ? std::to_string(stage.max_paths ? *stage.max_paths : default_max_paths)
                                    : "none";
  // The presence of a weight field alone picks the algorithm name. The `max_depth` key shows
  // max_hops, and max_cost goes through plain_float() so that a large cost prints without an
  // exponent.
  return fmt::format(
      "algorithm={}; mode={}; endpoint_mode={}->{}; direction={}; labels={}; min_hops={}; max_depth={}; max_cost={}; "
      "max_paths={}; output_path_alias={}; distinct_pair_count={}; cache_hits={}; no_path_count={}; "
      "emitted_path_count={}",
      stage.weight_field ? "bidirectional_dijkstra" : "bidirectional_bfs",
      stage.mode == GraphShortestPathMode::One ? "One" : "All", shortest_path_endpoint_text(stage.from),
      shortest_path_endpoint_text(stage.to), direction, labels, stage.min_hops, stage.max_hops,
      stage.max_cost ? plain_float(*stage.max_cost) : "none", max_paths, stage.output_path_alias,
      figure(f.distinct_pair_count), figure(f.cache_hits), figure(f.no_path_count), figure(f.emitted_path_count));
}

}  // namespace velstrand::query
