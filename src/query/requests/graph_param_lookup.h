// The lookup of a request parameter. A parameter's value is a property
// value (core/prop_value.h); a request holds its parameters as a PropMap,
// ascending by name.
#pragma once

#include <string>
#include <string_view>

#include "core/prop_value.h"
#include "util/result.h"

namespace velstrand::query {

// The value of parameter `name` in `params`, or an invalid operation "graph
// {subject} expression references missing param '{name}'" (`subject` "row"
// or "pipeline"; GQL rewords the row form as a parameter error).
Result<const PropValue*> find_graph_param(const PropMap& params, const std::string& name,
                                          std::string_view subject = "row");

}  // namespace velstrand::query
