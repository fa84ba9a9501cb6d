// The checks of a mutation's RETURN tail, in the order the statement runs
// them: the RETURN alias map, ORDER BY items with aliases substituted, each
// item's shape and its use of commit-assigned values, each ORDER BY key's
// shape and the same, then SKIP (held against max_skip) and LIMIT,
// evaluated once on an empty row. Each walk visits sub-expressions in
// written order, so the first refusal is fixed by the statement's text; the
// parser bounds the depth of the tree.
#include "gql/session/gql_mutation_return_tail.h"

#include <fmt/format.h>

#include "gql/syntax/gql_names.h"
#include "gql/bind/gql_semantic.h"
#include "query/exec/stages/row_order.h"
#include "query/exec/stages/row_window.h"

namespace velstrand::gql {

namespace {

using namespace mutation_return_detail;

// Both messages are shared by check_mutation_return_expr and commit_assigned_walk, so an aggregate
// or a subquery is refused with the same words whichever walk meets it first.
constexpr std::string_view kAggregateMessage = "aggregate functions are not supported in mutation RETURN";
constexpr std::string_view kSubqueryMessage = "GQL mutation RETURN does not support subquery expressions";

// The returned test holds `plan` by reference, so it may be used only while the plan is alive.
GqlBindingTest binding_test(const GqlMutationPlan& plan) {
  return [&plan](std::string_view name) { return plan.bindings.contains(name); };
}

// What the alias functions of a mutation RETURN accept, by alias kind.
bool alias_function_fits(std::string_view lowered, GqlAliasKind kind) {
  // Metadata names are settled here, by alias kind: a node has no validity interval to show and an
  // edge has no element key, so validity fields fit edges only and the element key fits nodes
  // only. Path and scalar aliases fit no metadata field.
  if (std::optional<GqlMetadataField> field = gql_metadata_field_from_name(lowered)) {
    switch (kind) {
      case GqlAliasKind::Node:
        return *field != GqlMetadataField::ValidFrom && *field != GqlMetadataField::ValidTo;
      case GqlAliasKind::Edge:
        return *field != GqlMetadataField::ElementKey;
      default:
        return false;
    }
  }
  if (lowered == "type") return kind == GqlAliasKind::Edge;
  if (lowered == "labels") return kind == GqlAliasKind::Node;
  return kind == GqlAliasKind::Path;
}

// Expects a lowercased name. check_call asks this before alias_function_fits, whose last line
// takes any name it doesn't know for a path function.
bool is_alias_function_name(std::string_view lowered) {
  if (gql_metadata_field_from_name(lowered)) return true;
  for (std::string_view name :
       {"type", "labels", "length", "nodes", "relationships", "nodeids", "edgeids", "startnode", "endnode"}) {
    if (lowered == name) return true;
  }
  return false;
}

// Sorts a call into one of three forms: a scalar function, whose arguments may be any accepted
// expression; id() around startNode() or endNode() of an edge alias; or a function of exactly one
// bound alias. Names are matched in lowercase, while the arity errors quote the name as written.
Result<void> check_call(const GqlMutationPlan& plan, const GqlExpr& e, const GqlExpr::FunctionCall& call) {
  std::string lowered = ascii_lowercase(call.name);
  if (gql_scalar_function_from_name(lowered)) {
    VS_TRY(check_scalar_function_arity(lowered, call.name, call.args.size(), e.span));
    // Arguments go back through the full item check, so an unknown alias or an aggregate nested
    // inside a scalar call is still refused.
    for (const GqlExpr& arg : call.args) VS_TRY(check_mutation_return_expr(plan, arg));
    return {};
  }
  if (call.args.size() != 1) {
    return Err(return_expr_error(fmt::format("function '{}' expects exactly one argument", call.name), e.span));
  }
  // This form has to be matched before the bare-alias rule below: the argument of id(startNode(e))
  // is itself a call, not a variable, and would be refused there. The inner alias must be an edge,
  // as only an edge has the two endpoints.
  if (std::optional<GqlIdOfEndpoint> id_of = match_id_of_endpoint_call(call.name, call.args)) {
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
  // The alias is looked up before the function name is judged, so a call with both an unknown name
  // and an unknown alias reports the alias.
  if (b == nullptr) return Err(mutation_return_unknown_alias(arg.span));
  if (!is_alias_function_name(lowered)) return Err(return_expr_error("unsupported GQL scalar function", e.span));
  if (!alias_function_fits(lowered, b->kind)) {
    return Err(return_expr_error(fmt::format("function '{}' received an unsupported alias kind", lowered), e.span));
  }
  return {};
}

// `whole_item` holds for the root alone; every recursive step passes false. For a created n, the
// item id(n) is therefore accepted, while in [id(n)] the list is entered with false and the inner
// call is refused at its own span.
Result<void> commit_assigned_walk(const GqlMutationPlan& plan, const GqlExpr& e, bool whole_item) {
  if (is_commit_assigned_metadata(plan, e)) {
    // An accepted whole item ends the walk: its arguments were matched by
    // is_commit_assigned_metadata and need no visit.
    if (whole_item) return {};
    return Err(return_expr_error(
        "commit-assigned created alias metadata cannot be used inside rich mutation RETURN expressions", e.span));
  }
  if (std::holds_alternative<GqlExpr::Aggregate>(e.node)) return Err(return_expr_error(std::string(kAggregateMessage), e.span));
  if (std::holds_alternative<GqlExpr::Exists>(e.node)) return Err(return_expr_error(std::string(kSubqueryMessage), e.span));
  return for_each_child(e, [&](const GqlExpr& child) { return commit_assigned_walk(plan, child, false); });
}

// Expects a lowercased name. length() and type() are left out because they give a number and a
// string, which can be ordered, while the names here give lists or whole elements.
bool yields_list_or_element(std::string_view lowered) {
  for (std::string_view name : {"nodes", "labels", "endnode", "nodeids", "edgeids", "startnode", "relationships"}) {
    if (lowered == name) return true;
  }
  return false;
}

}  // namespace

EngineError mutation_return_unknown_alias(SourceSpan span) {
  return EngineError::gql_unsupported("GQL mutation RETURN", "GQL mutation RETURN references an unknown alias", span);
}

// Maps each AS alias to its item's expression, for use in ORDER BY, SKIP and LIMIT. Items without
// an alias add nothing.
GqlReturnAliasMap build_mutation_return_alias_map(const GqlMutationPlan& plan) {
  GqlReturnAliasMap out;
  const auto* items = std::get_if<GqlMutationReturn::Items>(&plan.return_columns.v);
  if (items == nullptr) return out;
  for (const GqlMutationReturnItem& item : items->items) {
    if (!item.alias) continue;
    auto [it, fresh] = out.try_emplace(*item.alias, item.expression);
    // A repeated alias keeps its key but loses its expression, which marks it as ambiguous instead
    // of letting the first item win. With 1 AS a, 2 AS a, 3 AS a, the second item empties the
    // entry and the third finds it present and leaves it empty.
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

// Decides by shape and binding only, evaluating nothing. It looks at the root of `e` and not below
// it; commit_assigned_walk is what applies it to every level.
bool is_commit_assigned_metadata(const GqlMutationPlan& plan, const GqlExpr& e) {
  const auto* call = std::get_if<GqlExpr::FunctionCall>(&e.node);
  if (call == nullptr || call->name.empty()) return false;
  std::optional<GqlMetadataField> field = gql_metadata_field_from_name(ascii_lowercase(call->name));
  // Only these three fields wait for the commit. Other metadata of a created element may be used
  // inside larger expressions.
  if (!field || (*field != GqlMetadataField::Id && *field != GqlMetadataField::CreatedAt &&
                 *field != GqlMetadataField::UpdatedAt)) {
    return false;
  }
  const GqlExpr* target = nullptr;
  // For id(startNode(e)) the alias that counts is the edge e. If the statement creates e, the
  // value is treated as commit-assigned even when the start node itself existed before.
  if (std::optional<GqlIdOfEndpoint> id_of = match_id_of_endpoint_call(call->name, call->args)) {
    target = id_of->variable;
  } else if (!call->args.empty()) {
    target = &call->args[0];
  }
  if (target == nullptr) return false;
  const auto* variable = std::get_if<GqlExpr::Variable>(&target->node);
  // An argument that is not a plain alias is no commit-assigned value here; whether such a call is
  // allowed at all is for check_mutation_return_expr to say.
  if (variable == nullptr) return false;
  const GqlMutationBinding* b = mutation_binding_of(plan, variable->name);
  return b != nullptr && is_statement_created(*b) && (b->kind == GqlAliasKind::Node || b->kind == GqlAliasKind::Edge);
}

Result<void> check_commit_assigned_metadata(const GqlMutationPlan& plan, const GqlExpr& e, bool whole_item) {
  return commit_assigned_walk(plan, e, whole_item);
}

// Dispatches on the node's kind and returns the first error found. Kinds without a branch of their
// own are accepted if all their children are, so a new expression kind is let through by default
// and needs its own branch if it must be refused.
Result<void> check_mutation_return_expr(const GqlMutationPlan& plan, const GqlExpr& e) {
  return std::visit(
      [&](const auto& n) -> Result<void> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Variable>) {
          if (mutation_binding_of(plan, n.name) == nullptr) return Err(mutation_return_unknown_alias(e.span));
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          // The base may be an alias or a map literal, whose entries are then checked in turn. A
          // property of a property, such as n.a.b, has neither as its base and is refused.
          const GqlExpr& base = *n.base;
          if (const auto* v = std::get_if<GqlExpr::Variable>(&base.node)) {
            if (mutation_binding_of(plan, v->name) == nullptr) return Err(mutation_return_unknown_alias(base.span));
            return {};
          }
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
          return for_each_child(e, [&](const GqlExpr& child) { return check_mutation_return_expr(plan, child); });
        }
      },
      e.node);
}

// Judges whether a key has a value that can be ordered. Most refusals point at `item_span`, the
// ORDER BY item, because after alias substitution the expression's own span may lie in the RETURN
// items.
Result<void> check_mutation_order_key(const GqlMutationPlan& plan, const GqlExpr& e, SourceSpan item_span) {
  return std::visit(
      [&](const auto& n) -> Result<void> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Literal> || std::is_same_v<T, GqlExpr::Parameter>) {
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Variable>) {
          const GqlMutationBinding* b = mutation_binding_of(plan, n.name);
          // Whole nodes and edges are refused, while scalar and path aliases pass this test.
          if (b != nullptr && (b->kind == GqlAliasKind::Node || b->kind == GqlAliasKind::Edge)) {
            return Err(mutation_order_key_error(item_span));
          }
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          if (std::holds_alternative<GqlExpr::Variable>(n.base->node)) return {};
          return check_mutation_order_key(plan, *n.base, item_span);
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          // The pair is checked as one form; the argument loop below would judge the inner
          // startNode() or endNode() call on its own.
          if (match_id_of_endpoint_call(n.name, n.args)) return check_mutation_return_expr(plan, e);
          // Only the key's own result matters here. Arguments follow the looser item rules, so
          // labels(n) is refused as a key but may stand as the argument of another function.
          if (yields_list_or_element(ascii_lowercase(n.name))) return Err(mutation_order_key_error(item_span));
          for (const GqlExpr& arg : n.args) VS_TRY(check_mutation_return_expr(plan, arg));
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          return Err(mutation_order_key_error(e.span));
        } else if constexpr (std::is_same_v<T, GqlExpr::Exists> || std::is_same_v<T, GqlExpr::List> ||
                             std::is_same_v<T, GqlExpr::Map>) {
          return Err(mutation_order_key_error(item_span));
        } else {
          // Operators and other compound kinds pass the key rules down to their operands, so a
          // whole node or a list inside them is refused too.
          return for_each_child(e, [&](const GqlExpr& child) { return check_mutation_order_key(plan, child, item_span); });
        }
      },
      e.node);
}

// Takes three steps in a fixed order: replace aliases, refuse what depends on a row, evaluate. The
// middle step must come first because the evaluation is given parameters but no row. With RETURN 2
// AS k LIMIT k, k becomes 2 and the limit is 2; if the statement also binds k, the binding is kept
// and the clause is refused as row-dependent.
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
    // A SKIP equal to max_skip is accepted; only a larger one is refused. This happens before
    // LIMIT is evaluated, so an oversized SKIP hides an error in LIMIT. LIMIT has no maximum here.
    if (out.skip > options.max_skip) return Err(gql_max_skip_error(out.skip, options.max_skip, written.skip->span));
  }
  if (written.limit) out.limit = VS_TRY(eval_mutation_skip_limit(*written.limit, plan, params, "LIMIT"));
  return out;
}

// An empty optional means there is nothing to return, which is a success and not an error.
Result<std::optional<MutationReturnTail>> prevalidate_mutation_return(const GqlMutationPlan& plan,
                                                                      const GqlParamMap& params,
                                                                      const GqlOptions& options) {
  if (!plan.statement.returning || std::holds_alternative<GqlMutationReturn::None>(plan.return_columns.v)) {
    return std::optional<MutationReturnTail>{};
  }
  const GqlReturnTail& written = *plan.statement.returning;
  MutationReturnTail tail;
  tail.distinct = written.distinct;
  // RETURN * becomes one variable item per alias, each carrying the star's span, so the checks and
  // the binding below treat it like a written list.
  if (const auto* star = std::get_if<GqlMutationReturn::Star>(&plan.return_columns.v)) {
    for (const std::string& alias : star->aliases) {
      tail.items.push_back(GqlMutationReturnColumn{alias, GqlExpr{GqlExpr::Variable{alias}, star->star_span}});
    }
  } else {
    for (const GqlMutationReturnItem& item : std::get<GqlMutationReturn::Items>(plan.return_columns.v).items) {
      tail.items.push_back(GqlMutationReturnColumn{item.column, item.expression});
    }
  }
  // All keys are substituted before the first item is checked, so a refused alias in ORDER BY is
  // reported ahead of a faulty item.
  GqlReturnAliasMap aliases = build_mutation_return_alias_map(plan);
  for (const GqlOrderItem& item : written.order_by) {
    tail.order_by.push_back(
        GqlOrderItem{VS_TRY(substitute_return_aliases(item.expr, aliases, plan)), item.span, item.descending});
  }
  for (const GqlMutationReturnColumn& item : tail.items) {
    VS_TRY(check_mutation_return_expr(plan, item.expression));
    // Passing true lets the item itself be a commit-assigned value; anything nested in it may not
    // be.
    VS_TRY(check_commit_assigned_metadata(plan, item.expression, true));
  }
  for (const GqlOrderItem& item : tail.order_by) {
    VS_TRY(check_mutation_order_key(plan, item.expr, item.span));
    Result<void> assigned = check_commit_assigned_metadata(plan, item.expr, false);
    if (!assigned) {
      // A key that is itself a commit-assigned value gets the general order-key message at the
      // ORDER BY item. In RETURN id(n) AS i ORDER BY i with a created n, the item passes, but the
      // key becomes id(n) and is refused this way. When the value sits deeper in the key, the
      // error of the walk is kept.
      if (assigned.error().is(EngineErrorKind::GqlSemantic) && is_commit_assigned_metadata(plan, item.expr)) {
        return Err(mutation_order_key_error(item.span));
      }
      return Err(std::move(assigned).error());
    }
  }
  GqlEvaluatedTail counts = VS_TRY(eval_mutation_tail_counts(plan, params, options));
  tail.skip = counts.skip;
  tail.limit = counts.limit;
  // These pointers refer to elements of tail.items and tail.order_by, so neither vector may grow
  // between here and the two bind calls.
  std::vector<const GqlExpr*> items;
  for (const GqlMutationReturnColumn& item : tail.items) items.push_back(&item.expression);
  std::vector<const GqlExpr*> keys;
  for (const GqlOrderItem& item : tail.order_by) keys.push_back(&item.expr);
  tail.bound_items = bind_mutation_return_exprs(plan, items, params);
  tail.bound_order_by = bind_mutation_return_exprs(plan, keys, params);
  return std::optional<MutationReturnTail>{std::move(tail)};
}

// Uses the same cut as select_mutation_return_rows, so the count agrees with the number of rows
// that function keeps when it applies the window.
uint64_t mutation_return_window_rows(const MutationReturnTail& tail, uint64_t n) {
  return query::cut_row_window(n, tail.skip, tail.limit).size();
}

// Returns row numbers, not rows. With ORDER BY, `order_atoms` must hold one list for each of the
// `n` rows, since the window is cut from `n` but indexes the sorted entries. If 5 rows sort as 4,
// 0, 2, 1, 3 and the tail has SKIP 1 LIMIT 2, the result is 0, 2.
std::vector<uint64_t> select_mutation_return_rows(std::vector<query::SortAtomList> order_atoms,
                                                  const MutationReturnTail& tail, uint64_t n, bool apply_window) {
  std::vector<query::RowOrderEntry> entries;
  if (!tail.order_by.empty()) {
    std::vector<query::GraphOrderDirection> directions;
    directions.reserve(tail.order_by.size());
    for (const GqlOrderItem& item : tail.order_by) {
      directions.push_back(item.descending ? query::GraphOrderDirection::Desc : query::GraphOrderDirection::Asc);
    }
    entries.reserve(order_atoms.size());
    // Each entry carries its original row number, because the position in `entries` no longer
    // tells it after the sort.
    for (size_t i = 0; i < order_atoms.size(); ++i) entries.push_back({std::move(order_atoms[i]), {}, i});
    // No logical row key: rows whose keys tie keep their row order.
    query::sort_row_entries(entries, directions);
  }
  const query::RowWindowCut cut = apply_window ? query::cut_row_window(n, tail.skip, tail.limit)
                                               : query::RowWindowCut{0, static_cast<size_t>(n), false};
  std::vector<uint64_t> out;
  out.reserve(cut.size());
  // Without ORDER BY there are no entries, and the position is the row number.
  for (size_t k = cut.first; k < cut.last; ++k) out.push_back(entries.empty() ? k : entries[k].index);
  return out;
}

}  // namespace velstrand::gql
