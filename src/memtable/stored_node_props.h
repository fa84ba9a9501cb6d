// A node's properties in the form a stored node version keeps them in,
// written from their MessagePack form (the bytes encode_props_msgpack
// writes), for node batches whose props arrive already encoded.
#pragma once

#include <cstdint>
#include <span>

#include "util/bytes.h"

namespace velstrand {

// Appends to `out` what encode_stored_node_props appends for the map that
// `msgpack` decodes to (nothing for an empty map). False, with `out` as it
// was, for bytes in any other spelling than encode_props_msgpack's, or
// with anything after the map: the caller then decodes them the general way.
bool encode_stored_node_props_from_msgpack(std::span<const uint8_t> msgpack, Bytes& out);

}  // namespace velstrand
