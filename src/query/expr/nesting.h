// The one nesting cap of query requests. Filters, graph expressions,
// parameter values and optional pattern groups each nest at most this many
// levels: the binding's request readers refuse deeper input, and every walk
// of the query side (normalization, kind inference, binding, need
// collection, lowering) refuses it again for engine callers that build
// requests in C++, so that no walk's recursion follows input depth
// unbounded.
#pragma once

#include <cstddef>

namespace velstrand::query {

// Levels of nesting: a leaf alone is depth 1.
inline constexpr size_t kMaxRequestNesting = 64;

// Node and edge patterns of one request, statement or pipeline, nested
// bodies included. Each piece widens every binding row of the run by a
// slot, and the planner weighs pieces against each other: the cap keeps a
// run's rows and its planning bounded however long the text is.
inline constexpr size_t kMaxPatternPieces = 256;

}  // namespace velstrand::query
