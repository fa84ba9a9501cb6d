// Encoding an edge batch in the caller's thread, before it is submitted, so
// that the commit coordinator only patches and copies bytes: each input's
// WAL operation bytes (id, label id, times and a defaulted valid_from left
// as zeros for the planner), whose property bytes the memtable stores too.
#pragma once

#include <span>

#include "engine/coordinator/core_write_request.h"
#include "engine/write/encoded_props.h"

namespace velstrand {

// Encodes every input and then empties its props, freeing them here rather
// than on the coordinator; a large batch is encoded on the worker pool. A
// batch in which any property map has no WAL encoding (or makes a frame the
// WAL would refuse) is not encoded (the result is empty and the inputs are
// unchanged): planning then reports the error the plain road reports.
PreEncodedEdges pre_encode_edge_batch(std::span<EdgeInput> inputs);

// The same for inputs whose props the caller has encoded, as
// pre_encode_node_batch takes them.
PreEncodedEdges pre_encode_edge_batch(std::span<EdgeInput> inputs, const EncodedPropsBatch& props);

// Gives each input its props back from the encoded batch, for the planner
// when the batch has to take the plain road after all.
void restore_pre_encoded_edge_props(std::span<EdgeInput> inputs, const PreEncodedEdges& encoded);

}  // namespace velstrand
