#include "engine/write/encoded_props.h"

#include <fmt/format.h>

#include "core/prop_codec.h"

namespace velstrand {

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
