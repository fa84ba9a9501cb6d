// Node patterns and pattern pieces (edges, variable-length paths, optional
// groups) of graph-row requests and pipeline match stages. Node and edge
// filters are the node and edge query filter trees; an optional group's
// "where" is a graph expression. Optional groups nest at most
// query::kMaxRequestNesting levels (counted from the piece list that holds
// the outermost group); deeper is ValueError "{context} nests deeper than
// {} levels".
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "errors.h"
#include "query/requests/graph_pattern.h"

namespace velstrand::py {

// Where a piece list sits: `group` is the optional-group level of its
// pieces (1 at the top of a pattern), `expr` the level of the roots of the
// expressions inside it (1 in a graph-row request, one below a nested
// pipeline's own level inside it).
struct PieceLevels {
  size_t group = 1;
  size_t expr = 1;
};

PyResult<query::GraphNodePattern> parse_node_pattern_dict(PyObject* dict, std::string_view context);
PyResult<query::GraphPatternPiece> parse_pattern_pieces(PyObject* dict, std::string_view context,
                                                        PieceLevels levels = {});

}  // namespace velstrand::py
