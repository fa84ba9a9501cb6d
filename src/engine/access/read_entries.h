// The engine's reads the query side calls beside the access walks: the
// read points of a view (node and edge records by id, key or triple), the
// label listings and label counts, and the prune-aware reads. The query
// side includes this header rather than engine/read/ or engine/prune/,
// which stay the engine's own.
#pragma once

#include "engine/prune/read_prune.h"
#include "engine/read/label_count_estimate.h"
#include "engine/read/read_listings.h"
#include "engine/read/read_point.h"
