// The return items, order items, output options and item projections of
// graph-row requests, also read for pipeline project stages and pipeline
// requests. The return, order, output and projection dicts ignore keys they
// do not know; the node, edge and path selections refuse them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "query/expr/graph_projection.h"
#include "query/requests/graph_page.h"

namespace velstrand::py {

// "return" of a graph-row request: Star when not given. `level` is the
// level of the items' expression roots.
PyResult<query::GraphReturn> parse_return_item_dicts(PyObject* request, size_t level = 1);
// "as" or "alias" of an item (path `context`), none when neither is given.
PyResult<std::optional<std::string>> parse_alias_key(PyObject* item, std::string_view context);
// "order_by" of a request or stage; items are named "graph row order_by[{}]"
// wherever they stand.
PyResult<std::vector<query::GraphOrderItem>> parse_order_by_dicts(PyObject* dict, size_t level = 1);
// "output" of a request.
PyResult<query::GraphOutputOptions> parse_output_options(PyObject* request);
// "projection" of an item (path `context`): Auto when not given.
PyResult<query::GraphItemProjection> parse_projection(PyObject* item, std::string_view context);

}  // namespace velstrand::py
