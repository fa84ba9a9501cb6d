// RETURN-tail finishing for the graph-row route: alias substitution, the
// ORDER BY key checks and the SKIP and LIMIT counts.
#include "gql/gql_read_tail.h"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "gql/gql_eval.h"
#include "gql/lower/gql_lower_expr.h"

namespace velstrand::gql {

namespace {

// Alias name to the expression it names; none for an alias two RETURN
// items use.
using ReturnAliasMap = std::map<std::string, std::optional<GqlExpr>, std::less<>>;

// Files each aliased projection column under its alias. When the output columns are not an item
// list the map stays empty, and substitution then leaves names as they are.
ReturnAliasMap build_return_alias_map(const GqlLoweredRead& read) {
  ReturnAliasMap out;
  const auto* items = std::get_if<GqlProjectionColumns::Items>(&read.analyzed.output_columns.v);
  if (items == nullptr) return out;
  for (const GqlProjectionColumn& c : *items) {
    if (!c.alias) continue;
    auto [it, fresh] = out.try_emplace(*c.alias, c.expr);
    // A repeated alias keeps its key but loses its expression, which lets rewrite tell an
    // ambiguous name from an unknown one. The refusal therefore comes only when a tail expression
    // uses the alias.
    if (!fresh) it->second.reset();
  }
  return out;
}

EngineError invalid_return(std::string message, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

// Replaces RETURN aliases in a tail expression by the expressions they name. It holds references,
// so the alias map and the bindings must outlive it. An inserted expression is not searched again,
// so an alias whose expression mentions its own name cannot loop.
struct Substitution {
  const ReturnAliasMap& aliases;
  const GqlAliasBindings& bound;

  Result<GqlExpr> operator()(const GqlExpr& e) const {
    // Works on a copy, so the read keeps its expression as written.
    GqlExpr out = e;
    VS_TRY(rewrite(out));
    return out;
  }

  Result<void> rewrite_box(Box<GqlExpr>& b) const {
    // Optional children, such as the operand or ELSE of a CASE, may be empty boxes and must not be
    // dereferenced.
    if (!b) return {};
    return rewrite(*b);
  }

  Result<void> rewrite(GqlExpr& e) const {
    return std::visit(
        [&](auto& n) -> Result<void> {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, GqlExpr::Variable>) {
            // A bound alias wins over a RETURN alias of the same name: with n bound, RETURN n.age
            // AS n ORDER BY n keeps the bound n as its key, not n.age.
            if (bound.contains(n.name)) return {};
            auto it = aliases.find(n.name);
            if (it == aliases.end()) return {};
            if (!it->second) {
              return Err(invalid_return(
                  fmt::format("return alias '{}' is ambiguous because multiple RETURN items use it", n.name),
                  e.span));
            }
            // Copied because the map serves every tail expression and must stay intact. Assigning
            // to e destroys the node that n refers to, so nothing may touch n afterwards. The
            // assignment also brings in the RETURN expression's span, which later errors taken
            // from e.span report.
            GqlExpr replacement = *it->second;
            e = std::move(replacement);
            return {};
          } else if constexpr (std::is_same_v<N, GqlExpr::Property>) {
            return rewrite_box(n.base);
          } else if constexpr (std::is_same_v<N, GqlExpr::Unary>) {
            return rewrite_box(n.operand);
          } else if constexpr (std::is_same_v<N, GqlExpr::Binary>) {
            VS_TRY(rewrite_box(n.left));
            return rewrite_box(n.right);
          } else if constexpr (std::is_same_v<N, GqlExpr::IsNull>) {
            return rewrite_box(n.operand);
          } else if constexpr (std::is_same_v<N, GqlExpr::FunctionCall>) {
            for (GqlExpr& a : n.args) VS_TRY(rewrite(a));
            return {};
          } else if constexpr (std::is_same_v<N, GqlExpr::Aggregate>) {
            return rewrite_box(n.arg);
          } else if constexpr (std::is_same_v<N, GqlExpr::Case>) {
            VS_TRY(rewrite_box(n.operand));
            for (GqlCaseBranch& b : n.branches) {
              VS_TRY(rewrite(b.when));
              VS_TRY(rewrite(b.then));
            }
            return rewrite_box(n.else_expr);
          } else if constexpr (std::is_same_v<N, GqlExpr::List>) {
            for (GqlExpr& i : n.items) VS_TRY(rewrite(i));
            return {};
          } else if constexpr (std::is_same_v<N, GqlExpr::Map>) {
            for (GqlMapEntry& m : n.map.entries) VS_TRY(rewrite(m.value));
            return {};
          } else {
            // Literals, parameters and EXISTS bodies stay as written.
            return {};
          }
        },
        e.node);
  }
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Looks only at the top node, so the key must be substituted first: for RETURN labels(n) AS l
// ORDER BY l, the variable l has by then become the call. Function names match in any ASCII case,
// so NODEIDS counts as nodeIds.
bool unorderable_by_shape(const GqlExpr& e) {
  if (std::holds_alternative<GqlExpr::List>(e.node) || std::holds_alternative<GqlExpr::Map>(e.node)) return true;
  const auto* call = std::get_if<GqlExpr::FunctionCall>(&e.node);
  if (call == nullptr) return false;
  for (std::string_view name : {"labels", "nodes", "nodeIds", "edgeIds", "relationships"}) {
    if (ascii_iequals(call->name, name)) return true;
  }
  return false;
}

// True when the expression reads a bound alias or holds an EXISTS.
bool depends_on_row(const GqlExpr& e, const GqlAliasBindings& bound) {
  auto box = [&](const Box<GqlExpr>& b) { return b && depends_on_row(*b, bound); };
  return std::visit(
      [&](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, GqlExpr::Variable>) {
          // An unbound name gives false, so the callers go on to evaluate it without a row.
          return bound.contains(n.name);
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
            if (depends_on_row(a, bound)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<N, GqlExpr::Aggregate>) {
          return box(n.arg);
        } else if constexpr (std::is_same_v<N, GqlExpr::Case>) {
          if (box(n.operand) || box(n.else_expr)) return true;
          for (const GqlCaseBranch& b : n.branches) {
            if (depends_on_row(b.when, bound) || depends_on_row(b.then, bound)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<N, GqlExpr::List>) {
          for (const GqlExpr& i : n.items) {
            if (depends_on_row(i, bound)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<N, GqlExpr::Map>) {
          for (const GqlMapEntry& m : n.map.entries) {
            if (depends_on_row(m.value, bound)) return true;
          }
          return false;
        } else {
          return false;
        }
      },
      e.node);
}

// Evaluates against an empty column map. Both callers first rule out bound aliases and EXISTS with
// depends_on_row, since there is no row here to supply them.
Result<GqlValue> eval_without_row(const GqlExpr& e, const GqlLoweredRead& read, const GqlParamMap& params) {
  static const GqlColumnMap kNoColumns;
  GqlEvalContext context{kNoColumns, {}, read.analyzed.bindings, params};
  GqlEvalOutcome outcome = VS_TRY(eval_gql_expr(e, context));
  return require_value(std::move(outcome), e);
}

// The case numbers are positions in the value's variant, so reordering its alternatives changes
// what is accepted. Position 4 is the double, where NaN and the infinities are refused.
bool orderable_atom(const GqlValue& v) {
  switch (v.v.index()) {
    case 0: case 1: case 2: case 3: case 5: case 6:
      return true;
    case 4:
      return std::isfinite(std::get<double>(v.v));
    default:
      return false;
  }
}

// Computes SKIP or LIMIT once for the whole read, which is why a row-dependent expression is
// refused before evaluation. The expression must already have its RETURN aliases replaced.
Result<uint64_t> eval_row_count(const GqlExpr& e, const GqlLoweredRead& read, const GqlParamMap& params,
                                std::string_view name) {
  if (depends_on_row(e, read.analyzed.bindings)) {
    return Err(invalid_return(fmt::format("{} must be a row-independent non-negative integer", name), e.span));
  }
  GqlValue v = VS_TRY(eval_without_row(e, read, params));
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615. A negative
  // integer fails both tests and reaches the refusal below, as does a float such as 2.0.
  if (const auto* i = std::get_if<int64_t>(&v.v); i != nullptr && *i >= 0) return static_cast<uint64_t>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v.v)) return *u;
  return Err(invalid_return(fmt::format("{} must evaluate to a non-negative integer", name), e.span));
}

}  // namespace

Result<std::vector<GqlOrderItem>> build_gql_order_items(const GqlLoweredRead& read) {
  ReturnAliasMap aliases = build_return_alias_map(read);
  Substitution substitute{aliases, read.analyzed.bindings};
  std::vector<GqlOrderItem> out;
  for (const GqlOrderItem& item : read.order_items) {
    // The shape test needs the substituted key, while the stored span stays that of the ORDER BY
    // item, so a later refusal points at the clause and not at the RETURN item.
    GqlExpr key = VS_TRY(substitute(item.expr));
    if (unorderable_by_shape(key)) return Err(invalid_return(std::string(kGqlOrderKeyMessage), item.span));
    out.push_back(GqlOrderItem{std::move(key), item.span, item.descending});
  }
  return out;
}

// Checks the keys that need no row, such as a parameter, before any row is sorted by them. Keys
// that read a row are passed over, as their values are not known yet.
Result<void> check_gql_order_items(const std::vector<GqlOrderItem>& items, const GqlLoweredRead& read,
                                   const GqlParamMap& params) {
  for (const GqlOrderItem& item : items) {
    if (depends_on_row(item.expr, read.analyzed.bindings)) continue;
    Result<GqlValue> v = eval_without_row(item.expr, read, params);
    // A failed evaluation gets the same order-key message as an unorderable value; its own error
    // is dropped.
    if (!v || !orderable_atom(*v)) return Err(invalid_return(std::string(kGqlOrderKeyMessage), item.span));
  }
  return {};
}

Result<GqlEvaluatedTail> eval_gql_skip_limit(const GqlLoweredRead& read, const GqlParamMap& params,
                                             const GqlOptions& options) {
  ReturnAliasMap aliases = build_return_alias_map(read);
  Substitution substitute{aliases, read.analyzed.bindings};
  GqlEvaluatedTail out;
  if (read.skip) {
    GqlExpr e = VS_TRY(substitute(*read.skip));
    out.skip = VS_TRY(eval_row_count(e, read, params, "SKIP"));
    // The bound is inclusive: with max_skip 100, a SKIP of 100 passes and 101 is refused. LIMIT
    // has no such ceiling here.
    if (out.skip > options.max_skip) {
      return Err(invalid_return(fmt::format("SKIP/OFFSET value {} exceeds max_skip={}", out.skip, options.max_skip),
                                read.skip->span));
    }
  }
  if (read.limit) {
    GqlExpr e = VS_TRY(substitute(*read.limit));
    out.limit = VS_TRY(eval_row_count(e, read, params, "LIMIT"));
  }
  return out;
}

// Expects items from build_gql_order_items, because the scope holds only bound aliases and no
// RETURN aliases. Output order follows the items, so the first key stays the most significant.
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

}  // namespace velstrand::gql
