// The message families that the value rules of graph rows share (sort
// atoms, operators, scalar functions, keys): each is built here and only
// here. All are InvalidOperation.
#pragma once

#include <string_view>

#include "util/engine_error.h"

namespace velstrand::query {

// "graph row non-finite floats are not valid in order contexts".
EngineError non_finite_order_error();
// "graph row non-finite floats are not valid in comparison contexts".
EngineError non_finite_comparison_error();
// "graph row list and map values are not orderable".
EngineError list_map_not_orderable_error();
// "{context} must be finite".
EngineError must_be_finite_error(std::string_view context);
// "{context} cannot represent integer value exactly as float".
EngineError inexact_integer_float_error(std::string_view context);
// "{context} cannot represent unsigned integer value exactly as float".
EngineError inexact_unsigned_float_error(std::string_view context);
// "graph row integer {operation} overflowed".
EngineError integer_overflow_error(std::string_view operation);
// "graph row numeric operators require numeric or null operands".
EngineError numeric_operands_error();
// "graph row boolean operators require boolean or null operands".
EngineError boolean_operands_error();

}  // namespace velstrand::query
