// Encoding a node batch in the caller's thread, before it is submitted, so
// that the commit coordinator only patches and copies bytes: each input's
// WAL operation bytes (id, label ids and times left as zeros for the
// planner) and its properties in the memtable's stored form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/coordinator/core_write_request.h"
#include "engine/write/encoded_props.h"
#include "engine/write/pre_encode_pieces.h"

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

// Encodes one node at the end of `out` as the calls above encode an input
// with these labels (the names a NodeInput holds), key and weight whose
// props the caller encoded (`props_msgpack`, with `prop_count` entries), for
// a caller that decodes and encodes its records in one pass; offsets are
// relative to `out`'s own buffers. The input submitted with the entry keeps
// its key and weight and has no labels or props. False when the node cannot
// be encoded: `out` is then no batch to submit, and the inputs have to go
// the way of pre_encode_node_batch, whose result is empty for them.
bool append_pre_encoded_node(PreEncodedNodes& out, std::span<const std::string> labels,
                             std::string_view key, float weight,
                             std::span<const uint8_t> props_msgpack, uint32_t prop_count);

// Makes `out` the batch of `pieces` encoded side by side, one after the
// other in piece order, in out's own buffers (whatever it held goes); the
// pieces are left empty with their capacity. Large joins copy on the worker
// pool.
void join_pre_encoded_nodes(std::span<PreEncodedNodes> pieces, PreEncodedNodes& out);

using NodeBatchBuffers = BatchBuffers<NodeInput, PreEncodedNodes>;

// Gives each input its labels and props back from the encoded batch, for the planner
// when the batch has to take the plain road after all.
void restore_pre_encoded_props(std::span<NodeInput> inputs, const PreEncodedNodes& encoded);

}  // namespace velstrand
