/*
 * Builds the errors with which the value rules of graph rows refuse an operand, so that one
 * condition reads the same wherever it is met. The functions hold no state and just return an
 * EngineError; passing it on is left to the caller. The two refusals about ordering carry
 * RefusalCode::NotOrderable besides the message, which tells them from the rest without reading
 * text.
 */
#include "query/expr/value_errors.h"

#include <fmt/format.h>

namespace velstrand::query {

EngineError non_finite_order_error() {
  return EngineError::invalid_operation(RefusalCode::NotOrderable,
                                        "graph row non-finite floats are not valid in order contexts");
}

EngineError non_finite_comparison_error() {
  return EngineError::invalid_operation("graph row non-finite floats are not valid in comparison contexts");
}

EngineError list_map_not_orderable_error() {
  return EngineError::invalid_operation(RefusalCode::NotOrderable, "graph row list and map values are not orderable");
}

// `context` is the subject of the sentence: a context of "limit" gives "limit must be finite".
EngineError must_be_finite_error(std::string_view context) {
  return EngineError::invalid_operation(fmt::format("{} must be finite", context));
}

EngineError inexact_integer_float_error(std::string_view context) {
  return EngineError::invalid_operation(fmt::format("{} cannot represent integer value exactly as float", context));
}

EngineError inexact_unsigned_float_error(std::string_view context) {
  return EngineError::invalid_operation(
      fmt::format("{} cannot represent unsigned integer value exactly as float", context));
}

EngineError integer_overflow_error(std::string_view operation) {
  return EngineError::invalid_operation(fmt::format("graph row integer {} overflowed", operation));
}

EngineError numeric_operands_error() {
  return EngineError::invalid_operation("graph row numeric operators require numeric or null operands");
}

EngineError boolean_operands_error() {
  return EngineError::invalid_operation("graph row boolean operators require boolean or null operands");
}

}  // namespace velstrand::query
