// The scalar functions of graph-row and GQL expressions, on evaluated
// arguments: coalesce, the conversions, rounding, case and trimming,
// substring, size, head and last. The element functions (id, labels, type,
// length, startNode, endNode, nodes, relationships) read bindings and are
// evaluated with them, never here.
//
// Numbers stay exact: an integer becomes a float only when the float equals
// it, and a float an integer only when it is integral and in range. Texts
// count characters (Unicode scalar values), not bytes. A NaN or infinite
// float is refused wherever it would enter or leave a function.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "query/expr/graph_value.h"
#include "query/expr/function_table.h"
#include "util/result.h"

namespace velstrand::query {


// The name messages print ("toString", "startNode").
std::string_view graph_function_name(FunctionId f);
bool is_element_function(FunctionId f);

// "graph row function {} expects exactly one argument" (or "at least one
// argument" for coalesce, "two or three arguments" for substring). An
// element function is always refused with "exactly one argument": it is
// not evaluated here.
Result<void> check_function_arity(FunctionId f, size_t argument_count);

// Whether `value` may be a function's input or result: a NaN or infinite
// float anywhere inside fails with "graph row scalar function result must be
// finite", a node, edge or path with "graph row function {} expects scalar,
// list, map, or null input".
Result<void> check_function_value(FunctionId f, const RowValue& value);

// check_function_arity, then the function. Arguments are checked in order.
Result<RowValue> eval_scalar_function(FunctionId f, std::span<const RowValue> args);

// coalesce over arguments evaluated one at a time from the left:
// `eval_arg(i)` (returning Result<RowValue>) is called for i = 0, 1, ...
// only until the first value that is not Null, which passes
// check_function_value and is the result. The arity check comes first.
template <typename EvalArg>
Result<RowValue> eval_coalesce_lazily(size_t argument_count, EvalArg&& eval_arg) {
  VS_TRY(check_function_arity(FunctionId::Coalesce, argument_count));
  for (size_t i = 0; i < argument_count; ++i) {
    RowValue v = VS_TRY(eval_arg(i));
    if (v.is_null()) continue;
    VS_TRY(check_function_value(FunctionId::Coalesce, v));
    return v;
  }
  return RowValue::null();
}

// toString of a finite float: the shortest decimal that reads back as the
// same float, in plain notation, without a fraction when integral ("2",
// "0.1", "-0").
std::string float_to_plain_text(double value);

}  // namespace velstrand::query
