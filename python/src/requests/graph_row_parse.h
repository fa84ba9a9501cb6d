// Graph-row requests (query_graph_rows, explain_graph_rows) from Python:
// the request dict, or the dict its to_dict() returns, read key by key in a
// fixed order (options, skip, limit, cursor, nodes, pieces, the zero-limit
// check, where, return, order_by, at_epoch, params, output); the first
// failing key is the one reported. The top-level, "options" and "output"
// dicts ignore keys they do not know.
#pragma once

#include <Python.h>

#include "errors.h"
#include "query/requests/graph_row_query.h"

namespace velstrand::py {

// TypeError "graph row request must be a dict or expose to_dict()" for an
// object that is neither.
PyResult<query::GraphRowQuery> coerce_graph_row_request(PyObject* request);
PyResult<query::GraphRowQuery> parse_graph_row_query(PyObject* dict);

}  // namespace velstrand::py
