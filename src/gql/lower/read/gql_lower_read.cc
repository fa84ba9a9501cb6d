// The entry of read lowering: the route choice (the simple shape, then
// aggregates, then EXISTS and CALL), the pipeline route's query, and the
// final check of the lowered request against the request nesting cap.
#include "gql/lower/read/gql_lower_read.h"

#include <algorithm>

#include <fmt/format.h>

#include "gql/lower/read/gql_read_tail.h"
#include "gql/syntax/gql_expr_children.h"
#include "query/expr/nesting.h"
#include "query/requests/graph_request_depth.h"

namespace velstrand::gql {

namespace {

// An absent map counts as having none. The entries' values are searched, not their keys.
bool map_has_exists(const std::optional<std::vector<GqlMapEntry>>& props) {
  if (!props) return false;
  for (const GqlMapEntry& e : *props) {
    if (contains_exists_subquery(e.value)) return true;
  }
  return false;
}

bool optional_has_exists(const std::optional<GqlExpr>& e) { return e && contains_exists_subquery(*e); }

bool same_span(const SourceSpan& a, const SourceSpan& b) { return a == b; }

// The leading MATCH clauses the query records against the block's, by
// their parts' positions (the parser copies one from the other).
bool same_matches(const std::vector<GqlMatchClause>& a, const std::vector<GqlMatchClause>& b) {
  // Positions stand in for a deep comparison: the expressions and patterns themselves are never
  // compared, so this holds only while both lists carry spans from the same statement text. The
  // size checks here and below also keep the index loops inside both vectors.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].optional != b[i].optional || !same_span(a[i].span, b[i].span)) return false;
    if (a[i].patterns.size() != b[i].patterns.size()) return false;
    for (size_t j = 0; j < a[i].patterns.size(); ++j) {
      if (!same_span(a[i].patterns[j].span, b[i].patterns[j].span)) return false;
    }
    // Presence is compared first, so the next line may dereference both sides once it knows that
    // one has a value.
    if (a[i].where.has_value() != b[i].where.has_value()) return false;
    if (a[i].where && !same_span(a[i].where->span, b[i].where->span)) return false;
  }
  return true;
}

// Shared by the check over the whole parameter map and by gql_named_graph_params, so both refuse
// with the same text.
EngineError deep_param_error(const std::string& name, SourceSpan span) {
  return EngineError::gql_parameter(
      name, fmt::format("nesting depth <= {}", query::kMaxRequestNesting),
      fmt::format("parameter '${}' nests deeper than {} levels", name, query::kMaxRequestNesting), span);
}

// The first parameter, by name, nesting deeper than the request cap,
// refused at the reference `spans` records (else line 1, column 1).
Result<void> check_param_depths(const GqlParamMap& params, const GqlParamSpans* spans) {
  for (const auto& [name, value] : params) {
    if (query::param_value_fits(value)) continue;
    SourceSpan span{0, 0, 1, 1};
    if (spans != nullptr) {
      if (auto it = spans->find(name); it != spans->end()) span = it->second;
    }
    return Err(deep_param_error(name, span));
  }
  return {};
}

// Used both for one expression checked as it is lowered (check_lowered_expr_depth) and for the
// finished request in lower_gql_read_query. The span is the expression's in the first case and the
// whole query's in the second.
EngineError deep_nesting_error(SourceSpan span) {
  return EngineError::gql_unsupported(
      "deep expression nesting",
      fmt::format("the lowered statement nests deeper than {} levels, the most a graph request may nest",
                  query::kMaxRequestNesting),
      span);
}

// Builds the read for every shape the graph-row route does not take. It leaves order_items, skip,
// limit, resolved_order and tail at their defaults, so on this route those fields say nothing
// about the statement's RETURN.
Result<GqlLoweredRead> lower_pipeline_route(GqlAnalyzedQuery analyzed, const GqlParamMap& params,
                                            PropMap graph_params, const GqlOptions& o) {
  // Depth 0 and an empty alias scope mark the statement itself, with no enclosing query. The chain
  // reads analyzed.analysis, so this has to come before analyzed is moved into the result.
  GqlLoweredPipeline lowered = VS_TRY(lower_gql_union_chain(analyzed.analysis, params, o, 0, GqlAliasScope{}));
  // Warnings and plan notes are reduced to one copy of each text, in byte order. Residual filters
  // and pushdown notes are passed on as they were lowered, in order and with repeats.
  sort_dedup_strings(lowered.warnings);
  sort_dedup_strings(lowered.plan_notes);
  query::GraphPipelineQuery q;
  q.stages = std::move(lowered.stages);
  q.params = std::move(graph_params);
  q.page = gql_statement_page(o);
  q.output = gql_statement_output(o);
  q.options = gql_pipeline_options(o);
  GqlLoweredRead out;
  out.analyzed = std::move(analyzed);
  out.target.v = GqlReadTarget::Pipeline{std::move(q)};
  out.residual_filters = std::move(lowered.residual_filters);
  out.pushdown_notes = std::move(lowered.pushdown_notes);
  out.warnings = std::move(lowered.warnings);
  out.plan_notes = std::move(lowered.plan_notes);
  return out;
}

}  // namespace

bool contains_exists_subquery(const GqlExpr& e) {
  // The predicate looks at one node at a time; descending into operands is left to any_expr.
  return gql_expr_walk::any_expr(e, [](const GqlExpr& x) { return std::holds_alternative<GqlExpr::Exists>(x.node); });
}

// Stops at the first hit. For a MATCH it looks at each clause's WHERE and at the property maps of
// the start node and of every step's relationship and node. Clause kinds other than MATCH, CALL
// and projections are passed over, so a new kind that can hold expressions needs a branch here.
bool gql_clauses_have_exists(const std::vector<GqlClause>& clauses) {
  for (const GqlClause& c : clauses) {
    if (const auto* m = std::get_if<GqlClause::Match>(&c.v)) {
      for (const GqlMatchClause& mc : m->clauses) {
        if (optional_has_exists(mc.where)) return true;
        for (const GqlPathPattern& p : mc.patterns) {
          if (map_has_exists(p.start.properties)) return true;
          for (const GqlPatternStep& s : p.steps) {
            if (map_has_exists(s.relationship.properties) || map_has_exists(s.node.properties)) return true;
          }
        }
      }
    } else if (std::holds_alternative<GqlClause::Call>(c.v)) {
      // A CALL decides the answer by itself; its body is not searched.
      return true;
    } else if (const auto* p = std::get_if<GqlProjection>(&c.v)) {
      // Stays null when the projection lists no items of its own. ORDER BY, WHERE, SKIP and LIMIT
      // are still searched then.
      const std::vector<GqlProjectionItem>* items = nullptr;
      if (const auto* s = std::get_if<GqlProjectionItems::StarAndItems>(&p->items.v)) items = &s->items;
      if (const auto* i = std::get_if<GqlProjectionItems::Items>(&p->items.v)) items = &i->items;
      if (items != nullptr) {
        for (const GqlProjectionItem& item : *items) {
          if (contains_exists_subquery(item.expr)) return true;
        }
      }
      for (const GqlOrderItem& o : p->order_by) {
        if (contains_exists_subquery(o.expr)) return true;
      }
      if (optional_has_exists(p->where) || optional_has_exists(p->skip) || optional_has_exists(p->limit)) return true;
    }
  }
  return false;
}

bool gql_clause_has_aggregate(const GqlClause& clause) { return gql_clause_contains_aggregate(clause); }
bool gql_expr_has_aggregate(const GqlExpr& e) { return gql_expr_contains_aggregate(e); }

bool is_simple_gql_read_shape(const GqlQuery& q) {
  // The count is tested before the clauses are indexed below. ORDER BY, SKIP and LIMIT are not
  // tested at all, so a RETURN with them keeps the simple shape.
  if (!q.unions.empty() || q.clauses.size() != 2) return false;
  const auto* m = std::get_if<GqlClause::Match>(&q.clauses[0].v);
  const auto* p = std::get_if<GqlProjection>(&q.clauses[1].v);
  if (m == nullptr || p == nullptr || !p->is_return || p->distinct || p->where) return false;
  // The query also records its final RETURN and leading matches apart from the clause list. A
  // disagreement with the clauses makes the shape not simple, which sends the statement to the
  // pipeline route.
  if (q.final_return.distinct) return false;
  return same_matches(q.leading_matches, m->clauses);
}

query::GraphPageRequest gql_statement_page(const GqlOptions& o) {
  query::GraphPageRequest page;
  page.skip = 0;
  page.cursor = o.cursor;
  // With max_rows 0 the page still asks for one row; 500 stays 500.
  page.limit = std::max<uint64_t>(o.max_rows, 1);
  return page;
}

query::GraphOutputOptions gql_statement_output(const GqlOptions& o) {
  query::GraphOutputOptions output;
  // The mode is fixed here; the options choose just the two flags below.
  output.mode = query::GraphOutputMode::Ids;
  output.compact_rows = o.compact_rows;
  output.include_vectors = o.include_vectors;
  return output;
}

Result<PropMap> gql_graph_params(const GqlParamMap& params, const GqlParamSpans* spans) {
  // Checked before the copy, so a refused map is never copied.
  VS_TRY(check_param_depths(params, spans));
  return params;
}

Result<void> check_gql_param_depths(const GqlParamMap& params, const GqlParamSpans* spans) {
  return check_param_depths(params, spans);
}

// Depth is checked for the listed names alone: a value that nests too deep but is not in `names`
// does not fail the call.
Result<PropMap> gql_named_graph_params(const GqlParamMap& params, const query::GraphParamNames& names) {
  PropMap out;
  for (const std::string& name : names) {
    auto it = params.find(name);
    if (it == params.end()) continue;
    if (!query::param_value_fits(it->second)) return Err(deep_param_error(name, SourceSpan{0, 0, 1, 1}));
    // The end hint makes insertion cheap when names come in the map's own order. It is a hint
    // only: another order still gives the same map.
    out.emplace_hint(out.end(), name, it->second);
  }
  return out;
}

Result<void> check_lowered_expr_depth(const query::GraphExpr& e, SourceSpan span) {
  if (!check_graph_expr_depth(e, nullptr)) return Err(deep_nesting_error(span));
  return {};
}

// Expressions are cloned, so the columns do not depend on the read staying alive.
std::vector<GqlOutputColumn> gql_output_columns(const GqlLoweredRead& read) {
  std::vector<GqlOutputColumn> out;
  const GqlAnalyzedQuery& a = read.analyzed;
  if (const auto* items = std::get_if<GqlProjectionColumns::Items>(&a.output_columns.v)) {
    for (const GqlProjectionColumn& c : *items) out.push_back(GqlOutputColumn{c.name, clone_gql_expr(c.expr), c.span});
    return out;
  }
  // Names is the alternative left once Items is ruled out. Each name becomes a variable
  // expression, and a name without a recorded binding takes the span of the final RETURN.
  for (const std::string& name : std::get<GqlProjectionColumns::Names>(a.output_columns.v).names) {
    auto it = a.bindings.find(name);
    SourceSpan span = it != a.bindings.end() ? it->second.span : a.query.final_return.span;
    out.push_back(GqlOutputColumn{name, GqlExpr{GqlExpr::Variable{name}, span}, span});
  }
  return out;
}

// Has to follow the same two cases in the same order as gql_output_columns, so that name i belongs
// to column i.
std::vector<std::string> gql_output_column_names(const GqlLoweredRead& read) {
  std::vector<std::string> out;
  const GqlAnalyzedQuery& a = read.analyzed;
  if (const auto* items = std::get_if<GqlProjectionColumns::Items>(&a.output_columns.v)) {
    out.reserve(items->size());
    for (const GqlProjectionColumn& c : *items) out.push_back(c.name);
    return out;
  }
  return std::get<GqlProjectionColumns::Names>(a.output_columns.v).names;
}

void dedup_strings(std::vector<std::string>& texts) {
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

void sort_dedup_strings(std::vector<std::string>& texts) {
  // Sorting puts equal texts side by side, which dedup_strings relies on: [b, a, b] becomes [a, b,
  // b], then [a, b].
  std::sort(texts.begin(), texts.end());
  dedup_strings(texts);
}

Result<GqlLoweredRead> lower_gql_read_query(GqlAnalyzedQuery analyzed, const GqlParamMap& params,
                                            const GqlOptions& options) {
  // Comes before the route choice, so a parameter that nests too deep is reported ahead of any
  // lowering error. It also reads param_spans while `analyzed` is still whole.
  PropMap graph_params = VS_TRY(gql_graph_params(params, &analyzed.param_spans));
  // A simple shape can still need the pipeline: MATCH (n) RETURN count(n) passes the shape test,
  // and its aggregate then turns the flag on. Once the flag is set, the remaining searches are
  // skipped.
  bool pipeline = !is_simple_gql_read_shape(analyzed.query);
  for (size_t i = 0; !pipeline && i < analyzed.query.clauses.size(); ++i) {
    pipeline = gql_clause_has_aggregate(analyzed.query.clauses[i]);
  }
  pipeline = pipeline || gql_clauses_have_exists(analyzed.query.clauses);
  // Copied now because `analyzed` is moved into the chosen route, and the depth errors below still
  // need the span.
  SourceSpan span = analyzed.query.span;
  // One branch of the conditional runs, so each argument is moved once. `params` goes along beside
  // graph_params because lowering evaluates from it while the request owns the other.
  Result<GqlLoweredRead> out = pipeline ? lower_pipeline_route(std::move(analyzed), params, std::move(graph_params), options)
                                        : lower_gql_graph_row_route(std::move(analyzed), params, std::move(graph_params), options);
  if (!out) return out;
  // The expressions were checked one by one where they were lowered; this
  // catches what only the whole request shows (nested bodies, parameters).
  if (const auto* rows = std::get_if<GqlReadTarget::GraphRows>(&out->target.v)) {
    if (!query::check_graph_row_query_depth(rows->query)) return Err(deep_nesting_error(span));
    // The tail's keys and counts go into the request after its depth is
    // known: they were checked where they were lowered.
    VS_TRY(lower_gql_graph_row_tail(*out, params, options));
  } else if (!query::check_graph_pipeline_depth(std::get<GqlReadTarget::Pipeline>(out->target.v).query)) {
    return Err(deep_nesting_error(span));
  }
  return out;
}

}  // namespace velstrand::gql
