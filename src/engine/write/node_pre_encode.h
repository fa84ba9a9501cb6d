// Encoding a node batch in the caller's thread, before it is submitted, so
// that the commit coordinator only patches and copies bytes: each input's
// WAL operation bytes (id, label ids and times left as zeros for the
// planner) and its properties in the memtable's stored form.
#pragma once

#include <span>

#include "engine/coordinator/core_write_request.h"
#include "engine/write/encoded_props.h"

namespace velstrand {

// Encodes every input and then empties its labels and props, freeing them
// here rather than on the coordinator; a large batch is encoded on the worker pool. A
// batch in which any input has a vector, a label count outside 1..10, or a
// key or property map the WAL would refuse is not encoded (the result is
// empty and the inputs are unchanged): planning then reports the error the
// plain road reports.
PreEncodedNodes pre_encode_node_batch(std::span<NodeInput> inputs);

// The same for inputs whose props the caller has encoded: inputs[i]'s are
// `props.spans[i]` (the input's own props are empty unless the span keeps
// them there). A span kept in its input, or a span count other than the
// input count, leaves the batch unencoded.
PreEncodedNodes pre_encode_node_batch(std::span<NodeInput> inputs, const EncodedPropsBatch& props);

// Gives each input its labels and props back from the encoded batch, for the planner
// when the batch has to take the plain road after all.
void restore_pre_encoded_props(std::span<NodeInput> inputs, const PreEncodedNodes& encoded);

}  // namespace velstrand
