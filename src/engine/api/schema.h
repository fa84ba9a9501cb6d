// The engine's schema API for the layers above it: the schema specs and
// definitions a statement compiles to, the published schema and its
// entries, their descriptions, and the set, drop, check and read calls.
// The query side includes this header rather than engine/schema/, whose
// catalogue, scans and record checks stay the engine's own.
#pragma once

#include "engine/schema/graph_schema.h"
#include "engine/schema/schema_definition.h"
#include "engine/schema/schema_describe.h"
#include "engine/schema/schema_entry.h"
#include "engine/schema/schema_publish.h"
#include "engine/schema/schema_spec.h"
