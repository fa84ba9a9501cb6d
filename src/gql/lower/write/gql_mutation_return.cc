// Mutation RETURN lowering: RETURN * becomes the statement's aliases as they
// stand after all write clauses; explicit items are checked (they may read
// every alias the statement bound), named by their AS alias or their text,
// and must not repeat a column among themselves.
#include <fmt/format.h>

#include "gql/lower/write/gql_mutation_clauses.h"

namespace velstrand::gql {

namespace {

Result<std::vector<GqlMutationReturnItem>> lower_mutation_return_items(GqlMutationScope& scope,
                                                                       const std::vector<GqlProjectionItem>& items) {
  std::vector<GqlMutationReturnItem> out;
  GqlNameSet used;
  for (const GqlProjectionItem& item : items) {
    // Checked before the column is named, so an invalid expression is reported ahead of a reserved
    // or repeated name.
    VS_TRY(check_mutation_expr(scope, item.expr, nullptr, true));
    std::string column;
    if (item.alias) {
      // Only a written AS alias is held against the reserved names; a column named from its text
      // is not.
      if (is_reserved_gql_alias(*item.alias)) {
        return Err(EngineError::gql_semantic(GqlSemanticCode::DuplicateAlias,
                                             fmt::format("'{}' is reserved for internal GQL projection", *item.alias),
                                             item.alias_span));
      }
      column = *item.alias;
    } else {
      column = gql_expr_text(item.expr);
    }
    // Aliases and expression texts share one set, so they can collide with each other. RETURN n.a,
    // n.a is refused at its second item, while RETURN n.a, n.a AS b passes.
    if (!used.insert(column).second) {
      return Err(EngineError::gql_semantic(GqlSemanticCode::DuplicateAlias,
                                           fmt::format("duplicate mutation RETURN alias '{}'", column), item.span));
    }
    out.push_back(GqlMutationReturnItem{std::move(column), item.alias, item.expr, item.span, item.alias_span,
                                        item.expr.span});
  }
  return out;
}

}  // namespace

Result<GqlMutationReturn> lower_mutation_return(GqlMutationScope& scope, const GqlReturnTail& tail) {
  return std::visit(
      [&](const auto& items) -> Result<GqlMutationReturn> {
        using T = std::decay_t<decltype(items)>;
        if constexpr (std::is_same_v<T, GqlProjectionItems::Star>) {
          return GqlMutationReturn{GqlMutationReturn::Star{scope.aliases, items.star_span}};
        } else if constexpr (std::is_same_v<T, GqlProjectionItems::Items>) {
          return GqlMutationReturn{GqlMutationReturn::Items{VS_TRY(lower_mutation_return_items(scope, items.items))}};
        } else {
          // RETURN * followed by items: the aliases come first as ordinary items and skip the
          // checks, being names the scope already holds. The set of used names covers only the
          // explicit items, so RETURN *, n.a AS n yields two columns called n.
          GqlMutationReturn::Items out;
          for (const std::string& name : scope.aliases) {
            GqlExpr variable{GqlExpr::Variable{name}, tail.span};
            // The name is given as alias as well as column, so build_mutation_return_alias_map has
            // an entry for it like any item with AS.
            out.items.push_back(
                GqlMutationReturnItem{name, name, std::move(variable), tail.span, tail.span, tail.span});
          }
          for (GqlMutationReturnItem& item : VS_TRY(lower_mutation_return_items(scope, items.items))) {
            out.items.push_back(std::move(item));
          }
          return GqlMutationReturn{std::move(out)};
        }
      },
      tail.items.v);
}

}  // namespace velstrand::gql
