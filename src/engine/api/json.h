// The JSON document model and its strict parser, as the binding uses them
// for JSON property maps: JsonValue (members kept in document order),
// parse_json with its depth limit, JsonError "{message} at line {line}
// column {column}", and json_short_escape for readers that scan the text
// themselves. The engine's manifest is read with the same model.
#pragma once

#include "manifest/json_value.h"
