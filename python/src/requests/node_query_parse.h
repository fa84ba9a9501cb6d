// Node query requests and node filter trees from Python dictionaries.
// Filters nest at most query::kMaxFilterDepth levels; a deeper (or
// self-containing) filter is refused with ValueError "{} nests deeper than
// {} levels" before the native stack could grow with it.
#pragma once

#include <Python.h>

#include <memory>
#include <string_view>

#include "errors.h"
#include "query/expr/filter_expr.h"
#include "query/requests/node_query.h"

namespace velstrand::py {

// A dict, or an object whose to_dict() returns one; TypeError "node query
// request must be a dict or expose to_dict()" otherwise.
PyResult<query::NodeQuery> coerce_node_query_request(PyObject* request);
PyResult<query::NodeQuery> parse_node_query(PyObject* dict);
// coerce_node_query_request, kept for a request sent again with the same
// data (requests/request_memo.h).
PyResult<std::shared_ptr<const query::NodeQuery>> kept_node_query_request(PyObject* request);

// A node filter dictionary under `context` ("node query filter").
PyResult<query::NodeFilter> parse_node_filter(PyObject* value, std::string_view context);

}  // namespace velstrand::py
