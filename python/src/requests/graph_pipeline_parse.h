// Graph pipeline requests (query_graph_pipeline, explain_graph_pipeline)
// and their stages from Python: match, project (with, return), union, call
// and shortest path. Every union branch and call query is itself a whole
// request; an EXISTS expression reads its {"query", "import_aliases"} dict
// as a call stage. Keys no reader names are ignored at every level.
//
// Nested pipelines count levels as the engine does
// (query/requests/graph_request_depth.h): a top-level request is level 0,
// a call query or union branch one below the pipeline that holds it, an
// EXISTS body at the level of its EXISTS expression; the expressions of a
// pipeline at level L start at L + 1. Past query::kMaxRequestNesting the
// read fails with ValueError "{context} nests deeper than {} levels".
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "errors.h"
#include "query/requests/graph_pipeline.h"

namespace velstrand::py {

// TypeError "graph pipeline request must be a dict or expose to_dict()"
// for an object that is neither.
PyResult<query::GraphPipelineQuery> coerce_pipeline_request(PyObject* request, size_t level = 0);
PyResult<query::GraphPipelineQuery> parse_pipeline_request(PyObject* dict, size_t level = 0);

// A call stage dict (or an EXISTS dict) under `context`; `level` is the
// level of its query.
PyResult<query::GraphSubqueryStage> parse_call_stage(PyObject* dict, std::string_view context, size_t level);

}  // namespace velstrand::py
