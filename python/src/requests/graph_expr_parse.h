// Graph expressions and graph-row parameters from Python values. An
// expression is a plain literal (None, bool, int, float, bytes, str) or a
// dict naming exactly one kind of expression by its discriminant key; a
// parameter is a literal, a list or tuple, a dict (a map), or one of the
// typed forms {"bytes": [...]}, {"list": [...]}, {"map": {...}}.
//
// Both nest at most query::kMaxRequestNesting levels, counted as the engine
// counts them (query/requests/graph_request_depth.h): an expression from
// its root at `level`, a parameter value from 1. Deeper input is refused
// with ValueError "{context} nests deeper than {} levels" before the native
// stack grows with it. Messages begin with the context path.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "errors.h"
#include "query/expr/graph_expr.h"
#include "core/prop_value.h"

namespace velstrand::py {

// `level`: the level of the value's root (1 for a top-level expression; an
// EXISTS body's expressions one below the EXISTS).
PyResult<query::GraphExpr> parse_graph_expr(PyObject* value, std::string_view context, size_t level = 1);

// The key "bytes" of `dict` as a byte string, none when the key is not
// present (a present None fails as a non-list).
PyResult<std::optional<std::vector<uint8_t>>> parse_bytes_literal(PyObject* dict, std::string_view context);

// One parameter value; `name` is used only in messages.
PyResult<PropValue> graph_row_param_from_py(PyObject* value, std::string_view name);

// The "params" key of a graph-row or pipeline request: missing or None
// gives an empty map.
PyResult<PropMap> parse_graph_row_params(PyObject* request);

}  // namespace velstrand::py
