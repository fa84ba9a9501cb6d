// decode_stored_node_props: the whole property map of a node's stored
// property bytes, as point reads and listings hand them out undecoded;
// CorruptRecord "node {id} props decode: ..." when they do not decode.
#pragma once

#include "segment/read/segment_records.h"
