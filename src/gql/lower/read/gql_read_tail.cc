// RETURN-tail lowering for the graph-row route: alias substitution, the
// ORDER BY key checks, the SKIP and LIMIT counts and the target's order and
// page window.
#include "gql/lower/read/gql_read_tail.h"

#include <limits>
#include <map>

#include <fmt/format.h>

#include "gql/bind/gql_semantic.h"
#include "gql/lower/read/gql_lower_expr.h"
#include "gql/lower/read/gql_param_slots.h"
#include "gql/syntax/gql_expr_children.h"
#include "query/expr/bound_eval.h"
#include "query/expr/expr_eval_core.h"
#include "query/expr/sort_atom.h"
#include "query/expr/value_errors.h"
#include "query/requests/graph_bind.h"
#include "query/requests/graph_validate_expr.h"
#include "util/saturating.h"

namespace velstrand::gql {

namespace {

GqlReturnAliasMap build_return_alias_map(const GqlLoweredRead& read) {
  const auto* items = std::get_if<GqlProjectionColumns::Items>(&read.analyzed.output_columns.v);
  if (items == nullptr) return {};
  return gql_return_alias_map(*items);
}

EngineError invalid_return(std::string message, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

GqlBindingTest read_binding_test(const GqlLoweredRead& read) {
  return [&read](std::string_view name) { return read.analyzed.bindings.contains(name); };
}

struct Substitution {
  const GqlReturnAliasMap& aliases;
  const GqlBindingTest& is_binding;
  bool refuse_aggregates_and_subqueries;
  // ORDER BY reads the projected names first: an alias hides a binding of
  // its name, except as the base of a property access when the alias
  // stands for a computed value (which has no properties to read).
  bool alias_over_binding = false;

  // A name of the RETURN list in place of `e`, a variable named `name`.
  Result<void> substitute(GqlExpr& e, const std::string& name, bool property_base) const {
    const bool bound = is_binding(name);
    if (bound && !alias_over_binding) return {};
    auto it = aliases.find(name);
    if (it == aliases.end()) return {};
    if (bound && property_base && (!it->second || !std::holds_alternative<GqlExpr::Variable>(it->second->node))) {
      return {};
    }
    if (!it->second) {
      return Err(invalid_return(
          fmt::format("return alias '{}' is ambiguous because multiple RETURN items use it", name), e.span));
    }
    GqlExpr replacement = *it->second;
    e = std::move(replacement);
    return {};
  }

  // Literals and parameters stay as written; an EXISTS body is not
  // rewritten.
  Result<void> rewrite(GqlExpr& e, bool property_base = false) const {
    if (const auto* v = std::get_if<GqlExpr::Variable>(&e.node)) return substitute(e, v->name, property_base);
    if (auto* p = std::get_if<GqlExpr::Property>(&e.node)) return p->base ? rewrite(*p->base, true) : Result<void>{};
    if (refuse_aggregates_and_subqueries) {
      if (std::holds_alternative<GqlExpr::Aggregate>(e.node)) {
        return Err(invalid_return("aggregate functions are not supported in mutation RETURN", e.span));
      }
      if (std::holds_alternative<GqlExpr::Exists>(e.node)) {
        return Err(invalid_return("GQL mutation RETURN does not support subquery expressions", e.span));
      }
    }
    return gql_expr_walk::for_each_child(e, [this](GqlExpr& child) { return rewrite(child); });
  }
};

bool unorderable_by_shape(const GqlExpr& e) {
  if (std::holds_alternative<GqlExpr::List>(e.node) || std::holds_alternative<GqlExpr::Map>(e.node)) return true;
  const auto* call = std::get_if<GqlExpr::FunctionCall>(&e.node);
  if (call == nullptr) return false;
  using F = query::FunctionId;
  const F f = call->function;
  return f == F::Labels || f == F::Nodes || f == F::NodeIds || f == F::EdgeIds || f == F::Relationships;
}

using query::RowValue;
using query::RowValueKind;

Result<RowValue> eval_on_empty_row(const GqlExpr& e, const GqlParamMap& params,
                                   GqlSemanticCode property_access_code) {
  static const GqlAliasScope kNoAliases;
  static const query::GraphBindingSchema kNoSlots;
  query::GraphExpr lowered = VS_TRY(lower_gql_expr(e, kNoAliases, GqlPropertyBases::AnyValue));
  query::GraphParamNames names;
  query::collect_graph_expr_params(lowered, names);
  GqlParamMap referenced;
  for (const std::string& name : names) {
    if (auto it = params.find(name); it != params.end()) {
      note_gql_param_by_value(name);
      referenced.emplace(it->first, it->second);
    }
  }
  VS_TRY(check_gql_param_depths(referenced));
  const query::GraphExpr substituted = VS_TRY(query::validate_graph_expr(lowered, referenced));
  const query::BoundGraphExpr bound = VS_TRY(query::resolve_expr_bindings(kNoSlots, substituted));
  return query::eval_graph_expr_positioned(bound, query::GraphBindingRow{},
                                           query::PositionedEval{property_access_code});
}

// The first parameter named `name`, in written order.
std::optional<SourceSpan> parameter_span(const GqlExpr& e, std::string_view name) {
  std::optional<SourceSpan> found;
  (void)gql_expr_walk::for_each_child(e, [&](const GqlExpr& child) -> Result<void> {
    if (!found) found = parameter_span(child, name);
    return {};
  });
  if (found) return found;
  const auto* p = std::get_if<GqlExpr::Parameter>(&e.node);
  if (p == nullptr || p->name != name) return std::nullopt;
  return e.span;
}

// A parameter the statement does not supply is a parameter error at its
// first use; anything else is returned as it is.
EngineError reword_row_free_error(EngineError error, const GqlExpr& e) {
  if (error.refuses(RefusalCode::MissingParameter)) {
    const std::string name = error.param_name();
    if (const auto span = parameter_span(e, name)) {
      return EngineError::gql_missing_parameter(name, *span);
    }
  }
  return error;
}

Result<uint64_t> eval_row_count(const GqlExpr& e, const GqlLoweredRead& read, const GqlParamMap& params,
                                std::string_view name) {
  if (gql_expr_depends_on_row(e, read_binding_test(read))) {
    return Err(invalid_return(fmt::format("{} must be a row-independent non-negative integer", name), e.span));
  }
  return gql_tail_count_value(VS_TRY(eval_gql_row_free_expr(e, params, GqlSemanticCode::InvalidReturnExpression)),
                              name, e.span);
}

}  // namespace

Result<GqlExpr> substitute_gql_return_aliases(const GqlExpr& e, const GqlReturnAliasMap& aliases,
                                              const GqlBindingTest& is_binding,
                                              bool refuse_aggregates_and_subqueries) {
  GqlExpr out = e;
  VS_TRY((Substitution{aliases, is_binding, refuse_aggregates_and_subqueries}.rewrite(out)));
  return out;
}

Result<GqlExpr> substitute_gql_order_aliases(const GqlExpr& e, const GqlReturnAliasMap& aliases,
                                             const GqlBindingTest& is_binding) {
  GqlExpr out = e;
  Substitution s{aliases, is_binding, false};
  s.alias_over_binding = true;
  VS_TRY(s.rewrite(out));
  return out;
}

GqlReturnAliasMap gql_return_alias_map(const std::vector<GqlProjectionColumn>& items) {
  GqlReturnAliasMap out;
  for (const GqlProjectionColumn& c : items) {
    if (!c.alias) continue;
    auto [it, fresh] = out.try_emplace(*c.alias, c.expr);
    if (!fresh) it->second.reset();
  }
  return out;
}

bool gql_expr_depends_on_row(const GqlExpr& e, const GqlBindingTest& is_binding) {
  auto box = [&](const Box<GqlExpr>& b) { return b && gql_expr_depends_on_row(*b, is_binding); };
  return std::visit(
      [&](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, GqlExpr::Variable>) {
          return is_binding(n.name);
        } else if constexpr (std::is_same_v<N, GqlExpr::Exists>) {
          return true;
        } else if constexpr (std::is_same_v<N, GqlExpr::Property>) {
          return box(n.base);
        } else if constexpr (std::is_same_v<N, GqlExpr::Unary> || std::is_same_v<N, GqlExpr::IsNull>) {
          return box(n.operand);
        } else if constexpr (std::is_same_v<N, GqlExpr::Binary>) {
          return box(n.left) || box(n.right);
        } else if constexpr (std::is_same_v<N, GqlExpr::FunctionCall>) {
          for (const GqlExpr& a : n.args) {
            if (gql_expr_depends_on_row(a, is_binding)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<N, GqlExpr::Aggregate>) {
          return box(n.arg);
        } else if constexpr (std::is_same_v<N, GqlExpr::Case>) {
          if (box(n.operand) || box(n.else_expr)) return true;
          for (const GqlCaseBranch& b : n.branches) {
            if (gql_expr_depends_on_row(b.when, is_binding) || gql_expr_depends_on_row(b.then, is_binding)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<N, GqlExpr::List>) {
          for (const GqlExpr& i : n.items) {
            if (gql_expr_depends_on_row(i, is_binding)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<N, GqlExpr::Map>) {
          for (const GqlMapEntry& m : n.map.entries) {
            if (gql_expr_depends_on_row(m.value, is_binding)) return true;
          }
          return false;
        } else {
          return false;
        }
      },
      e.node);
}

EngineError gql_max_skip_error(uint64_t skip, uint64_t max_skip, SourceSpan span) {
  return invalid_return(fmt::format("SKIP/OFFSET value {} exceeds max_skip={}", skip, max_skip), span);
}

Result<RowValue> eval_gql_row_free_expr(const GqlExpr& e, const GqlParamMap& params,
                                        GqlSemanticCode property_access_code) {
  Result<RowValue> out = eval_on_empty_row(e, params, property_access_code);
  if (!out) return Err(reword_row_free_error(std::move(out).error(), e));
  return out;
}

Result<uint64_t> gql_tail_count_value(const RowValue& v, std::string_view clause, SourceSpan span) {
  if (v.kind() == RowValueKind::Int && v.as_int() >= 0) return static_cast<uint64_t>(v.as_int());
  if (v.kind() == RowValueKind::UInt) return v.as_uint();
  return Err(invalid_return(fmt::format("{} must evaluate to a non-negative integer", clause), span));
}

Result<std::vector<GqlOrderItem>> build_gql_order_items(const GqlLoweredRead& read) {
  GqlReturnAliasMap aliases = build_return_alias_map(read);
  GqlBindingTest bound = read_binding_test(read);
  std::vector<GqlOrderItem> out;
  for (const GqlOrderItem& item : read.order_items) {
    GqlExpr key = VS_TRY(substitute_gql_order_aliases(item.expr, aliases, bound));
    if (unorderable_by_shape(key)) return Err(invalid_return(std::string(kGqlOrderKeyMessage), item.span));
    out.push_back(GqlOrderItem{std::move(key), item.span, item.descending});
  }
  return out;
}

Result<void> check_gql_order_items(const std::vector<GqlOrderItem>& items, const GqlLoweredRead& read,
                                   const GqlParamMap& params) {
  for (const GqlOrderItem& item : items) {
    if (gql_expr_depends_on_row(item.expr, read_binding_test(read))) continue;
    Result<RowValue> v = eval_gql_row_free_expr(item.expr, params, GqlSemanticCode::InvalidReturnExpression);
    // A key nested past the request cap is refused where the rows are
    // ordered, with the cap's own text.
    if (!v && v.error().refuses(RefusalCode::TooDeep)) continue;
    // A value that reads no row holds no element: the ordering's own atom
    // rule is the whole check.
    if (!v || !query::row_value_order_atom(*v)) {
      return Err(invalid_return(std::string(kGqlOrderKeyMessage), item.span));
    }
  }
  return {};
}

Result<GqlEvaluatedTail> eval_gql_skip_limit(const GqlLoweredRead& read, const GqlParamMap& params,
                                             const GqlOptions& options) {
  GqlReturnAliasMap aliases = build_return_alias_map(read);
  GqlBindingTest bound = read_binding_test(read);
  GqlEvaluatedTail out;
  if (read.skip) {
    GqlExpr e = VS_TRY(substitute_gql_return_aliases(*read.skip, aliases, bound, false));
    out.skip = VS_TRY(eval_row_count(e, read, params, "SKIP"));
    if (out.skip > options.max_skip) {
      return Err(gql_max_skip_error(out.skip, options.max_skip, read.skip->span));
    }
  }
  if (read.limit) {
    GqlExpr e = VS_TRY(substitute_gql_return_aliases(*read.limit, aliases, bound, false));
    out.limit = VS_TRY(eval_row_count(e, read, params, "LIMIT"));
  }
  return out;
}

Result<std::vector<query::GraphOrderItem>> lower_gql_order_items(const std::vector<GqlOrderItem>& items,
                                                                 const GqlLoweredRead& read) {
  GqlAliasScope scope;
  for (const auto& [name, binding] : read.analyzed.bindings) scope.insert_or_assign(name, binding.kind);
  std::vector<query::GraphOrderItem> out;
  for (const GqlOrderItem& item : items) {
    query::GraphExpr e = VS_TRY(lower_gql_expr(item.expr, scope));
    out.push_back(query::GraphOrderItem{
        std::move(e), item.descending ? query::GraphOrderDirection::Desc : query::GraphOrderDirection::Asc});
  }
  return out;
}

Result<void> check_gql_column_names(const GqlLoweredRead& read, const GqlOptions& options) {
  if (options.compact_rows) return {};
  const auto* items = std::get_if<GqlProjectionColumns::Items>(&read.analyzed.output_columns.v);
  if (items == nullptr) return {};
  GqlNameSet seen;
  for (const GqlProjectionColumn& c : *items) {
    if (seen.insert(c.name).second) continue;
    return Err(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        fmt::format("RETURN column name '{}' is repeated; name the columns apart with AS, or pass compact_rows=True "
                    "for rows as lists",
                    c.name),
        c.span));
  }
  return {};
}

Result<void> configure_gql_graph_row_target(GqlLoweredRead& read, const std::vector<GqlOrderItem>& order_items,
                                            const GqlEvaluatedTail& tail, uint64_t max_rows,
                                            uint64_t max_intermediate_bindings) {
  auto& target = std::get<GqlReadTarget::GraphRows>(read.target.v);
  std::vector<query::GraphOrderItem> order = VS_TRY(lower_gql_order_items(order_items, read));
  query::GraphRowQuery& q = target.query;
  q.order_by = std::move(order);
  uint64_t m = std::max<uint64_t>(1, std::min(max_rows, max_intermediate_bindings));
  uint64_t page_limit = tail.limit ? std::max<uint64_t>(1, std::min(m, *tail.limit)) : m;
  q.page.skip = tail.skip;
  q.page.limit = page_limit;
  target.limit = tail.limit;
  q.options.max_page_limit = std::max(q.options.max_page_limit, page_limit);
  uint64_t extra = (!tail.limit || *tail.limit > page_limit) ? 1 : 0;
  uint64_t needed = saturating_add(saturating_add(page_limit, tail.skip), extra);
  q.options.max_order_materialization = std::max(q.options.max_order_materialization, needed);
  return {};
}

Result<void> lower_gql_graph_row_tail(GqlLoweredRead& read, const GqlParamMap& params, const GqlOptions& options) {
  VS_TRY(check_gql_column_names(read, options));
  read.resolved_order = VS_TRY(build_gql_order_items(read));
  VS_TRY(check_gql_order_items(read.resolved_order, read, params));
  read.tail = VS_TRY(eval_gql_skip_limit(read, params, options));
  return configure_gql_graph_row_target(read, read.resolved_order, read.tail, options.max_rows,
                                        options.max_intermediate_bindings);
}

}  // namespace velstrand::gql
