// Property maps a caller has already put into their MessagePack form, one per
// input of a node or edge batch, so that a bulk write can skip building
// PropMaps it would only encode.
#include "engine/write/encoded_props.h"

#include <limits>

#include <fmt/format.h>

#include "core/prop_codec.h"

namespace velstrand {

void encode_or_keep_props(PropMap map, EncodedPropsBatch& props, EncodedPropsBatch::Span& span,
                          PropMap& kept) {
  if (map.size() <= std::numeric_limits<uint32_t>::max() &&
      encode_props_msgpack(map, props.bytes)) {
    span.count = static_cast<uint32_t>(map.size());
  } else {
    span.in_input = true;
    kept = std::move(map);
  }
}

Result<PropMap> decode_encoded_props(const EncodedPropsBatch& props,
                                     const EncodedPropsBatch::Span& span) {
  if (span.at > props.bytes.size() || span.bytes > props.bytes.size() - span.at) {
    return Err(EngineError::serialization("encoded properties lie outside their batch"));
  }
  MsgpackResult<PropMap> map = decode_props_msgpack(props.of(span));
  if (!map) {
    return Err(EngineError::serialization(
        fmt::format("encoded properties do not decode: {}", map.error().message)));
  }
  return std::move(*map);
}

}  // namespace velstrand
