// The pipeline route: each query part's clauses become stages in order
// (Match groups with their pushdown, shortest paths, CALL bodies, WITH and
// RETURN projections) over a running alias scope; a UNION chain becomes one
// Union stage of complete branch queries; CALL and EXISTS bodies become
// nested pipelines one subquery level down. Pipeline expressions are the
// expression lowering's twin that also lowers EXISTS.
#include <fmt/format.h>

#include "gql/syntax/gql_ast.h"
#include "gql/lower/read/gql_lower_pushdown.h"
#include "gql/lower/read/gql_lower_read.h"
#include "gql/lower/read/gql_param_slots.h"
#include "query/requests/graph_pattern_checks.h"

namespace velstrand::gql {

using query::GraphExpr;
using query::GraphPatternPiece;
using query::GraphPipelineQuery;
using query::GraphPipelineStage;

namespace {

// Stays at the largest value instead of wrapping to 0, which would make a very deep body look like
// the outermost one.
uint64_t next_depth(uint64_t depth) { return depth == UINT64_MAX ? depth : depth + 1; }

// Shared by the two ways a part can lack a RETURN: no clauses at all, or a last clause that is
// something else.
EngineError ends_without_return() { return EngineError::invalid_operation("GQL read pipeline must end in RETURN"); }

// Tests the depth the body would have, not the current one. From depth 0 a limit of 1 admits a
// subquery and a limit of 0 refuses it. Callers run this before lowering the body, so the nesting
// stops at the limit.
Result<void> check_subquery_depth(uint64_t depth, const GqlOptions& o) {
  uint64_t inner = next_depth(depth);
  if (o.max_subquery_depth < inner) {
    return Err(EngineError::invalid_operation(
        fmt::format("GQL subquery depth {} exceeds max_subquery_depth {}", inner, o.max_subquery_depth)));
  }
  return {};
}

// Wraps finished stages as a complete query with its own parameters and options. Union branches
// pass keep_output so their rows take the same form as the statement asks for; CALL and EXISTS
// bodies leave those two output fields at their defaults.
Result<GraphPipelineQuery> inner_query(std::vector<GraphPipelineStage> stages, const GqlParamMap& params,
                                       const GqlOptions& o, uint64_t page_limit, bool keep_output) {
  GraphPipelineQuery q;
  q.stages = std::move(stages);
  q.params = VS_TRY(gql_graph_params(params));
  q.page.skip = 0;
  q.page.limit = page_limit;
  q.output.mode = query::GraphOutputMode::Ids;
  if (keep_output) {
    q.output.compact_rows = o.compact_rows;
    q.output.include_vectors = o.include_vectors;
  }
  q.options = gql_pipeline_options(o);
  return q;
}

// Moves the entries out, so the four source lists must not be read afterwards. Existing entries of
// the target stay in front, which keeps notes in clause and branch order.
void append_side_lists(GqlLoweredPipeline& into, std::vector<GqlExpr>& residual, std::vector<GqlPushdownNote>& notes,
                       std::vector<std::string>& warnings, std::vector<std::string>& plan_notes) {
  for (GqlExpr& e : residual) into.residual_filters.push_back(std::move(e));
  for (GqlPushdownNote& n : notes) into.pushdown_notes.push_back(std::move(n));
  for (std::string& w : warnings) into.warnings.push_back(std::move(w));
  for (std::string& p : plan_notes) into.plan_notes.push_back(std::move(p));
}

// The identity check of one edge alias the pushdown recorded.
GraphExpr edge_identity_check(const std::string& alias, const std::vector<uint64_t>& ids) {
  // One identity gives id(r) = 7, several give id(r) IN [7, 9].
  GraphExpr id = GraphExpr::function(query::FunctionId::Id, {GraphExpr::binding(alias)});
  if (ids.size() == 1) return GraphExpr::binary(std::move(id), query::GraphBinaryOp::Eq, GraphExpr::uint64(ids[0]));
  std::vector<GraphExpr> items;
  items.reserve(ids.size());
  for (uint64_t v : ids) items.push_back(GraphExpr::uint64(v));
  return GraphExpr::binary(std::move(id), query::GraphBinaryOp::In, GraphExpr::list(std::move(items)));
}

// Lets a caller build a conjunction from nothing: an absent left side returns the right side
// unchanged, with no constant true added.
GraphExpr and_of(std::optional<GraphExpr> left, GraphExpr right) {
  if (!left) return right;
  return GraphExpr::binary(std::move(*left), query::GraphBinaryOp::And, std::move(right));
}

// The node aliases the incoming rows bind.
query::GraphAliasSet bound_node_aliases(const GqlAliasScope& scope) {
  // Edges, paths and plain values are left out, because the connectivity checks that use this set
  // join pieces through nodes.
  query::GraphAliasSet out;
  for (const auto& [name, kind] : scope) {
    if (kind == query::GraphBindingKind::Node) out.insert(name);
  }
  return out;
}

// Working state for one query part. Clauses are lowered in order; each adds stages to the output
// and, where it binds names, updates the scope that the next clause sees. lower_gql_read_pipeline
// fills the members by position, so their order matters. The parameters and options are references
// and must outlive the object.
struct PartLowering {
  const GqlParamMap& params;
  const GqlOptions& options;
  uint64_t depth;
  GqlAliasScope scope;
  GqlLoweredPipeline out;
  const GqlExpr* first_where = nullptr;  // of the part's MATCH clauses
  // Counts the MATCH clauses of the whole part and is complete before the first is lowered, so a
  // clause can tell that others follow it.
  uint64_t match_count = 0;

  // The depth check runs on the lowered form, with the span of the source expression for its
  // error.
  Result<GraphExpr> lower_expr(const GqlExpr& e, const GqlAliasScope& s) {
    GraphExpr lowered = VS_TRY(lower_gql_pipeline_expr(e, s, params, options, depth));
    VS_TRY(check_lowered_expr_depth(lowered, e.span));
    return lowered;
  }

  // Lowers one MATCH clause to a Match stage, plus a With stage when a required clause has EXISTS
  // in its WHERE. The order is fixed: patterns first, then the piece checks and the alias index,
  // then pushdown, then the residual expression. The part's scope changes after the stage's own
  // expressions are lowered.
  Result<void> match(const GqlAnalyzedMatch& m) {
    std::optional<GqlExpr> where;
    std::optional<GqlExpr> exists_filter;
    // Conjuncts with EXISTS are split off because neither the pushdown nor the residual lowering
    // takes them. For n.age > 30 AND EXISTS {...} the first conjunct can still become native while
    // the second waits. An EXISTS under OR takes its whole conjunct along.
    if (m.where && contains_exists_subquery(*m.where)) {
      std::vector<GqlExpr> plain;
      std::vector<GqlExpr> with_exists;
      for (const GqlExpr* c : split_and_conjuncts(*m.where)) {
        (contains_exists_subquery(*c) ? with_exists : plain).push_back(clone_gql_expr(*c));
      }
      where = fold_and_conjuncts(std::move(plain));
      // Either result may be empty: a WHERE made up entirely of EXISTS tests leaves no plain
      // condition to push down.
      exists_filter = fold_and_conjuncts(std::move(with_exists));
    } else if (m.where) {
      where = clone_gql_expr(*m.where);
    }
    // Refusals come before any lowering of the clause, for all its patterns, so a bad second
    // pattern is reported ahead of errors inside the first.
    for (const GqlAnalyzedPathPattern& path : m.patterns) {
      VS_TRY(check_pure_edge_pattern_against(first_where, path, params));
      if (path.path_alias && path.relationships.size() > 1) {
        bool all_fixed = true;
        for (const GqlAnalyzedRelationship& r : path.relationships) all_fixed = all_fixed && !r.quantifier;
        if (all_fixed) {
          // Points at the path name when its span has a length, otherwise at the whole pattern.
          SourceSpan span = path.path_alias->span.length > 0 ? path.path_alias->span : path.span;
          return Err(EngineError::gql_unsupported(
              "path assignment in WITH pipelines",
              "path assignment over multiple fixed relationship patterns in WITH pipelines is deferred", span));
        }
      }
    }
    // One stage for the clause, its patterns one after the other.
    GqlPatternContext ctx;
    ctx.params = &params;
    // The context gets a copy of the scope with this clause's names added, because its conditions
    // may name any of its patterns. The part's own scope stays as the incoming rows have it until
    // the bound nodes have been read from it below.
    ctx.scope = scope;
    for (const GqlAnalyzedPathPattern& path : m.patterns) declare_pattern_aliases(path, ctx.scope);
    query::GraphPipelineMatchStage stage;
    stage.optional = m.optional;
    // Starts empty for each clause. A node bound by an earlier clause is therefore lowered to a
    // full node pattern again here, and just its repeats within this clause become conjuncts.
    GqlNodeAliasMap node_aliases;
    std::vector<GqlExpr> conjuncts;
    for (const GqlAnalyzedPathPattern& path : m.patterns) {
      for (const GqlAnalyzedNodePattern& n : path.nodes) {
        if (node_aliases.contains(n.alias)) {
          for (GqlExpr& c : VS_TRY(node_occurrence_conjuncts(n))) conjuncts.push_back(std::move(c));
          continue;
        }
        // The index is taken before the pattern is appended, so it equals the position the pattern
        // is about to get.
        node_aliases.emplace(n.alias, stage.nodes.size());
        stage.nodes.push_back(VS_TRY(lower_gql_node_pattern(ctx, n)));
      }
      // A node-only pattern gets a zero-hop piece when the clause is optional, when the part has
      // two or more MATCH clauses, when the clause has several patterns or when the path is named.
      // MATCH (a), (b) thus gives a 0..0 piece for a and one for b, while a single MATCH (a) gives
      // none.
      bool zero_hop = m.optional || match_count >= 2 || m.patterns.size() >= 2 || path.path_alias.has_value();
      for (GraphPatternPiece& p : VS_TRY(lower_gql_relationship_pieces(ctx, path, zero_hop))) {
        stage.pieces.push_back(std::move(p));
      }
    }
    // Runs over the pieces of the whole clause, not per pattern, since edges must differ across
    // comma-separated patterns as well.
    stage.distinct_edges = clause_needs_distinct_edges(stage.pieces);
    // An optional stage runs as one group, which normalization never asks
    // to be connected.
    const query::GraphAliasSet bound = bound_node_aliases(scope);
    // Uses the nodes of the incoming rows, read before this clause declares its own. If the
    // clause's names were already in the set, patterns that share nothing would look joined
    // through them.
    stage.product_of_parts = !m.optional && (!query::fixed_pattern_is_connected(stage.nodes, stage.pieces, bound) ||
                                             query::pattern_has_unjoined_parts(stage.pieces, bound));
    // Built once all pieces are in place, since it stores positions in the stage's list.
    GqlEdgeAliasIndex edge_aliases = build_edge_alias_index(stage.pieces);
    // The WHERE goes behind the conjuncts of repeated nodes, and all of them take the same
    // pushdown route.
    if (where) conjuncts.push_back(std::move(*where));
    for (const GqlExpr& c : conjuncts) {
      VS_TRY(push_down_where_conjunct(ctx, c, stage.nodes, stage.pieces, node_aliases, edge_aliases));
    }
    // Must follow the pushdown loop: by now the residual list holds both what the patterns left
    // over and what the loop could not make native.
    std::optional<GraphExpr> stage_where = VS_TRY(lower_residual_conjuncts(ctx));
    // The span is built from the residual list, which is not empty whenever an expression came
    // back. The list has to be read here, before append_side_lists empties it.
    if (stage_where) VS_TRY(check_lowered_expr_depth(*stage_where, gql_conjuncts_span(ctx.residual_filters)));
    // These identities were recorded by the pushdown and are checked again as expressions on the
    // stage. The map is ordered by alias, so the conjuncts come out in a stable order.
    for (const auto& [alias, ids] : ctx.edge_identities) {
      stage_where = and_of(std::move(stage_where), edge_identity_check(alias, ids));
    }
    stage.where_ = std::move(stage_where);
    // From here on the clause's names belong to the part's scope, which the EXISTS lowering below
    // and all later clauses rely on.
    for (const GqlAnalyzedPathPattern& path : m.patterns) declare_pattern_aliases(path, scope);
    append_side_lists(out, ctx.residual_filters, ctx.pushdown_notes, ctx.warnings, ctx.plan_notes);
    std::optional<GraphExpr> exists_where;
    if (exists_filter) exists_where = VS_TRY(lower_expr(*exists_filter, scope));
    // In an optional clause the EXISTS test has to decide which candidates match. As a filter
    // after the stage it would also drop the row that an unmatched optional clause keeps with
    // nulls.
    if (exists_where && m.optional) {
      stage.optional_candidate_where = std::move(exists_where);
      exists_where.reset();
    }
    out.stages.push_back(GraphPipelineStage{std::move(stage)});
    if (exists_where) {
      // A With stage that passes every column through serves as a plain filter. It must come right
      // after the Match stage, whose bindings the EXISTS body may import.
      query::GraphProjectStage with;
      with.kind = query::GraphProjectKind::With;
      with.items = query::GraphReturn::star();
      with.where_ = std::move(exists_where);
      out.stages.push_back(GraphPipelineStage{std::move(with)});
    }
    return {};
  }

  // Needs no context or pushdown. Without written hops the bounds keep the stage's defaults. The
  // path alias enters the scope as a Path, so later clauses can use path functions on it.
  void shortest_path(const GqlAnalyzedShortestPath& s) {
    query::GraphShortestPathStage stage;
    stage.optional = s.optional;
    stage.output_path_alias = s.path_alias.name;
    stage.mode = s.all ? query::GraphShortestPathMode::All : query::GraphShortestPathMode::One;
    stage.from.v = s.start_alias;
    stage.to.v = s.end_alias;
    stage.direction = s.direction == GqlDirection::Outgoing   ? EdgeDirection::Outgoing
                      : s.direction == GqlDirection::Incoming ? EdgeDirection::Incoming
                                                              : EdgeDirection::Both;
    for (const GqlIdent& t : s.types) stage.edge_label_filter.push_back(t.name);
    if (s.hops) {
      stage.min_hops = s.hops->min;
      stage.max_hops = s.hops->max;
    }
    out.stages.push_back(GraphPipelineStage{std::move(stage)});
    scope[s.path_alias.name] = query::GraphBindingKind::Path;
  }

  Result<void> call(const GqlAnalyzedClause::Call& c) {
    // The body is lowered against the scope as it was before the call; its output columns are
    // added afterwards, so the body cannot see its own results. A column with the name of an
    // existing alias replaces that alias's kind.
    out.stages.push_back(GraphPipelineStage{VS_TRY(lower_gql_call_subquery(c, scope, params, options, depth))});
    for (const GqlColumnMeta& col : c.body->output) scope[col.name] = col.kind;
    return {};
  }

  Result<void> projection(const GqlAnalyzedProjection& p) {
    return lower_gql_projection_stage(p, scope, params, options, depth, out.stages);
  }
};

// LIMIT 1 on the final RETURN of a body (of every branch of a Union) that
// gives none: an EXISTS needs one row.
void limit_exists_return(std::vector<GraphPipelineStage>& stages) {
  // In a union each branch gets its own limit, since one row from a single branch settles the
  // test. A union stage has no projection of its own, so the loop below finds nothing to change
  // for it.
  for (GraphPipelineStage& s : stages) {
    if (auto* u = std::get_if<query::GraphUnionStage>(&s.v)) {
      for (GraphPipelineQuery& b : u->branches) limit_exists_return(b.stages);
    }
  }
  // Goes backwards to reach the last RETURN and steps over With stages, whose limits must not
  // change because later stages depend on all their rows. A limit written by the user is kept, so
  // LIMIT 0 stays 0 and the body gives no row.
  for (size_t i = stages.size(); i-- > 0;) {
    auto* p = std::get_if<query::GraphProjectStage>(&stages[i].v);
    if (p == nullptr || p->kind != query::GraphProjectKind::Return) continue;
    if (!p->limit) p->limit = GraphExpr::uint64(1);
    return;
  }
}

}  // namespace

// The one place where GQL options turn into pipeline options, by implicit conversion. inner_query
// uses it as well, so nested queries and union branches get their options the same way.
query::GraphPipelineOptions gql_pipeline_options(const GqlOptions& o) { return o; }

// Flattens nested ANDs and leaves any other operator whole: (a AND b) AND (c OR d) gives a, b and
// c OR d. The pointers refer into the given expression, which must outlive the result and stay
// unchanged. An explicit stack keeps a long AND chain from deepening the call stack.
std::vector<const GqlExpr*> split_and_conjuncts(const GqlExpr& e) {
  std::vector<const GqlExpr*> out;
  std::vector<const GqlExpr*> stack{&e};
  while (!stack.empty()) {
    const GqlExpr* x = stack.back();
    stack.pop_back();
    const auto* b = std::get_if<GqlExpr::Binary>(&x->node);
    if (b != nullptr && b->op == GqlBinaryOp::And) {
      // The right side is pushed first so that the left is popped first, which keeps the conjuncts
      // in written order.
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else {
      out.push_back(x);
    }
  }
  return out;
}

namespace {

// Spans at offset 10 with length 5 and offset 20 with length 3 give offset 10 and length 13, since
// the end is 23. Line and column come from the span that starts earlier. Any text between the two
// is covered too.
SourceSpan covering_span(const SourceSpan& a, const SourceSpan& b) {
  uint64_t start = std::min(a.offset, b.offset);
  uint64_t end = std::max(a.offset + a.length, b.offset + b.length);
  const SourceSpan& first = a.offset <= b.offset ? a : b;
  return SourceSpan{start, end - start, first.line, first.column};
}

}  // namespace

// The inverse of split_and_conjuncts up to grouping: a, b, c becomes (a AND b) AND c, whatever the
// original nesting was. No conjuncts gives no expression, and one is returned as it is.
std::optional<GqlExpr> fold_and_conjuncts(std::vector<GqlExpr> conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  GqlExpr acc = std::move(conjuncts[0]);
  for (size_t i = 1; i < conjuncts.size(); ++i) {
    // The span has to be computed before both operands are moved into the new node.
    SourceSpan span = covering_span(acc.span, conjuncts[i].span);
    GqlExpr::Binary both{GqlBinaryOp::And, Box<GqlExpr>(std::move(acc)), Box<GqlExpr>(std::move(conjuncts[i]))};
    acc = GqlExpr{std::move(both), span};
  }
  return acc;
}

// The list must not be empty, as the first element is read without a check. The caller in match
// asks for it after residual conjuncts have produced an expression.
SourceSpan gql_conjuncts_span(const std::vector<GqlExpr>& conjuncts) {
  SourceSpan span = conjuncts.front().span;
  for (size_t i = 1; i < conjuncts.size(); ++i) span = covering_span(span, conjuncts[i].span);
  return span;
}

// Enters names that were written. A node or relationship without a variable keeps its generated
// alias out of the scope, so expressions cannot reach it. A name already present gets the new
// kind.
void declare_pattern_aliases(const GqlAnalyzedPathPattern& pattern, GqlAliasScope& scope) {
  for (const GqlAnalyzedNodePattern& n : pattern.nodes) {
    if (n.variable) scope[*n.variable] = query::GraphBindingKind::Node;
  }
  for (const GqlAnalyzedRelationship& r : pattern.relationships) {
    if (r.variable) scope[*r.variable] = query::GraphBindingKind::Edge;
  }
  if (pattern.path_alias) scope[pattern.path_alias->name] = query::GraphBindingKind::Path;
}

// Uses the plain expression lowering, which does not take EXISTS; match has taken such WHERE
// conjuncts out beforehand. The scope is that of the context, with the clause's own names in it.
// An empty list gives no expression.
Result<std::optional<GraphExpr>> lower_residual_conjuncts(const GqlPatternContext& ctx) {
  std::optional<GraphExpr> out;
  for (const GqlExpr& e : ctx.residual_filters) out = and_of(std::move(out), VS_TRY(lower_gql_expr(e, ctx.scope)));
  return out;
}

// Recurses through operands with the same scope and depth. Leaves and id lists go to the plain
// lowering, while every form that can contain another expression is rebuilt here, so that an
// EXISTS nested anywhere inside is found. The first error ends the walk.
Result<GraphExpr> lower_gql_pipeline_expr(const GqlExpr& e, const GqlAliasScope& scope, const GqlParamMap& params,
                                          const GqlOptions& options, uint64_t depth) {
  auto lower = [&](const GqlExpr& x) { return lower_gql_pipeline_expr(x, scope, params, options, depth); };
  return std::visit(
      [&](const auto& n) -> Result<GraphExpr> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Literal> || std::is_same_v<T, GqlExpr::Parameter> ||
                      std::is_same_v<T, GqlExpr::Variable>) {
          return lower_gql_expr(e, scope);
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          const auto* v = std::get_if<GqlExpr::Variable>(&n.base->node);
          if (v == nullptr) {
            return Err(EngineError::gql_semantic(GqlSemanticCode::InvalidPropertyAccess,
                                                 "graph-row lowering supports property access only on bound aliases",
                                                 n.base->span));
          }
          auto it = scope.find(v->name);
          // A name outside the scope still gives a property expression, but without the treatment
          // that depends on the kind of the alias.
          if (it == scope.end()) return GraphExpr::property(v->name, n.key);
          return lower_gql_property_access(v->name, it->second, n.key, n.key_span);
        } else if constexpr (std::is_same_v<T, GqlExpr::Unary>) {
          GraphExpr operand = VS_TRY(lower(*n.operand));
          return GraphExpr::unary(n.op == GqlUnaryOp::Not ? query::GraphUnaryOp::Not : query::GraphUnaryOp::Neg,
                                  std::move(operand));
        } else if constexpr (std::is_same_v<T, GqlExpr::Binary>) {
          GraphExpr left = VS_TRY(lower(*n.left));
          GraphExpr right = VS_TRY(lower(*n.right));
          // Where the operator stands, for a refusal of its operands' kinds.
          GraphExpr out = GraphExpr::binary(std::move(left), graph_binary_op_from_gql(n.op), std::move(right));
          out.span = e.span;
          return out;
        } else if constexpr (std::is_same_v<T, GqlExpr::IsNull>) {
          GraphExpr operand = VS_TRY(lower(*n.operand));
          return n.negated ? GraphExpr::is_not_null(std::move(operand)) : GraphExpr::is_null(std::move(operand));
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          // Metadata calls are tried first because they depend on the kind of the argument in
          // scope. What is not one of them falls through to the general function path.
          if (auto m = lower_gql_metadata_call(n, scope)) return std::move(*m);
          if (n.function == query::FunctionId::NodeIds || n.function == query::FunctionId::EdgeIds) {
            return lower_gql_expr(e, scope);
          }
          query::FunctionId f = VS_TRY(graph_function_of_call(n));
          std::vector<GraphExpr> args;
          args.reserve(n.args.size());
          for (const GqlExpr& a : n.args) args.push_back(VS_TRY(lower(a)));
          return GraphExpr::function(f, std::move(args));
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          std::optional<GraphExpr> arg;
          if (n.arg) arg = VS_TRY(lower(*n.arg));
          return GraphExpr::aggregate(graph_aggregate_from_gql(n.kind), n.distinct, std::move(arg));
        } else if constexpr (std::is_same_v<T, GqlExpr::Exists>) {
          // The depth goes on unchanged; the callee checks the limit and adds the level for the
          // body.
          return lower_exists_subquery(*n.body, scope, params, options, depth);
        } else if constexpr (std::is_same_v<T, GqlExpr::Case>) {
          std::optional<GraphExpr> operand;
          if (n.operand) operand = VS_TRY(lower(*n.operand));
          std::vector<query::GraphCaseBranch> branches;
          for (const GqlCaseBranch& b : n.branches) {
            // Condition before result, so that errors come up in the order the branches are
            // written.
            GraphExpr when = VS_TRY(lower(b.when));
            GraphExpr then = VS_TRY(lower(b.then));
            branches.push_back(query::GraphCaseBranch{std::move(when), std::move(then)});
          }
          std::optional<GraphExpr> else_expr;
          if (n.else_expr) else_expr = VS_TRY(lower(*n.else_expr));
          return GraphExpr::case_of(std::move(operand), std::move(branches), std::move(else_expr));
        } else if constexpr (std::is_same_v<T, GqlExpr::List>) {
          std::vector<GraphExpr> items;
          items.reserve(n.items.size());
          for (const GqlExpr& item : n.items) items.push_back(VS_TRY(lower(item)));
          return GraphExpr::list(std::move(items));
        } else {
          std::map<std::string, GraphExpr, std::less<>> entries;
          // For a repeated key the last value wins, but the earlier one is lowered too and can
          // still fail. The result is ordered by key, not as written.
          for (const GqlMapEntry& entry : n.map.entries) entries.insert_or_assign(entry.key, VS_TRY(lower(entry.value)));
          return GraphExpr::map(std::move(entries));
        }
      },
      e.node);
}

Result<query::GraphProjectItem> lower_gql_projection_item(const GqlProjectionColumn& item, const GqlAliasScope& scope,
                                                          const GqlParamMap& params, const GqlOptions& options,
                                                          uint64_t depth) {
  query::GraphProjectItem out;
  out.expr = VS_TRY(lower_gql_pipeline_expr(item.expr, scope, params, options, depth));
  out.alias = item.name;
  // Whether the item is a bare variable is read from the source expression: RETURN n may deliver
  // the full element, while RETURN n.name takes the automatic mode.
  const auto* v = std::get_if<GqlExpr::Variable>(&item.expr.node);
  out.projection = v != nullptr ? gql_bare_variable_projection(scope, v->name) : query::GraphItemProjection::auto_mode();
  return out;
}

// Nodes, edges and paths are delivered with full detail. Plain values, and names missing from the
// scope, are left to the automatic mode.
query::GraphItemProjection gql_bare_variable_projection(const GqlAliasScope& scope, std::string_view name) {
  auto it = scope.find(name);
  const bool element = it != scope.end() && (it->second == query::GraphBindingKind::Node ||
                                             it->second == query::GraphBindingKind::Edge ||
                                             it->second == query::GraphBindingKind::Path);
  return element ? query::GraphItemProjection::element(query::GraphElementDetail::Full)
                 : query::GraphItemProjection::auto_mode();
}

// Lowers one query part in two passes: the first gathers facts about all its MATCH clauses, the
// second makes the stages. The given scope is copied, so names bound here do not leak to the
// caller. The clauses must stay alive throughout, as the state keeps a pointer into them.
Result<GqlLoweredPipeline> lower_gql_read_pipeline(const std::vector<GqlAnalyzedClause>& clauses,
                                                   const GqlParamMap& params, const GqlOptions& options,
                                                   uint64_t depth, const GqlAliasScope& scope) {
  PartLowering part{params, options, depth, scope, {}, nullptr, 0};
  // Has to finish before any clause is lowered: the first WHERE may belong to a later clause than
  // the pattern being checked, and the first of two MATCH clauses must already know about the
  // second.
  for (const GqlAnalyzedClause& c : clauses) {
    if (const auto* g = std::get_if<GqlAnalyzedClause::MatchGroup>(&c.v)) {
      for (const GqlAnalyzedMatch& m : g->matches) {
        ++part.match_count;
        if (part.first_where == nullptr && m.where) part.first_where = &*m.where;
      }
    }
  }
  if (clauses.empty()) return Err(ends_without_return());
  // Every clause lowers to at least one stage.
  part.out.stages.reserve(clauses.size());
  bool returned = false;
  for (const GqlAnalyzedClause& c : clauses) {
    // Tested at the top of each round, so a RETURN followed by anything is refused, whatever the
    // next clause is.
    if (returned) return Err(EngineError::invalid_operation("GQL read pipeline has stages after terminal RETURN"));
    if (const auto* g = std::get_if<GqlAnalyzedClause::MatchGroup>(&c.v)) {
      for (const GqlAnalyzedMatch& m : g->matches) VS_TRY(part.match(m));
    } else if (const auto* s = std::get_if<GqlAnalyzedShortestPath>(&c.v)) {
      part.shortest_path(*s);
    } else if (const auto* call = std::get_if<GqlAnalyzedClause::Call>(&c.v)) {
      VS_TRY(part.call(*call));
    } else {
      const auto& p = std::get<GqlAnalyzedProjection>(c.v);
      VS_TRY(part.projection(p));
      // WITH and RETURN share this branch, and just RETURN ends the pipeline.
      returned = p.is_return;
    }
  }
  if (!returned) return Err(ends_without_return());
  // A member of a local object is not moved implicitly on return, so without std::move all the
  // stages would be copied.
  return std::move(part.out);
}

// The branch list holds what follows the first part, so an empty list means no UNION and the plain
// pipeline is returned without a wrapping stage. Otherwise the result has a single Union stage.
Result<GqlLoweredPipeline> lower_gql_union_chain(const GqlQueryAnalysis& query, const GqlParamMap& params,
                                                 const GqlOptions& options, uint64_t depth,
                                                 const GqlAliasScope& scope) {
  if (query.branches.empty()) return lower_gql_read_pipeline(query.clauses, params, options, depth, scope);
  uint64_t parts = query.branches.size() + 1;
  // The limit counts all parts. With a limit of 2, one further branch makes two parts and passes;
  // two further branches make three and are refused.
  if (options.max_union_branches <= query.branches.size()) {
    return Err(EngineError::invalid_operation(fmt::format("GQL UNION has {} branch(es), exceeding max_union_branches {}",
                                                          parts, options.max_union_branches)));
  }
  // One flag serves the whole stage, so every branch has to agree with the first. The error points
  // at the first UNION that differs.
  bool all = query.branches[0].all;
  for (const GqlBranchAnalysis& b : query.branches) {
    if (b.all != all) {
      return Err(EngineError::gql_unsupported(
          "mixed UNION modifiers", "mixing UNION and UNION ALL in one statement is not supported in this checkpoint",
          b.union_span));
    }
  }
  GqlLoweredPipeline out;
  query::GraphUnionStage u;
  u.all = all;
  for (uint64_t i = 0; i < parts; ++i) {
    const auto& clauses = i == 0 ? query.clauses : query.branches[i - 1].clauses;
    // Each part starts from the same incoming scope, so names bound in one branch are unknown in
    // the next.
    GqlLoweredPipeline branch = VS_TRY(lower_gql_read_pipeline(clauses, params, options, depth, scope));
    append_side_lists(out, branch.residual_filters, branch.pushdown_notes, branch.warnings, branch.plan_notes);
    // The page limit of a branch is the row limit of the options, raised to 1 when that is 0.
    u.branches.push_back(VS_TRY(inner_query(std::move(branch.stages), params, options,
                                            std::max<uint64_t>(options.max_rows, 1), true)));
  }
  out.stages.push_back(GraphPipelineStage{std::move(u)});
  return out;
}

// The analysis of a CALL body is already part of the clause, so just the lowering is left to do.
// The depth is checked first, before any work on the body.
Result<query::GraphSubqueryStage> lower_gql_call_subquery(const GqlAnalyzedClause::Call& call,
                                                          const GqlAliasScope& scope, const GqlParamMap& params,
                                                          const GqlOptions& options, uint64_t depth) {
  VS_TRY(check_subquery_depth(depth, options));
  note_gql_nested_body();
  // The body sees the names it imports and no others. An import missing from the outer scope is
  // left out here but stays in the import list of the stage.
  GqlAliasScope inner;
  for (const std::string& name : call.body->imports) {
    auto it = scope.find(name);
    if (it != scope.end()) inner[name] = it->second;
  }
  GqlLoweredPipeline body =
      VS_TRY(lower_gql_union_chain(call.body->analysis, params, options, next_depth(depth), inner));
  // Only the stages go on from here. The body's notes, warnings and residual list are not passed
  // to the outer pipeline.
  GraphPipelineQuery q =
      VS_TRY(inner_query(std::move(body.stages), params, options, std::max<uint64_t>(options.max_rows, 1), false));
  return query::GraphSubqueryStage(std::move(q), call.body->imports);
}

// Unlike a CALL body, an EXISTS body is analysed here, during lowering, against the names in scope
// at this point. The imports found by that analysis then limit what the body can see.
Result<GraphExpr> lower_exists_subquery(const GqlSubquery& body, const GqlAliasScope& scope, const GqlParamMap& params,
                                        const GqlOptions& options, uint64_t depth) {
  VS_TRY(check_subquery_depth(depth, options));
  note_gql_nested_body();
  std::vector<std::string> outer_aliases;
  GqlAliasBindings outer_bindings;
  for (const auto& [name, kind] : scope) {
    outer_aliases.push_back(name);
    // The outer names have no source position in this context, so their bindings carry an empty
    // span.
    outer_bindings.emplace(name, GqlAliasBinding{name, SourceSpan{}, true, kind});
  }
  GqlSubqueryAnalysis analysed = VS_TRY(analyze_gql_subquery(body, outer_aliases, outer_bindings, params));
  GqlAliasScope inner;
  for (const std::string& name : analysed.imports) {
    auto it = scope.find(name);
    if (it != scope.end()) inner[name] = it->second;
  }
  GqlLoweredPipeline lowered = VS_TRY(lower_gql_union_chain(analysed.analysis, params, options, next_depth(depth), inner));
  // Has to happen while the stages are still at hand, since inner_query takes them over. It lets
  // the body stop after one row.
  limit_exists_return(lowered.stages);
  // Works on a copy, so that raising the row limit to at least 1 does not affect the outer query.
  // With a limit of 0 the body could not deliver the one row the test needs.
  GqlOptions exists_options = options;
  exists_options.max_rows = std::max<uint64_t>(options.max_rows, 1);
  GraphPipelineQuery q = VS_TRY(inner_query(std::move(lowered.stages), params, exists_options, 1, false));
  // The imports are moved out last, after the loop that built the inner scope has read them.
  return GraphExpr::exists(query::GraphSubqueryStage(std::move(q), std::move(analysed.imports)));
}

}  // namespace velstrand::gql
