// A direct reader from the JSON text of a binary batch record's props to a
// property map, skipping the document tree of the general parser.
//
// It takes only the plain case: one object of null, booleans, strings,
// numbers, arrays and objects, nested a few dozen levels at most, with
// integers of up to 18 digits and floats that convert without going out of
// range. For such text the map is exactly what parse_json followed by
// json_map_to_props gives (a repeated key keeps its later value, "-0" is
// the integer 0, strings are checked UTF-8, \u escapes with their surrogate
// pairs are decoded). Anything else (an error of any kind, a top-level value
// that is no object, a longer integer, deeper nesting) is not handled: the
// caller then runs the general path, which gives the result or the exact
// error text.
#pragma once

#include <optional>
#include <string_view>

#include "core/prop_value.h"

namespace velstrand::py {

// The map, or nullopt when the text is not handled here.
std::optional<PropMap> json_object_to_props_fast(std::string_view text);

}  // namespace velstrand::py
