// Cells of graph-row, pipeline and GQL results as Python objects: None,
// bool, int, float, str, bytes, list, dict (keys ascending), NodeId and
// EdgeId as plain ints, and the dict forms of nodes ("id", "labels", "key",
// "props", "weight", "created_at", "updated_at", "dense_vector",
// "sparse_vector"), edges ("id", "from_id", "to_id", "label", "props",
// "weight", "created_at", "updated_at", "valid_from", "valid_to") and
// paths ("node_ids", "edge_ids", then "nodes" and "edges" when carried). A
// node or edge dict holds only the fields its payload carries.
//
// A value is taken by move and converted with an explicit stack, so any
// depth of nesting converts without deep recursion. A failure releases
// everything built for the cell; nothing partial is returned. Needs the
// interpreter lock.
#pragma once

#include "errors.h"
#include "py_ref.h"
#include "query/expr/graph_value.h"

namespace velstrand::py {

PyResult<PyRef> graph_row_value_to_py(query::GraphValue value);
PyResult<PyRef> graph_row_node_to_py(query::GraphNodeValue node);
PyResult<PyRef> graph_row_edge_to_py(query::GraphEdgeValue edge);
PyResult<PyRef> graph_row_path_to_py(query::GraphPathValue path);

}  // namespace velstrand::py
