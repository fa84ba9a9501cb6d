// The options and the referenced parameters of execute_gql and explain_gql.
// Only the parameters the statement references are converted; each
// conversion is charged against the byte, item and depth budgets of the
// call's options, so a huge or deeply nested parameter is refused before the
// engine sees it. Runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "binder/param_spec.h"
#include "errors.h"
#include "gql/syntax/gql_options.h"

namespace velstrand::py {

// The keyword arguments from index `first` on, in the order of the method's
// declaration (mode, allow_full_scan, max_rows, cursor, ...), into options.
PyResult<gql::GqlOptions> parse_gql_options(const BoundArgs& a, size_t first);

// `params` is a dict or null; `names` the sorted referenced names.
PyResult<gql::GqlParamMap> collect_referenced_gql_params(PyObject* params,
                                                         const std::vector<std::string>& names,
                                                         const gql::GqlOptions& options);

}  // namespace velstrand::py
