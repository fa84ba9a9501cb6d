// Edge query requests and edge filter trees from Python dictionaries.
// Filters nest at most query::kMaxFilterDepth levels; a deeper (or
// self-containing) filter is refused with ValueError "{} nests deeper than
// {} levels" before the native stack could grow with it.
#pragma once

#include <Python.h>

#include <array>
#include <string_view>

#include "errors.h"
#include "query/expr/filter_expr.h"
#include "query/edge_query.h"

namespace velstrand::py {

// The names of the four metadata selectors of an edge filter, in the roles
// updated-at range, valid-at instant, valid-from range, valid-to range.
using EdgeMetadataFieldNames = std::array<const char*, 4>;
inline constexpr EdgeMetadataFieldNames kEdgeQueryMetadataFields = {"updated_at", "valid_at", "valid_from",
                                                                    "valid_to"};

// A dict, or an object whose to_dict() returns one; TypeError "edge query
// request must be a dict or expose to_dict()" otherwise.
PyResult<query::EdgeQuery> coerce_edge_query_request(PyObject* request);
PyResult<query::EdgeQuery> parse_edge_query(PyObject* dict);

// An edge filter dictionary under `context` ("edge query filter").
PyResult<query::EdgeFilter> parse_edge_filter(PyObject* value, const EdgeMetadataFieldNames& fields,
                                              std::string_view context);

}  // namespace velstrand::py
