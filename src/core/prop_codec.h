// The stored MessagePack form of property values and property maps. The
// form is a file format (WAL operations, segment records, the tail of
// canonical value keys): the writer produces exactly one byte sequence per
// value, and the reader accepts that and a few older, looser spellings.
//
// Shape: `Null` is the bare string "Null"; every other variant is a map of
// one entry from the variant name to its payload, e.g. Int 1 is
// 81 A3 "Int" 01 and Float 1.0 is 81 A5 "Float" CB 3F F0 00 00 00 00 00 00.
// Bytes are written as an array of small integers, never as a bin value.
#pragma once

#include "core/msgpack.h"
#include "core/prop_value.h"

namespace velstrand {

// Entering a map or an array while decoding takes one level of this budget
// (the one-entry variant maps take none); entering one with a single level
// left fails, so at most 1023 containers nest.
inline constexpr uint32_t kPropDecodeDepthBudget = 1024;

// Append the stored form to `out`. They refuse, appending nothing, what the
// decoder would refuse to read back — containers nested beyond the depth
// budget, strings or keys that are not UTF-8, lengths above 2^32 - 1 — and
// throw std::bad_alloc, appending nothing, when memory runs out. Callers
// storing the bytes report a failure as SerializationError; nothing written
// by them is ever unreadable.
[[nodiscard]] MsgpackResult<void> encode_prop_value_msgpack(const PropValue& value, Bytes& out);
[[nodiscard]] MsgpackResult<void> encode_props_msgpack(const PropMap& props, Bytes& out);

// The exact form of `value` without the read-back checks above, for byte
// keys that are compared but never decoded (canonical value keys). Stops the
// process with "PropValue must be serializable" if the form cannot be
// written at all (a length above 2^32 - 1); memory that runs out throws
// std::bad_alloc, as any allocation.
void append_prop_value_form(const PropValue& value, Bytes& out);

// Decodes one map from the front of `bytes`; trailing bytes are not
// examined. The decoders, like the encoders, throw std::bad_alloc when
// memory runs out: a failure they return is always one of the bytes. Entries come back in key order whatever order they were stored
// in; of a key stored twice, the later entry wins.
MsgpackResult<PropMap> decode_props_msgpack(std::span<const uint8_t> bytes);
// Decodes one value from the front of `bytes`; trailing bytes are not
// examined.
MsgpackResult<PropValue> decode_prop_value_msgpack(std::span<const uint8_t> bytes);

// The same, continuing from a reader the caller positions (and that ends up
// just past the decoded value); for callers that embed property maps in
// larger MessagePack documents.
MsgpackResult<PropMap> read_props_msgpack(MsgpackReader& reader);
MsgpackResult<PropValue> read_prop_value_msgpack(MsgpackReader& reader);

}  // namespace velstrand
