// The budgets of the parameters a statement references: each must be
// given, and the referenced values together stay within max_param_bytes
// (string, bytes and map-key bytes), max_literal_items (list items and map
// entries) and max_ast_depth (list and map nesting; a list given as the
// value is at depth 1). The parser holds literals to the same options; this
// holds values that bypass it. Parameters not named are never looked at.
//
// Names are examined in the given order and the totals run across them;
// within a value depth comes before item count before the items, a map's
// keys before its values. The first failure is a GqlParameter error at the
// reference's span (line 1, column 1 when `spans` lacks the name). Values
// are walked with an explicit stack, whatever their depth.
#pragma once

#include <string>
#include <vector>

#include "gql/syntax/gql_options.h"
#include "gql/bind/gql_semantic.h"
#include "util/result.h"

namespace velstrand::gql {

Result<void> check_gql_param_limits(const std::vector<std::string>& names, const GqlParamSpans& spans,
                                    const GqlParamMap& params, const GqlOptions& options);

}  // namespace velstrand::gql
