// The checks of a mutation's RETURN tail, in the order the statement runs
// them: the RETURN alias map, ORDER BY items with aliases substituted, each
// item's shape and its use of commit-assigned values, each ORDER BY key's
// shape and the same, then SKIP (held against max_skip) and LIMIT,
// evaluated once on an empty row. Each walk visits sub-expressions in
// written order, so the first refusal is fixed by the statement's text; the
// parser bounds the depth of the tree. Then the lowering: each item and key
// bound, with what it reads of a row's elements and its updatedAt() calls
// listed for the executor, which checks them against the rows the
// statement wrote.
#include "gql/lower/write/gql_mutation_return_tail.h"

#include <fmt/format.h>

#include "gql/syntax/gql_names.h"
#include "gql/bind/gql_semantic.h"

namespace velstrand::gql {

namespace {

using gql_expr_walk::for_each_child;

EngineError return_expr_error(std::string message, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}
// Shared by the refusals of ORDER BY keys, so that they read alike whatever shape caused them.
EngineError mutation_order_key_error(SourceSpan span) {
  return return_expr_error(std::string(kGqlOrderKeyMessage), span);
}
const GqlMutationBinding* mutation_binding_of(const GqlMutationPlan& plan, std::string_view name) {
  return find_mutation_binding(plan.bindings, name);
}
// Points into the expression, so the result is good only as long as that expression lives; null
// means that it is not a bare name.
const std::string* variable_name(const GqlExpr& e) {
  const auto* v = std::get_if<GqlExpr::Variable>(&e.node);
  return v == nullptr ? nullptr : &v->name;
}

constexpr std::string_view kAggregateMessage = "aggregate functions are not supported in mutation RETURN";
constexpr std::string_view kSubqueryMessage = "GQL mutation RETURN does not support subquery expressions";

// The test keeps a reference to the plan and must not outlive it; the callers here use it within a
// single call.
GqlBindingTest binding_test(const GqlMutationPlan& plan) {
  return [&plan](std::string_view name) { return plan.bindings.contains(name); };
}

// What the alias functions of a mutation RETURN accept, by alias kind.
bool alias_function_fits(query::FunctionId f, GqlAliasKind kind) {
  if (std::optional<GqlMetadataField> field = gql_metadata_field(f)) {
    switch (kind) {
      case GqlAliasKind::Node:
        return *field != GqlMetadataField::ValidFrom && *field != GqlMetadataField::ValidTo;
      case GqlAliasKind::Edge:
        return *field != GqlMetadataField::ElementKey;
      default:
        return false;
    }
  }
  if (f == query::FunctionId::Type) return kind == GqlAliasKind::Edge;
  if (f == query::FunctionId::Labels) return kind == GqlAliasKind::Node;
  // Whatever is left is taken to be a path function, such as nodes() or relationships(). That
  // holds because check_call has already dealt with value functions. So startNode() accepts a path
  // here, and an edge gets through only in the form id(startNode(r)).
  return kind == GqlAliasKind::Path;
}

// Sorts a call into one of three shapes: a value function, whose arguments are checked as full
// expressions; id(startNode(r)) or id(endNode(r)); and a function applied directly to an alias.
// Since arguments go back through check_mutation_return_expr, nesting is followed to any depth the
// tree has.
Result<void> check_call(const GqlMutationPlan& plan, const GqlExpr& e, const GqlExpr::FunctionCall& call) {
  if (is_gql_value_function(call)) {
    VS_TRY(check_scalar_function_arity(call.function, call.name, call.args.size(), e.span));
    for (const GqlExpr& arg : call.args) VS_TRY(check_mutation_return_expr(plan, arg));
    return {};
  }
  if (call.args.size() != 1) {
    return Err(return_expr_error(fmt::format("function '{}' expects exactly one argument", call.name), e.span));
  }
  // Has to precede the bare alias test below, which would refuse this form because its argument is
  // a call.
  if (std::optional<GqlIdOfEndpoint> id_of = match_id_of_endpoint_call(call)) {
    const GqlExpr& x = *id_of->variable;
    const GqlMutationBinding* b = mutation_binding_of(plan, std::get<GqlExpr::Variable>(x.node).name);
    if (b == nullptr) return Err(mutation_return_unknown_alias(x.span));
    if (b->kind != GqlAliasKind::Edge) {
      return Err(return_expr_error("startNode()/endNode() inside id() expects an edge alias", x.span));
    }
    return {};
  }
  const GqlExpr& arg = call.args[0];
  const auto* variable = std::get_if<GqlExpr::Variable>(&arg.node);
  if (variable == nullptr) {
    return Err(return_expr_error(fmt::format("function '{}' expects a bound alias argument", call.name), arg.span));
  }
  const GqlMutationBinding* b = mutation_binding_of(plan, variable->name);
  if (b == nullptr) return Err(mutation_return_unknown_alias(arg.span));
  if (!alias_function_fits(call.function, b->kind)) {
    return Err(return_expr_error(
        fmt::format("function '{}' received an unsupported alias kind", query::lowered_function_name(call.function)),
        e.span));
  }
  return {};
}

// The flag holds for the root alone, as the recursion passes false. For a node n the statement
// creates, RETURN id(n) passes as a whole item, while id(n) + 1 is refused: the walk reaches id(n)
// as a child of the addition.
Result<void> commit_assigned_walk(const GqlMutationPlan& plan, const GqlExpr& e, bool whole_item) {
  if (is_commit_assigned_metadata(plan, e)) {
    // Nothing below needs a visit, as the call's argument is just an alias or an endpoint of one.
    if (whole_item) return {};
    return Err(return_expr_error(
        "commit-assigned created alias metadata cannot be used inside rich mutation RETURN expressions", e.span));
  }
  if (std::holds_alternative<GqlExpr::Aggregate>(e.node)) return Err(return_expr_error(std::string(kAggregateMessage), e.span));
  if (std::holds_alternative<GqlExpr::Exists>(e.node)) return Err(return_expr_error(std::string(kSubqueryMessage), e.span));
  return for_each_child(e, [&](const GqlExpr& child) { return commit_assigned_walk(plan, child, false); });
}

// Functions whose result is a list or an element, neither of which is accepted as an ORDER BY key.
bool yields_list_or_element(query::FunctionId f) {
  using F = query::FunctionId;
  return f == F::Nodes || f == F::Labels || f == F::EndNode || f == F::NodeIds || f == F::EdgeIds ||
         f == F::StartNode || f == F::Relationships;
}

}  // namespace

// Raised as an unsupported feature, not as a semantic error like the other refusals here; code
// that tests the error kind sees the difference.
EngineError mutation_return_unknown_alias(SourceSpan span) {
  return EngineError::gql_unsupported("GQL mutation RETURN", "GQL mutation RETURN references an unknown alias", span);
}

// Maps each AS alias to its expression for use in ORDER BY, SKIP and LIMIT. RETURN * alone gives
// an empty map, and items without an alias are skipped.
GqlReturnAliasMap build_mutation_return_alias_map(const GqlMutationPlan& plan) {
  GqlReturnAliasMap out;
  const auto* items = std::get_if<GqlMutationReturn::Items>(&plan.return_columns.v);
  if (items == nullptr) return out;
  for (const GqlMutationReturnItem& item : items->items) {
    if (!item.alias) continue;
    auto [it, fresh] = out.try_emplace(*item.alias, item.expression);
    // A repeated alias is ambiguous, so its entry is emptied but kept. Erasing it would let a
    // third item of the same name enter as if it were the only one.
    if (!fresh) it->second.reset();
  }
  return out;
}

Result<GqlExpr> substitute_return_aliases(const GqlExpr& e, const GqlReturnAliasMap& aliases,
                                          const GqlMutationPlan& plan) {
  return substitute_gql_return_aliases(e, aliases, binding_test(plan), true);
}

bool expr_uses_mutation_binding(const GqlExpr& e, const GqlMutationPlan& plan) {
  return gql_expr_depends_on_row(e, binding_test(plan));
}

// True only for the call itself, never for an expression that contains one; commit_assigned_walk
// does the searching. The alias must be a node or an edge that the statement creates, so id(n) on
// a matched n answers false.
bool is_commit_assigned_metadata(const GqlMutationPlan& plan, const GqlExpr& e) {
  const auto* call = std::get_if<GqlExpr::FunctionCall>(&e.node);
  if (call == nullptr) return false;
  std::optional<GqlMetadataField> field = gql_metadata_field(call->function);
  if (!field || (*field != GqlMetadataField::Id && *field != GqlMetadataField::CreatedAt &&
                 *field != GqlMetadataField::UpdatedAt)) {
    return false;
  }
  const GqlExpr* target = nullptr;
  // In id(startNode(r)) the first argument is a call, so the edge r has to be taken from the
  // match. Going by the first argument would answer false.
  if (std::optional<GqlIdOfEndpoint> id_of = match_id_of_endpoint_call(*call)) {
    target = id_of->variable;
  } else if (!call->args.empty()) {
    target = &call->args[0];
  }
  if (target == nullptr) return false;
  const auto* variable = std::get_if<GqlExpr::Variable>(&target->node);
  if (variable == nullptr) return false;
  const GqlMutationBinding* b = mutation_binding_of(plan, variable->name);
  return b != nullptr && is_statement_created(*b) && (b->kind == GqlAliasKind::Node || b->kind == GqlAliasKind::Edge);
}

Result<void> check_commit_assigned_metadata(const GqlMutationPlan& plan, const GqlExpr& e, bool whole_item) {
  return commit_assigned_walk(plan, e, whole_item);
}

// Checks the shape of one RETURN expression, with check_call taking over for functions and coming
// back here for their arguments. It does not look at commit-assigned values, which have a walk of
// their own.
Result<void> check_mutation_return_expr(const GqlMutationPlan& plan, const GqlExpr& e) {
  return std::visit(
      [&](const auto& n) -> Result<void> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Variable>) {
          if (mutation_binding_of(plan, n.name) == nullptr) return Err(mutation_return_unknown_alias(e.span));
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          const GqlExpr& base = *n.base;
          // Any bound alias will do as a base; neither its kind nor the key is looked at here.
          if (const auto* v = std::get_if<GqlExpr::Variable>(&base.node)) {
            if (mutation_binding_of(plan, v->name) == nullptr) return Err(mutation_return_unknown_alias(base.span));
            return {};
          }
          // A map literal may be read directly, as in {a: n.x}.a, and all its entries are checked,
          // not just the one read. Other bases are refused: in n.a.b the outer access has n.a as
          // its base, which is neither an alias nor a map.
          if (std::holds_alternative<GqlExpr::Map>(base.node)) return check_mutation_return_expr(plan, base);
          return Err(EngineError::gql_semantic(GqlSemanticCode::InvalidPropertyAccess,
                                               "GQL mutation RETURN property access supports only bound aliases",
                                               e.span));
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          return Err(return_expr_error(std::string(kAggregateMessage), e.span));
        } else if constexpr (std::is_same_v<T, GqlExpr::Exists>) {
          return Err(return_expr_error(std::string(kSubqueryMessage), e.span));
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          return check_call(plan, e, n);
        } else {
          // Operators, lists, maps and CASE are fine when their parts are; a literal or parameter
          // has no parts and passes.
          return for_each_child(e, [&](const GqlExpr& child) { return check_mutation_return_expr(plan, child); });
        }
      },
      e.node);
}

// Checks an ORDER BY key after alias substitution. The rules are stricter than for a RETURN item,
// since a key needs a value that rows can be sorted by: elements, lists and maps are refused, also
// as operands. The item's span goes along through the recursion so that errors mark the whole key.
Result<void> check_mutation_order_key(const GqlMutationPlan& plan, const GqlExpr& e, SourceSpan item_span) {
  return std::visit(
      [&](const auto& n) -> Result<void> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Literal> || std::is_same_v<T, GqlExpr::Parameter>) {
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Variable>) {
          const GqlMutationBinding* b = mutation_binding_of(plan, n.name);
          // Only nodes and edges are refused as bare keys; path and scalar aliases pass.
          if (b != nullptr && (b->kind == GqlAliasKind::Node || b->kind == GqlAliasKind::Edge)) {
            return Err(mutation_order_key_error(item_span));
          }
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          if (std::holds_alternative<GqlExpr::Variable>(n.base->node)) return {};
          // A base that is no alias is held to the key rules itself, so {a: 1}.a is refused as a
          // key because its base is a map, though it is allowed as a RETURN item.
          return check_mutation_order_key(plan, *n.base, item_span);
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          // Must be tried before the arguments are checked one by one: there startNode(r) would
          // stand alone and be refused, because r is an edge and not a path.
          if (match_id_of_endpoint_call(n)) return check_mutation_return_expr(plan, e);
          if (yields_list_or_element(n.function)) return Err(mutation_order_key_error(item_span));
          // Arguments follow the RETURN rules, not the key rules, since only the function's result
          // is sorted. A list is therefore accepted as an argument where it would be refused as
          // the key.
          for (const GqlExpr& arg : n.args) VS_TRY(check_mutation_return_expr(plan, arg));
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          // Marks the aggregate itself, while the other refusals in this function mark the whole
          // item.
          return Err(mutation_order_key_error(e.span));
        } else if constexpr (std::is_same_v<T, GqlExpr::Exists> || std::is_same_v<T, GqlExpr::List> ||
                             std::is_same_v<T, GqlExpr::Map>) {
          return Err(mutation_order_key_error(item_span));
        } else {
          // Operands are held to the key rules too, so ORDER BY n = m is refused when n and m are
          // nodes.
          return for_each_child(e, [&](const GqlExpr& child) { return check_mutation_order_key(plan, child, item_span); });
        }
      },
      e.node);
}

// Resolves RETURN aliases first and only then tests for row dependence. With RETURN n.a AS k LIMIT
// k the name k is no binding of the statement, and the dependence on n shows only once n.a has
// taken its place.
Result<uint64_t> eval_mutation_skip_limit(const GqlExpr& e, const GqlMutationPlan& plan, const GqlParamMap& params,
                                          std::string_view clause) {
  GqlExpr resolved = VS_TRY(substitute_return_aliases(e, build_mutation_return_alias_map(plan), plan));
  if (expr_uses_mutation_binding(resolved, plan)) {
    return Err(return_expr_error(fmt::format("{} must be a row-independent non-negative integer", clause), resolved.span));
  }
  const query::RowValue v =
      VS_TRY(eval_gql_row_free_expr(resolved, params, GqlSemanticCode::InvalidPropertyAccess));
  return gql_tail_count_value(v, clause, resolved.span);
}

Result<GqlEvaluatedTail> eval_mutation_tail_counts(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                   const GqlOptions& options) {
  GqlEvaluatedTail out;
  if (!plan.statement.returning) return out;
  const GqlReturnTail& written = *plan.statement.returning;
  if (written.skip) {
    out.skip = VS_TRY(eval_mutation_skip_limit(*written.skip, plan, params, "SKIP"));
    // The bound itself is allowed: with max_skip at 100, SKIP 100 passes and SKIP 101 is refused.
    // LIMIT has no such bound here.
    if (out.skip > options.max_skip) return Err(gql_max_skip_error(out.skip, options.max_skip, written.skip->span));
  }
  if (written.limit) out.limit = VS_TRY(eval_mutation_skip_limit(*written.limit, plan, params, "LIMIT"));
  return out;
}

namespace {

using ReadKind = MutationReturnRead::Kind;

// What evaluating `e` reads of a row's elements, in written order: a bare
// alias, the alias of a property access or of type(), labels() or a
// metadata function (not id(), which every element value carries), the
// edge of id(startNode()) or id(endNode()), the members a path function
// names; nothing inside EXISTS or past a function whose first argument is
// an alias.
void collect_reads(const GqlMutationPlan& plan, const GqlExpr& e, std::vector<MutationReturnRead>& out) {
  // Entries are not deduplicated, so n.a + n.b lists n twice.
  if (const std::string* name = variable_name(e)) {
    out.push_back({*name, ReadKind::Alias});
    return;
  }
  if (const auto* p = std::get_if<GqlExpr::Property>(&e.node)) {
    if (const std::string* name = variable_name(*p->base)) {
      const GqlMutationBinding* b = mutation_binding_of(plan, *name);
      // A property access on a path lists nothing, as there is no single element behind it.
      if (b == nullptr || b->kind != GqlAliasKind::Path) out.push_back({*name, ReadKind::Alias});
      return;
    }
    return collect_reads(plan, *p->base, out);
  }
  if (const auto* call = std::get_if<GqlExpr::FunctionCall>(&e.node)) {
    if (std::optional<GqlIdOfEndpoint> id_of = match_id_of_endpoint_call(*call)) {
      // The match guarantees a variable, which is why the pointer is dereferenced without a test.
      out.push_back({*variable_name(*id_of->variable), ReadKind::Alias});
      return;
    }
    if (call->args.empty()) return;
    const std::string* name = variable_name(call->args[0]);
    if (name == nullptr) {
      // All arguments are followed when the first is not an alias: coalesce(n.a, m.b) lists n and
      // then m.
      for (const GqlExpr& a : call->args) collect_reads(plan, a, out);
      return;
    }
    using F = query::FunctionId;
    switch (call->function) {
      case F::Id: return;
      case F::Nodes: out.push_back({*name, ReadKind::PathNodes}); return;
      case F::StartNode: out.push_back({*name, ReadKind::PathStartNode}); return;
      case F::EndNode: out.push_back({*name, ReadKind::PathEndNode}); return;
      case F::Relationships: out.push_back({*name, ReadKind::PathRelationships}); return;
      default: break;
    }
    // Any other function on an alias, such as nodeIds(p), lists no read.
    if (call->function == F::Type || call->function == F::Labels || gql_metadata_field(call->function)) {
      out.push_back({*name, ReadKind::Alias});
    }
    return;
  }
  if (std::holds_alternative<GqlExpr::Exists>(e.node)) return;
  (void)for_each_child(e, [&](const GqlExpr& child) -> Result<void> {
    collect_reads(plan, child, out);
    return {};
  });
}

// The updatedAt() calls of `e` on aliases the statement did not create, in
// written order; a property access on an alias is not looked into.
void collect_updated_at(const GqlMutationPlan& plan, const GqlExpr& e, std::vector<MutationUpdatedAtUse>& out) {
  if (const auto* call = std::get_if<GqlExpr::FunctionCall>(&e.node)) {
    if (call->function == query::FunctionId::UpdatedAt &&
        !call->args.empty()) {
      const std::string* name = variable_name(call->args[0]);
      const GqlMutationBinding* b = name == nullptr ? nullptr : mutation_binding_of(plan, *name);
      // Aliases the statement created are left out, because commit-assigned values have their own
      // check.
      if (b != nullptr && !is_statement_created(*b)) out.push_back({b->name, b->kind, e.span});
    }
  }
  if (const auto* p = std::get_if<GqlExpr::Property>(&e.node); p != nullptr && variable_name(*p->base)) return;
  (void)for_each_child(e, [&](const GqlExpr& child) -> Result<void> {
    collect_updated_at(plan, child, out);
    return {};
  });
}

// Both lists are gathered from the GQL expression, not the bound one, so they are filled even when
// binding failed and the error is kept for later.
MutationReturnExpr lower_return_expr(const GqlMutationPlan& plan, std::string column, const GqlExpr& e,
                                     Result<query::BoundGraphExpr> bound) {
  MutationReturnExpr out;
  out.column.name = std::move(column);
  if (bound) {
    out.column.row_expr = std::move(*bound);
  } else {
    out.bind_error = std::move(bound.error());
  }
  collect_reads(plan, e, out.reads);
  collect_updated_at(plan, e, out.updated_at);
  out.span = e.span;
  return out;
}

// The RETURN's items and ORDER BY keys in the plain form the checks walk.
struct WrittenTail {
  // Each item is a column name with its expression; the ORDER BY expressions already have RETURN
  // aliases put in place.
  std::vector<std::pair<std::string, GqlExpr>> items;
  std::vector<GqlOrderItem> order_by;
};

// RETURN * is spelled out as one variable per alias, all carrying the span of the star, so later
// steps need no special case for it. The last branch expects explicit items: a plan without RETURN
// columns must be turned away beforehand, as lower_mutation_return does.
Result<WrittenTail> written_tail(const GqlMutationPlan& plan, const GqlReturnTail& written) {
  WrittenTail tail;
  if (const auto* star = std::get_if<GqlMutationReturn::Star>(&plan.return_columns.v)) {
    for (const std::string& alias : star->aliases) {
      tail.items.emplace_back(alias, GqlExpr{GqlExpr::Variable{alias}, star->star_span});
    }
  } else {
    for (const GqlMutationReturnItem& item : std::get<GqlMutationReturn::Items>(plan.return_columns.v).items) {
      tail.items.emplace_back(item.column, item.expression);
    }
  }
  GqlReturnAliasMap aliases = build_mutation_return_alias_map(plan);
  for (const GqlOrderItem& item : written.order_by) {
    // A substitution that fails is returned from here, ahead of any complaint about an item's
    // shape.
    tail.order_by.push_back(
        GqlOrderItem{VS_TRY(substitute_return_aliases(item.expr, aliases, plan)), item.span, item.descending});
  }
  return tail;
}

Result<void> check_written_tail(const GqlMutationPlan& plan, const WrittenTail& tail) {
  for (const auto& [column, e] : tail.items) {
    // Shape comes before commit-assigned use, so for an item that breaks both rules the shape is
    // reported.
    VS_TRY(check_mutation_return_expr(plan, e));
    VS_TRY(check_commit_assigned_metadata(plan, e, true));
  }
  for (const GqlOrderItem& item : tail.order_by) {
    VS_TRY(check_mutation_order_key(plan, item.expr, item.span));
    // The flag is false even for a whole key: sorting needs the value itself, and a created alias
    // gets it only at commit.
    Result<void> assigned = check_commit_assigned_metadata(plan, item.expr, false);
    if (!assigned) {
      // When the whole key is such a call, as in ORDER BY id(n) for a created n, the general order
      // key error replaces the one about rich expressions. For id(n) + 1 the original error
      // stands.
      if (assigned.error().is(EngineErrorKind::GqlSemantic) && is_commit_assigned_metadata(plan, item.expr)) {
        return Err(mutation_order_key_error(item.span));
      }
      return Err(std::move(assigned).error());
    }
  }
  return {};
}

}  // namespace

// Checks the entire tail before binding anything, so refusals come from here while binding errors
// are stored with their expressions. A statement without RETURN gives an empty optional, not an
// error.
Result<std::optional<MutationReturnPlan>> lower_mutation_return(const GqlMutationPlan& plan,
                                                                const GqlParamMap& params,
                                                                const GqlOptions& options) {
  if (!plan.statement.returning || std::holds_alternative<GqlMutationReturn::None>(plan.return_columns.v)) {
    return std::optional<MutationReturnPlan>{};
  }
  const GqlReturnTail& written = *plan.statement.returning;
  const WrittenTail tail = VS_TRY(written_tail(plan, written));
  VS_TRY(check_written_tail(plan, tail));
  GqlEvaluatedTail counts = VS_TRY(eval_mutation_tail_counts(plan, params, options));

  MutationReturnPlan out;
  out.distinct = written.distinct;
  out.skip = counts.skip;
  out.limit = counts.limit;
  out.source_text = plan.statement.text;
  out.include_vectors = options.include_vectors;
  std::vector<const GqlExpr*> items;
  // These pointers, like those to the keys below, lead into tail, which is const and so stays put
  // until both lists are bound.
  for (const auto& [column, e] : tail.items) items.push_back(&e);
  std::vector<const GqlExpr*> keys;
  for (const GqlOrderItem& item : tail.order_by) keys.push_back(&item.expr);
  // Items and keys are bound in separate calls, so each result list lines up by index with its own
  // input.
  std::vector<Result<query::BoundGraphExpr>> bound_items = bind_mutation_return_exprs(plan, items, params);
  std::vector<Result<query::BoundGraphExpr>> bound_keys = bind_mutation_return_exprs(plan, keys, params);
  for (size_t i = 0; i < tail.items.size(); ++i) {
    const auto& [column, e] = tail.items[i];
    out.items.push_back(lower_return_expr(plan, column, e, std::move(bound_items[i])));
    if (out.distinct && !out.distinct_refusal) {
      // The flag is false because DISTINCT compares values, so even a plain id(n) of a created n
      // is unusable. The refusal is stored in the plan instead of being returned, and only the
      // first one is kept.
      if (Result<void> r = check_commit_assigned_metadata(plan, e, false); !r) out.distinct_refusal = r.error();
    }
  }
  for (size_t i = 0; i < tail.order_by.size(); ++i) {
    const GqlOrderItem& item = tail.order_by[i];
    MutationReturnExpr& key =
        out.order_by.emplace_back(lower_return_expr(plan, {}, item.expr, std::move(bound_keys[i])));
    // Overrides the span set by lower_return_expr: after substitution the expression may carry the
    // position of a RETURN item, while errors about a key should mark the ORDER BY item.
    key.span = item.span;
    key.direction = item.descending ? query::GraphOrderDirection::Desc : query::GraphOrderDirection::Asc;
  }
  return std::optional<MutationReturnPlan>{std::move(out)};
}

}  // namespace velstrand::gql
