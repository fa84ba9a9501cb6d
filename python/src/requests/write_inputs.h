// Node and edge dictionaries of the bulk writes and the patch dictionary,
// read into the engine's batch inputs, and the label checks of the binary
// batch readers. The
// records carry the input as given; labels, key length, vector dimensions,
// schemas and endpoint existence are the write path's to check. Unknown keys
// are ignored.
#pragma once

#include <Python.h>

#include <string_view>
#include <vector>

#include "engine/coordinator/core_write_request.h"
#include "engine/write/encoded_props.h"
#include "errors.h"

namespace velstrand::py {

// One NodeInput per element of the list, in order, or the first failure,
// which names the element as an item of `list_name` ("upsert_edges[1]: ...")
// and the field where it is one ("field 'from_id': ...").
PyResult<std::vector<NodeInput>> parse_node_input(PyObject* list, std::string_view list_name);
PyResult<std::vector<EdgeInput>> parse_edge_input(PyObject* list, std::string_view list_name);

// parse_node_input and parse_edge_input with each props dict put into its
// MessagePack form as the log stores it (straight from the dict where
// DictPropsEncoder takes it, else through py_dict_to_props), in
// `props.spans` in input order: the inputs' own props stay empty except for
// a map that has no such form, which its input keeps. Errors are those of
// parse_node_input and parse_edge_input, the elements named as items of
// "nodes" and "edges", the arguments of the batch writes.
struct EncodedNodeInputs {
  std::vector<NodeInput> nodes;
  EncodedPropsBatch props;
};
struct EncodedEdgeInputs {
  std::vector<EdgeInput> edges;
  EncodedPropsBatch props;
};
PyResult<EncodedNodeInputs> parse_node_input_encoded(PyObject* list);
PyResult<EncodedEdgeInputs> parse_edge_input_encoded(PyObject* list);

// The five lists of a patch dict, read in this order: upsert_nodes,
// upsert_edges and invalidate_edges (lists; None or missing: empty),
// delete_node_ids and delete_edge_ids (any sequence but a str). The first
// failure ends the read; its error names the list and the item in it, not
// the argument.
PyResult<GraphPatchInput> parse_graph_patch(PyObject* dict);

// The fields shared by node inputs and staged node upserts: props, weight
// and the two vectors, read from `dict` (missing or None props give an
// empty map; a missing weight 1.0; missing vectors none). A weight must be
// finite within the 32-bit range, ValueError "weight must be a finite f32
// number", as every write's weight.
struct NodeValueFields {
  PropMap props;
  float weight = 1.0f;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
};
PyResult<PropMap> read_input_props(PyObject* dict);
PyResult<float> read_input_weight(PyObject* dict);
PyResult<NodeValueFields> read_node_value_fields(PyObject* dict);

// `name` is "node label" or "edge label".
PyResult<void> validate_batch_label(std::string_view label, std::string_view name);
// The 16-bit length field before each label of the node buffer: 1 to 255.
PyResult<void> check_binary_label_length(size_t length);

}  // namespace velstrand::py
