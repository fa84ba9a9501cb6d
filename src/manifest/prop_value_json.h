// The JSON form of a PropValue in stored documents (the allowed values and
// numeric bounds of schema rules in the manifest): Null is the string
// "Null"; every other value is a one-key object naming its variant:
//   {"Bool": true}  {"Int": -3}  {"UInt": 7}  {"Float": 2.5}  {"String": "x"}
//   {"Bytes": [0, 255]}  {"Array": [...]}  {"Map": {"k": ...}}
// Floats use the 64-bit number form of the JSON writer (NaN and infinities
// as null, which does not read back). Map keys are written in ascending
// byte order, the order of PropMap.
#pragma once

#include <string>

#include "core/prop_value.h"
#include "manifest/json_record.h"
#include "manifest/json_writer.h"

namespace velstrand {

void write_prop_value_json(JsonWriter& w, const PropValue& value);

// Reads the form above. Also accepts {"Null": null}; "Float" takes any
// number; "Int" and "UInt" take integers of their range only; in a "Map" a
// repeated key keeps the later value.
JsonResult<PropValue> read_prop_value_json(const JsonValue& v);

// The compact text of `value`, or the writer's error (a string that is not
// valid UTF-8).
std::expected<std::string, std::string> prop_value_json_compact(const PropValue& value);

}  // namespace velstrand
