// The stored MessagePack form of property values and property maps: exact
// bytes on write, a lenient reader with a depth budget of 1024.
#pragma once

#include "core/msgpack.h"
#include "core/prop_value.h"

namespace velstrand {

inline constexpr uint32_t kPropDecodeDepthBudget = 1024;

void encode_prop_value_msgpack(const PropValue& value, Bytes& out);
void encode_props_msgpack(const PropMap& props, Bytes& out);

// Decodes one map from the front of `bytes`; trailing bytes are not examined.
MsgpackResult<PropMap> decode_props_msgpack(std::span<const uint8_t> bytes);
// Decodes one value from the front of `bytes`.
MsgpackResult<PropValue> decode_prop_value_msgpack(std::span<const uint8_t> bytes);

}  // namespace velstrand
