// The node dicts of batch_upsert_nodes encoded for the log as the list is
// read, straight into the buffers the coordinator takes, as the binary node
// batches are: no NodeInput with labels and props and no props batch. The
// caller reads the dicts (their props straight into MessagePack) piece by
// piece; each piece read is encoded on the worker pool while the caller
// reads the next.
//
// Only the plain case is taken: an exact list of exact dicts whose keys are
// exact strs, each with "labels" an exact list or tuple of one to ten exact
// strs, "key" an exact str, "props" missing, None or an exact dict that
// DictPropsEncoder takes, "weight" missing or an exact float or int finite
// within the 32-bit range, and neither vector field. Anything else, and a
// node append_pre_encoded_node cannot encode, leaves the list to
// parse_node_input_encoded, which gives the batch or the exact error. The
// walk runs no Python code (it reads each dict's items once and never looks
// a key up), so giving up anywhere and reading the list again from the
// start sees the same objects. Runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include "engine/write/node_pre_encode.h"

namespace velstrand::py {

// Makes `batch` (its inputs and encoded batch, whatever they held) the
// encoded nodes of `list`; false, with no Python error pending, for a list
// not taken here.
bool encode_node_dicts(PyObject* list, NodeBatchBuffers& batch);

}  // namespace velstrand::py
