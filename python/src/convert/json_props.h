// JSON property values: the properties of binary batch entries arrive as JSON
// text; the parsed document becomes PropValues here. An unsigned integer
// beyond the signed 64-bit range becomes a Float, as a Python int of that
// size does, so both roads give the same variants. UInt and Bytes are never
// produced.
#pragma once

#include "core/prop_value.h"
#include "engine/api/json.h"

namespace velstrand::py {

PropValue json_to_prop_value(const JsonValue& value);

// The members of a parsed object as a property map (a repeated key keeps
// its later value).
PropMap json_map_to_props(JsonValue::Object&& object);

}  // namespace velstrand::py
