// Encoding an edge batch in the caller's thread, before it is submitted, so
// that the commit coordinator only patches and copies bytes: each input's
// WAL operation bytes (id, label id, times and a defaulted valid_from left
// as zeros for the planner), whose property bytes the memtable stores too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/coordinator/core_write_request.h"
#include "engine/write/encoded_props.h"
#include "engine/write/pre_encode_pieces.h"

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

// Encodes one edge at the end of `out` as the calls above encode an input
// with these fields whose props the caller encoded (`props_msgpack`, with
// `prop_count` entries), for a caller that decodes and encodes its records
// in one pass; offsets are relative to `out`'s own bytes. The input
// submitted with the entry has no props. False when the edge cannot be
// encoded: `out` is then no batch to submit, and the inputs have to go the
// way of pre_encode_edge_batch, whose result is empty for them.
bool append_pre_encoded_edge(PreEncodedEdges& out, NodeId from, NodeId to, float weight,
                             std::span<const uint8_t> props_msgpack, uint32_t prop_count,
                             std::optional<int64_t> valid_to);

// Makes `out` the batch of `pieces`, as join_pre_encoded_nodes does.
void join_pre_encoded_edges(std::span<PreEncodedEdges> pieces, PreEncodedEdges& out);

using EdgeBatchBuffers = BatchBuffers<EdgeInput, PreEncodedEdges>;

// Gives each input its props back from the encoded batch, for the planner
// when the batch has to take the plain road after all.
void restore_pre_encoded_edge_props(std::span<EdgeInput> inputs, const PreEncodedEdges& encoded);

}  // namespace velstrand
