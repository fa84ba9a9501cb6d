// CALL stages and EXISTS subqueries: both see the outer row only through
// their import schema, compile their inner query one subquery level deeper
// with the parent's parameters, and are refused past max_subquery_depth
// before they recurse. A CALL appends the inner output columns to the
// outer row; an EXISTS becomes a named boolean column that the predicate
// reads in its place.
#include <set>

#include <fmt/format.h>

#include "query/expr/shared_helpers.h"
#include "query/plan/pipeline_compile.h"
#include "query/plan/pipeline_stages.h"

namespace velstrand::query {

namespace {

// A deep copy of a nested query with the parent's parameters and output
// options, no epoch and no cursor, and the given page limit.
// Only the stages come from the inner query: nothing of it is copied that
// the parent's values replace.
GraphPipelineQuery nested_query(const GraphPipelineQuery& inner, const GraphPipelineQuery& parent, uint64_t limit) {
  GraphPipelineQuery q;
  q.stages = inner.stages;
  q.params = parent.params;
  q.page.limit = limit;  // no skip, no cursor
  q.options = parent.options;
  q.output = parent.output;
  return q;
}

bool stages_have_internal_limit(const std::vector<GraphPipelineStage>& stages) {
  for (const GraphPipelineStage& s : stages) {
    if (const auto* p = std::get_if<GraphProjectStage>(&s.v)) {
      if (p->kind == GraphProjectKind::Return && p->limit) {
        const auto* u = p->limit->as<GraphExpr::UInt>();
        if (u && u->value == 1) return true;
      }
    } else if (const auto* u = std::get_if<GraphUnionStage>(&s.v)) {
      for (const GraphPipelineQuery& b : u->branches) {
        if (stages_have_internal_limit(b.stages)) return true;
      }
    }
  }
  return false;
}

Result<void> rewrite_exists(GraphExpr& e, GraphBindingSchema& schema, const GraphPipelineQuery& q, uint64_t depth,
                            std::vector<CompiledExistsSubquery>& out);

Result<void> rewrite_subquery_box(GraphBox<GraphExpr>& b, GraphBindingSchema& schema, const GraphPipelineQuery& q,
                         uint64_t depth, std::vector<CompiledExistsSubquery>& out) {
  if (b) VS_TRY(rewrite_exists(*b, schema, q, depth, out));
  return {};
}

// The imports of `sub` from `outer` and its pipeline over them, into
// `out`, one subquery level below `depth`: past max_subquery_depth it is
// refused as "{what} depth {} exceeds max_subquery_depth {}". The nested
// query keeps at most `row_limit` rows; `max_rows`, when given, is its page
// size.
template <typename Compiled>
Result<void> compile_subquery_body(Compiled& out, std::string_view what, const GraphSubqueryStage& sub,
                                   const GraphBindingSchema& outer, const GraphPipelineQuery& q, uint64_t depth,
                                   uint64_t row_limit, std::optional<uint64_t> max_rows) {
  const uint64_t inner_depth = saturating_inc(depth);
  if (inner_depth > q.options.max_subquery_depth) {
    return Err(invalid(fmt::format("{} depth {} exceeds max_subquery_depth {}", what, inner_depth,
                                   q.options.max_subquery_depth)));
  }
  out.imports = VS_TRY(compile_subquery_imports(outer, sub.import_aliases));
  GraphPipelineQuery inner = sub.query ? nested_query(*sub.query, q, row_limit) : nested_query({}, q, row_limit);
  if (max_rows) inner.options.max_rows = *max_rows;
  out.pipeline = GraphBox<CompiledGraphPipeline>(VS_TRY(compile_nested_graph_pipeline(inner, out.imports.schema, inner_depth)));
  return {};
}

Result<CompiledExistsSubquery> compile_exists(const GraphSubqueryStage& sub, GraphBindingSchema& schema,
                                              const GraphPipelineQuery& q, uint64_t depth, uint64_t compiled) {
  CompiledExistsSubquery x;
  VS_TRY(compile_subquery_body(x, "EXISTS subquery", sub, schema, q, depth, 1, std::nullopt));
  uint64_t n = compiled;
  while (lookup_binding_alias(schema, fmt::format("__vl_exists_{}", n)).kind != GraphBindingKind::NoSlot &&
         n != UINT64_MAX) {
    ++n;
  }
  x.result_name = fmt::format("__vl_exists_{}", n);
  x.result_slot = VS_TRY(add_binding_slot(schema, x.result_name, GraphBindingKind::Scalar, false));
  x.internal_limit = sub.query && stages_have_internal_limit(sub.query->stages);
  return x;
}

// The request passed the nesting cap: this recursion is bounded by it.
Result<void> rewrite_exists(GraphExpr& e, GraphBindingSchema& schema, const GraphPipelineQuery& q, uint64_t depth,
                            std::vector<CompiledExistsSubquery>& out) {
  switch (e.tag()) {
    case GraphExprTag::ExistsSubquery: {
      CompiledExistsSubquery x =
          VS_TRY(compile_exists(e.as<GraphExpr::ExistsSubquery>()->subquery, schema, q, depth, out.size()));
      GraphExpr ref = GraphExpr::binding(x.result_name);
      out.push_back(std::move(x));
      e = std::move(ref);
      return {};
    }
    case GraphExprTag::List:
      for (GraphExpr& x : e.as<GraphExpr::List>()->items) VS_TRY(rewrite_exists(x, schema, q, depth, out));
      return {};
    case GraphExprTag::Map:
      for (auto& [k, x] : e.as<GraphExpr::Map>()->entries) VS_TRY(rewrite_exists(x, schema, q, depth, out));
      return {};
    case GraphExprTag::Function:
      for (GraphExpr& x : e.as<GraphExpr::Function>()->args) VS_TRY(rewrite_exists(x, schema, q, depth, out));
      return {};
    case GraphExprTag::AggregateCall: return rewrite_subquery_box(e.as<GraphExpr::AggregateCall>()->arg, schema, q, depth, out);
    case GraphExprTag::Unary: return rewrite_subquery_box(e.as<GraphExpr::Unary>()->expr, schema, q, depth, out);
    case GraphExprTag::Binary:
      VS_TRY(rewrite_subquery_box(e.as<GraphExpr::Binary>()->left, schema, q, depth, out));
      return rewrite_subquery_box(e.as<GraphExpr::Binary>()->right, schema, q, depth, out);
    case GraphExprTag::Case: {
      auto* c = e.as<GraphExpr::Case>();
      VS_TRY(rewrite_subquery_box(c->operand, schema, q, depth, out));
      for (GraphCaseBranch& b : c->branches) {
        VS_TRY(rewrite_exists(b.when, schema, q, depth, out));
        VS_TRY(rewrite_exists(b.then, schema, q, depth, out));
      }
      return rewrite_subquery_box(c->else_expr, schema, q, depth, out);
    }
    default: return {};
  }
}

}  // namespace

namespace {

// What carry_visible_slot says of a name (each message with the name for {})
// that has no slot, whose slot has no entry, or that is a hidden occurrence.
struct VisibleSlotErrors {
  std::string_view missing;
  std::string_view no_entry;
  std::string_view hidden;
};

// The slot `name` has in `from`, which must be a visible one, carried to a
// new slot of the same kind and nullability appended to `into`.
Result<SlotCarry> carry_visible_slot(const GraphBindingSchema& from, std::string_view name, GraphBindingSchema& into,
                                     const VisibleSlotErrors& errors) {
  const SlotRef ref = lookup_binding_alias(from, name);
  if (ref.kind == GraphBindingKind::NoSlot) return Err(invalid(fmt::format(fmt::runtime(errors.missing), name)));
  const GraphBindingSlot* entry = binding_entry_for_slot(from, ref);
  if (!entry) return Err(invalid(fmt::format(fmt::runtime(errors.no_entry), name)));
  if (entry->kind == GraphBindingKind::Hidden) return Err(invalid(fmt::format(fmt::runtime(errors.hidden), name)));
  const SlotRef to = VS_TRY(add_projected_slot(into, name, entry->kind, entry->nullable));
  return SlotCarry{ref, to};
}

}  // namespace

Result<SubqueryImports> compile_subquery_imports(const GraphBindingSchema& outer,
                                                 const std::vector<std::string>& aliases) {
  SubqueryImports imports;
  std::set<std::string, std::less<>> seen;
  for (const std::string& alias : aliases) {
    VS_TRY(reject_reserved_alias(alias, "subquery import alias"));
    if (!seen.insert(alias).second) {
      return Err(invalid(fmt::format("GraphSubqueryStage imports alias '{}' more than once", alias)));
    }
    const SlotCarry carry = VS_TRY(
        carry_visible_slot(outer, alias, imports.schema,
                           {"GraphSubqueryStage import alias '{}' is not available in pipeline scope",
                            "GraphSubqueryStage import alias '{}' slot is missing",
                            "GraphSubqueryStage import alias '{}' cannot reference a hidden occurrence"}));
    imports.aliases.push_back(alias);
    imports.outer_slots.push_back(carry.from);
    imports.carry.push_back(carry);
  }
  return imports;
}

Result<CompiledCallStage> compile_call_stage(const GraphSubqueryStage& stage, const GraphBindingSchema& current,
                                             const GraphPipelineQuery& query, uint64_t depth) {
  CompiledCallStage c;
  const uint64_t limit = query.options.max_pipeline_rows;
  VS_TRY(compile_subquery_body(c, "GraphSubqueryStage", stage, current, query, depth, limit, limit));
  c.input_schema = current;
  c.output_schema = current;
  c.outer_carry = VS_TRY(build_slot_carry(current, c.output_schema));
  // Rows the stage emits get their own cursor keys (the incoming key
  // extended by the inner row's position), so that equal rows still page
  // once each; a first stage brings no key, so the stage adds the slot.
  VS_TRY(ensure_pipeline_cursor_key(c.output_schema));
  const GraphBindingSchema& terminal = c.pipeline->output_schema;
  for (const std::string& name : c.pipeline->columns) {
    if (lookup_binding_alias(c.output_schema, name).kind != GraphBindingKind::NoSlot) {
      return Err(invalid(fmt::format("GraphSubqueryStage output '{}' collides with an incoming alias", name)));
    }
    c.output_carry.push_back(VS_TRY(
        carry_visible_slot(terminal, name, c.output_schema,
                           {"GraphSubqueryStage terminal schema is missing output column '{}'",
                            "GraphSubqueryStage output column '{}' has no slot metadata",
                            "GraphSubqueryStage output column '{}' cannot expose a hidden occurrence slot"})));
    c.columns.push_back(name);
  }
  return c;
}

Result<std::vector<CompiledExistsSubquery>> compile_exists_subqueries(GraphExpr& e, GraphBindingSchema& schema,
                                                                      const GraphPipelineQuery& query,
                                                                      uint64_t depth) {
  std::vector<CompiledExistsSubquery> out;
  VS_TRY(rewrite_exists(e, schema, query, depth, out));
  return out;
}

}  // namespace velstrand::query
