// Property maps a caller has already put into their MessagePack form (the
// bytes encode_props_msgpack writes), one per input of a node or edge batch,
// so that a bulk write can skip building PropMaps it would only encode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/prop_value.h"
#include "util/bytes.h"
#include "util/result.h"

namespace velstrand {

struct EncodedPropsBatch {
  struct Span {
    size_t at = 0;
    size_t bytes = 0;
    // The map's entry count.
    uint32_t count = 0;
    // A map that has no MessagePack form (the log refuses it): the input
    // keeps its PropMap and `at` and `bytes` are unused.
    bool in_input = false;
  };
  Bytes bytes;
  std::vector<Span> spans;  // one per input, in input order

  std::span<const uint8_t> of(const Span& s) const {
    return std::span<const uint8_t>(bytes).subspan(s.at, s.bytes);
  }
};

// Encodes `map` at the end of `props.bytes` and fills `span`'s count; a map
// with no MessagePack form is moved into `kept` instead and `span` marked as
// held by the input. The caller sets `span.at` before and `span.bytes` after.
void encode_or_keep_props(PropMap map, EncodedPropsBatch& props, EncodedPropsBatch::Span& span,
                          PropMap& kept);

// Decodes the bytes of one span; SerializationError for bytes that are no
// property map.
Result<PropMap> decode_encoded_props(const EncodedPropsBatch& props,
                                     const EncodedPropsBatch::Span& span);

}  // namespace velstrand
